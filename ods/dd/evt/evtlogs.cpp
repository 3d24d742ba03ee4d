// The event log agent's logs (evt_int.h): their listing and size, the bundle of their exports
// and its restore beside the live files.
#include <cstdio>
#include <cstring>

#include "bndfmt.h"
#include "evt_int.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/registry.h"
#include "w32sim/win32.h"

namespace evt {

// Each event log found under the EventLog registry key travels as one file: an export made by the
// event log service, stored in the bundle under the live file's path. Measure, Backup and Restore
// all take their logs from ListLogs. Backup measures first, then lists, exports and adds the logs,
// and fails when the number written differs from the number measured. Restore does not write over
// a live file directly: it uses .EVT.TMP with a deferred move, or in recovery mode .EVT.NEW,
// staged until the whole bundle has been read.
const char kRestoreTemplate[] = "$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$.EVT.TMP";

namespace {

// Must match the ending of kRestoreTemplate, because Restore appends it to a recorded path to name
// the file it has just written. kStageSuffix and kStageTemplate are tied in the same way.
constexpr char kSideSuffix[] = ".EVT.TMP";
constexpr char kStageSuffix[] = ".EVT.NEW";
constexpr char kStageTemplate[] = "$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$.EVT.NEW";

constexpr char kLogsKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr char kFileValue[] = "File";
constexpr char kTempPrefix[] = "Evt";
constexpr char kTempExtension[] = "EVT.TMP";
constexpr uint32_t kNameBytes = 256;

// The file of one log, expanded; 0, or the status that skips the log.
uint32_t LogFile(const std::string& name, std::string* file) {
  char value[UTL_PATH_BYTES] = "";
  const std::string key = std::string(kLogsKey) + "\\" + name;
  uint32_t status = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, key.c_str(), kFileValue,
                                               sizeof value, value);
  // A value that reads well but is empty becomes UTL_STATUS_NO_PATH, so success always comes with
  // a file name.
  if (status != SVC_OK || value[0] == '\0') {
    Msg(kTrace, "Evt: Get name for eventlog (%lu):%s",
        static_cast<unsigned long>(status != SVC_OK ? status : uint32_t{UTL_STATUS_NO_PATH}),
        name.c_str());
    return status != SVC_OK ? status : uint32_t{UTL_STATUS_NO_PATH};
  }
  char expanded[UTL_PATH_BYTES];
  status = UtlExpandEnvironment(value, sizeof expanded, expanded);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Evt: Error, unable to expand path for listed event log hive: (%lu) %s",
        static_cast<unsigned long>(status), value);
    return status;
  }
  if (UtlPathExists(expanded) == 0) {
    status = UtlMapOsError(GetLastError(), UTL_STATUS_NO_PATH);
    Msg(kTraceCritical, "Evt: Error, unable to find event hive listed by registry: (%lu) %s",
        static_cast<unsigned long>(status), expanded);
    return status;
  }
  *file = expanded;
  return SVC_OK;
}

// One log exported into a temporary file and added under its live path.
uint32_t AddLog(BND_CTX* ctx, const Log& log, uint64_t* offset) {
  const std::u16string file = utl::Wide(log.file);
  // Below version 0x600 the log is opened as a backup log by its path, from 0x600 on through
  // OpenEventLogW. The null server name means this computer. Each exit after a successful open has
  // to close the handle.
  const HANDLE handle = SvcGetOSVersion() < kVista ? OpenBackupEventLogW(nullptr, file.c_str())
                                                   : OpenEventLogW(nullptr, file.c_str());
  if (handle == nullptr) {
    const uint32_t status = UtlMapOsError(GetLastError(), kStatusOpenFailed);
    Msg(kTraceCritical, "Evt: Backup eventlog, open eventlog:%lu path:%s",
        static_cast<unsigned long>(status), log.file.c_str());
    return status;
  }
  char temp[UTL_PATH_BYTES];
  uint32_t status = UtlMakeTempName(nullptr, "", kTempPrefix, kTempExtension, sizeof temp, temp);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Evt: Get temporary name failed, (%lu) '%s'",
        static_cast<unsigned long>(status), log.file.c_str());
    CloseEventLog(handle);
    return status;
  }
  if (!BackupEventLogW(handle, utl::Wide(temp).c_str())) {
    // Saved at once, since a later call may overwrite the thread's last error.
    const uint32_t error = GetLastError();
    status = UtlMapOsError(error, kStatusExportFailed);
    Msg(kTraceCritical, "Evt: Backup eventlog, export eventlog, Error:%lu path:%s",
        static_cast<unsigned long>(error), log.file.c_str());
  }
  if (status == SVC_OK) {
    // The bundle records the live path, while the bytes come from the temporary export.
    status = BndAddFile(ctx, log.file.c_str(), temp, nullptr, offset);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Evt: Copying event log to bundle failed, loc:%lu (%lu) '%s'", 1ul,
          static_cast<unsigned long>(status), log.file.c_str());
    }
  }
  CloseEventLog(handle);
  // Reached after success and failure alike. A failed export may have left no file, hence the
  // check, and a failed deletion does not change the log's status.
  if (UtlPathExists(temp) != 0) SUP_IGNORE_STATUS(UtlDeleteFile(temp, 1));
  return status;
}

}  // namespace

uint32_t ListLogs(std::vector<Log>* logs) {
  logs->clear();
  SVC_HKEY key = nullptr;
  uint32_t status = SvcExtRegOpenKey(kTrace, HKEY_LOCAL_MACHINE, kLogsKey, KEY_READ, &key);
  if (status != SVC_OK) return status;
  for (uint32_t index = 0;; ++index) {
    char name[kNameBytes];
    status = SvcExtRegEnumKey(kTrace, key, index, sizeof name, name);
    // Running out of subkeys is the normal end. Another status stops the listing and is returned,
    // with the logs found so far still in the vector.
    if (status == SVC_NOT_FOUND) {
      status = SVC_OK;
      break;
    }
    if (status != SVC_OK) break;
    Log log{name, ""};
    // A log whose file can't be named or found is left out without failing the listing.
    if (LogFile(log.name, &log.file) == SVC_OK) logs->push_back(log);
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(kTrace, key));
  return status;
}

uint32_t Measure(uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  std::vector<Log> logs;
  uint32_t status = ListLogs(&logs);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Evt: Get size error [locus:x%08X] for eventlog (%lu) '%s'", 1u,
        static_cast<unsigned long>(status), kLogsKey);
    return status;
  }
  for (const Log& log : logs) {
    UTL_ENTRY entry{};
    status = UtlGetEntryInfo(log.file.c_str(), &entry);
    const uint64_t size = entry.size;
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Evt: Get size error [locus:x%08X] for eventlog (%lu) '%s'", 3u,
          static_cast<unsigned long>(status), log.file.c_str());
      // A log whose size can't be read is missing from both sum and count; its status is dropped,
      // as the function ends with SVC_OK.
      continue;
    }
    *bytes += size;
    ++*count;
  }
  if (*count == 0) {
    Msg(kTraceCritical, "Evt: Get size error [locus:x%08X] for eventlog (%lu) '%s'", 4u, 0ul,
        kLogsKey);
  }
  return SVC_OK;
}

uint32_t Backup(BND_CTX* ctx, uint64_t* offset) {
  uint64_t bytes = 0;
  uint32_t expected = 0;
  uint32_t status = Measure(&bytes, &expected);
  std::vector<Log> logs;
  if (status == SVC_OK) status = ListLogs(&logs);
  if (status == SVC_OK) status = PrvWriteBundleCountHeader(ctx, 1, offset);
  if (status == SVC_OK) {
    // The count goes into the bundle before the first file, so it has to come from the
    // measurement. Restore later reads as many files as this header says.
    status = PrvWriteBundleHeader(ctx, kSection, expected, 0, 0, nullptr, nullptr, offset);
  }
  uint32_t written = 0;
  for (const Log& log : logs) {
    if (status != SVC_OK) break;
    status = AddLog(ctx, log, offset);
    if (status == SVC_OK) ++written;
  }
  if (status == SVC_OK && written == 0) status = kStatusNoLog;
  // A log that fails to export ends the loop with its own status, so the counts can differ here
  // only when measuring and listing disagreed. If a log was registered in between, 3 are expected
  // and 4 written. The header already says 3, so the backup can't pass as good.
  if (status == SVC_OK && written != expected) {
    Msg(kTraceCritical, "Evt: Missing event log files, Counts: [Backup]:%lu [Pre-BackupScan]:%lu",
        static_cast<unsigned long>(written), static_cast<unsigned long>(expected));
    status = SST_STATUS_MISSING;
  }
  // Section end and finish run even after an error, and the section end is told the status. Their
  // own failures count only when nothing failed before, so the first error is the one returned.
  const uint32_t ended = BndEndSection(ctx, kSection, status, offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(BND_CTX* ctx, bool drMode, uint64_t* offset, uint32_t* processed,
                 uint32_t* sections) {
  *processed = 0;
  *sections = 0;
  // A restore that waits on a registry replacement would be undone by it: nothing is written.
  if (!drMode && UtlIsHiveReplacePending() != 0) return kStatusHivePending;
  std::vector<Log> logs;
  uint32_t status = ListLogs(&logs);
  SST_PLACE_CHECK places{{}, "Evt", {}};
  // The live paths listed on this machine are what SstCheckRecorded gets to work with, through
  // checkUser, when the bundle's recorded paths are checked.
  for (const Log& log : logs) places.places.push_back({SST_PLACE::kFile, log.file, ""});
  if (status == SVC_OK) status = BndReadBegin(ctx, sections, offset);
  ctx->checkRecorded = SstCheckRecorded;
  ctx->checkUser = &places;
  // In recovery the logs are staged beside their files and go in place together once the whole
  // bundle was read; a failure takes every file this restore wrote away again.
  SST_STAGED_SET set{"Evt", kStageSuffix, ".EVT.OLD", {}, {}};
  for (uint32_t section = 0; status == SVC_OK && section < *sections; ++section) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, offset);
    // The file loop needs a real number to stop at, so an unknown count is refused like a foreign
    // section type.
    if (status == SVC_OK && (type != kSection || count == bnd::kCountUnknown)) {
      status = SST_STATUS_BAD_RECORD;
    }
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      // Cleared for each file, so that a path left from the previous one is not taken for this
      // one; if it stays empty, there is nothing to track.
      places.last.clear();
      status = drMode ? BndRestoreFile(ctx, nullptr, kStageTemplate, BND_RESTORE_OVERWRITE, offset)
                      : BndRestoreFile(ctx, nullptr, kRestoreTemplate,
                                       BND_RESTORE_DEFERRED_MOVE | BND_RESTORE_OVERWRITE, offset);
      if (status != SVC_OK) break;
      ++*processed;
      if (places.last.empty()) continue;
      if (drMode) {
        SstStage(&set, places.last);
      } else {
        // Remembered by its full name, so that a later failure can remove this file together with
        // the others already written.
        set.sides.push_back(places.last + kSideSuffix);
      }
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, offset);
  }
  // places is a local variable, so the context must not keep a pointer to it after the return; no
  // path leaves the function between setting and clearing it.
  ctx->checkRecorded = nullptr;
  ctx->checkUser = nullptr;
  return SstPutStagedSet(&set, status);
}

}  // namespace evt
