// The stand-in's storage engine: the world's instances, databases and transaction logs, the
// changes a test makes through them, and the backup half of the Exchange backup client.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ese_int.h"

namespace {

using namespace w32sim;

// Log file: a 16-byte header ("ESEL", generation, 8 zero bytes), then records: "EREC", the
// database's GUID (16), the file's place in its list (4), offset (8), length (4), the bytes.
constexpr char kLogMagic[4] = {'E', 'S', 'E', 'L'};
// Checked at the start of each record, so a wrong length shows as soon as it has led replay to a
// wrong place.
constexpr char kRecordMagic[4] = {'E', 'R', 'E', 'C'};
constexpr size_t kLogHeaderSize = 16;
// The sum of the fields before the data: 4 + 16 + 4 + 8 + 4. W32SimEseWrite puts them in this
// order and EseReplayLog reads them at 4, 20, 24 and 32, so the two must change together.
constexpr size_t kRecordHeaderSize = 36;
// A current log past this size is closed before the next change.
constexpr uint64_t kLogSize = 1u << 20;
// Hexadecimal digits in a closed log's name: generation 26 is 0001A.
constexpr int kGenerationDigits = 5;
// No change of a log reaches past this size of a database file.
constexpr uint64_t kLargestFile = uint64_t{1} << 36;

// Taken before the world lock where both are needed; the other order could deadlock. It also
// covers the time between reading the instances and saving them, when the world lock is let go for
// file work.
std::mutex gEngineLock;
// Contexts handed out (engine lock held).
std::set<W32EseContext*>* gContexts = nullptr;
// Lets the engine's file calls pass HeldByWorldService. It is kept per thread, so calls made by
// other threads meanwhile still meet the holds.
thread_local bool tOwnCalls = false;

// The first entry with the key wins. The fallback stands in for a missing key only; a key with an
// empty value gives the empty text.
std::string Value(const Section& section, std::string_view key, std::string_view fallback = {}) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return std::string(fallback);
}

std::u16string Wide(std::string_view text) {
  std::u16string out;
  // Text that can't be converted becomes an empty string, so callers can't tell it from an empty
  // value.
  return Utf16FromWtf8(text, &out) ? out : std::u16string();
}

bool IsYes(const std::string& text) {
  return FoldBytes(text) == FoldBytes("yes");
}

void PutU32(std::string& out, uint32_t value) {
  // Low byte first whatever the machine's order, which is what GetLe reads back.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Reads size bytes, low byte first, from the top one down. The caller makes sure they are there;
// size is 4 or 8 here.
uint64_t GetLe(const char* bytes, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}
void PutGuid(std::string& out, const GUID& guid) {
  // The GUID's memory as it is; EseReplayLog copies it back the same way, so both sides have to
  // keep the same form.
  out.append(reinterpret_cast<const char*>(&guid), sizeof(GUID));
}

// Brings paths to one form for comparing: case folded, slashes turned to backslashes, trailing
// separators dropped. The result is for comparing, not for opening files. A length of 3 is left
// alone, so a drive's root keeps its backslash.
std::u16string FoldedPath(std::u16string_view path) {
  std::u16string folded = FoldCase(path);
  std::replace(folded.begin(), folded.end(), u'/', u'\\');
  while (folded.size() > 3 && folded.back() == u'\\') folded.pop_back();
  return folded;
}

bool Beneath(const std::u16string& folded, const std::u16string& folder) {
  const std::u16string base = FoldedPath(folder);
  return !base.empty() &&
         (folded == base ||
          (folded.size() > base.size() && folded.compare(0, base.size(), base) == 0 &&
           (folded[base.size()] == u'\\' || base.back() == u'\\')));
}

// The part before the last separator of either kind, without it; empty where the path has none.
std::u16string Folder(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// A file's whole bytes through the stand-in's calls, past the holds.
DWORD ReadAll(const std::u16string& path, std::string* bytes) {
  const EseOwnCalls own;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  bytes->clear();
  char buffer[65536];
  DWORD read = 0;
  DWORD error = ERROR_SUCCESS;
  while (true) {
    if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
      error = GetLastError();
      break;
    }
    // A read that succeeds with 0 bytes is the end of the file.
    if (read == 0) break;
    bytes->append(buffer, read);
  }
  CloseHandle(file);
  return error;
}

// Appends bytes at a file's end (made where missing).
DWORD Append(const std::u16string& path, const std::string& bytes) {
  const EseOwnCalls own;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER end{};
  DWORD error = ERROR_SUCCESS;
  DWORD written = 0;
  // Moves to offset 0 from the end, then writes and flushes, so a success means the bytes were
  // handed to the disk before the caller goes on.
  if (!SetFilePointerEx(file, end, nullptr, FILE_END) ||
      !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      !FlushFileBuffers(file)) {
    error = GetLastError();
  } else if (written != bytes.size()) {
    // A short write is a success to WriteFile and sets no error, so one is chosen here.
    error = ERROR_DISK_FULL;
  }
  CloseHandle(file);
  return error;
}

// Gives 0 for a file that is missing or can't be asked, so W32SimEseWrite doesn't try to close a
// log that isn't there.
uint64_t FileSize(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// The checkpoint file: "ECHK" and the generation.
DWORD WriteCheckpoint(const EseInstance& instance) {
  std::string bytes = "ECHK";
  PutU32(bytes, instance.generation);
  const std::u16string path = instance.systemPath + u"\\" + Wide(instance.prefix) + u".chk";
  const std::u16string temporary = path + u".tmp";
  const EseOwnCalls own;
  // Append writes at the end of an existing file, so a temporary file left behind would end up in
  // front of the new bytes.
  DeleteFileW(temporary.c_str());
  if (const DWORD error = Append(temporary, bytes)) return error;
  // The new checkpoint is complete before it takes the name; if the move fails, the old one stays
  // and the temporary file goes.
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return error;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace w32sim {

std::mutex& EngineLock() {
  return gEngineLock;
}

// Creates each missing folder from the drive down. The search starts at 3, behind the drive and
// its separator: C:\a\b makes C:\a, then C:\a\b. A folder that exists is no error, so the call can
// be repeated; a failure further down leaves the folders made so far.
DWORD EseMakeFolders(const std::u16string& path) {
  const EseOwnCalls own;
  for (size_t at = path.find_first_of(u"\\/", 3);; at = path.find_first_of(u"\\/", at + 1)) {
    const std::u16string part = path.substr(0, at);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return GetLastError();
    }
    if (at == std::u16string::npos) return ERROR_SUCCESS;
  }
}

// Remembers whether this object set the mark. Objects nest, as when WriteCheckpoint calls Append,
// and the inner one must not clear the mark while the outer one still needs it.
EseOwnCalls::EseOwnCalls() : outer(!tOwnCalls) {
  tOwnCalls = true;
}
EseOwnCalls::~EseOwnCalls() {
  if (outer) tOwnCalls = false;
}

// Builds the instances anew from the world's text file at each call, so the result is a copy and
// changes count once SaveEseInstances has written them. The caller holds the world lock.
std::vector<EseInstance> ReadEseInstances(World& world) {
  std::vector<EseInstance> instances;
  const TextFile& file = world.files[std::string(kEseFile)];
  uint64_t nextId = 1;
  for (const Section& section : file.sections) {
    if (section.name == "instance") {
      EseInstance instance;
      instance.name = Value(section, "name");
      uint32_t number = 0;
      // A missing, unreadable or zero id gets the next number after the highest so far: an
      // instance without an id after one with id 5 gets 6.
      instance.id = ParseNumber(Value(section, "id"), &number) && number != 0 ? number : nextId;
      nextId = std::max(nextId, instance.id + 1);
      instance.annotation = Value(section, "annotation", kStoreAnnotation);
      instance.prefix = Value(section, "prefix", "E00");
      instance.service = Value(section, "service", kStoreService);
      instance.logPath = Wide(Value(section, "logPath"));
      // An instance without a system path keeps its checkpoint beside its logs.
      instance.systemPath = Wide(Value(section, "systemPath", Value(section, "logPath")));
      instance.generation =
          ParseNumber(Value(section, "generation"), &number) && number != 0 ? number : 1;
      instance.circular = IsYes(Value(section, "circular"));
      instance.recovery = IsYes(Value(section, "recovery"));
      instance.fullBackup = IsYes(Value(section, "fullBackup"));
      instance.noLogBackups = FoldBytes(Value(section, "logBackups")) == FoldBytes("no");
      instance.noRestoreLocations =
          FoldBytes(Value(section, "restoreLocations")) == FoldBytes("no");
      instances.push_back(std::move(instance));
    } else if (section.name == "database") {
      // The owner must already have been read, so a database section standing before its instance,
      // or naming an unknown one, is skipped.
      EseInstance* owner = FindEseInstance(instances, Value(section, "instance"));
      if (owner == nullptr) continue;
      EseDatabase database;
      database.name = Value(section, "name");
      ParseGuidText(Value(section, "guid"), &database.guid);
      for (const Entry& entry : section.entries) {
        // The key repeats, and the order matters: a file's place in this list is the number its
        // log records carry.
        if (entry.key == "file") database.files.push_back(Wide(entry.value));
      }
      database.mounted = IsYes(Value(section, "mounted"));
      owner->databases.push_back(std::move(database));
    }
  }
  return instances;
}

// Replaces the instance and database sections and keeps the others, which move to the front.
// Sections are built from the structs alone, so a new setting needs its line both here and in
// ReadEseInstances, or the next save drops it.
DWORD SaveEseInstances(World& world, const std::vector<EseInstance>& instances) {
  TextFile& file = world.files[std::string(kEseFile)];
  std::vector<Section> sections;
  for (const Section& section : file.sections) {
    if (section.name != "instance" && section.name != "database") sections.push_back(section);
  }
  for (const EseInstance& instance : instances) {
    Section section{"instance", {}};
    const auto put = [&section](std::string key, std::string value) {
      section.entries.push_back({std::move(key), std::move(value)});
    };
    put("name", instance.name);
    put("id", std::to_string(instance.id));
    put("annotation", instance.annotation);
    put("prefix", instance.prefix);
    put("service", instance.service);
    put("logPath", Wtf8FromUtf16(instance.logPath));
    put("systemPath", Wtf8FromUtf16(instance.systemPath));
    put("generation", std::to_string(instance.generation));
    put("circular", instance.circular ? "yes" : "no");
    put("recovery", instance.recovery ? "yes" : "no");
    put("fullBackup", instance.fullBackup ? "yes" : "no");
    put("logBackups", instance.noLogBackups ? "no" : "yes");
    put("restoreLocations", instance.noRestoreLocations ? "no" : "yes");
    sections.push_back(std::move(section));
    // Databases follow their instance directly, as ReadEseInstances needs the owner first.
    for (const EseDatabase& database : instance.databases) {
      Section entry{"database",
                    {{"instance", instance.name},
                     {"name", database.name},
                     {"guid", EseGuidText(database.guid)}}};
      for (const std::u16string& path : database.files) {
        entry.entries.push_back({"file", Wtf8FromUtf16(path)});
      }
      entry.entries.push_back({"mounted", database.mounted ? "yes" : "no"});
      sections.push_back(std::move(entry));
    }
  }
  // The old sections are kept until the file is written and put back if that fails, so memory and
  // disk don't drift apart.
  const std::vector<Section> before = std::move(file.sections);
  file.sections = std::move(sections);
  const DWORD error = SaveWorldFile(world, std::string(kEseFile));
  if (error != ERROR_SUCCESS) file.sections = before;
  return error;
}

// Names match without regard to case. The pointer leads into the caller's vector and is good until
// that vector grows, moves or goes away.
EseInstance* FindEseInstance(std::vector<EseInstance>& instances, std::string_view name) {
  for (EseInstance& instance : instances) {
    if (FoldBytes(instance.name) == FoldBytes(name)) return &instance;
  }
  return nullptr;
}

EseDatabase* FindEseDatabase(EseInstance& instance, std::string_view name) {
  for (EseDatabase& database : instance.databases) {
    if (FoldBytes(database.name) == FoldBytes(name)) return &database;
  }
  return nullptr;
}

bool EseServiceRuns(World& world, const EseInstance& instance) {
  return ServiceStateOf(world, instance.service) == SERVICE_RUNNING;
}

std::u16string EseLogPath(const std::u16string& folder, const std::string& prefix,
                          uint32_t generation) {
  char digits[16];
  // Pads with zeros to five digits: prefix E00 and generation 26 give E000001A.log.
  std::snprintf(digits, sizeof digits, "%0*X", kGenerationDigits, generation);
  return folder + u"\\" + Wide(prefix) + Wide(digits) + u".log";
}

std::u16string EseCurrentLogPath(const EseInstance& instance) {
  return instance.logPath + u"\\" + Wide(instance.prefix) + u".log";
}

// The reverse of EseLogPath for a bare file name. The exact length keeps the current log out: with
// prefix E00 a closed log has 12 units, E00.log has 7. Generation 0 is refused, and generation is
// left untouched where the name isn't a log's.
bool EseLogGeneration(const std::string& prefix, std::u16string_view name, uint32_t* generation) {
  const std::u16string folded = FoldCase(name);
  const std::u16string head = FoldCase(Wide(prefix));
  if (folded.size() != head.size() + kGenerationDigits + 4 || !folded.starts_with(head) ||
      !folded.ends_with(FoldCase(u".log"))) {
    return false;
  }
  uint32_t value = 0;
  for (size_t i = head.size(); i < head.size() + kGenerationDigits; ++i) {
    const char16_t unit = folded[i];
    // Units past ASCII are refused before the cast to char, which would otherwise cut U+0131 down
    // to the digit 1.
    const int digit = unit < 0x80 ? HexDigit(static_cast<char>(unit)) : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *generation = value;
  return value != 0;
}

std::map<uint32_t, std::u16string> EseClosedLogs(const std::u16string& folder,
                                                 const std::string& prefix) {
  // Ordered by generation whatever order the search finds the files in, so callers get the oldest
  // log first. A folder that can't be searched gives an empty map.
  std::map<uint32_t, std::u16string> logs;
  const std::u16string pattern = folder + u"\\*.log";
  WIN32_FIND_DATAW found{};
  const EseOwnCalls own;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return logs;
  do {
    uint32_t generation = 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        EseLogGeneration(prefix, found.cFileName, &generation)) {
      logs[generation] = folder + u"\\" + found.cFileName;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return logs;
}

// Closes the current log by renaming it to its generation and counts on. Without a current log the
// generation stays, but the checkpoint is still written. The new generation is in the caller's
// copy alone until it calls SaveEseInstances. With keep set, circular logging deletes nothing.
DWORD EseRollLog(EseInstance& instance, bool keep) {
  const EseOwnCalls own;
  const std::u16string current = EseCurrentLogPath(instance);
  if (GetFileAttributesW(current.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const std::u16string closed =
        EseLogPath(instance.logPath, instance.prefix, instance.generation);
    // No replace flag: if a closed log of this generation exists, the move fails and that log is
    // kept.
    if (!MoveFileExW(current.c_str(), closed.c_str(), 0)) return GetLastError();
    ++instance.generation;
  }
  if (const DWORD error = WriteCheckpoint(instance)) return error;
  // Circular logging throws the closed logs away once the checkpoint is past them.
  if (instance.circular && !keep) {
    for (const auto& [generation, path] : EseClosedLogs(instance.logPath, instance.prefix)) {
      if (generation < instance.generation && !DeleteFileW(path.c_str())) return GetLastError();
    }
  }
  return ERROR_SUCCESS;
}

// Works in two passes: the whole log is parsed and checked first, then the changes are written in
// log order. A log damaged at its end therefore changes no file. An error while writing leaves the
// earlier changes in place.
DWORD EseReplayLog(const std::u16string& path,
                   const std::vector<std::pair<GUID, std::vector<std::u16string>>>& targets) {
  std::string bytes;
  if (const DWORD error = ReadAll(path, &bytes)) return error;
  if (bytes.size() < kLogHeaderSize || std::memcmp(bytes.data(), kLogMagic, 4) != 0) {
    return ERROR_INVALID_DATA;
  }
  struct Change {
    // Points into targets, and at is a place in bytes, so the data is not copied; both outlive the
    // list.
    const std::u16string* file;
    uint64_t offset;
    size_t at;
    uint32_t length;
  };
  std::vector<Change> changes;
  for (size_t at = kLogHeaderSize; at < bytes.size();) {
    if (bytes.size() - at < kRecordHeaderSize ||
        std::memcmp(bytes.data() + at, kRecordMagic, 4) != 0) {
      return ERROR_INVALID_DATA;
    }
    GUID guid{};
    std::memcpy(&guid, bytes.data() + at + 4, sizeof guid);
    const auto place = static_cast<uint32_t>(GetLe(bytes.data() + at + 20, 4));
    const uint64_t offset = GetLe(bytes.data() + at + 24, 8);
    const auto length = static_cast<uint32_t>(GetLe(bytes.data() + at + 32, 4));
    // The differences are taken so that they can't wrap: the header is known to fit, and offset is
    // checked against the limit before it is subtracted from it.
    if (bytes.size() - at - kRecordHeaderSize < length || offset > kLargestFile ||
        kLargestFile - offset < length) {
      return ERROR_INVALID_DATA;
    }
    // Records of databases not asked for are passed over, as are places past the end of the
    // target's file list. Two targets with the same GUID both get the change.
    for (const auto& [target, files] : targets) {
      if (EseSameGuid(target, guid) && place < files.size()) {
        changes.push_back({&files[place], offset, at + kRecordHeaderSize, length});
      }
    }
    at += kRecordHeaderSize + length;
  }
  for (const Change& change : changes) {
    if (const DWORD error =
            EseWriteAt(*change.file, change.offset, bytes.data() + change.at, change.length)) {
      return error;
    }
  }
  return ERROR_SUCCESS;
}

// Writes at an offset and flushes, making the file where it is missing. An offset past the end
// makes the file grow. EseReplayLog and W32SimEseWrite share it, so a replayed change lands just
// as the first one did.
DWORD EseWriteAt(const std::u16string& path, uint64_t offset, const void* data, DWORD size) {
  const EseOwnCalls own;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER place{};
  place.QuadPart = static_cast<LONGLONG>(offset);
  DWORD written = 0;
  DWORD error = ERROR_SUCCESS;
  if (!SetFilePointerEx(file, place, nullptr, FILE_BEGIN) ||
      !WriteFile(file, data, size, &written, nullptr) || !FlushFileBuffers(file)) {
    error = GetLastError();
  } else if (written != size) {
    error = ERROR_DISK_FULL;
  }
  CloseHandle(file);
  return error;
}

// The braces, dashes and digits come to 38 characters, so with the terminator the text fits the 40
// bytes.
std::string EseGuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool EseSameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Joins the items, each with its zero, and one more zero to end the list: "a" and "bc" take 2 + 3
// + 1 = 6 units. The zeros come from calloc. No items give a single zero. An empty item would read
// as the end of the list, so there must be none. The caller frees the block with free.
LPWSTR EseMultiString(const std::vector<std::u16string>& items) {
  size_t units = 1;
  for (const std::u16string& item : items) units += item.size() + 1;
  auto* list = static_cast<LPWSTR>(std::calloc(units, sizeof(WCHAR)));
  if (list == nullptr) return nullptr;
  size_t at = 0;
  for (const std::u16string& item : items) {
    std::memcpy(list + at, item.data(), item.size() * sizeof(WCHAR));
    at += item.size() + 1;
  }
  return list;
}

// The reverse of EseMultiString: steps over an item and its zero until it meets an empty one. A
// null list gives no items.
std::vector<std::u16string> EseSplitMultiString(LPCWSTR list) {
  std::vector<std::u16string> items;
  if (list == nullptr) return items;
  while (*list != u'\0') {
    items.emplace_back(list);
    list += items.back().size() + 1;
  }
  return items;
}

// Takes ownership: from here the set holds the context, and EseDropContext deletes it. The address
// itself is the handle the client gets. Backup and restore contexts share the set.
HCCX EseAddContext(std::unique_ptr<W32EseContext> context) {
  if (gContexts == nullptr) gContexts = new std::set<W32EseContext*>;
  W32EseContext* handle = context.release();
  gContexts->insert(handle);
  return handle;
}

W32EseContext* EseFindContext(HCCX handle) {
  // Compares the handle as an address and does not look behind it, so null and handles already
  // ended give null.
  if (gContexts == nullptr || gContexts->count(handle) == 0) return nullptr;
  return handle;
}

// Ends a context and closes what it still has open. A handle not in the set is ignored, and
// erasing it first means a second call finds nothing.
void EseDropContext(HCCX handle) {
  if (gContexts == nullptr || gContexts->erase(handle) == 0) return;
  const EseOwnCalls own;
  for (const HANDLE file : handle->files) CloseHandle(file);
  // Files still being written are incomplete, so they are deleted as well, after closing.
  for (const auto& [file, names] : handle->writing) {
    CloseHandle(file);
    DeleteFileW(names.first.c_str());
  }
  delete handle;
}

std::string EseMachineName(World& world) {
  return world.files["identity"].Value("machine", "name", "W32SIM");
}

// Accepts the machine's name and the nodes listed in the server section, without regard to case
// and with or without leading backslashes.
bool EseServesName(World& world, std::u16string_view server) {
  std::string name = Wtf8FromUtf16(server);
  if (name.starts_with("\\\\")) name.erase(0, 2);
  if (FoldBytes(name) == FoldBytes(EseMachineName(world))) return true;
  if (const Section* section = world.files[std::string(kEseFile)].Find("server")) {
    for (const Entry& entry : section->entries) {
      if (entry.key == "node" && FoldBytes(entry.value) == FoldBytes(name)) return true;
    }
  }
  return false;
}

// Files of mounted databases while their service runs, and what a running service holds
// ("holds" per folder or file of its section in "services", none while it is "paused").
DWORD HeldByWorldService(const std::u16string& path) {
  // The engine's own calls leave here, before the world lock is taken.
  if (tOwnCalls) return ERROR_SUCCESS;
  const std::u16string folded = FoldedPath(path);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto services = world.files.find("services");
  if (services != world.files.end()) {
    for (const Section& section : services->second.sections) {
      bool holds = false;
      bool paused = false;
      // The section is read to its end before deciding, because a "paused" entry behind the
      // "holds" entries must still lift them.
      for (const Entry& entry : section.entries) {
        holds = holds || (entry.key == "holds" && Beneath(folded, Wide(entry.value)));
        paused = paused || (entry.key == "paused" && entry.value == "yes");
      }
      if (paused) continue;
      if (holds && ServiceStateOf(world, section.name) == SERVICE_RUNNING) {
        return ERROR_SHARING_VIOLATION;
      }
    }
  }
  // Asked first so that a world without the engine's file is done here.
  if (world.files.count(std::string(kEseFile)) == 0) return ERROR_SUCCESS;
  for (const EseInstance& instance : ReadEseInstances(world)) {
    for (const EseDatabase& database : instance.databases) {
      if (!database.mounted) continue;
      for (const std::u16string& file : database.files) {
        // Both are needed for a hold: a mounted database and its service running. The path has to
        // be that of a database file itself; logs and folders are not held by this part.
        if (FoldedPath(file) == folded && EseServiceRuns(world, instance)) {
          return ERROR_SHARING_VIOLATION;
        }
      }
    }
  }
  return ERROR_SUCCESS;
}

// Holds the engine lock for as long as the object lives, so an exported call that makes one runs
// alone from there to its return. The world lock is taken just for entering the call and is free
// afterwards. A fault is stored, not acted on, so the caller decides where it takes effect.
EseCall::EseCall(std::string_view call) : lock(gEngineLock) {
  const std::lock_guard<std::mutex> world(WorldLock());
  fault = EnterCall(call);
}

HRESULT EseFaultCode(DWORD fault) {
  // A fault with the top bit set is already an HRESULT and passes unchanged, such as 0x80004005;
  // others are Win32 codes and are converted.
  return (fault & 0x80000000u) != 0 ? static_cast<HRESULT>(fault) : EseWin32Error(fault);
}

}  // namespace w32sim

namespace {

// Walks the siblings in a loop and goes into recursion for children alone, so a long list of
// servers doesn't deepen the stack. The next pointer is read before its node is deleted.
void FreeNodes(ESE_NODE* node) {
  while (node != nullptr) {
    ESE_NODE* next = node->next;
    FreeNodes(node->child);
    std::free(node->name);
    delete node;
    node = next;
  }
}

// The node comes from new and its name from calloc, which is why FreeNodes uses delete for one and
// free for the other.
ESE_NODE* NewNode(const std::u16string& name) {
  auto* node = new ESE_NODE{};
  node->name = static_cast<LPWSTR>(std::calloc(name.size() + 1, sizeof(WCHAR)));
  std::memcpy(node->name, name.data(), name.size() * sizeof(WCHAR));
  return node;
}

LPWSTR CopyText(const std::u16string& text) {
  auto* copy = static_cast<LPWSTR>(std::calloc(text.size() + 1, sizeof(WCHAR)));
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  return copy;
}

// The world's instances and the one a backup context has set up (engine lock held).
struct Snapshot {
  std::vector<EseInstance> instances;
  // Points into the vector above, so a copied Snapshot would still point into the first one; it is
  // passed by pointer or reference.
  EseInstance* instance = nullptr;
};
// Looks the instance up by name again at each step, since a context keeps no pointer and the world
// may have changed between two calls of the client. The world lock is let go on return; the engine
// lock has to be held until SaveSnapshot.
HRESULT TakeInstance(const W32EseContext& context, Snapshot* snapshot) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  snapshot->instances = ReadEseInstances(CurrentWorld());
  snapshot->instance = FindEseInstance(snapshot->instances, context.instance);
  return snapshot->instance == nullptr ? ESE_E_DATABASE_NOT_FOUND : 0;
}
// Writes back every instance of the snapshot, not just the one in use.
HRESULT SaveSnapshot(const Snapshot& snapshot) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EseWin32Error(SaveEseInstances(CurrentWorld(), snapshot.instances));
}

// The storage group's object in the world's directory, where the machine is in a domain: under
// the configuration naming context of the domain, as the server's setup makes it.
DWORD PutDirectoryEntry(World& world, const EseInstance& instance) {
  const std::string domain = world.files["identity"].Value("machine", "dnsDomain");
  // A machine outside a domain has no directory, which is a success with nothing written.
  if (domain.empty()) return ERROR_SUCCESS;
  std::string dn = "CN=" + instance.name + ",CN=InformationStore,CN=" + EseMachineName(world) +
                   ",CN=Servers,CN=First Administrative Group,CN=Administrative Groups,"
                   "CN=First Organization,CN=Microsoft Exchange,CN=Services,CN=Configuration";
  // Turns each label of the domain into a DC part: corp.example adds ",DC=corp,DC=example". At the
  // last label end is the text's length, so at moves past it and the loop stops.
  for (size_t at = 0; at <= domain.size();) {
    const size_t end = std::min(domain.find('.', at), domain.size());
    dn += ",DC=" + domain.substr(at, end - at);
    at = end + 1;
  }
  char guid[40];
  // The GUID is made from the instance's id, so it is the same on each run: id 1 starts with
  // 00000001.
  std::snprintf(guid, sizeof guid, "%08llX-0000-4000-8000-000000000000",
                static_cast<unsigned long long>(instance.id));
  Section entry{"entry",
                {{"dn", dn},
                 {"objectClass", "top"},
                 {"objectClass", "msExchStorageGroup"},
                 {"name", instance.name},
                 {"objectGUID", guid},
                 {"whenCreated", "20270101000000.0Z"},
                 {"msExchESEParamCircularLog", instance.circular ? "1" : "0"}}};
  if (instance.recovery) entry.entries.push_back({"msExchRestore", "TRUE"});
  world.files["directory"].sections.push_back(std::move(entry));
  return SaveWorldFile(world, "directory");
}

// Keeps restore handles, which come from the same set, out of the backup calls: they get null like
// an unknown handle.
W32EseContext* BackupContext(HCCX handle) {
  W32EseContext* context = EseFindContext(handle);
  return context != nullptr && !context->restore ? context : nullptr;
}

}  // namespace

namespace w32sim {

// Begins the backup of one instance. The generation noted here is the oldest log a full backup
// needs, as changes made from now on go into it or later ones. Clearing listed and logs makes the
// client ask for the logs again before it can open or truncate them.
void EseSetUp(W32EseContext& context, const EseInstance& instance, DWORD type) {
  context.setUp = true;
  context.instance = instance.name;
  context.type = type;
  context.startGeneration = instance.generation;
  context.listed = false;
  context.logs.clear();
}

// Opens a file for reading if it belongs to the backup: the database files for a full one, and for
// both types the logs that EseListLogs has handed out. Another path is refused, so logs can't be
// opened before they were listed.
HRESULT EseOpenForBackup(W32EseContext& context, const std::u16string& path, HANDLE* file,
                         uint64_t* size) {
  if (!context.setUp) return ESE_E_OUT_OF_ORDER;
  Snapshot snapshot;
  if (const HRESULT error = TakeInstance(context, &snapshot)) return error;
  const std::u16string folded = FoldedPath(path);
  bool known = false;
  if (context.type == ESE_BACKUP_FULL) {
    for (const EseDatabase& database : snapshot.instance->databases) {
      for (const std::u16string& stream : database.files) {
        known = known || FoldedPath(stream) == folded;
      }
    }
  }
  for (const std::u16string& log : context.logs) known = known || FoldedPath(log) == folded;
  if (!known) return E_INVALIDARG;
  const EseOwnCalls own;
  // Sharing for writing lets the backup read a database or log that is open for changes.
  const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return EseWin32Error(GetLastError());
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(opened, &length)) {
    const DWORD error = GetLastError();
    CloseHandle(opened);
    return EseWin32Error(error);
  }
  // The context owns the handle from here, so ending the instance or the context closes what the
  // client left open.
  context.files.insert(opened);
  *file = opened;
  *size = static_cast<uint64_t>(length.QuadPart);
  return 0;
}

HRESULT EseReadForBackup(HANDLE file, void* buffer, DWORD size, DWORD* read) {
  const EseOwnCalls own;
  if (!ReadFile(file, buffer, size, read, nullptr)) return EseWin32Error(GetLastError());
  // Nothing read is the end of the file, unless nothing was asked for.
  return *read == 0 && size != 0 ? ESE_END_OF_FILE : 0;
}

// Closes the current log so that its changes can be backed up, then lists the closed ones. If a
// full backup was set up at generation 5 and a current log exists, that log becomes 5, the
// instance goes to 6, and the list starts at 5. A logs backup lists the older closed logs too.
HRESULT EseListLogs(W32EseContext& context, std::vector<std::u16string>* logs) {
  if (!context.setUp) return ESE_E_OUT_OF_ORDER;
  Snapshot snapshot;
  if (const HRESULT error = TakeInstance(context, &snapshot)) return error;
  EseInstance& instance = *snapshot.instance;
  // Rolled with keep set, as circular logging would otherwise delete the very logs about to be
  // listed.
  if (const DWORD error = EseRollLog(instance, true)) return EseWin32Error(error);
  // Saved before anything is listed, because the log on disk already has its new name and the
  // stored generation must match it.
  if (const HRESULT error = SaveSnapshot(snapshot)) return error;
  logs->clear();
  for (const auto& [generation, path] : EseClosedLogs(instance.logPath, instance.prefix)) {
    if (generation >= instance.generation) continue;
    if (context.type == ESE_BACKUP_FULL && generation < context.startGeneration) continue;
    logs->push_back(path);
  }
  context.listed = true;
  context.logs = *logs;
  // Fixes the limit for truncation at the time of listing, so logs closed after it are not deleted
  // without having been offered to the client.
  context.truncateBelow = instance.generation;
  return 0;
}

// Deletes the closed logs below the limit set by EseListLogs. After a full backup this includes
// logs older than the listed ones, since the copied database already holds their changes. A failed
// delete stops it, with the older logs gone and the newer ones left.
HRESULT EseTruncateListed(W32EseContext& context) {
  if (!context.setUp || !context.listed) return ESE_E_OUT_OF_ORDER;
  Snapshot snapshot;
  if (const HRESULT error = TakeInstance(context, &snapshot)) return error;
  const EseOwnCalls own;
  for (const auto& [generation, path] :
       EseClosedLogs(snapshot.instance->logPath, snapshot.instance->prefix)) {
    if (generation < context.truncateBelow && !DeleteFileW(path.c_str())) {
      return EseWin32Error(GetLastError());
    }
  }
  return 0;
}

// Closes the instance's files and lets the context be set up for another one, whether the backup
// succeeded or not. A successful full backup is also recorded in the world, which HrESEBackupSetup
// asks for before it allows a logs backup.
HRESULT EseEndInstance(W32EseContext& context, bool success) {
  for (const HANDLE file : context.files) CloseHandle(file);
  context.files.clear();
  context.current = nullptr;
  context.setUp = false;
  if (!success || context.type != ESE_BACKUP_FULL) return 0;
  Snapshot snapshot;
  if (const HRESULT error = TakeInstance(context, &snapshot)) return error;
  snapshot.instance->fullBackup = true;
  return SaveSnapshot(snapshot);
}

}  // namespace w32sim

HRESULT HrESEBackupRestoreGetNodes(LPCWSTR computer, ESE_NODE** tree) {
  if (tree == nullptr) return E_INVALIDARG;
  *tree = nullptr;
  const EseCall call("HrESEBackupRestoreGetNodes");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<std::u16string> names;
  std::u16string root;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (computer != nullptr && *computer != u'\0' && !EseServesName(world, computer)) {
      return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
    }
    // The tree is given out only while the store's service runs, even though the names come from
    // the world's file.
    if (ServiceStateOf(world, kStoreService) != SERVICE_RUNNING) return ESE_E_SERVICE_NOT_ACTIVE;
    const Section* server = world.files[std::string(kEseFile)].Find("server");
    root = Wide(server == nullptr ? "Microsoft Exchange"
                                  : Value(*server, "root", "Microsoft Exchange"));
    if (server != nullptr) {
      for (const Entry& entry : server->entries) {
        if (entry.key == "node") names.push_back(Wide(entry.value));
      }
    }
    // Without listed nodes the machine itself is the one server.
    if (names.empty()) names.push_back(Wide(EseMachineName(world)));
  }
  ESE_NODE* top = NewNode(root);
  // Points at the field where the next node belongs, first the root's child and then the last
  // sibling's next, so the order of the names is kept without a special case for the first.
  ESE_NODE** link = &top->child;
  for (const std::u16string& name : names) {
    *link = NewNode(name);
    link = &(*link)->next;
  }
  *tree = top;
  return 0;
}

void ESEBackupRestoreFreeNodes(ESE_NODE* tree) {
  FreeNodes(tree);
}

// Lists the instances that answer to the annotation, the store's if none is given, and opens a
// context for them. No match is still a success with a count of 0 while the store's service runs.
// The context remembers the annotation, and HrESEBackupSetup accepts only instances that carry it.
HRESULT HrESEBackupPrepare(LPCWSTR server, LPCWSTR annotation, DWORD* instanceCount,
                           ESE_INSTANCE_INFO** instances, HCCX* context) {
  if (instanceCount == nullptr || instances == nullptr || context == nullptr) return E_INVALIDARG;
  *instanceCount = 0;
  *instances = nullptr;
  *context = nullptr;
  const EseCall call("HrESEBackupPrepare");
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  const std::string wanted =
      annotation == nullptr ? std::string(kStoreAnnotation) : Wtf8FromUtf16(annotation);
  std::vector<EseInstance> listed;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (server == nullptr || !EseServesName(world, server)) {
      return EseWin32Error(RPC_S_SERVER_UNAVAILABLE);
    }
    bool running = false;
    for (EseInstance& instance : ReadEseInstances(world)) {
      if (FoldBytes(instance.annotation) != FoldBytes(wanted)) continue;
      running = EseServiceRuns(world, instance);
      listed.push_back(std::move(instance));
    }
    if (!listed.empty() && !running) return ESE_E_SERVICE_NOT_ACTIVE;
    if (listed.empty() && ServiceStateOf(world, kStoreService) != SERVICE_RUNNING) {
      return ESE_E_SERVICE_NOT_ACTIVE;
    }
  }
  // At least one element, so the client gets an array it can free even when the count is 0.
  auto* array = new ESE_INSTANCE_INFO[listed.size() == 0 ? 1 : listed.size()]{};
  for (size_t i = 0; i < listed.size(); ++i) {
    const EseInstance& instance = listed[i];
    array[i].id = instance.id;
    array[i].name = CopyText(Wide(instance.name));
    array[i].databaseCount = static_cast<DWORD>(instance.databases.size());
    array[i].databases = new ESE_DATABASE_INFO[instance.databases.size() + 1]{};
    for (size_t d = 0; d < instance.databases.size(); ++d) {
      const EseDatabase& database = instance.databases[d];
      ESE_DATABASE_INFO& info = array[i].databases[d];
      info.displayName = CopyText(Wide(database.name));
      info.streamCount = static_cast<DWORD>(database.files.size());
      info.streams = EseMultiString(database.files);
      info.guid = database.guid;
      info.flags = database.mounted ? ESE_DATABASE_MOUNTED : 0;
    }
  }
  auto record = std::make_unique<W32EseContext>();
  record->annotation = wanted;
  *instanceCount = static_cast<DWORD>(listed.size());
  *instances = array;
  *context = EseAddContext(std::move(record));
  return 0;
}

// Undoes HrESEBackupPrepare with the matching calls: free for texts and lists, delete[] for the
// arrays. The count must be the one handed out with the array, since it decides how many elements
// are emptied first.
void ESEBackupFreeInstanceInfo(DWORD instanceCount, ESE_INSTANCE_INFO* instances) {
  if (instances == nullptr) return;
  for (DWORD i = 0; i < instanceCount; ++i) {
    for (DWORD d = 0; d < instances[i].databaseCount; ++d) {
      std::free(instances[i].databases[d].displayName);
      std::free(instances[i].databases[d].streams);
    }
    delete[] instances[i].databases;
    std::free(instances[i].name);
  }
  delete[] instances;
}

HRESULT HrESEBackupSetup(HCCX handle, uint64_t instanceId, DWORD backupType) {
  const EseCall call("HrESEBackupSetup");
  // The handle is checked before the fault is reported, so a wrong handle gives E_INVALIDARG
  // either way.
  W32EseContext* context = BackupContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  // One instance at a time: HrESEBackupInstanceEnd has to come before the next setup.
  if (context->setUp) return ESE_E_OUT_OF_ORDER;
  if (backupType != ESE_BACKUP_FULL && backupType != ESE_BACKUP_LOGS) return E_INVALIDARG;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (const EseInstance& instance : ReadEseInstances(world)) {
    if (instance.id != instanceId ||
        FoldBytes(instance.annotation) != FoldBytes(context->annotation)) {
      continue;
    }
    if (!EseServiceRuns(world, instance)) return ESE_E_SERVICE_NOT_ACTIVE;
    // Logs alone are no use without the chain they continue: circular logging breaks it by
    // deleting logs, and without a full backup there is nothing to replay them onto.
    if (backupType == ESE_BACKUP_LOGS && instance.circular) return ESE_E_CIRCULAR_LOGGING;
    if (backupType == ESE_BACKUP_LOGS && !instance.fullBackup) return ESE_E_FULL_BACKUP_REQUIRED;
    EseSetUp(*context, instance, backupType);
    return 0;
  }
  return ESE_E_DATABASE_NOT_FOUND;
}

HRESULT HrESEBackupOpenFile(HCCX handle, LPCWSTR path, DWORD, DWORD sections, HANDLE* file,
                            uint64_t* size) {
  // A file is handed out in one section, so a request for more is refused.
  if (file == nullptr || size == nullptr || path == nullptr || sections != 1) return E_INVALIDARG;
  *file = nullptr;
  *size = 0;
  const EseCall call("HrESEBackupOpenFile");
  W32EseContext* context = BackupContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseOpenForBackup(*context, path, file, size);
}

HRESULT HrESEBackupReadFile(HCCX handle, HANDLE file, void* buffer, DWORD size, DWORD* read) {
  if (read == nullptr || buffer == nullptr) return E_INVALIDARG;
  *read = 0;
  const EseCall call("HrESEBackupReadFile");
  W32EseContext* context = BackupContext(handle);
  // The file must be one this context opened, so a handle from elsewhere or one already closed
  // isn't read.
  if (context == nullptr || context->files.count(file) == 0) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseReadForBackup(file, buffer, size, read);
}

HRESULT HrESEBackupCloseFile(HCCX handle, HANDLE file) {
  const EseCall call("HrESEBackupCloseFile");
  W32EseContext* context = BackupContext(handle);
  // Erased before closing, so that ending the instance doesn't close the same handle again. A
  // fault is reported after the close and doesn't leave the file open.
  if (context == nullptr || context->files.erase(file) == 0) return E_INVALIDARG;
  CloseHandle(file);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}

HRESULT HrESEBackupGetLogAndPatchFiles(HCCX handle, LPWSTR* files) {
  if (files == nullptr) return E_INVALIDARG;
  *files = nullptr;
  const EseCall call("HrESEBackupGetLogAndPatchFiles");
  W32EseContext* context = BackupContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  std::vector<std::u16string> logs;
  if (const HRESULT error = EseListLogs(*context, &logs)) return error;
  // The block belongs to the client, which returns it through ESEBackupFree; both sides use the C
  // allocator.
  LPWSTR list = EseMultiString(logs);
  if (list == nullptr) return EseWin32Error(ERROR_NOT_ENOUGH_MEMORY);
  *files = list;
  return 0;
}

HRESULT HrESEBackupTruncateLogs(HCCX handle) {
  const EseCall call("HrESEBackupTruncateLogs");
  W32EseContext* context = BackupContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  return EseTruncateListed(*context);
}

HRESULT HrESEBackupInstanceEnd(HCCX handle, DWORD flags) {
  const EseCall call("HrESEBackupInstanceEnd");
  W32EseContext* context = BackupContext(handle);
  if (context == nullptr) return E_INVALIDARG;
  // A fault leaves the instance set up, so the client can call again.
  if (call.fault != ERROR_SUCCESS) return EseFaultCode(call.fault);
  if (!context->setUp) return ESE_E_OUT_OF_ORDER;
  return EseEndInstance(*context, (flags & ESE_BACKUP_INSTANCE_END_SUCCESS) != 0);
}

HRESULT HrESEBackupEnd(HCCX handle) {
  const EseCall call("HrESEBackupEnd");
  if (BackupContext(handle) == nullptr) return E_INVALIDARG;
  // The context goes even when a fault is reported, so the handle is spent after this call.
  EseDropContext(handle);
  return call.fault != ERROR_SUCCESS ? EseFaultCode(call.fault) : 0;
}

void ESEBackupFree(void* memory) {
  std::free(memory);
}

DWORD W32SimAddEseInstance(LPCWSTR name, LPCWSTR logPath, LPCWSTR prefix, DWORD flags) {
  if (name == nullptr || *name == u'\0' || logPath == nullptr || *logPath == u'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> engine(gEngineLock);
  // Folders are made before the world lock is taken, since that lock isn't recursive and a file
  // call that needs it would wait for itself.
  if (const DWORD error = EseMakeFolders(logPath)) return error;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  std::vector<EseInstance> instances = ReadEseInstances(world);
  const std::string text = Wtf8FromUtf16(name);
  if (FindEseInstance(instances, text) != nullptr) return ERROR_ALREADY_EXISTS;
  EseInstance instance;
  instance.name = text;
  // One more than the highest id in use, so an id is not shared with an existing instance; the
  // first gets 1 if a new instance starts with 0.
  for (const EseInstance& other : instances) instance.id = std::max(instance.id, other.id);
  ++instance.id;
  const bool store55 = (flags & W32SIM_ESE_STORE55) != 0;
  const bool directory55 = (flags & W32SIM_ESE_DIRECTORY55) != 0;
  const bool directory = (flags & W32SIM_ESE_DIRECTORY) != 0;
  const bool certificate = (flags & W32SIM_ESE_CERTIFICATE) != 0;
  // Where several kind flags are set, the first in this order decides, and the service below
  // follows the same order past the store.
  instance.annotation = store55       ? kStore55Annotation
                        : directory55 ? kDirectory55Annotation
                        : directory   ? kDirectoryAnnotation
                        : certificate ? kCertificateAnnotation
                                      : kStoreAnnotation;
  // A null or empty prefix gets the default of its kind.
  instance.prefix = prefix == nullptr || *prefix == u'\0' ? (store55 || directory55 ? "EDB" : "E00")
                                                          : Wtf8FromUtf16(prefix);
  instance.service = directory55   ? kDirectory55Service
                     : directory   ? kDirectoryService
                     : certificate ? kCertificateService
                                   : kStoreService;
  instance.noLogBackups = (flags & W32SIM_ESE_NO_LOG_BACKUPS) != 0;
  instance.noRestoreLocations = (flags & W32SIM_ESE_NO_RESTORE_LOCATIONS) != 0;
  instance.logPath = logPath;
  instance.systemPath = logPath;
  instance.circular = (flags & W32SIM_ESE_CIRCULAR) != 0;
  instance.recovery = (flags & W32SIM_ESE_RECOVERY) != 0;
  // The directory and a certificate authority are no storage groups.
  const DWORD error = directory || certificate ? ERROR_SUCCESS : PutDirectoryEntry(world, instance);
  if (error != ERROR_SUCCESS) return error;
  instances.push_back(std::move(instance));
  return SaveEseInstances(world, instances);
}

// Adds a name this server answers to. With the first one, HrESEBackupRestoreGetNodes lists the
// nodes in place of the machine's own name, while EseServesName goes on accepting both.
DWORD W32SimAddEseNode(LPCWSTR name) {
  if (name == nullptr || *name == u'\0') return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> engine(gEngineLock);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& file = world.files[std::string(kEseFile)];
  Section* server = nullptr;
  for (Section& section : file.sections) {
    if (section.name == "server") server = &section;
  }
  if (server == nullptr) {
    file.sections.insert(file.sections.begin(), Section{"server", {}});
    // Fetched after the insert, which may move the sections and leave older pointers dangling.
    server = &file.sections.front();
  }
  server->entries.push_back({"node", Wtf8FromUtf16(name)});
  return SaveWorldFile(world, std::string(kEseFile));
}

// Registers a database and makes its files, empty where they are missing; existing ones keep their
// bytes. The files are a multi-string whose order gives the file numbers W32SimEseWrite takes.
DWORD W32SimAddEseDatabase(LPCWSTR instanceName, LPCWSTR name, const GUID* guid, LPCWSTR files,
                           BOOL mounted) {
  if (instanceName == nullptr || name == nullptr || *name == u'\0' || guid == nullptr ||
      files == nullptr || *files == u'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> engine(gEngineLock);
  const std::vector<std::u16string> paths = EseSplitMultiString(files);
  for (const std::u16string& path : paths) {
    const EseOwnCalls own;
    if (const DWORD error = EseMakeFolders(Folder(path))) return error;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (const DWORD error = Append(path, {})) return error;
    }
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  std::vector<EseInstance> instances = ReadEseInstances(world);
  EseInstance* instance = FindEseInstance(instances, Wtf8FromUtf16(instanceName));
  if (instance == nullptr) return ERROR_NOT_FOUND;
  if (FindEseDatabase(*instance, Wtf8FromUtf16(name)) != nullptr) return ERROR_ALREADY_EXISTS;
  instance->databases.push_back({Wtf8FromUtf16(name), *guid, paths, mounted != FALSE});
  return SaveEseInstances(world, instances);
}

// Makes one change as the engine would: into the current log first, then into the database file. A
// backup of the file and the log can therefore be brought up to date by EseReplayLog. The size is
// limited like in replay, so what is logged here can be replayed.
DWORD W32SimEseWrite(LPCWSTR instanceName, LPCWSTR databaseName, DWORD file, uint64_t offset,
                     const void* data, DWORD size) {
  if (instanceName == nullptr || databaseName == nullptr || (data == nullptr && size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::lock_guard<std::mutex> engine(gEngineLock);
  std::vector<EseInstance> instances;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    instances = ReadEseInstances(CurrentWorld());
  }
  EseInstance* instance = FindEseInstance(instances, Wtf8FromUtf16(instanceName));
  EseDatabase* database =
      instance == nullptr ? nullptr : FindEseDatabase(*instance, Wtf8FromUtf16(databaseName));
  if (database == nullptr) return ERROR_NOT_FOUND;
  if (file >= database->files.size() || offset > kLargestFile || kLargestFile - offset < size) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string current = EseCurrentLogPath(*instance);
  bool rolled = false;
  // The size is checked before the change, so a log can grow past the limit by its last record but
  // a record isn't split over two logs.
  if (FileSize(current) >= kLogSize) {
    if (const DWORD error = EseRollLog(*instance, false)) return error;
    rolled = true;
  }
  std::string record;
  // A new log begins with its header. This comes after the roll, so it carries the generation
  // already counted on.
  if (GetFileAttributesW(current.c_str()) == INVALID_FILE_ATTRIBUTES) {
    record.append(kLogMagic, 4);
    PutU32(record, instance->generation);
    PutU64(record, 0);
  }
  record.append(kRecordMagic, 4);
  PutGuid(record, database->guid);
  PutU32(record, file);
  PutU64(record, offset);
  PutU32(record, size);
  record.append(static_cast<const char*>(data), size);
  // Header and data go out in one append ahead of the database write, so a change found in the
  // file has its record in the log.
  if (const DWORD error = Append(current, record)) return error;
  if (const DWORD error = EseWriteAt(database->files[file], offset, data, size)) return error;
  // The generation is the one stored value a write can change, so without a roll there is nothing
  // to save.
  if (!rolled) return ERROR_SUCCESS;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return SaveEseInstances(CurrentWorld(), instances);
}

// Closes the current log on demand, without waiting for it to fill up. Circular logging does its
// deleting here, unlike in a backup's roll.
DWORD W32SimEseRollLog(LPCWSTR instanceName) {
  if (instanceName == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> engine(gEngineLock);
  std::vector<EseInstance> instances;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    instances = ReadEseInstances(CurrentWorld());
  }
  EseInstance* instance = FindEseInstance(instances, Wtf8FromUtf16(instanceName));
  if (instance == nullptr) return ERROR_NOT_FOUND;
  if (const DWORD error = EseRollLog(*instance, false)) return error;
  const std::lock_guard<std::mutex> lock(WorldLock());
  return SaveEseInstances(CurrentWorld(), instances);
}

// Changes the mark alone and opens no file. It takes effect through HeldByWorldService, which
// refuses a mounted database's files while its service runs.
DWORD W32SimEseMount(LPCWSTR instanceName, LPCWSTR databaseName, BOOL mounted) {
  if (instanceName == nullptr || databaseName == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> engine(gEngineLock);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  std::vector<EseInstance> instances = ReadEseInstances(world);
  EseInstance* instance = FindEseInstance(instances, Wtf8FromUtf16(instanceName));
  EseDatabase* database =
      instance == nullptr ? nullptr : FindEseDatabase(*instance, Wtf8FromUtf16(databaseName));
  if (database == nullptr) return ERROR_NOT_FOUND;
  database->mounted = mounted != FALSE;
  return SaveEseInstances(world, instances);
}

DWORD W32SimEseState(LPCWSTR instanceName, LPCWSTR databaseName, W32SIM_ESE_STATE* state) {
  if (instanceName == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> engine(gEngineLock);
  const std::lock_guard<std::mutex> lock(WorldLock());
  std::vector<EseInstance> instances = ReadEseInstances(CurrentWorld());
  EseInstance* instance = FindEseInstance(instances, Wtf8FromUtf16(instanceName));
  if (instance == nullptr) return ERROR_NOT_FOUND;
  *state = {};
  state->generation = instance->generation;
  state->fullBackup = instance->fullBackup ? TRUE : FALSE;
  // The database name is optional; without one, mounted stays zero and just the instance's values
  // are filled in.
  if (databaseName != nullptr) {
    const EseDatabase* database = FindEseDatabase(*instance, Wtf8FromUtf16(databaseName));
    if (database == nullptr) return ERROR_NOT_FOUND;
    state->mounted = database->mounted ? TRUE : FALSE;
  }
  return ERROR_SUCCESS;
}

// Counts contexts of both kinds that were handed out and not yet ended, so a test can see whether
// its client left one behind.
uint32_t W32SimEseContextCount(void) {
  const std::lock_guard<std::mutex> engine(gEngineLock);
  return gContexts == nullptr ? 0 : static_cast<uint32_t>(gContexts->size());
}
