// Windows layer: files and devices from UTF-8 paths at 64-bit offsets, the standard
// directories, environment expansion, moves, version records, links, final paths, UNC names
// and device I/O controls.
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/convert.h"
#include "sup/memory.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"

namespace {

using namespace oswin;

constexpr uint32_t kFirstIoctlBytes = 512;
// No answer of a driver or a share is followed past this many bytes.
constexpr uint32_t kMostBufferBytes = 16u << 20;
constexpr uint32_t kUncBufferBytes = 1024;
constexpr uint32_t kUncAttempts = 3;
constexpr const char* kUncBufferTag = "Sup: Unc buffer";
constexpr const char* kIoctlBufferTag = "Sup: IO Control Buffer";

DWORD OpenAccess(uint32_t openFlags) {
  switch (openFlags & SVC_WIN_OPEN_ACCESS_MASK) {
    case SVC_WIN_OPEN_READ:
      return GENERIC_READ;
    case SVC_WIN_OPEN_WRITE:
      return GENERIC_WRITE;
    case SVC_WIN_OPEN_NO_ACCESS:
      return 0;
    default:
      return GENERIC_READ | GENERIC_WRITE;
  }
}

DWORD OpenShare(uint32_t openFlags) {
  if ((openFlags & SVC_WIN_OPEN_LOCK) != 0) return 0;
  switch (openFlags & SVC_WIN_OPEN_SHARE_MASK) {
    case 0x04:
      return FILE_SHARE_READ;
    case 0x08:
      return FILE_SHARE_WRITE;
    case 0x0C:
    case 0x10:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default:
      return 0;
  }
}

DWORD OpenDisposition(uint32_t openFlags) {
  if ((openFlags & SVC_WIN_OPEN_REPLACE) != 0) return CREATE_ALWAYS;
  if ((openFlags & SVC_WIN_OPEN_CREATE) != 0) return OPEN_ALWAYS;
  return OPEN_EXISTING;
}

// Synchronous writes are written through: an unbuffered open would refuse every transfer that
// is not whole sectors at a sector's offset.
DWORD OpenAttributes(uint32_t openFlags) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if ((openFlags & (SVC_WIN_OPEN_SYNCHRONOUS | SVC_WIN_OPEN_WRITE_THROUGH)) != 0) {
    flags |= FILE_FLAG_WRITE_THROUGH;
  }
  if ((openFlags & SVC_WIN_OPEN_SEQUENTIAL) != 0) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  return flags;
}

// The two halves of an offset as an OVERLAPPED record; false where Windows cannot place it.
bool PlaceOffset(const SVC_QWORD* offset, OVERLAPPED* at) {
  *at = OVERLAPPED{};
  at->Offset = offset->low;
  at->OffsetHigh = offset->high;
  return (offset->high & 0x80000000u) == 0;
}

// One transfer of *count bytes at the offset, which an OVERLAPPED record carries; *count becomes
// the bytes moved, 0 on failure.
template <typename Move>
uint32_t TransferAt(Move move, const SVC_QWORD* offset, uint32_t* count, bool hasBuffer) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  const DWORD wanted = *count;
  *count = 0;
  if (offset == nullptr || (!hasBuffer && wanted != 0)) return SVC_BAD_ARGUMENT;
  OVERLAPPED at;
  if (!PlaceOffset(offset, &at)) return SVC_SEEK_FAILED;
  DWORD done = 0;
  const uint32_t status = move(wanted, &done, &at);
  if (status == SVC_OK) *count = done;
  return status;
}

// The directory one of the standard calls hands out (`call` takes the buffer and its length in
// characters), into `buffer` whole; its length in bytes, 0 where it failed or did not fit.
template <typename Call>
uint32_t StandardDirectory(Call call, uint32_t length, char* buffer) {
  if (buffer == nullptr || length == 0) return 0;
  buffer[0] = '\0';
  std::vector<WCHAR> wide(length + 1, u'\0');
  const UINT written = call(wide.data(), length);
  if (written == 0 || written >= length) return 0;
  if (!NameFromWide(std::u16string_view(wide.data(), written), buffer, length)) return 0;
  return static_cast<uint32_t>(std::strlen(buffer));
}

// The same for the single-byte forms of the Windows 95 family.
template <typename Call>
uint32_t SingleByteDirectory(Call call, uint32_t length, char* buffer) {
  if (buffer == nullptr || length == 0) return 0;
  buffer[0] = '\0';
  std::string text(length + 1, '\0');
  const UINT written = call(text.data(), length);
  if (written == 0 || written >= length) return 0;
  text.resize(written);
  if (!NameFromSingleByte(text.c_str(), buffer, length)) return 0;
  return static_cast<uint32_t>(std::strlen(buffer));
}

// The directory of a W call and of its A twin, by the operating system's family.
template <typename Wide, typename Single>
uint32_t Directory(Wide wide, Single single, uint32_t length, char* buffer) {
  return UsesSingleByteCalls() ? SingleByteDirectory(single, length, buffer)
                               : StandardDirectory(wide, length, buffer);
}

void ReleaseBuffer(void** buffer) {
  if (*buffer != nullptr) (void)SvcReleaseMemory(*buffer);
  *buffer = nullptr;
}

template <typename Function>
Function Bound(SystemFunction function) {
  return reinterpret_cast<Function>(SystemSlot(function));
}

}  // namespace

SVC_FILE_HANDLE SvcExtCreateFile(const char* path, uint32_t access, uint32_t share, void* security,
                                 uint32_t disposition, uint32_t flags,
                                 SVC_FILE_HANDLE templateFile) {
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(security);
  if (path == nullptr || Utf8Valid(path) == 0) {
    SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (UsesSingleByteCalls()) {
    return CreateFileA(SingleByteFromUtf8(path).c_str(), access, share, attributes, disposition,
                       flags, templateFile);
  }
  std::u16string wide;
  if (WideFromUtf8(path, &wide) != SVC_OK) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide.c_str(), access, share, attributes, disposition, flags, templateFile);
}

uint32_t SvcExtOpenFileEx(const char* path, void* security, uint32_t openFlags,
                          SVC_FILE_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = INVALID_HANDLE_VALUE;
  if (path == nullptr || Utf8Valid(path) == 0) return SVC_BAD_ARGUMENT;
  const HANDLE opened =
      SvcExtCreateFile(path, OpenAccess(openFlags), OpenShare(openFlags), security,
                       OpenDisposition(openFlags), OpenAttributes(openFlags), nullptr);
  if (opened == INVALID_HANDLE_VALUE) return SvcExtMapOsError(GetLastError(), SVC_OPEN_FAILED);
  *handle = opened;
  return SVC_OK;
}

uint32_t SvcExtOpenFile(const char* path, uint32_t openFlags, SVC_FILE_HANDLE* handle) {
  return SvcExtOpenFileEx(path, nullptr, openFlags, handle);
}

uint32_t SvcExtCloseFile(SVC_FILE_HANDLE handle) {
  (void)CloseHandle(handle);
  return SVC_OK;
}

uint32_t SvcExtReadFile(SVC_FILE_HANDLE handle, const SVC_QWORD* offset, uint32_t* count,
                        void* buffer) {
  return TransferAt(
      [handle, buffer](DWORD wanted, DWORD* done, OVERLAPPED* at) -> uint32_t {
        if (ReadFile(handle, buffer, wanted, done, at)) return SVC_OK;
        // The end of the file is where a read of nothing succeeds.
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? SVC_OK : SvcExtMapOsError(error, SVC_SHORT_READ);
      },
      offset, count, buffer != nullptr);
}

uint32_t SvcExtWriteFile(SVC_FILE_HANDLE handle, const SVC_QWORD* offset, uint32_t* count,
                         const void* buffer) {
  return TransferAt(
      [handle, buffer](DWORD wanted, DWORD* done, OVERLAPPED* at) -> uint32_t {
        return WriteFile(handle, buffer, wanted, done, at)
                   ? SVC_OK
                   : SvcExtMapOsError(GetLastError(), SVC_SHORT_WRITE);
      },
      offset, count, buffer != nullptr);
}

uint32_t oswin::ReadAt(void* file, const SVC_QWORD* offset, uint32_t* count, void* buffer) {
  return SvcExtReadFile(file, offset, count, buffer);
}

uint32_t oswin::WriteAt(void* file, const SVC_QWORD* offset, uint32_t* count, const void* data) {
  return SvcExtWriteFile(file, offset, count, data);
}

uint32_t SvcExtGetOffsetFromQword(SVC_QWORD* offset, uint64_t value) {
  if (offset == nullptr) return SVC_BAD_ARGUMENT;
  offset->low = static_cast<uint32_t>(value);
  offset->high = static_cast<uint32_t>(value >> 32);
  return SVC_OK;
}

uint32_t SvcExtGetQwordFromOffset(uint64_t* value, const SVC_QWORD* offset) {
  if (value == nullptr || offset == nullptr) return SVC_BAD_ARGUMENT;
  *value = (static_cast<uint64_t>(offset->high) << 32) | offset->low;
  return SVC_OK;
}

uint32_t SvcExtGetTempPath(uint32_t length, char* buffer) {
  return Directory([](LPWSTR out, UINT size) { return GetTempPathW(size, out); },
                   [](LPSTR out, UINT size) { return GetTempPathA(size, out); }, length, buffer);
}

uint32_t SvcExtGetSystemDirectory(uint32_t length, char* buffer) {
  return Directory(GetSystemDirectoryW, GetSystemDirectoryA, length, buffer);
}

uint32_t SvcExtGetWindowsDirectory(uint32_t length, char* buffer) {
  return Directory(GetWindowsDirectoryW, GetWindowsDirectoryA, length, buffer);
}

uint32_t SvcExtExpandEnvironmentStrings(const char* text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (text == nullptr || Utf8Valid(text) == 0) return 0;
  if (UsesSingleByteCalls()) {
    const std::string single = SingleByteFromUtf8(text);
    const DWORD needed = ExpandEnvironmentStringsA(single.c_str(), nullptr, 0);
    if (needed == 0 || needed > size) return 0;
    std::string expanded(needed, '\0');
    if (ExpandEnvironmentStringsA(single.c_str(), expanded.data(), needed) != needed) return 0;
    if (!NameFromSingleByte(expanded.c_str(), buffer, size)) return 0;
    return static_cast<uint32_t>(std::strlen(buffer));
  }
  std::u16string wide;
  if (WideFromUtf8(text, &wide) != SVC_OK) return 0;
  const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (needed == 0 || needed > size) return 0;
  std::vector<WCHAR> expanded(needed, u'\0');
  if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), needed) != needed) return 0;
  if (!NameFromWide(std::u16string_view(expanded.data(), needed - 1), buffer, size)) return 0;
  return static_cast<uint32_t>(std::strlen(buffer));
}

uint32_t SvcExtMoveFile(const char* existing, const char* newPath) {
  if (existing == nullptr || newPath == nullptr || Utf8Valid(existing) == 0 ||
      Utf8Valid(newPath) == 0) {
    return SVC_WIN_MOVE_FAILED;
  }
  if (UsesSingleByteCalls()) {
    return MoveFileA(SingleByteFromUtf8(existing).c_str(), SingleByteFromUtf8(newPath).c_str())
               ? SVC_OK
               : SVC_WIN_MOVE_FAILED;
  }
  std::u16string from;
  std::u16string to;
  if (WideFromUtf8(existing, &from) != SVC_OK || WideFromUtf8(newPath, &to) != SVC_OK) {
    return SVC_WIN_MOVE_FAILED;
  }
  return MoveFileW(from.c_str(), to.c_str()) ? SVC_OK : SVC_WIN_MOVE_FAILED;
}

uint32_t SvcExtGetFileInfo(const char* path, void* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  std::u16string wide;
  if (WideFromUtf8(path, &wide) != SVC_OK) return SVC_BAD_ARGUMENT;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return GetLastError();
  void* block = nullptr;
  if (const uint32_t status = SvcAllocateMemory(size + 1, 0, "", &block)) return status;
  uint32_t result = ERROR_SUCCESS;
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block)) {
    result = GetLastError();
  } else if (!VerQueryValueW(block, u"\\", &fixed, &length) || length < SVC_FIXED_VERSION_BYTES) {
    // A root block that is missing or short is no record to hand out.
    result = ERROR_INVALID_DATA;
  } else {
    std::memcpy(record, fixed, SVC_FIXED_VERSION_BYTES);
  }
  (void)SvcReleaseMemory(block);
  return result;
}

uint32_t SvcExtCreateSymbolicLink(const char* link, const char* target, uint32_t flags) {
  const auto create = Bound<decltype(&CreateSymbolicLinkW)>(kCreateSymbolicLinkW);
  if (create == nullptr) return SVC_NOT_SUPPORTED;
  std::u16string from;
  std::u16string to;
  if (WideFromUtf8(link, &from) != SVC_OK || WideFromUtf8(target, &to) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  return create(from.c_str(), to.c_str(), flags) != 0
             ? SVC_OK
             : SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
}

uint32_t SvcExtGetFinalPathNameByHandle(SVC_FILE_HANDLE handle, char* buffer, uint32_t length,
                                        uint32_t flags) {
  const auto final = Bound<decltype(&GetFinalPathNameByHandleW)>(kGetFinalPathNameByHandleW);
  if (final == nullptr) return SVC_NOT_SUPPORTED;
  if (buffer == nullptr || length == 0) return SVC_BAD_ARGUMENT;
  buffer[0] = '\0';
  std::vector<WCHAR> wide(length + 1, u'\0');
  const DWORD written = final(handle, wide.data(), length, flags);
  if (written == 0) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  // Windows answers the length it needs, writing nothing, where the path does not fit.
  if (written >= length) return SVC_WIN_BUFFER_TOO_SMALL;
  if (!NameFromWide(std::u16string_view(wide.data(), written), buffer, length)) {
    return SVC_WIN_BUFFER_TOO_SMALL;
  }
  return SVC_OK;
}

uint32_t SvcExtGetFileInformationByHandleEx(SVC_FILE_HANDLE handle, uint32_t informationClass,
                                            void* buffer, uint32_t size) {
  const auto query = Bound<decltype(&GetFileInformationByHandleEx)>(kGetFileInformationByHandleEx);
  if (query == nullptr) return SVC_NOT_SUPPORTED;
  return query(handle, static_cast<int32_t>(informationClass), buffer, size)
             ? SVC_OK
             : SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
}

uint32_t SvcExtWNetGetUniversalName(const char* localPath, uint32_t size, char* buffer) {
  const auto universal = Bound<decltype(&WNetGetUniversalNameW)>(kWNetGetUniversalNameW);
  if (universal == nullptr) return SVC_NOT_SUPPORTED;
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  buffer[0] = '\0';
  std::u16string wide;
  if (WideFromUtf8(localPath, &wide) != SVC_OK) return SVC_BAD_ARGUMENT;
  void* record = nullptr;
  uint32_t bytes = kUncBufferBytes;
  uint32_t status = SVC_WIN_BUFFER_TOO_SMALL;
  // A share that keeps asking for more is not followed past a few tries.
  for (uint32_t attempt = 0; attempt < kUncAttempts && status == SVC_WIN_BUFFER_TOO_SMALL;
       ++attempt) {
    status = SvcResizeMemory(bytes, 0, kUncBufferTag, &record);
    if (status != SVC_OK) break;
    DWORD asked = bytes;
    status = SvcExtMapOsError(universal(wide.c_str(), UNIVERSAL_NAME_INFO_LEVEL, record, &asked),
                              SVC_OS_ERROR);
    if (status == SVC_WIN_BUFFER_TOO_SMALL) {
      if (asked > kMostBufferBytes) break;
      bytes = asked + kUncBufferBytes;
    }
  }
  if (status == SVC_OK) {
    const auto* name = static_cast<const UNIVERSAL_NAME_INFOW*>(record)->lpUniversalName;
    if (name == nullptr || !NameFromWide(name, buffer, size)) status = SVC_WIN_BUFFER_TOO_SMALL;
  }
  ReleaseBuffer(&record);
  return status;
}

uint32_t SvcExtIoctl(SVC_FILE_HANDLE handle, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned, void* overlapped) {
  SetLastError(ERROR_SUCCESS);
  DWORD moved = 0;
  const BOOL done = DeviceIoControl(handle, code, in, inSize, out, outSize, &moved,
                                    static_cast<OVERLAPPED*>(overlapped));
  if (returned != nullptr) *returned = moved;
  if (done) return SVC_OK;
  // A driver that fails without an error has still failed.
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? SVC_OS_ERROR : SvcExtMapOsError(error, SVC_OS_ERROR);
}

uint32_t SvcExtIoctlWithAlloc(SVC_FILE_HANDLE handle, uint32_t code, void** buffer,
                              uint32_t* size) {
  if (buffer == nullptr || size == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t bytes = *size != 0 ? *size : kFirstIoctlBytes;
  if (bytes > kMostBufferBytes) return SVC_WIN_BUFFER_TOO_SMALL;
  for (;;) {
    uint32_t status = SvcResizeMemory(bytes, 0, kIoctlBufferTag, buffer);
    if (status != SVC_OK) {
      ReleaseBuffer(buffer);
      return status;
    }
    uint32_t returned = 0;
    status = SvcExtIoctl(handle, code, nullptr, 0, *buffer, bytes, &returned, nullptr);
    if (status == SVC_OK) {
      *size = returned;
      return SVC_OK;
    }
    if (status != SVC_WIN_BUFFER_TOO_SMALL) {
      ReleaseBuffer(buffer);
      return status;
    }
    if (bytes >= kMostBufferBytes) {
      ReleaseBuffer(buffer);
      return SVC_WIN_BUFFER_TOO_SMALL;
    }
    bytes = bytes > kMostBufferBytes / 2 ? kMostBufferBytes : bytes * 2;
  }
}
