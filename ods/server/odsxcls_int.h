// Class drivers and scans, the service's side: the driver of a class, the begin and end
// messages of a task's classes, the registry's reset, and the end of scans (odsxcls.cpp,
// odsxscan.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "ods/classdrv.h"
#include "sup/base.h"

[[nodiscard]] uint32_t PrvGetClassDriver(uint32_t classId, SVC_HANDLE* instance);
// Begin bits may be null (no bit kept, every class is sent the command).
[[nodiscard]] uint32_t PrvSendBeginClassMessage(uint32_t command, _tagODSTSK* task,
                                                std::atomic<uint32_t>* bits, uint32_t bit);
[[nodiscard]] uint32_t PrvSendEndClassMessage(uint32_t command, _tagODSTSK* task,
                                              std::atomic<uint32_t>* bits, uint32_t bit);
// Empties the registry (module start and stop).
void PrvResetClassRegistry(void);

uint32_t PrvReleaseScanHandle(SVC_HANDLE scan);
// Ends the scans made on the task, whichever connection made them.
uint32_t PrvReleaseScansOfTask(SVC_HANDLE task);
