// The type-tagged value that carries arguments to I/O entries, event handlers, threads, timers,
// work items and the formatter, and its comparison.
#pragma once

#include <cstddef>

#include "sup/base.h"

// Type codes: what the value area holds. The numbers are fixed; no other code is defined.
enum : uint32_t {
  SVC_VT_UINT32 = 1,      // 32-bit number, unsigned
  SVC_VT_INT32 = 2,       // 32-bit signed number
  SVC_VT_UINT8 = 3,       // 8-bit number
  SVC_VT_UINT16 = 4,      // 16-bit number
  SVC_VT_NUMBER = 5,      // the general 32-bit number: flags, counts, ids
  SVC_VT_UINT64 = 6,      // 64-bit number
  SVC_VT_CHAR = 7,        // 8-bit value
  SVC_VT_UCHAR = 8,       // 8-bit value
  SVC_VT_BYTE = 9,        // a byte
  SVC_VT_WORD = 10,       // 16-bit value
  SVC_VT_DWORD = 11,      // 32-bit value
  SVC_VT_GUID = 12,       // GUID, all 16 bytes
  SVC_VT_STATUS = 13,     // status code
  SVC_VT_HANDLE = 14,     // 64-bit handle
  SVC_VT_FLOAT = 17,      // single-precision float
  SVC_VT_DOUBLE = 18,     // double-precision float
  SVC_VT_PUINT32 = 100,   // pointer to a 32-bit number
  SVC_VT_PINT32 = 101,    // pointer to a 32-bit signed number
  SVC_VT_PUINT8 = 102,    // pointer to an 8-bit number
  SVC_VT_PUINT16 = 103,   // pointer to a 16-bit number
  SVC_VT_PNUMBER = 104,   // pointer to a 32-bit number
  SVC_VT_PUINT64 = 105,   // pointer to a 64-bit number
  SVC_VT_PGUID = 106,     // pointer to a GUID
  SVC_VT_POINTER = 107,   // data pointer, compared by address
  SVC_VT_PSBCS = 108,     // pointer to single-byte text
  SVC_VT_PMBCS = 109,     // pointer to multi-byte text
  SVC_VT_PUTF8 = 110,     // pointer to UTF-8 text
  SVC_VT_PUTF16 = 111,    // pointer to UTF-16 text
  SVC_VT_PUTF32 = 112,    // pointer to UTF-32 text
  SVC_VT_PVARIANT = 114,  // pointer to a variant
  SVC_VT_PDOUBLE = 117,   // pointer to a double
  SVC_VT_PFLOAT = 118,    // pointer to a float
};

struct _tagVariant;

// The value area: numbers up to 32 bits and pointers start at its first byte, 64-bit numbers
// and handles take its first 8 bytes, a GUID all 16. Pointers are real C pointers in memory;
// they never travel on the wire.
union SVC_VARIANT_VALUE {
  uint32_t u32;
  int32_t i32;
  uint8_t u8;
  uint16_t u16;
  uint64_t u64;
  SVC_HANDLE handle;
  SVC_GUID guid;
  float f;
  double d;
  void* pointer;
  uint32_t* pu32;
  int32_t* pi32;
  uint8_t* pu8;
  uint16_t* pu16;
  uint64_t* pu64;
  SVC_GUID* pguid;
  float* pf;
  double* pd;
  const char* text;        // single-byte, multi-byte and UTF-8 texts
  const uint16_t* text16;  // UTF-16 text
  const uint32_t* text32;  // UTF-32 text
  _tagVariant* pvariant;
  uint8_t bytes[16];
};

// A variant: type code, a reserved word written as 0, and the 16-byte value area. Arrays of
// variants are a count and consecutive records owned by the caller.
struct _tagVariant {
  uint32_t type;
  uint32_t reserved;
  SVC_VARIANT_VALUE value;
};
static_assert(sizeof(_tagVariant) == 24);
static_assert(offsetof(_tagVariant, value) == 8);

typedef _tagVariant SVC_VARIANT;

// -1 when the first is smaller, 0 when equal, 1 when greater; 1 also when the type codes
// differ or the code is not defined.
SUP_EXPORT int32_t SvcCompareVariant(const _tagVariant* first, const _tagVariant* second);
