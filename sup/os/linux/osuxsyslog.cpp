// Linux layer of the system-log bridge: alert records through syslog, and the archive of the
// system log files made by tar. The log files are found here and handed to tar as separate
// arguments, so no path reaches a shell.
#include <dirent.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "shell_int.h"
#include "sup/file.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osd.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/utf8.h"
#include "syslog_int.h"

namespace {

constexpr uint32_t kMsgLogIdentity = 0x280001;
constexpr size_t kIdentityBytes = 256;
constexpr char kCopyTag[] = "Sup: System log";
constexpr char kArchiveName[] = "messages.tgz";
constexpr char kLogDirectory[] = "/var/log";
constexpr char kLogName[] = "messages";
constexpr char kLogPrefix[] = "messages.";
constexpr char kMemberDirectory[] = "var/log/";
constexpr char kArchiver[] = "/bin/tar";

std::atomic<PRV_SYSLOG_SINK> g_sink{nullptr};
std::atomic<void*> g_sinkContext{nullptr};

int32_t LevelOf(uint32_t flags) {
  if ((flags & SVC_ALERT_ERROR) != 0) return PRV_SYSLOG_ERROR;
  if ((flags & SVC_ALERT_INFORMATIONAL) != 0) return PRV_SYSLOG_INFORMATIONAL;
  return PRV_SYSLOG_WARNING;
}

int SystemLevel(int32_t level) {
  switch (level) {
    case PRV_SYSLOG_ERROR:
      return LOG_ERR;
    case PRV_SYSLOG_INFORMATIONAL:
      return LOG_INFO;
    default:
      return LOG_WARNING;
  }
}

void WriteRecord(const char* identity, int32_t level, const char* record) {
  PRV_SYSLOG_SINK sink = g_sink.load();
  if (sink != nullptr) {
    sink(identity, level, record, g_sinkContext.load());
    return;
  }
  syslog(SystemLevel(level), "%s", record);
}

// Opens the system log unless a sink takes the records; whether it was opened.
bool OpenSystemLog(const char* identity) {
  if (g_sink.load() != nullptr) return false;
  openlog(identity, 0, LOG_USER);
  return true;
}

// The names of the log files in the log directory, the current one first, then the rotated
// ones in name order. The current one is always named, so that its absence is tar's failure.
uint32_t ListLogFiles(std::vector<std::string>* members) {
  members->push_back(std::string(kMemberDirectory) + kLogName);
  osux::RootedPath directory(kLogDirectory);
  if (directory.error() != 0) return SvcExtMapOsError(directory.error(), SVC_OS_ERROR);
  DIR* listing = osux::sys::opendir(directory.c_str());
  if (listing == nullptr) return SVC_OK;
  std::vector<std::string> rotated;
  while (const struct dirent* entry = osux::sys::readdir(listing)) {
    if (std::strncmp(entry->d_name, kLogPrefix, sizeof kLogPrefix - 1) == 0) {
      rotated.push_back(std::string(kMemberDirectory) + entry->d_name);
    }
  }
  osux::sys::closedir(listing);
  std::sort(rotated.begin(), rotated.end());
  members->insert(members->end(), rotated.begin(), rotated.end());
  return SVC_OK;
}

uint32_t ArchivePath(std::string* path) {
  char directory[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(PATH_MAP_TEMP, sizeof directory, directory);
  if (status != SVC_OK) return status;
  if (directory[0] == 0) return SVC_BAD_ARGUMENT;
  char archive[SVC_PATH_BYTES];
  status = SvcCopyAndAppendPathEntry(directory, kArchiveName, sizeof archive, archive);
  if (status != SVC_OK) return status;
  osux::RootedPath rooted(archive);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_OS_ERROR);
  *path = rooted.c_str();
  return SVC_OK;
}

uint32_t Archive(const std::string& archive, const std::vector<std::string>& members) {
  osux::RootedPath root("/");
  if (root.error() != 0) return SvcExtMapOsError(root.error(), SVC_OS_ERROR);
  std::vector<const char*> arguments{kArchiver, "-czf", archive.c_str(), "-C", root.c_str(), "--"};
  for (const std::string& member : members) arguments.push_back(member.c_str());
  arguments.push_back(nullptr);
  uint32_t processId = 0;
  uint32_t status = OsdStartProcess(arguments.data(), &processId);
  if (status != SVC_OK) return status;
  return LclWaitForProcess(processId, SVC_SHELL_WAIT_FOREVER, nullptr, nullptr, nullptr);
}

}  // namespace

void PrvSetSystemLogSink(PRV_SYSLOG_SINK sink, void* context) {
  g_sinkContext.store(context);
  g_sink.store(sink);
}

uint32_t OsdLogAlertEvent(const char*, uint32_t flags, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  char identity[kIdentityBytes];
  Utf8ncpy(identity, SvcGetMessagePtr(kMsgLogIdentity), sizeof identity);
  const bool system = OpenSystemLog(identity);
  const int32_t level = LevelOf(flags);
  void* block = nullptr;
  const size_t length = std::strlen(text);
  uint32_t status = length < UINT32_MAX
                        ? SvcAllocateMemory(static_cast<uint32_t>(length + 1), 0, kCopyTag, &block)
                        : SVC_NO_MEMORY;
  if (status == SVC_OK) {
    char* copy = static_cast<char*>(block);
    std::memcpy(copy, text, length + 1);
    char* resume = nullptr;
    for (char* piece = strtok_r(copy, "\n", &resume); piece != nullptr;
         piece = strtok_r(nullptr, "\n", &resume)) {
      WriteRecord(identity, level, piece);
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  }
  if (system) closelog();
  return status;
}

// Takes no kernel memory: the service program reports a failed start with it once the start
// has been undone.
uint32_t SvcExtLogServiceText(const char* identity, const char* text) {
  if (identity == nullptr || text == nullptr) return SVC_BAD_ARGUMENT;
  const bool system = OpenSystemLog(identity);
  WriteRecord(identity, PRV_SYSLOG_ERROR, text);
  if (system) closelog();
  return SVC_OK;
}

uint32_t OsdExportSystemLogs(void) {
  try {
    std::string archive;
    uint32_t status = ArchivePath(&archive);
    if (status != SVC_OK) return status;
    std::vector<std::string> members;
    status = ListLogFiles(&members);
    if (status != SVC_OK) return status;
    return Archive(archive, members);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t OsdReleaseSystemLogs(void) {
  return SvcDeleteFile(PATH_MAP_TEMP, kArchiveName);
}
