// Placeholder until the output file lands: no file is ever created.
#include "downlib/output_file.h"

namespace downlib {

class OutputFile {};

void OutputFileDeleter::operator()(OutputFile* file) const { delete file; }

void CompleteSavePath(std::string&, std::string_view) {}
std::int32_t FileSizeOf(const std::string&) { return -1; }
std::optional<std::string> NextFreeName(std::string_view, std::size_t) { return std::nullopt; }
bool ResolveSameName(Task&, Worker&) { return false; }
bool CreateOutputFile(Task&, const std::string&, std::int32_t) { return false; }
bool WriteAt(Worker&, std::int32_t, const char*, std::int32_t) { return false; }
void CloseOutputFile(Task&) {}

}  // namespace downlib
