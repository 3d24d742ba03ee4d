// The SQL Server agents' database objects: the open for a backup (the BACKUP statement started
// on a virtual device of its own, a log or differential backup falling back to a full one where
// the server refuses it), the reads that hand the device's data on as chunks, the restore's one
// write that feeds the chunks to a RESTORE (or, for pipe data, a LOAD through a named pipe) with
// or without recovery as the job asks, and the close. Root and instance objects have no data.
//
// Each open database object has one statement thread (a kernel thread) besides the data
// stream's thread; they share the object's statement status, an atomic, and its end event.
#pragma once

#include <cstdint>

#include "ods/classdrv.h"
#include "sql_int.h"

namespace sql {

[[nodiscard]] uint32_t OpenObject(SQL_AGENT* agent, _tagODSOBJECT* object);
[[nodiscard]] uint32_t ReadObject(SQL_AGENT* agent, _tagODSOBJECT* object, _tagSYSIO* buffer);
[[nodiscard]] uint32_t WriteObject(SQL_AGENT* agent, _tagODSOBJECT* object);
[[nodiscard]] uint32_t CloseObject(SQL_AGENT* agent, _tagODSOBJECT* object);
// Every object still open, closed (at the stop).
void CloseAllObjects(SQL_AGENT* agent);

}  // namespace sql
