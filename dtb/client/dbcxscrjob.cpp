// The job settings members of "dtbObj": a job's schedule through the catalog client's schedule
// accessors, its device and media lists and media locations, and its encryption, compression
// and application-filter settings, each kept on a cached property page until "updateObject".
//
// Pages: options 0x1021D (992 bytes, its cached form): 4 media location id, 404 sixteen media
// ids, 660 sixteen device ids, 916 sixteen device words. Source and destination 0x10215 (1,320
// bytes): 16 source devices, 272 source media, 528 destination devices, 784 destination media
// location. Encryption pages by class: 0 mode, 4 software strength, then the scrambled
// passphrase (384 bytes), the scrambled hint (512 bytes) and the hardware compression word.
#include <strings.h>

#include <cstring>
#include <new>

#include "dbcxsobj_int.h"
#include "dtb/client.h"
#include "dtb/filter.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/query.h"
#include "dtb/schedule.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

// Offsets and sizes are in bytes, and slot n of a list lies at its offset plus 16 * n. The lists
// adjoin: sixteen media ids from 404 end at 404 + 256 = 660, where the devices begin, and those
// end at 916, where the device words begin. On the copy page 16, 272, 528 and 784 follow one
// another in the same way.
enum : uint32_t {
  OPTIONS_PAGE = DTB_DEVICE_OPTIONS_PAGE,
  OPTIONS_BYTES = 992,
  OPTIONS_MEDIA_LOCATION = 4,
  OPTIONS_MEDIA = 404,
  OPTIONS_DEVICES = 660,
  OPTIONS_DEVICE_WORDS = 916,
  COPY_PAGE = 0x10215,
  COPY_BYTES = 1320,
  COPY_SRC_DEVICES = 16,
  COPY_SRC_MEDIA = 272,
  COPY_DST_DEVICES = 528,
  COPY_DST_MEDIA_LOCATION = 784,
  LIST_ENTRIES = 16,
  ID_BYTES = 16,
  DISPLAY_PATH_BYTES = 4096,
  DEVICE_PATH_FLAGS = 0x401,
  LOCATION_PATH_FLAGS = 0x300,
  CLASS_BACKUP = 0x340,
  CLASS_FORMAT = 0x350,
  CLASS_IMPORT = 0x351,
  CLASS_CATALOG_RESTORE = 0x35A,
  CLASS_COPY = 0x35D,
  CLASS_LIBRARY_COPY = 0x35E,
  PASSPHRASE_BYTES = 384,
  HINT_BYTES = 512,
  // Cannot be mistaken for an offset, since the largest page here has 1320 bytes. It has to be
  // tested for before it is added to a page pointer.
  NO_FIELD = 0xFFFFFFFF,
  COPY_JOB_PAGE = 0x4001021A,
  COPY_JOB_BYTES = 912,
  OVERRIDE_OFFSET = 908,
  FILTER_APPLICATIONS_OFFSET = 3374,  // of the view filter record, where the word travels
};
// Ties the offset to the record's length: the word has to be the last four bytes of the filter
// record.
static_assert(FILTER_APPLICATIONS_OFFSET + 4 == DTB_FILTER_BYTES);

// Media set groups scripts reach: daily, weekly, monthly, yearly.
constexpr int32_t kFirstGroup = 3;
constexpr int32_t kLastGroup = 6;

// A query member given arguments.
constexpr uint32_t kQueryWithArguments = 2512;

// One row tells where a class keeps its encryption fields. Mode and strength have no column,
// because the classes that HasMode accepts all keep them at 0 and 4.
struct EncryptionPage {
  uint32_t classId;
  uint32_t page;
  uint32_t size;
  uint32_t passphrase;
  uint32_t hint;         // NO_FIELD: the class has none
  uint32_t compression;  // NO_FIELD: the class has none
};
// For a backup the passphrase runs from 8 to 8 + 384 = 392, the hint from there to 392 + 512 =
// 904, and the compression word at 908 ends the 912-byte page. The two copy classes keep
// compression at 904 instead, since 908 is OVERRIDE_OFFSET on their page.
constexpr EncryptionPage kEncryptionPages[] = {
    {CLASS_BACKUP, 0x40010217, 912, 8, 392, 908},
    {CLASS_FORMAT, 0x20010218, 904, 8, NO_FIELD, NO_FIELD},
    {CLASS_IMPORT, 0x10214, 528, 144, NO_FIELD, NO_FIELD},
    {CLASS_CATALOG_RESTORE, 0x10214, 528, 144, NO_FIELD, NO_FIELD},
    {CLASS_COPY, COPY_JOB_PAGE, COPY_JOB_BYTES, 8, 392, 904},
    {CLASS_LIBRARY_COPY, COPY_JOB_PAGE, COPY_JOB_BYTES, 8, 392, 904},
};
// Runs at compile time, so the members can add a row's offset to the page pointer without a check
// of their own. The import row fits exactly: 144 + 384 = 528. A new row that reaches past its page
// stops the build.
constexpr bool EveryEncryptionFieldInsideItsPage() {
  for (const EncryptionPage& e : kEncryptionPages) {
    if (e.passphrase + PASSPHRASE_BYTES > e.size) return false;
    if (e.hint != NO_FIELD && e.hint + HINT_BYTES > e.size) return false;
    if (e.compression != NO_FIELD && e.compression + 4 > e.size) return false;
  }
  return true;
}
static_assert(EveryEncryptionFieldInsideItsPage());

// In these maps a row with a null text marks the end; its 0 is not a value.
constexpr SCR_VALUE_MAP kQueueType[] = {{0, "none"},     {1, "now"},        {2, "on"},
                                        {3, "selected"}, {4, "repeatedly"}, {0, nullptr}};
// The numbers are the stored values and not positions in the table: 10 is followed by 12.
constexpr SCR_VALUE_MAP kRotationType[] = {
    {0, "none"},     {1, "gfs30"},    {2, "gfs25"},        {3, "gfs20"},   {4, "simple12"},
    {5, "simple11"}, {6, "simple10"}, {7, "simple6"},      {8, "simple4"}, {9, "gfs54"},
    {10, "gfs62"},   {12, "custom"},  {13, "dailyappend"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kSetInterval[] = {{0, "disabled"}, {1, "enabled"}, {0, nullptr}};
// Several texts may share a value, as "incremental" and "incr" both give 0. That works because
// setType uses the map only from text to number and answers with the number.
constexpr SCR_VALUE_MAP kSetType[] = {{2, "full"},         {0, "incremental"}, {0, "incr"},
                                      {1, "differential"}, {1, "diff"},        {3, "snapshot"},
                                      {3, "copy"},         {0, nullptr}};
constexpr SCR_VALUE_MAP kCompression[] = {{1, "enabled"}, {0, "disabled"}, {0, nullptr}};
// The value of "all" is the two application values taken together, 1 + 2 = 3.
constexpr SCR_VALUE_MAP kApplications[] = {
    {3, "all"}, {1, "exchange"}, {2, "sql"}, {0, "none"}, {0, nullptr}};

// Slot 0 of the variants carries the object the member was called on.
DTB_SCRIPT_OBJ* Self(_tagVariant* variants) {
  return static_cast<DTB_SCRIPT_OBJ*>(variants[0].value.pointer);
}

// A count that cannot be read counts as 0, which makes a member with an optional value act as a
// query.
uint32_t Count(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

// The value of the text without regard to case; 2514 when the map has no such text.
uint32_t MapWithoutCase(const char* text, const SCR_VALUE_MAP* map, uint32_t* value) {
  for (const SCR_VALUE_MAP* row = map; row->text != nullptr; ++row) {
    // "SQL" and "sql" both give 2 from kApplications. When no row matches, *value is left
    // untouched.
    if (strcasecmp(row->text, text) == 0) {
      *value = row->value;
      return SVC_OK;
    }
  }
  return SCR_BAD_ADDRESS;
}

// ---- Schedule ----

// The schedule page, taken for change when asked; the catalog client's accessors work on a
// record of their own, so the page's bytes are copied into one and, after a change, back.
class Schedule {
 public:
  // Frees the working copy on every way out of a member. The page is not freed here, as it stays
  // with the object's cached pages.
  ~Schedule() {
    if (record_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(record_));
  }
  // Call it once for each Schedule, as record_ is overwritten without being released. When it
  // fails, record_ is still null, so Record and Keep may be used only after success.
  uint32_t Open(DTB_SCRIPT_OBJ* obj, bool change) {
    uint32_t status = change
                          ? PrvDtb_UpdatePropertyPage(obj, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, &page_)
                          : PrvDtb_GetPropertyPage(obj, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, &page_);
    void* block = nullptr;
    if (status == SVC_OK)
      status = SvcAllocateMemory(sizeof(_tagDTBPRP_QUEUE), 0, "Sup: Property Data", &block);
    if (status != SVC_OK) return status;
    // The record is created in the raw block first and then filled completely by the copy, so no
    // field is left without a value.
    record_ = new (block) _tagDTBPRP_QUEUE;
    std::memcpy(record_, page_->Data(), DTB_QUEUE_BYTES);
    return SVC_OK;
  }
  _tagDTBPRP_QUEUE* Record() { return record_; }
  // Keeps a change the accessor accepted.
  uint32_t Keep(uint32_t status) {
    // A value the accessor refuses leaves the cached page's bytes as they were. The status is
    // passed through so that a caller can wrap the accessor call and return the result directly.
    if (status == SVC_OK) std::memcpy(page_->Data(), record_, DTB_QUEUE_BYTES);
    return status;
  }

 private:
  DTB_SCRIPT_PAGE* page_ = nullptr;
  _tagDTBPRP_QUEUE* record_ = nullptr;
};
// The copies in both directions move DTB_QUEUE_BYTES, which is right only while the record has
// exactly that size.
static_assert(sizeof(_tagDTBPRP_QUEUE) == DTB_QUEUE_BYTES);

using QueueGet = uint32_t (*)(const _tagDTBPRP_QUEUE*, uint32_t*);
using QueueSet = uint32_t (*)(_tagDTBPRP_QUEUE*, uint32_t);

// With its argument the member changes the page first; either way it answers the setting.
template <QueueGet get, QueueSet set, const SCR_VALUE_MAP* map>
uint32_t ScheduleSetting(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  // The presence of an argument decides both how the page is opened and whether anything is
  // written.
  const bool change = Count(context) > 0;
  Schedule schedule;
  uint32_t status = schedule.Open(Self(variants), change);
  if (status != SVC_OK) return status;
  if (change) {
    uint32_t value = 0;
    // A setting without a map takes and answers plain numbers, while one with a map uses its texts
    // on both sides.
    if (map != nullptr) {
      const char* text = nullptr;
      status = SeGetStringParameter(context, 0, &text);
      if (status == SVC_OK) status = SeMapFromString(text, map, &value);
    } else {
      int32_t number = 0;
      status = SeGetNumberParameter(context, 0, &number);
      value = static_cast<uint32_t>(number);
    }
    // The setter runs only if the argument could be read and mapped. For example, queueType("on")
    // maps to 2, the setter stores 2, and the read below turns it back into "on".
    if (status == SVC_OK) status = schedule.Keep(set(schedule.Record(), value));
    if (status != SVC_OK) return status;
  }
  uint32_t value = 0;
  // The answer is read through the accessor even after a change, so the script sees what the
  // record now holds rather than an echo of its argument.
  status = get(schedule.Record(), &value);
  if (status != SVC_OK) return status;
  if (map == nullptr) return SeSetNumberResult(context, static_cast<int32_t>(value));
  const char* text = nullptr;
  status = SeMapToString(value, map, &text);
  return status != SVC_OK ? status : SeSetStringResult(context, text);
}

uint32_t SetStartDateTime(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  // The member table lets up to three arguments through, but only a date together with a time is
  // accepted.
  if (Count(context) != 2) return SVC_BAD_ARGUMENT;
  Schedule schedule;
  uint32_t status = schedule.Open(Self(variants), true);
  const char* date = nullptr;
  const char* time = nullptr;
  if (status == SVC_OK) status = SeGetStringParameter(context, 0, &date);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &time);
  uint32_t start = 0;
  if (status == SVC_OK) status = SvcParseDateTimeString(0, date, time, &start);
  // Reached only with a parsed time; a date or time that fails to parse leaves the page's bytes
  // unchanged.
  return status != SVC_OK ? status : schedule.Keep(EntQueueSetStartTime(schedule.Record(), start));
}

// The four words of a media set group's record that scripts reach.
enum GroupWord : uint32_t { GROUP_ENABLED, GROUP_TYPE, GROUP_COUNT, GROUP_NEXT };

// Gives GroupSetting one way to read and write whichever of the four words it was built for. The
// pointer is into the caller's info and is valid only as long as that is; GROUP_NEXT falls to the
// default.
uint32_t* Word(_tagDTBQUEUE_SET_INFO* info, GroupWord word) {
  switch (word) {
    case GROUP_ENABLED:
      return &info->enabled;
    case GROUP_TYPE:
      return &info->setType;
    case GROUP_COUNT:
      return &info->setCount;
    default:
      return &info->currentSet;
  }
}

template <GroupWord word, const SCR_VALUE_MAP* map>
uint32_t GroupSetting(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  int32_t group = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &group);
  if (status != SVC_OK) return status;
  // The group is checked before the page is opened, so a number outside 3 to 6 touches nothing.
  if (group < kFirstGroup || group > kLastGroup) return SVC_BAD_ARGUMENT;
  const bool change = Count(context) > 1;
  Schedule schedule;
  status = schedule.Open(Self(variants), change);
  _tagDTBQUEUE_SET_INFO info{};
  const uint32_t kind = static_cast<uint32_t>(group);
  // The group's whole record is read even for a change, because it is also written back whole; the
  // words not being set thus keep their values.
  if (status == SVC_OK) status = EntQueueGetMediaSetInfo(schedule.Record(), kind, &info);
  if (status != SVC_OK) return status;
  if (change) {
    if (map != nullptr) {
      const char* text = nullptr;
      status = SeGetStringParameter(context, 1, &text);
      if (status == SVC_OK) status = SeMapFromString(text, map, Word(&info, word));
    } else {
      int32_t number = 0;
      status = SeGetNumberParameter(context, 1, &number);
      if (status == SVC_OK) *Word(&info, word) = static_cast<uint32_t>(number);
    }
    if (status == SVC_OK)
      status = schedule.Keep(EntQueueSetMediaSetInfo(schedule.Record(), kind, &info));
    if (status != SVC_OK) return status;
  }
  // The answer is a number even where the argument was a text: setType(4, "diff") stores 1 for
  // group 4 and answers 1. After a change it is the word just written, not a second read of the
  // schedule.
  return SeSetNumberResult(context, static_cast<int32_t>(*Word(&info, word)));
}

// ---- Device and media lists ----

struct List {
  // A list is described by its page, the page's size and the offset of its first id, so one pair
  // of templates can clear and fill all of them. Every list has LIST_ENTRIES slots.
  uint32_t page;
  uint32_t size;
  uint32_t offset;
  uint32_t words;  // 0, or the offset of a word per entry that a clear zeroes
};
// These descriptions have static storage because the templates take them by reference as template
// arguments. Only the device list of the options page has words beside its ids.
constexpr List kDevices = {OPTIONS_PAGE, OPTIONS_BYTES, OPTIONS_DEVICES, OPTIONS_DEVICE_WORDS};
constexpr List kMedia = {OPTIONS_PAGE, OPTIONS_BYTES, OPTIONS_MEDIA, 0};
constexpr List kSrcDevices = {COPY_PAGE, COPY_BYTES, COPY_SRC_DEVICES, 0};
constexpr List kDstDevices = {COPY_PAGE, COPY_BYTES, COPY_DST_DEVICES, 0};
constexpr List kSrcMedia = {COPY_PAGE, COPY_BYTES, COPY_SRC_MEDIA, 0};

// A slot is free when its bytes are not a valid object id, which is not the same as being zero.
// ClearList therefore has to write an invalidated id. The slot must be below LIST_ENTRIES, as it
// is not checked here.
bool SlotFree(const uint8_t* data, const List& list, uint32_t slot) {
  const SVC_GUID id = DtbGetObjectId(data + list.offset + ID_BYTES * slot);
  return EntCheckObjectId(&id) != SVC_OK;
}

template <const List& list>
uint32_t ClearList(_tagSCR_CONTEXT*, _tagVariant* variants) {
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status = PrvDtb_UpdatePropertyPage(Self(variants), list.page, list.size, &page);
  if (status != SVC_OK) return status;
  // The id that marks a free slot is made by the catalog client, so that SlotFree recognizes it
  // afterwards.
  SVC_GUID none{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&none));
  for (uint32_t slot = 0; slot < LIST_ENTRIES; ++slot) {
    DtbPutObjectId(page->Data() + list.offset + ID_BYTES * slot, none);
    // Each device word is reset along with its id. The last one lies at 916 + 4 * 15 = 976 and
    // ends at 980, inside the 992-byte page.
    if (list.words != 0) bytes::PutU32(page->Data() + list.words + 4 * slot, 0);
  }
  return SVC_OK;
}

// Resolves the path argument and puts the id into the first free slot, so a gap is filled before
// the end of the list. Ids already present are not looked for: adding the same one twice takes two
// slots. With all sixteen slots taken nothing is written and the status is still SVC_OK.
template <const List& list>
uint32_t AddToList(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  SVC_GUID id{};
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status =
      PrvDtb_PathAndPage(context, Self(variants), list.page, list.size, &id, &page);
  if (status != SVC_OK) return status;
  for (uint32_t slot = 0; slot < LIST_ENTRIES; ++slot) {
    if (!SlotFree(page->Data(), list, slot)) continue;
    DtbPutObjectId(page->Data() + list.offset + ID_BYTES * slot, id);
    return SVC_OK;
  }
  return SVC_OK;
}

// Counts the run of used slots from slot 0 up to the first free one. With slots 0, 1 and 3 in use
// it answers 2; a list cleared and then filled by AddToList has no such gaps.
uint32_t GetDeviceCount(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status =
      PrvDtb_GetPropertyPage(Self(variants), OPTIONS_PAGE, OPTIONS_BYTES, &page);
  if (status != SVC_OK) return status;
  uint32_t count = 0;
  while (count < LIST_ENTRIES && !SlotFree(page->Data(), kDevices, count)) ++count;
  return SeSetNumberResult(context, static_cast<int32_t>(count));
}

// The device in the slot named by the only argument.
uint32_t DeviceArgument(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, SVC_GUID* id) {
  // The member table admits none to two arguments, but exactly one is accepted here.
  if (Count(context) != 1) return SCR_BAD_ADDRESS;
  int32_t slot = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &slot);
  if (status != SVC_OK) return status;
  // The bound is the sixteen slots and not the number of devices listed. For a free slot the id
  // handed on is therefore the invalid one, and the catalog call that follows decides the status.
  if (slot < 0 || slot >= static_cast<int32_t>(LIST_ENTRIES)) return SCR_BAD_ADDRESS;
  DTB_SCRIPT_PAGE* page = nullptr;
  status = PrvDtb_GetPropertyPage(obj, OPTIONS_PAGE, OPTIONS_BYTES, &page);
  if (status == SVC_OK) *id = DtbGetObjectId(page->Data() + OPTIONS_DEVICES + ID_BYTES * slot);
  return status;
}

// Writes the path straight into the script's result buffer, so no separate result call follows.
// The flags are the caller's, as devices and media locations use different ones.
uint32_t DisplayPath(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, const SVC_GUID& id,
                     uint32_t flags) {
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  char* buffer = nullptr;
  if (status == SVC_OK) status = SeGetStringResultBuffer(context, DISPLAY_PATH_BYTES, &buffer);
  if (status != SVC_OK) return status;
  // Makes the result an empty text in case the catalog call fails without writing one.
  buffer[0] = '\0';
  return EntGetDisplayPathExEx(view, &id, 0, flags, DISPLAY_PATH_BYTES, buffer);
}

uint32_t GetDevicePath(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_GUID id{};
  const uint32_t status = DeviceArgument(context, obj, &id);
  return status != SVC_OK ? status : DisplayPath(context, obj, id, DEVICE_PATH_FLAGS);
}

uint32_t GetDeviceName(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_GUID id{};
  uint32_t status = DeviceArgument(context, obj, &id);
  SVC_HANDLE view = 0;
  if (status == SVC_OK) status = PrvDtb_ObjView(obj, &view);
  _tagDTBOBJECT record{};
  // The name comes from the device's catalog record, whereas GetDevicePath asks for a display
  // path; the view is therefore needed here as well.
  if (status == SVC_OK) status = EntGetObject(view, &id, 0, &record);
  return status != SVC_OK ? status : SeSetStringResult(context, record.name);
}

// Describes a single object id on a page, in contrast to the sixteen slots of a List.
struct Location {
  uint32_t page;
  uint32_t size;
  uint32_t offset;
};
constexpr Location kMediaLocation = {OPTIONS_PAGE, OPTIONS_BYTES, OPTIONS_MEDIA_LOCATION};
constexpr Location kDstMediaLocation = {COPY_PAGE, COPY_BYTES, COPY_DST_MEDIA_LOCATION};

template <const Location& location>
uint32_t SetLocation(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return PrvDtb_SetPathId(context, Self(variants), location.page, location.size, location.offset);
}

template <const Location& location>
uint32_t GetLocation(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status = PrvDtb_GetPropertyPage(obj, location.page, location.size, &page);
  if (status != SVC_OK) return status;
  // The id is copied out of the page by value before the path is looked up, so DisplayPath does
  // not depend on the page.
  return DisplayPath(context, obj, DtbGetObjectId(page->Data() + location.offset),
                     LOCATION_PATH_FLAGS);
}

// ---- Encryption, compression, application filter ----

// The class's encryption page description; 1004 without a record, 2541 for a class without.
uint32_t EncryptionOf(DTB_SCRIPT_OBJ* obj, const EncryptionPage** found) {
  // The view itself is not used here. Asking for it first makes an object without one report that
  // status instead of a missing record.
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  if (!obj->recordLoaded) return DTB_STATUS_INVALID_OBJECT_ID;
  for (const EncryptionPage& e : kEncryptionPages) {
    if (e.classId == obj->record.classId) {
      *found = &e;
      return SVC_OK;
    }
  }
  return DTB_SCRIPT_NO_PROPERTY;
}

// The import and catalog restore classes have an encryption page too, but only its passphrase is
// reachable; mode and strength are refused for them.
bool HasMode(uint32_t classId) {
  return classId == CLASS_BACKUP || classId == CLASS_FORMAT || classId == CLASS_COPY ||
         classId == CLASS_LIBRARY_COPY;
}

// The class's encryption page, read or taken for change, and its description.
uint32_t EncryptionPageOf(DTB_SCRIPT_OBJ* obj, bool change, const EncryptionPage** e,
                          uint8_t** data) {
  uint32_t status = EncryptionOf(obj, e);
  DTB_SCRIPT_PAGE* page = nullptr;
  if (status == SVC_OK)
    status = change ? PrvDtb_UpdatePropertyPage(obj, (*e)->page, (*e)->size, &page)
                    : PrvDtb_GetPropertyPage(obj, (*e)->page, (*e)->size, &page);
  // The pointer leads into the cached page itself, so what a caller writes through it is the
  // change; it should only be written through when the page was taken for change.
  if (status == SVC_OK) *data = page->Data();
  return status;
}

// A query of a mapped word: offset 0 mode, 4 strength; -1 the class's compression word.
template <int32_t offset, const SCR_VALUE_MAP* map>
uint32_t GetEncryptionWord(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  // The table allows one argument, and it is refused here with the query's own status.
  if (Count(context) != 0) return kQueryWithArguments;
  DTB_SCRIPT_OBJ* obj = Self(variants);
  const EncryptionPage* e = nullptr;
  uint8_t* data = nullptr;
  uint32_t status = EncryptionPageOf(obj, false, &e, &data);
  if (status != SVC_OK) return status;
  // For compression the offset comes from the class's row and may be NO_FIELD, so the next line
  // must reject that before the value is added to data.
  const uint32_t at = offset >= 0 ? static_cast<uint32_t>(offset) : e->compression;
  if (offset >= 0 ? !HasMode(e->classId) : at == NO_FIELD) return DTB_SCRIPT_NO_PROPERTY;
  const char* text = nullptr;
  // A stored word that has no text in the map is answered as a missing property and not with the
  // map's own status.
  if (SeMapToString(bytes::GetU32(data + at), map, &text) != SVC_OK) return DTB_SCRIPT_NO_PROPERTY;
  return SeSetStringResult(context, text);
}

template <int32_t offset, const SCR_VALUE_MAP* map>
uint32_t SetEncryptionWord(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  const EncryptionPage* e = nullptr;
  uint8_t* data = nullptr;
  uint32_t status = EncryptionPageOf(obj, true, &e, &data);
  const char* text = nullptr;
  if (status == SVC_OK) status = SeGetStringParameter(context, 0, &text);
  uint32_t value = 0;
  if (status == SVC_OK) status = MapWithoutCase(text, map, &value);
  if (status != SVC_OK) return status;
  const uint32_t at = offset >= 0 ? static_cast<uint32_t>(offset) : e->compression;
  if (offset >= 0 ? !HasMode(e->classId) : at == NO_FIELD) return DTB_SCRIPT_NO_PROPERTY;
  // The word is written last, after the text has been mapped and the class found to have the
  // field. For example, "Enabled" for compression on a copy job puts 1 at offset 904.
  bytes::PutU32(data + at, value);
  return SVC_OK;
}

// The scrambled passphrase (hint = false) or hint; a text whose scrambled form would not fit
// whole is refused before anything is taken for change.
template <bool hint>
uint32_t SetScrambled(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  const uint32_t size = hint ? HINT_BYTES : PASSPHRASE_BYTES;
  const char* text = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status == SVC_OK) status = PrvDtb_ScrambledFits(text, size);
  const EncryptionPage* e = nullptr;
  // The row is looked up once without the page, so that a class without a hint is turned away
  // before its page is taken for change. EncryptionPageOf then finds the same row again.
  if (status == SVC_OK) status = EncryptionOf(obj, &e);
  if (status != SVC_OK) return status;
  const uint32_t at = hint ? e->hint : e->passphrase;
  if (at == NO_FIELD) return DTB_SCRIPT_NO_PROPERTY;
  uint8_t* data = nullptr;
  status = EncryptionPageOf(obj, true, &e, &data);
  // The size given is that of the whole field, the same one the text was measured against above.
  return status != SVC_OK ? status : PrvDtb_PutScrambled(data + at, size, text);
}

// Only the hint can be read back; the table has no query for the passphrase.
uint32_t GetEncHint(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 0) return kQueryWithArguments;
  const EncryptionPage* e = nullptr;
  uint8_t* data = nullptr;
  uint32_t status = EncryptionPageOf(Self(variants), false, &e, &data);
  if (status != SVC_OK) return status;
  if (e->hint == NO_FIELD) return DTB_SCRIPT_NO_PROPERTY;
  char* text = nullptr;
  // The buffer takes half the scrambled field and one byte more, 512 / 2 + 1 = 257 bytes.
  status = SeGetStringResultBuffer(context, HINT_BYTES / 2 + 1, &text);
  if (status == SVC_OK) PrvDtb_GetScrambled(data + e->hint, HINT_BYTES, text);
  return status;
}

uint32_t OverrideEncSettings(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  if (!obj->recordLoaded) return DTB_STATUS_INVALID_OBJECT_ID;
  // The library copy class shares this page, but the override word is offered for the plain copy
  // class alone.
  if (obj->record.classId != CLASS_COPY) return DTB_SCRIPT_NO_PROPERTY;
  DTB_SCRIPT_PAGE* page = nullptr;
  status = PrvDtb_UpdatePropertyPage(obj, COPY_JOB_PAGE, COPY_JOB_BYTES, &page);
  if (status != SVC_OK) return status;
  if (Count(context) > 0) {
    int32_t value = 0;
    status = SeGetNumberParameter(context, 0, &value);
    if (status != SVC_OK) return status;
    // The number is stored as given, in the last four bytes of the page (908 + 4 = 912), and the
    // result below is read back from there.
    bytes::PutU32(page->Data() + OVERRIDE_OFFSET, static_cast<uint32_t>(value));
  }
  return SeSetNumberResult(context,
                           static_cast<int32_t>(bytes::GetU32(page->Data() + OVERRIDE_OFFSET)));
}

// Works on the filter of the open selection view and not on a property page, so the change is
// handed to the catalog client at once and does not wait for "updateObject".
uint32_t FilterApplications(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  if (!obj->recordLoaded) return DTB_STATUS_INVALID_OBJECT_ID;
  if (obj->record.classId != CLASS_BACKUP) return DTB_SCRIPT_NO_PROPERTY;
  const char* text = nullptr;
  status = SeGetStringParameter(context, 0, &text);
  uint32_t applications = 0;
  if (status == SVC_OK) status = MapWithoutCase(text, kApplications, &applications);
  if (status != SVC_OK) return status;
  // The selection view of the opened object; without one the catalog client refuses.
  const SVC_HANDLE selection = obj->opened ? obj->openHandle : 0;
  DTBFILTER filter{};
  // The whole filter is fetched first because it is also set whole; changing one field of an empty
  // record would wipe the rest of the filter.
  status = EntGetViewFilter(selection, &filter);
  if (status != SVC_OK) return status;
  filter.applicationFlags = applications;
  return EntSetViewFilter(selection, &filter);
}

using namespace dtb_members;

// The counts are the fewest and the most arguments let through, and some handlers are stricter
// than their row. Two names may share a handler, as "deviceAdd" and "addToDeviceList" do.
constexpr _tagSCR_MEMBER kJobMembers[] = {
    SeClassMethod("queueType", kStr, SeArguments(S), 0, 1,
                  ScheduleSetting<EntQueueGetQueueType, EntQueueSetQueueType, kQueueType>),
    SeClassMethod("rotationType", kStr, SeArguments(S), 0, 1,
                  ScheduleSetting<EntQueueGetRotationType, EntQueueSetRotationType, kRotationType>),
    SeClassMethod("nextRunTime", kNum, SeArguments(N), 0, 1,
                  ScheduleSetting<EntQueueGetStartTime, EntQueueSetStartTime, nullptr>),
    SeClassMethod("maskDayOfWeek", kNum, SeArguments(N), 0, 1,
                  ScheduleSetting<EntQueueGetDayOfWeekMask, EntQueueSetDayOfWeekMask, nullptr>),
    SeClassMethod("maskHourOfDay", kNum, SeArguments(N), 0, 1,
                  ScheduleSetting<EntQueueGetHourOfDayMask, EntQueueSetHourOfDayMask, nullptr>),
    SeClassMethod("setStartDateTime", kErr, SeArguments(S, S, S), 0, 3, SetStartDateTime),
    SeClassMethod("setInterval", kNum, SeArguments(N, S), 1, 2,
                  GroupSetting<GROUP_ENABLED, kSetInterval>),
    SeClassMethod("setType", kNum, SeArguments(N, S), 1, 2, GroupSetting<GROUP_TYPE, kSetType>),
    SeClassMethod("setCount", kNum, SeArguments(N, N), 1, 2, GroupSetting<GROUP_COUNT, nullptr>),
    SeClassMethod("nextSet", kNum, SeArguments(N, N), 1, 2, GroupSetting<GROUP_NEXT, nullptr>),
    SeClassMethod("deviceClear", kErr, 0, 0, 0, ClearList<kDevices>),
    SeClassMethod("clearDeviceList", kErr, 0, 0, 0, ClearList<kDevices>),
    SeClassMethod("deviceAdd", kErr, SeArguments(S), 1, 1, AddToList<kDevices>),
    SeClassMethod("addToDeviceList", kErr, SeArguments(S), 1, 1, AddToList<kDevices>),
    SeClassMethod("getDeviceCount", kNum, 0, 0, 0, GetDeviceCount),
    SeClassMethod("getDevicePath", kStr, SeArguments(N, N), 0, 2, GetDevicePath),
    SeClassMethod("getDeviceName", kStr, SeArguments(N, N), 0, 2, GetDeviceName),
    SeClassMethod("clearSrcDeviceList", kErr, 0, 0, 0, ClearList<kSrcDevices>),
    SeClassMethod("clearDstDeviceList", kErr, 0, 0, 0, ClearList<kDstDevices>),
    SeClassMethod("addToSrcDeviceList", kErr, SeArguments(S), 1, 1, AddToList<kSrcDevices>),
    SeClassMethod("addToDstDeviceList", kErr, SeArguments(S), 1, 1, AddToList<kDstDevices>),
    SeClassMethod("clearMediaList", kErr, 0, 0, 0, ClearList<kMedia>),
    SeClassMethod("addToMediaList", kErr, SeArguments(S), 1, 1, AddToList<kMedia>),
    SeClassMethod("clearSrcMediaList", kErr, 0, 0, 0, ClearList<kSrcMedia>),
    SeClassMethod("addToSrcMediaList", kErr, SeArguments(S), 1, 1, AddToList<kSrcMedia>),
    SeClassMethod("setMediaLocation", kErr, SeArguments(S), 1, 1, SetLocation<kMediaLocation>),
    SeClassMethod("getMediaLocation", kStr, 0, 0, 0, GetLocation<kMediaLocation>),
    SeClassMethod("setDstMediaLocation", kErr, SeArguments(S), 1, 1,
                  SetLocation<kDstMediaLocation>),
    SeClassMethod("getDstMediaLocation", kStr, 0, 0, 0, GetLocation<kDstMediaLocation>),
    SeClassMethod("getEncMode", kStr, SeArguments(S), 0, 1,
                  GetEncryptionWord<0, DtbPrpEncryptionMode>),
    SeClassMethod("setEncMode", kErr, SeArguments(S), 1, 1,
                  SetEncryptionWord<0, DtbPrpEncryptionMode>),
    SeClassMethod("getSwEncStrength", kStr, SeArguments(S), 0, 1,
                  GetEncryptionWord<4, DtbPrpEncryptionAlgo>),
    SeClassMethod("setSwEncStrength", kErr, SeArguments(S), 1, 1,
                  SetEncryptionWord<4, DtbPrpEncryptionAlgo>),
    SeClassMethod("setEncPassphrase", kErr, SeArguments(S), 1, 1, SetScrambled<false>),
    SeClassMethod("getEncHint", kStr, SeArguments(S), 0, 1, GetEncHint),
    SeClassMethod("setEncHint", kErr, SeArguments(S), 1, 1, SetScrambled<true>),
    SeClassMethod("getHwCompression", kStr, SeArguments(S), 0, 1,
                  GetEncryptionWord<-1, kCompression>),
    SeClassMethod("setHwCompression", kErr, SeArguments(S), 1, 1,
                  SetEncryptionWord<-1, kCompression>),
    SeClassMethod("overrideEncSettings", kNum, SeArguments(N), 0, 1, OverrideEncSettings),
    SeClassMethod("filterApplications", kErr, SeArguments(S), 1, 1, FilterApplications),
    {},
};

}  // namespace

// Hands out the constant table itself, which lives as long as the program and must not be freed.
// No count goes with it, so a reader has to stop at the empty last row.
const _tagSCR_MEMBER* PrvDtb_JobMembers(void) {
  return kJobMembers;
}
