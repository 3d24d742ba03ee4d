// The process's world: opened from its directory, saved back file by file, and the call log
// and armed faults of every call.
#include "w32sim/world.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "w32sim_int.h"

namespace w32sim {

namespace {

// Holds the one current world behind a single lock and runs its calls through EnterCall, which
// counts them and applies armed actions and errors. A world is parsed from a directory's files, or
// made on first use by CurrentWorld, and each file is saved through a temporary one that is
// flushed and renamed. The lock is not recursive: CurrentWorld, EnterCall and the save helpers
// expect it to be held, while the W32Sim functions take it themselves. Work on live hives takes
// the lock on its own, so it is called with the lock released.
std::mutex gWorldLock;
World* gWorld = nullptr;  // guarded by gWorldLock

constexpr std::string_view kTemporarySuffix = ".tmp";

// The system's own variables first, as every Windows process inherits them; the world's
// "environment" may set them otherwise.
void FillEnvironment(World& world) {
  // Starts from nothing, so the host's own variables don't show. Names are keyed folded but kept
  // as spelled: an entry "systemroot" replaces both the spelling and the value set below.
  world.environment.clear();
  std::u16string systemRoot;
  if (Utf16FromWtf8(world.files["identity"].Value("machine", "systemRoot", "C:\\Windows"),
                    &systemRoot)) {
    world.environment[FoldCase(u"SystemRoot")] = {u"SystemRoot", systemRoot};
  }
  world.environment[FoldCase(u"PROCESSOR_ARCHITECTURE")] = {u"PROCESSOR_ARCHITECTURE", u"AMD64"};
  const auto found = world.files.find("environment");
  if (found == world.files.end()) return;
  const Section* variables = found->second.Find("variables");
  if (variables == nullptr) return;
  for (const Entry& entry : variables->entries) {
    std::u16string name;
    std::u16string value;
    if (!Utf16FromWtf8(entry.key, &name) || !Utf16FromWtf8(entry.value, &value)) continue;
    world.environment[FoldCase(name)] = {name, value};
  }
}

// May leave the world partly filled when it fails, so callers must discard it then.
DWORD LoadWorld(const std::string& directory, World* world) {
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) return ERROR_PATH_NOT_FOUND;
  for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = item.path().filename().string();
    // A temporary file is what an interrupted save left behind; the file it was to replace is
    // still whole.
    if (!item.is_regular_file() || name.ends_with(kTemporarySuffix)) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return ERROR_INVALID_DATA;
    std::string_view text = bytes.view();
    // Drops an unfinished last line of this table, so "a\nb" is read as "a\n". Without any newline
    // rfind gives npos, npos + 1 is 0, and the text is empty.
    if (name == kAttributeTable) text = text.substr(0, text.rfind('\n') + 1);
    TextFile file;
    if (!ParseTextFile(text, &file)) return ERROR_INVALID_DATA;
    world->files[name] = std::move(file);
  }
  // A directory that cannot be opened yields an empty loop, so the error is looked at after it.
  if (error) return ErrorFromErrno(error.value());
  world->directory = directory;
  FillEnvironment(*world);
  return ERROR_SUCCESS;
}

}  // namespace

// Takes over the descriptor and closes it on every path, so the caller must not use it again. The
// first error is the one returned. Each step enters a call of its own, which lets a test fail the
// write or the flush separately.
DWORD WriteAndFlush(int descriptor, std::string_view bytes) {
  DWORD result = EnterCall("save.write");
  // write may take fewer bytes than asked, so the loop goes on from what is done; an interrupted
  // write is tried again.
  for (size_t done = 0; result == ERROR_SUCCESS && done < bytes.size();) {
    const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0)
      result = ErrorFromErrno(errno);
    else
      done += static_cast<size_t>(written);
  }
  if (result == ERROR_SUCCESS) result = EnterCall("save.flush");
  if (result == ERROR_SUCCESS && fdatasync(descriptor) != 0) result = ErrorFromErrno(errno);
  if (close(descriptor) != 0 && result == ERROR_SUCCESS) result = ErrorFromErrno(errno);
  return result;
}

namespace {

// The data is flushed before the rename, so the target name holds either the old content or the
// complete new one, even after a crash between the steps.
DWORD SaveFile(const std::string& directory, const std::string& name, const TextFile& file) {
  const std::string target = directory + "/" + name;
  const std::string temporary = target + std::string(kTemporarySuffix);
  const std::string bytes = FormatTextFile(file);
  const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return ErrorFromErrno(errno);
  DWORD result = WriteAndFlush(descriptor, bytes);
  if (result == ERROR_SUCCESS) result = EnterCall("save.rename");
  if (result == ERROR_SUCCESS && rename(temporary.c_str(), target.c_str()) != 0) {
    result = ErrorFromErrno(errno);
  }
  if (result != ERROR_SUCCESS) unlink(temporary.c_str());
  return result;
}

// A rename survives a power loss only once the directory itself is flushed.
DWORD FlushDirectory(const std::string& directory) {
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return ErrorFromErrno(errno);
  const DWORD result = fsync(descriptor) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
  close(descriptor);
  return result;
}

}  // namespace

// A world without a directory, or without a file of that name, has nothing to save, which counts
// as success.
DWORD SaveWorldFile(const World& world, const std::string& name) {
  const auto found = world.files.find(name);
  if (world.directory.empty() || found == world.files.end()) return ERROR_SUCCESS;
  const DWORD result = SaveFile(world.directory, name, found->second);
  return result != ERROR_SUCCESS ? result : FlushDirectory(world.directory);
}

World::~World() {
  for (Module* module : modules) {
    UnloadNative(*module);
    delete module;
  }
}

std::mutex& WorldLock() {
  return gWorldLock;
}

// The world lock must be held. The reference is good until a world is opened or closed, so don't
// keep it past the lock.
World& CurrentWorld() {
  if (gWorld == nullptr) {
    gWorld = new World;
    gWorld->bootMs = ClockNow();
    const char* directory = std::getenv("KR_W32SIM_WORLD");
    if (directory != nullptr && *directory != '\0' && LoadWorld(directory, gWorld) != 0) {
      // A world that cannot be read leaves an empty machine rather than half of one.
      delete gWorld;
      gWorld = new World;
      gWorld->bootMs = ClockNow();
    }
  }
  return *gWorld;
}

// Applies, in order, the action, the prefix countdown and the fault armed for this name. The call
// is counted first, so failed calls count too. An error from the countdown returns early and
// leaves the name's own fault unspent.
DWORD EnterCall(std::string_view call) {
  World& world = CurrentWorld();
  auto counted = world.calls.find(call);
  if (counted == world.calls.end()) counted = world.calls.emplace(std::string(call), 0).first;
  ++counted->second;
  const auto action = world.actions.find(call);
  // With passing 2, the first two calls see 2 and 1, and the third sees 0 and acts.
  if (action != world.actions.end() && action->second.passing-- == 0) {
    const World::Action acting = action->second;
    // Removed before it runs, so the action can arm another for the same call. It runs under the
    // caller's world lock and must not call anything that takes it.
    world.actions.erase(action);
    acting.act(acting.context);
  }
  auto& countdown = world.countdown;
  // With prefix "save." and passing 1, "save.write" passes and "save.flush" fails. An empty prefix
  // matches every call.
  if (countdown.armed && call.starts_with(countdown.prefix)) {
    if (countdown.passing == 0) {
      countdown.armed = false;
      return countdown.error;
    }
    --countdown.passing;
  }
  const auto armed = world.faults.find(call);
  if (armed == world.faults.end() || armed->second.failing == 0) return ERROR_SUCCESS;
  if (armed->second.passing != 0) {
    --armed->second.passing;
    return ERROR_SUCCESS;
  }
  --armed->second.failing;
  // SIGKILL cannot be caught, so no destructor or clean-up runs and the files stay as a crash
  // would leave them.
  if (armed->second.error == W32SIM_KILL_PROCESS) kill(getpid(), SIGKILL);
  return armed->second.error;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      // An unlisted errno still gives an error, so a failure can't be taken for success.
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace w32sim

using namespace w32sim;

// The new world is loaded in full before the current one is touched, so a directory that cannot be
// read leaves the current world in use.
DWORD W32SimOpenWorld(const char* directory) {
  if (directory == nullptr) return ERROR_INVALID_PARAMETER;
  auto* world = new World;
  const DWORD result = LoadWorld(directory, world);
  if (result != ERROR_SUCCESS) {
    delete world;
    return result;
  }
  // The old world's hive handles must be closed while it still exists, as they are listed in it.
  ReleaseSqlFiles();
  ReleaseLiveHives();
  {
    const std::lock_guard<std::mutex> lock(gWorldLock);
    delete gWorld;
    gWorld = world;
  }
  // The hives' and the databases' own calls are no calls of the test's: counts start once they
  // are attached.
  AttachLiveHivesOnce();
  AttachSqlFilesOnce();
  // Taken anew because attaching hives needs the lock for itself.
  const std::lock_guard<std::mutex> lock(gWorldLock);
  gWorld->calls.clear();
  gWorld->bootMs = ClockNow();
  return ERROR_SUCCESS;
}

// The next use of CurrentWorld makes a fresh world, again from the environment's directory if one
// is named.
void W32SimCloseWorld(void) {
  ReleaseSqlFiles();
  ReleaseLiveHives();
  const std::lock_guard<std::mutex> lock(gWorldLock);
  delete gWorld;
  gWorld = nullptr;
}

DWORD W32SimSaveWorld(void) {
  {
    const std::lock_guard<std::mutex> lock(gWorldLock);
    World& world = CurrentWorld();
    if (world.directory.empty()) return ERROR_PATH_NOT_FOUND;
    // Must come before the loop, so that the table written is up to date.
    RefreshAttributeTable(world);
    for (const auto& [name, file] : world.files) {
      // Each file is replaced whole, but the set is not: if the third file fails, the first two
      // are already new.
      const DWORD result = SaveFile(world.directory, name, file);
      if (result != ERROR_SUCCESS) return result;
    }
    if (const DWORD result = FlushDirectory(world.directory)) return result;
  }
  return SaveLiveHives();
}

// Replaces what was armed for this call by either of the two functions; a count of 0 disarms it.
void W32SimFailCalls(const char* call, uint32_t count, DWORD error) {
  if (call == nullptr) return;
  const std::lock_guard<std::mutex> lock(gWorldLock);
  CurrentWorld().faults[call] = {0, count, error};
}

// With passing 2, two calls succeed, the third fails, and later ones succeed again.
void W32SimFailCallAfter(const char* call, uint64_t passing, DWORD error) {
  if (call == nullptr) return;
  const std::lock_guard<std::mutex> lock(gWorldLock);
  CurrentWorld().faults[call] = {passing, 1, error};
}

// Keeps one action per call name, and a null act removes it. The context is kept as a bare pointer
// and must stay valid until the action has run.
void W32SimActAtCall(const char* call, uint64_t passing, void (*act)(void* context),
                     void* context) {
  if (call == nullptr) return;
  const std::lock_guard<std::mutex> lock(gWorldLock);
  World& world = CurrentWorld();
  if (act == nullptr) {
    world.actions.erase(std::string(call));
    return;
  }
  world.actions[call] = {passing, act, context};
}

// There is one countdown per world, so arming replaces the last one, and a null prefix disarms it.
void W32SimFailCallsAfter(const char* prefix, uint64_t passing, DWORD error) {
  const std::lock_guard<std::mutex> lock(gWorldLock);
  auto& countdown = CurrentWorld().countdown;
  countdown.armed = prefix != nullptr;
  countdown.prefix = prefix != nullptr ? prefix : "";
  countdown.passing = passing;
  countdown.error = error;
}

// TRUE after a run means that no more than "passing" matching calls were made. A test can raise
// that number from 0 until the countdown stays armed, and has then failed each call in turn.
BOOL W32SimCountdownArmed(void) {
  const std::lock_guard<std::mutex> lock(gWorldLock);
  return CurrentWorld().countdown.armed ? TRUE : FALSE;
}

uint64_t W32SimCallCount(const char* call) {
  if (call == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(gWorldLock);
  const World& world = CurrentWorld();
  const auto found = world.calls.find(std::string_view(call));
  return found == world.calls.end() ? 0 : found->second;
}

uint32_t W32SimLoadedModuleCount(void) {
  const std::lock_guard<std::mutex> lock(gWorldLock);
  return static_cast<uint32_t>(CurrentWorld().modules.size());
}
