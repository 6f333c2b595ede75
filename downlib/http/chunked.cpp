/*
 * Strips chunk framing from a body with a state machine that looks at one framing byte at a time
 * and moves data in runs. Phase, remaining count and line lengths live in the object, so input may
 * be split at any byte between calls, even inside a size or between CR and LF. Within a call, in
 * marks what has been read and out what has been kept; out never passes in, which makes decoding
 * in place possible.
 */
#include "downlib/http/chunked.h"

#include <algorithm>
#include <cstring>

namespace downlib {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk larger than this is not a size any file could have.
constexpr std::uint64_t kLargestChunk = std::uint64_t{1} << 60;

}  // namespace

// remaining_ needs no reset: a chunk's data ends only when it has counted down to 0, so the next
// size builds up from there.
void ChunkedDecoder::NextSizeLine() {
  phase_ = Phase::kSize;
  digits_ = false;
  lineLength_ = 0;
}

ChunkedDecoder::Step ChunkedDecoder::Decode(char* bytes, std::size_t count) {
  Step step;
  std::size_t in = 0;
  std::size_t out = 0;
  // Data decoded earlier in this call is still handed over, and used stops before the byte that
  // broke the framing.
  auto broken = [&] {
    state_ = State::kBroken;
    step.data = out;
    step.state = state_;
    step.used = in;
    return step;
  };
  while (in < count && state_ == State::kMore) {
    const char c = bytes[in];
    switch (phase_) {
      case Phase::kSize: {
        const int value = HexValue(c);
        if (value >= 0) {
          // Checked before multiplying, so that a long run of digits cannot wrap round to a small
          // size. Below the bound, "1a" gives 1, then 1 * 16 + 10 = 26.
          if (remaining_ > (kLargestChunk >> 4)) return broken();
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(value);
          digits_ = true;
        } else if (!digits_) {
          return broken();
        } else if (c == ' ' || c == '\t' || c == ';') {
          phase_ = Phase::kSizeRest;
        } else if (c == '\r') {
          phase_ = Phase::kSizeLineFeed;
        } else if (c == '\n') {
          phase_ = remaining_ == 0 ? Phase::kTrailerStart : Phase::kData;
        } else {
          return broken();
        }
        // Leading zeros leave remaining_ at 0 and pass the size check, so only this count ends an
        // endless run of them.
        if (++lineLength_ > kSizeLineLimit) return broken();
        ++in;
        break;
      }
      case Phase::kSizeRest:
        // Extensions are skipped whatever they hold, up to the line end.
        if (c == '\r') {
          phase_ = Phase::kSizeLineFeed;
        } else if (c == '\n') {
          phase_ = remaining_ == 0 ? Phase::kTrailerStart : Phase::kData;
        }
        if (++lineLength_ > kSizeLineLimit) return broken();
        ++in;
        break;
      case Phase::kSizeLineFeed:
        if (c != '\n') return broken();
        phase_ = remaining_ == 0 ? Phase::kTrailerStart : Phase::kData;
        ++in;
        break;
      case Phase::kData: {
        // When the chunk goes on beyond this input, n is what is left of the input and the phase
        // stays kData for the next call.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, count - in));
        // The ranges may overlap, hence memmove. For "4\r\nWiki" in one call, the data moves from
        // offset 3 to offset 0.
        if (out != in) std::memmove(bytes + out, bytes + in, n);
        out += n;
        in += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::kDataEnd;
        break;
      }
      case Phase::kDataEnd:
        if (c == '\r') {
          phase_ = Phase::kDataLineFeed;
        } else if (c == '\n') {
          NextSizeLine();
        } else {
          return broken();
        }
        ++in;
        break;
      case Phase::kDataLineFeed:
        if (c != '\n') return broken();
        NextSizeLine();
        ++in;
        break;
      // A line end here means an empty line, which closes the body; after any other byte the line
      // is skipped and the next one starts here again. trailerLength_ is not reset between lines,
      // so the limit covers them together.
      case Phase::kTrailerStart:
        if (c == '\r') {
          phase_ = Phase::kFinalLineFeed;
        } else if (c == '\n') {
          state_ = State::kEnded;
        } else {
          phase_ = Phase::kTrailer;
        }
        if (++trailerLength_ > kTrailerLimit) return broken();
        ++in;
        break;
      case Phase::kTrailer:
        if (c == '\r') {
          phase_ = Phase::kTrailerLineFeed;
        } else if (c == '\n') {
          phase_ = Phase::kTrailerStart;
        }
        if (++trailerLength_ > kTrailerLimit) return broken();
        ++in;
        break;
      case Phase::kTrailerLineFeed:
        if (c != '\n') return broken();
        phase_ = Phase::kTrailerStart;
        ++in;
        break;
      case Phase::kFinalLineFeed:
        if (c != '\n') return broken();
        state_ = State::kEnded;
        ++in;
        break;
    }
  }
  step.data = out;
  step.state = state_;
  step.used = in;
  return step;
}

}  // namespace downlib
