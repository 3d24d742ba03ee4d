// Internal side of the service registry: serving one received request, and the report period
// of a deregistration that waits for running requests.
#pragma once

#include <cstdint>

#include "iobuf_int.h"

// Serves the request that stands in the connection's buffer: finds the instance registered for
// the header's service id and calls it with SVC_IOCMD_SERVICE_REQUEST. 36 for a header that
// does not fit the buffer or whose total length lies outside 20 to 5,242,900; 59 when no
// instance serves the id; the pin status; else the driver's status.
[[nodiscard]] uint32_t PrvServiceCommand(_tagSYSCON* connection);

// Test point (sup/fault.h) of the period at which a deregistration waiting for running
// requests writes a report (default 180,000 ms).
constexpr char kPrvServiceWaitReportPoint[] = "service wait report";
