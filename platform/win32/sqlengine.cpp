// The world's SQL engine: its instances and databases as the "sqlserver" file keeps them, the
// databases' files held in use, logins, the catalog statements, and the tests' calls that lay
// instances out and change databases.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "file_int.h"
#include "sqlengine_int.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using namespace w32sim;
using namespace w32sim::sql;

// Instance sections carry their name in the section name itself: "instance Prod" is cut at sizeof
// - 1, nine characters, which leaves "Prod". The prefix must keep its blank and stay the same for
// reading and writing.
constexpr char kInstancePrefix[] = "instance ";
// Database sections share this one name; their "instance" and "name" entries tell them apart.
constexpr char kDatabaseSection[] = "database";
constexpr char kServicesFile[] = "services";
constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
// The size of the pieces a new database's file is written in.
constexpr uint32_t kWritePages = 128;

// What the engine keeps beside the world file, guarded by gEngineLock.
struct LastConnection {
  DWORD loginTimeout = 0;
  DWORD connectionTimeout = 0;
  // "windows" or "sql", as Login sets it in the session.
  std::string how;
  std::string user;
};
// Kept in memory and not saved. ReleaseSqlFiles empties all of it but databaseLocks, whose mutexes
// may still be held by a caller.
struct EngineState {
  // The map owns the handles. They are opened with share mode 0, so other opens of the files fail
  // while an entry stands; callers get copies and must not close them.
  std::map<std::string, HeldFiles> held;  // by Key(instance, database)
  // Shared pointers, because a caller goes on using its mutex after gEngineLock is let go.
  std::map<std::string, std::shared_ptr<std::mutex>> databaseLocks;
  // The count of open sessions, raised by Login and lowered by Logout.
  std::map<std::string, uint32_t> sessions;  // by folded instance
  std::map<std::string, LastConnection> lastConnections;
  bool attached = false;
};
std::mutex gEngineLock;
EngineState* gEngine = nullptr;  // guarded by gEngineLock; made at first use
// True while this thread opens database files in HoldFiles or HoldOrMakeFiles. An
// AttachSqlFilesOnce reached from within such an open then returns at once instead of starting the
// work again.
thread_local bool tAttaching = false;

// Takes no lock itself: the caller must hold gEngineLock for as long as it uses the reference. The
// state is made once and not freed.
EngineState& Engine() {
  if (gEngine == nullptr) gEngine = new EngineState;
  return *gEngine;
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
}

// Names are compared and used as map keys in this form. It folds to upper case, so a literal
// compared with a folded text must be written in upper case, such as "(LOCAL)" or "RECOVERY".
std::string Folded(std::string_view text) {
  return FoldBytes(text);
}

// "Prod" gives "MSSQL$Prod" in the spelling passed in, while the default instance in any case
// gives its bare constant. W32SimSqlAddInstance lists the service under this name and
// ServiceRunning opens it by the same one, so both must go through here.
std::string ServiceName(std::string_view instance) {
  return Folded(instance) == Folded(kDefaultInstance) ? std::string(kDefaultInstance)
                                                      : "MSSQL$" + std::string(instance);
}

// The first entry with the key decides, even when a later one would parse. A missing or empty
// value, or one with text after the digits, gives the fallback: "12" is 12, "12x" is the fallback.
uint64_t NumberValue(const Section& section, std::string_view key, uint64_t fallback) {
  for (const Entry& entry : section.entries) {
    if (entry.key != key) continue;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(entry.value.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && !entry.value.empty() ? value : fallback;
  }
  return fallback;
}

// A missing entry and an empty one both give empty text, so callers cannot tell them apart.
std::string EntryText(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return {};
}

// What this process last read or wrote of the world file on disk; guarded by the world lock.
struct FileStamp {
  // Part of the stamp so that a change to another world counts as a change of file.
  const World* world = nullptr;
  std::string directory;
  ino_t inode = 0;
  // In nanoseconds, so that two saves within one second can still differ.
  int64_t modified = 0;
  off_t size = 0;
  // Compares all the fields; a difference in one is enough for Refresh to read again.
  bool operator==(const FileStamp&) const = default;
};
FileStamp gStamp;

// False for a world without a directory or where the file cannot be stat'ed; `out` is left
// untouched then.
bool StampOf(const World& world, FileStamp* out) {
  struct stat status {};
  if (world.directory.empty() || stat((world.directory + "/" + kSqlFile).c_str(), &status) != 0) {
    return false;
  }
  *out = {&world, world.directory, status.st_ino,
          static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
          status.st_size};
  return true;
}

// The engine's file as another process of the same world (a test beside a node) may have
// saved it: read again where it is no longer the file this process read or wrote last.
void Refresh(World& world) {
  // The stamp is taken before the bytes are read. If another process saves in between, the stamp
  // kept is the older one, and the next call finds a difference and reads again.
  FileStamp now;
  // With no file on disk the sections in memory stand as they are.
  if (!StampOf(world, &now) || now == gStamp) return;
  std::ifstream in(world.directory + "/" + kSqlFile, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  TextFile file;
  // A file that cannot be read or parsed leaves both the sections in memory and the old stamp, so
  // the next call tries again.
  if (in.bad() || !ParseTextFile(bytes.str(), &file)) return;
  // Replaces the whole section list: pointers to sections obtained before this line are no longer
  // valid.
  world.files[kSqlFile] = std::move(file);
  gStamp = now;
}

// Saves the engine's file and remembers it as this process's own.
DWORD SaveSqlFile(World& world) {
  // A world without a directory lives in memory alone, so there is nothing to save and that is a
  // success.
  if (world.directory.empty()) return ERROR_SUCCESS;
  const DWORD error = SaveWorldFile(world, kSqlFile);
  // Without this, the next Refresh would take this process's own save for a foreign one and read
  // the file back, moving the sections. After a failed save the old stamp stays.
  if (error == ERROR_SUCCESS) (void)StampOf(world, &gStamp);
  return error;
}

// Finds an instance's section by its folded name, so "PROD" finds "instance Prod"; null where
// there is none. The caller holds the world lock. The pointer reaches into the world's own list,
// so it lasts until the next Refresh that reads the file or the next section added.
Section* MutableInstance(World& world, std::string_view name) {
  Refresh(world);
  for (Section& section : world.files[kSqlFile].sections) {
    if (section.name.starts_with(kInstancePrefix) &&
        Folded(std::string_view(section.name).substr(sizeof kInstancePrefix - 1)) == Folded(name)) {
      return &section;
    }
  }
  return nullptr;
}

// Rebuilds a record from its section. False where the instance or the name is missing, and callers
// pass over such a section. The keys must match those of WriteRecord.
bool ReadRecord(const Section& section, DatabaseRecord* out) {
  *out = DatabaseRecord{};
  out->instance = EntryText(section, "instance");
  out->name = EntryText(section, "name");
  out->recovery = EntryText(section, "recovery");
  // Everything but "restoring" counts as online, a missing state too.
  out->online = EntryText(section, "state") != "restoring";
  out->data = EntryText(section, "data");
  out->log = EntryText(section, "log");
  out->lsn = NumberValue(section, "lsn", 0);
  out->logLsn = NumberValue(section, "logLsn", 0);
  // The entry is looked at first because a missing one must leave the optional empty, which is not
  // the same as a stored 0.
  const std::string full = EntryText(section, "fullLsn");
  if (!full.empty()) out->fullLsn = NumberValue(section, "fullLsn", 0);
  return !out->instance.empty() && !out->name.empty();
}

// The counterpart of ReadRecord: a field added to one must be added to the other. StoreDatabase
// puts the result in place of the old section, so an entry not written here is lost at the next
// store.
Section WriteRecord(const DatabaseRecord& record) {
  Section section{kDatabaseSection, {}};
  auto put = [&section](const char* key, std::string value) {
    section.entries.push_back({key, std::move(value)});
  };
  put("instance", record.instance);
  put("name", record.name);
  put("recovery", record.recovery);
  put("state", record.online ? "online" : "restoring");
  put("data", record.data);
  put("log", record.log);
  put("lsn", std::to_string(record.lsn));
  if (record.fullLsn) put("fullLsn", std::to_string(*record.fullLsn));
  put("logLsn", std::to_string(record.logLsn));
  return section;
}

// A registry value set beneath HKLM; 0 or the error.
DWORD SetRegistryValue(const std::string& key, const char* name, DWORD type,
                       const std::u16string& data) {
  // The key is made where it is missing, so callers need not create the path first.
  HKEY opened = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &opened, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // The size is in bytes and counts the closing null that c_str() supplies: a text of 3 units is
  // stored as (3 + 1) * 2 = 8 bytes.
  status = RegSetValueExW(opened, Wide(name).c_str(), 0, type,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
  RegCloseKey(opened);
  return static_cast<DWORD>(status);
}

// The multi-string value's entries, none where it is missing.
std::vector<std::u16string> MultiString(const std::string& key, const char* name) {
  std::vector<std::u16string> entries;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, KEY_QUERY_VALUE, &opened) !=
      ERROR_SUCCESS) {
    return entries;
  }
  std::u16string data(4096, u'\0');
  DWORD size = static_cast<DWORD>(data.size() * sizeof(char16_t));
  DWORD type = 0;
  if (RegQueryValueExW(opened, Wide(name).c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    // The size comes back in bytes; the text is cut to the units actually read before it is split.
    data.resize(size / sizeof(char16_t));
    size_t at = 0;
    // An empty entry ends the list: "A", null, "B", null, null gives A and B.
    while (at < data.size() && data[at] != u'\0') {
      const size_t end = data.find(u'\0', at);
      entries.push_back(data.substr(at, end - at));
      // The last entry had no closing null; substr has already taken the rest of the text, so
      // nothing is left to read.
      if (end == data.npos) break;
      at = end + 1;
    }
  }
  RegCloseKey(opened);
  return entries;
}

// Writes the keys of one instance. The default instance has fixed keys of its own, while a named
// one is added to a list shared with the others and has its Setup key under its name or a numbered
// key. The first error ends the work and is returned.
DWORD LayOutRegistry(const std::string& name, const std::string& edition,
                     const std::string& version, const std::string& folder, DWORD flags) {
  const std::string software =
      (flags & W32SIM_SQL_WOW64) != 0 ? "SOFTWARE\\Wow6432Node" : "SOFTWARE";
  const bool isDefault = Folded(name) == Folded(kDefaultInstance);
  // The version's value name changes with the flag, its content does not.
  const char* versionValue = (flags & W32SIM_SQL_PATCHLEVEL) != 0 ? "Patchlevel" : "Version";
  std::string setup;
  DWORD error = ERROR_SUCCESS;
  if (isDefault) {
    const std::string base = software + "\\Microsoft\\MSSQLServer";
    setup = base + "\\Setup";
    error = SetRegistryValue(base + "\\MSSQLServer", "BackupDirectory", REG_SZ,
                             Wide(folder + "\\Backup"));
    if (error == ERROR_SUCCESS) {
      error = SetRegistryValue(base + "\\MSSQLServer\\CurrentVersion", "CurrentVersion", REG_SZ,
                               Wide(version));
    }
  } else {
    const std::string base = software + "\\Microsoft\\Microsoft SQL server";
    std::vector<std::u16string> installed = MultiString(base, "InstalledInstances");
    // The new name joins those already listed, since the value is written back whole. Its place in
    // the list also gives the numbered key below.
    installed.push_back(Wide(name));
    std::u16string multi;
    // Each entry brings its own null; the one from c_str(), counted by the + 1 in the size, is the
    // empty entry that closes the list.
    for (const std::u16string& entry : installed) multi += entry + u'\0';
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(base).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &opened, nullptr);
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExW(opened, u"InstalledInstances", 0, REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(multi.c_str()),
                              static_cast<DWORD>((multi.size() + 1) * sizeof(char16_t)));
      RegCloseKey(opened);
    }
    error = static_cast<DWORD>(status);
    setup = base + "\\" + name + "\\Setup";
    if (error == ERROR_SUCCESS && (flags & W32SIM_SQL_INSTANCE_NAMES) != 0) {
      // The list already holds the new name, so the first named instance gets "MSSQL.1" and the
      // second "MSSQL.2". The value under "Instance Names\SQL" leads from the instance name to
      // that key, and Setup moves beneath it.
      const std::string keyName = "MSSQL." + std::to_string(installed.size());
      error = SetRegistryValue(base + "\\Instance Names\\SQL", name.c_str(), REG_SZ, Wide(keyName));
      setup = base + "\\" + keyName + "\\Setup";
    }
  }
  // With W32SIM_SQL_NO_SETUP the instance is still registered above, but has no edition or version
  // to read.
  if (error != ERROR_SUCCESS || (flags & W32SIM_SQL_NO_SETUP) != 0) return error;
  error = SetRegistryValue(setup, "Edition", REG_SZ, Wide(edition));
  return error == ERROR_SUCCESS ? SetRegistryValue(setup, versionValue, REG_SZ, Wide(version))
                                : error;
}

// The folders of a path, each made where missing.
DWORD MakeFolders(const std::u16string& path) {
  // The search starts behind the root: for "C:\Data\Sql" the first separator found is at 7, which
  // makes "C:\Data", and the next turn makes the whole path. "C:\" itself is not attempted.
  size_t at = path.find(u'\\', 3);
  while (true) {
    const std::u16string prefix = path.substr(0, at);
    // A folder that is already there is no error, so the call can be repeated on the same path.
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return GetLastError();
    }
    // With no further separator the prefix was the whole path, so the last folder has been made.
    if (at == path.npos) return ERROR_SUCCESS;
    at = path.find(u'\\', at + 1);
  }
}

// The page number takes bytes 0 to 3 and the LSN bytes 8 to 15, lowest byte first; the rest stays
// zero. Page 258 starts with the bytes 2, 1, 0, 0. ApplyRecord writes the same header, so a page
// looks alike however it was made.
std::string PageHeader(uint32_t number, uint64_t lsn) {
  std::string header(W32SIM_SQL_PAGE_HEADER, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(number >> (8 * i));
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<char>(lsn >> (8 * i));
  return header;
}

// A new database's files, written and held; 0 or the error.
DWORD CreateFiles(const DatabaseRecord& record, uint32_t pages) {
  const std::u16string data = Wide(record.data);
  const std::u16string log = Wide(record.log);
  // CREATE_NEW refuses a file that already exists, so a new database does not overwrite another's.
  // Share mode 0 keeps the file to this handle from its first moment.
  HANDLE dataFile =
      CreateFileW(data.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (dataFile == INVALID_HANDLE_VALUE) return GetLastError();
  HANDLE logFile =
      CreateFileW(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (logFile == INVALID_HANDLE_VALUE) {
    // Read before the clean-up calls, which may set a last error of their own.
    const DWORD error = GetLastError();
    CloseHandle(dataFile);
    DeleteFileW(data.c_str());
    return error;
  }
  DWORD error = ERROR_SUCCESS;
  std::string piece;
  // Written in pieces so that a large database is not built in memory as a whole: 300 pages go out
  // as 128, 128 and 44. The loop ends at the first failed write.
  for (uint32_t page = 0; page < pages && error == ERROR_SUCCESS; page += kWritePages) {
    const uint32_t count = std::min(kWritePages, pages - page);
    // Sets the buffer back to zeros each turn, and shortens it for the last piece.
    piece.assign(static_cast<size_t>(count) * W32SIM_SQL_PAGE_SIZE, '\0');
    for (uint32_t i = 0; i < count; ++i) {
      // The number counts from the start of the file and not of the piece; LSN 0 marks a page no
      // change has touched.
      const std::string header = PageHeader(page + i, 0);
      std::memcpy(&piece[static_cast<size_t>(i) * W32SIM_SQL_PAGE_SIZE], header.data(),
                  header.size());
    }
    error = WriteRange(dataFile, static_cast<uint64_t>(page) * W32SIM_SQL_PAGE_SIZE, piece.data(),
                       static_cast<DWORD>(piece.size()));
  }
  // Both files were made by this call, so both are removed; the handles go first, because they
  // share the files with no one.
  if (error != ERROR_SUCCESS) {
    CloseHandle(dataFile);
    CloseHandle(logFile);
    DeleteFileW(data.c_str());
    DeleteFileW(log.c_str());
    return error;
  }
  const std::lock_guard<std::mutex> lock(gEngineLock);
  // The handles stay open and pass to the engine, where HoldFiles finds them without opening the
  // files again.
  Engine().held[Key(record.instance, record.name)] = {dataFile, logFile};
  return ERROR_SUCCESS;
}

// Works in three steps: the names and paths are settled under the world lock, the files are made
// without it, and the record is stored under it again. As the record comes last, a failure to make
// the files leaves no database listed.
DWORD AddDatabaseRecord(const std::string& instance, const std::string& name,
                        const std::string& recovery, uint32_t pages) {
  if (pages == 0) return ERROR_INVALID_PARAMETER;
  DatabaseRecord record;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    // The section is found last: a read of the file again would move it.
    if (FindDatabase(world, instance, name, &record)) return ERROR_ALREADY_EXISTS;
    const Section* section = FindInstance(world, instance);
    if (section == nullptr) return ERROR_FILE_NOT_FOUND;
    const std::string folder = EntryText(*section, "folder");
    record = DatabaseRecord{};
    // Takes the instance's stored spelling and not the caller's.
    record.instance = section->name.substr(sizeof kInstancePrefix - 1);
    record.name = name;
    record.recovery = recovery;
    // The record keeps the name as given and the path a cleaned one: a database "a/b" has the data
    // file "a_b.mdf".
    record.data = folder + "\\" + FileNameOf(name) + ".mdf";
    record.log = folder + "\\" + FileNameOf(name) + "_log.ldf";
  }
  if (const DWORD error = CreateFiles(record, pages)) return error;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return StoreDatabase(CurrentWorld(), record);
}

// The record of a database by the test's names; 0 or ERROR_FILE_NOT_FOUND.
DWORD RecordOf(const char* instance, const char* database, DatabaseRecord* out) {
  // Null names are turned away here, so callers may pass a test's arguments on unchecked.
  if (instance == nullptr || database == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return FindDatabase(CurrentWorld(), instance, database, out) ? ERROR_SUCCESS
                                                               : ERROR_FILE_NOT_FOUND;
}

// Appends a record to a held log; 0 or the error.
DWORD AppendRecord(HANDLE log, const LogRecord& record) {
  // The record goes to the current end of the log. Change holds the database's lock around this,
  // without which two appends could read the same size and write over one another.
  uint64_t size = 0;
  if (const DWORD error = FileSize(log, &size)) return error;
  const std::string bytes = EncodeLogRecord(record);
  return WriteRange(log, size, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// A change of a database under its lock: the next LSN, the page written where `page` names one,
// the record appended, the LSN stored.
DWORD Change(const char* instance, const char* database, uint32_t page, uint32_t offset,
             const void* data, uint32_t length) {
  if (data == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
  DatabaseRecord record;
  // This first read serves to get the names the lock is found by and to refuse an unknown
  // database.
  if (const DWORD error = RecordOf(instance, database, &record)) return error;
  const auto held = DatabaseLock(record.instance, record.name);
  const std::lock_guard<std::mutex> databaseLock(*held);
  // Read again now that the lock is held, since another change may have stored a new LSN during
  // the wait. With the first copy, two changes that both saw LSN 7 would both write 8.
  if (const DWORD error = RecordOf(instance, database, &record)) return error;
  // A database in the restoring state takes no changes.
  if (!record.online) return ERROR_ACCESS_DENIED;
  HeldFiles files;
  if (const DWORD error = HoldFiles(record, &files)) return error;
  LogRecord change{page, offset, record.lsn + 1,
                   std::string(static_cast<const char*>(data), length)};
  if (page != W32SIM_SQL_NO_PAGE) {
    uint64_t size = 0;
    if (const DWORD error = FileSize(files.data, &size)) return error;
    const uint64_t pages = size / W32SIM_SQL_PAGE_SIZE;
    // A page equal to the page count is allowed and makes the file one page longer; a higher one
    // would leave a gap. The offset may not reach into the header. The length is checked by
    // subtraction, so that offset + length cannot overflow.
    if (page > pages || offset < W32SIM_SQL_PAGE_HEADER || offset > W32SIM_SQL_PAGE_SIZE ||
        length > W32SIM_SQL_PAGE_SIZE - offset) {
      return ERROR_INVALID_PARAMETER;
    }
    std::string bytes(W32SIM_SQL_PAGE_SIZE, '\0');
    const uint64_t at = static_cast<uint64_t>(page) * W32SIM_SQL_PAGE_SIZE;
    // An existing page is read so that the bytes outside the change survive; a new page starts as
    // zeros.
    if (page < pages) {
      if (const DWORD error = ReadRange(files.data, at, bytes.data(), W32SIM_SQL_PAGE_SIZE)) {
        return error;
      }
    }
    // Also writes the page's number and new LSN into its header, the same way a log record is
    // applied elsewhere.
    ApplyRecord(change, &bytes);
    if (const DWORD error = WriteRange(files.data, at, bytes.data(), W32SIM_SQL_PAGE_SIZE)) {
      return error;
    }
  } else {
    // A record without a page has no place for an offset, so the caller's is not kept.
    change.offset = 0;
  }
  if (const DWORD error = AppendRecord(files.log, change)) return error;
  // The LSN is stored after the record is in the log, so the stored number does not run ahead of
  // the record that carries it.
  record.lsn = change.lsn;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return StoreDatabase(CurrentWorld(), record);
}

// The instance a SERVER value names: "(local)", "." or the computer's name, then "\<name>" for
// a named one; empty for another machine.
std::string InstanceOfServer(std::u16string_view server) {
  const size_t separator = server.find(u'\\');
  // Without a separator substr takes the whole text, so the same line serves "HOST" and
  // "HOST\Prod".
  const std::string host = Folded(Narrow(server.substr(0, separator)));
  char computer[256] = {};
  DWORD size = sizeof computer;
  const bool named = GetComputerNameA(computer, &size) != 0;
  // The computer's name counts only if it could be read; the fixed local names work without it.
  if (host != "(LOCAL)" && host != "." && host != "LOCALHOST" &&
      !(named && host == Folded(computer))) {
    return {};
  }
  // A bare host means the default instance: "." gives kDefaultInstance, ".\Prod" gives "Prod".
  if (separator == server.npos) return kDefaultInstance;
  const std::string name = Narrow(server.substr(separator + 1));
  // A separator with nothing after it names no instance; the empty result makes Login refuse it
  // like another machine.
  return name.empty() ? std::string() : name;
}

// Asks the service manager, so a service that is starting, paused or missing counts as not
// running. Login calls this before it takes the world lock.
bool ServiceRunning(const std::string& instance) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service =
      OpenServiceW(manager, Wide(ServiceName(instance)).c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const bool running = service != nullptr && QueryServiceStatus(service, &status) &&
                       status.dwCurrentState == SERVICE_RUNNING;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return running;
}

// For the texts of messages: quotes inside the name are left as they are and not doubled.
std::u16string Quote(std::string_view name) {
  // Appended piece by piece: g++'s optimised build misreads the joined temporaries as overlapping.
  std::u16string quoted(1, u'\'');
  quoted += Wide(name);
  quoted += u'\'';
  return quoted;
}

// The size of a database's files in KB, 0 where they cannot be read.
int64_t SizeInKb(const DatabaseRecord& record) {
  // The database's files are opened and held here if they were not yet, so asking for a size can
  // take them into use.
  HeldFiles files;
  if (HoldFiles(record, &files) != ERROR_SUCCESS) return 0;
  uint64_t data = 0;
  uint64_t log = 0;
  if (FileSize(files.data, &data) != ERROR_SUCCESS || FileSize(files.log, &log) != ERROR_SUCCESS) {
    return 0;
  }
  // Divided after adding, so the parts' remainders count together: 1536 bytes of data and 512 of
  // log give 2 KB, where rounding each down would give 1.
  return static_cast<int64_t>((data + log) / 1024);
}

// The number is padded to 14 characters, so the columns line up: 1536 KB becomes "1.50 MB" with
// blanks in front.
std::u16string Megabytes(int64_t kilobytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%14.2f MB", static_cast<double>(kilobytes) / 1024.0);
  return Wide(text);
}

// `id` is the database's place in its instance's list, counted from 1, so it shifts when an
// earlier database is dropped. Owner, date and compatibility level are the same for every
// database.
std::vector<Value> HelpRow(const DatabaseRecord& record, size_t id) {
  const std::string status = std::string("Status=") + (record.online ? "ONLINE" : "RESTORING") +
                             ", Recovery=" + record.recovery;
  return {Value::Text(Wide(record.name)),
          Value::Text(Megabytes(SizeInKb(record))),
          Value::Text(u"sa"),
          Value::Number(static_cast<int64_t>(id)),
          Value::Text(u"Jan  4 2027"),
          Value::Text(Wide(status)),
          Value::Number(80)};
}

ResultSet HelpColumns() {
  return {{u"name", u"db_size", u"owner", u"dbid", u"created", u"status", u"compatibility_level"},
          {}};
}

// Without a name it gives one result set with a row for each database; with a name, two sets, the
// database's row and then its files; for an unknown name a failure.
Outcome HelpDatabase(Session& session, const Statement& statement) {
  std::vector<DatabaseRecord> records;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // Copies are taken so that the rows, whose sizes may need files opened, are built after the
    // world lock is released.
    records = Databases(CurrentWorld(), session.instance);
  }
  Outcome outcome;
  ResultSet list = HelpColumns();
  if (!statement.hasName) {
    for (size_t i = 0; i < records.size(); ++i) list.rows.push_back(HelpRow(records[i], i + 1));
    outcome.results.push_back(std::move(list));
    return outcome;
  }
  const std::string wanted = Folded(Narrow(statement.name));
  for (size_t i = 0; i < records.size(); ++i) {
    // The loop runs over the whole list, not a single lookup, because the row's id is the index
    // plus one.
    if (Folded(records[i].name) != wanted) continue;
    list.rows.push_back(HelpRow(records[i], i + 1));
    outcome.results.push_back(std::move(list));
    ResultSet files{
        {u"name", u"fileid", u"filename", u"filegroup", u"size", u"maxsize", u"growth", u"usage"},
        {}};
    files.rows.push_back({Value::Text(Wide(records[i].name)), Value::Number(1),
                          Value::Text(Wide(records[i].data)), Value::Text(u"PRIMARY"),
                          Value::Text(u"KB"), Value::Text(u"Unlimited"), Value::Text(u"10%"),
                          Value::Text(u"data only")});
    files.rows.push_back({Value::Text(Wide(records[i].name + "_log")), Value::Number(2),
                          Value::Text(Wide(records[i].log)), Value{}, Value::Text(u"KB"),
                          Value::Text(u"Unlimited"), Value::Text(u"10%"),
                          Value::Text(u"log only")});
    outcome.results.push_back(std::move(files));
    return outcome;
  }
  return Failure("42000", 15010,
                 u"The database " + statement.name +
                     u" does not exist. Supply a valid database "
                     u"name.");
}

// Sizes are plain numbers of KB here, where HelpDatabase gives a text in MB.
Outcome ListDatabases(Session& session) {
  std::vector<DatabaseRecord> records;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    records = Databases(CurrentWorld(), session.instance);
  }
  Outcome outcome;
  ResultSet list{{u"DATABASE_NAME", u"DATABASE_SIZE", u"REMARKS"}, {}};
  for (const DatabaseRecord& record : records) {
    list.rows.push_back({Value::Text(Wide(record.name)), Value::Number(SizeInKb(record)), Value{}});
  }
  outcome.results.push_back(std::move(list));
  return outcome;
}

// An unknown database or property is no failure: the result still has its one row, with the value
// left as it was made.
Outcome Property(Session& session, const Statement& statement) {
  DatabaseRecord record;
  bool found = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    found = FindDatabase(CurrentWorld(), session.instance, Narrow(statement.name), &record);
  }
  // Folded, so the property may be asked for in any case.
  const std::string property = Folded(Narrow(statement.second));
  Value value;
  if (found && property == "RECOVERY") value = Value::Text(Wide(record.recovery));
  if (found && property == "STATUS") value = Value::Text(record.online ? u"ONLINE" : u"RESTORING");
  Outcome outcome;
  // One column without a name and one row.
  outcome.results.push_back({{u""}, {{value}}});
  return outcome;
}

// An unknown name gives a result set without rows. A known one comes back in its stored spelling,
// which may differ in case from the one asked for.
Outcome SelectName(Session& session, const Statement& statement) {
  DatabaseRecord record;
  bool found = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    found = FindDatabase(CurrentWorld(), session.instance, Narrow(statement.name), &record);
  }
  Outcome outcome;
  ResultSet names{{u"name"}, {}};
  if (found) names.rows.push_back({Value::Text(Wide(record.name))});
  outcome.results.push_back(std::move(names));
  return outcome;
}

}  // namespace

namespace w32sim::sql {

Outcome Failure(std::string state, int32_t native, std::u16string_view text) {
  Outcome outcome;
  outcome.ok = false;
  outcome.messages.push_back({std::move(state), native, std::u16string(text)});
  return outcome;
}

std::u16string Wide(std::string_view text) {
  std::u16string out;
  (void)Utf16FromWtf8(text, &out);
  return out;
}

std::string Narrow(std::u16string_view text) {
  return Wtf8FromUtf16(text);
}

// Replaces characters Windows forbids in file names, so a name can neither add a folder to the
// path nor name a drive. Different names can meet: "a:b" and "a?b" both become "a_b", and
// CREATE_NEW in CreateFiles then refuses the second.
std::string FileNameOf(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::strchr("<>:\"/\\|?*", c) != nullptr || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

// The line break keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would give
// the same key. Both parts are folded, so spelling in another case finds the same files and lock.
std::string Key(std::string_view instance, std::string_view name) {
  return Folded(instance) + '\n' + Folded(name);
}

// A read-only view of MutableInstance's result: the caller needs the world lock, and the pointer
// is good until the sections are next read again or added to.
const Section* FindInstance(World& world, std::string_view name) {
  return MutableInstance(world, name);
}

// Returns copies in file order, which stay good after the world lock is released. The caller holds
// that lock during the call. Sections without an instance or a name are passed over.
std::vector<DatabaseRecord> Databases(World& world, std::string_view instance) {
  Refresh(world);
  std::vector<DatabaseRecord> records;
  for (const Section& section : world.files[kSqlFile].sections) {
    DatabaseRecord record;
    if (section.name == kDatabaseSection && ReadRecord(section, &record) &&
        Folded(record.instance) == Folded(instance)) {
      records.push_back(std::move(record));
    }
  }
  return records;
}

// `out` is written on a match and left alone otherwise.
bool FindDatabase(World& world, std::string_view instance, std::string_view name,
                  DatabaseRecord* out) {
  for (const DatabaseRecord& record : Databases(world, instance)) {
    if (Folded(record.name) == Folded(name)) {
      *out = record;
      return true;
    }
  }
  return false;
}

// Puts the record in the place of the one with the same key or adds it at the end, then saves. The
// caller holds the world lock.
DWORD StoreDatabase(World& world, const DatabaseRecord& record) {
  // Comes first because the save writes the whole file: what another process stored for its
  // databases must be in memory by then, or it would be overwritten.
  Refresh(world);
  std::vector<Section>& sections = world.files[kSqlFile].sections;
  const Section written = WriteRecord(record);
  bool replaced = false;
  for (Section& section : sections) {
    DatabaseRecord old;
    if (section.name == kDatabaseSection && ReadRecord(section, &old) &&
        Key(old.instance, old.name) == Key(record.instance, record.name)) {
      section = written;
      replaced = true;
      break;
    }
  }
  if (!replaced) sections.push_back(written);
  return SaveSqlFile(world);
}

// 0 stands for a model that is not known; the case of the text does not matter.
uint32_t RecoveryCode(std::string_view model) {
  const std::string folded = Folded(model);
  if (folded == "FULL") return W32SIM_SQL_FULL;
  if (folded == "SIMPLE") return W32SIM_SQL_SIMPLE;
  if (folded == "BULK_LOGGED") return W32SIM_SQL_BULK_LOGGED;
  return 0;
}

// An empty text for an unknown code, which the tests' calls use as their check of the argument.
std::string RecoveryName(uint32_t code) {
  switch (code) {
    case W32SIM_SQL_FULL:
      return "FULL";
    case W32SIM_SQL_SIMPLE:
      return "SIMPLE";
    case W32SIM_SQL_BULK_LOGGED:
      return "BULK_LOGGED";
    default:
      return {};
  }
}

// Gives the same mutex for the same database, made at first use. It is returned unlocked and
// gEngineLock is released by then. Callers take the database's lock first and the world lock or
// gEngineLock after it; the other order could deadlock with Change.
std::shared_ptr<std::mutex> DatabaseLock(std::string_view instance, std::string_view name) {
  const std::lock_guard<std::mutex> lock(gEngineLock);
  auto& slot = Engine().databaseLocks[Key(instance, name)];
  if (slot == nullptr) slot = std::make_shared<std::mutex>();
  return slot;
}

DWORD HoldFiles(const DatabaseRecord& record, HeldFiles* out) {
  const std::string key = Key(record.instance, record.name);
  {
    // Released before the files are opened, so a slow open does not stop the rest of the engine,
    // and so nothing reached from the open waits for this lock.
    const std::lock_guard<std::mutex> lock(gEngineLock);
    const auto found = Engine().held.find(key);
    if (found != Engine().held.end()) {
      *out = found->second;
      return ERROR_SUCCESS;
    }
  }
  // The former value is put back afterwards and not simply false, so a nested call does not clear
  // the mark for the outer one.
  const bool attaching = tAttaching;
  tAttaching = true;
  HANDLE data = CreateFileW(Wide(record.data).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // The last error is taken at once, before another call can replace it.
  DWORD error = data == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  HANDLE log = INVALID_HANDLE_VALUE;
  if (error == ERROR_SUCCESS) {
    log = CreateFileW(Wide(record.log).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      // Both files are held or neither is.
      CloseHandle(data);
    }
  }
  tAttaching = attaching;
  if (error != ERROR_SUCCESS) return error;
  const std::lock_guard<std::mutex> lock(gEngineLock);
  auto [slot, added] = Engine().held.emplace(key, HeldFiles{data, log});
  if (!added) {
    // Another thread held them first.
    CloseHandle(data);
    CloseHandle(log);
  }
  *out = slot->second;
  return ERROR_SUCCESS;
}

// Like HoldFiles, but missing files are made. OPEN_ALWAYS keeps the content of a file that exists,
// while a new one is empty, without pages or headers.
DWORD HoldOrMakeFiles(const DatabaseRecord& record, HeldFiles* out) {
  if (HoldFiles(record, out) == ERROR_SUCCESS) return ERROR_SUCCESS;
  const bool attaching = tAttaching;
  tAttaching = true;
  const auto open = [](const std::string& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                       nullptr);
  };
  HANDLE data = open(record.data);
  DWORD error = data == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  HANDLE log = INVALID_HANDLE_VALUE;
  if (error == ERROR_SUCCESS) {
    log = open(record.log);
    if (log == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      CloseHandle(data);
    }
  }
  tAttaching = attaching;
  if (error != ERROR_SUCCESS) return error;
  const std::lock_guard<std::mutex> lock(gEngineLock);
  // As in HoldFiles, an entry already there wins and the handles opened here are closed.
  auto [slot, added] =
      Engine().held.emplace(Key(record.instance, record.name), HeldFiles{data, log});
  if (!added) {
    CloseHandle(data);
    CloseHandle(log);
  }
  *out = slot->second;
  return ERROR_SUCCESS;
}

// The range moved whole by `step` (ReadFile or WriteFile) at its offsets; a call that moves
// nothing ends it with `stalled`.
template <typename Byte, typename Step>
DWORD MoveRange(HANDLE file, uint64_t offset, Byte* bytes, DWORD count, Step step, DWORD stalled) {
  while (count > 0) {
    // The position travels with each call, so the handle's own file pointer plays no part and
    // several users of a handle need not agree on it. The offset is split in two halves:
    // 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!step(file, bytes, count, &done, &at)) return GetLastError();
    // A success that moves no bytes would otherwise repeat for ever.
    if (done == 0) return stalled;
    // A call may move less than was asked; the next one continues where it stopped. A count of 0
    // succeeds without any call.
    bytes += done;
    offset += done;
    count -= done;
  }
  return ERROR_SUCCESS;
}

// All or an error: a range that reaches past the end gives ERROR_HANDLE_EOF, though the part
// before the end may already be in the buffer.
DWORD ReadRange(HANDLE file, uint64_t offset, void* buffer, DWORD count) {
  return MoveRange(file, offset, static_cast<char*>(buffer), count, ReadFile, ERROR_HANDLE_EOF);
}

// Writing at or past the end makes the file longer; AppendRecord and the adding of a page rely on
// that.
DWORD WriteRange(HANDLE file, uint64_t offset, const void* buffer, DWORD count) {
  return MoveRange(file, offset, static_cast<const char*>(buffer), count, WriteFile,
                   ERROR_DISK_FULL);
}

DWORD FileSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER value{};
  if (!GetFileSizeEx(file, &value)) return GetLastError();
  *size = static_cast<uint64_t>(value.QuadPart);
  return ERROR_SUCCESS;
}

// SetEndOfFile cuts at the file pointer, so the pointer has to be moved first. Leaving it there
// does no harm to MoveRange, which passes its own offsets.
DWORD Truncate(HANDLE file, uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// The header holds the data's length at byte 0, the page at 4, the offset at 8 and the LSN at 16,
// lowest byte first; the bytes between stay zero and the data follows. DecodeLog reads the same
// places, so the two must change together.
std::string EncodeLogRecord(const LogRecord& record) {
  std::string bytes(kLogRecordHeader, '\0');
  const auto put32 = [&bytes](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  put32(0, static_cast<uint32_t>(record.data.size()));
  put32(4, record.page);
  put32(8, record.offset);
  for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<char>(record.lsn >> (8 * i));
  return bytes + record.data;
}

// Reads records back to back until the bytes end exactly at a record's end; an empty log is a
// success with no records. On false, `records` still holds those read before the bad one.
bool DecodeLog(std::string_view bytes, std::vector<LogRecord>* records) {
  records->clear();
  const auto get32 = [&bytes](size_t at) {
    uint32_t value = 0;
    // Starts with the highest byte, as the lowest is stored first. The cast to an unsigned byte
    // keeps values from 128 up from spreading their sign.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kLogRecordHeader) return false;
    const uint32_t length = get32(at);
    // Compared by subtraction from what is left, so that a huge stored length cannot wrap round
    // and pass.
    if (bytes.size() - at - kLogRecordHeader < length) return false;
    LogRecord record;
    record.page = get32(at + 4);
    record.offset = get32(at + 8);
    record.lsn = get32(at + 16) | (static_cast<uint64_t>(get32(at + 20)) << 32);
    // The same limits Change sets for a page's record. ApplyRecord does not check them itself, so
    // a record that breaks them has to stop here.
    if (record.page != W32SIM_SQL_NO_PAGE &&
        (record.offset < W32SIM_SQL_PAGE_HEADER || record.offset > W32SIM_SQL_PAGE_SIZE ||
         length > W32SIM_SQL_PAGE_SIZE - record.offset)) {
      return false;
    }
    record.data = std::string(bytes.substr(at + kLogRecordHeader, length));
    records->push_back(std::move(record));
    at += kLogRecordHeader + length;
  }
  return true;
}

// Sets the page to full size, writes the header with the record's number and LSN, then the data
// over the old bytes. The record must fit the page: replace throws for an offset past the end, and
// data too long would make the page grow.
void ApplyRecord(const LogRecord& record, std::string* page) {
  page->resize(W32SIM_SQL_PAGE_SIZE, '\0');
  const std::string header = PageHeader(record.page, record.lsn);
  page->replace(0, header.size(), header);
  page->replace(record.offset, record.data.size(), record.data);
}

bool Login(const LoginRequest& request, Session* session, Message* failure) {
  // One driver is known, in any case; the rest fail as an unknown data source would.
  if (FoldCase(request.driver) != u"SQL SERVER") {
    *failure = {"IM002", 0, u"Data source name not found and no default driver specified"};
    return false;
  }
  const std::string instance = InstanceOfServer(request.server);
  // One message for another machine, a stopped service and an unknown instance, so the caller
  // cannot tell them apart.
  const Message absent{"08001", 17, u"SQL Server does not exist or access denied."};
  if (instance.empty() || !ServiceRunning(instance)) {
    *failure = absent;
    return false;
  }
  *session = Session{};
  bool singleUser = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const Section* section = FindInstance(world, instance);
    if (section == nullptr) {
      *failure = absent;
      return false;
    }
    // From here on the session carries the stored spelling, without the section's prefix.
    session->instance = section->name.substr(sizeof kInstancePrefix - 1);
    bool admitted = false;
    if (request.trusted) {
      // One match is enough, with whichever of the token's SIDs it is.
      const std::vector<std::string> sids = TokenSids(world);
      for (const Entry& entry : section->entries) {
        if (entry.key == "windowsLogin" &&
            std::find(sids.begin(), sids.end(), entry.value) != sids.end()) {
          admitted = true;
        }
      }
      session->how = "windows";
      session->user = TokenUserSid(world);
      if (!admitted) {
        *failure = {"28000", 18452,
                    u"Login failed for user '(null)'. Reason: Not associated with a trusted "
                    u"SQL Server connection."};
        return false;
      }
    } else {
      const std::string user = Narrow(request.user);
      std::string password = Narrow(request.password);
      for (const Entry& entry : section->entries) {
        if (entry.key != "login") continue;
        // An entry is the user, a tab and the password, split at the first tab: a password may
        // contain tabs, a user name may not. The user is compared folded, the password exactly.
        const size_t tab = entry.value.find('\t');
        if (tab != std::string::npos && Folded(entry.value.substr(0, tab)) == Folded(user) &&
            entry.value.substr(tab + 1) == password) {
          admitted = true;
        }
      }
      // Placed before the test below, so the local copy is overwritten whether the login succeeds
      // or fails.
      Wipe(password);
      session->how = "sql";
      session->user = user;
      if (!admitted) {
        *failure = {"28000", 18456, u"Login failed for user '" + request.user + u"'."};
        return false;
      }
    }
    // Copied out here, because the section may be looked at only while the world lock is held.
    singleUser = EntryText(*section, "singleUser") == "yes";
  }
  // The test and the count happen under one hold of the lock; otherwise two logins could both find
  // no session and both enter a single-user instance.
  const std::lock_guard<std::mutex> engine(gEngineLock);
  uint32_t& open = Engine().sessions[Folded(session->instance)];
  if (singleUser && open > 0) {
    *failure = {"42000", 18461,
                u"Login failed for user '" + Wide(session->user) +
                    u"'. Reason: Server is in single user mode. Only one administrator can "
                    u"connect at this time."};
    return false;
  }
  // Each successful login needs one Logout, or a single-user instance stays taken. The failures
  // above return before they count.
  ++open;
  // Overwrites the entry of the login before it; a failed login leaves it as it was.
  Engine().lastConnections[Folded(session->instance)] = {
      request.loginTimeout, request.connectionTimeout, session->how, session->user};
  return true;
}

void Logout(const Session& session) {
  const std::lock_guard<std::mutex> lock(gEngineLock);
  uint32_t& open = Engine().sessions[Folded(session.instance)];
  // ReleaseSqlFiles may have cleared the counts while this session was open. Without the test, 0
  // would wrap to 4294967295 and a single-user instance would refuse everyone.
  if (open > 0) --open;
}

Outcome Execute(Session& session, std::u16string_view text,
                const std::vector<std::u16string>& parameters) {
  Statement statement;
  Message failure;
  // The session's quoted-identifier setting changes how the text is read, so an earlier SET
  // affects the statements after it.
  if (!ParseStatement(text, session.quotedIdentifier, parameters, &statement, &failure)) {
    Outcome outcome;
    outcome.ok = false;
    outcome.messages.push_back(std::move(failure));
    return outcome;
  }
  switch (statement.kind) {
    case Statement::kUse: {
      DatabaseRecord record;
      bool found = false;
      {
        const std::lock_guard<std::mutex> lock(WorldLock());
        found = FindDatabase(CurrentWorld(), session.instance, Narrow(statement.name), &record);
      }
      // A database still restoring gives the same answer as one that does not exist, and the
      // session keeps its former database.
      if (!found || !record.online) {
        return Failure("08004", 911,
                       u"Could not locate entry in sysdatabases for database " +
                           Quote(Narrow(statement.name)) + u".");
      }
      session.database = Wide(record.name);
      Outcome outcome;
      // A successful change also carries a message, so callers must judge by `ok` and not by
      // whether messages are present.
      outcome.messages.push_back(
          {"01000", 5701, u"Changed database context to " + Quote(record.name) + u"."});
      return outcome;
    }
    case Statement::kSetQuotedIdentifier:
      session.quotedIdentifier = statement.on;
      return Outcome{};
    case Statement::kDatabases:
      return ListDatabases(session);
    case Statement::kHelpDb:
      return HelpDatabase(session, statement);
    case Statement::kProperty:
      return Property(session, statement);
    case Statement::kSelectName:
      return SelectName(session, statement);
    case Statement::kBackupDatabase:
    case Statement::kBackupLog:
      return RunBackup(session, statement);
    case Statement::kRestoreDatabase:
    case Statement::kRestoreLog:
      return RunRestore(session, statement);
    case Statement::kLoadDatabase:
    case Statement::kLoadTransaction:
      return StartLoad(session, statement);
  }
  // Reached if the kind is none of those above.
  return Failure("42000", 102, u"Incorrect syntax.");
}

}  // namespace w32sim::sql

namespace w32sim {

void AttachSqlFilesOnce() {
  // Must stand before the lock and the flag: the call then comes from an open of this same work.
  if (tAttaching) return;
  {
    const std::lock_guard<std::mutex> lock(gEngineLock);
    if (Engine().attached) return;
    // Set before the files are opened, so another thread returns at once and may run while some
    // are not yet held. HoldFiles opens what it misses in that case.
    Engine().attached = true;
  }
  std::vector<DatabaseRecord> records;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    Refresh(world);
    // Tested with count because operator[] would add an empty file to the world.
    if (world.files.count(kSqlFile) == 0) return;
    for (const Section& section : world.files[kSqlFile].sections) {
      DatabaseRecord record;
      if (section.name == kDatabaseSection && ReadRecord(section, &record)) {
        records.push_back(std::move(record));
      }
    }
  }
  // Works on copies with no lock held, as HoldFiles takes gEngineLock itself. A database whose
  // files cannot be opened is passed over and tried again at its next use.
  for (const DatabaseRecord& record : records) {
    HeldFiles files;
    (void)HoldFiles(record, &files);
  }
}

void ReleaseSqlFiles() {
  // Comes first, before the handles are taken away and closed.
  StopSqlLoads();
  std::map<std::string, HeldFiles> held;
  {
    const std::lock_guard<std::mutex> lock(gEngineLock);
    // The map is emptied under the lock and the handles are closed after it, so no one can be
    // given a handle that is about to close.
    held.swap(Engine().held);
    // Lets the next AttachSqlFilesOnce take up the databases of the world then current.
    Engine().attached = false;
    Engine().lastConnections.clear();
    // Another world is another machine: its instances have no connections yet.
    Engine().sessions.clear();
  }
  for (const auto& [key, files] : held) {
    CloseHandle(files.data);
    CloseHandle(files.log);
  }
}

}  // namespace w32sim

// Lays an instance out in a needed order: its section, which AddDatabaseRecord looks up; its
// service; the registry; the folder, which must exist before files are made in it; then the system
// databases. An error returns at once and what was laid out before it stays.
DWORD W32SimSqlAddInstance(const char* name, const char* edition, const char* version,
                           const char* folder, DWORD flags) {
  if (name == nullptr || edition == nullptr || version == nullptr || folder == nullptr ||
      *name == '\0' || *folder == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (FindInstance(world, name) != nullptr) return ERROR_ALREADY_EXISTS;
    Section section{kInstancePrefix + std::string(name), {{"folder", folder}}};
    // With W32SIM_SQL_LOGINS_ONLY no SID is listed, so Login refuses trusted connections until a
    // "windowsLogin" entry is added.
    if ((flags & W32SIM_SQL_LOGINS_ONLY) == 0) {
      section.entries.push_back({"windowsLogin", kSystemSid});
      section.entries.push_back({"windowsLogin", kAdministratorsSid});
    }
    if ((flags & W32SIM_SQL_SINGLE_USER) != 0) section.entries.push_back({"singleUser", "yes"});
    world.files[kSqlFile].sections.push_back(std::move(section));
    TextFile& services = world.files[kServicesFile];
    services.sections.push_back(
        {ServiceName(name),
         {{"display", "SQL Server (" + std::string(name) + ")"},
          {"state", (flags & W32SIM_SQL_STOPPED) != 0 ? "stopped" : "running"}}});
    if (!world.directory.empty()) {
      if (const DWORD error = SaveSqlFile(world)) return error;
      if (const DWORD error = SaveWorldFile(world, kServicesFile)) return error;
    }
  }
  // From here on the world lock is released; AddDatabaseRecord takes it again itself.
  if (const DWORD error = LayOutRegistry(name, edition, version, folder, flags)) return error;
  if (const DWORD error = MakeFolders(Wide(folder))) return error;
  const char* const system[][2] = {
      {"master", "SIMPLE"}, {"model", "FULL"}, {"msdb", "SIMPLE"}, {"tempdb", "SIMPLE"}};
  for (const auto& [database, model] : system) {
    if (const DWORD error = AddDatabaseRecord(name, database, model, 4)) return error;
  }
  return ERROR_SUCCESS;
}

DWORD W32SimSqlAddLogin(const char* instance, const char* user, const char* password) {
  if (instance == nullptr || user == nullptr || password == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section* section = MutableInstance(world, instance);
  if (section == nullptr) return ERROR_FILE_NOT_FOUND;
  // Added beside the entries already there: a second password for the same user does not replace
  // the first, and Login accepts either. The user must not contain a tab.
  section->entries.push_back({"login", std::string(user) + '\t' + password});
  return SaveSqlFile(world);
}

DWORD W32SimSqlSetInstanceValue(const char* instance, const char* key, const char* value) {
  if (instance == nullptr || key == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Section* section = MutableInstance(world, instance);
  if (section == nullptr) return ERROR_FILE_NOT_FOUND;
  auto& entries = section->entries;
  // Takes out all entries with the key, so for one that may repeat, such as "login", the new value
  // replaces the whole set.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [key](const Entry& entry) { return entry.key == key; }),
                entries.end());
  entries.push_back({key, value});
  return SaveSqlFile(world);
}

DWORD W32SimSqlSetSingleUser(const char* instance, BOOL singleUser) {
  // Login looks for exactly "yes"; sessions already open are not ended.
  return W32SimSqlSetInstanceValue(instance, "singleUser", singleUser ? "yes" : "no");
}

DWORD W32SimSqlAddDatabase(const char* instance, const char* name, uint32_t recovery,
                           uint32_t pages) {
  // A recovery code without a name is refused before anything is made.
  if (instance == nullptr || name == nullptr || *name == '\0' || RecoveryName(recovery).empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  return AddDatabaseRecord(instance, name, RecoveryName(recovery), pages);
}

DWORD W32SimSqlDropDatabase(const char* instance, const char* name) {
  DatabaseRecord record;
  if (const DWORD error = RecordOf(instance, name, &record)) return error;
  const std::string key = Key(record.instance, record.name);
  // Waits for a change in progress on this database and holds off later ones until the record is
  // gone.
  const auto held = DatabaseLock(record.instance, record.name);
  const std::lock_guard<std::mutex> databaseLock(*held);
  HeldFiles files;
  {
    const std::lock_guard<std::mutex> lock(gEngineLock);
    const auto found = Engine().held.find(key);
    if (found != Engine().held.end()) {
      files = found->second;
      // Out of the map before the handles are closed, so that HoldFiles cannot hand out a closed
      // one.
      Engine().held.erase(found);
    }
  }
  // The handles share the files with no one, so the files could not be deleted while they are
  // open.
  if (files.data != nullptr) CloseHandle(files.data);
  if (files.log != nullptr) CloseHandle(files.log);
  if (!DeleteFileW(Wide(record.data).c_str()) || !DeleteFileW(Wide(record.log).c_str())) {
    return GetLastError();
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  Refresh(world);
  // Compared by folded key. The record goes after its files, so a failed delete leaves the
  // database listed.
  std::erase_if(world.files[kSqlFile].sections, [&](const Section& section) {
    DatabaseRecord old;
    return section.name == kDatabaseSection && ReadRecord(section, &old) &&
           Key(old.instance, old.name) == key;
  });
  return SaveSqlFile(world);
}

DWORD W32SimSqlSetRecovery(const char* instance, const char* database, uint32_t recovery) {
  if (RecoveryName(recovery).empty()) return ERROR_INVALID_PARAMETER;
  DatabaseRecord record;
  if (const DWORD error = RecordOf(instance, database, &record)) return error;
  // Stored by its name and not its code, in the spelling RecoveryCode reads back.
  record.recovery = RecoveryName(recovery);
  const std::lock_guard<std::mutex> lock(WorldLock());
  return StoreDatabase(CurrentWorld(), record);
}

DWORD W32SimSqlChangePage(const char* instance, const char* database, uint32_t page,
                          uint32_t offset, const void* data, uint32_t length) {
  // Change would take this value to mean a log record without a page, which
  // W32SimSqlAppendLogRecord is for.
  if (page == W32SIM_SQL_NO_PAGE) return ERROR_INVALID_PARAMETER;
  return Change(instance, database, page, offset, data, length);
}

// Raises the database's LSN like a page change but leaves the data file alone.
DWORD W32SimSqlAppendLogRecord(const char* instance, const char* database, const void* data,
                               uint32_t length) {
  return Change(instance, database, W32SIM_SQL_NO_PAGE, 0, data, length);
}

DWORD W32SimSqlDatabase(const char* instance, const char* database, W32SimSqlDatabaseFacts* facts) {
  if (facts == nullptr) return ERROR_INVALID_PARAMETER;
  *facts = W32SimSqlDatabaseFacts{};
  DatabaseRecord record;
  if (const DWORD error = RecordOf(instance, database, &record)) return error;
  HeldFiles files;
  if (const DWORD error = HoldFiles(record, &files)) return error;
  uint64_t data = 0;
  uint64_t logSize = 0;
  if (const DWORD error = FileSize(files.data, &data)) return error;
  if (const DWORD error = FileSize(files.log, &logSize)) return error;
  std::string log(logSize, '\0');
  // The whole log is read into memory, since the count of records is found by decoding it from the
  // start.
  if (const DWORD error = ReadRange(files.log, 0, log.data(), static_cast<DWORD>(log.size()))) {
    return error;
  }
  std::vector<LogRecord> records;
  if (!DecodeLog(log, &records)) return ERROR_INVALID_DATA;
  facts->online = record.online;
  facts->recovery = RecoveryCode(record.recovery);
  // Whole pages; a part of a page at the end is not counted.
  facts->pages = static_cast<uint32_t>(data / W32SIM_SQL_PAGE_SIZE);
  facts->records = static_cast<uint32_t>(records.size());
  facts->lsn = record.lsn;
  // A path longer than the field is cut and still ends in a null.
  std::snprintf(facts->data, sizeof facts->data, "%s", record.data.c_str());
  std::snprintf(facts->log, sizeof facts->log, "%s", record.log.c_str());
  return ERROR_SUCCESS;
}

// FALSE where no login has succeeded on the instance since ReleaseSqlFiles last cleared the
// entries. Each output may be null and is then left out; texts are cut to the size given.
BOOL W32SimSqlLastConnection(const char* instance, DWORD* loginTimeout, DWORD* connectionTimeout,
                             char* how, DWORD howSize, char* user, DWORD userSize) {
  if (instance == nullptr) return FALSE;
  const std::lock_guard<std::mutex> lock(gEngineLock);
  const auto found = Engine().lastConnections.find(Folded(instance));
  if (found == Engine().lastConnections.end()) return FALSE;
  if (loginTimeout != nullptr) *loginTimeout = found->second.loginTimeout;
  if (connectionTimeout != nullptr) *connectionTimeout = found->second.connectionTimeout;
  if (how != nullptr && howSize > 0) std::snprintf(how, howSize, "%s", found->second.how.c_str());
  if (user != nullptr && userSize > 0) {
    std::snprintf(user, userSize, "%s", found->second.user.c_str());
  }
  return TRUE;
}
