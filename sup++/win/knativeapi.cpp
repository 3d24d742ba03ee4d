// The binders of ntdll.dll's native registry functions and of fmifs.dll's format function.
#include "klibrary.h"

namespace KB {

namespace {

constexpr char kNtApiSource[] = "sup++/win/kntapi";
constexpr char kFmIfsApiSource[] = "sup++/win/kfmifsapi";
constexpr char kObjectName[] = "KLibrary";

// The export names of KNtApi's slots, in their order.
constexpr char const* kNtFunctions[] = {"NtCreateKey", "NtSetValueKey", "NtDeleteKey", "NtClose",
                                        "RtlInitUnicodeString"};

}  // namespace

// The Windows functions' signatures, declared for their types alone.
namespace NtSignature {
NTSTATUS NtCreateKey(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, ULONG, UNICODE_STRING*, ULONG,
                     ULONG*);
NTSTATUS NtSetValueKey(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*, ULONG);
NTSTATUS NtDeleteKey(HANDLE);
NTSTATUS NtClose(HANDLE);
void RtlInitUnicodeString(UNICODE_STRING*, LPCWSTR);
void FormatEx(LPWSTR, DWORD, LPWSTR, LPWSTR, BOOL, DWORD, PFMIFSCALLBACK);
}  // namespace NtSignature

KNtApi::KNtApi() : KLibrary(KString("ntdll.dll"), kObjectName) {
  static_assert(sizeof kNtFunctions / sizeof kNtFunctions[0] == kFunctionCount);
  for (unsigned slot = 0; slot < kFunctionCount; ++slot)
    m_functions[slot] = Lookup(kNtFunctions[slot]);
}

template <typename Signature>
Signature KNtApi::Bound(Function slot, unsigned line, char const* method) const {
  return As<Signature>(m_functions[slot], line, kNtApiSource, method);
}

// Each method hands its arguments to the Windows function unchanged and returns its result.
#define KR_NT_CALL(name, ...) \
  Bound<decltype(&NtSignature::name)>(k##name, __LINE__, "KB::KNtApi::" #name)(__VA_ARGS__)

NTSTATUS KNtApi::NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                             ULONG titleIndex, UNICODE_STRING* keyClass, ULONG options,
                             ULONG* disposition) const {
  return KR_NT_CALL(NtCreateKey, key, access, attributes, titleIndex, keyClass, options,
                    disposition);
}

NTSTATUS KNtApi::NtSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG titleIndex, ULONG type,
                               void* data, ULONG size) const {
  return KR_NT_CALL(NtSetValueKey, key, name, titleIndex, type, data, size);
}

NTSTATUS KNtApi::NtDeleteKey(HANDLE key) const {
  return KR_NT_CALL(NtDeleteKey, key);
}

NTSTATUS KNtApi::NtClose(HANDLE handle) const {
  return KR_NT_CALL(NtClose, handle);
}

void KNtApi::RtlInitUnicodeString(UNICODE_STRING* target, LPCWSTR source) const {
  KR_NT_CALL(RtlInitUnicodeString, target, source);
}

#undef KR_NT_CALL

KFmIfsApi::KFmIfsApi() : KLibrary(KString("fmifs.dll"), kObjectName) {
  m_formatEx = Lookup("FormatEx");
}

void KFmIfsApi::FormatEx(LPWSTR driveRoot, DWORD mediaFlag, LPWSTR format, LPWSTR label, BOOL quick,
                         DWORD clusterSize, PFMIFSCALLBACK callback) const {
  As<decltype(&NtSignature::FormatEx)>(m_formatEx, __LINE__, kFmIfsApiSource,
                                       "KB::KFmIfsApi::FormatEx")(
      driveRoot, mediaFlag, format, label, quick, clusterSize, callback);
}

}  // namespace KB
