// The task option pages of media jobs: format, erase, import, identify, catalog restore, sort and
// copy (the move page has its table of its own). Each page reads its task property into a
// buffer of its documented length and, where the job keeps one, the log options; the fields
// edit values decoded from it, put back field by field at a save, and the record goes back whole.
// The pages differ only in their fields, so one body serves them from a table.
//
// Media passwords and passphrases stay in the window library's scrambled form throughout; the
// page wipes its copies when it is released.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kSheetKeys = 0x2A0032;
constexpr uint32_t kWizardKeys = 0x2A0031;
constexpr uint32_t kLogProperty = 0x10203;
constexpr uint32_t kLogBytes = sizeof(CadLogOptions);
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kMostRecord = 1320;
constexpr uint32_t kIds = 16;
constexpr uint32_t kNone = 0;

enum : uint32_t {
  kFormatProperty = 0x10212,
  kEraseProperty = 0x1020B,
  kImportProperty = 0x10214,
  kIdentifyProperty = 0x2001021C,
  kRestoreCatalogProperty = 0x20010219,
  kSortProperty = 0x1020C,
  kCopyProperty = 0x10215,
};

constexpr uint32_t kPasswordBytes = 64;
constexpr uint32_t kPassphraseBytes = 384;
constexpr uint32_t kTextBytes = 256;
constexpr uint32_t kAskedTwice = WIN_STRING_ENCODED_MASKED | WIN_STRING_VERIFY;
constexpr uint32_t kAskedOnce = WIN_STRING_ENCODED_MASKED;

enum Role : uint32_t {
  kLog,       // the log level, opening the advanced log options
  kPlainLog,  // the log level alone
  kText,
  kPassword,
  kPassphrase,
  kMediaLink,
  kWord,  // a menu over a 32-bit word of the task property
  kNote,
  kMediaList,
  kDeviceList,
  kFolderLink,
};

enum MenuKind : uint32_t {
  kEraseMenu,
  kSortOrderMenu,
  kSortKeyMenu,
  kCopyWriteMenu,
  kAutoFormatMenu,
};

constexpr CadMenuOption kEraseOptions[] = {{0xB0129, 0}, {0xB012A, 1}};
constexpr CadMenuOption kSortOrders[] = {{0xB013D, 1}, {0xB013E, 0}};
constexpr CadMenuOption kSortKeys[] = {{0xB0140, 0}, {0xB0141, 1}};
constexpr CadMenuOption kCopyWriteModes[] = {{0xB0170, 1}, {0xB0171, 2}};

uint32_t AllocateMenu(MenuKind kind, SVC_HANDLE* menu) {
  switch (kind) {
    case kEraseMenu:
      return PrvAllocateOptionMenu(0xB0128, 0xB8021, kEraseOptions, menu);
    case kSortOrderMenu:
      return PrvAllocateOptionMenu(0xB013C, 0xB8023, kSortOrders, menu);
    case kSortKeyMenu:
      return PrvAllocateOptionMenu(0xB013F, 0xB8024, kSortKeys, menu);
    case kCopyWriteMenu:
      return PrvAllocateOptionMenu(0xB016F, 0xB802C, kCopyWriteModes, menu);
    case kAutoFormatMenu:
      return PrvUsrAllocateAutoFormatMode(menu);
  }
  return SVC_BAD_ARGUMENT;
}

// One field of a page: where it sits, which bytes of the task property it edits and how. `extra`
// is a string field's flags and display width, a menu's kind and bit mask, a list's rows and
// heading.
struct TaskField {
  Role role;
  uint32_t id;
  int32_t row, column;
  uint32_t at;
  uint32_t flags;  // string flags; a menu's kind; a list's rows
  uint32_t width;  // display width; a menu's mask (0: none); a list's heading
  uint32_t prompt;
  int32_t promptRow, promptColumn;
};

constexpr uint32_t kMostFields = 9;
struct TaskKind {
  uint32_t propertyId;
  uint32_t bytes;
  bool log;
  bool wizardKeys;  // a key line of its own inside a wizard
  uint32_t title, help;
  TaskField fields[kMostFields];
};

constexpr TaskKind kFormat = {kFormatProperty,
                              416,
                              true,
                              true,
                              0xB0112,
                              0xB801F,
                              {{kLog, 1, 1, 25, 0, 0, 0, 0xB0113, 1, 1},
                               {kText, 2, 3, 25, 0x20, 0, 32, 0xB0114, 3, 1},
                               {kPassword, 3, 4, 25, 0x120, kAskedTwice, 32, 0xB0115, 4, 1},
                               {kMediaLink, 4, 6, 25, 0x10, 0, 32, 0xB0116, 6, 1}}};
constexpr TaskKind kErase = {
    kEraseProperty,
    4,
    true,
    true,
    0xB0139,
    0xB8022,
    {{kLog, 1, 1, 25, 0, 0, 0, 0xB013A, 1, 1}, {kWord, 2, 3, 25, 0, kEraseMenu, 0, 0xB013B, 3, 1}}};
constexpr TaskKind kImport = {
    kImportProperty,
    528,
    true,
    false,
    0xB0123,
    0xB8020,
    {{kPlainLog, 1, 1, 25, 0, 0, 0, 0xB0124, 1, 1},
     {kPassword, 2, 4, 1, 0x10, kAskedOnce, 32, 0xB0125, 3, 1},
     {kPassphrase, 3, 6, 1, 0x90, WIN_STRING_ENCODED_PASSWORD, 95, 0xB0126, 5, 1},
     {kMediaLink, 4, 9, 1, 0, 0, 32, 0xB0127, 8, 1}}};
constexpr TaskKind kIdentify = {
    kIdentifyProperty,
    512,
    false,
    false,
    0xB011F,
    kNone,
    {{kNote, 1, 1, 1, 0, 0, 0, 0xB0120, 1, 1},
     {kPassword, 2, 4, 1, 0, kAskedOnce, 32, 0xB0121, 3, 1},
     {kPassphrase, 3, 6, 1, 0x80, WIN_STRING_ENCODED_PASSWORD, 95, 0xB0122, 5, 1}}};
constexpr TaskKind kRestoreCatalog = {
    kRestoreCatalogProperty,
    512,
    false,
    false,
    0xB011C,
    kNone,
    {{kPassword, 1, 2, 1, 0, kAskedOnce, 32, 0xB011D, 1, 1},
     {kPassphrase, 2, 4, 1, 0x80, WIN_STRING_ENCODED_PASSWORD, 95, 0xB011E, 3, 1}}};
constexpr TaskKind kSort = {kSortProperty,
                            8,
                            true,
                            false,
                            0xB0142,
                            0xB8025,
                            {{kLog, 1, 1, 25, 0, 0, 0, 0xB0143, 1, 1},
                             {kWord, 2, 3, 25, 0, kSortOrderMenu, 0, 0xB0144, 3, 1},
                             {kWord, 3, 5, 25, 4, kSortKeyMenu, 0, 0xB0145, 5, 1}}};
constexpr TaskKind kCopy = {kCopyProperty,
                            1320,
                            true,
                            false,
                            0xB0172,
                            0xB802D,
                            {{kLog, 1, 1, 20, 0, 0, 0, 0xB0173, 1, 1},
                             {kMediaList, 2, 4, 2, 0x110, 7, 0xB0174, 0, 0, 0},
                             {kDeviceList, 3, 13, 2, 0x10, 2, 0xB0175, 0, 0, 0},
                             {kFolderLink, 4, 2, 45, 0x310, 0, 32, 0xB0176, 1, 41},
                             {kText, 5, 4, 45, 0x320, 0, 32, 0xB0177, 3, 41},
                             {kPassword, 6, 6, 45, 0x420, kAskedTwice, 32, 0xB0178, 5, 41},
                             {kWord, 7, 8, 45, 0, kCopyWriteMenu, 0x3, 0xB0179, 7, 41},
                             {kWord, 8, 10, 45, 4, kAutoFormatMenu, 0x3, 0xB017A, 9, 41},
                             {kDeviceList, 9, 13, 41, 0x210, 2, 0xB017B, 0, 0, 0}}};

constexpr int32_t kListColumns = 35;
constexpr uint32_t kMostWords = 2;
constexpr uint32_t kMostLists = 3;
constexpr uint32_t kMostMenus = 3;

struct TaskPage {
  UsrForm usr;
  const TaskKind* kind;
  uint8_t record[kMostRecord];
  uint8_t logRecord[kLogBytes];
  CadLogOptions log;
  SVC_HANDLE view;
  SVC_HANDLE logMenu;
  SVC_HANDLE menus[kMostMenus];
  // What the fields edit, decoded from the record and put back at a save; a page has at most
  // one field of each text kind and one id link.
  uint32_t words[kMostWords];
  SVC_GUID id;
  SVC_GUID lists[kMostLists][kIds];
  WinItemData listStates[kMostLists];
  CadRecordText<kTextBytes> text;
  CadRecordText<kPasswordBytes> password;
  CadRecordText<kPassphraseBytes> passphrase;
};

uint32_t FieldPrompt(SVC_HANDLE form, const TaskField& field, uint32_t status) {
  if (field.prompt == 0) return status;
  return PrvFieldPrompt(form, field.id, field.promptRow, field.promptColumn, field.prompt, status);
}

char* TextOf(TaskPage* page, Role role) {
  switch (role) {
    case kText:
      return page->text.text;
    case kPassword:
      return page->password.text;
    default:
      return page->passphrase.text;
  }
}

uint32_t SizeOf(Role role) {
  return role == kText ? kTextBytes : role == kPassword ? kPasswordBytes : kPassphraseBytes;
}

// Fields of a kind in their table order: the n-th word, list or menu of the page.
template <typename Match>
uint32_t IndexAmong(const TaskKind& kind, const TaskField& field, Match match) {
  uint32_t index = 0;
  for (const TaskField& other : kind.fields) {
    if (&other == &field) return index;
    if (other.id != 0 && match(other.role)) ++index;
  }
  return index;
}
uint32_t WordIndex(const TaskKind& kind, const TaskField& field) {
  return IndexAmong(kind, field, [](Role role) { return role == kWord; });
}
uint32_t ListIndex(const TaskKind& kind, const TaskField& field) {
  return IndexAmong(kind, field,
                    [](Role role) { return role == kMediaList || role == kDeviceList; });
}

uint32_t LclDstMediaFolderCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK || control == nullptr) return kNoLink;
  return PrvChooseFolder(form, field, &static_cast<TaskPage*>(control)->id, 32);
}

uint32_t AddField(TaskPage* page, const TaskField& field) {
  const TaskKind& kind = *page->kind;
  const SVC_HANDLE form = page->usr.form;
  uint32_t status = SVC_OK;
  switch (field.role) {
    case kLog:
    case kPlainLog:
      status = PrvUsrAllocateLogOptions(&page->logMenu);
      if (status == SVC_OK)
        status = WinAddMenuToForm(form, field.id, page->logMenu, 0, field.row, field.column,
                                  &page->log.flags);
      if (status == SVC_OK) status = WinSetMenuBitmask(form, field.id, CAD_LOG_LEVEL);
      break;
    case kText:
    case kPassword:
    case kPassphrase: {
      // The passphrase's 95 columns fit a narrow screen's page less 3.
      uint32_t width = field.width;
      if (STD_PROP_COLUMNS - 3 < static_cast<int32_t>(width) && STD_PROP_COLUMNS > 4)
        width = static_cast<uint32_t>(STD_PROP_COLUMNS - 3);
      status = WinAddStringToForm(form, field.id, field.flags, field.row, field.column,
                                  SizeOf(field.role), TextOf(page, field.role));
      if (status == SVC_OK) status = WinSetStringDisplayWidth(form, field.id, width);
      break;
    }
    case kMediaLink:
    case kFolderLink:
      status = WinAddLinkToForm(form, field.id, 0, field.row, field.column, "");
      if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, field.id, field.width);
      if (status == SVC_OK)
        status = WinSetFieldCallback(
            form, field.id,
            field.role == kMediaLink ? PrvMediaCallback : LclDstMediaFolderCallback);
      break;
    case kWord: {
      const uint32_t index = WordIndex(kind, field);
      SVC_HANDLE* menu = &page->menus[index];
      status = AllocateMenu(static_cast<MenuKind>(field.flags), menu);
      if (status == SVC_OK)
        status = WinAddMenuToForm(form, field.id, *menu, 0, field.row, field.column,
                                  &page->words[index]);
      if (status == SVC_OK && field.width != 0)
        status = WinSetMenuBitmask(form, field.id, field.width);
      break;
    }
    case kNote:
      status = WinAddStaticToForm(form, field.id, 0, field.row, field.column, 1, 1);
      break;
    case kMediaList:
    case kDeviceList: {
      const uint32_t index = ListIndex(kind, field);
      status = WinAddListToForm(form, field.id, WIN_LIST_SINGLE_FRAME, field.row, field.column,
                                static_cast<int32_t>(field.flags), kListColumns,
                                &page->listStates[index]);
      if (status == SVC_OK) status = WinSetListText(form, field.id, SvcGetMessagePtr(field.width));
      if (status == SVC_OK)
        status = WinSetFieldCallback(
            form, field.id,
            field.role == kMediaList ? PrvMediaListCallback : PrvDeviceListCallback);
      break;
    }
  }
  return FieldPrompt(form, field, status);
}

uint32_t PrvUsrAllocateProp_Task(TaskPage* page, uint32_t flags) {
  const TaskKind& kind = *page->kind;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kind.title), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK && kind.help != kNone) status = WinSetFormContextHelp(form, kind.help);
  for (const TaskField& field : kind.fields) {
    if (field.id != 0 && status == SVC_OK) status = AddField(page, field);
  }
  if (status == SVC_OK) status = WinFormCreateError(form);
  const uint32_t keys =
      kind.wizardKeys && (flags & CAD_PAGE_WIZARD) != 0 ? kWizardKeys : kSheetKeys;
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(keys));
  return status;
}

void PrvUsrReleaseProp_Task(TaskPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  if (page->logMenu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(page->logMenu));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  // The record and the fields' copies hold the media passwords and passphrases.
  explicit_bzero(page, sizeof *page);
  delete page;
}

void Decode(TaskPage* page) {
  const TaskKind& kind = *page->kind;
  for (const TaskField& field : kind.fields) {
    switch (field.role) {
      case kText:
        page->text.Load(page->record, field.at);
        break;
      case kPassword:
        page->password.Load(page->record, field.at);
        break;
      case kPassphrase:
        page->passphrase.Load(page->record, field.at);
        break;
      case kMediaLink:
      case kFolderLink:
        page->id = DtbGetObjectId(page->record + field.at);
        break;
      case kWord:
        page->words[WordIndex(kind, field)] = bytes::GetU32(page->record + field.at);
        break;
      case kMediaList:
      case kDeviceList:
        for (uint32_t at = 0; at < kIds; ++at)
          page->lists[ListIndex(kind, field)][at] =
              DtbGetObjectId(page->record + field.at + 16 * at);
        break;
      default:
        break;
    }
  }
}

void Encode(TaskPage* page) {
  const TaskKind& kind = *page->kind;
  for (const TaskField& field : kind.fields) {
    switch (field.role) {
      case kText:
        page->text.Store(page->record, field.at);
        break;
      case kPassword:
        page->password.Store(page->record, field.at);
        break;
      case kPassphrase:
        page->passphrase.Store(page->record, field.at);
        break;
      case kMediaLink:
      case kFolderLink:
        DtbPutObjectId(page->record + field.at, page->id);
        break;
      case kWord:
        bytes::PutU32(page->record + field.at, page->words[WordIndex(kind, field)]);
        break;
      case kMediaList:
      case kDeviceList:
        for (uint32_t at = 0; at < kIds; ++at)
          DtbPutObjectId(page->record + field.at + 16 * at,
                         page->lists[ListIndex(kind, field)][at]);
        break;
      default:
        break;
    }
  }
}

// The special fields once the records are read: links and lists reach their ids, the log field
// its record; the copy page shows its destination folder (a folder not chosen yet shows none).
uint32_t InitSpecialFields(TaskPage* page) {
  const TaskKind& kind = *page->kind;
  const SVC_HANDLE form = page->usr.form;
  uint32_t status = SVC_OK;
  for (const TaskField& field : kind.fields) {
    if (status != SVC_OK) break;
    switch (field.role) {
      case kLog:
        status = PrvInitLogField(form, field.id, page->view, &page->log);
        break;
      case kMediaLink:
        status = PrvInitMediaField(form, field.id, page->view, &page->id);
        break;
      case kFolderLink:
        SUP_IGNORE_STATUS(PrvShowFolderPath(form, field.id, page->id, 32));
        break;
      case kMediaList:
        status = PrvInitMediaListField(form, field.id, page->view, kIds,
                                       page->lists[ListIndex(kind, field)]);
        break;
      case kDeviceList:
        status = PrvInitDeviceListField(form, field.id, page->view, kIds,
                                        page->lists[ListIndex(kind, field)]);
        break;
      default:
        break;
    }
  }
  return status;
}

uint32_t CreatePage(const TaskKind& kind, SVC_HANDLE view, const SVC_GUID* object, uint32_t flags,
                    void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) TaskPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->kind = &kind;
  page->view = view;
  uint32_t status = PrvUsrAllocateProp_Task(page, flags);
  // A short reply leaves the rest of a record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kind.propertyId, kind.bytes, 0, page->record);
  if (status == SVC_OK && kind.log)
    status = EntGetProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  if (status == SVC_OK) {
    Decode(page);
    PrvDecodeLogOptions(page->logRecord, &page->log);
    status = InitSpecialFields(page);
  }
  if (status != SVC_OK) {
    PrvUsrReleaseProp_Task(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t DestroyPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* made) {
  auto* page = static_cast<TaskPage*>(made);
  const TaskKind& kind = *page->kind;
  uint32_t status = SVC_OK;
  if (save != 0) {
    Encode(page);
    status = EntPutProperty(view, object, kind.propertyId, kind.bytes, 0, page->record);
    if (status == SVC_OK && kind.log) {
      PrvEncodeLogOptions(page->log, page->logRecord);
      status = EntPutProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
    }
  }
  PrvUsrReleaseProp_Task(page);
  return status;
}

template <const TaskKind& Kind>
uint32_t Create(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t flags,
                void** made) {
  return CreatePage(Kind, view, object, flags, made);
}

}  // namespace

const CadPageModule* PrvMediaTaskPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kFormatProperty, Create<kFormat>, DestroyPage},
      {kEraseProperty, Create<kErase>, DestroyPage},
      {kImportProperty, Create<kImport>, DestroyPage},
      {kIdentifyProperty, Create<kIdentify>, DestroyPage},
      {kRestoreCatalogProperty, Create<kRestoreCatalog>, DestroyPage},
      {kSortProperty, Create<kSort>, DestroyPage},
      {kCopyProperty, Create<kCopy>, DestroyPage},
      {CAD_PAGE_MOVE, PrvCreatePage_Move_Options, PrvDestroyPage_Move_Options},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
