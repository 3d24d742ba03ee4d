// The agent configuration pages: the domain's e-mail settings, the file-system agents' switches,
// the SQL Server and database instance logons, the forced backup methods of the Exchange and
// certificate services agents and the commands the data stream service runs for an object.
// One table describes each page; every record is read into a zeroed buffer of its documented
// length, its words decoded and encoded one by one, its texts used within their fields and put
// back only when changed, and the record written back whole.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kMostBytes = 1320;
constexpr uint32_t kTextBytes = 256;
constexpr uint32_t kPasswordBytes = 256;
constexpr uint32_t kPasswordShown = 44;

enum : uint32_t {
  kEmailProperty = 0x10221,
  kWindowsFsProperty = 0x80F0501,
  kUnixFsProperty = 0x80F1501,
  kCertificateProperty = 0x80F4501,
  kExchangeProperty = 0x80F7501,
  kStorageGroupProperty = 0x80F8501,
  kInstanceProperty = 0x80FF501,
  kInstanceNoOsUserProperty = 0x8100501,
  kSqlServerProperty = 0x8101501,
  kCommandProperty = 0x20010400,
};

enum Kind : uint32_t { kYesNo, kNumber, kForcedFull, kForcedDiff, kForcedIncr };

struct TextPlace {
  uint32_t field;
  int32_t row, column;
  uint32_t at, bytes;  // the text's place and size in the record
  uint32_t shown;
  uint32_t flags;
  uint32_t prompt;
  int32_t promptRow, promptColumn;
};
struct WordPlace {
  uint32_t field;
  Kind kind;
  int32_t row, column;
  uint32_t at;
  uint32_t prompt;
  int32_t promptRow, promptColumn;
};
// A static field whose prompt is a heading or a note.
struct StaticPlace {
  uint32_t field;
  uint32_t prompt;
  int32_t row, column;
};
// The two masked fields, the note shown while they differ, and the password's place.
struct PasswordPlace {
  uint32_t field, checkField, noteField;
  int32_t row, column;
  uint32_t prompt, checkPrompt;
  uint32_t at;
};

constexpr uint32_t kMostTexts = 3;
constexpr uint32_t kMostWords = 6;
constexpr uint32_t kMostStatics = 2;

struct Layout {
  uint32_t property;
  uint32_t length;
  uint32_t flags;  // of the read and the write
  uint32_t title, help;
  TextPlace texts[kMostTexts];
  WordPlace words[kMostWords];
  StaticPlace statics[kMostStatics];
  PasswordPlace password;
};

constexpr Layout kEmail = {
    kEmailProperty,
    516,
    0,
    0xB0287,
    0,
    {{1, 1, 40, 0x000, 256, 32, 0, 0xB0288, 1, 1}, {3, 3, 40, 0x104, 256, 32, 0, 0xB028A, 3, 1}},
    {{2, kNumber, 2, 40, 0x100, 0xB0289, 2, 1}},
    {},
    {}};

constexpr Layout kWindowsFs = {
    kWindowsFsProperty,
    92,
    0,
    0xB0315,
    0xB805B,
    {{1, 1, 30, 0x00, 32, 31, 0, 0xB0316, 1, 1}, {2, 2, 30, 0x20, 32, 31, 0, 0xB0317, 2, 1}},
    {{3, kYesNo, 4, 30, 0x40, 0xB0318, 4, 1},
     {4, kYesNo, 5, 30, 0x44, 0xB0319, 5, 1},
     {5, kYesNo, 6, 30, 0x48, 0xB031A, 6, 1},
     {6, kYesNo, 7, 30, 0x4C, 0xB031B, 7, 1},
     {7, kYesNo, 8, 30, 0x58, 0xB031C, 8, 1},
     {8, kYesNo, 9, 30, 0x54, 0xB031D, 9, 1}},
    {},
    {}};

constexpr Layout kUnixFs = {kUnixFsProperty,
                            16,
                            0,
                            0xB031E,
                            0xB805C,
                            {},
                            {{1, kYesNo, 1, 30, 0x0, 0xB031F, 1, 1},
                             {2, kYesNo, 2, 30, 0x4, 0xB0320, 2, 1},
                             {3, kYesNo, 3, 30, 0x8, 0xB0321, 3, 1},
                             {4, kYesNo, 4, 30, 0xC, 0xB0322, 4, 1}},
                            {},
                            {}};

constexpr Layout kSqlServer = {kSqlServerProperty,
                               1320,
                               0,
                               0xB032B,
                               0xB8060,
                               {{1, 1, 22, 0x210, 256, 44, WIN_FIELD_READ_ONLY, 0xB032C, 1, 1},
                                {2, 2, 22, 0x010, 256, 44, 0, 0xB032D, 2, 1}},
                               {{7, kForcedFull, 8, 22, 0x00C, 0xB0332, 8, 1},
                                {8, kForcedDiff, 9, 22, 0x008, 0xB0333, 9, 1},
                                {9, kForcedIncr, 10, 22, 0x004, 0xB0334, 10, 1}},
                               {{5, 0xB0330, 5, 22}, {6, 0xB0331, 7, 1}},
                               {3, 4, 5, 3, 22, 0xB032E, 0xB032F, 0x110}};

// Both database instance pages; the one without an operating-system user hides that field.
constexpr Layout kInstance = {
    kInstanceProperty,
    768,
    0,
    0xB0335,
    0xB8061,
    {{1, 2, 22, 0x000, 256, 44, 0, 0xB0336, 2, 1}, {5, 6, 30, 0x200, 256, 36, 0, 0xB033A, 6, 1}},
    {},
    {{4, 0xB0339, 5, 22}},
    {2, 3, 4, 3, 22, 0xB0337, 0xB0338, 0x100}};

constexpr uint32_t kInstanceOsUserField = 5;

// The forced-mode pages: a heading, then the methods run for full, differential and
// incremental requests.
constexpr Layout ForcedModes(uint32_t property, uint32_t flags, uint32_t title, uint32_t help,
                             uint32_t heading, uint32_t full, uint32_t diff, uint32_t incr) {
  return {property,
          12,
          flags,
          title,
          help,
          {},
          {{2, kForcedFull, 3, 22, 0x8, full, 3, 2},
           {3, kForcedDiff, 4, 22, 0x4, diff, 4, 2},
           {4, kForcedIncr, 5, 22, 0x0, incr, 5, 2}},
          {{1, heading, 1, 1}},
          {}};
}
constexpr Layout kExchange =
    ForcedModes(kExchangeProperty, 0x200, 0xB033B, 0xB8062, 0xB033C, 0xB033D, 0xB033E, 0xB033F);
constexpr Layout kStorageGroup =
    ForcedModes(kStorageGroupProperty, 0x200, 0xB0340, 0xB8063, 0xB0341, 0xB0342, 0xB0343, 0xB0344);
constexpr Layout kCertificate =
    ForcedModes(kCertificateProperty, 0, 0xB0345, 0xB8064, 0xB0346, 0xB0347, 0xB0348, 0xB0349);

constexpr Layout kCommand = {kCommandProperty,
                             809,
                             0,
                             0xB0374,
                             0xB8069,
                             {{1, 2, 1, 0x000, 255, 60, 0, 0xB0375, 1, 1},
                              {2, 5, 1, 0x0FF, 255, 60, 0, 0xB0376, 4, 1},
                              {3, 8, 1, 0x1FE, 255, 60, 0, 0xB0377, 7, 1}},
                             {},
                             {},
                             {}};

constexpr CadMenuOption kFullModes[] = {{0xB0324, 0}};
constexpr CadMenuOption kIncrModes[] = {{0xB0326, 0}, {0xB0327, 1}};
constexpr CadMenuOption kDiffModes[] = {{0xB0329, 0}, {0xB032A, 2}};

// A text of a record: the field edits `text`, `read` keeps what it showed first, so an untouched
// text goes back as it came, terminated or not.
struct Text {
  char text[kTextBytes];
  char read[kTextBytes];
};

struct AgentPage {
  UsrForm usr;
  const Layout* layout;
  uint32_t property;
  uint8_t record[kMostBytes];
  SVC_HANDLE menus[kMostWords];
  uint32_t words[kMostWords];
  Text texts[kMostTexts];
  char password[kPasswordBytes];
  char check[kPasswordBytes];
};

bool HasPassword(const Layout& layout) {
  return layout.password.field != 0;
}

AgentPage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<AgentPage*>(control);
}

// The note shows while the password and its repetition differ.
uint32_t LclVerifyPasswordCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != WIN_EVENT_KEY && event != kEventFieldLeft) return SVC_OK;
  AgentPage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  const uint32_t note = page->layout->password.noteField;
  const bool differ = std::strcmp(page->password, page->check) != 0;
  SUP_IGNORE_STATUS(differ ? WinShowField(form, note) : WinHideField(form, note));
  return SVC_OK;
}

uint32_t AddText(AgentPage* page, const TextPlace& place, Text* text) {
  const SVC_HANDLE form = page->usr.form;
  PrvCopyText(text->text, reinterpret_cast<const char*>(page->record + place.at), place.bytes);
  std::memcpy(text->read, text->text, sizeof text->read);
  uint32_t status = WinAddStringToForm(form, place.field, place.flags, place.row, place.column,
                                       place.bytes, text->text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, place.field, place.shown);
  return PrvFieldPrompt(form, place.field, place.promptRow, place.promptColumn, place.prompt,
                        status);
}

uint32_t AddWord(AgentPage* page, const WordPlace& place, uint32_t slot) {
  const SVC_HANDLE form = page->usr.form;
  uint32_t* value = &page->words[slot];
  *value = bytes::GetU32(page->record + place.at);
  uint32_t status = SVC_OK;
  switch (place.kind) {
    case kYesNo:
      status = WinAddYesNoMenuToForm(form, place.field, &page->menus[slot], 0, place.row,
                                     place.column, value);
      break;
    case kNumber:
      status = WinAddNumberToForm(form, place.field, 0, place.row, place.column, 6, value);
      break;
    case kForcedFull:
      status = PrvAllocateOptionMenu(0xB0323, 0xB805D, kFullModes, &page->menus[slot]);
      break;
    case kForcedIncr:
      status = PrvAllocateOptionMenu(0xB0325, 0xB805E, kIncrModes, &page->menus[slot]);
      break;
    case kForcedDiff:
      status = PrvAllocateOptionMenu(0xB0328, 0xB805F, kDiffModes, &page->menus[slot]);
      break;
  }
  if (status == SVC_OK && place.kind != kYesNo && place.kind != kNumber)
    status =
        WinAddMenuToForm(form, place.field, page->menus[slot], 0, place.row, place.column, value);
  return PrvFieldPrompt(form, place.field, place.promptRow, place.promptColumn, place.prompt,
                        status);
}

uint32_t AddPassword(AgentPage* page, uint32_t field, int32_t row, uint32_t prompt, char* text) {
  const PasswordPlace& place = page->layout->password;
  const SVC_HANDLE form = page->usr.form;
  uint32_t status =
      WinAddStringToForm(form, field, WIN_STRING_MASKED, row, place.column, kPasswordBytes, text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, field, kPasswordShown);
  status = PrvFieldPrompt(form, field, row, 1, prompt, status);
  if (status == SVC_OK) status = WinSetFieldCallback(form, field, LclVerifyPasswordCallback);
  return status;
}

uint32_t AddStatic(AgentPage* page, const StaticPlace& place) {
  const SVC_HANDLE form = page->usr.form;
  const uint32_t status = WinAddStaticToForm(form, place.field, 0, place.row, place.column, 1, 1);
  return PrvFieldPrompt(form, place.field, place.row, place.column, place.prompt, status);
}

// The field of an id, whichever its kind; false when the page has none.
uint32_t AddField(AgentPage* page, uint32_t field, bool* found) {
  const Layout& layout = *page->layout;
  *found = true;
  for (uint32_t slot = 0; slot < kMostTexts; ++slot) {
    if (layout.texts[slot].field == field)
      return AddText(page, layout.texts[slot], &page->texts[slot]);
  }
  for (uint32_t slot = 0; slot < kMostWords; ++slot) {
    if (layout.words[slot].field == field) return AddWord(page, layout.words[slot], slot);
  }
  for (const StaticPlace& place : layout.statics) {
    if (place.field == field) return AddStatic(page, place);
  }
  const PasswordPlace& password = layout.password;
  if (HasPassword(layout) && field == password.field)
    return AddPassword(page, field, password.row, password.prompt, page->password);
  if (HasPassword(layout) && field == password.checkField)
    return AddPassword(page, field, password.row + 1, password.checkPrompt, page->check);
  *found = false;
  return SVC_OK;
}

// In the order of their ids, which the cursor follows.
uint32_t AddFields(AgentPage* page) {
  const Layout& layout = *page->layout;
  const SVC_HANDLE form = page->usr.form;
  uint32_t status = SVC_OK;
  bool found = true;
  for (uint32_t field = 1; found && status == SVC_OK; ++field)
    status = AddField(page, field, &found);
  if (status == SVC_OK && HasPassword(layout))
    status = WinHideField(form, layout.password.noteField);
  if (status == SVC_OK && page->property == kInstanceNoOsUserProperty)
    status = WinHideField(form, kInstanceOsUserField);
  return status;
}

void ReleasePage(AgentPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  explicit_bzero(page, sizeof *page);
  delete page;
}

uint32_t CreateAgentPage(const Layout& layout, uint32_t property, SVC_HANDLE view,
                         const SVC_GUID* object, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) AgentPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->layout = &layout;
  page->property = property;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(layout.title), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK && layout.help != 0) status = WinSetFormContextHelp(form, layout.help);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of the record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, property, layout.length, layout.flags, page->record);
  if (status == SVC_OK) status = AddFields(page);
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleasePage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

// A typed password goes into the record scrambled when its repetition matches; an empty one,
// or one whose repetition differs, leaves the stored password as read.
void StorePassword(AgentPage* page) {
  if (page->password[0] == '\0') return;
  if (std::strcmp(page->password, page->check) != 0) {
    PrvError(CAD_MSG_PASSWORDS_DIFFER);
    return;
  }
  char coded[kPasswordBytes] = {};
  if (SvcEncrypt2(coded, page->password, sizeof coded) == SVC_OK)
    std::memcpy(page->record + page->layout->password.at, coded, sizeof coded);
  explicit_bzero(coded, sizeof coded);
}

void Store(AgentPage* page) {
  const Layout& layout = *page->layout;
  for (uint32_t slot = 0; slot < kMostTexts; ++slot) {
    const TextPlace& place = layout.texts[slot];
    const Text& text = page->texts[slot];
    if (place.field == 0 || std::strcmp(text.text, text.read) == 0) continue;
    std::memset(page->record + place.at, 0, place.bytes);
    std::memcpy(page->record + place.at, text.text, strnlen(text.text, place.bytes - 1));
  }
  for (uint32_t slot = 0; slot < kMostWords; ++slot) {
    if (layout.words[slot].field != 0)
      bytes::PutU32(page->record + layout.words[slot].at, page->words[slot]);
  }
  if (HasPassword(layout)) StorePassword(page);
}

uint32_t DestroyAgentPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* made) {
  auto* page = static_cast<AgentPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    Store(page);
    status = EntPutProperty(view, object, page->property, page->layout->length, page->layout->flags,
                            page->record);
  }
  ReleasePage(page);
  return status;
}

template <const Layout& L>
uint32_t CreateFixed(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t, void** made) {
  return CreateAgentPage(L, L.property, view, object, made);
}

uint32_t PrvCreatePage_Config_ORI(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                  void** made, uint32_t pageId) {
  return CreateAgentPage(kInstance, pageId, view, object, made);
}
template <uint32_t PageId>
uint32_t CreateInstance(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args, uint32_t flags,
                        void** made) {
  return PrvCreatePage_Config_ORI(view, object, args, flags, made, PageId);
}

}  // namespace

const CadPageModule* PrvAgentPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kEmailProperty, CreateFixed<kEmail>, DestroyAgentPage},
      {kWindowsFsProperty, CreateFixed<kWindowsFs>, DestroyAgentPage},
      {kUnixFsProperty, CreateFixed<kUnixFs>, DestroyAgentPage},
      {kSqlServerProperty, CreateFixed<kSqlServer>, DestroyAgentPage},
      {kInstanceProperty, CreateInstance<kInstanceProperty>, DestroyAgentPage},
      {kInstanceNoOsUserProperty, CreateInstance<kInstanceNoOsUserProperty>, DestroyAgentPage},
      {kExchangeProperty, CreateFixed<kExchange>, DestroyAgentPage},
      {kStorageGroupProperty, CreateFixed<kStorageGroup>, DestroyAgentPage},
      {kCertificateProperty, CreateFixed<kCertificate>, DestroyAgentPage},
      {kCommandProperty, CreateFixed<kCommand>, DestroyAgentPage},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
