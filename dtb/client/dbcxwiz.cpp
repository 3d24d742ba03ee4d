// The wizard driver: one table of wizards (what each creates, where, under which default name
// and with which pages) and one of pages (title and description texts). Every failure after
// the pages were set up releases them and deletes the object the wizard created, so a
// cancelled or failed wizard leaves the catalog as it found it.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/control.h"
#include "dtb/filter.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/query.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "dtb/wizard.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kFixedUserHome = 6;  // jobs go into the user's own folder
constexpr uint32_t kFixedNetwork = 2;
constexpr uint32_t kDevicesClass = 0x405;
constexpr uint32_t kVirtualLoaderClass = 0x260;
constexpr uint32_t kMediaClass = 0x361;
constexpr uint32_t kCommandProperty = 0x10300;
constexpr uint32_t kAddOptions = 64;
constexpr uint32_t kRemoveOptions = 64;
// The limit is applied by LclCreateObject just before the name is copied into the object record.
constexpr uint32_t kNameBytes = 192;  // the longest name a wizard gives its object
constexpr uint32_t kSelectAll = 0xFFFFFFFF;
constexpr uint32_t kAddVirtualLoader = 0x50001;
// Byte offset into DTBFILTER at which LclUpdateVerifyMediaJob overlays the caller's data, so it
// has to move whenever that layout changes.
constexpr uint32_t kFilterMediaOffset = 2862;
constexpr const char* kImageFile = "drboot.iso";

// These commands get handling beyond their table row, in LclFinish, LclRun or EntWizard. Each
// value has to match a command in kWizards.
constexpr uint32_t kBackupJob = 0xFF8000;
constexpr uint32_t kVerifyMediaJob = 0xFF8100;
constexpr uint32_t kRecoveryDisc = 0xFF8300;
constexpr uint32_t kVirtualLoader = 0xFF8320;
constexpr uint32_t kMediaInfo = 0xFF840D;

struct Page {
  uint32_t id;
  uint32_t title;
  uint32_t description;
};

// Rows are found by a linear search on the id, so their order is free, but of two rows with one id
// only the first would be used. Every page listed in kWizards needs a row here, or EntWizard ends
// with SVC_NOT_FOUND before calling the callback.
constexpr Page kPages[] = {
    {0x40010301, 0x280126, 0x28014A}, {0x40010304, 0x280131, 0x280156},
    {0x40010305, 0x280127, 0x28014B}, {0x40010306, 0x280128, 0x28014C},
    {0x40010307, 0x280129, 0x28014D}, {0x40010302, 0x28012F, 0x280153},
    {0x40010303, 0x280130, 0x280154}, {0x4001030A, 0x28012C, 0x280150},
    {0x4001030B, 0x28012E, 0x280152}, {0x4001030C, 0x28012D, 0x280151},
    {0x40010201, 0x280132, 0x280157}, {0x1021D, 0x280133, 0x280158},
    {0x40010202, 0x280135, 0x280159}, {0x10212, 0x28013E, 0x28015A},
    {0x10214, 0x28013F, 0x28015B},    {0x1020C, 0x280140, 0x28015C},
    {0x1020B, 0x280141, 0x28015D},    {0x10210, 0x280142, 0x28015E},
    {0x10215, 0x280120, 0x28015F},    {0x40010229, 0x280134, 0x280155},
    {0x40010004, 0x280160, 0x280162}, {0x40010003, 0x280161, 0x280163},
    {0x40010217, 0x280136, 0x28013B}, {0x4001021A, 0x280137, 0x28013A},
    {0x20010218, 0x280138, 0x28013C}, {0x20010219, 0x280139, 0x28013D},
};

// The longest row, 0xFF8004, uses 7 of the 8 slots. Slots beyond a row's pageCount are zero and
// are not read.
constexpr uint32_t kMaxTablePages = 8;

// One row describes a whole run: EntWizard copies mode, class, default name and page list into the
// run's record, and the later steps work from that record.
struct Wizard {
  uint32_t command;
  uint32_t mode;
  uint32_t classId;
  uint32_t name;  // message id of the default name; 0 for an empty one
  uint32_t pageCount;
  uint32_t pages[kMaxTablePages];
};

// Expands to two initializers, pageCount and pages, so the count stays beside the list it counts
// and both must be changed together.
#define KR_BACKUP_PAGES                                                    \
  6, {                                                                     \
    0x40010301, 0x40010303, 0x40010302, 0x40010217, 0x40010304, 0x40010229 \
  }

// Page order is the order the user walks through. For example, 0xFF8004 creates class 0x340 like
// the four rows above it, but inserts page 0x40010201 after the first page, which makes 7 pages
// instead of 6. A new row whose object does not belong in the user's own folder also needs a case
// in LclGetTargetFolder.
constexpr Wizard kWizards[] = {
    {0xFF8000, 0, 0x340, 0x280108, KR_BACKUP_PAGES},
    {0xFF8001, 0, 0x340, 0x280109, KR_BACKUP_PAGES},
    {0xFF8002, 0, 0x340, 0x28010A, KR_BACKUP_PAGES},
    {0xFF8003, 0, 0x340, 0x28010B, KR_BACKUP_PAGES},
    {0xFF8004,
     0,
     0x340,
     0x28010C,
     7,
     {0x40010301, 0x40010201, 0x40010303, 0x40010302, 0x40010217, 0x40010304, 0x40010229}},
    {0xFF8100, 0, 0x342, 0x28010D, 5, {0x40010301, 0x4001030C, 0x40010303, 0x40010302, 0x40010304}},
    {0xFF8101, 0, 0x342, 0x28010E, 5, {0x40010301, 0x40010201, 0x40010303, 0x40010302, 0x40010304}},
    {0xFF8201, 0, 0x341, 0x280110, 5, {0x40010301, 0x40010201, 0x40010303, 0x40010302, 0x40010304}},
    {0xFF8300, 2, 0, 0, 3, {0x40010305, 0x40010306, 0x40010307}},
    {0xFF8320, 1, 0x260, 0x280121, 3, {0x40010301, 0x40010003, 0x40010004}},
    {0xFF8400, 0, 0x350, 0x280111, 4, {0x40010301, 0x40010202, 0x10212, 0x20010218}},
    {0xFF8401, 0, 0x351, 0x280112, 3, {0x40010301, 0x40010202, 0x10214}},
    {0xFF8402, 0, 0x352, 0x280113, 3, {0x40010301, 0x40010202, 0x1020B}},
    {0xFF8404, 0, 0x354, 0x280115, 2, {0x40010301, 0x40010202}},
    {0xFF8405, 0, 0x355, 0x280116, 2, {0x40010301, 0x10210}},
    {0xFF8406, 0, 0x356, 0x280119, 2, {0x40010301, 0x40010202}},
    {0xFF8407, 0, 0x357, 0x28011A, 2, {0x40010301, 0x40010202}},
    {0xFF8408, 0, 0x358, 0x28011B, 2, {0x40010301, 0x40010202}},
    {0xFF8409, 0, 0x359, 0x28011C, 2, {0x40010301, 0x40010202}},
    {0xFF840A, 0, 0x35A, 0x28011F, 3, {0x40010301, 0x40010202, 0x20010219}},
    {0xFF840D, 2, 0, 0, 1, {0x4001030B}},
    {0xFF840E, 0, 0x35F, 0x28011D, 2, {0x40010301, 0x40010202}},
    {0xFF840F, 0, 0x35D, 0x28011E, 3, {0x40010301, 0x10215, 0x4001021A}},
};

#undef KR_BACKUP_PAGES

// The returned pointer refers to the static table, so it stays valid and nobody frees it. Null
// means that the command is no wizard.
const Wizard* LclGetWizardInfo(uint32_t command) {
  for (const Wizard& wizard : kWizards) {
    if (wizard.command == command) return &wizard;
  }
  return nullptr;
}

const Page* LclFindWizardControl(uint32_t pageId) {
  for (const Page& page : kPages) {
    if (page.id == pageId) return &page;
  }
  return nullptr;
}

// Every callback goes through here, so the page position and title in the record are rebuilt
// before each step. In a one-page wizard index 0 sets both firstPage and lastPage to 1. The
// callback's own result is returned, and the caller decides whether it ends the run or only
// refuses a move.
uint32_t LclCallWizard(_tagDTBWIZ& w, uint32_t index, uint32_t step) {
  const Page* page = LclFindWizardControl(w.pageIds[index]);
  if (page == nullptr) return SVC_NOT_FOUND;
  w.currentPage = index;
  w.firstPage = index == 0 ? 1 : 0;
  w.lastPage = index + 1 == w.pageCount ? 1 : 0;
  Txtsnprintf(w.pageTitle, sizeof w.pageTitle, SvcGetMessagePtr(page->title), w.objectName);
  // Only the edit step shows the subject. An object's name is read from the catalog each time, and
  // if that read fails the callback is not called for this step.
  if (step == DTB_WIZARD_STEP_EDIT && w.subjectKind != DTB_WIZARD_SUBJECT_NONE) {
    const char* subject = w.subjectText;
    _tagDTBOBJECT record{};
    if (w.subjectKind == DTB_WIZARD_SUBJECT_OBJECT) {
      const uint32_t status = EntGetObject(w.view, &w.subjectId, 0, &record);
      if (status != SVC_OK) return status;
      subject = record.name;
    }
    // The subject is appended in place, with the size reduced by what the title already takes: a
    // 20-character title leaves the array size minus 20, terminator included.
    const size_t used = std::strlen(w.pageTitle);
    Txtsnprintf(w.pageTitle + used, static_cast<uint32_t>(sizeof w.pageTitle - used), " : %s",
                subject);
  }
  return w.callback(&w, step, w.callbackValue);
}

// Sets up every page not set up yet, in order, stopping after the page `stopId` (0: none).
uint32_t LclInitPages(_tagDTBWIZ& w, uint32_t stopId) {
  for (uint32_t i = 0; i < w.pageCount; ++i) {
    if (w.pageSetUp[i] != 0) continue;
    const uint32_t status = LclCallWizard(w, i, DTB_WIZARD_STEP_SETUP);
    if (status != SVC_OK) return status;
    w.pageSetUp[i] = 1;
    if (stopId != 0 && w.pageIds[i] == stopId) break;
  }
  return SVC_OK;
}

// Releases the set-up pages after the page `afterId`, or all of them for 0.
uint32_t LclDeinitPages(_tagDTBWIZ& w, uint32_t afterId) {
  uint32_t first = 0;
  if (afterId != 0) {
    while (first < w.pageCount && w.pageIds[first] != afterId) ++first;
    // Steps past the named page itself. If the id is not in the list, first ends up beyond
    // pageCount and nothing is released.
    ++first;
  }
  for (uint32_t i = first; i < w.pageCount; ++i) {
    if (w.pageSetUp[i] == 0) continue;
    const uint32_t status = LclCallWizard(w, i, DTB_WIZARD_STEP_RELEASE);
    if (status != SVC_OK) return status;
    // Clearing the mark lets LclInitPages set the page up again, for instance for a renamed
    // object.
    w.pageSetUp[i] = 0;
  }
  return SVC_OK;
}

// Runs the four edit steps on w.currentPage, and the first failure skips the rest. LclRun
// afterwards reads w.navigation to learn where the user wants to go.
uint32_t LclEditPage(_tagDTBWIZ& w) {
  for (const uint32_t step : {DTB_WIZARD_STEP_EDIT_BEGIN, DTB_WIZARD_STEP_EDIT_PREPARE,
                              DTB_WIZARD_STEP_EDIT, DTB_WIZARD_STEP_EDIT_DONE}) {
    const uint32_t status = LclCallWizard(w, w.currentPage, step);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The folder the object goes into and whether an object of its name may be replaced.
uint32_t LclGetTargetFolder(const _tagDTBWIZ& w, SVC_GUID* folder, bool* replaceable) {
  if (w.classId != kVirtualLoaderClass) {
    *folder = EntGetFixedObjectIdEx(kFixedUserHome);
    *replaceable = true;
    return SVC_OK;
  }
  *replaceable = false;
  // A virtual loader goes under the first child of this node's object that has class
  // kDevicesClass. The same record serves as position and result of the walk. Running out of
  // children and a failed read both come back as SVC_NOT_FOUND.
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(w.view, &w.nodeObjectId, 0, &child);
  while (status == SVC_OK && child.classId != kDevicesClass) {
    status = EntGetNextChildObject(w.view, 0, &child);
  }
  if (status != SVC_OK) return SVC_NOT_FOUND;
  *folder = child.objectId;
  return SVC_OK;
}

// Does nothing when the run already holds an object, so passing the name page again with an
// unchanged name keeps the object and its settings. SVC_STOP_REQUESTED tells LclRun to edit the
// name again, while other failures end the wizard.
uint32_t LclCreateObject(_tagDTBWIZ& w, uint32_t index) {
  if (EntCheckObjectId(&w.objectId) == 0) return SVC_OK;
  SVC_GUID folder{};
  bool replaceable = false;
  uint32_t status = LclGetTargetFolder(w, &folder, &replaceable);
  if (status != SVC_OK) return status;
  // Must precede the copy below, which takes the name's full length plus its terminator and does
  // no bounds check of its own.
  SvcTruncate(kNameBytes + 1, w.objectName);
  _tagDTBOBJECT record{};
  record.classId = w.classId;
  std::memcpy(record.name, w.objectName, std::strlen(w.objectName) + 1);
  SVC_GUID created{};
  status = EntAddObject(w.view, &folder, kAddOptions, &record, &created);
  // On this status `created` is used as the id of the object already holding the name, and it is
  // what gets deleted below once the callback agrees. A callback that answers SVC_STOP_REQUESTED
  // to the replace step sends the user back to the name page.
  if (status == SVC_ALREADY_PRESENT) {
    if (!replaceable) {
      LclCallWizard(w, index, DTB_WIZARD_STEP_NAME_TAKEN);
      return SVC_STOP_REQUESTED;
    }
    status = LclCallWizard(w, index, DTB_WIZARD_STEP_REPLACE);
    if (status != SVC_OK) return status;
    status = EntDeleteObject(w.view, &created, 0);
    if (status != SVC_OK) return status;
    status = EntAddObject(w.view, &folder, kAddOptions, &record, &created);
  }
  if (status != SVC_OK) return status;
  // Stored before the property is written, so that if the write fails EntWizard still finds the
  // object and deletes it.
  w.objectId = created;
  status = EntPutProperty(w.view, &created, kCommandProperty, sizeof w.commandId, 0, &w.commandId);
  if (status != SVC_OK) return status;
  // Remembered so that LclRun can detect a later rename. The copy covers the whole array, so
  // objectName must be at least as large as createdName.
  std::memcpy(w.createdName, w.objectName, sizeof w.createdName);
  return SVC_OK;
}

// Without a valid id there is nothing to do, which makes the call harmless before the first
// creation. The id is invalidated even if the deletion fails, so it is not tried a second time.
uint32_t LclRemoveObject(_tagDTBWIZ& w) {
  if (EntCheckObjectId(&w.objectId) != 0) return SVC_OK;
  const uint32_t status = EntDeleteObject(w.view, &w.objectId, kRemoveOptions);
  EntInvalidateObjectId(&w.objectId);
  w.createdName[0] = '\0';
  return status;
}

// Selects this node in the new backup job. It is best effort: the job is saved only if the
// selection succeeded, it is closed either way, and no failure reaches the caller.
void LclSelectLocalMachine(_tagDTBWIZ& w) {
  SVC_HANDLE job = 0;
  if (EntOpenObject(w.view, &w.objectId, &job) != SVC_OK) return;
  if (EntSelectObject(job, &w.nodeObjectId, kSelectAll) == SVC_OK) {
    static_cast<void>(EntSaveObject(job));
  }
  static_cast<void>(EntCloseObject(w.view, job));
}

// Here extraNumber is a byte count and extraPointer the data. The network object is read first, so
// if it is missing the job is not even opened. A filter failure skips both the selection and the
// save.
void LclUpdateVerifyMediaJob(_tagDTBWIZ& w) {
  const SVC_GUID network = EntGetFixedObjectIdEx(kFixedNetwork);
  _tagDTBOBJECT folder{};
  if (EntGetObject(w.view, &network, 0, &folder) != SVC_OK) return;
  SVC_HANDLE job = 0;
  if (EntOpenObject(w.view, &w.objectId, &job) != SVC_OK) return;
  uint32_t status = SVC_OK;
  if (w.extraNumber != 0) {
    DTBFILTER filter{};
    status = EntGetViewFilter(job, &filter);
    if (status == SVC_OK) {
      // The caller's data is the media part of the filter; more than fits is not copied.
      auto* bytes = reinterpret_cast<uint8_t*>(&filter);
      // Unsigned arithmetic: DTB_FILTER_BYTES must not be smaller than the offset, or the room
      // would wrap to a huge value.
      const uint32_t room = DTB_FILTER_BYTES - kFilterMediaOffset;
      const uint32_t count = w.extraNumber < room ? w.extraNumber : room;
      if (w.extraPointer != nullptr) std::memcpy(bytes + kFilterMediaOffset, w.extraPointer, count);
      status = EntSetViewFilter(job, &filter);
    }
  }
  if (status == SVC_OK && EntSelectObject(job, &network, kSelectAll) == SVC_OK) {
    static_cast<void>(EntSaveObject(job));
  }
  static_cast<void>(EntCloseObject(w.view, job));
}

void LclCreateVLD(_tagDTBWIZ& w) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  static_cast<void>(EntControlObject(w.view, &w.objectId, kAddVirtualLoader, variants));
}

// Matches single commands, not classes: 0xFF8000 gets the local machine selected, while 0xFF8001
// to 0xFF8004 create the same class 0x340 and get no finishing step.
void LclFinish(_tagDTBWIZ& w) {
  switch (w.commandId) {
    case kBackupJob:
      LclSelectLocalMachine(w);
      break;
    case kVerifyMediaJob:
      LclUpdateVerifyMediaJob(w);
      break;
    case kVirtualLoader:
      LclCreateVLD(w);
      break;
    default:
      break;
  }
}

// Walks the pages until the user finishes or leaves, or a step fails. Pages after the name page
// are set up only once the object exists. It does not clean up on failure; EntWizard does that for
// every exit.
uint32_t LclRun(_tagDTBWIZ& w) {
  uint32_t status = LclInitPages(w, DTB_WIZARD_NAME_PAGE);
  if (status == SVC_OK) status = LclCallWizard(w, 0, DTB_WIZARD_STEP_START);
  if (status != SVC_OK) return status;
  // For this command extraNumber 1 means that extraPointer holds one object id. Only an object of
  // class kMediaClass becomes the subject, whose name then appears in the edit title; otherwise
  // the wizard carries on without it.
  if (w.commandId == kMediaInfo && w.extraNumber == 1 && w.extraPointer != nullptr) {
    const auto* subject = static_cast<const SVC_GUID*>(w.extraPointer);
    _tagDTBOBJECT record{};
    if (EntGetObject(w.view, subject, 0, &record) == SVC_OK && record.classId == kMediaClass) {
      w.subjectKind = DTB_WIZARD_SUBJECT_OBJECT;
      w.subjectId = *subject;
    }
  }
  uint32_t index = 0;
  for (;;) {
    // Set again in each round because page setup and release also go through LclCallWizard and
    // leave currentPage on the last page they touched. The local index is the real position.
    w.currentPage = index;
    status = LclEditPage(w);
    if (status != SVC_OK) return status;
    if (w.pageIds[index] == DTB_WIZARD_NAME_PAGE && w.navigation != DTB_WIZARD_GO_BACK) {
      // A changed name means a new object, so the later pages are released before the old one is
      // deleted. On the first pass createdName is still empty and no object exists, so typing
      // "Daily" releases and deletes nothing and goes straight to creation.
      if (std::strcmp(w.objectName, w.createdName) != 0) {
        status = LclDeinitPages(w, DTB_WIZARD_NAME_PAGE);
        if (status == SVC_OK) status = LclRemoveObject(w);
        if (status != SVC_OK) return status;
      }
      status = LclCreateObject(w, index);
      if (status == SVC_STOP_REQUESTED) continue;  // the name is taken: edit it again
      if (status == SVC_OK) status = LclInitPages(w, 0);
      if (status != SVC_OK) return status;
    }
    if (w.navigation == DTB_WIZARD_GO_NEXT) {
      // Finishing on the last page sends no next step. With 3 pages this happens at index 2, as 2
      // + 1 equals 3.
      if (index + 1 == w.pageCount) return SVC_OK;
      // A callback that refuses the move keeps the index, so the same page is edited again. The
      // same happens when navigation holds neither of the two directions.
      if (LclCallWizard(w, index, DTB_WIZARD_STEP_NEXT) == SVC_OK) ++index;
    } else if (w.navigation == DTB_WIZARD_GO_BACK) {
      // Going back from the first page counts as cancelling, and EntWizard then deletes an object
      // created earlier in the run.
      if (index == 0) return SVC_STOP_REQUESTED;
      if (LclCallWizard(w, index, DTB_WIZARD_STEP_BACK) == SVC_OK) --index;
    }
  }
}

}  // namespace

uint32_t EntIsCommandWizardLike(uint32_t commandId) {
  return LclGetWizardInfo(commandId) != nullptr ? 1 : 0;
}

// Runs a whole wizard synchronously through the callback. *resultId is written only on success,
// and receives an invalidated id if the run created no object.
uint32_t EntWizard(SVC_HANDLE view, uint32_t commandId, uint32_t extraNumber, void* extraPointer,
                   DTB_WIZARD_CALLBACK callback, void* callbackValue, SVC_GUID* resultId) {
  if (callback == nullptr || resultId == nullptr) return SVC_BAD_ARGUMENT;
  const Wizard* info = LclGetWizardInfo(commandId);
  if (info == nullptr) return SVC_NOT_HANDLED;
  // The record is large for a stack (the pages' data area): it lives on the heap for the run.
  std::unique_ptr<_tagDTBWIZ> w(new (std::nothrow) _tagDTBWIZ{});
  if (w == nullptr) return SVC_NO_MEMORY;
  w->commandId = commandId;
  w->view = view;
  w->callback = callback;
  w->callbackValue = callbackValue;
  w->extraNumber = extraNumber;
  w->extraPointer = extraPointer;
  // An invalid id is how LclCreateObject and LclRemoveObject recognise that the run has no object
  // yet.
  EntInvalidateObjectId(&w->objectId);
  EntInvalidateObjectId(&w->subjectId);
  uint32_t status = SvcGetNodeObjectId(&w->nodeObjectId);
  // Failing to learn this node's id does not stop the wizard, since most steps do not need it.
  if (status != SVC_OK) EntInvalidateObjectId(&w->nodeObjectId);
  w->classId = info->classId;
  w->mode = info->mode;
  if (info->name != 0) Utf8ncpy(w->objectName, SvcGetMessagePtr(info->name), sizeof w->objectName);
  if (commandId == kRecoveryDisc) {
    // Returning directly is enough here and in the page loop below, because no page has been set
    // up and no object created yet.
    status = SvcGetPathName(PATH_MAP_TEMP, kImageFile, sizeof w->imagePath, w->imagePath);
    w->imageWord = 0;
    if (status != SVC_OK) return status;
  }
  w->pageCount = info->pageCount;
  for (uint32_t i = 0; i < info->pageCount; ++i) {
    const Page* page = LclFindWizardControl(info->pages[i]);
    if (page == nullptr) return SVC_NOT_FOUND;
    w->pageIds[i] = page->id;
    w->pageDescriptions[i] = page->description;
  }
  status = LclRun(*w);
  // Release whatever was set up; a failure here leaves the result as it was.
  static_cast<void>(LclDeinitPages(*w, 0));
  if (status != SVC_OK) {
    // Comes after the pages are released, so their release step still runs while the object
    // exists. The caller gets the original failure, not the outcome of this deletion.
    static_cast<void>(LclRemoveObject(*w));
    return status;
  }
  *resultId = w->objectId;
  // Runs last, on an object that already counts as created, so a failure in here does not change
  // the result.
  LclFinish(*w);
  return SVC_OK;
}
