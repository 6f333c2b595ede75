// Faults a download meets on the network and on the disk, each injected by the
// project's test server or by a small file system, and checked on everything
// the caller can see: the events, the status texts and the bytes on disk.
// Retries wait 10 ms instead of 5 s and are few, so every case ends quickly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downlib/task.h"
#include "downlib/worker.h"
#include "tests/faults/fault_support.h"
#include "tests/support/http_test_server.h"

namespace faults {
namespace {

using testsupport::Answer;
using testsupport::Delivery;
using testsupport::HttpTestServer;
using testsupport::Redirect;
using testsupport::Response;
using testsupport::Script;

constexpr std::size_t kSize = 100000;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 3, .speedStepMs = 10});
    server_.AddFile("/f.zip", body_);
  }
  void TearDown() override {
    EXPECT_TRUE(downlib::WaitUntilNoLiveTasks(30s)) << "a task was still alive";
    downlib::SetWorkerTimingForTesting({});
  }

  downlib::TaskParam Param(const std::string& url, int threads = 1) {
    downlib::TaskParam param;
    param.Url = url;
    param.SavePath = (folder_.Path() / "f.zip").string();
    param.ThreadCount = threads;
    param.ConnectTimeout = 2000;
    param.SendTimeout = 2000;
    param.ReceiveTimeout = 1000;
    recorder_.Attach(param);
    return param;
  }

  // Runs the task to TaskEnded and until it has released itself.
  void Run(const downlib::TaskParam& param) {
    downlib::Download download;
    recorder_.doneSource = [&download] { return download.GetDoneLength(); };
    ASSERT_TRUE(download.AddTask(param));
    ASSERT_TRUE(recorder_.WaitForEnd()) << "no TaskEnded\n" << recorder_.Transcript();
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    EXPECT_EQ(recorder_.Count(downlib::TaskEnded), 1u);
    EXPECT_EQ(recorder_.Codes().back(), downlib::TaskEnded);
  }

  // The whole file arrived, byte for byte, and the done length says so.
  void ExpectComplete() {
    EXPECT_EQ(recorder_.DoneAtEnd(), static_cast<std::int32_t>(kSize)) << recorder_.Transcript();
    const std::string got = Contents(folder_.Path() / "f.zip");
    EXPECT_TRUE(got == body_) << Difference(got, body_) << "\n" << recorder_.Transcript();
  }

  // Whatever arrived is in its place, and the done length counts exactly the
  // bytes written: the pattern has no zero byte, so the file's non-zero bytes
  // are the written ones. Returns the done length.
  std::int32_t ExpectHonest() {
    const std::string got = Contents(folder_.Path() / "f.zip");
    EXPECT_EQ(got.size(), kSize);
    std::int32_t written = 0;
    for (std::size_t i = 0; i < got.size() && i < kSize; ++i) {
      if (got[i] == '\0') continue;
      ++written;
      if (got[i] != body_[i]) {
        ADD_FAILURE() << "wrong byte at " << i << "\n" << recorder_.Transcript();
        break;
      }
    }
    const std::int32_t done = recorder_.DoneAtEnd().value_or(-1);
    EXPECT_EQ(done, written) << "the done length does not count the bytes written\n"
                             << recorder_.Transcript();
    return done;
  }

  // The task gave up (WorkerFailed before TaskEnded) and left no file behind.
  void ExpectGaveUpWithoutFile() {
    EXPECT_GE(recorder_.Count(downlib::WorkerFailed), 1u) << recorder_.Transcript();
    EXPECT_FALSE(fs::exists(folder_.Path() / "f.zip"));
  }

  const std::string body_ = Pattern(kSize);
  HttpTestServer server_;
  ScratchFolder folder_{"faults"};
  Recorder recorder_;
};

Delivery ResetAt(std::size_t at) {
  Delivery d;
  d.resetAt = at;
  return d;
}

std::string Head(std::size_t length) {
  return Response(200, "OK", {"Content-Length: " + std::to_string(length), "Connection: close"});
}

// ---------------------------------------------------------------- network

TEST_F(FaultTest, ResetInTheHeaderIsRetried) {
  server_.Enqueue(Answer(Head(kSize) + "trailing", ResetAt(20)));
  Run(Param(server_.Url("/f.zip")));
  ExpectComplete();
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "远程主机强迫关闭了一个现有的连接。"))
      << recorder_.Transcript();
  EXPECT_TRUE(recorder_.HasTextStarting(downlib::Info, "等待")) << recorder_.Transcript();
}

TEST_F(FaultTest, ResetMidBodyResumesFromTheWrittenPosition) {
  server_.Enqueue(testsupport::Serve(ResetAt(Head(kSize).size() + 150 + kSize / 3)));
  Run(Param(server_.Url("/f.zip")));
  ExpectComplete();
  // The retry asked for the rest only.
  const auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back().find("Range: bytes="), std::string::npos) << requests.back();
}

TEST_F(FaultTest, SlowlorisHeaderEndsAtTheReceiveTimeOut) {
  // One byte at a time, each well within the inactivity time-out, of a header
  // that never ends: only a bound on the whole header read can end it.
  Delivery trickle;
  trickle.pieceSize = 1;
  trickle.pieceDelay = 200ms;
  trickle.holdOpen = true;
  server_.SetDefault(Answer("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(4000, 'z'), trickle));
  downlib::TaskParam param = Param(server_.Url("/f.zip"));
  param.ReceiveTimeout = 500;
  Run(param);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "接收数据超时")) << recorder_.Transcript();
  ExpectGaveUpWithoutFile();
}

TEST_F(FaultTest, BodyShorterThanContentLengthIsFetchedOnFromWhereItEnded) {
  // A server that closes early costs a retry; the rest is asked for from the
  // first missing byte, and the file is whole.
  server_.Enqueue(Answer(Head(kSize) + body_.substr(0, 600)));  // then closes
  Run(Param(server_.Url("/f.zip")));
  ExpectComplete();
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_NE(server_.Requests()[1].find("Range: bytes=600-\r\n"), std::string::npos);
}

TEST_F(FaultTest, BodyShorterThanContentLengthIsNeverReportedWhole) {
  // Without retries the worker ends at the cut (WorkerFailed); the done length is
  // what tells the caller that the file is not whole.
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 0, .speedStepMs = 10});
  server_.Enqueue(Answer(Head(kSize) + body_.substr(0, 600)));  // then closes
  Run(Param(server_.Url("/f.zip")));
  EXPECT_EQ(ExpectHonest(), 600);
  EXPECT_EQ(recorder_.Count(downlib::WorkerFailed), 1u);
}

TEST_F(FaultTest, BodyLongerThanContentLengthWritesOnlyTheAnnouncedLength) {
  const std::size_t announced = 1000;
  server_.Enqueue(Answer(Head(announced) + body_.substr(0, announced) + std::string(5000, '!')));
  Run(Param(server_.Url("/f.zip")));
  EXPECT_EQ(recorder_.DoneAtEnd(), static_cast<std::int32_t>(announced)) << recorder_.Transcript();
  EXPECT_EQ(Contents(folder_.Path() / "f.zip"), body_.substr(0, announced));
}

TEST_F(FaultTest, WholeFileAnswersToRangeRequestsNeverMisplaceBytes) {
  Script whole;
  whole.ignoreRange = true;
  server_.SetDefault(whole);
  Run(Param(server_.Url("/f.zip"), 4));
  // The probe's connection carries its own segment; the segment opens are
  // refused, so the download ends short, but never with a byte misplaced.
  const std::int32_t done = ExpectHonest();
  if (done != static_cast<std::int32_t>(kSize)) {
    EXPECT_TRUE(recorder_.HasText(downlib::Error, "出现错误")) << recorder_.Transcript();
  }
}

TEST_F(FaultTest, WrongContentRangeIsRefused) {
  // The probe is served properly; every later answer claims the range starts at 0.
  Delivery paced;
  paced.pieceSize = 4096;
  paced.pieceDelay = 5ms;
  server_.Enqueue(testsupport::Serve(paced));
  server_.SetDefault(Answer(Response(
      206, "Partial Content",
      {"Content-Range: bytes 0-99999/100000", "Content-Length: 100000", "Connection: close"},
      body_)));
  Run(Param(server_.Url("/f.zip"), 3));
  const std::int32_t done = ExpectHonest();
  if (done != static_cast<std::int32_t>(kSize)) {
    EXPECT_TRUE(recorder_.HasText(downlib::Error, "出现错误")) << recorder_.Transcript();
  }
}

TEST_F(FaultTest, ContentLengthsBeyondSixtyThreeBitsEndWithTheCreateFileText) {
  for (const char* length :
       {"9223372036854775808", "18446744073709551616", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    Recorder recorder;
    downlib::TaskParam param = Param(server_.Url("/f.zip"));
    recorder.Attach(param);
    server_.Enqueue(Answer(Response(200, "OK", {std::string("Content-Length: ") + length}, "x")));
    {
      downlib::Download download;
      ASSERT_TRUE(download.AddTask(param));
      ASSERT_TRUE(recorder.WaitForEnd()) << recorder.Transcript();
    }
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    EXPECT_TRUE(recorder.HasText(downlib::Error, kCreateFileText)) << recorder.Transcript();
    EXPECT_EQ(recorder.Count(downlib::WorkerFailed), 1u);
    EXPECT_EQ(recorder.Count(downlib::SizeKnown), 0u) << "a wrong size was announced";
    const fs::path file = folder_.Path() / "f.zip";
    EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0);
    fs::remove(file);
  }
}

TEST_F(FaultTest, RedirectLoopEndsAtTheBound) {
  server_.SetDefault(Redirect(302, "/f.zip", "loop=1"));
  Run(Param(server_.Url("/f.zip")));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "重定向次数过多")) << recorder_.Transcript();
  EXPECT_EQ(server_.ConnectionCount(), 21u);
  ExpectGaveUpWithoutFile();
}

TEST_F(FaultTest, RedirectCannotAddLinesToTheNextRequest) {
  // A lone LF in Location or Set-Cookie would start a header line of the
  // server's choosing in the request that follows the redirect.
  for (const auto& [location, cookie] : std::vector<std::pair<std::string, std::string>>{
           {"/f.zip\nX-Injected: 1", "a=1"}, {"/f.zip", "a=1\nX-Injected: 1"}}) {
    Recorder recorder;
    downlib::TaskParam param = Param(server_.Url("/start"));
    recorder.Attach(param);
    server_.Enqueue(Redirect(302, location, cookie));
    {
      downlib::Download download;
      ASSERT_TRUE(download.AddTask(param));
      ASSERT_TRUE(recorder.WaitForEnd()) << recorder.Transcript();
    }
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    EXPECT_TRUE(recorder.HasText(downlib::Error, "COOKIE过长或获得重定向信息错误或不支持的协议"))
        << recorder.Transcript();
  }
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
  }
  EXPECT_FALSE(fs::exists(folder_.Path() / "f.zip"));
}

TEST_F(FaultTest, RedirectToAClosedPortFailsAfterTheRetries) {
  std::uint16_t closed;
  {
    HttpTestServer gone;  // a port that was just free
    closed = gone.Port();
  }
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  server_.SetDefault(Redirect(302, "http://" + target + "/f.zip"));
  Run(Param(server_.Url("/f.zip")));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "连接 [" + target + "]失败"))
      << recorder_.Transcript();
  ExpectGaveUpWithoutFile();
}

TEST_F(FaultTest, NameThatDoesNotResolve) {
  // A label of 64 characters is refused by the resolver itself, so the test
  // sends no query off this machine.
  const std::string name = std::string(64, 'x') + ".invalid";
  Run(Param("http://" + name + "/f.zip"));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "解析域名 [" + name + "]出错"))
      << recorder_.Transcript();
  ExpectGaveUpWithoutFile();
}

TEST_F(FaultTest, StallLongerThanTheReceiveTimeOutIsRetried) {
  const std::size_t head = Head(kSize).size() + 150;  // about the server's header
  Delivery stall;
  stall.splitAt = {head + 30000};
  stall.pieceDelay = 3000ms;
  server_.Enqueue(testsupport::Serve(stall));
  Run(Param(server_.Url("/f.zip")));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "接收数据超时")) << recorder_.Transcript();
  ExpectComplete();
}

// ------------------------------------------------------------------- disk

TEST_F(FaultTest, FullDiskAtFileCreation) {
  if (InLimitedChild()) {
    // Here the file size limit (64 KiB) stands in for the full disk.
    Run(Param(server_.Url("/f.zip")));
    EXPECT_TRUE(recorder_.HasText(downlib::Error, kCreateFileText)) << recorder_.Transcript();
    EXPECT_EQ(recorder_.Count(downlib::DataReceived), 0u);
    const fs::path file = folder_.Path() / "f.zip";
    EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0);
    return;
  }
  const fs::path mount = folder_.Path() / "disk";
  SmallDisk disk(mount, 64 * 1024);
  if (!disk.Mounted()) {
    ASSERT_TRUE(RunLimitedChild("FaultTest.FullDiskAtFileCreation", 64));
    return;
  }
  const std::uintmax_t before = disk.Available();
  downlib::TaskParam param = Param(server_.Url("/f.zip"));
  param.SavePath = (mount / "f.zip").string();
  Run(param);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, kCreateFileText)) << recorder_.Transcript();
  EXPECT_EQ(recorder_.Count(downlib::WorkerFailed), 1u);
  EXPECT_EQ(recorder_.Count(downlib::DataReceived), 0u);
  // At most an empty file stays, and the space it tried to reserve is free again.
  EXPECT_TRUE(!fs::exists(mount / "f.zip") || fs::file_size(mount / "f.zip") == 0);
  EXPECT_EQ(disk.Available(), before);
}

TEST_F(FaultTest, ReadOnlySaveFolderEndsWithTheCreateFileText) {
  const fs::path dir = folder_.Path() / "ro";
  std::optional<SmallDisk> disk;
  if (RunningAsRoot()) {
    disk.emplace(dir, 1024 * 1024);  // permission bits do not stop root
    if (!disk->Mounted() || !disk->MakeReadOnly()) GTEST_SKIP() << "needs a read-only mount";
  } else {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  downlib::TaskParam param = Param(server_.Url("/f.zip"));
  param.SavePath = (dir / "f.zip").string();
  Run(param);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, kCreateFileText)) << recorder_.Transcript();
  EXPECT_EQ(recorder_.Count(downlib::WorkerFailed), 1u);
  EXPECT_FALSE(fs::exists(dir / "f.zip"));
}

}  // namespace
}  // namespace faults
