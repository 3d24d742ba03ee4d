// The media-encryption menus: the data modes and the software algorithms the catalog offers.
#include "cui/mec.h"
#include "cui/menu.h"
#include "dtb/crypto.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// The display name of an algorithm as the catalog hands it, with its terminator.
constexpr uint32_t kNameBytes = 512;

}  // namespace

uint32_t WinMecPopulateDataModes(SVC_HANDLE view, SVC_HANDLE menu) {
  DTB_CRS_MODE_CHOICE choice = {};
  uint32_t status = EntCrsGetDataModeComboBoxOptionInfo(view, &choice);
  for (uint32_t i = 0; status == SVC_OK && i < DTB_CRS_MODES; ++i) {
    status = WinAddMenuOption(menu, choice.entries[i].name, "", choice.entries[i].dataMode);
  }
  return status;
}

uint32_t WinMecPopulateEncryptionAlgorithms(SVC_HANDLE view, SVC_HANDLE menu) {
  char name[kNameBytes] = "";
  uint32_t id = 0;
  uint32_t added = 0;
  uint32_t status = EntCrsGetFirstSoftwareAlgorithm(view, 0, sizeof name, name, &id);
  while (status == SVC_OK) {
    status = WinAddMenuOptionEx(menu, 1, name, "", id);
    if (status == SVC_OK) ++added;
    if (status != SVC_OK && status != WIN_MENU_DUPLICATE) break;
    status = EntCrsGetNextSoftwareAlgorithm(view, 0, sizeof name, name, &id);
  }
  if (status == SVC_NOT_FOUND) status = SVC_OK;
  if (added != 0) return status;
  const char* text = SvcGetMessagePtr(WIN_MEC_NO_ALGORITHM);
  uint32_t none = WinRemoveAllMenuItems(menu);
  if (none == SVC_OK) none = WinAddMenuOption(menu, text != nullptr ? text : "", "", 0);
  return status != SVC_OK ? status : none;
}
