// The printer page: a printer object keeps one settings entry per class of operating system;
// the page edits the entry of this node's class (its print command or output text, rows and
// columns; on a Windows node the printer and font the platform's dialogs choose) and writes the
// whole record back, the other classes' entries as read. The same form serves as the printer
// settings dialog of a report print.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/object.h"
#include "dtb/printer.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/print.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

// A page is built in one order for both of its uses: allocate the form, fill the settings record,
// bind the fields, then show those the node's class needs. Text and number fields edit members of
// PrinterPage and reach the record through LclDataFromForm, while the platform's dialogs change
// the record's entry as soon as they succeed. Either way the changes stay in the page's own copy
// until a save puts the property or overwrites the caller's record. The functions at the end read
// one entry of a record without any form.
constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB03D0;
constexpr uint32_t kHelp = 0xB807C;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kSettingsBytes = DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES;
static_assert(kSettingsBytes == 24'672);
constexpr uint32_t kTextBytes = DTB_PRINTER_COMMAND_BYTES;
constexpr uint32_t kNumberBytes = 4;  // three digits
constexpr int32_t kValueColumn = 30;
constexpr uint32_t kShownWidth = 40;
constexpr uint32_t kLastField = 15;
constexpr char kDefaultCommand[] = "lpr";
constexpr uint32_t kDefaultRows = 66;
constexpr uint32_t kDefaultColumns = 88;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kEventFieldStart = 100;
constexpr uint32_t kNoPrinterText = 0xB0075;
constexpr uint32_t kNoFontText = 0xB0076;
constexpr int32_t kDialogRows = 8;
constexpr int32_t kDialogColumn = 3;
// The class whose entry the platform's printer functions fill and read.
constexpr uint32_t kPlatformClass = 1;

// The numbers serve twice, as field ids on the form and as offsets from kTitle to the prompt's
// message: kRowsField, 5, takes message 0xB03D5.
enum : uint32_t {
  kPrinterField = 1,
  kFontField = 2,
  kCommandField = 3,
  kOutputField = 4,
  kRowsField = 5,
  kColumnsField = 6,
};

// Classes whose entry holds a print command, and those whose entry holds an output text.
bool PrintsByCommand(uint32_t osClass) {
  return osClass == 3 || osClass == 4;
}
// Class 1 is in neither set because the platform's dialogs serve it; a class above 4 gets no
// fields at all.
bool PrintsToOutput(uint32_t osClass) {
  return osClass == 0 || osClass == 2;
}

// usr has to stay the first member, because the page frame finds the form by reading the page
// pointer as a UsrForm. The form's fields hold the addresses of command, output, rows and columns,
// so the page must not move while its form lives.
struct PrinterPage {
  UsrForm usr;
  uint8_t settings[kSettingsBytes];
  uint32_t osClass;
  char command[kTextBytes];
  char output[kTextBytes];
  uint32_t rows;
  uint32_t columns;
};

// Precondition: osClass is set and is one of the classes handled here; the callers test that
// first.
uint8_t* Entry(PrinterPage* page) {
  return page->settings + page->osClass * DTB_PRINTER_RECORD_BYTES;
}

// A platform entry is the set-up the platform's functions take, word by word, the rest as the
// platform wrote it.
SVC_PRINTER_SETUP PlatformSetup(const uint8_t* entry) {
  SVC_PRINTER_SETUP setup{};
  setup.printer = bytes::GetU32(entry);
  setup.rowsPerPage = bytes::GetU32(entry + DTB_PRINTER_ROWS_AT);
  setup.charsPerLine = bytes::GetU32(entry + DTB_PRINTER_COLUMNS_AT);
  std::memcpy(setup.printing, entry + DTB_PRINTER_COMMAND_AT, sizeof setup.printing);
  return setup;
}
void PutPlatformSetup(const SVC_PRINTER_SETUP& setup, uint8_t* entry) {
  bytes::PutU32(entry, setup.printer);
  bytes::PutU32(entry + DTB_PRINTER_ROWS_AT, setup.rowsPerPage);
  bytes::PutU32(entry + DTB_PRINTER_COLUMNS_AT, setup.charsPerLine);
  std::memcpy(entry + DTB_PRINTER_COMMAND_AT, setup.printing, sizeof setup.printing);
}
// The printing bytes run exactly to the end of an entry, so the two copies above move its whole
// tail without reaching into the next class's entry.
static_assert(DTB_PRINTER_COMMAND_AT + sizeof(SVC_PRINTER_SETUP::printing) ==
              DTB_PRINTER_RECORD_BYTES);

// A callback is given the form but not the page; AddFields stores the page's pointer on the
// printer field for this lookup. The type is tested before the pointer is taken out of the
// variant.
PrinterPage* PageOf(SVC_HANDLE form) {
  SVC_VARIANT slot{};
  if (WinGetFieldOtherInfo(form, kPrinterField, 0, &slot) != SVC_OK || slot.type != SVC_VT_POINTER)
    return nullptr;
  return static_cast<PrinterPage*>(slot.value.pointer);
}

// The platform's name of the entry's printer or font replaces the link's text when it has one;
// the buffer starts empty, so a function that writes nothing leaves the link as it is.
void ShowPlatformName(SVC_HANDLE form, uint32_t field, const uint8_t* entry) {
  // The platform works on a copy, so asking for a name can't change the entry.
  SVC_PRINTER_SETUP setup = PlatformSetup(entry);
  char name[kNameBytes] = "";
  uint32_t style = 0;
  const uint32_t status = field == kPrinterField
                              ? SvcGetPrinterName(&setup, sizeof name, name)
                              : SvcGetPrinterFontName(&setup, sizeof name, name, &style);
  name[sizeof name - 1] = '\0';
  if (status == SVC_OK && name[0] != '\0') SUP_IGNORE_STATUS(WinSetLinkText(form, field, name));
}

// Serves both links. At the start of a field it sets the link's text, and when the link is chosen
// it runs the platform's dialog on a copy of the entry. Every path returns SVC_OK, so a dialog
// that fails is not passed on to the form as an error.
uint32_t LclPrinterSelect(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  PrinterPage* page = PageOf(form);
  if (page == nullptr || page->osClass != kPlatformClass) return SVC_OK;
  uint8_t* entry = Entry(page);
  if (event == kEventFieldStart) {
    SUP_IGNORE_STATUS(WinSetLinkText(
        form, field, SvcGetMessagePtr(field == kPrinterField ? kNoPrinterText : kNoFontText)));
    // A zero first word means that no printer is chosen, and then no font name is asked for
    // either.
    if (bytes::GetU32(entry) != 0) ShowPlatformName(form, field, entry);
    return SVC_OK;
  }
  if (event != WIN_EVENT_LINK_CHOSEN) return SVC_OK;
  SUP_IGNORE_STATUS(WinBeginDeferForm(form));
  SVC_PRINTER_SETUP setup = PlatformSetup(entry);
  const uint32_t status =
      field == kPrinterField ? SvcGetPrinterInfo(&setup) : SvcGetPrinterFontInfo(&setup);
  // The copy goes back into the entry only on success; otherwise the entry and the link's text
  // stay as they were.
  if (status == SVC_OK) {
    PutPlatformSetup(setup, entry);
    ShowPlatformName(form, field, entry);
  }
  SUP_IGNORE_STATUS(WinEndDeferForm(form));
  return SVC_OK;
}

// The entry's text, within its field even when the field holds no end.
void TextFromEntry(const uint8_t* entry, char* text) {
  const auto* field = reinterpret_cast<const char*>(entry + DTB_PRINTER_COMMAND_AT);
  // strnlen bounds the read, and the string then supplies the ending zero that the entry may lack.
  const std::string stored(field, strnlen(field, kTextBytes));
  PrvCopyText(text, stored.c_str(), kTextBytes);
}

uint32_t OrDefault(uint32_t value, uint32_t fallback) {
  return value != 0 ? value : fallback;
}

void LclInitControl(PrinterPage* page) {
  const SVC_HANDLE form = page->usr.form;
  // Everything is hidden first and the class's fields are shown afterwards. Numbers 0 and 7 to 15
  // have no field on this form; the ignored status lets the loop pass over them.
  for (uint32_t field = 0; field <= kLastField; ++field)
    SUP_IGNORE_STATUS(WinHideField(form, field));
  page->osClass = SvcGetOSClassEx(-1);
  if (page->osClass == kPlatformClass) {
    for (uint32_t field : {kPrinterField, kFontField}) {
      SUP_IGNORE_STATUS(WinShowField(form, field));
      SUP_IGNORE_STATUS(WinSetFieldCallback(form, field, LclPrinterSelect));
    }
    return;
  }
  const bool command = PrintsByCommand(page->osClass);
  // osClass stays set for a class not handled here, so LclDataFromForm stops at the same test and
  // a save writes the record back as read.
  if (!command && !PrintsToOutput(page->osClass)) return;
  const uint8_t* entry = Entry(page);
  TextFromEntry(entry, command ? page->command : page->output);
  if (command && page->command[0] == '\0') PrvCopyText(page->command, kDefaultCommand, kTextBytes);
  // Zero stands for not set: an all-zero entry of class 3 shows lpr, 66 rows and 88 columns, and
  // saving the page unchanged stores these values.
  page->rows = OrDefault(bytes::GetU32(entry + DTB_PRINTER_ROWS_AT), kDefaultRows);
  page->columns = OrDefault(bytes::GetU32(entry + DTB_PRINTER_COLUMNS_AT), kDefaultColumns);
  for (uint32_t field : {command ? kCommandField : kOutputField, kRowsField, kColumnsField})
    SUP_IGNORE_STATUS(WinShowField(form, field));
}

// The entry of this node's class takes the fields; its bytes after the text field stay as read.
void LclDataFromForm(PrinterPage* page) {
  const bool command = PrintsByCommand(page->osClass);
  // Class 1 leaves here as well, since LclPrinterSelect has already written its entry.
  if (!command && !PrintsToOutput(page->osClass)) return;
  uint8_t* entry = Entry(page);
  const char* text = command ? page->command : page->output;
  uint8_t* field = entry + DTB_PRINTER_COMMAND_AT;
  // Clearing first removes the tail of a longer old text, and copying at most kTextBytes - 1 bytes
  // keeps a zero at the end.
  std::memset(field, 0, kTextBytes);
  std::memcpy(field, text, strnlen(text, kTextBytes - 1));
  // The first word is set to 1 for these classes, where a platform entry keeps its printer.
  bytes::PutU32(entry, 1);
  bytes::PutU32(entry + DTB_PRINTER_ROWS_AT, page->rows);
  bytes::PutU32(entry + DTB_PRINTER_COLUMNS_AT, page->columns);
}

uint32_t AddFields(PrinterPage* page) {
  const SVC_HANDLE form = page->usr.form;
  uint32_t status = SVC_OK;
  // The font, the command and the output text share row 3, which works because LclInitControl
  // shows at most one of them.
  for (const auto& [field, row] : {std::pair{kPrinterField, 1}, std::pair{kFontField, 3}}) {
    if (status == SVC_OK) status = WinAddLinkToForm(form, field, 0, row, kValueColumn, "");
    if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, field, kShownWidth);
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, field, row, 1, SvcGetMessagePtr(kTitle + field));
  }
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = page;
  // The printer link has to exist by now, since the pointer is kept on that field.
  if (status == SVC_OK) status = WinSetFieldOtherInfo(form, kPrinterField, 0, &slot);
  const struct {
    uint32_t field;
    int32_t row;
    char* text;
  } texts[] = {{kCommandField, 3, page->command}, {kOutputField, 3, page->output}};
  for (const auto& text : texts) {
    if (status == SVC_OK)
      status =
          WinAddStringToForm(form, text.field, 0, text.row, kValueColumn, kTextBytes, text.text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, text.field, kShownWidth);
  }
  const struct {
    uint32_t field;
    int32_t row;
    uint32_t* value;
  } numbers[] = {{kRowsField, 5, &page->rows}, {kColumnsField, 6, &page->columns}};
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, 0, number.row, kValueColumn, kNumberBytes,
                                  number.value);
  }
  for (const auto& text : texts) {
    if (status == SVC_OK)
      status =
          WinSetFieldPrompt(form, text.field, text.row, 1, SvcGetMessagePtr(kTitle + text.field));
  }
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, number.field, number.row, 1,
                                 SvcGetMessagePtr(kTitle + number.field));
  }
  return status;
}

// The form goes first because its fields point into the page. A handle of 0 marks a page whose
// form was never allocated.
void ReleasePrinterPage(PrinterPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

// The form over a settings record the caller filled (`fill`, given the record); on failure
// nothing is left.
template <typename Fill>
uint32_t BuildPrinterPage(Fill fill, PrinterPage** made) {
  *made = nullptr;
  // The braces zero the whole page: ReleasePrinterPage relies on the zero handle after a failed
  // allocation, and a short settings reply on the zeroed record.
  auto* page = new (std::nothrow) PrinterPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK) status = fill(page->settings);
  if (status == SVC_OK) status = AddFields(page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleasePrinterPage(page);
    return status;
  }
  // Comes last because it needs both the filled record and the fields; it writes the values into
  // members the fields are already bound to.
  LclInitControl(page);
  *made = page;
  return SVC_OK;
}

uint32_t PrvCreatePage_Printer(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                               void** made) {
  PrinterPage* page = nullptr;
  // A short reply leaves the rest of the record zero: classes without settings.
  const uint32_t status = BuildPrinterPage(
      [&](uint8_t* settings) {
        return EntGetProperty(view, object, DTB_PRINTER_SETTINGS, kSettingsBytes, 0, settings);
      },
      &page);
  *made = page;
  return status;
}

// The page is released in any case, even when the put fails, so the caller must not use it again.
// Without save, a printer chosen in the dialogs is dropped together with the page's copy.
uint32_t PrvDestroyPage_Printer(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                void* made) {
  auto* page = static_cast<PrinterPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    LclDataFromForm(page);
    status = EntPutProperty(view, object, DTB_PRINTER_SETTINGS, kSettingsBytes, 0, page->settings);
  }
  ReleasePrinterPage(page);
  return status;
}

}  // namespace

// Works on a copy of the caller's record, which is overwritten only after the edit returns SVC_OK,
// so a cancel changes nothing. settings has to hold kSettingsBytes bytes, already filled.
uint32_t PrvGetPrinterInfo(SVC_HANDLE, const SVC_GUID*, uint8_t* settings) {
  PrinterPage* page = nullptr;
  uint32_t status = BuildPrinterPage(
      [&](uint8_t* copy) {
        std::memcpy(copy, settings, kSettingsBytes);
        return uint32_t{SVC_OK};
      },
      &page);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  uint32_t screenRows = 0;
  uint32_t screenColumns = 0;
  status = WinGetFormWindow(page->usr.form, &window);
  if (status == SVC_OK) status = WinResizeViewport(window, kDialogRows, STD_PROP_COLUMNS - 5);
  if (status == SVC_OK) status = WinGetDimensions(&screenRows, &screenColumns);
  if (status == SVC_OK) {
    // Centres the dialog in height: 24 screen rows give (24 - 8) / 2 = 8. The test keeps the
    // unsigned difference from wrapping on a lower screen.
    const uint32_t row = screenRows > kDialogRows ? (screenRows - kDialogRows) / 2 : 0;
    status = WinSetWindowPos(window, row, kDialogColumn);
  }
  if (status == SVC_OK) status = WinEditForm(page->usr.form);
  if (status == SVC_OK) {
    LclDataFromForm(page);
    std::memcpy(settings, page->settings, kSettingsBytes);
  }
  ReleasePrinterPage(page);
  return status;
}

// The result points into the caller's record and lives as long as that does; it is null when the
// record has no entry for the class. osClass is set in both cases.
const uint8_t* PrvPrinterEntry(const uint8_t* settings, uint32_t* osClass) {
  *osClass = SvcGetOSClassEx(-1);
  if (*osClass >= DTB_PRINTER_CLASSES) return nullptr;
  return settings + *osClass * DTB_PRINTER_RECORD_BYTES;
}

// A class that is not handled or a failed name lookup gives an empty text; with size 0 nothing is
// written, not even the ending zero.
void PrvPrinterEntryText(const uint8_t* entry, uint32_t osClass, uint32_t size, char* text) {
  if (size == 0) return;
  text[0] = '\0';
  if (osClass == kPlatformClass) {
    SVC_PRINTER_SETUP setup = PlatformSetup(entry);
    if (SvcGetPrinterName(&setup, size, text) != SVC_OK) text[0] = '\0';
    text[size - 1] = '\0';
    return;
  }
  if (!PrintsByCommand(osClass) && !PrintsToOutput(osClass)) return;
  char stored[kTextBytes] = "";
  TextFromEntry(entry, stored);
  PrvCopyText(text, stored, size);
}

// A platform entry already holds the words of a set-up and is copied out; an entry of another
// class has to be decoded.
uint32_t PrvPrinterEntrySetup(const uint8_t* entry, uint32_t osClass, SVC_PRINTER_SETUP* setup) {
  if (osClass != kPlatformClass)
    return DtbDecodePrinterRecord(entry, DTB_PRINTER_RECORD_BYTES, setup);
  *setup = PlatformSetup(entry);
  return SVC_OK;
}

const CadPageModule* PrvPrinterPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {DTB_PRINTER_SETTINGS, PrvCreatePage_Printer, PrvDestroyPage_Printer},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
