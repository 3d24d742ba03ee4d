// Status pages of drives and loaders, and the list columns of drives, loaders, the elements they
// share and the storage elements (slots and ports) of a loader.
//
// Device usage record (property 0x10700 of a drive, 48 bytes): three groups of (u32 time, u32
// elapsed seconds, u64 bytes) at 0, 16 and 32: writing, reading and cleaning.
// A loader's words: 8, 9, 10 its drive, slot and port counts; 12 its initialisation state and
// 13 that state's detail. A drive's or element's words: 8 the loader's instance (0: none), 9
// a storage element's index, 12 to 15 the loader's id, 16 and 17 two drive values, 18 the
// element's action word, 19 the handle of the task that uses the drive.
#include <cstring>

#include "bytes_int.h"
#include "dbcxcol_int.h"
#include "dbcxrmedia_int.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/task.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using dtb_page::Section;
using dtb_page::Text;

enum : uint32_t {
  CLASS_TAPE_DRIVE = 0x251,
  CLASS_SLOT = 0x253,
  CLASS_PORT = 0x254,
  CLASS_VIRTUAL_SLOT = 0x262,
  CLASS_VIRTUAL_PORT = 0x263,
  USAGE_BYTES = 48,
  USAGE_GROUP_BYTES = 16,
  USAGE_WRITING = 0,
  USAGE_READING = 16,
  USAGE_CLEANING = 32,
  MEDIUM_PART = 0x20010A07,  // an element's medium: its id, then its name
  MEDIUM_PART_BYTES = 336,
  TAG_PART = 0x20010A06,  // an element's barcode text
  TAG_PART_BYTES = 128,
  STATE_STATUS_AT = 4,
  STATE_MEDIUM_AT = 76,
  STATUS_HOLDS_MEDIUM = 7,
  STATUS_HOLDS_MEDIUM_TOO = 8,
  MEDIA_SECOND_DESCRIPTION = 1128,
  MEDIA_DESCRIPTION_BYTES = 64,
  MEDIA_LABEL_AT = 68,
  MEDIA_LABEL_BYTES = 256,
  TEXT_BYTES = 8192,
  TASK_NAME_BYTES = 256,
  ELEMENT_TEXT_PARTS = DTB_ELEMENT_TEXT_TAG | DTB_ELEMENT_TEXT_MEDIA,
  RENDER_DETAIL = 0x10,
  READ_DETAIL = 1,
  READ_DISPLAY_FORM = 4096,
  DRIVE_REFRESH_MAX = 2500,
  FIRST_DRIVE = 0,
  FIRST_SLOT = 100,
  FIRST_PORT = 1300,
  DATE_STYLE = 1,
  CLEANING_DATE_STYLE = 4,
  LOADER_SHOWS_STATE = 0x40000000,
  // Words.
  WORD_DRIVES = 8,
  WORD_SLOTS = 9,
  WORD_PORTS = 10,
  WORD_INIT_STATE = 12,
  WORD_INIT_DETAIL = 13,
  WORD_LOADER_INSTANCE = 8,
  WORD_INDEX = 9,
  WORD_LOADER_ID = 12,
  WORD_DRIVE_VALUE = 16,
  WORD_DRIVE_CONDITION = 17,
  WORD_ACTION = 18,
  WORD_TASK = 19,
  // Texts.
  MSG_DRIVE_STATE = 0x2801AB,
  MSG_ACTION = 0x280240,
  MSG_STATUS = 0x280208,
  MSG_USAGE = 0x2801AC,
  MSG_WRITTEN_AT = 0x2801AD,
  MSG_READ_AT = 0x2801B0,
  MSG_CLEANING = 0x2801B3,
  MSG_CLEANED_AT = 0x2801B4,
  MSG_DRIVES = 0x2802FC,
  MSG_SLOTS = 0x2802FD,
  MSG_PORTS = 0x2802FE,
  MSG_CONDITION = 0x28021F,
  MSG_DRIVE_VALUE = 0x2801C3,
  MSG_SLOT_NUMBER = 0x280202,
  MSG_PORT_NUMBER = 0x280203,
  // Columns.
  COLUMN_SECOND_DESCRIPTION = 13,
  COLUMN_READ_TIME = 14,
  COLUMN_WRITE_TIME = 15,
  COLUMN_CLEANING_TIME = 16,
  COLUMN_DRIVE_VALUE = 17,
  COLUMN_CONDITION = 18,
  COLUMN_BARCODE = 0x20001,
  COLUMN_MEDIA_LABEL = 0x2000A,
  COLUMN_INIT_STATE = 0x30001,
  COLUMN_DRIVE_COUNT = 0x30002,
  COLUMN_SLOT_COUNT = 0x30003,
  COLUMN_PORT_COUNT = 0x30004,
  COLUMN_MEDIUM = 0x50001,
  COLUMN_ACTION = 0x50002,
  COLUMN_NUMBER = 0x50003,
  COLUMN_TASK = 0x50004,
  COLUMN_TASK_OWNER = 0x50005,
  COLUMN_STATUS = 0x50006,
  REFRESH_QUICK = 1000,
  REFRESH_STATE = 5000,
  REFRESH_MEDIUM = 15000,
  REFRESH_SLOW = 60000,
};

constexpr char kBufferTag[] = "Dtb: Client element render buffer";

bool Detail(const _tagDTBRENDERER* r) {
  return (r->renderOptions & RENDER_DETAIL) != 0;
}

SVC_GUID LoaderOf(const _tagDTBOBJECT& o) {
  return SVC_GUID{{o.otherInfo[WORD_LOADER_ID], o.otherInfo[WORD_LOADER_ID + 1],
                   o.otherInfo[WORD_LOADER_ID + 2], o.otherInfo[WORD_LOADER_ID + 3]}};
}

// The loader a drive's action text is told for: none for a drive outside a loader.
SVC_GUID ActionLoaderOf(const _tagDTBOBJECT& o) {
  SVC_GUID loader = LoaderOf(o);
  if (o.otherInfo[WORD_LOADER_INSTANCE] == 0) SUP_IGNORE_STATUS(EntInvalidateObjectId(&loader));
  return loader;
}

// A text buffer of the element pages, from the kernel's memory.
class TextBuffer {
 public:
  TextBuffer() {
    if (SvcAllocateMemory(TEXT_BYTES, 0, kBufferTag, &block_) != SVC_OK) block_ = nullptr;
  }
  ~TextBuffer() {
    if (block_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(block_));
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  char* get() const { return static_cast<char*>(block_); }

 private:
  void* block_ = nullptr;
};

// ---- Drive page ----

uint32_t UsageGroup(Section& s, const uint8_t* group, uint32_t label, uint32_t style) {
  const uint32_t time = bytes::GetU32(group);
  uint32_t status = s.Date(label, style, time);
  if (status != SVC_OK || time == 0) return status;
  status = s.Elapsed(label + 1, bytes::GetU32(group + 4));
  if (status == SVC_OK) status = s.Size(label + 2, bytes::GetU64(group + 8));
  return status;
}

uint32_t DriveState(_tagDTBRENDERER* r) {
  Section s(r, MSG_DRIVE_STATE);
  uint32_t status = s.Begin();
  _tagDTBOBJECT drive{};
  if (status == SVC_OK) status = EntGetObject(r->context, &r->objectId, 0, &drive);
  TextBuffer text;
  if (status == SVC_OK && text.get() == nullptr) status = SVC_NO_MEMORY;
  char label[256];
  if (status == SVC_OK) {
    const SVC_GUID loader = ActionLoaderOf(drive);
    status = EntGetElementActionString(r->context, &loader, drive.otherInfo[WORD_ACTION],
                                       TEXT_BYTES, text.get());
  }
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(Txtsnprintf(label, sizeof label, "%s:", Text(MSG_ACTION)));
    status = s.Line(label, text.get());
  }
  if (status == SVC_OK)
    status = EntGetElementStatusString(r->context, &r->objectId, ELEMENT_TEXT_PARTS,
                                       Detail(r) ? 1 : 0, TEXT_BYTES, text.get());
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(Txtsnprintf(label, sizeof label, "%s:", Text(MSG_STATUS)));
    status = s.Line(label, text.get());
  }
  return status != SVC_OK ? status : s.End();
}

uint32_t LclRenderStatus_Device(_tagDTBRENDERER* r) {
  uint8_t usage[USAGE_BYTES] = {};
  uint32_t status = EntGetProperty(r->context, &r->objectId, DTB_PRP_MEDIA_INFO, sizeof usage,
                                   Detail(r) ? uint32_t{READ_DETAIL} : 0u, usage);
  if (status == SVC_OK) status = DriveState(r);
  if (status == SVC_OK) {
    Section s(r, MSG_USAGE);
    status = s.Begin();
    if (status == SVC_OK) status = UsageGroup(s, usage + USAGE_WRITING, MSG_WRITTEN_AT, DATE_STYLE);
    if (status == SVC_OK) status = UsageGroup(s, usage + USAGE_READING, MSG_READ_AT, DATE_STYLE);
    if (status == SVC_OK) status = s.End();
  }
  if (status == SVC_OK && r->object.classId == CLASS_TAPE_DRIVE) {
    Section s(r, MSG_CLEANING);
    status = s.Begin();
    if (status == SVC_OK)
      status = UsageGroup(s, usage + USAGE_CLEANING, MSG_CLEANED_AT, CLEANING_DATE_STYLE);
    if (status == SVC_OK) status = s.End();
  }
  // A drive changes with every block it moves.
  if (r->refreshInterval > DRIVE_REFRESH_MAX) r->refreshInterval = DRIVE_REFRESH_MAX;
  return status;
}

// ---- Loader page ----

// One element's line: its status text and, while it acts, " : " and the action's text. An
// element that cannot be had is left out.
bool ElementLine(_tagDTBRENDERER* r, uint32_t index, char* text, char* action,
                 _tagDTBOBJECT* element) {
  SVC_GUID id{};
  if (EntGetElementObjectId(r->context, &r->objectId, index, &id) != SVC_OK) return false;
  if (EntGetObject(r->context, &id, 0, element) != SVC_OK) return false;
  if (EntGetElementStatusString(r->context, &id, ELEMENT_TEXT_PARTS, Detail(r) ? 1 : 0, TEXT_BYTES,
                                text) != SVC_OK)
    return false;
  text[TEXT_BYTES - 1] = '\0';
  if (element->otherInfo[WORD_ACTION] == 0) return true;
  if (EntGetElementActionString(r->context, &r->objectId, element->otherInfo[WORD_ACTION],
                                TEXT_BYTES, action) != SVC_OK)
    return false;
  action[TEXT_BYTES - 1] = '\0';
  const size_t used = std::strlen(text);
  SUP_IGNORE_STATUS(
      Txtsnprintf(text + used, static_cast<uint32_t>(TEXT_BYTES - used), " : %s", action));
  return true;
}

}  // namespace

uint32_t PrvRenderElementStatus(_tagDTBRENDERER* r, uint32_t first, uint32_t count,
                                uint32_t heading) {
  if (count == 0) return SVC_OK;
  TextBuffer text;
  TextBuffer action;
  if (text.get() == nullptr || action.get() == nullptr) return SVC_NO_MEMORY;
  Section s(r, heading);
  uint32_t status = s.Begin();
  if (status != SVC_OK) return status;
  for (uint32_t index = first; index - first < count; ++index) {
    _tagDTBOBJECT element{};
    if (!ElementLine(r, index, text.get(), action.get(), &element)) continue;
    element.name[sizeof element.name - 1] = '\0';
    status = s.Line(element.name, text.get());
    if (status != SVC_OK) return status;
  }
  return s.End();
}

namespace {

uint32_t LoaderRefresh(uint32_t slots) {
  if (slots > 500) return 30000;
  if (slots > 250) return 20000;
  if (slots > 100) return 10000;
  if (slots > 50) return 5000;
  return 2500;
}

uint32_t LclRenderStatus_Loader(_tagDTBRENDERER* r) {
  const _tagDTBOBJECT& o = r->object;
  uint32_t status = PrvRenderElementStatus(r, FIRST_DRIVE, o.otherInfo[WORD_DRIVES], MSG_DRIVES);
  if (status == SVC_OK)
    status = PrvRenderElementStatus(r, FIRST_SLOT, o.otherInfo[WORD_SLOTS], MSG_SLOTS);
  if (status == SVC_OK)
    status = PrvRenderElementStatus(r, FIRST_PORT, o.otherInfo[WORD_PORTS], MSG_PORTS);
  if (status == SVC_OK) r->refreshInterval = LoaderRefresh(o.otherInfo[WORD_SLOTS]);
  return status;
}

// ---- Columns ----

uint32_t ReadMediumId(SVC_HANDLE view, const SVC_GUID& element, SVC_GUID* medium) {
  uint8_t part[MEDIUM_PART_BYTES] = {};
  const uint32_t status = EntGetProperty(view, &element, MEDIUM_PART, sizeof part, 0, part);
  if (status == SVC_OK) *medium = DtbGetObjectId(part);
  return status;
}

uint32_t PutMediumLabel(DTB_COLUMN_REQUEST* r) {
  SVC_GUID medium{};
  uint32_t status = ReadMediumId(r->view, r->object->objectId, &medium);
  if (status != SVC_OK || EntCheckObjectId(&medium) != SVC_OK) return status;
  uint8_t info[DTB_MEDIA_INFO_BYTES] = {};
  status = EntGetProperty(r->view, &medium, DTB_PRP_MEDIA_INFO, sizeof info, 0, info);
  if (status != SVC_OK) return status;
  char label[MEDIA_LABEL_BYTES + 1];
  dtb_page::FieldText(info + MEDIA_LABEL_AT, MEDIA_LABEL_BYTES, label);
  PrvColumnPutText(r, label);
  return SVC_OK;
}

uint32_t PutMediumName(DTB_COLUMN_REQUEST* r) {
  SVC_GUID medium{};
  uint32_t status = ReadMediumId(r->view, r->object->objectId, &medium);
  if (status != SVC_OK || EntCheckObjectId(&medium) != SVC_OK) return status;
  _tagDTBOBJECT record{};
  status = EntGetObject(r->view, &medium, READ_DISPLAY_FORM, &record);
  if (status != SVC_OK) return status;
  record.name[sizeof record.name - 1] = '\0';
  PrvColumnPutText(r, record.name);
  return SVC_OK;
}

// Texts of a catalog call go through a buffer of their own, so that they reach the column
// escaped.
template <typename Fill>
uint32_t PutFilled(DTB_COLUMN_REQUEST* r, Fill fill) {
  TextBuffer text;
  if (text.get() == nullptr) return SVC_NO_MEMORY;
  text.get()[0] = '\0';
  const uint32_t status = fill(text.get());
  if (status != SVC_OK) return status;
  text.get()[TEXT_BYTES - 1] = '\0';
  PrvColumnPutText(r, text.get());
  return SVC_OK;
}

void PutNumber(DTB_COLUMN_REQUEST* r, uint32_t value) {
  if (value == 0) return;
  SUP_IGNORE_STATUS(Txtsnprintf(r->text, r->size, "%u", value));
}

// Texts of the task that uses the drive: its name, or the owner's (the run-as user's when the
// owner's is empty).
uint32_t PutTask(DTB_COLUMN_REQUEST* r, bool owner) {
  const SVC_HANDLE task = r->object->otherInfo[WORD_TASK];
  if (task == 0) return SVC_OK;
  char name[TASK_NAME_BYTES] = {};
  char second[TASK_NAME_BYTES] = {};
  char third[TASK_NAME_BYTES] = {};
  const uint32_t status = EntGetTaskNameFromHandle(r->view, task, sizeof name, name, sizeof second,
                                                   second, sizeof third, third);
  if (status != SVC_OK) return status;
  PrvColumnPutText(r, !owner ? name : second[0] != '\0' ? second : third);
  return SVC_OK;
}

uint32_t PutUsageTime(DTB_COLUMN_REQUEST* r, uint32_t groupAt) {
  uint8_t usage[USAGE_BYTES] = {};
  const uint32_t status =
      EntGetProperty(r->view, &r->object->objectId, DTB_PRP_MEDIA_INFO, sizeof usage, 0, usage);
  if (status != SVC_OK) return status;
  dtb_page::PutColumnDate(r, bytes::GetU32(usage + groupAt));
  return SVC_OK;
}

bool IsElementColumn(uint32_t column) {
  return column == COLUMN_STATUS || column == COLUMN_MEDIUM || column == COLUMN_MEDIA_LABEL ||
         column == COLUMN_ACTION;
}

uint32_t ElementColumns(DTB_COLUMN_REQUEST* r) {
  _tagDTBCLS* element = nullptr;
  const uint32_t status = EntGetClass(OBJ_PUR_ELEMENT, &element);
  if (status != SVC_OK) return status;
  return element->GetColumnData != nullptr ? element->GetColumnData(r) : uint32_t{SVC_OK};
}

constexpr dtb_page::InfoColumn kDriveColumns[] = {
    {COLUMN_ACTION, 1, 75},
    {COLUMN_STATUS, 1, 100},
    {COLUMN_MEDIUM, 1, 100},
    {COLUMN_MEDIA_LABEL, 1, 100},
    {COLUMN_BARCODE, 1, 75},
    {COLUMN_SECOND_DESCRIPTION, 0, 75},
    {COLUMN_NUMBER, 0, 25},
    {COLUMN_DRIVE_VALUE, 1, 25},
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_TASK, 1, 25},
    {COLUMN_TASK_OWNER, 1, 25},
    {COLUMN_CONDITION, 1, 30},
};

constexpr dtb_page::InfoColumn kLoaderColumns[] = {
    {COLUMN_ACTION, 1, 100},    {COLUMN_INIT_STATE, 1, 100}, {COLUMN_DRIVE_COUNT, 1, 25},
    {COLUMN_SLOT_COUNT, 1, 25}, {COLUMN_PORT_COUNT, 1, 25},
};

constexpr dtb_page::InfoColumn kStorageElementColumns[] = {
    {COLUMN_STATUS, 1, 100},
    {COLUMN_MEDIUM, 1, 100},
    {COLUMN_MEDIA_LABEL, 1, 100},
    {COLUMN_BARCODE, 1, 75},
    {COLUMN_SECOND_DESCRIPTION, 0, 75},
    {COLUMN_NUMBER, 0, 25},
    {COLUMN_ACTION, 1, 100},
};

constexpr uint32_t kStorageElementPreferred[] = {COLUMN_MEDIUM, COLUMN_STATUS, COLUMN_ACTION,
                                                 COLUMN_BARCODE};

// The drive's own columns; false for the others.
bool DriveColumn(DTB_COLUMN_REQUEST* r, uint32_t* status) {
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_WRITE_TIME:
      *status = PutUsageTime(r, USAGE_WRITING);
      return true;
    case COLUMN_READ_TIME:
      *status = PutUsageTime(r, USAGE_READING);
      return true;
    case COLUMN_CLEANING_TIME:
      *status = PutUsageTime(r, USAGE_CLEANING);
      return true;
    case COLUMN_CONDITION:
      if (o.classId == CLASS_TAPE_DRIVE && o.otherInfo[WORD_DRIVE_CONDITION] != 0)
        PrvColumnPutText(r, Text(MSG_CONDITION));
      return true;
    case COLUMN_DRIVE_VALUE:
      if (o.otherInfo[WORD_DRIVE_VALUE] != 0)
        SUP_IGNORE_STATUS(Txtsnprintf(r->text, r->size, Text(MSG_DRIVE_VALUE),
                                      static_cast<unsigned long>(o.otherInfo[WORD_DRIVE_VALUE])));
      return true;
    case COLUMN_TASK:
      *status = PutTask(r, false);
      return true;
    case COLUMN_TASK_OWNER:
      *status = PutTask(r, true);
      return true;
    default:
      return false;
  }
}

uint32_t PutSecondDescription(DTB_COLUMN_REQUEST* r) {
  uint8_t state[DTB_ELEMENT_STATE_BYTES];
  uint32_t status =
      EntGetProperty(r->view, &r->object->objectId, DTB_PRP_ELEMENT_STATE, sizeof state, 0, state);
  if (status != SVC_OK) return status;
  const uint32_t code = bytes::GetU32(state + STATE_STATUS_AT);
  if (code != STATUS_HOLDS_MEDIUM && code != STATUS_HOLDS_MEDIUM_TOO) return SVC_OK;
  const SVC_GUID medium = DtbGetObjectId(state + STATE_MEDIUM_AT);
  uint8_t control[DTB_MEDIA_CONTROL_BYTES];
  status = EntGetProperty(r->view, &medium, DTB_MEDIA_CONTROL_PROPERTY, sizeof control, 0, control);
  if (status != SVC_OK) return status;
  char text[MEDIA_DESCRIPTION_BYTES + 1];
  dtb_page::FieldText(control + MEDIA_SECOND_DESCRIPTION, MEDIA_DESCRIPTION_BYTES, text);
  std::memset(control, 0, sizeof control);
  PrvColumnPutText(r, text);
  return SVC_OK;
}

void PutElementNumber(DTB_COLUMN_REQUEST* r) {
  const _tagDTBOBJECT& o = *r->object;
  const uint32_t index = o.otherInfo[WORD_INDEX];
  uint32_t text = 0;
  uint32_t first = 0;
  if (o.classId == CLASS_SLOT || o.classId == CLASS_VIRTUAL_SLOT) {
    text = MSG_SLOT_NUMBER;
    first = FIRST_SLOT;
  } else if (o.classId == CLASS_PORT || o.classId == CLASS_VIRTUAL_PORT) {
    text = MSG_PORT_NUMBER;
    first = FIRST_PORT;
  }
  if (text == 0 || index < first) return;
  SUP_IGNORE_STATUS(Txtsnprintf(r->text, r->size, Text(text), index - first + 1));
}

uint32_t PutBarcode(DTB_COLUMN_REQUEST* r) {
  uint8_t tag[TAG_PART_BYTES] = {};
  const uint32_t status =
      EntGetProperty(r->view, &r->object->objectId, TAG_PART, sizeof tag, 0, tag);
  if (status != SVC_OK) return status;
  char text[TAG_PART_BYTES + 1];
  dtb_page::FieldText(tag, TAG_PART_BYTES, text);
  PrvColumnPutText(r, text);
  return SVC_OK;
}

}  // namespace

uint32_t PrvRender_OBJ_PUR_ELEMENT_DEV(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = dtb_page::RenderBase(OBJ_PUR_ELEMENT_DEV, r);
  if (status != SVC_OK) return status;
  if (r->pageId != dtb_page::PAGE_STATUS || r->step != DTB_RENDER_STEP_BODY) return SVC_OK;
  return LclRenderStatus_Device(r);
}

uint32_t PrvRender_CNT_PUR_ELEMENT_LDR(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = dtb_page::RenderBase(CNT_PUR_ELEMENT_LDR, r);
  if (status != SVC_OK) return status;
  if (r->pageId != dtb_page::PAGE_STATUS || r->step != DTB_RENDER_STEP_BODY) return SVC_OK;
  return LclRenderStatus_Loader(r);
}

uint32_t PrvGetInfoColumns_OBJ_PUR_ELEMENT_DEV(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(OBJ_PUR_ELEMENT_DEV, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kDriveColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT_DEV(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0)
    return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  if (DriveColumn(r, &status)) {
    dtb_page::LowerRefresh(r, REFRESH_SLOW);
    return status;
  }
  if (IsElementColumn(r->columnId)) return ElementColumns(r);
  return dtb_page::BaseColumns(OBJ_PUR_ELEMENT_DEV, r);
}

uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0)
    return SVC_BAD_ARGUMENT;
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_MEDIA_LABEL:
      dtb_page::LowerRefresh(r, REFRESH_MEDIUM);
      return PutMediumLabel(r);
    case COLUMN_MEDIUM:
      dtb_page::LowerRefresh(r, REFRESH_MEDIUM);
      return PutMediumName(r);
    case COLUMN_STATUS:
      dtb_page::LowerRefresh(r, REFRESH_STATE);
      return PutFilled(r, [&](char* text) {
        return EntGetElementStatusString(r->view, &o.objectId, 0, 0, TEXT_BYTES, text);
      });
    case COLUMN_ACTION: {
      dtb_page::LowerRefresh(r, REFRESH_STATE);
      const SVC_GUID loader = LoaderOf(o);
      return PutFilled(r, [&](char* text) {
        return EntGetElementActionString(r->view, &loader, o.otherInfo[WORD_ACTION], TEXT_BYTES,
                                         text);
      });
    }
    default:
      return SVC_OK;
  }
}

uint32_t PrvGetInfoColumns_CNT_PUR_ELEMENT_LDR(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(CNT_PUR_ELEMENT_LDR, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kLoaderColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_CNT_PUR_ELEMENT_LDR(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0)
    return SVC_BAD_ARGUMENT;
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_INIT_STATE: {
      if ((o.flags & LOADER_SHOWS_STATE) == 0) {
        dtb_page::LowerRefresh(r, REFRESH_STATE);
        return SVC_OK;
      }
      const struct {
        uint32_t text;
        uint32_t refresh;
      } kStates[] = {
          {0x2801F0, REFRESH_STATE}, {0x2801F1, REFRESH_QUICK}, {0x2801F2, REFRESH_SLOW}};
      const uint32_t state = o.otherInfo[WORD_INIT_STATE];
      if (state < sizeof kStates / sizeof kStates[0]) {
        PrvColumnPutText(r, Text(kStates[state].text));
        dtb_page::LowerRefresh(r, kStates[state].refresh);
        return SVC_OK;
      }
      if (state == 3) {
        SUP_IGNORE_STATUS(Txtsnprintf(r->text, r->size, "%e", o.otherInfo[WORD_INIT_DETAIL]));
      } else {
        PrvColumnPutText(r, "???");
      }
      dtb_page::LowerRefresh(r, REFRESH_SLOW);
      return SVC_OK;
    }
    case COLUMN_DRIVE_COUNT:
    case COLUMN_SLOT_COUNT:
    case COLUMN_PORT_COUNT:
      PutNumber(r, o.otherInfo[WORD_DRIVES + (r->columnId - COLUMN_DRIVE_COUNT)]);
      dtb_page::LowerRefresh(r, REFRESH_STATE);
      return SVC_OK;
    case COLUMN_ACTION:
      dtb_page::LowerRefresh(r, REFRESH_STATE);
      return PutFilled(r, [&](char* text) {
        return EntGetLoaderActionString(r->view, &o.objectId, TEXT_BYTES, text);
      });
    default:
      SUP_IGNORE_STATUS(dtb_page::BaseColumns(CNT_PUR_ELEMENT_LDR, r));
      return SVC_OK;
  }
}

uint32_t PrvGetInfoColumns_OBJ_PUR_ELEMENT_STR(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(OBJ_PUR_ELEMENT_STR, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kStorageElementColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT_STR(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0)
    return SVC_BAD_ARGUMENT;
  dtb_page::MapGeneralColumn(r, kStorageElementPreferred);
  switch (r->columnId) {
    case COLUMN_BARCODE:
      dtb_page::LowerRefresh(r, REFRESH_MEDIUM);
      return PutBarcode(r);
    case COLUMN_SECOND_DESCRIPTION:
      return PutSecondDescription(r);
    case COLUMN_NUMBER:
      PutElementNumber(r);
      dtb_page::LowerRefresh(r, REFRESH_MEDIUM);
      return SVC_OK;
    default:
      break;
  }
  if (IsElementColumn(r->columnId)) {
    SUP_IGNORE_STATUS(ElementColumns(r));
    return SVC_OK;
  }
  return dtb_page::BaseColumns(OBJ_PUR_ELEMENT_STR, r);
}
