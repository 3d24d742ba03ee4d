// The wizard pages: the recovery disc's machine, recording device or image file and status
// pages, and the media content page. They write their choices into the wizard's record, never
// into the catalog; the status page records the machine's recovery image onto the chosen drive
// or writes it to the image file, polling the keyboard for a stop while it runs.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/client.h"
#include "dtb/filter.h"
#include "dtb/image.h"
#include "dtb/object.h"
#include "dtb/query.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "dtb/wizard.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kMachinePage = 0x40010305;
constexpr uint32_t kDevicePage = 0x40010306;
constexpr uint32_t kStatusPage = 0x40010307;
constexpr uint32_t kContentPage = 0x4001030B;

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTagRecord = 107;
constexpr uint32_t kPaneKeys = 0x2A0039;
constexpr uint32_t kStatusKeys = 0x2A0054;
constexpr uint32_t kFixedNetwork = 2;
constexpr int32_t kPaneInfoColumns = 20;

// Form events of the window library.
constexpr uint32_t kEditStarts = 50;
constexpr uint32_t kEditEnded = 51;
constexpr uint32_t kBeforeDraw = 52;
constexpr uint32_t kFieldStarts = 100;
constexpr uint32_t kFieldEdited = 103;

// The device page's two fields under its shortened pane.
constexpr uint32_t kImageSwitchField = 259;
constexpr uint32_t kImagePathField = 258;
constexpr int32_t kPaneShortening = 4;
constexpr uint32_t kImageSwitchPrompt = 0xB0017;
constexpr uint32_t kImagePathPrompt = 0xB0016;
constexpr uint32_t kImagePathCapacity = 257;  // 256 characters
constexpr uint32_t kImagePathShown = 42;

// The status page: its link and lines.
constexpr uint32_t kLinkField = 1;
constexpr uint32_t kLinkShown = 32;
constexpr uint32_t kLinkPrompt = 0xB01C7;
constexpr uint32_t kRecordText = 0xB01C2;
constexpr uint32_t kRecordingText = 0xB01C3;
constexpr uint32_t kWriteText = 0xB01C4;
constexpr uint32_t kWritingText = 0xB01C5;
constexpr uint32_t kRecordMachine = 0x280877;
constexpr uint32_t kRecordDevice = 0x280878;
constexpr uint32_t kWriteMachine = 0x280879;
constexpr uint32_t kWriteFile = 0x28087A;
constexpr int32_t kMachineLine = 4;
constexpr int32_t kDeviceLine = 5;
constexpr int32_t kFileLine = 6;
constexpr int32_t kPathLine = 7;
constexpr uint32_t kPathShown = 50;
constexpr int32_t kProgressLine = 10;
constexpr int32_t kPercentLine = 11;
constexpr uint32_t kPercentText = 0xB005C;

constexpr uint32_t kOnlyThatMedium = 0x4;  // filter flag: the instances of the listed media

struct Pane {
  uint32_t viewKind;
  uint32_t title;
  uint32_t selectable;
  uint32_t formTitle;
  uint32_t help;
  uint32_t keys;  // 0: none
  WinCallback callback;
};

// The record of a page with a tree pane; the device page adds its yes/no menu, the media
// content page its filtered flag.
struct PanePage {
  UsrForm usr;
  ViewCtl pane;
  _tagDTBWIZ* wizard;
  SVC_HANDLE yesNo;
  uint32_t filtered;
};

struct StatusPage {
  UsrForm usr;
  _tagDTBWIZ* wizard;
};

_tagDTBWIZ* WizardOf(const SVC_VARIANT* args) {
  if (args == nullptr || args->type != kTagRecord) return nullptr;
  return static_cast<_tagDTBWIZ*>(args->value.pointer);
}

template <typename Page>
Page* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<Page*>(control);
}

uint32_t AllocateForm(uint32_t title, uint32_t help, void* page, SVC_HANDLE* form) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(title), kStyle, -1, -1, static_cast<uint32_t>(STD_PROP_ROWS),
                      static_cast<uint32_t>(STD_PROP_COLUMNS), 0, 0, form);
  if (status != SVC_OK) {
    *form = 0;
    return status;
  }
  status = WinSetFormContextHelp(*form, help);
  if (status == SVC_OK) status = WinSetFormControl(*form, page);
  return status;
}

void ReleasePanePage(PanePage* page) {
  if (page->pane.view != 0) SUP_IGNORE_STATUS(EntReleaseView(page->pane.view));
  PrvDeinitView(&page->pane);
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  if (page->yesNo != 0) SUP_IGNORE_STATUS(WinReleaseMenu(page->yesNo));
  delete page;
}

// Takes the pane's first selected object when it is of the class the pane chooses; otherwise
// the wizard keeps what it had (a folder left with F10 chooses nothing).
void TakeChosen(PanePage* page, SVC_GUID* chosen) {
  ViewCtl& pane = page->pane;
  if (LclSyncSelectedObjectIds(&pane) != SVC_OK || pane.selectionCount == 0) return;
  _tagDTBOBJECT object{};
  if (EntGetObject(pane.view, &pane.selection[0], 0, &object) != SVC_OK) return;
  if (pane.selectable[0] != 0 && object.classId != pane.selectable[0]) return;
  *chosen = pane.selection[0];
}

bool EndedWithF10(const SVC_VARIANT* variants) {
  return variants != nullptr && variants[1].value.u32 == WIN_KEY_F10;
}

uint32_t LclMachineFormCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  auto* page = PageOf<PanePage>(form);
  if (page == nullptr || event != kEditEnded || !EndedWithF10(variants)) return SVC_OK;
  TakeChosen(page, &page->wizard->objectId);
  return SVC_OK;
}

uint32_t LclDeviceFormCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  auto* page = PageOf<PanePage>(form);
  if (page == nullptr || event != kEditEnded || !EndedWithF10(variants)) return SVC_OK;
  TakeChosen(page, &page->wizard->deviceId);
  return SVC_OK;
}

uint32_t LclMediaContentFormCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  auto* page = PageOf<PanePage>(form);
  if (page == nullptr) return SVC_OK;
  const _tagDTBWIZ& wizard = *page->wizard;
  if (event == kEditStarts) {
    page->filtered = 0;
  } else if (event == kBeforeDraw && page->filtered == 0 &&
             wizard.subjectKind == DTB_WIZARD_SUBJECT_OBJECT) {
    // Set again at every edit: another page may have changed the view's filter meanwhile.
    page->filtered = 1;
    DTBFILTER filter{};
    uint32_t status = EntGetViewFilter(page->pane.view, &filter);
    if (status == SVC_OK) {
      filter.mediaIds[0] = wizard.subjectId;
      SUP_IGNORE_STATUS(EntInvalidateObjectId(&filter.mediaIds[1]));
      filter.filterFlags |= kOnlyThatMedium;
      status = EntSetViewFilter(page->pane.view, &filter);
    }
    if (status == SVC_OK) status = PrvRefreshTree(&page->pane);
    PrvCatch(status);
  } else if (event == kEditEnded) {
    PrvCatch(PrvCollapseLevel(&page->pane, 0));
  }
  return SVC_OK;
}

uint32_t LclCallback_SaveImage(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  if (event != kFieldStarts && event != kFieldEdited) return SVC_OK;
  auto* page = PageOf<PanePage>(form);
  if (page == nullptr || field != kImageSwitchField) return SVC_OK;
  return page->wizard->imageWord == 1 ? WinShowField(form, kImagePathField)
                                      : WinHideField(form, kImagePathField);
}

constexpr Pane kMachinePane = {
    6, 0xB003D, 0x403, 0xB01C8, 0xB803A, kPaneKeys, LclMachineFormCallback};
constexpr Pane kDevicePane = {
    0x86, 0xB0037, 0x252, 0xB01C1, 0xB803B, kPaneKeys, LclDeviceFormCallback};
constexpr Pane kContentPane = {7, 0xB0035, 0x361, 0xB01C9, 0xB803E, 0, LclMediaContentFormCallback};

uint32_t AddDeviceFields(PanePage* page) {
  const SVC_HANDLE form = page->usr.form;
  _tagDTBWIZ& wizard = *page->wizard;
  uint32_t status =
      WinAddYesNoMenuToForm(form, kImageSwitchField, &page->yesNo, 0, 14, 1, &wizard.imageWord);
  if (status == SVC_OK)
    status =
        WinSetFieldPrompt(form, kImageSwitchField, 14, 5, SvcGetMessagePtr(kImageSwitchPrompt));
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kImageSwitchField, LclCallback_SaveImage);
  // The field edits the wizard's path in place, within the 256 characters the field holds.
  wizard.imagePath[kImagePathCapacity - 1] = '\0';
  if (status == SVC_OK)
    status =
        WinAddStringToForm(form, kImagePathField, 0, 15, 15, kImagePathCapacity, wizard.imagePath);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, kImagePathField, kImagePathShown);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kImagePathField, 15, 1, SvcGetMessagePtr(kImagePathPrompt));
  if (status == SVC_OK) status = WinHideField(form, kImagePathField);
  return status;
}

uint32_t SetUpPane(PanePage* page, SVC_HANDLE view, const Pane& kind) {
  ViewCtl& pane = page->pane;
  PrvInitView(&pane);
  PrvSetWizUsrView(&pane);
  pane.context = hContext;
  pane.form = page->usr.form;
  pane.view = view;
  pane.viewKind = kind.viewKind;
  pane.title = SvcGetMessagePtr(kind.title);
  pane.selectable[0] = kind.selectable;
  pane.root = EntGetFixedObjectIdEx(kFixedNetwork);
  // A fixed id is only an alias: the parents the catalog hands back name the object's own id.
  _tagDTBOBJECT root{};
  if (EntGetObject(view, &pane.root, 0, &root) == SVC_OK) pane.root = root.objectId;
  if (&kind == &kDevicePane) {
    pane.treeRows -= kPaneShortening;
    pane.infoRows -= kPaneShortening;
  }
  return PrvAddViewToForm(page->usr.form, &pane);
}

uint32_t CreatePanePage(const Pane& kind, SVC_VARIANT* args, void** made) {
  *made = nullptr;
  _tagDTBWIZ* wizard = WizardOf(args);
  if (wizard == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  uint32_t status = EntAllocateView(hContext, nullptr, kind.viewKind, &view);
  if (status != SVC_OK) return status;
  auto* page = new (std::nothrow) PanePage{};
  if (page == nullptr) {
    SUP_IGNORE_STATUS(EntReleaseView(view));
    return SVC_NO_MEMORY;
  }
  page->pane.view = view;
  page->wizard = wizard;
  status = AllocateForm(kind.formTitle, kind.help, page, &page->usr.form);
  if (status == SVC_OK && kind.keys != 0)
    status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kind.keys));
  if (status == SVC_OK) status = WinSetFormCallback(page->usr.form, kind.callback);
  if (status == SVC_OK && &kind == &kDevicePane) status = AddDeviceFields(page);
  if (status == SVC_OK) status = SetUpPane(page, view, kind);
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  if (status != SVC_OK) {
    ReleasePanePage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t DestroyPanePage(void* made) {
  ReleasePanePage(static_cast<PanePage*>(made));
  return SVC_OK;
}

uint32_t PrvCreatePage_Wizard_DRCD_Mach(SVC_HANDLE, const SVC_GUID*, SVC_VARIANT* args, uint32_t,
                                        void** made) {
  return CreatePanePage(kMachinePane, args, made);
}
uint32_t PrvDestroyPage_Wizard_DRCD_Mach(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  return DestroyPanePage(made);
}
uint32_t PrvCreatePage_Wizard_DRCD_Device(SVC_HANDLE, const SVC_GUID*, SVC_VARIANT* args, uint32_t,
                                          void** made) {
  return CreatePanePage(kDevicePane, args, made);
}
uint32_t PrvDestroyPage_Wizard_DRCD_Device(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  return DestroyPanePage(made);
}
uint32_t PrvCreatePage_Wizard_Med_Content(SVC_HANDLE, const SVC_GUID*, SVC_VARIANT* args, uint32_t,
                                          void** made) {
  return CreatePanePage(kContentPane, args, made);
}
uint32_t PrvDestroyPage_Wizard_Med_Content(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  return DestroyPanePage(made);
}

// ---- The status page ----

bool WritesFile(const _tagDTBWIZ& wizard) {
  return wizard.imageWord == 1;
}

void PutLine(SVC_HANDLE window, int32_t line, const std::string& text) {
  SUP_IGNORE_STATUS(WinPutsAt(window, line, 1, text.c_str()));
}

// Progress of the image functions: the message and the percentage, then a look at the keyboard.
// A key that leaves the page stops the run and is handed back to the form; Enter only stops it.
uint32_t LclRecordImageCallback(uint32_t messageId, SVC_VARIANT* progress, void* user) {
  const auto* entry = static_cast<const SVC_VARIANT*>(user);
  const auto* page = static_cast<const StatusPage*>(entry->value.pointer);
  SVC_HANDLE window = 0;
  if (WinGetFormWindow(page->usr.form, &window) == SVC_OK) {
    SUP_IGNORE_STATUS(WinEraseLine(window, kProgressLine, 0));
    SUP_IGNORE_STATUS(WinEraseLine(window, kPercentLine, 0));
    if (messageId != 0) PutLine(window, kProgressLine, SvcGetMessagePtr(messageId));
    if (progress != nullptr && progress->value.u32 != 0)
      PutLine(window, kPercentLine, PrvFilled(kPercentText, {std::to_string(progress->value.u32)}));
    SUP_IGNORE_STATUS(WinUpdateWindow(window));
  }
  uint32_t key = 0;
  if (WinGetKey(window, &key) != SVC_OK) return SVC_OK;
  switch (key) {
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_RIGHT:
    case WIN_KEY_LEFT:
      SUP_IGNORE_STATUS(WinPushKeyStroke(key));
      return SVC_STOP_REQUESTED;
    case WIN_KEY_ENTER:
      return SVC_STOP_REQUESTED;
    default:
      return SVC_OK;
  }
}

uint32_t ShowStatus(SVC_HANDLE form, const _tagDTBWIZ& wizard, SVC_HANDLE window) {
  for (int32_t line : {kMachineLine, kDeviceLine, kPathLine})
    SUP_IGNORE_STATUS(WinEraseLine(window, line, 0));
  const bool file = WritesFile(wizard);
  SUP_IGNORE_STATUS(
      WinSetLinkText(form, kLinkField, SvcGetMessagePtr(file ? kWriteText : kRecordText)));
  _tagDTBOBJECT machine{};
  const uint32_t status = EntGetObject(wizard.view, &wizard.objectId, 0, &machine);
  if (status != SVC_OK) return status;
  if (file) {
    PutLine(window, kMachineLine, PrvWithName(kWriteMachine, machine.name));
    PutLine(window, kFileLine, SvcGetMessagePtr(kWriteFile));
    char path[kPathShown + 1] = "";
    PrvCopyText(path, wizard.imagePath, sizeof path);
    PutLine(window, kPathLine, path);
    return SVC_OK;
  }
  PutLine(window, kMachineLine, PrvWithName(kRecordMachine, machine.name));
  _tagDTBOBJECT device{};
  if (EntGetObject(wizard.view, &wizard.deviceId, 0, &device) == SVC_OK)
    PutLine(window, kDeviceLine, PrvWithName(kRecordDevice, device.name));
  return SVC_OK;
}

uint32_t RunImage(SVC_HANDLE form, StatusPage* page) {
  _tagDTBWIZ& wizard = *page->wizard;
  const bool file = WritesFile(wizard);
  SUP_IGNORE_STATUS(
      WinSetLinkText(form, kLinkField, SvcGetMessagePtr(file ? kWritingText : kRecordingText)));
  SUP_IGNORE_STATUS(WinRefreshField(form, kLinkField));
  SVC_VARIANT user{};
  user.type = kTagRecord;
  user.value.pointer = page;
  const uint32_t status =
      file ? EntGenerateImage(wizard.view, &wizard.objectId, DTB_IMAGE_REFRESH, PATH_MAP_NONE,
                              wizard.imagePath, LclRecordImageCallback, &user)
           : EntRecordImage(wizard.view, &wizard.objectId, DTB_IMAGE_REFRESH, &wizard.deviceId,
                            LclRecordImageCallback, &user);
  SUP_IGNORE_STATUS(
      WinSetLinkText(form, kLinkField, SvcGetMessagePtr(file ? kWriteText : kRecordText)));
  SUP_IGNORE_STATUS(WinRefreshField(form, kLinkField));
  return status == SVC_STOP_REQUESTED ? SVC_OK : status;
}

uint32_t LclStatusCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  auto* page = PageOf<StatusPage>(form);
  if (page == nullptr) return SVC_OK;
  SVC_HANDLE window = 0;
  if (WinGetFormWindow(form, &window) != SVC_OK) return SVC_OK;
  if (event == kFieldStarts) {
    PrvCatch(ShowStatus(form, *page->wizard, window));
  } else if (event == WIN_EVENT_LINK_CHOSEN) {
    PrvCatch(RunImage(form, page));
  }
  return SVC_OK;
}

void ReleaseStatusPage(StatusPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

uint32_t PrvCreatePage_Wizard_DRCD_Status(SVC_HANDLE, const SVC_GUID*, SVC_VARIANT* args, uint32_t,
                                          void** made) {
  *made = nullptr;
  _tagDTBWIZ* wizard = WizardOf(args);
  if (wizard == nullptr) return SVC_BAD_ARGUMENT;
  auto* page = new (std::nothrow) StatusPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->wizard = wizard;
  uint32_t status = AllocateForm(0xB01C6, 0xB803C, page, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK)
    status = WinAddLinkToForm(form, kLinkField, 0, 2, 1,
                              SvcGetMessagePtr(WritesFile(*wizard) ? kWriteText : kRecordText));
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kLinkField, kLinkShown);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kLinkField, 2, 40, SvcGetMessagePtr(kLinkPrompt));
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kStatusKeys));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kLinkField, LclStatusCallback);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseStatusPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Wizard_DRCD_Status(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  ReleaseStatusPage(static_cast<StatusPage*>(made));
  return SVC_OK;
}

}  // namespace

void PrvSetWizUsrView(ViewCtl* record) {
  record->style = CAD_STYLE_DIALOG;
  record->formRow = -1;
  record->formColumn = -1;
  record->formRows = STD_WIZ_ROWS;
  record->formColumns = STD_WIZ_COLUMNS;
  record->infoRow = 0;
  record->infoColumn = 0;
  record->infoRows = STD_WIZ_ROWS;
  record->infoColumns = kPaneInfoColumns;
  record->treeRow = 0;
  record->treeColumn = kPaneInfoColumns;
  record->treeRows = STD_WIZ_ROWS;
  record->treeColumns = STD_WIZ_COLUMNS - kPaneInfoColumns;
  record->childFlags = 0;
  record->selectionMode = CAD_SELECT_CATALOG;
  record->showRoot = 1;
}

const CadPageModule* PrvWizardPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kMachinePage, PrvCreatePage_Wizard_DRCD_Mach, PrvDestroyPage_Wizard_DRCD_Mach},
      {kDevicePage, PrvCreatePage_Wizard_DRCD_Device, PrvDestroyPage_Wizard_DRCD_Device},
      {kStatusPage, PrvCreatePage_Wizard_DRCD_Status, PrvDestroyPage_Wizard_DRCD_Status},
      {kContentPage, PrvCreatePage_Wizard_Med_Content, PrvDestroyPage_Wizard_Med_Content},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
