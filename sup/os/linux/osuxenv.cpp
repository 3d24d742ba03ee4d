// Linux environment manager: records the operating-system identity at start-up and blocks
// the signals that the kernel's signal thread receives; answers the environment questions
// of the portable layer (variables, host name, clocks, memory, programs, restart).
#include <pthread.h>
#include <sys/reboot.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hosted.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "osux_int.h"
#include "sup/environment.h"
#include "sup/machinfo.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/osd.h"
#include "sup/osdproc.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

constexpr char kOsName[] = "lin";
constexpr char kModulePattern[] = "lib$prefix$lin%s.so";
constexpr char kProcessor32[] = "x86";
constexpr char kProcessor64[] = "x86_64";
constexpr char kIssueFile[] = "/etc/issue";
constexpr char kReleaseFile[] = "/proc/sys/kernel/osrelease";
constexpr char kDisplayVariable[] = "DISPLAY";
constexpr size_t kIssueLineBytes = 1024;
// A line of one visible character and its line feed is already a text.
constexpr size_t kIssueMinimumBytes = 2;
constexpr uint32_t kStartEmbedded = 0x80000000u;
constexpr uint32_t kDefaultInstallDirectoryMessage = 0x280018;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

// Filled by the start on the thread that starts the kernel, before others exist.
_tagSVCOSIDENTITY g_identity;
uint32_t g_startFlags;

// The first line that holds two characters once trimmed (its line feed counted); at the
// end of the file the last line read stands.
void ReadIssue(char* issue, uint32_t size) {
  issue[0] = 0;
  std::FILE* file = osux::OpenForReading(kIssueFile);
  if (file == nullptr) return;
  char line[kIssueLineBytes] = "";
  char next[kIssueLineBytes];
  while (std::fgets(next, sizeof next, file) != nullptr) {
    SvcTrim(next);
    std::memcpy(line, next, sizeof line);
    if (std::strlen(line) >= kIssueMinimumBytes) break;
  }
  std::fclose(file);
  line[std::strcspn(line, "\n")] = 0;
  Utf8ncpy(issue, line, size);
}

void ReadSystemName(_tagSVCOSIDENTITY& identity) {
  struct utsname name {};
  if (uname(&name) == -1) return;
  PrvParseKernelRelease(name.release, &identity.osMajorVersion, &identity.osMinorVersion);
  Utf8ncpy(identity.osProcessor, PrvProcessorName(name.machine), sizeof identity.osProcessor);
}

uint32_t ReadNumber(const char*& text) {
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

}  // namespace

// Read from /proc rather than uname, so that fixtures beneath the root prefix stand in.
uint32_t OsdGetKernelRelease(uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  buffer[0] = 0;
  std::FILE* file = osux::OpenForReading(kReleaseFile);
  if (file == nullptr) return SVC_NOT_HANDLED;
  char line[kIssueLineBytes] = "";
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return SVC_NOT_HANDLED;
  line[std::strcspn(line, "\r\n")] = 0;
  Utf8ncpy(buffer, line, size);
  return SVC_OK;
}

const _tagSVCOSIDENTITY* PrvGetOsIdentity(void) {
  return &g_identity;
}

void PrvSetEnvironmentStartFlags(uint32_t flags) {
  g_startFlags = flags;
}

const char* PrvProcessorName(const char* machine) {
  return std::strcmp(machine, kProcessor64) == 0 ? kProcessor64 : kProcessor32;
}

void PrvParseKernelRelease(const char* release, uint32_t* major, uint32_t* minor) {
  *major = ReadNumber(release);
  const char* point = std::strchr(release, '.');
  if (point == nullptr) {
    *minor = 0;
    return;
  }
  ++point;
  *minor = ReadNumber(point);
}

void PrvFillKernelSignalSet(bool keepInterrupt, sigset_t* set) {
  sigfillset(set);
  // A fault signal raised while blocked kills the process without its handler, so the
  // synchronous faults stay deliverable to the thread that caused them.
  for (int fault : kFaultSignals) sigdelset(set, fault);
  if (keepInterrupt) sigdelset(set, SIGINT);
}

uint32_t PrvInitHostEnvironment(void) {
  g_identity = _tagSVCOSIDENTITY{};
  g_identity.osType = SVC_OS_TYPE_LINUX;
  Utf8ncpy(g_identity.osName, kOsName, sizeof g_identity.osName);
  Utf8ncpy(g_identity.modulePattern, kModulePattern, sizeof g_identity.modulePattern);
  // Start-up goes on whatever the probe finds; it fills manufacturer and model or leaves them
  // empty.
  SUP_IGNORE_STATUS(PrvGetComputerModel());
  ReadIssue(g_identity.osIssue, sizeof g_identity.osIssue);
  Utf8ncpy(g_identity.osProcessor, kProcessor32, sizeof g_identity.osProcessor);
  ReadSystemName(g_identity);

  return PrvBlockHostSignals(g_startFlags);
}

uint32_t PrvBlockHostSignals(uint32_t startFlags) {
  sigset_t blocked;
  PrvFillKernelSignalSet(SvcIsDebugBuild() != 0 || (startFlags & kStartEmbedded) != 0, &blocked);
  int error = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  if (error != 0) return SvcExtMapOsError(error, SVC_NOT_HANDLED);
  return SVC_OK;
}

uint32_t OsdInitEnvironmentManager(void) {
  return PrvInitHostEnvironment();
}

uint32_t OsdInitialize(uint32_t flags, uint32_t count, const char* const* arguments) {
  return PrvInitialize(flags, count, arguments);
}

uint32_t OsdSetSystemPathMaps(void) {
  return SvcSetPathMap(PATH_MAP_FILE_SYSTEM_ROOT, "/");
}

uint32_t OsdDeinitEnvironmentManager(void) {
  return SVC_OK;
}

uint32_t OsdGetEnvironmentString(const char* name, uint32_t size, char* buffer) {
  Utf8ncpy(buffer, "", size);
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) return SVC_NO_MORE;
  Utf8ncpy(buffer, value, size);
  return SVC_OK;
}

uint32_t OsdGetLocalMachineName(uint32_t size, char* buffer) {
  Utf8ncpy(buffer, "", size);
  char host[HOST_NAME_MAX + 1];
  if (gethostname(host, sizeof host) == -1) return SVC_NOT_HANDLED;
  host[sizeof host - 1] = 0;
  Utf8ncpy(buffer, host, size);
  return SVC_OK;
}

uint32_t OsdGetDefaultInstallDirectory(uint32_t size, char* buffer) {
  Utf8ncpy(buffer, "", size);
  char directory[MACRO_VALUE_BYTES];
  Utf8ncpy(directory, SvcGetMessagePtr(kDefaultInstallDirectoryMessage), sizeof directory);
  uint32_t status = SvcExpandString(sizeof directory, directory);
  if (status != SVC_OK) return status;
  Utf8ncpy(buffer, directory, size);
  return SVC_OK;
}

// The kernel's monotonic clock cut to 32 bits, so it wraps about every 49.7 days.
uint32_t OsdGetTimeInMilliseconds(uint32_t* milliseconds) {
  *milliseconds = static_cast<uint32_t>(OsdGetMonotonicMilliseconds());
  return SVC_OK;
}

uint32_t PrvGetUtcBiasAt(int64_t when, int32_t* bias) {
  tzset();
  std::time_t moment = static_cast<std::time_t>(when);
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  // tm_gmtoff is east of UTC and holds daylight-saving time when it is in force.
  *bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
  return SVC_OK;
}

uint32_t OsdGetUtcBiasTime(int32_t* bias) {
  return PrvGetUtcBiasAt(static_cast<int64_t>(std::time(nullptr)), bias);
}

uint32_t OsdGetSystemResources(SVC_QWORD* total, SVC_QWORD* available) {
  struct sysinfo figures {};
  if (sysinfo(&figures) == -1) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  const uint64_t unit = figures.mem_unit != 0 ? figures.mem_unit : 1;
  if (total != nullptr) *total = qword::Make(static_cast<uint64_t>(figures.totalram) * unit);
  if (available != nullptr) {
    *available = qword::Make(static_cast<uint64_t>(figures.freeram) * unit);
  }
  return SVC_OK;
}

uint32_t OsdIsInstanceRunning(const char* name, uint32_t sameSession) {
  const char* display = sameSession != 0 ? std::getenv(kDisplayVariable) : nullptr;
  return SvcExtFindProcessByName(name, display, nullptr);
}

uint32_t OsdForceCloseOfInstance(const char* name, uint32_t timeoutMs) {
  return SvcExtTerminateProcess(name, timeoutMs);
}

uint32_t OsdRebootMachine(void) {
  sync();
  if (reboot(RB_AUTOBOOT) == -1) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  return SVC_OK;
}

uint32_t OsdEnterDebugger(void) {
  return SVC_NOT_HANDLED;
}
