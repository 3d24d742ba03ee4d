// Boot preparation of a removable disk for recovery media: the boot code of the disk Windows
// booted from copied onto the disk of a volume, a partition marked active, whether a disk's
// sector 0 holds boot code, and whether a volume lies on a superfloppy (a removable disk without
// a partition table), which is re-initialised first. No state of its own; failures throw
// KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/win/kdisk.h"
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
  void CopyBootSector(KDisk const& disk) const;

  // Sector 0 ends in 55 AA and its boot code (bytes 0 to 439) is not all zero.
  bool HasValidBootCode(KDisk const& disk) const;
  bool HasValidBootCode(KVolume const& volume) const;

  // Marks the entry at `partition` (its place in the drive layout) the disk's one active entry;
  // the others lose their boot indicator. A failure throws the Windows error of the moment, or
  // the platform layer's status where Windows gave none.
  void MakePartitionActive(unsigned long disk, unsigned long partition) const;
  // The same for the layout entry that starts at the partition's offset; 64 for none.
  void MakePartitionActive(KDisk const& disk, KDisk::_tagPART_INFO const& partition) const;

  // A superfloppy is first made one partition by the disk service (its volume's label kept);
  // then the boot sector is copied, onto the disk the volume lay on. The disks Windows runs from
  // are refused (36). No partition is marked active here.
  void PrepareForBoot(KVolume const& volume) const;

  // The disk number of the volume's first extent.
  static unsigned long GetVolumeDiskIndex(KVolume const& volume);
};

}  // namespace KB
