// The upgrade of an earlier installation in phases: recognise it and read its old
// configuration, set its configuration and catalog aside and remove its programs (phase 1),
// move its backup-to-disk volumes into the new system profile and convert its catalog
// (phase 2), and forget it. The state is process-wide, one upgrade at a time, under one lock
// that PrvInitUpgrade makes once the kernel runs and PrvDeinitUpgrade releases before it stops;
// until then every call gives 3.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/base.h"

// Bytes of the old configuration's file name and of a language id, terminators included.
constexpr uint32_t UPGRADE_CONFIG_FILE_BYTES = 64;
constexpr uint32_t UPGRADE_LANGUAGE_BYTES = 4;

[[nodiscard]] uint32_t PrvInitUpgrade(void);
void PrvDeinitUpgrade(void);

// Recognises the folder's installation and reads its old configuration into the state; the
// first failing status (64 when nothing is recognised). With a language output (of
// UPGRADE_LANGUAGE_BYTES) a kind-3 profile's language id is read into it.
[[nodiscard]] uint32_t PrvUpgradeBegin(const char* folder);
// As PrvUpgradeBegin, then the kind, the old configuration's file name (of
// UPGRADE_CONFIG_FILE_BYTES) and the application root (of UPGRADE_PATH_BYTES) handed out.
[[nodiscard]] uint32_t PrvUpgradeGetParameters(const char* folder, uint32_t* kind, char* configFile,
                                               char* appRoot, char* language);
// 3 when no upgrade is under way; 0 and nothing done for this product's own installation.
[[nodiscard]] uint32_t PrvUpgradePhase1(void);
// The new system profile's handle and the new catalog's folder. 3 when no upgrade is under way;
// 0 and nothing done for this product's own installation; else the catalog conversion's status.
[[nodiscard]] uint32_t PrvUpgradePhase2(SVC_HANDLE profile, const char* databaseFolder);
// 3 when no upgrade is under way; else 0, and none is.
[[nodiscard]] uint32_t PrvUpgradeEnd(void);

// The script's builtins over the routines above and the recognition's, in the engine's
// function shape (parameters read and written through the host call interface). A text
// parameter of more than 4,095 bytes gives 36 and nothing is done.
// "insGetUpgradeType": 0 text in (folder), 1 number out (kind).
uint32_t PrvIns_GetUpgradeType(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradeGetDefaultPath": 0 text out (folder), written only when one is found.
uint32_t PrvIns_GetDefaultUpgradePath(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradeGetParameters": 0 text in (folder), 1 number out (kind), 2 text out (old
// configuration's file name), 3 text out (application root), 4 text in/out (language).
uint32_t PrvIns_GetUpgradeParameters(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradeBegin": 0 text in (folder).
uint32_t PrvIns_UpgradeBegin(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradePhase1": no parameters.
uint32_t PrvIns_UpgradePhase1(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradePhase2": 0 number in (the "handle" of a "prof" object of this script holding the
// new system profile; any other number gives 36), 1 text in (the new catalog's folder).
uint32_t PrvIns_UpgradePhase2(_tagSCR_CONTEXT* context, void* moduleData);
// "insUpgradeEnd": no parameters.
uint32_t PrvIns_UpgradeEnd(_tagSCR_CONTEXT* context, void* moduleData);
