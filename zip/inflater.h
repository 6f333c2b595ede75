// Inflater: the raw deflate stream of a deflated ZIP entry turned back into
// its bytes, piece by piece, with the CRC-32 of what came out; and Crc32 for
// the bytes of a stored entry.
//
// Two implementations stand behind this header, chosen when the project is
// configured (SELVORA_INFLATER): inflater_isal.cpp over ISA-L's streaming
// isal_inflate, which inflates several times faster than zlib here and
// computes the CRC while it writes; inflater_zlib.cpp over zlib's inflate,
// for builds without ISA-L (Windows). Both take the input in any pieces and
// fill any output space; only their speed differs.
//
//   Inflater inflater;             // one stream at a time, one thread
//   inflater.Reset();              // before each stream
//   InflateStep step = inflater.Inflate(in, in_size, out, out_size);
//   ... until step.status is kEnd (the final block ended) or kError
//   inflater.Crc();                // of everything produced since Reset
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zip {

enum class InflateStatus {
  kGoing,  // more output may follow, given more input or output space
  kEnd,    // the stream's final block ended and all its output was given
  kError,  // the data is no valid deflate stream
};

struct InflateStep {
  std::size_t consumed = 0;  // input bytes taken (the inflater may hold bits of them)
  std::size_t produced = 0;  // output bytes written
  InflateStatus status = InflateStatus::kGoing;
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream.
  void Reset();

  // Inflates from `in` into `out`. With input and output space given, a step
  // that is kGoing takes input or gives output, unless the stream needs input
  // beyond what was given: a step that takes and gives nothing with no input
  // left means the stream is cut short.
  InflateStep Inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
                      std::size_t out_size);

  // The CRC-32 (as ZIP stores it) of every byte produced since Reset; exact
  // once the stream ended, and for a stream stopped at a given size.
  std::uint32_t Crc() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Continues the CRC-32 `crc` (0 to start) over `size` bytes.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace zip
