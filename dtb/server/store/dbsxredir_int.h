// The redirection list of a view in virtual-object mode, and a printer's settings for one
// operating-system class. Callers hold the database lock.
//
// Redirection file: 300-byte records of a record file attached to the view. Record 0 is the
// header: 0 the number of entries, the rest zero. Records 1 to n are entries, little-endian:
//   0 4 operation (1 rename, 2 move, 3 add)    4 4 the view's virtual record counter
//   8 4 class id (add)                         12 16 object id: renamed, new parent, parent
//  28 16 second id: the moved object           44 256 name (rename, add), terminated
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/printer.h"

enum : uint32_t {
  DTB_REDIRECT_RENAME = 1,
  DTB_REDIRECT_MOVE = 2,
  DTB_REDIRECT_ADD = 3,
  DTB_REDIRECT_RECORD_BYTES = 300,
  DTB_REDIRECT_NAME_BYTES = 256,
};

// Appends an entry and counts it: 0 without writing when the view is not in virtual-object
// mode or has no redirection file; 36 for a name the entry cannot hold whole; else the
// write's status.
[[nodiscard]] uint32_t DtbClsPushRedirectionEntry(const _tagDTBRQU* request, uint32_t operation,
                                                  const SVC_GUID* objectId,
                                                  const SVC_GUID* secondId, uint32_t classId,
                                                  const char* name);
// Forgets the last entry; its record stays in the file. 0.
uint32_t DtbClsPopRedirectionEntry(const _tagDTBRQU* request);
// Writes the count into the header.
[[nodiscard]] uint32_t DtbClsSaveRedirectionList(const _tagDTBRQU* request);
// Replays the saved entries in order, each with the virtual record counter it was made with,
// so the replayed objects get the ids they had; the first failure ends it. Afterwards the
// view counts the saved entries, so new ones follow them.
[[nodiscard]] uint32_t DtbClsLoadRedirectionList(const _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// The printer's settings record for the class of the operating-system type (-1: this node's);
// 117 when that class has none.
[[nodiscard]] uint32_t DtbClsGetPrinterInfo(const _tagDTBRQU* request, const SVC_GUID* printerId,
                                            int32_t osType, uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock());
