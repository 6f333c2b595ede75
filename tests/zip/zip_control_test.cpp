/*
 * Runs the control on archives built in a temporary folder and checks its result (1 for done or
 * cancelled, 0 for a file that is no archive, -1 for a missing argument or archive), the
 * percentages handed to the ExtractProgress handler, and the tree left on disk. The handler runs
 * during the extraction; its answer, or a SetWindowAlive(false), decides whether more reports come
 * and whether the walk goes on. The last test compares whole trees with those unzip leaves.
 */
#include "zip/zip_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "host/file.h"
#include "tests/zip/archive_builder.h"

namespace zip {
namespace {

// The default handler records each percentage in percents_ and lets the extraction go on; tests
// that need another answer replace it. folder_ must stay ahead of archive_ and dest_, which are
// built from it.
class ZipControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.ExtractProgress = [this](std::int32_t percent) {
      percents_.push_back(percent);
      return true;
    };
  }
  void Write(int entries) {
    std::vector<test::Entry> list;
    for (int i = 0; i < entries; ++i) list.push_back(test::File(std::to_string(i), "x"));
    ASSERT_TRUE(test::WriteArchive(archive_, list));
  }

  test::TempFolder folder_;
  std::string archive_ = folder_ / "svvideo.zip";
  std::string dest_ = folder_ / "app";
  ZIP control_;
  std::vector<std::int32_t> percents_;
};

TEST_F(ZipControlTest, ReportsPercentagesOfEntriesDone) {
  Write(3);
  EXPECT_EQ(control_.Decompress(archive_, dest_), 1);
  // Entries done times 100 over the total, rounded down: 1 of 3 gives 33, 2 of 3 gives 66. With
  // the 0 at the start, three entries make four reports.
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0, 33, 66, 100}));
}

TEST_F(ZipControlTest, MissingArgumentsAndArchive) {
  EXPECT_EQ(control_.Decompress(std::nullopt, dest_), -1);
  EXPECT_EQ(control_.Decompress(archive_, std::nullopt), -1);
  EXPECT_EQ(control_.Decompress(std::string(), dest_), -1);
  EXPECT_EQ(control_.Decompress(archive_, std::string()), -1);
  EXPECT_TRUE(percents_.empty());
  // The 0 is reported before the archive is found missing, while the refused arguments above
  // reported nothing.
  EXPECT_EQ(control_.Decompress(archive_, dest_), -1);  // no such file
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0}));
}

TEST_F(ZipControlTest, AnOpenArchiveIsExtractedWhateverHappensToItsName) {
  ASSERT_TRUE(test::WriteArchive(archive_, {test::File("app", "checked")}));
  std::optional<host::InputFile> file = host::InputFile::OpenRegular(archive_);
  ASSERT_TRUE(file);
  // Another archive takes the name after the opening; then the name is gone.
  const std::string other = folder_ / "other.zip";
  ASSERT_TRUE(test::WriteArchive(other, {test::File("app", "swapped"), test::File("extra", "x")}));
  // From here the name leads to the archive with "swapped" and "extra"; what comes out below must
  // still be read through the open file.
  ASSERT_TRUE(host::RenameOver(other, archive_));
  EXPECT_EQ(control_.DecompressFile(*file, dest_), 1);
  EXPECT_EQ(test::ListTree(dest_), std::vector<std::string>{"app"});
  EXPECT_EQ(test::ReadWholeFile(dest_ + "/app"), "checked");
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0, 100}));

  ASSERT_TRUE(host::RemoveFile(archive_));
  EXPECT_EQ(control_.DecompressFile(*file, dest_ + "2"), 1) << "the caller's file stays usable";
  EXPECT_EQ(test::ReadWholeFile(dest_ + "2/app"), "checked");
  EXPECT_EQ(control_.DecompressFile(*file, std::nullopt), -1);
  EXPECT_EQ(control_.DecompressFile(*file, std::string()), -1);

  // Not an archive: the same result as by name.
  const std::string text = folder_ / "text";
  test::WriteWholeFile(text, std::string(64, 'x'));
  std::optional<host::InputFile> not_zip = host::InputFile::OpenRegular(text);
  ASSERT_TRUE(not_zip);
  EXPECT_EQ(control_.DecompressFile(*not_zip, dest_ + "3"), 0);
  EXPECT_EQ(control_.Decompress(text, dest_ + "4"), 0);
}

TEST_F(ZipControlTest, HandlerReturningFalseCancelsAfterTheEntry) {
  Write(4);
  control_.ExtractProgress = [this](std::int32_t percent) {
    percents_.push_back(percent);
    // 0 passes; 25, one of four entries done, is refused. Entry "1" is still written, since the
    // stop takes effect after the entry in progress, and a cancelled run still returns 1.
    return percent < 25;
  };
  EXPECT_EQ(control_.Decompress(archive_, dest_), 1);
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0, 25}));
  EXPECT_EQ(test::ListTree(dest_), (std::vector<std::string>{"0", "1"}));
}

TEST_F(ZipControlTest, NoHandlerExtractsEverything) {
  Write(2);
  control_.ExtractProgress = nullptr;
  EXPECT_EQ(control_.Decompress(archive_, dest_), 1);
  EXPECT_EQ(test::ListTree(dest_), (std::vector<std::string>{"0", "1"}));
}

TEST_F(ZipControlTest, GoneWindowGetsNoEventsAndCancelsNothing) {
  Write(3);
  control_.ExtractProgress = [this](std::int32_t percent) {
    percents_.push_back(percent);
    // With the window gone, the false below does not count as a cancel: all three entries are
    // written, and 33, 66 and 100 are not reported.
    control_.SetWindowAlive(false);  // the window closes while its handler runs
    return false;
  };
  EXPECT_EQ(control_.Decompress(archive_, dest_), 1);
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(test::ListTree(dest_), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ZipControlTest, WindowHostMayCloseTheWindowFromItsOwnThread) {
  Write(3);
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool closed = false;
  std::thread window_host([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return asked; });
    // Called while the handler is still blocked inside Decompress, so SetWindowAlive must not wait
    // for the handler to return; if it did, both threads would hang.
    control_.SetWindowAlive(false);
    closed = true;
    changed.notify_all();
  });
  control_.ExtractProgress = [&](std::int32_t percent) {
    percents_.push_back(percent);
    std::unique_lock<std::mutex> lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return closed; });
    return true;
  };
  EXPECT_EQ(control_.Decompress(archive_, dest_), 1);
  window_host.join();
  EXPECT_EQ(percents_, (std::vector<std::int32_t>{0}));
}

// Every name below `folder` with what it is: a link's target; a folder's
// permissions; a file's permissions, modification time and bytes.
std::map<std::string, std::string> Describe(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const host::FileStatus status = host::LinkStatus(entry.path().string());
    std::string& text = tree[fs::relative(entry.path(), folder).string()];
    if (status.kind == host::FileKind::kLink) {
      text = "link " + fs::read_symlink(entry.path()).string();
    } else {
      // A folder's modification time is left out, since each name made in the folder changes it.
      text =
          std::to_string(status.mode) + (status.kind == host::FileKind::kFolder ? " folder" : "");
      if (status.kind == host::FileKind::kFile) {
        text += " " + std::to_string(status.modify_time) + " " +
                test::ReadWholeFile(entry.path().string());
      }
    }
  }
  return tree;
}

// Archives as the zip command makes them, stored and deflated: many small
// files in folders, a large compressible file (written by a thread of its
// own), incompressible bytes, empty
// files and folders, an executable, a link. What the control leaves (with its
// flush, as the updater uses it) is what unzip leaves, byte for byte.
TEST_F(ZipControlTest, LeavesTheTreeUnzipLeaves) {
  const std::string source = folder_ / "src";
  std::mt19937 random(5);
  std::string text;
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The product wraps as unsigned, which varies the digits. Every 97th record takes 300 bytes of
  // noise in place of the newline, so the text compresses, but not evenly. The loop ends at 5 MiB
  // or just above.
  for (int i = 0; text.size() < (5u << 20); ++i) {
    text += "record " + std::to_string(i * 2654435761u) +
            (i % 97 == 0 ? noise.substr(i % 5000, 300) : "\n");
  }
  std::filesystem::create_directories(source + "/lib");
  std::filesystem::create_directories(source + "/media");
  std::filesystem::create_directories(source + "/res/empty");
  test::WriteWholeFile(source + "/app", "#!/bin/sh\n" + text.substr(0, 200000));
  std::filesystem::permissions(source + "/app", std::filesystem::perms(0755));
  test::WriteWholeFile(source + "/lib/big.bin", text);
  std::filesystem::create_symlink("big.bin", source + "/lib/libbig.so");
  test::WriteWholeFile(source + "/media/noise.bin", noise);
  test::WriteWholeFile(source + "/empty.txt", "");
  for (int i = 0; i < 300; ++i) {
    const std::string dir = source + "/res/d" + std::to_string(i % 40);
    std::filesystem::create_directories(dir);
    // File i takes i * 13 bytes from offset i * 997: file 0 is empty, file 299 holds 3887 bytes
    // from 298103, far inside the 5 MiB of text.
    test::WriteWholeFile(dir + "/f" + std::to_string(i) + ".txt",
                         text.substr(static_cast<std::size_t>(i) * 997, i * 13 % 4000));
  }
  control_.ExtractProgress = [](std::int32_t) { return true; };
  for (const char* level : {"-0", "-1", "-9"}) {
    SCOPED_TRACE(level);
    // zip updates an archive that already exists, so the previous level's has to go first. In the
    // first round there is nothing to remove, which is no error.
    std::filesystem::remove(archive_);
    const std::string ours = folder_ / (std::string("ours") + level);
    const std::string theirs = folder_ / (std::string("unzip") + level);
    ASSERT_EQ(
        std::system(
            ("cd '" + source + "' && zip -q -r -y " + level + " '" + archive_ + "' .").c_str()),
        0);
    ASSERT_EQ(control_.Decompress(archive_, ours), 1);
    ASSERT_EQ(std::system(("unzip -q -o '" + archive_ + "' -d '" + theirs + "'").c_str()), 0);
    const std::map<std::string, std::string> expected = Describe(theirs);
    const std::map<std::string, std::string> found = Describe(ours);
    EXPECT_EQ(found.size(), expected.size());
    // Compared as a bool because a failing EXPECT_EQ would print megabytes of file contents; the
    // loop below names up to four missing or differing entries instead. It does not list names
    // that only the control left.
    EXPECT_TRUE(found == expected);
    int shown = 0;
    for (const auto& [name, what] : expected) {
      auto it = found.find(name);
      if ((it == found.end() || it->second != what) && ++shown < 5)
        ADD_FAILURE() << "differs: " << name;
    }
  }
}

}  // namespace
}  // namespace zip
