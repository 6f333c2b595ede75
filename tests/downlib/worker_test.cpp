// The download worker end to end: Download::AddTask against the project's
// scriptable loopback server and against a real nginx, with the files checked
// byte for byte and the events and status texts checked as they arrive.
#include "downlib/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "downlib/control_file.h"
#include "downlib/download.h"
#include "downlib/output_file.h"
#include "downlib/task.h"
#include "host/socket.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_bytes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using downlib::SameNameFile;
using downlib::SegmentStarted;
using downlib::SizeKnown;
using downlib::TaskEnded;
using downlib::WorkerEnded;
using downlib::WorkerFailed;
using downlib::WorkerStarted;
using testsupport::Contents;
using testsupport::Delivery;
using testsupport::Difference;
using testsupport::HttpTestServer;
using testsupport::Pattern;
using testsupport::Script;
// The events a task delivered, in order.
using EventCodes = std::vector<std::int32_t>;

namespace {

#define EXPECT_SAME_BYTES(got, want)                       \
  do {                                                     \
    const std::string& got_ = (got);                       \
    const std::string& want_ = (want);                     \
    EXPECT_TRUE(got_ == want_) << Difference(got_, want_); \
  } while (false)

struct EventRecord {
  std::int32_t code;
  std::intptr_t a;
  std::int32_t b;
  std::int32_t c;
};
struct TextRecord {
  std::int32_t kind;
  std::string text;
};

// Collects what a task reports; callbacks arrive on the task's threads.
class Recorder {
 public:
  std::function<std::int32_t(const EventRecord&)> onEvent;  // runs on the callback's thread

  void Attach(downlib::TaskParam& param) {
    param.EventCallback = [this](std::int32_t code, std::intptr_t a, std::int32_t b, std::int32_t c,
                                 std::intptr_t) {
      EventRecord record{code, a, b, c};
      std::int32_t answer = onEvent ? onEvent(record) : 0;
      std::lock_guard hold(lock_);
      events_.push_back(record);
      changed_.notify_all();
      return answer;
    };
    param.MessageCallback = [this](std::intptr_t, const char*, const char* text, std::int32_t kind,
                                   std::intptr_t) {
      std::lock_guard hold(lock_);
      texts_.push_back({kind, text});
      changed_.notify_all();
      return 0;
    };
  }

  // Waits until the condition holds over what has arrived; false after bound.
  bool WaitUntil(const std::function<bool(const std::vector<EventRecord>&,
                                          const std::vector<TextRecord>&)>& condition,
                 std::chrono::milliseconds bound = 60s) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return condition(events_, texts_); });
  }
  // Waits until the DataReceived events add up to at least bytes.
  bool WaitForReceived(std::int64_t bytes) {
    return WaitUntil([bytes](const auto& events, const auto&) {
      std::int64_t sum = 0;
      for (const auto& e : events) sum += e.code == downlib::DataReceived ? e.b : 0;
      return sum >= bytes;
    });
  }
  bool WaitForEnd() {
    return WaitUntil([](const auto& events, const auto&) {
      return !events.empty() && events.back().code == downlib::TaskEnded;
    });
  }

  std::vector<EventRecord> Events() const {
    std::lock_guard hold(lock_);
    return events_;
  }
  std::vector<TextRecord> Texts() const {
    std::lock_guard hold(lock_);
    return texts_;
  }
  std::vector<std::int32_t> Codes() const {
    std::vector<std::int32_t> codes;
    for (const auto& e : Events()) codes.push_back(e.code);
    return codes;
  }
  std::vector<EventRecord> Only(std::int32_t code) const {
    std::vector<EventRecord> picked;
    for (const auto& e : Events()) {
      if (e.code == code) picked.push_back(e);
    }
    return picked;
  }
  std::int64_t Received() const {
    std::int64_t sum = 0;
    for (const auto& e : Only(downlib::DataReceived)) sum += e.b;
    return sum;
  }
  std::int32_t EndBytes() const {
    auto ends = Only(downlib::TaskEnded);
    return ends.empty() ? -12345 : ends.back().b;
  }
  bool HasText(std::int32_t kind, const std::string& text) const {
    for (const auto& t : Texts()) {
      if (t.kind == kind && t.text == text) return true;
    }
    return false;
  }
  std::size_t CountTexts(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& t : Texts()) n += t.text.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<EventRecord> events_;
  std::vector<TextRecord> texts_;
};

// Nothing listens on port 1 of the loopback address, and unlike a port that a
// test server has just given up, no test running beside this one can take it.
constexpr std::uint16_t kRefusedPort = 1;

const std::string kCreateFileText =
    "创建文件错误，超出最大支持下载长度或磁盘不可写或磁盘没有空间或同名文件已存在";

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("worker_test." + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir_));
    downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 999, .speedStepMs = 10});
  }
  void TearDown() override {
    if (HasFailure() || getenv("WORKER_TEST_DUMP")) {
      for (const auto& e : recorder_.Events()) {
        if (e.code != 16) std::printf("event %d b=%d c=%d\n", e.code, e.b, e.c);
      }
      for (const auto& t : recorder_.Texts()) std::printf("text %d %s\n", t.kind, t.text.c_str());
    }
    EXPECT_TRUE(downlib::WaitUntilNoLiveTasks(30s)) << "a task was still alive";
    downlib::SetWorkerTimingForTesting({});
    fs::remove_all(dir_);
  }

  downlib::TaskParam Param(const std::string& url, const std::string& saveName,
                           std::int32_t threads = 1) {
    downlib::TaskParam param;
    param.Url = url;
    param.SavePath = saveName.empty() ? dir_.string() + "/" : (dir_ / saveName).string();
    param.ThreadCount = threads;
    param.ConnectTimeout = 5000;
    param.SendTimeout = 5000;
    param.ReceiveTimeout = 10000;
    recorder_.Attach(param);
    return param;
  }

  // Runs the task to its end (TaskEnded) and waits until it has released itself.
  void Fetch(const downlib::TaskParam& param, const downlib::TransferLimits& limits = {}) {
    Fetch(param, recorder_, limits);
  }
  // The same, for a task whose callbacks report to the given recorder.
  static void Fetch(const downlib::TaskParam& param, Recorder& recorder,
                    const downlib::TransferLimits& limits = {}) {
    downlib::Download download;
    ASSERT_TRUE(download.AddTask(param, limits));
    ASSERT_TRUE(recorder.WaitForEnd()) << "no TaskEnded";
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
  }

  fs::path dir_;
  Recorder recorder_;
};

// ------------------------------------------------------------ byte-exact

enum class Server { kTestServer, kNginx };

class ByteExact : public WorkerTest,
                  public ::testing::WithParamInterface<std::tuple<Server, std::size_t, int>> {};

TEST_P(ByteExact, DownloadsTheFileByteForByte) {
  const auto [kind, size, threads] = GetParam();
  const std::string bytes = Pattern(size);
  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<testsupport::NginxServer> nginx;
  std::string url;
  if (kind == Server::kTestServer) {
    server = std::make_unique<HttpTestServer>();
    ASSERT_NE(server->Port(), 0);
    server->AddFile("/dl/f.bin", bytes);
    url = server->Url("/dl/f.bin");
  } else {
    std::string why;
    nginx = testsupport::NginxServer::Start(&why);
    ASSERT_TRUE(nginx) << why;
    nginx->WriteFile("dl/f.bin", bytes);
    url = nginx->Url("/dl/f.bin");
  }

  Fetch(Param(url, "f.bin", threads));
  const fs::path path = dir_ / "f.bin";
  ASSERT_TRUE(fs::exists(path));

  if (size == 0) {
    // An empty file is a download like any other: SizeKnown with 0, TaskEnded.
    EXPECT_EQ(recorder_.Codes(),
              (EventCodes{WorkerStarted, SegmentStarted, SizeKnown, WorkerEnded, TaskEnded}));
    EXPECT_EQ(recorder_.Only(downlib::SizeKnown).at(0).b, 0);
    EXPECT_EQ(recorder_.EndBytes(), 0);
    EXPECT_EQ(fs::file_size(path), 0u);
    for (const auto& t : recorder_.Texts()) EXPECT_NE(t.kind, downlib::Error) << t.text;
    return;
  }
  std::string got = Contents(path);
  EXPECT_SAME_BYTES(got, bytes);
  EXPECT_EQ(recorder_.EndBytes(), static_cast<std::int32_t>(size));
  // Every byte is counted once, unless a segment was split while its worker
  // was reading past the new end: those bytes did arrive twice.
  const std::size_t segments =
      recorder_.Only(downlib::SegmentStarted).size() + recorder_.Only(downlib::SegmentTaken).size();
  const std::size_t made = size < 20480 ? 1u : static_cast<std::size_t>(threads);
  if (segments <= made) {
    EXPECT_EQ(recorder_.Received(), static_cast<std::int64_t>(size)) << "every byte counted once";
  } else {
    EXPECT_GE(recorder_.Received(), static_cast<std::int64_t>(size));
  }
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  EXPECT_EQ(recorder_.Only(downlib::SizeKnown).size(), 1u);
  const std::size_t workers = recorder_.Only(downlib::WorkerStarted).size();
  EXPECT_EQ(recorder_.Only(downlib::WorkerEnded).size(), workers) << "every end is delivered";
  EXPECT_LE(workers, size < 20480 ? 1u : static_cast<std::size_t>(threads));
}

std::string ByteExactName(const ::testing::TestParamInfo<ByteExact::ParamType>& info) {
  const auto [kind, size, threads] = info.param;
  return std::string(kind == Server::kNginx ? "nginx" : "testserver") + "_" + std::to_string(size) +
         "_bytes_" + std::to_string(threads) + "_threads";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ByteExact,
                         ::testing::Combine(::testing::Values(Server::kTestServer, Server::kNginx),
                                            ::testing::Values(0, 1, 4095, 4096, 20479, 20480,
                                                              100000, (3 << 20) + 7),
                                            ::testing::Values(1, 2, 3, 4, 8)),
                         ByteExactName);

// ------------------------------------------------------------- the course

Delivery CloseAt(std::size_t at) {
  Delivery d;
  d.closeAt = at;
  return d;
}
Delivery HoldOpen() {
  Delivery d;
  d.holdOpen = true;
  return d;
}
Delivery Pieces(std::size_t size, std::chrono::milliseconds delay = 0ms) {
  Delivery d;
  d.pieceSize = size;
  d.pieceDelay = delay;
  return d;
}
Script IgnoringRange() {
  Script s;
  s.ignoreRange = true;
  return s;
}

// The header the file server sends for a whole file of size bytes, so that a
// script can cut the answer at a body offset.
std::string WholeFileAnswer(const std::string& bytes) {
  return testsupport::Response(
      200, "OK", {"Content-Length: " + std::to_string(bytes.size()), "Connection: close"}, bytes);
}
std::size_t HeaderLength(const std::string& answer) { return answer.find("\r\n\r\n") + 4; }

TEST_F(WorkerTest, OneThreadReportsInOrder) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  Fetch(Param(server.Url("/f.bin"), "f.bin"));

  auto events = recorder_.Events();
  ASSERT_GE(events.size(), 5u);
  const std::intptr_t worker = events[0].a;
  EXPECT_EQ(events[0].code, downlib::WorkerStarted);
  EXPECT_EQ(events[1].code, downlib::SegmentStarted);
  EXPECT_EQ(events[1].b, 0);
  EXPECT_EQ(events[1].c, 100000);
  EXPECT_EQ(events[2].code, downlib::SizeKnown);
  EXPECT_EQ(events[2].b, 100000);
  std::size_t i = 3;
  for (; i < events.size() && events[i].code == downlib::DataReceived; ++i) {
    EXPECT_EQ(events[i].a, worker);
    EXPECT_GT(events[i].b, 0);
    EXPECT_LE(events[i].b, 20480);
  }
  EXPECT_GT(i, 4u) << "several reads";
  ASSERT_EQ(events.size(), i + 2);
  EXPECT_EQ(events[i].code, downlib::WorkerEnded);
  EXPECT_EQ(events[i].b, 100000);
  EXPECT_EQ(events[i + 1].code, downlib::TaskEnded);
  EXPECT_EQ(events[i + 1].b, 100000);
  EXPECT_EQ(events[i + 1].a, 0);
}

TEST_F(WorkerTest, ThreeThreadsStartAtTheThirds) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  Fetch(Param(server.Url("/f.bin"), "f.bin", 3));
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);

  std::vector<std::pair<std::int32_t, std::int32_t>> segments;
  // A worker done early may take a segment before its own worker starts
  // (SegmentTaken instead of SegmentStarted); the starts stay the same.
  for (const auto& e : recorder_.Events()) {
    if (e.code == downlib::SegmentStarted || e.code == downlib::SegmentTaken) {
      segments.emplace_back(e.b, e.c);
    }
  }
  std::sort(segments.begin(), segments.end());
  EXPECT_EQ(segments, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                          {0, 33333}, {33333, 66666}, {66666, 100000}}));
  std::vector<std::string> ranges;
  for (const auto& request : server.Requests()) {
    std::size_t at = request.find("Range: bytes=");
    ranges.push_back(at == std::string::npos ? "none"
                                             : request.substr(at, request.find("\r\n", at) - at));
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"Range: bytes=33333-", "Range: bytes=66666-", "none"}));
}

TEST_F(WorkerTest, ServerClosingMidSegmentIsRetriedFromTheLastRead) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  // With BlockSize 10240 the first read step ends at 10240 without a flush;
  // the close at 15000 then comes with bytes buffered: they are written once,
  // and the segment is asked for again from there.
  server.Enqueue(testsupport::Answer(answer, CloseAt(HeaderLength(answer) + 15000)));
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.BlockSize = 10240;
  Fetch(param);

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "有错误发生"));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("Range: bytes=15000-\r\n"), std::string::npos);
  auto ended = recorder_.Only(downlib::WorkerEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].b, 100000);
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  EXPECT_EQ(recorder_.EndBytes(), 100000);
}

// A server that cuts every connection after a few kilobytes, below one
// segment: each range the server is asked for starts where the last answer
// for that segment ended, so no byte is asked for twice, and the file is
// exact however many workers share it.
class CutEveryConnection : public WorkerTest,
                           public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(CutEveryConnection, CompletesByteExactAskingOnlyForTheMissingBytes) {
  const auto [threads, reset] = GetParam();
  constexpr std::size_t kCut = 7000;
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  Delivery cut;
  cut.fromBody = true;
  (reset ? cut.resetAt : cut.closeAt) = kCut;
  server.SetDefault(testsupport::Serve(cut));
  Fetch(Param(server.Url("/f.bin"), "f.bin", threads));

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  std::vector<std::int64_t> starts;
  for (const auto& request : server.Requests()) {
    const std::size_t at = request.find("Range: bytes=");
    starts.push_back(at == std::string::npos ? 0 : std::stoll(request.substr(at + 13)));
  }
  std::sort(starts.begin(), starts.end());
  // Distinct starts: no answer was asked for again from an earlier byte.
  // Gaps of at most one cut: every range went on where the last one stopped.
  EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i)
    EXPECT_LE(starts[i + 1] - starts[i], static_cast<std::int64_t>(kCut)) << "after " << starts[i];
  EXPECT_LE(100000 - starts.back(), static_cast<std::int64_t>(kCut));
}

INSTANTIATE_TEST_SUITE_P(Threads, CutEveryConnection,
                         ::testing::Combine(::testing::Values(1, 4, 8), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& cutCase) {
                           return std::to_string(std::get<0>(cutCase.param)) + "_threads_" +
                                  (std::get<1>(cutCase.param) ? "reset" : "closed");
                         });

TEST_F(WorkerTest, ServerClosingRightAfterAFlushIsRetried) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  // The close comes in the read after the first full buffer was written:
  // nothing was buffered, so it counts as an error and the segment is
  // opened again where it stopped.
  server.Enqueue(testsupport::Answer(answer, CloseAt(HeaderLength(answer) + 30000)));
  Fetch(Param(server.Url("/f.bin"), "f.bin"));
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "有错误发生"));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("Range: bytes=30000-\r\n"), std::string::npos);
}

TEST_F(WorkerTest, ASegmentLeftByAFailedWorkerIsTakenOver) {
  // No retries: the probe's cut connection ends it with WorkerFailed, after it has
  // written what arrived, and segment 0 falls idle at 15000.
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 0, .speedStepMs = 10});
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  // The probe's connection ends 15000 bytes into segment 0, after about
  // 0.3 s, so that the second worker is surely running by then; segment 1
  // takes about 1 s, so that worker is still busy when segment 0 falls idle.
  // (A probe that ends before the Scheduler has started the others ends the
  // task: nobody is left to take its segment over.)
  Delivery probe = Pieces(1000, 20ms);
  probe.closeAt = HeaderLength(answer) + 15000;
  server.Enqueue(testsupport::Answer(answer, probe));
  server.Enqueue(testsupport::Serve(Pieces(1000, 20ms)));
  auto param = Param(server.Url("/f.bin"), "f.bin", 2);
  param.BlockSize = 10240;
  Fetch(param);

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  auto failed = recorder_.Only(downlib::WorkerFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].b, 15000);
  auto taken = recorder_.Only(downlib::SegmentTaken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].b, 15000);
  EXPECT_EQ(taken[0].c, 50000);
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_NE(server.Requests()[2].find("Range: bytes=15000-\r\n"), std::string::npos);
}

TEST_F(WorkerTest, AProbeEndingBeforeTheOthersStartDoesNotFinishTheTask) {
  // No retries, so the cut connection ends the probe.
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 0, .speedStepMs = 10});
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  server.Enqueue(testsupport::Answer(answer, CloseAt(HeaderLength(answer) + 15000)));

  // The master thread is held in the first status text until the probe has
  // ended, so the StartWorker job the probe posted is handled only after that.
  std::mutex lock;
  std::condition_variable changed;
  int ended = 0;
  downlib::SetWorkerProcedureForTesting([&](downlib::Worker& worker) {
    std::int32_t result = downlib::WorkerThread(worker);
    std::lock_guard hold(lock);
    ++ended;
    changed.notify_all();
    return result;
  });
  auto param = Param(server.Url("/f.bin"), "f.bin", 2);
  param.BlockSize = 10240;
  bool held = false;
  param.MessageCallback = [&, inner = param.MessageCallback](std::intptr_t w, const char* time,
                                                             const char* text, std::int32_t kind,
                                                             std::intptr_t task) {
    if (!held) {
      held = true;
      std::unique_lock hold(lock);
      changed.wait_for(hold, 10s, [&] { return ended > 0; });
    }
    return inner(w, time, text, kind, task);
  };
  Fetch(param);
  downlib::SetWorkerProcedureForTesting({});

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Only(downlib::WorkerStarted).size(), 2u);
  // The second worker, started after the probe's end, finds segment 0 idle
  // and goes on from where the probe stopped, then fetches segment 1.
  auto events = recorder_.Events();
  auto resumed = std::find_if(events.begin(), events.end(), [](const EventRecord& e) {
    return (e.code == downlib::SegmentStarted || e.code == downlib::SegmentTaken) && e.b == 15000 &&
           e.c == 50000;
  });
  EXPECT_NE(resumed, events.end());
}

TEST_F(WorkerTest, ReceiveTimeOutRetriesFromTheNewWrittenPosition) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  // 30000 body bytes, then silence on an open connection.
  server.Enqueue(testsupport::Answer(answer.substr(0, HeaderLength(answer) + 30000), HoldOpen()));
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.ReceiveTimeout = 200;
  Fetch(param);

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "接收数据超时"));
  EXPECT_TRUE(recorder_.HasText(downlib::Info, "等待0秒后重试"));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("Range: bytes=30000-\r\n"), std::string::npos);
  // The same worker goes on with its first segment: SegmentStarted again, not
  // SegmentTaken.
  auto started = recorder_.Only(downlib::SegmentStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].b, 30000);
  EXPECT_EQ(recorder_.Only(downlib::WorkerStarted).size(), 1u);
}

// A trickle (one byte every 100 ms) never trips the receive time-out, which
// counts only silence; the low-speed limit ends it as a time-out and the
// segment is asked for again from where the trickle got to.
TEST_F(WorkerTest, ATricklingConnectionIsRetriedAsATimeOut) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  const std::string answer = WholeFileAnswer(bytes);
  const std::size_t body = HeaderLength(answer);
  Delivery trickle;
  trickle.pieceDelay = 100ms;
  for (std::size_t i = 0; i < 40; ++i) trickle.splitAt.push_back(body + 2000 + i);
  trickle.holdOpen = true;
  server.Enqueue(testsupport::Answer(answer.substr(0, body + 2040), trickle));
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.ReceiveTimeout = 3000;
  Fetch(param, {.LowSpeedBytes = 1024, .LowSpeedWindowMs = 500, .CutLimit = 3});

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(recorder_.Received(), 100000);
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "接收数据超时"));
  ASSERT_EQ(server.Requests().size(), 2u);
  const std::string again = server.Requests()[1];
  const std::size_t at = again.find("Range: bytes=");
  ASSERT_NE(at, std::string::npos);
  const long long start = std::stoll(again.substr(at + 13));
  EXPECT_GE(start, 2000) << "the bytes before the trickle were kept";
  EXPECT_LT(start, 2040) << "cut during the trickle, not by the silence after it";
}

// A slow connection that keeps above the limit is left alone.
TEST_F(WorkerTest, ASlowConnectionAboveTheLowSpeedLimitIsNotCut) {
  HttpTestServer server;
  const std::string bytes = Pattern(30000);
  server.AddFile("/f.bin", bytes);
  server.Enqueue(testsupport::Serve(Pieces(1100, 100ms)));
  Fetch(Param(server.Url("/f.bin"), "f.bin"),
        {.LowSpeedBytes = 1024, .LowSpeedWindowMs = 400, .CutLimit = 3});
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(recorder_.HasText(downlib::Error, "接收数据超时"));
}

TEST_F(WorkerTest, SegmentsThroughAProxyAskForTheirRanges) {
  // The test server stands in for the proxy: it serves the full URL.
  HttpTestServer proxy;
  const std::string bytes = Pattern(100000);
  proxy.AddFile("http://example.test/f.bin", bytes);
  auto param = Param("http://example.test/f.bin", "f.bin", 3);
  param.Proxy = proxy.HostPort();
  Fetch(param);
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  std::vector<std::string> ranges;
  for (const auto& request : proxy.Requests()) {
    EXPECT_EQ(request.rfind("GET http://example.test/f.bin HTTP/1.1\r\n", 0), 0u);
    const std::size_t at = request.find("Range: bytes=");
    if (at != std::string::npos) ranges.push_back(request.substr(at, request.find('\r', at) - at));
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"Range: bytes=33333-", "Range: bytes=66666-"}));
}

// The file is replaced on the server while it downloads: a later answer with
// other validators (ETag, else Last-Modified) starts the download over in a
// fresh file, so no byte of the old version stays beside the new ones.
struct VersionCase {
  const char* name;
  const char* validator;  // header name with ": "
  int threads;
  bool ignoreRange = false;  // the server answers every request with the whole file
};
class FileChangedOnTheServer : public WorkerTest,
                               public ::testing::WithParamInterface<VersionCase> {};

Script ServeWith(const std::string& header) {
  Script s;
  s.extraHeaders = {header};
  return s;
}

TEST_P(FileChangedOnTheServer, StartsOverOnceAndKeepsOnlyTheNewVersion) {
  const VersionCase& c = GetParam();
  HttpTestServer server;
  const std::string oldBytes = Pattern(100000);
  std::string newBytes = oldBytes;  // same length, other bytes
  std::reverse(newBytes.begin(), newBytes.end());
  const std::string answer = testsupport::Response(
      200, "OK",
      {"Content-Length: 100000", std::string(c.validator) + "\"one\"", "Connection: close"},
      oldBytes);
  // The old version's answer is cut at 30000 (and paced, so that the other
  // workers meet the new version while the probe still runs).
  Delivery cut = Pieces(5000, 10ms);
  cut.closeAt = HeaderLength(answer) + 30000;
  server.Enqueue(testsupport::Answer(answer, cut));
  server.AddFile("/f.bin", newBytes);
  Script changed = ServeWith(std::string(c.validator) + "\"two\"");
  changed.ignoreRange = c.ignoreRange;
  server.SetDefault(changed);
  Fetch(Param(server.Url("/f.bin"), "f.bin", c.threads));

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), newBytes);
  EXPECT_TRUE(recorder_.HasText(downlib::Info, "服务器上的文件已改变, 重新开始下载"));
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  EXPECT_EQ(recorder_.EndBytes(), 100000);
  // The start over is a plain GET again, after the old version's.
  std::size_t plain = 0;
  for (const auto& request : server.Requests())
    plain += request.find("Range:") == std::string::npos;
  EXPECT_EQ(plain, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "f(1).bin")) << "the fresh file takes the same name";
}

INSTANTIATE_TEST_SUITE_P(Validators, FileChangedOnTheServer,
                         ::testing::Values(VersionCase{"etag", "ETag: ", 1},
                                           VersionCase{"last_modified", "Last-Modified: ", 1},
                                           VersionCase{"etag_4_threads", "ETag: ", 4},
                                           VersionCase{"etag_ranges_ignored", "ETag: ", 1, true}),
                         [](const ::testing::TestParamInfo<VersionCase>& versionCase) {
                           return std::string(versionCase.param.name);
                         });

TEST_F(WorkerTest, AFileThatChangesTwiceEndsTheDownload) {
  HttpTestServer server;
  const std::string one = Pattern(100000);
  std::string two = one;
  std::reverse(two.begin(), two.end());
  auto cutAnswer = [&](const std::string& bytes, const char* etag) {
    const std::string answer = testsupport::Response(
        200, "OK", {"Content-Length: 100000", std::string("ETag: ") + etag, "Connection: close"},
        bytes);
    return testsupport::Answer(answer, CloseAt(HeaderLength(answer) + 30000));
  };
  server.Enqueue(cutAnswer(one, "\"one\""));
  server.Enqueue(testsupport::Answer(
      testsupport::Response(206, "Partial Content",
                            {"Content-Range: bytes 30000-99999/100000", "Content-Length: 70000",
                             "ETag: \"two\"", "Connection: close"},
                            two.substr(30000))));
  server.Enqueue(cutAnswer(two, "\"two\""));
  server.AddFile("/f.bin", one);
  server.SetDefault(ServeWith("ETag: \"three\""));
  Fetch(Param(server.Url("/f.bin"), "f.bin"));

  EXPECT_TRUE(recorder_.HasText(downlib::Info, "服务器上的文件已改变, 重新开始下载"));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "服务器上的文件再次改变, 下载终止"));
  EXPECT_EQ(recorder_.Only(downlib::WorkerFailed).size(), 1u);
  // TaskEnded tells what was written of the second version, not the size.
  EXPECT_EQ(recorder_.EndBytes(), 30000);
  const std::string got = Contents(dir_ / "f.bin");
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_SAME_BYTES(got.substr(0, 30000), two.substr(0, 30000));
  EXPECT_EQ(server.Requests().size(), 4u);
}

const std::string kRangesUnsupportedText = "服务器不支持分段下载, 改用单个连接下载整个文件";

// A server that answers ranged requests with the whole file: the probe's
// connection reads on through every segment, and no other worker writes.
TEST_F(WorkerTest, ServerIgnoringRangeIsReadOverOneConnection) {
  // 21000 bytes in 8 segments: the body bytes that come with the header reach
  // past the probe's own segment.
  for (std::size_t size : {std::size_t{21000}, std::size_t{300000}}) {
    for (int threads : {2, 4, 8}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      Recorder recorder;
      HttpTestServer server;
      const std::string bytes = Pattern(size);
      server.AddFile("/f.bin", bytes);
      server.SetDefault(IgnoringRange());
      const std::string name = "f" + std::to_string(size) + "-" + std::to_string(threads);
      auto param = Param(server.Url("/f.bin"), name, threads);
      recorder.Attach(param);
      Fetch(param, recorder);

      EXPECT_SAME_BYTES(Contents(dir_ / name), bytes);
      EXPECT_TRUE(recorder.HasText(downlib::Info, kRangesUnsupportedText));
      EXPECT_TRUE(recorder.Only(downlib::WorkerFailed).empty());
      EXPECT_EQ(recorder.EndBytes(), static_cast<std::int32_t>(size));
      EXPECT_EQ(recorder.Received(), static_cast<std::int64_t>(size)) << "every byte counted once";
      // Every segment was begun or taken by the probe alone.
      const std::intptr_t probe = recorder.Only(downlib::SegmentStarted).at(0).a;
      for (const auto& e : recorder.Only(downlib::SegmentTaken)) EXPECT_EQ(e.a, probe);
      EXPECT_EQ(recorder.Only(downlib::SegmentStarted).size(), 1u);
      EXPECT_LE(server.ConnectionCount(), static_cast<std::size_t>(threads));
    }
  }
}

TEST_F(WorkerTest, AcceptRangesNoneKeepsToOneConnection) {
  HttpTestServer server;
  const std::string bytes = Pattern(300000);
  server.AddFile("/f.bin", bytes);
  Script none = IgnoringRange();
  none.extraHeaders = {"Accept-Ranges: none"};
  server.SetDefault(none);
  Fetch(Param(server.Url("/f.bin"), "f.bin", 4));
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_TRUE(recorder_.HasText(downlib::Info, kRangesUnsupportedText));
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(recorder_.Only(downlib::WorkerStarted).size(), 1u);
}

// The whole-file connection breaks half way: the next one, answered with the
// whole file again, reads past what is written and completes the rest.
TEST_F(WorkerTest, ServerIgnoringRangeResumesAfterALostConnection) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Recorder recorder;
    HttpTestServer server;
    const std::string bytes = Pattern(300000);
    server.AddFile("/f.bin", bytes);
    Script cut = IgnoringRange();
    cut.delivery.fromBody = true;
    cut.delivery.resetAt = 150000;
    server.Enqueue(cut);
    server.SetDefault(IgnoringRange());
    const std::string name = "f" + std::to_string(threads);
    auto param = Param(server.Url("/f.bin"), name, threads);
    recorder.Attach(param);
    Fetch(param, recorder);
    EXPECT_SAME_BYTES(Contents(dir_ / name), bytes);
    EXPECT_TRUE(recorder.Only(downlib::WorkerFailed).empty());
    EXPECT_EQ(recorder.EndBytes(), 300000);
  }
}

// ------------------------------------------------ across runs (control file)

// A first run that ends short: every connection is cut after 7000 body bytes
// and no retry is left, so each worker keeps what it wrote and the control
// file records it. The second run is served in full.
class AcrossRuns : public WorkerTest {
 protected:
  static constexpr std::size_t kCut = 7000;

  Script Cut(const std::vector<std::string>& headers) {
    Script s;
    s.extraHeaders = headers;
    s.delivery.fromBody = true;
    s.delivery.closeAt = kCut;
    return s;
  }
  Script Whole(const std::vector<std::string>& headers) {
    Script s;
    s.extraHeaders = headers;
    return s;
  }
  // Runs a task that may end short (no retries), with its own recorder.
  void FirstRun(HttpTestServer& server, int threads) {
    downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 0, .speedStepMs = 10});
    Fetch(Param(server.Url("/f.bin"), "f.bin", threads), recorder_);
    downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 999, .speedStepMs = 10});
  }
  std::string Control() const { return (dir_ / "f.bin.resume").string(); }
  static std::vector<std::string> RangeLines(const HttpTestServer& server, std::size_t from) {
    std::vector<std::string> lines;
    const auto requests = server.Requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const std::size_t at = requests[i].find("Range: bytes=");
      if (at != std::string::npos) lines.push_back(requests[i].substr(at));
    }
    return lines;
  }
};

TEST_F(AcrossRuns, GoesOnWithTheRecordedSegmentsAndOnlyTheMissingBytes) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs::remove(dir_ / "f.bin");
    HttpTestServer server;
    const std::string bytes = Pattern(100000);
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Cut({"ETag: \"v1\""}));
    FirstRun(server, threads);
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
    ASSERT_TRUE(record) << "a download that ended short keeps its control file";
    EXPECT_EQ(record->url, server.Url("/f.bin"));
    EXPECT_EQ(record->totalSize, 100000);
    EXPECT_EQ(record->etag, "\"v1\"");
    std::int64_t onDisk = 0;
    std::vector<std::int64_t> wanted;  // where each unfinished segment goes on
    for (const auto& segment : record->segments) {
      onDisk += segment.written;
      if (segment.written < segment.length) wanted.push_back(segment.start + segment.written);
    }
    ASSERT_GT(onDisk, 0);
    ASSERT_LT(onDisk, 100000);

    server.SetDefault(Whole({"ETag: \"v1\""}));
    const std::size_t before = server.Requests().size();
    Recorder second;
    auto param = Param(server.Url("/f.bin"), "f.bin", threads);
    second.Attach(param);
    Fetch(param, second);

    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
    EXPECT_FALSE(fs::exists(Control())) << "a complete download removes its control file";
    EXPECT_FALSE(fs::exists(dir_ / "f(1).bin"));
    EXPECT_TRUE(second.Only(downlib::SameNameFile).empty()) << "no same-name question";
    EXPECT_EQ(second.EndBytes(), 100000);
    // Every unfinished segment is asked for from its recorded position, with
    // the version it was written from; no range starts anywhere else.
    std::vector<std::int64_t> asked;
    for (const auto& line : RangeLines(server, before)) {
      asked.push_back(std::stoll(line.substr(13)));
      EXPECT_NE(line.find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << line;
    }
    // Each unfinished segment goes on where the record says; a range asked
    // for besides (a split of a large remainder) lies in bytes still missing.
    for (std::int64_t start : wanted) {
      EXPECT_NE(std::find(asked.begin(), asked.end(), start), asked.end()) << start;
    }
    for (std::int64_t start : asked) {
      const bool missing =
          std::any_of(record->segments.begin(), record->segments.end(), [&](const auto& segment) {
            return start >= segment.start + segment.written &&
                   start < segment.start + segment.length;
          });
      EXPECT_TRUE(missing) << "asked again for bytes on disk, from " << start;
    }
  }
}

// The second run's probe already asks only for what is missing: its first
// request names the first missing byte with the recorded version, a
// redirect passes both lines on, and no request of the run goes without a
// range (no whole-file answer is started and dropped).
TEST_F(AcrossRuns, TheProbeAsksFromTheFirstMissingByteAndRedirectsKeepTheRange) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  server.AddFile("/moved/f.bin", bytes);
  server.SetDefault(Cut({"ETag: \"v1\""}));
  FirstRun(server, 2);
  const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
  ASSERT_TRUE(record);
  std::int64_t from = record->totalSize;
  for (const auto& segment : record->segments) {
    if (segment.written < segment.length) from = std::min(from, segment.start + segment.written);
  }
  ASSERT_GT(from, 0);
  ASSERT_LT(from, 100000);

  server.Enqueue(testsupport::Redirect(302, "/moved/f.bin"));
  server.SetDefault(Whole({"ETag: \"v1\""}));
  const std::size_t before = server.Requests().size();
  Recorder second;
  auto param = Param(server.Url("/f.bin"), "f.bin", 2);
  second.Attach(param);
  Fetch(param, second);

  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_FALSE(fs::exists(Control()));
  EXPECT_TRUE(second.Only(downlib::SameNameFile).empty());
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), before + 2);
  const std::string lines =
      "\r\nRange: bytes=" + std::to_string(from) + "-\r\nIf-Range: \"v1\"\r\n";
  EXPECT_EQ(requests[before].rfind("GET /f.bin ", 0), 0u) << requests[before];
  EXPECT_NE(requests[before].find(lines), std::string::npos) << requests[before];
  EXPECT_EQ(requests[before + 1].rfind("GET /moved/f.bin ", 0), 0u) << requests[before + 1];
  EXPECT_NE(requests[before + 1].find(lines), std::string::npos) << requests[before + 1];
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].find("\r\nRange: bytes="), std::string::npos) << requests[i];
  }
}

// What the resumed probe is answered with decides: a 206 that does not fit
// the record (another start, total or version) is dropped and the download
// starts over with a plain request; a 200 (here a server that ignores
// ranges) starts the fresh file with its own body, in one request.
TEST_F(AcrossRuns, AResumedProbeAnsweredOtherwiseStartsOverInAFreshFile) {
  const std::string bytes = Pattern(100000);
  std::string fresh = bytes;
  std::reverse(fresh.begin(), fresh.end());
  struct Case {
    const char* name;
    bool wholeFile;      // the server ignores ranges
    std::int64_t start;  // of the 206; -1: the first missing byte
    std::int64_t total;
    const char* etag;
  };
  const Case cases[] = {
      {"another start", false, 0, 100000, "\"v1\""},
      {"another total", false, -1, 200000, "\"v1\""},
      {"another version", false, -1, 100000, "\"v2\""},
      {"the whole file", true, 0, 0, "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.bin");
    HttpTestServer server;
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Cut({"ETag: \"v1\""}));
    FirstRun(server, 1);
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->segments.size(), 1u);
    const std::int64_t from = record->segments[0].written;

    server.AddFile("/f.bin", fresh);
    if (c.wholeFile) {
      Script ignoring = Whole({"ETag: \"v1\""});
      ignoring.ignoreRange = true;
      server.Enqueue(ignoring);
    } else {
      const std::int64_t start = c.start < 0 ? from : c.start;
      server.Enqueue(testsupport::Answer(testsupport::Response(
          206, "Partial Content",
          {std::string("ETag: ") + c.etag,
           "Content-Range: bytes " + std::to_string(start) + "-99999/" + std::to_string(c.total),
           "Content-Length: " + std::to_string(100000 - start), "Connection: close"},
          fresh.substr(static_cast<std::size_t>(start)))));
    }
    server.SetDefault(Whole({"ETag: \"v2\""}));
    const std::size_t before = server.Requests().size();
    Recorder second;
    auto param = Param(server.Url("/f.bin"), "f.bin");
    second.Attach(param);
    Fetch(param, second);

    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), fresh);
    EXPECT_FALSE(fs::exists(dir_ / "f(1).bin"));
    EXPECT_FALSE(fs::exists(Control()));
    EXPECT_TRUE(second.Only(downlib::SameNameFile).empty());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + (c.wholeFile ? 1 : 2));
    EXPECT_NE(requests[before].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos);
    if (!c.wholeFile) {
      EXPECT_EQ(requests[before + 1].find("Range:"), std::string::npos) << requests[before + 1];
    }
  }
}

// A caller that gives up a download and removes its file and control file
// before the finish job has run must not find the control file made again.
TEST_F(AcrossRuns, TheFinishMakesNoRecordOfAFileTheCallerRemoved) {
  HttpTestServer server;
  server.AddFile("/f.bin", Pattern(100000));
  server.SetDefault(Cut({"ETag: \"v1\""}));
  Recorder run;
  // The worker's end is delivered before the finish job, on the same thread.
  run.onEvent = [&](const EventRecord& e) {
    if (e.code == downlib::WorkerFailed || e.code == downlib::WorkerEnded) {
      fs::remove(dir_ / "f.bin");
      fs::remove(Control());
    }
    return 0;
  };
  auto param = Param(server.Url("/f.bin"), "f.bin");
  run.Attach(param);
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 0, .speedStepMs = 10});
  Fetch(param, run);
  EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  EXPECT_FALSE(fs::exists(Control()));
}

// The first record comes with the file, claiming nothing yet, before any
// interval has passed: a download killed in its first moments leaves a file
// and a record that the next run goes on from (the workers' notes bring it
// up to date). Here the server sends a little and then holds the
// connection, so no later event would make a save.
TEST_F(AcrossRuns, TheFirstRecordComesWithTheFile) {
  HttpTestServer server;
  const std::string bytes = Pattern(1 << 20);
  const std::string answer = testsupport::Response(
      200, "OK", {"Content-Length: 1048576", "ETag: \"v1\"", "Connection: close"}, bytes);
  server.Enqueue(testsupport::Answer(answer.substr(0, HeaderLength(answer) + 50000), HoldOpen()));
  // Looked at while the second full read's event is delivered: the save
  // after the event that followed the file's creation has been made by then.
  std::int64_t arrived = 0;
  bool recordAtTheSecondRead = false;
  recorder_.onEvent = [&](const EventRecord& e) {
    if (e.code == downlib::DataReceived) {
      arrived += e.b;
      if (arrived == 40960) recordAtTheSecondRead = fs::exists(Control());
    }
    return 0;
  };
  {
    downlib::Download download;
    ASSERT_TRUE(download.AddTask(Param(server.Url("/f.bin"), "f.bin")));
    // Two full buffers; the rest waits in the receive.
    ASSERT_TRUE(recorder_.WaitForReceived(40960));
    EXPECT_TRUE(recordAtTheSecondRead) << "no record while the first bytes arrived";
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, server.Url("/f.bin"));
    EXPECT_EQ(record->totalSize, 1 << 20);
    EXPECT_EQ(record->etag, "\"v1\"");
    // Nothing had reached the file yet (the bytes were still gathered).
    for (const auto& segment : record->segments) EXPECT_EQ(segment.written, 0);
  }
  ASSERT_TRUE(recorder_.WaitForEnd());
  ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
}

// A process that ended between the last write and the removal of the
// record leaves a whole file with a record that claims every byte. The next
// run asks for the last byte again (its answer proves the version) and ends
// like any resumed download: size reported, record removed, the same file.
TEST_F(AcrossRuns, ARecordOfAWholeFileEndsWithItsLastByteAskedAgain) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    HttpTestServer server;
    const std::string bytes = Pattern(100000);
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Whole({"ETag: \"v1\""}));
    std::ofstream(dir_ / "f.bin", std::ios::binary) << bytes;
    downlib::ControlRecord record;
    record.url = server.Url("/f.bin");
    record.totalSize = 100000;
    record.etag = "\"v1\"";
    record.segments = {{0, 60000, 60000}, {60000, 40000, 40000}};
    ASSERT_TRUE(downlib::SaveControlFile(Control(), record));

    Recorder run;
    auto param = Param(server.Url("/f.bin"), "f.bin", threads);
    run.Attach(param);
    Fetch(param, run);

    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
    EXPECT_FALSE(fs::exists(Control()));
    EXPECT_FALSE(fs::exists(dir_ / "f(1).bin"));
    EXPECT_TRUE(run.Only(downlib::SameNameFile).empty());
    ASSERT_EQ(run.Only(downlib::SizeKnown).size(), 1u);
    EXPECT_EQ(run.Only(downlib::SizeKnown).at(0).b, 100000);
    EXPECT_EQ(run.EndBytes(), 100000);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nRange: bytes=99999-\r\nIf-Range: \"v1\"\r\n"),
              std::string::npos)
        << requests[0];
    fs::remove(dir_ / "f.bin");
  }
}

// The partial file is this download's (its control file names the URL) but
// no longer of use: it is replaced at the same path, never renamed around.
TEST_F(AcrossRuns, AnotherVersionOrNoValidatorStartsOverInPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  const Case cases[] = {
      {"new ETag", {"ETag: \"v1\""}, {"ETag: \"v2\""}},
      {"new Last-Modified",
       {"Last-Modified: Mon, 21 Dec 2026 04:00:00 GMT"},
       {"Last-Modified: Mon, 21 Dec 2026 05:00:00 GMT"}},
      {"no validator", {}, {}},
      // No ranges to ask for the rest by (the probe asked plainly, there
      // being no validator): the file is of no use either.
      {"no validator, then no ranges", {}, {"Accept-Ranges: none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.bin");
    HttpTestServer server;
    server.AddFile("/f.bin", Pattern(100000));
    server.SetDefault(Cut(c.first));
    FirstRun(server, 1);
    ASSERT_TRUE(fs::exists(Control()));

    std::string fresh = Pattern(100000);
    std::reverse(fresh.begin(), fresh.end());
    server.AddFile("/f.bin", fresh);
    Script whole = Whole(c.second);
    whole.ignoreRange = !c.second.empty() && c.second[0] == "Accept-Ranges: none";
    server.SetDefault(whole);
    const std::size_t before = server.Requests().size();
    Recorder second;
    auto param = Param(server.Url("/f.bin"), "f.bin");
    second.Attach(param);
    Fetch(param, second);
    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), fresh);
    EXPECT_FALSE(fs::exists(dir_ / "f(1).bin"));
    EXPECT_FALSE(fs::exists(Control()));
    EXPECT_EQ(server.Requests().size(), before + 1) << "one request, answered with the whole file";
  }
}

// A weak ETag names no exact bytes and never goes into If-Range; a
// Last-Modified a second or more older than the answer's Date does, and the
// next run asks by it for the missing bytes only. Without such a date the
// record has nothing to ask by: the caller learns that a resume starts
// over, and it does, in place.
TEST_F(AcrossRuns, AWeakETagResumesByALastModifiedThatVouchesForTheBytes) {
  const std::string modified = "Mon, 21 Dec 2026 12:00:00 GMT";
  const std::string weak = "ETag: W/\"186a0-19a\"";
  const struct {
    const char* name;
    std::vector<std::string> headers;
    bool resumes;
  } cases[] = {
      {"a day before the Date",
       {weak, "Last-Modified: " + modified, "Date: Tue, 22 Dec 2026 12:00:00 GMT"},
       true},
      {"a second before the Date, no ETag",
       {"Last-Modified: " + modified, "Date: Mon, 21 Dec 2026 12:00:01 GMT"},
       true},
      {"within the second of the Date",
       {weak, "Last-Modified: " + modified, "Date: " + modified},
       false},
      {"no Date", {weak, "Last-Modified: " + modified}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.bin");
    HttpTestServer server;
    const std::string bytes = Pattern(100000);
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Cut(c.headers));
    FirstRun(server, 2);
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lastModified, c.resumes ? modified : "");
    const std::string url = server.Url("/f.bin");
    EXPECT_TRUE(downlib::CanGoOnWith(url, (dir_ / "f.bin").string()));
    EXPECT_EQ(downlib::ResumeStartsOver(url, (dir_ / "f.bin").string()), !c.resumes);

    server.SetDefault(Whole(c.headers));
    const std::size_t before = server.Requests().size();
    Recorder second;
    auto param = Param(url, "f.bin", 2);
    second.Attach(param);
    Fetch(param, second);
    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
    EXPECT_FALSE(fs::exists(Control()));
    EXPECT_FALSE(fs::exists(dir_ / "f(1).bin"));
    const auto requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].find("If-Range: W/"), std::string::npos) << requests[i];
    }
    for (std::size_t i = before; i < requests.size(); ++i) {
      const bool asked =
          requests[i].find("\r\nIf-Range: " + modified + "\r\n") != std::string::npos;
      EXPECT_EQ(asked, c.resumes) << requests[i];
    }
    if (!c.resumes) {
      EXPECT_EQ(requests[before].find("Range:"), std::string::npos) << "starts over plainly";
    }
  }
}

// A resumed download whose connections disagree about the file: a range of
// another total, or another Last-Modified beside the same ETag (a server
// that serves a stale ETag with new bytes). Its bytes cannot join the
// others: the download starts over and ends with the new version alone.
TEST_F(AcrossRuns, SegmentsThatDisagreeAboutTheFileStartOver) {
  const std::string oldModified = "Last-Modified: Mon, 21 Dec 2026 12:00:00 GMT";
  const std::string date = "Date: Tue, 22 Dec 2026 12:00:00 GMT";
  const std::string bytes = Pattern(100000);
  std::string sameLength = bytes;
  std::reverse(sameLength.begin(), sameLength.end());
  const struct {
    const char* name;
    std::string fresh;
    std::string modified;
  } cases[] = {
      {"another total", Pattern(120000), oldModified},
      {"another Last-Modified", sameLength, "Last-Modified: Tue, 22 Dec 2026 11:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.bin");
    HttpTestServer server;
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Cut({"ETag: \"v1\"", oldModified, date}));
    FirstRun(server, 4);
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(Control());
    ASSERT_TRUE(record);
    std::int64_t from = record->totalSize;
    for (const auto& segment : record->segments) {
      if (segment.written < segment.length) from = std::min(from, segment.start + segment.written);
    }
    // The probe meets the old version still; every later connection the new
    // one, under the old ETag.
    const auto start = static_cast<std::size_t>(from);
    server.Enqueue(testsupport::Answer(
        testsupport::Response(206, "Partial Content",
                              {"Content-Range: bytes " + std::to_string(from) + "-99999/100000",
                               "Content-Length: " + std::to_string(100000 - start), "ETag: \"v1\"",
                               oldModified, date, "Connection: close"},
                              bytes.substr(start))));
    server.AddFile("/f.bin", c.fresh);
    server.SetDefault(Whole({"ETag: \"v1\"", c.modified, date}));
    Recorder second;
    auto param = Param(server.Url("/f.bin"), "f.bin", 4);
    second.Attach(param);
    Fetch(param, second);
    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), c.fresh);
    EXPECT_TRUE(second.HasText(downlib::Info, "服务器上的文件已改变, 重新开始下载"));
    EXPECT_TRUE(second.Only(downlib::WorkerFailed).empty());
    EXPECT_FALSE(fs::exists(Control()));
  }
}

// A control file that does not read as one (cut, garbled, foreign, its
// record alone as a file of the layout before the note slot was) is not this
// download's: the file beside it is left alone and the download goes to the
// next free name, as for any file that was there.
TEST_F(AcrossRuns, ADamagedControlFileIsIgnoredAndItsFileLeftAlone) {
  const std::string bytes = Pattern(100000);
  // The record itself is spoilt (the note slot after it is never flushed
  // and may hold anything); its payload length is at bytes 12 to 15.
  auto recordSize = [](const std::string& b) {
    return 20 + static_cast<unsigned char>(b[12]) +
           256 * static_cast<std::size_t>(static_cast<unsigned char>(b[13]));
  };
  auto damage = [&](std::string& b) {
    b[recordSize(b) / 2] = static_cast<char>(b[recordSize(b) / 2] ^ 1);
  };
  auto cut = [&](std::string& b) { b.resize(recordSize(b) - 5); };
  auto recordAlone = [&](std::string& b) { b.resize(recordSize(b)); };
  auto foreign = [](std::string& b) { b = "[not a control file]"; };
  for (const auto& spoil :
       std::vector<std::function<void(std::string&)>>{damage, cut, recordAlone, foreign}) {
    for (const char* name : {"f.bin", "f(1).bin"}) fs::remove(dir_ / name);
    HttpTestServer server;
    server.AddFile("/f.bin", bytes);
    server.SetDefault(Cut({"ETag: \"v1\""}));
    FirstRun(server, 1);
    std::string control = Contents(Control());
    ASSERT_FALSE(control.empty());
    spoil(control);
    std::ofstream(Control(), std::ios::binary | std::ios::trunc) << control;
    const std::string partial = Contents(dir_ / "f.bin");

    server.SetDefault(Whole({"ETag: \"v1\""}));
    Recorder second;
    auto param = Param(server.Url("/f.bin"), "f.bin");
    second.Attach(param);
    Fetch(param, second);
    EXPECT_EQ(Contents(dir_ / "f.bin"), partial) << "not touched";
    EXPECT_SAME_BYTES(Contents(dir_ / "f(1).bin"), bytes);
    EXPECT_EQ(second.Only(downlib::SameNameFile).size(), 1u);
  }
}

// ------------------------------------------------- bodies without a length

// The body in chunks of the given sizes, each chunk line with an extension
// every third chunk, and a trailer.
std::string Chunked(const std::string& data, const std::vector<std::size_t>& sizes,
                    bool trailer = false) {
  std::string body;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, i % 3 == 2 ? "%zx;ext=\"a;b\"\r\n" : "%zX\r\n", n);
    body += line;
    body += data.substr(at, n);
    body += "\r\n";
    at += n;
  }
  body += "0\r\n";
  if (trailer) body += "X-Checksum: 1234\r\nX-More: yes\r\n";
  body += "\r\n";
  return body;
}

std::string ChunkedAnswer(const std::string& body, std::vector<std::string> headers = {}) {
  headers.insert(headers.begin(), "Transfer-Encoding: chunked");
  return testsupport::Response(200, "OK", headers, body);
}

std::vector<std::int32_t> CodesWithoutProgress(const Recorder& recorder) {
  std::vector<std::int32_t> codes;
  for (std::int32_t code : recorder.Codes()) {
    if (code != downlib::DataReceived) codes.push_back(code);
  }
  return codes;
}

// Chunked and close-delimited bodies are read to their proper end by one
// worker, whatever ThreadCount says; the size arrives with SizeKnown at the end.
TEST_F(WorkerTest, BodiesWithoutALengthAreReadToTheirEnd) {
  const std::string data = Pattern(300000);
  Delivery pieces;
  pieces.pieceSize = 7;  // every boundary falls somewhere new
  Delivery heldOpen;
  heldOpen.holdOpen = true;
  struct Case {
    const char* name;
    std::string answer;
    Delivery delivery;
    std::string want;
  } cases[] = {
      {"one chunk", ChunkedAnswer(Chunked(data, {data.size()})), {}, data},
      {"many chunks, extensions, trailers",
       ChunkedAnswer(Chunked(data, {1, 4096, 20480, 777}, true)),
       {},
       data},
      {"chunks in 7-byte pieces", ChunkedAnswer(Chunked(data.substr(0, 20000), {1, 300, 5000})),
       pieces, data.substr(0, 20000)},
      {"chunked wins over Content-Length",
       ChunkedAnswer(Chunked(data, {1000}), {"Content-Length: 300000"}),
       {},
       data},
      {"final chunk, connection kept open", ChunkedAnswer(Chunked(data, {65536})), heldOpen, data},
      {"empty chunked body", ChunkedAnswer("0\r\n\r\n"), {}, ""},
      {"HTTP/1.0 up to the close", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n" + data, {}, data},
      {"HTTP/1.1 without a length",
       testsupport::Response(200, "OK", {"Connection: close"}, data),
       {},
       data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    HttpTestServer server;
    server.SetDefault(testsupport::Answer(c.answer, c.delivery));
    auto param = Param(server.Url("/f.bin"), "f.bin", 4);
    recorder.Attach(param);
    Fetch(param, recorder);
    EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), c.want);
    EXPECT_EQ(CodesWithoutProgress(recorder),
              (EventCodes{WorkerStarted, SegmentStarted, SizeKnown, WorkerEnded, TaskEnded}));
    EXPECT_EQ(recorder.Only(downlib::SizeKnown).at(0).b, static_cast<std::int32_t>(c.want.size()));
    EXPECT_EQ(recorder.EndBytes(), static_cast<std::int32_t>(c.want.size()));
    EXPECT_EQ(recorder.Received(), static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(server.ConnectionCount(), 1u);
    fs::remove(dir_ / "f.bin");
  }
}

// A body that does not end properly is an error, with only body bytes in the
// file, never the framing.
TEST_F(WorkerTest, BodiesWithoutALengthThatBreakOffFail) {
  const std::string data = Pattern(50000);
  const std::string chunked = Chunked(data, {10000});
  Delivery cut;
  cut.fromBody = true;
  cut.closeAt = chunked.size() / 2;
  Delivery reset;
  reset.fromBody = true;
  reset.resetAt = 25000;
  const std::string kBroken = "分块传输格式错误";
  const std::string kCut = "分块传输的数据不完整, 连接已断开";
  struct Case {
    const char* name;
    std::string answer;
    Delivery delivery;
    std::string error;  // empty: a socket error text
    std::string data;   // the file holds a prefix of this
  } cases[] = {
      {"bad chunk size",
       ChunkedAnswer("5\r\nhello\r\nQ\r\nworld\r\n0\r\n\r\n"),
       {},
       kBroken,
       "hello"},
      {"data longer than its chunk", ChunkedAnswer("3\r\nhello\r\n0\r\n\r\n"), {}, kBroken, "hel"},
      {"chunked body cut short", ChunkedAnswer(chunked), cut, kCut, data},
      {"closed before the final chunk", ChunkedAnswer("5\r\nhello\r\n"), {}, kCut, "hello"},
      {"close-delimited body reset", testsupport::Response(200, "OK", {"Connection: close"}, data),
       reset, "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    HttpTestServer server;
    server.SetDefault(testsupport::Answer(c.answer, c.delivery));
    auto param = Param(server.Url("/f.bin"), "f.bin", 2);
    recorder.Attach(param);
    Fetch(param, recorder);
    if (!c.error.empty()) {
      EXPECT_TRUE(recorder.HasText(downlib::Error, c.error));
    }
    EXPECT_EQ(recorder.Only(downlib::WorkerFailed).size(), 1u);
    EXPECT_TRUE(recorder.Only(downlib::SizeKnown).empty()) << "no size for a broken body";
    EXPECT_EQ(recorder.EndBytes(), -1);
    // What is in the file is a prefix of the data: no framing byte.
    const std::string got = Contents(dir_ / "f.bin");
    EXPECT_LE(got.size(), c.data.size());
    EXPECT_SAME_BYTES(got, c.data.substr(0, got.size()));
    EXPECT_EQ(server.ConnectionCount(), 1u) << "a body without a length is not asked for again";
    fs::remove(dir_ / "f.bin");
  }
}

// A server that trickles (a byte every 20 ms against a limit of 1024 bytes in
// 200 ms) is cut in every framing and in its response header, and never
// held on to: a body with a length, or a header, is asked for again only
// until CutLimit cuts came in a row with nothing gained; a body without a
// length, which cannot be asked for again, ends at its first cut. Silence is
// not a trickle: it stays the receive time-out's, retried as often as the
// retry limit allows.
TEST_F(WorkerTest, TricklesAreCutInEveryFramingAndGivenUpOn) {
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 5, .speedStepMs = 10});
  const downlib::TransferLimits limits{
      .LowSpeedBytes = 1024, .LowSpeedWindowMs = 200, .CutLimit = 3};
  const std::string kTooSlow = "下载速度持续过低, 下载终止";
  const std::string data = Pattern(100000);
  // The body (or, with header, the whole answer) from its first byte on a
  // byte every 20 ms, then held open.
  auto trickled = [](std::string answer, bool header = false) {
    Delivery d;
    d.fromBody = !header;
    d.pieceDelay = 20ms;
    for (std::size_t i = 1; i <= 100; ++i) d.splitAt.push_back(i);
    d.closeAt = 100;
    d.holdOpen = true;
    return testsupport::Answer(std::move(answer), d);
  };
  Script silent = testsupport::Silent();
  // A trickle's receive time-out is long enough for a loaded machine's first
  // byte (silence before it is not a trickle, and would cost a connection).
  struct Case {
    const char* name;
    Script script;
    std::size_t connections;
    bool tooSlow;
    std::int32_t receiveTimeout = 3000;
  } cases[] = {
      {"a body with a length", trickled(WholeFileAnswer(data)), 3, true},
      {"a chunked body", trickled(ChunkedAnswer(Chunked(data, {1000}))), 1, true},
      {"a body up to the close",
       trickled(testsupport::Response(200, "OK", {"Connection: close"}, data)), 1, true},
      {"a response header", trickled(WholeFileAnswer(data), true), 3, true},
      {"silence", silent, 6, false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    HttpTestServer server;
    server.SetDefault(c.script);
    auto param = Param(server.Url("/f.bin"), "f.bin");
    param.ReceiveTimeout = c.receiveTimeout;
    recorder.Attach(param);
    downlib::Download download;
    std::atomic<bool> gaveUp{false};
    recorder.onEvent = [&](const EventRecord& e) {
      if (e.code == TaskEnded) gaveUp = download.GaveUpAsTooSlow();
      return 0;
    };
    ASSERT_TRUE(download.AddTask(param, limits));
    ASSERT_TRUE(recorder.WaitForEnd());
    EXPECT_EQ(recorder.Only(WorkerFailed).size(), 1u);
    EXPECT_EQ(server.ConnectionCount(), c.connections);
    EXPECT_EQ(recorder.HasText(downlib::Error, kTooSlow), c.tooSlow);
    EXPECT_EQ(gaveUp.load(), c.tooSlow);
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    fs::remove(dir_ / "f.bin");
  }
}

// Cuts count in a row only while nothing is gained between them: a server
// that sends 20000 bytes on each connection and then trickles is cut every
// time, yet each connection brought a new range, and the file completes.
TEST_F(WorkerTest, CutsWithARangeGainedBetweenThemGoOn) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  Delivery d;
  d.fromBody = true;
  d.pieceDelay = 20ms;
  for (std::size_t i = 0; i <= 40; ++i) d.splitAt.push_back(20000 + i);
  d.closeAt = 20040;
  d.holdOpen = true;
  server.SetDefault(testsupport::Serve(d));
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.ReceiveTimeout = 2000;
  Fetch(param, {.LowSpeedBytes = 1024, .LowSpeedWindowMs = 200, .CutLimit = 2});
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_TRUE(recorder_.Only(WorkerFailed).empty());
  EXPECT_GE(server.ConnectionCount(), 5u) << "each connection was cut after its range";
}

// An answer whose status line, length or transfer coding cannot be read as
// HTTP/1.1 defines them is refused at once with a text of its own, and one
// whose length no file can have with the create-file text: nothing of its
// body reaches a file, and it is not asked for again.
TEST_F(WorkerTest, MalformedAnswersAreRefusedWithTheirText) {
  const std::string data = Pattern(100000);
  const std::string kLength = "HTTP返回头部的文件长度格式错误";
  const std::string chunked = Chunked(data, {10000});
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"a hex length", testsupport::Response(200, "OK", {"Content-Length: 0x186a0"}, data),
       kLength},
      {"a word after the length",
       testsupport::Response(200, "OK", {"Content-Length: 50000xyz"}, data), kLength},
      {"two lengths in one value",
       testsupport::Response(200, "OK", {"Content-Length: 50000 100000"}, data), kLength},
      {"a negative length", testsupport::Response(200, "OK", {"Content-Length: -5"}, data),
       kLength},
      {"differing lengths",
       testsupport::Response(200, "OK", {"Content-Length: 100000", "Content-Length: 50000"}, data),
       "HTTP返回头部的文件长度不一致"},
      {"chunked, then gzip", ChunkedAnswer(chunked, {"Transfer-Encoding: gzip"}),
       "暂时不支持的传输编码 [chunked, gzip]"},
      {"chunked and gzip in one value",
       testsupport::Response(200, "OK", {"Transfer-Encoding: chunked, gzip"}, chunked),
       "暂时不支持的传输编码 [chunked, gzip]"},
      {"gzip alone", testsupport::Response(200, "OK", {"Transfer-Encoding: gzip"}, data),
       "暂时不支持的传输编码 [gzip]"},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 100000\r\n\r\n" + data,
       "HTTP返回的状态行格式错误"},
      // (A length of 99999999999 is a size now: it would reserve 93 GB.)
      {"a length beyond 64 bits",
       testsupport::Response(200, "OK", {"Content-Length: 99999999999999999999"}, data),
       kCreateFileText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    HttpTestServer server;
    server.SetDefault(testsupport::Answer(c.answer));
    auto param = Param(server.Url("/f.bin"), "f.bin", 2);
    recorder.Attach(param);
    Fetch(param, recorder);
    EXPECT_TRUE(recorder.HasText(downlib::Error, c.error));
    EXPECT_EQ(recorder.Codes(), (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
}

TEST_F(WorkerTest, RefusedPortUntilTheRetriesRunOut) {
  const std::uint16_t port = kRefusedPort;
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 3, .speedStepMs = 10});
  Fetch(Param("http://127.0.0.1:" + std::to_string(port) + "/f.bin", "f.bin"));

  const std::string failed = "连接 [127.0.0.1:" + std::to_string(port) + "]失败";
  EXPECT_EQ(recorder_.CountTexts(failed), 4u) << "the first attempt and three retries";
  EXPECT_EQ(recorder_.CountTexts("等待0秒后重试"), 3u);
  EXPECT_EQ(recorder_.Codes(), (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
  EXPECT_EQ(recorder_.EndBytes(), 0) << "the size was never learned";
  EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
}

TEST_F(WorkerTest, StopDuringARetryWaitEndsAfterOneMoreOpen) {
  const std::uint16_t port = kRefusedPort;
  // A wait no test could sit out: the task ends only if the stop cuts it.
  downlib::SetWorkerTimingForTesting({.retryWaitMs = 600000, .retryLimit = 999, .speedStepMs = 10});
  {
    downlib::Download download;
    ASSERT_TRUE(download.AddTask(Param("http://127.0.0.1:" + std::to_string(port) + "/f", "f")));
    ASSERT_TRUE(recorder_.WaitUntil([](const auto&, const auto& texts) {
      return std::any_of(texts.begin(), texts.end(),
                         [](const TextRecord& t) { return t.text == "等待600秒后重试"; });
    }));
  }
  ASSERT_TRUE(recorder_.WaitForEnd());
  const std::string failed = "连接 [127.0.0.1:" + std::to_string(port) + "]失败";
  // The open after the cut wait sees the stop before it connects, so it
  // reports nothing and the worker ends.
  EXPECT_EQ(recorder_.CountTexts(failed), 1u);
  EXPECT_EQ(recorder_.CountTexts("等待"), 1u);
  EXPECT_EQ(recorder_.Codes(), (EventCodes{WorkerStarted, WorkerEnded, TaskEnded}))
      << "a stop is a normal end";
  EXPECT_EQ(recorder_.EndBytes(), 0);
}

TEST_F(WorkerTest, StoppedDownloadLeavesAFullLengthFileWithZeros) {
  HttpTestServer server;
  const std::string bytes = Pattern(200000);
  const std::string answer = WholeFileAnswer(bytes);
  server.Enqueue(testsupport::Answer(answer.substr(0, HeaderLength(answer) + 50000), HoldOpen()));
  {
    downlib::Download download;
    ASSERT_TRUE(download.AddTask(Param(server.Url("/f.bin"), "f.bin")));
    // Two full buffers; the rest waits in the receive.
    ASSERT_TRUE(recorder_.WaitForReceived(40960));
  }
  ASSERT_TRUE(recorder_.WaitForEnd());
  ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
  // The stop takes what had arrived when it came: at least the two flushed
  // buffers, at most all the server sent.
  const std::int32_t written = recorder_.EndBytes();
  EXPECT_GE(written, 40960) << "a stopped task reports the bytes written";
  EXPECT_LE(written, 50000);
  std::string got = Contents(dir_ / "f.bin");
  ASSERT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got.compare(0, written, bytes, 0, written) == 0);
  EXPECT_EQ(got.find_first_not_of('\0', written), std::string::npos) << "zeros after the stop";
}

TEST_F(WorkerTest, SpeedLimitAsksForAtMostTheShareEachReadStep) {
  HttpTestServer server;
  const std::string bytes = Pattern(45000);
  server.AddFile("/f.bin", bytes);
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.SpeedLimit = 10000;
  Fetch(param);
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  auto reads = recorder_.Only(downlib::DataReceived);
  EXPECT_GE(reads.size(), 5u);
  for (const auto& read : reads) EXPECT_LE(read.b, 10000);
}

TEST_F(WorkerTest, BlockSizeShapesTheReadSteps) {
  HttpTestServer server;
  const std::string bytes = Pattern(100000);
  server.AddFile("/f.bin", bytes);
  // Reads in small pieces, so that every read step fills what it asks for.
  server.SetDefault(testsupport::Serve(Pieces(1000)));
  auto param = Param(server.Url("/f.bin"), "f.bin");
  param.BlockSize = 10240;
  Fetch(param);
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  auto reads = recorder_.Only(downlib::DataReceived);
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0].b, 10240) << "the first step asks for BlockSize (header bytes included)";
  for (const auto& read : reads) EXPECT_LE(read.b, 20480);
}

TEST_F(WorkerTest, SameNamePolicyEndToEnd) {
  HttpTestServer server;
  const std::string bytes = Pattern(30000);
  server.AddFile("/x.zip", bytes);
  std::ofstream(dir_ / "x.zip") << "old";
  std::ofstream(dir_ / "x(1).zip") << "older";

  Fetch(Param(server.Url("/x.zip"), "x.zip"));
  EXPECT_SAME_BYTES(Contents(dir_ / "x(2).zip"), bytes);
  EXPECT_EQ(Contents(dir_ / "x.zip"), "old");
  EXPECT_TRUE(recorder_.HasText(downlib::Info,
                                "发现同名文件, 系统自动更名为" + (dir_ / "x(2).zip").string()));
  EXPECT_EQ(recorder_.Only(downlib::SameNameFile).size(), 1u);
}

TEST_F(WorkerTest, GivingUpOnAnExistingFileCreatesNothing) {
  HttpTestServer server;
  server.AddFile("/x.zip", Pattern(30000));
  std::ofstream(dir_ / "x.zip") << "old";
  std::vector<std::int32_t> asked;
  recorder_.onEvent = [&](const EventRecord& e) {
    if (e.code == downlib::SameNameFile) asked = {e.b, e.c};
    return e.code == downlib::SameNameFile ? 1 : 0;
  };
  Fetch(Param(server.Url("/x.zip"), "x.zip"));
  EXPECT_EQ(asked, (std::vector<std::int32_t>{3, 30000}));
  EXPECT_TRUE(recorder_.HasText(downlib::Info, "发现同名文件, 用户选择放弃下载"));
  // SameNameFile is called on the worker's thread, so it may come before the
  // queued WorkerStarted is delivered; the queued ones keep their order.
  auto codes = recorder_.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), SameNameFile), 1);
  codes.erase(std::remove(codes.begin(), codes.end(), SameNameFile), codes.end());
  EXPECT_EQ(codes, (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
  EXPECT_EQ(Contents(dir_ / "x.zip"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "x(1).zip"));
}

TEST_F(WorkerTest, AnsweringWithAnotherPathWritesThere) {
  HttpTestServer server;
  const std::string bytes = Pattern(30000);
  server.AddFile("/x.zip", bytes);
  std::ofstream(dir_ / "x.zip") << "old";
  const std::string other = (dir_ / "other.zip").string();
  recorder_.onEvent = [&](const EventRecord& e) { return e.code == downlib::SameNameFile ? 2 : 0; };
  auto param = Param(server.Url("/x.zip"), "x.zip");
  param.EventCallback = [&, inner = param.EventCallback](std::int32_t code, std::intptr_t a,
                                                         std::int32_t b, std::int32_t c,
                                                         std::intptr_t task) {
    if (code == downlib::SameNameFile) {
      EXPECT_TRUE(downlib::SetSavePathForSameName(task, other));
    }
    return inner(code, a, b, c, task);
  };
  Fetch(param);
  EXPECT_SAME_BYTES(Contents(other), bytes);
  EXPECT_EQ(Contents(dir_ / "x.zip"), "old");
  EXPECT_TRUE(recorder_.HasText(downlib::Info, "发现同名文件, 用户更名为" + other));
}

TEST_F(WorkerTest, FolderSavePathTakesTheLastComponentOfTheUrl) {
  HttpTestServer server;
  const std::string bytes = Pattern(5000);
  server.AddFile("/a/b/setup%20new.exe", bytes);
  Fetch(Param(server.Url("/a/b/setup%20new.exe"), ""));
  EXPECT_SAME_BYTES(Contents(dir_ / "setup new.exe"), bytes);

  // A name from the server wins, but only its last component.
  {
    Recorder recorder;
    Script named;
    named.extraHeaders = {"Content-Disposition: attachment; filename=\"../../evil.bin\""};
    server.Enqueue(named);
    auto param = Param(server.Url("/a/b/setup%20new.exe"), "");
    recorder.Attach(param);
    Fetch(param, recorder);
    EXPECT_SAME_BYTES(Contents(dir_ / "evil.bin"), bytes);
    EXPECT_FALSE(fs::exists(dir_.parent_path().parent_path() / "evil.bin"));
  }
  // A server name that ends with "/" names no file, and the URL does not
  // stand in for it.
  {
    Recorder recorder;
    Script named;
    named.extraHeaders = {"Content-Disposition: attachment; filename=\"sub/\""};
    server.Enqueue(named);
    auto param = Param(server.Url("/a/b/setup%20new.exe"), "");
    recorder.Attach(param);
    Fetch(param, recorder);
    EXPECT_TRUE(recorder.HasText(downlib::Error, kCreateFileText));
    EXPECT_EQ(recorder.Codes(), (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
  }

  // A URL that ends with "/" names no file.
  Recorder recorder;
  server.AddFile("/a/", bytes);
  auto param = Param(server.Url("/a/"), "");
  recorder.Attach(param);
  Fetch(param, recorder);
  EXPECT_TRUE(recorder.HasText(downlib::Error, kCreateFileText));
  EXPECT_EQ(recorder.Codes(), (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
}

TEST_F(WorkerTest, OtherProtocolsEndAtOnce) {
  Fetch(Param("ftp://127.0.0.1/f.bin", "f.bin"));
  EXPECT_TRUE(recorder_.HasText(downlib::Error, "暂不支持该协议"));
  EXPECT_EQ(recorder_.Codes(), (EventCodes{WorkerStarted, WorkerFailed, TaskEnded}));
  EXPECT_EQ(recorder_.EndBytes(), 0);
}

// ------------------------------------------------------------------ IPv6

// A bracketed IPv6 literal: the socket becomes an IPv6 one, every segment
// connects to the same address, and the Host line keeps the brackets (nginx
// echoes it back in a header of its answer).
TEST_F(WorkerTest, IPv6LiteralAgainstNginx) {
  if (host::ResolveAddresses("::1").empty()) GTEST_SKIP() << "no IPv6 on this machine";
  std::string why;
  auto nginx = testsupport::NginxServer::Start(
      &why, "    listen [::1]:{port};\n    add_header X-Host $http_host;\n");
  if (!nginx) GTEST_SKIP() << "nginx does not listen on [::1] here: " << why;
  const std::string bytes = Pattern(300000);
  nginx->WriteFile("dl/f.bin", bytes);
  const std::string port = std::to_string(nginx->Port());
  Fetch(Param("http://[::1]:" + port + "/dl/f.bin", "f.bin", 4));
  EXPECT_SAME_BYTES(Contents(dir_ / "f.bin"), bytes);
  EXPECT_TRUE(recorder_.Only(downlib::WorkerFailed).empty());
  EXPECT_TRUE(recorder_.HasText(downlib::Info, "正在连接 [[::1]:" + port + "]"));
  EXPECT_EQ(recorder_.CountTexts("正在解析域名"), 0u) << "a literal is not resolved";
  std::size_t echoed = 0;
  for (const auto& t : recorder_.Texts()) {
    if (t.kind == downlib::Received) {
      echoed += t.text.find("X-Host: [::1]:" + port + "\r\n") != std::string::npos;
    }
  }
  EXPECT_GE(echoed, 1u) << "the Host line as the server received it";
}

}  // namespace
