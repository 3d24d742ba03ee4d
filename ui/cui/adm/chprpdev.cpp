// The device and media pages: a medium's media control (vaulting), a job's device options with
// its automatic formatting, element selection and reservation, stream control and the optical
// driver's buffer size. Each record is read into a buffer of its documented length, decoded
// field by field and written back whole; texts are shown from copies and go back only when the
// user changed them.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "chview.h"
#include "cui/date.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kDeviceKeys = 0x2A0033;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
// The callbacks return this status when the form does not yield its page.
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kAnyClass = 0xFFFFFFFFu;

enum : uint32_t {
  kMediaControlProperty = 0x10111,
  kDeviceOptionsProperty = 0x1021D,
  kElementSelectPage = 0x40010202,
  kReservationProperty = 0x20010A08,
  kStreamControlProperty = 0x20010402,
  kStreamSetProperty = 0x22010401,
  kOpticalProperty = 0x80F0251,
};

enum : uint32_t {
  kBackupJob = 0x340,
  kRestoreJob = 0x341,
  kVerifyJob = 0x342,
};

// The page's form with its title, help and key line, allocated as every page here is.
uint32_t AllocatePageForm(uint32_t title, uint32_t help, uint32_t keys, void* control,
                          SVC_HANDLE* form) {
  // On failure a form already allocated stays in *form and is released by the page's own routine.
  // A help id of 0 means none and skips that step, as the reservation page does.
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(title), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                                    STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, form);
  if (status == SVC_OK) status = WinSetFormControl(*form, control);
  if (status == SVC_OK && help != 0) status = WinSetFormContextHelp(*form, help);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(*form, SvcGetMessagePtr(keys));
  return status;
}

template <typename Page>
Page* PageOf(SVC_HANDLE form) {
  // The cast cannot check the type: Page must be the type whose pointer was passed to
  // WinSetFormControl for this very form.
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<Page*>(control);
}

void ReleaseMenus(SVC_HANDLE* menus, size_t count) {
  // Each handle is zeroed once it is released, so a second call over the same array releases
  // nothing twice.
  for (size_t at = 0; at < count; ++at) {
    if (menus[at] != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menus[at]));
    menus[at] = 0;
  }
}

// A page's form, then the menus its fields showed, then the page.
template <typename Page>
void ReleasePage(Page* page, SVC_HANDLE* menus, size_t count) {
  // The form has to go while its menus still exist. The menu array usually lies inside the page,
  // which is why the page is deleted last.
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  ReleaseMenus(menus, count);
  delete page;
}

// ---- Media control: the medium's texts, number and vaulting with its two times. ----

enum : uint32_t {
  // The parts join without gaps: the first text fills 0x000 to 0x1F3, the two times follow at
  // 0x1F4 and 0x1F8, and the second text runs from 0x1FC to 0x3EF, just before the flags. What
  // lies past the number at 0x3F4 has no field and goes back as read.
  kMediaBytes = 2880,
  kFirstTextAt = 0x000,
  kVaultTimeAt = 0x1F4,
  kReturnTimeAt = 0x1F8,
  kSecondTextAt = 0x1FC,
  kMediaFlagsAt = 0x3F0,
  kNumberAt = 0x3F4,
  kMediaTextBytes = 500,
  kVaulted = 0x8,
  kVaultSeconds = 2678400,  // 31 days
};

// The vault menu edits vault, while flags keeps the state last applied. Keeping the two apart is
// what lets LclApplyVault see that vaulting was just turned on.
struct MediaControlPage {
  UsrForm usr;
  uint8_t record[kMediaBytes];
  uint32_t vault;
  SVC_HANDLE vaultMenu;
  uint32_t flags, number, vaultTime, returnTime;
  CadRecordText<kMediaTextBytes> first, second;
};

void ShowVaultFields(MediaControlPage* page) {
  // Field 4 is the second text and fields 5 to 8 are the two times, each as time and date. They
  // are shown only while the medium is vaulted.
  const bool shown = (page->flags & kVaulted) != 0;
  for (uint32_t field = 4; field <= 8; ++field)
    SUP_IGNORE_STATUS(shown ? WinShowField(page->usr.form, field)
                            : WinHideField(page->usr.form, field));
}

// Vaulting a medium that was not vaulted stamps both times; leaving vaulting as it was, or
// turning it off, keeps them.
void LclApplyVault(MediaControlPage* page) {
  // The stamp needs the menu's bit set and the applied bit still clear. Leaving the field a second
  // time finds both set and keeps times the user has edited since.
  if ((page->vault & kVaulted) != 0 && (page->flags & kVaulted) == 0) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTime(&now));
    page->vaultTime = now;
    // The return time lies 31 * 86,400 = 2,678,400 seconds after the vault time.
    page->returnTime = now + kVaultSeconds;
    for (uint32_t field = 5; field <= 8; ++field)
      SUP_IGNORE_STATUS(WinRefreshField(page->usr.form, field));
  }
  // Only the vault bit moves into the flags: 0x5 with vaulting chosen becomes 0xD, and turning it
  // off gives 0x5 again. This must come after the comparison above, which needs the old flags.
  page->flags = (page->flags & ~uint32_t{kVaulted}) | (page->vault & kVaulted);
  ShowVaultFields(page);
}

uint32_t PrvMediaVaultCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  auto* page = PageOf<MediaControlPage>(form);
  if (page == nullptr) return kNoLink;
  // At the start the menu's value is taken from the flags, so the two agree and opening the page
  // never stamps the times.
  if (event == kEventFormStart) page->vault = page->flags & kVaulted;
  LclApplyVault(page);
  return SVC_OK;
}

constexpr CadMenuOption kVaultOptions[] = {{0xB0103, 0}, {0xB0104, kVaulted}};

uint32_t PrvUsrAllocateProp_MediaControl(MediaControlPage* page) {
  uint32_t status = AllocatePageForm(0xB0108, 0xB801D, kKeys, page, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  const struct {
    uint32_t field;
    int32_t row;
    char* text;
    uint32_t prompt;
  } texts[] = {{1, 1, page->first.text, 0xB0109}, {4, 7, page->second.text, 0xB010C}};
  // The loop adds the two texts, and the number and vault fields are added within its first pass.
  // The ids thus go onto the form in the order 1, 2, 3, 4.
  for (const auto& text : texts) {
    if (status == SVC_OK)
      status = WinAddStringToForm(form, text.field, 0, text.row, 30, kMediaTextBytes, text.text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, text.field, 45);
    status = PrvFieldPrompt(form, text.field, text.row, 1, text.prompt, status);
    if (text.field == 1) {
      if (status == SVC_OK) status = WinAddNumberToForm(form, 2, 0, 3, 30, 4, &page->number);
      status = PrvFieldPrompt(form, 2, 3, 1, 0xB010A, status);
      if (status == SVC_OK)
        status = PrvAllocateOptionMenu(0xB0102, 0xB801B, kVaultOptions, &page->vaultMenu);
      if (status == SVC_OK)
        status = WinAddMenuToForm(form, 3, page->vaultMenu, 0, 6, 30, &page->vault);
      if (status == SVC_OK) status = WinSetMenuBitmask(form, 3, kVaulted);
      if (status == SVC_OK) status = WinSetFieldCallback(form, 3, PrvMediaVaultCallback);
      status = PrvFieldPrompt(form, 3, 6, 1, 0xB010B, status);
    }
  }
  // Two fields share each value: 5 shows the time and 6 the date of vaultTime, and 7 and 8 do the
  // same for returnTime. An edit in one leaves the other reading the same number.
  const struct {
    uint32_t field;
    bool date;
    uint32_t* value;
    uint32_t prompt;
  } times[] = {{5, false, &page->vaultTime, 0xB010D},
               {6, true, &page->vaultTime, 0xB010E},
               {7, false, &page->returnTime, 0xB010F},
               {8, true, &page->returnTime, 0xB0110}};
  for (const auto& time : times) {
    // Fields 5 to 8 land on rows 8 to 11, directly below the second text on row 7.
    const auto row = static_cast<int32_t>(time.field + 3);
    if (status == SVC_OK)
      status = time.date ? WinAddDateToForm(form, time.field, 0, row, 30, 15, time.value)
                         : WinAddTimeToForm(form, time.field, 0, row, 30, 15, time.value);
    status = PrvFieldPrompt(form, time.field, row, 1, time.prompt, status);
  }
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

void PrvUsrReleaseProp_MediaControl(MediaControlPage* page) {
  ReleasePage(page, &page->vaultMenu, 1);
}

uint32_t PrvCreatePage_MediaControl(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                    void** made) {
  *made = nullptr;
  // The page starts zeroed, so its release can tell which handles were made.
  auto* page = new (std::nothrow) MediaControlPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = PrvUsrAllocateProp_MediaControl(page);
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kMediaControlProperty, kMediaBytes, 0, page->record);
  if (status != SVC_OK) {
    PrvUsrReleaseProp_MediaControl(page);
    return status;
  }
  // The form already points at these members, so they are filled in place. The fields of vaulting
  // can be shown or hidden only now that the flags are known.
  page->first.Load(page->record, kFirstTextAt);
  page->second.Load(page->record, kSecondTextAt);
  page->flags = bytes::GetU32(page->record + kMediaFlagsAt);
  page->number = bytes::GetU32(page->record + kNumberAt);
  page->vaultTime = bytes::GetU32(page->record + kVaultTimeAt);
  page->returnTime = bytes::GetU32(page->record + kReturnTimeAt);
  page->vault = page->flags & kVaulted;
  ShowVaultFields(page);
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_MediaControl(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                     void* made) {
  auto* page = static_cast<MediaControlPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    // Texts and numbers are put into the record that was read, and the whole 2880 bytes go back.
    // Bytes without a field keep their stored content this way.
    page->first.Store(page->record, kFirstTextAt);
    page->second.Store(page->record, kSecondTextAt);
    bytes::PutU32(page->record + kMediaFlagsAt, page->flags);
    bytes::PutU32(page->record + kNumberAt, page->number);
    bytes::PutU32(page->record + kVaultTimeAt, page->vaultTime);
    bytes::PutU32(page->record + kReturnTimeAt, page->returnTime);
    status = EntPutProperty(view, object, kMediaControlProperty, kMediaBytes, 0, page->record);
  }
  // The page is freed on a failed save as well; the caller gets just the status.
  PrvUsrReleaseProp_MediaControl(page);
  return status;
}

// ---- Device options: devices and media a job may use, five device kinds, auto-format. ----

enum : uint32_t {
  // The format text starts at 0x014 and takes 256 bytes, which ends it at 0x114, where the 64
  // bytes of the password begin.
  kDeviceBytes = 992,
  kAutoFormatTextAt = 0x014,
  kAutoFormatTextBytes = 256,
  kAutoFormatPasswordAt = 0x114,
  kAutoFormatPasswordBytes = 64,
  kAutoFormatMode = 0x3,
  kDeviceListField = 1,
  kMediaListField = 7,
  kAutoFormatField = 8,
  kYesNoFields = 5,
  kParentField = 2,
  kWizardNarrowing = 20,
};

struct DeviceOptionField {
  uint32_t field;
  int32_t row;
  uint32_t mask;
  uint32_t prompt;
};
// Each mask is one bit of the same options word. The masks do not rise with the ids: field 5 has
// 0x1000 and field 6 has 0x800.
constexpr DeviceOptionField kDeviceOptionFields[kYesNoFields] = {{2, 2, 0x100, 0xB0168},
                                                                 {3, 3, 0x200, 0xB0169},
                                                                 {4, 4, 0x400, 0xB016A},
                                                                 {5, 5, 0x1000, 0xB016B},
                                                                 {6, 6, 0x800, 0xB016C}};

// The record is kept beside the decoded options because a save encodes into it. Text and password
// are separate copies that the auto-format form edits.
struct DevicePage {
  UsrForm usr;
  uint8_t record[kDeviceBytes];
  SVC_HANDLE view;
  WinItemData deviceList, mediaList;
  SVC_HANDLE menus[kYesNoFields];
  _tagDTBPRP_DEV_OPTIONS options;
  CadRecordText<kAutoFormatTextBytes> text;
  CadRecordText<kAutoFormatPasswordBytes> password;
};

// The auto-format sub-form's record: it edits the page's options in place.
struct AutoFormatForm {
  // This record sits on the stack of PrvAutoFormatFieldCallback and is the sub-form's control, so
  // the sub-form must be released before that function returns.
  SVC_HANDLE form;
  DevicePage* page;
  SVC_HANDLE modeMenu;
};

uint32_t LclParentFolderDisplayPath(AutoFormatForm* sub) {
  // The parent folder's id is held in the options' jobId, and its path is shown as the link's
  // text.
  return PrvShowFolderPath(sub->form, kParentField, sub->page->options.jobId,
                           STD_PROP_COLUMNS - 15);
}

uint32_t LclAutoFormatParentCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                     SVC_VARIANT*) {
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  auto* sub = PageOf<AutoFormatForm>(form);
  if (sub == nullptr) return kNoLink;
  return PrvChooseFolder(form, field, &sub->page->options.jobId, STD_PROP_COLUMNS - 15);
}

void PrvUsrReleaseAutoFormatOptions(AutoFormatForm* sub) {
  // The page is only borrowed and is not released here. Zero handles are skipped, so this also
  // serves after a failed allocation.
  if (sub->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(sub->form));
  ReleaseMenus(&sub->modeMenu, 1);
}

uint32_t PrvUsrAllocateAutoFormatOptions(AutoFormatForm* sub) {
  DevicePage* page = sub->page;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(0xB0161), CAD_STYLE_PAGE, -1, -1, 9, 70, 9, 70, &sub->form);
  const SVC_HANDLE form = sub->form;
  if (status == SVC_OK) status = WinSetFormControl(form, sub);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB802A);
  if (status == SVC_OK) status = PrvUsrAllocateAutoFormatMode(&sub->modeMenu);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, 1, sub->modeMenu, 0, 1, 25, &page->options.options);
  // The mode shares its word with the yes/no fields of the main page. The mask 0x3 limits this
  // menu to the two lowest bits, clear of 0x100 to 0x1000.
  if (status == SVC_OK) status = WinSetMenuBitmask(form, 1, kAutoFormatMode);
  status = PrvFieldPrompt(form, 1, 1, 1, 0xB0162, status);
  if (status == SVC_OK) status = WinAddLinkToForm(form, kParentField, 0, 3, 25, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kParentField, 32);
  status = PrvFieldPrompt(form, kParentField, 3, 1, 0xB0163, status);
  if (status == SVC_OK)
    status = WinAddStringToForm(form, 3, 0, 5, 25, kAutoFormatTextBytes, page->text.text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 3, 32);
  status = PrvFieldPrompt(form, 3, 5, 1, 0xB0164, status);
  // The password field is masked and asks for the entry to be verified.
  if (status == SVC_OK)
    status = WinAddStringToForm(form, 4, WIN_STRING_ENCODED_MASKED | WIN_STRING_VERIFY, 7, 25,
                                kAutoFormatPasswordBytes, page->password.text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 4, 32);
  status = PrvFieldPrompt(form, 4, 7, 1, 0xB0165, status);
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

uint32_t PrvAutoFormatFieldCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                    SVC_VARIANT* variants) {
  if (event == kEventFormStart) {
    SUP_IGNORE_STATUS(WinSetLinkText(form, field, SvcGetMessagePtr(0xB0066)));
    return SVC_OK;
  }
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  // The key is a reference into the caller's variant, so what is written to it here is what the
  // form goes on with.
  uint32_t& key = variants->value.u32;
  // Movement keys pass through, or the user could not leave the field without opening the
  // sub-form. Any other key opens it.
  if (PrvIsMovementKey(key)) return SVC_OK;
  // The key is used up before anything can fail, so no path below hands it on to the field.
  key = 0;
  auto* page = PageOf<DevicePage>(form);
  if (page == nullptr) return kNoLink;
  AutoFormatForm sub{};
  sub.page = page;
  uint32_t status = PrvUsrAllocateAutoFormatOptions(&sub);
  if (status == SVC_OK)
    status = WinSetFieldCallback(sub.form, kParentField, LclAutoFormatParentCallback);
  if (status != SVC_OK) {
    PrvUsrReleaseAutoFormatOptions(&sub);
    return status;
  }
  // The link was added with an empty text; the folder's path is put in before the user sees the
  // form. A folder without a path to show does not stop the edit.
  SUP_IGNORE_STATUS(LclParentFolderDisplayPath(&sub));
  status = WinEditForm(sub.form);
  PrvUsrReleaseAutoFormatOptions(&sub);
  SUP_IGNORE_STATUS(WinRefreshField(form, field));
  // An accepted sub-form acts like Down and moves the cursor on. After another status the key
  // stays 0.
  if (status == SVC_OK) key = WIN_KEY_DOWN;
  return status;
}

uint32_t PrvUsrAllocateProp_DEV_Options(DevicePage* page) {
  uint32_t status = AllocatePageForm(0xB0166, 0xB802B, kDeviceKeys, page, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  const struct {
    uint32_t field;
    int32_t row;
    WinItemData* storage;
    uint32_t header;
    WinCallback callback;
  } lists[] = {{kDeviceListField, 2, &page->deviceList, 0xB0167, PrvDeviceListCallback},
               {kMediaListField, 10, &page->mediaList, 0xB016D, PrvMediaListCallback}};
  for (const auto& list : lists) {
    if (status == SVC_OK)
      status = WinAddListToForm(form, list.field, WIN_LIST_SINGLE_FRAME, list.row, 2, 5, 30,
                                list.storage);
    if (status == SVC_OK) status = WinSetListText(form, list.field, SvcGetMessagePtr(list.header));
    if (status == SVC_OK) status = WinSetFieldCallback(form, list.field, list.callback);
    // The yes/no fields are added in the pass of the device list. The order on the form is then 1,
    // 2 to 6, 7, matching the ids, with the auto-format link as 8 after the loop.
    if (list.field != kDeviceListField) continue;
    for (uint32_t at = 0; at < kYesNoFields; ++at) {
      const DeviceOptionField& option = kDeviceOptionFields[at];
      if (status == SVC_OK)
        status = WinAddYesNoMenuToForm(form, option.field, &page->menus[at], 0, option.row, 35,
                                       &page->options.options);
      if (status == SVC_OK) status = WinSetMenuBitmask(form, option.field, option.mask);
      status = PrvFieldPrompt(form, option.field, option.row, 40, option.prompt, status);
    }
  }
  if (status == SVC_OK) status = WinAddLinkToForm(form, kAutoFormatField, 0, 11, 50, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kAutoFormatField, 20);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kAutoFormatField, PrvAutoFormatFieldCallback);
  status = PrvFieldPrompt(form, kAutoFormatField, 10, 35, 0xB016E, status);
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

void PrvUsrReleaseProp_DEV_Options(DevicePage* page) {
  // This does not use ReleasePage because the memory has to be wiped between the release of the
  // menus and the delete. The wipe also clears the handles, so it must come after both releases.
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  ReleaseMenus(page->menus, kYesNoFields);
  // The record and the form's copy hold the auto-format password.
  explicit_bzero(page, sizeof *page);
  delete page;
}

// The lists by the job's class: a backup job chooses its media, restore and verify jobs none.
uint32_t LclUpdateControls(const SVC_GUID* object, DevicePage* page) {
  _tagDTBOBJECT job{};
  // The class decides the fields, so a job that cannot be read fails the page's creation.
  const uint32_t status = EntGetObject(page->view, object, 0, &job);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  switch (job.classId) {
    case kBackupJob:
      SUP_IGNORE_STATUS(PrvInitMediaListField(form, kMediaListField, page->view, DTB_DEVICE_ENTRIES,
                                              page->options.mediaTargets));
      break;
    case kRestoreJob:
    case kVerifyJob:
      // Restore and verify jobs lose the auto-format link along with the media list. The device
      // list below is filled for all three classes.
      SUP_IGNORE_STATUS(WinHideField(form, kAutoFormatField));
      SUP_IGNORE_STATUS(WinHideField(form, kMediaListField));
      break;
    default:
      return CAD_NOT_HANDLED;
  }
  SUP_IGNORE_STATUS(PrvInitDeviceListField(form, kDeviceListField, page->view, DTB_DEVICE_ENTRIES,
                                           page->options.devices));
  return SVC_OK;
}

// Inside a wizard the page is 20 columns narrower: the lists shrink and the fields right of the
// device list move left.
uint32_t Narrow(SVC_HANDLE form) {
  uint32_t status = SVC_OK;
  for (uint32_t field : {kDeviceListField, kMediaListField}) {
    // The rows stay and the width drops by 20: a list added with 30 columns keeps 10.
    if (status == SVC_OK) status = WinResizeField(form, field, 0, -kWizardNarrowing);
  }
  for (uint32_t field : {uint32_t{2}, uint32_t{3}, uint32_t{4}, uint32_t{kAutoFormatField}}) {
    if (status == SVC_OK) status = WinMoveField(form, field, 0, -kWizardNarrowing);
  }
  return status;
}

uint32_t PrvCreatePage_DEV_Options(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                   uint32_t flags, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) DevicePage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  uint32_t status = PrvUsrAllocateProp_DEV_Options(page);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kDeviceOptionsProperty, kDeviceBytes, 0, page->record);
  if (status == SVC_OK) {
    // The record is decoded first, and the device kinds kept for each device are then mapped onto
    // the bits the five yes/no fields show. The save reverses this mapping.
    DtbGetDevOptions(page->record, &page->options);
    status = EntMapOptionsListToOptions(&page->options);
  }
  if (status == SVC_OK && (flags & CAD_PAGE_WIZARD) != 0) status = Narrow(page->usr.form);
  if (status == SVC_OK) status = LclUpdateControls(object, page);
  if (status != SVC_OK) {
    PrvUsrReleaseProp_DEV_Options(page);
    return status;
  }
  // The texts are loaded from the record only when nothing can fail any more. The sub-form that
  // shows them is built later, on demand.
  page->text.Load(page->record, kAutoFormatTextAt);
  page->password.Load(page->record, kAutoFormatPasswordAt);
  *made = page;
  return SVC_OK;
}

// The kinds go back in the per-device words; the options word's view of them is cleared.
uint32_t PrvDestroyPage_DEV_Options(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                    void* made) {
  auto* page = static_cast<DevicePage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    DtbPutDevOptions(page->options, page->record);
    page->text.Store(page->record, kAutoFormatTextAt);
    page->password.Store(page->record, kAutoFormatPasswordAt);
    // The record is decoded again now that it holds the edited texts, so the second encoding below
    // starts from the same content.
    DtbGetDevOptions(page->record, &page->options);
    // The mapping has to run before the kinds are cleared, because it takes them from the options
    // word.
    status = EntMapOptionsToOptionsList(view, &page->options);
    page->options.options &= ~uint32_t{DTB_DEVICE_KINDS};
    DtbPutDevOptions(page->options, page->record);
    // If the mapping failed, nothing is written and the stored options stay as they were.
    if (status == SVC_OK)
      status = EntPutProperty(view, object, kDeviceOptionsProperty, kDeviceBytes, 0, page->record);
  }
  PrvUsrReleaseProp_DEV_Options(page);
  return status;
}

// ---- Element selection: the selection page itself. ----

uint32_t PrvCreatePage_Element_Select(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                      uint32_t flags, void** made) {
  // The page is the one PrvCreateSelect makes, so made must go back to PrvDestroySelect and to no
  // other release.
  return PrvCreateSelect(view, object, args, flags, made);
}
uint32_t PrvDestroyPage_Element_Select(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                       void* made) {
  return PrvDestroySelect(view, object, save, made);
}

// ---- Element reservation and stream control: object sets, the latter with a switch. ----

constexpr uint32_t kSetField = 256;

// One row holds what differs between the two set fields; DescribeSet supplies the rest, which both
// pages share.
struct SetFieldPlace {
  uint32_t propertyId;
  uint32_t length;
  uint32_t prompt;
  uint32_t container;  // fixed object the browse starts from
  uint32_t classId;
};
constexpr SetFieldPlace kReservationSet = {kReservationProperty, 1600, 0xB0032, 1, kBackupJob};
constexpr SetFieldPlace kStreamSet = {kStreamSetProperty, 0, 0xB0033, 2, kAnyClass};

void DescribeSet(const SetFieldPlace& place, SVC_HANDLE view, const SVC_GUID* object,
                 SVC_HANDLE form, CadObjSet* set) {
  // Members not set here keep the zeros from the page's creation.
  set->context = view;
  set->browseView = view;
  set->owner = *object;
  set->propertyId = place.propertyId;
  set->length = place.length;
  // The set refers to the form, so the form must exist before this call and outlive the set field.
  set->form = form;
  set->fieldId = kSetField;
  // The list starts at row 5 below a prompt on row 3. Row 1 stays free for the switch of the
  // stream control page.
  set->listRow = 5;
  set->listColumn = 2;
  set->listRows = STD_PROP_ROWS - 5;
  set->listColumns = STD_PROP_COLUMNS - 3;
  set->prompt = SvcGetMessagePtr(place.prompt);
  set->promptRow = 3;
  set->promptColumn = 1;
  set->chooserTitle = SvcGetMessagePtr(0xB0031);
  set->browse = 1;
  set->classes[0] = place.classId;
  set->container = EntGetFixedObjectIdEx(place.container);
}

struct ReservationPage {
  UsrForm usr;
  CadObjSet set;
};

uint32_t PrvCreatePage_Element_Reservation(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                           uint32_t, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) ReservationPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = AllocatePageForm(0xB037B, 0, kKeys, page, &page->usr.form);
  if (status == SVC_OK) {
    DescribeSet(kReservationSet, view, object, page->usr.form, &page->set);
    status = PrvInitObjSetField(&page->set);
  }
  if (status != SVC_OK) {
    if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
    delete page;
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Element_Reservation(SVC_HANDLE, const SVC_GUID*, uint32_t save,
                                            void* made) {
  auto* page = static_cast<ReservationPage*>(made);
  // The set field is closed while its form still exists. It gets the save flag itself, so this
  // page writes no property of its own.
  const uint32_t status = PrvDeinitObjSetField(&page->set, save);
  SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
  return status;
}

constexpr uint32_t kStreamBit = 0x1;

// The page covers two properties: the 4-byte record with the switch, and the object set, which its
// field reads and stores.
struct StreamControlPage {
  UsrForm usr;
  uint8_t record[4];
  uint32_t word;
  CadObjSet set;
  SVC_HANDLE yesNoMenu;
};

void ReleaseStreamControl(StreamControlPage* page) {
  ReleasePage(page, &page->yesNoMenu, 1);
}

uint32_t PrvCreatePage_Stream_Control(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                      uint32_t, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) StreamControlPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = AllocatePageForm(0xB037C, 0xB806C, kKeys, page, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK)
    status = WinAddYesNoMenuToForm(form, 1, &page->yesNoMenu, 0, 1, 1, &page->word);
  // The switch is bit 0x1 of the word. The mask leaves the other 31 bits as read, and they go back
  // with it.
  if (status == SVC_OK) status = WinSetMenuBitmask(form, 1, kStreamBit);
  status = PrvFieldPrompt(form, 1, 1, 9, 0xB037D, status);
  if (status == SVC_OK)
    status =
        EntGetProperty(view, object, kStreamControlProperty, sizeof page->record, 0, page->record);
  if (status == SVC_OK) {
    // The word is read from the record before the set is described, and the set field needs the
    // form allocated above.
    page->word = bytes::GetU32(page->record);
    DescribeSet(kStreamSet, view, object, form, &page->set);
    status = PrvInitObjSetField(&page->set);
  }
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseStreamControl(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Stream_Control(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                       void* made) {
  auto* page = static_cast<StreamControlPage*>(made);
  uint32_t status = PrvDeinitObjSetField(&page->set, save);
  // The set is closed first, and the switch is written only if that succeeded. A failure here can
  // leave the set stored and the switch unchanged.
  if (status == SVC_OK && save != 0) {
    bytes::PutU32(page->record, page->word);
    status =
        EntPutProperty(view, object, kStreamControlProperty, sizeof page->record, 0, page->record);
  }
  ReleaseStreamControl(page);
  return status;
}

// ---- Optical driver configuration: the buffer size; the other bytes as read. ----

enum : uint32_t {
  // Bytes 4 to 7 of the 38 hold the buffer size. The rest is read just so that the whole record
  // can be written back.
  kOpticalBytes = 38,
  kBufferSizeAt = 4,
};
constexpr CadMenuOption kBufferSizes[] = {{0xB028C, 0},      {0xB028D, 2048},  {0xB028E, 8192},
                                          {0xB028F, 16384},  {0xB0290, 32768}, {0xB0291, 65536},
                                          {0xB0292, 131072}, {0xB0293, 262144}};

struct OpticalPage {
  UsrForm usr;
  uint8_t record[kOpticalBytes];
  SVC_HANDLE bufferMenu;
  uint32_t bufferSize;
};

void ReleaseOptical(OpticalPage* page) {
  ReleasePage(page, &page->bufferMenu, 1);
}

uint32_t PrvCreatePage_Config_SMM(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                  void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) OpticalPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = AllocatePageForm(0xB0294, 0xB8052, kKeys, page, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB028B, 0xB8051, kBufferSizes, &page->bufferMenu);
  // The field has no bitmask, so a choice replaces the whole value: picking the second option
  // stores 2048.
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, 1, page->bufferMenu, 0, 3, 30, &page->bufferSize);
  status = PrvFieldPrompt(form, 1, 1, 5, 0xB0295, status);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kOpticalProperty, kOpticalBytes, 0, page->record);
  if (status != SVC_OK) {
    ReleaseOptical(page);
    return status;
  }
  // The size is set after the form is complete. The field points at bufferSize and shows whatever
  // it holds when the form is drawn.
  page->bufferSize = bytes::GetU32(page->record + kBufferSizeAt);
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Config_SMM(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                   void* made) {
  auto* page = static_cast<OpticalPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    // Only these four bytes of the buffer change before it is written at its full length.
    bytes::PutU32(page->record + kBufferSizeAt, page->bufferSize);
    status = EntPutProperty(view, object, kOpticalProperty, kOpticalBytes, 0, page->record);
  }
  ReleaseOptical(page);
  return status;
}

// The options are listed in display order, not by value: 0, 2, 1. All fit the mask 0x3 that the
// auto-format form sets.
constexpr CadMenuOption kAutoFormatModes[] = {{0xB015A, 0}, {0xB015B, 2}, {0xB015C, 1}};

}  // namespace

uint32_t PrvUsrAllocateAutoFormatMode(SVC_HANDLE* menu) {
  return PrvAllocateOptionMenu(0xB0159, 0xB8029, kAutoFormatModes, menu);
}

uint32_t PrvShowFolderPath(SVC_HANDLE form, uint32_t field, const SVC_GUID& folder,
                           int32_t columns) {
  // The buffer starts empty and has one byte beyond CAD_PATH_BYTES. The path is shortened in this
  // copy, so the folder itself is untouched.
  char path[CAD_PATH_BYTES + 1] = "";
  const uint32_t status = EntGetDisplayPath(hDatabaseView, &folder, 0x300, sizeof path, path);
  if (status != SVC_OK) return status;
  // The width is raised to at least 1 before the cast: a width of -5 would otherwise become a huge
  // unsigned number and nothing would be shortened.
  SUP_IGNORE_STATUS(SvcDotDotDot(static_cast<uint32_t>(columns > 1 ? columns : 1), path));
  SUP_IGNORE_STATUS(WinSetLinkText(form, field, path));
  SUP_IGNORE_STATUS(WinRefreshField(form, field));
  return SVC_OK;
}

uint32_t PrvChooseFolder(SVC_HANDLE form, uint32_t field, SVC_GUID* folder, int32_t columns) {
  SVC_HANDLE view = 0;
  // The selection gets a view of its own, which is released below whatever the outcome.
  uint32_t status = EntAllocateView(hContext, nullptr, 0x85, &view);
  if (status != SVC_OK) return status;
  // The choice goes into a local id first. *folder changes only when the selection succeeded and
  // count is not 0, so leaving without a choice keeps the old folder.
  SVC_GUID chosen{};
  uint32_t count = 1;
  status = PrvSelectObject(view, SvcGetMessagePtr(0xB0036), &count, &chosen);
  if (status == SVC_OK && count != 0) {
    *folder = chosen;
    SUP_IGNORE_STATUS(PrvShowFolderPath(form, field, *folder, columns));
  }
  SUP_IGNORE_STATUS(EntReleaseView(view));
  return status;
}

const CadPageModule* PrvDevicePageModules(uint32_t* count) {
  // The table is static because its address is returned. Each row pairs a create with the destroy
  // that knows its page type; a mixed pair would cast made to the wrong type.
  static constexpr CadPageModule kModules[] = {
      {kMediaControlProperty, PrvCreatePage_MediaControl, PrvDestroyPage_MediaControl},
      {kDeviceOptionsProperty, PrvCreatePage_DEV_Options, PrvDestroyPage_DEV_Options},
      {kElementSelectPage, PrvCreatePage_Element_Select, PrvDestroyPage_Element_Select},
      {kReservationProperty, PrvCreatePage_Element_Reservation, PrvDestroyPage_Element_Reservation},
      {kStreamControlProperty, PrvCreatePage_Stream_Control, PrvDestroyPage_Stream_Control},
      {kOpticalProperty, PrvCreatePage_Config_SMM, PrvDestroyPage_Config_SMM},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
