// Basic facts of the platform the system runs on: the path separator, the
// suffix of executables and the folder of the running program. Code outside
// host/ builds paths with these and never asks which system it is on.
#pragma once

#include <string>

namespace host {

inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExecutableSuffix = "";

// The folder of the running executable, without a trailing separator; empty
// when the system cannot tell.
std::string ProgramDirectory();

}  // namespace host
