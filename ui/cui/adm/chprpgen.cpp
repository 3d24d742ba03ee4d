// The general page: the properties every catalog object has (name, times, size, rights,
// attributes, audit switch, icon) and its description texts. Both records go back whole: the
// fields change only their own bytes, the rest stays as the catalog gave it.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/date.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/tables.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kMenuStyle = CAD_STYLE_FORM;
constexpr uint32_t kTitle = 0xB00DB;
constexpr uint32_t kHelp = 0xB8011;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kGeneralProperty = 0x40010100;
constexpr uint32_t kDescriptionProperty = 0x20010101;
constexpr uint32_t kGeneralBytes = 348;
constexpr uint32_t kDescriptionBytes = 576;
constexpr uint32_t kNoRename = 0x2;
constexpr uint32_t kHasDescription = 0x8000;
constexpr uint32_t kAuditRight = 0x1;
constexpr uint32_t kHorizontalLine = 9;
constexpr uint32_t kDateFormat = 1;
constexpr uint32_t kSizeBytes = 20;
constexpr uint32_t kShownTextWidth = 50;

// General record: offsets of the fields the page shows or edits.
enum : uint32_t {
  kRightsAt = 0x14,
  kFlagsAt = 0x18,
  kAttributesAt = 0x1C,
  kBackupAt = 0x20,
  kCreateAt = 0x24,
  kDeleteAt = 0x28,
  kModifyAt = 0x2C,
  kAccessAt = 0x30,
  kSizeAt = 0x34,
  kAuditAt = 0x3C,
  kIconAt = 0x44,
  kAcceleratorAt = 0x48,
  kNameAt = 0x5C,
};
constexpr uint32_t kNameBytes = 256;
static_assert(kNameAt + kNameBytes == kGeneralBytes);
// Description record: description, tool tip, status help.
constexpr uint32_t kDescriptionAt = 0;
constexpr uint32_t kToolTipAt = 256;
constexpr uint32_t kStatusHelpAt = 320;
constexpr uint32_t kToolTipBytes = 64;
static_assert(kStatusHelpAt + 256 == kDescriptionBytes);

enum : uint32_t {
  kNameField = 1,
  kRightsField = 2,
  kAttributesField = 3,
  kSizeField = 4,
  kAuditField = 5,
  kCreateField = 6,
  kModifyField = 7,
  kAccessField = 8,
  kBackupField = 9,
  kDeleteField = 10,
  kIconField = 11,
  kAcceleratorField = 12,
  kDescriptionField = 13,
  kToolTipField = 14,
  kStatusHelpField = 15,
};

struct MenuForm {
  uint32_t title;
  uint32_t help;
};
constexpr MenuForm kIconMenu{0xB00D6, 0xB800E};
constexpr MenuForm kAcceleratorMenu{0xB00D7, 0xB800F};
constexpr MenuForm kAuditMenu{0xB00D8, 0xB8010};
constexpr uint32_t kAuditOptions[][2] = {{0xB00D9, 0}, {0xB00DA, 1}};

struct GeneralPage {
  UsrForm usr;
  uint8_t general[kGeneralBytes];
  uint8_t description[kDescriptionBytes];
  uint32_t objectFlags;
  char size[kSizeBytes];
  char rights[DTB_RIGHTS_TEXT_BYTES];
  char attributes[DTB_ATTRIBUTE_TEXT_BYTES];
  SVC_HANDLE auditMenu, iconMenu, acceleratorMenu;
  // What the fields edit, decoded from the general record and put back into it at a save.
  uint32_t audit, icon, accelerator;
  uint32_t createTime, modifyTime, accessTime, backupTime, deleteTime;
  CadRecordText<kNameBytes> name;
  CadRecordText<256> descriptionText;
  CadRecordText<kToolTipBytes> toolTip;
  CadRecordText<256> statusHelp;
};

uint32_t AllocateMenu(const MenuForm& kind, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kind.title), kMenuStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, kind.help);
  return status;
}

uint32_t PrvUsrAllocateObjectAuditMenu(SVC_HANDLE* menu) {
  uint32_t status = AllocateMenu(kAuditMenu, menu);
  for (const auto& option : kAuditOptions) {
    if (status == SVC_OK)
      status = WinAddMenuOption(*menu, SvcGetMessagePtr(option[0]), "", option[1]);
  }
  return status;
}

uint32_t LclAddIconId(_tagDTBRENDER_ICON* icon, _tagVariant* data) {
  SUP_IGNORE_STATUS(
      WinAddMenuOption(data->value.handle, SvcGetMessagePtr(icon->msgIdText), "", icon->iconId));
  return SVC_OK;
}

void ReleaseGeneralPage(GeneralPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : {page->auditMenu, page->iconMenu, page->acceleratorMenu}) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  delete page;
}

// The fields in id order, which is the order the cursor moves through them.
enum class Kind { kText, kDate, kMenu };
struct Field {
  uint32_t id;
  Kind kind;
  int32_t row, column;
  uint32_t capacity;  // of a text
  uint32_t shown;     // a text's width on the page
  bool readOnly;
  int32_t promptColumn;
  uint32_t prompt;
};
constexpr Field kFields[] = {
    {kNameField, Kind::kText, 4, 22, kNameBytes, kShownTextWidth, false, 1, 0xB00DC},
    // The read-only texts keep the client's sizes; they show as wide as the page has room for.
    {kRightsField, Kind::kText, 5, 22, DTB_RIGHTS_TEXT_BYTES, 9, true, 1, 0xB00DD},
    {kAttributesField, Kind::kText, 6, 22, DTB_ATTRIBUTE_TEXT_BYTES, 19, true, 1, 0xB00DE},
    {kSizeField, Kind::kText, 6, 59, kSizeBytes, 19, true, 44, 0xB00DF},
    {kAuditField, Kind::kMenu, 7, 22, 0, 0, false, 1, 0xB00E0},
    {kCreateField, Kind::kDate, 9, 22, 0, 20, true, 1, 0xB00E1},
    {kModifyField, Kind::kDate, 10, 22, 0, 20, true, 1, 0xB00E2},
    {kAccessField, Kind::kDate, 11, 22, 0, 20, true, 1, 0xB00E3},
    {kBackupField, Kind::kDate, 9, 59, 0, 20, true, 44, 0xB00E4},
    {kDeleteField, Kind::kDate, 10, 59, 0, 20, true, 44, 0xB00E5},
    {kIconField, Kind::kMenu, 13, 22, 0, 0, false, 1, 0xB00E6},
    {kAcceleratorField, Kind::kMenu, 13, 64, 0, 0, false, 50, 0xB00E7},
    {kDescriptionField, Kind::kText, 14, 22, 256, kShownTextWidth, false, 1, 0xB00E8},
    {kToolTipField, Kind::kText, 15, 22, kToolTipBytes, kShownTextWidth, false, 1, 0xB00E9},
    {kStatusHelpField, Kind::kText, 16, 22, 256, kShownTextWidth, false, 1, 0xB00EA},
};

// Where a field keeps its value in the page record.
char* TextOf(GeneralPage* page, uint32_t id) {
  switch (id) {
    case kNameField:
      return page->name.text;
    case kRightsField:
      return page->rights;
    case kAttributesField:
      return page->attributes;
    case kSizeField:
      return page->size;
    case kDescriptionField:
      return page->descriptionText.text;
    case kToolTipField:
      return page->toolTip.text;
    default:
      return page->statusHelp.text;
  }
}
uint32_t* WordOf(GeneralPage* page, uint32_t id) {
  switch (id) {
    case kAuditField:
      return &page->audit;
    case kCreateField:
      return &page->createTime;
    case kModifyField:
      return &page->modifyTime;
    case kAccessField:
      return &page->accessTime;
    case kBackupField:
      return &page->backupTime;
    case kDeleteField:
      return &page->deleteTime;
    case kIconField:
      return &page->icon;
    default:
      return &page->accelerator;
  }
}
SVC_HANDLE MenuOf(const GeneralPage* page, uint32_t id) {
  return id == kAuditField  ? page->auditMenu
         : id == kIconField ? page->iconMenu
                            : page->acceleratorMenu;
}

uint32_t AddField(GeneralPage* page, const Field& field) {
  const SVC_HANDLE form = page->usr.form;
  const uint32_t flags = field.readOnly ? uint32_t{WIN_FIELD_READ_ONLY} : 0u;
  uint32_t status = SVC_OK;
  switch (field.kind) {
    case Kind::kText:
      status = WinAddStringToForm(form, field.id, flags, field.row, field.column, field.capacity,
                                  TextOf(page, field.id));
      if (status == SVC_OK) status = WinSetStringDisplayWidth(form, field.id, field.shown);
      break;
    case Kind::kDate:
      status = WinAddDateToForm(form, field.id, flags, field.row, field.column,
                                static_cast<int32_t>(field.shown), WordOf(page, field.id));
      if (status == SVC_OK) status = WinSetDateFormat(form, field.id, kDateFormat);
      break;
    case Kind::kMenu:
      status = WinAddMenuToForm(form, field.id, MenuOf(page, field.id), flags, field.row,
                                field.column, WordOf(page, field.id));
      break;
  }
  if (status != SVC_OK) return status;
  return WinSetFieldPrompt(form, field.id, field.row, field.promptColumn,
                           SvcGetMessagePtr(field.prompt));
}

uint32_t AddFields(GeneralPage* page) {
  uint32_t status = SVC_OK;
  for (const Field& field : kFields) {
    if (status == SVC_OK) status = AddField(page, field);
  }
  return status;
}

// The fields from the records as read.
void LoadFields(GeneralPage* page) {
  const uint8_t* general = page->general;
  page->audit = bytes::GetU32(general + kAuditAt);
  page->icon = bytes::GetU32(general + kIconAt);
  page->accelerator = bytes::GetU32(general + kAcceleratorAt);
  page->createTime = bytes::GetU32(general + kCreateAt);
  page->modifyTime = bytes::GetU32(general + kModifyAt);
  page->accessTime = bytes::GetU32(general + kAccessAt);
  page->backupTime = bytes::GetU32(general + kBackupAt);
  page->deleteTime = bytes::GetU32(general + kDeleteAt);
  page->name.Load(general, kNameAt);
  page->descriptionText.Load(page->description, kDescriptionAt);
  page->toolTip.Load(page->description, kToolTipAt);
  page->statusHelp.Load(page->description, kStatusHelpAt);
  const uint64_t size = bytes::GetU64(general + kSizeAt);
  SVC_QWORD qword{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&qword, kSizeBytes, page->size));
  SUP_IGNORE_STATUS(EntGetRightsString(bytes::GetU32(general + kRightsAt), page->rights));
  SUP_IGNORE_STATUS(EntGetAttributeString(bytes::GetU32(general + kAttributesAt),
                                          bytes::GetU32(general + kFlagsAt), page->attributes));
}

void StoreFields(GeneralPage* page) {
  uint8_t* general = page->general;
  bytes::PutU32(general + kAuditAt, page->audit);
  bytes::PutU32(general + kIconAt, page->icon);
  bytes::PutU32(general + kAcceleratorAt, page->accelerator);
  page->name.Store(general, kNameAt);
  page->descriptionText.Store(page->description, kDescriptionAt);
  page->toolTip.Store(page->description, kToolTipAt);
  page->statusHelp.Store(page->description, kStatusHelpAt);
}

// The location's name, a line and the object's class above the fields.
void DrawHeader(SVC_HANDLE form, const _tagDTBOBJECT& location, const _tagDTBOBJECT& object) {
  SVC_HANDLE window = 0;
  if (WinGetFormWindow(form, &window) != SVC_OK) return;
  char name[DTB_OBJECT_NAME_BYTES];
  PrvCopyText(name, location.name, sizeof name);
  SUP_IGNORE_STATUS(WinPutsAt(window, 0, 1, name));
  for (int32_t column = 1; column < STD_PROP_COLUMNS - 1; ++column)
    SUP_IGNORE_STATUS(WinPutGraphicAt(window, 1, column, 0, kHorizontalLine));
  SUP_IGNORE_STATUS(WinPutsAt(window, 2, 1, SvcGetMessagePtr(object.msgIdClassName)));
}

uint32_t Prepare(GeneralPage* page, SVC_HANDLE view, const SVC_GUID* object,
                 const _tagDTBOBJECT& record, const _tagDTBOBJECT& location) {
  uint32_t status = AllocateMenu(kIconMenu, &page->iconMenu);
  if (status == SVC_OK) status = AllocateMenu(kAcceleratorMenu, &page->acceleratorMenu);
  if (status == SVC_OK) status = PrvUsrAllocateObjectAuditMenu(&page->auditMenu);
  if (status == SVC_OK)
    status = WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, STD_PROP_ROWS,
                             STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  page->objectFlags = record.flags;
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kGeneralProperty, kGeneralBytes, 0, page->general);
  if (status == SVC_OK && (page->objectFlags & kHasDescription) != 0)
    status =
        EntGetProperty(view, object, kDescriptionProperty, kDescriptionBytes, 0, page->description);
  if (status != SVC_OK) return status;
  LoadFields(page);
  status = AddFields(page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) return status;
  DrawHeader(form, location, record);
  _tagVariant menu{};
  menu.type = SVC_VT_HANDLE;
  menu.value.handle = page->iconMenu;
  SUP_IGNORE_STATUS(EntEnumIconIdInfo(LclAddIconId, &menu));
  if ((record.rights & kAuditRight) == 0) SUP_IGNORE_STATUS(WinHideField(form, kAuditField));
  if ((record.flags & kNoRename) != 0) SUP_IGNORE_STATUS(WinSetFieldReadOnly(form, kNameField));
  return WinHideField(form, kAcceleratorField);
}

uint32_t PrvCreatePage_Generic(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                               void** made) {
  *made = nullptr;
  _tagDTBOBJECT record{};
  uint32_t status = EntGetObject(view, object, 0, &record);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT location = record;
  if (EntCheckObjectId(&record.parentObjectId) == SVC_OK) {
    status = EntGetObject(view, &record.parentObjectId, 0, &location);
    if (status != SVC_OK) return status;
  }
  auto* page = new (std::nothrow) GeneralPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  status = Prepare(page, view, object, record, location);
  if (status != SVC_OK) {
    ReleaseGeneralPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

bool AnyText(const uint8_t* description) {
  return description[kDescriptionAt] != 0 || description[kToolTipAt] != 0 ||
         description[kStatusHelpAt] != 0;
}

// The description record goes out when it holds a text, or held one (the catalog then clears
// the object's mark of it).
uint32_t PrvDestroyPage_Generic(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                void* made) {
  auto* page = static_cast<GeneralPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    StoreFields(page);
    status = EntPutProperty(view, object, kGeneralProperty, kGeneralBytes, 0, page->general);
    if (AnyText(page->description) || (page->objectFlags & kHasDescription) != 0) {
      const uint32_t written = EntPutProperty(view, object, kDescriptionProperty, kDescriptionBytes,
                                              0, page->description);
      if (status == SVC_OK) status = written;
    }
  }
  ReleaseGeneralPage(page);
  return status;
}

}  // namespace

const CadPageModule* PrvGeneralPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kGeneralProperty, PrvCreatePage_Generic, PrvDestroyPage_Generic},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
