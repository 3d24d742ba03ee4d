// What the media import, media copy and catalog restore tasks share: the head of their
// contexts, the check of the catalog task's flags, the adding of one object's instance, and the
// calls they make in the catalog, on a target drive and on the medium, which tests replace.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/mediaenum.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcsxltf_int.h"
#include "dcsxsig_int.h"
#include "dcsxtask_int.h"
#include "dtb/records.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/variant.h"

enum : uint32_t {
  DCS_TRACE_IMPORT = 308,
  DCS_TRACE_COPY = 309,
  DCS_ICR_CHECK_EVERY = 250,  // flag checks (and import callbacks) between two looks
  DCS_ICR_PAUSE_MS = 1000,    // between two looks at a paused job
  DCS_ICR_RECORD_BYTES = 0x100074,
  DCS_ICR_FLAG_PAUSED = 1,
  DCS_ICR_FLAG_STOP = 2,
  DCS_COPY_SESSION_BEGIN = 0x10000,  // the span flags a copied session begins with
};

// The calls of the three tasks; null in a setter puts the real ones back.
struct DCS_ICR_CALLS {
  // Catalog, on the drive's allocation view.
  uint32_t (*signal)(SVC_HANDLE view, uint8_t* record);  // on 0 the answer replaces the record
  uint32_t (*addPath)(SVC_HANDLE view, const _tagDTBPATH* path, SVC_GUID* objectId);
  uint32_t (*addInstance)(SVC_HANDLE view, uint64_t session, const SVC_GUID* objectId,
                          const _tagDTBINSTANCE* record, SVC_GUID* instanceId);
  uint32_t (*openSession)(SVC_HANDLE view, const SVC_GUID* media, uint32_t time, uint64_t* session);
  uint32_t (*closeSession)(SVC_HANDLE view, uint64_t session);
  uint32_t (*copySetSession)(SVC_HANDLE view, uint64_t task, uint64_t session,
                             const SVC_GUID* target);
  // A target drive, through its device controller.
  uint32_t (*connectTarget)(SVC_HANDLE view, const SVC_GUID* drive, SVC_HANDLE* target);
  uint32_t (*disconnectTarget)(SVC_HANDLE target);
  uint32_t (*beginSession)(SVC_HANDLE target, uint32_t spanFlags);
  uint32_t (*endSession)(SVC_HANDLE target);
  uint32_t (*flush)(SVC_HANDLE target);
  uint32_t (*writeHeader)(SVC_HANDLE target, uint32_t mode, uint32_t tag, uint32_t logStrId,
                          uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                          SVC_GUID* media, uint64_t* position);
  uint32_t (*writeBuffer)(SVC_HANDLE target, _tagSYSIO** buffer, uint32_t* rate);
  // The source medium.
  uint32_t (*enumerate)(_tagDCSDEV* device, _tagSYSIO** record,
                        uint32_t (*callback)(uint32_t, SVC_VARIANT*, void*), uint32_t flags,
                        void* context, DCS_ENUM_DAMAGE* damage);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*command)(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* arguments);
};
void PrvDcsSetIcrCalls(const DCS_ICR_CALLS* calls);
const DCS_ICR_CALLS& PrvDcsIcrCalls();

// The head of an import, copy or catalog restore context.
struct DCS_ICR_HEAD {
  _tagDCSDEV* device;
  DCS_TASK* task;  // set once the thread runs
  SVC_HANDLE view;
  uint32_t calls;      // flag checks since the catalog was last asked
  uint32_t taskFlags;  // DCS_ICR_FLAG_*
  SVC_HANDLE taskHandle;
  SVC_GUID job;
};

// Builds and sends one of the signals 64 to 81 with the head's fields; the answer's task flags
// are kept.
[[nodiscard]] uint32_t PrvIcrSignal(DCS_ICR_HEAD* head, uint32_t code, DCS_SIG_ICR fields);
// The flag check: the catalog is asked after more than 250 checks; stop gives 66, a pause
// waits (a cancel ends the wait at once) and asks again.
[[nodiscard]] uint32_t PrvCheckICRFlags(DCS_ICR_HEAD* head);

// An instance as import and copy add it, and as signal 66 carries it.
struct DCS_ICR_INSTANCE {
  SVC_GUID instanceId;
  SVC_GUID objectId;  // of the catalog path
  uint32_t tag45;
  uint32_t tag44;
  SVC_GUID media;  // where the object begins
  uint64_t position;
  uint64_t offset;  // the object-end value
  uint32_t phyStrId;
  uint32_t tag7;  // the structure's last word
  uint32_t sessionTime;
};
// Adds the catalog instance of one object whose attribute block is `attributes`: the path it
// names is made sure of, then the instance goes under the media session. The path check's
// status when the block is out of shape.
[[nodiscard]] uint32_t PrvImpCpyAddInstance(DCS_ICR_HEAD* head, uint32_t traceClass,
                                            uint64_t session, uint32_t sessionTime,
                                            uint32_t phyStrId, const SVC_GUID* media,
                                            uint64_t position, uint64_t offset,
                                            SVC_ATTRIBUTE_BUFFER* attributes,
                                            DCS_ICR_INSTANCE* out);

// ---- Media copy (dcsxcopy.cpp) ----
// Sets up the copy of the source drive's medium from `start` onto the drive `target` names
// and starts its task; a failure is the status, after the clean-up signalled it.
[[nodiscard]] uint32_t DcsClsCopyMedia(_tagDCSDEV* device, SVC_HANDLE task, const SVC_GUID* job,
                                       const DCS_POSITION* start, const SVC_GUID* target,
                                       uint32_t flags, uint32_t unused);
uint32_t PrvRpl_DCS_COPY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);

// ---- Media import (dcsximp.cpp) ----
enum : uint32_t {
  DCS_IMPORT_OPEN_FLAGS = 0x400001,  // read; the end-of-write signal at the close
  DCS_IMPORT_NEW_MEDIA_SIGNAL = 0x20008,
  DCS_IMPORT_LOG_SECTION = 0x2000000,
  DCS_MSG_SPANNED_MEDIA = 0x200001,
  DCS_MSG_OBJECTS_NOT_IMPORTED = 0x20006e,
  DCS_CATALOG_PLACEMENT = 256,  // add and move flag of a medium's object
};
// What the import and the catalog restore do on the drive and with the medium's catalog
// object; tests replace them. Null in the setter puts the real ones back.
struct DCS_IMPORT_CALLS {
  uint32_t (*mount)(_tagDCSDEV* device, SVC_GUID* mediaObject);
  uint32_t (*invalidate)(_tagDCSDEV* device);
  uint32_t (*comparePassword)(_tagDCSDEV* device, const char* password);
  uint32_t (*comparePassphrase)(_tagDCSDEV* device, const char* passphrase, uint32_t number,
                                const char* second);
  uint32_t (*bindPhyMediaId)(_tagDCSDEV* device, const SVC_GUID* mediaObject);
  uint32_t (*allocateStreamBuffer)(_tagDCSDEV* device);
  uint32_t (*releaseStreamBuffer)(_tagDCSDEV* device);
  uint32_t (*open)(_tagDCSDEV* device, uint32_t flags, uint32_t* secondary);
  uint32_t (*close)(_tagDCSDEV* device);
  uint32_t (*addObject)(SVC_HANDLE view, const SVC_GUID* parent, uint32_t options,
                        const _tagDTBOBJECT* record, SVC_GUID* objectId);
  uint32_t (*deleteObject)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options);
  uint32_t (*moveObject)(SVC_HANDLE view, const SVC_GUID* parent, const SVC_GUID* objectId,
                         uint32_t options);
  uint32_t (*associateUniqueId)(SVC_HANDLE view, SVC_GUID* mediaId, const SVC_GUID* uniqueId);
  uint32_t (*associateEncryption)(SVC_HANDLE view, SVC_GUID* mediaId, uint32_t mode,
                                  const char* text, const char* hint, uint32_t algorithm);
  uint32_t (*lockObject)(SVC_HANDLE view, const SVC_GUID* objectId);
  uint32_t (*unlockObject)(SVC_HANDLE view, const SVC_GUID* objectId);
  uint32_t (*newMedia)(SVC_HANDLE view, uint32_t signal, const DCSMED* media);
  uint32_t (*logStrings)(SVC_HANDLE view, uint64_t log, uint32_t section, const char* first,
                         const char* second);
  uint32_t (*logNumber)(SVC_HANDLE view, uint64_t log, uint32_t section, uint32_t number,
                        const char* text);
};
void PrvDcsSetImportCalls(const DCS_IMPORT_CALLS* calls);

// Mounts the medium; with `add` a medium the catalog does not know (4054, 6026) is added under
// `folder` and mounted again, a known one moved there. `added` tells whether this call made
// the medium's object.
[[nodiscard]] uint32_t PrvImpRstDtbSetupMedia(_tagDCSDEV* device, SVC_HANDLE view,
                                              const SVC_GUID* folder, const char* passphrase,
                                              uint32_t add, uint32_t* added);
// Sets up the import of the drive's medium and starts its task. A failure is the status, after
// the clean-up signalled it; `message` (of `messageSize` bytes) is the reply's text.
[[nodiscard]] uint32_t DcsClsImportMedia(_tagDCSDEV* device, SVC_HANDLE task, SVC_HANDLE jobLog,
                                         const SVC_GUID* job, char* password, char* passphrase,
                                         const SVC_GUID* folder, uint32_t flags,
                                         uint32_t messageSize, char* message);
uint32_t PrvRpl_DCS_IMPORT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);
const DCS_IMPORT_CALLS& PrvDcsImportCalls();
// The password and passphrase compared (each wiped once used), then the media set-up with the
// add flag under `folder`.
[[nodiscard]] uint32_t PrvIcrCheckAndAddMedia(_tagDCSDEV* device, SVC_HANDLE view,
                                              const SVC_GUID* folder, char* password,
                                              char* passphrase, uint32_t* added);
// IMPORT's and RSTDTB's reply: its fixed length whatever the status.
uint32_t PrvIcrTextReply(SVC_HANDLE connection, uint8_t* packet, uint32_t status,
                         const DCS_TEXT_REPLY* reply);

// ---- Catalog restore from a medium (dcsxrdb.cpp) ----
enum : uint32_t {
  DCS_TRACE_RSTDTB_WRITE = 401,
  DCS_TRACE_RSTDTB_OPEN = 100,
  DCS_RSTDTB_CLASS = 1648,           // the catalog agent's objects
  DCS_RSTDTB_MEDIA_FOLDER = 6,       // fixed object 0xFFFF0006
  DCS_RSTDTB_CATALOG_OBJECT = 0x10,  // fixed object 0xFFFF0010
  DCS_RSTDTB_FIRST_RESTORED = 2,     // signal 81's end flags
  DCS_STATUS_NOT_CATALOG_OBJECT = 4413,
  DCS_STATUS_NO_CATALOG_OBJECT = 4415,
};
// The catalog and data stream calls of the catalog restore; tests replace them.
struct DCS_RSTDTB_CALLS {
  uint32_t (*getPath)(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, _tagDTBPATH* path);
  uint32_t (*getParent)(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* parent);
  uint32_t (*connectOwn)(SVC_HANDLE* connection);  // the node's own services, in-process
  uint32_t (*releaseConnection)(SVC_HANDLE connection);
  uint32_t (*allocateObject)(SVC_HANDLE connection, SVC_HANDLE task, SVC_HANDLE* object);
  uint32_t (*openObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, uint32_t flags,
                         uint32_t compType, uint32_t value, const _tagDTBPATH* path);
  uint32_t (*writeBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
  uint32_t (*closeObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags);
  uint32_t (*releaseObject)(SVC_HANDLE connection, SVC_HANDLE object);
};
void PrvDcsSetRstDtbCalls(const DCS_RSTDTB_CALLS* calls);
// Sets up the catalog restore of the drive's medium and starts its task; as the import.
[[nodiscard]] uint32_t DcsClsRestoreDatabase(_tagDCSDEV* device, SVC_HANDLE task,
                                             const SVC_GUID* job, uint32_t number, char* password,
                                             char* passphrase, uint32_t messageSize, char* message);
uint32_t PrvRpl_DCS_RSTDTB(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

// ---- Bootable media (dcsxboot.cpp) ----
enum : uint32_t {
  DCS_BOOT_FORMAT_FLAGS = 3,
  DCS_BOOT_PHYSICAL_FORMAT = 1,
  DCS_CMD_MAKE_BOOTABLE = 0x3000034,
  DCS_MSG_BOOT_MEDIA_NAME = 0x20006d,
  DCS_STATUS_MEDIA_IN_USE = 4473,  // a used medium needs the force flag
  DCS_STATUS_NOT_BOOTABLE = 4456,  // a media type that cannot boot
};
// The drive calls of the bootable-media request; tests replace them.
struct DCS_BOOT_CALLS {
  uint32_t (*lock)(_tagDCSDEV* device);
  uint32_t (*unlock)(_tagDCSDEV* device);
  uint32_t (*mount)(_tagDCSDEV* device, SVC_GUID* mediaObject);
  uint32_t (*dismount)(_tagDCSDEV* device);
  uint32_t (*parameters)(_tagDCSDEV* device, DCSMED* record);
  uint32_t (*format)(_tagDCSDEV* device, uint32_t flags, const SVC_GUID* folder, DCSMED* record);
  uint32_t (*command)(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* arguments);
};
void PrvDcsSetBootCalls(const DCS_BOOT_CALLS* calls);
// Formats a blank (or, with `force`, a used) medium of type 1 or 2 with the boot flag, or has
// the drive make a type 5 medium bootable.
[[nodiscard]] uint32_t DcsClsMakeMediaBootable(_tagDCSDEV* device, uint32_t force);
uint32_t PrvRpl_DCS_MAKE_MEDIA_BOOTABLE(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);
