// The media encryption and compression pages of backup, format and copy jobs: the data mode and
// the software algorithm from the catalog's lists, the passphrase and its hint, and the
// compression switches. The three pages differ only in their record, fields and menus, so one
// body serves them all from a table.
//
// The catalog never hands a passphrase back (it reads as empty) and keeps the stored one when a
// write leaves it empty. So an empty passphrase turns encryption off at a save only when the user
// emptied the field or the job was not encrypted; otherwise an untouched page would switch off
// the encryption of every encrypted job it saves.
//
// A virtual library's policy holds the settings of its copies as a block of the copy page's
// record; the copy page then edits that block in place instead of a job's property.
#include <strings.h>

#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/mec.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kSheetKeys = 0x2A0032;
constexpr uint32_t kWizardKeys = 0x2A0031;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kTagRecord = 107;

enum : uint32_t {
  kBackupProperty = 0x40010217,
  kFormatProperty = 0x20010218,
  kCopyProperty = 0x4001021A,
};

// Media-encryption records, little-endian: the mode, the algorithm, the passphrase and the hint
// (both in the window library's scrambled form, which the page passes on unchanged), then the
// compression words of the backup (software 0x388, hardware 0x38C) and copy (hardware 0x388)
// records.
enum : uint32_t {
  kModeAt = 0,
  kAlgorithmAt = 4,
  kPassphraseAt = 8,
  kPassphraseBytes = 384,
  kHintAt = 0x188,
  kHintBytes = 512,
  kFirstWordAt = 0x388,
  kSecondWordAt = 0x38C,
  kFormatBytes = 904,
  kWideBytes = 912,
};
static_assert(kPassphraseAt + kPassphraseBytes == kHintAt);
static_assert(kHintAt + kHintBytes == kFirstWordAt && kFirstWordAt == kFormatBytes);
static_assert(kSecondWordAt + 4 == kWideBytes && kWideBytes == CAD_COPY_MEDIA_BYTES);
constexpr uint32_t kNone = ~0u;

enum : uint32_t {
  kModeOff = 0,
  kModeSoftware = 1,
  kModeHardware = 2,
  kModeAutomatic = 255,
};

constexpr uint32_t kPassphraseFlags = WIN_STRING_ENCODED_PASSWORD | WIN_STRING_VERIFY;
constexpr uint32_t kHintFlags = WIN_STRING_ENCODED_SHOWN;
constexpr int32_t kTextWidth = 95;

enum Role : uint32_t { kSoftwareComp, kHardwareComp, kMode, kAlgorithm, kPassphrase, kHint, kNote };
enum MenuSlot : uint32_t { kSoftwareMenu, kHardwareMenu, kModeMenu, kAlgorithmMenu, kMenuSlots };

struct FieldLayout {
  Role role;
  uint32_t id;
  int32_t row, column;
  uint32_t prompt;
  int32_t promptRow, promptColumn;
};

struct PageKind {
  uint32_t propertyId;
  uint32_t bytes;
  uint32_t title;
  uint32_t softwareAt, hardwareAt;  // kNone: the page has no such field
  FieldLayout fields[6];
};

constexpr PageKind kBackup = {kBackupProperty,
                              kWideBytes,
                              0xB012B,
                              kFirstWordAt,
                              kSecondWordAt,
                              {{kSoftwareComp, 1, 1, 25, 0xB012C, 1, 1},
                               {kHardwareComp, 2, 2, 25, 0xB012D, 2, 1},
                               {kMode, 3, 4, 25, 0xB012E, 4, 1},
                               {kAlgorithm, 4, 5, 25, 0xB012F, 5, 1},
                               {kPassphrase, 5, 8, 1, 0xB0130, 7, 1},
                               {kHint, 6, 11, 1, 0xB0131, 10, 1}}};
constexpr PageKind kFormat = {kFormatProperty,
                              kFormatBytes,
                              0xB0117,
                              kNone,
                              kNone,
                              {{kMode, 1, 1, 25, 0xB0118, 1, 1},
                               {kAlgorithm, 2, 2, 25, 0xB0119, 2, 1},
                               {kPassphrase, 3, 4, 1, 0xB011A, 3, 1},
                               {kHint, 4, 7, 1, 0xB011B, 6, 1}}};
constexpr PageKind kCopy = {kCopyProperty,
                            kWideBytes,
                            0xB0132,
                            kNone,
                            kFirstWordAt,
                            {{kNote, 1, 1, 1, 0xB0133, 1, 1},
                             {kHardwareComp, 2, 3, 25, 0xB0134, 3, 1},
                             {kMode, 3, 5, 25, 0xB0135, 5, 1},
                             {kAlgorithm, 4, 6, 25, 0xB0136, 6, 1},
                             {kPassphrase, 5, 9, 1, 0xB0137, 8, 1},
                             {kHint, 6, 12, 1, 0xB0138, 11, 1}}};

// The two compression menus; the mode and algorithm menus are filled from the catalog.
struct SwitchMenu {
  uint32_t title, help, off, on;
};
constexpr SwitchMenu kSoftwareSwitch = {0xB01BF, 0xB8034, 0xB0195, 0xB0196};
constexpr SwitchMenu kHardwareSwitch = {0xB0198, 0xB8035, 0xB0199, 0xB019A};
constexpr uint32_t kModeTitle = 0xB01C0;
constexpr uint32_t kAlgorithmTitle = 0xB0197;

struct MecPage {
  UsrForm usr;
  uint8_t record[kWideBytes];
  SVC_HANDLE view;
  SVC_HANDLE menus[kMenuSlots];
  const PageKind* kind;
  // What the fields edit, decoded from the record and put back at a save.
  uint32_t mode, algorithm, software, hardware;
  uint32_t modeRead;
  CadRecordText<kPassphraseBytes> passphrase;
  CadRecordText<kHintBytes> hint;
  bool passphraseEdited;
  uint8_t* block;  // the caller's settings edited in place; none: the object's property
};

MecPage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<MecPage*>(control);
}

uint32_t FieldOf(const PageKind& kind, Role role) {
  for (const FieldLayout& field : kind.fields) {
    if (field.id != 0 && field.role == role) return field.id;
  }
  return 0;
}

void Show(SVC_HANDLE form, uint32_t field, bool shown) {
  if (field != 0) SUP_IGNORE_STATUS(shown ? WinShowField(form, field) : WinHideField(form, field));
}

// The fields each mode shows; a mode the table does not know changes nothing. Software
// encryption leaves no room for the drive's compression, so it goes off with it.
void LclUpdateHiddenStates(MecPage* page) {
  struct Shown {
    uint32_t mode;
    bool algorithm, secrets, hardware;
  };
  static constexpr Shown kShown[] = {{kModeOff, false, false, true},
                                     {kModeSoftware, true, true, false},
                                     {kModeHardware, false, true, true},
                                     {kModeAutomatic, true, true, true}};
  const PageKind& kind = *page->kind;
  const SVC_HANDLE form = page->usr.form;
  for (const Shown& shown : kShown) {
    if (shown.mode != page->mode) continue;
    if (!shown.hardware) page->hardware = 0;
    Show(form, FieldOf(kind, kAlgorithm), shown.algorithm);
    Show(form, FieldOf(kind, kPassphrase), shown.secrets);
    Show(form, FieldOf(kind, kHint), shown.secrets);
    Show(form, FieldOf(kind, kHardwareComp), shown.hardware);
    return;
  }
}

uint32_t LclModeCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldLeft) return SVC_OK;
  MecPage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  LclUpdateHiddenStates(page);
  for (Role role : {kHardwareComp, kAlgorithm}) {
    const uint32_t field = FieldOf(*page->kind, role);
    if (field != 0) SUP_IGNORE_STATUS(WinRefreshField(form, field));
  }
  return SVC_OK;
}

// The field keeps its changed mark only for the edit in progress; the page remembers that the
// user changed the passphrase at all.
uint32_t LclPassphraseCallback(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldLeft) return SVC_OK;
  MecPage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) == SVC_OK && (field->flags & WIN_FIELD_CHANGED) != 0)
    page->passphraseEdited = true;
  return SVC_OK;
}

uint32_t AllocateSwitch(const SwitchMenu& kind, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kind.title), kStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, kind.help);
  if (status == SVC_OK) status = WinAddMenuOption(*menu, SvcGetMessagePtr(kind.off), "", 0);
  if (status == SVC_OK) status = WinAddMenuOption(*menu, SvcGetMessagePtr(kind.on), "", 1);
  return status;
}

uint32_t AddField(MecPage* page, const FieldLayout& field) {
  const SVC_HANDLE form = page->usr.form;
  const int32_t width = STD_PROP_COLUMNS - 3 < kTextWidth ? STD_PROP_COLUMNS - 3 : kTextWidth;
  uint32_t status = SVC_OK;
  const auto menu = [&](MenuSlot slot, uint32_t* value) {
    return WinAddMenuToForm(form, field.id, page->menus[slot], 0, field.row, field.column, value);
  };
  switch (field.role) {
    case kSoftwareComp:
      status = AllocateSwitch(kSoftwareSwitch, &page->menus[kSoftwareMenu]);
      if (status == SVC_OK) status = menu(kSoftwareMenu, &page->software);
      break;
    case kHardwareComp:
      status = AllocateSwitch(kHardwareSwitch, &page->menus[kHardwareMenu]);
      if (status == SVC_OK) status = menu(kHardwareMenu, &page->hardware);
      break;
    case kMode:
      status = WinAllocateMenu(SvcGetMessagePtr(kModeTitle), kStyle, &page->menus[kModeMenu]);
      if (status == SVC_OK) status = menu(kModeMenu, &page->mode);
      if (status == SVC_OK) status = WinSetFieldCallback(form, field.id, LclModeCallback);
      break;
    case kAlgorithm:
      status =
          WinAllocateMenu(SvcGetMessagePtr(kAlgorithmTitle), kStyle, &page->menus[kAlgorithmMenu]);
      if (status == SVC_OK) status = menu(kAlgorithmMenu, &page->algorithm);
      break;
    case kPassphrase:
      status = WinAddStringToForm(form, field.id, kPassphraseFlags, field.row, field.column,
                                  kPassphraseBytes, page->passphrase.text);
      if (status == SVC_OK && width > 0)
        status = WinSetStringDisplayWidth(form, field.id, static_cast<uint32_t>(width));
      if (status == SVC_OK) status = WinSetFieldCallback(form, field.id, LclPassphraseCallback);
      break;
    case kHint:
      status = WinAddStringToForm(form, field.id, kHintFlags, field.row, field.column, kHintBytes,
                                  page->hint.text);
      if (status == SVC_OK && width > 0)
        status = WinSetStringDisplayWidth(form, field.id, static_cast<uint32_t>(width));
      break;
    case kNote:
      status = WinAddStaticToForm(form, field.id, 0, field.row, field.column, 1, 1);
      break;
  }
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, field.id, field.promptRow, field.promptColumn,
                               SvcGetMessagePtr(field.prompt));
  return status;
}

uint32_t PrvUsrAllocateProp_Media_Enc(MecPage* page) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(page->kind->title), kStyle, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  if (status == SVC_OK) status = WinSetFormControl(page->usr.form, page);
  for (const FieldLayout& field : page->kind->fields) {
    if (field.id != 0 && status == SVC_OK) status = AddField(page, field);
  }
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  return status;
}

// The record holds the passphrase and the hint as the catalog gave them, and the form their
// copies: all are wiped before the memory goes back.
void LclReleasePropertyStuff(MecPage* page) {
  if (page == nullptr) return;
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  explicit_bzero(page, sizeof *page);
  delete page;
}

uint32_t GetWord(const MecPage* page, uint32_t at) {
  return at == kNone ? 0 : bytes::GetU32(page->record + at);
}
void PutWord(MecPage* page, uint32_t at, uint32_t value) {
  if (at != kNone) bytes::PutU32(page->record + at, value);
}

uint32_t CreatePage(const PageKind& kind, SVC_HANDLE view, const SVC_GUID* object, uint32_t flags,
                    uint8_t* block, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) MecPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->kind = &kind;
  page->view = view;
  page->block = block;
  uint32_t status = PrvUsrAllocateProp_Media_Enc(page);
  const uint32_t keys = (flags & CAD_PAGE_WIZARD) != 0 ? kWizardKeys : kSheetKeys;
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(keys));
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK && block != nullptr) std::memcpy(page->record, block, kind.bytes);
  if (status == SVC_OK && block == nullptr)
    status = EntGetProperty(view, object, kind.propertyId, kind.bytes, 0, page->record);
  if (status == SVC_OK) status = WinMecPopulateDataModes(view, page->menus[kModeMenu]);
  if (status == SVC_OK)
    status = WinMecPopulateEncryptionAlgorithms(view, page->menus[kAlgorithmMenu]);
  if (status != SVC_OK) {
    LclReleasePropertyStuff(page);
    return status;
  }
  page->mode = page->modeRead = bytes::GetU32(page->record + kModeAt);
  page->algorithm = bytes::GetU32(page->record + kAlgorithmAt);
  page->software = GetWord(page, kind.softwareAt);
  page->hardware = GetWord(page, kind.hardwareAt);
  page->passphrase.Load(page->record, kPassphraseAt);
  page->hint.Load(page->record, kHintAt);
  LclUpdateHiddenStates(page);
  *made = page;
  return SVC_OK;
}

}  // namespace

uint32_t PrvDestroyPage_Media_Enc_Comp(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                       void* made) {
  auto* page = static_cast<MecPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    const PageKind& kind = *page->kind;
    const bool empty = page->passphrase.text[0] == '\0';
    if (empty && (page->passphraseEdited || page->modeRead == kModeOff)) page->mode = kModeOff;
    bytes::PutU32(page->record + kModeAt, page->mode);
    bytes::PutU32(page->record + kAlgorithmAt, page->algorithm);
    PutWord(page, kind.softwareAt, page->software);
    PutWord(page, kind.hardwareAt, page->hardware);
    page->passphrase.Store(page->record, kPassphraseAt);
    page->hint.Store(page->record, kHintAt);
    if (page->block != nullptr)
      std::memcpy(page->block, page->record, kind.bytes);
    else
      status = EntPutProperty(view, object, kind.propertyId, kind.bytes, 0, page->record);
  }
  LclReleasePropertyStuff(page);
  return status;
}

namespace {

uint32_t PrvCreatePage_Bkp_Media_Enc_Comp(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                          uint32_t flags, void** made) {
  return CreatePage(kBackup, view, object, flags, nullptr, made);
}
uint32_t PrvCreatePage_Format_Media_Enc(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                        uint32_t flags, void** made) {
  return CreatePage(kFormat, view, object, flags, nullptr, made);
}

}  // namespace

// Outside a wizard an entry tagged as a record is the block to edit in place; a wizard's entry
// is its own record.
uint32_t PrvCreatePage_Copy_Media_Enc_Comp(SVC_HANDLE view, const SVC_GUID* object,
                                           SVC_VARIANT* args, uint32_t flags, void** made) {
  const bool inPlace = (flags & CAD_PAGE_WIZARD) == 0 && args != nullptr &&
                       args->type == kTagRecord && args->value.pointer != nullptr;
  auto* block = inPlace ? static_cast<uint8_t*>(args->value.pointer) : nullptr;
  return CreatePage(kCopy, view, object, flags, block, made);
}

const CadPageModule* PrvMediaEncryptionPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kBackupProperty, PrvCreatePage_Bkp_Media_Enc_Comp, PrvDestroyPage_Media_Enc_Comp},
      {kFormatProperty, PrvCreatePage_Format_Media_Enc, PrvDestroyPage_Media_Enc_Comp},
      {kCopyProperty, PrvCreatePage_Copy_Media_Enc_Comp, PrvDestroyPage_Media_Enc_Comp},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
