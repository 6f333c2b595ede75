// Fuzzes the reading of control files. Whatever the bytes, parsing must not
// crash, and a record it accepts must be consistent (its segments tile the
// file) and must serialise back to exactly the input: the format has one
// spelling per record, so an accepted file that reads differently from what it
// says would be a fault of the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "downlib/control_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<downlib::ControlRecord> record = downlib::ParseControlRecord(bytes);
  if (!record) return 0;
  if (!downlib::IsConsistent(*record)) {
    std::fprintf(stderr, "ParseControlRecord accepted an inconsistent record\n");
    std::abort();
  }
  const std::optional<std::string> again = downlib::SerializeControlRecord(*record);
  if (!again || *again != bytes) {
    std::fprintf(stderr, "an accepted record does not serialise back to its bytes\n");
    std::abort();
  }
  return 0;
}
