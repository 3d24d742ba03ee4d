// The installer kit's script module "ins": its record and member table, which a front end
// registers before it runs the installation script and deregisters at shut-down, and the kit
// builtins of the table, which every front end shares. The user-interface builtins of the
// table are the front end's own (ins/frontend.h).
#pragma once

#include <cstdint>

#include "scr/script.h"

// Installation texts, message group 0x2B, which the script loads itself with "loadMessage".
enum : uint32_t {
  INS_MESSAGE_GROUP = 0x2B,
  INS_MSG_POST_KB85_MARKER = 0x2B0001,  // the file that marks the post-KB8.5 layout
};
inline constexpr char kInsMessageCatalog[] = "xxxkit";

// Texts the kit copies are held in buffers of this size; a longer text is refused whole.
inline constexpr uint32_t kInsTextBytes = 4096;

// The module record: registration fills its table pointer and slot. SeRegisterModule's
// status (2527 when every slot is taken) is the front end's to report; the script cannot
// compile a use of "ins" without the module.
extern _tagSCR_MODULE InsModule;
// The member table in the script's order, ended by a member without a name.
extern _tagSCR_MEMBER InsExterns[];

// Text parameter `index` of the call in progress; 36 for a text of kInsTextBytes bytes or
// more, which the kit never cuts, and the engine's status when it cannot be read.
uint32_t PrvIns_GetTextParameter(_tagSCR_CONTEXT* context, uint32_t index, const char** text);

// Compares two version texts of four dot-separated numbers, the major one not 0: 1 with the
// outcome 0 (A newer), 1 (equal) or 2 (A older); 0 with the outcome 2 when either does not
// parse.
uint32_t PrvIns_CompareVersionTexts(const char* a, const char* b, uint32_t* outcome);

// The kit builtins that are not about earlier installations.
uint32_t PrvIns_CompareProductVersions(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_RefreshDesktop(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsAdministratorRunning(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsInstallerRunning(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsSysTrayRunning(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsServiceManagerRunning(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ForceCloseOfAdministrator(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ForceCloseOfInstaller(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ForceCloseOfSysTray(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ForceCloseOfAllKbApps(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsRebootRequiredPostRemoval(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_CreateFirewallRule(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_DeleteFirewallRule(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_IsWindowsXpSp2OrHigher(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_RemoveUserSettings(_tagSCR_CONTEXT* context, void* moduleData);
