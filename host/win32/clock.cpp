/*
 * Reads the wall clock in the machine's time zone with one system call, so all fields share one
 * instant.
 */
#include "host/clock.h"

#include "host/win32/win32.h"

namespace host {

LocalTime LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime result;
  result.year = now.wYear;
  result.month = now.wMonth;
  result.day = now.wDay;
  result.hour = now.wHour;
  result.minute = now.wMinute;
  result.second = now.wSecond;
  return result;
}

}  // namespace host
