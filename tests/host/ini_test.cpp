/*
 * Writes small profile files and looks values up by section and key. The reader has three kinds of
 * answer: the value found, the caller's default when the file, section or key is missing, and no
 * value when something stands at the name that cannot be read as a regular file. Values are
 * trimmed, lose one matching pair of quotes and are cut at a fixed limit.
 */
#include "host/ini.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

TEST(ReadIniText, FindsTheValueTheWayProfileFilesAreRead) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "selvora-ini-test.ini").string();
  {
    // The inner block closes the stream, which flushes it, before the first lookup opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF; comment\n"
           "[软件名称]\n"
           "文件名 =  Selvora Pro  \n"
           "Quoted=\"  spaced  \"\n"
           "Single='x'\n"
           "Half=\"x\n"
           "Inline=a ; b\n"
           "Empty=\n"
           "Twice=first\n"
           "Twice=second\n"
           "Long="
        << std::string(5000, 'L') << "\n"
        << "  Continued=c\n"
           "[Other]\n"
           "Key=other\n";
  }
  // "default" is passed in each case, so a key that is present but empty can be told from one that
  // is missing.
  struct Case {
    const char* name;
    std::string section;
    std::string key;
    std::string expected;
  } cases[] = {
      {"trimmed", "软件名称", "文件名", "Selvora Pro"},
      {"blanks before section and key are skipped", "  软件名称", "\t文件名", "Selvora Pro"},
      {"quotes removed once", "软件名称", "Quoted", "  spaced  "},
      {"single quotes too", "软件名称", "Single", "x"},
      {"an unmatched quote stays", "软件名称", "Half", "\"x"},
      {"no inline comments", "软件名称", "Inline", "a ; b"},
      {"present but empty", "软件名称", "Empty", ""},
      {"first occurrence wins", "软件名称", "Twice", "first"},
      {"longer than a short line buffer", "软件名称", "Long", std::string(5000, 'L')},
      {"ASCII case ignored", "OTHER", "kEY", "other"},
      {"missing key", "软件名称", "Nope", "default"},
      {"missing section", "Nope", "Key", "default"},
      {"empty key gives an empty text", "软件名称", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::ReadIniText(path, c.section, c.key, "default"), c.expected);
  }
  EXPECT_EQ(host::ReadIniText(path + ".absent", "软件名称", "文件名", "default"), "default");
  EXPECT_EQ(host::ReadIniText("", "软件名称", "文件名", "default"), "");
  std::filesystem::remove(path);
}

TEST(ReadIniText, ANameThatHoldsNoRegularFileIsNoMissingFile) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("selvora-ini-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder / "folder.ini");
  // The unnamed stream closes at the end of the statement, so the text is on file before it is
  // read.
  std::ofstream(folder / "real.ini") << "[s]\nk=v\n";
  fs::create_symlink(folder / "real.ini", folder / "link.ini");
  fs::create_symlink(folder / "gone.ini", folder / "dangling.ini");
  ASSERT_EQ(std::system(("mkfifo '" + (folder / "fifo.ini").string() + "'").c_str()), 0);
  auto read = [&](const char* name) {
    return host::ReadIniText((folder / name).string(), "s", "k", "default");
  };
  EXPECT_EQ(read("real.ini"), "v");
  EXPECT_EQ(read("link.ini"), "v");
  EXPECT_EQ(read("absent.ini"), "default");
  // A FIFO without a writer would hold an ordinary open for good.
  for (const char* name : {"folder.ini", "dangling.ini", "fifo.ini"}) {
    // A caller can thus tell a broken setup from a file that was simply not written; a dangling
    // link counts as the former.
    EXPECT_EQ(read(name), std::nullopt) << name;
  }
  fs::remove_all(folder);
}

TEST(ReadIniText, CutsAValueAtTheLimit) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "selvora-ini-limit.ini").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "[s]\nk=" << std::string(host::kIniValueLimit + 100, 'v') << "\n";
  }
  // The value is 100 bytes over the limit; exactly the first kIniValueLimit bytes come back, and
  // neither the default nor a failure.
  EXPECT_EQ(host::ReadIniText(path, "s", "k", ""), std::string(host::kIniValueLimit, 'v'));
  std::filesystem::remove(path);
}

}  // namespace
