#include "host/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "host/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("selvora-lock-test-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // TryTake's answer as (taken, held_elsewhere).
  static std::pair<bool, bool> Attempt(const std::string& path) {
    bool held_elsewhere = true;
    std::optional<FileLock> lock = FileLock::TryTake(path, held_elsewhere);
    return {lock.has_value(), held_elsewhere};
  }

  fs::path folder_;
};

TEST_F(FileLockTest, OneHolderAtATimeUntilItLetsGo) {
  bool held_elsewhere = true;
  std::optional<FileLock> first = FileLock::TryTake(Path("lock"), held_elsewhere);
  ASSERT_TRUE(first);
  EXPECT_FALSE(held_elsewhere);
  // A second open of the same file, as another process would make it.
  EXPECT_EQ(Attempt(Path("lock")), std::make_pair(false, true));
  FileLock moved = std::move(*first);
  first.reset();
  EXPECT_EQ(Attempt(Path("lock")), std::make_pair(false, true)) << "the moved lock still holds";
  { FileLock gone = std::move(moved); }
  EXPECT_EQ(Attempt(Path("lock")), std::make_pair(true, false));
  EXPECT_TRUE(fs::is_regular_file(Path("lock"))) << "the lock file stays";
}

TEST_F(FileLockTest, ANameThatIsNoPlainFileIsNoLock) {
  std::ofstream(Path("elsewhere")) << "someone's file";
  fs::create_symlink(Path("elsewhere"), Path("link"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  fs::create_directory(Path("folder"));
  for (const char* name : {"link", "dangling", "folder", "no-folder/lock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Attempt(Path(name)), std::make_pair(false, false));
  }
  EXPECT_FALSE(fs::exists(Path("missing"))) << "nothing created through the link";
}

TEST_F(FileLockTest, AProgramStartedMeanwhileDoesNotKeepTheLock) {
  // The program runs until the test lets it end (or, should the test never
  // do so, a minute has passed); had it inherited the lock file, the lock
  // would live on in it. It runs to its end on a thread of the test, which
  // reaps it there.
  const std::string wait =
      "touch \"$0\"; n=0; while [ ! -e \"$1\" ] && [ $n -lt 1200 ]; do "
      "sleep 0.05; n=$((n+1)); done";
  std::thread program;
  struct EndsTheProgram {
    std::thread& program;
    std::string end;
    ~EndsTheProgram() {
      std::ofstream(end) << "";
      if (program.joinable()) program.join();
    }
  } ends{program, Path("end")};
  {
    bool held_elsewhere = false;
    std::optional<FileLock> lock = FileLock::TryTake(Path("lock"), held_elsewhere);
    ASSERT_TRUE(lock);
    program = std::thread([&] {
      EXPECT_TRUE(
          RunProgram({"/bin/sh", "-c", wait, Path("started"), Path("end")}, kShowHidden, true));
    });
    for (int i = 0; i < 2000 && !fs::exists(Path("started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(Path("started")));
  }
  EXPECT_EQ(Attempt(Path("lock")), std::make_pair(true, false));
}

}  // namespace
}  // namespace host
