// Fuzzes the chunked-body decoder. Input: one byte that picks how the rest is
// cut into pieces, then the body as a server would send it after the header.
//
// Beyond crashes: the decoding must not depend on where the receives happen
// to cut the body (whole, byte by byte and the fuzzed cuts give the same data
// and the same state), and the data can never be longer than what came in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "downlib/http/chunked.h"

namespace {

struct Decoded {
  std::string data;
  downlib::ChunkedDecoder::State state = downlib::ChunkedDecoder::State::kMore;
  bool complete = false;
};

// Feeds body in pieces of the sizes that next() gives (at least 1).
template <typename Next>
Decoded Decode(const std::string& body, Next next) {
  downlib::ChunkedDecoder decoder;
  Decoded out;
  for (std::size_t at = 0; at < body.size();) {
    std::string piece = body.substr(at, next());
    at += piece.size();
    const auto step = decoder.Decode(piece.data(), piece.size());
    if (step.data > piece.size() || step.used > piece.size()) std::abort();
    out.data.append(piece.data(), step.data);
    out.state = step.state;
    if (step.state != downlib::ChunkedDecoder::State::kMore) break;
  }
  out.complete = decoder.DataComplete();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Decoded whole = Decode(body, [&] { return body.size() + 1; });
  const Decoded single = Decode(body, [] { return std::size_t{1}; });
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const Decoded cut = Decode(body, [&] {
    seed = seed * 1103515245u + 12345u;
    return std::size_t{1} + (seed >> 16) % 64;
  });
  for (const Decoded* other : {&single, &cut}) {
    if (other->data != whole.data || other->state != whole.state ||
        other->complete != whole.complete) {
      std::fprintf(stderr, "chunked fuzz: the decoding depends on the cuts\n");
      std::abort();
    }
  }
  if (whole.data.size() > body.size()) std::abort();
  return 0;
}
