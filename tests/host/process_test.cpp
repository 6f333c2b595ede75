#include "host/process.h"

#include "host/output_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
  fs::path path = fs::temp_directory_path() /
                  ("selvora-process-test-" + std::to_string(std::random_device{}()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RunProgram, PassesArgumentsAsTheyAreWithoutAShell) {
  Folder folder;
  const std::string out = folder / "out";
  const std::string trap = folder / "trap";
  ASSERT_TRUE(host::RunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "two words",
                                "; touch " + trap, "$(touch " + trap + ")"},
                               host::kShowHidden, true));
  EXPECT_EQ(Read(out), "two words|; touch " + trap + "|$(touch " + trap + ")|");
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_FALSE(host::RunProgram({(folder / "absent")}, host::kShowNormal, true));
  EXPECT_FALSE(host::RunProgram({}, host::kShowNormal, true));
}

TEST(RunProgram, StartsInASessionOfItsOwnWithOnlyTheStandardDescriptors) {
  Folder folder;
  const std::string out = folder / "out";
  // Field 6 of /proc/self/stat is the session; the shell is a session leader
  // when it equals its own process id (field 1).
  ASSERT_TRUE(
      host::RunProgram({"/bin/sh", "-c",
                        "set -- $(cat /proc/self/stat | sed 's/.*) //'); echo \"$$ $4\" > \"$0\"; "
                        "set -- /proc/$$/fd/*; echo $# >> \"$0\"",
                        out},
                       host::kShowHidden, true));
  std::ifstream in(out);
  long pid = 0, session = 0, descriptors = 0;
  in >> pid >> session >> descriptors;
  EXPECT_NE(pid, 0);
  EXPECT_EQ(pid, session);
  // 0, 1, 2 and the folder the shell reads the list from. The shell lists its
  // own descriptors itself: a pipeline's pipe ends would show up for as long
  // as the shell still holds them, more or fewer depending on the timing.
  EXPECT_LE(descriptors, 4);
}

TEST(RunProgram, ReadsNothingOfTheCallersInputAndWritesToItsOutputOnlyWhenWaitedFor) {
  Folder folder;
  const std::string out = folder / "out";
  // A waited-for program that is not hidden writes where this test does.
  std::string own;
  for (const char* fd : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
    if (fs::read_symlink(fd) == "/dev/null") own += "/dev/null ";
  }
  struct Case {
    host::ShowMode mode;
    bool wait;
    std::string streams;  // what 1 and 2 lead to, when /dev/null
  } cases[] = {
      {host::kShowNormal, true, own},
      {host::kShowHidden, true, "/dev/null /dev/null "},
      // Left running, it must not hold the caller's pipes open.
      {host::kShowNormal, false, "/dev/null /dev/null "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.wait ? " waited for" : " not waited for"));
    fs::remove(out);
    ASSERT_TRUE(host::RunProgram({"/bin/sh", "-c",
                                  "for fd in 1 2; do l=$(readlink /proc/$$/fd/$fd); "
                                  "[ \"$l\" = /dev/null ] && s=\"$s$l \"; done; "
                                  "echo \"$(readlink /proc/$$/fd/0) $s\" > \"$0.new\"; "
                                  "mv \"$0.new\" \"$0\"",
                                  out},
                                 c.mode, c.wait));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Read(out), std::string("/dev/null ") + c.streams + "\n");
  }
}

TEST(KillProcessesOf, EndsOnlyTheProgramOfThatPathAndWaitsUntilItIsGone) {
  Folder mine;
  Folder theirs;
  for (const Folder* folder : {&mine, &theirs}) {
    fs::copy_file("/bin/sleep", *folder / "App");
  }
  // Should a check stop the test early.
  struct EndsThem {
    const Folder& mine;
    const Folder& theirs;
    ~EndsThem() {
      host::KillProcessesOf(mine / "App", 5s);
      host::KillProcessesOf(theirs / "App", 5s);
    }
  } ends{mine, theirs};
  ASSERT_TRUE(host::RunProgram({mine / "App", "30"}, host::kShowHidden, false));
  ASSERT_TRUE(host::RunProgram({mine / "App", "30"}, host::kShowHidden, false));
  ASSERT_TRUE(host::RunProgram({theirs / "App", "30"}, host::kShowHidden, false));
  ASSERT_TRUE(host::IsProgramRunning(mine / "App"));

  EXPECT_TRUE(host::KillProcessesOf(mine / "App", 5s));
  EXPECT_FALSE(host::IsProgramRunning(mine / "App"));
  EXPECT_TRUE(host::IsProgramRunning(theirs / "App"));

  // A program whose file was deleted while it runs is still found.
  fs::remove(theirs / "App");
  EXPECT_TRUE(host::IsProgramRunning(theirs / "App"));
  EXPECT_TRUE(host::KillProcessesOf(theirs / "App", 5s));
  EXPECT_FALSE(host::IsProgramRunning(theirs / "App"));
  EXPECT_TRUE(host::KillProcessesOf(mine / "nothing", 5s));
}

TEST(Files, DeleteAndSize) {
  Folder folder;
  std::ofstream(folder / "f") << "12345";
  EXPECT_EQ(host::FileSize(folder / "f"), 5);
  EXPECT_EQ(host::FileSize(folder.path.string()), -1) << "a folder has no file size";
  EXPECT_FALSE(host::DeleteFile(folder.path.string())) << "folders are not deleted";
  EXPECT_TRUE(host::DeleteFile(folder / "f"));
  EXPECT_EQ(host::FileSize(folder / "f"), -1);
  EXPECT_FALSE(host::DeleteFile(folder / "f"));
}

}  // namespace
