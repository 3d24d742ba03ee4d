// Internals of diagnostics: the item record on an instance's list, the list's life with its
// instance, rendering, the two support-service requests and their wire codec.
//
// Support-service requests, little-endian; offsets count from the first byte after the
// 20-byte packet header:
//   SYS_DIAGNOSTIC_HEADER (4)  request  0 instance id, 4 x u32                  total 36
//                              reply    0, 128, 256, 384: texts of 128 bytes,
//                                       each terminated; 512-639 zero           total 660
//   SYS_DIAGNOSTIC_ITEM (3)    request  0 instance id, 16 resume sequence u32   total 40
//                              reply    0 entries u32, 4 last sequence u32,
//                                       8 the entries                           28 + entries
//   entry: kind u8 (2 section heading, 4 item), name terminated (at most 256 bytes with the
//          terminator), value terminated (at most 4096 bytes; empty for a heading)
#pragma once

#include <cstdint>

#include "sup/diag.h"
#include "sup/list.h"

// One allocation per item ("Sup: Diagnostic Item"); the name follows the record.
struct _tagSYSDIAG {
  SVC_LIST_ITEM links;
  uint32_t sequence;
  uint32_t argument;  // of the render callback
  uint32_t size;      // of the value, in bytes
  uint32_t kind;      // DIAG_KIND_* with DIAG_FLAG_* above
  SVC_DIAG_RENDER render;
  const void* value;
};

inline const char* PrvDiagnosticItemName(const _tagSYSDIAG* item) {
  return reinterpret_cast<const char*>(item + 1);
}

enum : uint32_t {
  SYS_DIAGNOSTIC_ITEM = 3,
  SYS_DIAGNOSTIC_HEADER = 4,
  DIAG_HEADER_REQUEST_LENGTH = 36,
  DIAG_HEADER_REPLY_LENGTH = 660,
  DIAG_HEADER_TEXTS = 4,
  DIAG_HEADER_TEXT_BYTES = 128,
  DIAG_ITEM_REQUEST_LENGTH = 40,
  DIAG_ITEM_REPLY_MIN_LENGTH = 28,
  DIAG_ITEM_REPLY_FIXED_BYTES = 8,  // entries and last sequence, before the entries
  PRV_DIAG_MAX_BATCHES = 65536,     // item replies one reading takes at most
};

// The common adder: appends the item at the end of the list. Sequence numbers are taken under
// the list's lock, so they rise along every list.
[[nodiscard]] uint32_t LclAddDiagnosticItem(SVC_LIST* list, const char* name, uint32_t kind,
                                            uint32_t argument, uint32_t size, const void* value,
                                            SVC_DIAG_RENDER render);

// Renders the item into `name` (nameSize bytes) and `value` (valueSize bytes), both always
// terminated. 0; 2 for a kind outside the table; the render callback's status.
[[nodiscard]] uint32_t LclFormatDiagnosticElement(const _tagSYSDIAG* item, uint32_t nameSize,
                                                  uint32_t valueSize, uint8_t* entryKind,
                                                  char* name, char* value);

// The list's life with its instance. The instance manager creates it at allocation, freezes
// the standard items once they are set, clears the rest at every stop and releases it all at
// release.
[[nodiscard]] uint32_t PrvAllocateDiagnosticList(_tagSYSINS* instance);
void PrvFreezeDiagnosticList(_tagSYSINS* instance);
void PrvClearDiagnosticList(_tagSYSINS* instance);
void PrvReleaseDiagnosticList(_tagSYSINS* instance);

// Request handlers of the support service's table. Served only for a connection inside this
// process (99 for any other).
uint32_t PrvRpl_SYS_DIAGNOSTIC_HEADER(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet);
uint32_t PrvRpl_SYS_DIAGNOSTIC_ITEM(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);

// The header exchange of SvcEnumDiagnostics: callback codes 10, 1 per text that is not empty,
// 11.
[[nodiscard]] uint32_t LclGetDiagnosticHeader(SVC_HANDLE connection, const SVC_GUID* instanceId,
                                              SVC_DIAG_ENUM_CALLBACK callback, void* data);

// ---- Item reply codec ----

struct PRV_DIAG_ENTRY {
  uint8_t kind;
  const char* name;
  const char* value;
};

// Writes one entry at `at` when it fits into `space` bytes; 96 when it does not.
[[nodiscard]] uint32_t PrvEncodeDiagnosticEntry(uint8_t kind, const char* name, const char* value,
                                                uint8_t* at, uint32_t space, uint32_t* written);

// Reads the entry at `*offset` of `size` bytes and moves the offset past it. 22 when the kind
// is unknown, a text is not terminated within its bound or runs past the bytes.
[[nodiscard]] uint32_t PrvDecodeDiagnosticEntry(const uint8_t* bytes, uint32_t size,
                                                uint32_t* offset, PRV_DIAG_ENTRY* entry);

struct PRV_DIAG_BATCH {
  uint32_t count;
  uint32_t lastSequence;
  const uint8_t* entries;
  uint32_t entryBytes;
};

// Checks an item reply body of `size` bytes: exactly `count` well-formed entries and nothing
// after them. 22 otherwise; the batch is not written then.
[[nodiscard]] uint32_t PrvDecodeDiagnosticBatch(const uint8_t* body, uint32_t size,
                                                PRV_DIAG_BATCH* batch);
