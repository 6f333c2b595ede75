/*
 * Checks output files of two kinds on a real disk: those of a fixed length, reserved at creation,
 * and growing ones that a write can extend. The fixture gives each test a fresh folder, and tests
 * write through the handle, then look at the result by path with the standard library. Where
 * contents are compared, the handle has been closed or destroyed first, so that what is read is
 * what the file finally holds.
 */
#include "host/output_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("output_file_test." + std::to_string(std::random_device{}()));
    // create_directories returns false for a folder that already exists, so a clash of random
    // names stops the test instead of sharing a folder.
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    // Unmounting comes before remove_all, which cannot remove a folder that is still a mount
    // point. The -l option detaches it even while something in it is in use.
    if (mounted_) {
      EXPECT_EQ(std::system(("umount -l " + (dir_ / "small").string()).c_str()), 0);
    }
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A file system of 64 KiB under the test's folder, to fill up; false when
  // this process may not mount one (not root, or inside a container that
  // forbids it).
  bool MountSmallDisk() {
    fs::create_directories(dir_ / "small");
    const std::string command =
        "mount -t tmpfs -o size=64k tmpfs " + (dir_ / "small").string() + " 2>/dev/null";
    // The shell's status is kept as well as returned, so that TearDown unmounts only what was
    // really mounted.
    mounted_ = std::system(command.c_str()) == 0;
    return mounted_;
  }

  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(OutputFileTest, CreatesTheFileAtFullLengthAndWritersFillTheirRanges) {
  const std::string path = Path("out.bin");
  const std::int64_t range = 100000;  // not a multiple of any block size
  const int writers = 4;
  {
    // Ten bytes more than the four ranges need, 400010 in all; no thread writes them, which lets
    // the end of the test check that they read as zeros.
    auto file = host::OutputFile::CreateNew(path, range * writers + 10);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Size(), range * writers + 10);
    EXPECT_FALSE(file->Growing());
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(range * writers + 10));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      // The number w is captured by value because the loop goes on changing it; file can be a
      // reference since the threads are joined before it goes away.
      threads.emplace_back([&file, w] {
        const std::string bytes(static_cast<std::size_t>(range), static_cast<char>('a' + w));
        // In odd steps, last block first, as segments may arrive.
        for (std::int64_t at = range; at > 0;) {
          // For a range of 100000 the blocks start at 79520, 59040, 38560 and 18080, and the last
          // one is the remaining 18080 bytes at 0.
          const std::int64_t step = std::min<std::int64_t>(at, 20480);
          at -= step;
          EXPECT_TRUE(file->WriteAt(w * range + at, bytes.data(), step));
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(file->Close());
    EXPECT_FALSE(file->WriteAt(0, "x", 1)) << "a closed file takes no writes";
    EXPECT_FALSE(file->Flush());
  }
  std::string bytes = Contents(path);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(range * writers + 10));
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(w * range), static_cast<std::size_t>(range)),
              std::string(static_cast<std::size_t>(range), static_cast<char>('a' + w)));
  }
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(range * writers)), std::string(10, '\0'))
      << "unwritten bytes stay zero";
}

TEST_F(OutputFileTest, AFixedLengthFileTakesNothingOutsideIt) {
  auto file = host::OutputFile::CreateNew(Path("out.bin"), 100);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->WriteAt(96, "tail", 4));
  // An empty write exactly at the end is still inside, as 100 + 0 does not pass 100.
  EXPECT_TRUE(file->WriteAt(100, "", 0));
  // This would end at 97 + 4 = 101, one byte too far, and must be refused whole rather than cut
  // short.
  EXPECT_FALSE(file->WriteAt(97, "tail", 4));
  EXPECT_FALSE(file->WriteAt(-1, "a", 1));
  EXPECT_FALSE(file->WriteAt(0, "a", -1));
  EXPECT_FALSE(file->WriteAt(std::int64_t{1} << 62, "a", 1));
  EXPECT_FALSE(file->Append("a", 1)) << "the end of a fixed-length file is its full size";
  // Destroying the handle without Close must still leave the written bytes in the file.
  file.reset();
  // Also shows that the refused writes left nothing behind: 96 zeros and four bytes make the
  // original 100.
  EXPECT_EQ(Contents(Path("out.bin")), std::string(96, '\0') + "tail");
}

TEST_F(OutputFileTest, AnEmptyFileIsAnOpenFile) {
  auto file = host::OutputFile::CreateNew(Path("empty"), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 0);
  EXPECT_TRUE(file->WriteAt(0, "", 0));
  EXPECT_FALSE(file->WriteAt(0, "a", 1));
  EXPECT_TRUE(file->Close());
  ASSERT_TRUE(fs::exists(Path("empty")));
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);
}

TEST_F(OutputFileTest, RefusesWhatItCannotCreate) {
  const std::string existing = Path("existing");
  std::ofstream(existing) << "keep me";

  EXPECT_EQ(host::OutputFile::CreateNew(existing, 100), nullptr);
  EXPECT_EQ(host::OutputFile::CreateGrowing(existing), nullptr);
  EXPECT_EQ(Contents(existing), "keep me") << "an existing file is never touched";

  // A parent folder that does not exist is not created on the way, and a folder cannot be opened
  // as an output file.
  for (const std::string& path : {Path("missing/x"), dir_.string(), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(host::OutputFile::CreateNew(path, 100), nullptr);
    EXPECT_EQ(host::OutputFile::CreateGrowing(path), nullptr);
  }
  EXPECT_EQ(host::OutputFile::CreateNew(Path("negative"), -1), nullptr);
  // A negative length is refused before anything appears on disk.
  EXPECT_FALSE(fs::exists(Path("negative")));

  // More than the disk can hold fails at creation, and gives the space back.
  EXPECT_EQ(host::OutputFile::CreateNew(Path("huge"), std::int64_t{1} << 46), nullptr);
  // The file itself stays behind, empty, so a second attempt at the same path would meet an
  // existing file.
  EXPECT_EQ(fs::file_size(Path("huge")), 0u);
}

TEST_F(OutputFileTest, AGrowingFileCoversEveryWrite) {
  const std::string path = Path("grow.bin");
  auto file = host::OutputFile::CreateGrowing(path);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Growing());
  EXPECT_EQ(file->Size(), 0);
  EXPECT_EQ(fs::file_size(path), 0u) << "nothing is reserved";

  EXPECT_TRUE(file->Append("abc", 3));
  EXPECT_TRUE(file->Append("def", 3));
  EXPECT_EQ(file->Size(), 6);
  EXPECT_TRUE(file->WriteAt(10, "xy", 2));  // past the end: a gap of zeros
  // The size is the furthest end of a write: 10 + 2 = 12, with bytes 6 to 9 as the gap.
  EXPECT_EQ(file->Size(), 12);
  EXPECT_TRUE(file->WriteAt(1, "B", 1));  // inside: the size stays
  EXPECT_EQ(file->Size(), 12);
  EXPECT_TRUE(file->Append("", 0));
  EXPECT_FALSE(file->WriteAt(-1, "a", 1));
  EXPECT_TRUE(file->Flush());
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->Append("z", 1));
  EXPECT_FALSE(file->Close()) << "closed once only";
  // The length 12 is given because the text holds NULs; without it the string would end after
  // "aBcdef".
  EXPECT_EQ(Contents(path), std::string("aBcdef\0\0\0\0xy", 12));
}

TEST_F(OutputFileTest, AFullDiskFailsAtCreationOrAsAWriteError) {
  if (!MountSmallDisk()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string small = (dir_ / "small").string();

  // A known length is reserved at creation, so the full disk shows there.
  EXPECT_EQ(host::OutputFile::CreateNew(small + "/big", 1 << 20), nullptr);
  // The failed reservation must give its blocks back, or the next file would find no room on this
  // 64 KiB disk.
  EXPECT_EQ(fs::file_size(small + "/big"), 0u);
  auto fits = host::OutputFile::CreateNew(small + "/fits", 16 << 10);
  ASSERT_NE(fits, nullptr);
  const std::string block(4096, 'b');
  // Four blocks of 4096 bytes fill the reserved 16 KiB exactly.
  for (std::int64_t at = 0; at < (16 << 10); at += 4096) {
    EXPECT_TRUE(fits->WriteAt(at, block.data(), 4096)) << "reserved space takes its writes";
  }

  // A growing file finds out in the write that no longer fits.
  auto grow = host::OutputFile::CreateGrowing(small + "/grow");
  ASSERT_NE(grow, nullptr);
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !grow->Append(block.data(), 4096);
  EXPECT_TRUE(failed) << "64 KiB of disk cannot take 256 KiB";
  // The failed block is not counted in the size. The file before it already holds 16 KiB of the
  // 64, so at most 48 KiB were left.
  EXPECT_LT(grow->Size(), 64 << 10);
}

TEST_F(OutputFileTest, AnExistingFileOpensOnlyAtItsExactLength) {
  const std::string path = Path("part.bin");
  {
    auto file = host::OutputFile::CreateNew(path, 10);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteAt(0, "abc", 3));
  }
  auto file = host::OutputFile::OpenExisting(path, 10);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Growing());
  EXPECT_EQ(file->Size(), 10);
  // Ends exactly at the length, 7 + 3 = 10; the same bytes at 8 would end at 11.
  ASSERT_TRUE(file->WriteAt(7, "xyz", 3));
  EXPECT_FALSE(file->WriteAt(8, "xyz", 3)) << "still a fixed length";
  ASSERT_TRUE(file->Flush());
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(Contents(path), std::string("abc\0\0\0\0xyz", 10)) << "nothing was truncated";

  // One byte too few or too many is enough to refuse, so a file of another length is not taken for
  // the expected one.
  EXPECT_FALSE(host::OutputFile::OpenExisting(path, 9));
  EXPECT_FALSE(host::OutputFile::OpenExisting(path, 11));
  EXPECT_FALSE(host::OutputFile::OpenExisting(Path("missing.bin"), 0));
  fs::create_symlink(path, Path("link.bin"));
  // The link leads to a file of the right length, so it is refused for being a link.
  EXPECT_FALSE(host::OutputFile::OpenExisting(Path("link.bin"), 10));
  fs::create_directory(Path("folder"));
  EXPECT_FALSE(host::OutputFile::OpenExisting(Path("folder"), 0));
}

TEST_F(OutputFileTest, FileSizeOnlyForReadableRegularFiles) {
  std::ofstream(Path("five")) << "12345";
  std::ofstream(Path("zero"));
  // An empty file gives 0 and a failure gives -1, so a caller can tell the two apart.
  EXPECT_EQ(host::FileSize(Path("five")), 5);
  EXPECT_EQ(host::FileSize(Path("zero")), 0);
  EXPECT_EQ(host::FileSize(Path("absent")), -1);
  EXPECT_EQ(host::FileSize(dir_.string()), -1);
  EXPECT_EQ(host::FileSize(""), -1);
}

}  // namespace
