// The media key index: which objects' media properties carry a unique id, barcode or serial
// number, so that a lookup need not read every medium below home. It holds keys only; where
// an object sits, whether it is a medium and who may see it are read at the lookup, so moves
// and renames leave it as it is. Everything here runs under the database lock.
#pragma once

#include <cstdint>
#include <vector>

#include "dbsx_int.h"

enum class DtbMediaKey : uint8_t { UNIQUE_ID = 0, BARCODE = 1, SERIAL = 2 };

// Where the media property keeps the keys.
enum : uint32_t {
  DTB_MEDIA_UNIQUE_ID_AT = 1048,
  DTB_MEDIA_BARCODE_AT = 1064,
  DTB_MEDIA_SERIAL_AT = 1128,
  DTB_MEDIA_KEY_TEXT_BYTES = 64,
};

// Reads every stored media property with the engine's request and fills the index anew. A
// failure leaves no index, and lookups walk.
[[nodiscard]] uint32_t PrvBuildMediaIndex() SUP_REQUIRES(PrvDatabaseLock());
void PrvReleaseMediaIndex() SUP_REQUIRES(PrvDatabaseLock());
// The object's media property as it was just stored.
void PrvMediaIndexNoteProperty(const SVC_GUID& objectId, const uint8_t* property, uint32_t length)
    SUP_REQUIRES(PrvDatabaseLock());
// The object's media property is gone.
void PrvMediaIndexNoteGone(const SVC_GUID& objectId) SUP_REQUIRES(PrvDatabaseLock());
// The ids whose stored property carried the key (a unique id's 16 stored bytes, else a text),
// in no particular order; false when there is no index.
[[nodiscard]] bool PrvMediaIndexCandidates(DtbMediaKey kind, const void* key,
                                           std::vector<SVC_GUID>* ids)
    SUP_REQUIRES(PrvDatabaseLock());
