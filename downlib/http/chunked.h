// Decoding a body sent with "Transfer-Encoding: chunked": each chunk is a
// hexadecimal size line (extensions after ";" ignored), that many data bytes
// and a line end; a chunk of size 0 ends the data, followed by trailer lines
// (ignored) and an empty line. The worker feeds the bytes as they arrive and
// writes only what comes out, so no byte of the framing ever reaches a file.
//
//   ChunkedDecoder decoder;
//   ChunkedDecoder::Step step = decoder.Decode(buffer, received);
//   // buffer[0, step.data) now holds the data bytes; step.state says whether
//   // more is to come, the body has ended, or the framing is broken.
//
// Line ends are CR LF; a bare LF is accepted as well, as HTTP allows a
// recipient to. A size line, with its extensions, may be at most
// kSizeLineLimit bytes, and the trailer lines kTrailerLimit bytes together;
// longer ones are treated as broken framing, so a server cannot keep a worker
// reading framing for ever.
#pragma once

#include <cstddef>
#include <cstdint>

namespace downlib {

class ChunkedDecoder {
 public:
  enum class State { kMore, kEnded, kBroken };
  struct Step {
    std::size_t data = 0;  // data bytes now at the start of the buffer
    State state = State::kMore;
    // Bytes of the input used; after kEnded the rest are not part of the body.
    std::size_t used = 0;
  };

  static constexpr std::size_t kSizeLineLimit = 4096;
  static constexpr std::size_t kTrailerLimit = 65536;

  // Decodes count bytes in place: the data bytes among them move to the
  // start of bytes, in order. Once the state is kEnded or kBroken, every
  // further call returns it again without reading anything.
  [[nodiscard]] Step Decode(char* bytes, std::size_t count);

  // True once the final chunk (size 0) has been read: the data is complete
  // even if the trailer section never ends.
  [[nodiscard]] bool DataComplete() const { return phase_ >= Phase::kTrailerStart; }
  [[nodiscard]] State state() const { return state_; }

 private:
  enum class Phase {
    kSize,          // hexadecimal digits of a size line
    kSizeRest,      // white space or an extension up to the line end
    kSizeLineFeed,  // the LF after a CR of a size line
    kData,          // data bytes of the chunk
    kDataEnd,       // the CR or LF after a chunk's data
    kDataLineFeed,  // the LF after that CR
    kTrailerStart,  // first byte of a trailer line (or of the final empty line)
    kTrailer,       // inside a trailer line
    kTrailerLineFeed,
    kFinalLineFeed,  // the LF after the CR of the final empty line
  };

  void NextSizeLine();

  Phase phase_ = Phase::kSize;
  State state_ = State::kMore;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  bool digits_ = false;          // the size line has a digit
  std::size_t lineLength_ = 0;
  std::size_t trailerLength_ = 0;
};

}  // namespace downlib
