// The object of one database of a database server instance: a writer's object bound to the
// database's component and named after it; it adds nothing to the writer's object.
#pragma once

#include "kvssobjimp.h"

namespace vam {

class KSqlObjImp : public KVssObjImp {
 public:
  KSqlObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KSqlObjImp");
  // Of its table entry, as the class factory makes it.
  KSqlObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KSqlObjImp() override;
};

}  // namespace vam
