// The DOS devices the stand-in's parts serve, by name: disks whole and by partition.
#include "disk_int.h"
#include "file_int.h"

namespace w32sim {

DWORD OpenServedDevice(const std::u16string& name, DWORD access, DWORD,
                       std::shared_ptr<ServedObject>* out) {
  constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
  std::u16string_view bare = name;
  if (!bare.starts_with(kDevicePrefix)) return ERROR_FILE_NOT_FOUND;
  bare.remove_prefix(kDevicePrefix.size());
  return OpenDiskDevice(bare, access, out);
}

}  // namespace w32sim
