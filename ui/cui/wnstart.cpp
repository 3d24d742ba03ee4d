// Start and stop of the console window library, and its video configuration in the system
// profile: colour or monochrome, the code page, the preferred size and customised colours.
#include <cstdio>
#include <cstring>

#include "sup/handle.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "wncodepage.h"
#include "wnint.h"

uint32_t WinVideoMode = 0;
uint32_t WinPreferredRows = 0;
uint32_t WinPreferredColumns = 0;

namespace {

constexpr uint32_t kMessageGroup = 0x2A;
constexpr const char* kCatalog = "cuiwin";
constexpr const char* kSection = "windows";
constexpr const char* kColorSection = "windows-colors";
constexpr const char* kIsColorKey = "isColorMonitor";
constexpr const char* kCodePageKey = "codePage";
constexpr const char* kRowsKey = "rows";
constexpr const char* kColumnsKey = "columns";
constexpr const char* kCustomKey = "customColors";
// A flag bit carried in the identifier given to WinSetVideoCodePage; it is stripped before the
// identifier is looked up.
constexpr uint32_t kCodePageAlsoDefault = 0x80000000u;
constexpr uint32_t kKeyBytes = 160;

// The order here is the order in which identifier 0 cycles, and codePageSlot indexes this array.
// kCodePages must match its length.
constexpr uint32_t kCodePageIds[] = {437, 850, 1, 2};
constexpr uint32_t kCodePages = 4;
// Code page 2 shows the graphic characters 0-31 as ASCII.
constexpr char kGraphicAscii[33] = " +-+|+|+-+ -| +-+|+|+-+-|^v<>^v ";

uint32_t codePageSlot = 0;
// The default decides what is stored: WinSaveVideoConfiguration writes the code page only when it
// differs from this.
uint32_t codePageDefault = 437;
uint8_t codePageConv[256];

// Starts from the identity table, so no bytes remain from the previous code page. Pages 437 and
// 850 then replace the upper 128 bytes, page 2 the lowest 32, and page 1 keeps the identity.
void FillConversion(uint32_t slot) {
  for (uint32_t i = 0; i < 256; ++i) codePageConv[i] = static_cast<uint8_t>(i);
  if (kCodePageIds[slot] == 437) std::memcpy(codePageConv + 128, kCodePage437Upper, 128);
  if (kCodePageIds[slot] == 850) std::memcpy(codePageConv + 128, kCodePage850Upper, 128);
  if (kCodePageIds[slot] == 2) {
    for (uint32_t i = 0; i < 32; ++i) codePageConv[i] = static_cast<uint8_t>(kGraphicAscii[i]);
  }
}

// Gives the mode that suits the driver: 2 for colour, 1 for monochrome.
uint32_t DriverMode() {
  return PrvPhyIsColorMonitor() != 0 ? 2 : 1;
}

// Builds keys such as "Chart.Color 1.color". The buffer must hold kKeyBytes, and the entry must
// have a name, so callers skip unnamed slots first.
void ColorKey(uint32_t palette, uint32_t index, char* key) {
  std::snprintf(key, kKeyBytes, "%s.%s.color", PrvPaletteTitle(palette),
                PrvPaletteEntryName(palette, index));
}

// Deleting what is not there leaves the profile as wanted.
uint32_t Gone(uint32_t status) {
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

}  // namespace

uint32_t WinSetVideoCodePage(uint32_t identifier) {
  bool alsoDefault = (identifier & kCodePageAlsoDefault) != 0;
  identifier &= ~kCodePageAlsoDefault;
  // With identifier 0 the next slot is taken, wrapping at the end: 437, 850, 1, 2, then 437 again.
  uint32_t slot = (codePageSlot + 1) % kCodePages;
  if (identifier != 0) {
    // kCodePages serves as the "not found" mark. An unknown identifier returns before anything is
    // changed, so the old page stays in force.
    slot = kCodePages;
    for (uint32_t i = 0; i < kCodePages; ++i) {
      if (kCodePageIds[i] == identifier) slot = i;
    }
    if (slot == kCodePages) return WIN_CODE_PAGE_UNKNOWN;
  }
  if (alsoDefault) codePageDefault = kCodePageIds[slot];
  codePageSlot = slot;
  FillConversion(slot);
  return SVC_OK;
}

uint32_t WinGetVideoCodePage(uint32_t* identifier) {
  *identifier = kCodePageIds[codePageSlot];
  return SVC_OK;
}

uint32_t WinGetDefaultVideoCodePage(uint32_t* identifier) {
  *identifier = codePageDefault;
  return SVC_OK;
}

// Mode 0 stands for the mode that suits the driver. An actual change of mode discards unsaved
// palette edits by returning to the saved colours; asking for the present mode leaves them alone.
uint32_t WinSetVideoMode(uint32_t mode) {
  if (mode == 0) mode = DriverMode();
  if (mode == WinVideoMode) return SVC_OK;
  WinVideoMode = mode;
  PrvRestoreSavedColors();
  return SVC_OK;
}

uint32_t WinIsColorMonitor() {
  return WinVideoMode == 2 ? 1 : 0;
}

uint32_t WinLoadVideoConfiguration() {
  SVC_HANDLE profile = 0;
  // A profile that cannot be opened is not an error: the driver's colour flag, the default code
  // page and the built-in palettes are used.
  if (SvcOpenSystemProfile(&profile) != SVC_OK) profile = 0;
  uint32_t isColor = PrvPhyIsColorMonitor() != 0 ? 1 : 0;
  uint32_t codePage = codePageDefault;
  uint32_t custom = 0;
  WinPreferredRows = 0;
  WinPreferredColumns = 0;
  if (profile != 0) {
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, kSection, kIsColorKey, isColor, &isColor));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, kCodePageKey, codePage, &codePage));
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, kColorSection, kCustomKey, 0, &custom));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, kRowsKey, 0, &WinPreferredRows));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, kColumnsKey, 0, &WinPreferredColumns));
  }
  for (uint32_t p = 0; p < WIN_PALETTES; ++p) {
    for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
      if (PrvPaletteEntryName(p, i) == nullptr) continue;
      uint32_t value = PrvPaletteDefault(p, i);
      // Stored colours are read only when the custom flag is set. Otherwise each named entry is
      // put back to its default, so a repeated load leaves no earlier customising behind.
      if (profile != 0 && custom != 0) {
        char key[kKeyBytes];
        ColorKey(p, i, key);
        // The default is passed as the fallback value for entries that have no key of their own.
        SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kColorSection, key, value, &value));
      }
      PrvSetPaletteSaved(p, i, value);
    }
  }
  SUP_IGNORE_STATUS(WinSetVideoCodePage(codePage));
  // The mode is set afresh: the saved colours just read become the current ones.
  WinVideoMode = 0;
  SUP_IGNORE_STATUS(WinSetVideoMode(isColor != 0 ? 2 : 1));
  if (profile != 0) SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return SVC_OK;
}

// The profile is written whole at its close (a temporary file, flushed and renamed into
// place); the close's status is the save's, so a lost save is never reported as done.
uint32_t WinSaveVideoConfiguration() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return SVC_OK;
  uint32_t status = SVC_OK;
  // Remembers the first failure while the remaining steps still run, so the profile is closed even
  // after a failed write.
  auto keep = [&status](uint32_t step) {
    if (status == SVC_OK) status = step;
  };
  // Only departures from the defaults are stored. Deleting the key when the page equals the
  // default lets a later change of default take effect.
  if (kCodePageIds[codePageSlot] == codePageDefault) {
    keep(Gone(SvcDeleteProfileKey(profile, kSection, kCodePageKey)));
  } else {
    keep(SvcPutProfileDword(profile, kSection, kCodePageKey, 0, kCodePageIds[codePageSlot]));
  }
  if (WinVideoMode == DriverMode()) {
    keep(Gone(SvcDeleteProfileKey(profile, kSection, kIsColorKey)));
  } else {
    keep(SvcPutProfileYesNo(profile, kSection, kIsColorKey, WinVideoMode == 2 ? 1 : 0));
  }
  bool anyColor = false;
  for (uint32_t p = 0; p < WIN_PALETTES; ++p) {
    for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
      if (PrvPaletteEntryName(p, i) == nullptr) continue;
      char key[kKeyBytes];
      ColorKey(p, i, key);
      uint32_t saved = PrvPaletteSaved(p, i);
      // An entry set back to its default loses its key, so the section holds customised colours
      // only.
      if (saved == PrvPaletteDefault(p, i)) {
        keep(Gone(SvcDeleteProfileKey(profile, kColorSection, key)));
      } else {
        keep(SvcPutProfileDword(profile, kColorSection, key, 1, saved));
        anyColor = true;
      }
    }
  }
  if (anyColor) {
    // The load ignores the individual colour keys without this flag, so it must go with them.
    keep(SvcPutProfileYesNo(profile, kColorSection, kCustomKey, 1));
  } else {
    // With no customised colour left the whole section goes, including the flag from an earlier
    // save.
    keep(Gone(SvcDeleteProfileSection(profile, kColorSection)));
  }
  keep(SvcCloseSystemProfile(profile));
  return status;
}

uint32_t PrvWinLoadMessage() {
  return SvcLoadMessage(kMessageGroup, kCatalog);
}

uint32_t PrvWinUnloadMessage() {
  return SvcUnloadMessage(kMessageGroup);
}

// Messages come first, so that texts are available to what follows, and they are unloaded again if
// the windows fail to start. The configuration is read before PrvStartWindows, so the preferred
// size, palettes and code page are already set when it runs.
uint32_t WinInitialize() {
  uint32_t status = PrvWinLoadMessage();
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinLoadVideoConfiguration());
  status = PrvStartWindows();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvWinUnloadMessage());
    return status;
  }
  SUP_IGNORE_STATUS(PrvInstallErrorHandlers());
  SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

// Failures while stopping are ignored and success is returned in any case, so the windows are
// stopped even if the messages could not be unloaded.
uint32_t WinDeinitialize() {
  SUP_IGNORE_STATUS(PrvWinUnloadMessage());
  SUP_IGNORE_STATUS(PrvRemoveErrorHandlers());
  PrvStopWindows();
  return SVC_OK;
}
