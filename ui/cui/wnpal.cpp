// The 16 palettes that turn a window's colour indexes into physical colours, and the colour
// resolution every gate goes through, so a colour scheme changes without touching programs.
#include "sup/status.h"
#include "wnint.h"

namespace {

// The three colour bytes have different lifetimes: current is what PrvScreenOut paints, saved is
// what PrvRestoreSavedColors goes back to, and value is the built-in default, which no function
// here writes.
struct PaletteEntry {
  // Null in the slots a palette does not fill, because the rest of the array is zero-initialised.
  // Loops over WIN_PALETTE_ENTRIES test the name to skip those slots.
  const char* name;
  uint32_t current;
  uint32_t saved;
  uint32_t value;
};

// Title and entry names are also the parts from which ColorKey builds the profile keys, so
// renaming one makes colours stored under the old name unreachable.
struct Palette {
  const char* title;
  PaletteEntry entries[WIN_PALETTE_ENTRIES];
};

// Argument order fixes the entry indexes: a is index 0 (Normal) and h is index 7 (Inverse).
// Programs refer to colours by index, so reordering would repaint them. Each colour is repeated to
// start current, saved and default equal.
#define STANDARD8(a, b, c, d, e, f, g, h)                                                         \
  {"Normal", a, a, a}, {"Border - Active", b, b, b}, {"Border - Inactive", c, c, c},              \
      {"Title Bar - Active", d, d, d}, {"Title Bar - Inactive", e, e, e}, {"Highlight", f, f, f}, \
      {"Lowlight", g, g, g}, {                                                                    \
    "Inverse", h, h, h                                                                            \
  }
#define ENTRY(name, v) \
  { name, v, v, v }
// Adds the list colours behind the eight common ones: indexes 8 to 13 for the active list, 14 to
// 19 for the inactive one. Palettes built on STANDARD8 alone may use index 8 and up for something
// else, as Header does with its backgrounds.
#define STANDARD20(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t)             \
  STANDARD8(a, b, c, d, e, f, g, h), ENTRY("Active List - Normal", i),                     \
      ENTRY("Active List - Normal Parent Marked", j),                                      \
      ENTRY("Active List - Normal Item Marked", k), ENTRY("Active List - Inverse", l),     \
      ENTRY("Active List - Inverse Parent Marked", m),                                     \
      ENTRY("Active List - Inverse Item Marked", n), ENTRY("Inactive List - Normal", o),   \
      ENTRY("Inactive List - Normal Parent Marked", p),                                    \
      ENTRY("Inactive List - Normal Item Marked", q), ENTRY("Inactive List - Inverse", r), \
      ENTRY("Inactive List - Inverse Parent Marked", s),                                   \
      ENTRY("Inactive List - Inverse Item Marked", t)

// Current and saved values change at run time; the defaults never do.
Palette palettes[WIN_PALETTES] = {
    {"Standard Blue Palette",
     {STANDARD20(0x1F, 0x1E, 0x1F, 0x1F, 0x1F, 0x1F, 0x17, 0x70, 0x1F, 0x16, 0x1E, 0x70, 0x70, 0x76,
                 0x17, 0x17, 0x16, 0x16, 0x1E, 0x1E)}},
    {"Standard Green Palette",
     {STANDARD20(0x2F, 0x2E, 0x2F, 0x2F, 0x2F, 0x2F, 0x20, 0x70, 0x2F, 0x26, 0x2E, 0x70, 0x70, 0x76,
                 0x28, 0x26, 0x26, 0x2F, 0x2E, 0x2E)}},
    {"Standard Cyan Palette",
     {STANDARD20(0x3F, 0x3E, 0x3F, 0x3F, 0x3F, 0x3F, 0x30, 0x70, 0x3F, 0x3E, 0x3E, 0x70, 0x76, 0x76,
                 0x38, 0x36, 0x36, 0x3F, 0x3E, 0x3E)}},
    {"Standard Red Palette",
     {STANDARD20(0x4F, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0x40, 0x70, 0x4F, 0x4E, 0x4E, 0x70, 0x76, 0x76,
                 0x48, 0x46, 0x46, 0x4F, 0x4E, 0x4E)}},
    {"Header",
     {STANDARD8(0x31, 0x3E, 0x3F, 0x3E, 0x3F, 0x3F, 0x30, 0x0F), ENTRY("Background - Init", 0x13),
      ENTRY("Background - Normal", 0x13), ENTRY("Alert", 0x34)}},
    {"Keys",
     {STANDARD8(0x71, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70), ENTRY("Key Highlight", 0x70)}},
    {"Quick Help", {STANDARD8(0x71, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70, 0x70)}},
    {"Help", {STANDARD8(0x71, 0x71, 0x71, 0x0F, 0x08, 0x70, 0x71, 0x70)}},
    {"Yes/No Menu",
     {STANDARD20(0x5F, 0x5E, 0x5F, 0x5F, 0x5F, 0x5F, 0x50, 0x7F, 0x5F, 0x5E, 0x5E, 0x70, 0x7E, 0x7E,
                 0x57, 0x56, 0x56, 0x5F, 0x5E, 0x5E)}},
    {"Error Panel", {STANDARD8(0x4F, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0x47, 0x74)}},
    {"Calendar Palette",
     {STANDARD8(0x5F, 0x5E, 0x5F, 0x5F, 0x5F, 0x5F, 0x50, 0x70), ENTRY("Minutely Enabled", 0x2F),
      ENTRY("Hourly Enabled", 0x4F), ENTRY("Daily Enabled", 0x3F), ENTRY("Weekly Enabled", 0x5F),
      ENTRY("Monthly Enabled", 0x6F), ENTRY("Yearly Enabled", 0x0F)}},
    {"Logs", {STANDARD8(0x1F, 0x1E, 0x1F, 0x1F, 0x1F, 0x1F, 0x10, 0x70)}},
    {"Wizard", {STANDARD8(0x1F, 0x1E, 0x1F, 0x1F, 0x1F, 0x3F, 0x10, 0x70)}},
    {"Message", {STANDARD8(0x2F, 0x2E, 0x2F, 0x2F, 0x2F, 0x2F, 0x20, 0x70)}},
    {"Tab Control",
     {STANDARD20(0x1F, 0x1E, 0x1F, 0x1F, 0x1F, 0x1F, 0x17, 0x71, 0x1F, 0x16, 0x1E, 0x70, 0x70, 0x76,
                 0x17, 0x17, 0x16, 0x16, 0x1E, 0x1E)}},
    {"Chart",
     {STANDARD8(0x1F, 0x1E, 0x1F, 0x1F, 0x1F, 0x1F, 0x17, 0x7F), ENTRY("Color 1", 0x0E),
      ENTRY("Color 2", 0x0A), ENTRY("Color 3", 0x0B), ENTRY("Color 4", 0x0C)}},
};

#undef STANDARD20
#undef ENTRY
#undef STANDARD8

// Checks bounds only. An unnamed slot within the array passes, and its colours read as 0 and its
// name as null.
bool ValidEntry(uint32_t palette, uint32_t index) {
  return palette < WIN_PALETTES && index < WIN_PALETTE_ENTRIES;
}

}  // namespace

// The low byte of the colour is the entry index and another byte selects the palette. For example,
// palette 0 with index 7 gives 0x70 while the defaults are in force.
uint32_t PrvScreenOut(uint32_t color) {
  uint32_t palette = (color >> WIN_COLOR_PALETTE_SHIFT) & 0xFF;
  uint32_t index = color & 0xFF;
  uint32_t physical = index;
  // Palette 0xFF means that the low byte already is a physical colour, so it passes through
  // unchanged. With any other palette, an index or palette out of range gives 0 instead of reading
  // past the table.
  if (palette != 0xFF) {
    physical = ValidEntry(palette, index) ? palettes[palette].entries[index].current : 0;
  }
  // The upper 16 bits travel through untouched, and bits 8 to 15 come out as zero.
  return (physical & 0xFF) | (color & 0xFFFF0000u);
}

const char* PrvPaletteTitle(uint32_t palette) {
  return palette < WIN_PALETTES ? palettes[palette].title : nullptr;
}

const char* PrvPaletteEntryName(uint32_t palette, uint32_t index) {
  return ValidEntry(palette, index) ? palettes[palette].entries[index].name : nullptr;
}

// Returns 0 when out of range, which is also a possible colour; callers that must tell the two
// apart check the entry name first.
uint32_t PrvPaletteDefault(uint32_t palette, uint32_t index) {
  return ValidEntry(palette, index) ? palettes[palette].entries[index].value : 0;
}

uint32_t PrvPaletteSaved(uint32_t palette, uint32_t index) {
  return ValidEntry(palette, index) ? palettes[palette].entries[index].saved : 0;
}

// Sets both the saved and the current value, so the new colour is used at the next lookup and
// survives PrvRestoreSavedColors. Only the low byte is kept, and a bad palette or index is ignored
// without notice.
void PrvSetPaletteSaved(uint32_t palette, uint32_t index, uint32_t value) {
  if (!ValidEntry(palette, index)) return;
  palettes[palette].entries[index].saved = value & 0xFF;
  palettes[palette].entries[index].current = value & 0xFF;
}

// Drops every change made through WinSetPalettePhysicalColor since the colours were last saved.
// Nothing is redrawn here; callers update the screen.
void PrvRestoreSavedColors() {
  for (Palette& palette : palettes) {
    for (PaletteEntry& entry : palette.entries) entry.current = entry.saved;
  }
}

// On a bad argument *value is left untouched, so callers that ignore the status preset it.
uint32_t WinGetPalettePhysicalColor(uint32_t palette, uint32_t index, uint32_t* value) {
  if (!ValidEntry(palette, index)) return SVC_BAD_ARGUMENT;
  *value = palettes[palette].entries[index].current;
  return SVC_OK;
}

// Changes the current value only, which makes it a trial colour: it lasts until
// PrvRestoreSavedColors unless PrvSetPaletteSaved makes it permanent.
uint32_t WinSetPalettePhysicalColor(uint32_t palette, uint32_t index, uint32_t value) {
  if (!ValidEntry(palette, index)) return SVC_BAD_ARGUMENT;
  palettes[palette].entries[index].current = value & 0xFF;
  return SVC_OK;
}
