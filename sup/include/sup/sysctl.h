// System control and configuration of a node's driver instances over the support service, the
// byte-order converters of the records that cross the wire, and the network share and server
// enumeration entry points (not served on Linux).
//
// System control request (command 6), little-endian, offsets from the packet's start:
//   offset  size  field
//        0    20  header
//       20     4  control code
//       24   480  20 variants of 24 bytes: type u32, reserved u32 (0), value 16 bytes
// Total length 504. The reply carries the 20 variants alone from offset 20; length 500.
//
// Configuration request (command 7):
//   offset  size  field                                  given to the driver as
//       20     4  operation: 1 read, 2 write             variant 0, number
//       24     8  instance handle on the serving node    the instance called
//       32     4  a value of the sender's                variant 5, number
//       36     4  number of property records             variant 1, number
//       40     4  length of the property records         variant 2, number
//       44     4  flags                                  variant 6, number
//       48   256  text, UTF-8, terminated                variant 4, UTF-8 text
//      304     n  property records (the length above)    variant 3, data pointer
// Total length 304 + n. The reply is the same packet with the records as the driver left them.
#pragma once

#include "sup/base.h"
#include "sup/connection.h"
#include "sup/netaddr.h"
#include "sup/variant.h"

enum : uint32_t {
  SYS_CONTROL = 6,
  SYS_CONFIG = 7,
  SYS_CONTROL_VARIANTS = 20,
  SYS_CONTROL_REQUEST_LENGTH = 504,
  SYS_CONTROL_REPLY_LENGTH = 500,
  SYS_CONFIG_TEXT_BYTES = 256,
  SYS_CONFIG_FIXED_LENGTH = 304,
  SYS_CONFIG_VARIANTS = 7,
  // The catalog's configuration request carries one property record, the page, and counts it
  // in the second variant: no page id reaches the driver.
  SYS_CONFIG_ONE_RECORD = 1,
  SVC_WIRE_VARIANT_BYTES = 24,
  SVC_COMBO_BOX_ENTRY_BYTES = 520,
};

// Control codes.
enum : uint32_t {
  SYS_CONTROL_REGISTRATION_STATE = 0,  // out: state, need-to-register flag, delay (numbers)
  SYS_CONTROL_STOP_INSTANCE = 1,       // in: variant 0 the instance handle
  SYS_CONTROL_START_INSTANCE = 2,      // in: variant 0 the instance handle
  SYS_CONTROL_UPDATE_REGISTRATION = 3,
  SYS_CONTROL_RELEASE_INSTANCE = 4,  // in: variant 0 the instance handle
};

// Sends a system control request and copies the reply's 20 variants back into the array
// (zeroed when the reply does not carry them). 36 for a variant holding a pointer, which never
// travels; else the submission's status.
SUP_STATUS SvcControl(SVC_HANDLE connection, uint32_t code, SVC_VARIANT* variants);

// Byte order of wire records: they convert in place between host order and the wire's little
// endian order, in either direction; on little-endian hosts nothing changes.
SUP_EXPORT void SvcByteOrder_SYSCONINF(SYSCONINF* info);
SUP_EXPORT void SvcByteOrder_Address(_tagSYSADR* address);
SUP_EXPORT void SvcByteOrder_Variant(SVC_VARIANT* variant);
SUP_EXPORT void SvcByteOrder_Guid(SVC_GUID* guid);
SUP_EXPORT void SvcByteOrder_InsId(SVC_GUID* instanceId);
// At most `count` units, up to and including the terminator.
SUP_EXPORT void SvcByteOrder_Utf16(uint32_t count, uint16_t* text);
SUP_EXPORT void SvcByteOrder_Utf32(uint32_t count, uint32_t* text);
// The two leading 32-bit fields of each 520-byte entry; returns the count.
SUP_EXPORT uint32_t SvcByteOrder_UI_COMBO_BOX_ENTRIES(uint32_t count, uint8_t* entries);

// Network shares and servers: the Linux build answers 3 and does nothing.
SUP_STATUS SvcAddShare(const char* server, const char* share, const char* path);
SUP_STATUS SvcRemoveShare(const char* server, const char* share);
// On failure the search record is freed and *search set to null.
SUP_STATUS SvcFindFirstServer(uint32_t kind, void** search, uint32_t size, char* name);
SUP_STATUS SvcFindNextServer(void* search, uint32_t size, char* name);
// A null search gives 0.
SUP_STATUS SvcFindServerClose(void* search);
