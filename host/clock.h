// Local calendar time for time stamps. The standard library's localtime is not
// safe to call from several threads at once; this one is.
#pragma once

namespace host {

struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60
};

// The current local time; all zero when the system cannot convert it.
LocalTime LocalTimeNow();

}  // namespace host
