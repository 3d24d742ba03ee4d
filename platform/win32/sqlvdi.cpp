// The SQL engine's backup and restore statements over the virtual device sets and pipes their
// clients make.
#include "sqlengine_int.h"

namespace w32sim::sql {

namespace {

Outcome NoDevice(const Statement& statement) {
  return Failure("42000", 3201,
                 u"Cannot open backup device '" + statement.device +
                     u"'. Operating system error 0x80070002(The system cannot find the file "
                     u"specified.).");
}

}  // namespace

Outcome RunBackup(Session&, const Statement& statement) {
  return NoDevice(statement);
}

Outcome RunRestore(Session&, const Statement& statement) {
  return NoDevice(statement);
}

Outcome StartLoad(Session&, const Statement& statement) {
  return NoDevice(statement);
}

}  // namespace w32sim::sql

namespace w32sim {

DWORD OpenPipeDevice(std::u16string_view, std::shared_ptr<ServedObject>*) {
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace w32sim
