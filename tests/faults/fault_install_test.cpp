// Faults of the disk under an installation: the disk fills up while the
// archive is extracted, and the application's folder cannot be written. In
// every case the application must stay exactly as it was: same files, same
// bytes, nothing left over, and the user told that the update did not happen.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "host/process.h"
#include "tests/faults/fault_support.h"
#include "tests/updater/headless_host.h"
#include "tests/updater/test_files.h"
#include "updater/install.h"
#include "zip/zip_control.h"

namespace faults {
namespace {

using updater_test::MinisignKey;
using updater_test::Shell;
using updater_test::ShellQuote;
using updater_test::TempDir;

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Everything below folder that belongs to the application, by relative path:
// folders with their mode, files and links with mode and bytes (the update's
// downloads and a test's filler are not part of it).
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == "svvideo.zip" || name == "svvideo.zip.minisig" || name == "filler") continue;
    const auto mode = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions());
    std::string value = std::to_string(mode & 07777) + " ";
    if (entry.is_symlink()) {
      value += "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      value += "folder";
    } else {
      value += Contents(entry.path());
    }
    tree[name] = value;
  }
  return tree;
}

// What differs between two trees, for failure messages.
std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
  std::string text;
  for (const auto& [name, value] : expected) {
    auto it = actual.find(name);
    if (it == actual.end())
      text += " missing:" + name;
    else if (it->second != value)
      text += " changed:" + name;
  }
  for (const auto& [name, value] : actual) {
    if (!expected.count(name)) text += " extra:" + name;
  }
  return text;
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
    ASSERT_TRUE(Shell("cd " + ShellQuote(payload.Path().string()) + " && zip -q -0 -r " +
                      ShellQuote((dir / "svvideo.zip").string()) + " data Selvora"));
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

// Version 1 of a small application: an executable, configuration, a data
// file, a read-only file the update replaces and a file it leaves alone.
void PlaceVersion1(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "old");
  std::ofstream(dir / "Selvora") << "#!/bin/sh\necho version 1\n";
  fs::permissions(dir / "Selvora", fs::perms::owner_all);
  std::ofstream(dir / "data/system.ini") << "[软件名称]\n文件名=Selvora\n";
  std::ofstream(dir / "data/big.dat", std::ios::binary) << RandomBytes(8 * 1024);
  std::ofstream(dir / "data/readonly.txt") << "read-only, version 1\n";
  fs::permissions(dir / "data/readonly.txt", fs::perms::owner_read | fs::perms::group_read);
  std::ofstream(dir / "old/kept.txt") << "not in the update\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Version 2 as a publisher packs it (folders as entries of their own), with
// `more` files besides.
Files Version2(const Files& more = {}) {
  Files files = {{"Selvora", "#!/bin/sh\necho version 2\n"},
                 {"data/big.dat", RandomBytes(12 * 1024)},
                 {"data/readonly.txt", "version 2\n"},
                 {"new/deeper/file.txt", "a file in new folders\n"}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

class StagedInstallTest : public InstallFaultTest {
 protected:
  // svvideo.zip of `files` in `dir`, and its signature in signature_.
  void PlaceUpdate(const fs::path& dir, const Files& files) {
    ScratchFolder payload("faults-payload");
    for (const auto& [name, bytes] : files) {
      fs::create_directories((payload.Path() / name).parent_path());
      std::ofstream(payload.Path() / name, std::ios::binary) << bytes;
    }
    fs::permissions(payload.Path() / "Selvora", fs::perms::owner_all);
    ASSERT_TRUE(Shell("cd " + ShellQuote(payload.Path().string()) + " && zip -q -r " +
                      ShellQuote((dir / "svvideo.zip").string()) + " ."));
    ASSERT_TRUE(key_->Sign((dir / "svvideo.zip").string(), (keys_->path() / "sig").string()));
    signature_ = Contents(keys_->path() / "sig");
  }

  static void ExpectNoLeftOvers(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind(".selvora-", 0) != 0) << entry.path() << " was left behind";
    }
  }
};

// The installation stopped dead after each of its steps in turn, as by a
// crash or a power cut; then the next start, which finds no server: after
// it the folder holds exactly version 1 or exactly version 2.
TEST_F(StagedInstallTest, AStopAfterAnyStepLeavesTheOldOrTheNewApplicationAfterTheNextStart) {
  ScratchFolder folder("faults-stops");
  const fs::path published = folder.Path() / "published";
  fs::create_directories(published);
  PlaceUpdate(published, Version2());
  auto lay_out = [&](const fs::path& dir) {
    fs::remove_all(dir);
    PlaceVersion1(dir);
    fs::copy_file(published / "svvideo.zip", dir / "svvideo.zip");
  };
  // What either end looks like.
  const fs::path reference = folder.Path() / "reference";
  lay_out(reference);
  const auto version1 = Tree(reference);
  ASSERT_EQ(updater::RunInstallation(Installation(reference), Whole(reference)), 0);
  const auto version2 = Tree(reference);
  ASSERT_EQ(Contents(reference / "data/readonly.txt"), "version 2\n") << "read-only, yet replaced";
  ASSERT_EQ(version2.at("old/kept.txt"), version1.at("old/kept.txt"));
  ASSERT_TRUE(version2.count("data/selvora-installed.txt")) << "the release is recorded";

  const fs::path dir = folder.Path() / "app";
  const fs::path stopped_at = folder.Path() / "stopped-at";
  int stops = 0;
  bool was_new = false;
  for (int stop = 0;; ++stop) {
    lay_out(dir);
    const std::optional<int> code = host::RunInProcessCopy([&] {
      updater::Installation installation = Installation(dir);
      int steps = 0;
      installation.after_step = [&](std::string_view step) {
        if (steps++ < stop) return;
        std::ofstream(stopped_at) << step;
        std::_Exit(10);
      };
      return updater::RunInstallation(installation, Whole(dir)) == 0 ? 11 : 12;
    });
    ASSERT_TRUE(code == 10 || code == 11)
        << "stop " << stop << ": the copy ended with " << code.value_or(-1);
    const bool finished = code == 11;
    const std::string step = finished ? "(none)" : Contents(stopped_at);
    SCOPED_TRACE("stopped after step " + std::to_string(stop) + ": " + step);

    (void)updater::RecoverInstallation(dir.string());
    const auto now = Tree(dir);
    const bool is_old = now == version1;
    const bool is_new = now == version2;
    EXPECT_TRUE(is_old || is_new) << "old:" << TreeDifference(version1, now)
                                  << "\nnew:" << TreeDifference(version2, now);
    EXPECT_FALSE(was_new && is_old) << "once committed, an installation stays done";
    was_new = was_new || is_new;
    ExpectNoLeftOvers(dir);
    if (finished) break;
    ++stops;
    ASSERT_LT(stops, 500) << "the installation never ends";
  }
  EXPECT_TRUE(was_new);
  // Staging, the backups, each placement and the commit: far more than ten.
  EXPECT_GT(stops, 10);
}

// The disk fills up during the swap: the journal cannot grow any more in the
// middle of it, and every step taken is undone.
TEST_F(StagedInstallTest, FullDiskWhileSwappingIsRolledBack) {
  ScratchFolder folder("faults-swap");
  const fs::path dir = folder.Path() / "app";
  SmallDisk disk(dir, 24 * 1024 * 1024);  // the ZIP control wants 16 MiB spare
  if (!disk.Mounted()) GTEST_SKIP() << "a full disk needs a small tmpfs, which needs mount rights";
  PlaceVersion1(dir);
  const auto before = Tree(dir);
  // Enough new files that the journal outgrows its first page of disk.
  Files many;
  for (int i = 0; i < 200; ++i) many.push_back({"many/file-" + std::to_string(1000 + i), "x"});
  PlaceUpdate(dir, Version2(many));
  updater::Installation installation = Installation(dir);
  std::vector<std::string> steps;
  installation.after_step = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step != "begin") return;
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  };
  EXPECT_EQ(updater::RunInstallation(installation, Whole(dir)), 1);
  ExpectMessagedFailure();
  std::size_t placed = 0;
  for (const std::string& step : steps) placed += step.rfind("place ", 0) == 0;
  EXPECT_GT(placed, 10u) << "the disk was full before the swap began";
  EXPECT_EQ(Tree(dir), before) << TreeDifference(before, Tree(dir));
  ExpectNoLeftOvers(dir);
}

// A step of the swap fails (the staged file is gone when its turn comes):
// the files already swapped, the read-only one among them, are put back.
TEST_F(StagedInstallTest, AFailedRenameMidSwapPutsEveryFileBack) {
  ScratchFolder folder("faults-rename");
  const fs::path dir = folder.Path() / "app";
  PlaceVersion1(dir);
  const auto before = Tree(dir);
  PlaceUpdate(dir, Version2());
  updater::Installation installation = Installation(dir);
  bool swapped_some = false;
  installation.after_step = [&](std::string_view step) {
    if (step == "place data/readonly.txt done") swapped_some = true;
    if (step == "place new/deeper/file.txt") {
      fs::remove(dir / ".selvora-staging/new/deeper/file.txt");
    }
  };
  EXPECT_EQ(updater::RunInstallation(installation, Whole(dir)), 1);
  EXPECT_TRUE(swapped_some);
  ExpectMessagedFailure();
  EXPECT_EQ(Tree(dir), before) << TreeDifference(before, Tree(dir));
  ExpectNoLeftOvers(dir);
}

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
                                "SELVORA_FAULT_DIR=" + ShellQuote(dir.string())));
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

  // Written by the extracting thread itself, and by a writer thread of its
  // own (a large file).
  for (std::size_t size : {std::size_t{400} << 10, std::size_t{6} << 20}) {
    SCOPED_TRACE(size);
    ScratchFolder payload("faults-payload");
    std::ofstream(payload.Path() / "big.dat", std::ios::binary) << RandomBytes(size);
    const fs::path archive = folder.Path() / "a.zip";
    fs::remove(archive);
    ASSERT_TRUE(Shell("cd " + ShellQuote(payload.Path().string()) + " && zip -q -0 " +
                      ShellQuote(archive.string()) + " big.dat"));

    ASSERT_TRUE(RunLimitedChild("ZipFaultTest.FullDiskDuringExtraction*", 128,
                                "SELVORA_FAULT_DIR=" + ShellQuote(folder.Path().string())));
    if (disk.Mounted()) {
      EXPECT_EQ(disk.Available(), before);
    }
    EXPECT_EQ(Contents(dest / "big.dat"), std::string(4096, 'o'));
    EXPECT_EQ(Snapshot(dest).size(), 1u) << "a partial file was left behind";
  }
}

}  // namespace
}  // namespace faults
