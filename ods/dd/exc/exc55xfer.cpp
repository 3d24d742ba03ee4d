// The Exchange 5.5 agent's transfers (exc55_int.h): a database object's open, read, write and
// close over an anonymous pipe, with the backup or restore thread at the pipe's other end.
//
// The thread owns its end of the pipe and closes it when its sequence is over; the data
// stream's side owns the other end. A close therefore closes its own end first, which ends a
// thread still writing (broken pipe) or still reading (end of the stream), and then waits for
// the thread's end, so that no wait depends on the other side's goodwill.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edb.h"
#include "exc55_int.h"
#include "excfile.h"
#include "excmta.h"
#include "excread.h"
#include "excstream.h"
#include "exctarget.h"
#include "sup/bytes.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwait.h"
#include "utlwide.h"
#include "w32sim/edbbcli.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace exc55 {

namespace {

constexpr uint32_t kTransferBytes = 0x20000;  // the pipe's buffer and every transfer unit
constexpr uint32_t kThreadStack = 0x20000;
constexpr uint32_t kOpenVerify = 2;
// Object words of the backup methods (attributes 45 and 44), the mark added to the first, and
// the data format (attribute 20).
constexpr uint32_t kLevelFull = 256;
// The three levels are separate bits, which ChooseMethod combines with kLevelMark: 0x110 for full,
// 0x410 for incremental and 0x210 for differential.
constexpr uint32_t kLevelIncremental = 1024;
constexpr uint32_t kLevelDifferential = 512;
constexpr uint32_t kLevelMark = 0x10;
constexpr uint32_t kVersionFull = 15000;
constexpr uint32_t kVersionPartial = 15001;
constexpr uint32_t kFormatFull = 4;
constexpr uint32_t kFormatLogs = 5;
// The backup level as the job's options hold it (their first word): the catalog's backup
// modes. Bits 0x10 and 0x20 of that word are other options that every job carries.
constexpr uint32_t kJobOptionsBytes = 31;
// These bits are tested in the job's word joined with the object's flags, so either of the two can
// ask for the method.
constexpr uint32_t kJobModeIncremental = 0x400;
constexpr uint32_t kJobModeDifferential = 0x800;
constexpr uint32_t kJobModeLeaveNotRecovered = 0x1000000;
// The restore's settling pauses once a stop or a start was sent.
constexpr uint32_t kStopSettleMs = 5000;
constexpr uint32_t kStartSettleMs = 15000;
constexpr uint32_t kDependentsBytes = 4096;
constexpr char16_t kAttendant[] = u"MSExchangeSA";
constexpr char kMessageModule[] = "edbbcli.dll";
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kDefaultMapped = 59;
// E_FAIL, handed to the client at completion when a step of the restore went wrong, so that it
// does not replay logs onto incomplete files.
constexpr HRESULT kRestoreFailedState = static_cast<HRESULT>(0x80004005);
// These two are bits tested with a mask in a record's type byte, while Location compares the whole
// byte for equality.
constexpr uint8_t kTypeLogDirectory = 0x20;
constexpr uint8_t kTypeDatabaseDirectory = 0x40;
// Exchange's folder, where a restore may take the locations a backup recorded.
constexpr char16_t kSetupKey[] = u"SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr char16_t kServicesValue[] = u"Services";
// Counted in UTF-16 units; the size given to the registry is twice this number of bytes.
constexpr DWORD kFolderUnits = 4096;

// Any class but the information store is taken for the directory. That holds because the agent
// opens transfers for these two classes only. The text is what the backup client selects the
// database by, so it must stay exactly as it is.
const char* Annotation(uint32_t classId) {
  return classId == kClassInfoStore ? "Exchange MDB Database" : "Exchange DS Database";
}

uint32_t ServiceMessage(uint32_t classId) {
  return classId == kClassInfoStore ? kMessageStoreService : kMessageDirectoryService;
}

// The name of this machine, given to the client as its server. A failed query yields an empty
// string, which the callers pass on to the prepare call unchecked.
std::string Computer() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size) == FALSE) return {};
  return std::string(name, strnlen(name, sizeof name));
}

// An object without a task, or options that cannot be read, give 0. None of the mode bits is set
// then, so the job's options ask for neither a log backup nor a restore left unrecovered.
uint32_t JobMode(const _tagODSOBJECT* object) {
  uint8_t options[kJobOptionsBytes] = {};
  if (object->task == nullptr || OdsClsGetJobOptions(object->task, sizeof options, options) != 0)
    return 0;
  return bytes::GetU32(options);
}

// A client list: entries of a type byte and a terminated name up to the empty entry, read
// within the bytes the client gave.
std::vector<EXC5_LOCATION> Entries(const char* list, DWORD bytes) {
  std::vector<EXC5_LOCATION> entries;
  if (list == nullptr || bytes == 0) return entries;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(list);
  const uint8_t* end = at + bytes;
  // A zero type byte is the empty entry that ends the list. The bytes 40 61 00 00 (hex) give one
  // entry of type 0x40 with the path "a".
  while (at < end && *at != 0) {
    // The search starts behind the type byte and covers only the bytes left. A type byte in the
    // last place leaves a length of 0, so nothing is found and the loop ends.
    const void* zero = std::memchr(at + 1, 0, static_cast<size_t>(end - at - 1));
    // An entry whose name has no terminator within the given bytes is dropped, and the entries
    // before it are kept.
    if (zero == nullptr) break;
    EXC5_LOCATION entry;
    entry.type = *at;
    entry.path.assign(reinterpret_cast<const char*>(at + 1),
                      static_cast<const uint8_t*>(zero) - at - 1);
    entries.push_back(std::move(entry));
    at = static_cast<const uint8_t*>(zero) + 1;
  }
  return entries;
}

// The thread's end of the pipe as the backup stream: every write whole.
class PipeSink : public ExcSink {
 public:
  // The handle is borrowed: EndThread closes the pipe's end, not the sink.
  explicit PipeSink(HANDLE pipe) : pipe_(pipe) {}
  EXC_RESULT Write(const uint8_t* from, uint32_t size) override {
    DWORD written = 0;
    // Blocks while the pipe's buffer is full, which holds the backup to the pace of the data
    // stream. Once the data stream's side has closed its end the write fails, and that failure
    // ends the backup thread.
    if (WriteFile(pipe_, from, size, &written, nullptr) == FALSE) {
      // Taken before the trace call, which could change the thread's last error.
      const DWORD error = GetLastError();
      Msg(kTraceCritical, "Edb: Unable to write file (%ld)", static_cast<long>(error));
      // A failed write with no recorded error gets kStatusPipeWrite, so the failure never carries
      // the code 0.
      return ExcClientCode(error == 0 ? uint32_t{kStatusPipeWrite} : error);
    }
    if (written != size) {
      Msg(kTraceCritical, "EX5: Error: write mismatch toWrite [%d], written [%d], error [%d]",
          static_cast<int>(size), static_cast<int>(written), static_cast<int>(GetLastError()));
      return ExcStatus(kStatusPipeWrite);
    }
    return {};
  }

 private:
  HANDLE pipe_;
};

// The thread's end of the pipe as the restore stream: exactly the bytes asked.
class PipeSource : public ExcSource {
 public:
  explicit PipeSource(HANDLE pipe) : pipe_(pipe) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    // A pipe read returns what has arrived, and a record may be split over two of the data
    // stream's buffers. Asked for 100 bytes it may bring 60, and the loop then reads the other 40
    // behind them.
    while (size > 0) {
      DWORD got = 0;
      // A read of 0 bytes counts as the end of the stream; without that test the loop would never
      // finish. Since the caller still needs bytes, an end here is an error, reported as a broken
      // pipe when no other code is set.
      if (ReadFile(pipe_, to, size, &got, nullptr) == FALSE || got == 0) {
        const DWORD error = GetLastError();
        Msg(kTraceCritical, "Edb: Unable to read file (%ld)", static_cast<long>(error));
        return ExcClientCode(error == 0 ? uint32_t{ERROR_BROKEN_PIPE} : error);
      }
      to += got;
      size -= got;
    }
    return {};
  }

 private:
  HANDLE pipe_;
};

// The size is narrowed to 32 bits, which fits the callers: they pass fixed headers, names within
// the name limit and at most kTransferBytes of file data.
EXC_RESULT PutBytes(ExcSink& sink, const void* from, size_t size) {
  return sink.Write(static_cast<const uint8_t*>(from), static_cast<uint32_t>(size));
}

// One file record: its header and name, then its bytes as the client reads them.
EXC_RESULT BackupFile(HBC context, const EXC5_LOCATION& entry, ExcSink& sink) {
  Msg(kTrace, "Backup file %s", entry.path.c_str());
  // Refused before the client opens the file and before any byte goes out, so no partial record is
  // written. The limit includes the terminator, because the record stores it too.
  if (entry.path.size() + 1 > EXC_NAME_MAX_BYTES) {
    Msg(kTraceCritical, "EX5: File name too long to back up [%s]", entry.path.c_str());
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  // Allocated before the client's file is opened, so running out of memory here leaves no file
  // open at the client.
  std::vector<uint8_t> buffer(kTransferBytes);
  uint64_t size = 0;
  const HRESULT opened = HrBackupOpenFileA(context, entry.path.c_str(), kTransferBytes, &size);
  if (opened != 0) {
    Msg(kTraceCritical, "Edb: File open %s failed (%ld)", entry.path.c_str(),
        static_cast<long>(opened));
    return ExcClientCode(static_cast<uint32_t>(opened));
  }
  EXC5_FILE_HEADER header;
  header.size = size;
  header.type = entry.type;
  // Counts the terminator: the name "C:\a.edb" has 8 characters and is recorded as 9 bytes.
  header.nameBytes = static_cast<uint32_t>(entry.path.size() + 1);
  uint8_t encoded[EXC5_FILE_HEADER_BYTES];
  Exc5EncodeFileHeader(header, encoded);
  EXC_RESULT result = PutBytes(sink, encoded, sizeof encoded);
  if (result.Ok()) result = PutBytes(sink, entry.path.c_str(), entry.path.size() + 1);
  uint64_t remaining = size;
  while (result.Ok() && remaining > 0) {
    // A file of 0x50000 bytes is asked for in units of 0x20000, 0x20000 and 0x10000. The client
    // may return less than asked, so the remainder falls by what it really gave.
    const DWORD asked = static_cast<DWORD>(std::min<uint64_t>(remaining, kTransferBytes));
    Msg(kTraceDetail, "Read request %ld bytes", static_cast<long>(asked));
    DWORD read = 0;
    const HRESULT answer = HrBackupRead(context, buffer.data(), asked, &read);
    Msg(kTraceDetail, "    returned %ld bytes", static_cast<long>(read));
    // A read of 0 bytes would repeat the loop forever, and one larger than asked would make the
    // unsigned remainder wrap around.
    if (answer != 0 || read == 0 || read > asked) {
      // The record announced its size: a file that ends early would leave the stream out of
      // step, so an early end fails the backup too.
      Msg(kTraceCritical, "Edb: Unable to read database (%ld)", static_cast<long>(answer));
      // When the client reported success but gave no usable bytes, the end-of-file code stands in,
      // since a code of 0 would not show the failure.
      result = ExcClientCode(answer != 0 ? static_cast<uint32_t>(answer)
                                         : uint32_t{static_cast<uint32_t>(ESE_END_OF_FILE)});
      break;
    }
    result = PutBytes(sink, buffer.data(), read);
    remaining -= read;
  }
  // The client's file is closed after a failure as well, but the close's code counts only when
  // nothing failed before it.
  const HRESULT closed = HrBackupClose(context);
  if (result.Ok() && closed != 0) result = ExcClientCode(static_cast<uint32_t>(closed));
  return result;
}

// Takes the entries in list order and stops at the first failure. The counts in the stream's
// headers come from the same Entries parse, so they agree with the records written here.
EXC_RESULT BackupList(HBC context, const char* list, DWORD bytes, ExcSink& sink) {
  for (const EXC5_LOCATION& entry : Entries(list, bytes)) {
    const EXC_RESULT result = BackupFile(context, entry, sink);
    if (!result.Ok()) return result;
  }
  return {};
}

// Only writes the reason to the trace; the switch to a full backup is made by BackupSequence. Any
// code other than circular logging is described as log backups being disabled, which fits its one
// caller.
void FullFallback(const char* annotation, HRESULT code) {
  Msg(kTrace, "Edb: Database %s can only be backed up in full mode", annotation);
  if (code == EDB_E_CIRCULAR_LOGGING) {
    Msg(kTrace, "Edb: because circular logging is enabled. The backup");
    Msg(kTrace, "Edb: will proceed in full backup mode.");
  } else {
    Msg(kTrace, "Edb: because incremental/differential backup is currently");
    Msg(kTrace, "Edb: disabled. The backup will proceed in full backup mode.");
  }
}

// The backup sequence on the pipe's write end; the prepared flag is set once the client took
// the backup, with the object's words already final for the open's tags.
EXC_RESULT BackupSequence(EXC55_OBJECT* state, ExcSink& sink) {
  const char* annotation = Annotation(state->classId);
  const std::string computer = Computer();
  Msg(kTrace, "Preparing for backup");
  HBC context = nullptr;
  // A local copy, because the client may refuse a log backup. From the prepare on this copy, not
  // the method chosen at the open, decides what is sent and whether logs are truncated.
  uint32_t method = state->method;
  HRESULT prepared = 0;
  uint32_t format = kFormatFull;
  if (method == kMethodFull) {
    Msg(kTrace, "EX5: Prepare FULL");
    prepared = HrBackupPrepareA(computer.c_str(), annotation, 0, EDB_BACKUP_FULL, &context);
  } else {
    Msg(kTrace, "EX5: Prepare LOG");
    format = kFormatLogs;
    prepared = HrBackupPrepareA(computer.c_str(), annotation, 1, EDB_BACKUP_LOGS, &context);
    // Only these two refusals are tried again as a full backup. Any other code, and a failure of
    // the second prepare, ends the sequence below.
    if (prepared == EDB_E_CIRCULAR_LOGGING || prepared == EDB_E_LOG_BACKUPS_DISABLED) {
      FullFallback(annotation, prepared);
      method = kMethodFull;
      format = kFormatFull;
      prepared = HrBackupPrepareA(computer.c_str(), annotation, 0, EDB_BACKUP_FULL, &context);
    }
  }
  // There is no backup context to end yet. `prepared` stays false, so OpenDatabase, woken by the
  // signal in EndThread, reports kStatusThreadFailed.
  if (prepared != 0) {
    Msg(kTraceCritical, "Edb: Unable to prepare database for backup (%ld)",
        static_cast<long>(prepared));
    return ExcClientCode(static_cast<uint32_t>(prepared));
  }
  // A backup that fell back to full is recorded as the full backup it is.
  state->method = method;
  // The object's plain words can be written here without a lock, because the data stream's thread
  // is still waiting in OpenDatabase. They must be final before `prepared` is set.
  state->object->value20 = format;
  if (method == kMethodFull) {
    // After a fallback this replaces what ChooseMethod recorded: an incremental's 0x410 becomes
    // 0x110, and 15001 becomes 15000. For a backup chosen as full the values are the same again.
    state->object->value45 = kLevelFull | kLevelMark;
    state->object->value44 = kVersionFull;
  }
  // Set before the signal, so that a waiter woken by the event finds its condition true.
  state->prepared.store(true);
  SUP_IGNORE_STATUS(SvcSignalEvent(state->event));

  EXC_RESULT result;
  char* databases = nullptr;
  DWORD databaseBytes = 0;
  uint32_t databaseCount = 0;
  // A log backup carries no database files. Its count stays 0 and the log header follows the
  // backup header directly.
  if (method == kMethodFull) {
    Msg(kTrace, "Getting database names");
    const HRESULT named = HrBackupGetDatabaseNamesA(context, &databases, &databaseBytes);
    if (named != 0) result = ExcClientCode(static_cast<uint32_t>(named));
    // Also runs after a failed call: a null or empty list simply counts 0, and `result` keeps the
    // stream from being started.
    databaseCount = static_cast<uint32_t>(Entries(databases, databaseBytes).size());
    Msg(kTrace, "%ld databases to backup", static_cast<long>(databaseCount));
  }
  if (result.Ok()) {
    // The order written from here on is the order RestoreStream and RestoreRecords read: backup
    // header, database records, log header, log records. A change on one side needs the same
    // change on the other.
    EXC5_BACKUP_HEADER header;
    header.fileCount = databaseCount;
    header.classId = state->classId;
    uint8_t encoded[EXC5_BACKUP_HEADER_BYTES];
    Exc5EncodeBackupHeader(header, encoded);
    result = PutBytes(sink, encoded, sizeof encoded);
  }
  if (result.Ok() && method == kMethodFull)
    result = BackupList(context, databases, databaseBytes, sink);
  // The list is the client's memory and goes back through BackupFree, also when sending the files
  // failed.
  if (databases != nullptr) BackupFree(databases);
  if (result.Ok()) {
    Msg(kTrace, "Getting log names");
    char* logs = nullptr;
    DWORD logBytes = 0;
    const HRESULT named = HrBackupGetBackupLogsA(context, &logs, &logBytes);
    if (named != 0) {
      result = ExcClientCode(static_cast<uint32_t>(named));
    } else {
      const uint32_t count = static_cast<uint32_t>(Entries(logs, logBytes).size());
      Msg(kTrace, "%ld logs to backup", static_cast<long>(count));
      uint8_t encoded[EXC5_LOG_HEADER_BYTES];
      // Written even when there are no logs, because RestoreRecords always reads a log header
      // after the databases.
      Exc5EncodeLogHeader(count, encoded);
      result = PutBytes(sink, encoded, sizeof encoded);
      if (result.Ok()) result = BackupList(context, logs, logBytes, sink);
    }
    if (logs != nullptr) BackupFree(logs);
  }
  // Reached only when every log record went into the pipe without error. A differential keeps the
  // logs, so the next differential holds them again; a full backup, a fallback to full included,
  // and an incremental let the client remove them.
  if (result.Ok() && method != kMethodDifferential) {
    Msg(kTrace, "Truncating logs");
    const HRESULT truncated = HrBackupTruncateLogs(context);
    // Only traced: the backup's data is already in the stream, and logs that stay behind do not
    // make it incomplete.
    if (truncated != 0)
      Msg(kTraceCritical, "Edb: Unable to truncate logs (%ld)", static_cast<long>(truncated));
  }
  Msg(kTrace, "Ending backup");
  // Called after a failed step too, so that the client's backup context is ended. Its own error
  // counts only if no earlier one is held.
  const HRESULT ended = HrBackupEnd(context);
  if (result.Ok() && ended != 0) result = ExcClientCode(static_cast<uint32_t>(ended));
  return result;
}

// The services the restore needs stopped: the database's own and its active dependants.
void StopServices(uint32_t classId) {
  const char* name = SvcGetMessagePtr(ServiceMessage(classId));
  const std::u16string service = utl::Wide(name != nullptr ? name : "");
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  const SC_HANDLE handle =
      OpenServiceW(manager, service.c_str(), SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS);
  std::vector<std::u16string> stops;
  bool listed = false;
  if (handle != nullptr) {
    // The entries' name pointers lead into this same buffer, so the names are copied into `stops`
    // before it goes out of scope. The alignment lets the raw bytes be used as an array of the
    // structure.
    alignas(ENUM_SERVICE_STATUSW) uint8_t buffer[kDependentsBytes];
    DWORD needed = 0;
    DWORD count = 0;
    auto* services = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer);
    listed = EnumDependentServicesW(handle, SERVICE_ACTIVE, services, sizeof buffer, &needed,
                                    &count) != FALSE;
    for (DWORD at = 0; listed && at < count; ++at) {
      stops.emplace_back(reinterpret_cast<const char16_t*>(services[at].lpServiceName));
    }
    CloseServiceHandle(handle);
  }
  CloseServiceHandle(manager);
  // Without the list of dependants nothing is stopped at all, and the restore goes on to the
  // client's prepare call.
  if (!listed) return;
  // The database's own service goes last, since a service cannot be stopped while services that
  // depend on it are running.
  stops.push_back(service);
  bool sent = false;
  for (const std::u16string& stop : stops) {
    uint32_t state = 0;
    // The state is asked before the stop is sent, so the settling pause below is made only if a
    // service was not yet stopped. With all of them already stopped the restore loses no 5
    // seconds.
    if (ExcQueryService(u"", stop, &state) == 0 && state != SERVICE_STOPPED) sent = true;
    // A failed stop is traced and the loop goes on with the remaining services; the prepare call
    // that follows shows whether the restore can run.
    const uint32_t status = ExcStopService(u"", stop);
    if (status != 0) {
      Msg(kTraceCritical, "EX5: Stop of service [%s] failed [%d]", utl::Narrow(stop).c_str(),
          static_cast<int>(status));
    }
  }
  if (sent) SUP_IGNORE_STATUS(SvcDelay(kStopSettleMs));
}

// The state is asked first, so the 15 second pause comes only when the attendant was not yet
// running. A failed start is traced and does not end the restore here.
void StartAttendant() {
  uint32_t state = 0;
  const bool sent = ExcQueryService(u"", kAttendant, &state) == 0 && state != SERVICE_RUNNING;
  const uint32_t status = ExcStartService(u"", kAttendant);
  if (status != 0)
    Msg(kTraceCritical, "EX5: Start of service [MSExchangeSA] failed [%d]",
        static_cast<int>(status));
  if (sent) SUP_IGNORE_STATUS(SvcDelay(kStartSettleMs));
}

// What one restore keeps between its file records.
struct RESTORE_RUN {
  // Filled by Locations before the first file record; RestoreFile and Register look up their
  // targets in it by type.
  std::vector<EXC5_LOCATION> locations;
  std::vector<std::pair<std::string, std::string>> map;  // stored name, target
  // The starting values let std::min and std::max take over the first generation counted. If no
  // log is counted they stay 0xFFFFFFFF and 0 and are registered like that.
  uint32_t lowest = 0xFFFFFFFF;
  uint32_t highest = 0;
  // The folder of the logs as the backup recorded it, not the folder they are restored to.
  std::string backupLogPath;
};

// Compares the whole type byte and returns the first match. The pointer leads into run.locations,
// so it holds only as long as that list is left unchanged.
const EXC5_LOCATION* Location(const RESTORE_RUN& run, uint8_t type) {
  for (const EXC5_LOCATION& location : run.locations) {
    if (location.type == type) return &location;
  }
  return nullptr;
}

// Takes both kinds of separator. A path that ends in one gives an empty name, and a path without
// any is returned whole.
std::string BaseName(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A log "EDB<hex>.log" (any case) counts its generation.
void CountLog(RESTORE_RUN& run, const std::string& stored) {
  const std::string base = BaseName(stored);
  // The shortest name that counts is one like "edb0.log" with 8 characters; the current log
  // "edb.log" has 7 and carries no generation.
  if (base.size() < 8) return;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (lower(base.substr(0, 3)) != "edb" || lower(base.substr(base.size() - 4)) != ".log") return;
  // The 7 characters taken off are "edb" in front and ".log" behind: "edb0001F.log" has 12, which
  // leaves the five digits "0001F", generation 31.
  const std::string digits = base.substr(3, base.size() - 7);
  // std::stoul throws on text without digits and would accept signs, blanks and "0x", so the
  // characters are checked first. Eight hex digits are the most that fit 32 bits.
  if (digits.empty() || digits.size() > 8 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return;
  const uint32_t generation = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  // Logs edb00010.log and edb00012.log give lowest 16 and highest 18; their order in the stream
  // does not matter.
  run.lowest = std::min(run.lowest, generation);
  run.highest = std::max(run.highest, generation);
  const size_t slash = stored.find_last_of("\\/");
  // Each counted log overwrites this, so the last one's folder is what gets registered.
  run.backupLogPath = slash == std::string::npos ? std::string() : stored.substr(0, slash);
}

// Reads one record in the order BackupFile wrote it and picks the target by the record's type.
// `log` decides only whether the file's generation is counted.
EXC_RESULT RestoreFile(ExcSource& source, RESTORE_RUN& run, bool log) {
  uint8_t encoded[EXC5_FILE_HEADER_BYTES];
  EXC_RESULT result = source.Read(encoded, sizeof encoded);
  if (!result.Ok()) return result;
  EXC5_FILE_HEADER header;
  if (Exc5DecodeFileHeader(encoded, sizeof encoded, &header) != 0) {
    Msg(kTraceCritical, "EX5: ERROR: not FILE HEADER signature [%d]",
        static_cast<int>(bytes::GetU32(encoded)));
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  std::vector<uint8_t> nameBytes(header.nameBytes);
  result = source.Read(nameBytes.data(), header.nameBytes);
  if (!result.Ok()) return result;
  std::string stored;
  if (Exc5DecodeName(nameBytes.data(), header.nameBytes, &stored) != 0) {
    Msg(kTraceCritical, "EX5: ERROR: file name not terminated in its record");
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  Msg(kTrace, "Edb: Restore file %s", stored.c_str());
  const std::string base = BaseName(stored);
  // The last part of the stored name may be appended to the log folder below, so it must be one
  // plain name that cannot lead out of that folder. It is checked for database records as well.
  if (!ExcIsPlainComponent(utl::Wide(base))) {
    Msg(kTraceCritical, "EX5: ERROR: file name [%s] is no plain name", stored.c_str());
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  std::string target;
  // An exact match of the type gives the complete target file, whatever the stored name was.
  // Otherwise a log goes by its own name into the log folder: with "D:\logs\" the stored
  // "C:\x\edb0001F.log" becomes "D:\logs\edb0001F.log".
  if (const EXC5_LOCATION* exact = Location(run, header.type)) {
    target = exact->path;
  } else if ((header.type & kTypeLogDirectory) != 0 &&
             Location(run, EDB_LOCATION_LOG_PATH) != nullptr) {
    target = Location(run, EDB_LOCATION_LOG_PATH)->path;
    if (target.back() != '\\') target += '\\';
    target += base;
  } else {
    if ((header.type & kTypeDatabaseDirectory) != 0)
      Msg(kTraceCritical, "Edb: Don't support inexact match in datbase directory");
    // A record without a matching location ends the restore; no target is guessed from the path
    // stored in the backup.
    return ExcClientCode(kErrorFileNotFound);
  }
  Msg(kTrace, "EX5: Restore to %s", target.c_str());
  // Register passes these pairs on, so the client can connect each database's old path with its
  // new one. Logs are not listed here; the client gets their folder and range instead.
  if ((header.type & kTypeDatabaseDirectory) != 0) run.map.emplace_back(stored, target);
  // A location may name an administrative share, while the file is written by local path. The test
  // that follows refuses a target that gives no absolute local path.
  const std::u16string local = ExcLocalFolder(utl::Wide(target));
  if (local.empty() || !ExcIsAbsoluteFolder(local)) {
    Msg(kTraceCritical, "EX5: Restore target [%s] is not this machine's", target.c_str());
    return ExcClientCode(kErrorBadPathname);
  }
  Msg(kTrace, "EX5: Creating path [%s]", utl::Narrow(local).c_str());
  const std::u16string folder = local.substr(0, local.find_last_of(u'\\'));
  // A failure is only traced; if the folder really is missing, creating the file in it fails next
  // and gives the error.
  if (const uint32_t error = ExcCreateFolders(folder)) {
    Msg(kTrace, "EX5: Create path failed (%ld) %s", static_cast<long>(error),
        utl::Narrow(folder).c_str());
  }
  Msg(kTrace, "EX5: Creating file");
  result = ExcRestoreFile(source, local, header.size);
  Msg(kTrace, "EX5: Closing file");
  // Counted only once the file was restored, so the registered range names no log that failed.
  if (result.Ok() && log) CountLog(run, stored);
  return result;
}

// This machine's Exchange folder, the setup key's "Services", with a separator at its end; the
// 5.5 server's databases and logs lie beneath it.
bool StoreFolder(std::u16string* folder) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  // One unit longer than the size told to the registry and filled with zeros, so a value stored
  // without its terminator still ends inside the buffer.
  char16_t data[kFolderUnits + 1] = {};
  DWORD size = kFolderUnits * sizeof(char16_t);
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, kServicesValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  // A value too long for the buffer makes the query fail and ends here. An expandable string is
  // accepted, but its variables are not expanded.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  const std::u16string value(data, std::char_traits<char16_t>::length(data));
  // A drive's root would make the whole drive the store's.
  if (!ExcIsAbsoluteFolder(value) || ExcWithSeparator(value).size() <= 3) return false;
  *folder = ExcWithSeparator(value);
  return true;
}

// Folds the letters A to Z only; all other characters must match exactly when paths are compared.
char16_t Folded(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// A recorded location came from the medium: it is used only where this machine's store lies,
// as a local path (an administrative share becomes its drive) of plain components beneath the
// Exchange folder (any case), with no link on the way; the log and checkpoint locations name
// folders (the Exchange folder itself too), the others files.
bool InStore(const std::u16string& store, const EXC5_LOCATION& location) {
  const std::u16string local = ExcLocalFolder(utl::Wide(location.path));
  if (local.empty() || !ExcIsAbsoluteFolder(local)) return false;
  // Separators at the end are dropped so that the Exchange folder is recognized with or without
  // one. The limit of 3 keeps the one in "C:\".
  std::u16string path = local;
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  const bool folder =
      location.type == EDB_LOCATION_LOG_PATH || location.type == EDB_LOCATION_CHECKPOINT_PATH;
  // For the store "C:\exchsrvr\" this is 11. The path "C:\exchsrvr\mdbdata" must match those 11
  // characters, have a separator at index 11, and leaves "mdbdata" as its relative part.
  const size_t top = store.size() - 1;  // the Exchange folder without its separator
  if (path.size() < top) return false;
  for (size_t at = 0; at < top; ++at) {
    if (Folded(path[at]) != Folded(store[at])) return false;
  }
  if (path.size() == top) {
    // Only a folder location may be the Exchange folder itself; a database file must lie beneath
    // it.
    if (!folder) return false;
  } else {
    // Without this test a neighbour such as "C:\exchsrvr2\x" would pass, since its first 11
    // characters match too.
    if (path[top] != u'\\') return false;
    const std::u16string relative = path.substr(top + 1);
    if (!ExcIsPlainRelative(relative) || !ExcNoLinkBeneath(store, relative)) return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A path that is not there yet is accepted, because the restore creates its folders and files.
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // What already exists must be of the expected kind: a folder for the log and checkpoint
  // locations, a file for the others.
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// The restore's location list: the client's, else the stream's block. The block is always
// taken from the stream, so that the records after it stay in step.
EXC_RESULT Locations(HBC context, ExcSource& source, uint32_t blockBytes, RESTORE_RUN& run) {
  Msg(kTrace, "EX5: Get restore locations");
  char* list = nullptr;
  DWORD bytes = 0;
  const HRESULT got = HrRestoreGetDatabaseLocationsA(context, &list, &bytes);
  if (got == 0) run.locations = Entries(list, bytes);
  // Entries has copied the names into strings, so the client's list can go back at once, also
  // after a failed call.
  if (list != nullptr) BackupFree(list);
  if (got != 0) return ExcClientCode(static_cast<uint32_t>(got));
  if (blockBytes == 0) return {};
  std::vector<uint8_t> block(blockBytes);
  const EXC_RESULT read = source.Read(block.data(), blockBytes);
  if (!read.Ok()) return read;
  // The client's own list wins, and the recorded block is then discarded without being parsed. It
  // has been read from the stream by now, so the next read meets the first file record.
  if (!run.locations.empty()) return {};
  std::vector<EXC5_LOCATION> recorded;
  if (Exc5DecodeLocations(block.data(), blockBytes, &recorded) != 0) {
    Msg(kTraceCritical, "EX5: ERROR: location block does not parse");
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  std::u16string store;
  if (!StoreFolder(&store)) {
    Msg(kTraceCritical, "EX5: ERROR: no Exchange folder to hold the recorded locations");
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  // One location outside the store refuses the whole block. The list is handed to the run only
  // after every entry has passed, so no file is restored by a partly checked list.
  for (const EXC5_LOCATION& location : recorded) {
    if (!InStore(store, location)) {
      Msg(kTraceCritical,
          "EX5: ERROR: recorded location [%s] is not a folder of this machine's store",
          location.path.c_str());
      return ExcStatus(EXC5_STATUS_BAD_STREAM);
    }
  }
  run.locations = std::move(recorded);
  return {};
}

EXC_RESULT Register(HBC context, const RESTORE_RUN& run) {
  Msg(kTrace, "EX5: %ld is lowest log", static_cast<long>(run.lowest));
  Msg(kTrace, "EX5: %ld is highest log", static_cast<long>(run.highest));
  Msg(kTrace, "EX5: Registering this restore");
  // The entries point into the strings of run.map and own nothing. The loop binds by reference for
  // that reason, and the run must stay unchanged until the client's call is over.
  std::vector<EDB_RESTORE_MAP> map;
  for (const auto& [stored, target] : run.map) {
    map.push_back({const_cast<char*>(stored.c_str()), const_cast<char*>(target.c_str())});
  }
  const EXC5_LOCATION* checkpoint = Location(run, EDB_LOCATION_CHECKPOINT_PATH);
  const EXC5_LOCATION* logs = Location(run, EDB_LOCATION_LOG_PATH);
  // A location that is missing is passed as null, and so is an empty map, which is the case for a
  // restore of logs alone.
  const HRESULT registered = HrRestoreRegisterA(
      context, checkpoint != nullptr ? checkpoint->path.c_str() : nullptr,
      logs != nullptr ? logs->path.c_str() : nullptr, map.empty() ? nullptr : map.data(),
      static_cast<DWORD>(map.size()), run.backupLogPath.c_str(), run.lowest, run.highest);
  if (registered != 0) {
    Msg(kTraceCritical, "EX5: HrRestoreRegister failed [%d]", static_cast<int>(registered));
    return ExcClientCode(static_cast<uint32_t>(registered));
  }
  return {};
}

// Works through the stream strictly in its written order and stops at the first error, because
// after a failed record the place of the next one is no longer certain.
EXC_RESULT RestoreRecords(HBC context, ExcSource& source, const EXC5_BACKUP_HEADER& header,
                          RESTORE_RUN& run) {
  EXC_RESULT result = Locations(context, source, header.locationBytes, run);
  if (!result.Ok()) return result;
  Msg(kTrace, "EX5: Restoring %ld databases", static_cast<long>(header.fileCount));
  for (uint32_t at = 0; at < header.fileCount; ++at) {
    result = RestoreFile(source, run, false);
    if (!result.Ok()) return result;
  }
  uint8_t encoded[EXC5_LOG_HEADER_BYTES];
  result = source.Read(encoded, sizeof encoded);
  if (!result.Ok()) return result;
  uint32_t logs = 0;
  // The log header's signature also shows that the file records before it were consumed to the
  // byte; a stream out of step is refused here.
  if (Exc5DecodeLogHeader(encoded, sizeof encoded, &logs) != 0) {
    Msg(kTraceCritical, "EX5: ERROR: not LOG HEADER signature [%d]",
        static_cast<int>(bytes::GetU32(encoded)));
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  Msg(kTrace, "EX5: Restoring %ld logs", static_cast<long>(logs));
  for (uint32_t at = 0; at < logs; ++at) {
    result = RestoreFile(source, run, true);
    if (!result.Ok()) return result;
  }
  // Comes last, since the map and the range of logs are complete only when every file has been
  // restored.
  return Register(context, run);
}

}  // namespace

EXC_RESULT RestoreStream(ExcSource& source, uint32_t classId, bool complete) {
  uint8_t encoded[EXC5_BACKUP_HEADER_BYTES];
  EXC_RESULT result = source.Read(encoded, sizeof encoded);
  if (!result.Ok()) {
    Msg(kTraceCritical, "Edb: Unable to read header from backup (%ld)",
        static_cast<long>(result.code));
    return result;
  }
  EXC5_BACKUP_HEADER header;
  // Tested apart from the decoding, so that the trace tells data that is no such backup from a
  // header whose values are out of bounds.
  if (bytes::GetU32(encoded) != EXC_SIG_BACKUP) {
    Msg(kTraceCritical, "EX5: Error: Invalid backup signature");
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  if (Exc5DecodeBackupHeader(encoded, sizeof encoded, &header) != 0) {
    Msg(kTraceCritical, "EX5: Error: backup header out of bounds (%ld files, %ld location bytes)",
        static_cast<long>(bytes::GetU32(encoded + 8)),
        static_cast<long>(bytes::GetU32(encoded + 16)));
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  // The last check that needs only the header. It comes before the services are stopped, so a
  // stream of the wrong database does not interrupt Exchange.
  if (header.classId != classId) {
    Msg(kTraceCritical, "EX5: Error: backup of class [%d] restored into class [%d]",
        static_cast<int>(header.classId), static_cast<int>(classId));
    return ExcStatus(EXC5_STATUS_BAD_STREAM);
  }
  Msg(kTrace, "EX5: Preparing for restore");
  StopServices(classId);
  StartAttendant();
  const std::string computer = Computer();
  HBC context = nullptr;
  const HRESULT prepared = HrRestorePrepareA(computer.c_str(), Annotation(classId), &context);
  // There is no restore context to complete or end yet, so the return comes directly. The services
  // stay as the two calls above left them.
  if (prepared != 0) {
    Msg(kTraceCritical, "EX5: HrRestorePrepare failed [%x]", static_cast<unsigned>(prepared));
    return ExcClientCode(static_cast<uint32_t>(prepared));
  }
  RESTORE_RUN run;
  result = RestoreRecords(context, source, header, run);
  if (result.Ok() && !complete) {
    // Registered but not completed: the database stays unrecovered for the next set's logs.
    Msg(kTrace, "EX5: Restore left not recovered for a later set");
  } else {
    Msg(kTrace, "EX5: Completing restore");
    const HRESULT completed =
        HrRestoreRegisterComplete(context, result.Ok() ? 0 : kRestoreFailedState);
    if (completed != 0) {
      Msg(kTraceCritical, "EX5: HrRestoreRegisterComplete failed [%x]",
          static_cast<unsigned>(completed));
      // An error from the records tells more than the failure of the completion that follows it,
      // so the first one is kept.
      if (result.Ok()) result = ExcClientCode(static_cast<uint32_t>(completed));
    }
  }
  Msg(kTrace, "EX5: Ending restore");
  const HRESULT ended = HrRestoreEnd(context);
  if (result.Ok() && ended != 0) result = ExcClientCode(static_cast<uint32_t>(ended));
  return result;
}

namespace {

// The thread's end: its error, its pipe end closed, the running flag cleared, the event; the
// state is not touched after the signal.
void EndThread(EXC55_OBJECT* state, EXC_RESULT result) {
  // Stored before the pipe's end is closed, because ReadDatabase and WriteDatabase look at the
  // error as soon as they see the broken pipe. The code goes before the kind, since the readers
  // test the kind first and then use the code.
  state->errorCode.store(result.code);
  state->errorKind.store(result.kind);
  CloseHandle(state->threadEnd);
  state->threadEnd = nullptr;
  // Copied out while the state is certain to exist: once `running` is false the waiting side may
  // go on and delete the state.
  const SVC_HANDLE event = state->event;
  state->running.store(false);
  SUP_IGNORE_STATUS(SvcSignalEvent(event));
}

uint32_t BackupThread(uint32_t, SVC_VARIANT* arguments) {
  auto* state = static_cast<EXC55_OBJECT*>(arguments[0].value.pointer);
  Msg(kTrace, "Backup thread has started");
  PipeSink sink(state->threadEnd);
  EXC_RESULT result;
  // Running out of memory must not leave the thread without EndThread, as the other side would
  // then wait for `running` to clear without end. The failure becomes an ordinary status instead.
  try {
    result = BackupSequence(state, sink);
  } catch (const std::bad_alloc&) {
    result = ExcStatus(SVC_NO_MEMORY);
  }
  Msg(kTrace, "Backup thread is terminating");
  EndThread(state, result);
  return 0;
}

// Takes the state from its one argument as the backup thread does. The sequence itself works on an
// ExcSource, so it does not know that its stream is a pipe.
uint32_t RestoreThread(uint32_t, SVC_VARIANT* arguments) {
  auto* state = static_cast<EXC55_OBJECT*>(arguments[0].value.pointer);
  Msg(kTrace, "EX2: Restore thread has started");
  PipeSource source(state->threadEnd);
  EXC_RESULT result;
  try {
    result = RestoreStream(source, state->classId, state->complete);
  } catch (const std::bad_alloc&) {
    result = ExcStatus(SVC_NO_MEMORY);
  }
  Msg(kTrace, "EX2: Restore thread is terminating");
  EndThread(state, result);
  return 0;
}

// Waits on the object's event until `done`, a line every 180 s of the kernel clock.
template <typename Done>
void WaitFor(EXC55_OBJECT* state, const char* what, Done done) {
  // The predicate decides, not the event alone: the same event is signalled when a backup is
  // prepared and when the thread ends, so a wake-up does not tell which of the two happened.
  UtlLongWait(
      state->event, done,
      [what](uint32_t status) {
        // A timeout is the normal result of one round of the wait, so only other statuses are
        // traced.
        if (status != SVC_OK && status != SVC_TIMEOUT) {
          Msg(kTraceCritical, "EX5: Wait for the %s failed [%d]", what, static_cast<int>(status));
        }
      },
      [what](uint64_t seconds) {
        Msg(kTraceCritical, "EX5: Still waiting for the %s after %lu s", what,
            static_cast<unsigned long>(seconds));
      });
}

// Writes a line only if the thread recorded an error. A code from the client is looked up as a
// system error, any other as one of the support library's.
void LogThreadError(const EXC55_OBJECT* state) {
  const uint32_t kind = state->errorKind.load();
  const uint32_t code = state->errorCode.load();
  if (kind == EXC_KIND_OK) return;
  const std::string text = EdbErrorText(
      static_cast<int32_t>(code),
      kind == EXC_KIND_CLIENT ? uint32_t{EDB_ERROR_KIND_SYSTEM} : uint32_t{EDB_ERROR_KIND_SUPPORT},
      kMessageModule);
  Msg(kTraceCritical, "Edb: Error %ld: %s", static_cast<long>(static_cast<int32_t>(code)),
      text.c_str());
}

uint32_t StartThread(EXC55_OBJECT* state) {
  // Set before the thread exists. A short-lived thread may clear the flag before SvcAllocateThread
  // returns, and setting it afterwards would leave it true for good.
  state->running.store(true);
  SVC_VARIANT argument[1]{};
  argument[0].type = SVC_VT_POINTER;
  argument[0].value.pointer = state;
  const uint32_t status =
      SvcAllocateThread(state->backup ? BackupThread : RestoreThread,
                        state->backup ? "EdbBkp" : "EdbRst", kThreadStack, 1, argument);
  if (status == SVC_OK) {
    state->threadStarted = true;
    return SVC_OK;
  }
  // No thread took over its end of the pipe, so both ends are closed here and set to null to keep
  // them from being closed again.
  state->running.store(false);
  CloseHandle(state->threadEnd);
  state->threadEnd = nullptr;
  CloseHandle(state->serviceEnd);
  state->serviceEnd = nullptr;
  return status;
}

void ChooseMethod(_tagODSOBJECT* object, EXC55_OBJECT* state) {
  const MODES modes = Modes();
  // The job's options and the object's own flags are joined, so a bit set in either one counts.
  const uint32_t mode = JobMode(object) | object->objectFlags;
  state->method = kMethodFull;
  // Incremental is tested first. A word with both bits, 0xC00, gives an incremental, and if that
  // mode is disabled the result is a full backup, not a differential.
  if ((mode & kJobModeIncremental) != 0) {
    if (modes.incremental != 0) {
      state->method = kMethodIncremental;
    } else {
      Msg(kTrace, "EX5: Reset Incremental mode to FULL_BACKUP");
    }
  } else if ((mode & kJobModeDifferential) != 0) {
    if (modes.differential != 0) {
      state->method = kMethodDifferential;
    } else {
      Msg(kTrace, "EX5: Reset differential mode to FULL_BACKUP");
    }
  }
  // Records the method asked for; BackupSequence corrects these words if the client then accepts
  // only a full backup.
  switch (state->method) {
    case kMethodIncremental:
      object->value45 = kLevelIncremental;
      object->value44 = kVersionPartial;
      break;
    case kMethodDifferential:
      object->value45 = kLevelDifferential;
      object->value44 = kVersionPartial;
      break;
    default:
      object->value45 = kLevelFull;
      object->value44 = kVersionFull;
      break;
  }
  object->value45 |= kLevelMark;
}

// Only writes trace lines: a path that cannot be converted or has no components leaves its line
// out and does not affect the open.
void LogOpen(_tagODSOBJECT* object) {
  char display[1024] = {};
  if (EntConvertToDisplayPath(&object->path, 0, sizeof display, display) == SVC_OK)
    Msg(kTrace, "EX5: Object open path [%s]", display);
  const _tagDTBCOMP* last = nullptr;
  // The count is tested before 1 is taken from it, so an empty path does not ask for a component
  // at a wrapped index.
  if (object->path.count != 0 &&
      EntGetPathComponentPtr(&object->path, object->path.count - 1, &last) == SVC_OK) {
    // The trace's formatter takes no precision from the arguments: the name goes terminated.
    const std::string name(last->name, strnlen(last->name, sizeof last->name));
    Msg(kTrace, "EX5: Object name [%s]", name.c_str());
  }
}

// Ends the object's transfer: its own pipe end closed, then the thread's end awaited; the
// object's status from the thread's error.
uint32_t Finish(EXC55_OBJECT* state) {
  // Has to come before the wait: closing this end is what releases a thread blocked in a pipe read
  // or write. A verify open has neither pipe nor thread and passes straight through.
  if (state->serviceEnd != nullptr) CloseHandle(state->serviceEnd);
  state->serviceEnd = nullptr;
  if (state->threadStarted) {
    WaitFor(state, state->backup ? "backup thread" : "restore thread",
            [state] { return !state->running.load(); });
    state->threadStarted = false;
  }
  // Read after the wait, when the thread has stored its final result.
  const uint32_t kind = state->errorKind.load();
  if (kind == EXC_KIND_OK) return SVC_OK;
  LogThreadError(state);
  // A client's error is translated into a status of this program, with kDefaultMapped as the
  // fallback passed along; a status passes unchanged, and any other kind becomes
  // kStatusThreadFailed.
  if (kind == EXC_KIND_CLIENT) return UtlMapOsError(state->errorCode.load(), kDefaultMapped);
  if (kind == EXC_KIND_STATUS) return state->errorCode.load();
  return kStatusThreadFailed;
}

// Frees the event and the memory only. The pipe's ends and the thread must already be done with,
// through Finish or the failure path of StartThread.
void FreeObject(EXC55_OBJECT* state) {
  if (state->event != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(state->event));
  delete state;
}

}  // namespace

uint32_t OpenDatabase(_tagODSOBJECT* object, EXC55_OBJECT** made) {
  *made = nullptr;
  LogOpen(object);
  auto* state = new EXC55_OBJECT;
  state->object = object;
  state->classId = object->classId;
  // The read flag is seen from the data stream: reading the object means taking a backup of it,
  // and otherwise it is restored.
  state->backup = object->readFlag != 0;
  if (state->backup) ChooseMethod(object, state);
  if (!state->backup) state->complete = (JobMode(object) & kJobModeLeaveNotRecovered) == 0;
  // No event, pipe or thread is made. Reads of such an object find no data and writes to a
  // restore's are accepted and dropped, while the object's words for a backup have been set
  // already.
  if (object->openMode == kOpenVerify) {
    *made = state;
    return SVC_OK;
  }
  uint32_t status = SvcAllocateSignalEvent("EX5: Transfer", &state->event);
  if (status != SVC_OK) {
    FreeObject(state);
    return status;
  }
  Msg(kTrace, "EX5: Open the write stream for this object ...");
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (CreatePipe(&readEnd, &writeEnd, nullptr, kTransferBytes) == FALSE) {
    Msg(kTraceCritical, "EX5: Unable to create the pipe (%ld)", static_cast<long>(GetLastError()));
    FreeObject(state);
    return kStatusPipeCreate;
  }
  // In a backup the thread writes and the data stream reads; in a restore it is the other way
  // round.
  state->threadEnd = state->backup ? writeEnd : readEnd;
  state->serviceEnd = state->backup ? readEnd : writeEnd;
  status = StartThread(state);
  if (status != SVC_OK) {
    FreeObject(state);
    return status;
  }
  // Only a backup may wait here. The restore thread first needs the header that the data stream
  // writes after this open has returned, so waiting for it would block both sides.
  if (state->backup) {
    WaitFor(state, "backup to be prepared",
            [state] { return state->prepared.load() || !state->running.load(); });
    // The thread ended before the client took the backup. Finish traces its error, and the caller
    // gets kStatusThreadFailed whatever the cause was.
    if (!state->prepared.load()) {
      SUP_IGNORE_STATUS(Finish(state));
      FreeObject(state);
      return kStatusThreadFailed;
    }
  }
  *made = state;
  return SVC_OK;
}

uint32_t ReadDatabase(EXC55_OBJECT* state, _tagSYSIO* buffer) {
  if (buffer == nullptr) return kStatusBadArgument;
  SYSDATA header = PrvGetHeader(buffer);
  if (header.logStrId != 1) return EXC5_STATUS_BAD_STREAM;
  if (state->serviceEnd == nullptr || !state->backup) {
    // The size is set to 0 so that the caller does not take the buffer's old content for data.
    header.uncSize = 0;
    PrvSetHeader(buffer, header);
    return kStatusNoData;
  }
  DWORD got = 0;
  // Waits until the thread has written something or closed its end. The header's size goes in as
  // the room in the buffer and comes back as the bytes received, which may be fewer.
  const BOOL read =
      ReadFile(state->serviceEnd, PrvBufferData(buffer), header.uncSize, &got, nullptr);
  const DWORD error = read == FALSE ? GetLastError() : 0;
  header.uncSize = read != FALSE ? got : 0;
  PrvSetHeader(buffer, header);
  if (read != FALSE && got != 0) {
    state->total += got;
    return SVC_OK;
  }
  // When the writer has closed its end, the read reports a broken pipe, so this is the normal end
  // of a backup as well as the end after a failure.
  if (read != FALSE || error == ERROR_BROKEN_PIPE) {
    // The recorded error tells the two ends apart. It is already in place, because EndThread
    // stores it before it closes the pipe.
    if (state->errorKind.load() == EXC_KIND_OK) return kStatusNoData;
    Msg(kTraceCritical, "Edb: Unable to complete backup (%ld)",
        static_cast<long>(static_cast<int32_t>(state->errorCode.load())));
    return kStatusThreadFailed;
  }
  Msg(kTraceCritical, "Edb: Read failure (%ld)", static_cast<long>(error));
  return kStatusPipeRead;
}

uint32_t WriteDatabase(EXC55_OBJECT* state, _tagSYSIO* buffer) {
  if (buffer == nullptr) return kStatusBadArgument;
  const SYSDATA header = PrvGetHeader(buffer);
  if (header.logStrId != 1) return EXC5_STATUS_BAD_STREAM;
  // A verify open has no pipe and a backup takes no data, so the buffer is dropped with success.
  if (state->serviceEnd == nullptr || state->backup) return SVC_OK;
  DWORD written = 0;
  // Blocks while the pipe is full, which holds the data stream to the pace at which the restore
  // thread writes its files.
  if (WriteFile(state->serviceEnd, PrvBufferData(buffer), header.uncSize, &written, nullptr) !=
          FALSE &&
      written == header.uncSize) {
    return SVC_OK;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) {
    // The thread closed its end without an error, so it has read all it needs and what still comes
    // is dropped. With an error recorded, the job learns of the failed restore here, before the
    // close.
    if (state->errorKind.load() == EXC_KIND_OK) return SVC_OK;
    Msg(kTraceCritical, "Edb: Unable to complete restore (%ld)",
        static_cast<long>(static_cast<int32_t>(state->errorCode.load())));
    return kStatusThreadFailed;
  }
  Msg(kTraceCritical, "Edb: Write failure (%ld)", static_cast<long>(error));
  return kStatusPipeWrite;
}

uint32_t CloseDatabase(_tagODSOBJECT* object, EXC55_OBJECT* state) {
  // Waits for the thread's end, so an error that arises only in the last steps, such as ending the
  // backup or completing the restore, still reaches the close's status.
  const uint32_t status = Finish(state);
  if (state->backup) {
    // The 64-bit total is split into two words: 0x123456789 bytes give 0x23456789 low and 1 high.
    object->counters[0] = static_cast<uint32_t>(state->total);
    object->counters[1] = static_cast<uint32_t>(state->total >> 32);
    Msg(kTrace, "EX5: Total backup size low [%d]", static_cast<int>(object->counters[0]));
    Msg(kTrace, "EX5: Total backup size high [%d]", static_cast<int>(object->counters[1]));
  }
  FreeObject(state);
  return status;
}

// Nobody is left to take the status, so it is dropped; Finish has traced the thread's error by
// then.
void AbandonDatabase(EXC55_OBJECT* state) {
  SUP_IGNORE_STATUS(Finish(state));
  FreeObject(state);
}

}  // namespace exc55
