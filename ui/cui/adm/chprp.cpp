// The property-page and wizard frame: the dispatcher from page id to page module, the property
// sheet that shows an object's pages as the tabs of one tab window, and the wizard window that
// runs the catalog's wizard driver with the page titles left and the pages embedded right.
#include <cstring>
#include <string>

#include "chint.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/tab.h"
#include "cui/win.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/wizard.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// Turns page ids into modules through PrvCreatePage and PrvDestroyPage, which both the property
// sheet and the wizard use. The sheet creates its pages, edits them together in one tab window and
// then destroys each with a save flag. The wizard leaves control to the driver, which calls
// WizardCallback for its steps; the WizardFrame passed as the callback's value keeps the window
// and the pages between the calls. An id without a module is no error: its page is left out.
constexpr uint32_t kSheetStyle = 3166;
constexpr int32_t kSheetRow = 6;
constexpr int32_t kSheetColumn = 1;
constexpr uint32_t kWizardStyle = 1105;
constexpr uint32_t kTitleColumnEnd = 19;  // the vertical border; pages start right of it
constexpr uint32_t kPageColumn = 20;
constexpr uint32_t kFrameAndTitleBits = 0x1F0;
constexpr uint32_t kWizardPalette = 1;
constexpr uint32_t kCurrentTitleColour = 5;
constexpr uint32_t kOtherTitleColour = 0;
constexpr uint32_t kReplaceQuestion = 0xB0064;
constexpr uint32_t kCannotReplace = 0xB0065;
constexpr uint32_t kTagRecord = 107;

// The pages there are modules for, a table of each group of pages; ids of pages still to come
// give no page. A test's own table replaces them all.
typedef const CadPageModule* (*CAD_PAGE_TABLE)(uint32_t* count);
// Searched in this order; the first table that holds the id wins.
constexpr CAD_PAGE_TABLE kOwnTables[] = {
    PrvSecurityPageModules,       PrvLogPageModules,
    PrvPrinterPageModules,        PrvReportPageModules,
    PrvGeneralPageModules,        PrvRecordPageModules,
    PrvRenderedPageModules,       PrvJobOptionPageModules,
    PrvSelectionPageModules,      PrvMediaEncryptionPageModules,
    PrvVirtualLibraryPageModules, PrvAccessPageModules,
    PrvCommunicationPageModules,  PrvDevicePageModules,
    PrvMediaTaskPageModules,      PrvJobOfJobsPageModules,
    PrvSchedulePageModules,       PrvAgentPageModules,
    PrvWizardPageModules};
// While this is null, the frame's own tables are searched. The array is not copied, so it has to
// outlive its use.
const CadPageModule* g_modules = nullptr;
uint32_t g_moduleCount = 0;

const CadPageModule* Find(const CadPageModule* modules, uint32_t count, uint32_t pageId) {
  for (uint32_t index = 0; index < count; ++index) {
    if (modules[index].id == pageId) return &modules[index];
  }
  return nullptr;
}

// Create and destroy each look the module up anew, so the tables must not be exchanged while a
// page is open, or the page could reach another module's destroy.
const CadPageModule* Module(uint32_t pageId) {
  if (g_modules != nullptr) return Find(g_modules, g_moduleCount, pageId);
  for (CAD_PAGE_TABLE table : kOwnTables) {
    uint32_t count = 0;
    const CadPageModule* modules = table(&count);
    const CadPageModule* module = Find(modules, count, pageId);
    if (module != nullptr) return module;
  }
  return nullptr;
}

// Relies on the page object of each module beginning with its UsrForm; no page gives handle 0.
SVC_HANDLE FormOf(void* page) {
  return page != nullptr ? static_cast<UsrForm*>(page)->form : 0;
}

// What the frame keeps over one wizard run: its window and the page made for each slot.
struct WizardFrame {
  SVC_HANDLE window = 0;
  void* pages[DTB_WIZARD_PAGES] = {};
};

uint32_t UpdatePageBar(SVC_HANDLE window, const _tagDTBWIZ* wizard) {
  uint32_t rows = 0, columns = 0;
  uint32_t status = WinGetWindowSize(window, &rows, &columns);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinSetColor(window, kOtherTitleColour));
  // Blanks the top line over the window's full width before the titles are drawn.
  SUP_IGNORE_STATUS(WinPutsAt(window, 0, 0, std::string(columns, ' ').c_str()));
  const uint32_t count =
      wizard->pageCount < DTB_WIZARD_PAGES ? wizard->pageCount : DTB_WIZARD_PAGES;
  for (uint32_t index = 0; index < count; ++index) {
    if (wizard->pageDescriptions[index] == 0) continue;
    SUP_IGNORE_STATUS(WinSetColor(
        window, index == wizard->currentPage ? kCurrentTitleColour : kOtherTitleColour));
    // Titles stand on every second row: indexes 0, 1 and 2 go to rows 1, 3 and 5, and a page
    // without a description leaves its row empty.
    SUP_IGNORE_STATUS(WinPutsAt(window, static_cast<int32_t>(2 * index + 1), 1,
                                SvcGetMessagePtr(wizard->pageDescriptions[index])));
  }
  SUP_IGNORE_STATUS(WinSetColor(window, kOtherTitleColour));
  return WinUpdateWindow(window);
}

uint32_t WizardCallback(_tagDTBWIZ* wizard, uint32_t step, void* value) {
  auto* frame = static_cast<WizardFrame*>(value);
  // The index has to be tested before it is used on pages and pageIds; when it is out of range,
  // any step is answered with SVC_OK.
  if (frame == nullptr || wizard->currentPage >= DTB_WIZARD_PAGES) return SVC_OK;
  // A reference, so the setup and release steps below change the frame's slot itself.
  void*& page = frame->pages[wizard->currentPage];
  const uint32_t pageId = wizard->pageIds[wizard->currentPage];
  switch (step) {
    case DTB_WIZARD_STEP_EDIT: {
      if (page == nullptr) return SVC_OK;
      SUP_IGNORE_STATUS(WinSetTitle(frame->window, 0, wizard->pageTitle));
      const uint32_t status = WinEditForm(FormOf(page));
      if (status == SVC_OK) wizard->navigation = DTB_WIZARD_GO_NEXT;
      // Cancelling a page means one page back, not the end of the wizard, so it becomes a
      // navigation value and SVC_OK. Other failures go to the driver as they are.
      if (status != CAD_CANCELLED) return status;
      wizard->navigation = DTB_WIZARD_GO_BACK;
      return SVC_OK;
    }
    case DTB_WIZARD_STEP_SETUP: {
      // The variant carries the wizard's record by pointer, tagged so that the page's module can
      // tell what it was given.
      SVC_VARIANT args{};
      args.type = kTagRecord;
      args.value.pointer = wizard;
      void* made = nullptr;
      const uint32_t status =
          PrvCreatePage(wizard->view, &wizard->objectId, pageId, &args, CAD_PAGE_WIZARD, &made);
      if (status != SVC_OK || made == nullptr) return status;
      // Stored before the embedding, so that the release step still finds a page whose embedding
      // failed.
      page = made;
      return PrvEmbedWizardPropertyPage(frame->window, FormOf(page));
    }
    case DTB_WIZARD_STEP_REPLACE:
      return WinYesNoMenu(PrvWithName(kReplaceQuestion, wizard->objectName).c_str(), 0) == 1
                 ? SVC_OK
                 : CAD_CANCELLED;
    case DTB_WIZARD_STEP_RELEASE: {
      if (page == nullptr) return SVC_OK;
      void* made = page;
      // The slot is emptied first, so a later step can't reach the destroyed page. The save flag
      // is fixed at 1 here, while the sheet decides it page by page.
      page = nullptr;
      return PrvDestroyPage(wizard->view, &wizard->objectId, pageId, 1, made);
    }
    case DTB_WIZARD_STEP_START:
    case DTB_WIZARD_STEP_EDIT_BEGIN:
      return UpdatePageBar(frame->window, wizard);
    case DTB_WIZARD_STEP_NAME_TAKEN:
      PrvError(kCannotReplace);
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

}  // namespace

// A null table brings the frame's own tables back.
void PrvUsePageModules(const CadPageModule* modules, uint32_t count) {
  g_modules = modules;
  g_moduleCount = modules != nullptr ? count : 0;
}

// SVC_OK does not promise a page: an unknown id, or a module that made none, leaves *page null.
// Callers have to test the pointer as well as the status.
uint32_t PrvCreatePage(SVC_HANDLE view, const SVC_GUID* object, uint32_t pageId, SVC_VARIANT* args,
                       uint32_t flags, void** page) {
  *page = nullptr;
  const CadPageModule* module = Module(pageId);
  if (module == nullptr) return SVC_OK;
  void* made = nullptr;
  const uint32_t status = module->create(view, object, args, flags, &made);
  // A failing module keeps nothing; one that made no page leaves the page out.
  if (status == SVC_OK) *page = made;
  return status;
}

uint32_t PrvDestroyPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t pageId, uint32_t save,
                        void* page) {
  const CadPageModule* module = Module(pageId);
  if (module == nullptr || page == nullptr) return SVC_OK;
  return module->destroy(view, object, save, page);
}

uint32_t PrvShowPages(SVC_HANDLE view, const SVC_GUID* object, const char* title,
                      const DTBPAGE* pages, bool locked, uint32_t firstPage) {
  const uint32_t count = pages->count < DTB_PAGES ? pages->count : DTB_PAGES;
  void* made[DTB_PAGES] = {};
  // A page shown locked cannot have changed: it is never asked to save.
  bool readOnly[DTB_PAGES] = {};
  bool any = false;
  for (uint32_t index = 0; index < count; ++index) {
    PrvCatch(PrvCreatePage(view, object, pages->ids[index], nullptr, CAD_PAGE_SHEET, &made[index]));
    // Without the object's lock, pages other than the logs page become read-only; the mode bit
    // makes a page read-only even with the lock.
    readOnly[index] = (pages->modes[index] & CAD_PAGE_READ_ONLY) != 0 ||
                      (!locked && pages->ids[index] != CAD_PAGE_LOGS);
    any = any || made[index] != nullptr;
  }
  bool saved = false;
  SVC_HANDLE tab = 0;
  if (any && WinOpen(title, kSheetStyle, static_cast<uint32_t>(STD_PROP_ROWS),
                     static_cast<uint32_t>(STD_PROP_COLUMNS), kSheetRow, kSheetColumn,
                     static_cast<uint32_t>(STD_PROP_ROWS), static_cast<uint32_t>(STD_PROP_COLUMNS),
                     &tab) == SVC_OK) {
    // slot counts tabs while index counts page ids, and they part when a page is missing: if index
    // 1 has no page, index 2 becomes tab 1. When firstPage is not among the pages, tab 0 opens.
    uint32_t slot = 0;
    uint32_t first = 0;
    bool found = false;
    for (uint32_t index = 0; index < count; ++index) {
      if (made[index] == nullptr) continue;
      const SVC_HANDLE form = FormOf(made[index]);
      if (readOnly[index]) SUP_IGNORE_STATUS(WinLockForm(form));
      if (!found && pages->ids[index] == firstPage) {
        first = slot;
        found = true;
      }
      SUP_IGNORE_STATUS(WinAddFormToTab(tab, form));
      ++slot;
    }
    SUP_IGNORE_STATUS(WinSetCurrentTabForm(tab, first));
    const uint32_t status = WinEditTab(tab);
    PrvCatch(status);
    saved = status == SVC_OK;
    // The tab window closes before the pages are destroyed, because they own the forms it shows.
    SUP_IGNORE_STATUS(WinClose(tab));
  }
  for (uint32_t index = 0; index < count; ++index) {
    if (made[index] == nullptr) continue;
    const uint32_t save = saved && !readOnly[index] ? 1 : 0;
    // A failed save goes to PrvCatch and the remaining pages are still destroyed. The function's
    // result therefore tells how the edit ended, not whether each save worked.
    PrvCatch(PrvDestroyPage(view, object, pages->ids[index], save, made[index]));
  }
  return saved ? SVC_OK : CAD_CANCELLED;
}

uint32_t PrvEditProperties(SVC_HANDLE view, const SVC_GUID* object, uint32_t firstPage) {
  _tagDTBOBJECT record{};
  uint32_t status = EntGetObject(view, object, 0, &record);
  if (status != SVC_OK) return status;
  if ((record.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    // Copied out because the next call overwrites record, which holds the link. One link is
    // followed; the target's own link flag is not looked at.
    const SVC_GUID target = record.link;
    status = EntGetObject(view, &target, 0, &record);
    if (status != SVC_OK) return status;
  }
  const SVC_GUID target = record.objectId;
  // A failed lock does not end the function; it makes PrvShowPages restrict the pages. A lock that
  // was taken covers the saves too, since the pages are destroyed before the unlock.
  const bool locked = EntLockObject(view, &target) == SVC_OK;
  DTBPAGE pages{};
  status = EntGetPages(view, &target, &pages);
  if (status == SVC_OK)
    status = PrvShowPages(view, &target, record.name, &pages, locked, firstPage);
  if (locked) PrvCatch(EntUnlockObject(view, &target));
  return status;
}

uint32_t PrvAllocateWizardWindow(SVC_HANDLE* window) {
  uint32_t screenRows = 0, screenColumns = 0;
  uint32_t status = WinGetDimensions(&screenRows, &screenColumns);
  if (status != SVC_OK) return status;
  const auto rows = static_cast<uint32_t>(STD_WIZ_ROWS);
  const auto columns = static_cast<uint32_t>(STD_WIZ_COLUMNS);
  // Centred in height, or at row 0 when the screen is no higher than the window, where the
  // unsigned difference could wrap.
  const int32_t row = screenRows > rows ? static_cast<int32_t>((screenRows - rows) / 2) : 0;
  status = WinOpen("", kWizardStyle, rows, columns, row, 1, rows, columns, window);
  if (status != SVC_OK) return status;
  return WinSetVerticalBorder(*window, kTitleColumnEnd, 1);
}

uint32_t PrvReleaseWizardWindow(SVC_HANDLE window) {
  return WinClose(window);
}

uint32_t PrvEmbedWizardPropertyPage(SVC_HANDLE window, SVC_HANDLE form) {
  SVC_HANDLE page = 0;
  uint32_t rows = 0, columns = 0, row = 0, column = 0, style = 0;
  uint32_t status = WinGetFormWindow(form, &page);
  if (status == SVC_OK) status = WinGetWindowSize(window, &rows, &columns);
  if (status == SVC_OK) status = WinGetWindowPos(window, &row, &column);
  if (status == SVC_OK) status = WinGetWindowStyle(page, &style);
  // Nothing on the page's window has been changed up to here, so a failed query leaves it as it
  // was.
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinSetWindowPalette(page, kWizardPalette));
  // The page gets what lies right of the titles: a window of 70 columns leaves 50. At 20 or fewer
  // it keeps one column, so the unsigned subtraction can't wrap.
  const uint32_t pageColumns = columns > kPageColumn ? columns - kPageColumn : 1;
  SUP_IGNORE_STATUS(
      WinResizeViewport(page, static_cast<int32_t>(rows), static_cast<int32_t>(pageColumns)));
  SUP_IGNORE_STATUS(WinSetWindowPos(page, row, column + kPageColumn));
  // Clears the bits of the mask and keeps the page's other style bits, so that it sits in the
  // wizard window as a part of it.
  return WinSetWindowStyle(page, style & ~kFrameAndTitleBits);
}

uint32_t PrvWizard(SVC_HANDLE view, uint32_t command, uint32_t count, SVC_GUID* object,
                   SVC_GUID* newObject) {
  WizardFrame frame;
  const uint32_t status = PrvAllocateWizardWindow(&frame.window);
  if (status != SVC_OK) return status;
  const uint32_t wizard =
      EntWizard(view, command, count, object, WizardCallback, &frame, newObject);
  PrvCatch(wizard);
  SUP_IGNORE_STATUS(PrvReleaseWizardWindow(frame.window));
  // Of the driver's results only a cancel reaches the caller as such; other failures have gone to
  // PrvCatch and come back as SVC_OK.
  return wizard == CAD_CANCELLED ? CAD_CANCELLED : SVC_OK;
}
