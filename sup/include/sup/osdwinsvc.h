// The Windows build's service status reports. The Linux build's call of the same name takes one
// argument (sup/svcctl.h): the two never meet in one library or one source file.
#pragma once

#include "sup/base.h"

// Stores the status handle that the service host got from RegisterServiceCtrlHandlerW and the
// service type it reports, in the kernel's global record, before the host's first report. A
// null handle: the process runs as no service and reports nothing.
SUP_EXPORT void SvcExtSetServiceStatusHandle(void* handle, uint32_t serviceType);

// Reports the service's state (1 stopped, 2 start pending, 3 stop pending, 4 running) with its
// Win32 exit code and wait hint through SetServiceStatus: no controls accepted while start is
// pending, else stop and shutdown; check point 0 when running or stopped, else the next value
// of a process-wide counter that starts at 1. Always 0, also where nothing is stored.
SUP_STATUS SvcExtReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
