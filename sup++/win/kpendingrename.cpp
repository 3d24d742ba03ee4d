// Windows part of the class layer: the restart-time rename list and the Session Manager's
// multi-string values it writes, read and written through the registry calls.
#include "sup++/kpendingrename.h"

#include <algorithm>
#include <string>

#include "kglobal.h"
#include "kpendingvalue.h"
#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "winapi.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kpendingrename";
constexpr char16_t kDefaultKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kValueName[] = u"PendingFileRenameOperations";
constexpr char16_t kAllowProtectedRenames[] = u"AllowProtectedRenames";
// The numbered values RemovePath looks at beside the base one: 2 to 5.
constexpr unsigned int kLastNumberedValue = 5;
// A value takes pairs up to this many bytes; further pairs go on in the next numbered value.
constexpr size_t kValueBytes = 1u << 20;

using Strings = PendingValue::Strings;

[[noreturn]] void Throw(unsigned int code, KErrorBase::ERROR_TYPE type, char const* function) {
  KError error(TRACE_SUP_EXC, code, type, __LINE__, kSourceFile, function, nullptr);
  Msg(TRACE_SUP_EXC, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

// One commit, rollback or removal at a time in the process, over all lists: the global
// object's second section, taken before a list's own lock. 36 before the global object exists.
KCriticalSection& CommitSection(char const* function) {
  KGlobal* global = SvcGetGlobal();
  if (global == nullptr) Throw(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function);
  return global->GetWinCriticalSection();
}

std::u16string Wide(KString const& text) {
  const auto* wide = reinterpret_cast<char16_t const*>(text.CreateCachedUtf16String());
  return wide != nullptr ? std::u16string(wide) : std::u16string();
}

// The name of value number k: the base name, then the base name with k + 1.
std::u16string ValueName(unsigned int number) {
  std::u16string name = kValueName;
  if (number == 0) return name;
  for (const char digit : std::to_string(number + 1)) name.push_back(static_cast<char16_t>(digit));
  return name;
}

// The source in NT form: "\??\" in front, or in place of the first "\\?\" of a volume name.
std::u16string NtPath(std::u16string const& path, std::u16string const& mark) {
  const size_t volume = path.find(u"\\\\?\\Volume");
  if (volume == std::u16string::npos) return mark + u"\\??\\" + path;
  std::u16string out = path;
  out.replace(volume, 4, mark + u"\\??\\");
  return out;
}

// A key of HKEY_LOCAL_MACHINE opened with all access, closed with its holder.
class Key {
 public:
  Key(std::u16string const& path, char const* function) {
    const LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &m_key);
    if (status != ERROR_SUCCESS)
      Throw(static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function);
  }
  Key(Key const&) = delete;
  Key& operator=(Key const&) = delete;
  ~Key() { (void)RegCloseKey(m_key); }

  // The value's strings; false for a value that does not exist.
  bool Read(std::u16string const& name, Strings* strings, char const* function) const {
    strings->clear();
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(m_key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS)
      Throw(static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function);
    if (type != REG_MULTI_SZ) Throw(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function);
    std::vector<uint8_t> bytes(size);
    status = RegQueryValueExW(m_key, name.c_str(), nullptr, &type, bytes.data(), &size);
    if (status != ERROR_SUCCESS)
      Throw(static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function);
    *strings = PendingValue::Parse(bytes.data(), std::min<size_t>(size, bytes.size()));
    return true;
  }

  void Write(std::u16string const& name, Strings const& strings, char const* function) const {
    const std::u16string units = PendingValue::Encode(strings);
    const LSTATUS status = RegSetValueExW(m_key, name.c_str(), 0, REG_MULTI_SZ,
                                          reinterpret_cast<BYTE const*>(units.data()),
                                          static_cast<DWORD>(units.size() * sizeof(char16_t)));
    if (status != ERROR_SUCCESS)
      Throw(static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function);
  }

  void WriteDword(std::u16string const& name, DWORD value, char const* function) const {
    const LSTATUS status = RegSetValueExW(m_key, name.c_str(), 0, REG_DWORD,
                                          reinterpret_cast<BYTE const*>(&value), sizeof value);
    if (status != ERROR_SUCCESS)
      Throw(static_cast<unsigned int>(status), KErrorBase::WIN32_ERROR, function);
  }

 private:
  HKEY m_key = nullptr;
};

}  // namespace

struct KPendingRename::Lists {
  std::vector<std::pair<KString, KString>> pending;
  // Per value number: what the value held when the latest commit with pairs opened it.
  std::vector<Strings> saved;
};

KPendingRename::KPendingRename(char const* name)
    : KBase(name, true),
      m_lastCommittedCount(0),
      m_lock("KPendingRename lock"),
      m_lists(std::make_unique<Lists>()) {}

KPendingRename::KPendingRename(KPendingRename const& other)
    : KBase(other),
      m_lastCommittedCount(other.m_lastCommittedCount),
      m_lock("KPendingRename lock"),
      m_lists(std::make_unique<Lists>(*other.m_lists)) {}

KPendingRename::~KPendingRename() = default;

KPendingRename& KPendingRename::operator+=(std::pair<KString, KString> const& rename) {
  const KCritSecScopeLock lock(m_lock, "KPendingRename append");
  m_lists->pending.push_back(rename);
  return *this;
}

KPendingRename& KPendingRename::operator+=(KString const& path) {
  return *this += std::pair<KString, KString>(path, KString());
}

KPendingRename& KPendingRename::operator+=(std::vector<KString> const& paths) {
  const KCritSecScopeLock lock(m_lock, "KPendingRename append");
  for (KString const& path : paths) m_lists->pending.emplace_back(path, KString());
  return *this;
}

KPendingRename& KPendingRename::operator+=(KPendingRename const& other) {
  const KCritSecScopeLock lock(m_lock, "KPendingRename append");
  const std::vector<std::pair<KString, KString>> pairs = other.m_lists->pending;
  m_lists->pending.insert(m_lists->pending.end(), pairs.begin(), pairs.end());
  return *this;
}

void KPendingRename::PreProcessPendingRenameEntries() {
  for (auto const& [source, target] : m_lists->pending) {
    if (!target.IsEmpty()) continue;
    try {
      KFileUtil::SetAttributes(source, 0, INVALID_HANDLE_VALUE);
    } catch (KError const&) {
      // A file whose attributes stay may still be deleted at restart.
    }
  }
}

void KPendingRename::Commit(KString const& keyPath) {
  constexpr char kFunction[] = "KB::KPendingRename::Commit";
  const KCritSecScopeLock commit(CommitSection(kFunction), "KCritSecScopeLock");
  const KCritSecScopeLock list(m_lock, "KPendingRename commit");
  // A commit without pairs writes no value, so a failure of it puts back none: the values saved
  // are an earlier commit's, which stands.
  const bool writesValues = !m_lists->pending.empty();
  try {
    CommitInternal(keyPath);
    Key(kDefaultKey, kFunction).WriteDword(kAllowProtectedRenames, 1, kFunction);
    // The list empties only once the whole commit stands, so that a failed one can be redone.
    if (!m_lists->pending.empty()) {
      m_lastCommittedCount = static_cast<unsigned long>(m_lists->pending.size());
      m_lists->pending.clear();
    }
  } catch (KError const&) {
    if (!writesValues) throw;
    const std::u16string key = Wide(keyPath);
    for (unsigned int number = 0; number < m_lists->saved.size(); ++number) {
      try {
        Key(key, kFunction).Write(ValueName(number), m_lists->saved[number], kFunction);
      } catch (KError const&) {
        // The next value is put back all the same.
      }
    }
    throw;
  }
}

void KPendingRename::Commit() {
  Commit(KString(reinterpret_cast<unsigned short const*>(kDefaultKey)));
}

void KPendingRename::CommitInternal(KString const& keyPath) {
  constexpr char kFunction[] = "KB::KPendingRename::CommitInternal";
  if (m_lists->pending.empty()) return;
  PreProcessPendingRenameEntries();
  m_lists->saved.clear();
  const std::u16string keyName = Wide(keyPath);
  unsigned int number = 0;
  std::unique_ptr<Key> key;
  Strings value;
  for (auto const& [source, target] : m_lists->pending) {
    const std::u16string from = NtPath(Wide(source), u"");
    const std::u16string to = target.IsEmpty() ? std::u16string() : NtPath(Wide(target), u"!");
    for (;;) {
      if (key == nullptr) {
        key = std::make_unique<Key>(keyName, kFunction);
        Strings saved;
        (void)key->Read(ValueName(number), &saved, kFunction);
        m_lists->saved.push_back(saved);
        value = saved;
      }
      const size_t grown = (from.size() + to.size() + 2) * sizeof(char16_t);
      // A value that holds some pairs and cannot take this one goes on in the next.
      if (PendingValue::EncodedBytes(value) + grown <= kValueBytes || value.empty()) break;
      key->Write(ValueName(number), value, kFunction);
      key.reset();
      ++number;
    }
    value.push_back(from);
    value.push_back(to);
  }
  key->Write(ValueName(number), value, kFunction);
}

void KPendingRename::Rollback() {
  constexpr char kFunction[] = "KB::KPendingRename::Rollback";
  const KCritSecScopeLock commit(CommitSection(kFunction), "KCritSecScopeLock");
  const KCritSecScopeLock list(m_lock, "KPendingRename rollback");
  for (unsigned int number = 0; number < m_lists->saved.size(); ++number) {
    try {
      Key(kDefaultKey, kFunction).Write(ValueName(number), m_lists->saved[number], kFunction);
    } catch (KError const&) {
      // Each value is put back on its own.
    }
  }
}

void KPendingRename::RemovePath(KString const& path) {
  constexpr char kFunction[] = "KB::KPendingRename::RemovePath";
  const KCritSecScopeLock commit(CommitSection(kFunction), "KCritSecScopeLock");
  const std::u16string plain = PendingValue::PlainPath(Wide(path));
  KError remembered;
  for (unsigned int number = 0; number < kLastNumberedValue; ++number) {
    const Key key(kDefaultKey, kFunction);
    try {
      Strings strings;
      if (!key.Read(ValueName(number), &strings, kFunction)) {
        Throw(ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR, kFunction);
      }
      key.Write(ValueName(number), PendingValue::KeepPairsNotConcerning(strings, plain), kFunction);
    } catch (KError const& error) {
      remembered = error;
    }
  }
  if (remembered.IsErrorSet()) throw remembered;
}

unsigned long KPendingRename::GetPendingRenameCount() const {
  return static_cast<unsigned long>(m_lists->pending.size());
}

unsigned long KPendingRename::GetLastCommittedCount() const {
  return m_lastCommittedCount;
}

}  // namespace KB
