// The kit builtins every installer front end shares that are not about earlier installations:
// the running checks and forced closes of the product's programs, firewall rules, the two
// operating-system tests, removal of the per-user settings and the desktop refresh, and the
// reading of text parameters they share. They run on the script's thread, one call at a time.
#include <cstring>
#include <new>

#include "ins/module.h"
#include "scr/hostcall.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/kglobalbase.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

// Highest operating-system versions (major in the high byte) the two tests take apart.
constexpr uint32_t kLastVersionNeedingReboot = 0x500;
constexpr uint32_t kFirstXpVersion = 0x501;

uint32_t StoreNumber(_tagSCR_CONTEXT* context, uint32_t index, uint32_t value) {
  return SeSetNumberParameter(context, index, static_cast<int32_t>(value));
}

// A text the kit hands the system, with its macros expanded in a buffer of its own.
struct ExpandedText {
  char text[kInsTextBytes];
};

uint32_t ReadText(_tagSCR_CONTEXT* context, uint32_t index, ExpandedText* out) {
  const char* text = nullptr;
  const uint32_t status = PrvIns_GetTextParameter(context, index, &text);
  if (status != SVC_OK) return status;
  std::memcpy(out->text, text, std::strlen(text) + 1);
  return SVC_OK;
}

bool IsWindows() {
  return SvcGetOSClass() == OS_CLASS_WINDOWS;
}

}  // namespace

uint32_t PrvIns_GetTextParameter(_tagSCR_CONTEXT* context, uint32_t index, const char** text) {
  const char* read = nullptr;
  const uint32_t status = SeGetStringParameter(context, index, &read);
  if (status != SVC_OK) return status;
  if (std::strlen(read) >= kInsTextBytes) return SVC_BAD_ARGUMENT;
  *text = read;
  return SVC_OK;
}

// Nothing on Linux refreshes the desktop's view of new entries.
uint32_t PrvIns_RefreshDesktop(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}

uint32_t PrvIns_IsAdministratorRunning(_tagSCR_CONTEXT* context, void*) {
  return StoreNumber(context, 0, SvcIsAdministratorRunning());
}

uint32_t PrvIns_IsInstallerRunning(_tagSCR_CONTEXT* context, void*) {
  return StoreNumber(context, 0, SvcIsInstallerRunning());
}

uint32_t PrvIns_IsSysTrayRunning(_tagSCR_CONTEXT* context, void*) {
  return StoreNumber(context, 0, SvcIsSysTrayRunning());
}

uint32_t PrvIns_IsServiceManagerRunning(_tagSCR_CONTEXT* context, void*) {
  return StoreNumber(context, 0, SvcIsServiceManagerRunning());
}

uint32_t PrvIns_ForceCloseOfAdministrator(_tagSCR_CONTEXT*, void*) {
  return SvcForceCloseOfAdministrator();
}

uint32_t PrvIns_ForceCloseOfInstaller(_tagSCR_CONTEXT*, void*) {
  return SvcForceCloseOfInstaller();
}

uint32_t PrvIns_ForceCloseOfSysTray(_tagSCR_CONTEXT*, void*) {
  return SvcForceCloseOfSysTray();
}

uint32_t PrvIns_ForceCloseOfAllKbApps(_tagSCR_CONTEXT*, void*) {
  return SvcForceCloseOfAllKbApps();
}

uint32_t PrvIns_IsRebootRequiredPostRemoval(_tagSCR_CONTEXT*, void*) {
  return IsWindows() && SvcGetOSVersion() <= kLastVersionNeedingReboot ? 1 : 0;
}

uint32_t PrvIns_IsWindowsXpSp2OrHigher(_tagSCR_CONTEXT*, void*) {
  return IsWindows() && SvcGetOSVersion() >= kFirstXpVersion ? 1 : 0;
}

// Both texts are read and checked before either is expanded, so a refused one leaves nothing
// done. The script names the rule first and the program second; the kernel takes the program
// first.
uint32_t PrvIns_CreateFirewallRule(_tagSCR_CONTEXT* context, void*) {
  ExpandedText name;
  ExpandedText program;
  uint32_t status = ReadText(context, 0, &name);
  if (status == SVC_OK) status = ReadText(context, 1, &program);
  if (status == SVC_OK) status = SvcExpandString(kInsTextBytes, name.text);
  if (status == SVC_OK) status = SvcExpandString(kInsTextBytes, program.text);
  if (status != SVC_OK) return status;
  return SvcCreateFirewallRule(program.text, name.text);
}

uint32_t PrvIns_DeleteFirewallRule(_tagSCR_CONTEXT* context, void*) {
  ExpandedText program;
  uint32_t status = ReadText(context, 0, &program);
  if (status == SVC_OK) status = SvcExpandString(kInsTextBytes, program.text);
  if (status != SVC_OK) return status;
  return SvcDeleteFirewallRule(program.text);
}

// A settings file that cannot be deleted is no reason to stop an installation: whatever the
// removal throws is dropped.
uint32_t PrvIns_RemoveUserSettings(_tagSCR_CONTEXT*, void*) {
  KB::KGlobal* global = SvcGetGlobal();
  if (global == nullptr) return SVC_OK;
  try {
    global->GetUserSettings().RemoveUserSettings();
  } catch (KB::KError const&) {
  } catch (std::bad_alloc const&) {
  }
  return SVC_OK;
}
