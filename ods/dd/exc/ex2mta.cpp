// The MTA object of the Exchange 2000/2003 agent (ex2xfer.h): the service stopped at the open
// and started again at the close where it ran before, the folders backed up and restored
// through the data stream with the records of excstream.h.
#include "ex2xfer.h"
#include "excmta.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace ex2 {

namespace {

void LogState(uint32_t state) {
  Msg(kTrace, "EX2: MSExchangeMTA %s", ExcServiceStateName(state));
}

// The service state kept from the last MTA open.
uint32_t KeptState() {
  const AGENT_STATE* state = State();
  return state == nullptr ? 0 : state->mtaState.load();
}

void KeepState(uint32_t value) {
  if (AGENT_STATE* state = State()) state->mtaState.store(value);
}

uint32_t InstalledBuild(bool* known) {
  uint32_t build = 0;
  *known = ServicePackBuild(&build) == SVC_OK;
  return *known ? build : 0;
}

}  // namespace

uint32_t OpenMta(_tagODSOBJECT* object, TRANSFER* transfer) {
  uint32_t status = ServerName(&transfer->serverName);
  if (status != SVC_OK) return status;
  const std::u16string service = ServiceName(kMessageMtaService);
  uint32_t state = 0;
  status = ExcQueryService(transfer->serverName, service, &state);
  if (status != SVC_OK) return status;
  KeepState(state);
  LogState(state);
  if (object->openMode != kModeNoServices) {
    status = ExcStopService(transfer->serverName, service);
    if (status == SVC_OK) status = ExcQueryService(transfer->serverName, service, &state);
    if (status != SVC_OK) return status;
    LogState(state);
  }
  return object->readFlag != 0 ? OpenForBackup(object, transfer) : OpenForRestore(object, transfer);
}

uint32_t CloseMta(_tagODSOBJECT* object, TRANSFER* transfer) {
  Msg(kTrace, object->readFlag != 0 ? "EX2: Backup Close" : "EX2: Restore Close");
  const uint32_t kept = KeptState();
  switch (kept) {
    case 1:  // stopped
    case 3:  // stop pending: it stays stopped
      return SVC_OK;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
      break;
    default:
      return EXC_STATUS_SERVICE_STATUS;
  }
  if (object->openMode == kModeNoServices) return SVC_OK;
  const std::u16string service = ServiceName(kMessageMtaService);
  if (transfer->serverName.empty()) {
    const uint32_t status = ServerName(&transfer->serverName);
    if (status != SVC_OK) return status;
  }
  uint32_t state = 0;
  uint32_t status = ExcQueryService(transfer->serverName, service, &state);
  if (status != SVC_OK) return status;
  LogState(state);
  SUP_IGNORE_STATUS(ExcStartService(transfer->serverName, service));
  status = ExcQueryService(transfer->serverName, service, &state);
  if (status != SVC_OK) return status;
  LogState(state);
  return SVC_OK;
}

uint32_t BackupMta(_tagODSOBJECT* object, TRANSFER* transfer) {
  StreamWriter writer(object, transfer);
  EXC_RESULT result = writer.PutAttributes();
  if (!result.Ok()) return result.code;
  Msg(kTrace, "EX2: MTA backup thread has started");
  uint32_t status = ServerName(&transfer->serverName);
  if (status != SVC_OK) return status;
  if (object->classId != kClassMta) {
    Msg(kTrace, "EX2: Error (%ld) converted to hrError",
        static_cast<long>(kStatusUnsupportedClass));
    return kStatusUnsupportedClass;
  }
  EXC_MTA_PATHS paths;
  status = ExcReadMtaPaths(&paths);
  if (status != SVC_OK) return status;
  bool known = false;
  result = ExcBackupMta(writer, paths, InstalledBuild(&known));
  return MapResult(result);
}

uint32_t RestoreMta(_tagODSOBJECT* object, TRANSFER* transfer) {
  Msg(kTrace, "EX2: MTA restore thread has started");
  const uint32_t status = ServerName(&transfer->serverName);
  if (status != SVC_OK) return status;
  EXC_MTA_PATHS paths;
  if (const uint32_t read = ExcReadMtaPaths(&paths)) return read;
  bool known = false;
  const uint32_t installed = InstalledBuild(&known);
  StreamReader reader(object, transfer);
  return MapResult(ExcRestoreMta(reader, paths, known, installed));
}

}  // namespace ex2
