// What controller, drive and formatter modules call in the device controller module
// (libkrlindcs) to tell devices apart: the table that maps a SCSI inquiry to the driver module
// that serves the device, the vendor tests of a drive's instance name, and the name builder of
// IDE devices with its byte-swapped identification strings.
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "sup/base.h"

enum : uint32_t {
  DCS_INQUIRY_TYPE = 0,  // peripheral device type: the whole first byte
  DCS_INQUIRY_VENDOR = 8,
  DCS_INQUIRY_VENDOR_BYTES = 8,
  DCS_INQUIRY_PRODUCT = 16,
  DCS_INQUIRY_PRODUCT_BYTES = 16,
  DCS_INQUIRY_MATCH_BYTES = DCS_INQUIRY_PRODUCT + DCS_INQUIRY_PRODUCT_BYTES,
  DCS_IDE_ADDRESS_WORDS = 4,
};

// The driver module's short name and instance class of the first table row the inquiry data
// (at least 32 bytes) matches; 105 when none does, the outputs then not written. The name is
// the table's own text and stays valid while the module is loaded.
SUP_STATUS CtlGetDevicePrefix(const uint8_t* inquiry, const char** driver, uint32_t* classId);

// 1 when the drive instance's name begins with "sony" (any case), else 0.
SUP_EXPORT uint32_t DcsClsIsDeviceTypeSony(_tagDCSDEV* device);

// Copies `length` bytes of an ATA identification string, the two bytes of every 16-bit word
// swapped (an odd last byte as it is), and ends them with a NUL: the destination holds
// length + 1 bytes.
SUP_EXPORT void IdeCopyString(char* destination, const char* source, uint32_t length);
// Copies the serial number the same way into `copy`, cut to size - 1 bytes; always 0, since
// names do not use serial numbers.
SUP_EXPORT uint32_t IdeIsSerialNumberValid(uint32_t length, const char* serial, uint32_t size,
                                           char* copy);
// "<model> (a.b.c.d)": the model string byte-swapped and trimmed of blanks, then the four
// numbers of the device's address, cut to the name's INSTANCE_NAME_BYTES. `unused` and the
// serial number are not read. 36 for a null name, address or model.
SUP_STATUS IdeBuildDeviceName(char* name, const void* unused,
                              const uint32_t address[DCS_IDE_ADDRESS_WORDS], const char* model,
                              uint32_t modelLength, const char* serial, uint32_t serialLength);
