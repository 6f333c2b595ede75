// The probe and segment opens against the project's test server and a real
// nginx: the request bytes, the status texts in order, the results, and the
// body bytes handed over.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/downlib/http/http_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_fixture.h"

namespace downlib::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::Delivery;
using testsupport::HttpTestServer;
using testsupport::Redirect;
using testsupport::Response;
using testsupport::Script;

// Both request forms compared below, the plain one and the proxy one, contain this line, so a
// changed byte here fails nearly every whole-request comparison.
constexpr std::string_view kAgent =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
// The blank line that ends the header is part of this constant, so an optional header must go in
// front of it. The proxy form does not use it.
constexpr std::string_view kTail =
    "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

// Ten-byte blocks that name their own offset ("000000120\n" at byte 120), so
// that a wrong range shows at a glance.
std::string Labelled(std::size_t size) {
  std::string out;
  char block[32];
  // Blocks are written whole until the size is reached and the surplus is cut afterwards: for 25
  // bytes the loop writes blocks 0, 10 and 20, which is 30 bytes, and the resize drops the last
  // five. Nine digits and a newline make exactly ten bytes as long as offsets stay below
  // 1000000000, and size 0 gives an empty string.
  for (std::size_t at = 0; at < size; at += 10) {
    std::snprintf(block, sizeof block, "%09zu\n", at);
    out += block;
  }
  out.resize(size);
  return out;
}

// Builds the exact bytes expected on the wire, so the order of the lines counts as much as their
// text. An extra header has to bring its own CRLF, since it is pasted between the agent line and
// the tail. The referer is passed in rather than derived from the target: for /dl/old.zip the
// tests expect the origin plus "/dl", for /x.zip the bare origin.
std::string PlainRequest(const std::string& target, const std::string& host,
                         const std::string& referer, std::string_view extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nReferer: " + referer +
         "\r\n" + std::string(kAgent) + std::string(extra) + std::string(kTail);
}

class HttpOpen : public OpenFixture {
 protected:
  // A fatal assertion returns from the function it stands in and does not compile in a
  // constructor, hence EXPECT here where the tests themselves use ASSERT.
  HttpOpen() { EXPECT_NE(server.Port(), 0); }
  std::string Port() const { return std::to_string(server.Port()); }
  // Reading takes the posted texts away: tests that probe several times call this after each open
  // and get the errors of that open alone. Keep the result in a variable when it is needed twice.
  std::vector<std::string> Errors() { return TextsOfKind(MessageKind::Error); }

  HttpTestServer server;
};

// The plain case that the other tests vary: one connection, one request and five posted texts in a
// fixed order, namely resolving, connecting, connected, the request sent and the header received.
TEST_F(HttpOpen, ProbeOfADottedHostWithPort) {
  const std::string file = Labelled(10000);
  server.AddFile("/svvideo.zip", file);
  UseUrl(server.Url("/svvideo.zip"));

  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(task.totalSize.load(), 10000);
  EXPECT_EQ(task.sizeUnusable.load(), 0);
  EXPECT_EQ(task.connectAddress, "127.0.0.1");
  EXPECT_EQ(task.connectPort, server.Port());
  EXPECT_EQ(ProbedResponse().status, 200);
  EXPECT_EQ(ProbedResponse().contentLength, 10000);
  // How many body bytes come in along with the header depends on timing, so the test compares a
  // prefix of whatever length was handed over and does not demand the whole file.
  EXPECT_EQ(Body(), file.substr(0, Body().size()));

  const std::string request =
      PlainRequest("/svvideo.zip", server.HostPort(), "http://" + server.HostPort());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], request);

  auto texts = Texts();
  ASSERT_EQ(texts.size(), 5u);
  // The resolving text is expected even for a dotted address, ahead of the connecting text.
  EXPECT_EQ(texts[0], (PostedText{0, "正在解析域名 [127.0.0.1]"}));
  EXPECT_EQ(texts[1], (PostedText{0, "正在连接 [127.0.0.1:" + Port() + "]"}));
  EXPECT_EQ(texts[2], (PostedText{0, "连接 [127.0.0.1:" + Port() + "]成功"}));
  EXPECT_EQ(texts[3], (PostedText{1, request}));
  EXPECT_EQ(texts[4].kind, 2);
  // The received text is the header alone: it starts with the status line and ends with the blank
  // line, with no body bytes behind it.
  EXPECT_EQ(texts[4].text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(texts[4].text.substr(texts[4].text.size() - 4), "\r\n\r\n");
}

TEST_F(HttpOpen, HeaderArrivingInPiecesIsAssembled) {
  const std::string answer = Response(200, "OK", {"Content-Length: 6", "Server: pieces"}, "abcdef");
  Delivery pieces;
  // Cuts at 3 and 12 fall inside the 17-byte status line, so not even that arrives in one read.
  // The last cut leaves "def" for a final piece, which means the end of the header travels
  // together with "abc".
  pieces.splitAt = {3, 12, 20, 40, answer.size() - 3};
  pieces.pieceDelay = 20ms;
  server.Enqueue(Answer(answer, pieces));
  UseUrl(server.Url("/a"));

  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(task.totalSize.load(), 6);
  EXPECT_EQ(ProbedResponse().server, "pieces");
  // The header completes with a piece that also brings body bytes (the rest
  // may follow in the same read if the reader was slow).
  EXPECT_GE(Body().size(), 3u);
  EXPECT_EQ(Body(), std::string("abcdef").substr(0, Body().size()));
  // Although the header came in several pieces, it is posted once and complete. The expected text
  // is the answer without its six body bytes.
  auto received = TextsOfKind(MessageKind::Received);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], answer.substr(0, answer.size() - 6));
}

// Runs one probe for each kind of answer and checks the result, the last error text and, on
// success, the size kept in the task. The table is the place to add another answer; the loop below
// gives each row fresh task values.
TEST_F(HttpOpen, ProbeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    OpenResult result;
    // No value means that the probe must post no error at all, which is stricter than not checking
    // the errors.
    std::optional<std::string> lastError;
    // A success without a usable length is expected as -1; that holds for a missing
    // Content-Length, for chunked coding and for a 206, whose Content-Range total is not taken
    // over. The 2147483648 row is one more than a signed 32-bit number can hold and must arrive
    // unchanged.
    std::int64_t totalSize;  // checked for Success
    // Set to 1 in a single row: 18446744073709551616 is 2 to the power of 64, one more than 64
    // bits can hold. That probe still succeeds, with size 0 and this mark telling it apart from a
    // file that is really empty.
    std::int32_t sizeUnusable = 0;
  } cases[] = {
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", OpenResult::Success,
       std::nullopt, 3},
      {"no Content-Length", Response(200, "OK", {"Server: s"}, "abc"), OpenResult::Success,
       std::nullopt, -1},
      {"206 to a probe", Response(206, "Partial", {"Content-Range: bytes 0-2/3"}, "abc"),
       OpenResult::Success, std::nullopt, -1},
      {"length beyond 32 bits", Response(200, "OK", {"Content-Length: 2147483648"}),
       OpenResult::Success, std::nullopt, 2147483648},
      {"length beyond 64 bits", Response(200, "OK", {"Content-Length: 18446744073709551616"}),
       OpenResult::Success, std::nullopt, 0, 1},
      {"negative length", Response(200, "OK", {"Content-Length: -5"}), OpenResult::Refused,
       "HTTP返回头部的文件长度格式错误", 0},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc",
       OpenResult::Refused, "HTTP返回的状态行格式错误", 0},
      {"a coding beside chunked",
       Response(200, "OK", {"Transfer-Encoding: chunked, gzip"}, "3\r\nabc\r\n"),
       OpenResult::Refused, "暂时不支持的传输编码 [chunked, gzip]", 0},
      {"HTTP/2 is never recognised", "HTTP/2 200\r\ncontent-length: 3\r\n\r\nabc",
       OpenResult::Retry, "有错误发生", 0},
      {"header over 64 KiB", Response(200, "OK", {"X-Big: " + std::string(65536, 'b')}),
       OpenResult::Refused, "HTTP返回头部信息过长", 0},
      {"chunked wins over Content-Length",
       Response(200, "OK", {"Content-Length: 3", "Transfer-Encoding: chunked"}, "3\r\nabc\r\n"),
       OpenResult::Success, std::nullopt, -1},
      {"differing Content-Length values",
       Response(200, "OK", {"Content-Length: 3", "Content-Length: 4"}, "abc"), OpenResult::Refused,
       "HTTP返回头部的文件长度不一致", 0},
      {"101 is a final answer", Response(101, "Switching Protocols", {}), OpenResult::Refused,
       "暂时不支持的返回, 返回号[101]", 0},
      {"404 with a Location", Response(404, "Not Found", {"Location: /elsewhere"}),
       OpenResult::Refused, "出现错误", 0},
      {"403", Response(403, "Forbidden", {}), OpenResult::Refused, "出现错误", 0},
      {"500", Response(500, "Internal", {}), OpenResult::Refused, "暂时不支持的返回, 返回号[500]",
       0},
      {"301 without Location", Response(301, "Moved", {"Content-Length: 0"}), OpenResult::Refused,
       "获得重定向信息错误", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(Answer(c.answer));
    UseUrl(server.Url("/file.zip"));
    // A value that no row expects, so that a -1, 0 or 3 found after a success was written by this
    // probe and is not left from the row before.
    task.totalSize.store(12345);
    task.sizeUnusable.store(0);
    EXPECT_EQ(Probe(), c.result);
    auto errors = Errors();
    if (c.lastError) {
      ASSERT_FALSE(errors.empty());
      // The last text is compared, not the whole list, so a row stays valid if the open posts
      // something else before it gives up.
      EXPECT_EQ(errors.back(), *c.lastError);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    if (c.result == OpenResult::Success) {
      EXPECT_EQ(task.totalSize.load(), c.totalSize);
      EXPECT_EQ(task.sizeUnusable.load(), c.sizeUnusable);
    }
  }
}

// A save path ending in a slash names a folder and takes the file name from the answer. The
// directory part the server sends is dropped: "x/my file.zip" becomes "/downloads/my file.zip".
// From then on the path names a file, so the second answer's other.zip changes nothing.
TEST_F(HttpOpen, ServerFileNameCompletesAFolderSavePathOnce) {
  auto named = [](const char* disposition) {
    return Answer(Response(200, "OK", {"Content-Length: 0", disposition}));
  };
  server.Enqueue(named("Content-Disposition: attachment; filename=\"x/my file.zip\""));
  server.Enqueue(named("Content-Disposition: attachment; filename=other.zip"));
  UseUrl(server.Url("/get?id=1"));
  task.savePath = "/downloads/";
  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(task.savePath, "/downloads/my file.zip");
  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(task.savePath, "/downloads/my file.zip");  // names a file now
}

TEST_F(HttpOpen, RedirectChainCarriesTheCookieAndHidesItsValue) {
  const std::string file = Labelled(3000);
  server.AddFile("/x.zip", file);
  const std::string other = "localhost:" + Port();
  server.Enqueue(Redirect(302, "http://" + other + "/dl/old.zip"));
  // A relative Location together with a cookie: it is answered to /dl/old.zip, so "next.zip" has
  // to become /dl/next.zip, and the cookie belongs to the localhost name that set it.
  server.Enqueue(Redirect(301, "next.zip", "sid=s3cret; path=/"));
  server.Enqueue(Redirect(302, "/x.zip"));
  UseUrl(server.Url("/start.zip"));

  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(task.totalSize.load(), 3000);
  EXPECT_EQ(Body(), file.substr(0, Body().size()));
  EXPECT_EQ(task.http.host, other);
  EXPECT_EQ(task.http.target, "/x.zip");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0],
            PlainRequest("/start.zip", server.HostPort(), "http://" + server.HostPort()));
  const std::string cookie = "Cookie: sid=s3cret\r\n";
  // No cookie yet: it is set by the answer to this very request and first goes out with the next
  // one. Its path attribute is not sent back, just the name and the value.
  EXPECT_EQ(requests[1], PlainRequest("/dl/old.zip", other, "http://" + other + "/dl"));
  // The target was joined to the old directory, while the Referer expected after a relative
  // Location is the bare origin, without "/dl".
  EXPECT_EQ(requests[2], PlainRequest("/dl/next.zip", other, "http://" + other, cookie));
  EXPECT_EQ(requests[3], PlainRequest("/x.zip", other, "http://" + other, cookie));

  auto texts = Texts();
  std::vector<std::string> redirects;
  for (const auto& t : texts) {
    // The value must not show in a text of any kind, neither in the received header that sets it
    // nor in the sent headers that carry it. Both are still posted, with *** in its place, as the
    // searches further down check.
    EXPECT_EQ(t.text.find("s3cret"), std::string::npos) << t.text;
    // Redirect notices are posted as errors even when the probe succeeds in the end. A test that
    // follows redirects therefore cannot expect an empty error list.
    if (t.text.rfind("重定向到 [", 0) == 0) {
      EXPECT_EQ(t.kind, MessageKind::Error);
      redirects.push_back(t.text);
    }
  }
  // The notice repeats the Location as the server wrote it, so the second one reads "next.zip" and
  // not the joined address.
  EXPECT_EQ(redirects, (std::vector<std::string>{"重定向到 [http://" + other + "/dl/old.zip]",
                                                 "重定向到 [next.zip]", "重定向到 [/x.zip]"}));
  EXPECT_NE(std::find(texts.begin(), texts.end(), PostedText{0, "正在解析域名 [localhost]"}),
            texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const PostedText& t) {
                           return t.kind == 1 &&
                                  t.text.find("Cookie: ***\r\n") != std::string::npos;
                         }),
            texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const PostedText& t) {
                           return t.kind == 2 &&
                                  t.text.find("Set-Cookie: ***\r\n") != std::string::npos;
                         }),
            texts.end());

  // The segment open asks the redirected server for the last target, without
  // the cookie line, and drops it from the settings.
  ASSERT_TRUE(task.segments.Make(3000, 1));
  ASSERT_EQ(SegmentOpen(), OpenResult::Success);
  EXPECT_EQ(task.http.extraHeader, std::nullopt);
  EXPECT_EQ(server.Requests().back(),
            PlainRequest("/x.zip", other, "http://" + other, "Range: bytes=0-\r\n"));
}

// A cookie goes back only to the host and port that set it: not to another
// address, not to another port of the same address, but again to its own.
TEST_F(HttpOpen, CookiesStayWithTheHostAndPortThatSetThem) {
  HttpTestServer other("127.0.0.2");
  HttpTestServer otherPort;
  ASSERT_NE(other.Port(), 0);
  ASSERT_NE(otherPort.Port(), 0);
  // The chain leaves the first server and comes back to it: /start sets a=1, the other address
  // sets b=2, the other port redirects to /back, and /back leads to /final. Queued answers are
  // used up in order before the added file is served.
  server.Enqueue(Redirect(302, other.Url("/b"), "a=1; path=/"));
  other.Enqueue(Redirect(302, otherPort.Url("/c"), "b=2"));
  otherPort.Enqueue(Redirect(302, server.Url("/back")));
  server.Enqueue(Redirect(302, "/final"));
  server.AddFile("/final", "done");
  UseUrl(server.Url("/start"));

  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(Body(), "done");
  const auto first = server.Requests();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(other.Requests().size(), 1u);
  ASSERT_EQ(otherPort.Requests().size(), 1u);
  EXPECT_EQ(first[0].find("Cookie:"), std::string::npos);
  EXPECT_EQ(other.Requests()[0].find("Cookie:"), std::string::npos);
  EXPECT_EQ(otherPort.Requests()[0].find("Cookie:"), std::string::npos);
  // The cookie a=1 survived two hops to foreign origins where it was held back. The b=2 of the
  // other address must not appear here, which the comparison of the whole request proves.
  EXPECT_EQ(first[1], PlainRequest("/back", server.HostPort(), "http://" + server.HostPort(),
                                   "Cookie: a=1\r\n"));
  EXPECT_EQ(first[2], PlainRequest("/final", server.HostPort(), "http://" + server.HostPort(),
                                   "Cookie: a=1\r\n"));
}

// The host of an authority is what follows its last "@": user information
// never chooses the server, the port or the Host line.
TEST_F(HttpOpen, UserInformationNeverNamesTheServer) {
  HttpTestServer target("127.0.0.2");
  ASSERT_NE(target.Port(), 0);
  target.AddFile("/g.bin", "good");
  // Written like a host with a port, and it is the real address of the first server. A parser that
  // stopped at the first colon or the first "@" would connect there, and the connection count
  // below would show it.
  const std::string decoy = "127.0.0.1:" + Port();

  // in a Location
  server.Enqueue(Redirect(302, "http://" + decoy + "@" + target.HostPort() + "/g.bin"));
  UseUrl(server.Url("/start"));
  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(Body(), "good");
  // The one connection is the request for /start. A second one would mean that the user
  // information had been taken for the server.
  EXPECT_EQ(server.ConnectionCount(), 1u);
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_NE(target.Requests()[0].find("\r\nHost: " + target.HostPort() + "\r\n"),
            std::string::npos);
  EXPECT_EQ(task.connectAddress, "127.0.0.2");
  EXPECT_EQ(task.connectPort, target.Port());
  (void)Texts();

  // in the task's own URL, with a password and no port after the host
  UseUrl("http://" + decoy + ":pw@" + target.HostPort() + "/g.bin");
  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(Body(), "good");
  ASSERT_EQ(target.Requests().size(), 2u);
  EXPECT_NE(target.Requests()[1].find("\r\nHost: " + target.HostPort() + "\r\n"),
            std::string::npos);
  auto texts = Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), PostedText{0, "正在解析域名 [127.0.0.2]"}),
            texts.end());
}

// A Location of "//host/path" is a network-path reference: the host it names
// is asked, under the same scheme, with the rules of any other origin (no
// cookie and no credentials of the first one go there).
TEST_F(HttpOpen, ANetworkPathLocationNamesAnotherHost) {
  HttpTestServer other("127.0.0.2");
  ASSERT_NE(other.Port(), 0);
  other.AddFile("/g.bin", "good");
  server.Enqueue(Redirect(302, "//" + other.HostPort() + "/g.bin", "a=1"));
  // Credentials are put in the URL so that the first request carries an Authorization line. Its
  // absence at the second host then proves something, as does the absence of the cookie set by the
  // redirect.
  UseUrl("http://user:pw@" + server.HostPort() + "/start");
  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(Body(), "good");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("\r\nAuthorization: Basic "), std::string::npos);
  ASSERT_EQ(other.Requests().size(), 1u);
  const std::string asked = other.Requests()[0];
  EXPECT_EQ(asked.rfind("GET /g.bin HTTP/1.1\r\nHost: " + other.HostPort() + "\r\n", 0), 0u)
      << asked;
  EXPECT_EQ(asked.find("Cookie:"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Authorization:"), std::string::npos) << asked;
  EXPECT_EQ(task.connectAddress, "127.0.0.2");
}

TEST_F(HttpOpen, RedirectLoopEndsAtTheBound) {
  // The default answer serves each request that has no queued one, so this path leads back to
  // itself without end.
  server.SetDefault(Redirect(302, "/loop.zip"));
  UseUrl(server.Url("/loop.zip"));
  EXPECT_EQ(Probe(), OpenResult::Refused);
  auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "重定向次数过多");
  // With a limit of n the probe sends n + 1 requests: the first one and one for each redirect it
  // follows. The answer to the last request is not announced as a redirect any more; it ends the
  // probe with the error above.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "重定向到 [/loop.zip]"), kRedirectLimit);
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kRedirectLimit) + 1);
}

// Counts the entries of the process's own descriptor directory. Listing that directory needs a
// descriptor too, but this happens in each call, so it cancels out when two counts are compared.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Built on the plain fixture and not on HttpOpen, because the server has to start and end between
// the two counts; a server living as long as the fixture could change its own descriptors in the
// meantime.
TEST_F(OpenFixture, RedirectsLeaveNoSocketBehind) {
  const std::size_t before = OpenDescriptors();
  {
    HttpTestServer server;
    server.AddFile("/end.zip", "end");
    for (int i = 0; i < 5; ++i) server.Enqueue(Redirect(302, "/r" + std::to_string(i)));
    server.Enqueue(Redirect(302, "/end.zip"));
    UseUrl(server.Url("/start.zip"));
    ASSERT_EQ(Probe(), OpenResult::Success);
    EXPECT_EQ(Body(), "end");
    // A successful probe leaves its connection open for the body, so the test closes it before
    // counting. The field is then reset because the number of a closed descriptor may be given out
    // again by the system.
    CloseSocket(worker.connection);
    worker.connection = kNoSocket;
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(HttpOpen, RedirectsThatCannotBeFollowed) {
  // One example for each reason: another scheme, no path after the host, user information with an
  // empty host, a blank inside the host, and an IPv6 bracket that is never closed.
  for (const char* location : {"ftp://127.0.0.1/a.zip", "http://no-path.test", "http://user@/a.zip",
                               "http://bad host/a.zip", "http://[::1/a.zip"}) {
    SCOPED_TRACE(location);
    server.Enqueue(Redirect(302, location));
    UseUrl(server.Url("/a.zip"));
    EXPECT_EQ(Probe(), OpenResult::Refused);
    auto errors = Errors();
    // The Location is announced before it is examined, so a refused redirect gives two texts, the
    // notice and the reason.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string("重定向到 [") + location + "]");
    EXPECT_EQ(errors[1], "COOKIE过长或获得重定向信息错误或不支持的协议");
    // The target in the settings is still the one that was asked: a Location that is refused must
    // not leave half of itself behind.
    EXPECT_EQ(task.http.target, "/a.zip");
  }
}

// Through a proxy the request line carries the whole URL, and the header has neither Accept nor
// Referer nor the usual tail, so PlainRequest does not fit and the bytes are spelled out. The test
// server plays the proxy and knows the file under its full, escaped URL.
TEST_F(HttpOpen, ProxyWithPortGetsTheProxyForm) {
  const std::string url = "http://example.test/dl/a b.zip";
  server.AddFile("http://example.test/dl/a%20b.zip", "proxied");
  UseUrl(url, server.HostPort());

  ASSERT_EQ(Probe(), OpenResult::Success);
  EXPECT_EQ(Body(), "proxied");
  EXPECT_EQ(server.Requests().at(0),
            "GET http://example.test/dl/a%20b.zip HTTP/1.1\r\nHost: example.test\r\n" +
                std::string(kAgent) + "Proxy-Connection: Keep-Alive\r\n\r\n");
  auto texts = Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      PostedText{0, "正在连接代理服务器 [127.0.0.1:" + Port() + "]"}),
            texts.end());
}

// A URL as people type it (spaces, UTF-8) and a Location with raw bytes:
// the request line and the Referer carry them escaped, escapes already
// there as they were.
TEST_F(HttpOpen, TypedUrlsAndRawLocationsGoOutEscaped) {
  // The two bytes C3 BC are one UTF-8 letter and go out as %C3%BC. The blank becomes %20 and the
  // braces %7B and %7D, which is the name the file is served under on the next line.
  server.Enqueue(Redirect(302, "/dl/\xc3\xbc x{1}.bin"));
  server.AddFile("/dl/%C3%BC%20x%7B1%7D.bin", "moved");
  UseUrl(server.Url("/sp ace/\xc3\xbc\xe2\x82\xac 100%25.bin"));

  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body(), "moved");
  const std::string origin = "http://" + server.HostPort();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The typed "100%25" must stay as it is. Escaping its percent sign again would send "100%2525"
  // and ask for a different file. The Referer holds the same escaped directory.
  EXPECT_EQ(requests[0], PlainRequest("/sp%20ace/%C3%BC%E2%82%AC%20100%25.bin", server.HostPort(),
                                      origin + "/sp%20ace"));
  EXPECT_EQ(requests[1],
            PlainRequest("/dl/%C3%BC%20x%7B1%7D.bin", server.HostPort(), origin + "/dl"));
}

TEST_F(HttpOpen, ProxyWithoutPortIsResolvedAndUsesPort80) {
  UseUrl("http://example.test/a.zip", std::string("localhost"));
  // Something may or may not listen on port 80 here, so the wait is kept short and the result is
  // ignored; the texts and the port in the task are what counts.
  connectTimeout = 50;
  (void)Probe();  // whatever port 80 of this machine says
  auto texts = Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], (PostedText{0, "正在代理服务器解析域名 [localhost]"}));
  EXPECT_EQ(texts[1], (PostedText{0, "正在连接代理服务器 [127.0.0.1:80]"}));
  EXPECT_EQ(task.connectPort, 80);
}

TEST_F(HttpOpen, NetworkFailuresAreRetried) {
  // A refused connection, a name that cannot be resolved and a connection that times out each give
  // Retry, but each with its own text. The first and the last differ just in the final word,
  // failed against timed out.
  UseUrl("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/a.zip");
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(
      Errors(),
      (std::vector<std::string>{"连接 [127.0.0.1:" + std::to_string(task.connectPort) + "]失败"}));

  // A label longer than 63 characters fails before any query leaves the machine.
  const std::string unknown = std::string(70, 'a') + ".invalid";
  UseUrl("http://" + unknown + ":81/a.zip");
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"解析域名 [" + unknown + "]出错"}));

  UnansweringPort silent;
  UseUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.zip");
  connectTimeout = 30;
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"连接 [127.0.0.1:" + std::to_string(silent.Port()) +
                                                "]超时"}));
}

TEST_F(HttpOpen, ReceiveTimeOutDuringTheHeader) {
  // The server takes the request and then sends nothing, so the connect succeeds and the time runs
  // out while waiting for the header.
  server.Enqueue(testsupport::Silent());
  UseUrl(server.Url("/a.zip"));
  receiveTimeout = 100;
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"接收数据超时"}));

  // A negative setting is no time at all, not an invalid bound.
  server.Enqueue(testsupport::Silent());
  receiveTimeout = -1;
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"接收数据超时"}));
}

TEST_F(HttpOpen, ResetDuringTheHeader) {
  Delivery reset;
  // Ten bytes end within the status line, after "HTTP/1.1 2", so the connection is reset before
  // there is any complete header to judge. The expected text is the familiar wording of Windows
  // for a reset connection.
  reset.resetAt = 10;
  server.Enqueue(Answer(Response(200, "OK", {"Content-Length: 5"}, "abcde"), reset));
  UseUrl(server.Url("/a.zip"));
  EXPECT_EQ(Probe(), OpenResult::Retry);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"远程主机强迫关闭了一个现有的连接。"}));
}

TEST_F(HttpOpen, StopDuringConnectEndsSilently) {
  UnansweringPort silent;
  UseUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.zip");
  // Far longer than a test run may take, so the probe can end in time only because of the stop,
  // and a time-out cannot be mistaken for it.
  connectTimeout = 600000;
  for (bool byTask : {true, false}) {
    SCOPED_TRACE(byTask ? "task stopping" : "worker run flag");
    // Both flags are put back because each round leaves one of them in its stopping position. The
    // task stops when its flag turns nonzero, the worker when its flag turns zero, and either one
    // alone has to end the connect.
    task.stopping.store(0);
    worker.runFlag.store(1);
    std::thread stopper([&] {
      // The pause lets the probe get into the connect before the flag changes.
      std::this_thread::sleep_for(50ms);
      if (byTask) {
        task.stopping.store(1);
      } else {
        worker.runFlag.store(0);
      }
    });
    EXPECT_EQ(Probe(), OpenResult::Retry);
    stopper.join();
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(HttpOpen, StopDuringTheHeaderReadEndsSilently) {
  server.Enqueue(testsupport::Silent());
  UseUrl(server.Url("/a.zip"));
  receiveTimeout = 600000;
  std::thread stopper([&] {
    // Waiting until the server has the request puts the stop behind the connect, into the wait for
    // the header. A fixed pause could not guarantee that.
    server.WaitForRequests(1);
    worker.runFlag.store(0);
  });
  EXPECT_EQ(Probe(), OpenResult::Retry);
  stopper.join();
  EXPECT_TRUE(Errors().empty());
}

TEST_F(HttpOpen, LongSignedUrlIsSentAndAnOverlongRequestIsNot) {
  // A signed URL of about 2000 characters goes out whole.
  const std::string signedPath =
      "/dl/a.zip?X-Expires=3600&X-Signature=" + std::string(1950, 's') + "&X-Key=k";
  server.AddFile(signedPath, "signed");
  UseUrl(server.Url(signedPath));
  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body(), "signed");
  EXPECT_EQ(server.Requests().back().rfind("GET " + signedPath + " HTTP/1.1\r\n", 0), 0u);

  // Spaces are escaped before the limit is applied, and a target that grows
  // past it is refused, never cut.
  for (const std::string& path : {"/" + std::string(8200, 'a'), "/" + std::string(2800, ' ')}) {
    SCOPED_TRACE(path.size());
    Texts();
    UseUrl(server.Url(path));
    EXPECT_EQ(Probe(), OpenResult::Refused);
    std::vector<PostedText> errorsAndSent;
    for (auto& t : Texts()) {
      if (t.kind == MessageKind::Error || t.kind == MessageKind::Sent) errorsAndSent.push_back(t);
    }
    // The error must be the sole text of these two kinds; a sent text beside it would mean that a
    // shortened request had gone out.
    EXPECT_EQ(errorsAndSent, (std::vector<PostedText>{{MessageKind::Error, "请求头过长"}}));
  }
  // The refused probes connected and sent nothing; the server records such a
  // connection as an empty request once it has seen it close.
  const auto requests = server.Requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.empty(); }), 1);
}

TEST_F(HttpOpen, HeaderNamesInAnyCaseAndWithoutBlanks) {
  using testsupport::HeaderStyle;
  struct Case {
    const char* name;
    HeaderStyle style;
  } cases[] = {
      {"lower case", HeaderStyle::Lower},
      {"upper case", HeaderStyle::Upper},
      {"mixed case", HeaderStyle::Mixed},
      {"no blank after the colon", HeaderStyle::NoSpace},
  };
  const std::string file = Labelled(30000);
  server.AddFile("/dl/a.zip", file);
  // Two segments of 15000 bytes each, so segment 1 has to deliver the file from byte 15000.
  ASSERT_TRUE(task.segments.Make(30000, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Texts();
    // Each round needs three answers in this order: a redirect with a cookie, the file with a name
    // for the save path, and the range for the segment open. Between them they cover the headers
    // the client reads, all in the style of the round.
    Script redirect = Redirect(302, "/dl/a.zip", "sid=7; path=/");
    redirect.headerStyle = c.style;
    Script named = testsupport::Serve();
    named.extraHeaders = {"Content-Disposition: attachment; filename=\"b c.zip\""};
    named.headerStyle = c.style;
    Script ranged = testsupport::Serve();
    ranged.headerStyle = c.style;
    server.Enqueue(redirect);
    server.Enqueue(named);
    server.Enqueue(ranged);
    UseUrl(server.Url("/start"));
    // Given anew in each round, since the round before has completed it to a file name and a
    // server name no longer counts after that.
    task.savePath = "/downloads/";
    // The server keeps the requests of earlier rounds and of the segment opens, so the two
    // requests of this probe are counted from here.
    const std::size_t before = server.Requests().size();

    ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
    EXPECT_EQ(task.totalSize.load(), 30000);         // Content-Length
    EXPECT_EQ(task.http.target, "/dl/a.zip");        // Location
    EXPECT_EQ(task.savePath, "/downloads/b c.zip");  // Content-Disposition
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_NE(requests.back().find("\r\nCookie: sid=7\r\n"), std::string::npos);  // Set-Cookie
    // The header is shown as it came.
    auto received = TextsOfKind(MessageKind::Received);
    ASSERT_EQ(received.size(), 2u);
    // Applying the style to a text that already has it changes nothing. Equality therefore shows
    // that the header was posted without its names being rewritten.
    EXPECT_EQ(received[1], testsupport::Restyle(received[1], c.style));
    EXPECT_NE(received[0].find("***"), std::string::npos);  // the cookie is still hidden

    worker.segmentIndex.store(1);
    ASSERT_EQ(SegmentOpen(), OpenResult::Success)
        << ::testing::PrintToString(Texts());  // Content-Range
    EXPECT_EQ(Body(), file.substr(15000, Body().size()));
  }
}

TEST_F(HttpOpen, EveryRedirectCodeIsFollowedWithAGet) {
  server.AddFile("/end.zip", "the end");
  const int codes[] = {301, 302, 303, 307, 308};
  for (int i = 0; i < 5; ++i) {
    // The answer with number i leads to /r(i+1), and the fifth one to the file, so /r0 is answered
    // with 301, /r1 with 302 and so on up to /r4 with 308.
    server.Enqueue(Redirect(codes[i], i == 4 ? "/end.zip" : "/r" + std::to_string(i + 1)));
  }
  UseUrl(server.Url("/r0"));
  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body(), "the end");
  EXPECT_EQ(ProbedResponse().status, 200);
  auto requests = server.Requests();
  // Five redirects and the file itself. The comparison in the loop also shows that no code alters
  // the method or adds a header.
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string target = i == 5 ? "/end.zip" : "/r" + std::to_string(i);
    EXPECT_EQ(requests[i], PlainRequest(target, server.HostPort(), "http://" + server.HostPort()));
  }
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"重定向到 [/r1]", "重定向到 [/r2]", "重定向到 [/r3]",
                                      "重定向到 [/r4]", "重定向到 [/end.zip]"}));

  // The bound counts every code alike; a segment open still follows none.
  server.SetDefault(Redirect(307, "/loop"));
  UseUrl(server.Url("/loop"));
  EXPECT_EQ(Probe(), OpenResult::Refused);
  EXPECT_EQ(Errors().back(), "重定向次数过多");
  ASSERT_TRUE(task.segments.Make(100, 1));
  worker.segmentIndex.store(0);
  // For a segment open a redirect is an unsupported answer. There is a single error with the code
  // in it, and no redirect notice in front of it.
  for (int code : {303, 307, 308}) {
    server.Enqueue(Redirect(code, "/x"));
    EXPECT_EQ(SegmentOpen(), OpenResult::Refused);
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"暂时不支持的返回, 返回号[" + std::to_string(code) + "]"}));
  }
}

TEST_F(HttpOpen, InterimAnswersBeforeTheFinalOneAreSkipped) {
  const std::string file = Labelled(5000);
  server.AddFile("/a.zip", file);
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  Delivery pieces;
  // The 100 answer is 25 bytes long, which is no multiple of seven, so with this cutting the
  // header ends do not line up with the pieces. The first delivery of the loop is the default one.
  pieces.pieceSize = 7;
  for (const Delivery& delivery : {Delivery{}, pieces}) {
    SCOPED_TRACE(delivery.pieceSize);
    Script script = testsupport::Serve(delivery);
    script.before = interim;
    server.Enqueue(script);
    UseUrl(server.Url("/a.zip"));
    ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
    EXPECT_EQ(ProbedResponse().status, 200);
    EXPECT_EQ(task.totalSize.load(), 5000);
    EXPECT_EQ(Body(), file.substr(0, Body().size()));
    auto received = TextsOfKind(MessageKind::Received);
    // Each interim header is posted as a received text of its own and in order, so three texts
    // belong to one request. Status and size are taken from the last.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(received[1].rfind("HTTP/1.1 103 Early Hints\r\n", 0), 0u);
    EXPECT_EQ(received[2].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }

  // The same before a partial answer.
  ASSERT_TRUE(task.segments.Make(5000, 2));
  // Half of 5000 bytes: segment 1 starts at 2500, and the interim answer must not be taken for the
  // 206 that the segment open needs.
  worker.segmentIndex.store(1);
  Script ranged = testsupport::Serve();
  ranged.before = "HTTP/1.1 100 Continue\r\n\r\n";
  server.Enqueue(ranged);
  ASSERT_EQ(SegmentOpen(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body(), file.substr(2500, Body().size()));
}

TEST_F(HttpOpen, LargeHeadersUpTo64KiB) {
  const std::string file = Labelled(60000);
  server.AddFile("/a.zip", file);
  // A hundred Set-Cookie lines (about 10 KiB), and a header of nearly 64 KiB
  // sent in one write together with the whole body: the bytes handed over
  // never exceed the receive buffer and are the body's first bytes.
  std::vector<std::string> cookies;
  for (int i = 0; i < 100; ++i) {
    cookies.push_back("Set-Cookie: c" + std::to_string(i) + "=" + std::string(90, 'v'));
  }
  // The value has 65136 characters, and with its name the line takes 65145 of the 65536 bytes. The
  // remaining 391 are for the status line and the other headers; a further header in the answer
  // may push it over the limit.
  std::vector<std::string> large{"X-Large: " + std::string(64 * 1024 - 400, 'x')};
  for (const auto* lines : {&cookies, &large}) {
    SCOPED_TRACE(lines->size());
    Script script = testsupport::Serve();
    script.extraHeaders = *lines;
    server.Enqueue(script);
    UseUrl(server.Url("/a.zip"));
    ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Errors());
    EXPECT_EQ(task.totalSize.load(), 60000);
    // The header may need far more room than the body buffer, but what is handed over has to fit
    // the caller's buffer, whatever else arrived in the same read.
    EXPECT_LE(bodyCount, kReceiveBufferSize);
    EXPECT_EQ(Body(), file.substr(0, Body().size()));
    // Of a hundred cookies the record holds the first, c0. The loop goes over pointers so that
    // this line can tell which of the two lists was sent.
    EXPECT_EQ(ProbedResponse().setCookie,
              lines == &cookies ? std::optional<std::string>("c0=" + std::string(90, 'v'))
                                : std::nullopt);
  }
}

TEST_F(HttpOpen, TheFragmentIsNeverSent) {
  server.AddFile("/dl/b.zip", "b");
  server.Enqueue(Redirect(302, "/dl/b.zip#again"));
  // As a task gets it from its URL.
  TaskParam param;
  // The fragment contains a slash on purpose. If it were still there when the Referer is formed,
  // the directory would be cut after "#part" instead of after "/dl".
  param.Url = server.Url("/dl/a.zip?x=1#part/2");
  auto description = MakeTaskDescription(param);
  ASSERT_TRUE(description);
  UseUrl(*description->Url);
  ASSERT_EQ(Probe(), OpenResult::Success);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string referer = "http://" + server.HostPort() + "/dl";
  EXPECT_EQ(requests[0], PlainRequest("/dl/a.zip?x=1", server.HostPort(), referer));
  EXPECT_EQ(requests[1], PlainRequest("/dl/b.zip", server.HostPort(), referer));
}

TEST_F(HttpOpen, CredentialsGoToTheirServerOnly) {
  HttpTestServer other("127.0.0.2");
  ASSERT_NE(other.Port(), 0);
  other.AddFile("/b.zip", "from the other host");
  server.Enqueue(Redirect(302, "/dl/next.zip"));  // same server: credentials again
  server.Enqueue(Redirect(307, other.Url("/b.zip")));
  // The escapes stand for an "@" and a colon, which would otherwise end the user name or the
  // credentials early. They are decoded before the Base64 step, so the header encodes "us@er:p:w".
  UseUrl("http://us%40er:p%3Aw@" + server.HostPort() + "/dl/a.zip");

  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body(), "from the other host");
  const std::string auth = "Authorization: Basic dXNAZXI6cDp3\r\n";  // "us@er:p:w"
  const std::string referer = "http://" + server.HostPort() + "/dl";
  auto first = server.Requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], PlainRequest("/dl/a.zip", server.HostPort(), referer, auth));
  EXPECT_EQ(first[1], PlainRequest("/dl/next.zip", server.HostPort(), referer, auth));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0],
            PlainRequest("/b.zip", other.HostPort(), "http://" + other.HostPort()));
  // The request on the wire carries the credentials, while the posted copy must show them neither
  // as Base64 nor as typed in the URL.
  for (const auto& sent : TextsOfKind(MessageKind::Sent)) {
    EXPECT_EQ(sent.find("dXNAZXI6cDp3"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("p%3Aw"), std::string::npos) << sent;
  }

  // Nor do the segment opens that follow on the other host carry them.
  ASSERT_TRUE(task.segments.Make(19, 1));
  worker.segmentIndex.store(0);
  ASSERT_EQ(SegmentOpen(), OpenResult::Success);
  EXPECT_EQ(other.Requests().back().find("Authorization"), std::string::npos);
}

// Puts each test behind a finished probe of a 100000-byte file cut into three segments, the state
// in which segment opens happen. The texts of the probe are thrown away so that a test sees those
// of its own opens.
class HttpSegment : public HttpOpen {
 protected:
  HttpSegment() : file(Labelled(100000)) {
    server.AddFile("/big.zip", file);
    UseUrl(server.Url("/big.zip"));
    EXPECT_EQ(Probe(), OpenResult::Success);
    EXPECT_TRUE(task.segments.Make(100000, 3));
    Texts();
  }
  std::string file;
};

TEST_F(HttpSegment, AsksForTheFirstMissingByteOfTheSegment) {
  Segment& segment = task.segments.At(1);
  // A third of 100000, rounded down. The tests of this class that use segment 1 rely on this start
  // in their ranges.
  ASSERT_EQ(segment.start.load(), 33333);
  segment.written.store(1200);
  worker.segmentIndex.store(1);

  ASSERT_EQ(SegmentOpen(), OpenResult::Success);
  EXPECT_EQ(Body(), file.substr(34533, Body().size()));
  EXPECT_GT(bodyCount, 0);
  // The first missing byte is 33333 + 1200 = 34533. The range has no end, so the server may send
  // bytes beyond the segment, and whoever reads the body has to stop at the segment's length.
  EXPECT_EQ(server.Requests().back(),
            PlainRequest("/big.zip", server.HostPort(), "http://" + server.HostPort(),
                         "Range: bytes=34533-\r\n"));
  auto texts = Texts();
  ASSERT_GE(texts.size(), 2u);
  // There is no resolving text in front, since the address found by the probe is used again. The
  // success text below is written without the blank that the probe's has after its first word.
  EXPECT_EQ(texts[0], (PostedText{0, "正在连接 [127.0.0.1:" + Port() + "]"}));
  EXPECT_EQ(texts[1], (PostedText{0, "连接[127.0.0.1:" + Port() + "]成功"}));
}

TEST_F(HttpSegment, RefusesAnswersThatWouldLandAtTheWrongOffset) {
  // Kept out of the table because its outcome is not a refusal: a 200 with the full 100000 bytes
  // gives WholeFile, whereas the 200 with 50 bytes or without a length is refused.
  Script ignoring;
  ignoring.ignoreRange = true;
  struct Case {
    const char* name;
    Script script;
    std::string error;
  } cases[] = {
      {"200 of another length", Answer(Response(200, "OK", {"Content-Length: 50"})), "出现错误"},
      {"200 without length", Answer(Response(200, "OK", {})), "出现错误"},
      {"206 at another byte",
       Answer(Response(206, "Partial", {"Content-Range: bytes 0-99/100000"})), "出现错误"},
      {"206 without Content-Range", Answer(Response(206, "Partial", {"Content-Length: 5"})),
       "出现错误"},
      {"404", Answer(Response(404, "Not Found", {})), "出现错误"},
      {"301 is not followed", Redirect(301, "/elsewhere.zip"), "暂时不支持的返回, 返回号[301]"},
  };
  worker.segmentIndex.store(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.script);
    EXPECT_EQ(SegmentOpen(), OpenResult::Refused);
    EXPECT_EQ(Errors(), (std::vector<std::string>{c.error}));
  }
  // The whole file instead of the range: handed over for the worker to decide.
  server.Enqueue(ignoring);
  EXPECT_EQ(SegmentOpen(), OpenResult::WholeFile);
  EXPECT_TRUE(Errors().empty());
  // A range whose total is not named is taken on its start.
  server.Enqueue(Answer(Response(206, "Partial", {"Content-Range: bytes 33333-33335/*"}, "abc")));
  EXPECT_EQ(SegmentOpen(), OpenResult::Success);
  EXPECT_EQ(Body(), "abc");
}

// Answers of another version than the probe's (ETag "v1", Last-Modified of
// noon): the worker starts over instead of joining their bytes to the
// others. Each validator counts on its own, and so does the file's length,
// which a server that serves a stale validator with new bytes still shows.
TEST_F(HttpSegment, AnswersOfAnotherVersionAreToldApart) {
  const std::string noon = "Last-Modified: Mon, 21 Dec 2026 12:00:00 GMT";
  const std::string range = "Content-Range: bytes 33333-33335/100000";
  // Set by hand, since the test needs known validators to compare the answers with. They stay the
  // same through all rounds.
  task.etag = "\"v1\"";
  task.lastModified = "Mon, 21 Dec 2026 12:00:00 GMT";
  worker.segmentIndex.store(1);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status = 206;
    bool ifRange = false;
    // A changed file is the default outcome, so the rows that expect something else name it.
    OpenResult result = OpenResult::FileChanged;
  } cases[] = {
      {"the same version", {range, "ETag: \"v1\"", noon}, 206, false, OpenResult::Success},
      {"no validator to compare", {range}, 206, false, OpenResult::Success},
      {"another ETag", {range, "ETag: \"v2\"", noon}},
      {"another Last-Modified beside the same ETag",
       {range, "ETag: \"v1\"", "Last-Modified: Mon, 21 Dec 2026 12:00:01 GMT"}},
      {"another total beside the same validators",
       {"Content-Range: bytes 33333-33335/99999", "ETag: \"v1\"", noon}},
      {"a whole file of another length, asked with If-Range",
       {"Content-Length: 99999", "ETag: \"v1\"", noon},
       200,
       true},
      {"the same, asked without", {"Content-Length: 99999"}, 200, false, OpenResult::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition decides how a 200 of another length is understood. Asked with If-Range it says
    // that the file has changed; asked without, it is merely an answer that does not fit and is
    // refused. The reset keeps the value of one round out of the next.
    if (c.ifRange) {
      task.ifRange = "\"v1\"";
    } else {
      task.ifRange.reset();
    }
    server.Enqueue(Answer(Response(c.status, "X", c.headers, "abc")));
    EXPECT_EQ(SegmentOpen(), c.result);
    (void)Texts();
  }
}

TEST_F(OpenFixture, SegmentOpenWithoutAProbedTargetDoesNothing) {
  UseUrl("http://127.0.0.1:1/a.zip");
  ASSERT_TRUE(task.segments.Make(100000, 2));
  // Without a probe there is no target in the settings. The open gives Retry before it posts even
  // the connecting text.
  EXPECT_EQ(SegmentOpen(), OpenResult::Retry);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(OpenFixture, NginxProbeAndSegmentsMatchTheFile) {
  std::string why;
  // Start gives nothing when nginx cannot be run and leaves the reason in the string, which the
  // assertion then prints.
  auto nginx = testsupport::NginxServer::Start(&why);
  ASSERT_TRUE(nginx) << why;
  const std::string file = Labelled(250000);
  nginx->WriteFile("dl/real file.zip", file);
  UseUrl(nginx->Url("/dl/real file.zip"));

  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  ASSERT_EQ(task.totalSize.load(), 250000);
  EXPECT_EQ(ProbedResponse().server.value_or("").rfind("nginx", 0), 0u);
  EXPECT_EQ(Body(), file.substr(0, Body().size()));

  // Four segments of 62500 bytes. The loop opens each and reads it to its end, so together they
  // check the ranges over the whole file.
  ASSERT_TRUE(task.segments.Make(250000, 4));
  for (std::int32_t index = 0; index < task.segments.Count(); ++index) {
    SCOPED_TRACE(index);
    Segment& segment = task.segments.At(index);
    segment.written.store(index * 7);  // as if a retry had written a few bytes
    worker.segmentIndex.store(index);
    ASSERT_EQ(SegmentOpen(), OpenResult::Success) << ::testing::PrintToString(Texts());
    // For index 3 the segment starts at 187500 with 21 bytes written, so the open has to begin at
    // 187521 and 62479 bytes are wanted.
    const std::int32_t from = segment.start.load() + segment.written.load();
    const std::int32_t want = segment.start.load() + segment.length.load() - from;
    // The open-ended range may already have brought bytes of the following segment, so no more
    // than the wanted count is taken.
    std::string got(body.get(), static_cast<std::size_t>(std::min(bodyCount, want)));
    std::vector<char> rest(static_cast<std::size_t>(want));
    if (static_cast<std::int32_t>(got.size()) < want) {
      const std::int32_t missing = want - static_cast<std::int32_t>(got.size());
      // What did not come with the header is read from the same connection. The call must return
      // exactly the missing count; a smaller one would leave the comparison below with zero bytes
      // at its end.
      ASSERT_EQ(ReceiveWithTimeout(worker.connection, &Exchange(), missing, 20480, 5000,
                                   rest.data(), nullptr, true, nullptr),
                missing);
      got.append(rest.data(), static_cast<std::size_t>(missing));
    }
    EXPECT_EQ(got, file.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(want)));
  }
}

TEST_F(OpenFixture, NginxRedirectCodesLargeHeadersAndLongUrls) {
  std::string cookies;
  for (int i = 0; i < 100; ++i) {
    cookies += "add_header Set-Cookie c" + std::to_string(i) + "=" + std::string(90, 'v') + ";";
  }
  std::string why;
  // Each location answers with one redirect code and points to the next, so a single probe of
  // /r301 passes through all five codes before it reaches the file.
  auto nginx = testsupport::NginxServer::Start(&why,
                                               "    location = /r301 { return 301 /r302; }\n"
                                               "    location = /r302 { return 302 /r303; }\n"
                                               "    location = /r303 { return 303 /r307; }\n"
                                               "    location = /r307 { return 307 /r308; }\n"
                                               "    location = /r308 { return 308 /dl/a.zip; }\n"
                                               "    location /cookies/ { " +
                                                   cookies + " }\n");
  ASSERT_TRUE(nginx) << why;
  const std::string file = Labelled(40000);
  nginx->WriteFile("dl/a.zip", file);
  nginx->WriteFile("cookies/a.zip", file);
  // One path for each concern: the redirect chain, a header with a hundred cookies, and a long
  // query with a fragment that must not reach nginx.
  for (const std::string& path : {std::string("/r301"), std::string("/cookies/a.zip"),
                                  "/dl/a.zip?X-Signature=" + std::string(2000, 's') + "#frag"}) {
    SCOPED_TRACE(path.substr(0, 40));
    TaskParam param;
    param.Url = nginx->Url(path);
    auto description = MakeTaskDescription(param);
    ASSERT_TRUE(description);
    UseUrl(*description->Url);
    ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
    EXPECT_EQ(task.totalSize.load(), 40000);
    EXPECT_EQ(Body(), file.substr(0, Body().size()));
    auto texts = Texts();
    const auto redirects = std::count_if(texts.begin(), texts.end(), [](const PostedText& t) {
      return t.text.rfind("重定向到 [", 0) == 0;
    });
    // Five notices for the chain, and none for the other two paths, which are answered directly.
    EXPECT_EQ(redirects, path == "/r301" ? 5 : 0);
    if (path == "/cookies/a.zip") {
      EXPECT_EQ(ProbedResponse().setCookie, "c0=" + std::string(90, 'v'));
    }
  }
}

// The layer needs no task: an exchange over plain records is enough, and
// what the answers mean for a task stays in its record. Of the file names an
// open meets, the first counts (a save path grows once), even when a
// redirect answer carries it.
TEST(HttpExchangeAlone, TheProbeLeavesWhatItFoundInTheRecord) {
  HttpTestServer server;
  ASSERT_NE(server.Port(), 0);
  server.Enqueue(Answer(Response(302, "Found",
                                 {"Location: /b.zip", "Content-Length: 0",
                                  "Content-Disposition: attachment; filename=first.zip"})));
  server.Enqueue(Answer(Response(
      200, "OK",
      {"Content-Length: 5", "ETag: \"v1\"", "Content-Disposition: attachment; filename=second.zip"},
      "hello")));
  Connection connection = NewSocket();
  std::atomic<std::int32_t> run{1};
  std::atomic<std::int32_t> stopping{0};
  host::Mutex lock;
  // The settings, address and port are plain locals that the exchange works on through its shared
  // part. The probe writes its findings back to them, as the checks at the end show.
  HttpSettings settings;
  settings.host = server.HostPort();
  settings.target = "/a.zip";
  std::string address;
  std::uint16_t port = 0;
  // Left empty, so this exchange has no earlier version of the file to compare with and no
  // condition to send.
  const std::optional<std::string> etag;
  const std::optional<std::string> lastModified;
  const std::optional<std::string> ifRange;
  const std::optional<std::string> probeRange;
  std::vector<PostedText> posted;
  HttpExchange exchange{
      .connection = connection,
      .runFlag = run,
      .stopping = stopping,
      .post =
          [&](std::string_view text, std::int32_t kind) {
            // The text comes as a view, so it is copied into a string to outlast the call.
            posted.push_back({kind, std::string(text)});
          },
      .urlPort = server.Port(),
      .shared = SharedHttp{lock, settings, address, port, etag, lastModified, ifRange, probeRange},
  };
  std::vector<char> body(kReceiveBufferSize);
  // Neither a valid count nor zero, so a probe that forgot to set it would not look like one with
  // an empty body.
  std::int32_t count = -1;

  ASSERT_EQ(HttpProbeOpen(exchange, body.data(), &count), OpenResult::Success)
      << ::testing::PrintToString(posted);
  EXPECT_EQ(std::string(body.data(), static_cast<std::size_t>(count)), "hello");
  // The redirect answer already named first.zip, so the second.zip of the final answer is passed
  // over. The entity tag and the size checked around it come from the final answer.
  EXPECT_EQ(exchange.record.serverFileName, "first.zip");
  EXPECT_EQ(exchange.record.totalSize, 5);
  EXPECT_FALSE(exchange.record.sizeUnusable);
  EXPECT_EQ(exchange.record.framing, BodyFraming::Length);
  EXPECT_EQ(exchange.record.response.etag, "\"v1\"");
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, server.Port());
  EXPECT_EQ(settings.target, "/b.zip");
  EXPECT_NE(
      std::find(posted.begin(), posted.end(), PostedText{MessageKind::Error, "重定向到 [/b.zip]"}),
      posted.end());
  CloseSocket(connection);
}

}  // namespace
}  // namespace downlib::testing
