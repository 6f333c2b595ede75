// The delta units together: a release published twice (selvora-publish's
// function), the first installed, the second planned against it and staged
// from the ranges the plan names; the staging tree must be exactly what the
// extraction of the whole new archive gives, and every lie on the way must
// fail the staging.
#include <gtest/gtest.h>

#include "host/durable.h"
#include "host/file.h"
#include "tests/updater/test_files.h"
#include "updater/delta_plan.h"
#include "updater/delta_stage.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/publish.h"
#include "updater/staging.h"
#include "zip/zip_extractor.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using updater_test::DescribeTree;
using updater_test::ReadFile;
using updater_test::Shell;
using updater_test::ShellQuote;
using updater_test::TempDir;
using updater_test::WriteFile;

// Returns 1 when the extraction worked, which is what the callers compare with. The expected tree,
// the installed version 1 and the staged entries all go through this one function, so a difference
// between two trees comes from the staging and not from another way of extracting.
std::int32_t ExtractWithoutFlush(const host::InputFile& archive, const std::string& destination) {
  zip::ZipExtractor extractor;
  extractor.FlushWhenDone = false;
  return extractor.ExtractFile(archive, destination);
}

// Numbered lines of the seed, cut at `size`, so that the same seed gives the same bytes on each
// call and a longer result begins with the shorter one: 300001 bytes of a seed are its 300000
// bytes and one more.
std::string Pattern(const std::string& seed, std::size_t size) {
  std::string data;
  for (int i = 0; data.size() < size; ++i) data += seed + std::to_string(i) + "\n";
  data.resize(size);
  return data;
}

// Hides the type of the same name that Publish returns, which is why PublishOf spells that one
// `updater::Published`.
struct Published {
  std::string archive;
  Manifest manifest;
};

// The suite's two releases are only read once they are published. Whatever a test changes lies in
// `tmp_`, which is new for each test, so the tests do not depend on their order.
class DeltaTest : public ::testing::Test {
 protected:
  // Version 1 and version 2 published once for all tests (the publisher
  // flushes what it writes, which is slow on a busy disk); version 2 as its
  // whole archive extracts, for comparison.
  static void SetUpTestSuite() {
    shared_ = new TempDir;
    const std::string one = *shared_ / "release1";
    fs::create_directories(one + "/bin");
    fs::create_directories(one + "/data");
    fs::create_directories(one + "/old");
    WriteFile(one + "/bin/app", Pattern("app version 1 ", 200000));
    fs::permissions(one + "/bin/app", fs::perms(0755));
    WriteFile(one + "/bin/lib.so", Pattern("unchanged library ", 300000));
    WriteFile(one + "/bin/tool", "a tool");
    WriteFile(one + "/data/same size", "AAAA");
    WriteFile(one + "/data/was a file", "file");
    WriteFile(one + "/old/gone", "removed in version 2");
    fs::create_symlink("app", one + "/bin/current");
    fs::create_symlink("lib.so", one + "/bin/lib");

    const std::string two = *shared_ / "release2";
    // With copy_symlinks the links stay links. Followed instead, bin/lib would become an ordinary
    // file in version 2 and would travel, though nothing about it is meant to change.
    fs::copy(one, two, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    WriteFile(two + "/bin/app", Pattern("app version 2 ", 210000));
    // Four bytes as before, so the size cannot tell the versions apart; only the content's digest
    // can.
    WriteFile(two + "/data/same size", "BBBB");
    // The file has to go first, since a folder cannot be made where a file stands. The staged tree
    // must then have a folder at a path where the installed version has a file.
    fs::remove(two + "/data/was a file");
    fs::create_directories(two + "/data/was a file");
    WriteFile(two + "/data/was a file/now inside", "inside");
    fs::remove_all(two + "/old");
    WriteFile(two + "/new file", "new in version 2");
    fs::remove(two + "/bin/current");
    // A link's content is its target, so changing "app" to "tool" makes bin/current travel
    // although both targets exist in either version.
    fs::create_symlink("tool", two + "/bin/current");
    fs::permissions(two + "/bin/tool", fs::perms(0700));  // the mode alone changes

    v1_ = PublishOf(one, "out1");
    v2_ = PublishOf(two, "out2");
    ASSERT_EQ(ExtractWithoutFlush(*host::InputFile::Open(v2_.archive), Expected()), 1);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // Version 1 installed in Dir().
  void SetUp() override {
    fs::create_directories(Dir());
    ASSERT_EQ(ExtractWithoutFlush(*host::InputFile::Open(v1_.archive), Dir()), 1);
  }

  // The manifest is parsed back from the published file, so the tests plan with what a reader of
  // the release gets. A failure is recorded with EXPECT, because ASSERT cannot be used in a
  // function that returns a value; the manifest is then empty.
  static Published PublishOf(const std::string& release, const std::string& out) {
    const std::string folder = *shared_ / out;
    fs::create_directories(folder);
    const updater::Published published = Publish(release, folder);
    EXPECT_FALSE(published.error);
    std::optional<Manifest> manifest = ParseManifest(ReadFile(folder + "/" + kManifestName));
    EXPECT_TRUE(manifest);
    return {ArchivePath(folder), manifest.value_or(Manifest{})};
  }

  static std::string Expected() { return *shared_ / "expected"; }
  std::string Dir() const { return tmp_ / "app"; }
  std::string RangesPath() const { return tmp_ / "ranges"; }

  // The bytes an honest server sends for the plan: each range of `archive`.
  static std::string RangesOf(const std::string& archive, const DeltaPlan& plan) {
    // The ranges follow each other in the plan's order with nothing between them, so only the
    // plan's lengths tell where one ends: for lengths 4 and 6 the file has 10 bytes and the second
    // range starts at byte 4. An offset past the archive's end would make substr throw.
    const std::string bytes = ReadFile(archive);
    std::string ranges;
    for (const FetchRange& range : plan.ranges) ranges += bytes.substr(range.offset, range.length);
    return ranges;
  }

  // A range names its entry by index, so `manifest` must be the one the plan was made from.
  std::vector<std::string> PathsOf(const Manifest& manifest, const DeltaPlan& plan) const {
    std::vector<std::string> paths;
    for (const FetchRange& range : plan.ranges) paths.push_back(manifest.entries[range.entry].path);
    return paths;
  }

  // Stages with `ranges` as the fetched file; the staging tree's description
  // when it worked, none when it did not (the staging folder then removed,
  // as the installation does).
  std::optional<std::map<std::string, std::string>> Stage(const Manifest& manifest,
                                                          const DeltaPlan& plan,
                                                          const std::string& ranges) {
    WriteFile(RangesPath(), ranges);
    std::optional<host::InputFile> file = host::InputFile::Open(RangesPath());
    EXPECT_TRUE(file && MakeStaging(Dir()));
    const bool staged = StageDelta(Dir(), manifest, plan, *file, ExtractWithoutFlush);
    // Described before it is removed, and removed after a failure too: callers go on to compare
    // Dir() with its earlier state, and the next case makes its staging folder anew.
    std::map<std::string, std::string> tree = DescribeTree(StagingPath(Dir()));
    host::RemoveTree(StagingPath(Dir()));
    if (!staged) return std::nullopt;
    return tree;
  }

  // Made in SetUpTestSuite and deleted in TearDownTestSuite, so the folder's lifetime is the
  // suite's and not that of one test's object.
  static inline TempDir* shared_ = nullptr;
  static inline Published v1_;
  static inline Published v2_;
  TempDir tmp_;
};

TEST_F(DeltaTest, OnlyWhatDiffersTravelsAndTheStagedTreeIsTheWholeArchivesOwn) {
  const DeltaPlan plan = PlanDelta(Dir(), v2_.manifest);
  // The order is that of the ranges in the plan. bin/tool is not among them, since its bytes are
  // the same and only its mode differs; nor are bin/lib.so and bin/lib, which did not change.
  EXPECT_EQ(PathsOf(v2_.manifest, plan),
            (std::vector<std::string>{"bin/app", "bin/current", "data/same size",
                                      "data/was a file/now inside", "new file"}));
  std::uint64_t sum = 0;
  for (const FetchRange& range : plan.ranges) sum += range.length;
  EXPECT_EQ(plan.travel, sum);
  EXPECT_FALSE(plan.take_whole_archive);

  const std::map<std::string, std::string> before = DescribeTree(Dir());
  // Stage gives an optional, and none is unequal to any tree, so a staging that fails also fails
  // here.
  EXPECT_EQ(Stage(v2_.manifest, plan, RangesOf(v2_.archive, plan)), DescribeTree(Expected()));
  // The installed application is untouched, and nothing is left beside it.
  EXPECT_EQ(DescribeTree(Dir()), before);
}

TEST_F(DeltaTest, NothingTravelsForTheReleaseInstalledAndAllForAnEmptyFolder) {
  // The whole extraction of version 2 stands in for a folder that has this release installed.
  const DeltaPlan same = PlanDelta(Expected(), v2_.manifest);
  EXPECT_TRUE(same.ranges.empty());
  EXPECT_EQ(same.travel, 0u);

  const std::string empty = tmp_ / "empty";
  fs::create_directories(empty);
  const DeltaPlan all = PlanDelta(empty, v2_.manifest);
  // The advice to take the whole archive does not empty the plan: the ranges still name each file
  // and link. Version 2 has six files and two links, so eight ranges are expected; folders have
  // none.
  EXPECT_TRUE(all.take_whole_archive);
  std::size_t contents = 0;
  for (const ManifestEntry& entry : v2_.manifest.entries) {
    contents += entry.kind != EntryKind::kFolder ? 1 : 0;
  }
  EXPECT_EQ(all.ranges.size(), contents);
}

TEST_F(DeltaTest, WhatStandsAtAnEntrysPathDecidesWhetherItTravels) {
  const std::string path = Dir() + "/bin/tool";
  const ManifestEntry tool = [&] {
    for (const ManifestEntry& entry : v2_.manifest.entries) {
      if (entry.path == "bin/tool") return entry;
    }
    return ManifestEntry{};
  }();
  // Each `make` starts from an ordinary file holding "a tool" and changes one thing; `held` is the
  // answer HoldsEntry must then give. "A TOOL" has the same six bytes in length and is told apart
  // by content, "a tool!" has seven.
  struct Case {
    const char* name;
    std::function<void()> make;
    bool held;
  } cases[] = {
      {"the same bytes, another mode", [&] { fs::permissions(path, fs::perms(0644)); }, true},
      {"missing", [&] { fs::remove(path); }, false},
      {"the same size, other bytes", [&] { WriteFile(path, "A TOOL"); }, false},
      {"another size", [&] { WriteFile(path, "a tool!"); }, false},
      {"a link to the same bytes",
       [&] {
         // The target is relative to bin/, so the link leads to a file with exactly the right
         // bytes. It must still not count, because the entry is a file and not a link.
         WriteFile(Dir() + "/elsewhere", "a tool");
         fs::remove(path);
         fs::create_symlink("../elsewhere", path);
       },
       false},
      {"a folder",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       false},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading waits for a writer, and there is none here: a check that
         // simply opened the path would hang this test.
         fs::remove(path);
         ASSERT_TRUE(Shell("mkfifo " + ShellQuote(path)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case may have left a folder, a link or a FIFO. Without the removal, the write below
    // would fail on the folder, go through the link into "elsewhere", or wait on the FIFO.
    fs::remove_all(path);
    WriteFile(path, "a tool");
    c.make();
    EXPECT_EQ(HoldsEntry(path, tool), c.held);
  }
}

// Each case spoils one thing: the list, the fetched bytes or the installed folder. The message is
// checked along with the failure, so that a case cannot pass because some other check stopped it
// first.
TEST_F(DeltaTest, EveryLieOrDamageFailsTheStagingAndLeavesTheApplicationAlone) {
  // The first range that travels is bin/app's, whose data is long.
  ASSERT_EQ(v2_.manifest.entries[PlanDelta(Dir(), v2_.manifest).ranges[0].entry].path, "bin/app");
  // Gives the number of entries when the path is not listed, which is no valid index, so callers
  // must name a path of version 2.
  const auto entry_index = [&](const std::string& path) {
    for (std::size_t i = 0; i < v2_.manifest.entries.size(); ++i) {
      if (v2_.manifest.entries[i].path == path) return i;
    }
    return v2_.manifest.entries.size();
  };

  // Without `ranges` the honest bytes are sent. `before_plan` changes the folder the plan is made
  // from, `after_plan` changes it behind the plan's back.
  struct Case {
    const char* name;
    Manifest manifest;
    const char* says;  // what the staging says on standard error
    std::function<std::string(const DeltaPlan&)> ranges = nullptr;
    std::function<void()> before_plan = nullptr;
    std::function<void()> after_plan = nullptr;
  };
  std::vector<Case> cases;
  {
    Case c{"a listed digest that the content does not have", v2_.manifest,
           "new file: the fetched content does not match the file list"};
    // One bit of the digest. "new file" is not installed, so it travels either way and the
    // mismatch shows only once its content is extracted.
    c.manifest.entries[entry_index("new file")].hash[0] ^= 1;
    cases.push_back(c);
  }
  {
    // The list sends "new file" to the range of "data/same size", which is
    // a whole entry of the archive, but another one.
    Case c{"a listed range that is another entry", v2_.manifest,
           "new file: the fetched range is not this entry"};
    // The digest stays that of "new file" while place, length and size are the other entry's, so
    // the numbers agree with the archive and only the entry itself shows that it is the wrong one.
    ManifestEntry& lying = c.manifest.entries[entry_index("new file")];
    const ManifestEntry& other = v2_.manifest.entries[entry_index("data/same size")];
    lying.offset = other.offset;
    lying.length = other.length;
    lying.size = other.size;
    cases.push_back(c);
  }
  cases.push_back({"the ranges cut short", v2_.manifest, "the fetched ranges are not the plan's",
                   [&](const DeltaPlan& p) {
                     const std::string all = RangesOf(v2_.archive, p);
                     // One byte less than the sum of the plan's lengths.
                     return all.substr(0, all.size() - 1);
                   }});
  cases.push_back({"a damaged byte in the data", v2_.manifest,
                   "the fetched entries could not be extracted whole", [&](const DeltaPlan& p) {
                     std::string damaged = RangesOf(v2_.archive, p);
                     // The middle of the first range lies in the file's data and not in what
                     // identifies the entry, so the range is accepted as bin/app and the
                     // extraction finds the damage.
                     damaged[p.ranges[0].length / 2] ^= 0x40;
                     return damaged;
                   }});
  cases.push_back({"an archive swapped on the server after the list", v2_.manifest,
                   "bin/app: the fetched range is not this entry", [&](const DeltaPlan& p) {
                     std::string other = ReadFile(v1_.archive);
                     // Brought to the listed size, so that each range of the plan lies inside it
                     // and the fetched lengths are right; only the content of the ranges can give
                     // the swap away.
                     other.resize(v2_.manifest.archive_size, 'x');
                     std::string ranges;
                     for (const FetchRange& r : p.ranges)
                       ranges += other.substr(r.offset, r.length);
                     return ranges;
                   }});
  cases.push_back(
      {"an installed file changed after the plan", v2_.manifest,
       "bin/lib.so: the installed copy no longer matches the file list", nullptr, nullptr,
       [&] { WriteFile(Dir() + "/bin/lib.so", Pattern("unchanged library ", 300001)); }});
  {
    // A list whose link leads out of the folder, and an installed link that
    // already does: the copy is refused as the extraction would refuse it.
    Case c{"an installed link that leads outside", v2_.manifest,
           "bin/lib: the installed link does not match the file list", nullptr, [&] {
             // Done before the plan, so that the installed link agrees with the altered list and
             // is planned as a copy. From bin/, "../.." is already the folder above the
             // application's.
             fs::remove(Dir() + "/bin/lib");
             fs::create_symlink("../../outside", Dir() + "/bin/lib");
           }};
    ManifestEntry& link = c.manifest.entries[entry_index("bin/lib")];
    // A link is listed by the digest and length of its target: "../../" is 6 characters and
    // "outside" 7, so 13. If either were wrong, the link would travel and the copy would not be
    // tried.
    link.hash = Blake2b256("../../outside");
    link.size = 13;
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before_plan) c.before_plan();
    const DeltaPlan plan = PlanDelta(Dir(), c.manifest);
    if (c.after_plan) c.after_plan();
    // Taken after both hooks, so that the case's own changes do not count as the staging's.
    const std::map<std::string, std::string> before = DescribeTree(Dir());
    // GoogleTest allows one capture of standard error at a time, so each must be ended by
    // GetCapturedStderr before the next case starts its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Stage(c.manifest, plan, c.ranges ? c.ranges(plan) : RangesOf(v2_.archive, plan)),
              std::nullopt);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(DescribeTree(Dir()), before);
    // Version 1 again for the next case.
    ASSERT_EQ(ExtractWithoutFlush(*host::InputFile::Open(v1_.archive), Dir()), 1);
  }
}

}  // namespace
}  // namespace updater
