#include "zip/inflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace zip {
namespace {

// isal_inflate counts in 32 bits.
constexpr std::size_t kMostPerCall = std::numeric_limits<std::uint32_t>::max();

}  // namespace

struct Inflater::State {
  inflate_state stream;
};

Inflater::Inflater() : state_(std::make_unique<State>()) { Reset(); }

Inflater::~Inflater() = default;

void Inflater::Reset() {
  isal_inflate_init(&state_->stream);
  // A raw deflate stream, with the gzip CRC (the one ZIP uses) kept of the
  // output as it is written; no header or trailer is looked for.
  state_->stream.crc_flag = ISAL_GZIP_NO_HDR;
}

InflateStep Inflater::Inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                              std::size_t out_size) {
  inflate_state& s = state_->stream;
  InflateStep step;
  if (s.block_state == ISAL_BLOCK_FINISH) {
    step.status = InflateStatus::kEnd;
    return step;
  }
  s.next_in = const_cast<unsigned char*>(in);  // never written through
  s.avail_in = static_cast<std::uint32_t>(std::min(in_size, kMostPerCall));
  s.next_out = out;
  s.avail_out = static_cast<std::uint32_t>(std::min(out_size, kMostPerCall));
  const std::uint32_t in_before = s.avail_in;
  const std::uint32_t out_before = s.avail_out;
  const int result = isal_inflate(&s);
  step.consumed = in_before - s.avail_in;
  step.produced = out_before - s.avail_out;
  if (result != ISAL_DECOMP_OK) {
    step.status = InflateStatus::kError;
  } else if (s.block_state == ISAL_BLOCK_FINISH) {
    step.status = InflateStatus::kEnd;
  }
  return step;
}

std::uint32_t Inflater::Crc() const { return state_->stream.crc; }

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t piece = std::min(size, kMostPerCall);
    crc = crc32_gzip_refl(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return crc;
}

}  // namespace zip
