// The selection page of backup, restore and verify jobs: the catalog tree inside the page, on
// the job opened for editing, so that marks select what the job works on; a save stores the
// job's selection. In a wizard it starts with the objects the wizard was started on.
#include <new>

#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "dtb/clipboard.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "dtb/wizard.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// Builds a form around a job object that stays open for as long as the page lives, and takes it
// down again with or without storing the marks. The create call reads the job's object for its
// class; Prepare then makes the form, opens the job, marks the wizard's objects and attaches the
// tree, in that order. The page pointer handed out through made comes back to the destroy call,
// which saves before it closes the job.
constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB0111;
constexpr uint32_t kHelp = 0xB801E;
constexpr uint32_t kKeys = 0x2A003A;
constexpr uint32_t kSelectPage = 0x40010201;
constexpr uint32_t kDevicesRoot = 2;  // the machines and devices
constexpr uint32_t kBackupJob = 0x340;
constexpr uint32_t kWizardFlag = 0x2;
constexpr uint32_t kTagRecord = 107;
constexpr int32_t kWizardInfoColumns = 20;
constexpr int32_t kSheetInfoColumns = 36;

struct SelectPage {
  UsrForm usr;
  ViewCtl tree;
  SVC_HANDLE objectView;
};

// The tree goes before the form it was added to. The job is not closed here: Prepare closes it
// when the tree cannot be added, and PrvDestroySelect closes it before calling this.
void ReleaseSelectPage(SelectPage* page) {
  PrvDeinitView(&page->tree);
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

// The wizard's record when the page is shown inside one.
const _tagDTBWIZ* WizardOf(const SVC_VARIANT* args, uint32_t flags) {
  // A null result only means that there is nothing to preselect. The page's size goes by the
  // wizard flag alone, so a wizard page without a record still gets the wizard's layout.
  if ((flags & kWizardFlag) == 0 || args == nullptr || args->type != kTagRecord) return nullptr;
  return static_cast<const _tagDTBWIZ*>(args->value.pointer);
}

uint32_t Prepare(SelectPage* page, SVC_HANDLE view, const _tagDTBOBJECT& job, int32_t rows,
                 int32_t columns, int32_t infoColumns, const _tagDTBWIZ* wizard) {
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, rows, columns, rows,
                                    columns, &page->usr.form);
  if (status == SVC_OK) status = WinSetFormContextHelp(page->usr.form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kKeys));
  if (status != SVC_OK) return status;
  PrvInitView(&page->tree);
  status = EntOpenObject(view, &job.objectId, &page->objectView);
  if (status != SVC_OK) return status;
  // Preselection is optional: without ids it is skipped, and a failure goes to PrvCatch without
  // stopping the page.
  if (wizard != nullptr && wizard->extraNumber != 0 && wizard->extraPointer != nullptr)
    PrvCatch(EntSelectObjectEx(page->objectView, wizard->extraNumber,
                               static_cast<const SVC_GUID*>(wizard->extraPointer), 0xFFFFFFFF));
  ViewCtl& tree = page->tree;
  tree.context = view;
  tree.view = page->objectView;
  tree.root = EntGetFixedObjectIdEx(kDevicesRoot);
  tree.form = page->usr.form;
  tree.infoRow = 0;
  tree.infoColumn = 0;
  tree.infoRows = rows;
  tree.infoColumns = infoColumns;
  tree.treeRow = 0;
  // The panes share the width without a gap: the tree starts right after the info pane and gets
  // the remaining columns, so infoColumns must stay below columns.
  tree.treeColumn = infoColumns;
  tree.treeRows = rows;
  tree.treeColumns = columns - infoColumns;
  tree.childFlags = 0;
  tree.selectionMode = CAD_SELECT_CATALOG;
  tree.showRoot = 1;
  tree.instancePick = job.classId == kBackupJob ? 0 : 1;
  status = PrvAddViewToForm(page->usr.form, &tree);
  // The job is already open here, so this failure has to close it. Prepare thus returns either
  // SVC_OK with the job open or an error with nothing left to close but the form and the tree.
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(EntCloseObject(view, page->objectView));
    page->objectView = 0;
  }
  return status;
}

uint32_t PrvCreatePage_BVR_Select(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                  uint32_t flags, void** made) {
  return PrvCreateSelect(view, object, args, flags, made);
}
uint32_t PrvDestroyPage_BVR_Select(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                   void* made) {
  return PrvDestroySelect(view, object, save, made);
}

}  // namespace

uint32_t PrvCreateSelect(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args, uint32_t flags,
                         void** made) {
  *made = nullptr;
  const _tagDTBWIZ* wizard = WizardOf(args, flags);
  const bool inWizard = (flags & kWizardFlag) != 0;
  _tagDTBOBJECT job{};
  uint32_t status = EntGetObject(view, object, 0, &job);
  if (status != SVC_OK) return status;
  auto* page = new (std::nothrow) SelectPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  status = Prepare(page, view, job, inWizard ? STD_WIZ_ROWS : STD_PROP_ROWS,
                   inWizard ? STD_WIZ_COLUMNS : STD_PROP_COLUMNS,
                   inWizard ? kWizardInfoColumns : kSheetInfoColumns, wizard);
  if (status != SVC_OK) {
    ReleaseSelectPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

// A failed save is shown here, so that it does not keep the sheet open.
uint32_t PrvDestroySelect(SVC_HANDLE view, const SVC_GUID*, uint32_t save, void* made) {
  auto* page = static_cast<SelectPage*>(made);
  // The save works on the opened job, so it comes before the close. Close and release follow
  // whatever the save returned, and made is invalid afterwards.
  if (save != 0) PrvCatch(EntSaveObject(page->objectView));
  PrvCatch(EntCloseObject(view, page->objectView));
  ReleaseSelectPage(page);
  return SVC_OK;
}

// The table is static, so the returned pointer stays valid after the call.
const CadPageModule* PrvSelectionPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kSelectPage, PrvCreatePage_BVR_Select, PrvDestroyPage_BVR_Select},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
