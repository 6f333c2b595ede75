#include "host/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/process.h"
#include "tests/support/shell.h"
#include "tests/support/test_bytes.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Contents;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("selvora-child-test-" + testsupport::RandomHex(12));
    ASSERT_TRUE(fs::create_directory(folder_));
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // The process id a program wrote into `name`, once it is there in full.
  std::string PidIn(const std::string& name) const {
    for (int i = 0; i < 2000; ++i) {
      std::string text = Contents(Path(name));
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  // True once process `pid` has ended (a zombie its new parent has not yet
  // reaped counts as ended).
  static bool Ended(const std::string& pid) {
    for (int i = 0; i < 2000; ++i) {
      // By a stream's own read, which fails quietly when the process goes
      // meanwhile (a buffer iterator would throw).
      std::string stat;
      std::ifstream in("/proc/" + pid + "/stat");
      std::getline(in, stat);
      const std::size_t close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::path folder_;
};

TEST_F(ChildProcessTest, TellsHowTheProgramEnded) {
  struct Case {
    const char* script;
    std::optional<ChildSignal> signal;
    int status;
  } cases[] = {
      {"exit 3", std::nullopt, 3},
      {"exec sleep 100", ChildSignal::kInterrupt, 130},
      {"exec sleep 100", ChildSignal::kTerminate, 143},
      {"exec sleep 100", ChildSignal::kKill, 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::optional<ChildProcess> child = ChildProcess::Start({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child);
    if (c.signal) {
      EXPECT_EQ(child->Wait(0ms), std::nullopt) << "still running";
      EXPECT_TRUE(child->Signal(*c.signal));
    }
    EXPECT_EQ(child->Wait(60s), c.status);
    EXPECT_EQ(child->Wait(0ms), c.status) << "the answer stays";
    EXPECT_FALSE(child->Signal(ChildSignal::kKill)) << "nothing left to signal";
  }
}

TEST_F(ChildProcessTest, StreamsFolderAndEnvironmentAsAsked) {
  // Descriptors the shell lists itself: 0, 1, 2 and the one the glob reads.
  const std::string script =
      "pwd; echo \"$SELVORA_CHILD_TEST|$HOME\"; echo oops >&2; set -- /proc/$$/fd/*; echo $#; "
      "cat";
  std::optional<ChildProcess> child = ChildProcess::Start(
      {"sh", "-c", script}, {.folder = folder_.string(),
                             .environment = {"SELVORA_CHILD_TEST=a b", "HOME=/elsewhere"},
                             .output = Path("out"),
                             .error = Path("out")});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(60s), 0) << "standard input is at its end at once";
  EXPECT_EQ(Contents(Path("out")), fs::canonical(folder_).string() + "\na b|/elsewhere\noops\n4\n");

  child = ChildProcess::Start({"/bin/sh", "-c", "echo out; echo err >&2"},
                              {.output = Path("1"), .error = Path("2")});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(60s), 0);
  EXPECT_EQ(Contents(Path("1")), "out\n");
  EXPECT_EQ(Contents(Path("2")), "err\n");
}

TEST_F(ChildProcessTest, WhatCannotStartIsNone) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ChildOptions options;
  } cases[] = {
      {"no arguments", {}, {}},
      {"no such program", {Path("absent")}, {}},
      {"no such program on PATH", {"selvora-no-such-program"}, {}},
      {"no such folder", {"/bin/true"}, {.folder = Path("absent")}},
      {"output in no folder", {"/bin/true"}, {.output = Path("absent/out")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ChildProcess::Start(c.argv, c.options));
  }
}

// What the program started in its group ends with it: when the object ends
// it, and when the program ends by itself and leaves it behind.
TEST_F(ChildProcessTest, ItsGroupEndsWithIt) {
  for (bool ends_itself : {false, true}) {
    SCOPED_TRACE(ends_itself ? "ends by itself" : "ended");
    fs::remove(Path("pid"));
    const std::string script = "sleep 100 & echo $! > " + testsupport::ShellQuote(Path("pid")) +
                               (ends_itself ? "" : "; wait");
    std::optional<ChildProcess> child = ChildProcess::Start({"/bin/sh", "-c", script});
    ASSERT_TRUE(child);
    const std::string left = PidIn("pid");
    ASSERT_FALSE(left.empty());
    if (ends_itself) {
      EXPECT_EQ(child->Wait(60s), 0);
    } else {
      EXPECT_EQ(child->End(), 128 + 9);
    }
    EXPECT_TRUE(Ended(left));
  }
}

// The owner killed outright, no destructor run: the program dies with it.
TEST_F(ChildProcessTest, EndsWhenItsOwnerIsKilled) {
  const std::optional<int> code = RunInProcessCopy([&] {
    std::optional<ChildProcess> child =
        ChildProcess::Start({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 100", Path("pid")});
    if (!child || PidIn("pid").empty()) return 1;
    std::_Exit(0);
  });
  ASSERT_EQ(code, 0);
  const std::string pid = PidIn("pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Ended(pid));
}

}  // namespace
}  // namespace host
