// One disk's partition table as Windows reports it (the drive layout of the disk controls):
// read from an open disk or a disk's device path, questioned and edited in memory (signature,
// GPT identifier, the active MBR partition), and written back to the disk only when asked. The
// buffer is the Windows layer's, owned here; failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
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
  // Writes the held layout (36 without one) to the disk at `path` and has Windows read its
  // table again; the held layout stays as it is.
  void SetDriveLayout(KString const& path) const;

  // The questions need a held layout in the extended form (36 otherwise; 105 from IsGpt and
  // IsMbr for the older form); an entry's index must lie below the count (36).
  _PARTITION_STYLE GetLayoutStyle() const;
  unsigned long GetPartitionCount() const;
  PARTITION_INFORMATION_EX GetPartitionEntry(unsigned long index) const;
  bool IsGpt() const;
  bool IsMbr() const;
  // An MBR layout's disk signature and a GPT layout's disk identifier (36 for the other
  // style); the setters change the held layout alone.
  unsigned long GetMbrDiskSignature() const;
  void SetMbrDiskSignature(unsigned long signature);
  KWinUtil::KWinGuid GetGptDiskIdentifier() const;
  void SetGptDiskIdentifier(KWinUtil::KWinGuid const& identifier);
  // Makes the recognised MBR entry that starts at `offset` the one active entry: every other
  // entry loses its boot indicator, and each entry changed is marked for rewriting, so that the
  // disk boots this partition. 64 where no recognised entry starts there; nothing changes then.
  void MarkPartitionAsActive(KQword const& offset);

 private:
  // Lets the fuzz target hold layout bytes of its own.
  friend struct KDriveLayoutTestAccess;
  void FreeDriveLayout();
  DRIVE_LAYOUT_INFORMATION_EX const& Extended(char const* function) const;
  DRIVE_LAYOUT_INFORMATION_EX& Extended(char const* function);
  // The held layout when its style is `style`: 36 for another one, 105 for the older form.
  DRIVE_LAYOUT_INFORMATION_EX& OfStyle(_PARTITION_STYLE style, char const* function);

  SVC_WIN_DRIVE_LAYOUT m_layout;
};

}  // namespace KB
