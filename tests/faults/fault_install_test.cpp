// Faults of the disk under an installation: the disk fills up while the
// archive is extracted, and the application's folder cannot be written. In
// every case the application must stay exactly as it was: same files, same
// bytes, nothing left over, and the user told that the update did not happen.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tests/faults/fault_support.h"
#include "tests/updater/headless_host.h"
#include "tests/updater/test_files.h"
#include "updater/install.h"
#include "zip/zip_control.h"

namespace faults {
namespace {

using updater_test::MinisignKey;
using updater_test::Quoted;
using updater_test::Shell;
using updater_test::TempDir;

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Every regular file below folder, by relative path, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = Contents(entry.path());
    }
  }
  return files;
}

class InstallFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = new MinisignKey(MinisignKey::Generate(*keys_, "publisher"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  // The installed application: an executable, its configuration and a data file.
  void PlaceApplication(const fs::path& dir) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "Selvora") << "#!/bin/sh\necho version 1\n";
    fs::permissions(dir / "Selvora", fs::perms::owner_all);
    std::ofstream(dir / "data/system.ini") << "[软件名称]\n文件名=Selvora\n";
    std::ofstream(dir / "data/big.dat", std::ios::binary) << RandomBytes(8 * 1024);
  }

  // svvideo.zip in dir with version 2, whose data file is `big` bytes of
  // noise (stored, so it needs that much room), signed by the publisher.
  void PlaceArchive(const fs::path& dir, std::size_t big) {
    ScratchFolder payload("faults-payload");
    fs::create_directories(payload.Path() / "data");
    std::ofstream(payload.Path() / "data/big.dat", std::ios::binary) << RandomBytes(big);
    std::ofstream(payload.Path() / "Selvora") << "#!/bin/sh\necho version 2\n";
    fs::permissions(payload.Path() / "Selvora", fs::perms::owner_all);
    ASSERT_TRUE(Shell("cd " + Quoted(payload.Path().string()) + " && zip -q -0 -r " +
                      Quoted((dir / "svvideo.zip").string()) + " data Selvora"));
    ASSERT_TRUE(key_->Sign((dir / "svvideo.zip").string(), (keys_->path() / "sig").string()));
    signature_ = Contents(keys_->path() / "sig");
  }

  updater::Installation Installation(const fs::path& dir) {
    updater::Installation installation;
    installation.dir = dir.string();
    installation.public_keys = key_->Line();
    installation.host = &host_;
    installation.extract = [this](const host::InputFile& archive, const std::string& destination) {
      return control_.DecompressFile(archive, destination);
    };
    installation.fetch_signature = [this] { return signature_; };
    installation.kill_wait = 2s;
    return installation;
  }

  static updater::DownloadOutcome Whole(const fs::path& dir) {
    const auto size = static_cast<std::int32_t>(fs::file_size(dir / "svvideo.zip"));
    return {static_cast<double>(size), size};
  }

  // The files of the application are those it had before, and only those.
  void ExpectUnchanged(const std::map<std::string, std::string>& before, const fs::path& dir) {
    auto after = Snapshot(dir);
    after.erase("svvideo.zip");  // the archive may stay when it cannot be deleted
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) {
      EXPECT_TRUE(after.count(name) && after[name] == bytes) << name << " changed or is gone";
    }
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(before.count(name)) << name << " was left behind";
    }
  }
  void ExpectMessagedFailure() {
    // Verified, tried, and not finished: not the refusal of a bad archive.
    ASSERT_FALSE(host_.messages().empty());
    EXPECT_EQ(host_.messages().back().caption, updater::kFailureCaption);
    EXPECT_EQ(host_.messages().back().text, updater::kUnfinishedText);
  }

  updater_test::HeadlessHost host_;
  zip::ZIP control_;
  std::optional<std::string> signature_;
  static TempDir* keys_;
  static MinisignKey* key_;
};

TempDir* InstallFaultTest::keys_ = nullptr;
MinisignKey* InstallFaultTest::key_ = nullptr;

TEST_F(InstallFaultTest, FullDiskDuringExtractionLeavesTheApplicationAsItWas) {
  if (InLimitedChild()) {
    // The child's file size limit (128 KiB) stands in for the full disk; the
    // parent laid out the folder and checks the files afterwards.
    const fs::path dir = std::getenv("SELVORA_FAULT_DIR");
    signature_ = Contents(dir.parent_path() / "sig");
    updater::Installation installation = Installation(dir);
    installation.public_keys = Contents(dir.parent_path() / "key");
    EXPECT_EQ(updater::RunInstallation(installation, Whole(dir)), 1);
    ExpectMessagedFailure();
    return;
  }
  ScratchFolder folder("faults-install");
  const fs::path dir = folder.Path() / "app";
  SmallDisk disk(dir, 512 * 1024);
  PlaceApplication(dir);
  const auto before = Snapshot(dir);
  // The archive takes about 300 KiB of the 512; its data file needs 300 more.
  PlaceArchive(dir, 300 * 1024);
  if (disk.Mounted()) {
    EXPECT_EQ(updater::RunInstallation(Installation(dir), Whole(dir)), 1);
    ExpectMessagedFailure();
  } else {
    std::ofstream(folder.Path() / "sig") << *signature_;
    std::ofstream(folder.Path() / "key") << key_->Line();
    ASSERT_TRUE(RunLimitedChild("InstallFaultTest.FullDiskDuringExtraction*", 128,
                                "SELVORA_FAULT_DIR=" + Quoted(dir.string())));
  }
  ExpectUnchanged(before, dir);
}

TEST_F(InstallFaultTest, ReadOnlyApplicationFolderLeavesTheApplicationAsItWas) {
  ScratchFolder folder("faults-install");
  const fs::path dir = folder.Path() / "app";
  std::optional<SmallDisk> disk;
  if (RunningAsRoot()) {
    // Permission bits do not stop root: a read-only mount does.
    disk.emplace(dir, 1024 * 1024);
    if (!disk->Mounted()) GTEST_SKIP() << "as root, a read-only folder needs a mount";
  }
  PlaceApplication(dir);
  PlaceArchive(dir, 16 * 1024);
  auto before = Snapshot(dir);
  before.erase("svvideo.zip");
  if (disk) {
    ASSERT_TRUE(disk->MakeReadOnly());
  } else {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir / "data", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(updater::RunInstallation(Installation(dir), Whole(dir)), 1);
  ExpectUnchanged(before, dir);
  ExpectMessagedFailure();
}

TEST(ZipFaultTest, FullDiskDuringExtractionKeepsTheOldFileAndFreesTheSpace) {
  if (InLimitedChild()) {
    // The child's file size limit (128 KiB) stands in for a disk that others
    // fill during the extraction: an archive too large for the free space is
    // refused before anything is written, so the disk itself has room.
    const fs::path folder = std::getenv("SELVORA_FAULT_DIR");
    zip::ZIP control;
    EXPECT_EQ(control.Decompress((folder / "a.zip").string(), (folder / "dest").string()), 0);
    return;
  }
  ScratchFolder folder("faults-zip");
  const fs::path dest = folder.Path() / "dest";
  SmallDisk disk(dest, 64 * 1024 * 1024);
  std::ofstream(dest / "big.dat", std::ios::binary) << std::string(4096, 'o');
  const std::uintmax_t before = disk.Available();

  ScratchFolder payload("faults-payload");
  std::ofstream(payload.Path() / "big.dat", std::ios::binary) << RandomBytes(400 * 1024);
  const fs::path archive = folder.Path() / "a.zip";
  ASSERT_TRUE(Shell("cd " + Quoted(payload.Path().string()) + " && zip -q -0 " +
                    Quoted(archive.string()) + " big.dat"));

  ASSERT_TRUE(RunLimitedChild("ZipFaultTest.FullDiskDuringExtraction*", 128,
                              "SELVORA_FAULT_DIR=" + Quoted(folder.Path().string())));
  if (disk.Mounted()) {
    EXPECT_EQ(disk.Available(), before);
  }
  EXPECT_EQ(Contents(dest / "big.dat"), std::string(4096, 'o'));
  EXPECT_EQ(Snapshot(dest).size(), 1u) << "a partial file was left behind";
}

}  // namespace
}  // namespace faults
