// The stand-in's printing: global memory blocks, the print set-up and font dialogs answered as
// the world's "printer" file scripts them, and device contexts of the world's printer whose
// every drawing call is recorded with the font it used.
#include "w32sim/print.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "w32sim_int.h"

using namespace w32sim;

// Keeps one PrintState for each world and answers the Windows printing calls from it: handles are
// looked up in its maps, settings come from the world's files, and accepted work is appended to
// its log as text lines. A print job runs from PrintDlgW to CreateDCW with the device name, then
// selects fonts and draws between StartDocW and EndDoc. The exported calls that touch this state
// hold WorldLock for their whole body. That is a plain std::mutex, so the helpers expect it to be
// held already, and an exported call must not call another one that takes it.
struct W32DeviceContext {
  // Not owned: points at gStockFont or at a font in PrintState::fonts. CreateDCW fills it at once
  // and SelectObject accepts nothing else, which is what lets the drawing calls cast it to W32Font
  // without a check.
  HGDIOBJ selected = nullptr;
  // Both extents start at 1 by 1, so DPtoLP leaves points unchanged until a caller sets them.
  SIZE window{1, 1};
  SIZE viewport{1, 1};
  POINT position{0, 0};
  int mapMode = MM_TEXT;
  bool inDocument = false;
};
struct W32Font {
  LOGFONTW font;
};

namespace w32sim {

// The maps are keyed by the handle values given to callers, so a handle is checked by lookup
// before it is ever dereferenced.
struct PrintState {
  // The key is a one-byte allocation that the map does not own: whoever erases an entry must also
  // delete its key, as GlobalFree and PrintDlgW do.
  std::map<const void*, std::vector<BYTE>> blocks;
  // Here, as in fonts, the key is the address of the object that the entry owns, so erasing the
  // entry frees the object and ends the handle together.
  std::map<const void*, std::unique_ptr<W32DeviceContext>> contexts;
  std::map<const void*, std::unique_ptr<W32Font>> fonts;
  std::vector<std::string> log;
  // Outcome of the latest dialog call, overwritten by each one; it stays zero when the script
  // merely declines the dialog.
  DWORD dialogError = 0;
};

}  // namespace w32sim

namespace {

constexpr char kPrinterFile[] = "printer";
// The stock font a new device context has selected.
W32Font gStockFont{};

// Creates the state on first use, so callers can use the reference without a null check.
PrintState& State(World& world) {
  if (!world.printState) world.printState = std::make_shared<PrintState>();
  return *world.printState;
}

uint32_t Setting(World& world, const char* section, const char* key, uint32_t fallback) {
  uint32_t value = fallback;
  const std::string text = world.files[kPrinterFile].Value(section, key);
  // The fallback is returned explicitly rather than through value, so whatever a failed parse left
  // there does not leak out.
  return !text.empty() && ParseNumber(text, &value) ? value : fallback;
}

std::u16string Wide(World& world, const char* section, const char* key) {
  std::u16string wide;
  // Text that fails to convert counts as empty; a partly converted string is dropped.
  return Utf16FromWtf8(world.files[kPrinterFile].Value(section, key), &wide) ? wide
                                                                             : std::u16string();
}

W32DeviceContext* Context(PrintState& state, HDC dc) {
  // The handle is the context's own address, so a successful lookup makes dc itself usable; null
  // and deleted handles fail it and give null.
  return state.contexts.count(dc) == 1 ? dc : nullptr;
}

// A value in units of one extent as units of the other.
LONG Scale(LONG value, LONG from, LONG to) {
  // The product is formed in 64 bits so that large coordinates do not overflow before the
  // division, which truncates toward zero. With value 300, from 600 and to 1440 the result is 720.
  // A zero extent would divide by zero, so the value then passes through unchanged.
  return from == 0 ? value : static_cast<LONG>(int64_t{value} * to / from);
}

// A face name ends at its first zero unit or with its field.
std::string Face(const LOGFONTW& font) {
  // The bound is tested before the unit is read, because a caller may fill the whole field and
  // leave no terminator.
  size_t length = 0;
  while (length < LF_FACESIZE && font.lfFaceName[length] != u'\0') ++length;
  return Wtf8FromUtf16(std::u16string_view(font.lfFaceName, length));
}

void Record(PrintState& state, std::string line) {
  state.log.push_back(std::move(line));
}

// A new movable block holding the bytes.
HGLOBAL NewBlock(PrintState& state, const void* bytes, size_t size) {
  // The block is never resized and map nodes do not move, so pointers handed out by GlobalLock
  // hold until the block is erased.
  std::vector<BYTE> block(size);
  std::memcpy(block.data(), bytes, size);
  // The handle is a separate byte, not the data's address: callers have to go through GlobalLock
  // to reach the contents.
  auto handle = std::make_unique<char>();
  const void* key = handle.release();
  state.blocks.emplace(key, std::move(block));
  return const_cast<void*>(key);
}

}  // namespace

// The flags are ignored, and the block is zero-filled whatever they ask for.
HGLOBAL GlobalAlloc(UINT, SIZE_T bytes) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (EnterCall("GlobalAlloc") != ERROR_SUCCESS) return nullptr;
  const std::vector<BYTE> zero(bytes);
  return NewBlock(State(CurrentWorld()), zero.data(), zero.size());
}

// Keeps no lock count: repeated calls return the same pointer, and GlobalFree works without an
// unlock.
LPVOID GlobalLock(HGLOBAL memory) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  const auto found = state.blocks.find(memory);
  return found == state.blocks.end() ? nullptr : found->second.data();
}

BOOL GlobalUnlock(HGLOBAL) {
  return FALSE;  // no lock is left
}

SIZE_T GlobalSize(HGLOBAL memory) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  const auto found = state.blocks.find(memory);
  return found == state.blocks.end() ? 0 : found->second.size();
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  const auto found = state.blocks.find(memory);
  // Following the Windows convention, failure returns the handle itself and success returns null.
  // A second free of the same handle normally ends here, before the delete.
  if (found == state.blocks.end()) return memory;
  state.blocks.erase(found);
  delete static_cast<char*>(memory);
  return nullptr;
}

HWND GetActiveWindow(void) {
  return nullptr;
}

BOOL PrintDlgW(PRINTDLGW* dialog) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  PrintState& state = State(world);
  // Stored before the argument checks, so CommDlgExtendedError reports this call even when it
  // fails early.
  state.dialogError = EnterCall("PrintDlgW");
  if (dialog == nullptr || state.dialogError != ERROR_SUCCESS) return FALSE;
  // Logged before the scripted answer is read, so a declined dialog also leaves a line.
  Record(state, "printdlg " + std::to_string(dialog->Flags));
  if (world.files[kPrinterFile].Value("dialog", "print") != "ok") return FALSE;
  DEVMODEW mode{};
  const std::u16string device = Wide(world, "printer", "device");
  // One unit is held back so that the zero-initialised field keeps its terminator; a longer device
  // name is cut here but stays whole in the names block.
  device.copy(mode.dmDeviceName, CCHDEVICENAME - 1);
  mode.dmSize = sizeof mode;
  mode.dmDriverExtra = static_cast<WORD>(Setting(world, "printer", "driverExtra", 0));
  // The driver's private bytes follow the structure and keep the 0xEE fill, since only the first
  // sizeof mode bytes are overwritten. Code that copies just the structure loses them visibly.
  std::vector<BYTE> modeBytes(sizeof mode + mode.dmDriverExtra, 0xEE);
  std::memcpy(modeBytes.data(), &mode, sizeof mode);
  // The names block: its header, then driver, device and port, each terminated.
  std::u16string texts = Wide(world, "printer", "driver") + u'\0';
  // Offsets count WCHAR units from the start of the block, and the header's four WORD fields take
  // up the first 4. With an 8-unit driver name, texts holds 9 units with its terminator and the
  // device starts at 13; a 4-unit device name then puts the port at 18. Each offset must be taken
  // before the next text is appended.
  const auto deviceAt = static_cast<WORD>(4 + texts.size());
  texts += device + u'\0';
  const auto portAt = static_cast<WORD>(4 + texts.size());
  texts += Wide(world, "printer", "port") +
           std::u16string(Setting(world, "printer", "namesPadding", 0), u' ') + u'\0';
  const DEVNAMES header{4, deviceAt, portAt, 1};
  std::vector<BYTE> names(sizeof header + texts.size() * sizeof(WCHAR));
  std::memcpy(names.data(), &header, sizeof header);
  std::memcpy(names.data() + sizeof header, texts.data(), texts.size() * sizeof(WCHAR));
  // Replaces the caller's earlier blocks, so their handles and locked pointers are dead after a
  // successful call. This comes after every refusal, so a declined dialog leaves them intact.
  // Handles that are null or unknown are skipped, as is the second one if both fields hold the
  // same handle.
  for (HGLOBAL old : {dialog->hDevMode, dialog->hDevNames}) {
    const auto found = state.blocks.find(old);
    if (found == state.blocks.end()) continue;
    state.blocks.erase(found);
    delete static_cast<char*>(old);
  }
  // Both new blocks belong to the caller, who releases them with GlobalFree or passes them to the
  // next PrintDlgW.
  dialog->hDevMode = NewBlock(state, modeBytes.data(), modeBytes.size());
  dialog->hDevNames = NewBlock(state, names.data(), names.size());
  return TRUE;
}

BOOL ChooseFontW(CHOOSEFONTW* dialog) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  PrintState& state = State(world);
  state.dialogError = EnterCall("ChooseFontW");
  if (dialog == nullptr || dialog->lpLogFont == nullptr || state.dialogError != ERROR_SUCCESS) {
    return FALSE;
  }
  Record(state, "choosefont " + std::to_string(dialog->Flags) + " " +
                    std::to_string(dialog->nSizeMin) + " " + std::to_string(dialog->nSizeMax));
  // Up to here the caller's LOGFONTW is untouched, so declining keeps the previous choice.
  if (world.files[kPrinterFile].Value("dialog", "font") != "ok") return FALSE;
  LOGFONTW& font = *dialog->lpLogFont;
  const std::u16string face = Wide(world, "dialog", "fontFace");
  // Clearing the whole field first removes the tail of a longer old name and supplies the
  // terminator after at most LF_FACESIZE - 1 copied units.
  std::memset(font.lfFaceName, 0, sizeof font.lfFaceName);
  face.copy(font.lfFaceName, LF_FACESIZE - 1);
  dialog->iPointSize = static_cast<int>(Setting(world, "dialog", "fontPoints", 100));
  // iPointSize is in tenths of a point: the default 100 gives a height of -10, and 105 also gives
  // -10 because the division truncates toward zero.
  font.lfHeight = -dialog->iPointSize / 10;
  font.lfWeight = static_cast<LONG>(Setting(world, "dialog", "fontWeight", FW_NORMAL));
  font.lfItalic = static_cast<BYTE>(Setting(world, "dialog", "fontItalic", 0));
  return TRUE;
}

DWORD CommDlgExtendedError(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return State(CurrentWorld()).dialogError;
}

HDC CreateDCW(LPCWSTR, LPCWSTR device, LPCWSTR, const DEVMODEW*) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (EnterCall("CreateDCW") != ERROR_SUCCESS || device == nullptr) return nullptr;
  // Compares against the full configured name, ignoring case; other devices get no context.
  if (FoldCase(device) != FoldCase(Wide(world, "printer", "device"))) return nullptr;
  auto context = std::make_unique<W32DeviceContext>();
  context->selected = &gStockFont;
  // The address is taken before the move, which empties context.
  HDC dc = context.get();
  State(world).contexts.emplace(dc, std::move(context));
  return dc;
}

BOOL DeleteDC(HDC dc) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // Erasing the context also drops its hold on the selected font, which DeleteObject can then
  // delete.
  return State(CurrentWorld()).contexts.erase(dc) == 1 ? TRUE : FALSE;
}

int GetDeviceCaps(HDC dc, int index) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (Context(State(world), dc) == nullptr) return 0;
  // The defaults fit together: 4800 by 6600 dots at 600 per inch is 8 by 11 inches. Overriding
  // only the resolution therefore changes the implied paper size.
  switch (index) {
    case HORZRES:
      return static_cast<int>(Setting(world, "printer", "width", 4800));
    case VERTRES:
      return static_cast<int>(Setting(world, "printer", "height", 6600));
    case LOGPIXELSX:
      return static_cast<int>(Setting(world, "printer", "dpiX", 600));
    case LOGPIXELSY:
      return static_cast<int>(Setting(world, "printer", "dpiY", 600));
    default:
      return 0;
  }
}

int SetMapMode(HDC dc, int mode) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  W32DeviceContext* context = Context(State(CurrentWorld()), dc);
  if (context == nullptr) return 0;
  const int previous = context->mapMode;
  // Only remembered for the next caller; DPtoLP scales by the extents in whatever mode is set.
  context->mapMode = mode;
  return previous;
}

BOOL DPtoLP(HDC dc, POINT* points, int count) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  W32DeviceContext* context = Context(State(CurrentWorld()), dc);
  if (context == nullptr || points == nullptr) return FALSE;
  for (int i = 0; i < count; ++i) {
    // Device units are viewport units and logical units are window units, hence from viewport to
    // window. Points are converted in place.
    points[i].x = Scale(points[i].x, context->viewport.cx, context->window.cx);
    points[i].y = Scale(points[i].y, context->viewport.cy, context->window.cy);
  }
  return TRUE;
}

BOOL SetWindowExtEx(HDC dc, int x, int y, SIZE* previous) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  W32DeviceContext* context = Context(State(CurrentWorld()), dc);
  if (context == nullptr) return FALSE;
  if (previous != nullptr) *previous = context->window;
  context->window = {x, y};
  return TRUE;
}

BOOL SetViewportExtEx(HDC dc, int x, int y, SIZE* previous) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  W32DeviceContext* context = Context(State(CurrentWorld()), dc);
  if (context == nullptr) return FALSE;
  if (previous != nullptr) *previous = context->viewport;
  context->viewport = {x, y};
  return TRUE;
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (EnterCall("CreateFontIndirectW") != ERROR_SUCCESS || font == nullptr) return nullptr;
  auto made = std::make_unique<W32Font>();
  // A copy, so the caller may change or discard its LOGFONTW afterwards.
  made->font = *font;
  HFONT handle = made.get();
  State(CurrentWorld()).fonts.emplace(handle, std::move(made));
  return handle;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  // The stock font is tested separately because it is not in the fonts map; without that, a caller
  // could not restore the font it got back from its first selection.
  if (context == nullptr || (object != &gStockFont && state.fonts.count(object) == 0)) {
    return nullptr;
  }
  HGDIOBJ previous = context->selected;
  context->selected = object;
  return previous;
}

// A font selected in a device context is not deleted, as Windows refuses it.
BOOL DeleteObject(HGDIOBJ object) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  // Contexts hold bare pointers to fonts, so deleting a selected one would leave them dangling.
  // Callers select another font or delete the context first. The stock font is refused as well,
  // since it is not in fonts.
  for (const auto& [dc, context] : state.contexts) {
    if (context->selected == object) return FALSE;
  }
  return state.fonts.erase(object) == 1 ? TRUE : FALSE;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  W32DeviceContext* context = Context(State(world), dc);
  if (context == nullptr || metrics == nullptr) return FALSE;
  const LOGFONTW& font = static_cast<W32Font*>(context->selected)->font;
  // The sign of lfHeight only tells cell height from character height in Windows; here both give
  // the same size.
  const LONG height = font.lfHeight < 0 ? -font.lfHeight : font.lfHeight;
  *metrics = TEXTMETRICW{};
  metrics->tmHeight = height;
  metrics->tmAscent = height * 4 / 5;
  // Taken as the remainder so that ascent and descent add up to the height despite rounding:
  // height 13 gives 10 and 3.
  metrics->tmDescent = height - metrics->tmAscent;
  // The leading and charWidth settings are percentages of the height: by default a height of 13
  // gives a leading of 1 and, when the font sets no width of its own, a character width of 7.
  metrics->tmExternalLeading =
      static_cast<LONG>(int64_t{height} * Setting(world, "font", "leading", 10) / 100);
  metrics->tmMaxCharWidth =
      font.lfWidth != 0
          ? font.lfWidth
          : static_cast<LONG>(int64_t{height} * Setting(world, "font", "charWidth", 60) / 100);
  metrics->tmAveCharWidth = metrics->tmMaxCharWidth;
  metrics->tmWeight = font.lfWeight;
  return TRUE;
}

int StartDocW(HDC dc, const DOCINFOW* document) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  // EnterCall comes first in the condition, so it runs even when the handle or document is bad. A
  // second StartDocW before EndDoc is refused.
  if (EnterCall("StartDocW") != ERROR_SUCCESS || context == nullptr || document == nullptr ||
      context->inDocument) {
    return 0;
  }
  context->inDocument = true;
  Record(state, "startdoc " +
                    Wtf8FromUtf16(document->lpszDocName != nullptr ? document->lpszDocName : u""));
  return 1;
}

int EndDoc(HDC dc) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  if (context == nullptr || !context->inDocument) return 0;
  context->inDocument = false;
  Record(state, "enddoc");
  return 1;
}

int StartPage(HDC dc) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  // Needs an open document. No page state is kept, so the pairing with EndPage shows only in the
  // log.
  if (EnterCall("StartPage") != ERROR_SUCCESS || context == nullptr || !context->inDocument) {
    return 0;
  }
  Record(state, "startpage");
  return 1;
}

int EndPage(HDC dc) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  if (context == nullptr || !context->inDocument) return 0;
  Record(state, "endpage");
  return 1;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int units) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  // Null text is accepted with a count of zero. A negative count must be refused before the cast
  // to size_t below, where it would become a huge length.
  if (context == nullptr || (text == nullptr && units > 0) || units < 0) return FALSE;
  const LOGFONTW& font = static_cast<W32Font*>(context->selected)->font;
  // Coordinates are logged as passed, with no extent scaling applied. The text comes last because
  // it may itself contain spaces.
  Record(state, "text " + std::to_string(x) + " " + std::to_string(y) + " " + Face(font) + " " +
                    std::to_string(font.lfHeight) + " " + std::to_string(font.lfWeight) + " " +
                    std::to_string(font.lfWidth) + " " +
                    Wtf8FromUtf16(std::u16string_view(text, static_cast<size_t>(units))));
  return TRUE;
}

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  W32DeviceContext* context = Context(State(CurrentWorld()), dc);
  if (context == nullptr) return FALSE;
  if (previous != nullptr) *previous = context->position;
  // Moving is not logged itself; the position shows up as the start of the next line.
  context->position = {x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  PrintState& state = State(CurrentWorld());
  W32DeviceContext* context = Context(state, dc);
  if (context == nullptr) return FALSE;
  Record(state, "line " + std::to_string(context->position.x) + " " +
                    std::to_string(context->position.y) + " " + std::to_string(x) + " " +
                    std::to_string(y));
  context->position = {x, y};
  return TRUE;
}

DWORD W32SimPrintLog(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return CopyLines(State(CurrentWorld()).log, buffer, size);
}

uint32_t W32SimGdiObjectCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const PrintState& state = State(CurrentWorld());
  // The stock font is not counted, so the result returns to zero once callers have deleted all
  // their contexts and fonts.
  return static_cast<uint32_t>(state.contexts.size() + state.fonts.size());
}

uint32_t W32SimGlobalMemoryCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // A successful PrintDlgW that starts with null handles raises this by two until its blocks are
  // freed.
  return static_cast<uint32_t>(State(CurrentWorld()).blocks.size());
}
