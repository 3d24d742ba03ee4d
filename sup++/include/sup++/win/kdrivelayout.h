// One disk's partition table as Windows reports it (the drive layout of the disk controls):
// read from an open disk or a disk's device path, and the questions the boot-media code asks
// of it. The buffer is the Windows layer's, owned here; failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup/osdwindisk.h"
#include "winapi.h"

namespace KB {

class KB_EXPORT KDriveLayout : public KBase {
 public:
  explicit KDriveLayout(char const* name = "KDriveLayout");
  // A copy holds a copy of the layout of its own.
  KDriveLayout(KDriveLayout const& other);
  KDriveLayout& operator=(KDriveLayout const& other);
  ~KDriveLayout() override;

  // Releases any held layout, then reads the disk's; a failed read leaves the object empty.
  void GetDriveLayout(void* handle);
  void GetDriveLayout(KString const& path);

  // The questions need a held layout in the extended form (36 otherwise; 105 from IsGpt and
  // IsMbr for the older form); an entry's index must lie below the count (36).
  _PARTITION_STYLE GetLayoutStyle() const;
  unsigned long GetPartitionCount() const;
  PARTITION_INFORMATION_EX GetPartitionEntry(unsigned long index) const;
  bool IsGpt() const;
  bool IsMbr() const;
  // An MBR layout's disk signature (36 for another style).
  unsigned long GetMbrDiskSignature() const;

 private:
  void FreeDriveLayout();
  DRIVE_LAYOUT_INFORMATION_EX const& Extended(char const* function) const;

  SVC_WIN_DRIVE_LAYOUT m_layout;
};

}  // namespace KB
