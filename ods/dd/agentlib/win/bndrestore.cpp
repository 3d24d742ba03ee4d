// The bundle reader's restore of files in the Windows build: a file's streams are written with
// its security through the backup-write interface into a fresh temporary beside its target,
// flushed, given the recorded times and attributes, and only then put onto the target (at once,
// or with bit 1 of the flags at the next start, through the deferred moves), so an incomplete
// file never replaces a good one. Each file is put in place at its own complete end.
#include <cstring>
#include <string>

#include "bnd_int.h"
#include "bndwin.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/registry.h"

namespace {

constexpr uint32_t kNameAttempts = 64;
constexpr char kTempPrefix[] = "Bnd";
constexpr char kTempExtension[] = "Rst";
// The attributes a restore sets; the directory bit is the entry's kind, not a setting.
constexpr DWORD kSettableAttributes = ~FILE_ATTRIBUTE_DIRECTORY;

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string DirectoryOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const char x = IsSeparator(a[i]) ? '\\' : lower(a[i]);
    const char y = IsSeparator(b[i]) ? '\\' : lower(b[i]);
    if (x != y) return false;
  }
  return true;
}

// The place of a recorded path: beneath the restore root as it was beneath the section's first
// name, without regard to case. Each entry below is a plain name: "..", or a drive or stream
// (":"), is 3136.
uint32_t ResolveRecordedPath(const BND_CTX* ctx, const char* recorded, std::string* target) {
  if (ctx->checkRecorded != nullptr) {
    char place[SVC_PATH_BYTES];
    const uint32_t status = ctx->checkRecorded(ctx->checkUser, recorded, sizeof place, place);
    if (status == SVC_OK) *target = place;
    return status;
  }
  if (ctx->restoreRoot[0] == '\0') return BND_STATUS_BAD_ARGUMENT;
  const std::string path(recorded);
  std::string base(ctx->work.sectionName);
  while (!base.empty() && IsSeparator(base.back())) base.pop_back();
  if (path.size() < base.size() || !SameLetters(path.substr(0, base.size()), base)) {
    return BND_STATUS_BAD_RECORD;
  }
  if (!base.empty() && path.size() > base.size() && !IsSeparator(path[base.size()])) {
    return BND_STATUS_BAD_RECORD;
  }
  std::string result(ctx->restoreRoot);
  while (result.size() > 3 && IsSeparator(result.back())) result.pop_back();
  size_t start = base.size();
  while (start < path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    const std::string entry = path.substr(start, end - start);
    if (entry == ".." || entry.find(':') != std::string::npos) return BND_STATUS_BAD_RECORD;
    if (!entry.empty() && entry != ".") {
      if (!IsSeparator(result.back())) result += '\\';
      result += entry;
    }
    start = end + 1;
  }
  *target = result;
  return SVC_OK;
}

// Makes the missing directories of a path, the last entry too with `leaf`.
uint32_t CreatePath(const std::string& path, bool leaf) {
  const std::string directory = leaf ? path : DirectoryOf(path);
  if (directory.empty() || UtlIsRootPath(directory.c_str()) != 0) return SVC_OK;
  try {
    // No transaction: the class layer's handle value for none.
    KB::KFileUtil::CreatePath(directory.c_str(), 0, true, INVALID_HANDLE_VALUE);
    return SVC_OK;
  } catch (...) {
    return bndwin::StatusOfException();
  }
}

HANDLE HandleOf(SVC_HANDLE file) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file));
}

DWORD SecurityRights(uint32_t flags) {
  return (flags & BND_RESTORE_KEEP_SECURITY) != 0 ? 0 : WRITE_DAC | WRITE_OWNER;
}

// A fresh temporary beside `path`, made new for writing.
uint32_t CreateTemporary(const std::string& path, uint32_t flags, std::string* temp,
                         HANDLE* handle) {
  const std::string directory = DirectoryOf(path);
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    char name[UTL_PATH_BYTES];
    uint32_t status =
        UtlMakeTempName(nullptr, directory.c_str(), kTempPrefix, kTempExtension, sizeof name, name);
    if (status != SVC_OK) return status;
    std::u16string open;
    try {
      open = bndwin::OpenName(name);
    } catch (...) {
      return bndwin::StatusOfException();
    }
    *handle =
        CreateFileW(open.c_str(), GENERIC_WRITE | SecurityRights(flags), 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                    nullptr);
    if (*handle != INVALID_HANDLE_VALUE) {
      *temp = name;
      return SVC_OK;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return UtlMapOsError(error, 0);
    }
  }
  return UTL_STATUS_EXISTS;
}

// An existing directory opened to take its streams: with the right to delete from XP on, and
// without it where that is refused.
uint32_t OpenDirectory(const std::string& path, uint32_t flags, HANDLE* handle) {
  std::u16string open;
  try {
    open = bndwin::OpenName(path);
  } catch (...) {
    return bndwin::StatusOfException();
  }
  DWORD access = GENERIC_READ | GENERIC_WRITE | SecurityRights(flags);
  if (UtlIsOsVersionAtLeast(UTL_VERSION_XP) != 0) access |= DELETE;
  for (;;) {
    *handle = CreateFileW(
        open.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (*handle != INVALID_HANDLE_VALUE) return SVC_OK;
    if ((access & DELETE) == 0) return UtlMapOsError(GetLastError(), 0);
    Msg(BND_TRACE, "Bnd: Retrying without delete permision");
    access &= ~DELETE;
  }
}

// The recorded times and attributes of an entry restored through `handle` at `path`.
uint32_t SetTimes(HANDLE handle, const BND_FILE_TIMES& times, const std::string& path) {
  const FILETIME creation = bndwin::FileTimeFrom(times.creation);
  const FILETIME access = bndwin::FileTimeFrom(times.access);
  const FILETIME write = bndwin::FileTimeFrom(times.write);
  if (SetFileTime(handle, &creation, &access, &write)) return SVC_OK;
  const uint32_t status = UtlMapOsError(GetLastError(), 0);
  Msg(BND_TRACE_CRITICAL, "Bnd: SetFileTime failed %lu Path: %s",
      static_cast<unsigned long>(status), path.c_str());
  return status;
}

uint32_t SetAttributes(const std::string& path, uint32_t attributes) {
  const uint32_t status = UtlSetFileAttributes(path.c_str(), attributes & kSettableAttributes);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: SetFileTime failed %lu Path: %s",
        static_cast<unsigned long>(status), path.c_str());
  }
  return status;
}

uint32_t RestoreDirectory(BND_CTX* ctx, const std::string& path, uint32_t flags, uint32_t partSize,
                          uint32_t attributes, const BND_FILE_TIMES& times, uint64_t* offset) {
  uint8_t* buffer = nullptr;
  uint32_t status = BndGetBuffer(ctx, partSize != 0 ? partSize : 1, &buffer);
  if (status != SVC_OK) return status;
  HANDLE handle = INVALID_HANDLE_VALUE;
  status = OpenDirectory(path, flags, &handle);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed with error code: %lu", static_cast<unsigned long>(status));
    return status;
  }
  status = BndReadObjectData(ctx, static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(handle)),
                             partSize, buffer, offset);
  if (status == SVC_OK) status = SetTimes(handle, times, path);
  CloseHandle(handle);
  if (status == SVC_OK) status = SetAttributes(path, attributes);
  return status;
}

// Puts the complete temporary onto the target now: a read-only target loses that bit first and
// gets it back when the move fails.
uint32_t PutInPlace(const std::string& temp, const std::string& target) {
  const std::u16string from = utl::Wide(temp);
  const std::u16string to = utl::Wide(target);
  const DWORD previous = GetFileAttributesW(to.c_str());
  const bool readOnly =
      previous != INVALID_FILE_ATTRIBUTES && (previous & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    Msg(BND_TRACE, "Bnd: Retrying with reset permisions");
    SetFileAttributesW(to.c_str(), previous & ~FILE_ATTRIBUTE_READONLY);
  }
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return SVC_OK;
  const uint32_t status = UtlMapOsError(GetLastError(), 0);
  if (readOnly) SetFileAttributesW(to.c_str(), previous);
  return status;
}

// Writes one file into a temporary beside `target` and puts it in place: onto `target` now, or
// with bit 1 onto `final` at the next start (beside it under `target` where a template named
// another file, else under the temporary's name).
uint32_t RestoreData(BND_CTX* ctx, const std::string& target, const std::string& final,
                     uint32_t flags, uint32_t partSize, uint32_t attributes,
                     const BND_FILE_TIMES& times, uint64_t* offset) {
  uint8_t* buffer = nullptr;
  uint32_t status = BndGetBuffer(ctx, partSize != 0 ? partSize : 1, &buffer);
  if (status != SVC_OK) return status;
  std::string temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  status = CreateTemporary(target, flags, &temp, &handle);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed with error code: %lu", static_cast<unsigned long>(status));
    return status;
  }
  status = BndReadObjectData(ctx, static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(handle)),
                             partSize, buffer, offset);
  if (status == SVC_OK) status = SetTimes(handle, times, target);
  if (status == SVC_OK && !FlushFileBuffers(handle)) status = UtlMapOsError(GetLastError(), 0);
  CloseHandle(handle);
  if (status == SVC_OK) status = SetAttributes(temp, attributes);
  const bool deferred = (flags & BND_RESTORE_DEFERRED_MOVE) != 0;
  std::string placed = temp;
  if (status == SVC_OK && (!deferred || target != final)) {
    status = PutInPlace(temp, target);
    if (status == SVC_OK) placed = target;
  }
  if (status == SVC_OK && deferred) {
    status = CreatePath(final, false);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Create path failed, (%lu)\tcreateleaf:%lu %s",
          static_cast<unsigned long>(status), 0ul, final.c_str());
    }
    if (status == SVC_OK) status = UtlDeferredMoveFile(BND_TRACE, placed.c_str(), final.c_str(), 0);
    if (status != SVC_OK && placed == target) return status;
  }
  if (status != SVC_OK) {
    SetFileAttributesW(utl::Wide(temp).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(utl::Wide(temp).c_str());
  }
  return status;
}

uint32_t RestoreOne(BND_CTX* ctx, const char* targetPath, const char* templ, uint32_t flags,
                    uint64_t* offset) {
  if (templ != nullptr && templ[0] == '\0') {
    templ = nullptr;
    flags |= BND_RESTORE_OVERWRITE;
  }
  bnd::RestoreRecord record{};
  uint32_t status = bnd::ReadRestoreRecord(ctx, &record, offset);
  if (status != SVC_OK || record.stub != 0) return status;
  const char* recorded = record.path;
  const uint32_t partSize = record.partSize;
  const uint32_t attributes = record.attributes;
  const BND_FILE_TIMES& times = record.times;
  const bool directory = record.directory;
  // A caller naming the target asks for a file there (an export to import, a side file); a
  // directory made at that name would outlast the caller's removal of what it restored.
  if (targetPath != nullptr && directory) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Directory recorded where a file is restored '%s'", targetPath);
    return BND_STATUS_BAD_RECORD;
  }
  std::string final;
  if (targetPath != nullptr) {
    final = targetPath;
  } else {
    status = ResolveRecordedPath(ctx, recorded, &final);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Recorded path refused (%lu) '%s'",
          static_cast<unsigned long>(status), recorded);
      return status;
    }
  }
  for (uint32_t round = 0;; ++round) {
    char name[UTL_PATH_BYTES];
    status = utl::Store(final, sizeof name, name);
    if (status == SVC_OK) status = BndSetRestoreTarget(ctx, directory, templ, sizeof name, name);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed getting temp name to restore (%lu) '%s'",
          static_cast<unsigned long>(status), final.c_str());
      return status;
    }
    const std::string chosen(name);
    status = CreatePath(chosen, directory);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Create path failed, (%lu)\tcreateleaf:%lu %s",
          static_cast<unsigned long>(status), static_cast<unsigned long>(directory),
          chosen.c_str());
      return status;
    }
    if (directory) return RestoreDirectory(ctx, chosen, flags, partSize, attributes, times, offset);
    const DWORD existing = GetFileAttributesW(utl::Wide(chosen).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0 || (flags & BND_RESTORE_OVERWRITE) == 0)) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed with error code: %lu",
          static_cast<unsigned long>(UTL_STATUS_EXISTS));
      // A template may give a new name once more; a fixed target stays taken.
      if (templ != nullptr && round == 0) continue;
      return UTL_STATUS_EXISTS;
    }
    return RestoreData(ctx, chosen, final, flags, partSize, attributes, times, offset);
  }
}

}  // namespace

void BndCloseContext(BND_CTX* ctx) {
  if (ctx == nullptr) return;
  BndReleaseBuffer(ctx);
}

uint32_t BndBeginRestoreSet(BND_CTX*, bool* own) {
  *own = false;
  return SVC_OK;
}

uint32_t BndEndRestoreSet(BND_CTX*, bool, uint32_t status) {
  return status;
}

uint32_t BndSetRestoreTarget(BND_CTX* ctx, uint32_t isDirectory, const char* templ, uint32_t size,
                             char* target) {
  return bnd::ExpandRestoreTemplate(ctx, isDirectory, templ, size, target, "\\/");
}

uint32_t BndCreateRestoreFile(BND_CTX* ctx, const char* path, uint32_t tempSize, char* temp,
                              SVC_HANDLE* file) {
  if (ctx == nullptr || path == nullptr || temp == nullptr || file == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  std::string name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const uint32_t status = CreateTemporary(path, 0, &name, &handle);
  if (status != SVC_OK) return status;
  if (utl::Store(name, tempSize, temp) != SVC_OK) {
    CloseHandle(handle);
    DeleteFileW(utl::Wide(name).c_str());
    return BND_STATUS_BAD_ARGUMENT;
  }
  *file = static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(handle));
  return SVC_OK;
}

uint32_t BndReadObjectData(BND_CTX* ctx, SVC_HANDLE file, uint32_t partSize, uint8_t* buffer,
                           uint64_t* offset) {
  if (ctx == nullptr || buffer == nullptr || offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  const HANDLE handle = HandleOf(file);
  Msg(BND_TRACE_DATA, "Bnd: Begining to restore file from offset: %lu",
      static_cast<unsigned long>(*offset));
  void* context = nullptr;
  uint32_t status = SVC_OK;
  for (;;) {
    uint32_t size = 0;
    status = bnd::NextDataPart(ctx, partSize, buffer, &size, offset);
    if (status != SVC_OK || size == 0) break;
    DWORD written = 0;
    if (!BackupWrite(handle, buffer, size, &written, FALSE, TRUE, &context)) {
      const DWORD error = GetLastError();
      status = UtlMapOsError(error, 0);
      Msg(BND_TRACE_CRITICAL, "Bnd: Write FS failed, wrote:%lu request:%lu ecode:%lu osError:%lu",
          static_cast<unsigned long>(written), static_cast<unsigned long>(size),
          static_cast<unsigned long>(status), static_cast<unsigned long>(error));
      break;
    }
    if (written != size) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Size requested does not equal size written: %i, %i",
          static_cast<int>(size), static_cast<int>(written));
      status = BND_STATUS_SHORT_WRITE;
      break;
    }
  }
  const uint32_t closed = bndwin::CloseStreamContext(handle, true, &context);
  if (status != SVC_OK) return status;
  if (closed == SVC_OK) {
    Msg(BND_TRACE_DATA, "Bnd: Restored file.  New offset/total bytes: %lu",
        static_cast<unsigned long>(*offset));
  }
  return closed;
}

uint32_t BndRestoreFile(BND_CTX* ctx, const char* targetPath, const char* templ, uint32_t flags,
                        uint64_t* offset) {
  if (ctx == nullptr || offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  return RestoreOne(ctx, targetPath, templ, flags, offset);
}
