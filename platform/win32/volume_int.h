// The volumes' internals, for the other parts of the stand-in: the drive letters' devices, a
// lock's hold on the files of its drive, and the volume opens by DOS device name.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "w32sim/volume.h"
#include "w32sim_int.h"

namespace w32sim {

class ServedObject;

// One extent of a volume, as the "volumeset" file's "extent" key holds it:
// "<disk>,<offset>,<length>" in bytes; false for text that is not one.
struct Extent {
  DWORD disk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
bool ParseExtent(const std::string& text, Extent* extent);

// The mount, lock and eject state of a world's volumes (volume.cpp).
struct VolumeTable;

// The sector size of the volume that holds a path ("C:\dir\f", a folder mount point's files on
// the volume mounted there; takes the world lock): its first extent's disk's, 512 bytes where
// no volume of a disk holds it.
uint32_t VolumeSectorSize(std::u16string_view path);
// The kernel device name of the volume with a drive letter (world lock held); false for none.
bool VolumeDeviceOfLetter(World& world, char16_t letter, std::u16string* device);
// The section name ("{GUID}") and kernel device name of every volume, in the file's order
// (world lock held).
std::vector<std::pair<std::string, std::u16string>> VolumeDevices(World& world);
// Whether a volume with the drive letter is locked, which keeps files on it from opening
// (takes the world lock).
bool DriveLocked(char16_t letter);
// The volume a handle of CreateFileW has open ("\\.\C:"): its "volumeset" section name, its
// flags, whether it was opened for writing, and its place in the volume's quota list, which
// lives while `hold` does; false for a handle that is no volume's.
struct VolumeHandleFacts {
  std::string guid;
  DWORD flags = 0;
  bool write = false;
  uint64_t* quotaCursor = nullptr;
  std::shared_ptr<ServedObject> hold;
};
bool VolumeOfHandle(HANDLE handle, VolumeHandleFacts* out);
// Opens the mount manager ("\\.\MountPointManager", mountmgr.cpp).
DWORD OpenMountManager(std::shared_ptr<ServedObject>* out);
// Opens a volume by its DOS device name (without "\\.\"): "E:" or "Volume{GUID}";
// ERROR_FILE_NOT_FOUND for a name that is no volume of the world.
DWORD OpenVolumeDevice(std::u16string_view name, DWORD access, std::shared_ptr<ServedObject>* out);
// The volume name ("\\?\Volume{GUID}\") of the volume mounted at a folder ("C:\mnt\usb", with
// or without its trailing separator; takes the world lock); false where none is.
bool VolumeMountedAt(std::u16string_view folder, std::u16string* volumeName);
// The drive letter of the volume a unique volume name ("\\?\Volume{GUID}\") names (takes the
// world lock); false for a volume without one.
bool LetterOfVolumeName(std::u16string_view name, char16_t* letter);

}  // namespace w32sim
