// HTTP/1.1 messages of the engine: the request text (plain and proxy forms),
// reading a response header into a fixed buffer, finding the status line and
// the end of the header, the parsed response record, redirects and cookies,
// the file name of Content-Disposition, and the two opens a worker uses: the
// probe (learns the size, follows redirects) and the ranged segment open.
// The opens work through an HttpExchange (exchange.h), never on a task.
//
// The opens answer with an OpenResult: success, a refusal the server
// answered for (not retried) or a retry (network failure or stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downlib/http/socket.h"

namespace downlib {

struct HttpExchange;
struct SharedHttp;

// The HTTP request slots of a task. Written by the probe worker (and its
// redirects) before any segment worker exists; read by segment opens, which
// also drop extraHeader. Both touch them and the task's connect target only
// under the task's httpLock (SharedHttp).
struct HttpSettings {
  std::optional<std::string> proxy;
  std::string target;
  std::string host;
  std::optional<std::string> referer;
  std::optional<std::string> userAgent;
  std::intptr_t spare = 0;  // not used in requests
  std::optional<std::string> extraHeader;
  // The scheme of host: HTTPS when true (TLS, the name verified; through a
  // proxy a CONNECT tunnel, with plain requests inside it).
  bool tls = false;
  // The cookie line of each origin ("http://host:port", host in lower case)
  // that set one in a redirect answer. extraHeader only ever holds the line of
  // the origin that host names now, so a cookie goes back to where it came
  // from and nowhere else.
  std::vector<std::pair<std::string, std::string>> cookies;
  // The line "Authorization: Basic ...\r\n" made from the user information
  // of the URL (or of a followed Location that carries its own), and the
  // origin it was given for: it goes into requests to that origin only, never
  // after a redirect to another one.
  std::optional<std::string> authorization;
  std::string authorizationOrigin;
};

// The origin ("scheme://host:port", host in lower case) that settings.host
// names; cookies are kept by it.
[[nodiscard]] std::string OriginOf(const HttpSettings& settings);

// The Basic authorization line of a URL's user information ("user:password",
// each part percent-decoded; a missing password is empty), CR LF included.
[[nodiscard]] std::string BasicAuthorizationLine(std::string_view userInfo);
// Sets settings.authorization for the origin settings.host names now, from
// the user information of settings.host; clears it without any.
void AuthorizeFromHost(HttpSettings& settings);

// One parsed response header. Numbers are -1 when absent.
struct HttpResponseInfo {
  std::int32_t status = 0;
  std::int64_t contentLength = -1;
  std::int64_t contentRangeStart = -1;  // first byte of Content-Range (206)
  std::optional<std::string> setCookie;
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> server;
  std::optional<std::string> connection;
  std::optional<std::string> acceptRanges;
  std::optional<std::string> lastModified;
  std::optional<std::string> etag;
  std::optional<std::string> date;  // when the server made the answer
  std::optional<std::string> via;
  std::optional<std::string> contentDisposition;  // up to the line feed, CR kept
  // The complete length named by Content-Range ("bytes 0-99/100" names 100);
  // -1 when absent, "*" or not a usable number.
  std::int64_t contentRangeTotal = -1;
  // A Content-Length was sent whose digits run beyond the signed 64-bit
  // range: a length no file can have. contentLength stays -1.
  bool lengthUnusable = false;

  // How the body is delimited, read for 200, 206 and the redirect statuses
  // by the rules of HTTP/1.1 (see FramingOf):
  // - Transfer-Encoding wins over every Content-Length: when it is present,
  //   no Content-Length is read at all (contentLength -1, none of the length
  //   marks set). chunked is true when chunked is its only coding; any other
  //   coding list ("chunked, gzip", "gzip", "chunked, chunked") sets
  //   codingUnsupported: such a body is never read.
  // - A Content-Length is one or more digits; lines (or list elements,
  //   "5, 5") that repeat one value are that length. Values that differ set
  //   lengthConflict, and a value that is not digits (a sign, "0x186a0",
  //   "50000xyz", "50000 100000", an empty element) sets lengthMalformed;
  //   either leaves contentLength -1, and such a message is refused.
  // - Neither header: the body runs until the server closes (contentLength
  //   -1, no mark).
  // A 206 keeps contentLength -1 whatever it says (its range gives the
  // length), but its chunks and the marks are recorded for it as well.
  bool chunked = false;
  bool codingUnsupported = false;
  bool lengthConflict = false;
  bool lengthMalformed = false;
  // The Transfer-Encoding value, its lines joined as one list ("a, b").
  std::optional<std::string> transferEncoding;
};

// The status of a status line whose code is not exactly three digits.
inline constexpr std::int32_t kMalformedStatus = -1;

enum class BodyFraming {
  Length,      // contentLength bytes
  Chunked,     // chunked transfer coding; contentLength is not used
  UntilClose,  // no usable length: the body ends when the server closes
  Invalid,     // a mark of HttpResponseInfo is set: nothing of it may be stored
};
[[nodiscard]] BodyFraming FramingOf(const HttpResponseInfo& info);

// An HTTP-date as seconds since 1970-01-01 00:00:00 UTC: the preferred form
// ("Sun, 06 Nov 1994 08:49:37 GMT") or either obsolete one ("Sunday,
// 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). None for any other
// text or a date that does not exist.
[[nodiscard]] std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Whether an answer's Last-Modified can vouch for its bytes (a strong
// validator, RFC 9110 8.8.2.2), so that an If-Range may ask by it: it is at
// least a second older than the answer's Date. A file may change again within
// the second it last changed in, and that second is all the date names.
[[nodiscard]] bool LastModifiedValidates(const HttpResponseInfo& info);

// Redirect statuses the probe follows (301, 302, 303, 307, 308); each is
// answered with a plain GET to the new location.
[[nodiscard]] bool IsRedirectStatus(std::int32_t status);

// Limits of the messages.
// A response header of up to 64 KiB is read (a hundred Set-Cookie lines fit);
// the buffer lives on the heap only while an open reads its header.
inline constexpr std::size_t kHeaderBufferSize = 64 * 1024;
// The most one receive of a header asks for: the body bytes that come with
// the final header fit a worker's receive buffer (checked in worker.cpp).
inline constexpr std::size_t kHeaderReadStep = 4096;
inline constexpr std::size_t kRequestLimit = 8192;  // characters of a request text
inline constexpr std::size_t kCookieValueLimit = 4086;
inline constexpr int kRedirectLimit = 20;  // redirects followed in a row
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

// The request text: the plain form, or the proxy form when settings.proxy is
// set. extraLine (a whole line with its CR LF) replaces extraHeader in the
// plain form; the proxy form carries neither. None when the text would be
// longer than kRequestLimit: such a request is never sent cut short. The
// Referer goes out with the bytes a URL may not carry escaped
// (EncodeUnsafeBytes); the target as the probe left it, escaped the same way.
[[nodiscard]] std::optional<std::string> BuildHttpRequest(
    const HttpSettings& settings, std::optional<std::string_view> extraLine = std::nullopt);

// One SendWithTimeout of the whole request. False only for the failures that
// mean nothing was sent (-5, -7, -9); the response read reports the others.
[[nodiscard]] bool SendHttpRequest(Connection& connection, std::string_view request,
                                   std::int32_t sendTimeoutMs);

// Where a response header lies in the received bytes.
struct HttpHeaderSpan {
  std::size_t statusStart = 0;   // first byte of "HTTP/1.x"
  std::size_t headerLength = 0;  // status line up to and including the blank line
  std::size_t bodyStart = 0;     // first byte after the blank line
};
// The span of the first complete header (status line HTTP/1.1 or HTTP/1.0
// through "\r\n\r\n"), or none while it is incomplete.
[[nodiscard]] std::optional<HttpHeaderSpan> FindHttpHeader(std::string_view received);

enum class HeaderOutcome { Found, TooLong, NetworkFailure };
struct HttpHeaderRead {
  HeaderOutcome outcome = HeaderOutcome::NetworkFailure;
  std::int32_t received = 0;  // bytes in the buffer
  HttpHeaderSpan span;        // valid when Found
};
// Reads a response header from the exchange's connection into buffer
// (kHeaderBufferSize bytes), one receive at a time, and posts it (a Received text). A
// receive failure posts its socket error text; a stop posts nothing; a header
// that does not fit posts "HTTP返回头部信息过长". Interim answers (1xx other
// than 101) are posted and dropped: the bytes after one are the next header.
// No receive asks for more than kHeaderReadStep bytes. The whole header must
// arrive within the receive time-out, and under the exchange's low-speed
// guard (started anew here): a header that trickles is a cut, marked on the
// guard, and read as an inactivity time-out.
[[nodiscard]] HttpHeaderRead ReadHttpHeader(HttpExchange& exchange, char* buffer);

// The record of a header block that starts at its status line. Its status
// is kMalformedStatus unless the line's code is exactly three digits. Header
// names are matched without regard to ASCII case at the start of a line,
// with or without blanks after the colon; the first line of a name gives its
// value.
[[nodiscard]] HttpResponseInfo ParseHttpHeader(std::string_view header);

// The cookie line of a Set-Cookie value: "Cookie: " + its first name=value
// pair + CR LF. None when the value is longer than kCookieValueLimit or the
// pair holds a control character (it could start a line of its own).
[[nodiscard]] std::optional<std::string> CookieLine(std::string_view setCookie);

// Turns a redirect response (IsRedirectStatus) into new settings (cookie line, target, host,
// referer, scheme) and connect port. A Set-Cookie is kept for the origin that
// sent it; extraHeader becomes the cookie line of the new origin, if it set
// one. False, with nothing changed, when the cookie is too long or the
// Location cannot be followed (no host or an invalid authority, another
// scheme, a control character such as a lone CR or LF, or from HTTPS to
// HTTP).
[[nodiscard]] bool FollowRedirect(HttpSettings& settings, std::uint16_t& connectPort,
                                  const HttpResponseInfo& response);

// The file name of a Content-Disposition value ("filename=..."), or none.
[[nodiscard]] std::optional<std::string> FileNameFromDisposition(
    const std::optional<std::string>& value);

// A request or header text with every Cookie, Set-Cookie, Authorization and
// Proxy-Authorization value shown as "***", for the status texts.
[[nodiscard]] std::string MaskCookies(std::string_view text);

// What an open of a worker's connection came to.
enum class OpenResult {
  Success,  // the header is read; the connection carries the body
  Refused,  // a failure the server (or the request) answered for: not retried
  Retry,    // a network failure, a time-out or a stop: the worker retries
  // Segment open only: a 200 with the task's whole length (the server
  // ignored the range). The connection carries the file from its first byte.
  WholeFile,
  // Segment open only: another version of the file than the task's first
  // answer named: a 206 or whole-file 200 whose ETag or Last-Modified
  // differs (SameVersion), a 206 whose range names another total, or a 200
  // of another length to a request with If-Range. The worker starts the
  // download over (its bytes cannot join the others).
  FileChanged,
};

// The opens of the exchange's connection (a fresh socket made by the
// caller). Both leave the body bytes that came with the header at the start
// of body (a buffer of the worker's receive buffer size) and their number in
// *bodyCount, and the file name an answer named in the exchange's record.
//
// The probe resolves and connects, sends a plain GET and follows up to
// kRedirectLimit redirects (a new socket for each), storing the connect
// target and the redirected settings in the shared state. It fills the
// record's response and, on success, the size, its usability and the body's
// framing; the caller gives them (and the answer's validators) to the task.
// Runs alone: before any other worker of the task exists.
[[nodiscard]] OpenResult HttpProbeOpen(HttpExchange& exchange, char* body, std::int32_t* bodyCount);
// The segment open asks the probe's connect target for the bytes from
// offset `from` on, and accepts only a 206 whose range starts there and whose
// total (when named) is totalSize, the task's; also WholeFile and
// FileChanged (a 206 of another total among them). Runs on several workers
// at once, once a probe has found the server and the total size; the shared
// state is touched under its lock.
[[nodiscard]] OpenResult HttpSegmentOpen(HttpExchange& exchange, std::int64_t from,
                                         std::int64_t totalSize, char* body,
                                         std::int32_t* bodyCount);

// The validators of an answer against the version the task fetches: false
// when its ETag or its Last-Modified differs from the one the task holds.
// A validator that either side lacks is not compared.
[[nodiscard]] bool SameVersion(const SharedHttp& shared, const HttpResponseInfo& info);

}  // namespace downlib
