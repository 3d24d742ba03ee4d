// What the store hands the engine when the module loads (dbsxupcall_int.h): the releases a
// connection, a view and the files' close ask of it.
#include "dbsxfilter_int.h"
#include "dbsxhive_int.h"
#include "dbsxlock_int.h"
#include "dbsxrights_int.h"
#include "dbsxupcall_int.h"

namespace {

constexpr DTB_STORE_CALLS kStoreCalls = {
    PrvUnlockAllObjectsByConnection, PrvCloseConnectionHives, PrvCloseViewHives,
    PrvEndViewQuery,                 PrvForgetHiveRecords,    PrvReleaseRightsList,
};

__attribute__((constructor)) void RegisterStoreCalls() {
  PrvSetStoreCalls(&kStoreCalls);
}

}  // namespace
