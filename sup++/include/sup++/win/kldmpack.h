// One pack of dynamic (LDM) disks as the disk service reports it: its id, name and flags and the
// numbers of its member disks in the order added. Built from the service's pack properties or
// from records the recovery manager saved.
#pragma once

#include <cstdint>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {

class KB_EXPORT KLdmPack : public KBase {
 public:
  struct _tagPACK_INFO {
    GUID id{};
    KString name;
    uint32_t flags = 0;
  };

  explicit KLdmPack(char const* name = "KLdmPack");
  KLdmPack(_tagPACK_INFO const& info, char const* name = "KLdmPack");
  // The pack status is not kept.
  KLdmPack(VDS_PACK_PROP const& properties, char const* name = "KLdmPack");
  KLdmPack(KLdmPack const& other, char const* name = "KLdmPack");
  KLdmPack& operator=(KLdmPack const& other);
  ~KLdmPack() override;

  void AddDisk(unsigned long number);
  void AddDisks(std::vector<unsigned long> const& numbers);
  unsigned long GetDiskCount() const;
  // 36 at or beyond the count.
  unsigned long GetDisk(unsigned long n) const;
  _tagPACK_INFO GetPackInfo() const;

  // Equal by id, name (byte for byte) and the number of member disks, not which they are.
  bool operator==(KLdmPack const& other) const;
  bool operator!=(KLdmPack const& other) const;
  // Fewer member disks first.
  bool operator<(KLdmPack const& other) const;

  // Appends the machine's dynamic packs that are online, as the disk service lists them.
  static void BuildLdmPackList(std::vector<KLdmPack>& packs);

 private:
  std::vector<uint32_t> m_disks;
  _tagPACK_INFO m_info;
};

}  // namespace KB
