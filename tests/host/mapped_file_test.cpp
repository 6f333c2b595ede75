/*
 * Creates files through a memory mapping and checks them by ordinary reads. CreateNew makes the
 * file at its full length and maps it, so bytes stored through Data() become the file's content
 * with no separate write call. Contents are read back after the mapping object is gone. Other
 * checks cover refused creations, giving pages back while the mapping stays usable, and the size
 * query.
 */
#include "host/mapped_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("mapped_file_test." + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(MappedFileTest, CreatesTheFileAtFullLengthAndWritesLandInIt) {
  const std::string path = Path("out.bin");
  {
    auto file = host::MappedFile::CreateNew(path, 10000);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Size(), 10000);
    EXPECT_EQ(fs::file_size(path), 10000u);
    // Bytes 9990 to 9999 are the last ones. 10000 is no multiple of the 4096-byte page, so this
    // also shows that the file keeps its exact length instead of growing to a whole page.
    std::memcpy(file->Data() + 9990, "0123456789", 10);
    std::memcpy(file->Data(), "head", 4);
  }
  std::string bytes = Contents(path);
  ASSERT_EQ(bytes.size(), 10000u);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(9990), "0123456789");
  // The search starts behind "head" and first meets a nonzero byte at 9990, so everything between
  // is zero.
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), 9990u) << "unwritten bytes stay zero";
}

TEST_F(MappedFileTest, RefusesWhatItCannotCreate) {
  const std::string existing = Path("existing");
  std::ofstream(existing) << "keep me";

  EXPECT_EQ(host::MappedFile::CreateNew(existing, 100), nullptr);
  EXPECT_EQ(Contents(existing), "keep me") << "an existing file is never touched";

  EXPECT_EQ(host::MappedFile::CreateNew(Path("missing/x"), 100), nullptr);
  EXPECT_EQ(host::MappedFile::CreateNew(dir_.string(), 100), nullptr);

  // A length of zero cannot be mapped; the empty file stays.
  EXPECT_EQ(host::MappedFile::CreateNew(Path("empty"), 0), nullptr);
  ASSERT_TRUE(fs::exists(Path("empty")));
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);

  // More than the disk can hold fails at creation, and gives the space back.
  EXPECT_EQ(host::MappedFile::CreateNew(Path("huge"), std::int64_t{1} << 46), nullptr);
  EXPECT_EQ(fs::file_size(Path("huge")), 0u);
}

TEST_F(MappedFileTest, ReleasingWrittenRangesShrinksTheResidentSetButKeepsTheData) {
  const std::int64_t size = 8 << 20;
  const std::string path = Path("big.bin");
  {
    auto file = host::MappedFile::CreateNew(path, size);
    ASSERT_NE(file, nullptr);
    // Writing each byte touches all 2048 pages, which makes them resident.
    for (std::int64_t i = 0; i < size; ++i) file->Data()[i] = static_cast<char>(i * 7 + 3);
    std::int64_t before = file->ResidentBytes();
    ASSERT_GE(before, size - 4096) << "every written page is resident";

    // Ranges are cut to whole pages: [1, 8193) releases only the page 4096..8191.
    file->ReleaseResident(1, 8192);
    // The range ends at 8193: its start rounds up to 4096 and its end down to 8192, which leaves
    // one page. The figures assume 4096-byte pages.
    EXPECT_EQ(file->ResidentBytes(), before - 4096);

    file->ReleaseResident(0, size);
    EXPECT_LE(file->ResidentBytes(), 4096);

    // The view still reads the written bytes back.
    EXPECT_EQ(file->Data()[size - 1], static_cast<char>((size - 1) * 7 + 3));
  }
  std::string bytes = Contents(path);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(size));
  // The step is a little shorter than a page, so each page is sampled, at an offset that shifts
  // from one to the next.
  for (std::int64_t i = 0; i < size; i += 4093) {
    ASSERT_EQ(bytes[static_cast<std::size_t>(i)], static_cast<char>(i * 7 + 3)) << "offset " << i;
  }
}

TEST_F(MappedFileTest, FileSizeOnlyForReadableRegularFiles) {
  std::ofstream(Path("five")) << "12345";
  std::ofstream(Path("zero"));
  EXPECT_EQ(host::FileSize(Path("five")), 5);
  // Zero is a valid size, so failure has to be -1.
  EXPECT_EQ(host::FileSize(Path("zero")), 0);
  EXPECT_EQ(host::FileSize(Path("absent")), -1);
  EXPECT_EQ(host::FileSize(dir_.string()), -1);
  EXPECT_EQ(host::FileSize(""), -1);
}

}  // namespace
