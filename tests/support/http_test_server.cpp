/*
 * Runs a scripted HTTP server for tests on one accepting thread plus one thread per connection.
 * The acceptor pairs each new connection with the next queued script, or the default one, and with
 * a slot in the request record. The connection thread then reads the request, builds or copies the
 * answer, cuts it into pieces and ends the connection as the script says. Scripts, files, the
 * record and the counters are shared under one mutex. Threads wait on sockets in short polls and
 * recheck the stop flag between them, which lets stopping join them.
 */
#include "tests/support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace testsupport {
namespace {

// Upper bound on one socket wait, so that each loop gets back to its Stopping() check soon after
// Stop sets the flag.
constexpr int kPollMs = 10;
constexpr std::size_t kRequestLimit = 65536;
constexpr auto kLingerBound = 5s;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The value of a request header (name matched without regard to case).
std::optional<std::string> RequestHeader(const std::string& request, std::string_view name) {
  // Starting at the first CR LF skips the request line. at then stays on the CR LF in front of the
  // next line to look at, which is why the loop steps to end and not past it.
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    std::size_t start = at + 2;
    std::size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(request.data() + start, end - start);
    // The colon must follow the name directly: asking for Range finds neither If-Range nor a
    // longer name that begins with Range. The first match wins.
    if (StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

// Whether a Range may be served under the request's If-Range: always
// without one; with one, only when it names the answer's ETag (a strong
// one) or its Last-Modified exactly, as the extra header lines give them.
bool IfRangeHolds(const std::string& request, const std::vector<std::string>& answerLines) {
  const std::optional<std::string> condition = RequestHeader(request, "If-Range");
  if (!condition) return true;
  for (const std::string& line : answerLines) {
    // RequestHeader skips everything up to the first CR LF, so the line gets one in front in place
    // of a request line, and a blank line behind.
    const std::string fake = "\r\n" + line + "\r\n\r\n";
    for (const char* name : {"ETag", "Last-Modified"}) {
      const std::optional<std::string> value = RequestHeader(fake, name);
      // A weak tag (W/...) does not hold even when both sides are identical, so the caller falls
      // back to the whole file.
      if (value && *value == *condition && value->rfind("W/", 0) != 0) return true;
    }
  }
  return false;
}

// "bytes=N-" or "bytes=N-M" of a file of size bytes; false for anything else.
bool ParseRange(const std::string& value, std::size_t size, std::size_t& first, std::size_t& last,
                bool& satisfiable) {
  if (!StartsWithNoCase(value, "bytes=")) return false;
  std::string range = value.substr(6);
  std::size_t dash = range.find('-');
  // No dash, or a suffix range such as bytes=-5: the caller then serves the whole file with 200
  // and not 416.
  if (dash == std::string::npos || dash == 0) return false;
  std::string a = range.substr(0, dash);
  std::string b = range.substr(dash + 1);
  // Eighteen digits fit in 64 bits, so stoull cannot throw. An empty string passes, which lets the
  // open end of bytes=2- through; a list such as 0-1,4-5 fails on its comma.
  auto digits = [](const std::string& t) {
    return t.size() <= 18 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (a.empty() || !digits(a) || !digits(b)) return false;
  first = std::stoull(a);
  // An end past the file is cut to its last byte: bytes=2-99 of 10 bytes gives 2 to 9. For an
  // empty file satisfiable comes out false, so last goes unused.
  last = b.empty() ? (size == 0 ? 0 : size - 1) : std::min<std::size_t>(std::stoull(b), size - 1);
  // A well-formed range that starts at or after the end, or runs backwards like 5-3, still returns
  // true but unsatisfiable, which becomes a 416.
  satisfiable = first < size && (b.empty() || std::stoull(b) >= first);
  return true;
}

}  // namespace

std::string Response(int status, std::string_view reason, const std::vector<std::string>& headers,
                     std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& line : headers) out += line + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Script Answer(std::string bytes, Delivery delivery) {
  Script script;
  script.answer = std::move(bytes);
  script.delivery = std::move(delivery);
  return script;
}

Script Redirect(int status, std::string_view location, std::optional<std::string_view> setCookie) {
  std::vector<std::string> headers{"Location: " + std::string(location), "Content-Length: 0",
                                   "Connection: close"};
  if (setCookie) headers.push_back("Set-Cookie: " + std::string(*setCookie));
  const char* reason = "Found";
  switch (status) {
    case 301:
      reason = "Moved Permanently";
      break;
    case 303:
      reason = "See Other";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    default:
      break;
  }
  return Answer(Response(status, reason, headers));
}

std::string Restyle(std::string_view answer, HeaderStyle style) {
  if (style == HeaderStyle::AsGiven) return std::string(answer);
  const std::size_t blank = answer.find("\r\n\r\n");
  // Keeps the CR LF of the last header line inside the header part; the blank line's own CR LF is
  // copied with the body.
  const std::size_t headerEnd = blank == std::string_view::npos ? answer.size() : blank + 2;
  std::size_t at = answer.find("\r\n");
  if (at == std::string_view::npos || at >= headerEnd) return std::string(answer);
  std::string out(answer.substr(0, at + 2));
  for (std::size_t line = at + 2; line < headerEnd;) {
    std::size_t end = answer.find("\r\n", line);
    if (end == std::string_view::npos || end > headerEnd) end = headerEnd;
    std::string_view text = answer.substr(line, end - line);
    const std::size_t colon = text.find(':');
    std::string name(text.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (style == HeaderStyle::Lower) name[i] = static_cast<char>(std::tolower(c));
      if (style == HeaderStyle::Upper) name[i] = static_cast<char>(std::toupper(c));
      if (style == HeaderStyle::Mixed) {
        // Counts positions over the whole name, hyphen included: Content-Length becomes
        // cOnTeNt-lEnGtH.
        name[i] = static_cast<char>(i % 2 == 0 ? std::tolower(c) : std::toupper(c));
      }
    }
    if (style == HeaderStyle::NoSpace) {
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    out += name;
    if (colon != std::string_view::npos) {
      out += ':';
      out += value;
    }
    out += "\r\n";
    line = end + 2;
  }
  if (headerEnd < answer.size()) out += answer.substr(headerEnd);
  return out;
}

Script Silent() {
  // Having an answer keeps Serve away from the file server; holdOpen then puts off the close until
  // the client leaves or Stop is called.
  Script script = Answer("");
  script.delivery.holdOpen = true;
  return script;
}

Script Serve(Delivery delivery) {
  Script script;
  script.delivery = std::move(delivery);
  return script;
}

HttpTestServer::HttpTestServer(std::string address) : address_(std::move(address)) {
  listener_ = host::OpenListener(address_, 0, 64, port_);
  if (listener_ == host::kInvalidSocket) {
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::HostPort() const { return address_ + ":" + std::to_string(port_); }

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://" + HostPort() + std::string(path);
}

void HttpTestServer::AddFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  files_[path] = std::move(bytes);
}

void HttpTestServer::Enqueue(Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(std::move(script));
}

void HttpTestServer::SetDefault(Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  default_ = std::move(script);
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  for (const auto& request : requests_) {
    // Skips connections still reading, so while one is in progress the positions here can differ
    // from the order of connections.
    if (request) out.push_back(*request);
  }
  return out;
}

std::size_t HttpTestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

std::size_t HttpTestServer::BodyBytesSent() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bodySent_;
}

bool HttpTestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, bound, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [](const auto& r) { return r.has_value(); })) >=
           n;
  });
}

bool HttpTestServer::WaitForClosed(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, bound, [&] { return closed_ >= n; });
}

// Takes lock_, which is not recursive: do not call it with the lock held.
bool HttpTestServer::Stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

void HttpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without lock_, which the threads need to see stopping_ and to finish.
  if (acceptor_.joinable()) acceptor_.join();
  // No thread is started any more once the acceptor has ended.
  for (auto& connection : connections_) {
    if (connection.joinable()) connection.join();
  }
  host::CloseSocketHandle(listener_);
  listener_ = host::kInvalidSocket;
}

void HttpTestServer::AcceptLoop() {
  while (!Stopping()) {
    host::SocketReadiness ready = host::WaitForSocket(listener_, true, false, kPollMs);
    if (ready.result <= 0 || !ready.readable) continue;
    host::Socket socket = host::AcceptConnection(listener_);
    if (socket == host::kInvalidSocket) continue;
    Script script;
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The queue keeps used scripts and moves an index; the script is copied, so a later
      // SetDefault does not touch a running connection.
      script = queueNext_ < queue_.size() ? queue_[queueNext_++] : default_;
      index = requests_.size();
      // The slot must exist before the thread starts, because Serve writes to it by index.
      requests_.emplace_back();
    }
    // Needs no lock: only this thread touches connections_ until Stop has joined it.
    connections_.emplace_back([this, socket, index, script] { Serve(socket, index, script); });
  }
}

std::string HttpTestServer::FileAnswer(const std::string& request, const Script& script) const {
  std::string path;
  std::size_t sp1 = request.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  // GET /a.zip HTTP/1.1 has blanks at 3 and 10, so the path is the 6 characters from 4. A query
  // string stays part of the key.
  if (sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);

  std::optional<std::string> file;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = files_.find(path);
    if (found != files_.end()) file = found->second;
  }
  std::vector<std::string> headers{"Server: selvora-test", "Connection: close"};
  if (!file) {
    headers.push_back("Content-Length: 9");
    for (const auto& line : script.extraHeaders) headers.push_back(line);
    return Response(404, "Not Found", headers, "not found");
  }
  // A server that ignores ranges does not claim to serve them.
  if (!script.ignoreRange) headers.push_back("Accept-Ranges: bytes");
  headers.push_back("Content-Type: application/octet-stream");
  for (const auto& line : script.extraHeaders) headers.push_back(line);

  std::size_t first = 0;
  std::size_t last = 0;
  bool satisfiable = false;
  auto range = RequestHeader(request, "Range");
  if (range && !script.ignoreRange && IfRangeHolds(request, script.extraHeaders) &&
      ParseRange(*range, file->size(), first, last, satisfiable)) {
    if (!satisfiable) {
      headers.push_back("Content-Range: bytes */" + std::to_string(file->size()));
      headers.push_back("Content-Length: 0");
      return Response(416, "Range Not Satisfiable", headers);
    }
    std::size_t count = last - first + 1;
    headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                      "/" + std::to_string(file->size()));
    if (!script.omitContentLength) headers.push_back("Content-Length: " + std::to_string(count));
    return Response(206, "Partial Content", headers, std::string_view(*file).substr(first, count));
  }
  if (!script.omitContentLength)
    headers.push_back("Content-Length: " + std::to_string(file->size()));
  return Response(200, "OK", headers, *file);
}

void HttpTestServer::Serve(host::Socket socket, std::size_t index, Script script) {
  auto record = [&](std::string request) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!requests_[index]) requests_[index] = std::move(request);
    }
    changed_.notify_all();
  };
  // Every way out of Serve goes through here once. The socket is closed before closed_ goes up, so
  // WaitForClosed counts a connection only after its close; one that recorded nothing gets an
  // empty request.
  auto finish = [&](bool reset) {
    if (reset) {
      host::AbortSocketHandle(socket);
    } else {
      host::CloseSocketHandle(socket);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!requests_[index]) requests_[index] = std::string();
      ++closed_;
    }
    changed_.notify_all();
  };
  // Sleeps in short steps; false when the server stops meanwhile.
  auto pause = [&](std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
      if (Stopping()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(length, 5ms));
    }
    return !Stopping();
  };
  (void)host::SetNonBlocking(socket, true);

  std::string request;
  if (script.readRequest) {
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestLimit) {
      if (Stopping()) return finish(true);
      host::SocketReadiness ready = host::WaitForSocket(socket, true, false, kPollMs);
      if (ready.result <= 0) continue;
      int n = host::ReceiveBytes(socket, chunk, sizeof chunk);
      if (n < 0 && host::LastSocketError() == host::SocketError::kWouldBlock) continue;
      if (n <= 0) {
        record(request);
        return finish(false);
      }
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t end = request.find("\r\n\r\n");
    // Drops body bytes that came in the same chunk as the header.
    if (end != std::string::npos) request.resize(end + 4);
  }
  // Recorded before a byte goes out, so a client that has its answer already finds its request in
  // Requests().
  record(request);

  const std::string answer =
      script.before +
      Restyle(script.answer ? *script.answer : FileAnswer(request, script), script.headerStyle);
  Delivery d = script.delivery;
  // From here offsets count from the first byte sent: with 25 bytes in front, resetAt 12 becomes
  // 37.
  const std::size_t front = script.before.size();
  if (!d.fromBody) {
    for (auto& at : d.splitAt) at += front;
    if (d.closeAt) *d.closeAt += front;
    if (d.resetAt) *d.resetAt += front;
  }
  if (d.fromBody) {
    // Searched from front on, or the blank line of an interim answer would pass for the end of the
    // header.
    const std::size_t blank = answer.find("\r\n\r\n", front);
    const std::size_t body = blank == std::string::npos ? 0 : blank + 4;
    for (auto& at : d.splitAt) at += body;
    if (d.closeAt) *d.closeAt += body;
    if (d.resetAt) *d.resetAt += body;
  }
  // An end beyond the answer changes nothing here and is ignored below as well.
  std::size_t limit = answer.size();
  if (d.closeAt) limit = std::min(limit, *d.closeAt);
  if (d.resetAt) limit = std::min(limit, *d.resetAt);

  std::vector<std::size_t> bounds;  // piece starts
  for (std::size_t at : d.splitAt) {
    if (at > 0 && at < limit) bounds.push_back(at);
  }
  if (d.pieceSize > 0) {
    for (std::size_t at = d.pieceSize; at < limit; at += d.pieceSize) bounds.push_back(at);
  }
  // Each bound ends a piece: splitAt 5, pieceSize 4 and limit 10 give 4, 5, 8, 10, so pieces of 4,
  // 1, 3 and 2 bytes.
  bounds.push_back(limit);
  std::sort(bounds.begin(), bounds.end());
  // A repeated bound would cost a pieceDelay without sending a byte.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  const std::size_t blankLine = answer.find("\r\n\r\n", front);
  const std::size_t bodyStart = blankLine == std::string::npos ? answer.size() : blankLine + 4;
  if (d.firstDelay.count() > 0 && !pause(d.firstDelay)) return finish(true);
  std::size_t sent = 0;
  for (std::size_t b = 0; b < bounds.size(); ++b) {
    if (b > 0 && d.pieceDelay.count() > 0 && !pause(d.pieceDelay)) return finish(true);
    while (sent < bounds[b]) {
      if (Stopping()) return finish(true);
      host::SocketReadiness ready = host::WaitForSocket(socket, false, true, kPollMs);
      if (ready.result < 0) return finish(false);
      if (ready.result == 0) continue;
      // The cap keeps the length within int and brings the loop back to its stop check.
      const std::size_t want = std::min<std::size_t>(bounds[b] - sent, 1 << 16);
      int n = host::SendBytes(socket, answer.data() + sent, static_cast<int>(want));
      if (n < 0 && host::LastSocketError() == host::SocketError::kWouldBlock) continue;
      if (n <= 0) return finish(false);  // the client has gone
      const std::size_t end = sent + static_cast<std::size_t>(n);
      if (end > bodyStart) {
        std::lock_guard<std::mutex> hold(lock_);
        // Counts only the part past the header: 20 bytes sent from 30 with the body at 40 add 10.
        bodySent_ += end - std::max(sent, bodyStart);
      }
      sent = end;
    }
  }

  // A reset wins over a close when both are set, even where closeAt set the limit.
  if (d.resetAt && *d.resetAt <= answer.size()) return finish(true);
  if (!d.holdOpen) {
    if (d.closeAt && *d.closeAt <= answer.size()) return finish(false);
    // End of the answer: send end of stream, then wait for the client to
    // close, so that nothing it still sends turns the close into a reset.
    (void)host::ShutdownSending(socket);
  }
  const auto until = std::chrono::steady_clock::now() + kLingerBound;
  char sink[4096];
  // What arrives is thrown away. The time bound applies only to an ordinary end; a held connection
  // waits for the client or Stop.
  while (d.holdOpen || std::chrono::steady_clock::now() < until) {
    // A held connection is cut with a reset; an answer already sent in full ends in order.
    if (Stopping()) return finish(d.holdOpen);
    host::SocketReadiness ready = host::WaitForSocket(socket, true, false, kPollMs);
    if (ready.result <= 0) continue;
    int n = host::ReceiveBytes(socket, sink, sizeof sink);
    if (n < 0 && host::LastSocketError() == host::SocketError::kWouldBlock) continue;
    if (n <= 0) break;
  }
  finish(false);
}

}  // namespace testsupport
