// One plex of a volume as the Virtual Disk Service describes it: its size, stripe size and the
// disk extents holding its data, filled from a record and extents added one by one. Size and
// extents answer only once set (36 before); each flag stands on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "sup++/kbase.h"

namespace KB {

class KB_EXPORT KVolumePlex : public KBase {
 public:
  struct _tagPLEX_INFO {
    uint64_t size;
    uint32_t stripeSize;
  };
  struct _tagEXTENT_INFO {
    uint32_t diskIndex;
    uint32_t type;  // VDS_DISK_EXTENT_TYPE
    uint64_t offset;
    uint64_t size;
  };

  explicit KVolumePlex(char const* name = "KVolumePlex");
  explicit KVolumePlex(_tagPLEX_INFO const& info, char const* name = "KVolumePlex");
  KVolumePlex(KVolumePlex const& other, char const* name = "KVolumePlex");
  KVolumePlex& operator=(KVolumePlex const& other);
  ~KVolumePlex() override;

  void AddExtent(_tagEXTENT_INFO const& extent);
  unsigned long GetExtentCount() const;
  // 36 at or beyond the count.
  _tagEXTENT_INFO GetExtent(unsigned long number) const;
  uint64_t GetSize() const;
  unsigned long GetStripeSize() const;

 private:
  void Clear();
  void CopyFrom(KVolumePlex const& other);

  uint64_t m_size;
  uint32_t m_stripeSize;
  bool m_infoValid;
  std::vector<_tagEXTENT_INFO> m_extents;
  bool m_extentsValid;
};

}  // namespace KB
