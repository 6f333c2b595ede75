/*
 * Checks the file list's text form by writing a small sample and reading it back, then by handing
 * the reader spoiled copies of that same text. Sample() supplies the list, SerializeManifest()
 * turns it into text, and ParseManifest() must give back either an equal list or none at all, with
 * no partial result in between. The spoiled copies are made by replacing pieces of the serialized
 * sample, so its numbers and the patterns in the cases have to agree. The path rule is also
 * checked apart, on bare strings.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

Digest256 HashOf(std::string_view text) { return Blake2b256(text); }

// The ranges follow one another without a gap, and each has room for a 30 byte local header and
// the archive name. The folder takes 34 bytes from 0, 30 + 4 for "bin/"; the link takes 44 from
// 4034, 30 + 11 for its name + 3 for its target, and so ends at 4078, where the last entry starts.
// Whoever changes a length must also change the later offsets and the numbers spelled out in the
// tests.
Manifest Sample() {
  Manifest m;
  m.archive_size = 10000;
  m.archive_hash.fill(0xab);
  m.entries = {
      {EntryKind::kFolder, 0755, 0, HashOf(""), 0, 34, "bin"},
      {EntryKind::kFile, 0755, 5000, HashOf("app"), 34, 4000, "bin/app"},
      {EntryKind::kLink, 0777, 3, HashOf("app"), 4034, 44, "bin/current"},
      {EntryKind::kFile, 0644, 0, HashOf(""), 4078, 41, "read me.txt"},
  };
  return m;
}

// Changes the first match only, so `from` has to be long enough to pick out the intended line. A
// pattern that is not found is reported by its own text, because the table of cases is built
// before any case name is traced; the text then comes back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManifestTest, ReadsBackWhatItWritesInTheDocumentedForm) {
  const Manifest sample = Sample();
  const std::optional<std::string> text = SerializeManifest(sample);
  ASSERT_TRUE(text);
  const std::string empty = HexOf(HashOf(""));
  const std::string app = HexOf(HashOf("app"));
  EXPECT_EQ(*text,
            "selvora-files 1\n"
            "archive 10000 4 " +
                HexOf(sample.archive_hash) +
                "\n"
                "folder 0755 0 " +
                empty +
                " 0 34 bin\n"
                "file 0755 5000 " +
                app +
                " 34 4000 bin/app\n"
                "link 0777 3 " +
                app +
                " 4034 44 bin/current\n"
                "file 0644 0 " +
                empty + " 4078 41 read me.txt\n");
  // The path runs to the end of its line, which is why the blank in "read me.txt" survives the way
  // back.
  EXPECT_EQ(ParseManifest(*text), sample);
}

TEST(ManifestTest, EveryMalformedOrInconsistentListIsNone) {
  const std::string good = *SerializeManifest(Sample());
  const std::string empty = HexOf(HashOf(""));
  const std::string app = HexOf(HashOf("app"));
  const std::string folder_line = "folder 0755 0 " + empty + " 0 34 bin\n";
  const std::string app_line = "file 0755 5000 " + app + " 34 4000 bin/app\n";
  const std::string last_line = "file 0644 0 " + empty + " 4078 41 read me.txt\n";
  // Spoiling the last entry leaves the others alone: no range follows it and no path lies below
  // it.
  const auto with_last = [&](const std::string& line) { return Replaced(good, last_line, line); };
  const auto last_path = [&](const std::string& path) {
    return with_last("file 0644 0 " + empty + " 4078 41 " + path + "\n");
  };
  // The range cases sit right at the limits. Length 40 is one short of 30 + 11 for "read me.txt";
  // offset 4033 is one byte before the previous entry ends at 4034; 9960 + 41 is 10001 in an
  // archive of 10000. In the wrapping case the 64 bit sum comes to 25, so a check of the sum alone
  // against the archive size would let it pass.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another version", Replaced(good, "selvora-files 1", "selvora-files 2")},
      {"no line feed at the end", good.substr(0, good.size() - 1)},
      {"carriage returns", Replaced(good, "bin/app\n", "bin/app\r\n")},
      {"an empty line at the end", good + "\n"},
      {"one entry fewer than counted", Replaced(good, last_line, "")},
      {"one entry more than counted", good + last_line},
      {"count with a leading zero", Replaced(good, "archive 10000 4", "archive 10000 04")},
      {"archive size 0", Replaced(good, "archive 10000", "archive 0")},
      {"archive size past 64 bits",
       Replaced(good, "archive 10000", "archive 18446744073709551616")},
      {"archive digest in capitals", Replaced(good, "abababab", "ABABABAB")},
      {"archive digest cut short", Replaced(good, "abab\n", "\n")},
      {"unknown kind", Replaced(good, "link 0777", "pipe 0777")},
      {"mode of three digits", Replaced(good, "file 0644", "file 644")},
      {"mode not octal", Replaced(good, "file 0644", "file 0648")},
      {"mode with setuid", Replaced(good, "file 0644", "file 4644")},
      {"size with a sign", Replaced(good, "0755 5000", "0755 +5000")},
      {"two blanks", Replaced(good, "0755 5000", "0755  5000")},
      {"digest in capitals",
       Replaced(good, app + " 34", std::string(app).replace(0, 2, "AB") + " 34")},
      {"no path", with_last("file 0644 0 " + empty + " 4078 41\n")},
      {"empty path", last_path("")},
      {"climbs out", last_path("../x")},
      {"climbs out further in", last_path("bin/../../x")},
      {"absolute", last_path("/etc/passwd")},
      {"backslash", last_path("bin\\x")},
      {"drive letter", last_path("C:x")},
      {"empty component", last_path("bin//x")},
      {"dot component", last_path("bin/./x")},
      {"trailing slash", last_path("bin/x/")},
      {"NUL", last_path(std::string("x\0y", 3))},
      {"control character", last_path("x\ty")},
      {"not UTF-8", last_path("\xff\xfe")},
      {"longer than an archive name may be", last_path(std::string(260, 'n'))},
      {"folder not listed", last_path("lib/x")},
      {"folder is a file", last_path("bin/app/x")},
      {"path twice", last_path("bin/app")},
      {"folder after what it holds",
       Replaced(Replaced(good, folder_line, ""), app_line, app_line + folder_line)},
      {"folder with a size", Replaced(good, "folder 0755 0", "folder 0755 1")},
      {"folder with content", Replaced(good, folder_line, Replaced(folder_line, empty, app))},
      {"link to nothing", Replaced(good, "link 0777 3", "link 0777 0")},
      {"link target too long", Replaced(good, "link 0777 3", "link 0777 4096")},
      {"range shorter than a local header", Replaced(good, "4078 41 read", "4078 40 read")},
      {"ranges overlap", Replaced(good, "4034 44", "4033 44")},
      {"range past the archive", Replaced(good, "4078 41", "9960 41")},
      {"range wraps around", Replaced(good, "4078 41", "18446744073709551600 41")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseManifest(c.text), std::nullopt);
  }
  // The sample itself stays good: each case fails for its own reason.
  EXPECT_TRUE(ParseManifest(good));
}

TEST(ManifestTest, SafeRelativePaths) {
  for (const char* path : {"a", "a/b", "a b/c d", "数据/系统.ini", ".hidden", "a..b", "ab:c"}) {
    EXPECT_TRUE(IsSafeRelativePath(path)) << path;
  }
  // Dots count only as a whole component: "a..b" and ".hidden" pass above, while "a/.." fails
  // although it would not leave the root. A colon fails right after a single leading letter, as in
  // "c:", but not in "ab:c".
  for (const char* path : {"", "/", "/a", "a/", "..", "a/..", "../a", ".", "./a", "a//b", "a\\b",
                           "c:", "C:/a", "a\x01", "a\x7f"}) {
    EXPECT_FALSE(IsSafeRelativePath(path)) << path;
  }
  // The length is given because a plain C string would end at the NUL and be judged as "a".
  EXPECT_FALSE(IsSafeRelativePath(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace updater
