// The progress line under the bar: sizes, speed and time left, for known and
// unknown totals; and the speed measured over the ticks.
#include "updater/progress_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace updater_test {
namespace {

using updater::ProgressText;

constexpr std::int64_t kMB = 1024 * 1024;

TEST(ProgressText, TellsWhatArrivedTheTotalTheSpeedAndTheTimeLeft) {
  struct Row {
    std::int64_t done;
    std::int64_t total;
    std::optional<double> speed;
    const char* text;
  } rows[] = {
      {12 * kMB + 3 * kMB / 10, 40 * kMB, 1.2 * kMB, "12.3 MB / 40.0 MB，1.2 MB/s，剩余约 24秒"},
      {0, 40 * kMB, std::nullopt, "0 B / 40.0 MB"},
      {0, 40 * kMB, 0.0, "0 B / 40.0 MB，0 B/s"},
      {512, 2048, 100.0, "512 B / 2.0 KB，100 B/s，剩余约 16秒"},
      {0, 10 * kMB, 50 * 1024.0, "0 B / 10.0 MB，50.0 KB/s，剩余约 3分25秒"},
      {0, 3 * 1024 * kMB, 100 * 1024.0, "0 B / 3.0 GB，100.0 KB/s，剩余约 8小时44分"},
      {kMB - 1, kMB, 1.0, "1.0 MB / 1.0 MB，1 B/s，剩余约 1秒"},
      {2000, 1000, 10.0, "2.0 KB / 1000 B，10 B/s，剩余约 0秒"},
      // Unknown totals: no total, no time left.
      {12 * kMB + 3 * kMB / 10, 0, 1.2 * kMB, "已下载 12.3 MB，1.2 MB/s"},
      {5, -1, std::nullopt, "已下载 5 B"},
      {0, 0, std::nullopt, "已下载 0 B"},
      {0, 40 * kMB, 1e-9, "0 B / 40.0 MB，0 B/s"},  // an estimate of no meaning
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ProgressText(row.done, row.total, row.speed), row.text);
  }
}

TEST(ProgressText, SizesMoveUpAUnitRatherThanShow1024) {
  EXPECT_EQ(updater::SizeText(1023), "1023 B");
  EXPECT_EQ(updater::SizeText(1024), "1.0 KB");
  EXPECT_EQ(updater::SizeText(kMB - 1), "1.0 MB");
  EXPECT_EQ(updater::SizeText(1024 * kMB - 1), "1.0 GB");
  EXPECT_EQ(updater::SizeText(5000 * 1024 * kMB), "5000.0 GB");
}

TEST(SpeedMeter, MeasuresOverTheLastFewSeconds) {
  using namespace std::chrono_literals;
  updater::SpeedMeter meter;
  const auto t0 = updater::SpeedMeter::Clock::time_point{} + 100s;
  EXPECT_FALSE(meter.BytesPerSecond().has_value());
  meter.Sample(t0, 0);
  EXPECT_FALSE(meter.BytesPerSecond().has_value()) << "one sample is no speed";
  meter.Sample(t0 + 1s, 1000);
  EXPECT_EQ(meter.BytesPerSecond(), 1000.0);
  // A stall shows within the window, and the old rate leaves it.
  for (int i = 2; i <= 7; ++i) meter.Sample(t0 + std::chrono::seconds(i), 1000);
  EXPECT_EQ(meter.BytesPerSecond(), 0.0);
}

// Samples once a second of a done length that grows by `rate` bytes a second
// for `seconds`; whether the watch (5 s at under 1 KiB/s) gave up, and at
// which second.
std::optional<int> GivesUpAt(const std::function<std::int64_t(int second)>& done, int seconds) {
  using namespace std::chrono_literals;
  updater::LowSpeedWatch watch(5s, 1024);
  const auto t0 = updater::LowSpeedWatch::Clock::time_point{} + 100s;
  for (int i = 0; i <= seconds; ++i) {
    if (watch.TooSlow(t0 + std::chrono::seconds(i), done(i))) return i;
  }
  return std::nullopt;
}

TEST(LowSpeedWatch, GivesUpOnAStallOrATrickleOnlyOnceTheSpanHasPassed) {
  struct Row {
    const char* name;
    std::function<std::int64_t(int)> done;
    std::optional<int> gives_up_at;
  } rows[] = {
      {"nothing ever arrives", [](int) { return 0; }, 5},
      {"a byte every other second", [](int i) { return i / 2; }, 5},
      {"just under the limit", [](int i) { return i * 1023; }, 5},
      {"at the limit", [](int i) { return i * 1024; }, std::nullopt},
      {"fast, then stalled at 10 s", [](int i) { return std::min(i, 10) * 100000; }, 15},
      {"fast in bursts every 4 s", [](int i) { return i / 4 * 100000; }, std::nullopt},
      // A download taken up again from the start counts from there.
      {"started over at 4 s", [](int i) { return i < 4 ? 10000000 : (i - 4) * 2000; },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GivesUpAt(row.done, 30), row.gives_up_at);
  }
}

}  // namespace
}  // namespace updater_test
