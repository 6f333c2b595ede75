/*
 * Makes, loads and compares the byte strings of tests.
 */
#include "tests/support/test_bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace testsupport {

std::string Pattern(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 16);
  char block[32];
  for (std::size_t at = 0; at < size; at += 16) {
    // Fifteen digits and a newline: offset 32 gives 000000000000032. The modulo keeps larger
    // offsets from widening the block.
    std::snprintf(block, sizeof block, "%015zu\n", at % 1000000000000000);
    bytes.append(block, 16);
  }
  // The last block may overshoot: size 20 builds 32 bytes and keeps 20.
  bytes.resize(size);
  return bytes;
}

std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "equal";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // If one string begins the other, this is the shorter length: 3 for abc and abcd.
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at);
}

}  // namespace testsupport
