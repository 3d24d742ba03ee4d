// The load and unload entries of one SQL Server agent module: "sqw" where KR_SQL_DESKTOP is set,
// else "sql". Both modules are built from the same objects.
#include "sql_int.h"
#include "sup/module.h"

namespace {

AGENT_MODULE* Module() {
#if KR_SQL_DESKTOP
  return PrvSqwModule();
#else
  return PrvSqlModule();
#endif
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(Module());
}
