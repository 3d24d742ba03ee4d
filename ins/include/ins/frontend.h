// What every installer front end defines for the "ins" module: the module-event handler and
// the user-interface builtins of its member table. The kit names these functions; each front
// end (the console installer, the graphical one, the tests' recorder) gives them its screens.
// Each reads its parameters through the engine's parameter calls and returns the status the
// script sees as the call's value. A front end also makes the upgrade's state once its kernel
// runs and releases it before the kernel stops (PrvInitUpgrade, PrvDeinitUpgrade in
// upg/upgrade.h).
#pragma once

#include <cstdint>

#include "scr/script.h"

// Event 1 before the script's first call into the module, event 2 when the run ends; the
// module data is the context's slot for "ins".
uint32_t PrvIns_SessionCallback(_tagSCR_CONTEXT* context, uint32_t event, void* moduleData);

uint32_t PrvIns_InitUI(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_DeinitUI(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_Popup(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetLanguage(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_PageEula(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_SetBackground(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_SetOverlayText(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetOption(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ClearAction(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetAction(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetUpgradeRemoveAction(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetPackages(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ClearPackageList(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_AddPackageToList(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetPackageSelected(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_CreateOrJoinDomain(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_CreateOrJoinDomainEx(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetText(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_GetTarget(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_OpenStatus(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_CloseStatus(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_UpdateStatus(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_UpdateSummary(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_CloseSummary(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ViewText(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_PlaySound(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_StopSound(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_LaunchAdmin(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_ViewFinalScreen(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_Prompt(_tagSCR_CONTEXT* context, void* moduleData);
uint32_t PrvIns_SetWaitCursor(_tagSCR_CONTEXT* context, void* moduleData);
