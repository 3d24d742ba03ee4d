// Linux wall clock: the current instant broken down into local time by the C library's zone
// rules.
#include <ctime>

#include "datetime_int.h"
#include "sup/status.h"

namespace {

bool WallClockSeconds(int64_t* seconds) {
  std::timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *seconds = now.tv_sec;
  return true;
}

}  // namespace

uint32_t OsdGetLocalTimeOfInstant(int64_t instant, uint32_t* time) {
  *time = SVC_TIME_NONE;
  std::time_t moment = static_cast<std::time_t>(instant);
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return SVC_OS_ERROR;
  _tagSYSDATETIME fields{};
  fields.year = static_cast<uint32_t>(local.tm_year + 1900);
  fields.month = static_cast<uint32_t>(local.tm_mon + 1);
  fields.day = static_cast<uint32_t>(local.tm_mday);
  fields.hour = static_cast<uint32_t>(local.tm_hour);
  fields.minute = static_cast<uint32_t>(local.tm_min);
  fields.second = static_cast<uint32_t>(local.tm_sec);
  fields.dayOfWeek = static_cast<uint32_t>(local.tm_wday);
  fields.dayOfYear = static_cast<uint32_t>(local.tm_yday + 1);
  return SvcConvertFromLocalTime(&fields, time);
}

uint32_t OsdGetLocalSystemTime(uint32_t* time) {
  int64_t now = 0;
  if (!WallClockSeconds(&now)) {
    *time = SVC_TIME_NONE;
    return SVC_OS_ERROR;
  }
  return OsdGetLocalTimeOfInstant(now, time);
}
