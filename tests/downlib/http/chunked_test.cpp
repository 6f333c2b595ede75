// Chunked bodies decoded as they arrive: every case is fed whole and one byte
// at a time, so that no state is lost at a boundary between two receives.
#include "downlib/http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using downlib::ChunkedDecoder;
using State = ChunkedDecoder::State;

// Sums up a whole run of Decode calls. The state begins as kMore because the loop in Feed tests it
// before the first call; another start value would feed nothing.
struct Outcome {
  std::string data;
  State state = State::kMore;
};

// Stops at the first state other than kMore, so bytes behind the end or behind an error are not
// offered to the decoder. A piece of 0 would never advance through a non-empty body.
Outcome Feed(const std::string& body, std::size_t piece) {
  ChunkedDecoder decoder;
  Outcome outcome;
  for (std::size_t at = 0; at < body.size() && outcome.state == State::kMore; at += piece) {
    // A writable copy, clamped by substr to what is left. Decode leaves the payload at the front
    // of the buffer it is given, which the append below relies on.
    std::string part = body.substr(at, piece);
    const ChunkedDecoder::Step step = decoder.Decode(part.data(), part.size());
    outcome.data.append(part.data(), step.data);
    outcome.state = step.state;
  }
  return outcome;
}

TEST(ChunkedDecoder, DecodesWholeAndByteByByte) {
  // The size 10000000000000000 is hexadecimal for 2^64, one more than 64 bits hold. In the row
  // with CR LF in its data the six bytes end in a CR, so the LF behind them closes the chunk
  // alone. A broken body keeps what was decoded before the error: size 3 before "hello" yields
  // "hel".
  struct Case {
    const char* name;
    std::string body;
    std::string data;
    State state;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", State::kEnded},
      {"many chunks, hex sizes", "3\r\nabc\r\nA\r\n0123456789\r\n1\r\nz\r\n0\r\n\r\n",
       "abc0123456789z", State::kEnded},
      {"upper and lower case hex, leading zeros", "0000b\r\nhello world\r\n0\r\n\r\n",
       "hello world", State::kEnded},
      {"extensions ignored", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "hello", State::kEnded},
      {"white space before an extension", "5 ;a=\"b;c\"\r\nhello\r\n0\r\n\r\n", "hello",
       State::kEnded},
      {"trailers ignored", "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "ok", State::kEnded},
      {"bare line feeds", "2\nok\n0\n\n", "ok", State::kEnded},
      {"data holding CR LF and digits", "6\r\n\r\n0\r\n\r\n0\r\n\r\n", "\r\n0\r\n\r",
       State::kEnded},
      {"empty body", "0\r\n\r\n", "", State::kEnded},
      {"cut short in data", "5\r\nhel", "hel", State::kMore},
      {"cut short before the final chunk", "5\r\nhello\r\n", "hello", State::kMore},
      {"size not hexadecimal", "5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", "hello", State::kBroken},
      {"empty size line", "\r\nhello", "", State::kBroken},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "", State::kBroken},
      {"size overflowing 64 bits", "10000000000000000\r\nx", "", State::kBroken},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", State::kBroken},
      {"CR without LF after the size", "3\rabc\r\n0\r\n\r\n", "", State::kBroken},
      {"leading white space", " 3\r\nabc\r\n0\r\n\r\n", "", State::kBroken},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.body.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ", whole"));
      const Outcome outcome = Feed(c.body, piece);
      EXPECT_EQ(outcome.data, c.data);
      EXPECT_EQ(outcome.state, c.state);
    }
  }
}

TEST(ChunkedDecoder, EndsAtTheFinalLineAndSaysWhatWasUsed) {
  ChunkedDecoder decoder;
  std::string body = "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
  const ChunkedDecoder::Step step = decoder.Decode(body.data(), body.size());
  EXPECT_EQ(step.state, State::kEnded);
  EXPECT_EQ(std::string(body.data(), step.data), "abc");
  // Size line, data line, zero line and blank line: 3 + 5 + 3 + 2 = 13 bytes. The status line
  // behind them is not counted as used.
  EXPECT_EQ(step.used, std::string("3\r\nabc\r\n0\r\n\r\n").size());
  std::string more = "1\r\nx\r\n";
  EXPECT_EQ(decoder.Decode(more.data(), more.size()).data, 0u) << "nothing after the end";
}

TEST(ChunkedDecoder, DataIsCompleteAtTheFinalChunkEvenWithoutTheLastLine) {
  ChunkedDecoder decoder;
  std::string body = "3\r\nabc\r\n0\r\n";
  // The zero size has been read but not the blank line that closes the trailers, so the state
  // stays kMore while DataComplete already holds.
  EXPECT_EQ(decoder.Decode(body.data(), body.size()).state, State::kMore);
  EXPECT_TRUE(decoder.DataComplete());
}

TEST(ChunkedDecoder, EndlessFramingIsBroken) {
  // The size line is longer than the limit by its "1;" alone.
  std::string longExtension = "1;" + std::string(ChunkedDecoder::kSizeLineLimit, 'e') + "\r\nx";
  EXPECT_EQ(Feed(longExtension, 1000).state, State::kBroken);
  // No line end follows, so the length by itself has to break the decoder; otherwise it would ask
  // for more.
  std::string endlessTrailer = "0\r\nX: " + std::string(ChunkedDecoder::kTrailerLimit, 't');
  EXPECT_EQ(Feed(endlessTrailer, 1000).state, State::kBroken);
}

}  // namespace
