// The stand-in's native registry calls: keys by their native names over the registry calls,
// so that access checks, link keys and saves are those of registry.cpp.
#include <string>

#include "w32sim/native.h"
#include "w32sim_int.h"

namespace {

NTSTATUS StatusOf(LSTATUS error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

std::u16string Counted(const UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return std::u16string();
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

}  // namespace

NTSTATUS NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG,
                     UNICODE_STRING*, ULONG options, ULONG* disposition) {
  if (key == nullptr || attributes == nullptr || attributes->RootDirectory != nullptr ||
      attributes->ObjectName == nullptr || attributes->ObjectName->Length % 2 != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *key = nullptr;
  const std::string path =
      w32sim::RegistryPathOfNative(w32sim::Wtf8FromUtf16(Counted(attributes->ObjectName)));
  const size_t root = path.find('\\');
  if (root == std::string::npos) return STATUS_OBJECT_NAME_NOT_FOUND;
  const HKEY base = path.compare(0, root, "HKEY_USERS") == 0 ? HKEY_USERS : HKEY_LOCAL_MACHINE;
  std::u16string relative;
  if (!w32sim::Utf16FromWtf8(path.substr(root + 1), &relative)) return STATUS_INVALID_PARAMETER;
  HKEY made = nullptr;
  DWORD how = 0;
  const LSTATUS error =
      RegCreateKeyExW(base, relative.c_str(), 0, nullptr, options, access, nullptr, &made, &how);
  if (error != ERROR_SUCCESS) return StatusOf(error);
  *key = made;
  if (disposition != nullptr) *disposition = how;
  return STATUS_SUCCESS;
}

NTSTATUS NtSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG, ULONG type, void* data,
                       ULONG size) {
  if (name != nullptr && name->Length % 2 != 0) return STATUS_INVALID_PARAMETER;
  const std::u16string valueName = Counted(name);
  return StatusOf(RegSetValueExW(static_cast<HKEY>(key), valueName.c_str(), 0, type,
                                 static_cast<const BYTE*>(data), size));
}

NTSTATUS NtDeleteKey(HANDLE key) {
  return StatusOf(RegDeleteKeyW(static_cast<HKEY>(key), u""));
}

NTSTATUS NtClose(HANDLE handle) {
  return StatusOf(RegCloseKey(static_cast<HKEY>(handle)));
}

void RtlInitUnicodeString(UNICODE_STRING* target, LPCWSTR source) {
  const size_t units = source == nullptr ? 0 : std::char_traits<char16_t>::length(source);
  target->Buffer = const_cast<LPWSTR>(source);
  target->Length = static_cast<USHORT>(units * sizeof(WCHAR));
  target->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : target->Length + 2);
}
