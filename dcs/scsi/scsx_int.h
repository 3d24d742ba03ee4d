// What the pieces of the SCSI command library share beyond the exported calls.
#pragma once

#include <cstdint>

// The pause of the retry, motion and ready waits: SvcDelay, which tests drive through the
// kernel clock's sleep.
void PrvScsDelay(uint32_t milliseconds);

struct SCS_DEVICE;
// One attempt of a 6-byte READ (fixed or variable) and WRITE; `bytes` is the data length.
uint32_t PrvScsRead6(SCS_DEVICE* device, uint32_t fixed, uint32_t count, uint32_t bytes,
                     void* buffer);
uint32_t PrvScsWrite6(SCS_DEVICE* device, uint32_t count, uint32_t bytes, const void* buffer);

struct _tagVariant;
// A command to the device's driver: its own call when set, else its instance by handle.
uint32_t PrvScsCallDriver(SCS_DEVICE* device, uint32_t command, _tagVariant* arguments);
