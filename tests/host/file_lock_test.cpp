#include "host/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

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
  // The program runs until the test lets it end; had it inherited the lock
  // file, the lock would live on in it.
  const std::string wait = "while [ ! -e '" + Path("end") + "' ]; do sleep 0.05; done";
  {
    bool held_elsewhere = false;
    std::optional<FileLock> lock = FileLock::TryTake(Path("lock"), held_elsewhere);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(RunProgram({"/bin/sh", "-c", wait}, kShowHidden, false));
  }
  EXPECT_EQ(Attempt(Path("lock")), std::make_pair(true, false));
  std::ofstream(Path("end")) << "";
}

}  // namespace
}  // namespace host
