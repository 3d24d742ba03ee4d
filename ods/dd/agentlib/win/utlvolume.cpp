// The agent utility library's volume facts in the Windows build (utlwin.h): a volume's label,
// serial and flags, its label set, the root of the volume that holds a path and the volume's
// features.
#include <atomic>
#include <string>

#include "sup/trace.h"
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/backup.h"

namespace {

constexpr char kVolumeFunctionTrace[] = "Utl: Volume path of %s not found (%ld)";

// The module's bound volume-path function: set once at the file-system agent's start.
std::atomic<UTL_VOLUME_PATH_FUNCTION> g_volumePath{nullptr};

}  // namespace

// The result is 1 for success and 0 for failure, not a UTL_STATUS value. After a failed query the
// two strings are emptied but the numbers stay as the caller had them, so test the result before
// reading them.
uint32_t UtlGetVolumeInformation(const char* root, char* label, uint32_t labelSize,
                                 uint32_t* serial, uint32_t* maxComponent, uint32_t* fsFlags,
                                 char* fsName, uint32_t fsNameSize) {
  if (root == nullptr) return 0;
  // UTL_PATH_BYTES counts WCHAR units here, and the call below takes its buffer sizes in the same
  // unit.
  WCHAR wideLabel[UTL_PATH_BYTES] = {};
  WCHAR wideName[UTL_PATH_BYTES] = {};
  DWORD serialNumber = 0, longest = 0, flags = 0;
  if (!GetVolumeInformationW(utl::Wide(root).c_str(), wideLabel, UTL_PATH_BYTES, &serialNumber,
                             &longest, &flags, wideName, UTL_PATH_BYTES)) {
    Msg(UTL_TRACE_OFS, "Ofs: Failed to get volume label on %s (%d)", root,
        static_cast<int>(GetLastError()));
    if (label != nullptr && labelSize != 0) *label = '\0';
    if (fsName != nullptr && fsNameSize != 0) *fsName = '\0';
    return 0;
  }
  utl::StoreCut(utl::Narrow(wideLabel), labelSize, label);
  utl::StoreCut(utl::Narrow(wideName), fsNameSize, fsName);
  if (serial != nullptr) *serial = serialNumber;
  if (maxComponent != nullptr) *maxComponent = longest;
  if (fsFlags != nullptr) *fsFlags = flags;
  return 1;
}

uint32_t UtlSetVolumeLabel(const char* root, const char* label) {
  if (root == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  const std::u16string wideLabel = utl::Wide(label != nullptr ? label : "");
  if (SetVolumeLabelW(utl::Wide(root).c_str(), wideLabel.c_str())) return UTL_STATUS_OK;
  return UtlMapOsError(GetLastError(), 0);
}

void UtlBindVolumePathFunction(UTL_VOLUME_PATH_FUNCTION function) {
  g_volumePath.store(function);
}

// Once the arguments pass, *out is emptied, so a failure before the final store leaves no stale
// root behind. Without a bound function, or on an older system, the answer is
// UTL_STATUS_NO_FUNCTION.
uint32_t UtlGetVolumeNameForPath(const char* path, uint32_t size, char* out) {
  if (path == nullptr || out == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  *out = '\0';
  // Loaded once, so the null test and the call use the same pointer even if another thread binds a
  // new one in between.
  const UTL_VOLUME_PATH_FUNCTION function = g_volumePath.load();
  if (function == nullptr || UtlIsOsVersionAtLeast(UTL_VERSION_2000) == 0) {
    return UTL_STATUS_NO_FUNCTION;
  }
  WCHAR root[UTL_PATH_BYTES] = {};
  if (!function(utl::Wide(path).c_str(), root, UTL_PATH_BYTES)) {
    // Taken before the trace, because work done inside Msg could replace the thread's last error.
    const DWORD error = GetLastError();
    Msg(UTL_TRACE_OFS, kVolumeFunctionTrace, path, static_cast<long>(error));
    return UtlMapOsError(error, 0);
  }
  return utl::Store(utl::Narrow(root), size, out);
}

// With several bits in flags, one match is enough. A volume whose information cannot be read is
// reported as lacking the feature, not as an error.
uint32_t UtlVolumeSupports(const char* path, uint32_t flags) {
  if (path == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  char root[UTL_PATH_BYTES];
  if (UtlGetVolumeNameForPath(path, sizeof root, root) != UTL_STATUS_OK) {
    // The drive of the path with its separator.
    const std::string drive = std::string(path).substr(0, 2) + '\\';
    // Any failure to find the volume root falls back to the drive: "C:\data\x" gives "C:\".
    utl::StoreCut(drive, sizeof root, root);
  }
  uint32_t fsFlags = 0;
  if (UtlGetVolumeInformation(root, nullptr, 0, nullptr, nullptr, &fsFlags, nullptr, 0) == 0) {
    return UTL_STATUS_NO_FEATURE;
  }
  if ((fsFlags & flags) != 0) return UTL_STATUS_OK;
  return UTL_STATUS_NO_FEATURE;
}

// Rounds down and saturates: 1536 bytes give 1, and 4 TiB (2^42 bytes) would be 2^32 kilobytes, so
// 0xFFFFFFFF is stored.
void UtlToKilobytes(uint64_t value, uint32_t* out) {
  if (out == nullptr) return;
  const uint64_t kilobytes = value >> 10;
  *out = kilobytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kilobytes);
}
