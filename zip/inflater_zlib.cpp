/*
 * Inflates a raw deflate stream piece by piece with zlib and keeps a running CRC-32 of the output.
 * An Inflate call lends zlib the caller's two buffers and reports how much of them was used, so
 * the caller advances and calls again until the end or an error. The stream, its end mark and the
 * CRC live in State between calls.
 */
#include "zip/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace zip {
namespace {

// zlib counts in its uInt.
constexpr std::size_t kMostPerCall = std::numeric_limits<uInt>::max();

}  // namespace

struct Inflater::State {
  z_stream stream{};
  // False after a failed init or reset: Inflate then answers kError without calling zlib.
  bool ready = false;
  bool ended = false;
  std::uint32_t crc = 0;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  // A negative window size: raw deflate, no zlib header or trailer.
  state_->ready = inflateInit2(&state_->stream, -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (state_->ready) inflateEnd(&state_->stream);
}

void Inflater::Reset() {
  if (state_->ready) state_->ready = inflateReset(&state_->stream) == Z_OK;
  state_->ended = false;
  state_->crc = 0;
}

InflateStep Inflater::Inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size) {
  InflateStep step;
  State& state = *state_;
  if (!state.ready) {
    step.status = InflateStatus::kError;
    return step;
  }
  // Past the end zlib is not called again: input after the stream stays unconsumed and the CRC
  // unchanged.
  if (state.ended) {
    step.status = InflateStatus::kEnd;
    return step;
  }
  z_stream& s = state.stream;
  s.next_in = const_cast<Bytef*>(in);  // zlib's own type lacks const; never written through
  s.avail_in = static_cast<uInt>(std::min(in_size, kMostPerCall));
  s.next_out = out;
  s.avail_out = static_cast<uInt>(std::min(out_size, kMostPerCall));
  const uInt in_before = s.avail_in;
  const uInt out_before = s.avail_out;
  const int result = inflate(&s, Z_NO_FLUSH);
  step.consumed = in_before - s.avail_in;
  step.produced = out_before - s.avail_out;
  // In raw mode zlib computes no checksum, so the bytes just written are added here.
  state.crc = Crc32(state.crc, out, step.produced);
  if (result == Z_STREAM_END) {
    state.ended = true;
    step.status = InflateStatus::kEnd;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    // Z_BUF_ERROR only says no progress was possible with what was given.
    step.status = InflateStatus::kError;
  }
  return step;
}

std::uint32_t Inflater::Crc() const { return state_->crc; }

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const Bytef*>(data);
  while (size > 0) {
    // With a 32-bit uInt, 5,000,000,000 bytes go as 4,294,967,295 and then 705,032,705.
    const std::size_t piece = std::min(size, kMostPerCall);
    crc = static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(piece)));
    bytes += piece;
    size -= piece;
  }
  return crc;
}

}  // namespace zip
