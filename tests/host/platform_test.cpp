/*
 * Compares the reported program folder, which has no trailing separator, with the parent of the
 * executable Linux names in /proc.
 */
#include "host/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(ProgramDirectory, IsTheFolderOfTheRunningExecutable) {
  std::string dir = host::ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), host::kPathSeparator);
  EXPECT_EQ(std::filesystem::path(dir), std::filesystem::canonical("/proc/self/exe").parent_path());
}
