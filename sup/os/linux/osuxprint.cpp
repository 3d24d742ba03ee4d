// Linux printer layer: placements written as plain text into a print file of the private
// print folder, the print command run on that file as a program with an argument list (the
// process layer of shell commands starts and reaps it), and the fixed answers of the printer
// and font queries that only other systems have.
//
// The print command is the set-up's own text; the file path reaches it only as an argument,
// never through a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "file_int.h"
#include "osux_int.h"
#include "osuxcall_int.h"
#include "print_int.h"
#include "shell_int.h"
#include "sup/fault.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "sup/variant.h"

namespace {

constexpr char kInfoTag[] = "Sup: Printer Control Info";
constexpr char kCommandTag[] = "Sup: Print Command";
constexpr char kPrintFilePrefix[] = "printout.";
constexpr char kPlaceholder[] = "%log";
constexpr size_t kPlaceholderLength = sizeof kPlaceholder - 1;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr uint32_t kNameAttempts = 16;
constexpr uint32_t kDefaultCommandTimeoutMs = 600000;
constexpr uint32_t kRunBytes = 256;
constexpr char kFormFeed = '\f';

// One open document.
struct PrintInfo {
  SVC_HANDLE file;
  uint32_t line;      // of the last placement
  uint32_t column;    // just after the last placement
  uint64_t position;  // of the next write
  char path[SVC_PATH_BYTES];
};

// The print command split into its arguments. A command of 2047 bytes has at most 1024 words;
// the print file may add one, and the list ends with a null.
struct CommandLine {
  char words[PRINT_COMMAND_BYTES];
  char placed[uint32_t{PRINT_COMMAND_BYTES} + uint32_t{SVC_PATH_BYTES}];
  const char* arguments[PRINT_COMMAND_BYTES / 2 + 2];
};

uint32_t OsError(int error) {
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

uint8_t* Slot(SVC_STREAM* s) {
  return s->printer.printing + PRINT_INFO_OFFSET;
}

// The open document of the stream; null when none is.
PrintInfo* Info(SVC_STREAM* s) {
  SVC_VARIANT slot{};
  std::memcpy(&slot, Slot(s), sizeof slot);
  if (slot.type != SVC_VT_POINTER) return nullptr;
  return static_cast<PrintInfo*>(slot.value.pointer);
}

void SetInfo(SVC_STREAM* s, PrintInfo* info) {
  SVC_VARIANT slot{};
  if (info != nullptr) {
    slot.type = SVC_VT_POINTER;
    slot.value.pointer = info;
  }
  std::memcpy(Slot(s), &slot, sizeof slot);
}

uint32_t Write(PrintInfo* info, const void* data, uint32_t count) {
  if (count == 0) return SVC_OK;
  SVC_QWORD at = qword::Make(info->position);
  uint32_t status = SvcWriteFile64(info->file, &at, count, data);
  if (status == SVC_OK) info->position += count;
  return status;
}

// `count` copies of one byte.
uint32_t WriteRun(PrintInfo* info, char byte, uint32_t count) {
  char run[kRunBytes];
  std::memset(run, byte, sizeof run);
  while (count > 0) {
    uint32_t chunk = std::min(count, kRunBytes);
    uint32_t status = Write(info, run, chunk);
    if (status != SVC_OK) return status;
    count -= chunk;
  }
  return SVC_OK;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The word with its first "%log" replaced by the path.
void PlacePath(const char* word, const char* mark, const char* path, char* placed) {
  size_t before = static_cast<size_t>(mark - word);
  size_t pathLength = std::strlen(path);
  std::memcpy(placed, word, before);
  std::memcpy(placed + before, path, pathLength);
  std::strcpy(placed + before + pathLength, mark + kPlaceholderLength);
}

// 36 for a command that is not terminated within its field or has no word.
uint32_t SplitCommand(const uint8_t* command, const char* path, CommandLine* line) {
  const void* end = std::memchr(command, 0, PRINT_COMMAND_BYTES);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  std::memcpy(line->words, command,
              static_cast<size_t>(static_cast<const uint8_t*>(end) - command) + 1);
  size_t count = 0;
  bool placed = false;
  char* p = line->words;
  while (*p != '\0') {
    if (IsBlank(*p)) {
      *p++ = '\0';
      continue;
    }
    char* word = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
    const char* mark = placed ? nullptr : std::strstr(word, kPlaceholder);
    if (mark != nullptr) {
      PlacePath(word, mark, path, line->placed);
      line->arguments[count++] = line->placed;
      placed = true;
    } else {
      line->arguments[count++] = word;
    }
  }
  if (count == 0) return SVC_BAD_ARGUMENT;
  if (!placed) line->arguments[count++] = path;
  line->arguments[count] = nullptr;
  return SVC_OK;
}

// The command is given the path as the system sees it, beneath any root prefix.
uint32_t RunPrintCommand(SVC_STREAM* s, const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(CommandLine), 0, kCommandTag, &block);
  if (status != SVC_OK) return status;
  auto* line = new (block) CommandLine{};
  status = SplitCommand(s->printer.printing + PRINT_COMMAND_OFFSET, rooted.c_str(), line);
  uint32_t child = 0;
  // The program is the configured print command's first word, so it may be found along PATH.
  if (status == SVC_OK) status = OsdStartProcessEx(line->arguments, PRV_SPAWN_SEARCH_PATH, &child);
  if (status == SVC_OK) {
    const auto timeout = static_cast<uint32_t>(
        PrvProbeAt(kPrvPrintCommandTimeoutPoint, 0, 0, kDefaultCommandTimeoutMs));
    status = LclWaitForProcess(child, timeout, nullptr, nullptr, nullptr);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

// Opens the folder after making sure that only this user can reach into it.
uint32_t OpenPrivateFolder(const char* folder, int* descriptor) {
  osux::RootedPath rooted(folder);
  if (rooted.error() != 0) return OsError(rooted.error());
  if (osux::sys::mkdir(rooted.c_str(), kFolderMode) == -1 && errno != EEXIST) return OsError(errno);
  int opened = osux::RetryOnInterrupt([&] {
    return osux::sys::open(rooted.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (opened == -1) {
    return errno == ELOOP || errno == ENOTDIR ? SVC_ACCESS_DENIED : OsError(errno);
  }
  struct stat record {};
  uint32_t status = SVC_OK;
  if (osux::sys::fstat(opened, &record) == -1) {
    status = OsError(errno);
  } else if (record.st_uid != geteuid()) {
    status = SVC_ACCESS_DENIED;
  } else if ((record.st_mode & 077) != 0 && osux::sys::fchmod(opened, kFolderMode) == -1) {
    status = OsError(errno);
  }
  if (status != SVC_OK) {
    osux::sys::close(opened);
    return status;
  }
  *descriptor = opened;
  return SVC_OK;
}

uint32_t CreateUniqueEntry(int folder, const char* prefix, const char* suffix, char* name,
                           size_t size) {
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    uint32_t random = 0;
    uint32_t status = OsdFillRandom(&random, sizeof random);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(Txtsnprintf(name, static_cast<uint32_t>(size), "%s%8.8lx%s", prefix,
                                  static_cast<unsigned long>(random), suffix));
    int created = osux::RetryOnInterrupt([&] {
      return osux::sys::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               kFileMode);
    });
    if (created != -1) {
      osux::sys::close(created);
      return SVC_OK;
    }
    if (errno != EEXIST) return OsError(errno);
  }
  return OsError(EEXIST);
}

}  // namespace

uint32_t OsdCreatePrivateFile(const char* folder, const char* prefix, const char* suffix,
                              uint32_t size, char* path) {
  size_t folderLength = std::strlen(folder);
  // The folder, a separator, the name with its eight digits, the terminator.
  size_t nameSize = std::strlen(prefix) + 8 + std::strlen(suffix) + 1;
  if (folderLength + 1 + nameSize > size) return SVC_BUFFER_TOO_SMALL;
  int opened = -1;
  uint32_t status = OpenPrivateFolder(folder, &opened);
  if (status != SVC_OK) return status;
  std::memcpy(path, folder, folderLength);
  path[folderLength] = '/';
  status = CreateUniqueEntry(opened, prefix, suffix, path + folderLength + 1, nameSize);
  osux::sys::close(opened);
  return status;
}

uint32_t OsdPrinterBeginDocument(SVC_STREAM* s) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(PrintInfo), 0, kInfoTag, &block);
  if (status != SVC_OK) return status;
  auto* info = new (block) PrintInfo{};
  if (s->printer.printer == 0) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return SVC_NO_PRINTER;
  }
  status = PrvCreatePrintFile(kPrintFilePrefix, "", SVC_OPEN_NO_DATA_ACCESS, sizeof info->path,
                              info->path, &info->file);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  SetInfo(s, info);
  return SVC_OK;
}

uint32_t OsdPrinterPrintString(SVC_STREAM* s, uint32_t kind, uint32_t line, uint32_t column,
                               const char* text) {
  PrintInfo* info = Info(s);
  if (info == nullptr || text == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t width = s->printer.charsPerLine;
  uint32_t start = info->column;
  uint32_t blanks = column - info->column;
  if (line > info->line) {
    uint32_t status = WriteRun(info, '\n', line - info->line);
    if (status != SVC_OK) return status;
    info->line = line;
    info->column = 0;
    start = 0;
    blanks = column;
  }
  blanks = std::min(blanks, width);
  info->line = line;
  if (kind == PRINT_TEXT_RULE) {
    uint32_t status = WriteRun(info, '-', width);
    if (status == SVC_OK) status = Write(info, "\n", 1);
    if (status == SVC_OK) info->column = 0;
    return status;
  }
  const uint32_t display = Utf8dsplen(text);
  if (kind == PRINT_TEXT_WIDE && text[0] != '\0') blanks += display / 2;
  uint32_t status = WriteRun(info, ' ', blanks);
  if (status == SVC_OK) status = Write(info, text, Utf8bytes(text));
  if (status == SVC_OK) info->column = start + blanks + display;
  return status;
}

uint32_t OsdPrinterEndPage(SVC_STREAM* s) {
  PrintInfo* info = Info(s);
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  info->line = 0;
  info->column = 0;
  return Write(info, &kFormFeed, 1);
}

uint32_t OsdPrinterBeginPage(SVC_STREAM*) {
  return SVC_OK;
}

uint32_t OsdPrinterEndDocument(SVC_STREAM* s) {
  PrintInfo* info = Info(s);
  if (info == nullptr) return SVC_OK;
  uint32_t status = SvcCloseFile(info->file);
  if (status == SVC_OK) status = RunPrintCommand(s, info->path);
  uint32_t deleted = OsdDeleteFile(info->path);
  SetInfo(s, nullptr);
  SUP_IGNORE_STATUS(SvcReleaseMemory(info));
  return status != SVC_OK ? status : deleted;
}

uint32_t OsdInitializePrinter(SVC_STREAM*) {
  return SVC_OK;
}

uint32_t OsdDeinitializePrinter(SVC_STREAM*) {
  return SVC_OK;
}

uint32_t OsdGetPrinterInfo(SVC_PRINTER_SETUP*) {
  return SVC_OK;
}

uint32_t OsdGetPrinterName(SVC_PRINTER_SETUP*, uint32_t, char*) {
  return SVC_OK;
}

uint32_t OsdGetPrinterFontInfo(SVC_PRINTER_SETUP*) {
  return SVC_OK;
}

uint32_t OsdGetPrinterFontName(SVC_PRINTER_SETUP*, uint32_t, char*, uint32_t*) {
  return SVC_OK;
}
