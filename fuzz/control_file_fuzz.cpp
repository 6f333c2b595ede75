// Fuzzes the reading of control files: the bytes as a bare record, as a whole
// control file (record and note slot), as the record a later run goes on from
// (the note of the fuzzer's own boot weighed against the record) and as a
// note. Whatever the bytes, nothing may crash or throw, and what is accepted
// must hold:
// - a record is consistent (its segments tile the file) and serialises back
//   to exactly the input: the format has one spelling per record, so an
//   accepted file that reads differently from what it says would be a fault
//   of the reader;
// - a whole file's record is the record in front of its slot;
// - the progress read gives that record, or a consistent note of the same
//   download (URL, size, validators) that claims more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "downlib/control_file.h"

namespace {

constexpr std::string_view kBoot = "fuzz-boot";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::int64_t Claimed(const downlib::ControlRecord& record) {
  std::int64_t sum = 0;
  for (const downlib::ControlSegment& s : record.segments) sum += s.written;
  return sum;
}

void CheckRecord(std::string_view bytes) {
  const std::optional<downlib::ControlRecord> record = downlib::ParseControlRecord(bytes);
  if (!record) return;
  if (!downlib::IsConsistent(*record)) Fail("ParseControlRecord accepted an inconsistent record");
  const std::optional<std::string> again = downlib::SerializeControlRecord(*record);
  if (!again || *again != bytes) Fail("an accepted record does not serialise back to its bytes");
}

void CheckFile(std::string_view bytes) {
  const std::optional<downlib::ControlRecord> file = downlib::ParseControlFile(bytes);
  const std::optional<downlib::ControlRecord> progress = downlib::ParseProgress(bytes, kBoot);
  if (file.has_value() != progress.has_value()) {
    Fail("the progress read and the record read disagree on whether the file is one");
  }
  if (!file) return;
  const std::optional<std::string> front = downlib::SerializeControlRecord(*file);
  if (!front || bytes.substr(0, front->size()) != *front) {
    Fail("a control file's record is not the record in front of its slot");
  }
  if (*progress == *file) return;
  if (!downlib::IsConsistent(*progress)) Fail("the progress read gave an inconsistent record");
  if (progress->url != file->url || progress->totalSize != file->totalSize ||
      progress->etag != file->etag || progress->lastModified != file->lastModified ||
      Claimed(*progress) <= Claimed(*file)) {
    Fail("the progress read took a note that is not a further state of the same download");
  }
}

void CheckNote(std::string_view bytes) {
  const std::optional<downlib::ControlRecord> note = downlib::ParseProgressNote(bytes, kBoot);
  if (note && !downlib::IsConsistent(*note))
    Fail("ParseProgressNote accepted an inconsistent note");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    CheckRecord(bytes);
    CheckFile(bytes);
    CheckNote(bytes);
  } catch (...) {
    Fail("reading a control file threw");
  }
  return 0;
}
