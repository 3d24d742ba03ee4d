// The agent utility library's search of the moves Windows carries out at its next start
// (utlwin.h): the pending-rename values of the session manager, read whole.
#include <string>
#include <vector>

#include "sup/trace.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/registry.h"

namespace {

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char16_t* kValues[] = {u"PendingFileRenameOperations",
                                       u"PendingFileRenameOperations2",
                                       u"PendingFileRenameOperations3"};
constexpr DWORD kFirstBytes = 32768;
constexpr DWORD kStepBytes = 32768;
constexpr DWORD kMostBytes = 983339;

// An entry as the comparison takes it: past a replacing move's "!", past a leading "\??\" or
// "\\?\", letters folded.
std::u16string Plain(std::u16string text) {
  if (!text.empty() && text[0] == u'!') text.erase(0, 1);
  for (const std::u16string prefix : {u"\\??\\", u"\\\\?\\"}) {
    if (text.compare(0, prefix.size(), prefix) == 0) {
      text.erase(0, prefix.size());
      break;
    }
  }
  for (char16_t& unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
  }
  return text;
}

// The strings of one value: 0, 2 for a value that is not there, 14 past the bound, else the
// read's mapped failure.
uint32_t ReadValue(HKEY key, const char16_t* name, std::vector<std::u16string>* entries) {
  std::vector<BYTE> buffer(kFirstBytes);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buffer.size());
    const LSTATUS read = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size);
    if (read == ERROR_FILE_NOT_FOUND) return UTL_STATUS_NOT_FOUND;
    if (read == ERROR_MORE_DATA) {
      if (buffer.size() + kStepBytes > kMostBytes) return UTL_STATUS_NO_MEMORY;
      buffer.resize(buffer.size() + kStepBytes);
      continue;
    }
    if (read != ERROR_SUCCESS) return UtlMapOsError(static_cast<uint32_t>(read), 0);
    const auto* units = reinterpret_cast<const char16_t*>(buffer.data());
    const size_t count = size / sizeof(char16_t);
    for (size_t at = 0; at < count && units[at] != 0;) {
      std::u16string entry;
      while (at < count && units[at] != 0) entry.push_back(units[at++]);
      entries->push_back(Plain(entry));
      ++at;
    }
    return UTL_STATUS_OK;
  }
}

// 0 when both strings are entries of the value, else 2; the value's read failure as it is.
uint32_t FindInValue(HKEY key, const char16_t* name, const std::u16string& source,
                     const std::u16string& destination) {
  std::vector<std::u16string> entries;
  const uint32_t status = ReadValue(key, name, &entries);
  if (status != UTL_STATUS_OK) return status;
  bool foundSource = false, foundDestination = false;
  for (const std::u16string& entry : entries) {
    foundSource = foundSource || entry == source;
    foundDestination = foundDestination || entry == destination;
  }
  return foundSource && foundDestination ? UTL_STATUS_OK : UTL_STATUS_NOT_FOUND;
}

}  // namespace

uint32_t UtlFindPendingRename(const char* destination, const char* source) {
  if (destination == nullptr || source == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  uint32_t status = UTL_STATUS_NOT_FOUND;
  HKEY key = nullptr;
  if (UtlIsNtFamily() != 0 &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    const std::u16string from = Plain(utl::Wide(source));
    const std::u16string to = Plain(utl::Wide(destination));
    for (const char16_t* value : kValues) {
      status = FindInValue(key, value, from, to);
      if (status != UTL_STATUS_NOT_FOUND) break;
    }
    RegCloseKey(key);
  }
  if (status != UTL_STATUS_OK) {
    Msg(UTL_TRACE_CRITICAL, "Utl: Deferred move not found, src:%s=>dst:%s", source, destination);
  }
  return status;
}
