// The logs of an object and the catalog's recent logs. The logs page of a property sheet lists
// an object's logs, the last slot first, shows one as a rendered page and deletes the current
// and the marked ones at once; the recent-logs view lists the latest logs of the whole catalog
// from the root's record and shows the one chosen.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "chrender.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/win.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kListField = 255;
constexpr uint32_t kTimeBytes = 256;
constexpr uint32_t kLineBytes = 256;

// The logs page.
constexpr uint32_t kLogsTitle = 0xB0378;
constexpr uint32_t kLogsHeading = 0xB0379;
constexpr uint32_t kLogsHelp = 0xB806A;
constexpr uint32_t kLogsKeys = 0x2A003B;
constexpr uint32_t kDeleteQuestion = 0xB0006;

// The recent-logs view over the root's record: 200 times (0 for an empty entry), then the 200
// object ids of those logs, 16 bytes each.
constexpr uint32_t kRecentTitle = 0xB037A;
constexpr uint32_t kRecentHelp = 0xB806B;
constexpr uint32_t kRecentKeys = 0x2A0032;
constexpr uint32_t kRecentLine = 0xB005D;
constexpr uint32_t kRecentProperty = 0x20010602;
constexpr uint32_t kRecentEntries = 200;
constexpr uint32_t kRecentIdsAt = 4 * kRecentEntries;
constexpr uint32_t kRecentBytes = kRecentIdsAt + 16 * kRecentEntries;
static_assert(kRecentBytes == 4000);
constexpr uint32_t kRootObject = 0;
constexpr int32_t kRecentRows = 14;
constexpr int32_t kRecentColumns = 76;
constexpr int32_t kRecentListColumns = 73;

// The lookup of a log by its time stops the walk with this answer.
constexpr uint32_t kLogFound = 2;

struct LogsPage {
  UsrForm usr;
  SVC_HANDLE view;
  SVC_GUID object;
};

struct RecentLogs {
  UsrForm usr;
  uint8_t record[kRecentBytes];
};

// What a list callback finds in its field's first other-info slot.
template <typename Record>
Record* RecordOf(SVC_HANDLE form, uint32_t field) {
  SVC_VARIANT slot{};
  if (WinGetFieldOtherInfo(form, field, 0, &slot) != SVC_OK || slot.type != SVC_VT_POINTER)
    return nullptr;
  return static_cast<Record*>(slot.value.pointer);
}

uint32_t KeepRecord(SVC_HANDLE form, void* record) {
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = record;
  return WinSetFieldOtherInfo(form, kListField, 0, &slot);
}

WinItemData Number(uint32_t value) {
  WinItemData data{};
  data.type = SVC_VT_NUMBER;
  data.value.u32 = value;
  return data;
}

std::string TimeText(uint32_t time) {
  char text[kTimeBytes] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, DATETIME_SHORT, sizeof text, text));
  return text;
}

bool IsViewKey(uint32_t key) {
  return key == 'v' || key == 'V' || key == WIN_KEY_INSERT || key == WIN_KEY_ENTER;
}

// A log shown as a user page of its object until the user leaves it.
uint32_t ShowLog(SVC_HANDLE view, const SVC_GUID& object, uint32_t logId) {
  RenderPage page = PrvUserPage(view, &object, logId);
  return PrvRenderUserPage(&page);
}

uint32_t LclUpdateLogList(SVC_HANDLE, const SVC_GUID*, uint32_t time, uint32_t logId, void* user) {
  if (time == 0) return SVC_OK;
  const auto* page = static_cast<const LogsPage*>(user);
  const WinItemData data = Number(logId);
  SUP_IGNORE_STATUS(WinInsertItem(page->usr.form, kListField, 0, TimeText(time).c_str(), &data));
  return SVC_OK;
}

uint32_t LclEnumLogs(LogsPage* page) {
  const SVC_HANDLE form = page->usr.form;
  SUP_IGNORE_STATUS(WinBeginDeferField(form, kListField));
  SUP_IGNORE_STATUS(WinClearList(form, kListField));
  const uint32_t status = EntEnumLogs(page->view, &page->object, LclUpdateLogList, page);
  SUP_IGNORE_STATUS(WinSetCurrentItem(form, kListField, 0));
  SUP_IGNORE_STATUS(WinEndDeferField(form, kListField));
  return status;
}

uint32_t LclViewLogs(LogsPage* page) {
  WinItemData data{};
  if (WinGetCurrentItemData(page->usr.form, kListField, &data) != SVC_OK) return SVC_OK;
  return ShowLog(page->view, page->object, data.value.u32);
}

uint32_t LclDeleteLogs(LogsPage* page) {
  const SVC_HANDLE form = page->usr.form;
  uint32_t count = 0;
  uint32_t current = 0;
  if (WinGetNumberOfItems(form, kListField, &count) != SVC_OK || count == 0 ||
      WinGetCurrentItem(form, kListField, &current) != SVC_OK)
    return SVC_OK;
  if (PrvAsk(kDeleteQuestion, 1) != 1) return SVC_OK;
  for (uint32_t item = 0; item < count; ++item) {
    uint32_t flags = 0;
    if (WinGetItemFlags(form, kListField, item, &flags) != SVC_OK) continue;
    if (item != current && (flags & WIN_ITEM_MARKED) == 0) continue;
    WinItemData data{};
    if (WinGetItemData(form, kListField, item, &data) != SVC_OK) continue;
    // A log another user deleted meanwhile is gone already; the refilled list shows what is left.
    SUP_IGNORE_STATUS(EntDeleteLog(page->view, &page->object, data.value.u32));
  }
  SUP_IGNORE_STATUS(LclEnumLogs(page));
  return SVC_OK;
}

// The handled keys end here, so a letter never moves the list by type-ahead and Enter never
// marks a line.
uint32_t PrvCallback_Logs(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  LogsPage* page = RecordOf<LogsPage>(form, field);
  if (page == nullptr) return SVC_OK;
  const uint32_t key = variants->value.u32;
  if (IsViewKey(key)) {
    PrvCatch(LclViewLogs(page));
  } else if (key == WIN_KEY_DELETE) {
    PrvCatch(LclDeleteLogs(page));
  } else {
    return SVC_OK;
  }
  variants->value.u32 = 0;
  return SVC_OK;
}

void ReleaseLogsPage(LogsPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

uint32_t PrvCreatePage_Logs(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                            void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) LogsPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kLogsTitle), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kLogsHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kLogsKeys));
  if (status == SVC_OK)
    status = WinAddListToForm(form, kListField, WIN_LIST_MARK_MANY, 3, 1, STD_PROP_ROWS - 3,
                              STD_PROP_COLUMNS - 3, nullptr);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kListField, 1, 1, SvcGetMessagePtr(kLogsHeading));
  if (status == SVC_OK) status = KeepRecord(form, page);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kListField, PrvCallback_Logs);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseLogsPage(page);
    return status;
  }
  page->view = view;
  page->object = *object;
  SUP_IGNORE_STATUS(LclEnumLogs(page));
  *made = page;
  return SVC_OK;
}

// Logs are deleted as the user asks, so the page has nothing to write.
uint32_t PrvDestroyPage_Logs(SVC_HANDLE, const SVC_GUID*, uint32_t, void* page) {
  ReleaseLogsPage(static_cast<LogsPage*>(page));
  return SVC_OK;
}

// Stops the walk at the first log of the time in the data's value, which then holds its log id.
uint32_t LclGetLogPropId(SVC_HANDLE, const SVC_GUID*, uint32_t time, uint32_t logId, void* user) {
  auto* wanted = static_cast<SVC_VARIANT*>(user);
  if (time != wanted->value.u32) return SVC_OK;
  wanted->value.u32 = logId;
  return kLogFound;
}

SVC_GUID RecentObject(const RecentLogs& recent, uint32_t entry) {
  return DtbGetObjectId(recent.record + kRecentIdsAt + 16 * entry);
}

uint32_t RecentTime(const RecentLogs& recent, uint32_t entry) {
  return bytes::GetU32(recent.record + 4 * entry);
}

uint32_t LclCallback_RecentLogs(SVC_HANDLE form, uint32_t field, uint32_t event,
                                SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr || !IsViewKey(variants->value.u32))
    return SVC_OK;
  variants->value.u32 = 0;
  const RecentLogs* recent = RecordOf<RecentLogs>(form, field);
  WinItemData data{};
  if (recent == nullptr || WinGetCurrentItemData(form, field, &data) != SVC_OK ||
      data.value.u32 >= kRecentEntries)
    return SVC_OK;
  const uint32_t entry = data.value.u32;
  const SVC_GUID object = RecentObject(*recent, entry);
  SVC_VARIANT wanted = Number(RecentTime(*recent, entry));
  // A log deleted since the list was read is simply not shown.
  if (EntEnumLogs(hDatabaseView, &object, LclGetLogPropId, &wanted) != kLogFound) return SVC_OK;
  PrvCatch(ShowLog(hDatabaseView, object, wanted.value.u32));
  return SVC_OK;
}

// One line per entry with a time whose object can still be read; each line keeps its entry.
void FillRecentLogs(const RecentLogs& recent) {
  for (uint32_t entry = 0; entry < kRecentEntries; ++entry) {
    const uint32_t time = RecentTime(recent, entry);
    if (time == 0) continue;
    const SVC_GUID object = RecentObject(recent, entry);
    _tagDTBOBJECT record{};
    if (EntGetObject(hDatabaseView, &object, 0, &record) != SVC_OK) continue;
    char name[sizeof record.name];
    PrvCopyText(name, record.name, sizeof name);
    char line[kLineBytes];
    PrvCopyText(line, PrvFilled(kRecentLine, {TimeText(time), name}).c_str(), sizeof line);
    const WinItemData data = Number(entry);
    SUP_IGNORE_STATUS(WinAddItem(recent.usr.form, kListField, line, &data, nullptr));
  }
}

}  // namespace

uint32_t PrvRenderRecentLogs() {
  auto* recent = new (std::nothrow) RecentLogs{};
  if (recent == nullptr) return SVC_NO_MEMORY;
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kRecentTitle), kStyle, -1, -1, kRecentRows,
                                    kRecentColumns, kRecentRows, kRecentColumns, &recent->usr.form);
  const SVC_HANDLE form = recent->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kRecentHelp);
  // A short reply leaves the rest of the record zero: empty entries.
  const SVC_GUID root = EntGetFixedObjectIdEx(kRootObject);
  if (status == SVC_OK)
    status = EntGetProperty(hDatabaseView, &root, kRecentProperty, kRecentBytes, 0, recent->record);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kRecentKeys));
  if (status == SVC_OK)
    status = WinAddListToForm(form, kListField, 0, 0, 1, kRecentRows, kRecentListColumns, nullptr);
  if (status == SVC_OK) status = KeepRecord(form, recent);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kListField, LclCallback_RecentLogs);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status == SVC_OK) {
    FillRecentLogs(*recent);
    status = WinEditForm(form);
  }
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  delete recent;
  return status;
}

const CadPageModule* PrvLogPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {CAD_PAGE_LOGS, PrvCreatePage_Logs, PrvDestroyPage_Logs},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
