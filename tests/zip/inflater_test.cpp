// The inflater this build carries (ISA-L or zlib) against zlib's own deflate:
// every stream comes back whole however its input and output are cut, with
// the CRC that ZIP stores; damaged and cut-short streams are told apart from
// streams that go on.
#include "zip/inflater.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/zip/archive_builder.h"

namespace zip {
namespace {

std::string Text(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i * 7919u % 10007u) + "\n";
  }
  text.resize(size);
  return text;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Outcome {
  std::string output;
  InflateStatus status = InflateStatus::kGoing;
  bool stuck = false;  // a step with no input left took and gave nothing
};

// Feeds `stream` in pieces of `in_piece` and offers `out_piece` of room at a
// time, up to `most` bytes of output.
Outcome Feed(Inflater& inflater, const std::string& stream, std::size_t in_piece,
             std::size_t out_piece, std::size_t most = std::string::npos) {
  Outcome outcome;
  std::string room(out_piece, '\0');
  std::size_t at = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(stream.data());
  while (outcome.output.size() < most) {
    const std::size_t have = std::min(in_piece, stream.size() - at);
    const std::size_t space = std::min(out_piece, most - outcome.output.size());
    const InflateStep step =
        inflater.Inflate(in + at, have, reinterpret_cast<unsigned char*>(room.data()), space);
    at += step.consumed;
    outcome.output.append(room.data(), step.produced);
    outcome.status = step.status;
    if (step.status != InflateStatus::kGoing) break;
    if (step.consumed == 0 && step.produced == 0 && at == stream.size()) {
      outcome.stuck = true;
      break;
    }
  }
  return outcome;
}

TEST(InflaterTest, GivesEveryStreamBackWholeWithItsCrcHoweverItIsCut) {
  const std::string big_text = Text(3 << 20);
  const std::string noise = Noise(300000, 1);  // deflate stores it in stored blocks
  struct Case {
    const char* name;
    std::string data;
    std::size_t in_piece, out_piece;
  } cases[] = {
      {"empty", "", 1 << 16, 1 << 16},
      {"short", "hello, hello, hello", 1 << 16, 1 << 16},
      {"text in large pieces", big_text, 1 << 16, 128 << 10},
      {"text, input byte by byte", Text(200000), 1, 128 << 10},
      {"text, output byte by byte", Text(50000), 1 << 16, 1},
      {"text in odd pieces", big_text, 4093, 7919},
      {"noise", noise, 1 << 16, 128 << 10},
      {"noise in odd pieces", noise, 1001, 333},
      {"text and noise", Text(100000) + noise + Text(100000), 65536, 65536},
  };
  Inflater inflater;  // one for all: Reset must start each stream afresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inflater.Reset();
    const Outcome outcome = Feed(inflater, test::RawDeflate(c.data), c.in_piece, c.out_piece);
    EXPECT_EQ(outcome.status, InflateStatus::kEnd);
    EXPECT_TRUE(outcome.output == c.data) << outcome.output.size() << " of " << c.data.size();
    EXPECT_EQ(inflater.Crc(), test::Crc32(c.data));
    EXPECT_EQ(Crc32(0, c.data.data(), c.data.size()), test::Crc32(c.data));
  }
}

TEST(InflaterTest, AStreamStoppedAtAGivenSizeHasTheCrcOfWhatCameOut) {
  const std::string data = Text(1 << 20);
  for (std::size_t most : {std::size_t{1}, std::size_t{4096}, std::size_t{300001}}) {
    SCOPED_TRACE(most);
    Inflater inflater;
    const Outcome outcome = Feed(inflater, test::RawDeflate(data), 1 << 16, 7919, most);
    ASSERT_EQ(outcome.output, data.substr(0, most));
    EXPECT_EQ(outcome.status, InflateStatus::kGoing);
    EXPECT_EQ(inflater.Crc(), test::Crc32(data.substr(0, most)));
  }
}

TEST(InflaterTest, DamagedOrCutShortStreamsNeverEnd) {
  const std::string stream = test::RawDeflate(Text(100000));
  Inflater inflater;
  // Block type 3 does not exist.
  EXPECT_EQ(Feed(inflater, "\xff\xff\xff\xff", 1 << 16, 1 << 16).status, InflateStatus::kError);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, stream.size() / 2, stream.size() - 1}) {
    SCOPED_TRACE(cut);
    inflater.Reset();
    const Outcome outcome = Feed(inflater, stream.substr(0, cut), 1 << 16, 1 << 16);
    EXPECT_NE(outcome.status, InflateStatus::kEnd);
    EXPECT_TRUE(outcome.stuck || outcome.status == InflateStatus::kError);
  }
  // Bytes after the final block are not taken for more of the stream.
  inflater.Reset();
  const Outcome trailing = Feed(inflater, stream + "trailing bytes", 1 << 16, 1 << 16);
  EXPECT_EQ(trailing.status, InflateStatus::kEnd);
  EXPECT_EQ(trailing.output, Text(100000));
}

}  // namespace
}  // namespace zip
