/*
 * Splits a single reading of the system clock into local calendar fields, whole seconds only.
 */
#include "host/clock.h"

#include <time.h>

namespace host {

LocalTime LocalTimeNow() {
  LocalTime result;
  const time_t now = time(nullptr);
  struct tm parts {};
  if (localtime_r(&now, &parts) == nullptr) return result;  // localtime_r: not the shared buffer
  // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
  result.year = parts.tm_year + 1900;
  result.month = parts.tm_mon + 1;
  result.day = parts.tm_mday;
  result.hour = parts.tm_hour;
  result.minute = parts.tm_min;
  result.second = parts.tm_sec;
  return result;
}

}  // namespace host
