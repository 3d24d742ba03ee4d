// The communication page of a machine: a ping test (round trips and their times) and a data
// transfer test (blocks and throughput) over a connection to the node that hosts the object.
// Nothing of it is stored in the catalog. The tests run on the console's only thread; their
// callbacks poll the keyboard so that the user can stop them.
#include <cstdio>
#include <new>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/host.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

constexpr uint32_t kCommunicationPage = 0x40010904;
constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB036A;
constexpr uint32_t kHelp = 0xB8068;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kStartText = 0xB0368;
constexpr uint32_t kRunningText = 0xB0369;
constexpr uint32_t kTextBytes = 65;
constexpr uint32_t kShownWidth = 20;
constexpr int32_t kValueColumn = 30;
// A callback returns this to end a running test, and Finished turns it into SVC_OK. Zero lets the
// test go on.
constexpr uint32_t kStopped = 2;

enum : uint32_t {
  kPingCountField = 1,
  kPingTimeField,
  kPingStartField,
  kTypeField,
  kVerifyField,
  kBlocksField,
  kRateField,
  kPerMinuteField,
  kXferStartField,
};
// These index the text buffers and are not field ids: the type and verify fields are menus without
// a buffer, so kBlocks is 3 while kBlocksField is 6.
enum Text : uint32_t {
  kPingCount,
  kPingTime,
  kPingStart,
  kBlocks,
  kRate,
  kPerMinute,
  kXferStart,
  kTexts
};

// The string fields and menus edit this memory directly, and the test callbacks get the page as
// their user pointer. It therefore has to stay in place until the form is released.
struct CommunicationPage {
  UsrForm usr;
  SVC_HANDLE view;
  SVC_GUID object;
  uint32_t verify;
  uint32_t type;
  char texts[kTexts][kTextBytes];
  SVC_HANDLE typeMenu;
  SVC_HANDLE yesNoMenu;
};

CommunicationPage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<CommunicationPage*>(control);
}

// A string field draws its working copy: it takes the buffer's new text before it is drawn.
void Redraw(CommunicationPage* page, uint32_t id) {
  WinFldCtl* field = nullptr;
  // A field that cannot be found is left alone, and the test goes on without its display.
  if (WinGetField(page->usr.form, id, &field) != SVC_OK) return;
  SUP_IGNORE_STATUS(field->kind(page->usr.form, id, WIN_MSG_FORM_START, nullptr));
  SUP_IGNORE_STATUS(WinRefreshField(page->usr.form, id));
}

void SetText(CommunicationPage* page, Text text, uint32_t field, uint32_t message) {
  // The copy is bounded by the buffer's 65 bytes, so a long message cannot run into the next text.
  PrvCopyText(page->texts[text], SvcGetMessagePtr(message), kTextBytes);
  Redraw(page, field);
}

void SetNumber(CommunicationPage* page, Text text, uint32_t field, long value) {
  std::snprintf(page->texts[text], kTextBytes, "%ld", value);
  Redraw(page, field);
}

// No key: go on. Escape, F10, Right or Left stop the test and are handed back to the form;
// Enter stops it; any other key is dropped.
uint32_t PollKeyboard(CommunicationPage* page) {
  uint32_t key = 0;
  // A failing read counts as no key and returns 0, so the test continues.
  if (WinGetKey(page->usr.form, &key) != SVC_OK) return 0;
  switch (key) {
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_RIGHT:
    case WIN_KEY_LEFT:
      SUP_IGNORE_STATUS(WinPushKeyStroke(key));
      return kStopped;
    // Enter is not pushed back: the start field would receive it and begin the test again.
    case WIN_KEY_ENTER:
      return kStopped;
    default:
      return 0;
  }
}

// The callback runs inside SvcPingTest, on the console's thread, so the numbers change while the
// test is still going. Its return value decides whether the test continues.
uint32_t LclPingCallback(uint32_t count, uint32_t milliseconds, void* user) {
  auto* page = static_cast<CommunicationPage*>(user);
  SetNumber(page, kPingCount, kPingCountField, count);
  SetNumber(page, kPingTime, kPingTimeField, milliseconds);
  return PollKeyboard(page);
}

uint32_t LclTransferCallback(uint32_t count, uint32_t rate, void* user) {
  auto* page = static_cast<CommunicationPage*>(user);
  SetNumber(page, kBlocks, kBlocksField, count);
  // The rate counts kilobytes per second: 2048 gives 2048 * 60 / 1024 = 120 megabytes per minute.
  // The product is formed in 64 bits because rates above 71,582,788 would overflow 32 bits; the
  // quotient fits in 32 again.
  SetNumber(page, kRate, kRateField, rate);
  // Megabytes per minute.
  SetNumber(page, kPerMinute, kPerMinuteField, static_cast<long>(uint64_t{rate} * 60 / 1024));
  return PollKeyboard(page);
}

// A stop by the callback ends the test as a success.
uint32_t Finished(uint32_t status) {
  return status == kStopped ? SVC_OK : status;
}

// The connection lives for one test and is released whatever the test returned. The status handed
// back is the test's, not that of the release.
uint32_t LclStartPingTest(CommunicationPage* page) {
  SVC_HANDLE connection = 0;
  uint32_t status =
      EntAllocateObjectConnection(page->view, &page->object, "Con: Ping Test", &connection);
  if (status != SVC_OK) return status;
  status = Finished(SvcPingTest(connection, LclPingCallback, page));
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
  return status;
}

uint32_t LclStartXferTest(CommunicationPage* page) {
  SVC_HANDLE connection = 0;
  uint32_t status = EntAllocateObjectConnection(page->view, &page->object,
                                                "Con: Data Transfer Test", &connection);
  if (status != SVC_OK) return status;
  // The menu offers 0 to 3, and any larger value is taken as 3.
  const uint32_t type = page->type <= 2 ? page->type : 3;
  status = Finished(
      SvcTransferTest(connection, page->verify != 0 ? 1 : 0, type, LclTransferCallback, page));
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
  return status;
}

// Enter, Insert or F10 start a test. Passed on to the field, Enter or Insert would begin a new
// text there and wipe the start text just put back: the field's cursor goes to its start instead.
bool StartsTest(uint32_t event, SVC_VARIANT* variants) {
  // An event without variants carries no key and starts nothing.
  if (event != WIN_EVENT_KEY || variants == nullptr) return false;
  const uint32_t key = variants->value.u32;
  if (key != WIN_KEY_ENTER && key != WIN_KEY_INSERT && key != WIN_KEY_F10) return false;
  // The key is changed in the caller's variant, which is how the field comes to see Home. F10
  // stays as it is.
  if (key != WIN_KEY_F10) variants->value.u32 = WIN_KEY_HOME;
  return true;
}

uint32_t PrvCallback_PingTest(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (!StartsTest(event, variants)) return SVC_OK;
  CommunicationPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  // The running text has to be set before the call, because the test returns only when it has
  // ended or was stopped.
  SetText(page, kPingStart, kPingStartField, kRunningText);
  const uint32_t status = LclStartPingTest(page);
  // The start text returns before the status is handed to PrvCatch, after a failed test as well as
  // a good one. The form itself gets SVC_OK.
  SetText(page, kPingStart, kPingStartField, kStartText);
  PrvCatch(status);
  return SVC_OK;
}

uint32_t PrvCallback_XferTest(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (!StartsTest(event, variants)) return SVC_OK;
  CommunicationPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  // Type and verify are locked for the length of the test. The status is held until both are
  // writable again, so a failing test cannot leave them locked.
  SUP_IGNORE_STATUS(WinSetFieldReadOnly(form, kTypeField));
  SUP_IGNORE_STATUS(WinSetFieldReadOnly(form, kVerifyField));
  SetText(page, kXferStart, kXferStartField, kRunningText);
  const uint32_t status = LclStartXferTest(page);
  SUP_IGNORE_STATUS(WinSetFieldReadWrite(form, kTypeField));
  SUP_IGNORE_STATUS(WinSetFieldReadWrite(form, kVerifyField));
  SetText(page, kXferStart, kXferStartField, kStartText);
  PrvCatch(status);
  return SVC_OK;
}

uint32_t PrvUsrAllocateDataTransferType(SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(0xB0363), kStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, 0xB8067);
  // The texts are consecutive messages, 0xB0364 for value 0 up to 0xB0367 for value 3. A further
  // type would run into 0xB0368, the start text.
  for (uint32_t value = 0; value < 4 && status == SVC_OK; ++value)
    status = WinAddMenuOption(*menu, SvcGetMessagePtr(0xB0364 + value), "", value);
  return status;
}

// The first failing status passes through every later step unchanged, so nothing is added after it
// and the caller sees the original cause.
uint32_t AddFields(CommunicationPage* page) {
  const SVC_HANDLE form = page->usr.form;
  const struct {
    uint32_t field;
    Text text;
    uint32_t flags;
    int32_t row;
  } strings[] = {{kPingCountField, kPingCount, WIN_FIELD_READ_ONLY, 1},
                 {kPingTimeField, kPingTime, WIN_FIELD_READ_ONLY, 2},
                 {kPingStartField, kPingStart, 0, 3},
                 {kBlocksField, kBlocks, WIN_FIELD_READ_ONLY, 8},
                 {kRateField, kRate, WIN_FIELD_READ_ONLY, 9},
                 {kPerMinuteField, kPerMinute, WIN_FIELD_READ_ONLY, 10},
                 {kXferStartField, kXferStart, 0, 11}};
  // Fields in id order: the cursor follows the order of adding.
  auto addString = [&](size_t at, uint32_t status) {
    const auto& string = strings[at];
    // The length leaves one of the 65 bytes for the terminator. Only 20 columns are shown.
    if (status == SVC_OK)
      status = WinAddStringToForm(form, string.field, string.flags, string.row, kValueColumn,
                                  kTextBytes - 1, page->texts[string.text]);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, string.field, kShownWidth);
    return status;
  };
  uint32_t status = PrvUsrAllocateDataTransferType(&page->typeMenu);
  // The first three strings are the ping fields. The type and verify menus follow as fields 4 and
  // 5, and then the other four strings, which keeps the ids ascending.
  for (size_t at = 0; at < 3; ++at) status = addString(at, status);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, kTypeField, page->typeMenu, 0, 6, kValueColumn, &page->type);
  if (status == SVC_OK)
    status = WinAddYesNoMenuToForm(form, kVerifyField, &page->yesNoMenu, 0, 7, kValueColumn,
                                   &page->verify);
  for (size_t at = 3; at < sizeof strings / sizeof strings[0]; ++at) status = addString(at, status);
  const struct {
    uint32_t field;
    int32_t row;
  } prompts[] = {{kPingCountField, 1}, {kPingTimeField, 2},   {kPingStartField, 3},
                 {kTypeField, 6},      {kVerifyField, 7},     {kBlocksField, 8},
                 {kRateField, 9},      {kPerMinuteField, 10}, {kXferStartField, 11}};
  // Prompt messages follow the field ids: field 1 uses 0xB036B and field 9 uses 0xB0373. Inserting
  // a field therefore shifts the messages of those after it.
  for (const auto& prompt : prompts) {
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, prompt.field, prompt.row, 1,
                                 SvcGetMessagePtr(0xB036A + prompt.field));
  }
  if (status == SVC_OK) status = WinSetFieldCallback(form, kPingStartField, PrvCallback_PingTest);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kXferStartField, PrvCallback_XferTest);
  return status;
}

void ReleaseCommunicationPage(CommunicationPage* page) {
  // The form goes first, since its fields use the menus. Zero handles are skipped, which lets a
  // failed creation come here too.
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : {page->typeMenu, page->yesNoMenu}) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  delete page;
}

uint32_t PrvCreatePage_Communication(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*,
                                     uint32_t, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) CommunicationPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  page->object = *object;
  // Both start texts are in the buffers before the fields are added over them.
  PrvCopyText(page->texts[kPingStart], SvcGetMessagePtr(kStartText), kTextBytes);
  PrvCopyText(page->texts[kXferStart], SvcGetMessagePtr(kStartText), kTextBytes);
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK) status = AddFields(page);
  // The callbacks find the page through this control, so it must be set before the form is edited.
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseCommunicationPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

// Nothing to save.
uint32_t PrvDestroyPage_Communication(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  ReleaseCommunicationPage(static_cast<CommunicationPage*>(made));
  return SVC_OK;
}

}  // namespace

const CadPageModule* PrvCommunicationPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kCommunicationPage, PrvCreatePage_Communication, PrvDestroyPage_Communication},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
