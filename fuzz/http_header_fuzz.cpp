// Fuzzes the response-header path as a probe runs it: find the header in the
// received bytes, parse it, take the file name out of Content-Disposition and
// follow a redirect, then build the next request. Input: one flag byte (bit 0:
// a proxy is set), then the received bytes (at most one header buffer).
//
// Checks beyond crashes: the span lies inside the input and ends with the
// blank line; every parsed text is a piece of the header; the framing marks
// agree (Transfer-Encoding wins, a conflict leaves no length); the file name
// is a piece of its value; a refused redirect changes nothing; a request that
// is built fits its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "downlib/http/http.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "HTTP header path: %s\n", what);
  std::abort();
}

void CheckPiece(const std::optional<std::string>& value, std::string_view header,
                const char* field) {
  if (value && header.find(*value) == std::string_view::npos) Fail(field);
}

bool Same(const downlib::HttpSettings& a, const downlib::HttpSettings& b) {
  return a.proxy == b.proxy && a.target == b.target && a.host == b.host && a.referer == b.referer &&
         a.userAgent == b.userAgent && a.extraHeader == b.extraHeader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool proxy = (data[0] & 1) != 0;
  std::string_view received(reinterpret_cast<const char*>(data + 1), size - 1);
  if (received.size() > downlib::kHeaderBufferSize) {
    received = received.substr(0, downlib::kHeaderBufferSize);
  }

  // Content-Disposition values straight from the input, too.
  if (const auto name = downlib::FileNameFromDisposition(std::string(received))) {
    if (received.find(*name) == std::string_view::npos) Fail("name is not part of the value");
  }

  const auto span = downlib::FindHttpHeader(received);
  if (!span) return 0;
  if (span->bodyStart > received.size() ||
      span->statusStart + span->headerLength != span->bodyStart || span->headerLength < 12) {
    Fail("header span outside the received bytes");
  }
  const std::string_view header = received.substr(span->statusStart, span->headerLength);
  if (header.substr(header.size() - 4) != "\r\n\r\n") Fail("header does not end with a blank line");
  if (header.substr(0, 8) != "HTTP/1.1" && header.substr(0, 8) != "HTTP/1.0") {
    Fail("header does not start at a status line");
  }

  const downlib::HttpResponseInfo info = downlib::ParseHttpHeader(header);
  CheckPiece(info.setCookie, header, "setCookie");
  CheckPiece(info.contentType, header, "contentType");
  CheckPiece(info.location, header, "location");
  CheckPiece(info.server, header, "server");
  CheckPiece(info.connection, header, "connection");
  CheckPiece(info.acceptRanges, header, "acceptRanges");
  CheckPiece(info.lastModified, header, "lastModified");
  CheckPiece(info.via, header, "via");
  CheckPiece(info.date, header, "date");
  // A date is one the calendar has: from year 0 to 9999.
  for (const auto& value : {info.lastModified, info.date}) {
    if (!value) continue;
    const std::optional<std::int64_t> seconds = downlib::ParseHttpDate(*value);
    if (seconds && (*seconds < -62167219200 || *seconds > 253402300800))
      Fail("a date off the calendar");
  }
  (void)downlib::LastModifiedValidates(info);
  CheckPiece(info.contentDisposition, header, "contentDisposition");
  // Transfer-Encoding wins over any length; a conflict or a malformed length
  // never leaves a length, and a body is chunked or refused for its coding.
  if (info.chunked && !info.transferEncoding) Fail("chunked without Transfer-Encoding");
  if (info.transferEncoding && (info.contentLength != -1 || info.lengthConflict ||
                                info.lengthMalformed || info.chunked == info.codingUnsupported)) {
    Fail("a length read beside Transfer-Encoding, or a coding neither read nor refused");
  }
  if (!info.transferEncoding && info.codingUnsupported) Fail("a coding refused that was not sent");
  if ((info.lengthConflict || info.lengthMalformed) && info.contentLength != -1) {
    Fail("a length beside a conflict or a malformed value");
  }
  if (info.status != downlib::kMalformedStatus && (info.status < 0 || info.status > 999)) {
    Fail("a status that is not three digits");
  }
  if ((downlib::FramingOf(info) == downlib::BodyFraming::Length) != (info.contentLength >= 0)) {
    Fail("framing and length disagree");
  }

  if (const auto name = downlib::FileNameFromDisposition(info.contentDisposition)) {
    if (info.contentDisposition->find(*name) == std::string::npos) {
      Fail("name is not part of the header value");
    }
  }

  downlib::HttpSettings settings;
  if (proxy) settings.proxy = "proxy.example:3128";
  settings.target = proxy ? "http://server:8088/dl/old.zip" : "/dl/old.zip";
  settings.host = "server:8088";
  settings.referer = "http://server:8088/dl";
  const downlib::HttpSettings before = settings;
  std::uint16_t port = 8088;
  if (!downlib::FollowRedirect(settings, port, info)) {
    if (!Same(settings, before) || port != 8088) Fail("a refused redirect changed the settings");
    return 0;
  }
  if (const auto request = downlib::BuildHttpRequest(settings)) {
    if (request->size() > downlib::kRequestLimit) Fail("request longer than its limit");
    if (request->substr(0, 4) != "GET ") Fail("request does not start with GET");
    // Every line ends with CR LF and holds no other line break, so nothing
    // the server sent can start a header line of its own in our request.
    for (std::size_t at = 0; at < request->size(); ++at) {
      const char c = (*request)[at];
      if ((c == '\r' && (at + 1 >= request->size() || (*request)[at + 1] != '\n')) ||
          (c == '\n' && (at == 0 || (*request)[at - 1] != '\r'))) {
        Fail("a lone line break in the next request");
      }
    }
  }
  return 0;
}
