#include "updater/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace updater {

std::string SizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Move up a unit when one decimal would round to 1024.0 of this one.
  while (unit + 1 < std::size(kUnits) && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string DurationText(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  if (seconds < 60) return std::to_string(seconds) + "秒";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + "分" + std::to_string(seconds % 60) + "秒";
  }
  return std::to_string(seconds / 3600) + "小时" + std::to_string(seconds % 3600 / 60) + "分";
}

std::string ProgressText(std::int64_t done, std::int64_t total,
                         std::optional<double> bytes_per_second) {
  // With the total, "done / total" under the bar says what arrived: the
  // line stays within the label's one line at the window's size.
  std::string text =
      total > 0 ? SizeText(done) + " / " + SizeText(total) : "已下载 " + SizeText(done);
  if (!bytes_per_second) return text;
  const double speed = *bytes_per_second;
  text += "，" + SizeText(static_cast<std::int64_t>(speed)) + "/s";
  if (total > 0 && speed > 0.0) {
    const double left = static_cast<double>(std::max<std::int64_t>(total - done, 0)) / speed;
    // Past about 30 years the estimate says nothing.
    if (left < 1e9) {
      text += "，剩余约 " + DurationText(static_cast<std::int64_t>(std::ceil(left)));
    }
  }
  return text;
}

void SpeedMeter::Sample(Clock::time_point at, std::int64_t done) {
  samples_.emplace_back(at, done);
  while (samples_.size() > 2 && at - samples_.front().first > kWindow) samples_.pop_front();
}

std::optional<double> SpeedMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_at, first_done] = samples_.front();
  const auto& [last_at, last_done] = samples_.back();
  const double seconds = std::chrono::duration<double>(last_at - first_at).count();
  if (!(seconds > 0.0)) return std::nullopt;
  return static_cast<double>(std::max<std::int64_t>(last_done - first_done, 0)) / seconds;
}

bool LowSpeedWatch::TooSlow(Clock::time_point at, std::int64_t done) {
  // Fewer bytes than before: the download started over, and so does the watch.
  if (!samples_.empty() && done < samples_.back().second) samples_.clear();
  samples_.emplace_back(at, done);
  // The oldest sample kept is the last one at least `time` old: the window
  // is judged from there.
  while (samples_.size() > 1 && at - samples_[1].first >= time_) samples_.pop_front();
  const auto& [since, then] = samples_.front();
  if (at - since < time_) return false;
  const double seconds = std::chrono::duration<double>(at - since).count();
  return static_cast<double>(done - then) < static_cast<double>(limit_) * seconds;
}

}  // namespace updater
