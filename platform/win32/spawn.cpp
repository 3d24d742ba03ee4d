// The stand-in's children: command lines split as Windows splits them, programs started through
// posix_spawn, listed in the process table while they run and reaped by a thread of their own,
// so that a child nobody waits for leaves no zombie behind.
#include "w32sim/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_int.h"
#include "process_int.h"
#include "spawn_int.h"
#include "w32sim_int.h"

extern char** environ;

namespace w32sim {

namespace {

// Running children by id; the reapers take theirs out once reaped.
std::mutex gChildrenLock;
std::condition_variable gChildrenReaped;
std::map<DWORD, std::shared_ptr<Child>>* gChildren = nullptr;  // guarded by gChildrenLock

constexpr DWORD kSignalledBase = 128;

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool IsBlank(char16_t unit) {
  return unit == u' ' || unit == u'\t';
}

// The program's name is taken whole up to its closing quote or the first blank, backslashes
// and all; after it, 2n backslashes before a quote give n and the quote opens or closes a
// quoted part, 2n+1 give n and a quote, other backslashes stand for themselves, and a doubled
// quote inside a quoted part gives one quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments(1);
  size_t at = 0;
  if (!line.empty() && line[0] == u'"') {
    const size_t close = line.find(u'"', 1);
    arguments[0] = line.substr(1, close == line.npos ? line.npos : close - 1);
    at = close == line.npos ? line.size() : close + 1;
  } else {
    while (at < line.size() && !IsBlank(line[at])) arguments[0] += line[at++];
  }
  std::u16string argument;
  bool started = false;
  bool quoted = false;
  size_t backslashes = 0;
  for (; at < line.size(); ++at) {
    const char16_t unit = line[at];
    if (unit == u'\\') {
      ++backslashes;
      started = true;
      continue;
    }
    if (unit == u'"') {
      argument.append(backslashes / 2, u'\\');
      if (backslashes % 2 == 1) {
        argument += u'"';
      } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
        argument += u'"';
        ++at;
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      started = true;
      continue;
    }
    argument.append(backslashes, u'\\');
    backslashes = 0;
    if (IsBlank(unit) && !quoted) {
      if (started) arguments.push_back(std::move(argument));
      argument.clear();
      started = false;
      continue;
    }
    argument += unit;
    started = true;
  }
  argument.append(backslashes, u'\\');
  if (started) arguments.push_back(std::move(argument));
  return arguments;
}

// A child's primary thread: its handle waits for the child.
class ChildThread : public ServedObject {
 public:
  explicit ChildThread(std::shared_ptr<Child> child) : child(std::move(child)) {}
  const std::shared_ptr<Child> child;
};

// The program file, also tried with ".exe" (through `withSuffix`) where its last entry has no
// extension.
std::string ProgramFile(const std::u16string& program, ResolvedPath* resolved,
                        ResolvedPath* withSuffix) {
  std::string file = HostFileOf(program, resolved);
  const size_t name = program.find_last_of(u"\\/");
  const bool bare = program.find(u'.', name == program.npos ? 0 : name + 1) == program.npos;
  if (file.empty() && bare && !program.empty() && program[0] != u'/') {
    file = HostFileOf(program + u".exe", withSuffix);
  }
  return file;
}

// The entries of an environment block, up to the empty entry that ends it.
std::vector<std::string> EnvironmentEntries(const char16_t* block) {
  std::vector<std::string> entries;
  for (const char16_t* entry = block; *entry != 0;) {
    const std::u16string_view text(entry);
    entries.push_back(Wtf8FromUtf16(text));
    entry += text.size() + 1;
  }
  return entries;
}

DWORD ErrorOfSpawn(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return ErrorFromErrno(error);
  }
}

// Waits for the child's end without reaping it, takes it out of the table and reaps it under the
// world lock (so that no TerminateProcess signals its id once this machine may give it again),
// then marks the child ended.
void Reap(const std::shared_ptr<Child>& child, pid_t pid) {
  siginfo_t info{};
  int waited = 0;
  while ((waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    UnlistProcess(CurrentWorld(), static_cast<DWORD>(pid));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  {
    const std::lock_guard<std::mutex> lock(child->lock);
    if (waited != 0) {
      // Reaped elsewhere: how it ended is unknown, which no exit code of success may claim.
      child->exitCode = child->terminatedWith.value_or(kSignalledBase);
    } else if (info.si_code == CLD_EXITED) {
      child->exitCode = static_cast<DWORD>(info.si_status);
    } else {
      child->exitCode =
          child->terminatedWith.value_or(kSignalledBase + static_cast<DWORD>(info.si_status));
    }
    child->ended = true;
  }
  child->endedSignal.notify_all();
  {
    const std::lock_guard<std::mutex> lock(gChildrenLock);
    gChildren->erase(static_cast<DWORD>(pid));
  }
  gChildrenReaped.notify_all();
}

// Starts the child's reaper; false (the child killed and reaped at once) where no thread starts.
bool StartReaper(const std::shared_ptr<Child>& child, pid_t pid) {
  try {
    std::thread(Reap, child, pid).detach();
    return true;
  } catch (const std::exception&) {
    kill(pid, SIGKILL);
    Reap(child, pid);
    return false;
  }
}

}  // namespace

std::shared_ptr<Child> FindChild(DWORD id) {
  const std::lock_guard<std::mutex> lock(gChildrenLock);
  if (gChildren == nullptr) return nullptr;
  const auto found = gChildren->find(id);
  return found == gChildren->end() ? nullptr : found->second;
}

void NoteTermination(Child& child, DWORD code) {
  const std::lock_guard<std::mutex> lock(child.lock);
  if (!child.ended && !child.terminatedWith) child.terminatedWith = code;
}

bool WaitForChild(HANDLE handle, DWORD milliseconds, DWORD* result) {
  std::shared_ptr<Child> child = ChildOfHandle(handle);
  if (child == nullptr) {
    const auto thread = std::dynamic_pointer_cast<ChildThread>(FindServed(handle));
    if (thread == nullptr) return false;
    child = thread->child;
  }
  std::unique_lock<std::mutex> lock(child->lock);
  const auto ended = [&child] { return child->ended; };
  if (milliseconds == INFINITE) {
    child->endedSignal.wait(lock, ended);
    *result = WAIT_OBJECT_0;
  } else {
    *result = child->endedSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
                  ? WAIT_OBJECT_0
                  : WAIT_TIMEOUT;
  }
  return true;
}

}  // namespace w32sim

using namespace w32sim;

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, SECURITY_ATTRIBUTES* processSecurity,
                    SECURITY_ATTRIBUTES* threadSecurity, BOOL inheritHandles, DWORD flags,
                    LPVOID environment, LPCWSTR directory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* information) {
  const bool ownEnvironment = flags == CREATE_UNICODE_ENVIRONMENT;
  if (commandLine == nullptr || processSecurity != nullptr || threadSecurity != nullptr ||
      inheritHandles || (flags != 0 && !ownEnvironment) ||
      ownEnvironment != (environment != nullptr) || directory != nullptr || startup == nullptr ||
      information == nullptr) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  std::vector<std::string> entries;
  if (ownEnvironment) entries = EnvironmentEntries(static_cast<const char16_t*>(environment));
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::vector<std::u16string> arguments = SplitCommandLine(commandLine);
  const std::u16string program = application != nullptr ? application : arguments[0];
  ResolvedPath resolved;
  ResolvedPath withSuffix;
  const std::string file = ProgramFile(program, &resolved, &withSuffix);
  if (file.empty()) return FailWith(ERROR_FILE_NOT_FOUND);

  std::vector<std::string> texts;
  for (const std::u16string& argument : arguments) texts.push_back(Wtf8FromUtf16(argument));
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The child starts with no signal blocked or caught, whatever this process's thread had.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto child = std::make_shared<Child>();
  pid_t pid = 0;
  {
    // Listed before its reaper can run, which takes it out of the table under the same lock.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CreateProcessW")) {
      posix_spawnattr_destroy(&attributes);
      return FailWith(error);
    }
    const int spawned = posix_spawn(&pid, file.c_str(), nullptr, &attributes, argv.data(),
                                    ownEnvironment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return FailWith(ErrorOfSpawn(spawned));
    World& world = CurrentWorld();
    ListRealProcess(world, static_cast<DWORD>(pid), Wtf8FromUtf16(program), OwnSession(world));
    const std::lock_guard<std::mutex> children(gChildrenLock);
    if (gChildren == nullptr) gChildren = new std::map<DWORD, std::shared_ptr<Child>>;
    (*gChildren)[static_cast<DWORD>(pid)] = child;
  }
  if (!StartReaper(child, pid)) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  information->hProcess = OpenChild(static_cast<DWORD>(pid), child);
  information->hThread = AddServedHandle(std::make_shared<ChildThread>(child));
  information->dwProcessId = static_cast<DWORD>(pid);
  // A process's first thread has the process's id on this machine.
  information->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
  const std::shared_ptr<Child> child = ChildOfHandle(process);
  if (child == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (code == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetExitCodeProcess")) return FailWith(error);
  }
  const std::lock_guard<std::mutex> lock(child->lock);
  *code = child->exitCode;
  return TRUE;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
  if (commandLine == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> arguments;
  if (*commandLine == 0) {
    arguments.emplace_back();
    (void)Utf16FromWtf8(program_invocation_name, &arguments[0]);
  } else {
    arguments = SplitCommandLine(commandLine);
  }
  size_t units = 0;
  for (const std::u16string& argument : arguments) units += argument.size() + 1;
  const size_t table = (arguments.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<char*>(LocalAlloc(0, table + units * sizeof(WCHAR)));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* pointers = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<LPWSTR>(block + table);
  for (size_t i = 0; i < arguments.size(); ++i) {
    pointers[i] = text;
    std::memcpy(text, arguments[i].data(), arguments[i].size() * sizeof(WCHAR));
    text[arguments[i].size()] = 0;
    text += arguments[i].size() + 1;
  }
  pointers[arguments.size()] = nullptr;
  *count = static_cast<int>(arguments.size());
  return pointers;
}

DWORD W32SimWaitChildrenReaped(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(gChildrenLock);
  const bool reaped = gChildrenReaped.wait_for(lock, std::chrono::milliseconds(milliseconds), [] {
    return gChildren == nullptr || gChildren->empty();
  });
  return reaped ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
