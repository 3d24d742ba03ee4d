// Size and rate texts, base64 encoding, command-line options, line-end conversion of text
// files and the small in-place text helpers.
#include "sup/util.h"

#include <cstring>

#include "global_int.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// ---- Size and rate texts ----

constexpr uint32_t kNumberBytes = 64;
constexpr uint32_t kTextBytes = 512;

constexpr uint64_t kPlainBytesLimit = 10000;
constexpr uint64_t kGigabyteThreshold = 1000000000;
constexpr uint64_t kKilobyteLimit = 1024;

constexpr uint32_t kGigabyteNumberMessage = 0x28004E;
// Indexed by unit.
constexpr uint32_t kShortSizeMessages[] = {0x280055, 0x280054, 0x280053, 0x280052};
constexpr uint32_t kLongSizeMessages[] = {0x280055, 0x280051, 0x280050, 0x28004F};
constexpr uint32_t kPerSecondMessages[] = {0x280059, 0x280058, 0x280057, 0x280056};
constexpr uint32_t kPerMinuteMessages[] = {0x28005D, 0x28005C, 0x28005B, 0x28005A};

uint64_t Value(const SVC_QWORD& value) {
  return static_cast<uint64_t>(value.high) << 32 | value.low;
}

// Whole gigabytes beyond 32 bits (4 EiB and more) do not fit the catalog's number format;
// they are shown whole, without hundredths.
void GigabyteNumber(uint64_t value, char (&number)[kNumberBytes]) {
  uint64_t megabytes = value >> 20;
  uint64_t gigabytes = megabytes / 1024;
  if (gigabytes > UINT32_MAX) {
    Txtsnprintf(number, sizeof number, "%wu", gigabytes);
    return;
  }
  uint32_t hundredths = static_cast<uint32_t>((megabytes % 1024) * 100 / 1024);
  Txtsnprintf(number, sizeof number, SvcGetMessagePtr(kGigabyteNumberMessage),
              static_cast<long>(gigabytes), static_cast<long>(hundredths));
}

uint32_t LclGetStringFromQword(uint64_t value, char (&number)[kNumberBytes]) {
  if (value > kGigabyteThreshold) {
    GigabyteNumber(value, number);
    return UTIL_UNIT_GIGABYTES;
  }
  uint32_t shown = static_cast<uint32_t>(value);
  uint32_t unit = UTIL_UNIT_BYTES;
  if (value > kPlainBytesLimit) {
    uint64_t kilobytes = (value + 1023) / 1024;
    unit = kilobytes <= kKilobyteLimit ? UTIL_UNIT_KILOBYTES : UTIL_UNIT_MEGABYTES;
    shown = static_cast<uint32_t>(unit == UTIL_UNIT_KILOBYTES ? kilobytes : kilobytes / 1024);
  }
  Txtsnprintf(number, sizeof number, "%d", shown);
  return unit;
}

bool CanWrite(uint32_t size, const char* buffer) {
  return size == 0 || buffer != nullptr;
}

// Formats in a buffer of its own, then cuts at a whole character to the caller's size.
template <typename... Arguments>
void PutMessage(uint32_t id, uint32_t size, char* buffer, Arguments... arguments) {
  char text[kTextBytes];
  Txtsnprintf(text, sizeof text, SvcGetMessagePtr(id), arguments...);
  Utf8ncpy(buffer, text, size);
}

uint32_t RateString(const uint32_t (&messages)[4], const SVC_QWORD* value, uint32_t size,
                    char* buffer) {
  if (value == nullptr || !CanWrite(size, buffer)) return SVC_BAD_ARGUMENT;
  char number[kNumberBytes];
  uint32_t unit = LclGetStringFromQword(Value(*value), number);
  PutMessage(messages[unit], size, buffer, static_cast<const char*>(number));
  return SVC_OK;
}

// ---- Base64 ----

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kGroupChars = 4;

// The written count must stay representable as the positive result.
bool Base64Fits(uint64_t written, uint64_t more, uint32_t capacity) {
  return written + more <= capacity && written + more <= INT32_MAX;
}

// The four characters of up to three bytes; `present` of them are real, the rest padding.
void EncodeGroup(const uint8_t* bytes, uint32_t present, char* out) {
  uint32_t group = static_cast<uint32_t>(bytes[0]) << 16;
  if (present > 1) group |= static_cast<uint32_t>(bytes[1]) << 8;
  if (present > 2) group |= bytes[2];
  out[0] = kBase64Alphabet[(group >> 18) & 0x3F];
  out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
  out[2] = present > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
  out[3] = present > 2 ? kBase64Alphabet[group & 0x3F] : '=';
}

// ---- Command-line options ----

// "-" + namespace + "." + key + ":" and the terminator.
constexpr uint32_t kFormBytes = 2 * UTIL_COMMAND_LINE_NAME_LIMIT + 4;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Copies the whole characters of [begin, end) that fit size - 1 bytes and terminates.
void CopySlice(const char* begin, const char* end, uint32_t size, char* buffer) {
  uint32_t written = 0;
  for (const char* p = begin; p < end;) {
    uint32_t k = Utf8chrsize(p);
    if (k > static_cast<uint32_t>(end - p) || written + k > size - 1) break;
    std::memcpy(buffer + written, p, k);
    written += k;
    p += k;
  }
  buffer[written] = 0;
}

void CopyValue(const char* start, uint32_t size, char* buffer) {
  while (IsBlank(*start)) ++start;
  const char* end = start;
  if (*start == '"' || *start == '\'') {
    char quote = *start++;
    end = start;
    while (*end != 0 && *end != quote) ++end;
  } else {
    while (*end != 0 && !IsBlank(*end)) ++end;
  }
  CopySlice(start, end, size, buffer);
}

uint32_t LclScanCommandLineKey(const char* commandLine, const char* form, uint32_t size,
                               char* buffer) {
  const char* found = Utf8istr(commandLine, form);
  if (found == nullptr) return SVC_NOT_FOUND;
  CopyValue(found + std::strlen(form), size, buffer);
  return SVC_OK;
}

uint32_t LclScanCommandLine(const char* commandLine, const char* nameSpace, const char* key,
                            uint32_t size, char* buffer) {
  char form[kFormBytes];
  if (nameSpace != nullptr) {
    for (const char* separator : {"=", ":"}) {
      Txtsnprintf(form, sizeof form, "-%s.%s%s", nameSpace, key, separator);
      if (LclScanCommandLineKey(commandLine, form, size, buffer) == SVC_OK) return SVC_OK;
    }
  }
  Txtsnprintf(form, sizeof form, "-%s=", key);
  return LclScanCommandLineKey(commandLine, form, size, buffer);
}

bool NameTooLong(const char* name) {
  return name != nullptr && std::strlen(name) > UTIL_COMMAND_LINE_NAME_LIMIT;
}

// ---- Line ends ----

constexpr const char* kSourceTag = "Sup: Conversion src buffer";
constexpr const char* kTargetTag = "Sup: Conversion dst buffer";
constexpr uint8_t kCtrlZ = 26;
// The target buffer holds twice the length and two bytes.
constexpr uint64_t kLargestConvertible = (UINT32_MAX - 2) / 2;

uint32_t AppendLineEnd(uint32_t format, char* target) {
  switch (format) {
    case UTIL_LINE_END_CRLF:
      target[0] = '\r';
      target[1] = '\n';
      return 2;
    case UTIL_LINE_END_CR:
      target[0] = '\r';
      return 1;
    case UTIL_LINE_END_LF:
      target[0] = '\n';
      return 1;
    default:
      return 0;
  }
}

// The source is terminated; the target has room for two bytes per source byte.
uint32_t ConvertLineEnds(const char* source, uint32_t format, char* target) {
  uint32_t written = 0;
  for (const char* p = source; *p != 0 && static_cast<uint8_t>(*p) != kCtrlZ; ++p) {
    if (*p != '\r' && *p != '\n') {
      target[written++] = *p;
      continue;
    }
    if (p[0] == '\r' && p[1] == '\n') ++p;
    written += AppendLineEnd(format, target + written);
  }
  target[written] = 0;
  return written;
}

uint32_t ReadWholeFile(PATH_MAP map, const char* path, uint32_t* length, char** source) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(map, path, SVC_OPEN_READ | SVC_OPEN_WRITE, &file);
  if (status != SVC_OK) return status;
  SVC_QWORD size{};
  status = SvcGetFileLength64(file, &size);
  if (status == SVC_OK && Value(size) > kLargestConvertible) status = SVC_NO_MEMORY;
  if (status == SVC_OK) {
    *length = size.low;
    status = SvcAllocateMemory(*length + 1, 0, kSourceTag, reinterpret_cast<void**>(source));
  }
  if (status == SVC_OK) status = SvcReadFile(file, 0, *length, *source);
  if (status == SVC_OK) (*source)[*length] = 0;
  uint32_t closed = SvcCloseFile(file);
  return status != SVC_OK ? status : closed;
}

}  // namespace

uint32_t SvcGetSizeStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer) {
  return SvcGetSizeStringFromQwordEx(value, size, buffer, 0);
}

uint32_t SvcGetSizeStringFromQwordEx(const SVC_QWORD* value, uint32_t size, char* buffer,
                                     uint32_t longForm) {
  if (value == nullptr || !CanWrite(size, buffer)) return SVC_BAD_ARGUMENT;
  char number[kNumberBytes];
  uint32_t unit = LclGetStringFromQword(Value(*value), number);
  const uint32_t(&messages)[4] = longForm != 0 ? kLongSizeMessages : kShortSizeMessages;
  PutMessage(messages[unit], size, buffer, static_cast<const char*>(number), value->low,
             value->high);
  return SVC_OK;
}

uint32_t SvcGetPerSecRateStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer) {
  return RateString(kPerSecondMessages, value, size, buffer);
}

uint32_t SvcGetPerMinRateStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer) {
  return RateString(kPerMinuteMessages, value, size, buffer);
}

int32_t SvcConvertTextToBase64(const void* data, uint32_t count, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || (data == nullptr && count != 0)) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t written = 0;
  for (uint32_t done = 0; done < count;) {
    if (!Base64Fits(written, kGroupChars, capacity)) return -1;
    uint32_t present = count - done < 3 ? count - done : 3;
    uint8_t group[3] = {};
    std::memcpy(group, bytes + done, present);
    EncodeGroup(group, present, buffer + written);
    written += kGroupChars;
    done += present;
  }
  if (!Base64Fits(written, 1, capacity)) return -1;
  buffer[written] = 0;
  return static_cast<int32_t>(written);
}

uint32_t SvcGetStringFromCommandLine(uint32_t flags, const char* commandLine, const char* nameSpace,
                                     const char* key, uint32_t size, char* buffer) {
  if (key == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  if (size == 0 || NameTooLong(key) || NameTooLong(nameSpace)) return SVC_BUFFER_TOO_SMALL;
  uint32_t status = SVC_NOT_FOUND;
  if (commandLine != nullptr)
    status = LclScanCommandLine(commandLine, nameSpace, key, size, buffer);
  if (status != SVC_OK) {
    char own[GLOBAL_COMMAND_LINE_BYTES];
    PrvCopyGlobalText(SvcGetGlobalDataEx()->commandLine, sizeof own, own);
    status = LclScanCommandLine(own, nameSpace, key, size, buffer);
  }
  if (status != SVC_OK) return status;
  // A value whose expansion does not fit keeps its placeholder; it is still the value.
  if ((flags & UTIL_COMMAND_LINE_NO_MACROS) == 0) SUP_IGNORE_STATUS(SvcExpandString(size, buffer));
  return SVC_OK;
}

uint32_t SvcConvertFileFormat(PATH_MAP map, const char* path, uint32_t format) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t length = 0;
  char* source = nullptr;
  uint32_t status = ReadWholeFile(map, path, &length, &source);
  char* target = nullptr;
  if (status == SVC_OK) {
    status = SvcAllocateMemory(2 * length + 2, 0, kTargetTag, reinterpret_cast<void**>(&target));
  }
  if (status == SVC_OK) {
    SVC_QWORD size{ConvertLineEnds(source, format, target), 0};
    status = SvcReplaceFileContents(map, path, &size, target);
  }
  if (target != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(target));
  if (source != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(source));
  return status;
}

uint32_t SvcShiftStringRight(uint32_t count, char* text) {
  if (text == nullptr || text[0] == 0) return 0;
  std::memmove(text + count, text, std::strlen(text) + 1);
  return count;
}

uint32_t SvcShiftStringLeft(uint32_t count, char* text) {
  if (text == nullptr || text[0] == 0) return 0;
  size_t length = std::strlen(text);
  if (count >= length) {
    text[0] = 0;
    return count;
  }
  std::memmove(text, text + count, length - count + 1);
  return count;
}

uint32_t SvcRemoveAmpersands(char* text) {
  if (text == nullptr) return SVC_OK;
  char* out = text;
  for (const char* p = text; *p != 0;) {
    uint32_t k = Utf8chrsize(p);
    if (*p != '&') {
      std::memmove(out, p, k);
      out += k;
    }
    p += k;
  }
  *out = 0;
  return SVC_OK;
}

int32_t SvcCompareInsId(const SVC_GUID* a, const SVC_GUID* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  int result = std::memcmp(a, b, sizeof *a);
  return (result > 0) - (result < 0);
}
