// The Exchange 2000/2003 agent's storage-group backup (ex2_int.h): one storage group's databases,
// logs and patch files read through the Exchange backup client into the object's stream in the
// records of excstream.h, and the logs truncated as the method says.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ex2_int.h"
#include "excread.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/ese.h"
#include "w32sim/file.h"

namespace {

using namespace ex2;

constexpr char16_t kAnnotation[] = u"Microsoft Information Store";
constexpr DWORD kReadHint = 0x80000;
constexpr DWORD kSections = 1;
constexpr uint32_t kBufferBytes = 0x80000;
constexpr uint32_t kValue20Full = 4;
constexpr uint32_t kValue20Logs = 5;
constexpr uint32_t kEndOfFile = 38;

RESULT Write(ExcSink& sink, const uint8_t* bytes, uint32_t size) {
  return sink.Write(bytes, size);
}

bool IsDirectory(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One file of the backup client: its header, its UTF-8 name and its bytes, exactly as many as
// the header gives.
RESULT BackupFile(ExcSink& sink, HCCX context, const std::u16string& path, uint8_t* buffer) {
  const std::string name = Utf8(path);
  Msg(kTrace, "EX2: Backup Exchange file %s", name.c_str());
  const bool directory = IsDirectory(path);
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupOpenFile");
  HANDLE file = nullptr;
  uint64_t size = 0;
  const HRESULT opened =
      HrESEBackupOpenFile(context, path.c_str(), kReadHint, kSections, &file, &size);
  if (opened != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupOpenFile failed [%x]", static_cast<uint32_t>(opened));
    Msg(kTraceCritical, "EX2: File open %s failed (%ld)", name.c_str(),
        static_cast<long>(static_cast<uint32_t>(opened)));
    if (file != nullptr) SUP_IGNORE_STATUS(HrESEBackupCloseFile(context, file));
    return ExcClientCode(static_cast<uint32_t>(opened));
  }
  EXC_FILE_HEADER header;
  header.size = directory ? 0 : size;
  header.directory = directory ? 1 : 0;
  header.nameBytes = static_cast<uint32_t>(name.size() + 1);
  uint8_t encoded[EXC_FILE_HEADER_BYTES] = {};
  ExcEncodeFileHeader(header, encoded);
  RESULT result = Write(sink, encoded, sizeof encoded);
  if (result.Ok()) {
    result = Write(sink, reinterpret_cast<const uint8_t*>(name.c_str()), header.nameBytes);
  }
  uint64_t remaining = header.size;
  while (result.Ok() && remaining > 0) {
    DWORD read = 0;
    const HRESULT got = HrESEBackupReadFile(context, file, buffer, kBufferBytes, &read);
    if (static_cast<uint32_t>(got) == kEndOfFile) {
      Msg(kTrace, "EX2: End of file");
      break;
    }
    if (got != 0) {
      Msg(kTraceCritical, "EX2: Unable to read database (%ld)",
          static_cast<long>(static_cast<uint32_t>(got)));
      result = ExcClientCode(static_cast<uint32_t>(got));
      break;
    }
    if (read == 0) break;
    // The header promised `size` bytes: never more go into the stream.
    const auto taken = static_cast<uint32_t>(std::min<uint64_t>(read, remaining));
    result = Write(sink, buffer, taken);
    remaining -= taken;
  }
  // A file that ended short of its header's size would leave the stream out of step with it.
  if (result.Ok() && remaining != 0) {
    Msg(kTraceCritical, "EX2: File %s ended %lu bytes short of its size %lu", name.c_str(),
        static_cast<unsigned long>(remaining), static_cast<unsigned long>(header.size));
    result = ExcStatus(kStatusMalformed);
  }
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupCloseFile");
  const HRESULT closed = HrESEBackupCloseFile(context, file);
  if (closed != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupCloseFile failed [%x]", static_cast<uint32_t>(closed));
    if (result.Ok()) result = ExcClientCode(static_cast<uint32_t>(closed));
  }
  return result;
}

// Setup of the instance's backup, a forced full one where the client asks for it.
RESULT Setup(HCCX context, uint64_t instanceId, DWORD* type, uint32_t* kind,
             _tagODSOBJECT* object) {
  Msg(kTrace, *type == ESE_BACKUP_FULL ? "EX2: Backup Type [Full]"
                                       : "EX2: Backup Type [Incremental/Differential]");
  HRESULT setup = HrESEBackupSetup(context, instanceId, *type);
  if (setup == 0) {
    Msg(kTrace, "EX2: Backup Setup Successful");
    return {};
  }
  Msg(kTraceCritical, "EX2: HrESEBackupSetup failed [%x]", static_cast<uint32_t>(setup));
  LogExchangeError(static_cast<uint32_t>(setup));
  if (static_cast<uint32_t>(setup) == kEseForceFull) {
    Msg(kTraceCritical, "EX2: Forcing full Exchange database backup.");
    Msg(kTraceCritical, "EX2: Circular logging may be enabled.");
    object->value20 = kValue20Full;
    *kind = EXC_KIND_FULL;
    *type = ESE_BACKUP_FULL;
    setup = HrESEBackupSetup(context, instanceId, *type);
    if (setup == 0) {
      Msg(kTrace, "EX2: Backup Setup Successful");
      return {};
    }
    Msg(kTraceCritical, "EX2: HrESEBackupSetup failed [%x]", static_cast<uint32_t>(setup));
    LogExchangeError(static_cast<uint32_t>(setup));
  } else if (static_cast<uint32_t>(setup) == kEseCircularLogging) {
    Msg(kTraceCritical,
        "EX2: An Incremental or Differential backup cannot be performed when circular logging "
        "is enabled. Either disable circular logging option for the Storage Group or switch the "
        "Backup type to Full. You can also choose to set the Force Mode option to Full on the "
        "Storage Group configuration page in the Backup administrator.");
  }
  return ExcClientCode(static_cast<uint32_t>(setup));
}

RESULT WriteDatabases(ExcSink& sink, HCCX context, _tagODSOBJECT* object,
                      const STORAGE_GROUP& group, uint32_t kind, uint8_t* buffer) {
  uint32_t build = 0;
  SUP_IGNORE_STATUS(ServicePackBuild(&build));
  EXC_COUNT_HEADER count;
  count.build = build;
  count.count = static_cast<uint32_t>(group.databases.size());
  Msg(kTrace, "EX2: Writing count header. (V%d, B%d, C%d)", static_cast<int>(count.version),
      static_cast<int>(count.build), static_cast<int>(count.count));
  uint8_t countBytes[EXC_COUNT_HEADER_BYTES] = {};
  if (const uint32_t encoded = ExcEncodeCountHeader(count, countBytes); encoded != SVC_OK) {
    return ExcStatus(encoded);
  }
  RESULT result = Write(sink, countBytes, sizeof countBytes);
  std::vector<uint8_t> headerBytes(EXC_BACKUP_HEADER_BYTES);
  for (size_t at = 0; result.Ok() && at < group.databases.size(); ++at) {
    const SG_DATABASE& database = group.databases[at];
    EXC_BACKUP_HEADER header;
    header.databaseCount = count.count;
    header.classId = object->classId;
    header.kind = kind;
    header.files = database.streams;
    header.displayName = database.displayName;
    header.storageGroup = group.name;
    header.guidText = ExcGuidText(database.guid);
    Msg(kTrace, "EX2: GUID for Mailbox Database [%s] is [%s]", Utf8(database.displayName).c_str(),
        Utf8(header.guidText).c_str());
    Msg(kTrace, "EX2: Writing Exchange backup header. (V%d, CF%d, CD%d)",
        static_cast<int>(header.version), static_cast<int>(header.files.size()),
        static_cast<int>(header.databaseCount));
    // A header whose list or names do not fit would restore other files than it names.
    if (ExcEncodeBackupHeader(header, EXC_FORMAT_CURRENT, headerBytes.data()) != SVC_OK) {
      Msg(kTraceCritical, "EX2: The paths of database [%s] do not fit the backup header",
          Utf8(database.displayName).c_str());
      return ExcStatus(kStatusBadArgument);
    }
    result = Write(sink, headerBytes.data(), static_cast<uint32_t>(headerBytes.size()));
    if (kind != EXC_KIND_FULL) continue;
    for (size_t file = 0; result.Ok() && file < database.streams.size(); ++file) {
      result = BackupFile(sink, context, database.streams[file], buffer);
    }
  }
  return result;
}

RESULT WriteLogs(ExcSink& sink, HCCX context, uint32_t method, uint8_t* buffer) {
  Msg(kTrace, "EX2: Getting log names");
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupGetLogAndPatchFiles");
  LPWSTR files = nullptr;
  const HRESULT listed = HrESEBackupGetLogAndPatchFiles(context, &files);
  if (listed != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupGetLogAndPatchFiles failed [%x]",
        static_cast<uint32_t>(listed));
    return ExcClientCode(static_cast<uint32_t>(listed));
  }
  const std::vector<std::u16string> names = MultiString(files);
  ESEBackupFree(files);
  const auto count = static_cast<uint32_t>(names.size());
  Msg(kTrace, "EX2: %ld transaction logs to backup", static_cast<long>(count));
  if (count > EXC_LOG_MAX_COUNT) return ExcStatus(kStatusBadArgument);
  std::vector<uint8_t> area(size_t{count} * EXC_LOG_NAME_BYTES);
  Msg(kTrace, "EX2: Copying log file names to header ...");
  uint32_t fitted = 0;
  if (ExcPutNames(names, area.data(), static_cast<uint32_t>(area.size()), &fitted) != SVC_OK) {
    // A shortened list would leave logs out of the backup while the backup looks whole.
    Msg(kTraceCritical,
        "EX2: Destination buffer is not large enough to store the paths of all log files");
    return ExcStatus(kStatusBadArgument);
  }
  Msg(kTrace, "EX2: Successfully copied log file names");
  uint8_t header[EXC_LOG_HEADER_BYTES] = {};
  ExcEncodeLogHeader(EXC_SIG_LOGS, count, header);
  RESULT result = Write(sink, header, sizeof header);
  if (result.Ok() && !area.empty()) {
    result = Write(sink, area.data(), static_cast<uint32_t>(area.size()));
  }
  for (size_t at = 0; result.Ok() && at < names.size(); ++at) {
    result = BackupFile(sink, context, names[at], buffer);
  }
  if (!result.Ok()) return result;
  if (method == kMethodDifferential) {
    Msg(kTrace,
        "EX2: Backup is being run in Differential Mode. Transaction logs will not be truncated.");
    return {};
  }
  Msg(kTrace, "EX2: Truncating logs");
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupTruncateLogs");
  const HRESULT truncated = HrESEBackupTruncateLogs(context);
  if (truncated != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupTruncateLogs failed [%x]",
        static_cast<uint32_t>(truncated));
    Msg(kTraceCritical, "EX2: Unable to truncate logs (%ld)",
        static_cast<long>(static_cast<uint32_t>(truncated)));
    return ExcClientCode(static_cast<uint32_t>(truncated));
  }
  return {};
}

// The end of the client's context: after a failure without the success flag, results ignored.
RESULT EndBackup(HCCX context, bool succeeded) {
  Msg(kTrace, "EX2: Ending backup");
  if (context == nullptr) return {};
  if (!succeeded) {
    SUP_IGNORE_STATUS(HrESEBackupInstanceEnd(context, 0));
    SUP_IGNORE_STATUS(HrESEBackupEnd(context));
    return {};
  }
  RESULT result;
  const HRESULT ended = HrESEBackupInstanceEnd(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
  if (ended != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupInstanceEnd failed [%x]", static_cast<uint32_t>(ended));
    result = ExcStatus(static_cast<uint32_t>(ended));
  }
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupEnd");
  const HRESULT closed = HrESEBackupEnd(context);
  if (closed != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupEnd failed [%x]", static_cast<uint32_t>(closed));
    if (result.Ok()) result = ExcStatus(static_cast<uint32_t>(closed));
  }
  return result;
}

}  // namespace

namespace ex2 {

RESULT LclEseBackupWork(_tagODSOBJECT* object, TRANSFER* transfer, ExcSink& sink) {
  Msg(kTrace, "EX2: Preparing for Exchange backup");
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupPrepare");
  DWORD instanceCount = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  const HRESULT prepared = HrESEBackupPrepare(transfer->serverName.c_str(), kAnnotation,
                                              &instanceCount, &instances, &context);
  if (prepared != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupPrepare failed [%x]", static_cast<uint32_t>(prepared));
    Msg(kTraceCritical, "EX2: Unable to prepare database for backup (%ld)",
        static_cast<long>(static_cast<uint32_t>(prepared)));
    return ExcClientCode(static_cast<uint32_t>(prepared));
  }
  const std::vector<STORAGE_GROUP> groups = CopyInstances(instanceCount, instances);
  ESEBackupFreeInstanceInfo(instanceCount, instances);
  Msg(kTrace, "EX2: Getting database names");
  std::string name;
  RESULT result;
  if (const uint32_t named = StorageGroupName(object, &name); named != SVC_OK) {
    Msg(kTrace, "EX2: Error (%ld) converted to hrError", static_cast<long>(named));
    result = ExcStatus(named);
  }
  size_t index = groups.size();
  for (size_t at = 0; result.Ok() && at < groups.size(); ++at) {
    if (Utf8(groups[at].name) == name) {
      index = at;
      break;
    }
  }
  if (result.Ok() && index == groups.size()) {
    Msg(kTrace, "EX2: Unable to find storage group %s", name.c_str());
    result = ExcStatus(kStatusNotFoundInList);
  }
  if (result.Ok()) {
    Msg(kTrace, "EX2: Name of storage group: %s", name.c_str());
    Msg(kTrace, "EX2: Storage Group index [%d]", static_cast<int>(index));
    const bool logsOnly = transfer->method != kMethodFull;
    DWORD type = logsOnly ? ESE_BACKUP_LOGS : ESE_BACKUP_FULL;
    uint32_t kind = logsOnly ? EXC_KIND_LOGS : EXC_KIND_FULL;
    object->value20 = logsOnly ? kValue20Logs : kValue20Full;
    result = Setup(context, groups[index].instanceId, &type, &kind, object);
    const auto buffer = std::make_unique<uint8_t[]>(kBufferBytes);
    if (result.Ok())
      result = WriteDatabases(sink, context, object, groups[index], kind, buffer.get());
    if (result.Ok()) result = WriteLogs(sink, context, transfer->method, buffer.get());
  }
  const RESULT ended = EndBackup(context, result.Ok());
  return result.Ok() ? ended : result;
}

uint32_t BackupTransfer(_tagODSOBJECT* object, TRANSFER* transfer, ExcSink& sink) {
  Msg(kTrace, "EX2: Backup Process started");
  const uint32_t named = ServerName(&transfer->serverName);
  if (named != SVC_OK) return named;
  const RESULT result = LclEseBackupWork(object, transfer, sink);
  if (result.Ok()) return SVC_OK;
  Msg(kTrace, "EX2: LclEseBackupWork failed [%d]", static_cast<int>(result.code));
  const uint32_t mapped = MapResult(result);
  Msg(kTrace, "EX2: LclEseBackupWork failed [%d]", static_cast<int>(mapped));
  return mapped;
}

}  // namespace ex2
