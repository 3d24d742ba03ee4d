// The options page of backup, restore and verify jobs: menus over the bits of the job's option
// word, the log options, and a link to the advanced form (general options of every job class,
// the platform options of restores). Both records go back whole at a save: each menu changes
// only its own bits, and the words and bytes no field edits stay as read.
#include <cstring>
#include <new>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/win.h"
#include "dtb/object.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kOptionsProperty = 0x10208;
// The page id a job's sheet lists for its options: the catalog's view of the same record.
constexpr uint32_t kOptionsPage = 0x40010208;
constexpr uint32_t kLogProperty = 0x10203;
// The option record is exactly 31 bytes long: its short text starts at 0x1C (28) and takes 3
// bytes, and 28 + 3 = 31. The assertion below ties the constants together, and both the read and
// the write of the property pass this length.
constexpr uint32_t kOptionsBytes = 31;
constexpr uint32_t kLogBytes = sizeof(CadLogOptions);
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kEventLinkChosen = 200;
constexpr uint32_t kHorizontalLine = 9;

enum : uint32_t {
  kBackupJob = 0x340,
  kRestoreJob = 0x341,
  kVerifyJob = 0x342,
};

// Option property: the words and the short text the pages reach.
enum : uint32_t {
  // The first word holds bits that both forms edit, and the exclusion word is edited by the
  // advanced form alone. The second word and the short text travel through that form without a
  // field of their own. Bytes 0x08 to 0x17 have no offset here and go back as they were read.
  kWordAt = 0,
  kSecondWordAt = 4,
  kExclusionAt = 0x18,
  kShortTextAt = 0x1C,
  kShortTextBytes = 3,
};
static_assert(kShortTextAt + kShortTextBytes == kOptionsBytes);

// All fields on the option word share one variable, so their bits must not overlap. The page uses
// 0x3, 0xC, 0x40, 0x1C00, 0x2000 and 0x10000; the advanced form uses 0x20000, 0x40000, 0x80000 and
// 0x100000.
constexpr uint32_t kWriteModeBits = 0x3;
constexpr uint32_t kSpanBit = 0x10000;
// These two belong to the included options of the advanced form, not to the option word, where
// 0x100000 is the bit of advanced field 5.
constexpr uint32_t kRegistryBit = 0x100000;
constexpr uint32_t kRegistryPartBit = 0x200000;
// The platform picks which fields the advanced form shows and is not part of the stored record, so
// each opening of the form starts again with 255.
constexpr uint32_t kGeneralPlatform = 255;

// The value holds bits already in their place in the edited word, not a running number. It must
// lie inside the mask its field is given: 0x400, 0x800 and 0x1000 lie in 0x1C00.
struct MenuOption {
  uint32_t text;
  uint32_t value;
  uint32_t help;  // its second text; 0 none
};
// Only a pointer to the options is kept, so the array behind it must outlive the kind. The tables
// below have static storage for that reason.
struct MenuKind {
  uint32_t title;
  uint32_t help;
  const MenuOption* options;
  uint32_t count;
};
// Taking the array by reference lets the compiler deduce N, so a row added to a table is counted
// without another edit.
template <size_t N>
constexpr MenuKind Menu(uint32_t title, uint32_t help, const MenuOption (&options)[N]) {
  return {title, help, options, N};
}
// With an option word of 0x10806 the mode bits under 0x1C00 are 0x800. Choosing the fourth option
// turns the word into 0x11006, and the write mode, verify and span bits stay as they were.
constexpr MenuOption kBackupModes[] = {
    {0xB017D, 0, 0}, {0xB017E, 0x400, 0}, {0xB017F, 0x800, 0}, {0xB0180, 0x1000, 0}};
constexpr MenuOption kBackupVerifyModes[] = {{0xB0189, 0, 0}, {0xB018A, 4, 0}, {0xB018B, 8, 0}};
// A verify job has no choice for zero, unlike the backup job's menu above, though both edit the
// same two bits, 0xC.
constexpr MenuOption kVerifyModes[] = {{0xB018D, 4, 0}, {0xB018E, 8, 0}};
constexpr MenuOption kWriteModes[] = {{0xB0182, 0, 0}, {0xB0183, 1, 0}, {0xB0184, 2, 0}};
// These options fill the menu when it is allocated. On a backup job's page LclOptWriteModeCallback
// replaces them as soon as the form starts.
constexpr MenuOption kSpanModes[] = {{0xB0190, 0, 0}, {0xB0191, kSpanBit, 0xB0192}};
constexpr MenuOption kChangeModes[] = {{0xB0186, 0, 0}, {0xB0187, 0x40, 0}};
constexpr MenuOption kPlatforms[] = {{0xB01A6, kGeneralPlatform, 0}, {0xB01A7, 1, 0}};

// Adding stops at the first failure and nothing is released here: a menu already allocated stays
// in *menu, where the caller's release routine finds it.
uint32_t AllocateMenu(const MenuKind& kind, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kind.title), kStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, kind.help);
  for (uint32_t at = 0; at < kind.count && status == SVC_OK; ++at) {
    const MenuOption& option = kind.options[at];
    status = WinAddMenuOption(*menu, SvcGetMessagePtr(option.text),
                              option.help != 0 ? SvcGetMessagePtr(option.help) : "", option.value);
  }
  return status;
}

// ---- The options page ----

enum : uint32_t {
  kLogField = 1,
  kBackupModeField = 2,
  kBackupVerifyField = 3,
  kVerifyField = 4,
  kWriteModeField = 5,
  kSpanField = 6,
  kChangeField = 7,
  kRestoreBitField = 8,
  kAdvancedField = 9,
};
constexpr uint32_t kRestoreBit = 0x2000;

// Slots count the menus the page owns and are not field ids: kLogMenu is 0 while kLogField is 1.
// The advanced link has no menu and so no slot.
enum MenuSlot : uint32_t {
  kLogMenu,
  kBackupModeMenu,
  kBackupVerifyMenu,
  kVerifyMenu,
  kWriteModeMenu,
  kSpanMenu,
  kChangeMenu,
  kRestoreBitMenu,
  kMenuSlots,
};

// The form's fields hold the addresses of word and log.flags, so the page must stay at one address
// until its form is released. View and object are kept because the job's class is looked up again
// later. Until a save, the first word in options is the old one and word is the current one.
struct OptionsPage {
  UsrForm usr;
  uint8_t options[kOptionsBytes];
  uint8_t logRecord[kLogBytes];
  SVC_GUID object;
  SVC_HANDLE view;
  SVC_HANDLE menus[kMenuSlots];
  // What the fields edit, decoded from the records and put back at a save.
  uint32_t word;
  CadLogOptions log;
};

OptionsPage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<OptionsPage*>(control);
}

// Spanning is offered only with write modes 1 and 2.
uint32_t LclOptWriteModeCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  // The form's start sets up the menu for the word just read, and leaving the write mode field
  // sets it up again for the new mode. Other events change nothing.
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  OptionsPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  const SVC_HANDLE menu = page->menus[kSpanMenu];
  // The menu is emptied before it is refilled, because each call adds its options anew and they
  // would otherwise pile up.
  SUP_IGNORE_STATUS(WinRemoveAllMenuItems(menu));
  SUP_IGNORE_STATUS(WinAddMenuOption(menu, SvcGetMessagePtr(0xB0095), "", 0));
  // A word of 0x10001 gives mode 1, so both options are added. A word ending in 0 gives mode 0 and
  // leaves the menu with the zero option alone.
  const uint32_t mode = page->word & kWriteModeBits;
  if (mode == 1 || mode == 2)
    SUP_IGNORE_STATUS(WinAddMenuOption(menu, SvcGetMessagePtr(0xB0096), "", kSpanBit));
  return WinRefreshField(form, kSpanField);
}

// ---- The advanced form ----

constexpr uint32_t kAdvancedFields = 22;
// The highest field id is 22, so hiding up to 63 also asks for ids that do not exist. The statuses
// are ignored for that reason too, and fields added up to 63 are hidden without a change here.
constexpr uint32_t kLastHidden = 63;

enum : uint32_t {
  kPlatformField = 1,
  kPlatformNoteField = 18,
  kRegistryField = 19,
  kRegistryPartField = 20,
};

// This is a working copy on the caller's stack. The fields edit word, included and platform
// through their addresses, and classId and platform together select a row of kShown.
struct AdvancedForm {
  UsrForm usr;
  uint32_t classId;
  uint32_t word;
  uint32_t secondWord;
  uint32_t included;  // the complement of the exclusion word
  uint8_t shortText[kShortTextBytes];
  uint32_t platform;
  SVC_HANDLE platformMenu;
  SVC_HANDLE yesNo[kAdvancedFields];
};

// Fields 2 on: yes sets the mask's bits in the option word or in the included options.
struct AdvancedField {
  uint32_t field;
  int32_t row, column;
  bool ofWord;  // else of the included options
  uint32_t mask;
  int32_t promptRow, promptColumn;
  uint32_t prompt;
};
// Several fields share one place: 2, 18 and 19 sit at row 3, column 1, and 5, 21 and 22 at row 6,
// column 1. That works because no row of kShown shows two of them together; a new row has to keep
// to this.
constexpr AdvancedField kAdvanced[] = {
    {2, 3, 1, true, 0x40000, 3, 7, 0xB01AA},    {3, 4, 1, true, 0x20000, 4, 7, 0xB01AB},
    {4, 5, 1, true, 0x80000, 5, 7, 0xB01AC},    {5, 6, 1, true, 0x100000, 6, 7, 0xB01AD},
    {6, 3, 35, false, 0x400, 3, 42, 0xB01AE},   {7, 8, 1, false, 0x1000, 8, 7, 0xB01AF},
    {8, 9, 1, false, 0x4, 9, 7, 0xB01B0},       {9, 10, 1, false, 0x2, 10, 7, 0xB01B1},
    {10, 11, 1, false, 0x100, 11, 7, 0xB01B2},  {11, 12, 1, false, 0x200, 12, 7, 0xB01B3},
    {12, 13, 1, false, 0x20, 13, 7, 0xB01B4},   {13, 9, 35, false, 0x8, 9, 42, 0xB01B5},
    {14, 10, 35, false, 0x10, 10, 42, 0xB01B6}, {15, 11, 35, false, 0x40, 11, 42, 0xB01B7},
    {16, 12, 35, false, 0x1, 12, 42, 0xB01B8},  {17, 13, 35, false, 0x80, 13, 42, 0xB01B9},
    {19, 3, 1, false, 0x100000, 3, 9, 0xB01BB}, {20, 4, 2, false, 0x200000, 4, 11, 0xB01BC},
    {21, 6, 1, false, 0x40000, 6, 9, 0xB01BD},  {22, 6, 1, false, 0x1000000, 6, 7, 0xB01BE},
};

// The fields each class shows for a platform, as ranges of field ids.
struct Shown {
  // Ranges include both ends, and an entry left at zero is unused. A class and platform with no
  // row show none of the fields from 2 on.
  uint32_t classId;
  uint32_t platform;
  uint32_t ranges[4][2];
};
// A restore job shows fields 2, 3, 8 to 17 and 22 for the general platform, and 19 to 21 for
// platform 1.
constexpr Shown kShown[] = {
    {kBackupJob, kGeneralPlatform, {{2, 17}}},
    {kBackupJob, 1, {{18, 18}}},
    {kRestoreJob, kGeneralPlatform, {{2, 3}, {8, 17}, {22, 22}}},
    {kRestoreJob, 1, {{19, 21}}},
    {kVerifyJob, kGeneralPlatform, {{2, 3}, {6, 6}}},
    {kVerifyJob, 1, {{18, 18}}},
};

AdvancedForm* AdvancedOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<AdvancedForm*>(control);
}

// The registry part is offered while the whole registry is not chosen, and goes with it.
void ShowRegistryPart(SVC_HANDLE form, AdvancedForm* record) {
  // Both bits are in included, where a set bit means not excluded. With an exclusion word of 0 the
  // registry bit is set, so the part's bit is cleared here, and an accepted edit then stores
  // 0x200000 as the exclusion word.
  if ((record->included & kRegistryBit) != 0) {
    record->included &= ~kRegistryPartBit;
    SUP_IGNORE_STATUS(WinHideField(form, kRegistryPartField));
  } else {
    SUP_IGNORE_STATUS(WinShowField(form, kRegistryPartField));
  }
}

void ShowPlatform(SVC_HANDLE form, AdvancedForm* record) {
  // Everything is hidden first, so the fields of the platform shown before cannot stay on screen
  // beside the new ones.
  for (uint32_t field = 2; field <= kLastHidden; ++field)
    SUP_IGNORE_STATUS(WinHideField(form, field));
  // A backup job gets no platform choice and keeps the general platform set when the form was
  // opened.
  if (record->classId == kBackupJob) SUP_IGNORE_STATUS(WinHideField(form, kPlatformField));
  for (const Shown& shown : kShown) {
    if (shown.classId != record->classId || shown.platform != record->platform) continue;
    for (const auto& range : shown.ranges) {
      // The test of range[0] skips unused entries: a range of {0, 0} would otherwise run the loop
      // once, for field 0.
      for (uint32_t field = range[0]; range[0] != 0 && field <= range[1]; ++field)
        SUP_IGNORE_STATUS(WinShowField(form, field));
    }
  }
  // This has to follow the loop above. The range 19 to 21 has just shown the registry part, and it
  // must be hidden again when the whole registry is chosen.
  if (record->classId == kRestoreJob && record->platform == 1) ShowRegistryPart(form, record);
}

uint32_t LclAdvanceModeFieldCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  AdvancedForm* record = AdvancedOf(form);
  if (record != nullptr) ShowPlatform(form, record);
  return SVC_OK;
}

uint32_t LclRegistryFieldCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  // The form's start needs no handling here, since the platform field's callback arranges the
  // registry part then.
  if (event != kEventFieldLeft) return SVC_OK;
  AdvancedForm* record = AdvancedOf(form);
  if (record != nullptr) ShowRegistryPart(form, record);
  return SVC_OK;
}

// The form goes before the menus its fields use. Handles still zero are skipped, so a record that
// was only partly built can be released as well.
void PrvUsrReleaseProp_AdvancedBVR_Option(AdvancedForm* record) {
  if (record->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(record->usr.form));
  if (record->platformMenu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(record->platformMenu));
  for (SVC_HANDLE menu : record->yesNo) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  record->usr.form = 0;
}

// On failure this releases what it built, so the caller just returns the status. The options
// page's allocation below differs: it leaves the release to its caller.
uint32_t PrvUsrAllocateProp_AdvancedBVR_Option(AdvancedForm* record) {
  uint32_t status = AllocateMenu(Menu(0xB01A5, 0xB8037, kPlatforms), &record->platformMenu);
  if (status == SVC_OK)
    status = WinAllocateForm(SvcGetMessagePtr(0xB01A8), kStyle, -1, -1, 15, 75, 15, 75,
                             &record->usr.form);
  // If no form was allocated this is 0, because the caller passes a zeroed record. The failed
  // status then keeps every later call from using it.
  const SVC_HANDLE form = record->usr.form;
  if (status == SVC_OK) status = WinSetFormControl(form, record);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB8038);
  if (status == SVC_OK)
    status =
        WinAddMenuToForm(form, kPlatformField, record->platformMenu, 0, 1, 25, &record->platform);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kPlatformField, 1, 1, SvcGetMessagePtr(0xB01A9));
  for (const AdvancedField& field : kAdvanced) {
    // Note field 18 has no row in kAdvanced. It is added just before field 19, which keeps the
    // fields in the order of their ids.
    if (field.field == kRegistryField && status == SVC_OK) {
      status = WinAddStaticToForm(form, kPlatformNoteField, 0, 3, 1, 1, 1);
      if (status == SVC_OK)
        status = WinSetFieldPrompt(form, kPlatformNoteField, 3, 1, SvcGetMessagePtr(0xB01BA));
    }
    uint32_t* value = field.ofWord ? &record->word : &record->included;
    if (status == SVC_OK)
      status = WinAddYesNoMenuToForm(form, field.field, &record->yesNo[field.field - 1], 0,
                                     field.row, field.column, value);
    if (status == SVC_OK) status = WinSetMenuBitmask(form, field.field, field.mask);
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, field.field, field.promptRow, field.promptColumn,
                                 SvcGetMessagePtr(field.prompt));
  }
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kPlatformField, LclAdvanceModeFieldCallback);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kRegistryField, LclRegistryFieldCallback);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) PrvUsrReleaseProp_AdvancedBVR_Option(record);
  return status;
}

// The advanced form edits copies; an accepted edit puts them into the page's option record.
uint32_t PrvAdvancedBVROptions(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  OptionsPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  if (event == kEventFormStart) return WinSetLinkText(form, field, SvcGetMessagePtr(0xB0066));
  if (event != kEventLinkChosen) return SVC_OK;
  _tagDTBOBJECT job{};
  uint32_t status = EntGetObject(page->view, &page->object, 0, &job);
  if (status != SVC_OK) return status;
  AdvancedForm record{};
  status = PrvUsrAllocateProp_AdvancedBVR_Option(&record);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  if (WinGetFormWindow(record.usr.form, &window) == SVC_OK) {
    for (int32_t column = 1; column <= 60; ++column)
      SUP_IGNORE_STATUS(WinPutGraphicAt(window, 2, column, 0, kHorizontalLine));
  }
  // The fields were given addresses, not values, so the record can be filled after the form is
  // built. It must be complete before WinEditForm, since the start callback reads classId and
  // platform.
  record.word = page->word;
  record.secondWord = bytes::GetU32(page->options + kSecondWordAt);
  // Yes means included while the record stores what is excluded, hence the complement. An
  // exclusion word of 0x400 becomes 0xFFFFFBFF, and field 6 reads no; choosing yes gives
  // 0xFFFFFFFF, which goes back as 0. Bits without a field survive both complements.
  record.included = ~bytes::GetU32(page->options + kExclusionAt);
  std::memcpy(record.shortText, page->options + kShortTextAt, kShortTextBytes);
  record.platform = kGeneralPlatform;
  record.classId = job.classId;
  status = WinEditForm(record.usr.form);
  // Accepting changes only the page in memory; the catalog gets the values when the page is saved.
  // With another status the copies are dropped and the page keeps its old values.
  if (status == SVC_OK) {
    page->word = record.word;
    bytes::PutU32(page->options + kSecondWordAt, record.secondWord);
    bytes::PutU32(page->options + kExclusionAt, ~record.included);
    std::memcpy(page->options + kShortTextAt, record.shortText, kShortTextBytes);
    SUP_IGNORE_STATUS(WinRefreshField(form, kRestoreBitField));
  }
  PrvUsrReleaseProp_AdvancedBVR_Option(&record);
  PrvCatch(status);
  return SVC_OK;
}

// ---- The page ----

struct OptionField {
  uint32_t field;
  MenuSlot menu;
  MenuKind kind;
  int32_t row, column;
  uint32_t mask;
  int32_t promptRow, promptColumn;
  uint32_t prompt;
};
// The two verify fields share row 4 and the mask 0xC, and the change field shares row 7 with the
// restore bit field. Arrange hides one of each pair, according to the job's class.
const OptionField kOptionFields[] = {
    {kBackupModeField, kBackupModeMenu, Menu(0xB017C, 0xB802E, kBackupModes), 3, 25, 0x1C00, 3, 1,
     0xB019D},
    {kBackupVerifyField, kBackupVerifyMenu, Menu(0xB0188, 0xB8031, kBackupVerifyModes), 4, 25, 0xC,
     4, 1, 0xB019E},
    {kVerifyField, kVerifyMenu, Menu(0xB018C, 0xB8032, kVerifyModes), 4, 25, 0xC, 4, 1, 0xB019F},
    {kWriteModeField, kWriteModeMenu, Menu(0xB0181, 0xB802F, kWriteModes), 5, 25, 0x3, 5, 1,
     0xB01A0},
    {kSpanField, kSpanMenu, Menu(0xB018F, 0xB8033, kSpanModes), 6, 25, kSpanBit, 6, 1, 0xB01A1},
    {kChangeField, kChangeMenu, Menu(0xB0185, 0xB8030, kChangeModes), 7, 25, 0x40, 7, 1, 0xB01A2},
};

// The fields each job class shows; the others share their places or do not apply.
struct ClassFields {
  uint32_t classId;
  uint32_t hidden[6];
};
constexpr ClassFields kClassFields[] = {
    {kBackupJob, {kVerifyField, kRestoreBitField}},
    {kRestoreJob,
     {kBackupModeField, kBackupVerifyField, kVerifyField, kWriteModeField, kSpanField,
      kChangeField}},
    {kVerifyJob,
     {kBackupModeField, kBackupVerifyField, kWriteModeField, kSpanField, kChangeField,
      kRestoreBitField}},
};

void PrvUsrReleaseProp_BVR_Options(OptionsPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  page->usr.form = 0;
}

// On failure the page is left partly built, and PrvCreatePage_BVR_Options releases it.
uint32_t PrvUsrAllocateProp_BVR_Options(OptionsPage* page) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(0xB019B), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB8036);
  if (status == SVC_OK) status = PrvUsrAllocateLogOptions(&page->menus[kLogMenu]);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, kLogField, page->menus[kLogMenu], 0, 1, 25, &page->log.flags);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, kLogField, CAD_LOG_LEVEL);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kLogField, 1, 1, SvcGetMessagePtr(0xB019C));
  for (const OptionField& field : kOptionFields) {
    if (status == SVC_OK) status = AllocateMenu(field.kind, &page->menus[field.menu]);
    if (status == SVC_OK)
      status = WinAddMenuToForm(form, field.field, page->menus[field.menu], 0, field.row,
                                field.column, &page->word);
    if (status == SVC_OK) status = WinSetMenuBitmask(form, field.field, field.mask);
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, field.field, field.promptRow, field.promptColumn,
                                 SvcGetMessagePtr(field.prompt));
  }
  if (status == SVC_OK)
    status = WinAddYesNoMenuToForm(form, kRestoreBitField, &page->menus[kRestoreBitMenu], 0, 7, 1,
                                   &page->word);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, kRestoreBitField, kRestoreBit);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kRestoreBitField, 7, 9, SvcGetMessagePtr(0xB01A3));
  // The link is added without a text; PrvAdvancedBVROptions sets one when the form starts.
  if (status == SVC_OK) status = WinAddLinkToForm(form, kAdvancedField, 0, 11, 25, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kAdvancedField, 20);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kAdvancedField, PrvAdvancedBVROptions);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kAdvancedField, 11, 1, SvcGetMessagePtr(0xB01A4));
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

void ReleaseOptionsPage(OptionsPage* page) {
  PrvUsrReleaseProp_BVR_Options(page);
  delete page;
}

// The form is built with the fields of all classes, and those the job does not use are hidden
// here. A class outside the table gives CAD_NOT_HANDLED, which makes the creation fail and release
// the page.
uint32_t Arrange(OptionsPage* page) {
  _tagDTBOBJECT job{};
  const uint32_t status = EntGetObject(page->view, &page->object, 0, &job);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  for (const ClassFields& fields : kClassFields) {
    if (fields.classId != job.classId) continue;
    for (uint32_t field : fields.hidden) {
      // Zero marks an unused place in the list: a backup job names two fields and leaves four
      // zeros.
      if (field != 0) SUP_IGNORE_STATUS(WinHideField(form, field));
    }
    // Only backup jobs show the write mode and span fields, so only they need the callback that
    // links the two.
    if (job.classId == kBackupJob)
      return WinSetFieldCallback(form, kWriteModeField, LclOptWriteModeCallback);
    return SVC_OK;
  }
  return CAD_NOT_HANDLED;
}

uint32_t PrvCreatePage_BVR_Options(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                   void** made) {
  *made = nullptr;
  // The braces zero the whole page. The release routine relies on that to tell handles that were
  // never allocated, and the two records rely on it when a reply is short.
  auto* page = new (std::nothrow) OptionsPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  page->object = *object;
  uint32_t status = PrvUsrAllocateProp_BVR_Options(page);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of a record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kOptionsProperty, kOptionsBytes, 0, page->options);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  if (status == SVC_OK) {
    // The word and the log options are decoded before anything can draw the fields that point at
    // them.
    page->word = bytes::GetU32(page->options + kWordAt);
    PrvDecodeLogOptions(page->logRecord, &page->log);
    status = Arrange(page);
  }
  if (status == SVC_OK) status = PrvInitLogField(page->usr.form, kLogField, view, &page->log);
  if (status != SVC_OK) {
    ReleaseOptionsPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_BVR_Options(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                    void* made) {
  auto* page = static_cast<OptionsPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    // The edited values go back into the buffers first, because the buffers are what is written.
    // Only the first word is replaced here; the other option bytes are as read or as the advanced
    // form left them.
    bytes::PutU32(page->options + kWordAt, page->word);
    PrvEncodeLogOptions(page->log, page->logRecord);
    status = EntPutProperty(view, object, kOptionsProperty, kOptionsBytes, 0, page->options);
    // The log record is written only after the options went through. If this second write fails,
    // the options are already stored.
    if (status == SVC_OK)
      status = EntPutProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  }
  // The page is freed whether or not the save succeeded, so the caller must not use it again after
  // a failure.
  ReleaseOptionsPage(page);
  return status;
}

}  // namespace

const CadPageModule* PrvJobOptionPageModules(uint32_t* count) {
  // The table is static because the caller gets a pointer to it. Both ids lead to the same two
  // functions, which read and write kOptionsProperty whichever id opened the page.
  static constexpr CadPageModule kModules[] = {
      {kOptionsProperty, PrvCreatePage_BVR_Options, PrvDestroyPage_BVR_Options},
      {kOptionsPage, PrvCreatePage_BVR_Options, PrvDestroyPage_BVR_Options},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
