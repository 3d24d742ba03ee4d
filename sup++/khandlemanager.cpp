// Report of the class-library handles left when the global object goes.
#include "sup++/khandlemanager.h"

#include "sup++/khandlebase.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

KHandleManager::KHandleManager(char const* traceName) : KBase(traceName, true) {}

KHandleManager::~KHandleManager() {
  SVC_HANDLE cursor = 0;
  while (SvcGetNextHandleInGroup(HANDLE_GROUP_CLASS, &cursor) == SVC_OK) {
    Msg(TRACE_CRITICAL, "[KB::KHandleManager] Unput sup++ handle %s",
        SvcGetHandleTypeName(static_cast<uint32_t>(cursor >> 32)));
  }
}

}  // namespace KB
