// Bytes for download and extraction tests: a body whose every 16-byte block
// names its own decimal offset (so a byte at the wrong place shows where it
// came from), a file's whole contents, and where two byte strings part, for
// failure messages that do not dump megabytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

std::string Pattern(std::size_t size);
std::string Contents(const std::filesystem::path& path);
std::string Difference(const std::string& got, const std::string& want);

}  // namespace testsupport
