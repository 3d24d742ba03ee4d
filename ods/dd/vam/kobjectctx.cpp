// The table of object implementation classes and the contexts they make.
#include "kobjectctx.h"

#include <string_view>

#include "kcustomofsobjctx.h"
#include "kexcobjctx.h"
#include "kregistryobjctx.h"
#include "kvssobjctx.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Turns the name of an object implementation class into a new object context by way of a constant
// table. MakeObjectCtx compares the name with the rows and calls the matching row's maker, an
// instance of one of two templates that share a signature. The caller owns the result, and nothing
// is kept between calls.
constexpr char kSource[] = "ods/dd/vam/kobjectctx";

using Maker = std::unique_ptr<KSysObjCtx> (*)(KClientCtx*, KSysObjImp*,
                                              KB::KWinUtil::KWinGuid const&, _tagODSTSK const*);

// For context classes whose constructor takes the writer's instance id.
template <typename Context>
std::unique_ptr<KSysObjCtx> MakeWriterCtx(KClientCtx* client, KSysObjImp* object,
                                          KB::KWinUtil::KWinGuid const& instanceId,
                                          _tagODSTSK const* task) {
  return std::make_unique<Context>(client, object, instanceId, task);
}

// Takes the instance id without using it, so that its instances fit the same Maker pointer as the
// writer ones.
template <typename Context>
std::unique_ptr<KSysObjCtx> MakePlainCtx(KClientCtx* client, KSysObjImp* object,
                                         KB::KWinUtil::KWinGuid const&, _tagODSTSK const* task) {
  return std::make_unique<Context>(client, object, task);
}

struct Row {
  std::string_view objectClass;
  Maker make;
};

// A new implementation class needs a row here, or its context creation raises. Names are compared
// whole and with case, so the order of rows does not matter while names are unique. For example,
// "KSqlObjImp" gets a KVssObjCtx with the instance id, and "KOfsObjImp" a plain KSysObjCtx without
// it.
constexpr Row kRows[] = {
    {"KSysObjImp", MakePlainCtx<KSysObjCtx>},
    {"KEvtLogObjImp", MakePlainCtx<KSysObjCtx>},
    {"KOfsObjImp", MakePlainCtx<KSysObjCtx>},
    {"KZelOfsObjImp", MakePlainCtx<KSysObjCtx>},
    {"KVssObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KAcdLwObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KAcdObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KDfsObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KFrsObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KComObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KSqlObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KHyperVObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KSysFileObjImp", MakeWriterCtx<KVssObjCtx>},
    {"KRegistryObjImp", MakeWriterCtx<KRegistryObjCtx>},
    {"KAsrObjImp", MakeWriterCtx<KAsrObjCtx>},
    {"KExcMBDBObjImp", MakeWriterCtx<KExcMBDBObjCtx>},
    {"KExcPubFolderDBObjImp", MakeWriterCtx<KExcPubFolderDBObjCtx>},
    {"KCustomOfsObjImp", MakePlainCtx<KCustomOfsObjCtx>},
};

}  // namespace

std::unique_ptr<KSysObjCtx> MakeObjectCtx(KB::KString const& objectClass, KClientCtx* client,
                                          KSysObjImp* object,
                                          KB::KWinUtil::KWinGuid const& instanceId,
                                          _tagODSTSK const* task) {
  // A view into objectClass, which outlives the loop, so the name is not copied.
  const std::string_view name(static_cast<char const*>(objectClass));
  for (Row const& row : kRows) {
    if (row.objectClass == name) return row.make(client, object, instanceId, task);
  }
  Msg(kTraceCritical, "KSysObjCtx No object context for class %s",
      static_cast<char const*>(objectClass));
  // No return statement follows, so the function relies on Raise to throw.
  Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "MakeObjectCtx");
}

}  // namespace vam
