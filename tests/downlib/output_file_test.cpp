/*
 * Follows a download's file from its save path to the bytes on disk: completing the path, finding
 * a free name when the file exists, creating the file, and writing to it directly or through
 * WriteGatherer. Each fixture test gets a folder of its own and a task with one worker. Results
 * are read from return values, from the status texts in the task's queue, from the worker's
 * closingEvent, which becomes 9 when a write is refused or fails, and from the file itself once it
 * is closed.
 */
#include "downlib/output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "downlib/events.h"
#include "downlib/task.h"
#include "downlib/worker.h"
#include "tests/support/test_bytes.h"

namespace fs = std::filesystem;
using downlib::OutputFile;
using testsupport::Difference;
using testsupport::Pattern;

namespace {

// EXPECT_EQ would print both strings whole, which is useless for files of 700000 bytes, so only
// their difference is shown. The references evaluate each argument once and keep a temporary, such
// as the result of substr, alive until the comparison is done.
#define EXPECT_SAME_BYTES(got, want)                       \
  do {                                                     \
    const std::string& got_ = (got);                       \
    const std::string& want_ = (want);                     \
    EXPECT_TRUE(got_ == want_) << Difference(got_, want_); \
  } while (false)

// The counter stands before the first dot, so "a.b.zip" becomes "a(1).b.zip", and it ends at 99.
// "report(x).zip" and "report(0).zip" come back unchanged, so a caller that asks again and again
// needs a limit of its own.
TEST(NextFreeName, CounterRule) {
  struct Case {
    const char* name;
    // "svvideo(1).zip" has 14 characters and needs 15 with the zero at its end, so a room of 15 is
    // just enough and 14 is refused.
    std::size_t room;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"svvideo.zip", 260, "svvideo(1).zip"},
      {"svvideo(1).zip", 260, "svvideo(2).zip"},
      {"svvideo(12).zip", 260, "svvideo(13).zip"},
      {"svvideo(98).zip", 260, "svvideo(99).zip"},
      {"svvideo(99).zip", 260, std::nullopt},
      {"svvideo", 260, "svvideo(1)"},
      {"svvideo(7)", 260, "svvideo(8)"},
      {"a.b.zip", 260, "a(1).b.zip"},
      {"report(final).zip", 260, std::nullopt},
      {"report(x).zip", 260, "report(x).zip"},
      {"report(0).zip", 260, "report(0).zip"},
      {"(1)", 260, "(2)"},
      {".profile", 260, "(1).profile"},
      {"a).(1)", 260, "a)(1).(1)"},  // the "(" after the first dot is no counter
      {"x().zip", 260, std::nullopt},
      // room counts the terminating zero
      {"svvideo.zip", 15, "svvideo(1).zip"},
      {"svvideo.zip", 14, std::nullopt},
      {"svvideo.zip", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(c.room));
    EXPECT_EQ(downlib::NextFreeName(c.name, c.room), c.expected);
  }
}

// Only what follows the last slash of the source is used, so "../../etc/passwd" cannot lead out of
// the folder. The folder is joined as it stands and must bring its own slash. A query is not cut
// off and becomes part of the name.
TEST(CompleteSavePath, AppendsTheLastComponentOnly) {
  struct Case {
    const char* folder;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"dl/", "/a/b/setup new.exe", "dl/setup new.exe"},
      {"dl/", "name.zip", "dl/name.zip"},
      {"dl/", "/a/", "dl/."},  // names no file: refused when the file is created
      {"dl/", "../../etc/passwd", "dl/passwd"},
      {"dl/", "/get?f=a.zip", "dl/get?f=a.zip"},
      {"", "/x.bin", "x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string path = c.folder;
    downlib::CompleteSavePath(path, c.source);
    EXPECT_EQ(path, c.expected);
  }
}

class OutputFileTest : public ::testing::Test {
 protected:
  // The callback looks at onEvent_ when it is called, not when the task is built, so a test can
  // set or change its answer at any time.
  downlib::TaskDescription Settings() {
    downlib::TaskDescription settings;
    settings.EventCallback = [this](std::int32_t event, std::intptr_t a, std::int32_t b,
                                    std::int32_t c, std::intptr_t task) {
      return onEvent_ ? onEvent_(event, a, b, c, task) : 0;
    };
    return settings;
  }
  void SetUp() override {
    // The random number keeps test runs that share the temporary folder apart.
    dir_ =
        fs::temp_directory_path() / ("output_file_test." + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir_));
    task_.queue.Open();
    // ResolveSameName passes this size on with its event, where AnswersToSameNameFile expects it.
    task_.totalSize = 1234;
    // WriteAt gets only the worker and reaches the output file through this pointer.
    worker_.task = &task_;
  }
  void TearDown() override {
    task_.queue.Close();
    // The output goes before the unmount and the removal, so that no file in the folder is still
    // held by the task.
    task_.output.reset();
    if (mounted_) {
      EXPECT_EQ(std::system(("umount -l " + (dir_ / "small").string()).c_str()), 0);
    }
    fs::remove_all(dir_);
  }

  // A 64 KiB file system in the test's folder; false when none may be mounted.
  bool MountSmallDisk() {
    fs::create_directories(dir_ / "small");
    const std::string command =
        "mount -t tmpfs -o size=64k tmpfs " + (dir_ / "small").string() + " 2>/dev/null";
    // Mounting needs rights that a normal user lacks, so a failure is an answer here and not an
    // error. TearDown unmounts only if mounted_ is set.
    mounted_ = std::system(command.c_str()) == 0;
    return mounted_;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Touch(const std::string& name, const std::string& contents = "old") const {
    std::ofstream(Path(name)) << contents;
  }

  // In the tests below kind 0 goes with a notice about a name and kind 3 with a failure.
  struct Text {
    std::int32_t kind;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // The status texts queued so far.
  std::vector<Text> Texts() {
    std::vector<Text> texts;
    // Taking jobs until kJobNone empties the queue, so the next call sees only newer texts. Jobs
    // that are not messages are dropped on the way.
    for (downlib::Job job = task_.queue.Take(); job.code != downlib::kJobNone;
         job = task_.queue.Take()) {
      if (job.code == downlib::kJobMessage)
        texts.push_back({job.message->kind, job.message->Text()});
    }
    return texts;
  }

  fs::path dir_;
  bool mounted_ = false;
  // What the task's EventCallback answers: 0 (go on, renamed) while unset.
  downlib::EventHandler onEvent_;
  // Declared after onEvent_ because its callback uses it: members are built in this order and
  // destroyed in reverse, so onEvent_ outlives the task.
  downlib::Task task_{Settings()};
  downlib::Worker worker_;
};

TEST_F(OutputFileTest, NoFileOfThatNameGoesOnUnasked) {
  int calls = 0;
  onEvent_ = [&](std::int32_t, std::intptr_t, std::int32_t, std::int32_t, std::intptr_t) {
    // Counts the call and answers 1, which means giving up, so a question asked by mistake would
    // also make ResolveSameName fail.
    return ++calls, 1;
  };
  task_.savePath = Path("x.zip");
  EXPECT_TRUE(downlib::ResolveSameName(task_, worker_));
  EXPECT_EQ(task_.savePath, Path("x.zip"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(OutputFileTest, AutomaticRenamingCountsUpToTheFirstFreeName) {
  Touch("x.zip");
  Touch("x(1).zip");
  task_.savePath = Path("x.zip");
  EXPECT_TRUE(downlib::ResolveSameName(task_, worker_));
  EXPECT_EQ(task_.savePath, Path("x(2).zip"));
  // With no handler set the answer is 0. x(1).zip is passed over without a text, and only the
  // final name is announced.
  EXPECT_EQ(Texts(), (std::vector<Text>{{0, "发现同名文件, 系统自动更名为" + Path("x(2).zip")}}));
}

// Answer 0 renames automatically, 1 gives up, and 2 takes the name that the callback has set.
// Other numbers stop the download without any text.
TEST_F(OutputFileTest, AnswersToSameNameFile) {
  Touch("x.zip", "12345");
  struct Case {
    std::int32_t answer;
    bool goesOn;
    std::vector<Text> texts;
  };
  const std::string renamed = Path("other.zip");
  const Case cases[] = {
      {0, true, {{0, "发现同名文件, 系统自动更名为" + Path("x(1).zip")}}},
      {1, false, {{0, "发现同名文件, 用户选择放弃下载"}}},
      {2, true, {{0, "发现同名文件, 用户更名为" + renamed}}},
      {7, false, {}},
      {-1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Set again for each row, since answers 0 and 2 change the path.
    task_.savePath = Path("x.zip");
    std::vector<std::int64_t> args;
    onEvent_ = [&](std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t cc,
                   std::intptr_t task) {
      args = {event, a, b, cc, task};
      if (c.answer == 2) {
        // The new name is accepted only while the callback runs and only for the id of the task
        // that asked. The checks with task + 1 and after the loop cover both sides of this rule.
        EXPECT_TRUE(downlib::SetSavePathForSameName(task, renamed));
      }
      EXPECT_FALSE(downlib::SetSavePathForSameName(task + 1, renamed)) << "another task";
      return c.answer;
    };
    EXPECT_EQ(downlib::ResolveSameName(task_, worker_), c.goesOn);
    EXPECT_EQ(args, (std::vector<std::int64_t>{18, reinterpret_cast<std::intptr_t>(&worker_), 5,
                                               1234, task_.Id()}));
    EXPECT_EQ(Texts(), c.texts);
  }
  EXPECT_FALSE(downlib::SetSavePathForSameName(task_.Id(), renamed)) << "outside the call";
  // The last row stopped with -1 and the late call was refused, so the path is still the one set
  // for that row.
  EXPECT_EQ(task_.savePath, Path("x.zip"));
}

TEST_F(OutputFileTest, GivesUpWhenNoNameIsFree) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
  };
  // x.zip together with x(1).zip up to x(99).zip takes every name the counter can reach.
  std::vector<std::string> all = {"x.zip"};
  for (int i = 1; i <= 99; ++i) all.push_back("x(" + std::to_string(i) + ").zip");
  const Case cases[] = {
      {"x.zip", all},
      // the counter never moves: the same name is tried 99 times
      {"report(x).zip", {"report(x).zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.present) Touch(name);
    task_.savePath = Path(c.name);
    EXPECT_FALSE(downlib::ResolveSameName(task_, worker_));
    EXPECT_EQ(Texts(), (std::vector<Text>{{3, "发现同名文件，超过系统自动更名次数"}}));
  }
}

TEST_F(OutputFileTest, ViewStatesAndWrites) {
  EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kNone);
  // Before a file is created there is nothing to write to. The write is refused and marks the
  // worker with 9.
  EXPECT_FALSE(downlib::WriteAt(worker_, 0, "a", 1));
  EXPECT_EQ(worker_.closingEvent.load(), 9);

  // Set back to a value other than 9, so that the check after the good writes shows they leave it
  // alone.
  worker_.closingEvent = 8;
  const std::string path = Path("out.bin");
  ASSERT_TRUE(downlib::CreateOutputFile(task_, path, 100));
  EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kOpen);
  EXPECT_EQ(downlib::FileSizeOf(path), 100);
  EXPECT_TRUE(downlib::WriteAt(worker_, 0, "head", 4));
  // The limit is exact: 96 + 4 reaches the length of 100 and is allowed, and so are zero bytes at
  // 100. Four bytes at 97 would end at 101 and are refused.
  EXPECT_TRUE(downlib::WriteAt(worker_, 96, "tail", 4));
  EXPECT_TRUE(downlib::WriteAt(worker_, 100, "", 0));
  EXPECT_EQ(worker_.closingEvent.load(), 8);
  // Nothing lands outside the file.
  EXPECT_FALSE(downlib::WriteAt(worker_, 97, "tail", 4));
  EXPECT_FALSE(downlib::WriteAt(worker_, -1, "a", 1));
  EXPECT_EQ(worker_.closingEvent.load(), 9);

  downlib::CloseOutputFile(task_);
  EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kClosed);
  worker_.closingEvent = 8;
  EXPECT_FALSE(downlib::WriteAt(worker_, 0, "a", 1));
  EXPECT_EQ(worker_.closingEvent.load(), 9);

  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The 92 bytes between the two writes were never written and read as zeros, so the file already
  // had its full length: 4 + 92 + 4.
  EXPECT_EQ(bytes, "head" + std::string(92, '\0') + "tail");
  EXPECT_TRUE(Texts().empty()) << "a refused write has no text of its own";
}

TEST_F(OutputFileTest, AGrowingFileTakesWritesPastItsEnd) {
  const std::string path = Path("grow.bin");
  ASSERT_TRUE(downlib::CreateGrowingOutputFile(task_, path));
  EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kOpen);
  // Unlike a file of known length, this one starts empty and gets its size from the writes.
  EXPECT_EQ(downlib::FileSizeOf(path), 0);
  EXPECT_TRUE(downlib::WriteAt(worker_, 0, "head", 4));
  EXPECT_TRUE(downlib::WriteAt(worker_, 4, "tail", 4));
  EXPECT_FALSE(downlib::WriteAt(worker_, -1, "a", 1));
  downlib::CloseOutputFile(task_);
  EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kClosed);
  EXPECT_EQ(downlib::FileSizeOf(path), 8);

  // The same paths as a fixed-length file are refused.
  for (const std::string& refused : {path, std::string(), Path("missing/x"), Path("sub/")}) {
    SCOPED_TRACE(refused);
    // Starts each row without an output, so that kFailed must come from this attempt and not from
    // the one before.
    task_.output.reset();
    EXPECT_FALSE(downlib::CreateGrowingOutputFile(task_, refused));
    EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kFailed);
  }
}

TEST_F(OutputFileTest, GatheredBlocksLandWhereTheyWereWritten) {
  // Two ranges as two segments of one worker would write them: from odd
  // starts, in receive-sized blocks, the second range after a jump.
  const std::string bytes = Pattern(700000);
  const std::string path = Path("out.bin");
  ASSERT_TRUE(downlib::CreateOutputFile(task_, path, 700000));
  downlib::WriteGatherer gathered;
  // An ASSERT inside the lambda leaves only the lambda, so a failed block ends its range and not
  // the test.
  const auto writeRange = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to; at += 20480) {
      // The last block of a range is short: the first range has 399000 bytes, which is 19 blocks
      // of 20480 and one of 9880.
      const std::int64_t count = std::min<std::int64_t>(20480, to - at);
      ASSERT_TRUE(gathered.Write(worker_, at, bytes.data() + at, count));
    }
  };
  writeRange(1000, 400000);
  writeRange(450001, 700000);
  writeRange(400000, 450001);  // back below: the gathered range is written first
  EXPECT_TRUE(gathered.Flush(worker_));
  EXPECT_TRUE(gathered.Flush(worker_)) << "nothing left to write";
  // What the file would refuse is refused at once, not at the next flush.
  EXPECT_FALSE(gathered.Write(worker_, 699999, "ab", 2));
  EXPECT_EQ(gathered.Lost(), 0);
  EXPECT_EQ(worker_.closingEvent.load(), 9);
  downlib::CloseOutputFile(task_);

  std::ifstream in(path, std::ios::binary);
  std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // No range covers the first 1000 bytes, so they stay zero. From there on the three ranges meet
  // without a gap, and the rest must equal the pattern.
  EXPECT_EQ(written.substr(0, 1000), std::string(1000, '\0'));
  EXPECT_SAME_BYTES(written.substr(1000), bytes.substr(1000));
}

TEST_F(OutputFileTest, AFailedWriteEndsTheWorkerWithItsText) {
  if (!MountSmallDisk()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  // A known length that does not fit fails at creation already.
  EXPECT_FALSE(downlib::CreateOutputFile(task_, Path("small/big.bin"), 1 << 20));

  ASSERT_TRUE(downlib::CreateGrowingOutputFile(task_, Path("small/grow.bin")));
  const std::string block(20480, 'b');
  bool written = true;
  // Three blocks make 61440 bytes and fit into 65536. A fourth would need 81920, so the loop ends
  // long before its limit.
  for (std::int64_t at = 0; at < (256 << 10) && written; at += 20480) {
    written = downlib::WriteAt(worker_, at, block.data(), 20480);
  }
  EXPECT_FALSE(written) << "64 KiB of disk cannot take 256 KiB";
  EXPECT_EQ(worker_.closingEvent.load(), 9);
  // A write the disk refuses has a text, once, while a write outside the file has none
  // (ViewStatesAndWrites).
  EXPECT_EQ(Texts(), (std::vector<Text>{{3, "写入文件错误，磁盘不可写或磁盘没有空间"}}));
}

TEST_F(OutputFileTest, AFailedGatheredWriteTellsWhatDidNotReachTheFile) {
  if (!MountSmallDisk()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  ASSERT_TRUE(downlib::CreateGrowingOutputFile(task_, Path("small/grow.bin")));
  const std::string bytes = Pattern(512 << 10);
  downlib::WriteGatherer gathered;
  // Counts what Write has taken, which may still wait in memory and not be on disk yet.
  std::int64_t accepted = 0;
  while (accepted < static_cast<std::int64_t>(bytes.size()) &&
         gathered.Write(worker_, accepted, bytes.data() + accepted, 20480)) {
    accepted += 20480;
  }
  // Without this a disk that never filled would let the test pass without trying the failure.
  ASSERT_LT(accepted, static_cast<std::int64_t>(bytes.size())) << "the disk never filled";
  EXPECT_EQ(worker_.closingEvent.load(), 9);
  // Accepted blocks can be lost when the gathered write fails later. Taking Lost() off gives the
  // length a worker may still report as done.
  const std::int64_t kept = accepted - gathered.Lost();
  EXPECT_GE(kept, 0);
  downlib::CloseOutputFile(task_);
  // Everything below what the worker may still count as written is in the file.
  std::ifstream in(Path("small/grow.bin"), std::ios::binary);
  std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The file may hold more than kept, since part of the failed write can have reached the disk. It
  // must never hold less.
  ASSERT_GE(static_cast<std::int64_t>(written.size()), kept);
  EXPECT_SAME_BYTES(written.substr(0, static_cast<std::size_t>(kept)),
                    bytes.substr(0, static_cast<std::size_t>(kept)));
}

TEST_F(OutputFileTest, CreationFailuresMarkTheViewFailed) {
  Touch("exists", "keep");
  fs::create_directories(dir_ / "sub");
  struct Case {
    std::string path;
    std::int32_t size;
  };
  // Creation never replaces a file, needs an existing folder, and refuses names that stand for a
  // folder, such as "sub/.", as well as a negative size.
  const Case cases[] = {
      {Path("exists"), 10},
      {Path("missing/x.bin"), 10},
      {"", 10},
      {Path("sub") + "/", 10},
      {Path("sub") + "/.", 10},
      {Path("sub") + "/..", 10},
      {Path(std::string(260 - Path("").size(), 'n')), 10},  // 260 bytes: over the field
      {Path("negative.bin"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " size " + std::to_string(c.size));
    task_.output.reset();
    EXPECT_FALSE(downlib::CreateOutputFile(task_, c.path, c.size));
    EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kFailed);
    // A failed view refuses writes just like a missing or a closed one.
    EXPECT_FALSE(downlib::WriteAt(worker_, 0, "a", 1));
    downlib::CloseOutputFile(task_);
    EXPECT_EQ(downlib::ViewOf(task_), OutputFile::View::kFailed) << "closing keeps a failed view";
  }
  std::ifstream in(Path("exists"));
  std::string kept;
  in >> kept;
  // The refused attempt must leave the existing file with its old contents.
  EXPECT_EQ(kept, "keep");
  // An empty file is a file like any other.
  task_.output.reset();
  EXPECT_TRUE(downlib::CreateOutputFile(task_, Path("empty.bin"), 0));
  // Writing zero bytes at 0 is within the limit of an empty file.
  EXPECT_TRUE(downlib::WriteAt(worker_, 0, "", 0));
  downlib::CloseOutputFile(task_);
  EXPECT_EQ(downlib::FileSizeOf(Path("empty.bin")), 0);

  // 259 bytes is the longest path the field holds.
  task_.output.reset();
  // Path("") is the folder with its slash, so taking off its length makes the whole path 259
  // bytes, one less than the name refused above.
  EXPECT_TRUE(downlib::CreateOutputFile(task_, Path(std::string(259 - Path("").size(), 'n')), 10));
}

}  // namespace
