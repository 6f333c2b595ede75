// Reading a response header: finding its span in the received bytes and
// parsing it into an HttpResponseInfo, as every probe and segment open does.
// Headers as nginx sends them, and a long one near the header buffer's size.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "downlib/http/http.h"

namespace {

constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Sun, 20 Dec 2026 23:59:00 GMT\r\n"
    "Content-Type: application/zip\r\n"
    "Content-Length: 212640061\r\n"
    "Last-Modified: Sun, 20 Dec 2026 23:53:10 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6765f0a6-cac9f3d\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

constexpr std::string_view kPartial =
    "HTTP/1.1 206 Partial Content\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Sun, 20 Dec 2026 23:59:00 GMT\r\n"
    "Content-Type: application/zip\r\n"
    "Content-Length: 106320031\r\n"
    "Last-Modified: Sun, 20 Dec 2026 23:53:10 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6765f0a6-cac9f3d\"\r\n"
    "Content-Range: bytes 106320030-212640060/212640061\r\n"
    "\r\n";

// About 3.5 KiB: a redirect with cookies and many headers the parser skips.
std::string LongHeader() {
  std::string header = "HTTP/1.1 302 Found\r\nServer: nginx/1.22.1\r\n";
  for (int i = 0; i < 60; ++i) {
    header += "X-Trace-" + std::to_string(i) + ": 0123456789abcdef0123456789abcdef\r\n";
  }
  header += "Set-Cookie: session=0123456789abcdef; Path=/; HttpOnly\r\n";
  header += "Location: http://127.0.0.1:8088/mirror/svvideo.zip\r\n";
  header += "Content-Length: 0\r\n\r\n";
  return header;
}

void BM_ParseHttpHeader(benchmark::State& state, std::string header) {
  for (auto _ : state) {
    downlib::HttpResponseInfo info = downlib::ParseHttpHeader(header);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.size()));
}
BENCHMARK_CAPTURE(BM_ParseHttpHeader, ok_200, std::string(kOk));
BENCHMARK_CAPTURE(BM_ParseHttpHeader, partial_206, std::string(kPartial));
BENCHMARK_CAPTURE(BM_ParseHttpHeader, long_302, LongHeader());

// The header span search over what one receive returns: header and body.
void BM_FindHttpHeader(benchmark::State& state) {
  std::string received(kOk);
  received.append(20480 - received.size(), 'x');
  for (auto _ : state) {
    auto span = downlib::FindHttpHeader(received);
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_FindHttpHeader);

}  // namespace
