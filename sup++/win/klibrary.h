// The Windows classes that bind a system DLL's functions at run time: a library object owns
// one reference on its DLL; the newer-Windows functions of kernel32.dll are reached through
// KV6Api, the native registry functions through KNtApi and the format function through
// KFmIfsApi, whose methods throw KB::KError 105 (SUP_EXC) where this Windows lacks the
// function.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {

class KB_EXPORT KLibrary : public KBase {
 public:
  // Loads the DLL at `path` (ASCII); throws KError with the Windows error (CRITICAL) where it
  // does not load.
  KLibrary(KString const& path, char const* name);
  // The same for a path in UTF-16, through LoadLibraryW, so that no code page limits it.
  KLibrary(LPCWSTR path, char const* name);
  KLibrary(KLibrary const&) = delete;
  KLibrary& operator=(KLibrary const&) = delete;
  ~KLibrary() override;

 protected:
  // The DLL's function of that export name, or null.
  FARPROC Lookup(char const* function) const;
  // A bound function the DLL lacks: throws 105 (SUP_EXC) naming the method and its line.
  [[noreturn]] static void Missing(unsigned line, char const* source, char const* method);
  // The bound function `function` as `Signature`, or Missing where it is null.
  template <typename Signature>
  static Signature As(FARPROC function, unsigned line, char const* source, char const* method) {
    if (function == nullptr) Missing(line, source, method);
    // Through the generic function type, which converts to any other without a warning.
    return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(function));
  }

 private:
  HMODULE m_module = nullptr;
};

// The progress routine of the transacted move, as Windows declares it.
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER total, LARGE_INTEGER transferred,
                                     LARGE_INTEGER streamSize, LARGE_INTEGER streamTransferred,
                                     DWORD stream, DWORD reason, HANDLE source, HANDLE destination,
                                     LPVOID data);

class KB_EXPORT KV6Api : public KLibrary {
 public:
  KV6Api();

  BOOL GetFileAttributesTransactedW(LPCWSTR name, int32_t level, LPVOID information,
                                    HANDLE transaction) const;
  BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) const;
  BOOL Wow64DisableWow64FsRedirection(LPVOID* old) const;
  BOOL Wow64RevertWow64FsRedirection(LPVOID old) const;
  BOOL GetFileInformationByHandleEx(HANDLE file, int32_t informationClass, LPVOID information,
                                    DWORD size) const;
  BOOL SetFileInformationByHandle(HANDLE file, int32_t informationClass, LPVOID information,
                                  DWORD size) const;
  BOOL SetFileShortNameW(HANDLE file, LPCWSTR shortName) const;
  BOOL MoveFileTransactedW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress,
                           LPVOID data, DWORD flags, HANDLE transaction) const;
  BOOL CreateDirectoryTransactedW(LPCWSTR templateDirectory, LPCWSTR directory,
                                  SECURITY_ATTRIBUTES* security, HANDLE transaction) const;
  BOOL CreateHardLinkTransactedW(LPCWSTR link, LPCWSTR existing, SECURITY_ATTRIBUTES* security,
                                 HANDLE transaction) const;
  BOOL SetFileAttributesTransactedW(LPCWSTR name, DWORD attributes, HANDLE transaction) const;
  HANDLE CreateFileTransactedW(LPCWSTR name, DWORD access, DWORD share,
                               SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                               HANDLE templateFile, HANDLE transaction, uint16_t* miniVersion,
                               LPVOID extended) const;
  BOOL RemoveDirectoryTransactedW(LPCWSTR directory, HANDLE transaction) const;
  BOOL DeleteFileTransactedW(LPCWSTR name, HANDLE transaction) const;
  HANDLE FindFirstFileNameW(LPCWSTR name, DWORD flags, DWORD* length, LPWSTR linkName) const;
  BOOL FindNextFileNameW(HANDLE find, DWORD* length, LPWSTR linkName) const;
  DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) const;
  BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume, LPWSTR paths, DWORD size,
                                        DWORD* returned) const;

 private:
  // One slot per function, in the order of the methods; null where the DLL lacks it.
  enum Function : unsigned {
    kGetFileAttributesTransactedW,
    kCreateSymbolicLinkW,
    kWow64DisableWow64FsRedirection,
    kWow64RevertWow64FsRedirection,
    kGetFileInformationByHandleEx,
    kSetFileInformationByHandle,
    kSetFileShortNameW,
    kMoveFileTransactedW,
    kCreateDirectoryTransactedW,
    kCreateHardLinkTransactedW,
    kSetFileAttributesTransactedW,
    kCreateFileTransactedW,
    kRemoveDirectoryTransactedW,
    kDeleteFileTransactedW,
    kFindFirstFileNameW,
    kFindNextFileNameW,
    kGetFinalPathNameByHandleW,
    kGetVolumePathNamesForVolumeNameW,
    kFunctionCount,
  };
  // The bound function of `slot` as `Signature`; throws 105 for a missing one, naming the
  // method and its line.
  template <typename Signature>
  Signature Bound(Function slot, unsigned line, char const* method) const;

  FARPROC m_functions[kFunctionCount] = {};
};

// The native registry functions of ntdll.dll.
class KB_EXPORT KNtApi : public KLibrary {
 public:
  KNtApi();

  NTSTATUS NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                       ULONG titleIndex, UNICODE_STRING* keyClass, ULONG options,
                       ULONG* disposition) const;
  NTSTATUS NtSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG titleIndex, ULONG type, void* data,
                         ULONG size) const;
  NTSTATUS NtDeleteKey(HANDLE key) const;
  NTSTATUS NtClose(HANDLE handle) const;
  void RtlInitUnicodeString(UNICODE_STRING* target, LPCWSTR source) const;

 private:
  enum Function : unsigned {
    kNtCreateKey,
    kNtSetValueKey,
    kNtDeleteKey,
    kNtClose,
    kRtlInitUnicodeString,
    kFunctionCount,
  };
  template <typename Signature>
  Signature Bound(Function slot, unsigned line, char const* method) const;

  FARPROC m_functions[kFunctionCount] = {};
};

// The progress callback of the format function: a command, its sub-action and its data;
// false stops the format.
using PFMIFSCALLBACK = BOOLEAN (*)(DWORD command, DWORD subAction, LPVOID information);

// The volume format function of fmifs.dll; a Windows without the DLL fails the construction.
class KB_EXPORT KFmIfsApi : public KLibrary {
 public:
  KFmIfsApi();

  void FormatEx(LPWSTR driveRoot, DWORD mediaFlag, LPWSTR format, LPWSTR label, BOOL quick,
                DWORD clusterSize, PFMIFSCALLBACK callback) const;

 private:
  FARPROC m_formatEx = nullptr;
};

}  // namespace KB
