// The DOS devices the stand-in's parts serve, by name: the mount manager, volumes, SCSI ports
// and devices, USB host controllers and hubs, and disks whole and by partition.
#include "disk_int.h"
#include "file_int.h"
#include "scsi_int.h"
#include "usb_int.h"
#include "volume_int.h"

namespace w32sim {

DWORD OpenServedDevice(const std::u16string& name, DWORD access, DWORD,
                       std::shared_ptr<ServedObject>* out) {
  constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
  std::u16string_view bare = name;
  if (!bare.starts_with(kDevicePrefix)) return ERROR_FILE_NOT_FOUND;
  bare.remove_prefix(kDevicePrefix.size());
  if (FoldCase(bare) == FoldCase(u"MountPointManager")) return OpenMountManager(out);
  if (FoldCase(bare).starts_with(u"PIPE\\")) return OpenPipeDevice(bare.substr(5), out);
  const bool volume = (bare.size() == 2 && bare[1] == u':') || bare.starts_with(u"Volume{");
  if (volume) return OpenVolumeDevice(bare, access, out);
  const DWORD scsi = OpenScsiDevice(bare, out);
  if (scsi != ERROR_FILE_NOT_FOUND) return scsi;
  const DWORD usb = OpenUsbDevice(bare, out);
  return usb != ERROR_FILE_NOT_FOUND ? usb : OpenDiskDevice(bare, access, out);
}

}  // namespace w32sim
