// The storage-group restore of the Exchange 2000/2003 agent (ex2xfer.h): the open's finalize
// flag and data format, then LclEseRestoreWork over the object's restore stream: the restore
// environment opened (full set) or reopened (incremental set), each database added and its files
// written, the logs written, the environment saved and, when finalizing, the restore completed
// with the databases attached. A redirected restore writes the files into the storage group's
// configured folder and calls no restore function of the backup client. Every failure closes an
// open restore with abort.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dtb/class.h"
#include "ex2xfer.h"
#include "excfile.h"
#include "excmta.h"
#include "exctarget.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "w32sim/backup.h"
#include "w32sim/ese.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"

namespace ex2 {

namespace {

// OpenForRestore stores this in the object's value20 before it reads the job options or checks the
// format, so the value is set even when the open then fails.
constexpr uint32_t kWordRestoreOpen = 255;  // the object's value of attribute 20 at a restore
constexpr uint32_t kTagDataFormat = 48;
// The one tag-read failure OpenForRestore tolerates; it counts as format 0, while other failures
// end the open.
constexpr uint32_t kStatusTagNotFound = 70;
constexpr uint32_t kJobOptionsBytes = 31;
constexpr uint32_t kJobModeWordAt = 0;  // the job options' mode word, which holds 0x1000000
// Passed as the service annotation to both HrESERestoreOpen and HrESERestoreReopen, so a full set
// and a later incremental set address the same service.
constexpr char16_t kAnnotation[] = u"Microsoft Information Store";

std::string Narrow(const std::u16string& text) {
  return utl::Narrow(text);
}

bool SameNoCaseWide(std::u16string_view a, std::u16string_view b) {
  return SameNoCase(std::u16string(a), std::u16string(b));
}

// The restore in progress: its folder, its context and its first failure.
struct RESTORE_STATE {
  std::u16string logFolder;  // the restore log folder, or the redirect folder; with a separator
  // Null while no client restore is open, which includes the whole of a redirected restore.
  // CompleteAndClose relies on this to know whether there is anything to complete or close.
  HCCX context = nullptr;
  // Set when adding a database fails with kEseDatabaseAttached. It travels beside the result so
  // that RestoreStorageGroup can replace the client's code with kStatusInUse.
  bool databaseInUse = false;
};

// Turns a client HRESULT into a result: 0 gives a successful one with no trace, anything else is
// traced and wrapped as a client code. `line` must hold exactly one conversion, for an unsigned
// value.
EXC_RESULT Client(HRESULT code, const char* line) {
  if (code == 0) return {};
  Msg(kTraceCritical, line, static_cast<unsigned>(code));
  return ExcClientCode(static_cast<uint32_t>(code));
}

// `line` must hold exactly one %s, which receives `name`; a caller with nothing to name passes an
// empty text.
EXC_RESULT Malformed(const char* line, const std::string& name) {
  Msg(kTraceCritical, line, name.c_str());
  return ExcStatus(kStatusMalformed);
}

// Builds the double-terminated list that HrESERestoreAddDatabase reads: the names "a" and "b" give
// a, NUL, b, NUL, NUL. An empty list gives a single NUL.
std::u16string JoinList(const std::vector<std::u16string>& names) {
  std::u16string out;
  for (const std::u16string& name : names) {
    out += name;
    out.push_back(u'\0');
  }
  out.push_back(u'\0');
  return out;
}

// No link on the way to a configured folder: each of its folders that exists is a plain one.
bool NoLinkOnTheWay(const std::u16string& folder) {
  for (size_t at = 3; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != u'\\') continue;
    const DWORD attributes = GetFileAttributesW(folder.substr(0, at).c_str());
    // Prefixes are tested from the root downward, so nothing deeper can exist once one is missing
    // and the walk can stop.
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // made below as plain folders
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return false;
  }
  return true;
}

// Enables the backup and restore privileges in the process token. Returns 0 only when both are
// enabled, else a Windows error or 1; the caller only tests for nonzero.
uint32_t EnablePrivileges() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) == FALSE)
    return GetLastError() == 0 ? 1u : GetLastError();
  LUID restore{};
  LUID backup{};
  uint32_t status = 0;
  if (LookupPrivilegeValueW(nullptr, u"SeRestorePrivilege", &restore) == FALSE ||
      LookupPrivilegeValueW(nullptr, u"SeBackupPrivilege", &backup) == FALSE) {
    status = 1;
  }
  for (const LUID* privilege : {&backup, &restore}) {
    if (status != 0) break;
    TOKEN_PRIVILEGES state{};
    state.PrivilegeCount = 1;
    state.Privileges[0].Luid = *privilege;
    state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges also returns TRUE when the token does not hold the privilege and
    // reports that through GetLastError alone, so both must be checked.
    if (AdjustTokenPrivileges(token, FALSE, &state, sizeof state, nullptr, nullptr) == FALSE ||
        GetLastError() != 0)
      status = 1;
  }
  (void)CloseHandle(token);
  return status;
}

// The restore of one file record: into `target` through the client when it takes the file,
// else written here; a directory entry makes its folder beneath the restore's folder.
EXC_RESULT RestoreOneFile(ExcSource& source, const RESTORE_JOB& job, RESTORE_STATE& state,
                          const std::u16string& expected, std::u16string target) {
  // The stream gives a file header followed by header.size bytes of data. A successful return must
  // have consumed exactly that much, because the next record is read from where this one stops.
  EXC_FILE_HEADER header;
  std::string name8;
  EXC_RESULT result = ExcReadFileHeader8(source, &header, &name8);
  if (!result.Ok()) return result;
  const std::u16string name = utl::Wide(name8);
  if (header.directory != 0) {
    // Only a folder beneath the restore's own folder is made; a directory entry has no data.
    if (!ExcIsBeneath(state.logFolder, name))
      return Malformed("EX2: Exchange data stream contained file %s out of order.", name8);
    // A folder that cannot be made does not fail the restore here; the status is dropped and the
    // stream goes on with the next record.
    SUP_IGNORE_STATUS(ExcCreateFolders(name));
    return {};
  }
  const std::u16string_view fileName = ExcFileNameOf(name);
  // The record must carry the file the caller expects next, compared by last component and without
  // case: D:\mdb\priv1.edb expected matches PRIV1.EDB from the stream. A mismatch means stream and
  // header lists are out of step, and going on would put data into the wrong file.
  if (!ExcIsPlainComponent(fileName) || !SameNoCaseWide(fileName, ExcFileNameOf(expected)))
    return Malformed("EX2: Exchange data stream contained file %s out of order.", name8);
  // Only the last component of the stream's name is used, so a redirected file lands directly in
  // the configured folder whatever path it was backed up from.
  if (job.redirect) target = state.logFolder + std::u16string(fileName);
  Msg(kTrace, "EX2: Restoring exchange file %s", Narrow(target).c_str());
  Msg(kTrace, "EX2: TargetName [%s]", Narrow(target).c_str());
  Msg(kTrace, "EX2: FileName from tape [%s]", name8.c_str());
  // The client chose this target by position in its list. The name check confirms that the
  // position belongs to this file; for logs it holds by construction, as RestoreLogs builds the
  // target from the same name.
  if (!job.redirect && !SameNoCaseWide(ExcFileNameOf(target), fileName))
    return Malformed("EX2: Exchange data stream contained file %s out of order.", name8);
  HANDLE file = nullptr;
  // Starting with this answer sends a redirected restore, which must not call the client, down the
  // same path as a client that leaves the writing to its caller.
  HRESULT opened = ESE_E_WRITE_BY_CALLER;
  if (!job.redirect) opened = HrESERestoreOpenFile(state.context, target.c_str(), 1, &file);
  if (opened == ESE_E_WRITE_BY_CALLER) return ExcRestoreFile(source, target, header.size);
  // Any other answer than the two the client gives fails the file with its code.
  if (opened != 0) return Client(opened, "EX2: Unable to open file through the client [%x]");
  Msg(kTrace, "EX2: Total file size to restore [%d]", static_cast<int>(header.size));
  // Sized to the smaller of the file and one transfer, so a small file takes a small buffer. A
  // file of size 0 gets an empty one, skips the loop, and is still opened and closed through the
  // client.
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::min<uint64_t>(header.size, EXC_TRANSFER_BYTES)));
  uint64_t remaining = header.size;
  while (result.Ok() && remaining > 0) {
    // The minimum is taken in 64 bits before narrowing, so a file over 4 GB is not cut. A file of
    // two and a half transfers takes three steps, the last one half a transfer long.
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(remaining, EXC_TRANSFER_BYTES));
    result = source.Read(buffer.data(), step);
    if (!result.Ok()) {
      Msg(kTraceCritical, "EX2: Unable to read file (%ld)", static_cast<long>(result.code));
      break;
    }
    Msg(kTraceDetail, "EX2: Writing %ld bytes to file", static_cast<long>(step));
    DWORD written = 0;
    const HRESULT wrote = HrESERestoreWriteFile(state.context, file, buffer.data(), step, &written);
    if (wrote != 0) {
      Msg(kTraceCritical, "EX2: Unable to write file (%ld)", static_cast<long>(wrote));
      result = ExcClientCode(static_cast<uint32_t>(wrote));
    } else if (written != step) {
      // The client reported success but took fewer bytes. The rest is not retried; the file fails
      // with a status of its own instead of a client code.
      Msg(kTraceCritical, "EX2: Requested %d bytes written and only wrote %d bytes.",
          static_cast<int>(step), static_cast<int>(written));
      result = ExcStatus(EXC_STATUS_SHORT_WRITE);
    }
    remaining -= step;
  }
  // Reached after read and write failures too, so a file the client opened is closed on each path.
  // The close's code counts only when nothing failed before it.
  const HRESULT closed = HrESERestoreCloseFile(state.context, file);
  if (result.Ok() && closed != 0) result = ExcClientCode(static_cast<uint32_t>(closed));
  return result;
}

EXC_RESULT OpenRestore(const RESTORE_JOB& job, const EXC_COUNT_HEADER& count,
                       const EXC_BACKUP_HEADER& first, RESTORE_STATE& state) {
  // The kind of the first backup header decides for the whole set. With a count of 0 there is no
  // header to judge by, and the set is opened as a full one.
  const bool incremental = count.count > 0 && first.kind == EXC_KIND_LOGS;
  Msg(kTrace, incremental ? "EX2: Restoring from Incremental backup set ..."
                          : "EX2: Restoring from Full backup set ...");
  char mapped[SVC_PATH_BYTES] = {};
  WCHAR root[SVC_PATH_BYTES] = {};
  uint32_t status = SvcGetPathMap(PATH_MAP_TEMP, sizeof mapped, mapped);
  // The path map gives a path in its own form, which has to become a Windows path before the
  // client can use it. A failed conversion is reported as not found.
  if (status == SVC_OK && W32SimWindowsPathOf(mapped, root, SVC_PATH_BYTES) != 0)
    status = kStatusNotFound;
  if (status != SVC_OK) return ExcStatus(status);
  Msg(kTrace, "EX2: Ese_RestorePath [%s]", Narrow(root).c_str());
  // The restore folder is the mapped temporary root plus the storage group's name: a root of
  // D:\tmp and a group SG1 give D:\tmp\SG1\. RestoreStorageGroup has already made sure that the
  // name is a single plain component.
  state.logFolder = ExcWithSeparator(root) + job.storageGroup + u"\\";
  Msg(kTrace, "EX2: restore Dir [%s]", Narrow(state.logFolder).c_str());
  // The storage group's folder beneath the temporary root is the restore's own, never a link.
  if (!ExcNoLinkBeneath(ExcWithSeparator(root), job.storageGroup)) {
    Msg(kTraceCritical, "EX2: Create Directory failed [%d]", static_cast<int>(kStatusMalformed));
    return ExcStatus(kStatusMalformed);
  }
  // Checked before the first client call, so a stopped information store gives its own code and no
  // context is opened.
  if (!InfoStoreRunning()) return ExcClientCode(kEseStoreNotActive);
  HRESULT code = 0;
  if (!incremental) {
    // A failure to make the folder is only traced. HrESERestoreOpen comes next with the same
    // folder, and its code decides.
    if (const uint32_t made = ExcCreateFolders(state.logFolder))
      Msg(kTrace, "EX2: Create Directory failed [%d]", static_cast<int>(made));
    Msg(kTrace, "EX2: RestoreOpen name [%s]", Narrow(job.storageGroup).c_str());
    Msg(kTrace, "EX2: logPath [%s]", Narrow(state.logFolder).c_str());
    code = HrESERestoreOpen(job.server.c_str(), kAnnotation, job.storageGroup.c_str(),
                            state.logFolder.c_str(), &state.context);
  } else {
    Msg(kTrace, "EX2: logPath [%s]", Narrow(state.logFolder).c_str());
    // The reopen gets no storage-group name: it finds the earlier restore through the environment
    // saved in the log folder. An incremental set therefore needs the same folder as the full set
    // before it.
    code = HrESERestoreReopen(job.server.c_str(), kAnnotation, state.logFolder.c_str(),
                              &state.context);
  }
  // Clears whatever a failed call may have left, so that CompleteAndClose does not close a restore
  // that was never opened.
  if (code != 0) state.context = nullptr;
  return Client(code, "EX2: HrESERestoreReopen failed [%x]");
}

EXC_RESULT PrepareRedirect(const RESTORE_JOB& job, RESTORE_STATE& state) {
  // The folder an administrator configured: absolute on this machine (an administrative share
  // as its drive), plain, no link leading out.
  const std::u16string folder = ExcLocalFolder(job.redirectFolder);
  if (!ExcIsAbsoluteFolder(folder) || !NoLinkOnTheWay(folder)) {
    Msg(kTraceCritical, "EX2: Create Directory failed [%d]", static_cast<int>(kStatusBadArgument));
    return ExcStatus(kStatusBadArgument);
  }
  // From here on RestoreOneFile and RestoreLogs use the configured folder as the log folder, so
  // database files and logs end up side by side in it.
  state.logFolder = folder;
  if (const uint32_t made = ExcCreateFolders(state.logFolder)) {
    Msg(kTrace, "EX2: Create Directory failed [%d]", static_cast<int>(made));
    return ExcStatus(made);
  }
  return {};
}

// Every "*.log" in the folder of the database's first destination, before its files come.
void RemoveOldLogs(const std::u16string& storageGroup, const std::u16string& firstDestination) {
  const std::u16string_view name = ExcFileNameOf(firstDestination);
  // Cuts the file name off and keeps the separator: D:\mdb\priv1.edb has 16 characters, the name
  // 9, and the first 7 give D:\mdb\.
  const std::u16string folder = firstDestination.substr(0, firstDestination.size() - name.size());
  Msg(kTrace, "EX2: Detecting transaction logs for Storage Group [%s] under [%s]",
      Narrow(storageGroup).c_str(), Narrow(folder).c_str());
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder + u"*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder without logs is the ordinary case and stays untraced. Other search errors are
    // traced, but the restore goes on either way.
    if (error != ERROR_FILE_NOT_FOUND)
      Msg(kTrace, "EX2: Check for Storage Group [%s] path returned error [%lu]",
          Narrow(storageGroup).c_str(), static_cast<unsigned long>(error));
    return;
  }
  Msg(kTrace, "EX2: Attempting to delete old transaction logs in [%s]", Narrow(folder).c_str());
  do {
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::u16string path = folder + found.cFileName;
    if (DeleteFileW(path.c_str()) != FALSE) {
      Msg(kTrace, "EX2: Deleted file [%s]", Narrow(path).c_str());
    } else {
      Msg(kTrace, "EX2: Delete file [%s], failed with [%lu]", Narrow(path).c_str(),
          static_cast<unsigned long>(GetLastError()));
    }
  } while (FindNextFileW(search, &found) != FALSE);
  (void)FindClose(search);
}

// Handles one backup header and the file records after it. `index` counts from 1, and `header`
// must be the one just read from the stream, since its file list sets how many records are taken.
EXC_RESULT RestoreDatabase(ExcSource& source, const RESTORE_JOB& job, RESTORE_STATE& state,
                           const EXC_BACKUP_HEADER& header, uint32_t index, uint32_t count) {
  // A log record brings no database files. Outside a redirect the environment is fetched only to
  // prove that the opened restore can supply it, and is freed at once.
  if (header.kind == EXC_KIND_LOGS) {
    if (job.redirect) return {};
    ESE_RESTORE_ENVIRONMENT* environment = nullptr;
    const HRESULT code = HrESERestoreGetEnvironment(state.context, &environment);
    if (environment != nullptr) ESERestoreFreeEnvironment(environment);
    return Client(code, "EX2: HrESERestoreGetEnvironment failed [%x]");
  }
  Msg(kTrace, "EX2: Preparing to restore database [%d] of [%d]", static_cast<int>(index),
      static_cast<int>(count));
  std::vector<std::u16string> destinations;
  if (!job.redirect) {
    Msg(kTrace, "EX2: RestoreAddDB name [%s]->[%s]", Narrow(header.storageGroup).c_str(),
        Narrow(header.displayName).c_str());
    Msg(kTrace, "EX2: RestoreAddDB Streams [%s]",
        header.files.empty() ? "" : Narrow(header.files[0]).c_str());
    Msg(kTrace, "EX2: GUID for Mailbox Database [%s] is [%s]", Narrow(header.displayName).c_str(),
        Narrow(header.guidText).c_str());
    GUID guid{};
    uint8_t bytes[16] = {};
    if (ExcGuidFromText(header.guidText, bytes) != 0)
      return Malformed("EX2: Header signature does not match%s", "");
    static_assert(sizeof guid == sizeof bytes);
    // Copies the 16 bytes parsed from the header's text into the GUID structure; the assertion
    // above keeps the two sizes equal.
    std::memcpy(&guid, bytes, sizeof bytes);
    const std::u16string sources = JoinList(header.files);
    WCHAR* listed = nullptr;
    Msg(kTrace, "EX2: Calling HrESERestoreAddDatabase");
    const HRESULT added = HrESERestoreAddDatabase(state.context, header.displayName.c_str(), &guid,
                                                  sources.c_str(), &listed);
    if (added != 0) {
      Msg(kTraceCritical, "EX2: EseRestoreAddDatabase failed [%x]", static_cast<unsigned>(added));
      if (static_cast<uint32_t>(added) == kEseDatabaseAttached) {
        state.databaseInUse = true;
        LogExchangeError(static_cast<uint32_t>(added));
      }
      return ExcClientCode(static_cast<uint32_t>(added));
    }
    // The client allocated the list, so it is copied into `destinations` first and then given back
    // through ESEBackupFree. `listed` must not be used after that.
    destinations = MultiString(listed);
    ESEBackupFree(listed);
    // One destination per file of the header, or the files would land in the wrong places.
    if (destinations.size() != header.files.size())
      return Malformed("EX2: Exchange data stream contained file %s out of order.",
                       Narrow(header.displayName));
    Msg(kTraceCritical, "EX2: EseRestoreAddDatabase OK, destination path [%s]",
        destinations.empty() ? "" : Narrow(destinations[0]).c_str());
    ESE_RESTORE_ENVIRONMENT* environment = nullptr;
    const HRESULT got = HrESERestoreGetEnvironment(state.context, &environment);
    if (environment != nullptr) ESERestoreFreeEnvironment(environment);
    if (got != 0) return Client(got, "EX2: EseGetEnvironment failed [%x]");
    Msg(kTraceCritical, "EX2: EseGetEnvironment OK");
    // Done once, for the first record only and ahead of its files. When that record holds logs
    // instead of a database, the function has already returned and no old log is deleted.
    if (index == 1 && !destinations.empty()) RemoveOldLogs(header.storageGroup, destinations[0]);
  }
  Msg(kTrace, "EX2: [%ld] database files to restore", static_cast<long>(header.files.size()));
  for (size_t at = 0; at < header.files.size(); ++at) {
    // Source and destination are paired by position, which the size check above makes valid. A
    // redirected restore has no destinations and passes an empty target that RestoreOneFile fills
    // in.
    const EXC_RESULT result = RestoreOneFile(source, job, state, header.files[at],
                                             job.redirect ? std::u16string() : destinations[at]);
    if (!result.Ok()) return result;
  }
  return {};
}

EXC_RESULT RestoreLogs(ExcSource& source, const RESTORE_JOB& job, RESTORE_STATE& state) {
  std::vector<std::u16string> names;
  // The list of log names comes first in the stream, then one file record per name in the same
  // order. It must be read after the last database, or the stream position would be wrong.
  EXC_RESULT result = ExcReadLogNames(source, job.format, &names);
  if (!result.Ok()) return result;
  Msg(kTrace, "EX2: Restoring %ld logs", static_cast<long>(names.size()));
  for (const std::u16string& name : names) {
    const std::u16string_view fileName = ExcFileNameOf(name);
    // Checked before the name is joined to the log folder, so that the target stays directly
    // inside it.
    if (!ExcIsPlainComponent(fileName))
      return Malformed("EX2: Exchange data stream contained file %s out of order.", Narrow(name));
    result = RestoreOneFile(source, job, state, name, state.logFolder + std::u16string(fileName));
    if (!result.Ok()) return result;
  }
  return {};
}

// The first failure, else the completion's and the close's.
EXC_RESULT CompleteAndClose(const RESTORE_JOB& job, RESTORE_STATE& state,
                            const std::u16string& targetInstance, EXC_RESULT failure) {
  EXC_RESULT completion;
  // Without the finalize flag the restore is closed but not completed, which leaves the saved
  // environment for a later incremental set to reopen.
  if (failure.Ok() && job.finalize && state.context != nullptr) {
    Msg(kTrace, "EX2: Completing restore");
    Msg(kTrace, "EX2: Calling %s", "HrESERestoreComplete");
    Msg(kTrace, "EX2: checkpointFilePath [%s]", Narrow(state.logFolder).c_str());
    Msg(kTrace, "EX2: logFilePath        [%s]", Narrow(state.logFolder).c_str());
    Msg(kTrace, "EX2: instanceName       [%s]", Narrow(targetInstance).c_str());
    Msg(kTrace, "EX2: flag               [%d]", static_cast<int>(ESE_RESTORE_COMPLETE_ATTACH_DBS));
    const HRESULT code =
        HrESERestoreComplete(state.context, state.logFolder.c_str(), state.logFolder.c_str(),
                             targetInstance.c_str(), ESE_RESTORE_COMPLETE_ATTACH_DBS);
    if (code != 0) {
      Msg(kTraceCritical, "EX2: Unable to complete restore (%ld)", static_cast<long>(code));
      completion = ExcClientCode(static_cast<uint32_t>(code));
    }
  }
  // No context means that the open failed or was never reached, so there is nothing to close and
  // the earlier failure is passed on.
  if (state.context == nullptr) return failure.Ok() ? completion : failure;
  Msg(kTrace, "EX2: Calling %s", "HrESERestoreClose");
  if (!failure.Ok()) {
    // The abort's own status is dropped so that the caller gets the failure that caused it.
    SUP_IGNORE_STATUS(HrESERestoreClose(state.context, ESE_RESTORE_CLOSE_ABORT));
    Msg(kTraceCritical, "EX2: RestoreClose ABORT");
    state.context = nullptr;
    return failure;
  }
  const HRESULT closed = HrESERestoreClose(state.context, 0);
  state.context = nullptr;
  if (closed != 0) {
    Msg(kTraceCritical, "EX2: RestoreClose failed [%d]", static_cast<int>(closed));
    // A failed completion keeps its code; the close's code is reported only when the completion
    // succeeded or was not asked for.
    if (completion.Ok()) completion = ExcClientCode(static_cast<uint32_t>(closed));
  } else {
    Msg(kTrace, "EX2: RestoreClose normally...");
  }
  return completion;
}

}  // namespace

EXC_RESULT RestoreWork(ExcSource& source, const RESTORE_JOB& job, bool* databaseInUse) {
  EXC_COUNT_HEADER count;
  EXC_BACKUP_HEADER header;
  RESTORE_STATE state;
  EXC_RESULT result = ExcReadFirstHeaders(source, job.format, job.installedBuild, &count, &header);
  if (result.Ok() && count.count > 0 && job.format == EXC_FORMAT_V1) {
    // The mapping works on a copy and only its status is used: the old class id must be one that
    // can be mapped. The header keeps the original, which the trace then shows.
    uint32_t classId = header.classId;
    if (const uint32_t mapped = EntMapOldClass(&classId)) {
      Msg(kTraceCritical, "EX2: Error: unexpected object class ID [%x]",
          static_cast<unsigned>(header.classId));
      result = ExcStatus(mapped);
    }
  }
  if (result.Ok()) {
    Msg(kTrace, "EX2: LclEseReadFirstHeaders OK");
    Msg(kTrace, "EX2: Read count header. (V%d, B%d, C%d)", static_cast<int>(count.version),
        static_cast<int>(count.build), static_cast<int>(count.count));
    if (count.count > 0)
      Msg(kTrace, "EX2: Read Exchange backup header. (V%d, CF%d, CD%d)",
          static_cast<int>(header.version), static_cast<int>(header.files.size()),
          static_cast<int>(header.databaseCount));
    if (!job.redirect) {
      // The backup's build is compared with the installed one only when the client will take the
      // data; a redirected restore just writes files and skips the check.
      result = ExcCheckServicePack(count.build, job.installedKnown, job.installedBuild);
      if (result.Ok()) result = OpenRestore(job, count, header, state);
    } else {
      result = PrepareRedirect(job, state);
    }
  }
  // Taken before the loop, which reuses `header` for each later record. The completion thus gets
  // the storage group of the first one, or the object's own when the set has no records.
  const std::u16string targetInstance = count.count > 0 ? header.storageGroup : job.storageGroup;
  // The first header was read together with the count, so only later turns read one: a count of 3
  // reads headers 2 and 3 here. A count of 0 goes straight to the logs.
  for (uint32_t index = 1; result.Ok() && index <= count.count; ++index) {
    if (index > 1) {
      result = ExcReadBackupHeader(source, job.format, &header);
      if (!result.Ok()) break;
      Msg(kTrace, "EX2: Read Exchange backup header. (V%d, CF%d, CD%d)",
          static_cast<int>(header.version), static_cast<int>(header.files.size()),
          static_cast<int>(header.databaseCount));
    }
    result = RestoreDatabase(source, job, state, header, index, count.count);
  }
  if (result.Ok()) result = RestoreLogs(source, job, state);
  if (result.Ok() && !job.redirect) {
    Msg(kTrace, "EX2: Calling %s", "HrESERestoreSaveEnvironment");
    // The environment is saved once databases and logs are written and while the context is still
    // open, so it has to stay ahead of CompleteAndClose.
    const HRESULT saved = HrESERestoreSaveEnvironment(state.context);
    if (saved != 0) {
      Msg(kTraceCritical, "EX2: HrESERestoreSaveEnvironment failed [%d]", static_cast<int>(saved));
      result = ExcClientCode(static_cast<uint32_t>(saved));
    } else {
      Msg(kTrace, "EX2: HrESERestoreSaveEnvironment succeeded");
    }
  }
  // Called after failures as well, because it is what aborts an open context. Returning earlier
  // from this function would leave that restore open in the client.
  if (!job.redirect) result = CompleteAndClose(job, state, targetInstance, result);
  Msg(kTrace, "EX2: Restore ends");
  *databaseInUse = state.databaseInUse;
  return result;
}

uint32_t OpenForRestore(_tagODSOBJECT* object, TRANSFER* transfer) {
  const uint32_t classId = transfer->classId;
  const uint32_t reading = transfer->reading;
  // The reset below clears the whole transfer, so the server name is moved out first and put back
  // together with the class id and the reading flag.
  std::u16string server = std::move(transfer->serverName);
  *transfer = TRANSFER{};
  transfer->classId = classId;
  transfer->reading = reading;
  transfer->serverName = std::move(server);
  object->value20 = kWordRestoreOpen;
  uint8_t options[kJobOptionsBytes] = {};
  uint32_t word = 0;
  if (object->task != nullptr &&
      OdsClsGetJobOptions(object->task, sizeof options, options) == SVC_OK) {
    word = bytes::GetU32(options + kJobModeWordAt);
  }
  // The option is a negative one, so the flag is inverted. Without a task, or when the options
  // cannot be read, the word stays 0 and the restore is finalized.
  transfer->finalize = (word & kOptionDoNotFinalize) == 0 ? 1 : 0;
  Msg(kTrace, transfer->finalize != 0 ? "EX2: Finalize is SET" : "EX2: Finalize is NOT set");
  uint32_t format = 0;
  const uint32_t status = SvcGetTagDwordEx(object->attributes, kTagDataFormat, &format);
  if (status == kStatusTagNotFound)
    format = 0;
  else if (status != SVC_OK)
    return status;
  if (format != EXC_FORMAT_CURRENT && format != EXC_FORMAT_V1) {
    Msg(kTraceCritical, "EX2: Error: the data format version is not supported [%d]",
        static_cast<int>(format));
    return kStatusServicePack;
  }
  transfer->dataFormat = format;
  return SVC_OK;
}

uint32_t RestoreStorageGroup(_tagODSOBJECT* object, TRANSFER* transfer) {
  RESTORE_JOB job;
  uint32_t status = ServerName(&transfer->serverName);
  if (status != SVC_OK) return status;
  job.server = transfer->serverName;
  Msg(kTrace, "EX2: Attempting to acquire rights");
  // Missing rights are only traced; the restore is still tried, and a step that really needs them
  // fails with its own code.
  if (EnablePrivileges() != 0) Msg(kTrace, "EX2: Unable to acquire rights");
  std::string name;
  status = StorageGroupName(object, &name);
  if (status != SVC_OK) return status;
  job.storageGroup = utl::Wide(name);
  // The name becomes a folder beneath the restore's temporary root.
  if (!ExcIsPlainComponent(job.storageGroup)) return kStatusMalformed;
  job.format = transfer->dataFormat;
  job.finalize = transfer->finalize != 0;
  SG_SETTINGS settings;
  // Redirection needs a settings entry, its redirect flag and a folder. If one of them is absent,
  // the restore goes through the client to the original databases.
  if (FindSettings(name, &settings) && settings.redirect != 0 && !settings.redirectDir.empty()) {
    job.redirect = true;
    job.redirectFolder = ExcWithSeparator(utl::Wide(settings.redirectDir));
  }
  transfer->redirect = job.redirect ? 1 : 0;
  uint32_t build = 0;
  // An unknown build does not stop the restore here. It is passed on as 0 with installedKnown
  // false, and ExcCheckServicePack gets both.
  job.installedKnown = ServicePackBuild(&build) == SVC_OK;
  job.installedBuild = job.installedKnown ? build : 0;
  // The reader keeps its current buffer in the transfer, not in itself, so a buffer only partly
  // read outlives this function and is given back by ReleaseHeld.
  StreamReader reader(object, transfer);
  bool inUse = false;
  EXC_RESULT result = RestoreWork(reader, job, &inUse);
  if (inUse) {
    Msg(kTraceCritical,
        "EX2: Mailbox database is in use, please dismount it and re-try the restore operation.");
    result = ExcStatus(kStatusInUse);
  }
  if (result.Ok()) return SVC_OK;
  Msg(kTraceCritical, "EX2: LclEseRestoreWork failed [%d]", static_cast<int>(result.code));
  const uint32_t mapped = MapResult(result);
  Msg(kTraceCritical, "EX2: LclEseRestoreWork failed [%d]", static_cast<int>(mapped));
  return mapped;
}

}  // namespace ex2
