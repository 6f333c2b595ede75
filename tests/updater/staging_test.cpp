// The swap of a staged tree into {dir} and the recovery at start, on their
// own: links to folders kept, with their recovery after a stop at any step;
// links the swap must not write through; journals that are not replayed;
// the temporaries the start removes.
#include "updater/staging.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "host/process.h"
#include "tests/updater/test_files.h"

namespace updater_test {
namespace {

using updater::Recovery;

// Every entry below `folder` by relative path: links as their target text
// (not followed), folders, files with their bytes.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(fs::symlink_status(folder))) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "folder";
    } else {
      tree[name] = ReadFile(entry.path().string());
    }
  }
  return tree;
}

void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  WriteFile(path.string(), bytes);
}

// {dir} is root/app; the user keeps the application's data in root/userdata
// and links it in as app/data.
class SwapTest : public ::testing::Test {
 protected:
  fs::path App() const { return root_.path() / "app"; }
  fs::path User() const { return root_.path() / "userdata"; }
  fs::path Staged() const { return App() / updater::kStagingName; }

  void LayOutVersion1() {
    fs::remove_all(App());
    fs::remove_all(User());
    Put(App() / "Selvora", "version 1");
    Put(User() / "system.ini", "[软件名称]\n文件名=Selvora\n");
    Put(User() / "config.ini", "the user's settings");
    Put(User() / "selvora-installed.txt", "version=1\n");
    Put(User() / "notes/old.txt", "old notes");
    fs::create_directory_symlink("../userdata", App() / "data");
  }
  // Version 2 as the extraction stages it: data is a folder there.
  void StageVersion2() {
    Put(Staged() / "Selvora", "version 2");
    Put(Staged() / "data/selvora-installed.txt", "version=2\n");
    Put(Staged() / "data/notes/old.txt", "new notes");
    Put(Staged() / "data/new/deeper.txt", "new data");
  }

  TempDir root_;
};

TEST_F(SwapTest, ALinkToAFolderStaysALinkAndTheStagedEntriesGoIntoItsTarget) {
  LayOutVersion1();
  StageVersion2();
  ASSERT_TRUE(updater::SwapStaged(App().string(), {"Selvora"}));
  EXPECT_EQ(fs::read_symlink(App() / "data"), "../userdata");
  EXPECT_EQ(ReadFile((App() / "Selvora").string()), "version 2");
  const std::map<std::string, std::string> user = {
      {"system.ini", "[软件名称]\n文件名=Selvora\n"},
      {"config.ini", "the user's settings"},
      {"selvora-installed.txt", "version=2\n"},
      {"notes", "folder"},
      {"notes/old.txt", "new notes"},
      {"new", "folder"},
      {"new/deeper.txt", "new data"},
  };
  EXPECT_EQ(Tree(User()), user);
  EXPECT_EQ(Tree(App()), (std::map<std::string, std::string>{{"Selvora", "version 2"},
                                                             {"data", "link ../userdata"}}));
}

// The swap stopped dead after each of its steps in turn, then the start's
// recovery: both the application's folder and the linked folder hold
// exactly version 1 or exactly version 2.
TEST_F(SwapTest, AStopAtAnyStepUnderAFolderLinkIsRecoveredToOneVersion) {
  LayOutVersion1();
  StageVersion2();
  ASSERT_TRUE(updater::SwapStaged(App().string(), {"Selvora"}));
  const auto app2 = Tree(App());
  const auto user2 = Tree(User());
  LayOutVersion1();
  const auto app1 = Tree(App());
  const auto user1 = Tree(User());

  bool was_new = false;
  for (int stop = 0;; ++stop) {
    LayOutVersion1();
    StageVersion2();
    const std::optional<int> code = host::RunInProcessCopy([&] {
      int steps = 0;
      const bool swapped = updater::SwapStaged(App().string(), {"Selvora"}, [&](std::string_view) {
        if (steps++ == stop) std::_Exit(10);
      });
      return swapped ? 11 : 12;
    });
    ASSERT_TRUE(code == 10 || code == 11) << "stop " << stop << ": " << code.value_or(-1);
    SCOPED_TRACE("stopped after step " + std::to_string(stop));
    const Recovery recovery = updater::RecoverInstallation(App().string());
    EXPECT_NE(recovery, Recovery::kStuck);
    EXPECT_NE(recovery, Recovery::kRefused);
    const bool is_old = Tree(App()) == app1 && Tree(User()) == user1;
    const bool is_new = Tree(App()) == app2 && Tree(User()) == user2;
    EXPECT_TRUE(is_old || is_new);
    EXPECT_FALSE(was_new && is_old) << "once committed, an installation stays done";
    was_new = was_new || is_new;
    if (code == 11) break;
    ASSERT_LT(stop, 200) << "the swap never ends";
  }
  EXPECT_TRUE(was_new);
}

// Where the staged tree has the folder x and {dir} a link at x: which links
// take the staged entries, and which are replaced by a folder as before.
TEST_F(SwapTest, OnlyALinkOfTheFolderToAFolderBesideItTakesTheStagedEntries) {
  struct Case {
    const char* name;
    const char* target;  // of the link app/x
    bool kept;           // the link stays and x/f lands in its target
  } cases[] = {
      {"a folder outside", "../elsewhere", true},
      {"a folder inside", "inside", true},
      {"a file", "../file.txt", false},
      {"nowhere", "../gone", false},
      {"the application's folder itself", ".", false},
      {"the folder holding it", "..", false},
      {"the updater's backup folder", updater::kBackupName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path());
    Put(App() / "inside/kept.txt", "inside");
    Put(root_.path() / "elsewhere/kept.txt", "elsewhere");
    Put(root_.path() / "file.txt", "a file");
    fs::create_directory_symlink(c.target, App() / "x");
    Put(Staged() / "x/f", "new");
    const auto outside = Tree(root_.path() / "elsewhere");

    ASSERT_TRUE(updater::SwapStaged(App().string(), {}));
    EXPECT_EQ(ReadFile((App() / "x/f").string()), "new");
    EXPECT_EQ(fs::is_symlink(App() / "x"), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile((App() / c.target / "f").string()), "new");
    } else {
      EXPECT_FALSE(fs::exists(App() / "f")) << "written into {dir} through the link";
      EXPECT_FALSE(fs::exists(root_.path() / "f")) << "written beside {dir} through the link";
      EXPECT_EQ(Tree(root_.path() / "elsewhere"), outside);
      EXPECT_EQ(ReadFile((root_.path() / "file.txt").string()), "a file");
    }
    EXPECT_FALSE(fs::exists(App() / updater::kBackupName));
  }
}

TEST_F(SwapTest, ALinkTheStagedTreeReplacesWithAFileIsReplaced) {
  Put(root_.path() / "elsewhere/kept.txt", "elsewhere");
  fs::create_directories(App());
  fs::create_directory_symlink("../elsewhere", App() / "x");
  Put(Staged() / "x", "a file now");
  ASSERT_TRUE(updater::SwapStaged(App().string(), {}));
  EXPECT_FALSE(fs::is_symlink(App() / "x"));
  EXPECT_EQ(ReadFile((App() / "x").string()), "a file now");
  EXPECT_EQ(ReadFile((root_.path() / "elsewhere/kept.txt").string()), "elsewhere");
}

// A link the staged tree itself brings is placed as a link and never
// written through, even when another path of the tree reaches it: here the
// user's link z leads to a, where the tree places its own link a/lnk.
TEST_F(SwapTest, TheStagedTreesOwnLinksAreNeverWrittenThrough) {
  Put(App() / "a/kept.txt", "kept");
  Put(App() / "t/kept.txt", "target");
  fs::create_directory_symlink("a", App() / "z");
  fs::create_directories(Staged() / "a");
  fs::create_directory_symlink("../t", Staged() / "a/lnk");
  Put(Staged() / "z/lnk/f", "new");
  ASSERT_TRUE(updater::SwapStaged(App().string(), {}));
  EXPECT_FALSE(fs::exists(App() / "t/f")) << "written through the tree's own link";
  EXPECT_EQ(Tree(App() / "t"), (std::map<std::string, std::string>{{"kept.txt", "target"}}));
  EXPECT_EQ(ReadFile((App() / "a/lnk/f").string()), "new");
}

TEST(Recovery, AJournalThatIsNotTheUpdatersIsNotReplayed) {
  struct Case {
    const char* name;
    std::string lines;  // after "begin\n"
  } cases[] = {
      {"a path out of the folder", "place ../outside-victim.txt\n"},
      {"climbing out further down", "backup a/../../outside-victim.txt\n"},
      {"an absolute path", "place /tmp/outside-victim.txt\n"},
      {"a dot component", "place a/./b\n"},
      {"an empty component", "place a//b\n"},
      {"a NUL", std::string("place a\0b\n", 10)},
      {"a backslash", "place a\\..\\..\\outside-victim.txt\n"},
      {"no path", "place\n"},
      {"an empty path", "place \n"},
      {"a step it never writes", "erase outside-victim.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path dir = root.path() / "app";
    Put(root.path() / "outside-victim.txt", "the victim");
    Put(dir / "Selvora", "version 1");
    Put(dir / updater::kStagingName / "a/b", "staged");
    const std::string journal = "begin\n" + c.lines + "place Selvora\n";
    Put(dir / updater::kJournalName, journal);
    const auto before = Tree(root.path());
    EXPECT_EQ(updater::RecoverInstallation(dir.string()), Recovery::kRefused);
    EXPECT_EQ(Tree(root.path()), before) << "something was touched";
  }
}

TEST(Recovery, AJournalThatIsNoRegularFileIsNotReplayedNorWaitedFor) {
  const std::string kinds[] = {"fifo", "folder", "link"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    Put(dir.path() / "elsewhere", "begin\n");
    const std::string journal = dir / updater::kJournalName;
    if (kind == "fifo") {
      ASSERT_TRUE(Shell("mkfifo " + ShellQuote(journal)));
    } else if (kind == "folder") {
      fs::create_directory(journal);
    } else {
      fs::create_symlink(dir / "elsewhere", journal);
    }
    EXPECT_EQ(updater::RecoverInstallation(dir.str()), Recovery::kRefused);
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));
  }
}

// The undo of a step whose path leads through a link the journal did not
// declare (one put there after the crash) is not taken: the file behind
// the link stays where it is.
TEST(Recovery, AnUndoIsNeverTakenThroughALinkTheJournalDidNotDeclare) {
  TempDir root;
  const fs::path dir = root.path() / "app";
  Put(root.path() / "outside/x", "not the updater's");
  fs::create_directories(dir / updater::kStagingName);
  fs::create_directory_symlink("../outside", dir / "sub");
  Put(dir / updater::kJournalName, "begin\nplace sub/x\n");
  EXPECT_EQ(updater::RecoverInstallation(dir.string()), Recovery::kStuck);
  EXPECT_EQ(ReadFile((root.path() / "outside/x").string()), "not the updater's");
  EXPECT_TRUE(fs::exists(dir / updater::kJournalName)) << "kept for the next start";
}

TEST(Recovery, OnlyTheTopLevelsTemporariesAreRemoved) {
  TempDir dir;
  const std::string temporary = ".selvora-0123456789ab";
  Put(dir.path() / temporary, "an interrupted write");
  Put(dir.path() / "data" / temporary, "the application's file");
  Put(dir.path() / ".selvora-updater.lock", "");
  EXPECT_EQ(updater::RecoverInstallation(dir.str()), Recovery::kNothing);
  EXPECT_FALSE(fs::exists(dir.path() / temporary));
  EXPECT_EQ(ReadFile(dir / ("data/" + temporary)), "the application's file");
  EXPECT_TRUE(fs::exists(dir.path() / ".selvora-updater.lock"));
}

}  // namespace
}  // namespace updater_test
