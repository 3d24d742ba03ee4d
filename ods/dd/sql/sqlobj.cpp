// The SQL Server agents' database objects (sqlobj.h).
#include "sqlobj.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "dtb/path.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utlwait.h"
#include "w32sim/file.h"
#include "w32sim/sqlvdi.h"

namespace sql {

namespace {

// Set by StartBackup to 0 for a full backup and 1 for a log or differential one; Restore reads it
// back to choose the form of its statement.
constexpr uint32_t kTagMethodFamily = 0x80000001;
constexpr uint32_t kTagPipe = 48;
// The tag status that FlagTag can turn into a plain 0; any other failure goes back to its caller.
constexpr uint32_t kTagMissing = 70;
// These go into the object's value20 and value44. A differential is stored with the log pair, so
// neither field tells the two apart; value45 does.
constexpr uint32_t kFormatFull = 4;
constexpr uint32_t kFormatLog = 5;
constexpr uint32_t kVersionFull = 15000;
constexpr uint32_t kVersionLog = 15001;
// LevelWord adds kLevelMark to one of these: 256 + 16 = 272 for full, 512 + 16 = 528 for
// differential, 1024 + 16 = 1040 for log. Restore compares a stored word with 528, so a changed
// value would misread backups already written.
constexpr uint32_t kLevelFull = 256;
constexpr uint32_t kLevelDifferential = 512;
constexpr uint32_t kLevelLog = 1024;
constexpr uint32_t kLevelMark = 0x10;
// Backup levels: the catalog's backup mode in the job's mode word, which the object's open
// flags start from; the word's bits 0x10 and 0x20 are other options that every job carries.
constexpr uint32_t kModeIncremental = 0x400;
constexpr uint32_t kModeDifferential = 0x800;
// A bit of the object's flags at a restore's open; when set, `finalize` is false and the statement
// leaves the database restoring, ready for further backups to be applied.
constexpr uint32_t kOptionLeaveRestoring = 0x1000000;
constexpr uint32_t kJobOptionsBytes = 31;
// The length of one wait on the device, the configuration or the pipe. The loops look at the
// task's cancel or the statement's end between two waits, so a longer step makes them slower to
// react.
constexpr uint32_t kStepMs = 1000;
constexpr uint32_t kCompleteOk = 0;
// Completes a read command for which no data is left, which is how the server learns that the
// restore stream is over.
constexpr uint32_t kCompleteEnd = 38;
constexpr uint32_t kCompleteNotSupported = 50;
constexpr uint32_t kDisplayBytes = 1024;
constexpr char kSelectName[] = "SELECT name FROM sysdatabases WHERE name=?";

// Negative HRESULTs are failures, and VD_E_TIMEOUT and VD_E_CLOSE are negative too. The device
// loops therefore test those two before calling this.
bool Failed(HRESULT hr) {
  return hr < 0;
}

// The values of SQL_OBJECT::status. The statement thread leaves kRunning once; afterwards
// kAccepted can still turn into kFailed, while kFailed stays until StartThread resets it.
enum : uint32_t {
  kRunning = 0,
  kFailed = 1,
  kAccepted = 2,
};

}  // namespace

// One open database object. The statement thread reads `statement` and the connection set's
// second statement, and writes `result` and `status`; the rest is the data stream thread's.
struct SQL_OBJECT {
  SQL_INSTANCE instance{};
  SQL_CONNECTION_SET set{};
  std::string database;
  std::string quoted;
  // The object's open mode as it was at OpenObject; reads and the close choose their path by it.
  uint32_t mode = 0;
  bool master = false;
  // Set when the server refused QUOTED_IDENTIFIER, so that the name is quoted as […] instead of
  // "…".
  bool brackets = false;
  // The device set, its device and the statement thread.
  IClientVirtualDeviceSet* deviceSet = nullptr;
  // Null until the server has configured the set and OpenDevice has succeeded. ReadObject takes
  // null as an object without data.
  IClientVirtualDevice* device = nullptr;
  // The same name must stand in the statement and in the device or pipe that is opened, since it
  // is how the server and this side meet.
  std::string deviceName;
  std::string statement;
  SVC_HANDLE ended = 0;  // signalled by the statement thread at its status and its end
  // True only after the thread was really created; without it WaitForThread would wait for an end
  // that cannot come.
  bool threadStarted = false;
  // Stored after `result` and `status`, so whoever sees it true reads their final values.
  std::atomic<bool> threadEnded{false};
  std::atomic<uint32_t> status{kRunning};
  std::atomic<int32_t> result{0};
  // Backup.
  SQL_BACKUP_KIND method = SQL_BACKUP_FULL;
  // Room for one chunk. A backup keeps header and data here, the data from byte 8; a restore keeps
  // the data alone, from byte 0.
  std::unique_ptr<uint8_t[]> chunk;
  // Bytes of the current chunk not yet handed to a read, its header included; `position` is where
  // they start. Together they let a chunk span several read buffers.
  uint32_t remaining = 0;
  uint32_t position = 0;
  // Counts what was handed to the data stream, so the 8 header bytes of each chunk are in it as
  // well as the server's data.
  uint64_t total = 0;
  uint32_t pending = 0;  // a read's failure that waits for the buffer before it to go
  // Restore.
  bool restore = false;
  bool finalize = true;
  bool pipeMode = false;
  // Set as soon as WriteObject begins a restore, even one that fails early. While it is false no
  // statement was started, and CloseRestore has nothing to settle.
  bool written = false;
  // Restore's outcome, kept for the close. Either end-of-object status means that the data came
  // whole; other nonzero values make CloseRestore abort the statement.
  uint32_t writeStatus = 0;
  HANDLE pipe = INVALID_HANDLE_VALUE;
};

namespace {

// The lock covers the lookup, not the use of the state it returns, so a close of the same object
// must not run beside a read or write that still uses it.
SQL_OBJECT* Find(SQL_AGENT* agent, const _tagODSOBJECT* object) {
  SqlReadHold hold(agent->lock);
  const auto at = agent->objects.find(object);
  return at == agent->objects.end() ? nullptr : at->second;
}

// Finding and erasing happen under one write hold, so of two closes of the same object just one
// gets the state and frees it.
SQL_OBJECT* Take(SQL_AGENT* agent, const _tagODSOBJECT* object) {
  SqlWriteHold hold(agent->lock);
  const auto at = agent->objects.find(object);
  if (at == agent->objects.end()) return nullptr;
  SQL_OBJECT* state = at->second;
  agent->objects.erase(at);
  return state;
}

bool IsDatabase(const SQL_AGENT* agent, uint32_t classId) {
  return classId == agent->build->database;
}

// Counts from the path's end: with 3 components, 1 gives index 2 (the last) and 2 gives index 1.
// The check on the count comes first because the unsigned subtraction would wrap on a shorter
// path.
bool Component(const _tagDTBPATH& path, uint32_t fromEnd, std::string* name) {
  if (path.count < fromEnd) return false;
  _tagDTBCOMP component{};
  if (EntGetPathComponent(&path, path.count - fromEnd, &component) != 0) return false;
  // Terminates the field before it is read as a C string, so a name that fills it cannot run past
  // its end.
  component.name[sizeof component.name - 1] = '\0';
  *name = component.name;
  return true;
}

uint32_t NewRandom() {
  SVC_GUID guid{};
  SUP_IGNORE_STATUS(SvcNewGuid(&guid));
  return guid.data[3];
}

// Takes the mode from the first four bytes of the job's options. When they cannot be read it
// returns 0, and Method then goes by the object's own flags alone.
uint32_t JobMode(const _tagODSOBJECT* object) {
  uint8_t options[kJobOptionsBytes] = {};
  if (OdsClsGetJobOptions(object->task, sizeof options, options) != 0) return 0;
  return bytes::GetU32(options);
}

// The statement's thread: it runs the statement on the first connection's second statement and
// walks its result sets; a restore's accepted statement is marked at once.
uint32_t StatementThread(uint32_t, SVC_VARIANT* arguments) {
  auto* state = static_cast<SQL_OBJECT*>(arguments[0].value.pointer);
  Msg(kTraceSql, "SQL: Executing [%s]", state->statement.c_str());
  // The state is a plain pointer shared with the opener, so neither it nor this statement handle
  // may go before the thread has ended; CloseDeviceSet keeps that order for FreeState.
  SQLHSTMT statement = state->set.statement2;
  SQLRETURN result = Execute(statement, state->statement);
  const char* ok = state->restore ? "SQL: Load database cmd OK" : "SQL: Dump database cmd OK";
  uint32_t status = kAccepted;
  if (SQL_SUCCEEDED(result)) {
    if (state->restore && state->pipeMode) {
      // Wakes OpenPipe from its timed wait as soon as the server has taken the statement, while
      // the result sets are still to be walked.
      state->status.store(kAccepted);
      SUP_IGNORE_STATUS(SvcSignalEvent(state->ended));
    }
    // A success from Execute is not the whole answer: the server can report an error in a later
    // result set. Each is stepped through, and SQL_NO_DATA is the one ending that counts as good.
    while (SQL_SUCCEEDED(result)) {
      SQLSMALLINT columns = 0;
      SQLNumResultCols(statement, &columns);
      Msg(kTraceSql, "%s", ok);
      result = SQLMoreResults(statement);
    }
    if (result != SQL_NO_DATA) {
      LogDiagnostics(SQL_HANDLE_STMT, statement);
      status = kFailed;
    }
  } else if (result == SQL_ERROR) {
    Msg(kTraceCritical,
        state->restore ? "SQL: Load database cmd failed: [%d]"
                       : "SQL: Dump database cmd failed: [%d]",
        static_cast<int>(result));
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    status = kFailed;
  } else {
    Msg(kTraceCritical, "SQL: Unexpected SQLExec result [%d]", static_cast<int>(result));
    status = kFailed;
  }
  state->result.store(result);
  // The exchange stores the outcome if the status is still kRunning. A pipe restore may already
  // have been marked kAccepted; then the exchange fails and a failure is stored over it. For
  // example, accepted (2) followed by an error from SQLMoreResults ends as kFailed (1).
  uint32_t expected = kRunning;
  if (!state->status.compare_exchange_strong(expected, status) && status == kFailed) {
    state->status.store(kFailed);
  }
  // Comes after the result and the status, because a waiter goes on to read both once this is
  // true; the signal then wakes it to look.
  state->threadEnded.store(true);
  SUP_IGNORE_STATUS(SvcSignalEvent(state->ended));
  return 0;
}

// Waits until `done` holds, a line every 180 s of the kernel clock; a cancelled task ends the
// device set so that the statement ends too, and the wait goes on for it. True when the task was
// cancelled meanwhile.
template <typename Done>
bool WaitFor(SQL_OBJECT* state, const _tagODSOBJECT* object, Done done) {
  bool cancelled = false;
  UtlLongWait(
      state->ended, done,
      [&](uint32_t status) {
        if (status != 0 && status != SVC_TIMEOUT)
          Msg(kTraceCritical, "SQL: Check on SQL failed: %d", status);
        // Without an object there is no task to ask, as when CloseAllObjects frees the states.
        // Once a cancel has been seen it is not asked for again, so the abort is sent a single
        // time.
        if (cancelled || object == nullptr || OdsClsCheckTaskCancel(object->task, 1) == 0) return;
        cancelled = true;
        if (state->deviceSet != nullptr) state->deviceSet->SignalAbort();
      },
      [state](uint64_t seconds) {
        Msg(kTraceCritical, "SQL: Still waiting for the statement on [%s] after %lu s",
            state->database.c_str(), static_cast<unsigned long>(seconds));
      });
  return cancelled;
}

// Returns at once when no thread was started, which lets the clean-up paths call it on a state of
// any stage. Whether the task was cancelled meanwhile does not matter here.
void WaitForThread(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  if (!state->threadStarted) return;
  WaitFor(state, object, [state] { return state->threadEnded.load(); });
}

// Close, the thread's end, Release.
void CloseDeviceSet(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  // The set is closed before the wait: a statement still expecting its device to be served would
  // otherwise not end, and the wait would not either. The interfaces are released after the
  // thread's end and set to null, so a second call does nothing and OpenBackup can put a new set
  // in their place.
  if (state->deviceSet != nullptr) state->deviceSet->Close();
  WaitForThread(state, object);
  state->threadStarted = false;
  if (state->device != nullptr) state->device->Release();
  state->device = nullptr;
  if (state->deviceSet != nullptr) state->deviceSet->Release();
  state->deviceSet = nullptr;
}

// The state's set must be null on entry, or the pointer to the old one would be lost; OpenBackup
// calls CloseDeviceSet first for that reason.
uint32_t CreateDeviceSet(SQL_OBJECT* state) {
  void* made = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_SqlVirtualDeviceSet, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_SqlVirtualDeviceSet, &made);
  if (Failed(hr) || made == nullptr) {
    Msg(kTraceCritical, "SQL: Could not create component: x%X", static_cast<unsigned>(hr));
    Msg(kTraceCritical, "SQL: Check registration of SQLVDI.DLL and value of IID");
    return kStatusDeviceSet;
  }
  state->deviceSet = static_cast<IClientVirtualDeviceSet*>(made);
  return 0;
}

// Takes a state of any stage, since each step tests or tolerates what was not made. The device set
// goes first because that waits for the thread, which uses the connection set, the event and the
// state itself. `object` may be null; the wait then ignores cancels.
void FreeState(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  CloseDeviceSet(state, object);
  if (state->pipe != INVALID_HANDLE_VALUE) CloseHandle(state->pipe);
  state->pipe = INVALID_HANDLE_VALUE;
  CloseConnectionSet(&state->set);
  WipeInstance(&state->instance);
  if (state->ended != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(state->ended));
  delete state;
}

// Resets the status and the end mark first, because a backup that falls back to full starts a
// second thread on the same state. The statement text must be complete before the call, as the
// thread reads it without a lock.
uint32_t StartThread(SQL_OBJECT* state) {
  state->status.store(kRunning);
  state->threadEnded.store(false);
  SVC_VARIANT argument[1]{};
  argument[0].type = SVC_VT_POINTER;
  argument[0].value.pointer = state;
  const uint32_t status =
      SvcAllocateThread(StatementThread, "SQL: Statement", SVC_STACK_SERVICE, 1, argument);
  if (status != 0) {
    Msg(kTraceCritical, "SQL: Create thread failed [%d]", static_cast<int>(status));
    return status;
  }
  state->threadStarted = true;
  Msg(kTraceSql, "SQL: Create thread OK");
  Msg(kTraceSql, "SQL: Waiting for SQLServer to respond ...");
  return 0;
}

// Creates the named device on the instance (or, failing that, on each discovered one), starts
// the statement and waits for the server to open the device.
uint32_t StartDevice(SQL_AGENT* agent, SQL_OBJECT* state) {
  VDConfig configuration{};
  // The backup or restore is one stream, served by a single device.
  configuration.deviceCount = 1;
  const std::u16string name = Wide(state->deviceName);
  const auto* wideName = reinterpret_cast<LPCWSTR>(name.c_str());
  HRESULT hr = 0;
  // Create takes no instance name, so it is kept for version 7 servers; later ones get CreateEx,
  // which names the instance.
  if (agent->version7.load()) {
    hr = state->deviceSet->Create(wideName, &configuration);
    if (Failed(hr)) {
      Msg(kTraceSql, "SQL: VDS Create device [%s] on fault instance fails : x%X",
          state->deviceName.c_str(), static_cast<unsigned>(hr));
    }
  } else {
    Msg(kTraceSql, "SQL: NOT Version 7 using Ex");
    // "LocalServer" is the agent's own word for the default instance and not a name the server
    // knows, so CreateEx gets a null pointer for it. Other instances are passed by name.
    const bool local = state->instance.found.name == kSqlDefaultInstance;
    const std::u16string instance = local ? std::u16string() : Wide(state->instance.found.name);
    hr = state->deviceSet->CreateEx(local ? nullptr : reinterpret_cast<LPCWSTR>(instance.c_str()),
                                    wideName, &configuration);
    if (!Failed(hr)) {
      if (local) {
        Msg(kTraceSql, "SQL: Virtual device for Local Server created using CreateEx");
      } else {
        Msg(kTraceSql, "SQL: Virtual device for [%s] created using CreateEx",
            state->instance.found.name.c_str());
      }
    } else {
      Msg(kTraceSql, "SQL: VDS Create device [%s] on fault instance fails : x%X",
          state->deviceName.c_str(), static_cast<unsigned>(hr));
      // Tries each discovered instance until one takes the device. `hr` still holds the first
      // failure when the list is empty, so that case ends in kStatusDeviceCreate as well.
      for (const SQL_INSTANCE& other : Instances(agent)) {
        const std::u16string otherName = Wide(other.found.name);
        hr = state->deviceSet->CreateEx(reinterpret_cast<LPCWSTR>(otherName.c_str()), wideName,
                                        &configuration);
        if (!Failed(hr)) break;
        Msg(kTraceSql, "SQL: VDS Create device [%s] on [%s] fails : x%X", state->deviceName.c_str(),
            other.found.name.c_str(), static_cast<unsigned>(hr));
      }
      if (Failed(hr)) return kStatusDeviceCreate;
    }
  }
  if (!Failed(hr)) Msg(kTraceSql, "SQL: VDS Create device [%s] OK", state->deviceName.c_str());
  // The order matters: the device set must exist before the statement names it, and
  // GetConfiguration has an answer only once the running statement has made the server connect to
  // the set.
  uint32_t status = StartThread(state);
  if (status != 0) return status;
  for (;;) {
    // A statement that fails at once never reaches the device, and the configuration would time
    // out forever. After each timed-out step the thread's end is therefore checked.
    hr = state->deviceSet->GetConfiguration(kStepMs, &configuration);
    if (hr != VD_E_TIMEOUT) break;
    if (state->threadEnded.load()) {
      Msg(kTraceCritical, "SQL: SQL command failed before VD transfer");
      return kStatusStatementEnded;
    }
  }
  if (Failed(hr)) {
    Msg(kTraceCritical, "SQL: VDS Getconfig fails: x%X", static_cast<unsigned>(hr));
    return kStatusConfiguration;
  }
  // The first device of a set bears the set's own name, so the same name opens it.
  hr = state->deviceSet->OpenDevice(wideName, &state->device);
  if (Failed(hr)) {
    Msg(kTraceCritical, "SQL: VDS OpenDevice fails: x%X", static_cast<unsigned>(hr));
    return kStatusOpenDevice;
  }
  if (state->device == nullptr) {
    Msg(kTraceCritical, "SQL: ERROR in OpenDevice: pContext->vd is NULL");
    return kStatusOpenDevice;
  }
  Msg(kTraceSql, "SQL: OpenDevice OK");
  return 0;
}

// Joins the job's mode with the object's flags and tests incremental before differential. With
// both bits set (0xC00) and the instance's incremental setting 0, the result is a full backup, and
// the differential setting is not looked at. The server backs up master in full only, so master
// skips the modes altogether.
SQL_BACKUP_KIND Method(const SQL_OBJECT& state, const _tagODSOBJECT* object) {
  if (state.master) return SQL_BACKUP_FULL;
  const uint32_t mode = JobMode(object) | object->objectFlags;
  const bool incremental = (mode & kModeIncremental) != 0;
  const bool differential = (mode & kModeDifferential) != 0;
  if (incremental) return state.instance.incremental != 0 ? SQL_BACKUP_LOG : SQL_BACKUP_FULL;
  if (differential) {
    return state.instance.differential != 0 ? SQL_BACKUP_DIFFERENTIAL : SQL_BACKUP_FULL;
  }
  return SQL_BACKUP_FULL;
}

// The one stored value that tells a differential from a log backup; Restore depends on it.
uint32_t LevelWord(const SQL_OBJECT& state) {
  if (state.master) return kLevelFull + kLevelMark;
  switch (state.method) {
    case SQL_BACKUP_LOG:
      return kLevelLog + kLevelMark;
    case SQL_BACKUP_DIFFERENTIAL:
      return kLevelDifferential + kLevelMark;
    default:
      return kLevelFull + kLevelMark;
  }
}

uint32_t StartBackup(SQL_AGENT* agent, SQL_OBJECT* state, _tagODSOBJECT* object) {
  // Each attempt gets a new name, so that the full backup after a refused log backup does not meet
  // the device of the first attempt.
  state->deviceName = SqlDeviceName(NewRandom());
  state->statement = SqlBackupStatement(state->method, state->quoted, state->deviceName);
  uint32_t status = StartDevice(agent, state);
  if (status != 0) return status;
  const bool full = state->method == SQL_BACKUP_FULL;
  // The object's fields are filled in once the device is open. A refused attempt leaves them
  // alone, and they describe the backup that really runs, including one switched to full.
  object->value20 = full ? kFormatFull : kFormatLog;
  object->value44 = full ? kVersionFull : kVersionLog;
  object->value45 = LevelWord(*state);
  return SvcPutTagDword(&object->attributes, kTagMethodFamily, full ? 0 : 1);
}

uint32_t OpenBackup(SQL_AGENT* agent, SQL_OBJECT* state, _tagODSOBJECT* object) {
  state->method = Method(*state, object);
  uint32_t status = StartBackup(agent, state, object);
  // Whatever made the log or differential attempt fail leads to the second attempt; a full
  // backup's failure is returned as it is, so there are at most two.
  if (status == 0 || state->method == SQL_BACKUP_FULL) return status;
  // The server refused the log or differential backup: once more in full, on a new device.
  Msg(kTraceSql, "SQL: Transaction log backup of database [%s] failed", state->database.c_str());
  state->method = SQL_BACKUP_FULL;
  // Waits for the refused statement's thread to end, which frees the state's statement handle and
  // text for the next one. The new device set can then be made from a clean start.
  CloseDeviceSet(state, object);
  status = CreateDeviceSet(state);
  if (status != 0) return status;
  Msg(kTraceSql, "SQL: Switching backup mode to Full for database [%s]", state->database.c_str());
  return StartBackup(agent, state, object);
}

// Whatever this has built when it fails stays in the state, and OpenObject frees it. For a restore
// it stops short of the statement, since the tags that shape it are read in Restore.
uint32_t OpenDatabase(SQL_AGENT* agent, SQL_OBJECT* state, _tagODSOBJECT* object) {
  uint32_t status = CreateDeviceSet(state);
  if (status != 0) return status;
  char display[kDisplayBytes] = {};
  if (EntConvertToDisplayPath(&object->path, 0, sizeof display, display) == 0) {
    Msg(kTraceSql, "SQL: path [%s]", display);
  }
  std::string instanceName;
  // The path ends with the instance and then the database, so they are the second and the first
  // component from the end.
  if (!Component(object->path, 2, &instanceName) || !Component(object->path, 1, &state->database) ||
      !FindInstance(agent, instanceName.c_str(), false, &state->instance)) {
    Msg(kTraceSql, "SQL: Instance Name [%s] not found", instanceName.c_str());
    return kStatusName;
  }
  status = OpenConnectionSet(state->instance, &state->set);
  if (status != 0) return status;
  // To verify, it is enough that the instance was found and its connections opened; no chunk
  // buffer, statement or thread is needed.
  if (state->mode == ODS_OPEN_VERIFY) return 0;
  // 8 + 131,072 = 131,080 bytes, the largest chunk with its header.
  state->chunk = std::make_unique<uint8_t[]>(SQL_CHUNK_HEADER_BYTES + SQL_CHUNK_MAX);
  // With this option off the server reads "…" as a string and not as a name. A refusal is no error
  // here, since […] works under either setting.
  const SQLRETURN result = Execute(state->set.statement1, "SET QUOTED_IDENTIFIER ON");
  if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceSql, "SQL: Unable to set quoted identifier to ON");
    LogDiagnostics(SQL_HANDLE_STMT, state->set.statement1);
    state->brackets = true;
  }
  SQLCloseCursor(state->set.statement1);
  // The name ends up inside the statement's text, so it must be quoted whole: a"b becomes "a""b",
  // or with brackets a]b becomes [a]]b]. A name that cannot be quoted ends the open before a
  // statement is built.
  status = SqlQuoteName(state->database, state->brackets, &state->quoted);
  if (status != 0) {
    Msg(kTraceCritical, "SQL: Database name of [%s] cannot be quoted whole",
        state->database.c_str());
    return status;
  }
  state->master = state->database == "master";
  if (state->mode == ODS_OPEN_BACKUP) return OpenBackup(agent, state, object);
  state->restore = true;
  state->finalize = (object->objectFlags & kOptionLeaveRestoring) == 0;
  Msg(kTraceSql, state->finalize ? "SQL: SQL_Finalize TRUE" : "SQL: SQL_Finalize FALSE");
  object->value20 = 0;
  return 0;
}

// The next chunk of the device's data into the chunk buffer; 3085 when the device closed.
uint32_t NextChunk(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  for (;;) {
    VDC_Command* command = nullptr;
    HRESULT hr = state->device->GetCommand(kStepMs, &command);
    // The wait runs in steps of a second so that a cancelled task is noticed. The abort makes the
    // server give up the statement, which the close later waits for.
    if (hr == VD_E_TIMEOUT) {
      if (OdsClsCheckTaskCancel(object->task, 1) != 0) {
        state->deviceSet->SignalAbort();
        return kStatusCancelled;
      }
      continue;
    }
    // The usual end of a backup's data. It does not say that the statement succeeded; CloseObject
    // finds that out once the thread has ended.
    if (hr == VD_E_CLOSE) {
      Msg(kTraceSql, "SQL: Device closed. Successfully completed data transfer.");
      return kStatusEndOfObject;
    }
    if (Failed(hr) || command == nullptr) {
      Msg(kTraceCritical, "SQL: Unexpected termination: x%X", static_cast<unsigned>(hr));
      return kStatusTermination;
    }
    uint32_t completion = kCompleteOk;
    uint32_t length = 0;
    switch (command->commandCode) {
      case VDC_Write:
        if (command->size > SQL_CHUNK_MAX) {
          Msg(kTraceCritical, "SQL: Buffer is too small for reading VDI data [%d] < [%d]",
              static_cast<int>(SQL_CHUNK_MAX), static_cast<int>(command->size));
          // The command is answered before the read fails, so the server is not left with it
          // outstanding. Nothing is copied, as the data would overrun the chunk buffer.
          state->device->CompleteCommand(command, kCompleteNotSupported, 0, 0);
          return kStatusTooLarge;
        }
        length = command->size;
        // Copied before CompleteCommand, after which the command's buffer belongs to the server
        // again. The 8 bytes in front are kept for the header, so header and data can be handed on
        // as one piece.
        std::memcpy(state->chunk.get() + SQL_CHUNK_HEADER_BYTES, command->buffer, length);
        break;
      case VDC_ClearError:
        Msg(kTraceSql, "SQL: ClearError Done");
        break;
      case VDC_Flush:
        Msg(kTraceSql, "SQL: Flush Done");
        break;
      default:
        // The server decides what follows a command we do not serve.
        Msg(kTraceCritical, "SQL: Command is unknown: %d", static_cast<int>(command->commandCode));
        completion = kCompleteNotSupported;
        break;
    }
    hr = state->device->CompleteCommand(command, completion, length, 0);
    if (Failed(hr)) {
      Msg(kTraceCritical, "SQL: Completion Failed: x%X", static_cast<unsigned>(hr));
      return kStatusCompletion;
    }
    // Flush, ClearError, unknown commands and empty writes leave the length 0 and the loop takes
    // the next command; a chunk of length 0 would be refused by SqlReadChunk at the restore. A
    // write of 65,536 bytes leaves 65,544 to hand on.
    if (length != 0) {
      SqlPutChunkHeader(state->chunk.get(), length);
      state->remaining = length + SQL_CHUNK_HEADER_BYTES;
      state->position = 0;
      return 0;
    }
  }
}

// Serves the device's read commands with `length` bytes (none: until it closes); 66 once the
// task was cancelled.
uint32_t Deliver(SQL_OBJECT* state, const _tagODSOBJECT* object, const uint8_t* data,
                 uint32_t length) {
  uint32_t left = length;
  for (;;) {
    VDC_Command* command = nullptr;
    HRESULT hr = state->device->GetCommand(kStepMs, &command);
    if (hr == VD_E_TIMEOUT) {
      // The wait goes in steps, so that a cancelled task ends it.
      if (OdsClsCheckTaskCancel(object->task, 1) != 0) {
        state->deviceSet->SignalAbort();
        return kStatusCancelled;
      }
      continue;
    }
    if (hr == VD_E_CLOSE) {
      // At this point `left` is 0 only in a call made with no data, as CloseRestore does; there
      // the closing is the expected end. With bytes still to deliver it means that the server
      // stopped early.
      if (left == 0) {
        Msg(kTraceSql, "SQL: Device closed. Successfully completed data transfer.");
        return 0;
      }
      Msg(kTraceCritical, "SQL: Unexpected termination with remaining [%d] to write",
          static_cast<int>(left));
      return kStatusTermination;
    }
    if (Failed(hr) || command == nullptr) {
      Msg(kTraceCritical, "SQL: Unexpected termination: x%X", static_cast<unsigned>(hr));
      return kStatusTermination;
    }
    uint32_t completion = kCompleteOk;
    uint32_t moved = 0;
    bool last = false;
    switch (command->commandCode) {
      case VDC_Read:
        Msg(kTraceSql, "SQL: Restore Write [%d] bytes", static_cast<int>(command->size));
        // Reached in the call without data: the server asks for more and is told that there is
        // none. The loop then goes on until the server closes the device.
        if (left == 0) {
          completion = kCompleteEnd;
          break;
        }
        // The server's reads need not match the chunks. 100,000 bytes against reads of 65,536 go
        // as 65,536 and then 34,464, the second copied from offset 100,000 - 34,464 = 65,536.
        moved = left < command->size ? left : command->size;
        std::memcpy(command->buffer, data + (length - left), moved);
        left -= moved;
        last = left == 0;
        break;
      case VDC_ClearError:
        Msg(kTraceSql, "SQL: ClearError Done");
        break;
      case VDC_Flush:
        Msg(kTraceSql, "SQL: Flush Done");
        break;
      default:
        Msg(kTraceCritical, "SQL: Command is unknown: %d", static_cast<int>(command->commandCode));
        // Unlike a backup, a restore ends at a command it does not serve; the command is completed
        // first so that the server has its answer.
        state->device->CompleteCommand(command, kCompleteNotSupported, 0, 0);
        return kStatusTermination;
    }
    hr = state->device->CompleteCommand(command, completion, moved, 0);
    if (Failed(hr)) {
      Msg(kTraceCritical, "SQL: Restore completion Failed: x%X", static_cast<unsigned>(hr));
      return kStatusCompletion;
    }
    // Returns after the completion of the read that took the last byte, without waiting for
    // another command. The next read waits at the server until the next chunk is delivered.
    if (last) return 0;
  }
}

// Fits the object's data stream to SQL_SOURCE. The status passes through unchanged, which is how
// the stream's end reaches Restore by way of SqlReadChunk.
uint32_t ReadStream(void* context, uint32_t length, void* to) {
  return OdsClsWriteGetData(static_cast<_tagODSOBJECT*>(context), length, to);
}

// Reads a tag that must be 0 or 1; a missing pipe tag is 0.
uint32_t FlagTag(_tagODSOBJECT* object, uint32_t tag, bool missingIsZero, bool* value) {
  // `value` is written only when 0 is returned. A missing tag is an error unless the caller allows
  // it, and a word above 1 is refused as a bad record instead of being taken as true.
  uint32_t word = 0;
  const uint32_t status = SvcGetTagDwordEx(object->attributes, tag, &word);
  if (status == kTagMissing && missingIsZero) {
    *value = false;
    return 0;
  }
  if (status != 0) return status;
  if (word > 1) return kStatusBadRecord;
  *value = word == 1;
  return 0;
}

// The restore statement for the object's name, once the database's presence is known.
uint32_t PrepareRestore(SQL_OBJECT* state, bool log) {
  SQLHSTMT statement = state->set.statement1;
  Msg(kTraceSql, "SQL: Executing [%s]", kSelectName);
  // The name is bound to the statement's parameter, so here it goes as it is and not in its quoted
  // form.
  SQLRETURN result = ExecuteWith(statement, kSelectName, state->database);
  if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceCritical, "SQL: Select database name failed [%d]", static_cast<int>(result));
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    return kStatusNoDatabase;
  }
  // One row is enough to know that the database exists. The cursor is closed whatever the fetch
  // gave, so it does not stay open on the connection during the restore.
  result = SQLFetch(statement);
  SQLCloseCursor(statement);
  if (result == SQL_NO_DATA) {
    // A log can only be applied to a database that is already there. A database backup may go on,
    // because its restore creates the database.
    if (log) {
      Msg(kTraceCritical, "SQL: No database found: [%d]", static_cast<int>(result));
      return kStatusNoDatabase;
    }
    Msg(kTraceSql, "SQL: Database [%s] does not exist. Attempting to creating it now ...",
        state->database.c_str());
  } else if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceCritical, "SQL: Select database name failed [%d]", static_cast<int>(result));
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    return kStatusNoDatabase;
  }
  const uint32_t random = NewRandom();
  // Made here and used twice: in the statement, and by OpenPipe or StartDevice, which open what
  // the statement names.
  state->deviceName = state->pipeMode ? SqlPipeName(random) : SqlDeviceName(random);
  const SQL_RESTORE_FORM form{log, state->pipeMode, state->finalize, state->master};
  state->statement = SqlRestoreStatement(form, state->quoted, state->deviceName);
  return 0;
}

uint32_t OpenPipe(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  // The statement goes first because the server makes the pipe when it runs it; until then the
  // open below fails and is repeated.
  uint32_t status = StartThread(state);
  if (status != 0) return status;
  const std::u16string name = Wide(state->deviceName);
  for (;;) {
    // The statement's state is read before the open: a statement accepted just after a failed
    // open has made its pipe since, so only an open that failed after the statement ended is
    // final.
    const bool running = state->status.load() == kRunning;
    state->pipe = CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (state->pipe != INVALID_HANDLE_VALUE) break;
    Msg(kTraceSql, "SQL: Open load pipe failed [%d], retry...", static_cast<int>(GetLastError()));
    if (!running || OdsClsCheckTaskCancel(object->task, 1) != 0) {
      Msg(kTraceCritical, "SQL: Unable to create load pipe [%d]", static_cast<int>(GetLastError()));
      return kStatusPipe;
    }
    // Waits up to a second before the next try, or less when the statement thread signals that the
    // statement was accepted or has ended.
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(state->ended, kStepMs));
  }
  Msg(kTraceSql, "SQL: Open load pipe O.K., return with handle");
  return 0;
}

uint32_t PutData(SQL_OBJECT* state, const _tagODSOBJECT* object, const uint8_t* data,
                 uint32_t length) {
  if (!state->pipeMode) return Deliver(state, object, data, length);
  DWORD written = 0;
  // A write that took fewer bytes than asked counts as a failure, since the server would otherwise
  // miss a part of the stream.
  if (!WriteFile(state->pipe, data, length, &written, nullptr) || written != length) {
    return kStatusWriteFailed;
  }
  return 0;
}

uint32_t Restore(SQL_AGENT* agent, SQL_OBJECT* state, _tagODSOBJECT* object) {
  bool log = false;
  // Backups without the pipe tag are taken as virtual device backups; the method tag, on the other
  // hand, must be present.
  uint32_t status = FlagTag(object, kTagPipe, true, &state->pipeMode);
  if (status == 0) status = FlagTag(object, kTagMethodFamily, false, &log);
  // A differential shares the log's tag but is a database's backup: its level word tells it,
  // and it goes back with the database's forms (a log's would refuse it).
  if (object->value45 == kLevelDifferential + kLevelMark) log = false;
  // Each step runs only if those before it succeeded. The statement text and the device name must
  // be ready before the pipe or the device is started with them.
  if (status == 0) status = PrepareRestore(state, log);
  if (status == 0) status = state->pipeMode ? OpenPipe(state, object) : StartDevice(agent, state);
  if (status != 0) return status;
  const SQL_SOURCE source{ReadStream, object};
  for (;;) {
    uint32_t length = 0;
    // The loop has no good status to end with: the stream's own end arrives here as a nonzero
    // status and is returned as it came, and CloseRestore recognises it.
    status = SqlReadChunk(source, state->chunk.get(), &length);
    if (status != 0) break;
    // The cause of a failed delivery, a cancel among them, is not passed on: it becomes
    // kStatusWriteFailed, and the close then aborts the statement.
    if (PutData(state, object, state->chunk.get(), length) != 0) {
      Msg(kTraceCritical, "SQL: Write failure (%ld)", static_cast<long>(GetLastError()));
      return kStatusWriteFailed;
    }
  }
  if (status == SQL_STATUS_BAD_RECORD) Msg(kTraceCritical, "Failed to validate header on read");
  if (status == SQL_STATUS_CHUNK_TOO_LARGE) {
    Msg(kTraceCritical, "Overflow when reading DBIMG into memory, size of DBIMG above %lu",
        static_cast<unsigned long>(SQL_CHUNK_MAX));
  }
  return status;
}

// A restore's end: the rest of the device served, then the statement's outcome. A restore
// whose data did not come whole is ended at the server, so the database stays restoring.
uint32_t CloseRestore(SQL_OBJECT* state, const _tagODSOBJECT* object) {
  if (!state->written) return 0;
  if (state->writeStatus != 0 && state->writeStatus != kStatusEndOfObject &&
      state->writeStatus != ODS_STATUS_END_OF_OBJECT) {
    // The abort and the closing of the pipe come before the wait, because the statement ends only
    // when its source of data is gone. Waiting first would hold up the close.
    if (state->deviceSet != nullptr) state->deviceSet->SignalAbort();
    if (state->pipe != INVALID_HANDLE_VALUE) CloseHandle(state->pipe);
    state->pipe = INVALID_HANDLE_VALUE;
    WaitForThread(state, object);
    Msg(kTraceCritical, "SQL: Failure on restore results (%ld)",
        static_cast<long>(state->writeStatus));
    return state->writeStatus;
  }
  uint32_t status = 0;
  if (state->pipeMode) {
    if (state->pipe != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(state->pipe, "", 0, &written, nullptr);
      // Closing this end tells the server that the pipe's data is complete, so it must come before
      // the wait for the statement.
      CloseHandle(state->pipe);
      state->pipe = INVALID_HANDLE_VALUE;
    }
  } else if (state->device != nullptr) {
    // With no bytes to give, this answers the server's remaining reads with the end of the data
    // until it closes the device.
    status = Deliver(state, object, nullptr, 0);
  }
  // The wait stands first in the condition on purpose: it runs even when Deliver was already
  // cancelled, so the statement's status is settled before it is read below.
  const bool cancelled =
      WaitFor(state, object, [state] { return state->status.load() != kRunning; }) ||
      status == kStatusCancelled;
  // Success takes both: the device served to its end and the statement accepted.
  if (status == 0 && state->status.load() == kAccepted) return 0;
  if (status == 0) {
    Msg(kTraceCritical, "SQL: Failure on restore results (%ld)",
        static_cast<long>(state->result.load()));
  }
  // A cancel that ended the statement is the task's, not the server's failure.
  return cancelled ? uint32_t{kStatusCancelled} : uint32_t{kStatusRestoreFailed};
}

}  // namespace

// Objects of other classes open without a state, and their reads and writes later end at once
// because Find returns null for them.
uint32_t OpenObject(SQL_AGENT* agent, _tagODSOBJECT* object) {
  if (!IsDatabase(agent, object->classId)) return 0;
  auto* state = new SQL_OBJECT;
  state->mode = object->openMode;
  uint32_t status = SvcAllocateSignalEvent("SQL: Statement ended", &state->ended);
  if (status != 0) {
    // Zero tells FreeState that there is no event to release.
    state->ended = 0;
    FreeState(state, object);
    return status;
  }
  // The state enters the map only when it is completely open, so a failed open can free it without
  // the lock.
  status = OpenDatabase(agent, state, object);
  if (status != 0) {
    FreeState(state, object);
    return status;
  }
  SQL_OBJECT* earlier = nullptr;
  {
    SqlWriteHold hold(agent->lock);
    SQL_OBJECT*& slot = agent->objects[object];
    earlier = slot;
    slot = state;
  }
  // A second open with the same object pointer replaces the first state. The old one is freed
  // after the lock is let go, since FreeState may wait long for its statement and would block the
  // other objects.
  if (earlier != nullptr) FreeState(earlier, object);
  return 0;
}

// The header's uncSize works both ways: on entry the room the caller offers, on return the bytes
// put in. A request for 0 bytes returns without touching the device.
uint32_t ReadObject(SQL_AGENT* agent, _tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (buffer == nullptr) return SQL_STATUS_BAD_ARGUMENT;
  SYSDATA header = PrvGetHeader(buffer);
  SQL_OBJECT* state = Find(agent, object);
  if (state == nullptr || state->mode != ODS_OPEN_BACKUP || state->device == nullptr) {
    // Objects without data end at once, with an empty buffer.
    header.compType = 0;
    header.uncSize = 0;
    PrvSetHeader(buffer, header);
    return kStatusEndOfObject;
  }
  if (header.logStrId != 1) return kStatusLogicalStream;
  const uint32_t requested = header.uncSize;
  header.compType = 0;
  header.uncSize = 0;
  // The buffer takes as many chunks as fit; a failure after some of them waits for the next
  // read, and the end comes with the last data (the data stream hands that on first).
  uint32_t status = state->pending;
  state->pending = 0;
  while (status == 0 && header.uncSize < requested) {
    if (state->remaining == 0) {
      status = NextChunk(state, object);
      if (status != 0) break;
    }
    // Copies the smaller of what is left and what fits. With 100,000 bytes requested and chunks of
    // 65,544, the first goes whole, then 34,456 bytes of the second, whose other 31,088 wait for
    // the next read.
    const uint32_t room = requested - header.uncSize;
    const uint32_t step = state->remaining < room ? state->remaining : room;
    std::memcpy(PrvBufferData(buffer) + header.uncSize, state->chunk.get() + state->position, step);
    state->position += step;
    state->remaining -= step;
    state->total += step;
    header.uncSize += step;
  }
  PrvSetHeader(buffer, header);
  if (status == 0 || status == kStatusEndOfObject) return status;
  // The bytes already in the buffer are good and go out first; the failure is kept in `pending`
  // and reported by the next read before it asks the device for more.
  if (header.uncSize != 0) {
    state->pending = status;
    return 0;
  }
  Msg(kTraceCritical, "SQL: Read failure (%ld)", static_cast<long>(status));
  // A cancel keeps its own status so that the caller can tell it from a failed read.
  return status == kStatusCancelled ? status : uint32_t{kStatusReadFailed};
}

// Runs the whole restore in one call, from the first chunk to the stream's end. The statement's
// own outcome is not known yet; CloseObject reports it.
uint32_t WriteObject(SQL_AGENT* agent, _tagODSOBJECT* object) {
  SQL_OBJECT* state = Find(agent, object);
  if (state == nullptr || !state->restore) return kStatusEndOfObject;
  // Set before Restore runs, so that a failure inside it is still settled by CloseRestore.
  state->written = true;
  state->writeStatus = Restore(agent, state, object);
  return state->writeStatus;
}

uint32_t CloseObject(SQL_AGENT* agent, _tagODSOBJECT* object) {
  Msg(kTraceSql, "SQL: Object close called");
  // Taken out of the map first, so a repeated close finds nothing and returns 0.
  SQL_OBJECT* state = Take(agent, object);
  if (state == nullptr) return 0;
  uint32_t status = 0;
  if (state->mode == ODS_OPEN_BACKUP) {
    Msg(kTraceSql, "SQL: Total backup size low [%d]", static_cast<int>(state->total));
    Msg(kTraceSql, "SQL: Total backup size high [%d]", static_cast<int>(state->total >> 32));
    // A statement that failed after the device closed has not backed the database up.
    if (state->deviceSet != nullptr) state->deviceSet->Close();
    // The statement's status is final only after its thread has ended, so the check for a failure
    // has to follow the wait.
    WaitForThread(state, object);
    if (state->threadStarted && state->status.load() == kFailed) status = kStatusReadFailed;
  } else if (state->restore) {
    status = CloseRestore(state, object);
  }
  FreeState(state, object);
  return status;
}

void CloseAllObjects(SQL_AGENT* agent) {
  std::map<const _tagODSOBJECT*, SQL_OBJECT*> objects;
  {
    // The map is emptied in one step under the lock and the states are freed outside it, since
    // each may have to wait for its statement.
    SqlWriteHold hold(agent->lock);
    objects.swap(agent->objects);
  }
  for (auto& [object, state] : objects) {
    // Aborts before freeing: with a null object the wait in FreeState cannot notice a cancel and
    // so would not send an abort itself.
    if (state->deviceSet != nullptr) state->deviceSet->SignalAbort();
    FreeState(state, nullptr);
  }
}

}  // namespace sql
