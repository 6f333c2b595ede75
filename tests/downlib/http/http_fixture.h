// A task and a worker for tests of the socket layer and the HTTP opens, with
// the task's queue open so that every posted status text can be collected.
// The opens and receives go through the exchange the worker would lend the
// HTTP layer (MakeExchange), made afresh for each open so that it takes the
// task's time-outs as the test has set them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downlib/events.h"
#include "downlib/http/http.h"
#include "downlib/http/socket.h"
#include "downlib/http/url.h"
#include "downlib/mystrlib.h"
#include "downlib/scheduler.h"
#include "downlib/task.h"
#include "downlib/worker.h"
#include "host/socket.h"

namespace downlib {

// Names in the messages of failed comparisons.
inline std::ostream& operator<<(std::ostream& out, OpenResult result) {
  switch (result) {
    case OpenResult::Success:
      return out << "Success";
    case OpenResult::Refused:
      return out << "Refused";
    case OpenResult::Retry:
      return out << "Retry";
    case OpenResult::WholeFile:
      return out << "WholeFile";
    case OpenResult::FileChanged:
      return out << "FileChanged";
  }
  return out << static_cast<int>(result);
}

}  // namespace downlib

namespace downlib::testing {

struct PostedText {
  std::int32_t kind = 0;
  std::string text;
  bool operator==(const PostedText&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PostedText& posted) {
  return out << "(" << posted.kind << ") " << posted.text;
}

class OpenFixture : public ::testing::Test {
 protected:
  OpenFixture() {
    task.queue.Open();
    task.connectTimeout = 3000;
    task.sendTimeout = 3000;
    task.receiveTimeout = 5000;
    worker.task = &task;
    worker.runFlag.store(1);
    body = std::make_unique<char[]>(kReceiveBufferSize);
  }
  ~OpenFixture() override {
    CloseSocket(worker.connection);
    task.queue.Close();
  }

  // The task's HTTP settings for url, as a new task gets them.
  void UseUrl(const std::string& url, std::optional<std::string> proxy = std::nullopt) {
    UrlParts parts = ParseUrl(url);
    task.port = parts.port;
    task.http = HttpSettings{};
    task.http.proxy = proxy;
    task.http.tls = parts.protocol == kProtocolHttps;
    task.http.target = proxy && !task.http.tls ? url : parts.path.value_or("/");
    task.http.host = parts.hostPart.value_or("");
    task.http.referer = UrlDirectory(url, 1024);
    AuthorizeFromHost(task.http);
  }

  // The worker's exchange, made anew.
  HttpExchange& Exchange() { return exchange.emplace(MakeExchange(worker)); }
  OpenResult Probe() {
    CloseSocket(worker.connection);
    worker.connection = NewSocket();
    return OpenProbe(worker, Exchange(), body.get(), &bodyCount);
  }
  OpenResult SegmentOpen() {
    CloseSocket(worker.connection);
    worker.connection = NewSocket();
    return OpenSegment(worker, Exchange(), body.get(), &bodyCount);
  }
  // The last response header the probe read.
  const HttpResponseInfo& ProbedResponse() const { return exchange->record.response; }
  std::string Body() const { return std::string(body.get(), static_cast<std::size_t>(bodyCount)); }

  // Every status text posted since the last call.
  std::vector<PostedText> Texts() {
    for (Job job = task.queue.Take(); job.code != kJobNone; job = task.queue.Take()) {
      if (job.code == kJobMessage && job.message) {
        posted.push_back({job.message->kind, job.message->Text()});
      }
    }
    std::vector<PostedText> out;
    out.swap(posted);
    return out;
  }
  // Only the texts of one kind.
  std::vector<std::string> TextsOfKind(std::int32_t kind) {
    std::vector<std::string> out;
    for (auto& t : Texts()) {
      if (t.kind == kind) out.push_back(t.text);
    }
    return out;
  }

  Task task;
  Worker worker;
  std::optional<HttpExchange> exchange;
  std::unique_ptr<char[]> body;
  std::int32_t bodyCount = -1;
  std::vector<PostedText> posted;
};

// A loopback port whose connects neither succeed nor fail: a listener with a
// full accept queue that never accepts (the kernel drops further SYNs).
class UnansweringPort {
 public:
  UnansweringPort() {
    listener_ = host::OpenListener("127.0.0.1", 0, 0, port_);
    // Fill the accept queue (backlog 0 still admits one) and then some.
    for (int i = 0; i < 3; ++i) {
      host::Socket s = host::OpenTcpSocket();
      (void)host::SetNonBlocking(s, true);
      (void)host::ConnectIPv4(s, "127.0.0.1", port_);
      fillers_.push_back(s);
    }
  }
  ~UnansweringPort() {
    for (auto s : fillers_) host::CloseSocketHandle(s);
    host::CloseSocketHandle(listener_);
  }
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  host::Socket listener_ = host::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::vector<host::Socket> fillers_;
};

// A port on which nothing listens: bound once, then released.
inline std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  host::Socket s = host::OpenListener("127.0.0.1", 0, 1, port);
  host::CloseSocketHandle(s);
  return port;
}

}  // namespace downlib::testing
