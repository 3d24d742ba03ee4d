// The virtual library's pages: the loader's storage folders with its drive and slot counts, the
// library's policy for its cartridges (copies, migration, secure erase, capacity limit) and one
// cartridge's own policy. Each record is read into a buffer of its documented length and goes
// back whole, the fields changing only their own bytes. A number shown as a count of a unit
// goes back as their product; the count's maximum follows the unit chosen, so that the product
// always fits the record's 32-bit word.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "chprptext.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/wizard.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Three pages follow one path: create reads a record into a zeroed page object, decodes it into
// plain members and builds a form whose fields edit those members in place; destroy encodes them
// back into the record, puts it if asked to save, and releases everything. The page object must
// therefore stay at one address until its form is released. The library and cartridge pages share
// Policy and the field helpers, while the loader page decodes its own record. The Lcl functions at
// the end convert between stored words and the count and unit on screen, and the callbacks use the
// same limit as the final check.
enum : uint32_t {
  kLoaderProperty = 0x40010003,
  kLibraryProperty = 0x40010004,
  kLogProperty = 0x10203,
  kCartridgeProperty = 0x80F1250,
};
// The loader's last known word ends at byte 2104, so the final 4 bytes have no field and go back
// as they were read.
constexpr uint32_t kLoaderBytes = 2108;
constexpr uint32_t kLibraryBytes = 944;
constexpr uint32_t kCartridgeBytes = 16;
constexpr uint32_t kLogBytes = sizeof(CadLogOptions);
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kTagRecord = 107;
constexpr uint32_t kVirtualRows = 300;
constexpr uint32_t kPathStop = 0x401;
constexpr uint32_t kPathShown = 40;

// Policy flags of the library's and a cartridge's record.
enum : uint32_t {
  kCopy = 0x1,
  // Two bits that make one choice. The menus offer 0, 2 and 6, and the mask covers both bits, so
  // going from 6 to 2 also drops 0x4.
  kMigrate = 0x6,
  kSecureErase = 0x8,
  kLimitCapacity = 0x10,
  kCartridgeOverrides = 0x80000000,
};

// In the policy menus an option's value is the flag bits themselves, in place and not shifted,
// because the menu field edits the flags word under a mask. A new option must keep within the mask
// its field is given.
constexpr CadMenuOption kCopyPolicies[] = {{0xB0297, 0}, {0xB0298, 1}};
constexpr CadMenuOption kMigratePolicies[] = {{0xB029A, 0}, {0xB029B, 6}, {0xB029C, 2}};
constexpr CadMenuOption kErasePolicies[] = {{0xB029E, 0}, {0xB029F, 8}};
// These values must match the two units LclGetCapacity can return, or the menu would have no
// option for the unit decoded.
constexpr CadMenuOption kCapacityUnits[] = {{0xB02A1, 1}, {0xB02A2, 1024}};
// The order matters: LclGetDelay takes the first unit that divides the value, so the largest
// stands first. The closing 1 divides every value and makes sure that a unit is found.
constexpr CadMenuOption kDelayUnits[] = {
    {0xB02A4, 43200}, {0xB02A5, 10080}, {0xB02A6, 1440}, {0xB02A7, 60}, {0xB02A8, 1}};
constexpr CadMenuOption kCartridgeCopyPolicies[] = {{0xB0302, 0}, {0xB0303, 1}};
constexpr CadMenuOption kCartridgeMigratePolicies[] = {{0xB0305, 0}, {0xB0306, 6}, {0xB0307, 2}};
constexpr CadMenuOption kCartridgeErasePolicies[] = {{0xB0309, 0}, {0xB030A, 8}};

// The cast is unchecked, so Page must be the type that was given to WinSetFormControl for this
// form. Only the loader and library forms set one; the cartridge form does not, so a callback used
// there cannot rely on this. Callers treat null as nothing to do.
template <typename Page>
Page* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<Page*>(control);
}

// The form goes first because its fields still refer to the menus. Handles that are zero are
// skipped, which lets a page whose building stopped halfway be released the same way as a complete
// one.
void ReleaseMenus(SVC_HANDLE form, SVC_HANDLE* menus, uint32_t count) {
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  for (uint32_t at = 0; at < count; ++at) {
    if (menus[at] != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menus[at]));
  }
}

uint32_t AllocateForm(uint32_t title, int32_t rows, int32_t columns, uint32_t virtualRows,
                      SVC_HANDLE* form) {
  return WinAllocateForm(SvcGetMessagePtr(title), CAD_STYLE_PAGE, -1, -1, rows, columns,
                         static_cast<int32_t>(virtualRows), columns, form);
}

// The count field's maximum under the unit chosen in the menu field after it.
uint32_t LclUnitCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  // The callback sits on the unit field and reaches the count as field - 1, so the two must have
  // adjacent numbers in that order. Choosing unit 1024 sets the maximum to 4294967295 / 1024 =
  // 4194303; unit 43200 gives 99420. It needs no page object, which is why both policy forms can
  // use it.
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  uint32_t unit = 0;
  if (WinGetCurrentMenuOptionValue(form, field, &unit) != SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(WinSetMaximumValue(form, field - 1, LclMostCount(unit)));
  SUP_IGNORE_STATUS(WinRefreshField(form, field - 1));
  return SVC_OK;
}

// A count and its unit menu on fields `field` and `field` + 1.
struct Scaled {
  uint32_t count;
  uint32_t unit;
};
// Takes the status of the steps before it and does nothing once that is an error, so that calls
// can be written one after another and the first failure is the one returned. The first maximum
// comes from the unit already in scaled, so Policy::Load must run before the form is built.
uint32_t AddScaled(SVC_HANDLE form, uint32_t field, int32_t row, int32_t countColumn,
                   uint32_t digits, int32_t unitColumn, SVC_HANDLE menu, Scaled* scaled,
                   uint32_t status) {
  if (status == SVC_OK)
    status = WinAddNumberToForm(form, field, 0, row, countColumn, digits + 1, &scaled->count);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, field + 1, menu, 0, row, unitColumn, &scaled->unit);
  if (status == SVC_OK) status = WinSetMaximumValue(form, field, LclMostCount(scaled->unit));
  if (status == SVC_OK) status = WinSetFieldCallback(form, field + 1, LclUnitCallback);
  return status;
}

// The words both policy records begin with: the delay, the capacity and the flags.
constexpr uint32_t kDelayAt = 0x0;
constexpr uint32_t kCapacityAt = 0x4;
constexpr uint32_t kFlagsAt = 0x8;
// The flags word is kept whole. Fields change only the bits under their masks, so bits that have
// no field return to the record as they were loaded.
struct Policy {
  uint32_t flags;
  Scaled capacity;
  Scaled delay;

  void Load(const uint8_t* record) {
    LclGetDelay(bytes::GetU32(record + kDelayAt), &delay.count, &delay.unit);
    LclGetCapacity(bytes::GetU32(record + kCapacityAt), &capacity.count, &capacity.unit);
    flags = bytes::GetU32(record + kFlagsAt);
  }
  // 36 and nothing written when a product does not fit.
  uint32_t Store(uint8_t* record) const {
    // Both products are worked out before the first write; otherwise a capacity that does not fit
    // would leave the record with a new delay and an old capacity.
    uint32_t delayValue = 0, capacityValue = 0;
    uint32_t status = LclSetDelay(delay.count, delay.unit, &delayValue);
    if (status == SVC_OK) status = LclSetCapacity(capacity.count, capacity.unit, &capacityValue);
    if (status != SVC_OK) return status;
    bytes::PutU32(record + kDelayAt, delayValue);
    bytes::PutU32(record + kCapacityAt, capacityValue);
    bytes::PutU32(record + kFlagsAt, flags);
    return SVC_OK;
  }
};

// A menu field over some bits of a flags word.
uint32_t AddMasked(SVC_HANDLE form, uint32_t field, SVC_HANDLE menu, int32_t row, int32_t column,
                   uint32_t mask, uint32_t* flags, uint32_t status) {
  // Several fields edit the same flags word. The mask is what keeps one menu from overwriting the
  // bits of the others, so a field must not go without it.
  if (status == SVC_OK) status = WinAddMenuToForm(form, field, menu, 0, row, column, flags);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, field, mask);
  return status;
}
// Here the menu handle comes back from the call, whereas AddMasked takes a menu that already
// exists. The slot must belong to the page's menus array, so that ReleaseMenus finds the handle
// later.
uint32_t AddYesNo(SVC_HANDLE form, uint32_t field, SVC_HANDLE* menu, int32_t row, int32_t column,
                  uint32_t mask, uint32_t* flags, uint32_t status) {
  if (status == SVC_OK) status = WinAddYesNoMenuToForm(form, field, menu, 0, row, column, flags);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, field, mask);
  return status;
}

// Both ends are included. Failures on single fields are ignored and the result is SVC_OK in every
// case, so callers can use it at the end of a status chain.
uint32_t ShowFields(SVC_HANDLE form, uint32_t first, uint32_t last, bool shown) {
  for (uint32_t field = first; field <= last; ++field)
    SUP_IGNORE_STATUS(shown ? WinShowField(form, field) : WinHideField(form, field));
  return SVC_OK;
}

// ---- Loader configuration: four storage folders, the drives and the storage slots. ----

constexpr uint32_t kFolders = 4;
constexpr uint32_t kFolderPathBytes = 512;
// The record starts with three arrays of four words, one word per folder: 0x000, 0x010 and 0x020.
// The four paths of 512 bytes follow from 0x030 and end at 0x30 + 4 * 512 = 0x830, where the drive
// count stands. Changing kFolders or the path length would move everything after it.
constexpr uint32_t kUsedAt = 0x000;
constexpr uint32_t kSizeAt = 0x010;
constexpr uint32_t kFreeAt = 0x020;
constexpr uint32_t kPathAt = 0x030;
constexpr uint32_t kDrivesAt = 0x830;
constexpr uint32_t kSlotsAt = 0x834;
// Fields 1 to 8 are the headings. Folder i takes the five fields from 9 + 5 * i, so the last
// folder has 24 to 28 and the drives follow at 29.
constexpr uint32_t kFirstFolderField = 9;
constexpr uint32_t kFolderFields = 5;
constexpr uint32_t kDrivesField = 29;
constexpr uint32_t kSlotsField = 30;
constexpr uint32_t kWizardShift = 20;
constexpr uint32_t kCartridgeLinkField = 31;
constexpr uint32_t kLinkText = 0xB0066;
// The configuration as edited so far, put before the cartridge list opens.
constexpr uint32_t kPutBeforeList = 0x400;

struct LoaderPage {
  UsrForm usr;
  SVC_GUID loader;
  _tagDTBOBJECT object;
  SVC_HANDLE view;
  // The bytes as last read, updated by Encode. Whatever the members below do not cover goes back
  // from here.
  uint8_t record[kLoaderBytes];
  // What the fields edit, decoded from the record and put back at a save.
  uint32_t used[kFolders];
  uint32_t size[kFolders];
  uint32_t free[kFolders];
  CadRecordText<kFolderPathBytes> path[kFolders];
  uint32_t drives;
  uint32_t slots;

  // Overwrites every edited member, so it may run only when the record is newer than the fields:
  // once at creation and again after the cartridge list.
  void Decode() {
    for (uint32_t i = 0; i < kFolders; ++i) {
      used[i] = bytes::GetU32(record + kUsedAt + 4 * i);
      size[i] = bytes::GetU32(record + kSizeAt + 4 * i);
      free[i] = bytes::GetU32(record + kFreeAt + 4 * i);
      path[i].Load(record, kPathAt + kFolderPathBytes * i);
    }
    drives = bytes::GetU32(record + kDrivesAt);
    slots = bytes::GetU32(record + kSlotsAt);
  }
  // The used words are left out because their field is read only, so they go back as read. A path
  // is written only when its text changed, which keeps the bytes after the terminator of an
  // untouched path.
  void Encode() {
    for (uint32_t i = 0; i < kFolders; ++i) {
      bytes::PutU32(record + kSizeAt + 4 * i, size[i]);
      bytes::PutU32(record + kFreeAt + 4 * i, free[i]);
      path[i].Store(record, kPathAt + kFolderPathBytes * i);
    }
    bytes::PutU32(record + kDrivesAt, drives);
    bytes::PutU32(record + kSlotsAt, slots);
  }
};

// Enter on the link writes the configuration as edited, shows the cartridge list and reads the
// configuration again, since what the list did changes the folders' use.
uint32_t PrvVldVtcListFormCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  if (event == kEventFormStart) return WinSetLinkText(form, field, SvcGetMessagePtr(kLinkText));
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  auto* page = PageOf<LoaderPage>(form);
  if (page == nullptr) return SVC_OK;
  page->Encode();
  // The list opens only when this put succeeded, so it never works beside a configuration the
  // catalog has refused.
  uint32_t status = EntPutProperty(page->view, &page->loader, kLoaderProperty, kLoaderBytes,
                                   kPutBeforeList, page->record);
  if (status == SVC_OK) {
    // The name may fill its array without a terminator, so its length is bounded before it is used
    // as a C string.
    const std::string name(page->object.name, strnlen(page->object.name, sizeof page->object.name));
    status = PrvVtcListScreen(page->view, &page->loader, name.c_str(), page->record);
    // Read whole into a zeroed buffer, so a failed or short read leaves nothing stale.
    uint8_t again[kLoaderBytes] = {};
    const uint32_t read =
        EntGetProperty(page->view, &page->loader, kLoaderProperty, kLoaderBytes, 0, again);
    // When the read fails, the record and the fields keep what the user last saw instead of
    // turning to zeros.
    if (read == SVC_OK) {
      std::memcpy(page->record, again, kLoaderBytes);
      page->Decode();
      // Covers folders, drives and slots, fields 9 to 30; the link at 31 shows a fixed text and
      // needs no refresh.
      for (uint32_t id = kFirstFolderField; id <= kSlotsField; ++id)
        SUP_IGNORE_STATUS(WinRefreshField(form, id));
    }
    // An error of the list itself takes precedence over one of the second read, and only one of
    // them is passed on.
    if (status == SVC_OK) status = read;
  }
  PrvCatch(status);
  return SVC_OK;
}

// On an error the partly built form stays in page->usr.form, and the create function releases it.
// The page must be decoded beforehand, since the fields are given the addresses of its members.
uint32_t BuildLoaderForm(LoaderPage* page) {
  uint32_t status =
      AllocateForm(0xB02E1, STD_PROP_ROWS, STD_PROP_COLUMNS, kVirtualRows, &page->usr.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  const struct {
    int32_t row, column;
  } headings[] = {{1, 1}, {1, 46}, {1, 57}, {1, 68}, {2, 3}, {2, 46}, {2, 57}, {2, 68}};
  for (uint32_t at = 0; at < 8; ++at) {
    if (status == SVC_OK)
      status = WinAddStaticToForm(form, at + 1, 0, headings[at].row, headings[at].column, 1, 1);
    status =
        PrvFieldPrompt(form, at + 1, headings[at].row, headings[at].column, 0xB02E2 + at, status);
  }
  // Message numbers run in step with field numbers: field n has the prompt 0xB02E1 + n throughout
  // this form. Folder 0 starts with field 9 and message 0xB02EA, and field 29 has 0xB02FE. A field
  // inserted in the middle would shift both.
  for (uint32_t i = 0; i < kFolders; ++i) {
    const uint32_t base = kFirstFolderField + kFolderFields * i;
    const uint32_t prompt = 0xB02EA + kFolderFields * i;
    const auto row = static_cast<int32_t>(3 + i);
    if (status == SVC_OK) status = WinAddStaticToForm(form, base, 0, row, 1, 1, 1);
    status = PrvFieldPrompt(form, base, row, 1, prompt, status);
    if (status == SVC_OK)
      status = WinAddStringToForm(form, base + 1, 0, row, 3, kFolderPathBytes, page->path[i].text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, base + 1, 41);
    status = PrvFieldPrompt(form, base + 1, row, 3, prompt + 1, status);
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, base + 2, 0, row, 46, 11, &page->size[i]);
    status = PrvFieldPrompt(form, base + 2, row, 46, prompt + 2, status);
    // Read only because the space in use is reported by the record and is not a setting; Encode
    // counts on that.
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, base + 3, WIN_FIELD_READ_ONLY, row, 57, 11, &page->used[i]);
    status = PrvFieldPrompt(form, base + 3, row, 57, prompt + 3, status);
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, base + 4, 0, row, 68, 11, &page->free[i]);
    status = PrvFieldPrompt(form, base + 4, row, 68, prompt + 4, status);
  }
  if (status == SVC_OK) status = WinAddNumberToForm(form, kDrivesField, 0, 9, 35, 5, &page->drives);
  status = PrvFieldPrompt(form, kDrivesField, 9, 1, 0xB02FE, status);
  if (status == SVC_OK) status = WinAddNumberToForm(form, kSlotsField, 0, 10, 35, 5, &page->slots);
  status = PrvFieldPrompt(form, kSlotsField, 10, 1, 0xB02FF, status);
  if (status == SVC_OK) status = WinAddLinkToForm(form, kCartridgeLinkField, 0, 12, 35, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kCartridgeLinkField, 32);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kCartridgeLinkField, PrvVldVtcListFormCallback);
  return PrvFieldPrompt(form, kCartridgeLinkField, 12, 1, 0xB0300, status);
}

// Inside a wizard the page is 20 columns narrower and has no cartridge list.
uint32_t NarrowLoaderForm(SVC_HANDLE form) {
  uint32_t status = SVC_OK;
  // Fields 1 and 5 head the path column at the left edge and stay where they are. The cast comes
  // before the minus sign because kWizardShift is unsigned and would wrap if negated as it is.
  for (uint32_t field : {2u, 3u, 4u, 6u, 7u, 8u}) {
    if (status == SVC_OK)
      status = WinMoveField(form, field, 0, -static_cast<int32_t>(kWizardShift));
  }
  for (uint32_t i = 0; i < kFolders && status == SVC_OK; ++i) {
    const uint32_t base = kFirstFolderField + kFolderFields * i;
    // The path gives up the 20 columns that the numbers move by: from column 3 it is now 21 wide
    // and ends at column 23, while the size column moves from 46 to 26.
    status = WinSetStringDisplayWidth(form, base + 1, 41 - kWizardShift);
    for (uint32_t field = base + 2; field <= base + 4 && status == SVC_OK; ++field)
      status = WinMoveField(form, field, 0, -static_cast<int32_t>(kWizardShift));
  }
  if (status == SVC_OK) status = WinHideField(form, kCartridgeLinkField);
  return status;
}

uint32_t PrvCreatePage_Config_VLDLDR(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                     uint32_t flags, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) LoaderPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  // The flag alone is not enough: the record behind args is read just below, so its tag and
  // pointer have to be right as well. Otherwise the page gets the full layout.
  const bool wizard = (flags & CAD_PAGE_WIZARD) != 0 && args != nullptr &&
                      args->type == kTagRecord && args->value.pointer != nullptr;
  // Only the cartridge link uses page->loader, and the wizard layout hides that link. Reading and
  // the final put go by the object passed in.
  page->loader = wizard ? static_cast<const _tagDTBWIZ*>(args->value.pointer)->objectId : *object;
  // A short reply leaves the rest of the record zero.
  uint32_t status = EntGetProperty(view, object, kLoaderProperty, kLoaderBytes, 0, page->record);
  if (status == SVC_OK) status = EntGetObject(view, object, 0, &page->object);
  if (status == SVC_OK) {
    page->Decode();
    status = BuildLoaderForm(page);
  }
  if (status == SVC_OK && wizard) status = NarrowLoaderForm(page->usr.form);
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  // The form may be missing or half built here, so its handle is checked. The page is deleted and
  // made stays null.
  if (status != SVC_OK) {
    if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
    delete page;
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Config_VLDLDR(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                      void* made) {
  auto* page = static_cast<LoaderPage*>(made);
  uint32_t status = SVC_OK;
  // Form and page are released even when the put fails. The caller gets the status, but must not
  // use made again.
  if (save != 0) {
    page->Encode();
    status = EntPutProperty(view, object, kLoaderProperty, kLoaderBytes, 0, page->record);
  }
  SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
  return status;
}

// ---- Library policy: copies and their destination, migration, erase, capacity limit. ----

constexpr uint32_t kDeviceAt = 0xC;
// The settings the copies' media take: a block of the copy page's record.
constexpr uint32_t kCopyMediaAt = 0x20;
// The media block runs exactly to the end of the record: 944 - 0x20 = 912 bytes. The link callback
// hands out a pointer into the policy buffer, and this check keeps a change of either length from
// letting the media page write past it.
static_assert(kCopyMediaAt + CAD_COPY_MEDIA_BYTES == kLibraryBytes);

// The numbers left out are taken too: 3 and 12 are the units that AddScaled puts after the
// capacity and the delay, 13 and 14 the migration and erase menus. Fields 5 to 16 are the ones
// hidden while no copies are made, so a new copy field belongs within that range.
enum : uint32_t {
  kLimitField = 1,
  kCapacityField = 2,
  kCopyField = 4,
  kDeviceField = 5,
  kFirstTypeField = 6,
  kLastTypeField = 10,
  kDelayField = 11,
  kLastCopyField = 15,
  kCopyMediaField = 16,
};

// Indexes into LibraryPage::menus. The type switches take five slots, 3 to 7, so the delay menu is
// number 8 and the array has 12 entries.
enum : uint32_t {
  kLimitMenu,
  kCapacityMenu,
  kCopyMenu,
  kFirstTypeMenu,
  kDelayMenu = kFirstTypeMenu + 5,
  kMigrateMenu,
  kEraseMenu,
  kLogMenu,
  kLibraryMenus,
};

// Two properties are edited together: the policy and the log options. Of the policy, words covers
// the first 12 bytes and device the 16 after them, while the media block is changed directly in
// the buffer. The remaining 4 bytes at 0x1C go back as read.
struct LibraryPage {
  UsrForm usr;
  uint8_t policy[kLibraryBytes];
  uint8_t logRecord[kLogBytes];
  SVC_HANDLE view;
  SVC_GUID object;
  SVC_HANDLE menus[kLibraryMenus];
  Policy words;
  SVC_GUID device;
  char devicePath[CAD_PATH_BYTES + 1];
  CadLogOptions log;
};

// The copy fields show while copies are made; the destination's path is read again.
uint32_t LclUpdateCopyPolicyFields(LibraryPage* page) {
  const SVC_HANDLE form = page->usr.form;
  const bool copies = (page->words.flags & kCopy) != 0;
  SUP_IGNORE_STATUS(ShowFields(form, kDeviceField, kDeviceField, copies));
  SUP_IGNORE_STATUS(ShowFields(form, kFirstTypeField, kLastTypeField, copies));
  SUP_IGNORE_STATUS(ShowFields(form, kDelayField, kCopyMediaField, copies));
  // Cleared first, so that a failed lookup cannot leave the path of the previous device beside a
  // new id.
  page->devicePath[0] = '\0';
  // A library without a destination yet shows an empty path and can still be opened.
  if (EntCheckObjectId(&page->device) != SVC_OK) return WinRefreshField(form, kDeviceField);
  const uint32_t status = EntGetDisplayPath(hDatabaseView, &page->device, kPathStop,
                                            sizeof page->devicePath, page->devicePath);
  if (status != SVC_OK) return status;
  // The path is only for display, since the save writes the id in page->device. It can therefore
  // be shortened to the 40 columns of its field without losing anything.
  SUP_IGNORE_STATUS(SvcDotDotDot(kPathShown, page->devicePath));
  SUP_IGNORE_STATUS(WinRefreshField(form, kDeviceField));
  return SVC_OK;
}

uint32_t LclLimitPolicyCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  // Only leaving the field counts, because by then the menu's choice is in the flags word. The
  // state at the start is set by the create function, which makes the same ShowFields call once
  // the form is built.
  if (event != kEventFieldLeft) return SVC_OK;
  const auto* page = PageOf<LibraryPage>(form);
  if (page != nullptr)
    SUP_IGNORE_STATUS(ShowFields(form, kCapacityField, kCapacityField + 1,
                                 (page->words.flags & kLimitCapacity) != 0));
  return SVC_OK;
}

uint32_t LclCopyPolicyCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldLeft) return SVC_OK;
  auto* page = PageOf<LibraryPage>(form);
  if (page != nullptr) PrvCatch(LclUpdateCopyPolicyFields(page));
  return SVC_OK;
}

// Enter or Insert chooses the destination device; the field only shows its path.
uint32_t LclPhyDeviceCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  // A reference, so that the assignments below change the key in the event itself: 0 when nothing
  // was chosen, the Down key once a device was.
  uint32_t& key = variants->value.u32;
  if (key != WIN_KEY_ENTER && key != WIN_KEY_INSERT) return SVC_OK;
  auto* page = PageOf<LibraryPage>(form);
  if (page == nullptr) return SVC_OK;
  uint32_t count = 1;
  // The choice is made on a copy, so a cancelled or failed selection leaves the page's device as
  // it was.
  SVC_GUID chosen = page->device;
  uint32_t status = PrvSelectDevice(hDatabaseView, 0, &count, &chosen);
  if (status != SVC_OK || count == 0) {
    key = 0;
    PrvCatch(status);
    return SVC_OK;
  }
  page->device = chosen;
  key = WIN_KEY_DOWN;
  PrvCatch(LclUpdateCopyPolicyFields(page));
  return SVC_OK;
}

// Enter on the link edits the copies' media settings in the policy record itself; they go to
// the catalog with the policy at the page's save.
uint32_t PrvVldDestinationMediaOptionLinkCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                                  SVC_VARIANT*) {
  if (event == kEventFormStart) return WinSetLinkText(form, field, SvcGetMessagePtr(kLinkText));
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  auto* page = PageOf<LibraryPage>(form);
  if (page == nullptr) return SVC_OK;
  SVC_VARIANT block{};
  block.type = kTagRecord;
  // The media page gets the block's address inside the policy buffer, not a copy. The library page
  // must therefore outlive the media page, which holds here because the media page is destroyed
  // before this callback returns.
  block.value.pointer = page->policy + kCopyMediaAt;
  void* media = nullptr;
  uint32_t status = PrvCreatePage_Copy_Media_Enc_Comp(page->view, &page->object, &block, 0, &media);
  if (status != SVC_OK) {
    PrvCatch(status);
    return status;
  }
  // The cast relies on the media page starting with its UsrForm, as the page structs here do with
  // usr as their first member.
  status = WinEditForm(static_cast<UsrForm*>(media)->form);
  // The destroy call runs in every case, since it also releases the page; the comparison makes it
  // save only after an edit that ended with SVC_OK. Leaving with Escape is returned to the caller
  // but not shown as an error.
  const uint32_t saved =
      PrvDestroyPage_Media_Enc_Comp(page->view, &page->object, status == SVC_OK, media);
  if (status == SVC_OK) status = saved;
  if (status != SVC_OK && status != WIN_ESCAPED) PrvCatch(status);
  return status;
}

uint32_t BuildLibraryForm(LibraryPage* page) {
  uint32_t status = AllocateForm(0xB02A9, 16, 75, 16, &page->usr.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  SVC_HANDLE* menus = page->menus;
  status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  // Menus that fields take by handle have to exist before those fields are added. The slots for
  // the limit and the type switches are still zero at this point; AddYesNo fills them.
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB02A0, 0xB8056, kCapacityUnits, &menus[kCapacityMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB0296, 0xB8053, kCopyPolicies, &menus[kCopyMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB02A3, 0xB8057, kDelayUnits, &menus[kDelayMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB0299, 0xB8054, kMigratePolicies, &menus[kMigrateMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB029D, 0xB8055, kErasePolicies, &menus[kEraseMenu]);
  if (status == SVC_OK) status = PrvUsrAllocateLogOptions(&menus[kLogMenu]);
  if (status != SVC_OK) return status;
  uint32_t* flags = &page->words.flags;
  // From here on the fields point at page->words, so the policy must have been decoded already.
  status = AddYesNo(form, kLimitField, &menus[kLimitMenu], 1, 35, kLimitCapacity, flags, status);
  status = PrvFieldPrompt(form, kLimitField, 1, 1, 0xB02AA, status);
  status = AddScaled(form, kCapacityField, 2, 35, 9, 43, menus[kCapacityMenu],
                     &page->words.capacity, status);
  status = PrvFieldPrompt(form, kCapacityField, 2, 5, 0xB02AB, status);
  status = AddMasked(form, kCopyField, menus[kCopyMenu], 3, 35, kCopy, flags, status);
  status = PrvFieldPrompt(form, kCopyField, 3, 1, 0xB02AC, status);
  if (status == SVC_OK)
    status =
        WinAddStringToForm(form, kDeviceField, 0, 4, 35, sizeof page->devicePath, page->devicePath);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, kDeviceField, kPathShown);
  status = PrvFieldPrompt(form, kDeviceField, 4, 3, 0xB02AD, status);
  // The five device-type switches, rows 5 to 9.
  constexpr uint32_t kTypeMasks[] = {0x20, 0x40, 0x80, 0x200, 0x100};
  for (uint32_t at = 0; at < 5; ++at) {
    const uint32_t field = kFirstTypeField + at;
    const auto row = static_cast<int32_t>(5 + at);
    status =
        AddYesNo(form, field, &menus[kFirstTypeMenu + at], row, 35, kTypeMasks[at], flags, status);
    status = PrvFieldPrompt(form, field, row, 40, 0xB02AE + at, status);
  }
  status =
      AddScaled(form, kDelayField, 10, 35, 3, 39, menus[kDelayMenu], &page->words.delay, status);
  status = PrvFieldPrompt(form, kDelayField, 10, 3, 0xB02B3, status);
  status = AddMasked(form, 13, menus[kMigrateMenu], 12, 35, kMigrate, flags, status);
  status = PrvFieldPrompt(form, 13, 12, 3, 0xB02B5, status);
  status = AddMasked(form, 14, menus[kEraseMenu], 13, 35, kSecureErase, flags, status);
  status = PrvFieldPrompt(form, 14, 13, 3, 0xB02B6, status);
  // The one menu that does not edit the policy's flags: it works on the log options, which are a
  // property of their own and are encoded separately at the save.
  status = AddMasked(form, kLastCopyField, menus[kLogMenu], 14, 35, CAD_LOG_LEVEL, &page->log.flags,
                     status);
  status = PrvFieldPrompt(form, kLastCopyField, 14, 3, 0xB02B7, status);
  if (status == SVC_OK) status = WinAddLinkToForm(form, kCopyMediaField, 0, 15, 35, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kCopyMediaField, 32);
  status = PrvFieldPrompt(form, kCopyMediaField, 15, 3, 0xB02B8, status);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kCopyMediaField, PrvVldDestinationMediaOptionLinkCallback);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kLimitField, LclLimitPolicyCallback);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kCopyField, LclCopyPolicyCallback);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kDeviceField, LclPhyDeviceCallback);
  // Comes last because it works on the log field, which must already be in the form.
  if (status == SVC_OK) status = PrvInitLogField(form, kLastCopyField, page->view, &page->log);
  return status;
}

void ReleaseLibraryPage(LibraryPage* page) {
  ReleaseMenus(page->usr.form, page->menus, kLibraryMenus);
  delete page;
}

uint32_t PrvCreatePage_Config_VLDPOL(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                     uint32_t, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) LibraryPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  page->object = *object;
  uint32_t status = EntGetProperty(view, object, kLibraryProperty, kLibraryBytes, 0, page->policy);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  if (status == SVC_OK) {
    page->words.Load(page->policy);
    // The id is taken word by word through the same byte helpers that write it back at the save,
    // so both directions agree on the byte order.
    for (uint32_t word = 0; word < 4; ++word)
      page->device.data[word] = bytes::GetU32(page->policy + kDeviceAt + 4 * word);
    PrvDecodeLogOptions(page->logRecord, &page->log);
    status = BuildLibraryForm(page);
  }
  // Needs the finished form, since it shows, hides and refreshes fields. An error from the path
  // lookup fails the whole page, except for a destination id that does not pass the check, which
  // simply shows as empty.
  if (status == SVC_OK) status = LclUpdateCopyPolicyFields(page);
  if (status == SVC_OK)
    status = ShowFields(page->usr.form, kCapacityField, kCapacityField + 1,
                        (page->words.flags & kLimitCapacity) != 0);
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  if (status != SVC_OK) {
    ReleaseLibraryPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Config_VLDPOL(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                      void* made) {
  auto* page = static_cast<LibraryPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    // The counts are checked before anything is sent, so a product that does not fit leaves both
    // properties untouched. Store writes only the first three words and does not disturb the media
    // block edited through the link.
    status = page->words.Store(page->policy);
    if (status == SVC_OK) {
      for (uint32_t word = 0; word < 4; ++word)
        bytes::PutU32(page->policy + kDeviceAt + 4 * word, page->device.data[word]);
      PrvEncodeLogOptions(page->log, page->logRecord);
      // The log options go first, and the policy is put only once they were accepted.
      status = EntPutProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
    }
    if (status == SVC_OK)
      status = EntPutProperty(view, object, kLibraryProperty, kLibraryBytes, 0, page->policy);
  }
  ReleaseLibraryPage(page);
  return status;
}

// ---- Cartridge policy: whether the cartridge's own policy holds, and that policy. ----

enum : uint32_t {
  kOverrideMenu,
  kCartridgeLimitMenu,
  kCartridgeCapacityMenu,
  kCartridgeCopyMenu,
  kCartridgeDelayMenu,
  kCartridgeMigrateMenu,
  kCartridgeEraseMenu,
  kCartridgeMenus,
};

// The record is 16 bytes: the three words of Policy and a last word that has no field and goes
// back as read.
struct CartridgePage {
  UsrForm usr;
  uint8_t record[kCartridgeBytes];
  SVC_HANDLE menus[kCartridgeMenus];
  Policy words;
};

uint32_t BuildCartridgeForm(CartridgePage* page) {
  uint32_t status = AllocateForm(0xB030B, STD_PROP_ROWS, STD_PROP_COLUMNS,
                                 static_cast<uint32_t>(STD_PROP_ROWS), &page->usr.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  SVC_HANDLE* menus = page->menus;
  status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK)
    status =
        PrvAllocateOptionMenu(0xB02A0, 0xB8056, kCapacityUnits, &menus[kCartridgeCapacityMenu]);
  if (status == SVC_OK)
    status =
        PrvAllocateOptionMenu(0xB0301, 0xB8058, kCartridgeCopyPolicies, &menus[kCartridgeCopyMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB02A3, 0xB8057, kDelayUnits, &menus[kCartridgeDelayMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB0304, 0xB8059, kCartridgeMigratePolicies,
                                   &menus[kCartridgeMigrateMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB0308, 0xB805A, kCartridgeErasePolicies,
                                   &menus[kCartridgeEraseMenu]);
  uint32_t* flags = &page->words.flags;
  // This switch sits in the top bit of the same flags word as the policies. It hides nothing: the
  // other fields stay visible and editable whatever it says, since the only callbacks on this form
  // are the unit ones from AddScaled.
  status = AddYesNo(form, 1, &menus[kOverrideMenu], 1, 35, kCartridgeOverrides, flags, status);
  status = PrvFieldPrompt(form, 1, 1, 1, 0xB030C, status);
  status = AddYesNo(form, 2, &menus[kCartridgeLimitMenu], 3, 35, kLimitCapacity, flags, status);
  status = PrvFieldPrompt(form, 2, 3, 1, 0xB030D, status);
  status = AddScaled(form, 3, 4, 35, 8, 43, menus[kCartridgeCapacityMenu], &page->words.capacity,
                     status);
  status = PrvFieldPrompt(form, 3, 4, 5, 0xB030E, status);
  status = AddMasked(form, 5, menus[kCartridgeCopyMenu], 6, 35, kCopy, flags, status);
  status = PrvFieldPrompt(form, 5, 6, 1, 0xB0310, status);
  // Fields 4 and 7 are the units of the capacity and the delay, so the numbers passed here skip
  // them.
  status = AddScaled(form, 6, 7, 35, 8, 45, menus[kCartridgeDelayMenu], &page->words.delay, status);
  status = PrvFieldPrompt(form, 6, 7, 5, 0xB0311, status);
  status = AddMasked(form, 8, menus[kCartridgeMigrateMenu], 9, 35, kMigrate, flags, status);
  status = PrvFieldPrompt(form, 8, 9, 1, 0xB0313, status);
  status = AddMasked(form, 9, menus[kCartridgeEraseMenu], 10, 35, kSecureErase, flags, status);
  return PrvFieldPrompt(form, 9, 10, 1, 0xB0314, status);
}

uint32_t PrvCreatePage_Config_VTCPOL(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                     uint32_t, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) CartridgePage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      EntGetProperty(view, object, kCartridgeProperty, kCartridgeBytes, 0, page->record);
  if (status == SVC_OK) {
    page->words.Load(page->record);
    status = BuildCartridgeForm(page);
  }
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  // Covers a failed read as well, when there is neither form nor menu; ReleaseMenus passes over
  // the zero handles.
  if (status != SVC_OK) {
    ReleaseMenus(page->usr.form, page->menus, kCartridgeMenus);
    delete page;
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Config_VTCPOL(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                      void* made) {
  auto* page = static_cast<CartridgePage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    // A count that does not fit its word stops the save before the put, and the status goes to the
    // caller after the page is released.
    status = page->words.Store(page->record);
    if (status == SVC_OK)
      status = EntPutProperty(view, object, kCartridgeProperty, kCartridgeBytes, 0, page->record);
  }
  ReleaseMenus(page->usr.form, page->menus, kCartridgeMenus);
  delete page;
  return status;
}

}  // namespace

// The limit behind both the fields' maximum and the final check, so the two cannot disagree. With
// unit 1024 it is 4194303, whose product 4294966272 still fits; one more would be 2 to the power
// of 32 and wrap to 0. Unit 0 gets no limit, which avoids the division by zero.
uint32_t LclMostCount(uint32_t unit) {
  return unit == 0 ? UINT32_MAX : UINT32_MAX / unit;
}

// The low ten bits are zero exactly for multiples of 1024. So 5120 shows as 5 units of 1024 and
// 5000 as 5000 units of 1, and count times unit gives the stored value back without rounding. Zero
// shows as 0 units of 1024.
void LclGetCapacity(uint32_t value, uint32_t* count, uint32_t* unit) {
  *unit = (value & 0x3FF) == 0 ? 1024 : 1;
  *count = value / *unit;
}

// Shows a delay in the largest unit that divides it without remainder: 2880 is not a multiple of
// 43200 or 10080 but is 2 * 1440, while 90 falls through to 90 * 1. Zero divides by everything and
// so takes the first unit, 43200.
void LclGetDelay(uint32_t value, uint32_t* count, uint32_t* unit) {
  *unit = kDelayUnits[0].value;
  for (const CadMenuOption& option : kDelayUnits) {
    if (value % option.value == 0) {
      *unit = option.value;
      break;
    }
  }
  *count = value / *unit;
}

uint32_t LclSetCapacity(uint32_t count, uint32_t unit, uint32_t* value) {
  // Compared before multiplying, because the 32-bit product would wrap unnoticed. With unit 43200
  // a count of 99420 passes and 99421 is refused; value is then left as it was.
  if (count > LclMostCount(unit)) return SVC_BAD_ARGUMENT;
  *value = count * unit;
  return SVC_OK;
}

// The check and the product do not depend on which units a menu offers, so delays share the
// capacity's.
uint32_t LclSetDelay(uint32_t count, uint32_t unit, uint32_t* value) {
  return LclSetCapacity(count, unit, value);
}

// The first two pages use one number both for the page and for the property they edit. The
// cartridge page is listed as 0x40010005 but reads and puts 0x80F1250, so the two must not be
// mixed up. The table is static and outlives the call.
const CadPageModule* PrvVirtualLibraryPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kLoaderProperty, PrvCreatePage_Config_VLDLDR, PrvDestroyPage_Config_VLDLDR},
      {kLibraryProperty, PrvCreatePage_Config_VLDPOL, PrvDestroyPage_Config_VLDPOL},
      {0x40010005, PrvCreatePage_Config_VTCPOL, PrvDestroyPage_Config_VTCPOL},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
