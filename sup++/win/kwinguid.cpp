// GUID values of the Windows classes and their text form, as logs, profiles and XML files
// hold them.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kwin_int.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {
namespace KWinUtil {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinutil";
// Digits of the five sections of the text form.
constexpr size_t kSectionDigits[] = {8, 4, 4, 4, 12};

[[noreturn]] void NotAGuid(TRACE_MESSAGE mask, unsigned int line) {
  RaiseWin(mask, SVC_NOT_A_NUMBER, KErrorBase::KB_ERROR, kSourceFile,
           "KB::KWinUtil::GuidFromString", line);
}

// The value of `digits` hexadecimal digits, all of them; false where one is no digit.
bool HexValue(std::string_view digits, uint64_t* value) {
  uint64_t result = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

KWinGuid::KWinGuid() : m_guid{} {}

KWinGuid::KWinGuid(uint32_t first, uint16_t second, uint16_t third, uint8_t b0, uint8_t b1,
                   uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7)
    : m_guid{first, second, third, {b0, b1, b2, b3, b4, b5, b6, b7}} {}

KWinGuid::KWinGuid(GUID const* guid) : m_guid(*guid) {}

KWinGuid::KWinGuid(GUID const& guid) : m_guid(guid) {}

KWinGuid::KWinGuid(KString const& text) : m_guid(GuidFromString(text)) {}

KWinGuid& KWinGuid::operator=(GUID const& guid) {
  m_guid = guid;
  return *this;
}

KWinGuid::operator GUID() const {
  return m_guid;
}

bool KWinGuid::IsNull() const {
  static constexpr unsigned char kZero[sizeof(GUID)] = {};
  return std::memcmp(&m_guid, kZero, sizeof(GUID)) == 0;
}

void KWinGuid::Clear() {
  m_guid = GUID{};
}

KString KWinGuid::GetString() const {
  return GuidToString(m_guid);
}

KString GuidToString(GUID const& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned int>(guid.Data1), static_cast<unsigned int>(guid.Data2),
                static_cast<unsigned int>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return KString(text);
}

GUID GuidFromString(KString const& text) {
  if (text.IsEmpty()) NotAGuid(TRACE_CRITICAL, __LINE__);
  std::string_view rest(static_cast<char const*>(text));
  if (rest.front() == '{' || rest.back() == '}') {
    if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') {
      NotAGuid(TRACE_SUP_EXC, __LINE__);
    }
    rest = rest.substr(1, rest.size() - 2);
  }
  uint64_t values[5] = {};
  for (size_t section = 0; section < 5; ++section) {
    const size_t digits = kSectionDigits[section];
    const bool last = section == 4;
    if (rest.size() < digits + (last ? 0 : 1) ||
        !HexValue(rest.substr(0, digits), &values[section])) {
      NotAGuid(TRACE_SUP_EXC, __LINE__);
    }
    if (!last && rest[digits] != '-') NotAGuid(TRACE_SUP_EXC, __LINE__);
    rest.remove_prefix(last ? digits : digits + 1);
  }
  if (!rest.empty()) NotAGuid(TRACE_SUP_EXC, __LINE__);
  GUID guid{};
  guid.Data1 = static_cast<uint32_t>(values[0]);
  guid.Data2 = static_cast<uint16_t>(values[1]);
  guid.Data3 = static_cast<uint16_t>(values[2]);
  guid.Data4[0] = static_cast<uint8_t>(values[3] >> 8);
  guid.Data4[1] = static_cast<uint8_t>(values[3]);
  for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<uint8_t>(values[4] >> (8 * (5 - i)));
  return guid;
}

KString GetGuidString() {
  GUID guid{};
  const HRESULT result = CoCreateGuid(&guid);
  if (result != S_OK) {
    RaiseWin(TRACE_CRITICAL, static_cast<unsigned int>(result), KErrorBase::COM_ERROR, kSourceFile,
             "KB::KWinUtil::GetGuidString", __LINE__);
  }
  return GuidToString(guid);
}

}  // namespace KWinUtil
}  // namespace KB
