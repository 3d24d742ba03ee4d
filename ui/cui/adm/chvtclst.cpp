// The cartridge list of a virtual loader: the cartridges the device controller reports, one
// line each with its folder lines beneath it when expanded, and the keys that import, export,
// repair and delete the marked ones. Marks are kept by cartridge id across every refresh;
// folder lines carry no cartridge and are never marked. A record from the device controller is
// read within its 428 bytes and each text within its field; every line is built within its
// 1,024 bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chint.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/win.h"
#include "dcs/device.h"
#include "dcs/protocol.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kWaitStyle = 0x451;
constexpr uint32_t kListField = 1;
constexpr uint32_t kListStyle = WIN_LIST_MARK_MANY;
constexpr uint32_t kVirtualRows = 300;
constexpr uint32_t kLineBytes = 1024;
constexpr uint32_t kEventFormStart = 100;

// The list's own marking keys, not used here.
enum : uint32_t {
  kKeyF5 = 0x3F00,
  kKeyF6 = 0x4000,
  kKeyShiftF5 = 0x5800,
  kKeyShiftF6 = 0x5900,
};

// Offsets of a cartridge record (the first 44 bytes are the list item's own header).
constexpr uint32_t kNameAt = 44;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kIdAt = 300;
constexpr uint32_t kExtentsAt = 316;
constexpr uint32_t kSlotAt = 320;
constexpr uint32_t kExportedAt = 324;
constexpr uint32_t kErrorAt = 328;
constexpr uint32_t kReasonAt = 332;
// Four entries of 12 bytes, one for each folder of the loader, so the last one ends at 336 + 48 =
// 384, within the record.
constexpr uint32_t kFoldersAt = 336;
constexpr uint32_t kFolderEntryBytes = 12;
constexpr uint32_t kFolders = 4;
static_assert(kFoldersAt + kFolders * kFolderEntryBytes <= DCS_VTCINFO_BYTES);

// The loader configuration's folder paths.
constexpr uint32_t kPathAt = 0x30;
constexpr uint32_t kPathBytes = 512;

enum : uint32_t {
  kMsgTitle = 0xB02B9,
  kMsgErrorExported = 0xB02BA,
  kMsgExported = 0xB02BB,
  kMsgError = 0xB02BC,
  kMsgInLibrary = 0xB02BD,
  kMsgWaitTitle = 0xB02D4,
  kMsgFilling = 0xB02DA,
  kMsgKeys = 0xB02DB,
  kMsgLine = 0xB02DC,
  kMsgExportedLine = 0xB02DD,
  kMsgFolderFlagged = 0xB02DE,
  kMsgFolder = 0xB02DF,
  kMsgIdLine = 0xB02E0,
};

// The state of one open screen. It lives on the stack of PrvVtcListScreen and the form holds a
// plain pointer to it, so the form has to be released before that function returns.
struct Screen {
  SVC_HANDLE form;
  SVC_HANDLE loader;
  // Owns the cartridge records. Null until the first fill; a refresh works on this same list, so a
  // record pointer must not be kept across one.
  SVC_TAGGED_LIST* list;
  // Borrowed from the caller, which has to keep it alive until the screen closes.
  const uint8_t* configuration;
  // Filled only while LclVtcList_Init runs and emptied at its end.
  std::vector<SVC_GUID> savedMarks;
  std::string title;
  // 0 shows names and 1 shows ids; the G key flips it and rebuilds every line.
  uint32_t showIds;
  // Which way the * key goes next. Space expands or collapses a single line without changing this.
  uint32_t expanded;
  // Which way the A key goes next. Marking single lines with S does not change it.
  uint32_t allMarked;
  WinItemData listStorage;
};

// The callback gets nothing but the form handle, so the screen's state is reached through the
// form's control pointer. Null means that there is nothing to work on.
Screen* ScreenOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<Screen*>(control);
}

// The offset counts bytes from the given base, which is a record or one of its folder entries, and
// nothing is checked here. The furthest word read is the second one of folder entry 3, at 336 + 36
// + 4 = 376.
uint32_t Word(const uint8_t* record, uint32_t at) {
  return bytes::GetU32(record + at);
}

SVC_GUID IdOf(const uint8_t* record) {
  SVC_GUID id{};
  for (uint32_t word = 0; word < 4; ++word) id.data[word] = Word(record, kIdAt + 4 * word);
  return id;
}

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A text of a field, within the field.
std::string FieldText(const uint8_t* at, uint32_t size) {
  const auto* text = reinterpret_cast<const char*>(at);
  return std::string(text, strnlen(text, size));
}

bool Exported(const uint8_t* record) {
  return Word(record, kExportedAt) != 0;
}
bool Failed(const uint8_t* record) {
  return Word(record, kErrorAt) != 0;
}

// The cartridge record of an id, or none.
const uint8_t* Find(const Screen* screen, const SVC_GUID& id) {
  if (screen->list == nullptr) return nullptr;
  void* item = nullptr;
  if (SvcFindTaggedItemInList(screen->list, &id, &item) != SVC_OK) return nullptr;
  return static_cast<const uint8_t*>(item);
}

// The cartridge of a line: none for a folder line.
const uint8_t* CartridgeOf(const Screen* screen, SVC_HANDLE form, uint32_t index) {
  WinItemData data{};
  if (WinGetItemData(form, kListField, index, &data) != SVC_OK || data.type != SVC_VT_GUID)
    return nullptr;
  return Find(screen, data.value.guid);
}

// The count starts at 0, so a query that fails without setting it reads as an empty list and the
// loops over it do nothing. Folder lines are counted too.
uint32_t Items(SVC_HANDLE form) {
  uint32_t count = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(form, kListField, &count));
  return count;
}

// A line whose flags cannot be read counts as unmarked, so no action is taken on it.
bool Marked(SVC_HANDLE form, uint32_t index) {
  uint32_t flags = 0;
  return WinGetItemFlags(form, kListField, index, &flags) == SVC_OK &&
         (flags & WIN_ITEM_MARKED) != 0;
}

std::string Line(const std::string& text) {
  char line[kLineBytes];
  PrvCopyText(line, text.c_str(), sizeof line);
  return line;
}

// Each word is padded to eight digits, so 0x1A becomes 0000001A and the text is 37 characters long
// whatever the id.
std::string IdText(const SVC_GUID& id) {
  char text[64];
  std::snprintf(text, sizeof text, "{%8.8X-%8.8X-%8.8X-%8.8X}", id.data[0], id.data[1], id.data[2],
                id.data[3]);
  return text;
}

// The two flags are independent and give four states. Both together must be tested first, or an
// exported cartridge with an error would show as one or the other only.
void LclGetStatusString(const uint8_t* record, std::string* text) {
  const uint32_t message = Failed(record) && Exported(record) ? kMsgErrorExported
                           : Failed(record)                   ? kMsgError
                           : Exported(record)                 ? kMsgExported
                                                              : kMsgInLibrary;
  *text = SvcGetMessagePtr(message);
}

// With ids shown, the line holds just the id and the status. Otherwise an exported cartridge gets
// a line without a slot, and one in the library gets its slot as the third value; the order of the
// values has to match the message's placeholders.
std::string LclCreateVtcName(uint32_t showIds, const uint8_t* record) {
  std::string status;
  LclGetStatusString(record, &status);
  if (showIds != 0) return Line(PrvFilled(kMsgIdLine, {IdText(IdOf(record)), status}));
  const std::string name = FieldText(record + kNameAt, kNameBytes);
  const std::string extents = std::to_string(Word(record, kExtentsAt));
  if (Exported(record)) return Line(PrvFilled(kMsgExportedLine, {name, extents, status}));
  return Line(PrvFilled(kMsgLine, {name, extents, std::to_string(Word(record, kSlotAt)), status}));
}

// Folder lines under a cartridge line: one for each folder holding some of it.
uint32_t LclAddStorageFolderChildren(SVC_HANDLE form, uint32_t index, Screen* screen) {
  const uint8_t* record = CartridgeOf(screen, form, index);
  if (record == nullptr) return SVC_OK;
  for (uint32_t folder = 0; folder < kFolders; ++folder) {
    const uint8_t* entry = record + kFoldersAt + kFolderEntryBytes * folder;
    const uint32_t amount = Word(entry, 0);
    // An amount of 0 means that this folder holds nothing of the cartridge, so a cartridge kept in
    // one folder gets one line.
    if (amount == 0) continue;
    const std::string path =
        FieldText(screen->configuration + kPathAt + kPathBytes * folder, kPathBytes);
    const std::string line = Line(PrvFilled(Word(entry, 4) != 0 ? kMsgFolderFlagged : kMsgFolder,
                                            {path, std::to_string(amount)}));
    // The empty item data is what makes this a folder line: without the GUID type, CartridgeOf
    // finds no cartridge for it.
    WinItemData none{};
    uint32_t child = 0;
    uint32_t status = WinAddTreeItem(form, kListField, index, line.c_str(), &none, &child);
    // Without this flag the user could mark a folder line with the list's own means.
    if (status == SVC_OK) status = WinSetItemFlags(form, kListField, child, 0, WIN_ITEM_NO_MARK);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

bool Expanded(SVC_HANDLE form, uint32_t index) {
  uint32_t expanded = 0;
  return WinIsItemExpanded(form, kListField, index, &expanded) == SVC_OK && expanded != 0;
}

// Each cartridge line, last first, so that the indexes before it stay where they are.
template <typename Each>
uint32_t ForCartridgeLines(SVC_HANDLE form, Screen* screen, Each each) {
  // The count is read once, at the start. The test comes before the decrement, so an empty list
  // never enters the loop and the unsigned index is not used after it wraps.
  for (uint32_t index = Items(form); index-- > 0;) {
    if (CartridgeOf(screen, form, index) == nullptr) continue;
    const uint32_t status = each(index);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void LclCollapseAll(SVC_HANDLE form, Screen* screen) {
  SUP_IGNORE_STATUS(ForCartridgeLines(form, screen, [&](uint32_t index) {
    return Expanded(form, index) ? WinCollapseTreeItem(form, kListField, index) : SVC_OK;
  }));
}

// Lines that are already expanded are skipped, so those opened singly with Space do not get their
// folders twice.
void LclExpandAll(SVC_HANDLE form, Screen* screen) {
  SUP_IGNORE_STATUS(ForCartridgeLines(form, screen, [&](uint32_t index) {
    return Expanded(form, index) ? SVC_OK : LclAddStorageFolderChildren(form, index, screen);
  }));
}

// A text that does not fit is left out whole rather than cut, and a shorter one after it may still
// get in. The strict comparison keeps one byte for the terminator.
void Append(std::string* prompt, uint32_t message) {
  const char* text = SvcGetMessagePtr(message);
  if (prompt->size() + std::strlen(text) < WIN_KEY_PROMPT_BYTES) *prompt += text;
}

// Builds the key line from the current line, the marked cartridges and the three toggles. It has
// to run after every change to any of these, because nothing else brings the hints up to date.
void LclUpdatePrompt(SVC_HANDLE form, Screen* screen) {
  std::string prompt = SvcGetMessagePtr(kMsgKeys);
  uint32_t current = 0;
  const uint8_t* record = WinGetCurrentItem(form, kListField, &current) == SVC_OK
                              ? CartridgeOf(screen, form, current)
                              : nullptr;
  if (record != nullptr) {
    Append(&prompt, Marked(form, current) ? 0xB02CA : 0xB02C9);
    if (Failed(record)) Append(&prompt, 0xB02CF);
    Append(&prompt, Expanded(form, current) ? 0xB02D1 : 0xB02D0);
  }
  // These conditions repeat the qualifies tests of the four actions and must change along with
  // them, or the prompt would offer a key that does nothing. The marks are taken together: one
  // cartridge in the library and one exported without error, both marked, offer import, export and
  // delete at once.
  bool repair = false, import = false, exportable = false, removable = false;
  for (uint32_t index = 0; index < Items(form); ++index) {
    const uint8_t* marked = Marked(form, index) ? CartridgeOf(screen, form, index) : nullptr;
    if (marked == nullptr) continue;
    repair = repair || Failed(marked);
    import = import || (Exported(marked) && !Failed(marked));
    exportable = exportable || !Exported(marked);
    removable = removable || Exported(marked);
  }
  if (repair) Append(&prompt, 0xB02C8);
  if (import) Append(&prompt, 0xB02C5);
  if (exportable) Append(&prompt, 0xB02C6);
  if (removable) Append(&prompt, 0xB02C7);
  Append(&prompt, screen->showIds != 0 ? 0xB02CC : 0xB02CB);
  Append(&prompt, screen->expanded != 0 ? 0xB02CE : 0xB02CD);
  Append(&prompt, screen->allMarked != 0 ? 0xB02D3 : 0xB02D2);
  // The prompt is a global buffer of the window library; setting the update flag and refreshing
  // the keys makes the new text appear.
  PrvCopyText(CurrentKeyPrompt, prompt.c_str(), WIN_KEY_PROMPT_BYTES);
  KeyPromptLine = 0;
  KeyNeedUpdate = 1;
  SUP_IGNORE_STATUS(WinRefreshKey());
}

// A box that stays up while the device controller works.
class WaitBox {
 public:
  explicit WaitBox(uint32_t text) {
    const char* shown = SvcGetMessagePtr(text);
    // The text starts at column 2, so the four extra columns leave two on either side: a text of
    // 20 characters gets a box 24 wide.
    const auto width = static_cast<uint32_t>(std::strlen(shown)) + 4;
    if (WinOpen(SvcGetMessagePtr(kMsgWaitTitle), kWaitStyle, 0, 0, -1, -1, 3, width, &window_) !=
        SVC_OK) {
      window_ = 0;
      return;
    }
    SUP_IGNORE_STATUS(WinPutsAt(window_, 1, 2, shown));
    // Shown at once, because the caller goes straight into its calls to the device controller and
    // does not wait for a key first.
    SUP_IGNORE_STATUS(WinUpdateWindow(window_));
  }
  ~WaitBox() {
    if (window_ != 0) SUP_IGNORE_STATUS(WinClose(window_));
  }
  // A copy would close the same window a second time.
  WaitBox(const WaitBox&) = delete;
  WaitBox& operator=(const WaitBox&) = delete;

 private:
  SVC_HANDLE window_ = 0;
};

// Takes the ids from the lines themselves and not from the records, so it needs no cartridge list.
// It must run before the list field is cleared.
void LclStoreMarkedItems(SVC_HANDLE form, Screen* screen) {
  for (uint32_t index = 0; index < Items(form); ++index) {
    WinItemData data{};
    if (!Marked(form, index) || WinGetItemData(form, kListField, index, &data) != SVC_OK ||
        data.type != SVC_VT_GUID)
      continue;
    screen->savedMarks.push_back(data.value.guid);
  }
}

// The id of a cartridge that has gone since the marks were saved matches no new line, so its mark
// simply disappears.
bool WasMarked(const Screen* screen, const SVC_GUID& id) {
  for (const SVC_GUID& saved : screen->savedMarks) {
    if (Same(saved, id)) return true;
  }
  return false;
}

// Fills the list from the device controller, for the first time and for every refresh. The order
// matters: save the marks, clear the lines, fetch the records, then add the lines and mark them
// again. All lines come back collapsed.
uint32_t LclVtcList_Init(SVC_HANDLE form, Screen* screen) {
  LclStoreMarkedItems(form, screen);
  SUP_IGNORE_STATUS(WinClearList(form, kListField));
  uint32_t status = SVC_OK;
  {
    WaitBox wait(kMsgFilling);
    status = screen->list != nullptr ? EntDcsVldRefreshVtcList(screen->loader, screen->list)
                                     : EntDcsVldAllocateVtcList(screen->loader, &screen->list);
  }
  if (status == SVC_OK && screen->list != nullptr) {
    SUP_IGNORE_STATUS(WinBeginDeferField(form, kListField));
    // The list links are the start of each record, so the same pointer serves as link and as
    // record. A line that cannot be added or marked ends the loop with its status.
    for (auto* item = reinterpret_cast<SVC_LIST_ITEM*>(screen->list->list.first);
         item != nullptr && status == SVC_OK; item = item->next) {
      const auto* record = reinterpret_cast<const uint8_t*>(item);
      const std::string line = LclCreateVtcName(screen->showIds, record);
      WinItemData data{};
      data.type = SVC_VT_GUID;
      data.value.guid = IdOf(record);
      uint32_t index = 0;
      status = WinAddItem(form, kListField, line.c_str(), &data, &index);
      if (status == SVC_OK && WasMarked(screen, data.value.guid))
        status = WinMarkItem(form, kListField, index);
    }
    // Ends the deferral even when a line failed, so that the field is not left without updates.
    SUP_IGNORE_STATUS(WinEndDeferField(form, kListField));
    LclUpdatePrompt(form, screen);
  }
  // Without this the next refresh would bring back marks that the user has removed in between.
  screen->savedMarks.clear();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(EntDcsVldReleaseVtcList(&screen->list));
    PrvCatch(status);
  }
  return status;
}

// One of the four actions over the marked cartridges that qualify for it.
struct Action {
  bool (*qualifies)(const uint8_t* record);
  uint32_t question;
  uint32_t wait;
  uint32_t (*call)(SVC_HANDLE loader, uint32_t flag, const SVC_GUID* cartridge);
};

// An exported cartridge with an error does not qualify here, only for repair and deletion.
const Action kImport = {
    [](const uint8_t* r) { return Exported(r) && !Failed(r); }, 0xB02BE, 0xB02D6,
    [](SVC_HANDLE loader, uint32_t, const SVC_GUID* id) { return EntDcsVldImportVtc(loader, id); }};
const Action kExport = {
    [](const uint8_t* r) { return !Exported(r); }, 0xB02C0, 0xB02D5,
    [](SVC_HANDLE loader, uint32_t, const SVC_GUID* id) { return EntDcsVldExportVtc(loader, id); }};
const Action kRepair = {
    [](const uint8_t* r) { return Failed(r); }, 0xB02C2, 0xB02D9,
    [](SVC_HANDLE loader, uint32_t, const SVC_GUID* id) { return EntDcsVldRepairVtc(loader, id); }};
const Action kDelete = {[](const uint8_t* r) { return Exported(r); }, 0xB02C3, 0xB02D7,
                        [](SVC_HANDLE loader, uint32_t flag, const SVC_GUID* id) {
                          return EntDcsVldDeleteVtc(loader, flag, id);
                        }};
constexpr uint32_t kDeleteFilesQuestion = 0xB02C4;
constexpr uint32_t kDeleteFilesWait = 0xB02D8;

// The ids of the marked cartridges that qualify, in line order, taken before any call so that
// a refresh cannot move them.
std::vector<SVC_GUID> Qualifying(SVC_HANDLE form, Screen* screen, const Action& action) {
  std::vector<SVC_GUID> ids;
  for (uint32_t index = 0; index < Items(form); ++index) {
    const uint8_t* record = Marked(form, index) ? CartridgeOf(screen, form, index) : nullptr;
    if (record != nullptr && action.qualifies(record)) ids.push_back(IdOf(record));
  }
  return ids;
}

// Asks once for all the cartridges and then calls the action for each. With no marked cartridge
// that qualifies, the key does nothing and asks nothing.
uint32_t LclVtcList_Act(SVC_HANDLE form, Screen* screen, const Action& action) {
  const std::vector<SVC_GUID> ids = Qualifying(form, screen, action);
  if (ids.empty()) return SVC_OK;
  if (PrvAsk(action.question, 0) != 1) return SVC_OK;
  uint32_t flag = 0;
  uint32_t wait = action.wait;
  // The address tells deletion apart, so callers have to pass the constant itself and not a copy.
  // Any answer but 1 to this second question does not cancel: the deletion goes on with flag 0.
  if (&action == &kDelete && PrvAsk(kDeleteFilesQuestion, 0) == 1) {
    flag = 1;
    wait = kDeleteFilesWait;
  }
  uint32_t status = SVC_OK;
  bool done = false;
  {
    WaitBox box(wait);
    for (const SVC_GUID& id : ids) {
      status = action.call(screen->loader, flag, &id);
      // The first failure ends the run. If the second of three cartridges fails, the third is not
      // tried, yet the list is refreshed because the first one has changed, and the failure is
      // what gets returned.
      if (status != SVC_OK) break;
      done = true;
    }
  }
  // Nothing has changed when the very first call fails, so the lines and their marks stay as they
  // are.
  if (!done) return status;
  const uint32_t refreshed = LclVtcList_Init(form, screen);
  return status != SVC_OK ? status : refreshed;
}

const Action* ActionOf(uint32_t key) {
  switch (key) {
    case 'd':
    case 'D':
      return &kDelete;
    case 'e':
    case 'E':
      return &kExport;
    case 'i':
    case 'I':
      return &kImport;
    case 'r':
    case 'R':
      return &kRepair;
    default:
      return nullptr;
  }
}

// The direction comes from the toggle and not from the marks on the screen, and it holds for all
// lines of one pass.
void MarkAll(SVC_HANDLE form, Screen* screen) {
  const bool mark = screen->allMarked == 0;
  for (uint32_t index = 0; index < Items(form); ++index) {
    if (CartridgeOf(screen, form, index) == nullptr) continue;
    SUP_IGNORE_STATUS(mark ? WinMarkItem(form, kListField, index)
                           : WinUnmarkItem(form, kListField, index));
  }
  screen->allMarked = mark ? 1 : 0;
}

// The list's keys; a key handled here is consumed, so that a letter never moves the list.
uint32_t HandleKey(SVC_HANDLE form, Screen* screen, uint32_t* key) {
  uint32_t current = 0;
  const bool hasCurrent = WinGetCurrentItem(form, kListField, &current) == SVC_OK;
  // Valid only up to the next refresh of the list, which is why the cases that refresh return
  // without using it again.
  const uint8_t* record = hasCurrent ? CartridgeOf(screen, form, current) : nullptr;
  const uint32_t pressed = *key;
  *key = 0;
  if (const Action* action = ActionOf(pressed)) {
    PrvCatch(LclVtcList_Act(form, screen, *action));
    return SVC_OK;
  }
  switch (pressed) {
    case 'u':
    case 'U':
      return LclVtcList_Init(form, screen);
    case 'g':
    case 'G':
      screen->showIds ^= 1;
      return LclVtcList_Init(form, screen);
    case '*':
      if (screen->expanded != 0)
        LclCollapseAll(form, screen);
      else
        LclExpandAll(form, screen);
      screen->expanded ^= 1;
      break;
    case ' ':
      if (record == nullptr) break;
      if (Expanded(form, current))
        SUP_IGNORE_STATUS(WinCollapseTreeItem(form, kListField, current));
      else
        SUP_IGNORE_STATUS(LclAddStorageFolderChildren(form, current, screen));
      break;
    case 'v':
    case 'V':
      // Reports the reason kept in the record; for a cartridge without an error the key does
      // nothing.
      if (record != nullptr && Failed(record)) PrvCatch(Word(record, kReasonAt));
      return SVC_OK;
    case 's':
    case 'S':
      if (record == nullptr) break;
      SUP_IGNORE_STATUS(Marked(form, current) ? WinUnmarkItem(form, kListField, current)
                                              : WinMarkItem(form, kListField, current));
      break;
    case 'a':
    case 'A':
      MarkAll(form, screen);
      break;
    case kKeyF5:
    case kKeyF6:
    case kKeyShiftF5:
    case kKeyShiftF6:
      return SVC_OK;
    default:
      *key = pressed;
      return SVC_OK;
  }
  SUP_IGNORE_STATUS(WinRefreshList(form, kListField));
  LclUpdatePrompt(form, screen);
  return SVC_OK;
}

// The list is filled on the form's start event, when the form is already running, so the wait box
// appears over it. A key is handed on by address, which lets HandleKey take it away from the list.
uint32_t PrvVldVtcListCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  Screen* screen = ScreenOf(form);
  if (screen == nullptr) return SVC_OK;
  switch (event) {
    case kEventFormStart:
      SUP_IGNORE_STATUS(LclVtcList_Init(form, screen));
      return SVC_OK;
    case WIN_EVENT_LIST_CURRENT:
      LclUpdatePrompt(form, screen);
      return SVC_OK;
    case WIN_EVENT_KEY:
      if (variants != nullptr) SUP_IGNORE_STATUS(HandleKey(form, screen, &variants->value.u32));
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

}  // namespace

uint32_t PrvVtcListScreen(SVC_HANDLE view, const SVC_GUID* loaderId, const char* loaderName,
                          const uint8_t* configuration) {
  // The empty initialisation matters: a null list makes the first fill allocate one, and the
  // toggles start with names shown, lines collapsed and nothing marked.
  Screen screen{};
  screen.configuration = configuration;
  uint32_t status = WinAllocateForm("", kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                                    kVirtualRows, STD_PROP_COLUMNS, &screen.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = screen.form;
  // Set before the callback is installed, because the callback finds the screen through it.
  status = WinSetFormControl(form, &screen);
  if (status == SVC_OK)
    status = WinAddListToForm(form, kListField, kListStyle, 0, 0, STD_PROP_ROWS, STD_PROP_COLUMNS,
                              &screen.listStorage);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kListField, PrvVldVtcListCallback);
  if (status == SVC_OK) status = WinFormCreateError(form);
  // The loader comes last in this chain, so a failure at any step leaves only the form to release.
  if (status == SVC_OK) status = EntDcsAllocateLoader(view, loaderId, 0, &screen.loader);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(WinReleaseForm(form));
    return status;
  }
  // Kept in the screen and not in a temporary, so the text lasts as long as the form does.
  screen.title = PrvWithName(kMsgTitle, loaderName);
  SUP_IGNORE_STATUS(WinSetFormTitle(form, screen.title.c_str()));
  PrvCopyText(CurrentKeyPrompt, SvcGetMessagePtr(kMsgKeys), WIN_KEY_PROMPT_BYTES);
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(form, CurrentKeyPrompt));
  // Runs the whole dialogue; everything the callback does happens inside this call. The loader and
  // the list are released only after it, since each key may use them.
  status = WinEditForm(form);
  SUP_IGNORE_STATUS(EntDcsReleaseLoader(screen.loader));
  SUP_IGNORE_STATUS(EntDcsVldReleaseVtcList(&screen.list));
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  // Leaving the screen by cancelling is its normal end and no error for the caller.
  return status == CAD_CANCELLED ? SVC_OK : status;
}
