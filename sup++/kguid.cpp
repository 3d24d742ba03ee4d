// The GUID wrapper: null test and comparison are the kernel's.
#include "sup++/kguid.h"

#include <cstring>

#include "sup/guid.h"

namespace KB {

KGuid::KGuid() {
  Nullify();
}

void KGuid::Nullify() {
  std::memset(&m_guid, 0, sizeof m_guid);
}

bool KGuid::IsNull() const {
  return SvcIsNullGuid(&m_guid) != 0;
}

bool KGuid::operator==(_tagGuid const& other) const {
  return SvcCompareGuid(&m_guid, &other) == 0;
}

KGuid& KGuid::operator=(_tagGuid const& other) {
  m_guid = other;
  return *this;
}

KGuid::operator _tagGuid() const {
  return m_guid;
}

_tagGuid* KGuid::operator&() {
  return &m_guid;
}

_tagGuid const* KGuid::operator&() const {
  return &m_guid;
}

}  // namespace KB
