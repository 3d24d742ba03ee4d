// What the media import, media copy and catalog restore tasks share: the head of their
// contexts, the check of the catalog task's flags, the adding of one object's instance, and the
// calls they make in the catalog, on a target drive and on the medium, which tests replace.
#pragma once

#include <cstdint>

#include "dcs/mediaenum.h"
#include "dcsx_int.h"
#include "dtb/records.h"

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
