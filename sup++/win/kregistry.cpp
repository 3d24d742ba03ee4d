// The registry key object: one open key below a root, its values by type and its sub-keys and
// values one at a time.
#include "sup++/win/kregistry.h"

#include <cstring>

#include "kwin_int.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kregistry";
constexpr uint32_t kInitialBytes = 2048;
// Room for the longest key name, 255 units and the terminator, whatever the last read left.
constexpr uint32_t kKeyNameBytes = 256 * sizeof(WCHAR);
// The longest value name the registry allows, with its terminator.
constexpr DWORD kValueNameUnits = 16384;
// A read grows the buffer to a value's size while the buffer is at most this.
constexpr uint32_t kMostRetriedBytes = 0xA00000;

[[noreturn]] void Fail(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
                       char const* function, unsigned int line) {
  RaiseWin(mask, code, type, kSourceFile, function, line);
}

void FailOnWindowsError(LSTATUS status, TRACE_MESSAGE mask, char const* function,
                        unsigned int line) {
  if (status != ERROR_SUCCESS) {
    Fail(mask, static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function, line);
  }
}

}  // namespace

KRegistry::KRegistry(char const* name)
    : KBase(name, true),
      m_root(nullptr),
      m_lastWriteTime{},
      m_keyIndex(0),
      m_valueIndex(0),
      m_open(false),
      m_buffer(kInitialBytes, "KHeapPtr buffer"),
      m_valueType(REG_NONE),
      m_key(nullptr) {}

KRegistry::KRegistry(HKEY root, KString const& path, char const* name) : KRegistry(name) {
  Open(root, path, 0, KEY_ALL_ACCESS);
}

KRegistry::~KRegistry() {
  Close();
  // Every hive is tried, whatever the ones before it gave.
  for (auto const& [root, subKey] : m_hives) {
    try {
      UnloadHiveInternal(root, subKey);
    } catch (...) {
      Msg(TRACE_REG, "Hive %s left loaded", static_cast<char const*>(subKey));
    }
  }
}

void KRegistry::Open(HKEY root, KString const& path, unsigned long options, unsigned long access) {
  Close();
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root, WideText(path).c_str(), static_cast<DWORD>(options),
                                       static_cast<REGSAM>(access), &key);
  FailOnWindowsError(status, TRACE_SUP_EXC, "KB::KRegistry::Open", __LINE__);
  TakeKey(root, path, key);
}

void KRegistry::Open(HKEY root, KString const& path, KString const& subKey, unsigned long options,
                     unsigned long access) {
  Open(root, AppendWinPathSep(path) + subKey, options, access);
}

void KRegistry::Create(HKEY root, KString const& path, unsigned long options,
                       unsigned long access) {
  Close();
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(root, WideText(path).c_str(), 0, nullptr, static_cast<DWORD>(options),
                      static_cast<REGSAM>(access), nullptr, &key, nullptr);
  FailOnWindowsError(status, TRACE_REG, "KB::KRegistry::Create", __LINE__);
  TakeKey(root, path, key);
}

void KRegistry::TakeKey(HKEY root, KString const& path, HKEY key) {
  m_key = key;
  m_open = true;
  m_path = path;
  m_root = root;
  ResetEnum();
}

void KRegistry::Close() {
  if (m_open) (void)RegCloseKey(m_key);
  m_open = false;
  m_key = nullptr;
  m_path.Empty();
}

HKEY KRegistry::GetOpenKeyHandle() const {
  if (!m_open) {
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "KB::KRegistry::GetOpenKeyHandle",
         __LINE__);
  }
  return m_key;
}

void KRegistry::ResetEnum() {
  m_keyIndex = 0;
  m_valueIndex = 0;
}

bool KRegistry::EnumKey() {
  if (m_buffer.Size() < kKeyNameBytes) m_buffer.Resize(kKeyNameBytes);
  DWORD units = m_buffer.Size() / sizeof(WCHAR);
  auto* name = reinterpret_cast<WCHAR*>(m_buffer.GetPointer<unsigned char>());
  const LSTATUS status =
      RegEnumKeyExW(m_key, m_keyIndex++, name, &units, nullptr, nullptr, nullptr, &m_lastWriteTime);
  if (status == ERROR_NO_MORE_ITEMS) return false;
  FailOnWindowsError(status, TRACE_REG, "KB::KRegistry::EnumKey", __LINE__);
  m_currentKeyName = TextOfUnits(name, units);
  return true;
}

bool KRegistry::EnumValue() {
  std::u16string name(kValueNameUnits, u'\0');
  DWORD units = kValueNameUnits;
  const LSTATUS status =
      RegEnumValueW(m_key, m_valueIndex++, name.data(), &units, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_NO_MORE_ITEMS) return false;
  FailOnWindowsError(status, TRACE_REG, "KB::KRegistry::EnumValue", __LINE__);
  const KString valueName = TextOfUnits(name.data(), units);
  LoadKeyData(valueName);
  m_currentValueName = valueName;
  return true;
}

void KRegistry::LoadKeyData(KString const& valueName) const {
  const std::u16string name = WideText(valueName);
  // Windows reports only the size for a buffer without memory, which must not pass for a read.
  if (m_buffer.Size() == 0) m_buffer.Resize(kInitialBytes);
  for (;;) {
    DWORD bytes = m_buffer.Size();
    DWORD type = REG_NONE;
    const LSTATUS status = RegQueryValueExW(m_key, name.c_str(), nullptr, &type,
                                            m_buffer.GetPointer<unsigned char>(), &bytes);
    m_valueType = type;
    if (status == ERROR_SUCCESS) {
      m_buffer.Resize(bytes);
      return;
    }
    // Every failed attempt is written, the retried ones too.
    const KError error =
        MakeWinError(TRACE_SUP_EXC, static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR,
                     kSourceFile, "KB::KRegistry::LoadKeyData", __LINE__);
    if (status != ERROR_MORE_DATA || m_buffer.Size() > kMostRetriedBytes) throw error;
    m_buffer.Resize(bytes);
  }
}

void KRegistry::ExpectType(std::initializer_list<uint32_t> types, TRACE_MESSAGE mask,
                           char const* function) const {
  for (const uint32_t type : types) {
    if (m_valueType == type) return;
  }
  Fail(mask, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function, __LINE__);
}

template <typename T>
T KRegistry::ReadData() const {
  T value;
  std::memcpy(&value, m_buffer.Cast<unsigned char>(sizeof(T)), sizeof(T));
  return value;
}

unsigned long KRegistry::GetValueDWORD(KString const& name) const {
  LoadKeyData(name);
  ExpectType({REG_DWORD}, TRACE_SOFTBUS, "KB::KRegistry::GetValueDWORD");
  return ReadData<uint32_t>();
}

unsigned long long KRegistry::GetValueQWORD(KString const& name) const {
  LoadKeyData(name);
  ExpectType({REG_QWORD}, TRACE_SOFTBUS, "KB::KRegistry::GetValueQWORD");
  return ReadData<uint64_t>();
}

KString KRegistry::GetValueString(KString const& name) const {
  LoadKeyData(name);
  ExpectType({REG_SZ, REG_EXPAND_SZ}, TRACE_SUP_EXC, "KB::KRegistry::GetValueString");
  (void)m_buffer.Cast<unsigned char>(sizeof(WCHAR));
  return TextOfUnits(reinterpret_cast<WCHAR const*>(m_buffer.GetPointer<unsigned char>()),
                     m_buffer.Size() / sizeof(WCHAR));
}

// Beside the other value reads, so that what a hive holds reaches it through one reader.
KString KRegistry::GetValueLink() const {
  LoadKeyData("SymbolicLinkValue");
  ExpectType({REG_LINK}, TRACE_SUP_EXC, "KB::KRegistry::GetValueLink");
  if (m_buffer.Size() == 0) return KString();
  return TextOfUnits(reinterpret_cast<WCHAR const*>(*m_buffer), m_buffer.Size() / sizeof(WCHAR));
}

void KRegistry::GetValueBinary(KString const& name, std::vector<unsigned char>& out) const {
  LoadKeyData(name);
  ExpectType({REG_BINARY}, TRACE_SUP_EXC, "KB::KRegistry::GetValueBinary");
  const unsigned char* data = m_buffer.GetPointer<unsigned char>();
  out.assign(data, data + m_buffer.Size());
}

void KRegistry::GetValueMultiString(KString const& name, KRegistryMultiString& out) const {
  LoadKeyData(name);
  ExpectType({REG_MULTI_SZ}, TRACE_SUP_EXC, "KB::KRegistry::GetValueMultiString");
  out.SetRawValue(m_buffer.Size(), m_buffer.GetPointer<unsigned char>());
}

void KRegistry::SetValue(KString const& name, unsigned long type, void const* data,
                         unsigned long size) {
  const LSTATUS status = RegSetValueExW(m_key, WideText(name).c_str(), 0, static_cast<DWORD>(type),
                                        static_cast<BYTE const*>(data), static_cast<DWORD>(size));
  FailOnWindowsError(status, TRACE_REG, "KB::KRegistry::SetValue", __LINE__);
}

void KRegistry::SetValueDWORD(KString const& name, unsigned long value) {
  const auto data = static_cast<uint32_t>(value);
  SetValue(name, REG_DWORD, &data, sizeof data);
}

void KRegistry::SetValueQWORD(KString const& name, unsigned long long value) {
  const auto data = static_cast<uint64_t>(value);
  SetValue(name, REG_QWORD, &data, sizeof data);
}

void KRegistry::SetValueString(KString const& name, KString const& text) {
  const std::u16string wide = WideText(text);
  SetValue(name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

void KRegistry::SetValueBinary(KString const& name, std::vector<unsigned char> const& data) {
  m_buffer.Resize(static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(m_buffer.GetPointer<unsigned char>(), data.data(), data.size());
  SetValue(name, REG_BINARY, m_buffer.GetPointer<unsigned char>(), data.size());
}

void KRegistry::SetValueMultiString(KString const& name, KRegistryMultiString const& list) {
  SetValue(name, REG_MULTI_SZ, list.GetRawValuePointer(), list.GetRawValueLength());
}

void KRegistry::DeleteValue(KString const& name) {
  const LSTATUS status = RegDeleteValueW(m_key, WideText(name).c_str());
  FailOnWindowsError(status, TRACE_REG, "KB::KRegistry::DeleteValue", __LINE__);
}

void KRegistry::Flush() {
  if (!m_open)
    Fail(TRACE_REG, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "KB::KRegistry::Flush", __LINE__);
  FailOnWindowsError(RegFlushKey(m_key), TRACE_REG, "KB::KRegistry::Flush", __LINE__);
}

KString KRegistry::StringFromHKEY(HKEY const& root) {
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_USERS) return "HKEY_USERS";
  if (root == HKEY_CURRENT_CONFIG) return "HKEY_CURRENT_CONFIG";
  const auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(root));
  return KString("Unknown HKEY Value: ") + KUtil::NumberToString(value, false);
}

}  // namespace KB
