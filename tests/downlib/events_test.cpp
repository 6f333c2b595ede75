/*
 * Checks how status texts and events leave a task. With flags 0x1001 they become jobs in the
 * task's queue, which the tests take back out by hand in posting order; with 0x3001 a text goes to
 * the message callback instead. The time stamp formatter, whose output travels with each text, is
 * tested on its own first.
 */
#include "downlib/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downlib/scheduler.h"
#include "downlib/task.h"

namespace downlib {
namespace {

TEST(FormatTimeStamp, DropsTrailingZeroParts) {
  EXPECT_EQ(FormatTimeStamp(2024, 3, 5, 0, 0, 0), "2024年3月5日");
  EXPECT_EQ(FormatTimeStamp(2024, 3, 5, 10, 0, 0), "2024年3月5日10时");
  // Zeros are dropped only from the right: the 5 seconds keep the 0 minutes before them, while
  // 9:30:00 loses just its seconds.
  EXPECT_EQ(FormatTimeStamp(2024, 3, 5, 10, 0, 5), "2024年3月5日10时0分5秒");
  EXPECT_EQ(FormatTimeStamp(2024, 3, 5, 9, 30, 0), "2024年3月5日9时30分");
  EXPECT_EQ(FormatTimeStamp(2024, 12, 31, 0, 5, 0), "2024年12月31日0时5分");
}

TEST(FormatTimeStamp, NowStartsWithTheDate) {
  char buffer[128];
  FormatTimeStamp(buffer);
  const std::string text = buffer;
  EXPECT_NE(text.find("年"), std::string::npos);
  EXPECT_NE(text.find("日"), std::string::npos);
}

TaskDescription WithFlags(std::int32_t flags) {
  TaskDescription settings;
  settings.Flags = flags;
  return settings;
}

class QueuedReports : public ::testing::Test {
 protected:
  // The queue must be open before a test posts, since a closed one refuses jobs.
  void SetUp() override { task.queue.Open(); }
  Task task{WithFlags(0x1001)};
};

TEST_F(QueuedReports, TextsUpTo512StayInline) {
  const std::string inlineText(512, 'a');
  const std::string longText(513, 'b');
  // A made-up address, which the test only compares as a number in the job's first field.
  auto* worker = reinterpret_cast<Worker*>(0x1234);
  ASSERT_TRUE(ReportStatus(task, worker, inlineText, Info));
  ASSERT_TRUE(ReportStatus(task, nullptr, longText, Error));

  Job first = task.queue.Take();
  ASSERT_EQ(first.code, kJobMessage);
  EXPECT_EQ(first.a, 0x1234);
  ASSERT_TRUE(first.message);
  EXPECT_FALSE(first.message->longText);
  EXPECT_EQ(first.message->Text(), inlineText);
  EXPECT_EQ(first.message->kind, Info);
  EXPECT_NE(std::string(first.message->time).find("日"), std::string::npos);

  Job second = task.queue.Take();
  ASSERT_EQ(second.code, kJobMessage);
  EXPECT_EQ(second.a, 0);
  ASSERT_TRUE(second.message->longText);
  EXPECT_EQ(second.message->Text(), longText);
  EXPECT_EQ(second.message->kind, Error);
  // An open but empty queue answers with kJobNone, so this also proves that each report queued
  // exactly one job.
  EXPECT_EQ(task.queue.Take().code, kJobNone);
}

TEST_F(QueuedReports, EventsCarryTheirArguments) {
  ASSERT_TRUE(PostEvent(task, SegmentStarted, 77, 100, 200));
  Job job = task.queue.Take();
  EXPECT_EQ(job.code, kJobEvent);
  EXPECT_EQ(job.a, SegmentStarted);
  EXPECT_EQ(job.b, 77);
  EXPECT_EQ(job.c, 100);
  EXPECT_EQ(job.d, 200);
}

TEST_F(QueuedReports, ClosedOrShutQueueRefusesAndStillReportsBuilt) {
  task.queue.ShutDown();
  EXPECT_FALSE(PostEvent(task, WorkerEnded, 1, 0, 0));
  // the text was built, the refused job released it (leak checkers see it)
  EXPECT_TRUE(ReportStatus(task, nullptr, std::string(600, 'x'), Info));
  // Shutting down leaves a single end job to take; after it the queue reads as empty.
  EXPECT_EQ(task.queue.Take().code, kJobEndScheduler);
  EXPECT_EQ(task.queue.Take().code, kJobNone);
  task.queue.Close();
  EXPECT_FALSE(PostEvent(task, WorkerEnded, 1, 0, 0));
}

TEST(PreparedTask, TextGoesStraightToTheCallback) {
  std::vector<std::string> texts;
  std::intptr_t taskId = 0;
  TaskDescription settings = WithFlags(0x3001);  // prepared only: no queue runs
  // Captures by reference because the id is known only once the task is built from these settings.
  settings.MessageCallback = [&](std::intptr_t worker, const char* time, const char* text,
                                 std::int32_t kind, std::intptr_t id) {
    EXPECT_EQ(worker, 0);
    EXPECT_NE(time, nullptr);
    EXPECT_EQ(kind, Error);
    EXPECT_EQ(id, taskId);
    texts.push_back(text);
    return 0;
  };
  Task task{settings};
  taskId = task.Id();
  // Worker 8 is passed in, yet the callback must see 0.
  EXPECT_TRUE(ReportStatus(task, reinterpret_cast<Worker*>(8), "x", Error));
  // Compared right after the call with no wait, so the callback must have run exactly once before
  // ReportStatus returned.
  EXPECT_EQ(texts, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace downlib
