// The catalog calls that the support service makes and the start-up row of the built-in
// classes, handed to the kernel when the library loads.
#include "catalog_int.h"
#include "dbcxclass_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/ticket.h"
#include "layers_int.h"

namespace {

constexpr PRV_CATALOG_CALLS kCatalogCalls = {
    EntCheckRightsByTicket, EntBeginRegister,       EntEndRegister, EntRegisterInstance,
    EntDeregisterInstance,  DtbClsByteOrder_DTBPRP, EntUpgrade,
};

__attribute__((constructor)) void RegisterCatalogCalls() {
  PrvSetCatalogCalls(&kCatalogCalls);
  PrvRegisterStartupRow(PRV_ROW_CLIENT_CLASSES, PrvInitClientClasses, PrvDeinitClientClasses);
}

}  // namespace
