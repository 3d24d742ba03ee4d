// Internal side of the task renderer: the task status record as the renderers read it, the
// class renderer chain, the grouping of a task's action entries into sections and the line
// writers the job, device, media and machine renderers share.
//
// Task status record (property 0x40010701, 303,216 bytes, little-endian):
//     0 u32 0                 4 u32 task state        8 u32 task flags
//    12 u32 job class id     16 u32 open streams     20 status entry (88 bytes)
//   108 u32 action count (at most 2,048)            112 2,048 action entries of 148 bytes
// Status entry (88 bytes): 0 run-as user id; 16 completion status; 20 start time; 24 current
// time (0 once ended); 28 end time; 32 task flags (0x20 totals known, 0x10 sizes known);
// 36 u32 selected count, 40 u64 selected bytes; 48, 52 completed; 60, 64 failed; 72, 76 not
// attempted; 84 throughput in KiB.
// Action entry (148 bytes): 0 u32 action code; then six typed values of 24 bytes from 4: u32
// type, 4 reserved bytes, 16 bytes of value (an id, or a number in its first 4 or 8 bytes).
#pragma once

#include <cstdint>

#include "dtb/records.h"
#include "dtb/render.h"

enum : uint32_t {
  DTB_TSK_PROPERTY_STATUS = 0x40010701,
  DTB_TSK_STATUS_BYTES = 303216,
  DTB_TSK_STATE = 4,
  DTB_TSK_FLAGS = 8,
  DTB_TSK_CLASS = 12,
  DTB_TSK_STREAMS = 16,
  DTB_TSK_ENTRY = 20,
  DTB_TSK_ACTION_COUNT = 108,
  DTB_TSK_ACTIONS = 112,
  DTB_TSK_ACTION_BYTES = 148,
  DTB_TSK_ACTION_MAX = 2048,
  // Status entry fields.
  DTB_TSK_ENTRY_BYTES = 88,
  DTB_TSK_COMPLETION = 16,
  DTB_TSK_START = 20,
  DTB_TSK_CURRENT = 24,
  DTB_TSK_END = 28,
  DTB_TSK_ENTRY_FLAGS = 32,
  DTB_TSK_SELECTED = 36,
  DTB_TSK_SELECTED_BYTES = 40,
  DTB_TSK_COMPLETED = 48,
  DTB_TSK_COMPLETED_BYTES = 52,
  DTB_TSK_FAILED = 60,
  DTB_TSK_FAILED_BYTES = 64,
  DTB_TSK_NOT_ATTEMPTED = 72,
  DTB_TSK_NOT_ATTEMPTED_BYTES = 76,
  DTB_TSK_THROUGHPUT = 84,
  // Action codes: the kind is the code AND 0x80FFFFFF; the class bits name the job family.
  DTB_TSK_KIND_MASK = 0x80FFFFFF,
  DTB_TSK_KIND_HOST = 0x80000002,
  DTB_TSK_KIND_DEVICE = 0x80000003,
  DTB_TSK_KIND_MEDIA = 0x80000004,
  DTB_TSK_KIND_STREAM = 0x80000005,
  DTB_TSK_BITS_BVR = 0x40000000,
  DTB_TSK_BITS_TEST = 0x20000000,
  DTB_TSK_BITS_JOBS = 0x10000000,
  DTB_TSK_BITS_COPY = 0x08000000,
  DTB_TSK_SECTION_BYTES = 256,
  DTB_TSK_PAGE_STATUS = 0x41010001,
  DTB_TSK_DETAIL = 0x10,  // render option: full details and display paths
  DTB_TSK_EMPHASIS = 0x1000000,
};

// The number, quantity or id of value `cell` (0 to 5) of an action entry.
uint32_t PrvTSKValue32(const uint8_t* entry, uint32_t cell);
uint64_t PrvTSKValue64(const uint8_t* entry, uint32_t cell);
SVC_GUID PrvTSKValueId(const uint8_t* entry, uint32_t cell);
// Entry `index` of a task status record.
const uint8_t* PrvTSKEntry(const uint8_t* task, uint32_t index);
// The used entries, never more than the record holds.
uint32_t PrvTSKActionCount(const uint8_t* task);
bool PrvTSKDetail(const _tagDTBRENDERER* r);
// A message text of the catalog's client texts; never null.
const char* PrvTSKText(uint32_t id);

// Common shape of a class renderer: the own class's descriptor, then its base class's
// renderer; the first failure is returned.
[[nodiscard]] uint32_t PrvTSKRenderBase(uint32_t classId, _tagDTBRENDERER* r);
// True for the status page's body, the only step most renderers act on.
bool PrvTSKIsStatusBody(const _tagDTBRENDERER* r);
// The task status buffer the task renderer keeps in the class private area; null before step 1.
uint8_t* PrvTSKStatusBuffer(const _tagDTBRENDERER* r);

// One label/value line in the current section; the value and label are escaped by the stream.
[[nodiscard]] uint32_t PrvTSKLine(_tagDTBRENDERER* r, const char* section, uint32_t label,
                                  const char* value, uint32_t flags = 0);
[[nodiscard]] uint32_t PrvTSKNumberLine(_tagDTBRENDERER* r, const char* section, uint32_t label,
                                        uint32_t number);
[[nodiscard]] uint32_t PrvTSKBlank(_tagDTBRENDERER* r, const char* section);
// A status entry built from a host's or medium's two counter entries.
void PrvTSKCounterEntry(const uint8_t* counts, const uint8_t* sizes, uint8_t* entry);

typedef uint32_t (*DTB_TSK_ACTION_RENDERER)(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                            uint32_t index, const uint8_t* entry);

uint32_t PrvTSKProcessActions(_tagDTBRENDERER* r, const uint8_t* task, uint32_t mask,
                              DTB_TSK_ACTION_RENDERER renderer);
uint32_t PrvTSKRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry);
// 0 when the wanted name is current already; else it becomes current and 2 is returned.
uint32_t PrvTSKSetSection(char* section, const char* wanted);
uint32_t PrvTSKRenderAction_Host(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                 uint32_t index, const uint8_t* entry);
uint32_t PrvTSKRenderAction_Device(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                   uint32_t index, const uint8_t* entry);
uint32_t PrvTSKRenderAction_Media(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                  uint32_t index, const uint8_t* entry);
uint32_t PrvTSKRenderAction_Stream(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                   uint32_t index, const uint8_t* entry);
uint32_t PrvTSKRenderDtbStatus(_tagDTBRENDERER* r, const char* section, const uint8_t* entry);
uint32_t PrvTSKRenderDtbStatusEx(_tagDTBRENDERER* r, const char* section, const uint32_t labels[4],
                                 const uint8_t* entry);
uint32_t PrvRenderTaskStatus(_tagDTBRENDERER* r, const char* section, bool showClass,
                             const uint8_t* task);
uint32_t PrvTSKOutputMedia(_tagDTBRENDERER* r, const char* section, uint32_t flags,
                           const SVC_GUID& objectId);
// The object's name, or in detail mode its display path below the nearest ancestor of the
// anchor class, into the renderer's name buffer.
uint32_t PrvTSKGetObjectDisplayName(_tagDTBRENDERER* r, const _tagDTBOBJECT& object,
                                    uint32_t anchorClass);
// Reads an object as the renderers do: the stored record in detail mode, the rendered one
// otherwise.
uint32_t PrvTSKReadObject(_tagDTBRENDERER* r, const SVC_GUID& objectId, _tagDTBOBJECT* object);
uint32_t PrvTSKFillInEncryptionModeStrings(_tagDTBRENDERER* r, const char* section,
                                           uint32_t dataMode, uint32_t algorithmId);
void LclGetThroughputString(uint32_t kib, uint32_t size, char* text);

uint32_t PrvRender_OBJ_PUR_TASK(void* request);
uint32_t PrvGetInfoColumns_OBJ_PUR_TASK(void* request);
uint32_t PrvGetColumnData_OBJ_PUR_TASK(void* request);
