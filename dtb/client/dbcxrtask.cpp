// The task class's status page and list columns, and the machinery the job families render a
// task's action entries with: entries grouped into sections, one renderer per entry kind, the
// counter lines and the refresh interval. Every text from the catalog goes to the stream
// through its writers, which escape it; the columns escape it themselves unless plain text is
// asked.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "bytes_int.h"
#include "dbcxrtask_int.h"
#include "dtb/client.h"
#include "dtb/column.h"
#include "dtb/crypto.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/tables.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "qword_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/util.h"
#include "sup/variant.h"

namespace {

// Renders a task's status page in steps that share one zeroed buffer: init allocates it and keeps
// its pointer in the renderer's private slot, body fills it from the status property or else from
// the object record, and release frees it. PrvTSKProcessActions walks the action entries of such a
// record and opens and closes sections around a renderer callback. Host and media entries take
// their counters from the two entries behind them, repacked into the layout that the common
// counter lines read. Columns do not use the buffer; they read the object record and leave unknown
// ids to the base class.
constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

constexpr char kStatusTag[] = "Sup: Task status property";

// These values belong to different spaces: the OTHER_ names index 32-bit words of otherInfo, while
// the MEDIA_ offsets count bytes, MEDIA_LABEL in the media information and the others in the media
// control record.
enum : uint32_t {
  READ_STORED = 0,
  READ_FOR_RENDER = 4096,
  STATUS_SECTION_CHANGED = 2,
  HOST_STATE_COUNTING = 63,
  DEVICE_ON_HOLD = 0x1800000,
  DEVICE_ACTION_SEEN = 0x4,
  DEVICE_ERROR_BUSY = 4000,
  DEVICE_ERROR_FIRST_SHOWN = 4072,
  DEVICE_ERROR_LAST_SHOWN = 4199,
  ACTION_WRITE = 2,
  ACTION_READ = 1,
  OTHER_IN_LOADER = 8,
  OTHER_LOADER_ID = 12,
  OTHER_ACTION = 18,
  FOREIGN_MEDIA_PROPERTY = 0x20010A07,
  FOREIGN_MEDIA_BYTES = 336,
  MEDIA_LABEL = 68,
  MEDIA_DESCRIPTION = 1064,
  MEDIA_DESCRIPTION_BYTES = 128,
  MEDIA_DATA_MODE = 1196,
  COPY_SET_PROPERTY = 0x20010880,
  COPY_SET_BYTES = 1568,
  TEXT_BYTES = 512,
  SIZE_TEXT_BYTES = 64,
  ANCHOR_NETWORK = 0x401,
  ANCHOR_MACHINE = 0x403,
  ANCHOR_HOME = 0x300,
  ERROR_FORMAT_BYTES = 384,
  REFRESH_STEP_MS = 1000,
  REFRESH_MAX_STEPS = 10,
  PASS_TYPES = 4,
  DATA_MODE_SOFTWARE = 1,
  WEEK_SECONDS = 604800,
};

// Indexed by pass type minus one. The message numbers are not in ascending order, so type 1 takes
// 0x0336 and type 3 takes 0x0334; the text cannot be computed from the type.
constexpr uint32_t kPassTypeTexts[PASS_TYPES] = {Msg(0x0336), Msg(0x0337), Msg(0x0334),
                                                 Msg(0x0335)};

uint32_t U32(const uint8_t* at, uint32_t offset) {
  return bytes::GetU32(at + offset);
}
uint64_t U64(const uint8_t* at, uint32_t offset) {
  return bytes::GetU64(at + offset);
}

// Classes whose objects hold a medium rather than being one. PrvTSKOutputMedia goes on from these
// to the medium before it prints a name.
bool IsDrive(uint32_t classId) {
  return classId == 0x251 || classId == 0x252 || classId == 0x256 || classId == 0x261 ||
         classId == 0x503;
}

// Joins four consecutive otherInfo words into one id, so first = 12 takes words 12 to 15.
SVC_GUID OtherId(const _tagDTBOBJECT& o, uint32_t first) {
  SVC_GUID id{};
  for (uint32_t i = 0; i < 4; ++i) id.data[i] = o.otherInfo[first + i];
  return id;
}

// A text field of a record, which may fill its field without a terminator.
void CopyField(char* out, size_t size, const uint8_t* field, size_t fieldBytes) {
  // Bounded by both the field and the output, with one byte kept for the terminator, so size must
  // be at least 1. A full 128-byte field copied to a 512-byte buffer gives 128 characters and a
  // terminator at out[128].
  const size_t length =
      strnlen(reinterpret_cast<const char*>(field), std::min(fieldBytes, size - 1));
  std::memcpy(out, field, length);
  out[length] = '\0';
}

// "text (number)" of an error code.
void ErrorText(uint32_t code, char* text, uint32_t size) {
  // A code without a message still shows its number, since the text part just becomes empty.
  const char* message = SvcGetErrorMessage(code);
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s (%ld)", message != nullptr ? message : "",
                                static_cast<long>(code)));
}

// countAt and bytesAt are byte offsets inside entry. The flags come as a separate argument because
// the line for the selected total passes other bits than the entry holds.
uint32_t CountLine(_tagDTBRENDERER* r, const char* section, uint32_t label, const uint8_t* entry,
                   uint32_t flags, uint32_t countAt, uint32_t bytesAt) {
  char text[TEXT_BYTES] = {};
  const uint32_t status = EntTaskGetCountString(entry, flags, U64(entry, bytesAt),
                                                U32(entry, countAt), sizeof text, text);
  if (status != SVC_OK) return status;
  return PrvTSKLine(r, section, label, text);
}

}  // namespace

// ---- Shared helpers ----

uint32_t PrvTSKValue32(const uint8_t* entry, uint32_t cell) {
  // An entry is a 4-byte kind word followed by 24-byte cells, each with its value 8 bytes in. The
  // value of cell 2 is thus at 4 + 48 + 8 = 60. The 64-bit and id readers use the same arithmetic.
  return U32(entry, 4 + 24 * cell + 8);
}
uint64_t PrvTSKValue64(const uint8_t* entry, uint32_t cell) {
  return U64(entry, 4 + 24 * cell + 8);
}
SVC_GUID PrvTSKValueId(const uint8_t* entry, uint32_t cell) {
  return DtbGetObjectId(entry + 4 + 24 * cell + 8);
}
const uint8_t* PrvTSKEntry(const uint8_t* task, uint32_t index) {
  // The index is not checked here; callers keep it below PrvTSKActionCount.
  return task + DTB_TSK_ACTIONS + static_cast<size_t>(DTB_TSK_ACTION_BYTES) * index;
}
// The stored count is capped, so a larger number in the record cannot lead a loop beyond
// DTB_TSK_ACTION_MAX entries.
uint32_t PrvTSKActionCount(const uint8_t* task) {
  return std::min(U32(task, DTB_TSK_ACTION_COUNT), uint32_t{DTB_TSK_ACTION_MAX});
}
bool PrvTSKDetail(const _tagDTBRENDERER* r) {
  return (r->renderOptions & DTB_TSK_DETAIL) != 0;
}
// A missing message becomes an empty string, so the result can go straight to strcmp or to a %s.
const char* PrvTSKText(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "";
}

// Looks up classId and runs the Render of its base class. A class without a base, or a base
// without Render, counts as success, so the caller goes on with its own part of the page.
uint32_t PrvTSKRenderBase(uint32_t classId, _tagDTBRENDERER* r) {
  _tagDTBCLS* own = nullptr;
  uint32_t status = EntGetClass(classId, &own);
  if (status != SVC_OK) return status;
  if (own->baseClass == nullptr || own->baseClass->Render == nullptr) return SVC_OK;
  return own->baseClass->Render(r);
}

bool PrvTSKIsStatusBody(const _tagDTBRENDERER* r) {
  return r->pageId == DTB_TSK_PAGE_STATUS && r->step == DTB_RENDER_STEP_BODY;
}

// The slot is copied out with memcpy, so classPrivate needs no particular alignment. A nullptr
// result means that the slot holds no pointer, which RenderTaskBody takes as an error and
// ReleaseStatusBuffer as nothing to do.
uint8_t* PrvTSKStatusBuffer(const _tagDTBRENDERER* r) {
  SVC_VARIANT slot{};
  std::memcpy(&slot, r->classPrivate, sizeof slot);
  if (slot.type != SVC_VT_POINTER) return nullptr;
  return static_cast<uint8_t*>(slot.value.pointer);
}

uint32_t PrvTSKLine(_tagDTBRENDERER* r, const char* section, uint32_t label, const char* value,
                    uint32_t flags) {
  return SvcStreamStringStringEx(r->stream, flags, flags, section, PrvTSKText(label), value);
}

uint32_t PrvTSKNumberLine(_tagDTBRENDERER* r, const char* section, uint32_t label,
                          uint32_t number) {
  char text[SIZE_TEXT_BYTES] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number)));
  return PrvTSKLine(r, section, label, text);
}

uint32_t PrvTSKBlank(_tagDTBRENDERER* r, const char* section) {
  return SvcStreamBlank(r->stream, section);
}

// Turns two action entries, one of counts and one of byte sizes, into a single status entry. Cells
// 0 to 3 of both stand for selected, completed, failed and not attempted, in that order. The rest
// stays zero, so the rendered counters come without dates, completion error or throughput.
void PrvTSKCounterEntry(const uint8_t* counts, const uint8_t* sizes, uint8_t* entry) {
  std::memset(entry, 0, DTB_TSK_ENTRY_BYTES);
  constexpr uint32_t kCounts[] = {DTB_TSK_SELECTED, DTB_TSK_COMPLETED, DTB_TSK_FAILED,
                                  DTB_TSK_NOT_ATTEMPTED};
  for (uint32_t i = 0; i < 4; ++i) {
    bytes::PutU32(entry + kCounts[i], PrvTSKValue32(counts, i));
    // The byte total of a counter directly follows its 32-bit count, hence the 4.
    bytes::PutU64(entry + kCounts[i] + 4, PrvTSKValue64(sizes, i));
  }
  // The source entries carry no such flags, so they are inferred from the figures: a selected
  // count other than 0 makes the totals known, and selected or completed bytes other than 0 make
  // the sizes known.
  uint32_t flags = 0;
  if (U32(entry, DTB_TSK_SELECTED) != 0) flags |= DTB_STATUS_TOTALS_KNOWN;
  if (U64(entry, DTB_TSK_SELECTED_BYTES) != 0 || U64(entry, DTB_TSK_COMPLETED_BYTES) != 0)
    flags |= DTB_STATUS_SIZES_KNOWN;
  bytes::PutU32(entry + DTB_TSK_ENTRY_FLAGS, flags);
}

void LclGetThroughputString(uint32_t kib, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return;
  text[0] = '\0';
  // Widened to 64 bits before the shift, so a large rate keeps its upper bits. A value of 5120 KiB
  // becomes 5242880 bytes.
  const SVC_QWORD quantity = qword::Make(uint64_t{kib} << 10);
  // A failed conversion may leave anything in the buffer, so it is emptied again before strlen
  // measures it and the unit text is appended.
  if (SvcGetSizeStringFromQword(&quantity, size, text) != SVC_OK) text[0] = '\0';
  const size_t used = std::strlen(text);
  SUP_IGNORE_STATUS(
      Txtsnprintf(text + used, size - static_cast<uint32_t>(used), "%s", PrvTSKText(Msg(0x035F))));
}

uint32_t EntGetBVRPassTypeString(uint32_t passType, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  // Valid types run from 1 to 4. Type 0 or 5 gives an empty string and still returns SVC_OK, so
  // callers cannot tell an unknown type by the status.
  const char* pass =
      passType >= 1 && passType <= PASS_TYPES ? PrvTSKText(kPassTypeTexts[passType - 1]) : "";
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s", pass));
  return SVC_OK;
}

// The read mode follows the detail option: detail pages read with READ_STORED, brief ones with
// READ_FOR_RENDER.
uint32_t PrvTSKReadObject(_tagDTBRENDERER* r, const SVC_GUID& objectId, _tagDTBOBJECT* object) {
  return EntGetObject(r->context, &objectId, PrvTSKDetail(r) ? READ_STORED : READ_FOR_RENDER,
                      object);
}

// The result goes into r->name, which the next name lookup overwrites, so a caller has to write it
// out before asking for another one. Brief mode copies the name already read and cannot fail;
// detail mode asks for a display path, which can.
uint32_t PrvTSKGetObjectDisplayName(_tagDTBRENDERER* r, const _tagDTBOBJECT& object,
                                    uint32_t anchorClass) {
  if (!PrvTSKDetail(r)) {
    SUP_IGNORE_STATUS(Txtsnprintf(r->name, sizeof r->name, "%s", object.name));
    return SVC_OK;
  }
  return EntGetDisplayPathExEx(r->context, &object.objectId, anchorClass, 0, sizeof r->name,
                               r->name);
}

// ---- Counter and state lines ----

uint32_t PrvTSKRenderDtbStatusEx(_tagDTBRENDERER* r, const char* section, const uint32_t labels[4],
                                 const uint8_t* entry) {
  const uint32_t start = U32(entry, DTB_TSK_START);
  const uint32_t current = U32(entry, DTB_TSK_CURRENT);
  const uint32_t end = U32(entry, DTB_TSK_END);
  const uint32_t completion = U32(entry, DTB_TSK_COMPLETION);
  const uint32_t flags = U32(entry, DTB_TSK_ENTRY_FLAGS);
  // Shared by the task's own entry and by the entries built from counters. Each part appears only
  // if its fields are set, and groups counts the parts written ahead of the counters.
  const char* group = section;
  uint32_t groups = 0;
  uint32_t status = SVC_OK;
  // The dates need a point to measure to. A finished entry uses its end time, and one still
  // running uses the current time of the record: start 1000 and current 1090 without an end give
  // 90 seconds elapsed and no end line.
  if (end != 0 || current != 0) {
    status = SvcStreamStringDate(r->stream, group, PrvTSKText(Msg(0x030D)), DATETIME_SHORT, start);
    if (status == SVC_OK)
      status = SvcStreamStringElapsed(r->stream, group, PrvTSKText(Msg(0x030F)),
                                      (end != 0 ? end : current) - start);
    if (status == SVC_OK && end != 0)
      status = SvcStreamStringDate(r->stream, group, PrvTSKText(Msg(0x030E)), DATETIME_SHORT, end);
    if (status != SVC_OK) return status;
    ++groups;
  }
  if (completion != 0) {
    status = SvcStreamStringError(r->stream, group, PrvTSKText(Msg(0x02FB)), completion);
    if (status != SVC_OK) return status;
    ++groups;
  }
  // For an entry without an end time, a blank line divides the dates and the error from the
  // counters. It is left out when nothing was written above it.
  if (end == 0 && groups != 0) {
    status = PrvTSKBlank(r, section);
    if (status != SVC_OK) return status;
  }
  // The selected line depends on the flag and not on the count, so a known total of 0 is shown. It
  // is formatted with the totals bit cleared, while the counters below pass the flags unchanged.
  if ((flags & DTB_STATUS_TOTALS_KNOWN) != 0) {
    status = CountLine(r, section, labels[0], entry, flags & ~uint32_t{DTB_STATUS_TOTALS_KNOWN},
                       DTB_TSK_SELECTED, DTB_TSK_SELECTED_BYTES);
    if (status != SVC_OK) return status;
  }
  const struct {
    uint32_t count;
    uint32_t bytes;
    uint32_t label;
  } kCounters[] = {{DTB_TSK_COMPLETED, DTB_TSK_COMPLETED_BYTES, labels[1]},
                   {DTB_TSK_FAILED, DTB_TSK_FAILED_BYTES, labels[2]},
                   {DTB_TSK_NOT_ATTEMPTED, DTB_TSK_NOT_ATTEMPTED_BYTES, labels[3]}};
  for (const auto& c : kCounters) {
    // The count decides alone: a counter of 0 gets no line even if its byte total is set.
    if (U32(entry, c.count) == 0) continue;
    status = CountLine(r, section, c.label, entry, flags, c.count, c.bytes);
    if (status != SVC_OK) return status;
  }
  const uint32_t throughput = U32(entry, DTB_TSK_THROUGHPUT);
  if (throughput == 0) return SVC_OK;
  char text[TEXT_BYTES] = {};
  LclGetThroughputString(throughput, sizeof text, text);
  return PrvTSKLine(r, section, Msg(0x035E), text);
}

uint32_t PrvTSKRenderDtbStatus(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  static constexpr uint32_t kLabels[4] = {Msg(0x031B), Msg(0x031C), Msg(0x031D), Msg(0x031E)};
  return PrvTSKRenderDtbStatusEx(r, section, kLabels, entry);
}

uint32_t PrvRenderTaskStatus(_tagDTBRENDERER* r, const char* section, bool showClass,
                             const uint8_t* task) {
  char text[TEXT_BYTES] = {};
  // If the status text cannot be had, the zeroed buffer still gives the line an empty value.
  SUP_IGNORE_STATUS(EntGetTaskStatusString(U32(task, DTB_TSK_STATE), sizeof text, text));
  uint32_t status = PrvTSKLine(r, section, Msg(0x035B), text, DTB_TSK_EMPHASIS);
  if (status != SVC_OK) return status;
  // The class line is optional because a caller may already show the class elsewhere.
  // RenderStatusSection passes false.
  if (showClass) {
    _tagDTBCLS* descriptor = EntGetClassEx(U32(task, DTB_TSK_CLASS));
    const char* name = descriptor != nullptr ? PrvTSKText(descriptor->nameTextId) : "";
    status = PrvTSKLine(r, section, Msg(0x0357), name);
    if (status != SVC_OK) return status;
  }
  const uint32_t streams = U32(task, DTB_TSK_STREAMS);
  if (streams == 0) return SVC_OK;
  return PrvTSKNumberLine(r, section, Msg(0x0356), streams);
}

// ---- Media and encryption lines ----

uint32_t PrvTSKOutputMedia(_tagDTBRENDERER* r, const char* section, uint32_t flags,
                           const SVC_GUID& objectId) {
  _tagDTBOBJECT medium{};
  uint32_t status = PrvTSKReadObject(r, objectId, &medium);
  if (status != SVC_OK) return status;
  // The id may name a drive. Its foreign media record begins with the id of the loaded medium, and
  // medium is then read again from that id, so the lines below describe the medium and not the
  // drive.
  if (IsDrive(medium.classId)) {
    uint8_t foreign[FOREIGN_MEDIA_BYTES] = {};
    status =
        EntGetProperty(r->context, &objectId, FOREIGN_MEDIA_PROPERTY, sizeof foreign, 0, foreign);
    if (status != SVC_OK) return status;
    const SVC_GUID mediumId = DtbGetObjectId(foreign);
    status = PrvTSKReadObject(r, mediumId, &medium);
    if (status != SVC_OK) return status;
  }
  status = PrvTSKGetObjectDisplayName(r, medium, ANCHOR_HOME);
  if (status != SVC_OK) return status;
  status = PrvTSKLine(r, section, Msg(0x0355), r->name, flags);
  // Brief mode ends with the name line; the label and the description below take two more property
  // reads.
  if (status != SVC_OK || !PrvTSKDetail(r)) return status;
  uint8_t information[DTB_MEDIA_INFO_BYTES] = {};
  status = EntGetProperty(r->context, &medium.objectId, DTB_PRP_MEDIA_INFO, sizeof information, 0,
                          information);
  if (status != SVC_OK) return status;
  // From here to the delete there is no early return: failures are carried in status, so the
  // control record is wiped and freed on every path.
  uint8_t* control = new (std::nothrow) uint8_t[DTB_MEDIA_CONTROL_BYTES]();
  if (control == nullptr) return SVC_NO_MEMORY;
  status = EntGetProperty(r->context, &medium.objectId, DTB_MEDIA_CONTROL_PROPERTY,
                          DTB_MEDIA_CONTROL_BYTES, 0, control);
  char text[TEXT_BYTES] = {};
  if (status == SVC_OK) {
    // Ending the whole record with a zero keeps the label, which runs on from its offset, inside
    // the buffer even if the field has no terminator.
    information[sizeof information - 1] = '\0';
    const char* label = reinterpret_cast<const char*>(information + MEDIA_LABEL);
    if (label[0] != '\0') status = PrvTSKLine(r, section, Msg(0x020F), label);
  }
  if (status == SVC_OK) {
    CopyField(text, sizeof text, control + MEDIA_DESCRIPTION, MEDIA_DESCRIPTION_BYTES);
    if (text[0] != '\0') status = PrvTSKLine(r, section, Msg(0x0233), text);
  }
  // The control record carries the medium's secret; it does not outlive the read.
  explicit_bzero(control, DTB_MEDIA_CONTROL_BYTES);
  delete[] control;
  return status;
}

namespace {

// Writes nothing and returns SVC_OK when the data mode of the medium is 0. As in
// PrvTSKOutputMedia, each step after the allocation is skipped on failure instead of returning, so
// that the wipe is reached.
uint32_t EncryptionLine(_tagDTBRENDERER* r, const char* section, const SVC_GUID& mediumId) {
  uint8_t* control = new (std::nothrow) uint8_t[DTB_MEDIA_CONTROL_BYTES]();
  if (control == nullptr) return SVC_NO_MEMORY;
  uint32_t status = EntGetProperty(r->context, &mediumId, DTB_MEDIA_CONTROL_PROPERTY,
                                   DTB_MEDIA_CONTROL_BYTES, 0, control);
  if (status == SVC_OK && U32(control, MEDIA_DATA_MODE) != 0) {
    char text[TEXT_BYTES] = {};
    status = EntCrsGetDisplayNameFromMEDCTL(r->context, control, sizeof text, text);
    if (status == SVC_OK) status = PrvTSKLine(r, section, Msg(0x02E0), text);
  }
  // explicit_bzero rather than memset, since a compiler may drop a plain memset on memory that is
  // freed right after it.
  explicit_bzero(control, DTB_MEDIA_CONTROL_BYTES);
  delete[] control;
  return status;
}

}  // namespace

uint32_t PrvTSKFillInEncryptionModeStrings(_tagDTBRENDERER* r, const char* section,
                                           uint32_t dataMode, uint32_t algorithmId) {
  char text[TEXT_BYTES] = {};
  uint32_t status = EntCrsMapCrsDataModeToName(dataMode, sizeof text, text);
  if (status == SVC_OK) status = PrvTSKLine(r, section, Msg(0x033A), text);
  // The algorithm is looked up for DATA_MODE_SOFTWARE alone. Other modes end after the mode line,
  // and algorithmId is ignored for them.
  if (status != SVC_OK || dataMode != DATA_MODE_SOFTWARE) return status;
  DTB_CRS_INFO info{};
  status = EntCrsGetAlgorithmInfo(r->context, algorithmId, &info);
  if (status == SVC_OK) status = EntCrsGetDisplayName(&info, sizeof text, text);
  if (status != SVC_OK) return status;
  return PrvTSKLine(r, section, Msg(0x033B), text);
}

// ---- Action entries ----

uint32_t PrvTSKSetSection(char* section, const char* wanted) {
  // SVC_OK means that the wanted section is already current and the entry may be written. On a
  // change the name is stored and STATUS_SECTION_CHANGED returned, at which the renderer must
  // return without output, because PrvTSKProcessActions has yet to open the section.
  if (std::strcmp(section, wanted) == 0) return SVC_OK;
  SUP_IGNORE_STATUS(Txtsnprintf(section, DTB_TSK_SECTION_BYTES, "%s", wanted));
  return STATUS_SECTION_CHANGED;
}

uint32_t PrvTSKProcessActions(_tagDTBRENDERER* r, const uint8_t* task, uint32_t mask,
                              DTB_TSK_ACTION_RENDERER renderer) {
  const uint32_t count = PrvTSKActionCount(task);
  if (count == 0) return SVC_OK;
  // current is the section the renderer asks for, open the one last begun on the stream. The loop
  // compares the two to decide when to begin, when to end and whether to move on to the next
  // entry.
  char current[DTB_TSK_SECTION_BYTES] = {};
  char open[DTB_TSK_SECTION_BYTES] = {};
  bool isOpen = false;
  uint32_t status = SVC_OK;
  // The index advances only after an entry was handled in the right section. With a host entry
  // first, pass one only sets current to the host section; pass two begins that section, renders
  // the same entry and then moves to index 1.
  for (uint32_t i = 0; i < count;) {
    if (std::strcmp(current, open) != 0) {
      status = SvcStreamSectionBegin(r->stream, "", current);
      if (status != SVC_OK) return status;
      std::memcpy(open, current, sizeof open);
      isOpen = true;
    }
    const uint8_t* entry = PrvTSKEntry(task, i);
    // Entries outside the mask are passed over without touching the section, so matching entries
    // on either side of them stay together.
    if ((U32(entry, 0) & mask) != 0) {
      status = renderer(r, current, task, i, entry);
      // Leaves the loop instead of returning, so that an open section is still ended below.
      if (status != SVC_OK) break;
    }
    if (std::strcmp(current, open) == 0) {
      ++i;
      continue;
    }
    // The renderer asked for another section: close this one and hand it the entry again.
    if (isOpen) {
      status = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
      if (status != SVC_OK) return status;
      isOpen = false;
    }
    // Clearing the name makes it differ from the new one at the top of the loop, which then begins
    // the section.
    open[0] = '\0';
  }
  // No section is open if no renderer ever named one, for instance with entries that use the empty
  // section. An earlier error takes precedence over one from the end call.
  if (!isOpen) return status;
  const uint32_t ended = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
  return status != SVC_OK ? status : ended;
}

uint32_t PrvTSKRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry) {
  switch (U32(entry, 0) & DTB_TSK_KIND_MASK) {
    case DTB_TSK_KIND_HOST:
      // Returning SVC_OK here does not drop the entry: the changed name makes PrvTSKProcessActions
      // begin the section and call again with the same entry, and then this test passes. The
      // device and media cases work the same way.
      if (PrvTSKSetSection(section, PrvTSKText(Msg(0x0301))) != SVC_OK) return SVC_OK;
      return PrvTSKRenderAction_Host(r, section, task, index, entry);
    case DTB_TSK_KIND_DEVICE:
      if (PrvTSKSetSection(section, PrvTSKText(Msg(0x02FF))) != SVC_OK) return SVC_OK;
      return PrvTSKRenderAction_Device(r, section, task, index, entry);
    case DTB_TSK_KIND_MEDIA:
      if (PrvTSKSetSection(section, PrvTSKText(Msg(0x0300))) != SVC_OK) return SVC_OK;
      return PrvTSKRenderAction_Media(r, section, task, index, entry);
    case DTB_TSK_KIND_STREAM:
      // Stream entries ask for no section of their own and go into whichever is open.
      return PrvTSKRenderAction_Stream(r, section, task, index, entry);
    default:
      return SVC_OK;
  }
}

uint32_t PrvTSKRenderAction_Host(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                 uint32_t index, const uint8_t* entry) {
  _tagDTBOBJECT host{};
  uint32_t status = PrvTSKReadObject(r, PrvTSKValueId(entry, 0), &host);
  if (status != SVC_OK) return status;
  // A host whose display name cannot be built is left out quietly, while a failed object read
  // above ends the whole walk with its error.
  if (PrvTSKGetObjectDisplayName(r, host, ANCHOR_NETWORK) != SVC_OK) return SVC_OK;
  status = PrvTSKLine(r, section, Msg(0x0354), r->name, DTB_TSK_EMPHASIS);
  if (status != SVC_OK) return status;
  const uint32_t state = PrvTSKValue32(entry, 2);
  const uint32_t error = PrvTSKValue32(entry, 3);
  char text[ERROR_FORMAT_BYTES] = {};
  // Cell 3 holds an error and cell 2 the state. An error takes the place of the state line, so
  // just one of the two is shown.
  if (error != 0) {
    ErrorText(error, text, sizeof text);
    status = PrvTSKLine(r, section, Msg(0x035A), text);
  } else {
    SUP_IGNORE_STATUS(EntGetHostStatusString(state, sizeof text, text));
    status = PrvTSKLine(r, section, Msg(0x035B), text);
  }
  if (status != SVC_OK) return status;
  // The counts are in the entry after the host and the sizes in the one after that, so both must
  // exist. With 5 entries, a host at index 2 can use 3 and 4, but one at index 3 ends here without
  // counters.
  if (index + 2 >= PrvTSKActionCount(task)) return SVC_OK;
  uint8_t counters[DTB_TSK_ENTRY_BYTES];
  PrvTSKCounterEntry(PrvTSKEntry(task, index + 1), PrvTSKEntry(task, index + 2), counters);
  // In this state the selected and completed counters get other labels; the figures and the other
  // two labels are the same.
  if (state == HOST_STATE_COUNTING) {
    static constexpr uint32_t kLabels[4] = {Msg(0x037F), Msg(0x037E), Msg(0x031D), Msg(0x031E)};
    status = PrvTSKRenderDtbStatusEx(r, section, kLabels, counters);
  } else {
    status = PrvTSKRenderDtbStatus(r, section, counters);
  }
  if (status != SVC_OK) return status;
  return PrvTSKBlank(r, section);
}

uint32_t PrvTSKRenderAction_Device(_tagDTBRENDERER* r, char* section, const uint8_t*, uint32_t,
                                   const uint8_t* entry) {
  const SVC_GUID deviceId = PrvTSKValueId(entry, 0);
  _tagDTBOBJECT device{};
  uint32_t status = PrvTSKReadObject(r, deviceId, &device);
  if (status != SVC_OK) return status;
  if (PrvTSKGetObjectDisplayName(r, device, ANCHOR_MACHINE) != SVC_OK) return SVC_OK;
  status = PrvTSKLine(r, section, Msg(0x0358), r->name, DTB_TSK_EMPHASIS);
  if (status != SVC_OK) return status;
  const uint32_t rate = PrvTSKValue32(entry, 1);
  const uint32_t flags = PrvTSKValue32(entry, 3);
  const uint32_t actionWord = device.otherInfo[OTHER_ACTION];
  uint32_t error = PrvTSKValue32(entry, 2);
  // The object record shows an action that the entry's flags do not mark as seen, so the error
  // from the entry is replaced by DEVICE_ERROR_BUSY. This also keeps the media part at the end
  // from being read.
  if (actionWord != 0 && (flags & DEVICE_ACTION_SEEN) == 0) error = DEVICE_ERROR_BUSY;
  // A held device shows the hold text and nothing else: no error, action or medium follows.
  if ((flags & DEVICE_ON_HOLD) != 0)
    return PrvTSKLine(r, section, Msg(0x035B), PrvTSKText(Msg(0x0359)));
  char text[ERROR_FORMAT_BYTES] = {};
  if (error != 0) {
    ErrorText(error, text, sizeof text);
    status = PrvTSKLine(r, section, Msg(0x035A), text);
    if (status != SVC_OK) return status;
  }
  // A device in a loader gets its action text through the id of the loader, taken from otherInfo
  // words 12 to 15; a standalone one gets it through its own id.
  if (device.otherInfo[OTHER_IN_LOADER] != 0) {
    const SVC_GUID loader = OtherId(device, OTHER_LOADER_ID);
    status = EntGetElementActionString(r->context, &loader, actionWord, sizeof text, text);
  } else {
    status = EntGetActionString(r->context, actionWord, &deviceId, sizeof text, text);
  }
  if (status != SVC_OK) return status;
  // The low 16 bits tell the kind of action, so 0x00030002 counts as a write. The whole word goes
  // to the text lookups above.
  const uint32_t action = actionWord & 0xFFFF;
  const bool moving = action == ACTION_WRITE || action == ACTION_READ;
  // A read or write that moves no data at the moment replaces the action text with a fixed one for
  // its direction.
  if (rate == 0 && moving)
    SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%s",
                                  PrvTSKText(action == ACTION_WRITE ? Msg(0x035C) : Msg(0x035D))));
  // With an error, the action line is kept only for codes 4072 to 4199. DEVICE_ERROR_BUSY, 4000,
  // lies outside that range, so just the error line appears.
  if (error == 0 || (error >= DEVICE_ERROR_FIRST_SHOWN && error <= DEVICE_ERROR_LAST_SHOWN)) {
    status = PrvTSKLine(r, section, Msg(0x035B), text);
    if (status != SVC_OK) return status;
  }
  if (!PrvTSKDetail(r)) return SVC_OK;
  if (rate != 0 && moving) {
    // The entry's rate is multiplied by 60 to fit the unit text that LclGetThroughputString
    // appends: 1024 becomes 61440 KiB, or 62914560 bytes.
    LclGetThroughputString(rate * 60, sizeof text, text);
    status = PrvTSKLine(r, section, Msg(0x035E), text);
    if (status != SVC_OK) return status;
  }
  if (error != DEVICE_ERROR_BUSY) {
    uint8_t foreign[FOREIGN_MEDIA_BYTES] = {};
    status =
        EntGetProperty(r->context, &deviceId, FOREIGN_MEDIA_PROPERTY, sizeof foreign, 0, foreign);
    if (status != SVC_OK) return status;
    const SVC_GUID mediumId = DtbGetObjectId(foreign);
    // A drive without a usable medium id just gets no media lines. A blank line is written first
    // to set the medium apart from the device.
    if (EntCheckObjectId(&mediumId) == SVC_OK) {
      status = PrvTSKBlank(r, section);
      if (status == SVC_OK) status = PrvTSKOutputMedia(r, section, 0, mediumId);
      if (status != SVC_OK) return status;
    }
  }
  return PrvTSKBlank(r, section);
}

uint32_t PrvTSKRenderAction_Media(_tagDTBRENDERER* r, char* section, const uint8_t* task,
                                  uint32_t index, const uint8_t* entry) {
  const SVC_GUID mediumId = PrvTSKValueId(entry, 0);
  uint32_t status = PrvTSKOutputMedia(r, section, DTB_TSK_EMPHASIS, mediumId);
  // The name line is common to both modes. Encryption and counters need detail mode and the two
  // entries behind this one, as for a host.
  if (status != SVC_OK || !PrvTSKDetail(r) || index + 2 >= PrvTSKActionCount(task)) return status;
  status = EncryptionLine(r, section, mediumId);
  if (status != SVC_OK) return status;
  uint8_t counters[DTB_TSK_ENTRY_BYTES];
  PrvTSKCounterEntry(PrvTSKEntry(task, index + 1), PrvTSKEntry(task, index + 2), counters);
  status = PrvTSKRenderDtbStatus(r, section, counters);
  if (status != SVC_OK) return status;
  return PrvTSKBlank(r, section);
}

uint32_t PrvTSKRenderAction_Stream(_tagDTBRENDERER* r, char* section, const uint8_t*, uint32_t,
                                   const uint8_t* entry) {
  if (!PrvTSKDetail(r)) return SVC_OK;
  const SVC_GUID host = PrvTSKValueId(entry, 0);
  const SVC_GUID object = PrvTSKValueId(entry, 1);
  uint32_t status = EntGetDisplayPath(r->context, &host, ANCHOR_NETWORK, sizeof r->name, r->name);
  if (status == SVC_OK) status = PrvTSKLine(r, section, Msg(0x0351), r->name);
  // The object's path is asked for relative to the host, which has its own line just above.
  // r->name serves both lookups, so the host line must be written before the second one.
  if (status == SVC_OK)
    status = EntGetDisplayPathEx(r->context, &object, &host, sizeof r->name, r->name);
  if (status == SVC_OK) status = PrvTSKLine(r, section, Msg(0x0352), r->name);
  if (status != SVC_OK) return status;
  const uint32_t count = PrvTSKValue32(entry, 2);
  if (count != 0) {
    char size[SIZE_TEXT_BYTES] = {};
    const SVC_QWORD quantity = qword::Make(PrvTSKValue64(entry, 3));
    SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&quantity, sizeof size, size));
    char text[TEXT_BYTES] = {};
    // The catalog text is itself the format, so it must take a string and then an unsigned long,
    // in that order.
    SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, PrvTSKText(Msg(0x0360)), size,
                                  static_cast<unsigned long>(count)));
    status = PrvTSKLine(r, section, Msg(0x0353), text);
    if (status != SVC_OK) return status;
  }
  return PrvTSKBlank(r, section);
}

// ---- The task renderer ----

namespace {

uint32_t InitStatusBuffer(_tagDTBRENDERER* r) {
  // Must run before the body step. The block is zeroed, so fields that nobody fills read as 0, and
  // its address is wrapped in a typed slot by which PrvTSKStatusBuffer recognises it.
  void* block = nullptr;
  const uint32_t status = SvcAllocateMemory(DTB_TSK_STATUS_BYTES, 0, kStatusTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, DTB_TSK_STATUS_BYTES);
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = block;
  std::memcpy(r->classPrivate, &slot, sizeof slot);
  return SVC_OK;
}

uint32_t ReleaseStatusBuffer(_tagDTBRENDERER* r) {
  uint8_t* buffer = PrvTSKStatusBuffer(r);
  if (buffer == nullptr) return SVC_OK;
  // The slot is cleared before the block is freed, so no stale pointer stays behind in the
  // renderer even if the release call fails.
  std::memset(r->classPrivate, 0, sizeof(SVC_VARIANT));
  return SvcReleaseMemory(buffer);
}

// A job without a running task or a logged run: its latest figures from the object record.
void FillFromObject(const _tagDTBOBJECT& o, uint8_t* task) {
  // Clears the part ahead of the action entries, as the object record has no actions to offer.
  std::memset(task, 0, DTB_TSK_ACTIONS);
  // The object record supplies counts but no byte totals, so the sizes bit is removed whatever the
  // record says. The current time is not filled either, so a job without an end time shows no
  // dates.
  const uint32_t flags = o.otherInfo[3] & ~uint32_t{DTB_STATUS_SIZES_KNOWN};
  bytes::PutU32(task + DTB_TSK_STATE, o.otherInfo[0]);
  bytes::PutU32(task + DTB_TSK_FLAGS, flags);
  bytes::PutU32(task + DTB_TSK_CLASS, o.classId);
  bytes::PutU32(task + DTB_TSK_STREAMS, o.otherInfo[8]);
  uint8_t* entry = task + DTB_TSK_ENTRY;
  DtbPutObjectId(entry, OtherId(o, 9));
  bytes::PutU32(entry + DTB_TSK_COMPLETION, o.otherInfo[13]);
  bytes::PutU32(entry + DTB_TSK_START, o.otherInfo[1]);
  bytes::PutU32(entry + DTB_TSK_END, o.otherInfo[2]);
  bytes::PutU32(entry + DTB_TSK_ENTRY_FLAGS, flags);
  bytes::PutU32(entry + DTB_TSK_SELECTED, o.otherInfo[4]);
  bytes::PutU32(entry + DTB_TSK_COMPLETED, o.otherInfo[5]);
  // Words 6 and 7 are in the opposite order to the fields here: 7 is failed and 6 is not
  // attempted. The columns read them the same way.
  bytes::PutU32(entry + DTB_TSK_FAILED, o.otherInfo[7]);
  bytes::PutU32(entry + DTB_TSK_NOT_ATTEMPTED, o.otherInfo[6]);
}

uint32_t RenderStatusSection(_tagDTBRENDERER* r, const uint8_t* task) {
  const char* section = PrvTSKText(Msg(0x030B));
  uint32_t status = SvcStreamSectionBegin(r->stream, "", section);
  if (status == SVC_OK) status = PrvRenderTaskStatus(r, section, false, task);
  if (status == SVC_OK) status = PrvTSKRenderDtbStatus(r, section, task + DTB_TSK_ENTRY);
  // Runs even after a failed line, so the section does not stay open; the first error is still the
  // one returned.
  const uint32_t ended = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
  return status != SVC_OK ? status : ended;
}

// One second per host or data stream, two more in detail mode, 1 to 10 seconds in all.
uint32_t RefreshOf(const _tagDTBRENDERER* r, const uint8_t* task) {
  // In detail mode the count starts at 3, so three hosts give 6000 ms. With 20 hosts the loop
  // stops at 10 steps, which is 10000 ms.
  uint32_t steps = 1 + (PrvTSKDetail(r) ? 2 : 0);
  const uint32_t count = PrvTSKActionCount(task);
  for (uint32_t i = 0; i < count && steps < REFRESH_MAX_STEPS; ++i) {
    const uint32_t kind = U32(PrvTSKEntry(task, i), 0) & DTB_TSK_KIND_MASK;
    if (kind == DTB_TSK_KIND_HOST || kind == DTB_TSK_KIND_STREAM) ++steps;
  }
  return std::min(steps, uint32_t{REFRESH_MAX_STEPS}) * REFRESH_STEP_MS;
}

uint32_t RenderTaskBody(_tagDTBRENDERER* r) {
  uint8_t* task = PrvTSKStatusBuffer(r);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = EntGetPropertyEx(r->context, &r->objectId, nullptr, DTB_TSK_PROPERTY_STATUS,
                                     DTB_TSK_STATUS_BYTES, PrvTSKDetail(r) ? 1 : 0, nullptr, task);
  // Only a missing status record falls back to the object. Any other failure ends the page, since
  // old figures would hide it.
  if (status == SVC_NOT_FOUND) {
    FillFromObject(r->object, task);
  } else if (status != SVC_OK) {
    return status;
  }
  status = RenderStatusSection(r, task);
  // Set even if rendering failed, so the page still has an interval to try again with.
  r->refreshInterval = RefreshOf(r, task);
  return status;
}

}  // namespace

uint32_t PrvRender_OBJ_PUR_TASK(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  // The base class goes first in every step and on every page. Its failure ends the step, and
  // pages other than the status page are left entirely to it.
  const uint32_t status = PrvTSKRenderBase(OBJ_PUR_TASK, r);
  if (status != SVC_OK || r->pageId != DTB_TSK_PAGE_STATUS) return status;
  switch (r->step) {
    case DTB_RENDER_STEP_INIT:
      return InitStatusBuffer(r);
    case DTB_RENDER_STEP_RELEASE:
      return ReleaseStatusBuffer(r);
    case DTB_RENDER_STEP_BODY:
      return RenderTaskBody(r);
    default:
      return SVC_OK;
  }
}

// ---- Columns ----

namespace {

enum : uint32_t {
  COLUMN_STATUS = 3,
  COLUMN_START = 0x10001,
  COLUMN_USER = 0x10002,
  COLUMN_SELECTED = 0x10003,
  COLUMN_COMPLETED = 0x10004,
  COLUMN_FAILED = 0x10005,
  COLUMN_NOT_ATTEMPTED = 0x10006,
  COLUMN_PERCENT = 0x10007,
  COLUMN_STREAMS = 0x10008,
  COLUMN_NEXT_RUN = 0x10009,
  COLUMN_OWNER = 0x1000A,
  COLUMN_THROUGHPUT = 0x1000B,
  COLUMN_PASS = 0x1000C,
  COLUMN_COPY_FIRST = 0x1000D,
  COLUMN_COPY_LAST = 0x10010,
  COLUMN_COPY_SET = 0x10011,
  PLAIN_TEXT = 0x1,
  TASK_ENDED = 4,
  QUEUE_HELD = 2,
  STATUS_CANCELLED = 66,
  REFRESH_ACTIVE = 2500,
  REFRESH_START = 3000,
  REFRESH_SLOW = 5000,
  REFRESH_SECOND = 1000,
  REFRESH_DATE = 15000,
};

struct InfoColumn {
  uint32_t id;
  uint32_t shown;
  uint32_t width;
};
// Columns are added in this order. COLUMN_COPY_SET has width 0, and 0x1000F comes before 0x1000E,
// so position and id do not run in parallel.
constexpr InfoColumn kTaskColumns[] = {
    {COLUMN_STATUS, 1, 100},    {COLUMN_START, 1, 75},
    {COLUMN_USER, 1, 100},      {COLUMN_PASS, 1, 50},
    {COLUMN_STREAMS, 0, 50},    {COLUMN_PERCENT, 1, 50},
    {COLUMN_SELECTED, 1, 50},   {COLUMN_COMPLETED, 1, 50},
    {COLUMN_FAILED, 1, 50},     {COLUMN_NOT_ATTEMPTED, 1, 50},
    {COLUMN_THROUGHPUT, 1, 50}, {COLUMN_NEXT_RUN, 1, 75},
    {COLUMN_OWNER, 1, 100},     {COLUMN_COPY_SET, 1, 0},
    {0x1000D, 1, 100},          {0x1000F, 1, 100},
    {0x1000E, 1, 100},          {0x10010, 1, 100},
};
// Position i answers the general column DTB_COLUMN_GENERAL_FIRST + i, so reordering this list
// changes what those ids show.
constexpr uint32_t kPreferred[] = {COLUMN_STATUS, COLUMN_START, COLUMN_USER, COLUMN_NEXT_RUN,
                                   COLUMN_OWNER};
// Start offsets of four texts, closed by the record size. Neighbours give the field lengths: 800 -
// 272 = 528 bytes for the first and 256 for each of the others.
constexpr uint32_t kCopySetTexts[] = {272, 800, 1056, 1312, COPY_SET_BYTES};

// Keeps the shortest interval asked for, so several calls for one request can come in any order.
void Refresh(DTB_COLUMN_REQUEST* c, uint32_t ms) {
  if (ms < c->refreshInterval) c->refreshInterval = ms;
}

bool Plain(const DTB_COLUMN_REQUEST* c) {
  return (c->options & PLAIN_TEXT) != 0;
}

// A text from the catalog: as it is in plain text, escaped where the column is markup.
void PutText(DTB_COLUMN_REQUEST* c, const char* text) {
  if (Plain(c)) {
    SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%s", text));
    return;
  }
  uint32_t used = 0;
  c->text[0] = '\0';
  for (const char* p = text; *p != '\0'; ++p) {
    char one[2] = {*p, '\0'};
    char encoded[8] = {};
    SUP_IGNORE_STATUS(SvcEncodeHtml(encoded, one));
    const uint32_t length = static_cast<uint32_t>(std::strlen(encoded));
    // The text is cut between encoded characters, never inside one. With size 8 and 2 bytes used,
    // a character encoded as 5 bytes still fits, as 2 + 5 + 1 = 8; with size 7 it is left out and
    // the text ends before it.
    if (used + length + 1 > c->size) break;
    std::memcpy(c->text + used, encoded, length + 1);
    used += length;
  }
}

void PutNumber(DTB_COLUMN_REQUEST* c, uint32_t number) {
  SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%ld", static_cast<long>(number)));
}

void PutStatus(DTB_COLUMN_REQUEST* c) {
  const _tagDTBOBJECT& o = *c->object;
  const uint32_t state = o.otherInfo[0];
  // State 0 leaves the column empty and asks for no refresh.
  if (state == 0) return;
  Refresh(c, state == TASK_ENDED ? REFRESH_SLOW : REFRESH_ACTIVE);
  const uint32_t completion = o.otherInfo[13];
  // An ended task with a completion code gets an error text instead of its state: 66 has a message
  // of its own, and other codes share a general one.
  if (state != TASK_ENDED || completion == 0) {
    SUP_IGNORE_STATUS(EntGetTaskStatusString(state, c->size, c->text));
    return;
  }
  const char* text =
      PrvTSKText(completion == STATUS_CANCELLED ? SvcMessageId(MSG_GROUP_ERROR, STATUS_CANCELLED)
                                                : Msg(0x03AF));
  if (Plain(c)) {
    SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%s", text));
  } else {
    // The markup is written directly and not through PutText, which would escape the tags.
    SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "<b><font color=#FF0000>%s</font></b>", text));
  }
}

uint32_t PutName(DTB_COLUMN_REQUEST* c, uint32_t first) {
  const SVC_GUID id = OtherId(*c->object, first);
  _tagDTBOBJECT named{};
  // An object that cannot be read leaves the cell empty and still returns SVC_OK, so one missing
  // name does not fail the list.
  if (EntGetObject(c->view, &id, READ_FOR_RENDER, &named) == SVC_OK) PutText(c, named.name);
  return SVC_OK;
}

void PutNextRun(DTB_COLUMN_REQUEST* c) {
  const _tagDTBOBJECT& o = *c->object;
  const uint32_t queue = o.otherInfo[14];
  if (queue == 0) return;
  if (queue == QUEUE_HELD) {
    SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%s", PrvTSKText(Msg(0x0200))));
    return;
  }
  const uint32_t now = SvcGetTimeEx();
  // An overdue time is raised to now, which also keeps next - now from wrapping below zero. With
  // now 1000 and a stored 900, next is 1000 and the due text is shown.
  const uint32_t next = std::max(o.otherInfo[15], now);
  if (next == now) {
    SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%s", PrvTSKText(Msg(0x0201))));
    // A wait of less than a week, 604800 seconds, is shown as a countdown and so refreshes each
    // second, as does a due run. A longer wait shows a date, for which 15 seconds is enough.
    Refresh(c, REFRESH_SECOND);
  } else if (next - now >= WEEK_SECONDS) {
    EntColumnOutputDate(c, next);
    Refresh(c, REFRESH_DATE);
  } else {
    SUP_IGNORE_STATUS(SvcGetElapsedTimeString(next - now, c->size, c->text));
    Refresh(c, REFRESH_SECOND);
  }
}

uint32_t PutCopySet(DTB_COLUMN_REQUEST* c, uint32_t column) {
  uint8_t* record = new (std::nothrow) uint8_t[COPY_SET_BYTES]();
  if (record == nullptr) return SVC_NO_MEMORY;
  const uint32_t status =
      EntGetProperty(c->view, &c->object->objectId, COPY_SET_PROPERTY, COPY_SET_BYTES, 0, record);
  // Walks all four texts even if one column is wanted, because COLUMN_COPY_SET must know whether
  // any of them is filled. COLUMN_COPY_FIRST + i picks text i, so 0x1000F shows the one at offset
  // 1056.
  if (status == SVC_OK) {
    // Each text ends at the start of the next, so an unterminated one never runs on.
    char text[TEXT_BYTES * 2] = {};
    bool any = false;
    for (uint32_t i = 0; i + 1 < std::size(kCopySetTexts); ++i) {
      const uint32_t at = kCopySetTexts[i];
      CopyField(text, sizeof text, record + at, kCopySetTexts[i + 1] - at);
      any = any || text[0] != '\0';
      if (column == COLUMN_COPY_FIRST + i) PutText(c, text);
    }
    if (column == COLUMN_COPY_SET && any)
      SUP_IGNORE_STATUS(Txtsnprintf(c->text, c->size, "%s", PrvTSKText(Msg(0x00F3))));
  }
  delete[] record;
  return status;
}

// Reached for ids that the task class does not handle. Without a base class or a column function
// there, the cell stays empty and the call succeeds.
uint32_t BaseColumn(DTB_COLUMN_REQUEST* c) {
  _tagDTBCLS* own = nullptr;
  const uint32_t status = EntGetClass(OBJ_PUR_TASK, &own);
  if (status != SVC_OK) return status;
  if (own->baseClass == nullptr || own->baseClass->GetColumnData == nullptr) return SVC_OK;
  return own->baseClass->GetColumnData(c);
}

}  // namespace

uint32_t PrvGetInfoColumns_OBJ_PUR_TASK(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  _tagDTBCLS* own = nullptr;
  uint32_t status = EntGetClass(OBJ_PUR_TASK, &own);
  if (status != SVC_OK) return status;
  // The columns of the base class are added first, and its failure stops the list before the
  // task's own are added.
  if (own->baseClass != nullptr && own->baseClass->GetInfoColumns != nullptr) {
    status = own->baseClass->GetInfoColumns(request);
    if (status != SVC_OK) return status;
  }
  for (const InfoColumn& c : kTaskColumns)
    SUP_IGNORE_STATUS(PrvAddInfoColumn(r, c.id, c.shown, c.width));
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_TASK(void* request) {
  auto* c = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (c == nullptr || c->object == nullptr || c->text == nullptr || c->size == 0) return SVC_OK;
  // A general id is rewritten in the request itself, so the switch and the base class see the
  // specific one: DTB_COLUMN_GENERAL_FIRST + 1 becomes COLUMN_START.
  if (c->columnId >= DTB_COLUMN_GENERAL_FIRST &&
      c->columnId < DTB_COLUMN_GENERAL_FIRST + std::size(kPreferred))
    c->columnId = kPreferred[c->columnId - DTB_COLUMN_GENERAL_FIRST];
  const _tagDTBOBJECT& o = *c->object;
  const bool active = o.otherInfo[0] != 0;
  const bool totals = (o.otherInfo[3] & DTB_STATUS_TOTALS_KNOWN) != 0;
  // Emptied up front, so each path below that writes nothing leaves an empty string.
  c->text[0] = '\0';
  // A counter shows only when it is not 0.
  auto counter = [&](uint32_t value, bool shown) {
    // The refresh is asked for even if the value is hidden, since a counter at 0 can start to rise
    // while the task is active.
    if (active) Refresh(c, REFRESH_ACTIVE);
    if (value != 0 && shown) PutNumber(c, value);
  };
  switch (c->columnId) {
    case COLUMN_STATUS:
      PutStatus(c);
      return SVC_OK;
    case COLUMN_START:
      if (active) Refresh(c, REFRESH_START);
      EntColumnOutputDate(c, o.otherInfo[1]);
      return SVC_OK;
    case COLUMN_USER:
      if (active) Refresh(c, REFRESH_ACTIVE);
      return PutName(c, 9);
    case COLUMN_NEXT_RUN:
      PutNextRun(c);
      return SVC_OK;
    case COLUMN_OWNER:
      return PutName(c, 16);
    case COLUMN_SELECTED:
      // The selected count alone also needs the totals flag; until the total is known the cell
      // stays empty.
      counter(o.otherInfo[4], totals);
      return SVC_OK;
    case COLUMN_COMPLETED:
      counter(o.otherInfo[5], true);
      return SVC_OK;
    case COLUMN_FAILED:
      counter(o.otherInfo[7], true);
      return SVC_OK;
    case COLUMN_NOT_ATTEMPTED:
      counter(o.otherInfo[6], true);
      return SVC_OK;
    case COLUMN_STREAMS:
      counter(o.otherInfo[8], true);
      return SVC_OK;
    case COLUMN_PERCENT:
      if (active) Refresh(c, REFRESH_ACTIVE);
      if (totals)
        SUP_IGNORE_STATUS(
            Txtsnprintf(c->text, c->size, "%lu%%", static_cast<unsigned long>(o.otherInfo[20])));
      return SVC_OK;
    case COLUMN_THROUGHPUT:
      Refresh(c, REFRESH_SLOW);
      if (o.otherInfo[21] != 0) LclGetThroughputString(o.otherInfo[21], c->size, c->text);
      return SVC_OK;
    case COLUMN_PASS:
      Refresh(c, REFRESH_SLOW);
      if (o.otherInfo[23] != 0)
        SUP_IGNORE_STATUS(EntGetBVRPassTypeString(o.otherInfo[23], c->size, c->text));
      return SVC_OK;
    default:
      break;
  }
  // The four copy texts and the summary column have consecutive ids, 0x1000D to 0x10011, so one
  // range test covers all five.
  if (c->columnId >= COLUMN_COPY_FIRST && c->columnId <= COLUMN_COPY_SET)
    return PutCopySet(c, c->columnId);
  return BaseColumn(c);
}
