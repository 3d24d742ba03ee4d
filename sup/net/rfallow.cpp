// Reads allowed without a ticket: the catalog's upgrade manager names, for one connection
// holding a download slot, the files it listed for that connection, so a registering client
// that has no ticket yet can copy exactly those. Everything else stays for known callers.
// Lock: the allowance lock is a leaf; nothing is called while it is held.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "rfallow_int.h"
#include "sup/rfile.h"
#include "sup/status.h"

namespace {

using Allowed = std::set<std::pair<PATH_MAP, std::string>>;

struct Allowances {
  std::mutex lock;
  std::map<SVC_HANDLE, Allowed> byConnection;
};

Allowances& Registry() {
  static Allowances registry;
  return registry;
}

}  // namespace

uint32_t SvcAllowUnauthenticatedRead(SVC_HANDLE connection, PATH_MAP map, const char* name) {
  if (connection == 0 || name == nullptr || *name == '\0') return SVC_BAD_ARGUMENT;
  Allowances& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.byConnection[connection].emplace(map, name);
  return SVC_OK;
}

uint32_t SvcRevokeUnauthenticatedReads(SVC_HANDLE connection) {
  Allowances& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.byConnection.erase(connection);
  return SVC_OK;
}

bool PrvIsUnauthenticatedReadAllowed(SVC_HANDLE connection, PATH_MAP map, const char* name) {
  Allowances& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  const auto found = registry.byConnection.find(connection);
  return found != registry.byConnection.end() && found->second.count({map, name}) != 0;
}
