// Media sessions: the session property, the session entries of the session list, the session
// context behind a session handle, and the calls that open, close, look up, retire and remove
// sessions. Callers hold the database lock unless a call says otherwise.
//
// Session property 0x10110, 1620 bytes, little-endian:
//     0 8 session key (GUID bytes 8 to 15)   8 4 session time      12 4 record count
//    16 4 last instance record (0xFFFFFFFF none)                   20 100 x 16 media ids
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dcs/protocol.h"
#include "dtb/records.h"
#include "sup/btree.h"
#include "sup/handle.h"
#include "sup/pinned.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_SESSION_PROPERTY = 0x10110,
  DTB_SESSION_PROPERTY_BYTES = 1620,
  DTB_SESSION_MEDIA = 100,
  DTB_SESSION_ITEM_BYTES = 2484,
  DTB_SESSION_CLASS = 0x231,
  DTB_SESSION_ADD_OPTIONS = 0x100,
  DTB_SESSION_GUID_KIND = 0x1001,
  DTB_MEDIA_PROPERTY = 0x10111,
  DTB_MEDIA_PROPERTY_BYTES = 2880,
  DTB_MEDIA_FLAGS_AT = 1008,
  DTB_MEDIA_INFO_AT = 1012,
  DTB_MEDIA_FLAG_UNREADABLE = 0x10,
  DTB_SESSION_REMOVAL_PERIOD = 300000,  // ms between removal scans, unless the profile sets it
  DTB_INSTANCE_ENTRIES = 67,
  DTB_STATUS_SESSION_MEDIA_FULL = 1057,
  DTB_STATUS_INSTANCE_UNAVAILABLE = 1398,
  DTB_STATUS_INSTANCE_DAMAGED = 1408,
};

// The 64-bit positions of the records, as the device controller compares them.
inline DCS_POSITION PrvDcsPosition(uint64_t value) {
  return DCS_POSITION{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

struct DTB_SESSION_PROPERTY_DATA {
  uint32_t key[2];
  uint32_t time;
  uint32_t recordCount;
  uint32_t lastRecord;
  SVC_GUID media[DTB_SESSION_MEDIA];
};
void PrvPutSessionProperty(const DTB_SESSION_PROPERTY_DATA& property, uint8_t* bytes);
void PrvGetSessionProperty(const uint8_t* bytes, DTB_SESSION_PROPERTY_DATA* property);

// An item of the session list, tagged with the session object's id. While the session is open
// its property here is the working copy.
struct DTB_SESSION_ENTRY {
  SVC_TAGGED_ITEM header;
  uint32_t mediaInfo[DTB_SESSION_MEDIA];
  uint32_t mediaFlags[DTB_SESSION_MEDIA];
  uint32_t open;
  DTB_SESSION_PROPERTY_DATA property;
};
static_assert(sizeof(DTB_SESSION_ENTRY) <= DTB_SESSION_ITEM_BYTES);

// The object behind a session handle (HANDLE_TYPE_DTB_SESSION). A transient context (of a
// delete outside a session) has no session id and no parent tree. Entries of the current record
// are linked into their objects only once the record is written, so a crash leaves no object
// slot naming an entry that never reached the file.
struct DTB_SESSION_CONTEXT {
  SVC_BTREE* parents;
  uint8_t current[DTB_INSTANCE_RECORD_BYTES];
  uint8_t scratch[DTB_INSTANCE_RECORD_BYTES];
  uint32_t entryCount;  // DTB_NO_RECORD: no current record
  uint32_t mediaIndex;
  DTBOBJ_PRI primary;
  SVC_GUID sessionId;
  SVC_HANDLE connection;  // the owner; 0 for engine code
  uint8_t unlinked[DTB_INSTANCE_ENTRIES];
  uint32_t flagMask[DTB_INSTANCE_ENTRIES];
  uint32_t relinking;  // a repair's: the slots hold only what it linked
};

// The connection owns the handle; engine code passes 0.
[[nodiscard]] uint32_t DtbClsOpenSession(SVC_HANDLE connection, const SVC_GUID* mediaId,
                                         uint32_t sessionTime, SVC_HANDLE* session)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsCloseSession(SVC_HANDLE session);
// 0 and the pinned context when the connection may use the handle: its own, or any for engine
// code (connection 0); 1001 for another connection's.
[[nodiscard]] uint32_t PrvGetSession(SVC_HANDLE connection, SVC_HANDLE session,
                                     DTB_SESSION_CONTEXT** context);
uint32_t PrvPutSession(SVC_HANDLE session, DTB_SESSION_CONTEXT* context);
// The same pin held for a scope; on a refusal it holds nothing and `status` says why.
using PrvPinnedSession = PrvPinned<DTB_SESSION_CONTEXT, HANDLE_TYPE_DTB_SESSION>;
[[nodiscard]] inline PrvPinnedSession PrvPinSession(SVC_HANDLE connection, SVC_HANDLE session,
                                                    uint32_t* status) {
  DTB_SESSION_CONTEXT* context = nullptr;
  *status = PrvGetSession(connection, session, &context);
  return *status == SVC_OK ? PrvPinnedSession::Adopt(session, context) : PrvPinnedSession();
}

[[nodiscard]] uint32_t LclAddSession(const SVC_GUID* sessionId, uint32_t open)
    SUP_REQUIRES(PrvDatabaseLock());
// The entry whose session key is the instance id's words 2 and 3; 64 when none.
[[nodiscard]] uint32_t LclFindSessionByKey(const SVC_GUID* instanceId, DTB_SESSION_ENTRY** entry);
[[nodiscard]] uint32_t LclFindSessionByObjectId(const SVC_GUID* sessionId,
                                                DTB_SESSION_ENTRY** entry);
// The session side of an instance: 64 unknown session or free media slot, 1398 open session or
// unreadable medium; fills the session fields when `instance` is given.
[[nodiscard]] uint32_t PrvGetInstanceInfo(const SVC_GUID* instanceId, DTBINSTANCE* instance);
// 0 when the slot holding the id is in use.
[[nodiscard]] uint32_t PrvCheckInstance(const SVC_GUID* instanceId);
uint32_t PrvUpdateMediaSessions(const SVC_GUID* mediaId, const uint8_t* mediaProperty);
// The furthest position an instance on the medium names in the newest session that holds one
// there (the device controller's order of positions); 64 when no session does. A record that
// does not read, or that belongs to another session, ends the walk with its status.
[[nodiscard]] uint32_t PrvGetMediaLastPosition(const SVC_GUID* mediaId, uint64_t* position);
[[nodiscard]] uint32_t PrvRemoveMediaSessions(const SVC_GUID* mediaId)
    SUP_REQUIRES(PrvDatabaseLock());

// Rebuilds the closed sessions' entries from the session objects, as a repair left them; open
// sessions keep theirs. The first failure to load a session, or 0.
[[nodiscard]] uint32_t PrvReloadSessions() SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvInitDtbSessionManager(uint64_t startArgument);
uint32_t PrvDeinitDtbSessionManager();
// One removal scan, as the deletion thread runs it. 0.
uint32_t LclScanSessionsForRemoval();
// A tick of the removal timer, as the kernel's timer makes it: wakes the deletion thread
// unless a scan is pending. Tests: the number of scans completed so far, and a wait for it to
// pass `count` (52 when `milliseconds` ran out first).
uint32_t PrvSessionDeletionTick();
uint32_t PrvGetSessionScans();
[[nodiscard]] uint32_t PrvWaitSessionScans(uint32_t count, uint32_t milliseconds);

uint32_t PrvRpl_DTB_OPEN_SESSION(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_CLOSE_SESSION(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
