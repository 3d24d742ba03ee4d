// The small record pages: an object's network address, the storage page's backup stream, the
// command a command object runs, the switch that disables a driver and a user's preferences.
// Each reads one fixed-size property into a buffer of its documented length and writes it back
// whole: the fields change only their own bytes.
#include <cstdio>
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/object.h"
#include "dtb/tables.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/netaddr.h"
#include "sup/status.h"
#include "sup/util.h"

namespace {

constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;

enum : uint32_t {
  kAddressProperty = 0x10010102,
  kStorageProperty = 0x4001010C,
  kCommandProperty = 0x4001010F,
  kDriverProperty = 0x20010112,
  kPreferencesProperty = 0x2001010E,
};

// The page record shared by every page here: the form, the property as read and the menus the
// form owns. The page's own values follow in the record of each page.
constexpr uint32_t kMostMenus = 4;
struct RecordPage {
  UsrForm usr;
  uint32_t propertyId;
  uint32_t length;
  uint8_t* record;
  SVC_HANDLE menus[kMostMenus];
};

void ReleaseForm(RecordPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
}

// The page's form with its title and help, its key prompts, then the property read.
uint32_t OpenPage(RecordPage* page, SVC_HANDLE view, const SVC_GUID* object, uint32_t title,
                  uint32_t help) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(title), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  if (status == SVC_OK) status = WinSetFormContextHelp(page->usr.form, help);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, page->propertyId, page->length, 0, page->record);
  return status;
}

// A page's create and destroy over its own record type: Build adds the fields once the
// property is read; Store puts the fields' values into the record before it is written.
template <typename Page>
uint32_t CreatePage(SVC_HANDLE view, const SVC_GUID* object, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) Page{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->base.propertyId = Page::kProperty;
  page->base.length = sizeof page->record;
  page->base.record = page->record;
  uint32_t status = OpenPage(&page->base, view, object, Page::kTitle, Page::kHelp);
  if (status == SVC_OK) status = page->Build(view);
  if (status == SVC_OK) status = WinFormCreateError(page->base.usr.form);
  if (status != SVC_OK) {
    ReleaseForm(&page->base);
    delete page;
    return status;
  }
  *made = page;
  return SVC_OK;
}

template <typename Page>
uint32_t DestroyPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* made) {
  auto* page = static_cast<Page*>(made);
  uint32_t status = SVC_OK;
  if (save != 0 && Page::kWrites) {
    page->Store();
    status = EntPutProperty(view, object, Page::kProperty, sizeof page->record, 0, page->record);
  }
  ReleaseForm(&page->base);
  delete page;
  return status;
}

// ---- Address: a node's id, port, address type and address, all read-only. ----

struct AddressPage {
  static constexpr uint32_t kProperty = kAddressProperty;
  static constexpr uint32_t kTitle = 0xB035E;
  static constexpr uint32_t kHelp = 0xB8066;
  // Nothing here can change, and a node's address is the catalog's from the node's own
  // registration: it refuses a client's write, so the page writes nothing.
  static constexpr bool kWrites = false;
  static constexpr uint32_t kNetworkAt = 0x10;
  static constexpr uint32_t kTypeAt = 0x30;
  static constexpr uint32_t kPortAt = 0x34;
  static constexpr uint32_t kTextBytes = 128;
  static constexpr uint32_t kTypeBytes = 32;

  RecordPage base;
  uint8_t record[64];
  uint32_t port;
  char nodeId[kTextBytes];
  char type[kTypeBytes];
  char address[kTextBytes];

  uint32_t Build(SVC_HANDLE) {
    const SVC_HANDLE form = base.usr.form;
    std::snprintf(nodeId, sizeof nodeId, "{%8.8X-%8.8X-%8.8X-%8.8X}", bytes::GetU32(record),
                  bytes::GetU32(record + 4), bytes::GetU32(record + 8), bytes::GetU32(record + 12));
    const uint32_t kind = bytes::GetU32(record + kTypeAt);
    PrvCopyText(type,
                SvcGetMessagePtr(kind == 1   ? 0xB035B
                                 : kind == 2 ? 0xB035C
                                             : 0xB035D),
                sizeof type);
    port = bytes::GetU32(record + kPortAt);
    _tagSYSADR network{};
    std::memcpy(network.address, record + kNetworkAt, sizeof network.address);
    network.family = kind;
    network.port = port;
    if (SvcGetStringFromAddress(&network, sizeof address, address) != SVC_OK) address[0] = '\0';
    const struct {
      uint32_t field;
      int32_t row;
      uint32_t capacity;
      char* text;
      uint32_t prompt;
    } texts[] = {{1, 1, kTextBytes, nodeId, 0xB035F},
                 {3, 3, kTypeBytes, type, 0xB0361},
                 {4, 4, kTextBytes, address, 0xB0362}};
    uint32_t status = WinAddNumberToForm(form, 2, WIN_FIELD_READ_ONLY, 2, kValueColumn, 6, &port);
    status = PrvFieldPrompt(form, 2, 2, 1, 0xB0360, status);
    for (const auto& text : texts) {
      if (status == SVC_OK)
        status = WinAddStringToForm(form, text.field, WIN_FIELD_READ_ONLY, text.row, kValueColumn,
                                    text.capacity, text.text);
      if (status == SVC_OK) status = WinSetStringDisplayWidth(form, text.field, kShownWidth);
      status = PrvFieldPrompt(form, text.field, text.row, 1, text.prompt, status);
    }
    return status;
  }
  void Store() {}
  static constexpr int32_t kValueColumn = 25;
  static constexpr uint32_t kShownWidth = 40;
};

// ---- Storage: the backup stream choice; the second word as read. ----

constexpr CadMenuOption kStreams[] = {{0xB00F1, 0}, {0xB00F2, 1}};

struct StoragePage {
  static constexpr uint32_t kProperty = kStorageProperty;
  static constexpr uint32_t kTitle = 0xB00F3;
  static constexpr uint32_t kHelp = 0xB8015;
  static constexpr bool kWrites = true;

  RecordPage base;
  uint8_t record[8];
  uint32_t stream;

  uint32_t Build(SVC_HANDLE) {
    const SVC_HANDLE form = base.usr.form;
    stream = bytes::GetU32(record);
    uint32_t status = PrvAllocateOptionMenu(0xB00F0, 0xB8014, kStreams, &base.menus[0]);
    if (status == SVC_OK) status = WinAddMenuToForm(form, 1, base.menus[0], 0, 2, 6, &stream);
    return PrvFieldPrompt(form, 1, 1, 1, 0xB00F4, status);
  }
  void Store() { bytes::PutU32(record, stream); }
};

// ---- Command: the command id, whether it acts on an object of its own, and that object. ----

enum : uint32_t {
  kCommandIdField = 1,
  kThisField = 2,
  kObjectField = 3,
};

uint32_t LclAddCommandId(_tagDTBRENDER_COMMAND* command, _tagVariant* data) {
  char text[CAD_TEXT_BYTES];
  PrvCopyText(text, SvcGetMessagePtr(command->msgIdName), sizeof text);
  SvcRemoveAmpersands(text);
  SUP_IGNORE_STATUS(WinAddMenuOption(data->value.handle, text, "", command->commandId));
  return SVC_OK;
}

struct CommandPage {
  static constexpr uint32_t kProperty = kCommandProperty;
  static constexpr uint32_t kTitle = 0xB00EC;
  static constexpr uint32_t kHelp = 0xB8013;
  static constexpr bool kWrites = true;
  static constexpr uint32_t kObjectAt = 8;

  RecordPage base;
  uint8_t record[24];
  uint32_t commandId;
  uint32_t specific;
  SVC_GUID target;

  uint32_t Build(SVC_HANDLE view) {
    const SVC_HANDLE form = base.usr.form;
    SVC_VARIANT self{};
    self.type = SVC_VT_POINTER;
    self.value.pointer = this;
    uint32_t status = WinSetFormOtherInfo(form, 0, &self);
    commandId = bytes::GetU32(record);
    specific = bytes::GetU32(record + 4);
    for (uint32_t word = 0; word < 4; ++word)
      target.data[word] = bytes::GetU32(record + kObjectAt + 4 * word);
    if (status == SVC_OK)
      status = WinAllocateMenu(SvcGetMessagePtr(0xB00EB), CAD_STYLE_FORM, &base.menus[0]);
    if (status == SVC_OK) status = WinSetMenuHelp(base.menus[0], 0xB8012);
    if (status != SVC_OK) return status;
    _tagVariant menu{};
    menu.type = SVC_VT_HANDLE;
    menu.value.handle = base.menus[0];
    SUP_IGNORE_STATUS(EntEnumCommandIdInfo(LclAddCommandId, &menu));
    status = WinAddMenuToForm(form, kCommandIdField, base.menus[0], 0, 1, 30, &commandId);
    status = PrvFieldPrompt(form, kCommandIdField, 1, 1, 0xB00ED, status);
    if (status == SVC_OK)
      status = WinAddYesNoMenuToForm(form, kThisField, &base.menus[1], 0, 3, 30, &specific);
    if (status == SVC_OK) status = WinSetFieldCallback(form, kThisField, PrvCallback_Command_This);
    status = PrvFieldPrompt(form, kThisField, 3, 1, 0xB00EE, status);
    if (status == SVC_OK) status = WinAddLinkToForm(form, kObjectField, 0, 4, 30, "");
    if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kObjectField, 32);
    if (status == SVC_OK) status = WinSetFieldCallback(form, kObjectField, PrvObjectCallback);
    status = PrvFieldPrompt(form, kObjectField, 4, 1, 0xB00EF, status);
    if (status == SVC_OK) status = PrvInitObjectField(form, kObjectField, view, &target);
    return status;
  }
  void Store() {
    bytes::PutU32(record, commandId);
    bytes::PutU32(record + 4, specific);
    for (uint32_t word = 0; word < 4; ++word)
      bytes::PutU32(record + kObjectAt + 4 * word, target.data[word]);
  }
  // The object link shows while the command acts on an object of its own.
  static uint32_t PrvCallback_Command_This(SVC_HANDLE form, uint32_t, uint32_t event,
                                           SVC_VARIANT*) {
    if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
    SVC_VARIANT slot{};
    if (WinGetFormOtherInfo(form, 0, &slot) != SVC_OK || slot.value.pointer == nullptr)
      return SVC_OK;
    const auto* page = static_cast<const CommandPage*>(slot.value.pointer);
    SUP_IGNORE_STATUS(page->specific != 0 ? WinShowField(form, kObjectField)
                                          : WinHideField(form, kObjectField));
    return SVC_OK;
  }
};

// ---- Driver control: bit 0x1 disables the driver; the other bits as read. ----

struct DriverControlPage {
  static constexpr uint32_t kProperty = kDriverProperty;
  static constexpr uint32_t kTitle = 0xB00F5;
  static constexpr uint32_t kHelp = 0xB8016;
  static constexpr bool kWrites = true;
  static constexpr uint32_t kDisabled = 0x1;

  RecordPage base;
  uint8_t record[4];
  uint32_t word;

  uint32_t Build(SVC_HANDLE) {
    const SVC_HANDLE form = base.usr.form;
    word = bytes::GetU32(record);
    uint32_t status = WinAddYesNoMenuToForm(form, 1, &base.menus[0], 0, 1, 1, &word);
    if (status == SVC_OK) status = WinSetMenuBitmask(form, 1, kDisabled);
    return PrvFieldPrompt(form, 1, 1, 9, 0xB00F6, status);
  }
  void Store() { bytes::PutU32(record, word); }
};

// ---- Preferences: the theme, three switches and the web browser program. ----

constexpr CadMenuOption kThemes[] = {{0xB014A, 1}, {0xB014B, 2}, {0xB014C, 3}, {0xB014D, 4},
                                     {0xB014E, 5}, {0xB014F, 6}, {0xB0150, 7}, {0xB0151, 8}};

struct PreferencesPage {
  static constexpr uint32_t kProperty = kPreferencesProperty;
  static constexpr uint32_t kTitle = 0xB0152;
  static constexpr uint32_t kHelp = 0xB8028;
  static constexpr bool kWrites = true;
  static constexpr uint32_t kSwitches = 3;
  static constexpr uint32_t kBrowserAt = 0x2C;

  RecordPage base;
  uint8_t record[308];
  uint32_t theme;
  uint32_t switches[kSwitches];
  CadRecordText<256> browser;

  uint32_t Build(SVC_HANDLE) {
    const SVC_HANDLE form = base.usr.form;
    theme = bytes::GetU32(record);
    for (uint32_t at = 0; at < kSwitches; ++at) switches[at] = bytes::GetU32(record + 4 + 4 * at);
    browser.Load(record, kBrowserAt);
    uint32_t status = WinAddStaticToForm(form, 1, 0, 1, 1, 1, 1);
    status = PrvFieldPrompt(form, 1, 1, 1, 0xB0153, status);
    if (status == SVC_OK) status = PrvAllocateOptionMenu(0xB0149, 0xB8027, kThemes, &base.menus[0]);
    if (status == SVC_OK) status = WinAddMenuToForm(form, 2, base.menus[0], 0, 3, 35, &theme);
    status = PrvFieldPrompt(form, 2, 3, 5, 0xB0154, status);
    for (uint32_t at = 0; at < kSwitches; ++at) {
      const uint32_t field = 3 + at;
      const auto row = static_cast<int32_t>(5 + at);
      if (status == SVC_OK)
        status = WinAddYesNoMenuToForm(form, field, &base.menus[1 + at], 0, row, 45, &switches[at]);
      status = PrvFieldPrompt(form, field, row, 5, 0xB0155 + at, status);
    }
    if (status == SVC_OK) status = WinAddStringToForm(form, 6, 0, 9, 35, 256, browser.text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 6, 32);
    return PrvFieldPrompt(form, 6, 9, 5, 0xB0158, status);
  }
  void Store() {
    bytes::PutU32(record, theme);
    for (uint32_t at = 0; at < kSwitches; ++at) bytes::PutU32(record + 4 + 4 * at, switches[at]);
    browser.Store(record, kBrowserAt);
  }
};

template <typename Page>
uint32_t Create(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t, void** made) {
  return CreatePage<Page>(view, object, made);
}

}  // namespace

const CadPageModule* PrvRecordPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kAddressProperty, Create<AddressPage>, DestroyPage<AddressPage>},
      {kStorageProperty, Create<StoragePage>, DestroyPage<StoragePage>},
      {kCommandProperty, Create<CommandPage>, DestroyPage<CommandPage>},
      {kDriverProperty, Create<DriverControlPage>, DestroyPage<DriverControlPage>},
      {kPreferencesProperty, Create<PreferencesPage>, DestroyPage<PreferencesPage>},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
