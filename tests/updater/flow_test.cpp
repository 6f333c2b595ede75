// The update flow against the headless host: the two windows, StartTimer,
// the task's settings, the progress rule, the events and the ways it ends.
#include "updater/update_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "downlib/download.h"
#include "tests/updater/headless_host.h"
#include "tests/updater/test_files.h"

namespace updater_test {
namespace {

using updater::ProgressPosition;

TEST(ProgressPosition, FollowsTheRoundingRule) {
  struct Row {
    const char* name;
    std::int32_t done;
    double total;
    std::int32_t position;  // before the bar clamps it
    std::int32_t shown;
  } rows[] = {
      {"no total yet, nothing received", 0, 0.0, 0, 0},
      {"no total yet, bytes received", 500, 0.0, 0, 0},
      {"half", 500, 1000.0, 50, 50},
      {"one third", 1, 3.0, 33, 33},
      {"two thirds", 2, 3.0, 67, 67},
      {"exactly half a percent rounds up", 1, 200.0, 1, 1},
      {"just under half a percent", 4999, 1000000.0, 0, 0},
      {"all", 1000, 1000.0, 100, 100},
      {"more than the total", 1500, 1000.0, 150, 100},
      {"total of 2 GiB or more arrives negative", 500, -2147483648.0, 0, 0},
      {"negative total, far along", 2000000000, -2147483648.0, -93, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::int32_t position = ProgressPosition(row.done, row.total);
    EXPECT_EQ(position, row.position);
    EXPECT_EQ(std::clamp(position, 0, 100), row.shown);
  }
  // The bias: a quotient a hair under one half still rounds up; the sign
  // follows p; 0 and NaN come back as they are.
  EXPECT_EQ(updater::RoundPercent(49.4999999999995), 50.0);
  EXPECT_EQ(updater::RoundPercent(49.49), 49.0);
  EXPECT_EQ(updater::RoundPercent(-2.5), -3.0);
  EXPECT_TRUE(std::isnan(updater::RoundPercent(std::nan(""))));
  EXPECT_EQ(updater::RoundPercent(0.0), 0.0);
}

constexpr const char* kRefusedBase = "none://127.0.0.1:9/";

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() {
    updater::FlowSettings settings;
    settings.dir = dir_.str();
    // A scheme the engine refuses: AddTask fails, so every event comes from
    // the test alone (whole runs with the engine are the e2e tests).
    settings.base_url = kRefusedBase;
    settings.public_keys = "";
    flow_ = updater::UpdateFlow::Create(host_, settings, {});
  }

  // A task still finishing on its own thread would outlive the test (and the
  // process's statics); none may be left once the flow is gone.
  void TearDown() override {
    flow_.reset();
    EXPECT_TRUE(downlib::WaitUntilNoLiveTasks(std::chrono::seconds(30)));
  }

  void StartAndTick() {
    flow_->Start();
    ASSERT_TRUE(host_.Tick(updater::kMainWindow, updater::kStartTimer));
  }

  HeadlessHost host_;
  TempDir dir_;
  std::shared_ptr<updater::UpdateFlow> flow_;
};

TEST_F(FlowTest, MainWindowThenOneUpdateWindowAfterTheStartTimer) {
  flow_->Start();
  ASSERT_EQ(host_.loaded(), std::vector<std::string>{"MainWindow"});
  host::Window* main_window = host_.FindWindow(updater::kMainWindow);
  EXPECT_EQ(main_window->design().caption, "升级程序");
  ASSERT_EQ(main_window->design().labels.size(), 2u);
  const host::LabelDesign& status = main_window->design().labels[0];
  EXPECT_EQ(status.text, "正在连接服务器中，请稍等……");
  EXPECT_EQ(status.font_height, 19);
  EXPECT_EQ(status.charset, host::Charset::GB2312);
  const host::LabelDesign& hint = main_window->design().labels[1];
  EXPECT_EQ(hint.text, "如果连接服务器失败或自动更新失败，\r\n请联系管理员获取最新版本软件包");
  EXPECT_EQ(hint.font_height, 14);
  EXPECT_EQ(main_window->timer(updater::kStartTimer)->period(), 100);

  EXPECT_TRUE(host_.Tick(updater::kMainWindow, updater::kStartTimer));
  EXPECT_FALSE(host_.Tick(updater::kMainWindow, updater::kStartTimer)) << "StartTimer ticks once";
  EXPECT_EQ(host_.loaded(), (std::vector<std::string>{"MainWindow", "UpdateWindow"}));
  host::Window* update_window = host_.FindWindow(updater::kUpdateWindow);
  EXPECT_EQ(update_window->design().caption, "正在更新中....");
  EXPECT_EQ(update_window->timer(updater::kProgressTimer)->period(), 1000);
  EXPECT_EQ(update_window->bar(updater::kProgressBar)->shown(), 0);
  EXPECT_EQ(update_window->label(updater::kProgressLabel)->text(), "已下载 0 B");
  EXPECT_EQ(host_.windows().size(), 2u) << "MainWindow stays open behind it";
}

TEST_F(FlowTest, ProgressTimerRefreshesTheProgressLine) {
  StartAndTick();
  flow_->OnTaskEvent(downlib::SizeKnown, 1, 40 * 1024 * 1024, 0, 1);
  ASSERT_TRUE(host_.Tick(updater::kUpdateWindow, updater::kProgressTimer));
  host::Label* line = host_.FindWindow(updater::kUpdateWindow)->label(updater::kProgressLabel);
  EXPECT_EQ(line->text(), "0 B / 40.0 MB");
  ASSERT_TRUE(host_.Tick(updater::kUpdateWindow, updater::kProgressTimer));
  EXPECT_EQ(line->text(), "0 B / 40.0 MB，0 B/s") << "nothing arrives: no time left";
  // A total of 2 GiB or more arrives negative: shown as unknown.
  flow_->OnTaskEvent(downlib::SizeKnown, 1, std::numeric_limits<std::int32_t>::min(), 0, 1);
  ASSERT_TRUE(host_.Tick(updater::kUpdateWindow, updater::kProgressTimer));
  EXPECT_EQ(line->text(), "已下载 0 B，0 B/s");
}

TEST_F(FlowTest, TheTaskIsSetUpAsDesignedAndLeftOversAreDeleted) {
  WriteFile(dir_ / "svvideo.zip", "left over");
  WriteFile(dir_ / "svvideo.zip.minisig", "left over");
  StartAndTick();
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));

  const downlib::TaskParam& p = flow_->param();
  EXPECT_EQ(p.Flags, 4096);
  EXPECT_EQ(p.Url, "none://127.0.0.1:9/svvideo.zip");
  EXPECT_EQ(p.SavePath, dir_ / "svvideo.zip");
  EXPECT_EQ(p.ThreadCount, 1);
  EXPECT_EQ(p.ConnectTimeout, 5000);
  EXPECT_EQ(p.SendTimeout, 5000);
  EXPECT_EQ(p.ReceiveTimeout, 10000);
  EXPECT_EQ(p.StopWait, 1000);
  EXPECT_EQ(p.BlockSize, 10240);
  EXPECT_TRUE(static_cast<bool>(p.EventCallback));
  EXPECT_FALSE(static_cast<bool>(p.MessageCallback));
  // Members the flow leaves at their defaults.
  EXPECT_EQ(p.FtpUser, "anonymous");
  EXPECT_EQ(p.SpeedLimit, 0);
  EXPECT_EQ(p.UploadBlockSize, 1024);
  EXPECT_EQ(p.FtpTransferMode, 1);
  EXPECT_EQ(p.BinaryExtensions, ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm");
  EXPECT_FALSE(p.Proxy.has_value());
  EXPECT_FALSE(p.Referer.has_value());
}

TEST_F(FlowTest, ASecondUpdaterInTheFolderLeavesAtOnceTouchingNothing) {
  ASSERT_TRUE(flow_->TakeFolderLock());
  WriteFile(dir_ / "svvideo.zip", "the first updater's download");
  WriteFile(dir_ / "svvideo.zip.minisig", "the first updater's signature");
  updater::FlowSettings settings = flow_->settings();
  HeadlessHost second_host;
  auto second = updater::UpdateFlow::Create(second_host, settings, {});
  EXPECT_EQ(second->Run(), 1);
  EXPECT_TRUE(second_host.loaded().empty()) << "no window";
  ASSERT_EQ(second_host.messages().size(), 1u);
  EXPECT_EQ(second_host.messages()[0].caption, "更新失败");
  EXPECT_EQ(second_host.messages()[0].text, updater::kBusyText);
  EXPECT_EQ(ReadFile(dir_ / "svvideo.zip"), "the first updater's download");
  EXPECT_EQ(ReadFile(dir_ / "svvideo.zip.minisig"), "the first updater's signature");

  // Once the first has ended, the next one gets the folder.
  flow_.reset();
  EXPECT_TRUE(second->TakeFolderLock());
  second.reset();

  // A link at the lock's name is not followed: no lock, and the user told.
  fs::remove(dir_ / ".selvora-updater.lock");
  fs::create_symlink(dir_ / "elsewhere", dir_ / ".selvora-updater.lock");
  HeadlessHost third_host;
  auto third = updater::UpdateFlow::Create(third_host, settings, {});
  EXPECT_EQ(third->Run(), 1);
  ASSERT_EQ(third_host.messages().size(), 1u);
  EXPECT_EQ(third_host.messages()[0].text, updater::kNoLockText);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::exists(dir_ / "svvideo.zip"));
}

TEST_F(FlowTest, AJournalThatIsNotTheUpdatersEndsTheRunBeforeAnyWindow) {
  TempDir outside;
  WriteFile(outside / "victim.txt", "not the updater's");
  const std::string journal = dir_ / ".selvora-journal";
  const std::string planted =
      "begin\nplace " + fs::relative(outside / "victim.txt", dir_.path()).string() + "\n";
  ASSERT_NE(planted.find("../"), std::string::npos);
  WriteFile(journal, planted);
  EXPECT_EQ(flow_->Run(), 1);
  EXPECT_TRUE(host_.loaded().empty()) << "no window";
  ASSERT_EQ(host_.messages().size(), 1u);
  EXPECT_EQ(host_.messages()[0].caption, updater::kFailureCaption);
  EXPECT_EQ(host_.messages()[0].text, updater::NamingPath(updater::kDamagedJournalText, journal));
  EXPECT_EQ(ReadFile(outside / "victim.txt"), "not the updater's");
  EXPECT_EQ(ReadFile(journal), planted);
}

TEST_F(FlowTest, EventsOtherThanTheSizeChangeNothing) {
  StartAndTick();
  EXPECT_EQ(flow_->OnTaskEvent(downlib::SizeKnown, 1, 1000, 0, 1), 0);
  EXPECT_EQ(flow_->total_size(), 1000.0);
  for (std::int32_t event : {5, 6, 7, 8, 9, 16, 99}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(flow_->OnTaskEvent(event, 1, 777, 0, 1), 0);
  }
  EXPECT_EQ(flow_->total_size(), 1000.0);
  // An existing file of the same name: give up rather than save elsewhere.
  EXPECT_EQ(flow_->OnTaskEvent(downlib::SameNameFile, 1, 10, 1000, 1), 1);
  // A size of 2 GiB or more arrives negative and is kept as it is.
  flow_->OnTaskEvent(downlib::SizeKnown, 1, std::numeric_limits<std::int32_t>::min(), 0, 1);
  EXPECT_EQ(flow_->total_size(), -2147483648.0);
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(FlowTest, ClosingOnlyUpdateWindowKeepsTheUpdaterRunning) {
  WriteFile(dir_ / "Selvora", "the installed application");
  StartAndTick();
  EXPECT_TRUE(host_.Close(updater::kUpdateWindow));
  EXPECT_EQ(host_.windows().size(), 1u);
  // ReleaseAll has not run: the task and its record are still there.
  EXPECT_EQ(flow_->param().Url, "none://127.0.0.1:9/svvideo.zip");
  EXPECT_TRUE(host_.FindWindow(updater::kMainWindow) != nullptr);
}

TEST_F(FlowTest, AfterBothWindowsAreClosedALateTaskEndInstallsNothing) {
  WriteFile(dir_ / "Selvora", "the installed application");
  StartAndTick();
  EXPECT_TRUE(host_.Close(updater::kUpdateWindow));
  EXPECT_TRUE(host_.Close(updater::kMainWindow));
  EXPECT_EQ(host_.RunMessageLoop(), 0);  // ReleaseAll ran: the task is stopped
  // The stopped task still delivers TaskEnded on its own thread.
  WriteFile(dir_ / "svvideo.zip", "an archive nobody asked for");
  std::int32_t answer = -1;
  std::thread engine([&] {
    flow_->OnTaskEvent(downlib::SizeKnown, 1, 27, 0, 1);
    answer = flow_->OnTaskEvent(downlib::TaskEnded, 0, 27, 0, 1);
  });
  engine.join();
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(host_.messages().empty());
  EXPECT_EQ(ReadFile(dir_ / "Selvora"), "the installed application");
}

// Plays a run whose task ends with 27 bytes announced but a shorter file.
[[noreturn]] void RunIncompleteDownload(const std::string& dir) {
  HeadlessHost host;
  updater::FlowSettings settings;
  settings.dir = dir;
  settings.base_url = kRefusedBase;
  auto flow = updater::UpdateFlow::Create(host, settings, {});
  flow->Start();
  host.Tick(updater::kMainWindow, updater::kStartTimer);
  flow->BeginArchiveDownload();  // as after a signature of a newer release
  WriteFile(dir + "/svvideo.zip", "short");
  // While the refusal is shown, the user tries to close both windows.
  host.on_message = [&](const HeadlessHost::Message&) {
    std::promise<void> tried;
    host.PostToGuiThread([&] {
      bool closed = host.Close(updater::kUpdateWindow) || host.Close(updater::kMainWindow);
      std::fprintf(stderr, "%s\n", closed ? "closed" : "close refused");
      tried.set_value();
    });
    tried.get_future().wait();
  };
  std::thread engine([&] {
    flow->OnTaskEvent(downlib::SizeKnown, 1, 27, 0, 1);
    flow->OnTaskEvent(downlib::TaskEnded, 0, 27, 0, 1);
  });
  engine.detach();
  host.RunMessageLoop();
  std::_Exit(99);
}

TEST(FlowDeathTest, AnIncompleteDownloadIsRefusedWithTheWindowsHeldOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFile(dir / "Selvora", "the installed application");
  EXPECT_EXIT(
      RunIncompleteDownload(dir.str()), ::testing::ExitedWithCode(1),
      "archive incomplete \\(announced 27 bytes, received 0, file 5\\)\n.*message \\[更新失败\\] "
      "更新包不完整或校验失败，程序未作任何改动。请联系管理员获取最新版本软件包\n"
      "close refused\n.*exit 1");
  EXPECT_EQ(ReadFile(dir / "Selvora"), "the installed application");
  EXPECT_FALSE(fs::exists(dir / "svvideo.zip"));
}

}  // namespace
}  // namespace updater_test
