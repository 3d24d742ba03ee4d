// Linux OS layer for processes: the processes of a program found through /proc by the file
// name of their program, signalled and ended by that name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osux_int.h"
#include "sup/environment.h"
#include "sup/osdproc.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kProcessDirectory[] = "/proc";
constexpr char kDisplayEntry[] = "DISPLAY=";
constexpr size_t kProcessPathBytes = 320;
constexpr size_t kEnvironmentBytes = 8192;
constexpr uint32_t kWaitStepMs = 100;
constexpr uint32_t kKillRounds = 4;
constexpr uint32_t kKillWaitMs = 1000;
// Signals go out in batches of this many processes, gathered before any is signalled.
constexpr size_t kSignalBatch = 64;

bool FormatProcessPath(char* path, const char* processId, const char* leaf) {
  int length =
      std::snprintf(path, kProcessPathBytes, "%s/%s/%s", kProcessDirectory, processId, leaf);
  return length > 0 && static_cast<size_t>(length) < kProcessPathBytes;
}

// Process group from /proc/<id>/stat; -1 when it cannot be read. The program name in that
// line is in parentheses and may hold any character, so the fields are read after the last.
long long ProcessGroupOf(const char* processId) {
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, processId, "stat")) return -1;
  std::FILE* file = osux::OpenForReading(path);
  if (file == nullptr) return -1;
  char line[1024];
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  char state = 0;
  long long parent = 0;
  long long group = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %lld %lld", &state, &parent, &group) != 3) {
    return -1;
  }
  return group;
}

bool RunsProgram(const char* processId, const char* name) {
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, processId, "exe")) return false;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return false;
  char target[osux::kPathBytes];
  ssize_t length = readlink(rooted.c_str(), target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = 0;
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : target, name) == 0;
}

// Calls visit(process id) for each process of the program in /proc order until it returns
// false.
template <typename Visit>
void ForEachProcess(const char* name, const char* display, Visit visit) {
  osux::RootedPath rooted(kProcessDirectory);
  DIR* directory = rooted.error() == 0 ? opendir(rooted.c_str()) : nullptr;
  if (directory == nullptr) return;
  long long self = getpid();
  while (const struct dirent* entry = readdir(directory)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) == 0) continue;
    long long id = std::strtoll(entry->d_name, nullptr, 10);
    // Ids 0 and below would address process groups when signalled.
    if (id <= 0 || id > INT32_MAX) continue;
    if (id == self || ProcessGroupOf(entry->d_name) == self) continue;
    if (!RunsProgram(entry->d_name, name)) continue;
    uint32_t processId = static_cast<uint32_t>(id);
    if (display != nullptr && LclIsProcessInSession(processId, display) == 0) continue;
    if (!visit(processId)) break;
  }
  closedir(directory);
}

uint32_t SignalEach(const uint32_t* processIds, size_t count, int signalNumber) {
  uint32_t delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kill(static_cast<pid_t>(processIds[i]), signalNumber) == 0) ++delivered;
  }
  return delivered;
}

bool IsRunning(const char* name) {
  return SvcExtFindProcessByName(name, nullptr, nullptr) != 0;
}

uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(OsdGetTimeInMilliseconds(&now));
  return now;
}

}  // namespace

uint32_t LclIsProcessInSession(uint32_t processId, const char* display) {
  if (display == nullptr) return 0;
  char id[16];
  std::snprintf(id, sizeof id, "%u", processId);
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, id, "environ")) return 0;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return 0;
  int file = osux::RetryOnInterrupt([&] { return open(rooted.c_str(), O_RDONLY | O_CLOEXEC); });
  if (file == -1) return 0;
  char environment[kEnvironmentBytes];
  size_t filled = 0;
  while (filled < sizeof environment) {
    ssize_t got = osux::RetryOnInterrupt(
        [&] { return read(file, environment + filled, sizeof environment - filled); });
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  close(file);
  // Entries are NUL-terminated; the last one may be cut by the read limit.
  const size_t prefix = sizeof kDisplayEntry - 1;
  const size_t wanted = std::strlen(display);
  for (size_t start = 0; start < filled;) {
    const char* entry = environment + start;
    const void* end = std::memchr(entry, 0, filled - start);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry : filled - start;
    if (length == prefix + wanted && std::memcmp(entry, kDisplayEntry, prefix) == 0 &&
        std::memcmp(entry + prefix, display, wanted) == 0) {
      return 1;
    }
    start += length + 1;
  }
  return 0;
}

uint32_t SvcExtFindProcessByName(const char* name, const char* display, uint32_t* processId) {
  if (name == nullptr) return 0;
  uint32_t found = 0;
  bool any = false;
  ForEachProcess(name, display, [&](uint32_t id) {
    found = id;
    any = true;
    return false;
  });
  if (!any) return 0;
  if (processId != nullptr) *processId = found;
  Msg(TRACE_SOFTBUS, "Sup pid %d is running", found);
  return 1;
}

uint32_t LclSendProcessSignal(const char* name, int32_t signalNumber) {
  if (name == nullptr) return SVC_NOT_FOUND;
  uint32_t batch[kSignalBatch];
  size_t gathered = 0;
  uint32_t delivered = 0;
  ForEachProcess(name, nullptr, [&](uint32_t id) {
    batch[gathered++] = id;
    if (gathered == kSignalBatch) {
      delivered += SignalEach(batch, gathered, signalNumber);
      gathered = 0;
    }
    return true;
  });
  delivered += SignalEach(batch, gathered, signalNumber);
  return delivered != 0 ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t SvcExtTerminateProcess(const char* name, uint32_t timeoutMs) {
  if (name == nullptr) return SVC_OK;
  Msg(TRACE_SOFTBUS, "Sup: Sending SIGTERM to process %s", name);
  SUP_IGNORE_STATUS(LclSendProcessSignal(name, SIGTERM));
  const uint32_t started = NowMs();
  for (uint32_t waited = 0; waited < timeoutMs && IsRunning(name);) {
    SUP_IGNORE_STATUS(SvcDelay(kWaitStepMs));
    waited = NowMs() - started;
    Msg(TRACE_SOFTBUS, "Sup: Process %s still running, waiting %lu %lu", name, waited, timeoutMs);
  }
  // The first round is made even when SIGTERM has already ended every process.
  for (uint32_t round = 1; round <= kKillRounds; ++round) {
    Msg(TRACE_SOFTBUS, "Sup: Sending SIGKILL to process %s", name);
    SUP_IGNORE_STATUS(LclSendProcessSignal(name, SIGKILL));
    SUP_IGNORE_STATUS(SvcDelay(kKillWaitMs));
    if (!IsRunning(name)) break;
    if (round < kKillRounds)
      Msg(TRACE_SOFTBUS, "Sup: Process %s still running, trying again", name);
  }
  return SVC_OK;
}
