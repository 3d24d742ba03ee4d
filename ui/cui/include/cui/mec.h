// Media-encryption helpers of the console window library: menus filled from the catalog's
// encryption settings, for the pages that set a medium's or a job's encryption.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"

// The text of the one option an algorithm menu holds when the catalog lists no algorithm.
inline constexpr uint32_t WIN_MEC_NO_ALGORITHM = 0x2A006F;

// Adds the catalog's four data modes as options (their names, the modes as values) in the
// catalog's order; the first failure stops the adds and is returned.
WIN_STATUS WinMecPopulateDataModes(SVC_HANDLE view, SVC_HANDLE menu);
// Adds the catalog's software algorithms as options (display names, algorithm ids), an id the
// menu already holds skipped; a skipped one leaves 62 as the menu's create error, as every
// failed add does. Another failure ends the walk and is returned. When no algorithm was added
// the menu holds the single option 0 with the text WIN_MEC_NO_ALGORITHM.
WIN_STATUS WinMecPopulateEncryptionAlgorithms(SVC_HANDLE view, SVC_HANDLE menu);
