// The progress line of the update window, under the bar: what has arrived,
// the total, the speed and the time left, e.g.
//   "12.3 MB / 40.0 MB，1.2 MB/s，剩余约 25秒"
// and, while the total is unknown, "已下载 12.3 MB，1.2 MB/s". Short enough
// for the label's one line (312 px at 12 px) at the speeds and sizes of an
// update; the window ends a longer one with "…".
// ProgressTimer feeds a SpeedMeter with the done length once a second and
// sets the label to ProgressText of what it shows; it feeds a LowSpeedWatch
// the same figures, which tells when the download is too slow to go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace updater {

inline constexpr const char* kProgressLabel = "ProgressLabel";

// Bytes in B below 1 KB, else in KB, MB or GB (1024 apart) with one decimal:
// "512 B", "1.5 KB", "12.3 MB".
std::string SizeText(std::int64_t bytes);
// Whole seconds, rounded up: "25秒", "3分5秒", "2小时4分".
std::string DurationText(std::int64_t seconds);
// `total` of 0 or less is unknown; `bytes_per_second` none (not yet
// measurable) leaves the speed out, and 0 the time left. A done length beyond the total
// leaves nothing to wait for.
std::string ProgressText(std::int64_t done, std::int64_t total,
                         std::optional<double> bytes_per_second);

// The speed over the last few samples of a growing byte count.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void Sample(Clock::time_point at, std::int64_t done);
  // Bytes per second across the samples kept; none before two samples.
  std::optional<double> BytesPerSecond() const;

 private:
  static constexpr std::chrono::seconds kWindow{5};
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// Whether a download has averaged less than `limit` bytes a second over the
// last `time`: a stall, or a trickle that would take days. Judged only once
// the watch has seen that much time; Restart begins a new download.
class LowSpeedWatch {
 public:
  using Clock = std::chrono::steady_clock;
  LowSpeedWatch(std::chrono::milliseconds time, std::int64_t limit) : time_(time), limit_(limit) {}
  // True when, with this sample, the last `time` brought fewer than
  // limit * time bytes.
  [[nodiscard]] bool TooSlow(Clock::time_point at, std::int64_t done);
  void Restart() { samples_.clear(); }

 private:
  std::chrono::milliseconds time_;
  std::int64_t limit_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

}  // namespace updater
