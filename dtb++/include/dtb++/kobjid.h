// A catalog object id as a value of the class client: valid when the catalog would accept it,
// and ordered by its record id alone, so ids can key ordered containers.
#pragma once

#include "sup++/kguid.h"

namespace DTB {

class KB_EXPORT KObjId : public KB::KGuid {
 public:
  KObjId();
  KObjId(KB::KGuid const& id);
  KObjId(_tagGuid const& id);
  KObjId(KObjId const& other);
  KObjId& operator=(KObjId const& other);

  // Word 0 is 0x1002 and word 3 names a record.
  bool IsValid() const;
  // Word 3 as an unsigned number; words 0 to 2 take no part.
  bool operator<(KObjId const& other) const;
};

}  // namespace DTB
