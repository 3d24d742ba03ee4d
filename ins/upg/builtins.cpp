// The script's builtins of the recognition and the upgrade: parameters read and written through
// the host call interface, the work done by the routines of recognize.cpp and upgrade.cpp.
#include <cstring>

#include "scr/hostcall.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "upg/recognition.h"
#include "upg/upgrade.h"

namespace {

// The longest text a builtin takes: a longer folder would be cut into one naming another.
constexpr size_t kTextLimit = UPGRADE_PATH_BYTES - 1;

uint32_t Text(_tagSCR_CONTEXT* context, uint32_t index, const char** text) {
  const uint32_t status = SeGetStringParameter(context, index, text);
  if (status != SVC_OK) return status;
  return std::strlen(*text) > kTextLimit ? uint32_t{SVC_BAD_ARGUMENT} : uint32_t{SVC_OK};
}

}  // namespace

uint32_t PrvIns_GetUpgradeType(_tagSCR_CONTEXT* context, void*) {
  const char* folder = nullptr;
  uint32_t status = Text(context, 0, &folder);
  if (status != SVC_OK) return status;
  uint32_t kind = UPGRADE_TYPE_NONE;
  status = PrvGetUpgradeType(folder, &kind);
  if (status != SVC_OK) return status;
  return SeSetNumberParameter(context, 1, static_cast<int32_t>(kind));
}

uint32_t PrvIns_GetDefaultUpgradePath(_tagSCR_CONTEXT* context, void*) {
  char folder[UPGRADE_PATH_BYTES] = "";
  uint32_t kind = UPGRADE_TYPE_NONE;
  const uint32_t status = PrvGetDefaultUpgradePath(sizeof folder, folder, &kind);
  if (status != SVC_OK) return status;
  return SeSetStringParameter(context, 0, folder);
}

uint32_t PrvIns_GetUpgradeParameters(_tagSCR_CONTEXT* context, void*) {
  const char* folder = nullptr;
  const char* given = nullptr;
  uint32_t status = Text(context, 0, &folder);
  if (status == SVC_OK) status = Text(context, 4, &given);
  if (status != SVC_OK) return status;
  // The texts live in the script's values, which the stores below may change.
  char root[UPGRADE_PATH_BYTES];
  char unchanged[UPGRADE_PATH_BYTES];
  Utf8ncpy(root, folder, sizeof root);
  Utf8ncpy(unchanged, given, sizeof unchanged);
  uint32_t kind = UPGRADE_TYPE_NONE;
  char configFile[UPGRADE_CONFIG_FILE_BYTES] = "";
  char appRoot[UPGRADE_PATH_BYTES] = "";
  char language[UPGRADE_LANGUAGE_BYTES] = "";
  status = PrvUpgradeGetParameters(root, &kind, configFile, appRoot, language);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SeSetNumberParameter(context, 1, static_cast<int32_t>(kind)));
  SUP_IGNORE_STATUS(SeSetStringParameter(context, 2, configFile));
  SUP_IGNORE_STATUS(SeSetStringParameter(context, 3, appRoot));
  // Only this product's own profile names a language; the earlier ones leave it as given.
  SUP_IGNORE_STATUS(
      SeSetStringParameter(context, 4, kind == UPGRADE_TYPE_CURRENT ? language : unchanged));
  return SVC_OK;
}

uint32_t PrvIns_UpgradeBegin(_tagSCR_CONTEXT* context, void*) {
  const char* folder = nullptr;
  const uint32_t status = Text(context, 0, &folder);
  if (status != SVC_OK) return status;
  return PrvUpgradeBegin(folder);
}

uint32_t PrvIns_UpgradePhase1(_tagSCR_CONTEXT*, void*) {
  return PrvUpgradePhase1();
}

uint32_t PrvIns_UpgradePhase2(_tagSCR_CONTEXT* context, void*) {
  int32_t number = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &number);
  const char* folder = nullptr;
  if (status == SVC_OK) status = Text(context, 1, &folder);
  if (status != SVC_OK) return status;
  SVC_HANDLE profile = 0;
  status = SeGetProfileHandle(context, number, &profile);
  if (status != SVC_OK) return status;
  return PrvUpgradePhase2(profile, folder);
}

uint32_t PrvIns_UpgradeEnd(_tagSCR_CONTEXT*, void*) {
  return PrvUpgradeEnd();
}
