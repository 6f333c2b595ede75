// downlib-fetch as its users run it: the built program against a real nginx,
// judged by its exit status, the file it leaves and what it writes on
// standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "downlib/control_file.h"
#include "downlib/output_file.h"
#include "host/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/node_static_server.h"
#include "tests/support/shell.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ShellQuote;

using testsupport::Contents;

// Every 16-byte record names its own offset, so a segment written at the
// wrong place shows where it landed. The odd length leaves a short last
// segment for every thread count.
std::string LabelledBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 16);
  for (std::size_t at = 0; at < size; at += 16) {
    const std::string offset = std::to_string(at);
    bytes += '@';
    bytes.append(14 - offset.size(), '0');
    bytes += offset;
    bytes += '\n';
  }
  bytes.resize(size);
  return bytes;
}

// The offset of the first byte that differs, or "none".
std::string FirstDifference(const std::string& got, const std::string& want) {
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) return "offset " + std::to_string(i);
  }
  if (got.size() != want.size()) {
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  }
  return "none";
}

struct Outcome {
  int status = -1;  // the exit status, -1 when it could not be read
  std::string errors;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    nginx_ = testsupport::NginxServer::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    std::random_device seed;
    dir_ = fs::temp_directory_path() /
           ("selvora-fetch-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directories(dir_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Runs downlib-fetch with `arguments` (each already quoted); its standard
  // output goes nowhere, standard error is kept. The shell that reads the
  // arguments becomes downlib-fetch, a child of the test that ends with it.
  Outcome Fetch(const std::string& arguments) const {
    const fs::path errors = dir_ / "stderr";
    std::optional<host::ChildProcess> fetch = host::ChildProcess::Start(
        {"/bin/sh", "-c", "exec " + ShellQuote(DOWNLIB_FETCH) + " " + arguments},
        {.error = errors.string()});
    Outcome outcome;
    if (!fetch) return outcome;
    outcome.status = fetch->Wait(std::chrono::minutes(10)).value_or(-1);
    outcome.errors = Contents(errors);
    return outcome;
  }

  std::unique_ptr<testsupport::NginxServer> nginx_;
  fs::path dir_;
};

TEST_F(FetchTest, DownloadsTheWholeFileWithAnyNumberOfThreads) {
  const std::string bytes = LabelledBytes(3 * 1024 * 1024 + 7);
  nginx_->WriteFile("dl/labelled.bin", bytes);
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const fs::path saved = dir_ / ("labelled-" + std::to_string(threads) + ".bin");
    const Outcome outcome =
        Fetch("-n " + std::to_string(threads) + " " + ShellQuote(nginx_->Url("/dl/labelled.bin")) +
              " " + ShellQuote(saved.string()));
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
  }
}

// Sparse files cost no disk on the server's side; a few labelled places near
// the 32-bit boundaries show a byte that was counted or placed in 32 bits.
TEST_F(FetchTest, SizesAtAndBeyondTwoGibibytesAndTheEmptyFile) {
  constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;
  for (std::int64_t size : {std::int64_t{0}, kTwoGiB - 1, kTwoGiB, 5 * (std::int64_t{1} << 30)}) {
    SCOPED_TRACE("size " + std::to_string(size));
    // The source is sparse, but the download is a real file of that size.
    if (fs::space(dir_).available < static_cast<std::uintmax_t>(size) + (std::uintmax_t{1} << 30)) {
      GTEST_SKIP() << "not enough free disk space for a file of " << size << " bytes";
    }
    const fs::path source = nginx_->Root() / "big.bin";
    { std::ofstream out(source, std::ios::binary | std::ios::trunc); }
    fs::resize_file(source, static_cast<std::uintmax_t>(size));
    std::vector<std::int64_t> marks;
    for (std::int64_t at : {std::int64_t{0}, kTwoGiB - 20, kTwoGiB - 4, kTwoGiB + 100,
                            2 * kTwoGiB - 10, 2 * kTwoGiB + 3, size - 16}) {
      if (at >= 0 && at + 16 <= size) marks.push_back(at);
    }
    {
      std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
      for (std::int64_t at : marks) {
        std::string label = "@" + std::to_string(at);
        label.resize(15, '.');
        label += '\n';
        out.seekp(at);
        out.write(label.data(), 16);
      }
    }
    const fs::path saved = dir_ / "big.bin";
    const Outcome outcome =
        Fetch("-n 4 " + ShellQuote(nginx_->Url("/big.bin")) + " " + ShellQuote(saved.string()));
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(fs::file_size(saved), static_cast<std::uintmax_t>(size));
    // Every mark in place, and zeros around it where the source has them.
    std::ifstream got(saved, std::ios::binary);
    std::ifstream want(source, std::ios::binary);
    for (std::int64_t at : marks) {
      const std::int64_t from = std::max<std::int64_t>(0, at - 4096);
      const std::int64_t length = std::min<std::int64_t>(size, at + 4096) - from;
      std::string a(static_cast<std::size_t>(length), '\0');
      std::string b(a);
      got.seekg(from);
      got.read(a.data(), length);
      want.seekg(from);
      want.read(b.data(), length);
      EXPECT_EQ(FirstDifference(a, b), "none") << "around " << at;
    }
    fs::remove(saved);
    fs::remove(source);
  }
}

TEST_F(FetchTest, AMissingFileFailsWithAnErrorText) {
  const fs::path saved = dir_ / "missing.bin";
  const Outcome outcome =
      Fetch(ShellQuote(nginx_->Url("/dl/missing.bin")) + " " + ShellQuote(saved.string()));
  EXPECT_NE(outcome.status, 0);
  EXPECT_NE(outcome.status, -1);
  EXPECT_NE(outcome.errors.find_first_not_of(" \r\n"), std::string::npos)
      << "nothing on standard error";
}

TEST_F(FetchTest, AUsageErrorExitsWith2) {
  for (const char* arguments :
       {"", "-n 0 http://127.0.0.1/a b", "-x http://127.0.0.1/a b",
        "--speed-time 0 http://127.0.0.1/a b", "--speed-time 2147484 http://127.0.0.1/a b",
        "--speed-limit -1 http://127.0.0.1/a b", "http://127.0.0.1/a b --speed-limit"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Fetch(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.errors.find("usage:"), std::string::npos) << outcome.errors;
  }
}

TEST_F(FetchTest, HelpAndVersionExitWith0) {
  for (const char* arguments : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(arguments);
    const fs::path out = dir_ / "stdout";
    const int code = std::system((ShellQuote(DOWNLIB_FETCH) + " " + arguments + " >" +
                                  ShellQuote(out.string()) + " 2>/dev/null")
                                     .c_str());
    EXPECT_EQ(code, 0);
    const std::string text = Contents(out);
    EXPECT_NE(text.find(std::string(arguments) == "--version" ? "downlib-fetch " : "-n THREADS"),
              std::string::npos)
        << text;
  }
}

// Servers as they answer today, against the project's test server: the file
// arrives as sent, or nothing is written and the reason is named.
TEST_F(FetchTest, AnswersOfTodaysServers) {
  testsupport::HttpTestServer server;
  const std::string bytes = LabelledBytes(50000);
  server.AddFile("/f.bin", bytes);
  testsupport::Script lower = testsupport::Serve();
  lower.headerStyle = testsupport::HeaderStyle::Lower;
  lower.before = "HTTP/1.1 100 Continue\r\n\r\n";
  testsupport::Script redirect = testsupport::Redirect(307, "/f.bin");
  redirect.headerStyle = testsupport::HeaderStyle::NoSpace;
  server.Enqueue(redirect);
  server.Enqueue(lower);
  const fs::path saved = dir_ / "f.bin";
  Outcome outcome = Fetch(ShellQuote(server.Url("/old#part")) + " " + ShellQuote(saved.string()));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
  EXPECT_EQ(server.Requests().at(0).rfind("GET /old HTTP/1.1\r\n", 0), 0u);

  // Two lengths that differ: refused, and no file at all.
  server.Enqueue(testsupport::Answer(
      testsupport::Response(200, "OK", {"Content-Length: 50000", "Content-Length: 5"}, bytes)));
  const fs::path conflicting = dir_ / "conflicting.bin";
  outcome = Fetch(ShellQuote(server.Url("/f.bin")) + " " + ShellQuote(conflicting.string()));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "HTTP返回头部的文件长度不一致 (HTTP 200 OK)\n");
  EXPECT_FALSE(fs::exists(conflicting));

  // A failure names the server's status.
  outcome = Fetch(ShellQuote(server.Url("/missing.bin")) + " " + ShellQuote((dir_ / "m").string()));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "出现错误 (HTTP 404 Not Found)\n");

  // Saved into a folder: the name it got is told.
  fs::create_directories(dir_ / "into");
  fs::path folder = dir_ / "into";
  outcome = Fetch(ShellQuote(server.Url("/f.bin")) + " " + ShellQuote(folder.string() + "/"));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.errors, "saved as " + (folder / "f.bin").string() + "\n");
  outcome = Fetch(ShellQuote(server.Url("/f.bin")) + " " + ShellQuote((folder / "f.bin").string()));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.errors.rfind("saved as " + folder.string() + "/", 0), 0u) << outcome.errors;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// curl's low-speed flags: a server that trickles a chunked body (a byte every
// 50 ms, against 1024 bytes a second over a second) is cut, and such a body,
// which cannot be asked for again, ends the download with the reason. The
// same body at full speed, under the same flags, arrives whole.
TEST_F(FetchTest, TheSpeedFlagsCutATrickle) {
  testsupport::HttpTestServer server;
  const std::string bytes = LabelledBytes(50000);
  std::string body;
  for (std::size_t at = 0; at < bytes.size(); at += 1000) {
    body += "3E8\r\n" + bytes.substr(at, 1000) + "\r\n";
  }
  body += "0\r\n\r\n";
  const std::string answer =
      testsupport::Response(200, "OK", {"Transfer-Encoding: chunked", "Connection: close"}, body);
  testsupport::Delivery trickle;
  trickle.fromBody = true;
  trickle.pieceDelay = std::chrono::milliseconds(50);
  for (std::size_t i = 1; i < 200; ++i) trickle.splitAt.push_back(i);
  server.Enqueue(testsupport::Answer(answer, trickle));
  server.Enqueue(testsupport::Answer(answer));
  const std::string flags = "--speed-limit 1024 --speed-time 1 ";
  const fs::path saved = dir_ / "f.bin";
  Outcome outcome =
      Fetch(flags + ShellQuote(server.Url("/f.bin")) + " " + ShellQuote(saved.string()));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errors, "下载速度持续过低, 下载终止 (HTTP 200 OK)\n");
  EXPECT_EQ(server.ConnectionCount(), 1u);

  fs::remove(saved);
  outcome = Fetch(flags + ShellQuote(server.Url("/f.bin")) + " " + ShellQuote(saved.string()));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
}

// True once `path` exists; false when the program ended first or a minute
// passed (a generous bound: a loaded machine has held up the first record
// for seconds).
bool AppearsWhileRunning(const fs::path& path, host::ChildProcess& program) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(path)) {
    if (program.Wait(10ms) || std::chrono::steady_clock::now() > end) return fs::exists(path);
  }
  return true;
}

// Bytes of the file that are not the labelled bytes they should be: those
// never written (a fresh file reads as zeros, and no labelled byte is a zero).
std::int64_t Missing(const std::string& got, const std::string& want) {
  std::int64_t missing = 0;
  for (std::size_t i = 0; i < want.size(); ++i) missing += i >= got.size() || got[i] != want[i];
  return missing;
}

// Killed outright (SIGKILL) somewhere in a download, the next run of the same
// command goes on from what was recorded (the control file's flushed record,
// or its progress note when that claims more): every unfinished segment is asked
// for from its recorded position, with If-Range, the probe already asks
// from the first missing byte, and the file comes out byte for byte. What
// the second run is served is at most what was not in the file at the kill
// plus one gathered write (kGatherSize) per segment: the note follows every
// write of the file, so only a write that landed just before the kill can
// be missing from it; bytes a worker still gathered were not in the file
// and count as missing. A temporary a killed save of the control file left
// is cleared away, and nothing else of the folder.
TEST_F(FetchTest, AKilledDownloadGoesOnFromTheRecordedPositions) {
  using namespace std::chrono_literals;
  // Fast enough that a second of transfer (how far the flushed control
  // file may lag) is many gathered writes per segment.
  const std::string bytes = LabelledBytes(16 * 1024 * 1024 + 7);
  constexpr std::size_t kPiece = 4096;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::HttpTestServer server;
    server.AddFile("/k.bin", bytes);
    testsupport::Script first;
    first.extraHeaders = {"ETag: \"k1\""};
    first.delivery.pieceSize = 8192;
    first.delivery.pieceDelay = 5ms;
    server.SetDefault(first);
    const fs::path saved = dir_ / "k.bin";
    const fs::path control = dir_ / "k.bin.resume";
    const std::string url = server.Url("/k.bin");
    const std::string arguments = "-n 4 " + ShellQuote(url) + " " + ShellQuote(saved.string());
    std::optional<host::ChildProcess> fetch =
        host::ChildProcess::Start({DOWNLIB_FETCH, "-n", "4", url, saved.string()});
    ASSERT_TRUE(fetch);
    // Once a record is on disk, kill at some later point of the transfer
    // (in the first round at once: the first record comes with the file, so
    // even a download killed in its first moments goes on).
    ASSERT_TRUE(AppearsWhileRunning(control, *fetch)) << "no control file while the download ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : random() % 1500));
    fetch->End();

    const std::optional<downlib::ControlRecord> record = downlib::LoadProgress(control.string());
    if (!record && !fs::exists(control)) {
      // The kill came after the end (a slow machine): the download is whole.
      EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
      fs::remove(saved);
      continue;
    }
    ASSERT_TRUE(record) << "the control file does not read";
    std::vector<std::int64_t> wanted;
    for (const auto& segment : record->segments) {
      if (segment.written < segment.length) wanted.push_back(segment.start + segment.written);
    }
    std::sort(wanted.begin(), wanted.end());
    // A kill after the last write, before the record went: the file is
    // whole and its last byte is what the next run asks for.
    const bool whole = wanted.empty();
    if (whole) wanted.push_back(record->totalSize - 1);
    const std::int64_t remainder = Missing(Contents(saved), bytes);
    const fs::path stale = dir_ / ".selvora-k.bin.resume-0123456789ab";
    const fs::path foreign = dir_ / ".selvora-0123456789ab";
    std::ofstream(stale) << "a save cut short";
    std::ofstream(foreign) << "another writer's";

    testsupport::Script second;
    second.extraHeaders = {"ETag: \"k1\""};
    second.delivery.pieceSize = kPiece;
    second.delivery.pieceDelay = 1ms;
    server.SetDefault(second);
    const std::size_t before = server.Requests().size();
    const std::size_t servedBefore = server.BodyBytesSent();
    const Outcome outcome = Fetch(arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
    EXPECT_FALSE(fs::exists(control));
    EXPECT_FALSE(fs::exists(dir_ / "k(1).bin"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(foreign));
    fs::remove(foreign);
    std::vector<std::int64_t> asked;
    const auto requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    ASSERT_NE(requests[before].find("Range: bytes=" + std::to_string(wanted.front()) + "-\r\n"),
              std::string::npos)
        << "the probe asks from the first missing byte: " << requests[before];
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::size_t at = requests[i].find("Range: bytes=");
      ASSERT_NE(at, std::string::npos) << "a request for bytes on disk: " << requests[i];
      asked.push_back(std::stoll(requests[i].substr(at + 13)));
      EXPECT_NE(requests[i].find("If-Range: \"k1\"\r\n"), std::string::npos);
    }
    // Each unfinished segment goes on where the record says; a range asked
    // for besides (a split of a large remainder) lies in bytes still missing.
    for (std::int64_t start : wanted) {
      EXPECT_NE(std::find(asked.begin(), asked.end(), start), asked.end()) << start;
    }
    for (std::int64_t start : asked) {
      const bool missing =
          (whole && start == record->totalSize - 1) ||
          std::any_of(record->segments.begin(), record->segments.end(), [&](const auto& segment) {
            return start >= segment.start + segment.written &&
                   start < segment.start + segment.length;
          });
      EXPECT_TRUE(missing) << "asked again for bytes on disk, from " << start;
    }
    const auto served = static_cast<std::int64_t>(server.BodyBytesSent() - servedBefore);
    const auto segments = static_cast<std::int64_t>(record->segments.size());
    const auto connections = static_cast<std::int64_t>(requests.size() - before);
    std::int64_t claimed = 0;
    for (const auto& segment : record->segments) claimed += segment.written;
    const std::int64_t unclaimed = record->totalSize - claimed;
    // The record lags the file by at most one gathered write per segment,
    // and the second run asks for nothing it claims (checked above). What the
    // server sends besides is its own push past a segment's end (a range runs
    // to the file's end) until the worker closes: a few pieces on a quiet
    // machine, megabytes of socket buffer on a busy one, so it bounds nothing.
    EXPECT_LE(unclaimed, remainder + segments * downlib::WriteGatherer::kGatherSize)
        << "missing at the kill " << remainder << ", " << segments << " segments";
    EXPECT_GE(served, remainder) << connections << " connections";
    fs::remove(saved);
  }
}

// SIGINT and SIGTERM stop a download cleanly: exit 130, the file and its
// record stay, and the same command finishes the file; --no-resume leaves
// the partial file alone and starts over under the next free name.
TEST_F(FetchTest, AnInterruptedDownloadKeepsItsRecordAndTheSameCommandResumes) {
  using namespace std::chrono_literals;
  const std::string bytes = LabelledBytes(2 * 1024 * 1024 + 7);
  for (const auto& [name, signal] : {std::pair{"INT", host::ChildSignal::kInterrupt},
                                     std::pair{"TERM", host::ChildSignal::kTerminate}}) {
    SCOPED_TRACE(name);
    testsupport::HttpTestServer server;
    server.AddFile("/s.bin", bytes);
    testsupport::Script slow;
    slow.extraHeaders = {"ETag: \"s1\""};
    slow.delivery.pieceSize = 8192;
    slow.delivery.pieceDelay = 80ms;
    server.SetDefault(slow);
    const fs::path saved = dir_ / "s.bin";
    const fs::path control = dir_ / "s.bin.resume";
    const fs::path errors = dir_ / "errors";
    const std::string url = server.Url("/s.bin");
    const std::string arguments = "-n 2 " + ShellQuote(url) + " " + ShellQuote(saved.string());
    std::optional<host::ChildProcess> fetch = host::ChildProcess::Start(
        {DOWNLIB_FETCH, "-n", "2", url, saved.string()}, {.error = errors.string()});
    ASSERT_TRUE(fetch);
    ASSERT_TRUE(AppearsWhileRunning(control, *fetch)) << Contents(errors);
    ASSERT_TRUE(fetch->Signal(signal));
    EXPECT_EQ(fetch->Wait(60s), 130);
    EXPECT_NE(Contents(errors).find("the same command resumes"), std::string::npos)
        << Contents(errors);
    const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(control.string());
    ASSERT_TRUE(record) << "the record stays";

    testsupport::Script fast;
    fast.extraHeaders = {"ETag: \"s1\""};
    server.SetDefault(fast);
    if (signal == host::ChildSignal::kTerminate) {
      // Starting over instead: the partial file is left as it is.
      const std::string partial = Contents(saved);
      const Outcome outcome = Fetch("--no-resume " + arguments);
      EXPECT_EQ(outcome.status, 0) << outcome.errors;
      EXPECT_EQ(Contents(saved), partial);
      EXPECT_EQ(FirstDifference(Contents(dir_ / "s(1).bin"), bytes), "none");
      fs::remove(dir_ / "s(1).bin");
    } else {
      const Outcome outcome = Fetch(arguments);
      EXPECT_EQ(outcome.status, 0) << outcome.errors;
      EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
      EXPECT_FALSE(fs::exists(control));
    }
    fs::remove(saved);
    fs::remove(control);
  }
}

// A Node static server (serve-static) as people run one. A URL typed with
// spaces and UTF-8 in its path, which that server answers with 400 when the
// bytes come raw, arrives; saved into a folder it keeps its decoded name.
// Its weak ETag cannot go into If-Range, but its Last-Modified (the file was
// written an hour ago) can: a stopped download says the same command
// resumes, and the same command asks only for the missing bytes.
TEST_F(FetchTest, ANodeStaticServerServesTypedUrlsAndResumesByItsLastModified) {
  using namespace std::chrono_literals;
  std::string why;
  auto node = testsupport::NodeStaticServer::Start(&why);
  ASSERT_TRUE(node) << why;
  const std::string name = "\xc3\xbc\xe2\x82\xac 100%.bin";
  const std::string small = LabelledBytes(100007);
  node->WriteFile("sp ace/" + name, small);
  fs::create_directories(dir_ / "into");
  const std::string typed = node->Url("/sp ace/\xc3\xbc\xe2\x82\xac 100%25.bin");
  Outcome outcome =
      Fetch("-n 2 " + ShellQuote(typed) + " " + ShellQuote((dir_ / "into").string() + "/"));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(FirstDifference(Contents(dir_ / "into" / name), small), "none");

  const std::string bytes = LabelledBytes(4 * 1024 * 1024 + 7);
  node->WriteFile("big.bin", bytes, std::chrono::hours(1));
  const fs::path saved = dir_ / "big.bin";
  const fs::path control = dir_ / "big.bin.resume";
  const fs::path errors = dir_ / "errors";
  // Slow enough (at most 256 KiB a second) to be stopped half way.
  std::optional<host::ChildProcess> fetch = host::ChildProcess::Start(
      {DOWNLIB_FETCH, "-n", "4", "-l", "262144", node->Url("/big.bin"), saved.string()},
      {.error = errors.string()});
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(AppearsWhileRunning(control, *fetch)) << Contents(errors);
  ASSERT_TRUE(fetch->Signal(host::ChildSignal::kInterrupt));
  EXPECT_EQ(fetch->Wait(60s), 130);
  EXPECT_NE(Contents(errors).find("; the same command resumes"), std::string::npos)
      << Contents(errors);
  const std::optional<downlib::ControlRecord> record = downlib::LoadControlFile(control.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etag.rfind("W/", 0), 0u) << record->etag;
  ASSERT_FALSE(record->lastModified.empty());

  // Every request of the second run asks by the date for a range, and every
  // answer is a 206 (the -v lines come without their CR).
  const fs::path said = dir_ / "said";
  std::optional<host::ChildProcess> again = host::ChildProcess::Start(
      {DOWNLIB_FETCH, "-v", "-n", "4", node->Url("/big.bin"), saved.string()},
      {.output = said.string(), .error = errors.string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Wait(std::chrono::minutes(5)), 0) << Contents(errors);
  EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
  EXPECT_FALSE(fs::exists(control));
  const std::string log = Contents(said);
  std::size_t requests = 0;
  for (std::size_t at = log.find("GET /big.bin "); at != std::string::npos;
       at = log.find("GET /big.bin ", at + 1)) {
    ++requests;
    const std::string request = log.substr(at, log.find("\n\n", at) - at);
    EXPECT_NE(request.find("\nRange: bytes="), std::string::npos) << request;
    EXPECT_NE(request.find("\nIf-Range: " + record->lastModified + "\n"), std::string::npos)
        << request;
  }
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(log.find("HTTP/1.1 200 "), std::string::npos) << "a whole file was sent again";
}

// A server that names no version the rest could be asked by (a weak ETag,
// and a Last-Modified without a Date to vouch for it): the stop says that
// the same command starts over, and it does, with a plain request.
TEST_F(FetchTest, AStopSaysWhenTheSameCommandStartsOver) {
  using namespace std::chrono_literals;
  const std::string bytes = LabelledBytes(2 * 1024 * 1024 + 7);
  testsupport::HttpTestServer server;
  server.AddFile("/w.bin", bytes);
  testsupport::Script slow;
  slow.extraHeaders = {"ETag: W/\"w1\"", "Last-Modified: Mon, 21 Dec 2026 12:00:00 GMT"};
  slow.delivery.pieceSize = 8192;
  slow.delivery.pieceDelay = 80ms;
  server.SetDefault(slow);
  const fs::path saved = dir_ / "w.bin";
  const fs::path errors = dir_ / "errors";
  const std::string url = server.Url("/w.bin");
  std::optional<host::ChildProcess> fetch =
      host::ChildProcess::Start({DOWNLIB_FETCH, url, saved.string()}, {.error = errors.string()});
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(AppearsWhileRunning(dir_ / "w.bin.resume", *fetch)) << Contents(errors);
  ASSERT_TRUE(fetch->Signal(host::ChildSignal::kInterrupt));
  EXPECT_EQ(fetch->Wait(60s), 130);
  EXPECT_NE(Contents(errors).find(
                "; the server named no version to resume by, so the same command starts over\n"),
            std::string::npos)
      << Contents(errors);

  testsupport::Script fast;
  fast.extraHeaders = slow.extraHeaders;
  server.SetDefault(fast);
  const std::size_t before = server.Requests().size();
  const Outcome outcome = Fetch(ShellQuote(url) + " " + ShellQuote(saved.string()));
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(FirstDifference(Contents(saved), bytes), "none");
  const auto requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].find("Range:"), std::string::npos) << requests[before];
}

}  // namespace
