// The agent utility library's temporary names, wide lists, notices to other agents, the filter
// broadcast and the version tests (utl.h).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/convert.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "utl_int.h"

namespace {

constexpr uint32_t kTempCandidates = 65536;
constexpr size_t kDefaultPrefixBytes = 9;
constexpr char kDefaultExtension[] = "Tmp";
constexpr char kListTag[] = "pthLst";
constexpr uint32_t kFilterTypeMask = 0xFFFF;

// The module's counter of tried temporary names: two threads may try the same candidate, and the
// existence test moves the second one on.
std::atomic<uint32_t> g_tempCounter{0};

}  // namespace

void UtlSetTempNameCounter(uint32_t value) {
  g_tempCounter.store(value);
}

uint32_t UtlMakeTempName(const void*, const char* dir, const char* prefix, const char* ext,
                         uint32_t size, char* out) {
  if (out == nullptr || size == 0) return UTL_STATUS_BAD_ARGUMENT;
  *out = '\0';
  std::string directory = dir != nullptr ? dir : "";
  if (directory.empty()) {
    const uint32_t status = utl::DefaultTempDirectory(&directory);
    if (status != 0) return status;
  }
  if (directory.back() != '/' && directory.back() != '\\') directory += utl::Separator();
  const std::string start =
      prefix != nullptr
          ? std::string(prefix)
          : std::string(SvcGetMessagePtr(UTL_MSG_TEMP_PREFIX)).substr(0, kDefaultPrefixBytes);
  const char* extension = ext != nullptr ? ext : kDefaultExtension;
  for (uint32_t tried = 0; tried < kTempCandidates; ++tried) {
    char counter[16];
    std::snprintf(counter, sizeof counter, "%03X", g_tempCounter.fetch_add(1));
    const std::string name = std::string("") + start + counter + "." + extension;
    if (utl::EntryExists(directory, name)) continue;
    const std::string path = directory + name;
    if (path.size() + 1 > size) return UTL_STATUS_NO_MEMORY;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return UTL_STATUS_OK;
  }
  return UTL_STATUS_NO_PATH;
}

uint32_t UtlWideListToUtf8(uint32_t plain, uint32_t count, const uint16_t* list, uint32_t* size,
                           char** out) {
  if (list == nullptr || size == nullptr || out == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  *size = 0;
  std::string result;
  uint32_t at = 0;
  while (at < count && list[at] != 0) {
    uint32_t end = at;
    while (end < count && list[end] != 0) ++end;
    if (end == count) return UTL_STATUS_NOT_FOUND;
    if (plain == 0) result += static_cast<char>(list[at++]);
    // Four bytes per wide character hold any conversion of the string, which ends at list[end].
    std::string converted(4 * size_t{end - at} + 1, '\0');
    Utf16ToUtf8(converted.data(), list + at, static_cast<uint32_t>(converted.size()));
    result += converted.c_str();
    result += '\0';
    at = end + 1;
  }
  result += '\0';
  void* memory = nullptr;
  const uint32_t status =
      SvcAllocateMemory(static_cast<uint32_t>(result.size()), 0, kListTag, &memory);
  if (status != 0) return status;
  std::memcpy(memory, result.data(), result.size());
  *out = static_cast<char*>(memory);
  *size = static_cast<uint32_t>(result.size());
  return UTL_STATUS_OK;
}

uint32_t UtlNotifyRegistryAgent(uint32_t traceClass, const char* label, const char* valuePath) {
  _tagSYSINS* driver = nullptr;
  if (OdsClsGetClassEx(nullptr, 0, UTL_CLASS_REGISTRY, &driver) != 0) return UTL_STATUS_OK;
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_PUTF8;
  arguments[0].value.text = label;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = valuePath;
  const uint32_t status = SvcCallDriver(driver, UTL_IOCMD_PROTECT_VALUE, arguments);
  SUP_IGNORE_STATUS(OdsClsPutClassEx(nullptr, 0, UTL_CLASS_REGISTRY, &driver));
  if (status != 0) {
    Msg(traceClass, "Utl: Registry agent refused to keep %s (%ld)", label,
        static_cast<long>(status));
  }
  return status;
}

uint32_t UtlAddBackupFilter(const char* path, uint32_t flags, SVC_HANDLE instance) {
  if (instance == 0) return UTL_STATUS_OK;
  if (path == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  char parsed[UTL_PATH_BYTES];
  if (std::strlen(path) + 1 > sizeof parsed) return UTL_STATUS_NO_MEMORY;
  std::memcpy(parsed, path, std::strlen(path) + 1);
  uint32_t scope = 0;
  uint32_t status = UtlParseFilterPath(sizeof parsed, parsed, &scope);
  if (status != UTL_STATUS_OK) return status;
  if ((flags & UTL_FILTER_EXISTING_ONLY) != 0 && !utl::PathExists(parsed)) {
    return UTL_STATUS_NO_PATH;
  }
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = (flags & kFilterTypeMask) != 0 ? flags & kFilterTypeMask : scope;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = parsed;
  arguments[2].type = SVC_VT_HANDLE;
  arguments[2].value.handle = instance;
  return SvcBroadcast(UTL_DATA_STREAM_KIND, UTL_IOCMD_ADD_FILTER, arguments);
}

// The NT family: the support library's OS types 2, 3 and 4.
uint32_t UtlIsNtFamily() {
  const uint32_t type = SvcGetOSType();
  return type >= 2 && type <= 4 ? 1 : 0;
}

uint32_t UtlIsOsVersionAtLeast(uint32_t version) {
  return UtlIsNtFamily() != 0 && SvcGetOSVersion() >= version ? 1 : 0;
}

uint32_t UtlIsOsVersionBetween(uint32_t low, uint32_t high) {
  if (UtlIsNtFamily() == 0) return 1;
  const uint32_t version = SvcGetOSVersion();
  return low <= version && version <= high ? 1 : 0;
}
