// The console administrator's object commands: one dispatcher keyed by the catalog's command
// ids, the confirmation question, and the commands the console does itself with their forms
// (new object, rename, move, paste, rescan); the context menu of a tree's object.
#include <cstring>
#include <initializer_list>
#include <string>

#include "chint.h"
#include "chrender.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/render.h"
#include "dtb/status.h"
#include "dtb/tables.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "dtb/wizard.h"
#include "sup/guid.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

// Command ids of the catalog's command table.
enum : uint32_t {
  kViewCommands = 0xFEFE00,
  kCut = 0xFF3000,
  kCopy = 0xFF3001,
  kPaste = 0xFF3002,
  kMove = 0xFF3003,
  kDelete = 0xFF3004,
  kRename = 0xFF3005,
  kNewObject = 0xFF2000,
  kRun = 0xFFF004,
  kPause = 0xFFF003,
  kPauseSchedule = 0xFFF008,
  kContinue = 0xFFF005,
  kContinueSchedule = 0xFFF009,
  kStop = 0xFFF000,
  kRescan = 0xFFF020,
  kLoaderInitialise = 0xFFF021,
  kPassword = 0xFFF012,
  kInstances = 0xFFF013,
  kMessages = 0xFF5601,
  kRecentLogs = 0xFF5602,
  kInstructions = 0xFF5603,
  kPreferences = 0xFF2003,
  kProperties = 0xFF2004,
  kOwnPage = 0xFF2005,
  kDomainMail = 0xFF200A,
  kStatusPage = 0xFFF006,
  kDiagnosticsPage = 0xFFF014,
  kLoaderPages = 0xFFF030,
  kPrintReport = 0xFFF018,
  kRecoveryDiscWizard = 0xFF8300,
  kMediaContentWizard = 0xFF840D,
};

// Commands that open a property sheet: on which object, on which page. The object's own page is
// the one its record names in other-information word 2 (a driver instance's own page).
enum class SheetOf { kFirst, kFixed, kOwnPage };
struct Sheet {
  uint32_t command;
  SheetOf of;
  uint32_t fixed;  // the fixed object's number
  uint32_t page;
};
constexpr uint32_t kOwnPageWord = 2;
constexpr Sheet kSheets[] = {
    {kPreferences, SheetOf::kFixed, 5, 0x2001010E},
    {kProperties, SheetOf::kFirst, 0, 0x40010100},
    {kOwnPage, SheetOf::kOwnPage, 0, 0},
    {kDomainMail, SheetOf::kFixed, 0, 0x10221},
    {kStatusPage, SheetOf::kFirst, 0, 0x41010001},
    {kDiagnosticsPage, SheetOf::kFirst, 0, 0x40010900},
    {kLoaderPages, SheetOf::kFirst, 0, 0x40010003},
    {kLoaderPages + 1, SheetOf::kFirst, 0, 0x40010004},
    {kLoaderPages + 2, SheetOf::kFirst, 0, 0x40010005},
};

// Commands the console accepts and does nothing for.
constexpr uint32_t kIgnored[] = {0xFF1000, 0xFF2001, 0xFF2002, 0xFF2007, 0xFF2008, 0xFF3006,
                                 0xFF3007, 0xFF4000, 0xFF4001, 0xFF4002, 0xFF5000, 0xFF5001,
                                 0xFF5002, 0xFF6000, 0xFF6001, 0xFF6002, 0xFF6003, 0xFF6004,
                                 0xFF7000, 0xFF7001, 0xFF7002, 0xFF7003, 0xFFF001};

constexpr uint32_t kRescanCode = 0x60001;
constexpr uint32_t kLoaderInitialiseCode = 0x70002;
constexpr uint32_t kControlResults = 8;
constexpr uint32_t kRenamePrompt = 0xB00B2;
constexpr uint32_t kRenameHelp = 0xB8006;
constexpr uint32_t kRenameOf = 0xB0067;
constexpr uint32_t kNewTitle = 0xB00AE;
constexpr uint32_t kNewClassPrompt = 0xB00AF;
constexpr uint32_t kNewNamePrompt = 0xB00B0;
constexpr uint32_t kNewHelp = 0xB8005;
constexpr uint32_t kClassMenuTitle = 0xB00AD;
constexpr uint32_t kContextMenuTitle = 0xB00AC;
constexpr uint32_t kContextMenuHelp = 0xB8003;
constexpr uint32_t kMoveTitle = 0xB003F;
constexpr uint32_t kClassFlagNotPreferred = 0x10;
constexpr uint32_t kCommandNameBytes = 512;

// A command run after a question: its one-object and several-objects texts.
struct Confirmed {
  uint32_t command;
  uint32_t one;
  uint32_t several;
  uint32_t (*run)(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids);
};

uint32_t Rescan(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids);
uint32_t InitialiseLoader(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids);

constexpr Confirmed kConfirmed[] = {
    {kRun, 0xB0042, 0xB0043, EntRunObjectEx},
    {kPause, 0xB004E, 0xB004F, EntPauseObjectEx},
    {kPauseSchedule, 0xB004A, 0xB004B, EntPauseObjectScheduleEx},
    {kContinue, 0xB0050, 0xB0051, EntContinueObjectEx},
    {kContinueSchedule, 0xB004C, 0xB004D, EntContinueObjectScheduleEx},
    {kStop, 0xB0044, 0xB0045, EntStopObjectEx},
    {kRescan, 0xB0046, 0xB0047, Rescan},
    {kLoaderInitialise, 0xB0048, 0xB0049, InitialiseLoader},
};

uint32_t Control(SVC_HANDLE view, const SVC_GUID* object, uint32_t code) {
  SVC_VARIANT results[kControlResults] = {};
  return EntControlObject(view, object, code, results);
}

uint32_t Rescan(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids) {
  return PrvScanForNewDevicesOnHost(view, count, ids);
}

uint32_t InitialiseLoader(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids) {
  return count == 0 ? SVC_OK : Control(view, &ids[0], kLoaderInitialiseCode);
}

uint32_t RefreshAndMakeCurrent(ViewCtl* tree, const SVC_GUID* object) {
  if (tree == nullptr) return SVC_OK;
  const uint32_t status = PrvRefreshTree(tree);
  if (status != SVC_OK) return status;
  return PrvPositionToLocation(tree, object);
}

// The one-field form of a text; the title names the object.
uint32_t EditName(const std::string& title, const char* start, char* name) {
  SVC_HANDLE form = 0;
  PrvCopyText(name, start, CAD_TEXT_BYTES);
  uint32_t status = WinAllocateForm(title.c_str(), CAD_STYLE_FORM, -1, -1, 3, 60, 0, 0, &form);
  if (status != SVC_OK) return status;
  status = WinSetFormContextHelp(form, kRenameHelp);
  if (status == SVC_OK) status = WinAddStringToForm(form, 1, 0, 1, 15, CAD_TEXT_BYTES, name);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 1, 42);
  if (status == SVC_OK) status = WinSetFieldPrompt(form, 1, 1, 1, SvcGetMessagePtr(kRenamePrompt));
  if (status == SVC_OK) status = WinEditForm(form);
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

uint32_t RunCommand(SVC_HANDLE view, ViewCtl* tree, uint32_t command, uint32_t count, SVC_GUID* ids,
                    int32_t noted) {
  for (uint32_t ignored : kIgnored) {
    if (command == ignored) return SVC_OK;
  }
  for (const Confirmed& confirmed : kConfirmed) {
    if (command != confirmed.command) continue;
    const uint32_t status =
        PrvConfirmObjectOperation(view, confirmed.one, confirmed.several, count, ids);
    return status != SVC_OK ? status : confirmed.run(view, count, ids);
  }
  for (const Sheet& sheet : kSheets) {
    if (command != sheet.command) continue;
    if (sheet.of == SheetOf::kFixed) {
      const SVC_GUID fixed = EntGetFixedObjectIdEx(sheet.fixed);
      return PrvEditProperties(view, &fixed, sheet.page);
    }
    if (count == 0) return SVC_OK;
    const SVC_GUID object = ids[0];
    uint32_t page = sheet.page;
    if (sheet.of == SheetOf::kOwnPage) {
      _tagDTBOBJECT record{};
      const uint32_t status = EntGetObject(view, &object, 0, &record);
      if (status != SVC_OK) return status;
      page = record.otherInfo[kOwnPageWord];
    }
    const uint32_t status = PrvEditProperties(view, &object, page);
    return status == SVC_OK ? RefreshAndMakeCurrent(tree, &object) : status;
  }
  if (command == kRecoveryDiscWizard || command == kMediaContentWizard) {
    SVC_GUID none{};
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&none));
    SVC_GUID created = none;
    const uint32_t status =
        PrvWizard(view, command, count, count != 0 ? &ids[0] : nullptr, &created);
    if (status != SVC_OK || SvcCompareGuid(&created, &none) == 0) return status;
    return RefreshAndMakeCurrent(tree, &created);
  }
  if ((command & 0xFFFF00) == kViewCommands) {
    if (count == 0) return SVC_OK;
    return PrvViewDatabase(hContext, CAD_STYLE_FORM, command & 0xFF, &ids[0]);
  }
  switch (command) {
    case kDelete: {
      uint32_t status = PrvConfirmObjectOperation(view, 0xB0040, 0xB0041, count, ids);
      if (status == SVC_OK) status = EntDeleteObjectEx(view, count, ids, 0);
      if (status == SVC_OK && tree != nullptr) status = PrvRefreshTree(tree);
      return status;
    }
    case kRename: {
      uint32_t status = PrvRenameObject(view, count, ids);
      if (status == SVC_OK && count != 0) status = RefreshAndMakeCurrent(tree, &ids[0]);
      return status;
    }
    case kNewObject: {
      if (count == 0) return SVC_OK;
      SVC_GUID created = ids[0];
      uint32_t status = PrvCreateNewObject(view, &created);
      if (status != SVC_OK || SvcCompareGuid(&created, &ids[0]) == 0) return status;
      if (tree != nullptr && noted >= 0) SUP_IGNORE_STATUS(PrvExpandLevel(tree, noted));
      return RefreshAndMakeCurrent(tree, &created);
    }
    case kCut:
    case kCopy:
      if (tree == nullptr) return CAD_NOT_HANDLED;
      return command == kCut ? EntClipboardCut(view, tree->selectionCount, tree->selection)
                             : EntClipboardCopy(view, tree->selectionCount, tree->selection);
    case kPaste: {
      if (tree == nullptr || tree->selectionCount == 0) return CAD_NOT_HANDLED;
      uint32_t status = PrvPaste(view, tree, &tree->selection[0]);
      if (status != SVC_OK) return status;
      if (noted >= 0) SUP_IGNORE_STATUS(PrvExpandLevel(tree, noted));
      return RefreshAndMakeCurrent(tree, &ids[0]);
    }
    case kMove: {
      if (tree == nullptr) return CAD_NOT_HANDLED;
      uint32_t status = PrvMoveObject(view, &tree->root, count, ids);
      if (status == SVC_OK) status = PrvRefreshTree(tree);
      return status;
    }
    case kPassword:
      return count == 0 ? SVC_OK : PrvChangePassword(view, &ids[0], nullptr);
    case kInstances:
      return count == 0 ? SVC_OK : PrvViewInstances(view, 0, &ids[0], nullptr);
    case kMessages:
      return PrvRenderMessages();
    case kRecentLogs:
      return PrvRenderRecentLogs();
    case kInstructions:
      return PrvRenderInstructions();
    case kPrintReport:
      return count == 0 ? SVC_OK : PrvPrintReport(view, &ids[0]);
    default:
      return CAD_NOT_HANDLED;
  }
}

}  // namespace

std::string PrvWithName(uint32_t message, const char* name) {
  const std::string format = SvcGetMessagePtr(message);
  const size_t mark = format.find("%s");
  if (mark == std::string::npos) return format;
  return format.substr(0, mark) + name + format.substr(mark + 2);
}

std::string PrvFilled(uint32_t message, std::initializer_list<std::string> parts) {
  std::string text = SvcGetMessagePtr(message);
  size_t from = 0;
  for (const std::string& part : parts) {
    const size_t mark = text.find("%s", from);
    if (mark == std::string::npos) break;
    text.replace(mark, 2, part);
    from = mark + part.size();
  }
  return text;
}

uint32_t PrvConfirmObjectOperation(SVC_HANDLE view, uint32_t one, uint32_t several, uint32_t count,
                                   const SVC_GUID* ids) {
  if (count == 0) return CAD_CANCELLED;
  std::string question;
  if (count == 1) {
    _tagDTBOBJECT object{};
    const uint32_t status = EntGetObject(view, &ids[0], 0, &object);
    if (status != SVC_OK) return status;
    question = PrvWithName(one, object.name);
  } else {
    question = SvcGetMessagePtr(several);
  }
  return WinYesNoMenu(question.c_str(), 1) == 1 ? SVC_OK : CAD_CANCELLED;
}

uint32_t PrvRenameObject(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids) {
  for (uint32_t index = 0; index < count; ++index) {
    _tagDTBOBJECT object{};
    uint32_t status = EntGetObject(view, &ids[index], 0, &object);
    if (status != SVC_OK) return status;
    char name[CAD_TEXT_BYTES];
    status = EditName(PrvWithName(kRenameOf, object.name), object.name, name);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(SvcTrim(name));
    status = EntRenameObject(view, &ids[index], 0, name);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrvCreateNewObject(SVC_HANDLE view, SVC_GUID* ids) {
  _tagDTBCTX info{};
  uint32_t status = EntGetContextInfo(view, &ids[0], &info);
  if (status != SVC_OK) return status;
  bool any = false;
  for (uint32_t classId : info.childClassIds) any = any || classId != 0;
  if (!any) return SVC_OK;
  SVC_HANDLE menu = 0;
  status = WinAllocateMenu(SvcGetMessagePtr(kClassMenuTitle), CAD_STYLE_MENU, &menu);
  if (status != SVC_OK) return status;
  uint32_t chosen = 0;
  bool preselected = false;
  for (uint32_t index = DTB_CTX_ENTRIES; index-- > 0;) {
    const uint32_t classId = info.childClassIds[index];
    _tagDTBCLS* descriptor = nullptr;
    if (classId == 0 || EntGetClass(classId, &descriptor) != SVC_OK) continue;
    SUP_IGNORE_STATUS(WinAddMenuOption(menu, SvcGetMessagePtr(descriptor->nameTextId),
                                       SvcGetMessagePtr(descriptor->descriptionTextId), classId));
    if (!preselected && (descriptor->flags & kClassFlagNotPreferred) == 0) {
      chosen = classId;
      preselected = true;
    }
  }
  SVC_HANDLE form = 0;
  char name[CAD_TEXT_BYTES] = "";
  status =
      WinAllocateForm(SvcGetMessagePtr(kNewTitle), CAD_STYLE_DIALOG, -1, -1, 4, 60, 0, 0, &form);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kNewHelp);
  if (status == SVC_OK) status = WinAddMenuToForm(form, 1, menu, 0, 1, 15, &chosen);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, 1, 1, 1, SvcGetMessagePtr(kNewClassPrompt));
  if (status == SVC_OK) status = WinAddStringToForm(form, 2, 0, 2, 15, sizeof name, name);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 2, 40);
  if (status == SVC_OK) status = WinSetFieldPrompt(form, 2, 2, 1, SvcGetMessagePtr(kNewNamePrompt));
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK) {
    _tagDTBOBJECT record{};
    record.classId = chosen;
    SUP_IGNORE_STATUS(SvcTrim(name));
    PrvCopyText(record.name, name, sizeof record.name);
    const SVC_GUID parent = ids[0];
    status = EntAddObject(view, &parent, 0, &record, &ids[0]);
  }
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  return status;
}

uint32_t PrvMoveObject(SVC_HANDLE view, const SVC_GUID* root, uint32_t count, const SVC_GUID* ids) {
  if (count == 0) return SVC_OK;
  ViewCtl browser;
  PrvInitView(&browser);
  browser.view = view;
  browser.root = *root;
  browser.title = SvcGetMessagePtr(kMoveTitle);
  browser.style = CAD_STYLE_FORM;
  browser.formRow = -1;
  browser.formColumn = -1;
  browser.formRows = 14;
  browser.formColumns = 65;
  browser.viewKind = 7;
  browser.treeColumn = 22;
  browser.infoColumns = 22;
  browser.infoRows = 14;
  browser.treeRows = 14;
  browser.treeColumns = 43;
  browser.filterBrowse = 1;
  browser.selectionMode = CAD_SELECT_LIST;
  browser.showRoot = 1;
  uint32_t status = PrvBrowseView(&browser);
  if (status == SVC_OK) {
    // The destination is the first selected object; only the current item's object moves.
    const SVC_GUID destination = browser.chosen;
    status = EntMoveObject(view, &destination, &ids[0], 0);
  }
  PrvDeinitView(&browser);
  return status;
}

uint32_t PrvPaste(SVC_HANDLE view, ViewCtl*, const SVC_GUID* target) {
  uint32_t empty = 1;
  uint32_t status = EntClipboardCheckEmpty(view, &empty);
  if (status != SVC_OK || empty != 0) return status;
  _tagDTBOBJECT object{};
  status = EntGetObject(view, target, 0, &object);
  if (status != SVC_OK) return status;
  SVC_GUID destination = *target;
  uint32_t allowed = 0;
  if ((object.flags & 0x20) == 0 || EntClipboardCheckParent(view, target, &allowed) != SVC_OK ||
      allowed == 0) {
    destination = object.parentObjectId;
  }
  if (EntClipboardCheckParent(view, &destination, &allowed) != SVC_OK || allowed == 0 ||
      SvcIsNullGuid(&destination) != 0) {
    return DTB_STATUS_INTO_OWN_SUBTREE;
  }
  uint32_t failures = 0;
  status = EntClipboardPaste(view, &destination, &failures);
  if (status == SVC_OK && failures != 0) return DTB_STATUS_INTO_OWN_SUBTREE;
  return status;
}

uint32_t PrvScanForNewDevicesOnHost(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids) {
  return count == 0 ? SVC_OK : Control(view, &ids[0], kRescanCode);
}

uint32_t PrvProcessCommand(SVC_HANDLE view, ViewCtl* tree, uint32_t command, uint32_t count,
                           SVC_GUID* ids) {
  int32_t noted = -1;
  if (tree != nullptr) {
    uint32_t current = 0;
    const uint32_t status = WinGetCurrentItem(tree->form, CAD_TREE_FIELD, &current);
    if (status != SVC_OK) return status;
    noted = static_cast<int32_t>(current);
  }
  const uint32_t status = RunCommand(view, tree, command, count, ids, noted);
  PrvCatch(status);
  return status;
}

uint32_t PrvIsCommandSupported(uint32_t command) {
  if (command >= kCut && command <= kPaste) return 0;
  if (command == 0xFF8300 || command == 0xFF840D) return 1;
  return EntIsCommandWizardLike(command) != 0 ? 0 : 1;
}

uint32_t LclShowObjectContextMenu(SVC_HANDLE view, ViewCtl* tree, const SVC_GUID* object) {
  _tagDTBCTX info{};
  if (EntGetContextInfo(view, object, &info) != SVC_OK) return SVC_OK;
  SVC_HANDLE menu = 0;
  if (WinAllocateMenu(SvcGetMessagePtr(kContextMenuTitle), CAD_STYLE_MENU, &menu) != SVC_OK)
    return SVC_OK;
  SUP_IGNORE_STATUS(WinSetMenuHelp(menu, kContextMenuHelp));
  // The menu references its texts: they live in this table until it is released.
  char names[DTB_CTX_ENTRIES][kCommandNameBytes];
  uint32_t options = 0;
  for (uint32_t command : info.commandIds) {
    if (command == 0 || PrvIsCommandSupported(command) == 0) continue;
    const _tagDTBRENDER_COMMAND* entry = nullptr;
    if (EntGetCommandIdInfo(command, &entry) != SVC_OK || entry == nullptr) continue;
    PrvCopyText(names[options], SvcGetMessagePtr(entry->msgIdName), kCommandNameBytes);
    SUP_IGNORE_STATUS(SvcRemoveAmpersands(names[options]));
    SUP_IGNORE_STATUS(
        WinAddMenuOption(menu, names[options], SvcGetMessagePtr(entry->msgIdToolTip), command));
    ++options;
  }
  uint32_t chosen = 0;
  if (options != 0 && WinEditMenu(menu, &chosen) == SVC_OK) {
    SUP_IGNORE_STATUS(PrvProcessCommand(view, tree, chosen, tree->selectionCount, tree->selection));
  }
  SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  return SVC_OK;
}
