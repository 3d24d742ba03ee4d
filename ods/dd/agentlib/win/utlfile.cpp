// The agent utility library's files and directories in the Windows build (utlwin.h): searches,
// entry facts, attributes, deletes, writable and temporary directories.
#include <cstdio>
#include <cstring>
#include <string>

#include "sup/osdwinfile.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/process.h"

namespace {

constexpr char kDefaultPattern[] = "*";
// "Utl: Unable to get temp directory" loci.
constexpr uint32_t kLocusUnreadable = 1;
constexpr uint32_t kLocusNotWritable = 2;
constexpr uint32_t kLocusFallbackFailed = 0x10;

bool IsDots(const WCHAR* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

uint64_t SizeOf(const WIN32_FIND_DATAW& found) {
  return uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
}

// The entry's fields from the found data; the name cut to its field.
void Fill(UTL_ENTRY* entry, const WIN32_FIND_DATAW& found) {
  entry->find = found;
  entry->attributes = found.dwFileAttributes;
  entry->size = SizeOf(found);
  utl::StoreCut(utl::Narrow(found.cFileName), sizeof entry->name, entry->name);
}

std::string Joined(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + '\\' + name;
}

// The next entry of the open search that is not "." or "..".
uint32_t NextEntry(UTL_ENTRY* entry) {
  WIN32_FIND_DATAW found{};
  while (FindNextFileW(entry->search, &found)) {
    if (IsDots(found.cFileName)) continue;
    Fill(entry, found);
    return UTL_STATUS_OK;
  }
  return UtlMapOsError(GetLastError(), UTL_STATUS_SEARCH_FAILED);
}

}  // namespace

uint32_t UtlFindFirst(const char* dir, UTL_ENTRY* entry) {
  if (dir == nullptr || entry == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  const std::string pattern = entry->pattern[0] != '\0' ? entry->pattern : kDefaultPattern;
  WIN32_FIND_DATAW found{};
  entry->search = FindFirstFileW(utl::Wide(Joined(dir, pattern)).c_str(), &found);
  if (entry->search == INVALID_HANDLE_VALUE) {
    entry->searching = 0;
    return UtlMapOsError(GetLastError(), UTL_STATUS_SEARCH_FAILED);
  }
  entry->searching = 1;
  if (!IsDots(found.cFileName)) {
    Fill(entry, found);
    return UTL_STATUS_OK;
  }
  const uint32_t status = NextEntry(entry);
  if (status != UTL_STATUS_OK) UtlFindClose(entry);
  return status;
}

uint32_t UtlFindNext(UTL_ENTRY* entry) {
  if (entry == nullptr || entry->searching == 0) return UTL_STATUS_BAD_ARGUMENT;
  return NextEntry(entry);
}

void UtlFindClose(UTL_ENTRY* entry) {
  if (entry == nullptr || entry->searching == 0) return;
  FindClose(entry->search);
  entry->search = INVALID_HANDLE_VALUE;
  entry->searching = 0;
}

namespace {

// A root's facts from its handle, else its attributes alone.
uint32_t RootEntryInfo(const char* path, UTL_ENTRY* entry) {
  utl::StoreCut(path, sizeof entry->name, entry->name);
  std::string root = path;
  if (root.back() != '\\' && root.back() != '/') root += '\\';
  const std::u16string wide = utl::Wide(root);
  const HANDLE handle = CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle != INVALID_HANDLE_VALUE) {
    const BOOL read = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    if (read) {
      entry->attributes = information.dwFileAttributes;
      entry->size = uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
      entry->find.dwFileAttributes = information.dwFileAttributes;
      entry->find.ftCreationTime = information.ftCreationTime;
      entry->find.ftLastAccessTime = information.ftLastAccessTime;
      entry->find.ftLastWriteTime = information.ftLastWriteTime;
      entry->find.nFileSizeHigh = information.nFileSizeHigh;
      entry->find.nFileSizeLow = information.nFileSizeLow;
      return UTL_STATUS_OK;
    }
  }
  entry->attributes = GetFileAttributesW(wide.c_str());
  entry->find.dwFileAttributes = entry->attributes;
  return entry->attributes == INVALID_FILE_ATTRIBUTES ? UTL_STATUS_NO_PATH : UTL_STATUS_OK;
}

}  // namespace

uint32_t UtlGetEntryInfo(const char* path, UTL_ENTRY* entry) {
  if (path == nullptr || entry == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  if (UtlIsRootPath(path) != 0) return RootEntryInfo(path, entry);
  // The parent searched for the last component alone: a wildcard in the path finds nothing.
  if (std::strpbrk(path, "*?") != nullptr) return UTL_STATUS_NO_PATH;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(utl::Wide(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return UtlMapOsError(GetLastError(), UTL_STATUS_SEARCH_FAILED);
  }
  FindClose(search);
  Fill(entry, found);
  return UTL_STATUS_OK;
}

uint32_t UtlGetFileAttributes(const char* path, uint32_t* attributes) {
  if (path == nullptr || attributes == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  *attributes = GetFileAttributesW(utl::Wide(path).c_str());
  if (*attributes != INVALID_FILE_ATTRIBUTES) return UTL_STATUS_OK;
  return GetLastError() == ERROR_ACCESS_DENIED ? UTL_STATUS_ACCESS_ATTRIBUTES : UTL_STATUS_NO_PATH;
}

uint32_t UtlSetFileAttributes(const char* path, uint32_t attributes) {
  if (path == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  return SetFileAttributesW(utl::Wide(path).c_str(), attributes) ? UTL_STATUS_OK
                                                                 : UTL_STATUS_NO_PATH;
}

uint32_t UtlPathExists(const char* path) {
  uint32_t attributes = 0;
  return UtlGetFileAttributes(path, &attributes) == UTL_STATUS_NO_PATH ? 0 : 1;
}

uint32_t UtlDeleteFile(const char* path, uint32_t resetAttributes) {
  if (path == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  const std::u16string wide = utl::Wide(path);
  if (resetAttributes != 0) SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (DeleteFileW(wide.c_str())) return UTL_STATUS_OK;
  return UtlMapOsError(GetLastError(), UTL_STATUS_DELETE_FAILED);
}

uint32_t UtlIsDirectoryWritable(const char* dir) {
  if (dir == nullptr || *dir == '\0') return UTL_STATUS_BAD_ARGUMENT;
  uint32_t attributes = 0;
  if (UtlGetFileAttributes(dir, &attributes) != UTL_STATUS_OK ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return UTL_STATUS_NO_PATH;
  }
  // A name of this process's own, made new, so that nothing of another's is touched.
  for (uint32_t attempt = 0; attempt < 16; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "~wr%08X%04X.tmp", GetCurrentProcessId(), attempt);
    const std::u16string wide = utl::Wide(Joined(dir, name));
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return UTL_STATUS_NO_PATH;
    }
    CloseHandle(file);
    return DeleteFileW(wide.c_str()) ? UTL_STATUS_OK : UTL_STATUS_NO_PATH;
  }
  return UTL_STATUS_NO_PATH;
}

uint32_t UtlGetTempDirectory(uint32_t traceClass, uint32_t size, char* out) {
  if (out == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  *out = '\0';
  char system[UTL_PATH_BYTES + 1];
  const uint32_t length = SvcExtGetTempPath(sizeof system, system);
  uint32_t locus = 0;
  if (length == 0 || length > UTL_PATH_BYTES) {
    locus = kLocusUnreadable;
  } else if (UtlIsDirectoryWritable(system) != UTL_STATUS_OK) {
    locus = kLocusNotWritable;
  }
  std::string directory = system;
  uint32_t status = UTL_STATUS_OK;
  if (locus != 0) {
    // The product's temporary folder, as Windows names it on its volume.
    char mapped[UTL_PATH_BYTES];
    WCHAR windows[UTL_PATH_BYTES];
    status = SvcGetPathMap(PATH_MAP_TEMP, sizeof mapped, mapped);
    if (status == UTL_STATUS_OK && W32SimWindowsPathOf(mapped, windows, UTL_PATH_BYTES) != 0) {
      status = UTL_STATUS_NO_PATH;
    }
    if (status == UTL_STATUS_OK) directory = utl::Narrow(windows);
    if (status == UTL_STATUS_OK && UtlIsDirectoryWritable(directory.c_str()) != UTL_STATUS_OK) {
      status = UTL_STATUS_NO_PATH;
    }
    if (status != UTL_STATUS_OK) locus |= kLocusFallbackFailed;
  }
  if (status == UTL_STATUS_OK) {
    if (directory.back() != '\\') directory += '\\';
    status = utl::Store(directory, size, out);
  }
  if (status != UTL_STATUS_OK) {
    Msg(traceClass, "Utl: Unable to get temp directory (%ld) locus:%ld winErr:%ld %s",
        static_cast<long>(status), static_cast<long>(locus), static_cast<long>(GetLastError()),
        directory.c_str());
  }
  return status;
}
