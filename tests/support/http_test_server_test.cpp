// The test server's own promises, which the tests of the engine build on: the
// file answers with their ranges, the ends of a connection at a given byte,
// and the record of requests.
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

struct Exchange {
  std::string answer;
  host::SocketError endError = host::SocketError::kNone;  // kNone for an end of stream
};

// Sends one request on a new connection and reads until the server ends it, so it suits only
// scripts that close. Uses EXPECT, because the fatal ASSERT macros need a void function.
Exchange Send(std::uint16_t port, const std::string& request) {
  Exchange result;
  host::Socket s = host::OpenTcpSocket();
  EXPECT_EQ(host::ConnectIPv4(s, "127.0.0.1", port), 0);
  EXPECT_EQ(host::SendBytes(s, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  char chunk[4096];
  for (;;) {
    host::SocketReadiness ready = host::WaitForSocket(s, true, false, 10000);
    if (ready.result <= 0) {
      ADD_FAILURE() << "no end of the answer";
      break;
    }
    int n = host::ReceiveBytes(s, chunk, sizeof chunk);
    // Read at once, before CloseSocketHandle can change the last error.
    if (n < 0) result.endError = host::LastSocketError();
    if (n <= 0) break;
    result.answer.append(chunk, static_cast<std::size_t>(n));
  }
  host::CloseSocketHandle(s);
  return result;
}

// extra holds whole header lines, each with its CR LF; the last CR LF here is the blank line.
std::string Get(const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(HttpTestServer, ServesFilesWithRanges) {
  HttpTestServer server;
  ASSERT_NE(server.Port(), 0);
  server.AddFile("/f", "0123456789");
  struct Case {
    std::string range;
    std::string statusLine;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"", "HTTP/1.1 200 OK", "", "0123456789"},
      {"Range: bytes=2-\r\n", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 2-9/10",
       "23456789"},
      {"Range: bytes=2-4\r\n", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 2-4/10",
       "234"},
      {"range: BYTES=9-\r\n", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 9-9/10", "9"},
      {"Range: bytes=10-\r\n", "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */10",
       ""},
  };
  // The queue is empty, so each case runs the default script on a connection of its own. For a
  // file of 10 bytes, 9- is the last open range that can be served and 10- the first that cannot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string answer = Send(server.Port(), Get("/f", c.range)).answer;
    EXPECT_EQ(answer.rfind(c.statusLine + "\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
    if (!c.contentRange.empty()) {
      EXPECT_NE(answer.find(c.contentRange + "\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(Body(answer), c.body);
  }
  EXPECT_EQ(Send(server.Port(), Get("/missing")).answer.rfind("HTTP/1.1 404 ", 0), 0u);

  Script ignoring = Serve();
  ignoring.ignoreRange = true;
  ignoring.omitContentLength = true;
  server.Enqueue(ignoring);
  const std::string whole = Send(server.Port(), Get("/f", "Range: bytes=2-\r\n")).answer;
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // With no length given, the end of the connection is what marks the end of the body.
  EXPECT_EQ(whole.find("Content-Length"), std::string::npos);
  EXPECT_EQ(Body(whole), "0123456789");
}

TEST(HttpTestServer, EndsConnectionsAtTheScriptedByte) {
  HttpTestServer server;
  const std::string answer = Response(200, "OK", {"Content-Length: 10"}, "0123456789");
  Delivery close;
  // The answer is 49 bytes, 39 of them header, so the cut falls at 45, after six body bytes;
  // pieces of 7 end at 7, 14 and so on to 42, then 45.
  close.closeAt = answer.size() - 4;
  close.pieceSize = 7;
  server.Enqueue(Answer(answer, close));
  Exchange closed = Send(server.Port(), Get("/"));
  EXPECT_EQ(closed.answer, answer.substr(0, answer.size() - 4));
  EXPECT_EQ(closed.endError, host::SocketError::kNone);

  Delivery reset;
  reset.resetAt = 12;
  server.Enqueue(Answer(answer, reset));
  Exchange broken = Send(server.Port(), Get("/"));
  // A reset may throw away bytes that the client has not read yet, so how many of the 12 arrive is
  // open; they must still be a prefix of the answer.
  EXPECT_LE(broken.answer.size(), 12u);
  EXPECT_EQ(broken.answer, answer.substr(0, broken.answer.size()));
  EXPECT_EQ(broken.endError, host::SocketError::kConnectionReset);

  // Counted from the body of a file answer.
  server.AddFile("/f", "0123456789");
  Delivery midBody;
  midBody.fromBody = true;
  midBody.closeAt = 4;
  server.Enqueue(Serve(midBody));
  Exchange file = Send(server.Port(), Get("/f", "Range: bytes=3-\r\n"));
  // The header still promises the 7 bytes from 3 to 9, as the cut is made in delivery and not in
  // FileAnswer; 4 of them arrive.
  EXPECT_NE(file.answer.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(Body(file.answer), "3456");
  EXPECT_EQ(file.endError, host::SocketError::kNone);
}

TEST(HttpTestServer, RecordsEachRequestByteForByte) {
  HttpTestServer server;
  server.Enqueue(Redirect(302, "/b", "k=v; path=/"));
  // The doubled and trailing blanks would show if the server trimmed or rebuilt the line for its
  // record.
  const std::string first = Get("/a", "X-Odd:  spaced \r\n");
  const std::string redirect = Send(server.Port(), first).answer;
  EXPECT_NE(redirect.find("Location: /b\r\n"), std::string::npos);
  EXPECT_NE(redirect.find("Set-Cookie: k=v; path=/\r\n"), std::string::npos);
  Send(server.Port(), Get("/b"));
  ASSERT_TRUE(server.WaitForRequests(2));
  // No file is added, so /b gets a 404; it is recorded like any other request. The order is fixed
  // because the first exchange ends before the second connects.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{first, Get("/b")}));
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace testsupport
