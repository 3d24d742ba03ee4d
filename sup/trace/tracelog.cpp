// The log manager: trace lines with their date header, the log file of the process with its
// instance number and generations, and the reading of the log back.
//
// Lock order: the log lock is taken before any lock of the event manager and of a trace
// receiver, and before the handle, memory and file locks; the handlers of the trace events and
// the receivers run under it and write no trace lines of their own (a line they write is
// dropped, so it cannot overwrite the one being written). Moving the log to another file system
// copies the bulk of it without the lock.
//
// A process owns its log instance by holding the exclusive lock of that instance's log file
// from the choice of the number to the stop. The file is never renamed while it is held: a
// rotation copies it to the first older generation and empties it in place, so no other
// process starting meanwhile can find the number free.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "datetime_int.h"
#include "global_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/copy.h"
#include "sup/datetime.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "trace_int.h"
#include "tracecalls_int.h"

namespace {

constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kLineBytes = 32768;
// Lines written without the shared buffer: before the log manager runs, and the lines of
// disabled classes that only a receiver sees.
constexpr uint32_t kStackLineBytes = 2048;
constexpr uint32_t kHeaderBytes = 128;
constexpr uint32_t kLeafBytes = 320;  // the trace-file base has up to 255 bytes
constexpr uint32_t kInstanceCount = 64;
constexpr uint32_t kGenerationCount = 10;
constexpr uint32_t kOldNamingInstances = 10;
constexpr uint32_t kReadChunkBytes = 1024;
constexpr uint32_t kReadLineBytes = 1024;
constexpr uint32_t kCopyChunkBytes = 65536;

constexpr char kInstallerFileBase[] = "setuplog";
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
constexpr char kLineEnd = '\n';
constexpr char kTooLargeNotice[] =
    "The message file is too large. Please save the file to disk and view it in an editor";

struct LogState {
  SVC_SEMAPHORE lock;
  std::atomic<uint32_t> running;  // the lock is valid
  std::atomic<uint32_t> startFlags;
  std::atomic<uint32_t> reopenPending;
  std::atomic<PRV_TRACE_SINK> sink;
  std::atomic<void*> sinkContext;
  // Guarded by the lock while the manager runs; before, by the start-up's single thread.
  uint32_t open;
  int32_t descriptor;
  uint32_t locked;
  uint64_t position;
  uint32_t instance;
  uint32_t writeError;  // first failed write since the last flush or rotation
  uint32_t composing;
  uint32_t opened;             // raised by every opening, so a copy without the lock sees one
  uint32_t claimedNew;         // the held file was created by the choice of the instance
  char directory[kPathBytes];  // empty: the program directory
  char path[kPathBytes];       // the open log file, or the one being opened
  char line[kLineBytes];
  // Names that an opening builds, kept here rather than on the writing thread's stack.
  char workDirectory[kPathBytes];
  char workOlder[kPathBytes];
  char workNewer[kPathBytes];
  char workPath[kPathBytes];
  // The last date header of a written line: the header changes once a second, so the lines of
  // one second share it.
  uint32_t headerValid;
  uint32_t headerTime;
  uint32_t headerLength;
  char headerPattern[kPatternSlotBytes];
  char header[kHeaderBytes];
};

LogState g_log;

// Whether this thread holds the log lock, and whether it took it with MsgLock.
thread_local bool t_holdsLogLock;
thread_local bool t_heldByMsgLock;

uint32_t StartFlags() {
  return g_log.startFlags.load(std::memory_order_relaxed);
}

bool IsDrMode() {
  return (StartFlags() & LOG_FLAG_DR_MODE) != 0;
}

// The log lock is taken here and dropped in ReleaseLock on the caller's flag, a pairing the
// analysis cannot follow.
bool TakeLock() SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (t_holdsLogLock || g_log.running.load(std::memory_order_acquire) == 0) return false;
  if (OsdWaitSemaphore(&g_log.lock) != SVC_OK) return false;
  t_holdsLogLock = true;
  return true;
}

void ReleaseLock(bool taken) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (!taken) return;
  // Cleared after the unlock: a failed unlock's trace line must not wait for this lock.
  PrvUnlockOrDie(&g_log.lock);
  t_holdsLogLock = false;
}

// ---- Names ----

uint32_t LogDirectory(char (&directory)[kPathBytes]) {
  if (g_log.directory[0] != '\0') {
    Utf8ncpy(directory, g_log.directory, kPathBytes);
    return SVC_OK;
  }
  return OsdGetProgramDirectory(kPathBytes, directory);
}

// A path that does not fit is refused rather than cut, so that no other file is written.
uint32_t JoinPath(const char* directory, const char* leaf, char (&path)[kPathBytes]) {
  size_t length = std::strlen(directory);
  const char* separator = length != 0 && directory[length - 1] == '/' ? "" : "/";
  int written = std::snprintf(path, kPathBytes, "%s%s%s", directory, separator, leaf);
  if (written < 0 || static_cast<uint32_t>(written) >= kPathBytes) return SVC_BUFFER_TOO_SMALL;
  return SVC_OK;
}

const char* FileBase() {
  if ((StartFlags() & LOG_FLAG_INSTALLER) != 0) return kInstallerFileBase;
  return PrvGetOEMData()->tracefile;
}

// base, "-N" for instance N other than 0, "_G" for generation G other than 0, ".txt".
uint32_t LogLeafName(uint32_t instance, uint32_t generation, char (&leaf)[kLeafBytes]) {
  char instancePart[16] = "";
  char generationPart[16] = "";
  if (instance != 0) std::snprintf(instancePart, sizeof instancePart, "-%u", instance);
  if (generation != 0) std::snprintf(generationPart, sizeof generationPart, "_%u", generation);
  int written =
      std::snprintf(leaf, sizeof leaf, "%s%s%s.txt", FileBase(), instancePart, generationPart);
  if (written < 0 || static_cast<uint32_t>(written) >= sizeof leaf) return SVC_BUFFER_TOO_SMALL;
  return SVC_OK;
}

uint32_t LogFileName(const char* directory, uint32_t instance, uint32_t generation,
                     char (&path)[kPathBytes]) {
  char leaf[kLeafBytes];
  uint32_t status = LogLeafName(instance, generation, leaf);
  if (status != SVC_OK) return status;
  return JoinPath(directory, leaf, path);
}

bool Exists(const char* path) {
  uint32_t attributes = 0;
  return OsdGetEntryAttributes(path, &attributes) == SVC_OK;
}

// ---- The log file (all under the lock) ----

uint32_t CloseLogFile() {
  if (g_log.open == 0) return SVC_OK;
  g_log.open = 0;
  return OsdCloseFile(g_log.descriptor, g_log.locked);
}

// Bytes [from, to) of one file to the same offsets of another.
uint32_t CopyRange(int32_t source, int32_t target, uint64_t from, uint64_t to) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kCopyChunkBytes]);
  if (!chunk) return SVC_NO_MEMORY;
  for (uint64_t offset = from; offset < to;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunkBytes, to - offset));
    uint32_t done = 0;
    uint32_t status = OsdReadLogFile(source, offset, chunk.get(), want, &done);
    if (status != SVC_OK) return status;
    if (done == 0) return SVC_SHORT_READ;
    status = OsdWriteLogFile(target, offset, chunk.get(), done);
    if (status != SVC_OK) return status;
    offset += done;
  }
  return SVC_OK;
}

// The open log's bytes become a file of their own at `path`, replacing what was there.
uint32_t CopyLogTo(const char* path) {
  int32_t copy = 0;
  uint32_t locked = 0;
  uint32_t status =
      OsdOpenFile(path, SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE, &copy, &locked);
  if (status != SVC_OK) return status;
  status = CopyRange(g_log.descriptor, copy, 0, g_log.position);
  uint32_t closed = OsdCloseFile(copy, locked);
  return status != SVC_OK ? status : closed;
}

// Generation 9 goes, 8 becomes 9 and so on down to 1, and the held log is copied to 1. The
// first failure stops the shift, so that no generation is renamed over one that could not
// move.
uint32_t ShiftGenerations(const char* directory) {
  char(&older)[kPathBytes] = g_log.workOlder;
  char(&newer)[kPathBytes] = g_log.workNewer;
  uint32_t status = LogFileName(directory, g_log.instance, kGenerationCount - 1, older);
  if (status != SVC_OK) return status;
  if (Exists(older)) {
    status = OsdDeleteFile(older);
    if (status != SVC_OK) return status;
  }
  for (uint32_t generation = kGenerationCount - 1; generation-- > 1;) {
    status = LogFileName(directory, g_log.instance, generation, newer);
    if (status != SVC_OK) return status;
    if (Exists(newer)) {
      status = OsdRenameEntry(newer, older);
      if (status != SVC_OK) return status;
    }
    std::memcpy(older, newer, sizeof older);
  }
  return CopyLogTo(older);
}

void CreateMissingDirectories(const char* directory) {
  char(&partial)[kPathBytes] = g_log.workOlder;
  Utf8ncpy(partial, directory, sizeof partial);
  size_t length = std::strlen(partial);
  for (size_t index = 1; index <= length; ++index) {
    if (partial[index] != '/' && partial[index] != '\0') continue;
    char kept = partial[index];
    partial[index] = '\0';
    if (!Exists(partial)) SUP_IGNORE_STATUS(OsdCreateDirectory(partial));
    partial[index] = kept;
  }
}

// Takes the open file's length as the write position; an empty file gets the byte-order mark.
uint32_t PositionAtEnd(int32_t descriptor) {
  SVC_QWORD length{};
  uint32_t status = OsdGetFileLength(descriptor, &length);
  if (status != SVC_OK) return status;
  g_log.position = (static_cast<uint64_t>(length.high) << 32) | length.low;
  if (g_log.position != 0) return SVC_OK;
  status = OsdWriteLogFile(descriptor, 0, kByteOrderMark, sizeof kByteOrderMark);
  if (status == SVC_OK) g_log.position = sizeof kByteOrderMark;
  return status;
}

uint32_t LockedOpen(const char* path, uint32_t flags, int32_t* descriptor, uint32_t* locked) {
  return OsdOpenFile(path, SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_LOCK | flags, descriptor,
                     locked);
}

// Makes the opened file the log: emptied when asked (only ever under our own lock), the write
// position at its end. Closes it on failure.
uint32_t Adopt(int32_t descriptor, uint32_t locked, bool empty) {
  uint32_t status = SVC_OK;
  if (empty) {
    SVC_QWORD none{};
    status = OsdSetEndOfFile(descriptor, &none);
  }
  if (status == SVC_OK) status = PositionAtEnd(descriptor);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdCloseFile(descriptor, locked));
    return status;
  }
  g_log.descriptor = descriptor;
  g_log.locked = locked;
  g_log.open = 1;
  return SVC_OK;
}

// Opens the log of the directory and instance, or takes over the held file when it is that
// one, so that the instance's lock is never let go in between. With `rotate` a log that holds
// lines moves to the first older generation and the file starts afresh; when the generations
// cannot be shifted the current log is kept and written on, and the shift's failure is the
// result.
uint32_t OpenLog(bool rotate) {
  g_log.reopenPending.store(0);
  ++g_log.opened;
  char(&directory)[kPathBytes] = g_log.workDirectory;
  char(&path)[kPathBytes] = g_log.workPath;
  uint32_t status = LogDirectory(directory);
  if (status == SVC_OK) status = LogFileName(directory, g_log.instance, 0, path);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(CloseLogFile());
    return status;
  }
  int32_t descriptor = g_log.descriptor;
  uint32_t locked = g_log.locked;
  uint32_t closed = SVC_OK;
  bool existed = true;
  if (g_log.open != 0 && std::strcmp(g_log.path, path) == 0) {
    g_log.open = 0;
    existed = g_log.claimedNew == 0;
  } else {
    closed = CloseLogFile();
    Utf8ncpy(g_log.path, path, sizeof g_log.path);
    if (SvcGetGlobalDataEx()->noCreateDirectories.load() == 0) CreateMissingDirectories(directory);
    existed = Exists(path);
    status = LockedOpen(path, SVC_OPEN_CREATE, &descriptor, &locked);
    if (status != SVC_OK) return status;
  }
  g_log.claimedNew = 0;
  SVC_QWORD length{};
  status = OsdGetFileLength(descriptor, &length);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdCloseFile(descriptor, locked));
    return status;
  }
  g_log.position = (static_cast<uint64_t>(length.high) << 32) | length.low;
  g_log.descriptor = descriptor;
  bool installer = (StartFlags() & LOG_FLAG_INSTALLER) != 0;
  bool shift = rotate && !installer && existed;
  uint32_t shifted = shift ? ShiftGenerations(directory) : SVC_OK;
  status = Adopt(descriptor, locked, installer || (shift && shifted == SVC_OK));
  if (status != SVC_OK) return status;
  return shifted != SVC_OK ? shifted : closed;
}

// Closes and opens the same file again without creating it. The name is opened before the
// held file is let go, so that the instance's lock is never free for another process starting
// meanwhile: when its lock cannot be had, the name still leads to the file this process holds
// (or to one another process holds), and the held file is kept.
uint32_t ReopenLog() {
  if (g_log.open == 0) return SVC_NO_MORE;
  int32_t descriptor = 0;
  uint32_t locked = 0;
  // A lock refused (99) keeps the held file, whichever OS layer's open refused it.
  uint32_t status = LockedOpen(g_log.path, 0, &descriptor, &locked);
  if (status == SVC_ACCESS_DENIED) return SVC_OK;
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(CloseLogFile());
    return status;
  }
  uint32_t closed = CloseLogFile();
  status = Adopt(descriptor, locked, false);
  return status != SVC_OK ? status : closed;
}

void NoteWriteError(uint32_t status) {
  if (status != SVC_OK && g_log.writeError == SVC_OK) g_log.writeError = status;
}

// The failed write since the last report wins over the operation's own result.
uint32_t TakeWriteError(uint32_t status) {
  uint32_t kept = g_log.writeError;
  g_log.writeError = SVC_OK;
  return kept != SVC_OK ? kept : status;
}

// A failed write leaves the position, so the next line replaces what was torn.
void Output(const char* line, uint32_t length) {
  if (g_log.open == 0) return;
  uint32_t status = OsdWriteLogFile(g_log.descriptor, g_log.position, line, length);
  if (status != SVC_OK) {
    NoteWriteError(status);
    return;
  }
  g_log.position += length;
  if (IsDrMode()) NoteWriteError(ReopenLog());
}

// After the move the held file is the first instance's log in the directory; logging goes on
// there without a rotation (another instance continues under its own name).
uint32_t ContinueIn(const char* directory) {
  Utf8ncpy(g_log.directory, directory, sizeof g_log.directory);
  return OpenLog(false);
}

// Within one file system the log is renamed, under the lock, and keeps being written.
bool RenameLocked(const char* target) {
  if (OsdRenameEntry(g_log.path, target) != SVC_OK) return false;
  Utf8ncpy(g_log.path, target, sizeof g_log.path);
  return true;
}

// Across file systems the lines written so far are copied without the lock, and only those
// written meanwhile are copied under it before logging moves to the copy. Called and returns
// with the lock held; *held is false when the lock could not be taken back. A caller that
// held the lock already (a locked block) keeps it, and the copy is made under it.
uint32_t CopyAcross(const char* target, bool mayDrop, bool* held) SUP_NO_THREAD_SAFETY_ANALYSIS {
  int32_t source = 0;
  uint32_t sourceLocked = 0;
  uint32_t status = OsdOpenFile(g_log.path, SVC_OPEN_READ, &source, &sourceLocked);
  if (status != SVC_OK) return status;
  int32_t copy = 0;
  uint32_t copyLocked = 0;
  status = LockedOpen(target, SVC_OPEN_CREATE, &copy, &copyLocked);
  SVC_QWORD none{};
  if (status == SVC_OK) status = OsdSetEndOfFile(copy, &none);
  uint64_t snapshot = g_log.position;
  uint32_t opened = g_log.opened;
  if (status == SVC_OK && mayDrop) {
    ReleaseLock(true);
    status = CopyRange(source, copy, 0, snapshot);
    *held = TakeLock();
  } else if (status == SVC_OK) {
    status = CopyRange(source, copy, 0, snapshot);
  }
  if (status == SVC_OK && !*held) status = SVC_NOT_HANDLED;
  // A log opened again meanwhile (rotated, or moved to another directory) is copied whole,
  // under the lock; one closed meanwhile is not moved.
  if (status == SVC_OK && g_log.open == 0) status = SVC_NO_MORE;
  if (status == SVC_OK && g_log.opened != opened) {
    status = OsdSetEndOfFile(copy, &none);
    if (status == SVC_OK) status = CopyRange(g_log.descriptor, copy, 0, g_log.position);
  } else if (status == SVC_OK) {
    status = CopyRange(source, copy, snapshot, g_log.position);
  }
  SUP_IGNORE_STATUS(OsdCloseFile(source, sourceLocked));
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdCloseFile(copy, copyLocked));
    return status;
  }
  SUP_IGNORE_STATUS(CloseLogFile());
  g_log.descriptor = copy;
  g_log.locked = copyLocked;
  g_log.open = 1;
  Utf8ncpy(g_log.path, target, sizeof g_log.path);
  return SVC_OK;
}

uint32_t MoveLogLocked(const char* directory, bool mayDrop, bool* moved, bool* held) {
  if (g_log.open == 0) return SVC_NO_MORE;
  char leaf[kLeafBytes];
  uint32_t status = LogLeafName(0, 0, leaf);
  if (status != SVC_OK) return status;
  char(&target)[kPathBytes] = g_log.workNewer;
  status = JoinPath(directory, leaf, target);
  if (status != SVC_OK) return status;
  if (SvcGetGlobalDataEx()->noCreateDirectories.load() == 0) CreateMissingDirectories(directory);
  if (!RenameLocked(target)) {
    status = CopyAcross(target, mayDrop, held);
    if (status != SVC_OK) return status;
  }
  *moved = true;
  return ContinueIn(directory);
}

// ---- Instance number and old names (start-up) ----

// The first number whose log nobody holds is ours: its file is opened with the lock taken
// and kept, so that two processes starting at once cannot both choose it. With every number
// taken the log stays closed on number 0.
void ChooseInstance() {
  if (IsDrMode()) {
    g_log.instance = 0;
    return;
  }
  char(&directory)[kPathBytes] = g_log.workDirectory;
  if (LogDirectory(directory) != SVC_OK) return;
  if (SvcGetGlobalDataEx()->noCreateDirectories.load() == 0) CreateMissingDirectories(directory);
  uint32_t instance = g_log.instance;
  if (instance == 0 && (StartFlags() & LOG_FLAG_FORCED_SECONDARY) != 0) instance = 1;
  for (; instance < kInstanceCount; ++instance) {
    char(&path)[kPathBytes] = g_log.workPath;
    if (LogFileName(directory, instance, 0, path) != SVC_OK) break;
    int32_t descriptor = 0;
    uint32_t locked = 0;
    bool existed = Exists(path);
    if (LockedOpen(path, SVC_OPEN_CREATE, &descriptor, &locked) != SVC_OK) continue;
    g_log.claimedNew = existed ? 0 : 1;
    g_log.instance = instance;
    g_log.descriptor = descriptor;
    g_log.locked = locked;
    g_log.open = 1;
    Utf8ncpy(g_log.path, path, sizeof g_log.path);
    return;
  }
  g_log.instance = 0;
}

// Logs of the older naming: base, "-N" for N other than 0, then "." and a digit.
void DeleteOldNaming() {
  char directory[kPathBytes];
  if (LogDirectory(directory) != SVC_OK) return;
  for (uint32_t instance = 0; instance < kOldNamingInstances; ++instance) {
    for (uint32_t digit = 1; digit <= 9; ++digit) {
      char leaf[kLeafBytes];
      if (instance == 0) {
        std::snprintf(leaf, sizeof leaf, "%s.%u", FileBase(), digit);
      } else {
        std::snprintf(leaf, sizeof leaf, "%s-%u.%u", FileBase(), instance, digit);
      }
      char path[kPathBytes];
      if (JoinPath(directory, leaf, path) != SVC_OK || OsdDeleteFile(path) != SVC_OK) break;
    }
  }
}

// ---- Lines ----

// The date and time of now into the buffer; returns its length.
uint32_t FreshHeader(char* buffer) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&now));
  SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATETIME_FIXED, kHeaderBytes - 1, buffer));
  return static_cast<uint32_t>(std::strlen(buffer));
}

// Under the log lock: the same, formatted again only when the second or the pattern changed.
uint32_t CachedHeader(char* buffer) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&now));
  char pattern[kPatternSlotBytes];
  PrvGetDateTimePattern(DATETIME_FIXED, pattern);
  if (g_log.headerValid == 0 || g_log.headerTime != now ||
      std::strcmp(g_log.headerPattern, pattern) != 0) {
    SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATETIME_FIXED, kHeaderBytes - 1, g_log.header));
    g_log.headerLength = static_cast<uint32_t>(std::strlen(g_log.header));
    std::memcpy(g_log.headerPattern, pattern, sizeof pattern);
    g_log.headerTime = now;
    g_log.headerValid = 1;
  }
  std::memcpy(buffer, g_log.header, g_log.headerLength + 1);
  return g_log.headerLength;
}

// The header (date and time and one blank, or as many blanks for a continuation line) and the
// formatted text behind it, cut to leave room for the line end. Returns the line's length.
uint32_t Compose(char* buffer, uint32_t size, uint32_t traceClass, const char* format, va_list args,
                 uint32_t* headerLength, bool locked) {
  uint32_t header = locked ? CachedHeader(buffer) : FreshHeader(buffer);
  buffer[header++] = ' ';
  if ((traceClass & TRACE_CONTINUATION) != 0) std::memset(buffer, ' ', header);
  Txtvsnprintf(buffer + header, size - header - 1, format, args);
  *headerLength = header;
  return header + static_cast<uint32_t>(std::strlen(buffer + header));
}

void RaiseTraceLine(uint32_t traceClass, char* line) {
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = traceClass;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.pointer = line;
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_TRACE_LINE, arguments));
}

void Deliver(uint32_t traceClass, const char* text) {
  PRV_TRACE_SINK sink = g_log.sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink(traceClass, text, g_log.sinkContext.load(std::memory_order_acquire));
}

// Under the log lock, through the shared line buffer.
void WriteLocked(uint32_t traceClass, const char* format, va_list args) {
  if (g_log.composing != 0) return;
  g_log.composing = 1;
  // A log that cannot be opened stays closed until the next pending reopen.
  if (g_log.reopenPending.load() != 0) SUP_IGNORE_STATUS(OpenLog(true));
  uint32_t header = 0;
  uint32_t length = Compose(g_log.line, kLineBytes, traceClass, format, args, &header, true);
  RaiseTraceLine(traceClass, g_log.line);
  Deliver(traceClass, g_log.line + header);
  g_log.line[length] = kLineEnd;
  g_log.line[length + 1] = '\0';
  Output(g_log.line, length + 1);
  g_log.composing = 0;
}

// Without a running log manager there is no log file: the line goes to the event only.
void WriteUnlogged(uint32_t traceClass, const char* format, va_list args) {
  char line[kStackLineBytes];
  uint32_t header = 0;
  Compose(line, sizeof line, traceClass, format, args, &header, false);
  RaiseTraceLine(traceClass, line);
  Deliver(traceClass, line + header);
}

// A disabled class costs the mask test and nothing else.
bool IsIgnored(TRACE_MESSAGE traceClass) {
  return !PrvIsTraceClassEnabled(traceClass) &&
         g_log.sink.load(std::memory_order_relaxed) == nullptr;
}

uint32_t IsEnabled(TRACE_MESSAGE traceClass) {
  return PrvIsTraceClassEnabled(traceClass) ? 1 : 0;
}

void DeliverDisabled(uint32_t traceClass, const char* format, va_list args) {
  char text[kStackLineBytes];
  Txtvsnprintf(text, sizeof text, format, args);
  Deliver(traceClass, text);
}

// ---- Reading back ----

struct LogWalk {
  SVC_ENUM_LOG_ROUTINE routine;
  void* user;
  uint32_t maximum;
  uint32_t headerWidth;
  uint32_t delivered;
  bool done;
  uint32_t result;
};

uint32_t CurrentHeaderWidth() {
  char header[kHeaderBytes];
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&now));
  SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATETIME_FIXED, sizeof header, header));
  return static_cast<uint32_t>(std::strlen(header)) + 1;
}

void DeliverReadLine(LogWalk& walk, char* line, uint32_t length) {
  if (length < walk.headerWidth) return;
  line[length] = '\0';
  char header[kHeaderBytes];
  std::memcpy(header, line, walk.headerWidth - 1);
  header[walk.headerWidth - 1] = '\0';
  SvcTrim(header);
  uint32_t status = walk.routine(header, line + walk.headerWidth, walk.user);
  if (status != SVC_OK) {
    walk.done = true;
    walk.result = status;
    return;
  }
  if (++walk.delivered <= walk.maximum || IsDrMode()) return;
  SUP_IGNORE_STATUS(walk.routine(nullptr, kTooLargeNotice, walk.user));
  walk.done = true;
}

bool EndsWithByteOrderMark(const char* line, uint32_t length) {
  return length >= sizeof kByteOrderMark && std::memcmp(line + length - sizeof kByteOrderMark,
                                                        kByteOrderMark, sizeof kByteOrderMark) == 0;
}

uint32_t WalkFile(int32_t descriptor, LogWalk& walk) {
  char chunk[kReadChunkBytes];
  char line[kReadLineBytes];
  uint32_t length = 0;
  for (uint64_t offset = 0; !walk.done;) {
    uint32_t done = 0;
    uint32_t status = OsdReadLogFile(descriptor, offset, chunk, sizeof chunk, &done);
    if (status != SVC_OK) return status;
    if (done == 0) break;
    offset += done;
    for (uint32_t index = 0; index < done && !walk.done; ++index) {
      if (chunk[index] == kLineEnd) {
        DeliverReadLine(walk, line, length);
        length = 0;
        continue;
      }
      // Longer lines lose their further bytes; the byte-order mark is skipped wherever it is.
      if (length == kReadLineBytes - 1) continue;
      line[length++] = chunk[index];
      if (EndsWithByteOrderMark(line, length)) length -= sizeof kByteOrderMark;
    }
  }
  return walk.result;
}

uint32_t EnumLocked(LogWalk& walk) {
  char directory[kPathBytes];
  uint32_t status = LogDirectory(directory);
  if (status != SVC_OK) return status;
  char path[kPathBytes];
  status = LogFileName(directory, 0, 0, path);
  if (status != SVC_OK) return status;
  int32_t descriptor = 0;
  uint32_t locked = 0;
  status = OsdOpenFile(path, SVC_OPEN_READ, &descriptor, &locked);
  if (status != SVC_OK) return status;
  status = WalkFile(descriptor, walk);
  SUP_IGNORE_STATUS(OsdCloseFile(descriptor, locked));
  return status;
}

}  // namespace

// ---- Internal interface ----

bool PrvTakeLogLock(void) {
  return TakeLock();
}

void PrvReleaseLogLock(bool taken) {
  ReleaseLock(taken);
}

void PrvSetTraceSink(PRV_TRACE_SINK sink, void* context) {
  g_log.sinkContext.store(context, std::memory_order_release);
  g_log.sink.store(sink, std::memory_order_release);
}

void PrvSetLogStartFlags(uint32_t flags) {
  g_log.startFlags.store(flags);
}

uint32_t PrvGetLogStartFlags(void) {
  return StartFlags();
}

void PrvSetLogDirectory(const char* directory) {
  if (directory == nullptr) directory = "";
  bool taken = TakeLock();
  if (std::strcmp(g_log.directory, directory) != 0) {
    Utf8ncpy(g_log.directory, directory, sizeof g_log.directory);
    g_log.reopenPending.store(1);
  }
  ReleaseLock(taken);
}

uint32_t PrvInitLogManager(void) {
  g_traceMask[TRACE_SIGNON_MAIN].store(1);
  g_traceMask[TRACE_CRITICAL].store(1);
  if ((StartFlags() & LOG_FLAG_EMBEDDED) != 0) return SVC_OK;
  g_log.writeError = SVC_OK;
  g_log.composing = 0;
  g_log.headerValid = 0;
  ChooseInstance();
  // A log that cannot be opened stays closed until the next pending reopen.
  SUP_IGNORE_STATUS(OpenLog(true));
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_log.lock);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(CloseLogFile());
    return status;
  }
  DeleteOldNaming();
  g_log.running.store(1, std::memory_order_release);
  return SVC_OK;
}

// Called once no other thread writes trace lines.
uint32_t PrvDeinitLogManager(void) {
  if (g_log.running.load() == 0) return SVC_OK;
  g_log.running.store(0, std::memory_order_release);
  SUP_IGNORE_STATUS(CloseLogFile());
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_log.lock));
  g_log.instance = 0;
  return SVC_OK;
}

// ---- Exports ----

uint32_t MsgV(TRACE_MESSAGE traceClass, const char* format, va_list args) {
  if (!PrvIsTraceClassEnabled(traceClass)) {
    if (g_log.sink.load(std::memory_order_relaxed) != nullptr) {
      DeliverDisabled(traceClass, format, args);
    }
    return SVC_OK;
  }
  uint32_t context = 0;
  SUP_IGNORE_STATUS(SvcSetContext(&context));
  bool taken = TakeLock();
  if (t_holdsLogLock) {
    WriteLocked(traceClass, format, args);
  } else {
    WriteUnlogged(traceClass, format, args);
  }
  ReleaseLock(taken);
  SUP_IGNORE_STATUS(SvcRestoreContext(context));
  return SVC_OK;
}

uint32_t MsgLock(TRACE_MESSAGE traceClass) {
  if (t_heldByMsgLock || !PrvIsTraceClassEnabled(traceClass)) return SVC_OK;
  t_heldByMsgLock = TakeLock();
  return SVC_OK;
}

// Releases only what MsgLock took, so a mask changed in between cannot unbalance the lock.
uint32_t MsgUnlock(TRACE_MESSAGE /*traceClass*/) {
  if (!t_heldByMsgLock) return SVC_OK;
  t_heldByMsgLock = false;
  ReleaseLock(true);
  return SVC_OK;
}

uint32_t SvcFlushLog(void) {
  bool taken = TakeLock();
  if (!t_holdsLogLock) return SVC_NOT_HANDLED;
  uint32_t status = TakeWriteError(ReopenLog());
  ReleaseLock(taken);
  return status;
}

uint32_t SvcRotateLog(void) {
  bool taken = TakeLock();
  if (!t_holdsLogLock) return SVC_NOT_HANDLED;
  uint32_t status = TakeWriteError(OpenLog(true));
  ReleaseLock(taken);
  return status;
}

// The path map follows once the log lock is released: its setter hands new directories to
// the log under that lock, so taking the setter while holding the lock could deadlock. The
// log then already writes in the directory, so the path map's change causes no rotation.
uint32_t SvcMoveLog(PATH_MAP map, const char* path) {
  char target[kPathBytes];
  uint32_t status = SvcGetPathName(map, path != nullptr ? path : "", sizeof target, target);
  if (status != SVC_OK) return status;
  bool taken = TakeLock();
  if (!t_holdsLogLock) return SVC_NOT_HANDLED;
  bool moved = false;
  bool held = true;
  status = TakeWriteError(MoveLogLocked(target, taken, &moved, &held));
  ReleaseLock(taken && held);
  if (!moved) return status;
  uint32_t mapped = SvcSetPathMap(PATH_MAP_LOG, target);
  return status != SVC_OK ? status : mapped;
}

uint32_t SvcEnumLogEx(SVC_ENUM_LOG_ROUTINE routine, void* user, uint32_t maximumLines) {
  if (routine == nullptr) return SVC_BAD_ARGUMENT;
  LogWalk walk{routine, user, maximumLines, CurrentHeaderWidth(), 0, false, SVC_OK};
  bool taken = TakeLock();
  uint32_t status = EnumLocked(walk);
  ReleaseLock(taken);
  return status;
}

uint32_t SvcEnumLog(SVC_ENUM_LOG_ROUTINE routine, void* user) {
  return SvcEnumLogEx(routine, user, 0xFFFFFFFFu);
}

namespace {

// Msg, MsgLocked and SvcIsMessageEnabled reach the log through these (sup/core/tracecalls.cpp).
constexpr PRV_TRACE_CALLS kTraceCalls = {IsIgnored, MsgV, IsEnabled};

__attribute__((constructor)) void RegisterTraceCalls() {
  PrvSetTraceCalls(&kTraceCalls);
}

}  // namespace
