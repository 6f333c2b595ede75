/*
 * Builds the quoted words and random names that tests put into shell commands and paths.
 */
#include "tests/support/shell.h"

#include <random>

namespace testsupport {

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string RandomHex(std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::mt19937_64 generator(device());
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kDigits[generator() % 16];
  return out;
}

}  // namespace testsupport
