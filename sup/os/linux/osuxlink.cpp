// Linux OS layer: desktop-entry files for desktop and session start-up links, in the home
// directory of the process's real user. A link is written whole under a temporary name and
// renamed into place, so a failed write never leaves half an entry where the desktop reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "file_int.h"
#include "osux_int.h"
#include "osuxcall_int.h"
#include "replace_int.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/link.h"
#include "sup/osd.h"
#include "sup/osdfile.h"
#include "sup/status.h"

namespace {

constexpr char kEntryHead[] =
    "[Desktop Entry]\nEncoding=UTF-8\nVersion=1.0\nType=Application\nTerminal=false\nExec=%s\n"
    "Icon=%s\n";
constexpr char kEntryNames[] = "Name=%s\nComment=%s\n";
constexpr char kEntryAutostart[] = "X-GNOME-Autostart-enabled=true\n";
constexpr char kIconFile[] = "oem32.png";
constexpr char kSuffix[] = ".desktop";
constexpr char kGnomeDesktop[] = "%s/.gnome-desktop";
constexpr char kDesktop[] = "%s/Desktop";
constexpr char kKdeAutostart[] = "%s/.kde/Autostart";
constexpr char kGnomeAutostart[] = "%s/.config/autostart";
constexpr mode_t kLinkMode = 0700;
constexpr uint32_t kPathBytes = osux::kPathBytes;
constexpr uint32_t kPartBytes = 3 * kPathBytes;

uint32_t OsError(int error) {
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// A link name becomes one file name in the directory and nothing else.
bool ValidName(const char* name) {
  return name != nullptr && name[0] != 0 && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !HasLineBreak(name);
}

uint32_t HomeDirectory(char* home) {
  return OsdGetUserHomeDirectory(kPathBytes, home) == SVC_OK ? SVC_OK : SVC_OPEN_FAILED;
}

uint32_t Directory(const char* pattern, const char* home, char* directory) {
  return Txtsnprintf(directory, kPathBytes, pattern, home) > kPathBytes ? SVC_BAD_PATH : SVC_OK;
}

uint32_t LinkPath(const char* directory, const char* name, char* path) {
  if (std::strlen(directory) + 1 + std::strlen(name) + sizeof kSuffix > kPathBytes) {
    return SVC_BAD_PATH;
  }
  SUP_IGNORE_STATUS(Txtsnprintf(path, kPathBytes, "%s/%s%s", directory, name, kSuffix));
  return SVC_OK;
}

bool Exists(const char* path) {
  osux::RootedPath rooted(path);
  struct stat record {};
  return rooted.error() == 0 && osux::sys::stat(rooted.c_str(), &record) == 0;
}

bool UsableDirectory(const char* path) {
  osux::RootedPath rooted(path);
  struct stat record {};
  return rooted.error() == 0 && osux::sys::stat(rooted.c_str(), &record) == 0 &&
         S_ISDIR(record.st_mode) && osux::sys::access(rooted.c_str(), R_OK | W_OK) == 0;
}

uint32_t WriteAll(int descriptor, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    uint32_t count = static_cast<uint32_t>(left);
    uint32_t status = SvcExtWriteFile(descriptor, text, &count);
    if (status != SVC_OK) return status;
    if (count == 0) return SVC_SHORT_WRITE;
    text += count;
    left -= count;
  }
  return SVC_OK;
}

uint32_t WriteParts(int descriptor, const char* program, const char* icon, const char* name,
                    const char* comment, bool autostart) {
  char part[kPartBytes];
  if (Txtsnprintf(part, sizeof part, kEntryHead, program, icon) > sizeof part) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t status = WriteAll(descriptor, part);
  if (status != SVC_OK) return status;
  if (Txtsnprintf(part, sizeof part, kEntryNames, name, comment) > sizeof part) {
    return SVC_BAD_ARGUMENT;
  }
  status = WriteAll(descriptor, part);
  if (status != SVC_OK || !autostart) return status;
  return WriteAll(descriptor, kEntryAutostart);
}

// One desktop-entry file, replacing any earlier one of the name.
uint32_t WriteLink(const char* program, const char* iconDirectory, const char* name,
                   const char* comment, const char* directory, bool autostart) {
  char icon[kPathBytes];
  char path[kPathBytes];
  if (Txtsnprintf(icon, sizeof icon, "%s/%s", iconDirectory, kIconFile) > sizeof icon) {
    return SVC_BAD_PATH;
  }
  uint32_t status = LinkPath(directory, name, path);
  if (status != SVC_OK) return status;
  char temporary[kPathBytes];
  int32_t descriptor = 0;
  status = OsdCreateUniqueFile(path, sizeof temporary, temporary, &descriptor);
  if (status != SVC_OK) return status;
  status = WriteParts(descriptor, program, icon, name, comment, autostart);
  if (status == SVC_OK && osux::sys::fchmod(descriptor, kLinkMode) == -1) status = OsError(errno);
  if (status == SVC_OK) status = OsdFlushFile(descriptor);
  uint32_t closed = SvcExtCloseFile(descriptor);
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) status = OsdRenameEntry(temporary, path);
  if (status != SVC_OK) SUP_IGNORE_STATUS(OsdDeleteFile(temporary));
  return status;
}

uint32_t CheckLink(const char* program, const char* iconDirectory, const char* name,
                   const char* comment) {
  if (program == nullptr || iconDirectory == nullptr || comment == nullptr || !ValidName(name) ||
      HasLineBreak(program) || HasLineBreak(iconDirectory) || HasLineBreak(comment)) {
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

uint32_t StartupLink(const char* pattern, const char* home, const char* program,
                     const char* iconDirectory, const char* name, const char* comment,
                     bool autostart) {
  char directory[kPathBytes];
  uint32_t status = Directory(pattern, home, directory);
  if (status != SVC_OK) return status;
  if (!Exists(directory)) {
    status = SvcCreateDirectory(PATH_MAP_NONE, directory, 1);
    if (status != SVC_OK) return status;
  }
  return WriteLink(program, iconDirectory, name, comment, directory, autostart);
}

// Deletes the link file of the name from each directory where it exists.
uint32_t DeleteLinks(const char* name, const char* first, const char* second) {
  if (!ValidName(name)) return SVC_BAD_ARGUMENT;
  char home[kPathBytes];
  uint32_t status = HomeDirectory(home);
  if (status != SVC_OK) return status;
  for (const char* pattern : {first, second}) {
    char directory[kPathBytes];
    char path[kPathBytes];
    if (Directory(pattern, home, directory) != SVC_OK) continue;
    if (LinkPath(directory, name, path) != SVC_OK || !Exists(path)) continue;
    SUP_IGNORE_STATUS(OsdDeleteFile(path));
  }
  return SVC_OK;
}

}  // namespace

uint32_t OsdCreateDesktopLink(const char* program, const char* iconDirectory, const char* name,
                              const char* comment, uint32_t) {
  uint32_t status = CheckLink(program, iconDirectory, name, comment);
  if (status != SVC_OK) return status;
  char home[kPathBytes];
  status = HomeDirectory(home);
  if (status != SVC_OK) return status;
  for (const char* pattern : {kGnomeDesktop, kDesktop}) {
    char directory[kPathBytes];
    if (Directory(pattern, home, directory) != SVC_OK || !UsableDirectory(directory)) continue;
    SUP_IGNORE_STATUS(WriteLink(program, iconDirectory, name, comment, directory, false));
  }
  return SVC_OK;
}

uint32_t OsdDeleteDesktopLink(const char* name, uint32_t) {
  return DeleteLinks(name, kGnomeDesktop, kDesktop);
}

uint32_t OsdCreateStartupLink(const char* program, const char* iconDirectory, const char* name,
                              const char* comment, uint32_t) {
  uint32_t status = CheckLink(program, iconDirectory, name, comment);
  if (status != SVC_OK) return status;
  char home[kPathBytes];
  status = HomeDirectory(home);
  if (status != SVC_OK) return status;
  status = StartupLink(kKdeAutostart, home, program, iconDirectory, name, comment, false);
  if (status != SVC_OK) return status;
  return StartupLink(kGnomeAutostart, home, program, iconDirectory, name, comment, true);
}

uint32_t OsdDeleteStartupLink(const char*, const char* name, uint32_t) {
  return DeleteLinks(name, kKdeAutostart, kGnomeAutostart);
}

uint32_t OsdDoesStartupLinkExist(const char*, const char* name, uint32_t) {
  if (!ValidName(name)) return SVC_BAD_ARGUMENT;
  char home[kPathBytes];
  uint32_t status = HomeDirectory(home);
  if (status != SVC_OK) return status;
  for (const char* pattern : {kKdeAutostart, kGnomeAutostart}) {
    char directory[kPathBytes];
    char path[kPathBytes];
    if (Directory(pattern, home, directory) != SVC_OK) continue;
    if (LinkPath(directory, name, path) == SVC_OK && Exists(path)) return SVC_OK;
  }
  return SVC_NOT_FOUND;
}
