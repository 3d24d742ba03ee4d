// Windows layer: report streams printed as Windows print jobs in a fixed-pitch font laid out in
// lines and columns, and the choice of the printer and the font through the common dialogs.
// The print settings are kept in the set-up record's printing area (printsetup_int.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "oswin_int.h"
#include "printsetup_int.h"
#include "stream_int.h"
#include "sup/memory.h"
#include "sup/print.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr const char* kControlTag = "Sup: Printer Control Info";
constexpr LONG kSmallestPoints = 8;
constexpr LONG kLargestPoints = 20;
constexpr int kDialogSmallest = 8;
constexpr int kDialogLargest = 14;
constexpr int kPointsPerInch = 72;
constexpr uint32_t kPrinterChosen = 1;
// What a print job that Windows refuses to start, or a page it refuses, gives.
constexpr uint32_t kJobRefused = SVC_NO_MORE;

// What an open document draws with, kept in the stream's variant slot.
struct PrintControl {
  HDC dc = nullptr;
  HFONT normal = nullptr;
  HFONT bold = nullptr;
  HFONT wide = nullptr;
  LONG pageWidth = 0;
  LONG pageHeight = 0;
  LONG left = 0;
  LONG top = 0;
  LONG lineHeight = 0;
  LONG charWidth = 0;
};

uint8_t* Area(SVC_PRINTER_SETUP* setup) {
  return setup->printing;
}

LOGFONTW Font(SVC_PRINTER_SETUP* setup) {
  LOGFONTW font{};
  std::memcpy(&font, Area(setup) + PRINT_FONT_OFFSET, sizeof font);
  return font;
}

PrintControl* Control(SVC_STREAM* s) {
  SVC_VARIANT slot{};
  std::memcpy(&slot, Area(&s->printer) + PRINT_INFO_OFFSET, sizeof slot);
  return slot.type == SVC_VT_POINTER ? static_cast<PrintControl*>(slot.value.pointer) : nullptr;
}

void SetControl(SVC_STREAM* s, PrintControl* control) {
  SVC_VARIANT slot{};
  if (control != nullptr) {
    slot.type = SVC_VT_POINTER;
    slot.value.pointer = control;
  }
  std::memcpy(Area(&s->printer) + PRINT_INFO_OFFSET, &slot, sizeof slot);
}

// A block of movable global memory holding the bytes; null when none can be had.
HGLOBAL GlobalCopy(const uint8_t* bytes, size_t size) {
  HGLOBAL memory = GlobalAlloc(GHND, size);
  void* at = memory != nullptr ? GlobalLock(memory) : nullptr;
  if (at == nullptr) {
    if (memory != nullptr) (void)GlobalFree(memory);
    return nullptr;
  }
  std::memcpy(at, bytes, size);
  (void)GlobalUnlock(memory);
  return memory;
}

// Takes what the dialog chose: the names block first, so that a block that is refused leaves
// the record as it was.
uint32_t TakeChoice(SVC_PRINTER_SETUP* setup, HGLOBAL mode, HGLOBAL names) {
  const auto* nameBytes = static_cast<const uint8_t*>(GlobalLock(names));
  const uint32_t status =
      PrvPrintTakeDeviceNames(nameBytes, GlobalSize(names), Area(setup) + PRINT_NAMES_OFFSET);
  (void)GlobalUnlock(names);
  if (status != SVC_OK) return status;
  const auto* modeBytes = static_cast<const uint8_t*>(GlobalLock(mode));
  PrvPrintKeepDeviceMode(modeBytes, modeBytes != nullptr ? GlobalSize(mode) : 0,
                         Area(setup) + PRINT_MODE_OFFSET);
  (void)GlobalUnlock(mode);
  setup->printer = kPrinterChosen;
  return SVC_OK;
}

// The device's pixels as logical units.
POINT Logical(HDC dc, LONG x, LONG y) {
  POINT point{x, y};
  (void)DPtoLP(dc, &point, 1);
  return point;
}

// Works out the page of the device and the fonts; 36 for a device or font that would give no
// page (a zero line height or character width, or a page no larger than its margins).
uint32_t Prepare(PrintControl* control, SVC_PRINTER_SETUP* setup) {
  HDC dc = control->dc;
  (void)SetMapMode(dc, MM_ANISOTROPIC);
  LOGFONTW font = Font(setup);
  const LONG points = std::clamp(font.lfHeight, kSmallestPoints, kLargestPoints);
  const int dpiX = GetDeviceCaps(dc, LOGPIXELSX);
  const int dpiY = GetDeviceCaps(dc, LOGPIXELSY);
  font.lfHeight = -(points * dpiY / kPointsPerInch);
  control->normal = CreateFontIndirectW(&font);
  LOGFONTW bold = font;
  bold.lfWeight = FW_BOLD;
  control->bold = CreateFontIndirectW(&bold);
  if (control->normal == nullptr || control->bold == nullptr) return SVC_OS_ERROR;
  HGDIOBJ previous = SelectObject(dc, control->normal);
  TEXTMETRICW metrics{};
  const BOOL measured = GetTextMetricsW(dc, &metrics);
  LOGFONTW wide = font;
  wide.lfWidth = 2 * metrics.tmMaxCharWidth;
  control->wide = CreateFontIndirectW(&wide);
  control->lineHeight = metrics.tmHeight + metrics.tmExternalLeading;
  control->charWidth = metrics.tmMaxCharWidth;
  const POINT page = Logical(dc, GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES));
  const POINT margins = Logical(dc, dpiX / 4, dpiY / 2);
  control->pageWidth = page.x;
  control->pageHeight = page.y;
  control->left = margins.x;
  control->top = margins.y;
  (void)SelectObject(dc, previous);
  if (measured == FALSE || control->wide == nullptr) return SVC_OS_ERROR;
  if (control->lineHeight <= 0 || control->charWidth <= 0 ||
      control->pageHeight <= 2 * control->top || control->pageWidth <= 2 * control->left) {
    return SVC_BAD_ARGUMENT;
  }
  setup->rowsPerPage =
      static_cast<uint32_t>((control->pageHeight - 2 * control->top) / control->lineHeight);
  setup->charsPerLine =
      static_cast<uint32_t>((control->pageWidth - 2 * control->left) / control->charWidth);
  (void)SetWindowExtEx(dc, control->pageWidth, -control->pageHeight, nullptr);
  (void)SetViewportExtEx(dc, control->pageWidth, -control->pageHeight, nullptr);
  return SVC_OK;
}

}  // namespace

uint32_t OsdGetPrinterInfo(SVC_PRINTER_SETUP* setup) {
  if (setup == nullptr) return SVC_BAD_ARGUMENT;
  PRINTDLGW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = GetActiveWindow();
  dialog.Flags = PD_PRINTSETUP | PD_NOPAGENUMS | PD_NOSELECTION;
  if (setup->printer == kPrinterChosen) {
    dialog.hDevMode = GlobalCopy(Area(setup) + PRINT_MODE_OFFSET, PRINT_MODE_BYTES);
    dialog.hDevNames = GlobalCopy(Area(setup) + PRINT_NAMES_OFFSET, PRINT_NAMES_BYTES);
    if (dialog.hDevMode == nullptr || dialog.hDevNames == nullptr) {
      for (HGLOBAL memory : {dialog.hDevMode, dialog.hDevNames}) {
        if (memory != nullptr) (void)GlobalFree(memory);
      }
      return SVC_NO_MEMORY;
    }
  }
  uint32_t status = SVC_OK;
  if (PrintDlgW(&dialog) != FALSE) status = TakeChoice(setup, dialog.hDevMode, dialog.hDevNames);
  for (HGLOBAL memory : {dialog.hDevMode, dialog.hDevNames}) {
    if (memory != nullptr) (void)GlobalFree(memory);
  }
  return status;
}

uint32_t OsdGetPrinterName(SVC_PRINTER_SETUP* setup, uint32_t size, char* name) {
  if (setup == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  if (size > 0) name[0] = '\0';
  if (setup->printer != kPrinterChosen) return SVC_NO_PRINTER;
  PrintDeviceNames names;
  if (const uint32_t status =
          PrvPrintReadDeviceNames(Area(setup) + PRINT_NAMES_OFFSET, PRINT_NAMES_BYTES, &names)) {
    return status;
  }
  return oswin::NameFromWide(names.device, name, size) ? uint32_t{SVC_OK}
                                                       : uint32_t{SVC_WIN_BUFFER_TOO_SMALL};
}

uint32_t OsdGetPrinterFontInfo(SVC_PRINTER_SETUP* setup) {
  if (setup == nullptr) return SVC_BAD_ARGUMENT;
  LOGFONTW font = Font(setup);
  CHOOSEFONTW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = GetActiveWindow();
  dialog.lpLogFont = &font;
  dialog.Flags = CF_SCREENFONTS | CF_FIXEDPITCHONLY | CF_LIMITSIZE | CF_INITTOLOGFONTSTRUCT;
  dialog.nSizeMin = kDialogSmallest;
  dialog.nSizeMax = kDialogLargest;
  if (ChooseFontW(&dialog) == FALSE) return SVC_OK;
  font.lfHeight = dialog.iPointSize / 10;
  std::memcpy(Area(setup) + PRINT_FONT_OFFSET, &font, sizeof font);
  return SVC_OK;
}

uint32_t OsdGetPrinterFontName(SVC_PRINTER_SETUP* setup, uint32_t size, char* face,
                               uint32_t* style) {
  if (setup == nullptr || face == nullptr || style == nullptr) return SVC_BAD_ARGUMENT;
  const LOGFONTW font = Font(setup);
  size_t length = 0;
  while (length < LF_FACESIZE && font.lfFaceName[length] != u'\0') ++length;
  const std::u16string_view name(font.lfFaceName, length);
  *style = (font.lfItalic != 0 ? 2u : 0u) | (font.lfWeight >= FW_BOLD ? 1u : 0u);
  return oswin::NameFromWide(name, face, size) ? uint32_t{SVC_OK}
                                               : uint32_t{SVC_WIN_BUFFER_TOO_SMALL};
}

uint32_t OsdDeinitializePrinter(SVC_STREAM* s) {
  if (s == nullptr) return SVC_BAD_ARGUMENT;
  PrintControl* control = Control(s);
  if (control == nullptr) return SVC_OK;
  for (HFONT font : {control->normal, control->bold, control->wide}) {
    if (font != nullptr) (void)DeleteObject(font);
  }
  if (control->dc != nullptr) (void)DeleteDC(control->dc);
  control->~PrintControl();
  SUP_IGNORE_STATUS(SvcReleaseMemory(control));
  SetControl(s, nullptr);
  return SVC_OK;
}

uint32_t OsdInitializePrinter(SVC_STREAM* s) {
  if (s == nullptr) return SVC_BAD_ARGUMENT;
  if (s->printer.printer != kPrinterChosen) return SVC_NO_PRINTER;
  SUP_IGNORE_STATUS(OsdDeinitializePrinter(s));
  PrintDeviceNames names;
  if (const uint32_t status = PrvPrintReadDeviceNames(Area(&s->printer) + PRINT_NAMES_OFFSET,
                                                      PRINT_NAMES_BYTES, &names)) {
    return status;
  }
  void* block = nullptr;
  if (const uint32_t status = SvcAllocateMemory(sizeof(PrintControl), 0, kControlTag, &block)) {
    return status;
  }
  auto* control = new (block) PrintControl{};
  SetControl(s, control);
  DEVMODEW mode{};
  std::memcpy(&mode, Area(&s->printer) + PRINT_MODE_OFFSET, sizeof mode);
  control->dc = CreateDCW(names.driver.c_str(), names.device.c_str(), nullptr, &mode);
  // Without a device context the document start fails.
  if (control->dc == nullptr) return SVC_OK;
  const uint32_t status = Prepare(control, &s->printer);
  if (status != SVC_OK) SUP_IGNORE_STATUS(OsdDeinitializePrinter(s));
  return status;
}

uint32_t OsdPrinterBeginDocument(SVC_STREAM* s) {
  if (const uint32_t status = OsdInitializePrinter(s)) return status;
  std::u16string title;
  if (oswin::WideFromUtf8(s->title, &title) != SVC_OK) title.clear();
  DOCINFOW document{};
  document.cbSize = sizeof document;
  document.lpszDocName = title.c_str();
  PrintControl* control = Control(s);
  if (control->dc == nullptr || StartDocW(control->dc, &document) <= 0) {
    SUP_IGNORE_STATUS(OsdDeinitializePrinter(s));
    return kJobRefused;
  }
  return SVC_OK;
}

uint32_t OsdPrinterEndDocument(SVC_STREAM* s) {
  if (s == nullptr) return SVC_BAD_ARGUMENT;
  PrintControl* control = Control(s);
  if (control != nullptr && control->dc != nullptr) (void)EndDoc(control->dc);
  return OsdDeinitializePrinter(s);
}

uint32_t OsdPrinterBeginPage(SVC_STREAM* s) {
  PrintControl* control = s != nullptr ? Control(s) : nullptr;
  return control != nullptr && control->dc != nullptr && StartPage(control->dc) > 0 ? SVC_OK
                                                                                    : kJobRefused;
}

uint32_t OsdPrinterEndPage(SVC_STREAM* s) {
  PrintControl* control = s != nullptr ? Control(s) : nullptr;
  if (control != nullptr && control->dc != nullptr) (void)EndPage(control->dc);
  return SVC_OK;
}

uint32_t OsdPrinterPrintString(SVC_STREAM* s, uint32_t kind, uint32_t line, uint32_t column,
                               const char* text) {
  PrintControl* control = s != nullptr ? Control(s) : nullptr;
  if (control == nullptr || control->dc == nullptr || text == nullptr) return SVC_BAD_ARGUMENT;
  const LONG y = static_cast<LONG>(line) * control->lineHeight + control->top;
  const LONG x = control->left + static_cast<LONG>(column) * control->charWidth;
  HFONT font = nullptr;
  switch (kind) {
    case PRINT_TEXT_NORMAL:
      font = control->normal;
      break;
    case PRINT_TEXT_BOLD:
      font = control->bold;
      break;
    case PRINT_TEXT_WIDE:
      font = control->wide;
      break;
    case PRINT_TEXT_RULE: {
      const LONG middle = y + control->lineHeight / 2;
      (void)MoveToEx(control->dc, control->left, middle, nullptr);
      (void)LineTo(control->dc, control->pageWidth - control->left, middle);
      return SVC_OK;
    }
    default:
      return SVC_OK;
  }
  std::u16string wide;
  if (const uint32_t status = oswin::WideFromUtf8(text, &wide)) return status;
  HGDIOBJ previous = SelectObject(control->dc, font);
  (void)TextOutW(control->dc, x, y, wide.c_str(), static_cast<int>(wide.size()));
  (void)SelectObject(control->dc, previous);
  return SVC_OK;
}
