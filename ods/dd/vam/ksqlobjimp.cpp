// The database server's database object (ksqlobjimp.h).
#include "ksqlobjimp.h"

namespace vam {

KSqlObjImp::KSqlObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KSqlObjImp::KSqlObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KSqlObjImp") {}

KSqlObjImp::~KSqlObjImp() = default;

}  // namespace vam
