// Path texts, the path map, macro expansion and the small conversions of the class layer's
// static helpers. The shell command runner is in the Linux part, lin/kutil.cpp.
#include "sup++/kutil.h"

#include <algorithm>
#include <string>

#include "global_int.h"
#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/instance.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/scramble.h"
#include "sup/status.h"
#include "sup/syslog.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/util.h"

namespace KB {
namespace KUtil {

namespace {

constexpr char kSeparator = '/';
constexpr uint32_t kAddressTextBytes = 256;
constexpr uint32_t kSizeTextBytes = 512;
constexpr uint32_t kPrefixBytes = 64;
// Two letters per scrambled byte and the terminator: 63 bytes of text at most.
constexpr uint32_t kScrambleBytes = 128;
// Ticks of 100 ns from 1 January 1601 to 1 January 1970, and per second.
constexpr unsigned long long kFileTimeEpoch = 116444736000000000ull;
constexpr unsigned long long kFileTimeTicksPerSecond = 10000000ull;

void Check(uint32_t status, TRACE_MESSAGE mask, char const* function) {
  if (status != SVC_OK) KB_RAISE(mask, status, function);
}

// The first instance in handle order that matches the keys; only the given ones count.
SVC_HANDLE FindFirstInstance(char const* driver, SVC_GUID const* objectId, char const* function) {
  SVC_HANDLE found = 0;
  Check(SvcFindInstanceEx(nullptr, driver, nullptr, objectId, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                          INSTANCE_ANY, nullptr, 0, &found),
        TRACE_SUP_EXC, function);
  return found;
}

std::string Bytes(KString const& text) {
  return std::string(static_cast<char const*>(text));
}

// The entries of a path, without the empty ones that repeated separators leave.
std::vector<std::string> Entries(std::string const& path) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kSeparator, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) entries.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

KString GetPathMap(unsigned int index) {
  if (index >= PATH_MAP_COUNT) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "GetPathMap");
  if (index == PATH_MAP_NONE) return KString();
  KHeapPtr<char> buffer(SVC_PATH_BYTES, "Sup++: Path map buffer");
  uint32_t status = SvcGetPathMap(index, SVC_PATH_BYTES, *buffer);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "GetPathMap");
  return KString(static_cast<char const*>(*buffer));
}

void SetPathMap(unsigned int index, KString const& directory) {
  uint32_t status = SvcSetPathMap(index, directory);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "SetPathMap");
}

KString GetPathName(unsigned int index, KString const& name) {
  if (index == PATH_MAP_NONE) return ExpandMacros(name);
  return AppendPathSep(GetPathMap(index)) + ExpandMacros(name);
}

KString AppendPathSep(KString const& path) {
  std::string text = Bytes(path);
  if (text.empty() || text.back() != kSeparator) text.push_back(kSeparator);
  return KString(text);
}

KString RemovePathSep(KString const& path) {
  std::string text = Bytes(path);
  size_t last = text.find_last_not_of(kSeparator);
  text.erase(last == std::string::npos ? 0 : last + 1);
  return KString(text);
}

KString RemoveLeadingPathSep(KString const& path) {
  std::string text = Bytes(path);
  text.erase(0, std::min(text.find_first_not_of(kSeparator), text.size()));
  return KString(text);
}

KString GetFileFromPath(KString const& path) {
  std::string text = Bytes(path);
  size_t last = text.rfind(kSeparator);
  return last == std::string::npos ? path : KString(text.substr(last + 1));
}

KString RemoveFileFromPath(KString const& path) {
  std::string copy = Bytes(path);
  std::string part;
  do {
    if (part == ".") copy = Bytes(RemovePathSep(KString(copy)));
    part = Bytes(GetFileFromPath(KString(copy)));
    copy.erase(copy.size() - part.size());
  } while (part == ".");
  return KString(copy);
}

bool IsPathWithinPath(KString const& path, KString const& other) {
  std::vector<std::string> outer = Entries(Bytes(Lowerify(path)));
  std::vector<std::string> inner = Entries(Bytes(Lowerify(other)));
  return std::search(outer.begin(), outer.end(), inner.begin(), inner.end()) != outer.end() ||
         inner.empty();
}

KString DotDotDot(unsigned int width, KString const& text) {
  KHeapPtr<char> buffer(static_cast<unsigned char const*>(text), text.GetByteSize(),
                        "Sup++: Dot dot dot buffer");
  SUP_IGNORE_STATUS(SvcDotDotDot(width, *buffer));
  return KString(static_cast<char const*>(*buffer));
}

KString ExpandMacros(KString const& text) {
  KString expanded(text);
  expanded.Expand();
  return expanded;
}

KString Lowerify(KString const& text) {
  KString lower(text);
  lower.MakeLower();
  return lower;
}

KString Quotify(KString const& text) {
  std::string quoted = Bytes(text);
  if (quoted.empty() || quoted.front() != '"') quoted.insert(quoted.begin(), '"');
  // A single quote character is both ends at once; it still needs its partner.
  if (quoted.size() == 1 || quoted.back() != '"') quoted.push_back('"');
  return KString(quoted);
}

KQword ConvertWindowsFileTimeToUnixTime(KQword const& fileTime) {
  if (fileTime.GetDword64() < kFileTimeEpoch) return KQword(0ull);
  return (fileTime - KQword(kFileTimeEpoch)) / KQword(kFileTimeTicksPerSecond);
}

KString ConvertToDisplaySize(KQword const& bytes) {
  unsigned long long value = bytes.GetDword64();
  SVC_QWORD quantity{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  char text[kSizeTextBytes] = "";
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&quantity, sizeof text, text));
  return KString(text);
}

unsigned int GetMemorySize(void* block) {
  if (block == nullptr) return 0;
  uint32_t size = 0;
  if (SvcGetMemorySize(block, &size) != SVC_OK) return 0;
  return size;
}

bool GlobalCheckCommandlineOption(KString const& option) {
  char commandLine[GLOBAL_COMMAND_LINE_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->commandLine, sizeof commandLine, commandLine);
  return KString(commandLine).Find(option, 0, false) != KString::NOT_FOUND;
}

KString GetStringFromAddress(_tagSYSADR const* address) {
  char text[kAddressTextBytes];
  uint32_t status = SvcGetStringFromAddress(address, sizeof text, text);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "GetStringFromAddress");
  return KString(text);
}

KString GetOSClassPrefix(unsigned int osType) {
  char prefix[kPrefixBytes] = "";
  uint32_t status =
      SvcGetOSClassPrefix(SvcGetOSClassEx(static_cast<int32_t>(osType)), sizeof prefix, prefix);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "GetOSClassPrefix");
  return KString(prefix);
}

KString Encrypt2(KString const& text) {
  char letters[kScrambleBytes] = "";
  SUP_IGNORE_STATUS(SvcEncrypt2(letters, text, sizeof letters));
  return KString(letters);
}

KString Decrypt2(KString const& text) {
  char plain[kScrambleBytes] = "";
  SUP_IGNORE_STATUS(SvcDecrypt2(plain, text, sizeof plain));
  return KString(plain);
}

unsigned long long FindInstance(_tagGuid const& id) {
  return FindFirstInstance(nullptr, &id, "FindInstance");
}

unsigned long long FindInstanceByDriver(KString const& driver) {
  return FindFirstInstance(driver, nullptr, "FindInstanceByDriver");
}

KGuid GetCurrentHostObjectId(bool wait) {
  KGuid id;
  Check(SvcGetNodeObjectIdEx(wait ? 1 : 0, &id), TRACE_CRITICAL, "GetCurrentHostObjectId");
  return id;
}

KString GetMessageMaskEx(unsigned long long connection) {
  char mask[SVC_MSG_MASK_TEXT_BYTES] = "";
  Check(SvcGetMessageMaskEx(connection, sizeof mask, mask), TRACE_SUP_EXC, "GetMessageMaskEx");
  return KString(mask);
}

void SetMessageMaskEx(unsigned long long connection, KString const& mask) {
  Check(SvcSetMessageMaskEx(connection, mask), TRACE_SUP_EXC, "SetMessageMaskEx");
}

void ExportSystemLogs(unsigned long long connection) {
  Check(SvcExportRemoteSystemLogs(connection), TRACE_CRITICAL, "ExportSystemLogs");
}

void ReleaseSystemLogs(unsigned long long connection) {
  Check(SvcReleaseRemoteSystemLogs(connection), TRACE_CRITICAL, "ReleaseSystemLogs");
}

}  // namespace KUtil
}  // namespace KB
