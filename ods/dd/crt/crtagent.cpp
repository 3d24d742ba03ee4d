// The certificate services agent's module (crt_int.h): its probe, start and stop with the
// configuration page, the force modes, the object listed while the authority is online, and the
// object's open, backup, restore and close over the EDB layer.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "bndmatch.h"
#include "crt_int.h"
#include "ods/classdrv.h"
#include "sstobj.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "w32sim/registry.h"

namespace crt {

namespace {

// Serve takes the module's commands and carries each data stream object through open, one backup
// or restore, and close. Open builds a CRT_OBJECT with its own copy of the module's parameters and
// enters it in a map keyed by the object's address; the later commands, and the EDB table's
// entries in crtlib.cpp, find it there again. One mutex guards the map and the parameters. A
// restore keeps its files beside their targets and its registration waiting until the whole bundle
// was read, and then commits or withdraws both together.
constexpr uint32_t kExclusive = 0;
constexpr uint32_t kSections = 1;
constexpr char kServerLabel[] = "msCrtServer";
constexpr char kMessageModule[] = "edbbcli.dll";
constexpr uint32_t kTransferKib = 1024;
constexpr char kDefaultDirectory[] = "%systemroot%\\system32\\certlog";

// The module's parameters (their three modes are the configuration page) and the objects open
// now. Lock order: taken alone; a backup or restore runs outside it on its own object, which
// only that object's commands reach.
struct State {
  // Find, Track and Untrack take this lock themselves and it is not recursive, so a caller that
  // already holds it must not call them.
  std::mutex lock;
  EDB_PARAMETERS parameters{};
  std::map<const _tagODSOBJECT*, CRT_OBJECT*> open;
};

State& TheState() {
  static State state;
  return state;
}

const char* Direction(const _tagODSOBJECT* object) {
  // A verify open counts as a read, like a backup.
  return object->openMode == kOpenRestore ? "write" : "read";
}

// The database folder and the authority's file pattern as the configuration names them.
void DatabasePlace(std::string* folder, std::string* pattern) {
  char value[UTL_PATH_BYTES] = {};
  if (SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kConfigurationKey, "DBDirectory",
                                 sizeof value, value) != SVC_OK) {
    // Without a configured directory the default one is used; it holds an environment variable, so
    // it goes through the same expansion as a configured value.
    std::snprintf(value, sizeof value, "%s", kDefaultDirectory);
  }
  char expanded[UTL_PATH_BYTES] = {};
  *folder = UtlExpandEnvironment(value, sizeof expanded, expanded) == SVC_OK ? expanded : value;
  char active[UTL_PATH_BYTES] = {};
  // An authority named MyCA gives the pattern MyCA*.edb; with no name it is *.edb, which matches
  // every database in the folder.
  const bool named = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kConfigurationKey,
                                                "Active", sizeof active, active) == SVC_OK;
  *pattern = std::string(named ? active : "") + "*.edb";
}

uint64_t Size() {
  // In disaster recovery mode neither the registry nor the disk is looked at, and the size is 0.
  if (SvcIsDrMode() != 0) return 0;
  std::string folder, pattern;
  DatabasePlace(&folder, &pattern);
  uint64_t total = 0;
  // The log pattern takes edb0 and four more characters, such as edb00012.log, so the current
  // edb.log is not counted.
  for (const std::string& wildcard : {pattern, std::string("edb0????.log"), std::string("*.chk")}) {
    uint64_t bytes = 0;
    uint32_t count = 0;
    // A pattern that cannot be measured adds nothing and does not end the sum, so the total is an
    // estimate and no failure is reported.
    if (PrvGetMatchSize(folder.c_str(), wildcard.c_str(), nullptr, &bytes, &count) == SVC_OK) {
      total += bytes;
    }
  }
  if (total == 0) {
    Msg(kTrace, "Crt: Found zero size for Certificate Services datbase loc:%ld (%ld) '%s'", 3l, 0l,
        folder.c_str());
  }
  return total;
}

// Attributes 45 and 44 of a backup by the mode the open chose.
void SetModeValues(_tagODSOBJECT* object, uint32_t mode) {
  static constexpr uint32_t kMode45[] = {0x100, 0x400, 0x200};
  // The three mode bits are cleared before one is set, so exactly one of them stands in the
  // result. Mode 2 gives 0x200; a mode above 2 takes the first entry, 0x100, and never reads past
  // the table.
  object->value45 = (SST_ATTRIBUTE_45 & ~kAttribute45Modes) | kMode45[mode <= 2 ? mode : 0];
  object->value44 = mode == EDB_MODE_FULL ? kValue44 : kValue44Logs;
}

uint32_t Open(_tagODSOBJECT* object) {
  Msg(kTrace, "Crt: Opening Certificate Services for %s.", Direction(object));
  const bool backup = object->openMode == kOpenBackup || object->openMode == kOpenVerify;
  // Just an open for backup needs the authority online. A restore has to open while the service is
  // down, and a verify reads the bundle alone.
  if (object->openMode == kOpenBackup && !IsOnline()) return kStatusNotApplicable;
  auto* state = new CRT_OBJECT{};
  state->restore = object->openMode == kOpenRestore;
  state->staged = {"Crt", kStageSuffix, kAsideSuffix, {}, {}};
  state->phase = CRT_OBJECT::kHeader;
  {
    State& module = TheState();
    const std::lock_guard<std::mutex> hold(module.lock);
    // The object works on a copy, so a later change of the configuration page does not alter the
    // modes of a backup already open.
    state->parameters = module.parameters;
  }
  if (backup) {
    object->value20 = 0;
    object->value45 = SST_ATTRIBUTE_45;
    object->value44 = kValue44;
  }
  BndInitContext(&state->bnd, object, BndDataStreamCalls());
  // Until Track below, the state belongs to this function, so a failure here closes the bundle
  // context and deletes it directly.
  uint32_t status = BndOpenObject(&state->bnd, kClass, kExclusive);
  if (status != SVC_OK) {
    BndCloseContext(&state->bnd);
    delete state;
    return status;
  }
  // The table's entries reach the state through Find, so it has to be in the map before the EDB
  // layer gets the table.
  Track(object, state);
  status = EdbInit(object, &state->edb, &state->parameters, ApiTable(), object->objectFlags);
  if (status != SVC_OK) {
    // The entry leaves the map before the state is deleted, so that no other command can find a
    // pointer to freed memory.
    Untrack(object);
    SUP_IGNORE_STATUS(BndCloseObject(&state->bnd, kClass, kExclusive));
    delete state;
    return status;
  }
  // The mode is known once EdbInit has run, so the values set above are refined here.
  if (backup) SetModeValues(object, state->edb.mode);
  return SVC_OK;
}

uint32_t Close(_tagODSOBJECT* object) {
  Msg(kTrace, "Crt: Close Certificate Services for %s.", Direction(object));
  CRT_OBJECT* state = nullptr;
  {
    State& module = TheState();
    const std::lock_guard<std::mutex> hold(module.lock);
    const auto found = module.open.find(object);
    // An object that is not open closes with success, so a second close, or one after Stop, does
    // nothing.
    if (found == module.open.end()) return SVC_OK;
    state = found->second;
  }
  // The object stays in the map until the EDB layer has ended its session, because table entries
  // called meanwhile may look it up.
  const uint32_t ended = EdbClose(object, &state->edb);
  Untrack(object);
  const uint32_t closed = BndCloseObject(&state->bnd, kClass, kExclusive);
  delete state;
  // The EDB layer's failure comes before the bundle's, but both closes run in either case and the
  // state is freed.
  return ended != SVC_OK ? ended : closed;
}

uint32_t Backup(_tagODSOBJECT* object, CRT_OBJECT* state) {
  uint64_t offset = 0;
  Msg(kTrace, "Crt: Certificate Services backup - starting");
  Msg(EDB_TRACE, "Edb: Preparing for backup");
  uint32_t value = 0;
  uint32_t status = EdbPrepareBackup(object, &state->edb, &value);
  if (status != SVC_OK) return status;
  // The attributes are put after the preparation because that is what sets value20: 5 for a logs
  // backup, 4 for a full one, also when logs were asked for and refused.
  status = OdsClsReadPutAttributes(object);
  if (status == SVC_OK) {
    (void)Size();
    status = PrvWriteBundleCountHeader(&state->bnd, kSections, &offset);
  }
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(&state->bnd, kSection, 0, 0, 0, nullptr, nullptr, &offset);
  }
  if (status == SVC_OK) status = EdbBackup(object, &state->edb, kClass, &offset);
  // The section is ended and the bundle finished after a failure too, with the failure handed to
  // the section's end. Their own results count just when nothing failed before, so the first cause
  // is the one reported.
  const uint32_t ended = BndEndSection(&state->bnd, kSection, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(&state->bnd);
  if (status == SVC_OK) status = finished;
  // A complete backup answers 3085, end of object, and not 0.
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

}  // namespace

uint32_t RestoreObject(_tagODSOBJECT* object, CRT_OBJECT* state) {
  uint64_t offset = 0;
  Msg(kTrace, "Crt: Certificate Services restore - starting");
  uint32_t sections = 0;
  uint32_t done = 0;
  uint32_t status = BndReadBegin(&state->bnd, &sections, &offset);
  // The backup writes one section; a bundle of any other count is not one of this agent's.
  if (status == SVC_OK && sections != kSections) status = kStatusBadRecord;
  if (status == SVC_OK) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(&state->bnd, 0, &type, &count, nullptr, nullptr, &offset);
    // GetData follows the run by this phase, so it has to stand at the header before the first
    // record of the run is read.
    state->phase = CRT_OBJECT::kHeader;
    if (status == SVC_OK) status = EdbRestore(object, &state->edb, &offset);
    // The closing record is read before anything is registered, so a bundle cut after its last
    // file still changes nothing.
    if (status == SVC_OK) status = SstReadSectionEnd(&state->bnd, type, &offset);
    if (status == SVC_OK) done = 1;
  }
  status = SstRestoreResult(status);
  // A bundle read whole registers and completes; the staged files then go in place, or away
  // when anything failed, and a failure withdraws the registration: all or nothing.
  if (status == SVC_OK) status = RegisterWaiting(state);
  if (status == SVC_OK) status = CompleteRegistered(state, SVC_OK);
  status = SstPutStagedSet(&state->staged, status);
  // The set has been dealt with either way; emptying it keeps the same targets from being handled
  // a second time.
  state->staged.targets.clear();
  // This also runs when the completion above succeeded and the files then failed to go in place:
  // the completion is repeated with the failure, which takes the registration back.
  if (status != SVC_OK) (void)CompleteRegistered(state, status);
  state->bnd.work.restoreStatus = status;
  if (status == SVC_OK) {
    object->restoreEndFlags |= kRestartNeeded;
  } else {
    Msg(kTraceCritical, "Crt: Certificate Services restore, ending, (%ld) sections:%ld",
        static_cast<long>(status), static_cast<long>(done));
  }
  return status;
}

namespace {

uint32_t Configure(SVC_VARIANT* arguments) {
  // The arguments are, in order, the operation, the page, the buffer's size and the buffer. The
  // page is checked before the operation, and the buffer last, so a request with several mistakes
  // gets the status of the first of these.
  if (arguments == nullptr) return kStatusBadArgument;
  if (arguments[1].value.u32 != kPageId && arguments[1].value.u32 != kPageRequestRecords)
    return kStatusBadPage;
  const uint32_t operation = arguments[0].value.u32;
  if (operation != kConfigGet && operation != kConfigSet) return kStatusBadOperation;
  auto* page = arguments[3].type == SVC_VT_POINTER
                   ? static_cast<uint8_t*>(arguments[3].value.pointer)
                   : nullptr;
  // The page is three 32-bit values at offsets 0, 4 and 8, so a buffer of fewer than 12 bytes
  // would be overrun.
  if (page == nullptr || arguments[2].value.u32 < kPageBytes) return kStatusBadArgument;
  State& module = TheState();
  const std::lock_guard<std::mutex> hold(module.lock);
  EDB_PARAMETERS& parameters = module.parameters;
  if (operation == kConfigSet) {
    parameters.incrementalMode = bytes::GetU32(page + kPageIncremental);
    parameters.differentialMode = bytes::GetU32(page + kPageDifferential);
    parameters.reserved = bytes::GetU32(page + kPageThird);
  }
  // A set falls through to here as well, so the caller gets back the values now in force.
  bytes::PutU32(page + kPageIncremental, parameters.incrementalMode);
  bytes::PutU32(page + kPageDifferential, parameters.differentialMode);
  bytes::PutU32(page + kPageThird, parameters.reserved);
  return SVC_OK;
}

bool Present() {
  return IsOnline();
}

const SST_AGENT kAgent = {kClass, kNameMessage, kValue44, 0,     kTrace, Present,
                          Size,   nullptr,      nullptr,  false, false};

uint32_t Probe() {
  if (UtlIsOsVersionBetween(0x500, 0x520) == 0) return kStatusNotApplicable;
  // A machine where the service is not running is answered like an unsupported system, with 59.
  return SvcExtIsServiceRunning(0, kService) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{kStatusNotApplicable};
}

uint32_t Start(_tagSYSINS* instance) {
  Msg(kTrace, "Crt: Get Certificate Services Parameters");
  {
    State& module = TheState();
    const std::lock_guard<std::mutex> hold(module.lock);
    // Each start begins again from the defaults, so modes set before a stop do not live on in
    // memory.
    DefaultParameters(&module.parameters);
  }
  // Called with the lock released, since a configuration request arriving from within it would
  // take the same lock in Configure. Its failure does not stop the start; the defaults then hold.
  SUP_IGNORE_STATUS(SvcUpdateConfigPage(instance, 0, kPageId, kPageBytes));
  (void)Size();
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  State& module = TheState();
  const std::lock_guard<std::mutex> hold(module.lock);
  // Objects left open are freed here, and a Close that arrives later finds no entry and answers 0.
  for (auto& [object, state] : module.open) {
    BndCloseContext(&state->bnd);
    delete state;
  }
  module.open.clear();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return SstServe(&kAgent, instance, command, arguments);
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
      // The object's data moves by the service read and write below, so the plain read and write
      // are declined.
      return SST_STATUS_NOT_HANDLED;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return kStatusBadArgument;
      }
      auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(object);
      if (command == IOCMD_ODS_OBJECT_CLOSE) return Close(object);
      CRT_OBJECT* state = Find(object);
      // A read or write needs an open before it; without one there is no state to work on.
      if (state == nullptr) return kStatusBadArgument;
      return command == IOCMD_ODS_SERVICE_READ ? Backup(object, state)
                                               : RestoreObject(object, state);
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "crt", MODULE_FLAG_REENTRANT,
     "$product$ Windows Certificate Server Connector", "", "", AgtEntry<&g_module>, nullptr,
     nullptr, kModuleValue, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

void Track(const _tagODSOBJECT* object, CRT_OBJECT* state) {
  State& module = TheState();
  const std::lock_guard<std::mutex> hold(module.lock);
  // The index makes an empty slot for a new object, so a pointer found here means an earlier open
  // that was not closed.
  CRT_OBJECT*& slot = module.open[object];
  if (slot != nullptr) {
    // Opened again without a close: what the earlier open held goes.
    BndCloseContext(&slot->bnd);
    delete slot;
  }
  slot = state;
}

void Untrack(const _tagODSOBJECT* object) {
  State& module = TheState();
  const std::lock_guard<std::mutex> hold(module.lock);
  // The state itself is not freed: the caller still holds it and deletes it. An object that is not
  // in the map is ignored.
  module.open.erase(object);
}

void DefaultParameters(EDB_PARAMETERS* parameters) {
  *parameters = EDB_PARAMETERS{};
  std::snprintf(parameters->serverLabel, sizeof parameters->serverLabel, "%s", kServerLabel);
  parameters->restoreMapCapacity = EDB_MAP_CAPACITY;
  parameters->transferKib = kTransferKib;
  std::snprintf(parameters->messageModule, sizeof parameters->messageModule, "%s", kMessageModule);
  (void)EdbSetBufferSize(parameters);
}

CRT_OBJECT* Find(const _tagODSOBJECT* object) {
  State& module = TheState();
  const std::lock_guard<std::mutex> hold(module.lock);
  const auto found = module.open.find(object);
  // The pointer is used after the lock is released, so it holds just until the object is closed or
  // opened again, or the module stops.
  return found == module.open.end() ? nullptr : found->second;
}

}  // namespace crt

AGENT_MODULE* PrvCrtModule() {
  return &crt::g_module;
}
