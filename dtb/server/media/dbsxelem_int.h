// Loader elements: the class info a registered loader keeps (its inventory, its folders and
// the objects of its slots and ports), element indexes, the element state record and its part
// properties read and written through the inventory (or, for a stand-alone drive, as
// properties of its own object), the element control codes, and the storage element class.
// Callers hold the database lock.
//
// Element state record (property 0x60010A03, 2272 bytes) has the inventory page's layout
// (dbsxinv_int.h); its parts are the properties 0x20010A04 status, 0x20010A05 action,
// 0x20010A06 tag, 0x20010A07 foreign media (media id 16, then its name 256, filled on read)
// and 0x20010A08 reservation.
#pragma once

#include <cstdint>

#include "dbsxctl_int.h"
#include "dbsxinv_int.h"
#include "dbsxmenu_int.h"
#include "dbsxpage_int.h"
#include "dbsxstore_int.h"
#include "sup/memory.h"

enum : uint32_t {
  DTB_ELEMENT_STATE_PROPERTY = 0x60010A03,
  DTB_ELEMENT_STATUS_PROPERTY = 0x20010A04,
  DTB_ELEMENT_ACTION_PROPERTY = 0x20010A05,
  DTB_ELEMENT_TAG_PROPERTY = 0x20010A06,
  DTB_ELEMENT_MEDIA_PROPERTY = 0x20010A07,
  DTB_ELEMENT_RESERVATION_PROPERTY = 0x20010A08,
  DTB_ELEMENT_MEDIA_NAME_AT = 16,      // in the foreign media part
  DTB_ELEMENT_NO_TAG_CHECK = 0x10000,  // request flag: a tag is stored as given
  // Element indexes.
  DTB_ELEMENT_LOADER = 0xFFFFFFFF,  // -1: the loader itself
  DTB_ELEMENT_FIRST_SLOT = 100,
  DTB_ELEMENT_FIRST_PORT = 1300,
  DTB_ELEMENT_LIMIT = 1500,
  // Element control codes.
  DTB_CONTROL_ELEMENT_SET_ACTION = 0x30000,
  DTB_CONTROL_ELEMENT_MOVE = 0x30002,
  DTB_CONTROL_ELEMENT_GET_ACTION = 0x30004,
  DTB_CONTROL_LOADER_INITIALIZE = 0x70002,
  DTB_INV_ACTION_VERSION = 1,
  // Classes.
  CNT_PHY_LOADER = 0x250,
  OBJ_PHY_TAPE = 0x251,
  OBJ_PHY_OPTICAL = 0x252,
  OBJ_PHY_SLOT = 0x253,
  OBJ_PHY_PORT = 0x254,
  OBJ_VIR_TAPE = 0x261,
  OBJ_VIR_SLOT = 0x262,
  OBJ_VIR_PORT = 0x263,
  OBJ_DISK_DRIVER = 0x503,
  CNT_ELEMENT_FOLDER = 0x240,
  // Media record (property 0x10111 of a medium): the used-by fields.
  DTB_MEDIA_RECORD_PROPERTY = 0x10111,
  DTB_MEDIA_RECORD_BYTES = 2880,
  DTB_MEDIA_USED_NODE_AT = 2096,
  DTB_MEDIA_USED_HOST_AT = 2112,
  DTB_MEDIA_USED_ELEMENT_AT = 2368,
  DTB_MEDIA_USED_LOADER_AT = 2624,
  DTB_MEDIA_USED_NAME_BYTES = 256,
  DTB_MSG_DRIVES_FOLDER = 0x1E009B,
  DTB_MSG_SLOTS_FOLDER = 0x1E009C,
  DTB_MSG_PORTS_FOLDER = 0x1E009D,
  // Menu commands of devices and their elements: the media jobs they start, and the loader's
  // initialisation and an element's status.
  DTB_COMMAND_MEDIA_FORMAT = 0xFF8400,
  DTB_COMMAND_MEDIA_IMPORT = 0xFF8401,
  DTB_COMMAND_MEDIA_ERASE = 0xFF8402,
  DTB_COMMAND_MEDIA_EJECT = 0xFF8404,
  DTB_COMMAND_MEDIA_MOVE = 0xFF8405,
  DTB_COMMAND_MEDIA_INSERT = 0xFF8406,
  DTB_COMMAND_MEDIA_REMOVE = 0xFF8407,
  DTB_COMMAND_MEDIA_CLEAN = 0xFF8408,
  DTB_COMMAND_MEDIA_IDENTIFY = 0xFF8409,
  DTB_COMMAND_MEDIA_RESTORE_CATALOG = 0xFF840A,
  DTB_COMMAND_MEDIA_RETENSION = 0xFF840E,
  DTB_COMMAND_ELEMENT_STATUS = 0xFFF007,
  DTB_COMMAND_LOADER_INITIALIZE = 0xFFF021,
  DTB_PAGE_DEVICE_STATUS = 0x41010001,
  DTB_PAGE_VIRTUAL_ELEMENT = 0x40010005,
  DTB_LOADER_FLAGS_WORD = 11,  // class data word of a loader: bits 0x4 and 0x8 move media
  DTB_LOADER_MOVES_MEDIA = 0xC,
};

// What a loader's registration tells the loader classes, copied by the registration pass from
// the loader's registration entry.
struct DTB_LOADER_REGISTRATION {
  SVC_GUID objectId;
  SVC_GUID parentId;  // the registering instance's parent object, below the loader's host
  SVC_GUID node;
  uint32_t classId;
  uint32_t instanceId;  // low 32 bits of the instance handle on its node
  uint32_t words[24];   // class data: 8 drives, 9 slots, 10 ports, 11 flags
  char description[256];
};

// One per registered loader (handle type 0x90007, "Dtb: Library"), found by the loader's id.
struct DTB_LOADER_CLASS_INFO {
  SVC_HANDLE handle;
  DTB_LOADER_REGISTRATION loader;
  DTB_INVENTORY* inventory;  // null: not ready
  SVC_GUID drivesFolder;     // invalid when not found
  SVC_GUID slotsFolder;
  SVC_GUID portsFolder;
  SVC_GUID elements[DTB_ELEMENT_LIMIT];  // slots and ports; drives come from registration
  uint32_t initialize;                   // the loader asked for a full initialisation
};

// The working record of the element functions; the caller fills and releases it.
struct DTB_ELEMENT_INFO {
  SVC_GUID elementId;  // the element's own object (a stand-alone drive)
  uint32_t inLoader;
  SVC_GUID loaderId;
  uint32_t index;
  SVC_HANDLE classInfoHandle;
  DTB_LOADER_CLASS_INFO* classInfo;  // pinned while the record holds it
  SVC_HANDLE deviceClassInfoHandle;
  struct DTB_DEVICE_CLASS_INFO* deviceClassInfo;  // a drive's own, pinned while held
};

// Makes the class info of a loader, or finds the one it has: its inventory (named by the
// loader's description), the folders found among its children and init state 0, 0.
[[nodiscard]] uint32_t PrvAllocateLoaderClassInfo(const DTB_LOADER_REGISTRATION* loader)
    SUP_REQUIRES(PrvDatabaseLock());
// Withdraws the loader's class info, waiting for its users, and drops its inventory. 64 when
// it has none.
uint32_t PrvReleaseLoaderClassInfo(const SVC_GUID* loaderId);
// Pin and unpin a loader's class info; the source file and line go to the trace.
[[nodiscard]] uint32_t PrvGetLoaderClassInfoEx(const SVC_GUID* loaderId, const char* file,
                                               uint32_t line, SVC_HANDLE* handle,
                                               DTB_LOADER_CLASS_INFO** info);
uint32_t PrvPutLoaderClassInfoEx(SVC_HANDLE handle, const char* file, uint32_t line,
                                 DTB_LOADER_CLASS_INFO** info);
#define PrvGetLoaderClassInfo(id, handle, info) \
  PrvGetLoaderClassInfoEx((id), SUP_SOURCE_FILE, __LINE__, (handle), (info))
#define PrvPutLoaderClassInfo(handle, info) \
  PrvPutLoaderClassInfoEx((handle), SUP_SOURCE_FILE, __LINE__, (info))
// A loader's class info pinned for a scope; get() is null when the loader has none.
class PrvLoaderClassInfoPin {
 public:
  explicit PrvLoaderClassInfoPin(const SVC_GUID& loaderId) {
    if (PrvGetLoaderClassInfo(&loaderId, &handle_, &info_) != SVC_OK) info_ = nullptr;
  }
  ~PrvLoaderClassInfoPin() { SUP_IGNORE_STATUS(reset()); }
  PrvLoaderClassInfoPin(const PrvLoaderClassInfoPin&) = delete;
  PrvLoaderClassInfoPin& operator=(const PrvLoaderClassInfoPin&) = delete;
  // Unpins at once, where the unpin's status is the answer.
  uint32_t reset() { return info_ != nullptr ? PrvPutLoaderClassInfo(handle_, &info_) : SVC_OK; }
  DTB_LOADER_CLASS_INFO* get() const { return info_; }
  DTB_LOADER_CLASS_INFO* operator->() const { return info_; }

 private:
  SVC_HANDLE handle_ = 0;
  DTB_LOADER_CLASS_INFO* info_ = nullptr;
};

// The loader's info for index -1: 36 when the object is no loader, 1615 without class info.
[[nodiscard]] uint32_t PrvGetLoaderInfo(const SVC_GUID* loaderId, DTB_ELEMENT_INFO* info);
uint32_t PrvPutLoaderInfo(DTB_ELEMENT_INFO* info);
// A slot's or port's info from its object record (loader id in otherInfo12-15, index in 9).
[[nodiscard]] uint32_t PrvGetStorageElementInfo(const _tagDTBRQU* request,
                                                const SVC_GUID* elementId, DTB_ELEMENT_INFO* info);
uint32_t PrvPutStorageElementInfo(DTB_ELEMENT_INFO* info);

// 0 when the index lies within the loader's counts, else 1613.
[[nodiscard]] uint32_t PrvCheckElementId(const DTB_ELEMENT_INFO* info, uint32_t index);
[[nodiscard]] uint32_t PrvGetElementObjectId(const SVC_GUID* loaderId, uint32_t index,
                                             SVC_GUID* elementId);

// How the drives of a loader are found: the registration table looks for a drive entry of the
// node whose class data names the loader's instance and the index (1614 when none). Without a
// lookup the drives count as not registered (1615).
typedef uint32_t (*DTB_LOADER_DRIVE_LOOKUP)(const SVC_GUID* node, uint32_t loaderInstance,
                                            uint32_t index, SVC_GUID* driveId);
void PrvSetLoaderDriveLookup(DTB_LOADER_DRIVE_LOOKUP lookup);

// The element functions of class 0x111, for the element named by the info and index.
[[nodiscard]] uint32_t PrvGetProperty_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                                      DTB_PROPERTY_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvPutProperty_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                                      const DTB_PUT_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
// The element a code names comes in its variants.
[[nodiscard]] uint32_t PrvControlObject_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info,
                                                        DTB_CONTROL_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvGetObject_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                                    DTB_GET_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
// An element of a ready loader offers the loader's initialisation. 0.
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                           DTB_CONTEXT_CALL* call);
bool PrvIsElementProperty(uint32_t propertyId);
bool PrvIsElementControl(uint32_t code);

// Storage element class (0x10E) handlers.
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_ELEMENT_STR(void* call) SUP_REQUIRES(PrvDatabaseLock());

// An element's state changed: every task forgets its check of the element in each loader
// using the inventory. The database lock is given up around each task's call.
void PrvClearElementChecksOfInventory(const DTB_INVENTORY* inventory, uint32_t element);
