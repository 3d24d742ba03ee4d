// The kernel's deferred deletion of an entry and the removal of a path from the moves Windows
// carries out at its next start, both through the restart-time rename list.
#include <algorithm>
#include <new>
#include <string>

#include "sup++/kerror.h"
#include "sup++/kpendingrename.h"
#include "sup++/kutil.h"
#include "sup/osddefer.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Runs the list's work at the kernel's boundary: what it throws becomes a status.
template <typename Work>
uint32_t Guarded(char const* what, Work&& work) {
  try {
    work();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (std::exception const& error) {
    Msg(TRACE_CRITICAL, "Sup: %s failed: %s", what, error.what());
    return SVC_OS_ERROR;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup: %s failed", what);
    return SVC_OS_ERROR;
  }
}

}  // namespace

uint32_t OsdDeferredDeleteEntry(const char* path) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  return Guarded("Deferred delete", [path] {
    KB::KPendingRename list("KPendingFileRename");
    list += KB::KString(path);
    list.Commit();
  });
}

uint32_t SvcExtRemoveDefferedDeletePath(uint32_t map, const char* path) {
  const uint32_t status = Guarded("Removing a deferred delete", [map, path] {
    // The map's directory and the path meet at the class layer's "/", which Windows takes as
    // "\"; the list names its paths with "\" alone.
    const KB::KString joined = KB::KUtil::GetPathName(map, path != nullptr ? path : "");
    std::string full(static_cast<char const*>(joined));
    std::replace(full.begin(), full.end(), '/', '\\');
    KB::KPendingRename::RemovePath(KB::KString(full.c_str()));
  });
  // The list stays as it was where it cannot be changed, which the caller need not learn; a
  // lack of memory is the process's, and is told.
  return status == SVC_NO_MEMORY ? status : static_cast<uint32_t>(SVC_OK);
}
