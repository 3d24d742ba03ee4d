// Windows layer: Windows, Winsock and run-time errors turned into statuses, operating-system
// message texts and the loading of DLLs.
#include "errnomap.h"
#include "oswin_int.h"
#include "sup/convert.h"
#include "sup/osdwin.h"
#include "sup/status.h"

namespace {

constexpr osmap::ErrorMapping kWindowsErrors[] = {
    {ERROR_SUCCESS, SVC_OK},
    {ERROR_INVALID_FUNCTION, SVC_NOT_SUPPORTED},
    {ERROR_FILE_NOT_FOUND, SVC_NO_ENTRY},
    {ERROR_PATH_NOT_FOUND, SVC_BAD_PATH},
    {ERROR_INVALID_NAME, SVC_BAD_PATH},
    {ERROR_ACCESS_DENIED, SVC_ACCESS_DENIED},
    {ERROR_NETWORK_ACCESS_DENIED, SVC_ACCESS_DENIED},
    {ERROR_INVALID_OWNER, SVC_ACCESS_DENIED},
    {ERROR_PRIVILEGE_NOT_HELD, SVC_ACCESS_DENIED},
    {ERROR_INVALID_HANDLE, SVC_INVALID_HANDLE},
    {ERROR_DIRECT_ACCESS_HANDLE, SVC_INVALID_HANDLE},
    {ERROR_NOT_ENOUGH_MEMORY, SVC_NO_MEMORY},
    {ERROR_NO_MORE_FILES, SVC_NOT_FOUND},
    {ERROR_WRITE_PROTECT, SVC_READ_ONLY},
    {ERROR_NOT_READY, SVC_WIN_DEVICE_NOT_READY},
    {ERROR_DISK_FULL, SVC_DISK_SPACE_LOW},
    {ERROR_INSUFFICIENT_BUFFER, SVC_WIN_BUFFER_TOO_SMALL},
    {ERROR_MORE_DATA, SVC_WIN_BUFFER_TOO_SMALL},
    {ERROR_NO_MORE_ITEMS, SVC_WIN_NO_MORE_ITEMS},
};

// The message's text with every carriage return and line feed a blank of its own.
void BlankLineEnds(LPWSTR text) {
  for (; *text != u'\0'; ++text) {
    if (*text == u'\r' || *text == u'\n') *text = u' ';
  }
}

}  // namespace

namespace oswin {

uint32_t LoadModule(TRACE_MESSAGE traceClass, const char* path, DWORD flags, HMODULE* module) {
  *module = nullptr;
  if (path != nullptr && Utf8Valid(path) == 0) return SVC_BAD_ARGUMENT;
  if (UsesSingleByteCalls()) {
    const std::string single = path != nullptr ? SingleByteFromUtf8(path) : std::string();
    *module = LoadLibraryExA(path == nullptr ? nullptr : single.c_str(), nullptr, flags);
  } else {
    std::u16string wide;
    if (path != nullptr) (void)WideFromUtf8(path, &wide);
    *module = LoadLibraryExW(path == nullptr ? nullptr : wide.c_str(), nullptr, flags);
  }
  if (*module != nullptr) return SVC_OK;
  Msg(traceClass, "Sup: Unable to load module %s lastError %lu", path == nullptr ? "" : path,
      static_cast<unsigned long>(GetLastError()));
  return SVC_MODULE_OPEN;
}

}  // namespace oswin

uint32_t SvcExtMapOsError(uint32_t error, uint32_t defaultCode) {
  return osmap::Lookup(kWindowsErrors, error, defaultCode);
}

uint32_t SvcExtMapWSAError(uint32_t error, uint32_t defaultCode) {
  return error == WSAENOBUFS ? SVC_WIN_BUFFER_TOO_SMALL : defaultCode;
}

uint32_t SvcExtMapErrno(int32_t error, uint32_t defaultCode) {
  return osmap::Lookup(osmap::kErrnoStatuses, error, defaultCode);
}

uint32_t SvcExtLoadLibrary(TRACE_MESSAGE traceClass, const char* path, void** module) {
  HMODULE loaded = nullptr;
  const uint32_t status = oswin::LoadModule(traceClass, path, 0, &loaded);
  if (module != nullptr) *module = loaded;
  return status;
}

uint32_t SvcExtGetOsErrorMessage(uint32_t id, const char* modulePath, uint32_t size, char* buffer) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  HMODULE module = nullptr;
  if (modulePath != nullptr && *modulePath != '\0') {
    if (Utf8Valid(modulePath) == 0) return SVC_BAD_ARGUMENT;
    // A module that does not load leaves the system's table to answer.
    (void)oswin::LoadModule(oswin::TRACE_VSS, modulePath, LOAD_LIBRARY_AS_DATAFILE, &module);
  }
  constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  const LANGID language = GetUserDefaultLangID();
  LPWSTR text = nullptr;
  DWORD length = FormatMessageW(source | kFlags, module, id, language,
                                reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length == 0) {
    text = nullptr;
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | kFlags, nullptr, id, language,
                            reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  }
  if (module != nullptr) FreeLibrary(module);
  if (length == 0 || text == nullptr) return SVC_NOT_FOUND;
  BlankLineEnds(text);
  oswin::Utf8FromWide(text, buffer, size);
  LocalFree(text);
  return SVC_OK;
}
