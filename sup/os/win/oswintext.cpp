// Windows layer: text across the Windows boundary, UTF-8 on the library's side and UTF-16 on
// Windows'.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "oswin_int.h"
#include "sup/convert.h"
#include "sup/mbcs.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace oswin {

namespace {

// The Windows 95 family takes the single-byte ("A") forms of the calls.
constexpr uint32_t kOsTypeWindows95 = 5;

}  // namespace

uint32_t WideFromUtf8(const char* text, std::u16string* out) {
  out->clear();
  if (text == nullptr || Utf8Valid(text) == 0) return SVC_BAD_ARGUMENT;
  // Every UTF-8 character takes at least as many bytes as it takes UTF-16 units.
  const size_t capacity = std::strlen(text) + 1;
  out->resize(capacity);
  Utf8ToUtf16(reinterpret_cast<uint16_t*>(out->data()), text, static_cast<uint32_t>(capacity));
  out->resize(std::char_traits<char16_t>::length(out->c_str()));
  return SVC_OK;
}

void Utf8FromWide(const WCHAR* text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  Utf16ToUtf8(buffer, reinterpret_cast<const uint16_t*>(text), size);
}

bool NameFromWide(std::u16string_view text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  const std::u16string whole(text);
  // Up to three bytes per unit, and the terminator.
  std::string converted(whole.size() * 3 + 1, '\0');
  Utf16ToUtf8(converted.data(), reinterpret_cast<const uint16_t*>(whole.c_str()),
              static_cast<uint32_t>(converted.size()));
  const size_t length = std::strlen(converted.c_str());
  if (length + 1 > size) return false;
  std::memcpy(buffer, converted.c_str(), length + 1);
  return true;
}

bool NameFromSingleByte(const char* text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  // A single byte becomes at most three of UTF-8.
  std::string converted(std::strlen(text) * 3 + 1, '\0');
  MbcsToUtf8(converted.data(), text, static_cast<uint32_t>(converted.size()));
  const size_t length = std::strlen(converted.c_str());
  if (length + 1 > size) return false;
  std::memcpy(buffer, converted.c_str(), length + 1);
  return true;
}

std::string SingleByteFromUtf8(const char* text) {
  std::string single(std::strlen(text) + 1, '\0');
  Utf8ToMbcs(single.data(), text, static_cast<uint32_t>(single.size()));
  single.resize(std::strlen(single.c_str()));
  return single;
}

bool UsesSingleByteCalls() {
  return SvcGetOSType() == kOsTypeWindows95;
}

}  // namespace oswin

// The local code page is Windows' ANSI code page, in place of the portable ASCII one.
SUP_EXPORT uint16_t* MbcsToUtf16(uint16_t* dst, const char* src, uint32_t n) {
  if (dst == nullptr || n == 0) return dst;
  dst[0] = 0;
  if (src == nullptr) return dst;
  const int needed = MultiByteToWideChar(CP_ACP, 0, src, -1, nullptr, 0);
  if (needed <= 0) return dst;
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, src, -1, wide.data(), needed) != needed) return dst;
  // One byte is one unit of the code page, so any cut falls between characters.
  const size_t units = std::min<size_t>(static_cast<size_t>(needed) - 1, n - 1);
  std::memcpy(dst, wide.data(), units * sizeof(uint16_t));
  dst[units] = 0;
  return dst;
}

SUP_EXPORT char* Utf16ToMbcs(char* dst, const uint16_t* src, uint32_t n) {
  if (dst == nullptr || n == 0) return dst;
  dst[0] = '\0';
  if (src == nullptr) return dst;
  const auto* wide = reinterpret_cast<const WCHAR*>(src);
  const int needed = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return dst;
  std::string bytes(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, bytes.data(), needed, nullptr, nullptr) != needed) {
    return dst;
  }
  const size_t length = std::min<size_t>(static_cast<size_t>(needed) - 1, n - 1);
  std::memcpy(dst, bytes.data(), length);
  dst[length] = '\0';
  return dst;
}

// As "sup/osd.h" declares them; that header's errno mapping is the Linux build's.
SUP_EXPORT uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity);
SUP_EXPORT uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity);

uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity) {
  if (out == nullptr || capacity == 0 || text == nullptr) return SVC_BAD_ARGUMENT;
  if (WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(text), -1, out,
                          static_cast<int>(std::min<uint32_t>(capacity, INT32_MAX)), nullptr,
                          nullptr) == 0) {
    out[0] = '\0';
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity) {
  if (out == nullptr || capacity == 0 || text == nullptr) return SVC_BAD_ARGUMENT;
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<WCHAR*>(out),
                          static_cast<int>(std::min<uint32_t>(capacity, INT32_MAX))) == 0) {
    out[0] = 0;
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}
