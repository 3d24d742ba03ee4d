// The stand-in's process table: the world's simulated processes, the real ones the Windows build
// spawned, and the calling process, listed, opened, queried and ended.
#include "w32sim/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>

#include "file_int.h"
#include "process_int.h"
#include "w32sim/thread.h"
#include "w32sim_int.h"
#include "window_int.h"

namespace w32sim {

namespace {

// Answers process and window calls from the world's "processes" file, where a section named by a
// decimal id stands for one process. Facts merges such a section with what holds for the calling
// process, and most calls rest on its answer. OpenProcess and OpenChild put an id behind a handle
// as a ProcessOpen, and later calls look the facts up again by that id, so they notice when the
// process has left. The world is shared state under WorldLock(); UnlistProcess signals
// ProcessLeft, which wakes WaitForListedProcess. Window handles hold no state of their own: they
// are computed from an id and a position.
constexpr std::string_view kProcesses = "processes";
constexpr std::string_view kRealKey = "real";
constexpr std::string_view kWindowKey = "window";
constexpr std::string_view kCloses = "closes";
constexpr std::string_view kUserKey = "user";
constexpr std::string_view kDebugPrivilege = "SeDebugPrivilege";
constexpr DWORD kDefaultSession = 1;
// A window's handle: its process's id and its place among the process's windows, from 1.
constexpr unsigned kWindowBits = 12;
// The one module each process shows: its image.
HMODULE const kImageModule = reinterpret_cast<HMODULE>(uintptr_t{0x400000});

// Lets a BOOL call set its error and return in one statement.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A listed process (world lock held): its section, or null.
Section* FindRecord(World& world, DWORD id) {
  // The returned pointer goes stale once a section is added to or erased from the file, so callers
  // must finish with it before they list or unlist a process.
  const auto file = world.files.find(std::string(kProcesses));
  if (file == world.files.end()) return nullptr;
  for (Section& section : file->second.sections) {
    if (section.name == std::to_string(id)) return &section;
  }
  return nullptr;
}

// Takes the first entry with the key. An absent key and an empty value look the same, and Facts
// treats both as not given.
std::string Value(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return {};
}

// The image's base name, as the module shows it.
std::u16string BaseName(const std::string& image) {
  // "C:\Windows\notepad.exe" gives "notepad.exe"; a name without a separator is returned whole,
  // and text that cannot be converted gives an empty name.
  std::u16string wide;
  if (!Utf16FromWtf8(image, &wide)) return {};
  const size_t cut = wide.find_last_of(u"\\/");
  return cut == std::u16string::npos ? wide : wide.substr(cut + 1);
}

// What the table says of a process (world lock held); false for one not listed.
struct ProcessFacts {
  std::u16string image;
  DWORD session = kDefaultSession;
  bool real = false;
  std::string user;
};
// The calling process is found even without a section, so only other ids can fail here. Its
// section, if there is one, still supplies image, session and user.
bool Facts(World& world, DWORD id, ProcessFacts* facts) {
  const Section* record = FindRecord(world, id);
  const bool self = id == static_cast<DWORD>(getpid());
  if (record == nullptr && !self) return false;
  if (record != nullptr) {
    facts->image = BaseName(Value(*record, "image"));
    // A missing or unreadable session leaves the default of 1 in place.
    uint32_t session = 0;
    if (ParseNumber(Value(*record, "session"), &session)) facts->session = session;
    facts->real = Value(*record, kRealKey) == "1";
    facts->user = Value(*record, kUserKey);
  }
  // A process with no user listed belongs to the caller's own user, so OpenProcess lets it be
  // opened without the debug privilege.
  if (facts->user.empty()) facts->user = TokenUserSid(world);
  // Whatever its section says, the calling process counts as real, which keeps
  // WaitForListedProcess from waiting on it as a simulated one.
  if (self) {
    facts->real = true;
    if (facts->image.empty()) facts->image = BaseName(program_invocation_short_name);
  }
  return true;
}

// Signalled whenever a process leaves the table (with the world lock).
std::condition_variable& ProcessLeft() {
  // Allocated once and never destroyed, so a thread still waiting while the program exits does not
  // touch a destroyed object.
  static std::condition_variable* const left = new std::condition_variable;
  return *left;
}

// The calling process comes first and appears once: a section with the same id is skipped, as are
// sections whose name is not a number.
std::vector<DWORD> ListedIds(World& world) {
  std::vector<DWORD> ids{static_cast<DWORD>(getpid())};
  const auto file = world.files.find(std::string(kProcesses));
  if (file == world.files.end()) return ids;
  for (const Section& section : file->second.sections) {
    uint32_t id = 0;
    if (ParseNumber(section.name, &id) && id != ids.front()) ids.push_back(id);
  }
  return ids;
}

// Ends a process (world lock held): a simulated one leaves the table, a real one is signalled.
DWORD EndProcess(World& world, DWORD id, bool forced) {
  ProcessFacts facts;
  if (!Facts(world, id, &facts)) return ERROR_INVALID_PARAMETER;
  // The caller cannot end itself here. The test comes before the kill, since the calling process
  // always counts as real.
  if (id == static_cast<DWORD>(getpid())) return ERROR_ACCESS_DENIED;
  if (facts.real) {
    // ESRCH means the process has already gone, which is the wanted result and counts as success.
    // The section of a real process stays listed; only UnlistProcess takes it out.
    if (kill(static_cast<pid_t>(id), forced ? SIGKILL : SIGTERM) != 0 && errno != ESRCH) {
      return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }
  UnlistProcess(world, id);
  return ERROR_SUCCESS;
}

// What a process handle stands for: the id, the access asked for at opening, and the child if it
// is one. The fields are constant, so they can be read without the world lock; everything else
// about the process is looked up again under it.
class ProcessOpen : public ServedObject {
 public:
  ProcessOpen(DWORD id, DWORD access, std::shared_ptr<Child> child)
      : id(id), access(access), child(std::move(child)) {}
  const DWORD id;
  const DWORD access;
  const std::shared_ptr<Child> child;  // null for any process but a child of ours
};

// Null both for an unknown handle and for a served handle of another kind, because the cast checks
// the object's type.
std::shared_ptr<ProcessOpen> FindProcess(HANDLE handle) {
  return std::dynamic_pointer_cast<ProcessOpen>(FindServed(handle));
}

HWND WindowHandle(DWORD id, size_t place) {
  // Window 3 of process 100 becomes 100 * 4096 + 3 = 409603. The place must stay below 4096, or it
  // would run into the id's bits.
  return reinterpret_cast<HWND>((static_cast<uintptr_t>(id) << kWindowBits) | place);
}

// A window's process and its entry (world lock held); null for a window that is none.
Entry* FindWindow(World& world, HWND window, DWORD* id) {
  const auto value = reinterpret_cast<uintptr_t>(window);
  // Undoes WindowHandle: 409603 gives place 3 in the low 12 bits and process 100 above them.
  // Places start at 1, so a place of 0 is no window.
  const size_t place = value & ((uintptr_t{1} << kWindowBits) - 1);
  *id = static_cast<DWORD>(value >> kWindowBits);
  Section* record = place == 0 ? nullptr : FindRecord(world, *id);
  if (record == nullptr) return nullptr;
  // Only window entries are counted, in the order they stand in the section, which is the
  // numbering EnumWindows and W32SimAddProcessWindow use too.
  size_t seen = 0;
  for (Entry& entry : record->entries) {
    if (entry.key == kWindowKey && ++seen == place) return &entry;
  }
  return nullptr;
}

}  // namespace

// The lookup of the own id cannot fail, so its result is dropped; without a section the session is
// the default 1.
DWORD OwnSession(World& world) {
  ProcessFacts self;
  (void)Facts(world, static_cast<DWORD>(getpid()), &self);
  return self.session;
}

// Appends without looking for a section of the same id, so the caller checks first, as
// W32SimAddProcess does. The "real" mark makes EndProcess send a signal instead of just dropping
// the section.
void ListRealProcess(World& world, DWORD id, const std::string& image, DWORD session) {
  Section record;
  record.name = std::to_string(id);
  record.entries.push_back({"image", image});
  record.entries.push_back({"session", std::to_string(session)});
  record.entries.push_back({std::string(kRealKey), "1"});
  world.files[std::string(kProcesses)].sections.push_back(std::move(record));
}

// Waiters are woken even if nothing was erased; each tests its own process again and sleeps on if
// that one is still listed. Pointers into the file's sections are stale afterwards.
void UnlistProcess(World& world, DWORD id) {
  const auto file = world.files.find(std::string(kProcesses));
  if (file == world.files.end()) return;
  std::erase_if(file->second.sections,
                [id](const Section& one) { return one.name == std::to_string(id); });
  ProcessLeft().notify_all();
}

DWORD ProcessUserOfHandle(HANDLE handle, std::string* sid) {
  const std::shared_ptr<ProcessOpen> process = FindProcess(handle);
  if (process == nullptr) return ERROR_INVALID_HANDLE;
  // The right is judged by the access stored when the handle was opened, before the lock is taken.
  if ((process->access & PROCESS_QUERY_INFORMATION) == 0) return ERROR_ACCESS_DENIED;
  const std::lock_guard<std::mutex> lock(WorldLock());
  ProcessFacts facts;
  if (!Facts(CurrentWorld(), process->id, &facts)) return ERROR_INVALID_HANDLE;
  *sid = facts.user;
  return ERROR_SUCCESS;
}

bool WaitForListedProcess(HANDLE handle, DWORD milliseconds, DWORD* result) {
  const std::shared_ptr<ProcessOpen> process = FindProcess(handle);
  // False tells the caller to wait by other means: children of ours and other real processes do
  // not end by leaving the table.
  if (process == nullptr || process->child != nullptr) return false;
  std::unique_lock<std::mutex> lock(WorldLock());
  ProcessFacts facts;
  if (Facts(CurrentWorld(), process->id, &facts) && facts.real) return false;
  // Runs with the lock held, at the start and after each wake-up. A process that left before the
  // call therefore ends the wait at once, even with a timeout of 0.
  const auto gone = [&process] {
    ProcessFacts now;
    return !Facts(CurrentWorld(), process->id, &now);
  };
  // INFINITE is a marker and not a length of time, so it needs the wait without a deadline. Both
  // waits release the world lock while they sleep, which lets another thread unlist the process.
  if (milliseconds == INFINITE) {
    ProcessLeft().wait(lock, gone);
    *result = WAIT_OBJECT_0;
  } else {
    *result = ProcessLeft().wait_for(lock, std::chrono::milliseconds(milliseconds), gone)
                  ? WAIT_OBJECT_0
                  : WAIT_TIMEOUT;
  }
  return true;
}

// No rights are checked, since the process was started by the caller; the stored child is what
// ChildOfHandle later gives back.
HANDLE OpenChild(DWORD id, std::shared_ptr<Child> child) {
  return AddServedHandle(std::make_shared<ProcessOpen>(id, PROCESS_ALL_ACCESS, std::move(child)));
}

std::shared_ptr<Child> ChildOfHandle(HANDLE handle) {
  const std::shared_ptr<ProcessOpen> process = FindProcess(handle);
  return process == nullptr ? nullptr : process->child;
}

bool CloseProcessWindow(HWND window) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  DWORD id = 0;
  const Entry* entry = FindWindow(world, window, &id);
  if (entry == nullptr) return false;
  // The entry is read before EndProcess, which may erase the section that holds it. A window that
  // does not close still counts as found, so true means the message was delivered and not that the
  // process ended.
  if (entry->value == kCloses) (void)EndProcess(world, id, false);
  return true;
}

bool ProcessOfHandle(HANDLE handle, DWORD* id) {
  const std::shared_ptr<ProcessOpen> process = FindProcess(handle);
  if (process == nullptr) return false;
  *id = process->id;
  return true;
}

}  // namespace w32sim

using namespace w32sim;

DWORD GetCurrentProcessId(void) {
  return static_cast<DWORD>(getpid());
}

BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* needed) {
  if (ids == nullptr || needed == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  // A nonzero result is an error set up for this call, and it ends the call before the table is
  // read.
  if (const DWORD error = EnterCall("EnumProcesses")) return FailWith(error);
  const std::vector<DWORD> listed = ListedIds(CurrentWorld());
  // Only whole ids that fit are copied, and the size reported is what was written, not what was
  // needed. With three processes and 10 bytes, two ids are written and 8 is reported; a caller who
  // finds the buffer full must retry with a larger one.
  const size_t fit = std::min<size_t>(listed.size(), bytes / sizeof(DWORD));
  std::memcpy(ids, listed.data(), fit * sizeof(DWORD));
  *needed = static_cast<DWORD>(fit * sizeof(DWORD));
  return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD id) {
  std::shared_ptr<Child> child;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("OpenProcess")) {
      SetLastError(error);
      return nullptr;
    }
    World& world = CurrentWorld();
    ProcessFacts facts;
    if (!Facts(world, id, &facts)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // A process of another user opens only with the debug privilege enabled. The requested access
    // is not weighed here; it is stored and tested by the calls that use the handle.
    if (facts.user != TokenUserSid(world) && !PrivilegeEnabled(world, kDebugPrivilege)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // Null for a process that is no child of ours, in which case the handle rests on the table
    // alone.
    child = FindChild(id);
  }
  return AddServedHandle(std::make_shared<ProcessOpen>(id, access, std::move(child)));
}

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed) {
  const std::shared_ptr<ProcessOpen> open = FindProcess(process);
  if (open == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (needed == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // Both rights are required, so the masked value is compared with the whole mask and not just
  // with zero.
  constexpr DWORD kAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  if ((open->access & kAccess) != kAccess) return FailWith(ERROR_ACCESS_DENIED);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("EnumProcessModules")) return FailWith(error);
    ProcessFacts facts;
    // A process that ended while open has no modules to read.
    if (!Facts(CurrentWorld(), open->id, &facts)) return FailWith(ERROR_PARTIAL_COPY);
  }
  *needed = sizeof(HMODULE);
  // The needed size is reported even when the array is null or too small, so a first call can ask
  // for the size alone.
  if (modules != nullptr && bytes >= sizeof(HMODULE)) modules[0] = kImageModule;
  return TRUE;
}

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  const std::shared_ptr<ProcessOpen> open = FindProcess(process);
  if (open == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A null module means the process's image, which is the same as naming the one module there is.
  if (name == nullptr || size == 0 || (module != nullptr && module != kImageModule)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ProcessFacts facts;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetModuleBaseNameW")) {
      SetLastError(error);
      return 0;
    }
    if (!Facts(CurrentWorld(), open->id, &facts)) {
      SetLastError(ERROR_PARTIAL_COPY);
      return 0;
    }
  }
  // The size counts characters and includes the terminator. "notepad.exe" with a size of 5 gives
  // "note" and returns 4; the image has 11 characters, so the name is cut without an error.
  const size_t length = std::min<size_t>(facts.image.size(), size - 1);
  std::memcpy(name, facts.image.data(), length * sizeof(WCHAR));
  name[length] = 0;
  return static_cast<DWORD>(length);
}

BOOL ProcessIdToSessionId(DWORD id, DWORD* session) {
  if (session == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("ProcessIdToSessionId")) return FailWith(error);
  ProcessFacts facts;
  if (!Facts(CurrentWorld(), id, &facts)) return FailWith(ERROR_INVALID_PARAMETER);
  *session = facts.session;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  const std::shared_ptr<ProcessOpen> open = FindProcess(process);
  if (open == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if ((open->access & PROCESS_TERMINATE) == 0) return FailWith(ERROR_ACCESS_DENIED);
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("TerminateProcess")) return FailWith(error);
  // The exit code is noted before the kill, because a process ended by SIGKILL has no exit code of
  // its own to report.
  if (open->child != nullptr) NoteTermination(*open->child, exitCode);
  const DWORD error = EndProcess(CurrentWorld(), open->id, true);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Windows of the calling process are tried first and take any message; for windows of the table
  // only WM_CLOSE has a meaning.
  if (PostToOwnWindow(window, message, wParam, lParam)) return TRUE;
  if (message != WM_CLOSE) return FailWith(ERROR_INVALID_PARAMETER);
  return CloseProcessWindow(window) ? TRUE : FailWith(ERROR_INVALID_WINDOW_HANDLE);
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) {
  if (callback == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<HWND> windows;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("EnumWindows")) return FailWith(error);
    World& world = CurrentWorld();
    // The handles are gathered first and the callbacks run afterwards, so a process that ends in
    // between may still have its window passed on. Calls on that handle then fail in FindWindow.
    for (DWORD id : ListedIds(world)) {
      const Section* record = FindRecord(world, id);
      size_t place = 0;
      for (const Entry& entry : record != nullptr ? record->entries : std::vector<Entry>{}) {
        if (entry.key == kWindowKey) windows.push_back(WindowHandle(id, ++place));
      }
    }
  }
  // The callback runs without the world lock: it may call back into the stand-in.
  for (HWND window : windows) {
    if (!callback(window, parameter)) break;
  }
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* process) {
  DWORD thread = 0;
  // Own windows are answered first, with the thread that really owns them; the table is asked only
  // for the rest.
  if (OwnWindowThread(window, &thread)) {
    if (process != nullptr) *process = static_cast<DWORD>(getpid());
    return thread;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  DWORD id = 0;
  if (FindWindow(CurrentWorld(), window, &id) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process != nullptr) *process = id;
  // Each process's windows belong to its first thread, whose id the stand-in takes as its own.
  return id;
}

DWORD W32SimAddProcess(DWORD id, LPCWSTR image, DWORD session) {
  // Id 0 is refused, as is an empty image name.
  if (image == nullptr || *image == 0 || id == 0) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // This check keeps ids unique in the table, which ListRealProcess leaves to its caller.
  if (FindRecord(world, id) != nullptr) return ERROR_ALREADY_EXISTS;
  ListRealProcess(world, id, Wtf8FromUtf16(image), session);
  return ERROR_SUCCESS;
}

// Takes the process out of the table without signalling it, even if it is real, and wakes those
// waiting for it to leave.
DWORD W32SimRemoveProcess(DWORD id) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (FindRecord(world, id) == nullptr) return ERROR_NOT_FOUND;
  UnlistProcess(world, id);
  return ERROR_SUCCESS;
}

DWORD W32SimAddProcessWindow(DWORD id, BOOL closes, HWND* window) {
  if (window == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  Section* record = FindRecord(CurrentWorld(), id);
  if (record == nullptr) return ERROR_NOT_FOUND;
  // The new window's place is one more than the windows already listed: with two present it gets
  // place 3.
  size_t place = 1;
  for (const Entry& entry : record->entries) place += entry.key == kWindowKey ? 1 : 0;
  // Place 4095 is the last that fits in 12 bits; 4096 would change the id in the handle.
  if (place >= (size_t{1} << kWindowBits)) return ERROR_NOT_ENOUGH_MEMORY;
  record->entries.push_back({std::string(kWindowKey), closes ? std::string(kCloses) : "stays"});
  *window = WindowHandle(id, place);
  return ERROR_SUCCESS;
}
