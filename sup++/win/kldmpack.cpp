// The dynamic-disk pack model: built from the disk service's pack properties or from records,
// its member disks in the order added, and the comparisons the recovery manager's lists use.
#include "sup++/win/kldmpack.h"

#include <cstring>

#include "kglobal.h"
#include "kwin_int.h"
#include "sup/status.h"

namespace KB {

KLdmPack::KLdmPack(char const* name) : KBase(name, true) {}

KLdmPack::KLdmPack(_tagPACK_INFO const& info, char const* name) : KBase(name, true), m_info(info) {}

KLdmPack::KLdmPack(VDS_PACK_PROP const& properties, char const* name) : KBase(name, true) {
  m_info.id = properties.id;
  if (properties.pwszName != nullptr) {
    m_info.name = KString(reinterpret_cast<unsigned short const*>(properties.pwszName));
  }
  m_info.flags = properties.ulFlags;
}

KLdmPack::KLdmPack(KLdmPack const& other, char const* name)
    : KBase(name, true), m_disks(other.m_disks), m_info(other.m_info) {}

KLdmPack& KLdmPack::operator=(KLdmPack const& other) {
  if (this == &other) return *this;
  m_disks = other.m_disks;
  m_info = other.m_info;
  return *this;
}

KLdmPack::~KLdmPack() = default;

void KLdmPack::AddDisk(unsigned long number) {
  m_disks.push_back(static_cast<uint32_t>(number));
}

void KLdmPack::AddDisks(std::vector<unsigned long> const& numbers) {
  for (const unsigned long number : numbers) AddDisk(number);
}

unsigned long KLdmPack::GetDiskCount() const {
  return static_cast<unsigned long>(m_disks.size());
}

unsigned long KLdmPack::GetDisk(unsigned long n) const {
  if (n >= m_disks.size()) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "sup++/win/kldmpack",
             "KB::KLdmPack::GetDisk", __LINE__);
  }
  return m_disks[n];
}

KLdmPack::_tagPACK_INFO KLdmPack::GetPackInfo() const {
  return m_info;
}

bool KLdmPack::operator==(KLdmPack const& other) const {
  return std::memcmp(&m_info.id, &other.m_info.id, sizeof(GUID)) == 0 &&
         std::strcmp(m_info.name, other.m_info.name) == 0 && m_disks.size() == other.m_disks.size();
}

bool KLdmPack::operator!=(KLdmPack const& other) const {
  return !(*this == other);
}

bool KLdmPack::operator<(KLdmPack const& other) const {
  return m_disks.size() < other.m_disks.size();
}

void KLdmPack::BuildLdmPackList(std::vector<KLdmPack>& packs) {
  const KVdsApi local("KVdsApi");
  VdsClient(local).GetLdmPackList(packs);
}

}  // namespace KB
