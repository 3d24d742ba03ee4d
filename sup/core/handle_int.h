// Internal side of the handle manager: the clock of its long waits.
#pragma once

#include <cstdint>

#include "sup/handle.h"
#include "sup/pinned.h"
#include "sup/status.h"

// The handle manager waits in two places: a withdrawal waiting for pins writes its "not put"
// report once per report period (180,000 ms), and the manager's stop waits for handles that
// are being torn down for at most the shut-down bound (30,000 ms overall). Tests shorten
// both through these test points (sup/fault.h).
constexpr char kPrvHandleReportPeriodPoint[] = "handle report period";
constexpr char kPrvHandleShutdownWaitPoint[] = "handle shutdown wait";
