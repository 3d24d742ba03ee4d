// The job-of-jobs page: the option word (how the member jobs run and what a failure does), the
// log level and the ordered member list, which is the order the job runs its jobs in. The member
// list goes back first; only when it was written do the option word and the log options follow.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kPageId = 0x24010205;  // also the member set's property
constexpr uint32_t kOptionProperty = 0x10207;
constexpr uint32_t kLogProperty = 0x10203;
constexpr uint32_t kLogBytes = sizeof(CadLogOptions);
constexpr uint32_t kMembersLength = 4000;
static_assert(sizeof(_tagDTBPRP_SET) >= kMembersLength);
constexpr uint32_t kKeys = 0x2A0032;  // in a wizard as well
constexpr uint32_t kBrowseKind = 135;
constexpr uint32_t kJobsRoot = 1;  // the fixed object the browse starts from

enum : uint32_t {
  kLogField = 1,
  kExecModeField = 2,
  kFailureField = 3,
  kMemberField = 256,
  kExecModeBit = 0x1,
  kFailureBit = 0x2,
};

// The job classes that may run inside a job of jobs: no sort jobs, copy jobs or jobs of jobs.
constexpr uint32_t kMemberClasses[] = {0x340, 0x342, 0x341, 0x350, 0x351, 0x352, 0x354,
                                       0x355, 0x356, 0x357, 0x358, 0x359, 0x35A};
static_assert(sizeof kMemberClasses / sizeof kMemberClasses[0] <= CAD_SET_CLASSES);

constexpr CadMenuOption kExecModes[] = {{0xB00F9, 1}, {0xB00FA, 0}};
constexpr CadMenuOption kFailures[] = {{0xB00FC, 2}, {0xB00FD, 0}};

enum MenuSlot : uint32_t { kLogMenu, kExecModeMenu, kFailureMenu, kMenus };

struct JobOfJobsPage {
  UsrForm usr;
  uint32_t options;
  uint8_t optionRecord[4];
  uint8_t logRecord[kLogBytes];
  CadLogOptions log;
  CadObjSet members;
  SVC_HANDLE menus[kMenus];
};

void ReleasePage(JobOfJobsPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  delete page;
}

uint32_t AddMasked(SVC_HANDLE form, uint32_t field, SVC_HANDLE menu, int32_t row, uint32_t mask,
                   uint32_t* value, uint32_t status) {
  if (status == SVC_OK) status = WinAddMenuToForm(form, field, menu, 0, row, 25, value);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, field, mask);
  return status;
}

uint32_t PrvUsrAllocateProp_JoJ_Options(JobOfJobsPage* page) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(0xB00FE), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB801A);
  if (status == SVC_OK) status = PrvUsrAllocateLogOptions(&page->menus[kLogMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB00F8, 0xB8018, kExecModes, &page->menus[kExecModeMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB00FB, 0xB8019, kFailures, &page->menus[kFailureMenu]);
  status =
      AddMasked(form, kLogField, page->menus[kLogMenu], 1, CAD_LOG_LEVEL, &page->log.flags, status);
  status = PrvFieldPrompt(form, kLogField, 1, 1, 0xB00FF, status);
  status = AddMasked(form, kExecModeField, page->menus[kExecModeMenu], 3, kExecModeBit,
                     &page->options, status);
  status = PrvFieldPrompt(form, kExecModeField, 3, 1, 0xB0100, status);
  status = AddMasked(form, kFailureField, page->menus[kFailureMenu], 4, kFailureBit, &page->options,
                     status);
  status = PrvFieldPrompt(form, kFailureField, 4, 1, 0xB0101, status);
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

void DescribeMembers(JobOfJobsPage* page, SVC_HANDLE view, const SVC_GUID* object) {
  CadObjSet& set = page->members;
  set.context = view;
  set.browseView = view;
  set.viewKind = kBrowseKind;
  set.owner = *object;
  set.propertyId = kPageId;
  set.length = kMembersLength;
  set.form = page->usr.form;
  set.fieldId = kMemberField;
  set.listRow = 8;
  set.listColumn = 5;
  set.listRows = STD_PROP_ROWS - 9;
  set.listColumns = STD_PROP_COLUMNS - 10;
  set.prompt = SvcGetMessagePtr(0xB0030);
  set.promptRow = 7;
  set.promptColumn = 2;
  set.chooserTitle = SvcGetMessagePtr(0xB002F);
  set.browse = 1;
  std::memcpy(set.classes, kMemberClasses, sizeof kMemberClasses);
  set.container = EntGetFixedObjectIdEx(kJobsRoot);
}

uint32_t PrvCreatePage_JobOfJobs(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                 void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) JobOfJobsPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  // A short reply leaves the rest of a record zero.
  uint32_t status = EntGetProperty(view, object, kOptionProperty, sizeof page->optionRecord, 0,
                                   page->optionRecord);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  if (status != SVC_OK) {
    delete page;
    return status;
  }
  page->options = bytes::GetU32(page->optionRecord);
  PrvDecodeLogOptions(page->logRecord, &page->log);
  status = PrvUsrAllocateProp_JoJ_Options(page);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK) {
    DescribeMembers(page, view, object);
    status = PrvInitObjSetField(&page->members);
  }
  if (status != SVC_OK) {
    ReleasePage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_JobOfJobs(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                  void* made) {
  auto* page = static_cast<JobOfJobsPage*>(made);
  uint32_t status = PrvDeinitObjSetField(&page->members, save);
  if (status == SVC_OK && save != 0) {
    bytes::PutU32(page->optionRecord, page->options);
    status = EntPutProperty(view, object, kOptionProperty, sizeof page->optionRecord, 0,
                            page->optionRecord);
  }
  if (status == SVC_OK && save != 0) {
    PrvEncodeLogOptions(page->log, page->logRecord);
    status = EntPutProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  }
  ReleasePage(page);
  return status;
}

}  // namespace

const CadPageModule* PrvJobOfJobsPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kPageId, PrvCreatePage_JobOfJobs, PrvDestroyPage_JobOfJobs},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
