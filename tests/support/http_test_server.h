// A scriptable HTTP/1.1 server on a free loopback port, for tests that need a
// server misbehaving on cue (or behaving well) and a byte-exact record of what
// the client sent.
//
// Every accepted connection takes the next Script from a queue; when the queue
// is empty it runs the default script, which is the file server: files added
// with AddFile are served with 200, or 206 for "Range: bytes=N-" and
// "bytes=N-M" (416 past the end), "Connection: close", and 404 for unknown
// paths. An If-Range that names neither the ETag nor the Last-Modified of
// the script's extra header lines turns a ranged answer into a 200. A script can instead give the
// exact bytes to answer, and shape how they go out: in pieces, with delays, closing or resetting
// the connection at a given byte, or staying silent.
//
//   testsupport::HttpTestServer server;
//   server.AddFile("/a.zip", bytes);
//   server.Enqueue(testsupport::Redirect(302, "/a.zip", "id=1; path=/"));
//   ... client fetches server.Url("/old.zip") ...
//   EXPECT_EQ(server.Requests()[1], "GET /a.zip HTTP/1.1\r\n...");
//
// Each connection runs on a thread of the server; Stop (or the destructor)
// ends them all, silent and stalled ones included, within about 20 ms.
// Everything here is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/socket.h"

namespace testsupport {

using namespace std::chrono_literals;

// How the bytes of one answer go out.
struct Delivery {
  // Write boundaries: offsets into the answer where a new write begins.
  std::vector<std::size_t> splitAt;
  // Or pieces of this many bytes (0: one write, or as splitAt says).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds firstDelay{0};  // before the first byte
  std::chrono::milliseconds pieceDelay{0};  // between two pieces
  // End the connection after this many bytes of the answer: an orderly close
  // (the client reads end of stream) or a reset (RST).
  std::optional<std::size_t> closeAt;
  std::optional<std::size_t> resetAt;
  // After the last byte, keep the connection open and silent until the
  // client closes it or the server stops (instead of closing).
  bool holdOpen = false;
  // Count splitAt, closeAt and resetAt from the first body byte instead of
  // the first byte of the answer (handy for file answers, whose header the
  // test does not write itself).
  bool fromBody = false;
};

// How the header names of an answer are written: as given, or rewritten to
// show a client that reads them without regard to case and blanks.
enum class HeaderStyle {
  AsGiven,
  Lower,    // content-length: 5
  Upper,    // CONTENT-LENGTH: 5
  Mixed,    // cOnTeNt-LeNgTh: 5
  NoSpace,  // Content-Length:5
};
// The answer with the names of its header lines (up to the blank line)
// rewritten in style; the status line and the body stay as they are.
std::string Restyle(std::string_view answer, HeaderStyle style);

struct Script {
  // The exact bytes to answer; none: answer as the file server does.
  std::optional<std::string> answer;
  // Wait for the request's blank line before answering (false: at once).
  bool readRequest = true;
  // File answers: 200 with the whole file even for a Range request, and no
  // Accept-Ranges line.
  bool ignoreRange = false;
  // File answers: no Content-Length line.
  bool omitContentLength = false;
  // File answers: more header lines, each without its CR LF.
  std::vector<std::string> extraHeaders;
  // Header names of the answer (file answers and exact ones) rewritten so.
  HeaderStyle headerStyle = HeaderStyle::AsGiven;
  // Bytes sent in front of the answer, as they are (interim answers such as
  // "HTTP/1.1 100 Continue\r\n\r\n"); delivery offsets count from the answer.
  std::string before;
  Delivery delivery;
};

// "HTTP/1.1 <status> <reason>" + the header lines + blank line + body. No
// line is added on its own (no Content-Length unless given).
std::string Response(int status, std::string_view reason, const std::vector<std::string>& headers,
                     std::string_view body = {});
// A script answering exactly these bytes.
Script Answer(std::string bytes, Delivery delivery = {});
// A redirect (301, 302, 303, 307, 308) to location, with a Set-Cookie line
// when a cookie is given.
Script Redirect(int status, std::string_view location,
                std::optional<std::string_view> setCookie = std::nullopt);
// Reads the request, then says nothing until the client gives up.
Script Silent();
// The file server's answer, shaped by delivery.
Script Serve(Delivery delivery = {});

class HttpTestServer {
 public:
  // Listening on a free port of address (a loopback address) when Port() != 0.
  explicit HttpTestServer(std::string address = "127.0.0.1");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::string HostPort() const;                  // "ADDRESS:PORT"
  [[nodiscard]] std::string Url(std::string_view path) const;  // "http://ADDRESS:PORT" + path

  void AddFile(const std::string& path, std::string bytes);
  void Enqueue(Script script);
  void SetDefault(Script script);

  // The bytes each connection sent up to the end of its request header (all
  // it sent, if it ended earlier), in order of arrival.
  [[nodiscard]] std::vector<std::string> Requests() const;
  [[nodiscard]] std::size_t ConnectionCount() const;
  // Body bytes handed to the system for sending, over every answer so far
  // (what follows each answer's blank line).
  [[nodiscard]] std::size_t BodyBytesSent() const;
  // Waits until n requests are recorded; false when bound passes first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound = 10s) const;
  // Waits until n connections have ended on the server's side.
  bool WaitForClosed(std::size_t n, std::chrono::milliseconds bound = 10s) const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(host::Socket socket, std::size_t index, Script script);
  std::string FileAnswer(const std::string& request, const Script& script) const;
  bool Stopping() const;

  std::string address_;
  host::Socket listener_ = host::kInvalidSocket;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::string> files_;
  std::vector<Script> queue_;
  std::size_t queueNext_ = 0;
  Script default_;
  std::vector<std::optional<std::string>> requests_;
  std::size_t closed_ = 0;
  std::size_t bodySent_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace testsupport
