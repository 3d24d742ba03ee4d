// The console installer's screens: the run record the "ins" module's slot points to, the
// message ids and forms the screens share, and the helpers they read parameters with.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/base.h"
#include "sup/variant.h"

// Frame styles of the installer's screens.
inline constexpr uint32_t STD_INS_FRAME_STYLE = 0x450;
inline constexpr uint32_t STD_INS_FRAME_NO_TITLE_STYLE = 0x10;

// What a builtin returns when the user left its screen with Escape.
inline constexpr uint32_t INS_ESCAPED = 118;
// An installation path that is no directory and cannot be made, and one that holds an
// earlier installation.
inline constexpr uint32_t INS_BAD_PATH = 7007;
inline constexpr uint32_t INS_PATH_INSTALLED = 7003;

inline constexpr uint32_t kInsPackages = 32;
inline constexpr uint32_t kInsPackageTextBytes = 256;
inline constexpr uint32_t kInsPathBytes = 512;
inline constexpr uint32_t kInsTextFieldBytes = 128;
inline constexpr uint32_t kInsLineBytes = 256;

// The installer's catalog "cuiins" (group 14) and the texts of the other groups it shows.
inline constexpr uint32_t kCuiInsGroup = 14;
inline constexpr char kCuiInsCatalog[] = "cuiins";
enum : uint32_t {
  INS_MSG_RUN_TAG = 0xE0001,
  INS_MSG_PACKAGE_LINE = 0xE0003,
  INS_MSG_LANGUAGE_TITLE = 0xE0005,
  INS_MSG_ACTION_TITLE = 0xE0010,
  INS_MSG_INSTALL = 0xE0011,
  INS_MSG_REMOVE = 0xE0012,
  INS_MSG_UPGRADE = 0xE0013,
  INS_MSG_UPGRADE_KEEP = 0xE0014,
  INS_MSG_UPGRADE_REPLACE = 0xE0015,
  INS_MSG_EXIT = 0xE0016,
  INS_MSG_OPTION_TITLE = 0xE0017,
  INS_MSG_OPTION_STD = 0xE0018,
  INS_MSG_OPTION_CUSTOM = 0xE0019,
  INS_MSG_OPTION_QUICK = 0xE001A,
  INS_MSG_DOMAIN_TITLE = 0xE001B,
  INS_MSG_DOMAIN_JOIN = 0xE001C,
  INS_MSG_DOMAIN_CREATE = 0xE001D,
  INS_MSG_VIEW_KEYS = 0xE0020,
  INS_MSG_LIST_KEYS = 0xE0021,
  INS_MSG_FINAL_KEYS = 0xE0022,
  INS_MSG_PACKAGES_TITLE = 0xE0023,
  INS_MSG_AGREEMENT_TITLE = 0xE0024,
  INS_MSG_TARGET_TITLE = 0xE002A,
  INS_MSG_TARGET_PROMPT = 0xE002B,
  INS_MSG_NOTES_TITLE = 0xE002C,
  INS_MSG_TEXT_PROMPT = 0xE002D,
  INS_HELP_PACKAGES = 0xE8001,
  INS_HELP_AGREEMENT = 0xE8002,
  INS_HELP_TARGET = 0xE8005,
  INS_HELP_NOTES = 0xE8006,
  // The window library's texts.
  INS_MSG_STATUS_KEYS = 0x2A002B,
  INS_MSG_FORM_KEYS = 0x2A002D,
  INS_MSG_SELECTED = 0x2A0065,
  INS_MSG_NOT_SELECTED = 0x2A0066,
  // The kit's texts, which the script loads.
  INS_MSG_EARLIER_TITLE = 0x2B0098,
  INS_MSG_JOIN_EXPLANATION = 0x2B00BE,
  INS_MSG_PATH_EXPLANATION = 0x2B00C0,
};

struct InsPackageEntry {
  uint32_t id;  // 0 marks a free entry
  uint32_t selected;
  char name[kInsPackageTextBytes];
  char description[kInsPackageTextBytes];
};

// One per script run, zero-filled when made.
struct InsRunData {
  SVC_HANDLE statusForm;  // the open status window, 0 when none
  InsPackageEntry packages[kInsPackages];
};

// A screen's form: the handle first, then the storage of its one text field, if any.
struct InsForm {
  SVC_HANDLE form;
  char text[kInsPathBytes];
};

// The run record behind a builtin's module slot; null when the slot holds none.
InsRunData* PrvInsRunData(void* moduleData);

// Copies a text into a buffer of `size` bytes, cut on a character boundary.
void PrvInsCopyText(char* buffer, uint32_t size, const char* text);

// The forms several screens share. Each allocation makes the form, sets its help and fields,
// and on failure releases it again and returns the first error; editing returns 0 or 66.
uint32_t PrvInsAllocateCustomOption(InsForm* record);
uint32_t PrvInsAllocateLicAgreement(InsForm* record);
uint32_t PrvInsAllocateDstPath(InsForm* record);
uint32_t PrvInsAllocateReleaseNotes(InsForm* record);
uint32_t PrvInsAllocateGetText(InsForm* record);
// The same form whose entry shows mask characters only: a secret is never on the screen.
uint32_t PrvInsAllocateGetSecret(InsForm* record);
uint32_t PrvInsAllocateFinalScreen(InsForm* record);
uint32_t PrvInsAllocateConfirmation(InsForm* record);
uint32_t PrvInsEditForm(InsForm* record);
// Releases the form when one was made; the record's handle is 0 afterwards.
void PrvInsReleaseForm(InsForm* record);

// The text of message `id` with every "&" taken out, written as HTML into the form's window.
uint32_t PrvInsPutExplanation(SVC_HANDLE form, uint32_t id, uint32_t rows, uint32_t columns);

// The screen of one text field: the explanation of message number parameter 0 above it,
// string parameter 1 proposed in the field (cut to `size` bytes) and, when accepted, written
// back; 0, 118 or the first failing status.
uint32_t PrvInsAskText(_tagSCR_CONTEXT* context, uint32_t (*allocate)(InsForm*), uint32_t size,
                       uint32_t rows, uint32_t columns);

// 66, the window library's Escape, as a builtin gives it to the script.
inline uint32_t PrvInsEscapeStatus(uint32_t status) {
  return status == 66 ? INS_ESCAPED : status;
}

// The name the header shows for an operating-system type.
const char* PrvInsOsName(uint32_t osType);

// The console output of a run (console bytes, compile and run-time error lines) as the
// program's event handler shows it: 0 for those events, 3 for any other. While the output is
// held each goes to the trace log at once and waits for the release to reach standard output.
uint32_t PrvInsShowOutput(uint32_t eventId, const SVC_VARIANT* arguments);
// The screens hold the output from their start; the release writes what was held, in order.
uint32_t PrvInsHoldOutput(void);
void PrvInsReleaseOutput(void);
// Stops the screens a script left running, so the terminal is given back as it was.
void PrvInsEndScreens(void);

// The program's common entry after its arguments are prepared (at most 64, the program's own
// path first): starts the kernel, registers "ins", runs the installation script and stops
// again. The exit status: the runner's status, or the failing step's, 1 for one above 255.
int PrvInsMain(uint32_t count, const char* const* vector);
