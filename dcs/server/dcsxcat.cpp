// The catalog calls an allocation makes for its caller's login, behind one table: the client
// calls by default, a catalog of the test's own in tests.
#include <atomic>

#include "dcsxalloc_int.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/task.h"
#include "dtb/view.h"
#include "sup/base.h"
#include "sup/status.h"

namespace {

uint32_t AllocateView(SVC_HANDLE context, SVC_HANDLE* view) {
  constexpr uint32_t kViewKind = 7;
  return EntAllocateView(context, nullptr, kViewKind, view);
}

uint32_t LogOut(SVC_HANDLE context) {
  uint32_t status = EntLogout(context);
  uint32_t released = EntReleaseContext(context);
  return status != SVC_OK ? status : released;
}

constexpr DCS_CATALOG_CALLS kClientCalls = {
    EntAllocateContext,         EntAuthenticate, AllocateView, EntGetObject,
    EntGetTaskObjectFromHandle, EntReleaseView,  LogOut,
};

std::atomic<const DCS_CATALOG_CALLS*> g_calls{&kClientCalls};

}  // namespace

const DCS_CATALOG_CALLS& PrvDcsCatalog() {
  return *g_calls.load();
}

void PrvDcsSetCatalogCalls(const DCS_CATALOG_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kClientCalls);
}
