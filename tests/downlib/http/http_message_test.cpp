// Request texts, header location and parsing, cookies, redirects and file
// names: the pure parts of the HTTP messages.
#include <gtest/gtest.h>

#include <string>

#include "downlib/http/http.h"

namespace downlib {
namespace {

// Sets the three fields that nearly every request needs and leaves the rest at their defaults, so
// a test shows just the settings it is about.
HttpSettings Settings(std::string target, std::string host, std::optional<std::string> referer) {
  HttpSettings s;
  s.target = std::move(target);
  s.host = std::move(host);
  s.referer = std::move(referer);
  return s;
}

// Compares the whole text, so the order of the lines, the default user agent and the closing blank
// line are all fixed here. A header added to or moved in BuildHttpRequest has to be changed in
// this test too.
TEST(BuildHttpRequest, PlainFormByteForByte) {
  HttpSettings s = Settings("/svvideo.zip", "192.0.2.10:8088", "http://192.0.2.10:8088");
  EXPECT_EQ(BuildHttpRequest(s),
            "GET /svvideo.zip HTTP/1.1\r\n"
            "Host: 192.0.2.10:8088\r\n"
            "Accept: */*\r\n"
            "Referer: http://192.0.2.10:8088\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");
}

TEST(BuildHttpRequest, ExtraLinesUserAgentAndNoReferer) {
  // A referer of nullopt drops the whole Referer line instead of sending an empty one.
  HttpSettings s = Settings("/a", "h", std::nullopt);
  s.userAgent = "Agent/1";
  s.extraHeader = "Cookie: id=7\r\n";
  const std::string tail =
      "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  // The cookie line of the settings...
  EXPECT_EQ(BuildHttpRequest(s),
            "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n"
            "User-Agent: Agent/1\r\nCookie: id=7\r\n" +
                tail);
  // ...or, instead of it, the caller's line (a segment's Range line).
  EXPECT_EQ(BuildHttpRequest(s, std::string_view("Range: bytes=31200-\r\n")),
            "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n"
            "User-Agent: Agent/1\r\nRange: bytes=31200-\r\n" +
                tail);
}

// The proxy form is a shorter request: neither Accept nor Referer nor the no-cache lines are sent,
// and the agent set in the settings gives way to the default one. The cookie in extraHeader is
// left out, while a line passed as the second argument is still sent.
TEST(BuildHttpRequest, ProxyFormCarriesNoCookieButTheRangeLine) {
  HttpSettings s =
      Settings("http://example.test/dl/a.zip", "example.test", "http://example.test/dl");
  s.proxy = "proxy.test:3128";
  s.userAgent = "ignored";
  s.extraHeader = "Cookie: id=7\r\n";
  const std::string head =
      "GET http://example.test/dl/a.zip HTTP/1.1\r\n"
      "Host: example.test\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
  // No second argument, so nothing stands between the head and the Proxy-Connection line, although
  // extraHeader is set.
  EXPECT_EQ(BuildHttpRequest(s), head + "Proxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(BuildHttpRequest(s, std::string_view("Range: bytes=5-\r\n")),
            head + "Range: bytes=5-\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(BuildHttpRequest, NeverCutsAnOverlongRequest) {
  HttpSettings s = Settings("/", "h", std::nullopt);
  // The fixed part is measured and not written as a number, so the test survives a change of the
  // header lines. It holds for these settings alone, since host, referer and agent count towards
  // it.
  const std::size_t fixed = BuildHttpRequest(s)->size() - 1;  // without the target's "/"
  // The target is one slash plus kRequestLimit - fixed - 1 letters, that is kRequestLimit - fixed
  // bytes, which brings the request to the limit exactly. The limit itself is still allowed; one
  // byte more gives nullopt and no shortened text.
  s.target = "/" + std::string(kRequestLimit - fixed - 1, 'a');
  ASSERT_TRUE(BuildHttpRequest(s));
  EXPECT_EQ(BuildHttpRequest(s)->size(), kRequestLimit);
  s.target += "a";
  EXPECT_EQ(BuildHttpRequest(s), std::nullopt);
}

// Percent escapes are decoded before the Base64 step, and a user without a password gets a colon
// appended. The rows cover each padding: "user:pw" has 7 bytes and ends in "==", "a:" has 2 and
// ends in "=", "ab:" has 3 and needs none.
TEST(BasicAuthorizationLine, DecodedUserInfoInBase64) {
  struct Case {
    const char* userInfo;
    const char* encoded;
  } cases[] = {
      {"user:pw", "dXNlcjpwdw=="},
      {"us%40er:p%3aw+d", "dXNAZXI6cDp3K2Q="},  // "us@er:p:w+d": '+' stays
      {"user", "dXNlcjo="},                     // "user:"
      {"a:", "YTo="},
      {"ab:", "YWI6"},
      {"a:b", "YTpi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userInfo);
    EXPECT_EQ(BasicAuthorizationLine(c.userInfo),
              std::string("Authorization: Basic ") + c.encoded + "\r\n");
  }
}

// The user information sits in the host and the referer of the settings, yet the request must show
// it in neither line: "user:pw@h:81" is sent as "h:81" and the credentials travel in the
// Authorization line alone.
TEST(BuildHttpRequest, CredentialsOnlyForTheirOriginAndNowhereElse) {
  HttpSettings s = Settings("/a", "user:pw@h:81", "http://user:pw@h:81/dl");
  // Takes the credentials from the host and ties them to its origin, so the host has to be set
  // before this call. Changing the host afterwards does not move them to the new origin, as the
  // loop below checks.
  AuthorizeFromHost(s);
  const std::string auth = "Authorization: Basic dXNlcjpwdw==\r\n";
  const std::string tail =
      "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  // The Authorization line does not take the place of the caller's line: both are sent,
  // credentials first.
  EXPECT_EQ(
      BuildHttpRequest(s, std::string_view("Range: bytes=5-\r\n")),
      std::string("GET /a HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\nReferer: http://h:81/dl\r\n") +
          "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n" + auth + "Range: bytes=5-\r\n" +
          tail);
  // The masking covers credentials as well as cookies, and hides the scheme word "Basic" along
  // with the value.
  EXPECT_EQ(MaskCookies(auth), "Authorization: ***\r\n");

  // Another host (or port) is another origin: no credentials.
  for (const char* host : {"other:81", "h:82", "x:y@h:82"}) {
    SCOPED_TRACE(host);
    // A copy for each host, so that the settings authorised for h:81 stay as they are for the
    // later checks. "x:y@h:82" shows that user information in a new host brings no Authorization
    // line unless AuthorizeFromHost is called for it.
    HttpSettings moved = s;
    moved.host = host;
    EXPECT_EQ(BuildHttpRequest(moved)->find("Authorization"), std::string::npos);
  }
  HttpSettings sameOrigin = s;
  // Host names compare without regard to case, so "H:81" is still the origin the credentials were
  // given for.
  sameOrigin.host = "H:81";
  EXPECT_NE(BuildHttpRequest(sameOrigin)->find(auth), std::string::npos);

  // Through a proxy the whole URL is the target, without the user information.
  HttpSettings proxied = Settings("http://user:pw@h:81/a?b=c@d", "user:pw@h:81", std::nullopt);
  proxied.proxy = "proxy:3128";
  AuthorizeFromHost(proxied);
  EXPECT_EQ(BuildHttpRequest(proxied),
            "GET http://h:81/a?b=c@d HTTP/1.1\r\nHost: h:81\r\nUser-Agent: " +
                std::string(kDefaultUserAgent) + "\r\n" + auth +
                "Proxy-Connection: Keep-Alive\r\n\r\n");
}

// A header counts as found when an HTTP/1.x status line has a blank line somewhere behind it. A
// blank line in front of the status line does not end anything, and bytes before the status line
// are skipped over.
TEST(FindHttpHeader, LocatesStatusLineBlankLineAndBody) {
  struct Case {
    const char* name;
    std::string received;
    bool found;
    // The two starts are offsets into the received bytes, while the length is counted from the
    // status line. With "xy" in front, the status starts at 2, the header is 17 + 2 = 19 bytes
    // long and the body begins at 2 + 19 = 21.
    std::size_t statusStart, headerLength, bodyStart;
  } cases[] = {
      {"complete", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", true, 0, 25, 25},
      {"HTTP/1.0", "HTTP/1.0 404 X\r\n\r\n", true, 0, 18, 18},
      {"bytes in front", "xyHTTP/1.1 200 OK\r\n\r\nZ", true, 2, 19, 21},
      {"incomplete", "HTTP/1.1 200 OK\r\nA: b\r\n", false, 0, 0, 0},
      {"HTTP/2 is not recognised", "HTTP/2 200\r\n\r\n", false, 0, 0, 0},
      {"blank line before the status line only", "\r\n\r\nHTTP/1.1 200 OK\r\n", false, 0, 0, 0},
      {"no status line", "hello\r\n\r\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto span = FindHttpHeader(c.received);
    // Fatal on a mismatch, because the lines below read through span.
    ASSERT_EQ(span.has_value(), c.found);
    if (!span) continue;
    EXPECT_EQ(span->statusStart, c.statusStart);
    EXPECT_EQ(span->headerLength, c.headerLength);
    EXPECT_EQ(span->bodyStart, c.bodyStart);
  }
}

// Each entry in lines must end in its own CR LF; the last one added here then forms the blank line
// that ends the header.
std::string Header(std::string statusLine, std::string lines) {
  return statusLine + "\r\n" + lines + "\r\n";
}

// The three forms of an HTTP-date name the same second; anything else, a
// day that does not exist included, is no date.
TEST(ParseHttpDate, TheThreeFormsAndWhatIsNoDate) {
  constexpr std::int64_t k1994 = 784111777;  // 1994-11-06 08:49:37 UTC
  // A two-digit year is placed in a century: 94 means 1994 and 49 means 2049. 29 February passes
  // for 2028, a leap year, and fails for 2027. The epoch itself is the valid value 0, which is why
  // a failure is nullopt and not a number.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Monday, 01-Mar-49 00:00:00 GMT", 2498169600},
      {"Mon, 29 Feb 2027 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.seconds);
  }
}

// A Last-Modified vouches for the bytes only when the answer's Date is at
// least a second later: within its own second the file may change unseen.
TEST(LastModifiedValidates, OnlyASecondOrMoreBeforeTheDate) {
  // A null pointer stands for a header that was not sent. It has to be tested first, since a
  // string cannot be built from a null pointer.
  const auto answer = [](const char* lastModified, const char* date) {
    HttpResponseInfo info;
    if (lastModified != nullptr) info.lastModified = lastModified;
    if (date != nullptr) info.date = date;
    return LastModifiedValidates(info);
  };
  const char* kNoon = "Mon, 21 Dec 2026 12:00:00 GMT";
  // One second is the smallest distance that counts: 12:00:00 against 12:00:01 passes, equal times
  // do not.
  EXPECT_TRUE(answer(kNoon, "Mon, 21 Dec 2026 12:00:01 GMT"));
  EXPECT_TRUE(answer(kNoon, "Tue, 22 Dec 2026 09:00:00 GMT"));
  EXPECT_FALSE(answer(kNoon, kNoon));
  EXPECT_FALSE(answer(kNoon, "Mon, 21 Dec 2026 11:59:00 GMT"));  // a date from the future
  EXPECT_FALSE(answer(kNoon, nullptr));
  EXPECT_FALSE(answer(nullptr, kNoon));
  // A text that is no date vouches for nothing, just like a missing header.
  EXPECT_FALSE(answer("yesterday", kNoon));
}

TEST(ParseHttpHeader, FieldsByStatus) {
  // The values "Sun" and "Mon" are no dates and still come through: the header parser keeps the
  // text, and judging it is left to ParseHttpDate.
  auto ok = ParseHttpHeader(
      Header("HTTP/1.1 200 OK",
             "Server: nginx\r\nContent-Length: 1234\r\nContent-Type: application/zip\r\n"
             "Accept-Ranges: bytes\r\nConnection: close\r\nLast-Modified: Sun\r\n"
             "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nVia: 1.1 p\r\n"
             "Content-Disposition: attachment; filename=x.zip\r\nDate: Mon\r\n"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.date, "Mon");
  EXPECT_EQ(ok.contentLength, 1234);
  EXPECT_FALSE(ok.lengthUnusable);
  // -1 marks a range that was not given, since 0 is a real start.
  EXPECT_EQ(ok.contentRangeStart, -1);
  EXPECT_EQ(ok.server, "nginx");
  EXPECT_EQ(ok.contentType, "application/zip");
  EXPECT_EQ(ok.acceptRanges, "bytes");
  EXPECT_EQ(ok.connection, "close");
  EXPECT_EQ(ok.lastModified, "Sun");
  EXPECT_EQ(ok.setCookie, "a=1; path=/");  // only the first
  EXPECT_EQ(ok.via, std::nullopt);         // 206 only
  EXPECT_EQ(ok.location, std::nullopt);
  EXPECT_EQ(ok.contentDisposition, "attachment; filename=x.zip\r");  // CR kept

  // For a 206 the size of the file comes from the number behind the slash in Content-Range, here
  // 100000, and not from Content-Length, which counts the 50 bytes of this part.
  auto partial = ParseHttpHeader(Header(
      "HTTP/1.1 206 Partial Content",
      "Content-Length: 50\r\nContent-Range: bytes 31200-31249/100000\r\nVia: 1.1 cache\r\n"));
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.contentLength, -1);  // never read for a 206
  EXPECT_EQ(partial.contentRangeStart, 31200);
  EXPECT_EQ(partial.contentRangeTotal, 100000);
  EXPECT_EQ(partial.via, "1.1 cache");

  // Content-Location comes first on purpose: a plain search for "Location: " would stop inside it
  // and return "/wrong".
  auto moved = ParseHttpHeader(
      Header("HTTP/1.0 302 Found", "Content-Location: /wrong\r\nLocation: /right\r\n"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, "/right");  // not inside Content-Location
  EXPECT_EQ(moved.contentLength, -1);

  // For a 404 the status is kept and the fields checked here stay unset, although the lines are
  // present and well formed.
  auto missing = ParseHttpHeader(
      Header("HTTP/1.1 404 Not Found", "Location: /x\r\nContent-Length: 9\r\nServer: s\r\n"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.location, std::nullopt);
  EXPECT_EQ(missing.contentLength, -1);
  EXPECT_EQ(missing.server, std::nullopt);
}

// Blanks and tabs between colon and value are dropped, and a missing blank does no harm. With two
// Set-Cookie lines the first one counts, whatever the case of its name.
TEST(ParseHttpHeader, NamesMatchInAnyCaseWithOrWithoutBlanks) {
  auto any =
      ParseHttpHeader(Header("HTTP/1.1 302 Found",
                             "content-length: 5\r\nSET-COOKIE:c=1; path=/\r\nlOcAtIoN:\t /next\r\n"
                             "Content-Disposition:inline; filename=\"a b.zip\"\r\nSERVER:   s\r\n"
                             "Set-Cookie: second=2\r\nLocation : /spaced-name\r\n"));
  EXPECT_EQ(any.contentLength, 5);
  EXPECT_EQ(any.setCookie, "c=1; path=/");  // the first line of a name
  EXPECT_EQ(any.location, "/next");
  EXPECT_EQ(any.server, "s");
  // The quotes, the blank inside them and the closing CR are kept; FileNameFromDisposition takes
  // the value in this raw form.
  EXPECT_EQ(any.contentDisposition, "inline; filename=\"a b.zip\"\r");

  auto range =
      ParseHttpHeader(Header("HTTP/1.1 206 Partial", "content-range:bytes 7-8/9\r\nVIA: v\r\n"));
  EXPECT_EQ(range.contentRangeStart, 7);
  EXPECT_EQ(range.contentRangeTotal, 9);
  EXPECT_EQ(range.via, "v");

  // A name only counts at the start of a line and up to its colon.
  auto inside = ParseHttpHeader(
      Header("HTTP/1.1 301 Moved", "X-Location: /x\r\nLocations: /y\r\nContent-Length-X: 4\r\n"));
  EXPECT_EQ(inside.location, std::nullopt);
  EXPECT_EQ(inside.contentLength, -1);
  // A longer name that begins with Content-Length must neither set a length nor raise a mark, or
  // "Content-Length-X: 4" would refuse a good answer.
  EXPECT_FALSE(inside.lengthUnusable);
}

// The framing of a body: chunked alone, one length (repeated or listed as
// equal values), or up to the close; any other coding or length is a mark
// that refuses the answer.
TEST(ParseHttpHeader, FramingByTransferEncodingAndContentLength) {
  // Names the one flag a row expects to be raised. The checks below compare all three flags with
  // it, so a row also fails when a second flag is set.
  enum Mark { kNone, kConflict, kMalformed, kCoding };
  struct Case {
    const char* name;
    const char* status;
    const char* lines;
    // The verdict that FramingOf draws from the parsed fields. Any of the three marks makes it
    // Invalid; without one, chunked goes before a length, and without a length the body runs until
    // the connection closes.
    BodyFraming framing;
    std::int32_t length;
    bool chunked;
    Mark mark;
  } cases[] = {
      {"one length", "200 OK", "Content-Length: 5\r\n", BodyFraming::Length, 5, false, kNone},
      {"no length", "200 OK", "Server: s\r\n", BodyFraming::UntilClose, -1, false, kNone},
      {"chunked", "200 OK", "Transfer-Encoding: chunked\r\n", BodyFraming::Chunked, -1, true,
       kNone},
      {"chunked wins over a length", "200 OK",
       "Content-Length: 100\r\ntransfer-encoding: Chunked\r\n", BodyFraming::Chunked, -1, true,
       kNone},
      {"chunked wins over differing lengths", "200 OK",
       "Content-Length: 1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n",
       BodyFraming::Chunked, -1, true, kNone},
      {"chunked with blanks and an empty element", "200 OK", "Transfer-Encoding: , chunked \r\n",
       BodyFraming::Chunked, -1, true, kNone},
      {"chunked after another coding", "200 OK",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked \r\n", BodyFraming::Invalid, -1,
       false, kCoding},
      {"another coding after chunked", "200 OK",
       "Transfer-Encoding: chunked, gzip\r\nContent-Length: 9\r\n", BodyFraming::Invalid, -1, false,
       kCoding},
      {"chunked twice", "200 OK", "Transfer-Encoding: chunked, chunked\r\n", BodyFraming::Invalid,
       -1, false, kCoding},
      {"another coding alone", "200 OK", "Transfer-Encoding: gzip\r\n", BodyFraming::Invalid, -1,
       false, kCoding},
      {"a word that only begins with chunked", "200 OK", "Transfer-Encoding: chunkedx\r\n",
       BodyFraming::Invalid, -1, false, kCoding},
      {"an empty coding", "200 OK", "Transfer-Encoding: \r\n", BodyFraming::Invalid, -1, false,
       kCoding},
      {"repeated equal lengths", "200 OK", "Content-Length: 7\r\ncontent-length:7\r\n",
       BodyFraming::Length, 7, false, kNone},
      {"an equal list", "200 OK", "Content-Length: 7, 7\r\n", BodyFraming::Length, 7, false, kNone},
      {"leading zeros", "200 OK", "Content-Length: 007\r\nContent-Length: 7\r\n",
       BodyFraming::Length, 7, false, kNone},
      {"differing lengths", "200 OK", "Content-Length: 7\r\nContent-Length: 8\r\n",
       BodyFraming::Invalid, -1, false, kConflict},
      {"a differing list", "200 OK", "Content-Length: 7,8\r\n", BodyFraming::Invalid, -1, false,
       kConflict},
      {"hex", "200 OK", "Content-Length: 0x186a0\r\n", BodyFraming::Invalid, -1, false, kMalformed},
      {"a word after the digits", "200 OK", "Content-Length: 50000xyz\r\n", BodyFraming::Invalid,
       -1, false, kMalformed},
      {"two numbers", "200 OK", "Content-Length: 50000 100000\r\n", BodyFraming::Invalid, -1, false,
       kMalformed},
      {"a sign", "200 OK", "Content-Length: +5\r\n", BodyFraming::Invalid, -1, false, kMalformed},
      {"an empty element", "200 OK", "Content-Length: 5,,5\r\n", BodyFraming::Invalid, -1, false,
       kMalformed},
      {"an empty value", "200 OK", "Content-Length: \r\n", BodyFraming::Invalid, -1, false,
       kMalformed},
      {"a length and no number", "200 OK", "Content-Length: 7\r\nContent-Length: x\r\n",
       BodyFraming::Invalid, -1, false, kMalformed},
      {"differing lengths on a redirect", "307 Temporary Redirect",
       "Location: /a\r\nContent-Length: 0\r\nContent-Length: 3\r\n", BodyFraming::Invalid, -1,
       false, kConflict},
      {"a partial answer keeps no length", "206 Partial",
       "Content-Range: bytes 0-1/2\r\nContent-Length: 2\r\n", BodyFraming::UntilClose, -1, false,
       kNone},
      {"but its conflicts and chunks are seen", "206 Partial",
       "Content-Range: bytes 0-1/2\r\nContent-Length: 2\r\nContent-Length: 3\r\n",
       BodyFraming::Invalid, -1, false, kConflict},
      {"and its malformed lengths", "206 Partial",
       "Content-Range: bytes 0-1/2\r\nContent-Length: 2x\r\n", BodyFraming::Invalid, -1, false,
       kMalformed},
      {"a 404 is not read", "404 Not Found", "Content-Length: 1\r\nContent-Length: 2\r\n",
       BodyFraming::UntilClose, -1, false, kNone},
  };
  // Each row is judged twice, by the raw fields and by FramingOf, so that the two cannot drift
  // apart. Content-Length 100 next to chunked, for example, must give Chunked and also leave
  // contentLength at -1, so that nobody counts down from 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ParseHttpHeader(Header(std::string("HTTP/1.1 ") + c.status, c.lines));
    EXPECT_EQ(FramingOf(info), c.framing);
    EXPECT_EQ(info.contentLength, c.length);
    EXPECT_EQ(info.chunked, c.chunked);
    EXPECT_EQ(info.lengthConflict, c.mark == kConflict);
    EXPECT_EQ(info.lengthMalformed, c.mark == kMalformed);
    EXPECT_EQ(info.codingUnsupported, c.mark == kCoding);
  }
}

// The five statuses are checked for both steps: IsRedirectStatus accepts them, and the header
// parser reads Location and the cookie for them.
TEST(ParseHttpHeader, EveryRedirectStatusCarriesItsLocation) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(IsRedirectStatus(status));
    auto info = ParseHttpHeader(
        Header("HTTP/1.1 " + std::to_string(status) + " R", "Location: /b\r\nSet-Cookie: k=v\r\n"));
    EXPECT_EQ(info.location, "/b");
    EXPECT_EQ(info.setCookie, "k=v");
  }
  // The neighbours of the accepted numbers, 304 among them, which answers a conditional request
  // and sends nobody elsewhere.
  for (int status : {300, 304, 305, 306, 309}) EXPECT_FALSE(IsRedirectStatus(status));
}

// Two different marks: unusable is a proper number too large to hold, malformed is a text that is
// not purely digits. In both cases the length stays -1, so it cannot be taken for a size. Blanks
// around the number are allowed, blanks within it are not.
TEST(ParseHttpHeader, LengthsThatCannotBeASizeAreMarked) {
  struct Case {
    const char* value;
    std::int64_t length;
    bool unusable;
    bool malformed;
  } cases[] = {
      {"0", 0, false, false},
      {"2147483647", 2147483647, false, false},
      {"2147483648", 2147483648, false, false},
      {"4294967296", 4294967296, false, false},  // would wrap to 0 in 32 bits
      {"5368709120", 5368709120, false, false},
      {"18446744073709551616", -1, true, false},  // would wrap to 0 in 64 bits
      {"99999999999999999999999", -1, true, false},
      {"-1", -1, false, true},
      {"-0", -1, false, true},
      {"abc", -1, false, true},
      {" 42", 42, false, false},
      {"42 ", 42, false, false},
      {"42abc", -1, false, true},
      {"4 2", -1, false, true},
      {"4.2", -1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto info = ParseHttpHeader(
        Header("HTTP/1.1 200 OK", std::string("Content-Length: ") + c.value + "\r\n"));
    EXPECT_EQ(info.contentLength, c.length);
    EXPECT_EQ(info.lengthUnusable, c.unusable);
    EXPECT_EQ(info.lengthMalformed, c.malformed);
  }
}

TEST(ParseHttpHeader, ContentRangeForms) {
  struct Case {
    const char* value;
    std::int64_t start, total;
  } cases[] = {
      {"bytes 0-99/100", 0, 100},
      {"bytes 500-999/1000", 500, 1000},
      {"bytes 500-999/*", 500, -1},
      {"500-999/1000", 500, 1000},
      {"bytes=7-8/9", 7, 9},
      {"bytes */1000", -1, -1},
      {"bytes 0-1/99999999999", 0, 99999999999},
      {"bytes 3000000000-3000000001/4000000000", 3000000000, 4000000000},
      {"bytes 0-1/99999999999999999999999", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto info = ParseHttpHeader(
        Header("HTTP/1.1 206 Partial Content", std::string("Content-Range: ") + c.value + "\r\n"));
    EXPECT_EQ(info.contentRangeStart, c.start);
    EXPECT_EQ(info.contentRangeTotal, c.total);
  }
}

// One blank or tab must stand before the three digits, and a blank, a tab or the line end behind
// them. So "2000" is not read as 200, nor is "+20" taken for a number three characters long.
TEST(ParseHttpHeader, StatusIsExactlyThreeDigits) {
  struct Case {
    const char* line;
    std::int32_t status;
  } cases[] = {
      {"HTTP/1.1 301 Moved", 301},
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1 200\tOK", 200},
      {"HTTP/1.1 000 Nothing", 0},
      {"HTTP/1.1 2000 OK", kMalformedStatus},
      {"HTTP/1.1 2000", kMalformedStatus},
      {"HTTP/1.1 20", kMalformedStatus},
      {"HTTP/1.1 20 OK", kMalformedStatus},
      {"HTTP/1.1 +20 OK", kMalformedStatus},
      {"HTTP/1.1 abc OK", kMalformedStatus},
      {"HTTP/1.1x200 OK", kMalformedStatus},
      {"HTTP/1.1  200 OK", kMalformedStatus},
      {"HTTP/1.1", kMalformedStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line end is added here, which is what lets the row "HTTP/1.1 200" show that the reason
    // text may be absent.
    EXPECT_EQ(ParseHttpHeader(std::string(c.line) + "\r\n\r\n").status, c.status);
  }
}

// The attributes behind the first semicolon are for the client and are not sent back.
TEST(CookieLine, FirstPairOnlyAndTheLimit) {
  EXPECT_EQ(CookieLine("name=value; path=/"), "Cookie: name=value\r\n");
  EXPECT_EQ(CookieLine("name=value"), "Cookie: name=value\r\n");
  // The limit applies to the name=value text. The line around it adds "Cookie: " with 8 bytes and
  // CR LF with 2, hence the 10.
  EXPECT_EQ(CookieLine(std::string(kCookieValueLimit, 'c'))->size(), kCookieValueLimit + 10);
  // One byte over the limit gives no line at all; a shortened cookie would be a wrong one.
  EXPECT_EQ(CookieLine(std::string(kCookieValueLimit + 1, 'c')), std::nullopt);
}

TEST(FollowRedirect, NewTargetHostPortAndReferer) {
  struct Case {
    const char* name;
    const char* location;
    bool proxy;
    // When false, the fields below are fillers that are not compared; the old settings are checked
    // instead.
    bool followed;
    const char* target;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> referer;
  } cases[] = {
      {"absolute", "http://other.test:9000/new/b.zip", false, true, "/new/b.zip", "other.test:9000",
       9000, "http://other.test:9000/new"},
      {"another host without port", "http://other.test/b.zip", false, true, "/b.zip", "other.test",
       80, "http://other.test"},
      {"upper-case scheme", "HTTP://Other.test/B.zip", false, true, "/B.zip", "Other.test", 80,
       "HTTP://Other.test"},
      {"absolute through a proxy", "http://other.test/b.zip", true, true, "http://other.test/b.zip",
       "other.test", 80, "http://other.test"},
      {"relative", "next.zip", false, true, "/dl/next.zip", "host.test:8088", 8088,
       "http://host.test:8088"},
      {"absolute path", "/x.zip", false, true, "/x.zip", "host.test:8088", 8088,
       "http://host.test:8088"},
      {"absolute path through a proxy", "/x.zip", true, true, "http://host.test:8088/x.zip",
       "host.test:8088", 8088, "http://host.test:8088"},
      {"network-path reference", "//other.test:9000/b.zip", false, true, "/b.zip",
       "other.test:9000", 9000, "http://other.test:9000"},
      {"network-path reference without port", "//other.test/b/c.zip", false, true, "/b/c.zip",
       "other.test", 80, "http://other.test/b"},
      {"network-path reference through a proxy", "//other.test/b.zip", true, true,
       "http://other.test/b.zip", "other.test", 80, "http://other.test"},
      {"network-path reference without a path", "//other.test", false, false, "", "", 0,
       std::nullopt},
      {"network-path reference without a host", "///b.zip", false, false, "", "", 0, std::nullopt},
      {"no host part", "http://other.test", false, false, "", "", 0, std::nullopt},
      {"https", "https://other.test/b.zip", false, true, "/b.zip", "other.test", 443,
       "https://other.test"},
      {"https through a proxy is tunnelled", "HTTPS://other.test:8443/b.zip", true, true, "/b.zip",
       "other.test:8443", 8443, "HTTPS://other.test:8443"},
      {"user information before the host", "http://a:1@b:2/x", false, true, "/x", "a:1@b:2", 2,
       "http://a:1@b:2"},
      {"user information and no port", "http://u:p@b/x", false, true, "/x", "u:p@b", 80,
       "http://u:p@b"},
      {"empty host after user information", "http://u@/x", false, false, "", "", 0, std::nullopt},
      {"space in the host", "http://b c/x", false, false, "", "", 0, std::nullopt},
      {"ftp", "ftp://other.test/b.zip", false, false, "", "", 0, std::nullopt},
      {"upper-case FTP", "FTP://other.test/b.zip", false, false, "", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old target has the form that fits the connection, the whole URL through a proxy and the
    // path without one, because relative locations are resolved against it.
    HttpSettings s = Settings(c.proxy ? "http://host.test:8088/dl/old.zip" : "/dl/old.zip",
                              "host.test:8088", "http://host.test:8088/dl");
    if (c.proxy) s.proxy = "proxy.test";
    // A copy to compare with after a refusal, when target, host, referer and port must all be as
    // before. A half-applied step would send the old path to a new host.
    const HttpSettings before = s;
    std::uint16_t port = 8088;
    HttpResponseInfo r;
    r.status = 302;
    r.location = c.location;
    // Fatal, since the checks below follow the row's own verdict and would mislead if the call had
    // returned the other one.
    ASSERT_EQ(FollowRedirect(s, port, r), c.followed);
    if (!c.followed) {
      EXPECT_EQ(s.target, before.target);
      EXPECT_EQ(s.host, before.host);
      EXPECT_EQ(s.referer, before.referer);
      EXPECT_EQ(port, 8088);
      continue;
    }
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(s.referer, c.referer);
  }
}

// Once a download runs over https, a location with plain http is refused in either case of the
// scheme. Relative locations and https ones are followed, with tls left on.
TEST(FollowRedirect, FromHttpsStaysSecure) {
  HttpSettings s = Settings("/dl/old.zip", "host.test", "https://host.test/dl");
  s.tls = true;
  std::uint16_t port = 443;
  HttpResponseInfo r;
  for (const char* clear : {"http://host.test/a.zip", "HTTP://other.test/a.zip"}) {
    // The same settings serve both refusals and the steps after them, so a refusal that changed
    // something would show up later as well.
    r.location = clear;
    EXPECT_FALSE(FollowRedirect(s, port, r)) << clear;
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.target, "/dl/old.zip");
  }
  r.location = "next.zip";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.referer, "https://host.test");
  r.location = "https://other.test:8443/b.zip";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_TRUE(s.tls);
  // The port named in the location replaces 443; the step after this one has to undo it again.
  EXPECT_EQ(port, 8443);
  // A network-path reference keeps the scheme, and so its default port.
  r.location = "//third.test/c.zip";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.host, "third.test");
  // The port returns to 443 from 8443: a new host without a port gets the default of the scheme
  // and does not inherit the previous port.
  EXPECT_EQ(port, 443);
}

// The scheme is part of a cookie's origin: the same host and port over http
// and over https keep cookies apart.
TEST(FollowRedirect, CookieOriginsIncludeTheScheme) {
  HttpSettings s = Settings("/a", "h:8000", std::nullopt);
  std::uint16_t port = 8000;
  HttpResponseInfo r;
  r.location = "https://h:8000/b";
  r.setCookie = "plain=1";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_EQ(OriginOf(s), "https://h:8000");
  // The cookie just received is stored but not sent, because the next request goes to https on the
  // same host and port.
  EXPECT_EQ(s.extraHeader, std::nullopt);
  r.location = "/c";
  r.setCookie = "secure=1";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  // The path "/c" stays on the https origin, so the cookie that origin set goes out with the next
  // request.
  EXPECT_EQ(s.extraHeader, "Cookie: secure=1\r\n");
  // The first cookie is still kept beside the second, filed as a pair of the origin and the
  // finished header line.
  ASSERT_EQ(s.cookies.size(), 2u);
  EXPECT_EQ(s.cookies[0],
            (std::pair<std::string, std::string>{"http://h:8000", "Cookie: plain=1\r\n"}));
}

// With no slash in the old target there is no directory to keep, so the new name becomes the
// target as it stands.
TEST(FollowRedirect, RelativeToATargetWithoutSlash) {
  HttpSettings s = Settings("old.zip", "h", std::nullopt);
  std::uint16_t port = 80;
  HttpResponseInfo r;
  r.location = "new.zip";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_EQ(s.target, "new.zip");
}

TEST(FollowRedirect, CookieLineReplacesTheOldOneOrBlocksTheStep) {
  HttpSettings s = Settings("/a", "h", std::nullopt);
  // Set directly, without an entry in the cookie list; it has to outlast a step within the same
  // origin all the same.
  s.extraHeader = "Cookie: old=1\r\n";
  std::uint16_t port = 80;
  HttpResponseInfo r;
  r.location = "/b";
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_EQ(s.extraHeader, "Cookie: old=1\r\n");  // no Set-Cookie: kept

  r.setCookie = "sid=abc; path=/; HttpOnly";
  // The old cookie line is replaced and not added to, and the attributes Path and HttpOnly are
  // dropped as CookieLine does it.
  ASSERT_TRUE(FollowRedirect(s, port, r));
  EXPECT_EQ(s.extraHeader, "Cookie: sid=abc\r\n");

  r.location = "/c";
  r.setCookie = std::string(kCookieValueLimit + 1, 'x');
  // The cookie cannot be sent back whole, so the redirect is refused. The target stays "/b" and
  // the earlier cookie stays in place, which shows that the limit is tested before anything is
  // written.
  EXPECT_FALSE(FollowRedirect(s, port, r));
  EXPECT_EQ(s.extraHeader, "Cookie: sid=abc\r\n");
  EXPECT_EQ(s.target, "/b");
}

// The closing CR in the values is the one ParseHttpHeader leaves on. An unquoted name ends there
// or at the end of the text. An opening quote without a partner stays part of the name, an empty
// quoted name counts as none, and a slash is handed back as it was sent.
TEST(FileNameFromDisposition, QuotedAndUnquoted) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> name;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=\"my file.zip\"\r", "my file.zip"},
      {"attachment; filename=plain.zip\r", "plain.zip"},
      {"attachment; filename=plain.zip", "plain.zip"},
      {"attachment; filename=\"open.zip\r", "\"open.zip"},
      {"attachment; filename=x/y.zip\r", "x/y.zip"},
      {"attachment; filename=\"\"\r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(FileNameFromDisposition(c.value), c.name);
  }
}

// The name has to match from the start of the line and in any case, so "set-cookie" is masked and
// "X-Cookie" is not. The name keeps its spelling, and the whole value goes, attributes included.
TEST(MaskCookies, HidesEveryCookieValue) {
  EXPECT_EQ(MaskCookies("GET / HTTP/1.1\r\nCookie: sid=secret\r\nHost: h\r\n\r\n"),
            "GET / HTTP/1.1\r\nCookie: ***\r\nHost: h\r\n\r\n");
  EXPECT_EQ(MaskCookies("HTTP/1.1 302 Found\r\nSet-Cookie: a=1; path=/\r\nset-cookie: b=2\r\n"
                        "X-Cookie: visible\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nSet-Cookie: ***\r\nset-cookie: ***\r\n"
            "X-Cookie: visible\r\n\r\n");
}

}  // namespace
}  // namespace downlib
