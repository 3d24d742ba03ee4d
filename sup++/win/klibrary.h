// The Windows classes that bind a system DLL's functions at run time: a library object owns
// one reference on its DLL; the newer-Windows functions of kernel32.dll are reached through
// KV6Api, whose methods throw KB::KError 105 (SUP_EXC) where this Windows lacks the function.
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
  KLibrary(KLibrary const&) = delete;
  KLibrary& operator=(KLibrary const&) = delete;
  ~KLibrary() override;

 protected:
  // The DLL's function of that export name, or null.
  FARPROC Lookup(char const* function) const;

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

}  // namespace KB
