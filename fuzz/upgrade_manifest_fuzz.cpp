// Fuzzes the reader of a client upgrade's manifest: every input ends in a status, never an
// overrun or a crash, and a manifest it accepts names only plain file names.
#include <cstdint>
#include <cstdlib>

#include "dbcxupg_int.h"
#include "sup/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PRV_UPGRADE_MANIFEST manifest{};
  if (PrvParseUpgradeManifest(reinterpret_cast<const char*>(data), size, &manifest) != SVC_OK)
    return 0;
  if (manifest.files.size() > PRV_UPGRADE_MANIFEST_MAX_FILES) std::abort();
  for (const PRV_UPGRADE_MANIFEST_FILE& file : manifest.files) {
    if (!PrvIsSafeUpgradeName(file.name.c_str(), false)) std::abort();
  }
  return 0;
}
