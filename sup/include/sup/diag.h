// Diagnostics: named live values that a driver instance, its module or the kernel registers
// once on the instance's diagnostic list and that an administrator reads, rendered to text at
// reading time, from any node; and the reading side that walks another instance's list.
#pragma once

#include "sup/base.h"

// The driver instance record; its layout belongs to the instance manager.
struct _tagSYSINS;

// Item kinds (low 16 bits of an item's kind word) and the flags above them.
enum : uint32_t {
  DIAG_KIND_BYTE = 1,
  DIAG_KIND_WORD = 2,
  DIAG_KIND_DWORD = 3,
  DIAG_KIND_DWORD64 = 4,
  DIAG_KIND_STRING = 5,
  DIAG_KIND_SECTION = 6,
  DIAG_KIND_BYTE_BOOL = 7,
  DIAG_KIND_DWORD_BOOL = 8,
  DIAG_KIND_RENDER_ON_CALL = 9,
  DIAG_KIND_KBYTES = 10,
  DIAG_KIND_MBYTES = 11,
  DIAG_KIND_KBYTES_PER_SECOND = 12,
  DIAG_KIND_MBYTES_PER_MINUTE = 13,
  DIAG_KIND_BUFFER = 14,
  DIAG_KIND_GUID = 15,
  DIAG_KIND_INVERTED_DWORD_BOOL = 16,
  DIAG_KIND_INVERTED_BYTE_BOOL = 17,
  DIAG_KIND_SIZE = 18,
  DIAG_KIND_MASK = 0xFFFF,
  DIAG_FLAG_HEX = 0x10000,     // show in hexadecimal
  DIAG_FLAG_FROZEN = 0x20000,  // stays when the instance stops
};

// Bounds of a rendered entry, terminators included.
enum : uint32_t {
  DIAG_NAME_BYTES = 256,
  DIAG_VALUE_BYTES = 4096,
  DIAG_SECTION_BYTES = 512,  // the reading side's current section name
};

// Entry kinds of a rendered item.
enum : uint8_t {
  DIAG_ENTRY_SECTION = 2,
  DIAG_ENTRY_ITEM = 4,
};

// Codes of the enumeration callback.
enum : uint32_t {
  DIAG_ENUM_HEADER_LINE = 1,
  DIAG_ENUM_SECTION_HEADING = 2,
  DIAG_ENUM_ITEM = 4,
  DIAG_ENUM_HEADER_BEGIN = 10,
  DIAG_ENUM_HEADER_END = 11,
  DIAG_ENUM_SECTION_BEGIN = 12,
  DIAG_ENUM_SECTION_END = 13,
};

// Writes the value's text into `buffer` (`size` bytes, terminator included). A nonzero status
// leaves the item out of the reading.
typedef uint32_t (*SVC_DIAG_RENDER)(const void* value, uint32_t argument, uint32_t size,
                                    char* buffer);

// Called by SvcEnumDiagnostics with a code, the current section's name, a name, a value text
// and the caller's data; the texts are valid for the call only. A nonzero answer stops the
// enumeration and becomes its result.
typedef uint32_t (*SVC_DIAG_ENUM_CALLBACK)(uint32_t code, const char* section, const char* name,
                                           const char* value, void* data);

// The adders append an item to the instance's list: 0, 36 for a missing instance, name or
// value, or the allocation's status. The name is copied (cut to 255 bytes); the value is read
// each time the list is read, so it must stay valid as long as the item exists.
SUP_STATUS SvcAddDiagnosticByte(_tagSYSINS* instance, const char* name, const uint8_t* value);
SUP_STATUS SvcAddDiagnosticHexByte(_tagSYSINS* instance, const char* name, const uint8_t* value);
SUP_STATUS SvcAddDiagnosticWord(_tagSYSINS* instance, const char* name, const uint16_t* value);
SUP_STATUS SvcAddDiagnosticHexWord(_tagSYSINS* instance, const char* name, const uint16_t* value);
// Shown as a signed number.
SUP_STATUS SvcAddDiagnosticDword(_tagSYSINS* instance, const char* name, const uint32_t* value);
SUP_STATUS SvcAddDiagnosticHexDword(_tagSYSINS* instance, const char* name, const uint32_t* value);
SUP_STATUS SvcAddDiagnosticDword64(_tagSYSINS* instance, const char* name, const uint64_t* value);
SUP_STATUS SvcAddDiagnosticString(_tagSYSINS* instance, const char* name, const char* value);
// A heading: the items after it belong to its section. Needs no value.
SUP_STATUS SvcAddDiagnosticSection(_tagSYSINS* instance, const char* name);
SUP_STATUS SvcAddDiagnosticByteBool(_tagSYSINS* instance, const char* name, const uint8_t* value);
SUP_STATUS SvcAddDiagnosticDwordBool(_tagSYSINS* instance, const char* name, const uint32_t* value);
SUP_STATUS SvcAddDiagnosticInvertedByteBool(_tagSYSINS* instance, const char* name,
                                            const uint8_t* value);
SUP_STATUS SvcAddDiagnosticInvertedDwordBool(_tagSYSINS* instance, const char* name,
                                             const uint32_t* value);
// The callback renders the value each time; the value pointer may be null when the callback
// needs none.
SUP_STATUS SvcAddDiagnosticRenderOnCall(_tagSYSINS* instance, const char* name, const void* value,
                                        uint32_t argument, SVC_DIAG_RENDER render);
SUP_STATUS SvcAddDiagnosticKBytes(_tagSYSINS* instance, const char* name, const uint32_t* value);
SUP_STATUS SvcAddDiagnosticMBytes(_tagSYSINS* instance, const char* name, const uint32_t* value);
SUP_STATUS SvcAddDiagnosticKBytesPerSecond(_tagSYSINS* instance, const char* name,
                                           const uint32_t* value);
SUP_STATUS SvcAddDiagnosticMBytesPerMinute(_tagSYSINS* instance, const char* name,
                                           const uint32_t* value);
// `size` bytes, each shown in decimal (three digits) or hexadecimal (two), blank-separated.
SUP_STATUS SvcAddDiagnosticBuffer(_tagSYSINS* instance, const char* name, const void* value,
                                  uint32_t size);
SUP_STATUS SvcAddDiagnosticHexBuffer(_tagSYSINS* instance, const char* name, const void* value,
                                     uint32_t size);
SUP_STATUS SvcAddDiagnosticGuid(_tagSYSINS* instance, const char* name, const SVC_GUID* value);
// A byte count shown as a size text.
SUP_STATUS SvcAddDiagnosticSize(_tagSYSINS* instance, const char* name, const uint64_t* value);

// Reads the diagnostics of the instance with the given id over the connection: the header
// lines first, then every section and item, in list order. 0, the first failure, or the
// callback's nonzero answer. The requests are exchanged in-process: a connection to another
// process gives 105.
SUP_STATUS SvcEnumDiagnostics(SVC_HANDLE connection, const SVC_GUID* instanceId,
                              SVC_DIAG_ENUM_CALLBACK callback, void* data);
