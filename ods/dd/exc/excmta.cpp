// The message transfer agent's files and service (excmta.h).
#include "excmta.h"

#include <algorithm>
#include <vector>

#include "excfile.h"
#include "exctarget.h"
#include "sup/osdwin.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "w32sim/file.h"
#include "w32sim/service.h"

namespace {

constexpr char kMtaParameters[] = "System\\CurrentControlSet\\Services\\MSExchangeMTA\\Parameters";
constexpr char kDatabaseValue[] = "MTA database path";
constexpr char kRunValue[] = "MTA Run Directory";
constexpr uint32_t kMaxFolderUnits = 260;  // with its separator, terminator aside

bool IsDots(const WCHAR* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

uint64_t SizeOf(const WIN32_FIND_DATAW& found) {
  return uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
}

// A search of `folder` (ending in "\"): each entry but "." and "..", in the search's order.
class Search {
 public:
  explicit Search(const std::u16string& folder) {
    handle_ = FindFirstFileW((folder + u"*").c_str(), &found_);
    error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error_ == 0 && IsDots(found_.cFileName)) Next();
  }
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) (void)FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  // 0 while an entry is there; the first search's error otherwise.
  uint32_t Error() const { return error_ == 0 ? 0u : error_ == ERROR_NO_MORE_FILES ? 0u : error_; }
  bool Done() const { return handle_ == INVALID_HANDLE_VALUE || done_; }
  const WIN32_FIND_DATAW& Entry() const { return found_; }
  void Next() {
    do {
      if (FindNextFileW(handle_, &found_) == FALSE) {
        done_ = true;
        return;
      }
    } while (IsDots(found_.cFileName));
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found_{};
  uint32_t error_ = 0;
  bool done_ = false;
};

uint64_t FolderSize(const std::u16string& folder, uint32_t depth) {
  uint64_t total = 0;
  for (Search search(folder); !search.Done(); search.Next()) {
    const WIN32_FIND_DATAW& entry = search.Entry();
    total += SizeOf(entry);
    // Depth bounds a tree that a link makes endless.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth < 64)
      total += FolderSize(folder + entry.cFileName + u"\\", depth + 1);
  }
  return total;
}

// Appends the entries beneath `top` + `relative` to the list while they fit its characters.
void Collect(const std::u16string& top, const std::u16string& relative, uint32_t depth,
             std::vector<std::u16string>* list, uint32_t* used) {
  for (Search search(top + relative); !search.Done(); search.Next()) {
    const WIN32_FIND_DATAW& entry = search.Entry();
    const std::u16string path = relative + entry.cFileName;
    if (*used + path.size() + 1 > EXC_MTA_LIST_CHARS) return;
    list->push_back(path);
    *used += static_cast<uint32_t>(path.size()) + 1;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth < 64)
      Collect(top, path + u"\\", depth + 1, list, used);
  }
}

// The manager and the service opened with all access, closed at the end of the scope.
class ServiceHandles {
 public:
  ServiceHandles(const std::u16string& server, const std::u16string& service) {
    manager_ =
        OpenSCManagerW(server.empty() ? nullptr : server.c_str(), nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) {
      status_ = EXC_STATUS_MANAGER_NOT_OPENED;
      return;
    }
    service_ = OpenServiceW(manager_, service.c_str(), SERVICE_ALL_ACCESS);
    if (service_ == nullptr) status_ = EXC_STATUS_SERVICE_NOT_OPENED;
  }
  ~ServiceHandles() {
    if (service_ != nullptr) (void)CloseServiceHandle(service_);
    if (manager_ != nullptr) (void)CloseServiceHandle(manager_);
  }
  ServiceHandles(const ServiceHandles&) = delete;
  ServiceHandles& operator=(const ServiceHandles&) = delete;
  uint32_t Status() const { return status_; }
  uint32_t Query(uint32_t* state) const {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service_, &status) == FALSE) return EXC_STATUS_SERVICE_STATUS;
    *state = status.dwCurrentState;
    return 0;
  }
  // Waits on the kernel clock while the service stays in `pending`, at most the bound.
  uint32_t WaitWhile(uint32_t pending) const {
    SUP_IGNORE_STATUS(SvcDelay(EXC_SERVICE_POLL_MS));
    for (uint32_t step = 0; step < EXC_SERVICE_POLL_STEPS; ++step) {
      uint32_t state = 0;
      if (const uint32_t status = Query(&state)) return status;
      if (state != pending) return 0;
      SUP_IGNORE_STATUS(SvcDelay(EXC_SERVICE_POLL_MS));
    }
    return EXC_STATUS_SERVICE_STATUS;
  }
  SC_HANDLE Service() const { return service_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  uint32_t status_ = 0;
};

uint32_t ReadFolder(const char* value, std::u16string* folder) {
  char text[EXC_MTA_PATH_VALUE_BYTES] = {};
  const uint32_t status =
      SvcExtRegFetchValueString(EXC_TRACE_EXCHANGE, static_cast<SVC_HKEY>(HKEY_LOCAL_MACHINE),
                                kMtaParameters, value, sizeof text, text);
  if (status != 0) return status;
  std::u16string read = utl::Wide(text);
  read.push_back(u'\\');
  if (read.size() > kMaxFolderUnits) return EXC_STATUS_BAD_ARGUMENT;
  *folder = std::move(read);
  return 0;
}

// ASCII letters alike in either case: the registry's spelling of a folder may differ from the
// one the backup recorded.
bool SameFolder(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t at = 0; at < a.size(); ++at) {
    char16_t x = a[at];
    char16_t y = b[at];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

EXC_RESULT WriteRecord(ExcSink& sink, const uint8_t* bytes, uint32_t size) {
  return sink.Write(bytes, size);
}

EXC_RESULT BackupEntry(ExcSink& sink, const std::u16string& path) {
  Msg(EXC_TRACE_EXCHANGE, "EX2: Backing up MTA file [%s]", ExcTraceText(path).c_str());
  const uint64_t nameBytes = (uint64_t{path.size()} + 1) * 2;
  if (nameBytes > EXC_NAME_MAX_BYTES) {
    Msg(EXC_TRACE_CRITICAL, "EX2: File open %s failed (%ld)", ExcTraceText(path).c_str(),
        static_cast<long>(EXC_STATUS_BAD_ARGUMENT));
    return ExcStatus(EXC_STATUS_BAD_ARGUMENT);
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    Msg(EXC_TRACE_CRITICAL, "EX2: File open %s failed (%ld)", ExcTraceText(path).c_str(),
        static_cast<long>(error));
    return ExcStatus(error == 0 ? uint32_t{ERROR_FILE_NOT_FOUND} : error);
  }
  EXC_FILE_HEADER header;
  header.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
  header.nameBytes = static_cast<uint32_t>(nameBytes);
  std::vector<uint8_t> name(nameBytes, 0);
  for (size_t at = 0; at < path.size(); ++at) {
    name[2 * at] = static_cast<uint8_t>(path[at]);
    name[2 * at + 1] = static_cast<uint8_t>(path[at] >> 8);
  }
  uint8_t bytes[EXC_FILE_HEADER_BYTES];
  if (header.directory != 0) {
    ExcEncodeFileHeader(header, bytes);
    EXC_RESULT result = WriteRecord(sink, bytes, sizeof bytes);
    return result.Ok() ? WriteRecord(sink, name.data(), header.nameBytes) : result;
  }
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Msg(EXC_TRACE_CRITICAL, "EX2: File open %s failed (%ld)", ExcTraceText(path).c_str(),
        static_cast<long>(error));
    return ExcStatus(error == 0 ? uint32_t{ERROR_FILE_NOT_FOUND} : error);
  }
  EXC_RESULT result;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) == FALSE) result = ExcStatus(GetLastError());
  if (result.Ok()) {
    header.size = static_cast<uint64_t>(size.QuadPart);
    ExcEncodeFileHeader(header, bytes);
    result = WriteRecord(sink, bytes, sizeof bytes);
  }
  if (result.Ok()) result = WriteRecord(sink, name.data(), header.nameBytes);
  // Exactly the size the header gave: a file that ends early fails the backup rather than
  // leaving a stream whose next record starts inside this file's data.
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::min<uint64_t>(header.size, EXC_TRANSFER_BYTES)));
  uint64_t remaining = header.size;
  while (result.Ok() && remaining > 0) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(remaining, EXC_TRANSFER_BYTES));
    DWORD read = 0;
    if (ReadFile(file, buffer.data(), want, &read, nullptr) == FALSE || read == 0) {
      const DWORD error = read == 0 && GetLastError() == 0 ? ERROR_HANDLE_EOF : GetLastError();
      Msg(EXC_TRACE_CRITICAL, "EX2: Unable to read database (%ld)", static_cast<long>(error));
      result = ExcStatus(error == 0 ? uint32_t{ERROR_HANDLE_EOF} : error);
      break;
    }
    result = WriteRecord(sink, buffer.data(), read);
    remaining -= read;
  }
  if (CloseHandle(file) == FALSE && result.Ok()) result = ExcStatus(GetLastError());
  return result;
}

EXC_RESULT BackupList(ExcSink& sink, const std::u16string& folder,
                      const std::vector<std::u16string>& list, uint32_t* done) {
  for (const std::u16string& entry : list) {
    const EXC_RESULT result = BackupEntry(sink, folder + entry);
    if (!result.Ok()) return result;
    ++*done;
  }
  return {};
}

EXC_RESULT MtaMalformed(const std::u16string& name) {
  Msg(EXC_TRACE_CRITICAL, "EX2: MTA data stream contained file %s out of order.",
      ExcTraceText(name).c_str());
  return ExcStatus(EXC_STATUS_BAD_STREAM);
}

EXC_RESULT RestoreEntry(ExcSource& source, const std::u16string& expected,
                        const std::u16string& target) {
  Msg(EXC_TRACE_EXCHANGE, "EX2: Restoring MTA file [%s]", ExcTraceText(expected).c_str());
  EXC_FILE_HEADER header;
  std::u16string name;
  EXC_RESULT result = ExcReadFileHeader16(source, &header, &name);
  if (!result.Ok()) return result;
  if (name != expected) return MtaMalformed(name);
  if (header.directory != 0) return ExcStatus(ExcCreateFolders(target));
  Msg(EXC_TRACE_EXCHANGE, "EX2: Name size [%d], file size [%d]", static_cast<int>(header.nameBytes),
      static_cast<int>(header.size));
  return ExcRestoreFile(source, target, header.size);
}

}  // namespace

uint32_t ExcReadMtaPaths(EXC_MTA_PATHS* paths) {
  EXC_MTA_PATHS read;
  uint32_t status = ReadFolder(kDatabaseValue, &read.database);
  if (status == 0) status = ReadFolder(kRunValue, &read.run);
  if (status == 0) *paths = std::move(read);
  return status;
}

uint64_t ExcMtaSize(const EXC_MTA_PATHS& paths) {
  uint64_t total = 0;
  if (paths.run != paths.database) total += FolderSize(paths.run, 0);
  return total + FolderSize(paths.database, 0);
}

const char* ExcServiceStateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "service is stopped";
    case SERVICE_START_PENDING:
      return "service is start pending";
    case SERVICE_STOP_PENDING:
      return "service is stop pending";
    case SERVICE_RUNNING:
      return "service is running";
    case 5:
      return "service is continue pending";
    case 6:
      return "service is pause pending";
    case 7:
      return "service is paused";
    default:
      return "service state is unknown";
  }
}

uint32_t ExcQueryService(const std::u16string& server, const std::u16string& service,
                         uint32_t* state) {
  const ServiceHandles handles(server, service);
  if (const uint32_t status = handles.Status()) return status;
  return handles.Query(state);
}

uint32_t ExcStopService(const std::u16string& server, const std::u16string& service) {
  const ServiceHandles handles(server, service);
  if (const uint32_t status = handles.Status()) return status;
  uint32_t state = 0;
  if (const uint32_t status = handles.Query(&state)) return status;
  if (state == SERVICE_STOPPED) return 0;
  SERVICE_STATUS status{};
  if (ControlService(handles.Service(), SERVICE_CONTROL_STOP, &status) == FALSE) return 0;
  return handles.WaitWhile(SERVICE_STOP_PENDING);
}

uint32_t ExcStartService(const std::u16string& server, const std::u16string& service) {
  const ServiceHandles handles(server, service);
  if (const uint32_t status = handles.Status()) return status;
  uint32_t state = 0;
  if (const uint32_t status = handles.Query(&state)) return status;
  if (state == SERVICE_RUNNING) return 0;
  if (StartServiceW(handles.Service(), 0, nullptr) == FALSE) return EXC_STATUS_SERVICE_NOT_STARTED;
  return handles.WaitWhile(SERVICE_START_PENDING);
}

uint32_t ExcCollectMtaList(const std::u16string& folder, std::vector<std::u16string>* list) {
  std::vector<std::u16string> collected;
  {
    const Search top(folder);
    if (const uint32_t error = top.Error()) return error;
  }
  uint32_t used = 0;
  Collect(folder, u"", 0, &collected, &used);
  *list = std::move(collected);
  return 0;
}

EXC_RESULT ExcBackupMta(ExcSink& sink, const EXC_MTA_PATHS& paths, uint32_t build) {
  Msg(EXC_TRACE_EXCHANGE, "EX2: Beginning backup of MTA");
  EXC_COUNT_HEADER count;
  count.build = build;
  count.count = 1;
  uint8_t countBytes[EXC_COUNT_HEADER_BYTES];
  SUP_IGNORE_STATUS(ExcEncodeCountHeader(count, countBytes));
  Msg(EXC_TRACE_EXCHANGE, "EX2: Writing count header. (V%d, B%d, C%d)",
      static_cast<int>(count.version), static_cast<int>(count.build),
      static_cast<int>(count.count));
  EXC_RESULT result = sink.Write(countBytes, sizeof countBytes);
  EXC_MTA_HEADER header;
  header.databasePath = paths.database;
  header.runDirectory = paths.run;
  if (result.Ok()) result = ExcStatus(ExcCollectMtaList(paths.database, &header.databaseList));
  if (result.Ok() && paths.run != paths.database)
    result = ExcStatus(ExcCollectMtaList(paths.run, &header.runList));
  std::vector<uint8_t> headerBytes(EXC_MTA_HEADER_BYTES);
  if (result.Ok()) result = ExcStatus(ExcEncodeMtaHeader(header, headerBytes.data()));
  const uint32_t entries =
      static_cast<uint32_t>(header.databaseList.size() + header.runList.size());
  if (result.Ok()) {
    uint32_t databaseChars = 0;
    for (const auto& entry : header.databaseList)
      databaseChars += static_cast<uint32_t>(entry.size()) + 1;
    uint32_t runChars = 0;
    for (const auto& entry : header.runList) runChars += static_cast<uint32_t>(entry.size()) + 1;
    Msg(EXC_TRACE_EXCHANGE, "EX2: Writing MTA backup header. (V%d, C%d, CC1%d, CC2%d)",
        static_cast<int>(header.version), static_cast<int>(entries),
        static_cast<int>(databaseChars), static_cast<int>(runChars));
    result = sink.Write(headerBytes.data(), EXC_MTA_HEADER_BYTES);
  }
  uint32_t done = 0;
  if (result.Ok()) {
    Msg(EXC_TRACE_EXCHANGE, "EX2: Processing database directory files");
    result = BackupList(sink, paths.database, header.databaseList, &done);
  }
  if (result.Ok()) {
    Msg(EXC_TRACE_EXCHANGE, "EX2: Processing run directory files");
    result = BackupList(sink, paths.run, header.runList, &done);
  }
  if (result.Ok() && done != entries) result = ExcStatus(EXC_STATUS_BAD_STREAM);
  Msg(EXC_TRACE_EXCHANGE, "EX2: Ending backup of MTA");
  return result;
}

EXC_RESULT ExcRestoreMta(ExcSource& source, const EXC_MTA_PATHS& paths, bool installedKnown,
                         uint32_t installedBuild) {
  Msg(EXC_TRACE_EXCHANGE, "EX2: Beginning restore of MTA");
  EXC_COUNT_HEADER count;
  EXC_MTA_HEADER header;
  EXC_RESULT result = ExcReadMtaHeaders(source, installedBuild, &count, &header);
  if (!result.Ok()) return result;
  const size_t entries = header.databaseList.size() + header.runList.size();
  Msg(EXC_TRACE_EXCHANGE, "EX2: Read count header. (V%d, B%d, C%d)",
      static_cast<int>(count.version), static_cast<int>(count.build),
      static_cast<int>(count.count));
  Msg(EXC_TRACE_EXCHANGE, "EX2: Read MTA backup header. (V%d, C%d, CC1%d, CC2%d)",
      static_cast<int>(header.version), static_cast<int>(entries),
      static_cast<int>(header.databaseList.size()), static_cast<int>(header.runList.size()));
  result = ExcCheckServicePack(count.build, installedKnown, installedBuild);
  if (!result.Ok()) return result;
  // Only this machine's MTA folders, and only plain paths beneath them, before anything is
  // written.
  if (!SameFolder(header.databasePath, paths.database) ||
      !SameFolder(header.runDirectory, paths.run))
    return MtaMalformed(header.databasePath);
  const std::pair<const std::u16string*, const std::vector<std::u16string>*> lists[] = {
      {&paths.database, &header.databaseList}, {&paths.run, &header.runList}};
  for (const auto& [folder, list] : lists) {
    for (const std::u16string& entry : *list) {
      if (!ExcIsPlainRelative(entry) || !ExcNoLinkBeneath(*folder, entry))
        return MtaMalformed(entry);
    }
  }
  Msg(EXC_TRACE_EXCHANGE, "EX2: Creating MTA directories");
  for (const std::u16string* folder : {&paths.database, &paths.run}) {
    if (const uint32_t status = ExcCreateFolders(*folder)) return ExcStatus(status);
  }
  Msg(EXC_TRACE_EXCHANGE, "EX2: Processing MTA database directory.");
  for (const std::u16string& entry : header.databaseList) {
    result = RestoreEntry(source, header.databasePath + entry, paths.database + entry);
    if (!result.Ok()) return result;
  }
  Msg(EXC_TRACE_EXCHANGE, "EX2: Processing MTA run directory.");
  for (const std::u16string& entry : header.runList) {
    result = RestoreEntry(source, header.runDirectory + entry, paths.run + entry);
    if (!result.Ok()) return result;
  }
  Msg(EXC_TRACE_EXCHANGE, "EX2: MTA restore thread is terminating");
  return {};
}

const char* ExcServicePackName(uint32_t build) {
  switch (build) {
    case 4417:
      return "service pack not installed";
    case 4712:
      return "service pack 1";
    case 5762:
      return "service pack 2";
    case 6249:
      return "service pack 3";
    default:
      return "service pack Unknown";
  }
}

bool ExcServicePacksCompatible(uint32_t tapeBuild, uint32_t installedBuild) {
  const auto older = [](uint32_t build) { return build == 4417 || build == 4712; };
  const auto newer = [](uint32_t build) { return build == 5762 || build == 6249; };
  if (older(tapeBuild))
    return older(installedBuild) || (!newer(installedBuild) && installedBuild < 4713);
  if (newer(tapeBuild))
    return newer(installedBuild) || (!older(installedBuild) && installedBuild >= 5762);
  return true;
}

EXC_RESULT ExcCheckServicePack(uint32_t tapeBuild, bool installedKnown, uint32_t installedBuild) {
  Msg(EXC_TRACE_EXCHANGE,
      "EX2: Verifying current installed Exchange service pack is compatible with service pack "
      "on tape.");
  if (!installedKnown || tapeBuild == installedBuild ||
      ExcServicePacksCompatible(tapeBuild, installedBuild))
    return {};
  Msg(EXC_TRACE_CRITICAL,
      "EX2: Exchange [%s] on tape is incompatible with exchange [%s] currently running.",
      ExcServicePackName(tapeBuild), ExcServicePackName(installedBuild));
  return ExcStatus(EXC_STATUS_SERVICE_PACK);
}
