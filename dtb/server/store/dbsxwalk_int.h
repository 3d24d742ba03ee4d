// Walks over the catalog tree: the child walk that a cursor carries (first child, next
// child, over a view's own records and then the object index), the saved positions that let
// nested walks share one cursor, the device ancestry, and their requests. Callers of the
// engine calls hold the database lock; the request handlers take it.
//
// GET_NEXT_OBJECT (4), offsets from the packet's start: 20 operation (0 first, 1 next); 24
// view; 32 cursor (0: the view's); 40 parent id (first); 56 options. Reply: the child in wire
// form at 20, or the header alone.
// GET_DEVICE_ANCESTRY (47): 20 operation; 24 view; 32 cursor. Reply: the ancestry record at
// 20 (3132 bytes in all), or the header alone. The record's walk state (3108 to 3131) goes out
// as its layout has it, but the next part goes on from the copy the cursor keeps, never from
// bytes a client sends or leaves behind.
// CURSOR (31): 20 operation (0 allocate, 1 release, 2 push, 3 pop); 24 view; 32 cursor (0:
// the view's, which only goes with its view). Reply: 20 the cursor (the new one after an
// allocate), 28 bytes in all.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/records.h"
#include "sup/handle.h"
#include "sup/pinned.h"

// The fault point of a client's next child (GET_NEXT_OBJECT's next): a test makes the catalog
// refuse one.
constexpr char kDtbNextObjectFault[] = "catalog next object";

enum : uint32_t {
  DTB_WALK_LOAD = 0x103,                // options that load the parent's children first
  DTB_WALK_UNFILTERED = 0x8,            // children that the view's filter hides as well
  DTB_WALK_HIDDEN = 0x80,               // hidden children as well
  DTB_WALK_LINKS_ITSELF = 0x4,          // links described as themselves
  DTB_OBJECT_FLAG_VISIBLE = 0x2000000,  // wire flag: the view's filter lets the object through
  DTB_POSITION_RECORDS = 2,             // caller records of one saved position
};

// The cursor of the request: `cursor` when given, the view's when 0. A cursor that another
// connection owns is refused with 1001 and left alone. Unpin with DtbClsPutCursor.
[[nodiscard]] uint32_t DtbClsGetCursor(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                       DTBCUR** pointer);
uint32_t DtbClsPutCursor(DTBCUR* pointer);
// The same pin held for a scope; on a refusal it holds nothing and `status` says why.
using PrvPinnedCursor = PrvPinned<DTBCUR, HANDLE_TYPE_DTBCUR>;
[[nodiscard]] inline PrvPinnedCursor PrvPinCursor(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                  uint32_t* status) {
  DTBCUR* record = nullptr;
  *status = DtbClsGetCursor(request, cursor, &record);
  return *status == SVC_OK ? PrvPinnedCursor::Adopt(record->self, record) : PrvPinnedCursor();
}

// Whether the view's filter lets the object through; walks and enumerations skip the others
// unless asked for them.
bool PrvPassesViewFilter(const _tagDTBRQU* request, const _tagDTBOBJECT& object);

// Child walk. The out object is the child in wire form, reported with the parent the walk
// was started with (a link, not its target). 64 once the children are exhausted.
[[nodiscard]] uint32_t DtbClsGetFirstChildObject(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                 const SVC_GUID* parentId, uint32_t options,
                                                 _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetNextChildObject(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                uint32_t options, _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock());

// The parent's direct children in the order of the child walk, each as get object gives its
// facts (DTB_OBJECT_FACTS), for engine code that sorts children and needs nothing else of
// them: the walk runs on a cursor of its own and skips what the child walk skips, but never
// by the view's filter. Under the database lock, which is handed to waiting requests every
// DTB_FACTS_YIELD_EVERY children. The callback's 0 goes on; any other status ends the walk and
// is its status, but 2 and 64, which end it with 0. The callback only reads: the children's
// index keys up to the next hand-over are read before it is called.
struct DTB_OBJECT_FACTS;
typedef uint32_t (*DTB_FACTS_CALLBACK)(const DTB_OBJECT_FACTS& facts, void* data);
constexpr uint32_t DTB_FACTS_YIELD_EVERY = 25;
[[nodiscard]] uint32_t PrvEnumChildFacts(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                         uint32_t options, DTB_FACTS_CALLBACK callback, void* data)
    SUP_REQUIRES(PrvDatabaseLock());
// The same walk over the children's keys in the object index alone, for engine code that
// needs of each child only its id and class, which its key carries: no child's record is read,
// so a child is met whatever its record holds, hidden and deleted ones too. Not for a view in
// virtual-object mode, whose own records have no keys (36).
struct DTB_CHILD_KEY {
  SVC_GUID objectId;
  uint32_t classId;
};
typedef uint32_t (*DTB_CHILD_KEY_CALLBACK)(const DTB_CHILD_KEY& child, void* data);
[[nodiscard]] uint32_t PrvEnumChildKeys(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                        DTB_CHILD_KEY_CALLBACK callback, void* data)
    SUP_REQUIRES(PrvDatabaseLock());

// Saved positions: the walk's fields and the index position go on the cursor's stack and
// come back in reverse order; a pop with nothing pushed is 65. A null cursor is the view's.
[[nodiscard]] uint32_t DtbClsPushPosition(const _tagDTBRQU* request, DTBCUR* cursor);
[[nodiscard]] uint32_t DtbClsPopPosition(const _tagDTBRQU* request, DTBCUR* cursor);
// The same for the cursor named by its handle (0: the view's).
[[nodiscard]] uint32_t PrvPushCursorPosition(const _tagDTBRQU* request, SVC_HANDLE cursor);
[[nodiscard]] uint32_t PrvPopCursorPosition(const _tagDTBRQU* request, SVC_HANDLE cursor);
// The callback sees event 0 after each push and 1 after each pop, with a copy of the 24 bytes
// given (zeros for null).
[[nodiscard]] uint32_t DtbClsSetMonitoredCursorCallback(DTBCUR* cursor, DTB_CURSOR_MONITOR callback,
                                                        const void* data);

// Device ancestry: the devices below the network container, ten entries a part. The record's
// walk state (depth, step, last object) carries the walk from one part to the next.
[[nodiscard]] uint32_t DtbClsGetFirstDevice(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                            _tagDTBDEVICEANCESTRY* ancestry)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetNextDevice(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                           _tagDTBDEVICEANCESTRY* ancestry)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_GET_NEXT_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
uint32_t PrvRpl_DTB_GET_DEVICE_ANCESTRY(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_CURSOR(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);
