#include "host/encoding.h"

#include <errno.h>
#include <iconv.h>

#include <cstddef>

namespace host {

std::optional<std::string> GbkToUtf8(std::string_view text) {
  iconv_t converter = iconv_open("UTF-8", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string input(text);
  // A pair becomes at most three bytes, and so does a single byte (0x80 is
  // the euro sign).
  std::string output(text.size() * 3 + 16, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  std::size_t converted = iconv(converter, &in, &in_left, &out, &out_left);
  bool ok = converted != static_cast<std::size_t>(-1) && in_left == 0;
  // Flush any shift state (none for GBK, but iconv asks for it).
  if (ok) ok = iconv(converter, nullptr, nullptr, &out, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  if (!ok) return std::nullopt;
  output.resize(output.size() - out_left);
  return output;
}

}  // namespace host
