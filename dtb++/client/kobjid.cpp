// Catalog object ids of the class client.
#include "dtb++/kobjid.h"

#include "dtb/client.h"
#include "sup/status.h"

namespace DTB {

KObjId::KObjId() = default;
KObjId::KObjId(KB::KGuid const& id) : KB::KGuid(id) {}
KObjId::KObjId(_tagGuid const& id) {
  KB::KGuid::operator=(id);
}
KObjId::KObjId(KObjId const& other) = default;
KObjId& KObjId::operator=(KObjId const& other) = default;

bool KObjId::IsValid() const {
  _tagGuid id = *this;
  return EntCheckObjectId(&id) == SVC_OK;
}

bool KObjId::operator<(KObjId const& other) const {
  return (&*this)->data[3] < (&other)->data[3];
}

}  // namespace DTB
