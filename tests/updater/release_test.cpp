// The release an archive's trusted comment names, and the judgement of an
// offered release against the record of the installed one.
#include "updater/release.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/updater/test_files.h"

namespace updater_test {
namespace {

using updater::Release;
using updater::Verdict;
using Version = std::vector<std::uint64_t>;

// The comment is read word by word, with blanks, tabs and semicolons ending a word. A name matches
// in either case and is parted from its value by the first "=" or ":", so "file:version=9" is a
// file and no version. A malformed value counts as absent and is not read up to its fault: "2.3."
// does not become 2.3. The 19 digit component is refused although it would fit in 64 bits.
TEST(Release, ReadFromTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<Version> version;
    std::optional<std::int64_t> time;
  } cases[] = {
      {"timestamp:1703123456\tfile:svvideo.zip\thashed", std::nullopt, 1703123456},
      {"timestamp:1703123456\tfile:svvideo.zip", std::nullopt, 1703123456},
      {"version=2.3.1", Version{2, 3, 1}, std::nullopt},
      {"timestamp:1703123456 version=2.3.1", Version{2, 3, 1}, 1703123456},
      {"version: 2.3.1", std::nullopt, std::nullopt},  // the value is the next word: none
      {"Version=10.0;Timestamp=5", Version{10, 0}, 5},
      {"version=2.3.1 version=2.3.1", Version{2, 3, 1}, std::nullopt},
      {"version=2.3.1 version=2.4", std::nullopt, std::nullopt},   // disagreeing: absent
      {"version=3.0 version=3.0.0", Version{3, 0}, std::nullopt},  // the same version
      {"timestamp:1 timestamp:2", std::nullopt, std::nullopt},
      {"version=2..1", std::nullopt, std::nullopt},
      {"version=2.3.", std::nullopt, std::nullopt},
      {"version=v2.3", std::nullopt, std::nullopt},
      {"version=-1", std::nullopt, std::nullopt},
      {"version=1234567890123456789", std::nullopt, std::nullopt},  // 19 digits
      {"timestamp:-5", std::nullopt, std::nullopt},
      {"timestamp:12ab", std::nullopt, std::nullopt},
      {"file:version=9", std::nullopt, std::nullopt},  // a file named so
      {"", std::nullopt, std::nullopt},
      {"released today", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Release release = updater::ReleaseFromComment(c.comment);
    // This compares component by component, so 3.0 and 3.0.0 differ here. For the row that gives
    // both, it shows that the first spelling is kept.
    EXPECT_EQ(release.version, c.version);
    EXPECT_EQ(release.signed_time, c.time);
  }
}

TEST(Release, VersionsCompareNumericallyPerComponent) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2.10", "2.9", 1}, {"2.3.1", "2.3.1", 0}, {"2.3", "2.3.0", 0}, {"2.3", "2.3.0.1", -1},
      {"02.3", "2.3", 0}, {"10", "9.99", 1},     {"0.0.1", "0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(updater::CompareVersions(*updater::ParseVersion(c.a), *updater::ParseVersion(c.b)),
              c.order);
    // Swapping the sides must turn the sign around, which catches a comparison that fills up only
    // one of them.
    EXPECT_EQ(updater::CompareVersions(*updater::ParseVersion(c.b), *updater::ParseVersion(c.a)),
              -c.order);
  }
}

TEST(Release, JudgedAgainstTheRecord) {
  const Release v231{Version{2, 3, 1}, 100};
  const Release v24{Version{2, 4}, 50};  // a newer version signed with an older clock
  const Release v23_only{Version{2, 3}, std::nullopt};
  const Release t100{std::nullopt, 100};
  const Release t200{std::nullopt, 200};
  // As the installed release this is a record that says nothing, which is not the same as no
  // record: 2.4 is refused against it, whereas a versioned archive without any record is
  // installed.
  const Release neither{};
  struct Case {
    const char* name;
    std::optional<Release> installed;
    Release offered;
    Verdict verdict;
  } cases[] = {
      {"no record: a versioned archive", std::nullopt, v231, Verdict::kInstall},
      {"no record: an archive carrying neither", std::nullopt, neither, Verdict::kUnnamed},
      {"newer version, older time", v231, v24, Verdict::kInstall},
      {"older version, newer time", v24, v231, Verdict::kOlder},
      {"the same version", v231, Release{Version{2, 3, 1, 0}, 999}, Verdict::kInstalled},
      {"unversioned after a versioned one", v231, t200, Verdict::kUnknown},
      {"neither after a versioned one", v231, neither, Verdict::kUnnamed},
      {"later signed time", t100, t200, Verdict::kInstall},
      {"earlier signed time", t200, t100, Verdict::kOlder},
      {"the same signed time", t100, t100, Verdict::kInstalled},
      {"versioned after unversioned: the times decide", t100, v231, Verdict::kInstalled},
      {"version only after unversioned: no time to compare", t100, v23_only, Verdict::kUnknown},
      {"neither after unversioned", t100, neither, Verdict::kUnnamed},
      {"an empty record refuses everything", neither, v24, Verdict::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::Judge(c.installed, c.offered), c.verdict);
  }
}

TEST(Release, TheRecordReadsBackAsWritten) {
  // One release with both values, one with only the time and one with only the version: an absent
  // value has to stay absent on the way back and not turn into a zero.
  for (const Release& release :
       {Release{Version{2, 3, 1}, 1703123456}, Release{std::nullopt, 7}, Release{Version{9}, {}}}) {
    EXPECT_EQ(updater::ReleaseFromRecordText(updater::RecordText(release)), release);
  }
}

// The record is stricter than the trusted comment: one malformed value or two disagreeing versions
// spoil all of it, even beside a good signed time. What stands at the path without being a
// readable record, such as a folder or a dangling link, is damaged too; absent means that nothing
// is there.
TEST(Release, ADamagedRecordIsToldFromAMissingOne) {
  using State = updater::InstalledRecord::State;
  // Put after a valid "signed=5" line it makes 5009 bytes, so a reader that stopped at its limit
  // and used what it had would wrongly find a good record.
  const std::string big(5000, '#');
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> make;  // none: no record
    State state;
    Release release;
  } cases[] = {
      {"no record", nullptr, State::kAbsent, {}},
      {"written by the updater", [](auto& r) { WriteFile(r, "version=2.3.1\nsigned=5\n"); },
       State::kRead, Release{Version{2, 3, 1}, 5}},
      {"CR LF line ends", [](auto& r) { WriteFile(r, "version=2.3.1\r\nsigned=5\r\n"); },
       State::kRead, Release{Version{2, 3, 1}, 5}},
      {"the same version twice", [](auto& r) { WriteFile(r, "version=3.0\nversion=3.0.0\n"); },
       State::kRead, Release{Version{3, 0}, std::nullopt}},
      {"a link to a record",
       [](auto& r) {
         // The record lies beside the link, and the link is followed to it; only a link without a
         // target counts as damaged.
         WriteFile(r + ".real", "signed=9\n");
         fs::create_symlink(r + ".real", r);
       },
       State::kRead, Release{std::nullopt, 9}},
      {"empty", [](auto& r) { WriteFile(r, ""); }, State::kDamaged, {}},
      {"nothing readable", [](auto& r) { WriteFile(r, "garbage\n"); }, State::kDamaged, {}},
      {"two versions",
       [](auto& r) { WriteFile(r, "version=3.0\nversion=3.1\n"); },
       State::kDamaged,
       {}},
      {"a malformed value",
       [](auto& r) { WriteFile(r, "version=3.x\nsigned=5\n"); },
       State::kDamaged,
       {}},
      {"longer than any record",
       [&](auto& r) { WriteFile(r, "signed=5\n" + big); },
       State::kDamaged,
       {}},
      {"a folder", [](auto& r) { fs::create_directory(r); }, State::kDamaged, {}},
      {"a link leading nowhere",
       [](auto& r) { fs::create_symlink(r + ".gone", r); },
       State::kDamaged,
       {}},
      // Without a writer, an ordinary open would wait for one for good.
      {"a FIFO",
       [](auto& r) { ASSERT_TRUE(Shell("mkfifo " + ShellQuote(r))); },
       State::kDamaged,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since a FIFO or link left at the record's path would get in the way
    // of the next one.
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    // Pins the place of the record within the installation. The data folder is made beforehand
    // because the cases write straight to this path.
    ASSERT_EQ(updater::RecordPath(dir.str()), dir / "data/selvora-installed.txt");
    // An empty function tests as false, which leaves the folder without a record.
    if (c.make) c.make(updater::RecordPath(dir.str()));
    const updater::InstalledRecord record = updater::ReadRecord(dir.str());
    EXPECT_EQ(record.state, c.state);
    // installed() is empty for a damaged record as well as for an absent one, so the state has to
    // be looked at before the result goes to Judge, where an empty value stands for no record and
    // lets a versioned archive be installed.
    const std::optional<Release> expected =
        c.state == State::kRead ? std::optional<Release>(c.release) : std::nullopt;
    EXPECT_EQ(record.installed(), expected);
  }
}

}  // namespace
}  // namespace updater_test
