// Basic facts of the platform the system runs on: the path separator, the
// suffix of executables, the folder of the running program and the identity
// of the current boot. Code outside
// host/ builds paths with these and never asks which system it is on.
#pragma once

#include <string>

namespace host {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kExecutableSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExecutableSuffix = "";
#endif

// The folder of the running executable, without a trailing separator; empty
// when the system cannot tell.
std::string ProgramDirectory();

// A text that names the system's current boot and changes with every start
// of the system (a power loss included); empty when the system cannot tell.
// Facts that hold only as long as the system's page cache does are marked
// with it.
const std::string& BootIdentity();

}  // namespace host
