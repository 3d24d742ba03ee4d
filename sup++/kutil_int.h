// Test points of the class layer's shell command wait (sup/fault.h): the period of the
// "still running" line and the time a stopped command has between SIGTERM and SIGKILL, in ms.
#pragma once

namespace KB::KUtil::detail {

constexpr char kCommandReportPeriodPoint[] = "command report period";
constexpr char kCommandKillGracePoint[] = "command kill grace";

}  // namespace KB::KUtil::detail
