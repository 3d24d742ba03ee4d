// The Windows classes that bind a system DLL's functions at run time. A DLL that does not load
// fails the object's construction; a function the DLL lacks fails only its own calls.
#include "klibrary.h"

#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

constexpr char kLibrarySource[] = "sup++/win/klibrary";
constexpr char kV6ApiSource[] = "sup++/win/kv6api";
constexpr char kKernel32[] = "kernel32.dll";
constexpr char kObjectName[] = "KLibrary";
// The line the library's construction failure names, as the class's own source has it.
constexpr unsigned kLoadFailureLine = 37;

// The export names of KV6Api's slots, in their order.
constexpr char const* kV6Functions[] = {"GetFileAttributesTransactedW",
                                        "CreateSymbolicLinkW",
                                        "Wow64DisableWow64FsRedirection",
                                        "Wow64RevertWow64FsRedirection",
                                        "GetFileInformationByHandleEx",
                                        "SetFileInformationByHandle",
                                        "SetFileShortNameW",
                                        "MoveFileTransactedW",
                                        "CreateDirectoryTransactedW",
                                        "CreateHardLinkTransactedW",
                                        "SetFileAttributesTransactedW",
                                        "CreateFileTransactedW",
                                        "RemoveDirectoryTransactedW",
                                        "DeleteFileTransactedW",
                                        "FindFirstFileNameW",
                                        "FindNextFileNameW",
                                        "GetFinalPathNameByHandleW",
                                        "GetVolumePathNamesForVolumeNameW"};

[[noreturn]] void Throw(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
                        unsigned line, char const* file, char const* function) {
  KError error(mask, code, type, line, file, function, nullptr);
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

}  // namespace

KLibrary::KLibrary(KString const& path, char const* name) : KBase(name, true) {
  m_module = LoadLibraryA(static_cast<char const*>(path));
  if (m_module == nullptr) {
    Throw(TRACE_CRITICAL, GetLastError(), KErrorBase::WIN32_ERROR, kLoadFailureLine, kLibrarySource,
          "KB::KLibrary::KLibrary");
  }
}

KLibrary::KLibrary(LPCWSTR path, char const* name) : KBase(name, true) {
  m_module = LoadLibraryW(path);
  if (m_module == nullptr) {
    Throw(TRACE_CRITICAL, GetLastError(), KErrorBase::WIN32_ERROR, kLoadFailureLine, kLibrarySource,
          "KB::KLibrary::KLibrary");
  }
}

KLibrary::~KLibrary() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

FARPROC KLibrary::Lookup(char const* function) const {
  return GetProcAddress(m_module, function);
}

void KLibrary::Missing(unsigned line, char const* source, char const* method) {
  Throw(TRACE_SUP_EXC, SVC_NOT_SUPPORTED, KErrorBase::KB_ERROR, line, source, method);
}

static_assert(sizeof kV6Functions / sizeof kV6Functions[0] == 18);

KV6Api::KV6Api() : KLibrary(KString(kKernel32), kObjectName) {
  for (unsigned slot = 0; slot < kFunctionCount; ++slot)
    m_functions[slot] = Lookup(kV6Functions[slot]);
}

template <typename Signature>
Signature KV6Api::Bound(Function slot, unsigned line, char const* method) const {
  return As<Signature>(m_functions[slot], line, kV6ApiSource, method);
}

// Each method hands its arguments to the Windows function unchanged and returns its result.
#define KR_V6_CALL(name, ...) \
  Bound<decltype(&::KB::V6Signature::name)>(k##name, __LINE__, "KB::KV6Api::" #name)(__VA_ARGS__)

namespace V6Signature {
BOOL GetFileAttributesTransactedW(LPCWSTR, int32_t, LPVOID, HANDLE);
BOOLEAN CreateSymbolicLinkW(LPCWSTR, LPCWSTR, DWORD);
BOOL Wow64DisableWow64FsRedirection(LPVOID*);
BOOL Wow64RevertWow64FsRedirection(LPVOID);
BOOL GetFileInformationByHandleEx(HANDLE, int32_t, LPVOID, DWORD);
BOOL SetFileInformationByHandle(HANDLE, int32_t, LPVOID, DWORD);
BOOL SetFileShortNameW(HANDLE, LPCWSTR);
BOOL MoveFileTransactedW(LPCWSTR, LPCWSTR, LPPROGRESS_ROUTINE, LPVOID, DWORD, HANDLE);
BOOL CreateDirectoryTransactedW(LPCWSTR, LPCWSTR, SECURITY_ATTRIBUTES*, HANDLE);
BOOL CreateHardLinkTransactedW(LPCWSTR, LPCWSTR, SECURITY_ATTRIBUTES*, HANDLE);
BOOL SetFileAttributesTransactedW(LPCWSTR, DWORD, HANDLE);
HANDLE CreateFileTransactedW(LPCWSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE,
                             HANDLE, uint16_t*, LPVOID);
BOOL RemoveDirectoryTransactedW(LPCWSTR, HANDLE);
BOOL DeleteFileTransactedW(LPCWSTR, HANDLE);
HANDLE FindFirstFileNameW(LPCWSTR, DWORD, DWORD*, LPWSTR);
BOOL FindNextFileNameW(HANDLE, DWORD*, LPWSTR);
DWORD GetFinalPathNameByHandleW(HANDLE, LPWSTR, DWORD, DWORD);
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR, LPWSTR, DWORD, DWORD*);
}  // namespace V6Signature

BOOL KV6Api::GetFileAttributesTransactedW(LPCWSTR name, int32_t level, LPVOID information,
                                          HANDLE transaction) const {
  return KR_V6_CALL(GetFileAttributesTransactedW, name, level, information, transaction);
}

BOOLEAN KV6Api::CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) const {
  return KR_V6_CALL(CreateSymbolicLinkW, link, target, flags);
}

BOOL KV6Api::Wow64DisableWow64FsRedirection(LPVOID* old) const {
  return KR_V6_CALL(Wow64DisableWow64FsRedirection, old);
}

BOOL KV6Api::Wow64RevertWow64FsRedirection(LPVOID old) const {
  return KR_V6_CALL(Wow64RevertWow64FsRedirection, old);
}

BOOL KV6Api::GetFileInformationByHandleEx(HANDLE file, int32_t informationClass, LPVOID information,
                                          DWORD size) const {
  return KR_V6_CALL(GetFileInformationByHandleEx, file, informationClass, information, size);
}

BOOL KV6Api::SetFileInformationByHandle(HANDLE file, int32_t informationClass, LPVOID information,
                                        DWORD size) const {
  return KR_V6_CALL(SetFileInformationByHandle, file, informationClass, information, size);
}

BOOL KV6Api::SetFileShortNameW(HANDLE file, LPCWSTR shortName) const {
  return KR_V6_CALL(SetFileShortNameW, file, shortName);
}

BOOL KV6Api::MoveFileTransactedW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress,
                                 LPVOID data, DWORD flags, HANDLE transaction) const {
  return KR_V6_CALL(MoveFileTransactedW, existing, newName, progress, data, flags, transaction);
}

BOOL KV6Api::CreateDirectoryTransactedW(LPCWSTR templateDirectory, LPCWSTR directory,
                                        SECURITY_ATTRIBUTES* security, HANDLE transaction) const {
  return KR_V6_CALL(CreateDirectoryTransactedW, templateDirectory, directory, security,
                    transaction);
}

BOOL KV6Api::CreateHardLinkTransactedW(LPCWSTR link, LPCWSTR existing,
                                       SECURITY_ATTRIBUTES* security, HANDLE transaction) const {
  return KR_V6_CALL(CreateHardLinkTransactedW, link, existing, security, transaction);
}

BOOL KV6Api::SetFileAttributesTransactedW(LPCWSTR name, DWORD attributes,
                                          HANDLE transaction) const {
  return KR_V6_CALL(SetFileAttributesTransactedW, name, attributes, transaction);
}

HANDLE KV6Api::CreateFileTransactedW(LPCWSTR name, DWORD access, DWORD share,
                                     SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                                     HANDLE templateFile, HANDLE transaction, uint16_t* miniVersion,
                                     LPVOID extended) const {
  return KR_V6_CALL(CreateFileTransactedW, name, access, share, security, disposition, flags,
                    templateFile, transaction, miniVersion, extended);
}

BOOL KV6Api::RemoveDirectoryTransactedW(LPCWSTR directory, HANDLE transaction) const {
  return KR_V6_CALL(RemoveDirectoryTransactedW, directory, transaction);
}

BOOL KV6Api::DeleteFileTransactedW(LPCWSTR name, HANDLE transaction) const {
  return KR_V6_CALL(DeleteFileTransactedW, name, transaction);
}

HANDLE KV6Api::FindFirstFileNameW(LPCWSTR name, DWORD flags, DWORD* length, LPWSTR linkName) const {
  return KR_V6_CALL(FindFirstFileNameW, name, flags, length, linkName);
}

BOOL KV6Api::FindNextFileNameW(HANDLE find, DWORD* length, LPWSTR linkName) const {
  return KR_V6_CALL(FindNextFileNameW, find, length, linkName);
}

DWORD KV6Api::GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) const {
  return KR_V6_CALL(GetFinalPathNameByHandleW, file, path, size, flags);
}

BOOL KV6Api::GetVolumePathNamesForVolumeNameW(LPCWSTR volume, LPWSTR paths, DWORD size,
                                              DWORD* returned) const {
  return KR_V6_CALL(GetVolumePathNamesForVolumeNameW, volume, paths, size, returned);
}

#undef KR_V6_CALL

}  // namespace KB
