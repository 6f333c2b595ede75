// Fuzzes the whole download path from the network side: a real task of the
// engine fetches from the project's loopback test server, which answers every
// connection with the fuzzed bytes. Input: one byte of settings (bits 0-1: 1 to
// 4 threads), then the server's answer (status line, header and body, as sent;
// a body may be chunked or run to the close). Every connection gets the same
// answer, so a segment's ranged request meets the whole file again, as from a
// server that ignores ranges.
//
// Beyond crashes, leaks and races in the engine's own threads: the task must
// end (TaskEnded once, last) within a bound, release itself, and never count
// more bytes done than the size it announced, nor leave a file of another size.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "downlib/download.h"
#include "downlib/task.h"
#include "downlib/worker.h"
#include "tests/support/http_test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "download fuzz: %s\n", what.c_str());
  std::abort();
}

// The download folder, removed when the fuzzer exits.
struct Scratch {
  fs::path folder;
  Scratch() {
    downlib::SetWorkerTimingForTesting({.retryWaitMs = 1, .retryLimit = 1, .speedStepMs = 1});
    std::random_device seed;
    folder = fs::temp_directory_path() / ("selvora-dlfuzz-" + std::to_string(seed()));
    fs::create_directories(folder);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

const fs::path& Folder() {
  static Scratch scratch;
  return scratch.folder;
}

struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  int ends = 0;
  int afterEnd = 0;  // events after TaskEnded
  std::int64_t announced = -2;
  std::int64_t doneAtEnd = -2;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path& folder = Folder();
  const fs::path file = folder / "f.bin";
  std::error_code ec;
  fs::remove(file, ec);

  testsupport::HttpTestServer server;
  server.SetDefault(
      testsupport::Answer(std::string(reinterpret_cast<const char*>(data + 1), size - 1)));

  Outcome outcome;
  downlib::TaskParam param;
  param.Url = server.Url("/f.bin");
  param.SavePath = file.string();
  param.ThreadCount = 1 + (data[0] & 3);
  param.ConnectTimeout = 1000;
  param.SendTimeout = 1000;
  param.ReceiveTimeout = 300;
  param.StopWait = 100;
  {
    downlib::Download download;
    param.EventCallback = [&](std::int32_t code, std::intptr_t, std::int32_t b, std::int32_t,
                              std::intptr_t) {
      const std::int64_t done = code == downlib::TaskEnded ? download.GetDoneLength64() : 0;
      // The event's size stops at 2147483647; the object has the exact one.
      const std::int64_t size =
          code == downlib::SizeKnown && b == INT32_MAX ? download.GetTotalLength64() : b;
      std::lock_guard hold(outcome.lock);
      if (outcome.ends > 0) ++outcome.afterEnd;
      if (code == downlib::SizeKnown) outcome.announced = size;
      if (code == downlib::TaskEnded) {
        ++outcome.ends;
        outcome.doneAtEnd = done;
      }
      outcome.changed.notify_all();
      return 0;
    };
    if (!download.AddTask(param)) Fail("the task was refused");
    std::unique_lock hold(outcome.lock);
    if (!outcome.changed.wait_for(hold, 20s, [&] { return outcome.ends > 0; })) {
      Fail("the task did not end within 20 s");
    }
  }
  if (!downlib::WaitUntilNoLiveTasks(20s)) Fail("the task was not released");
  if (outcome.ends != 1 || outcome.afterEnd != 0) Fail("TaskEnded not once and last");
  if (outcome.announced >= 0) {
    if (outcome.doneAtEnd > outcome.announced) {
      Fail("done " + std::to_string(outcome.doneAtEnd) + " beyond the announced size " +
           std::to_string(outcome.announced));
    }
    if (fs::exists(file) && fs::file_size(file) != static_cast<std::uintmax_t>(outcome.announced)) {
      Fail("a file of another size than announced");
    }
  }
  return 0;
}
