// The catalog calls that the support service makes, handed to the kernel when the library
// loads.
#include "catalog_int.h"
#include "dtb/client.h"
#include "dtb/ticket.h"

namespace {

constexpr PRV_CATALOG_CALLS kCatalogCalls = {
    EntCheckRightsByTicket, EntBeginRegister,      EntEndRegister,
    EntRegisterInstance,    EntDeregisterInstance, DtbClsByteOrder_DTBPRP,
};

__attribute__((constructor)) void RegisterCatalogCalls() {
  PrvSetCatalogCalls(&kCatalogCalls);
}

}  // namespace
