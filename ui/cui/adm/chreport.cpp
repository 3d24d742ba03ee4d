// The report page: a report object's record names the object its report covers, the report's
// type and the copies and pages printed. On a property sheet only the base object and the type
// are shown; the record is written back whole, and only onto a report object. Printing a report
// shows the same form with a link to the printer settings and prints with the record as edited,
// which is never written back.
#include <cstring>
#include <new>

#include "chint.h"
#include "chrpt.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/printer.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB01D4;
constexpr uint32_t kHelp = 0xB8041;
constexpr uint32_t kKeys = 0x2A0032;
constexpr int32_t kRows = 10;
constexpr int32_t kColumns = 74;
constexpr int32_t kValueColumn = 30;
constexpr uint32_t kShownColumns = 32;
constexpr uint32_t kNumberBytes = 5;  // four digits
constexpr uint32_t kPathStop = 0x180;
constexpr uint32_t kRootObject = 0;
constexpr uint32_t kEventFieldStart = 100;
constexpr uint32_t kNoPrinterText = 0xB0075;
constexpr uint32_t kNoSettingsText = 0xB000A;
constexpr uint32_t kPrinterTextBytes = 256;
constexpr uint32_t kSettingsBytes = DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES;

constexpr uint32_t kTypeMenuTitle = 0xB01D1;
constexpr uint32_t kTypeMenuHelp = 0xB8040;
struct TypeOption {
  uint32_t text;
  uint32_t value;
};
constexpr TypeOption kTypes[] = {{0xB01D2, 2}, {0xB01D3, 1}};

enum : uint32_t {
  kBaseField = 1,
  kTypeField = 2,
  kPrinterField = 3,
  kCopiesField = 4,
  kFirstPageField = 5,
  kLastPageField = 6,
};
// Both tables are indexed by the field ids above, so their order must follow the enum and entry 0
// only fills the unused id. Field 4, the copies, takes prompt 0xB01D8 and row 5.
constexpr uint32_t kPrompts[] = {0, 0xB01D5, 0xB01D6, 0xB01D7, 0xB01D8, 0xB01D9, 0xB01DA};
constexpr int32_t kFieldRows[] = {0, 1, 3, 5, 6, 7, 8};

// The form's fields are given pointers into report, so an edit lands in this record without a
// copying step. The page must therefore stay where it was allocated for as long as its form
// exists. A handle of 0 means that part was never made.
struct ReportPage {
  UsrForm usr;
  _tagDTBPRP_REPORT report;
  uint8_t settings[kSettingsBytes];  // only while printing
  SVC_GUID object;
  uint32_t flags;
  SVC_HANDLE typeMenu;
};

// The page pointer hangs on the base field whichever field raised the event, so the printer link's
// callback finds it here too. Null means no pointer was stored, and both callbacks then do
// nothing.
ReportPage* PageOf(SVC_HANDLE form) {
  SVC_VARIANT slot{};
  if (WinGetFieldOtherInfo(form, kBaseField, 0, &slot) != SVC_OK || slot.type != SVC_VT_POINTER)
    return nullptr;
  return static_cast<ReportPage*>(slot.value.pointer);
}

// The base object's display path, shortened to the link's width; an id that names no object
// stands for the root.
void ShowBase(SVC_HANDLE form, ReportPage* page) {
  // The replacement goes into the record itself and not just into the display, so a later save or
  // print uses the root's id as well.
  if (EntCheckObjectId(&page->report.baseObjectId) != SVC_OK)
    page->report.baseObjectId = EntGetFixedObjectIdEx(kRootObject);
  char path[CAD_PATH_BYTES] = "";
  if (EntGetDisplayPath(hDatabaseView, &page->report.baseObjectId, kPathStop, sizeof path, path) ==
      SVC_OK)
    SUP_IGNORE_STATUS(SvcDotDotDot(kShownColumns, path));
  else
    path[0] = '\0';
  SUP_IGNORE_STATUS(WinSetLinkText(form, kBaseField, path));
}

uint32_t LclBaseObjectSelect(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  // The start event only fills the link's text. A choice first runs the object dialog and then
  // falls through to the same display step; other events leave record and link alone.
  ReportPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  if (event == WIN_EVENT_LINK_CHOSEN) {
    // The dialog works on a copy, so one that is cancelled or returns no object leaves the
    // record's base as it was. The count goes in as room for one id and comes back as the number
    // of ids stored.
    SVC_GUID chosen = page->report.baseObjectId;
    uint32_t count = 1;
    if (PrvSelectObject(hDatabaseView, SvcGetMessagePtr(CAD_MSG_CHOOSE_OBJECT), &count, &chosen) !=
            SVC_OK ||
        count != 1)
      return SVC_OK;
    page->report.baseObjectId = chosen;
  } else if (event != kEventFieldStart) {
    return SVC_OK;
  }
  ShowBase(form, page);
  return SVC_OK;
}

// The option values are the numbers stored as the record's reportType. A menu that fails halfway
// is still handed back through the handle, and ReleaseReportPage releases it.
uint32_t AllocateTypeMenu(SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kTypeMenuTitle), kStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, kTypeMenuHelp);
  for (const TypeOption& option : kTypes) {
    if (status == SVC_OK)
      status = WinAddMenuOption(*menu, SvcGetMessagePtr(option.text), "", option.value);
  }
  return status;
}

uint32_t AddFields(ReportPage* page) {
  // Each step runs only while the status is still good, so the first failure is the one returned
  // and no field is added after it. The caller then releases the half-filled form.
  const SVC_HANDLE form = page->usr.form;
  uint32_t status = WinAddLinkToForm(form, kBaseField, 0, kFieldRows[kBaseField], kValueColumn, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kBaseField, kShownColumns);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, kTypeField, page->typeMenu, 0, kFieldRows[kTypeField],
                              kValueColumn, &page->report.reportType);
  if (status == SVC_OK)
    status = WinAddLinkToForm(form, kPrinterField, 0, kFieldRows[kPrinterField], kValueColumn, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kPrinterField, kShownColumns);
  // The three number fields differ only in id and target, and each edits its value directly in the
  // page's record.
  const struct {
    uint32_t field;
    uint32_t* value;
  } numbers[] = {{kCopiesField, &page->report.copies},
                 {kFirstPageField, &page->report.startPage},
                 {kLastPageField, &page->report.endPage}};
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, 0, kFieldRows[number.field], kValueColumn,
                                  kNumberBytes, number.value);
  }
  // This loop relies on the field ids running without a gap from kBaseField to kLastPageField; a
  // new field needs its id in that range and an entry in both tables.
  for (uint32_t field = kBaseField; field <= kLastPageField && status == SVC_OK; ++field)
    status =
        WinSetFieldPrompt(form, field, kFieldRows[field], 1, SvcGetMessagePtr(kPrompts[field]));
  return status;
}

// Copes with a half-built page, since parts whose handle is 0 are skipped. The form goes first
// because it uses the menu and points into the page's record, and the page's memory goes last.
void ReleaseReportPage(ReportPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  if (page->typeMenu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(page->typeMenu));
  delete page;
}

// The form over the object's record; on failure nothing is left.
uint32_t BuildReportForm(SVC_HANDLE view, const SVC_GUID* object, uint32_t flags,
                         ReportPage** made) {
  *made = nullptr;
  // The braces zero the whole page, so the handles start at 0 for ReleaseReportPage and the
  // printer settings start empty.
  auto* page = new (std::nothrow) ReportPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, kRows, kColumns,
                                    kRows, kColumns, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = AllocateTypeMenu(&page->typeMenu);
  uint8_t record[DTB_PROPERTY_REPORT_BYTES] = {};
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, DTB_PROPERTY_REPORT, sizeof record, 0, record);
  // The record is decoded before AddFields runs, because the fields are bound to the decoded
  // values.
  if (status == SVC_OK) status = DtbDecodeReportSettings(record, sizeof record, &page->report);
  if (status == SVC_OK) {
    page->flags = flags;
    page->object = *object;
    status = AddFields(page);
  }
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = page;
  // The page pointer is stored before the callback is set; an event arriving in between would
  // otherwise find no page and leave the link without its text.
  if (status == SVC_OK) status = WinSetFieldOtherInfo(form, kBaseField, 0, &slot);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kBaseField, LclBaseObjectSelect);
  if (status != SVC_OK) {
    ReleaseReportPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvCreatePage_Report(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t flags,
                              void** made) {
  *made = nullptr;
  ReportPage* page = nullptr;
  uint32_t status = BuildReportForm(view, object, flags, &page);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  // On a property sheet fields 3 to 6 are hidden, not left out. Their values stay in the page's
  // record and go back unchanged when the sheet is saved.
  for (uint32_t field = kPrinterField; field <= kLastPageField && status == SVC_OK; ++field) {
    if ((flags & CAD_PAGE_SHEET) != 0) status = WinHideField(form, field);
  }
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseReportPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

// Ends the page on every path, whether or not it is saved, so the caller must not use it
// afterwards. An object of another class gives CAD_NOT_HANDLED even without a save, and nothing is
// written to it.
uint32_t PrvDestroyPage_Report(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* made) {
  auto* page = static_cast<ReportPage*>(made);
  _tagDTBOBJECT record{};
  uint32_t status = EntGetObject(view, object, 0, &record);
  if (status == SVC_OK && record.classId != OBJ_REPORT) status = CAD_NOT_HANDLED;
  if (status == SVC_OK && save != 0) {
    uint8_t bytes[DTB_PROPERTY_REPORT_BYTES] = {};
    status = DtbEncodeReportSettings(&page->report, sizeof bytes, bytes);
    if (status == SVC_OK)
      status = EntPutProperty(view, object, DTB_PROPERTY_REPORT, sizeof bytes, 0, bytes);
  }
  ReleaseReportPage(page);
  return status;
}

// The printer link of a report print: the settings dialog over the print's own record, and the
// link then names the printer of this node's class.
uint32_t LclPrinterSelect(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  // The link reads as having no printer until a choice succeeds. If the dialog fails, or its
  // settings hold no entry for this class, the text stays as it was.
  ReportPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  if (event == kEventFieldStart) {
    SUP_IGNORE_STATUS(WinSetLinkText(form, field, SvcGetMessagePtr(kNoPrinterText)));
    return SVC_OK;
  }
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  if (PrvGetPrinterInfo(hDatabaseView, &page->object, page->settings) != SVC_OK) return SVC_OK;
  uint32_t osClass = 0;
  const uint8_t* entry = PrvPrinterEntry(page->settings, &osClass);
  if (entry == nullptr) return SVC_OK;
  char text[kPrinterTextBytes] = "";
  PrvPrinterEntryText(entry, osClass, sizeof text, text);
  if (text[0] != '\0') SUP_IGNORE_STATUS(WinSetLinkText(form, field, text));
  return SVC_OK;
}

// The progress window of a print; the user data's value holds its form while it is open.
uint32_t LclPrintCallback(uint32_t phase, const SVC_VARIANT* data, void* user) {
  auto* item = static_cast<SVC_VARIANT*>(user);
  // The handle is read before the switch, so the end phase releases the window that was open when
  // the call came in. The variant behind it belongs to Print and carries the handle from one call
  // to the next.
  const SVC_HANDLE form = item->value.handle;
  const char* text = data != nullptr && data->type == SVC_VT_PUTF8 && data->value.text != nullptr
                         ? data->value.text
                         : "";
  switch (phase) {
    case DTB_PRINT_PHASE_START: {
      // The handle is stored even when opening failed. It is 0 then, which the later phases take
      // as no window, and the failure status goes back to the print.
      SVC_HANDLE opened = 0;
      const uint32_t status = PrvOpenStatusWindow(text, &opened);
      item->value.handle = opened;
      return status;
    }
    case DTB_PRINT_PHASE_END:
      if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
      // Clearing the handle keeps Print from releasing the same form a second time.
      item->value.handle = 0;
      return SVC_OK;
    case DTB_PRINT_PHASE_PROGRESS:
      // Without a window nothing is written, but the keyboard is still polled, so Escape returns
      // CAD_CANCELLED here too.
      return PrvStatusMessage(form, text);
    case DTB_PRINT_PHASE_PERCENT:
      if (form == 0 || data == nullptr) return SVC_OK;
      // Values above 100 are shown as 100: a reported 250 appears as 100 percent.
      return PrvStatusProgress(form, data->value.u32);
    default:
      return SVC_OK;
  }
}

// One print with the edited record and the entry of this node's class.
uint32_t Print(SVC_HANDLE view, const SVC_GUID* object, ReportPage* page, const uint8_t* entry,
               uint32_t osClass) {
  // The setup is worked out before the print starts, so an entry that can't be turned into one
  // ends here with its status and no window is opened.
  SVC_PRINTER_SETUP setup{};
  uint32_t status = PrvPrinterEntrySetup(entry, osClass, &setup);
  if (status != SVC_OK) return status;
  _tagDTBRPTOPT options{};
  // The options get their own copy of the record as the form left it; nothing on this path writes
  // it to the catalog.
  options.report = page->report;
  SVC_VARIANT item{};
  item.type = SVC_VT_HANDLE;
  status = EntPrintReport(view, object, &options, &setup, LclPrintCallback, &item);
  // A run that ended without its close leaves no window behind.
  if (item.value.handle != 0) SUP_IGNORE_STATUS(WinReleaseForm(item.value.handle));
  return status;
}

}  // namespace

// All fields stay visible here, because the hiding is done in PrvCreatePage_Report and not in
// BuildReportForm.
uint32_t PrvPrintReport(SVC_HANDLE view, const SVC_GUID* object) {
  ReportPage* page = nullptr;
  uint32_t status = BuildReportForm(view, object, CAD_PAGE_WIZARD, &page);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  status = WinSetFieldCallback(form, kPrinterField, LclPrinterSelect);
  if (status == SVC_OK) status = WinFormCreateError(form);
  // The form is edited again until a printer entry is there or the edit ends with another status,
  // which is returned. The page is kept between rounds, so copies and page numbers already typed
  // survive the message.
  while (status == SVC_OK) {
    status = WinEditForm(form);
    if (status != SVC_OK) break;
    uint32_t osClass = 0;
    const uint8_t* entry = PrvPrinterEntry(page->settings, &osClass);
    // An entry counts as filled in only when its first 32-bit number is not 0; the settings start
    // as zeros, so an untouched dialog never passes.
    if (entry != nullptr && bytes::GetU32(entry) != 0) {
      status = Print(view, object, page, entry, osClass);
      break;
    }
    PrvError(kNoSettingsText);
  }
  ReleaseReportPage(page);
  return status;
}

// The table is static, so the returned pointer stays valid for the program's life. Its entry ties
// the report property to the pair of functions that make and end the page.
const CadPageModule* PrvReportPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {DTB_PROPERTY_REPORT, PrvCreatePage_Report, PrvDestroyPage_Report},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
