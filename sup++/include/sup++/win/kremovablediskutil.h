// Boot preparation of a removable disk for recovery media: the boot code of the disk Windows
// booted from copied onto the disk of a volume, and whether a volume lies on a superfloppy (a
// removable disk without a partition table). No state of its own; failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/win/kvolume.h"

namespace KB {

class KB_EXPORT KRemovableDiskUtil : public KBase {
 public:
  explicit KRemovableDiskUtil(char const* name = "KRemovableDiskUtil");
  KRemovableDiskUtil(KRemovableDiskUtil const& other);
  ~KRemovableDiskUtil() override;

  // The volume's disk (that of its first extent) holds no partition table, as the disk service
  // tells: its first data extent begins in sector 0.
  bool IsSuperfloppy(KVolume const& volume) const;
  // Gives the volume's disk the boot code (bytes 0 to 439 of sector 0) of the boot disk,
  // writing one whole sector of the target with the rest of it as read. The disks of the boot
  // and the system volume are refused (36) and left as they are.
  void CopyBootSector(KVolume const& volume) const;

  // The disk number of the volume's first extent.
  static unsigned long GetVolumeDiskIndex(KVolume const& volume);
};

}  // namespace KB
