// The test's backup library and world (edb_world.h).
#include "edb_world.h"

#include <algorithm>
#include <cstring>

#include "w32sim/world.h"

namespace edb_test {

namespace fs = std::filesystem;

namespace {

// Table entries act on whichever FakeLibrary the Library() pointer names, so SetUp must set that
// pointer before a table call and TearDown clears it. Except for FreeList and GetData, the entries
// go through Call, which logs their name and yields the injected status. A backup flows from the
// files through ReadFileData and PutData into the stream; a restore takes the same stream back
// through GetData, starting at readAt. The fixture's Backup and Restore drive the layer and
// compare the offset it reports with the stream's own position.
constexpr uint32_t kEndOfData = 3085;
constexpr uint64_t kHandle = 0x1234;

FakeLibrary& L() {
  return *Library();
}

// A call recorded; its injected failure when it has one.
uint32_t Call(const std::string& name) {
  L().calls.push_back(name);
  // The entry stays in the map, so every call of that name gets the failure, not just the first.
  // The call is already recorded by then, so Called finds failed calls too.
  const auto failure = L().failures.find(name);
  return failure == L().failures.end() ? 0 : failure->second;
}

// The array passes to the caller, who gives it back through FreeList; listsOut counts the ones
// still out. Size is in bytes: one entry of type 0x41 and path "a" makes four units with both
// terminators, so 8.
uint32_t HandOut(const Entries& entries, uint32_t* bytes, char16_t** list) {
  const std::vector<char16_t> multi = FakeLibrary::MultiString(entries);
  *list = new char16_t[multi.size()];
  std::copy(multi.begin(), multi.end(), *list);
  *bytes = static_cast<uint32_t>(multi.size() * 2);
  ++L().listsOut;
  return 0;
}

uint32_t PrepareBackup(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t* handle, uint32_t* mode,
                       uint32_t* value) {
  L().preparedMode = *mode;
  if (value != nullptr) *value = 0;
  const uint32_t status = Call("PrepareBackup");
  // A failed prepare leaves the caller's handle as it was. OpenFile and RegisterRestore later
  // expect this same value back.
  if (status == 0) *handle = kHandle;
  return status;
}

uint32_t PrepareRestore(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t* handle) {
  const uint32_t status = Call("PrepareRestore");
  if (status == 0) *handle = kHandle;
  return status;
}

// Name of the one open file, owned here. OpenFile returns no file handle of its own, so
// ReadFileData finds the bytes through this name and needs a successful OpenFile first.
std::u16string* g_open = nullptr;

uint32_t OpenFile(EDB_CONTEXT*, uint64_t handle, const char16_t* name, uint32_t, uint64_t* size) {
  const uint32_t status = Call("OpenFile");
  if (status != 0) return status;
  EXPECT_EQ(handle, kHandle);
  const auto file = L().files.find(name);
  if (file == L().files.end()) return 3133;
  *size = file->second.size();
  delete g_open;
  g_open = new std::u16string(name);
  return 0;
}

uint32_t CloseFile(EDB_CONTEXT*, uint64_t) {
  // Freed before the injected failure is looked up, so even a failing close leaves no file open.
  delete g_open;
  g_open = nullptr;
  return Call("CloseFile");
}

uint32_t DatabaseNames(EDB_CONTEXT*, uint64_t, uint32_t* bytes, char16_t** list) {
  const uint32_t status = Call("GetDatabaseNames");
  return status != 0 ? status : HandOut(L().databaseNames, bytes, list);
}

uint32_t LogNames(EDB_CONTEXT*, uint64_t, uint32_t* bytes, char16_t** list) {
  const uint32_t status = Call("GetLogNames");
  return status != 0 ? status : HandOut(L().logNames, bytes, list);
}

uint32_t FreeList(char16_t** list) {
  delete[] * list;
  *list = nullptr;
  --L().listsOut;
  return 0;
}

uint32_t TruncateLogs(EDB_CONTEXT*, uint64_t) {
  return Call("TruncateLogs");
}

uint32_t BackupLocations(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t, uint32_t* bytes, char16_t** list) {
  const uint32_t status = Call("GetBackupLocations");
  // An unset optional is a success that leaves bytes and list untouched. A set but empty one
  // differs: it hands out a lone terminator of 2 bytes that must be freed.
  if (status != 0 || !L().backupLocations) return status;
  return HandOut(*L().backupLocations, bytes, list);
}

uint32_t RestoreLocations(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t, uint32_t* bytes,
                          char16_t** list) {
  const uint32_t status = Call("GetRestoreLocations");
  if (status != 0 || !L().restoreLocations) return status;
  return HandOut(*L().restoreLocations, bytes, list);
}

uint32_t GetData(_tagODSOBJECT*, uint32_t count, void* buffer, uint64_t* offset) {
  FakeLibrary& lib = L();
  // A read larger than the rest takes nothing: with 10 bytes in the stream and readAt at 8, a
  // count of 4 gives 3085 and readAt stays at 8. The subtraction relies on readAt not passing the
  // stream's end.
  if (count > lib.stream.size() - lib.readAt) return kEndOfData;
  EXPECT_EQ(*offset, lib.readAt);
  if (count != 0) std::memcpy(buffer, lib.stream.data() + lib.readAt, count);
  lib.readAt += count;
  *offset += count;
  return 0;
}

uint32_t PutData(_tagODSOBJECT*, uint32_t count, const void* buffer, uint64_t* offset) {
  const uint32_t status = Call("PutData");
  if (status != 0) return status;
  // The caller's offset must match the stream before each append, so a gap or a piece counted
  // twice shows at the next put.
  EXPECT_EQ(*offset, L().stream.size());
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  L().stream.insert(L().stream.end(), bytes, bytes + count);
  *offset += count;
  return 0;
}

// The open file's bytes into the stream in transfer-size pieces through the context's buffer.
uint32_t ReadFileData(_tagODSOBJECT* object, EDB_CONTEXT* ctx, uint64_t, uint64_t* remaining) {
  const uint32_t status = Call("ReadFileData");
  if (status != 0) return status;
  const std::string& bytes = L().files.at(*g_open);
  uint64_t at = 0;
  // A short read still returns 0 and is visible only in *remaining: 10 bytes copy 9 and leave 1.
  // An empty file is exempt, as 0 - 1 would wrap.
  const uint64_t until = L().shortRead && *remaining > 0 ? *remaining - 1 : *remaining;
  while (at < until) {
    const uint32_t step =
        static_cast<uint32_t>(std::min<uint64_t>(until - at, ctx->parameters->transferSize));
    std::memcpy(ctx->buffer, bytes.data() + at, step);
    // Each piece is recorded as a PutData call of its own and can fail on its own; *remaining then
    // still includes the failed piece. At a transfer size of 4096, 10000 bytes go as 4096, 4096
    // and 1808.
    const uint32_t put = PutData(object, step, ctx->buffer, &ctx->offset);
    if (put != 0) return put;
    at += step;
    *remaining -= step;
  }
  return 0;
}

uint32_t WriteFileData(_tagODSOBJECT* object, EDB_CONTEXT* ctx, const char16_t* target,
                       uint64_t* remaining) {
  const uint32_t status = Call("WriteFileData");
  return status != 0 ? status : EdbWriteTargetFile(object, ctx, target, remaining);
}

std::optional<std::u16string> Text(const char16_t* text) {
  // Null is kept apart from an empty string, so a test can tell an omitted argument from one given
  // empty.
  if (text == nullptr) return std::nullopt;
  return std::u16string(text);
}

uint32_t RegisterRestore(EDB_CONTEXT*, uint64_t handle, const char16_t* checkpoint,
                         const char16_t* logPath, const EDB_RESTORE_MAP_ENTRY* map,
                         uint32_t entries, const char16_t* backupLogPath, uint32_t low,
                         uint32_t high) {
  const uint32_t status = Call("RegisterRestore");
  if (status != 0) return status;
  EXPECT_EQ(handle, kHandle);
  Registered registered;
  registered.checkpoint = Text(checkpoint);
  registered.logPath = Text(logPath);
  registered.backupLogPath = Text(backupLogPath);
  for (uint32_t i = 0; i < entries; ++i)
    registered.map.emplace_back(map[i].backedUp, map[i].target);
  registered.lowLog = low;
  registered.highLog = high;
  L().registered = registered;
  return 0;
}

uint32_t CompleteRestore(EDB_CONTEXT*, uint64_t, uint32_t state) {
  L().completeState = state;
  return Call("CompleteRestore");
}

uint32_t EndRestore(EDB_CONTEXT*, uint64_t* handle) {
  *handle = 0;
  return Call("EndRestore");
}

uint32_t EndBackup(EDB_CONTEXT*, uint64_t* handle) {
  *handle = 0;
  return Call("EndBackup");
}

uint32_t Initialize(EDB_CONTEXT*) {
  return Call("Initialize");
}

uint32_t Deinitialize(EDB_CONTEXT*) {
  return Call("Deinitialize");
}

}  // namespace

std::vector<char16_t> FakeLibrary::MultiString(const Entries& entries) {
  std::vector<char16_t> out;
  for (const auto& [type, path] : entries) {
    out.push_back(type);
    out.insert(out.end(), path.begin(), path.end());
    out.push_back(0);
  }
  // Stands where the next entry's type would be and so ends the list; with no entries it is the
  // whole result.
  out.push_back(0);
  return out;
}

FakeLibrary*& Library() {
  static FakeLibrary* library = nullptr;
  return library;
}

EDB_API_TABLE FakeTable() {
  // The order must follow the fields of EDB_API_TABLE. Entries with the same signature, such as
  // DatabaseNames and LogNames, could be swapped without a compile error.
  return {PrepareBackup,   PrepareRestore, OpenFile,     CloseFile,       DatabaseNames,
          LogNames,        FreeList,       TruncateLogs, BackupLocations, RestoreLocations,
          GetData,         PutData,        ReadFileData, WriteFileData,   RegisterRestore,
          CompleteRestore, EndRestore,     EndBackup,    Initialize,      Deinitialize};
}

void EdbWorldTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "edbworldXXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  world_ = pattern;
  fs::create_directories(world_ / "c");
  std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), 0u);
  Library() = &lib_;
  api_ = FakeTable();
  parameters_.restoreMapCapacity = EDB_MAP_CAPACITY;
  parameters_.transferKib = 4;  // small pieces, so files span several
  (void)EdbSetBufferSize(&parameters_);
  object_ = std::make_unique<_tagODSOBJECT>();
}

void EdbWorldTest::TearDown() {
  Library() = nullptr;
  W32SimCloseWorld();
  // The error_code overload does not throw, so a directory that can't be removed does not fail the
  // test.
  std::error_code ignored;
  fs::remove_all(world_, ignored);
}

void EdbWorldTest::Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string EdbWorldTest::Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> EdbWorldTest::Tree() const {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(world_ / "c"))
    if (entry.is_regular_file())
      tree[fs::relative(entry.path(), world_ / "c").string()] = Get(entry.path());
  return tree;
}

void EdbWorldTest::Init(uint32_t openFlags, bool backup) {
  object_->readFlag = backup ? 1 : 0;
  ASSERT_EQ(EdbInit(object_.get(), &ctx_, &parameters_, &api_, openFlags), 0u);
}

uint32_t EdbWorldTest::Backup(uint32_t callerValue) {
  uint32_t value = 0;
  const uint32_t prepared = EdbPrepareBackup(object_.get(), &ctx_, &value);
  if (prepared != 0) return prepared;
  // Starts at 0 like an empty stream, so a second Backup in one test needs the stream cleared
  // first for the comparison below to hold.
  uint64_t offset = 0;
  const uint32_t status = EdbBackup(object_.get(), &ctx_, callerValue, &offset);
  EXPECT_EQ(offset, lib_.stream.size());
  return status;
}

uint32_t EdbWorldTest::Restore() {
  uint64_t offset = 0;
  lib_.readAt = 0;
  const uint32_t status = EdbRestore(object_.get(), &ctx_, &offset);
  EXPECT_EQ(offset, lib_.readAt);
  return status;
}

// Looks for the name given to Call, such as "GetDatabaseNames", not the function's own name.
// "FreeList" and "GetData" are not recorded and so are not found.
bool EdbWorldTest::Called(const std::string& call) const {
  return std::find(lib_.calls.begin(), lib_.calls.end(), call) != lib_.calls.end();
}

}  // namespace edb_test
