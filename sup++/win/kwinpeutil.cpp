// Windows PE mode and the restore map of recorded paths.
#include "sup++/win/kwinpeutil.h"

#include "kwin_int.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinpeutil";
constexpr ::TRACE_MESSAGE kWinpeTrace = 27;
constexpr unsigned int kNoMapping = 126;
constexpr char16_t kVolumePrefix[] = u"\\\\?\\Volume";
constexpr char16_t kLongPrefix[] = u"\\\\?\\";

std::u16string Folded(std::u16string text) {
  for (char16_t& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

std::u16string Stripped(std::u16string text) {
  while (!text.empty() && text.back() == u'\\') text.pop_back();
  return text;
}

KString Narrow(std::u16string const& text) {
  return TextOfUnits(text.c_str(), text.size());
}

// Keeps, for a folded key, the key first in byte order.
template <typename FoldedIndex>
void Index(FoldedIndex& index, std::u16string folded, std::string const& key) {
  auto [at, added] = index.emplace(std::move(folded), key);
  if (!added && key < at->second) at->second = key;
}

// A value the recovery sets before anyone reads it: CRITICAL/36 while it is empty.
KString SetOrThrow(KString const& value, char const* missing, char const* function) {
  if (value.IsEmpty()) {
    Msg(TRACE_CRITICAL, "%s", missing);
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile, function,
             __LINE__);
  }
  return value;
}

}  // namespace

KWinpeUtil::KWinpeUtil(char const* name)
    : KBase(name, true), m_mode(false), m_lock("KCriticalSection") {}

KWinpeUtil::~KWinpeUtil() = default;

bool KWinpeUtil::IsWinpeMode() const {
  return m_mode.load();
}

void KWinpeUtil::SetWinpeMode() {
  m_mode.store(true);
}

void KWinpeUtil::AddWinpeRestoreMap(KString const& path, KString const& restorePath) {
  Msg(kWinpeTrace, "Adding path map %s %s", static_cast<char const*>(path),
      static_cast<char const*>(restorePath));
  KString relative = KWinUtil::RemoveVolumeFromPath(AppendWinPathSep(path));
  relative.TrimRight('\\');
  const std::u16string value = WideText(AppendWinPathSep(restorePath) + relative);
  const std::string key = static_cast<char const*>(path);
  const std::u16string wideKey = WideText(path);
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_map[key] = value;
  Index(m_folded, Folded(wideKey), key);
  Index(m_foldedStripped, Folded(Stripped(wideKey)), key);
}

bool KWinpeUtil::Lookup(std::u16string const& path, std::u16string const& folded, bool stripped,
                        bool traced, std::u16string* out) const {
  const auto& index = stripped ? m_foldedStripped : m_folded;
  const std::u16string_view whole = folded;
  // The candidates, longest first: the whole path, then each prefix ending before a "\\" and,
  // for keys kept with their separator, through it.
  const auto tryPrefix = [&](size_t end) {
    const auto found = index.find(whole.substr(0, end));
    if (found == index.end()) return false;
    std::u16string value = m_map.at(found->second);
    if (stripped) value = Stripped(value);
    // A key without its separator ("X:") before the path's own: the value's would double it.
    if (!value.empty() && value.back() == u'\\' && end < path.size() && path[end] == u'\\') {
      value.pop_back();
    }
    if (traced) {
      Msg(TRACE_CRITICAL, "Looking for replacement string %s %s", found->second.c_str(),
          static_cast<char const*>(Narrow(path)));
    }
    *out = value + path.substr(end);
    return true;
  };
  if (tryPrefix(whole.size())) return true;
  for (size_t at = whole.rfind(u'\\'); at != std::u16string_view::npos;
       at = at == 0 ? std::u16string_view::npos : whole.rfind(u'\\', at - 1)) {
    if (!stripped && at + 1 < whole.size() && tryPrefix(at + 1)) return true;
    if (tryPrefix(at)) return true;
  }
  if (traced) {
    for (auto const& [key, value] : m_map) {
      Msg(TRACE_CRITICAL, "Looking for replacement string %s %s", key.c_str(),
          static_cast<char const*>(Narrow(path)));
      Msg(TRACE_CRITICAL, "Not found");
    }
  }
  return false;
}

KString KWinpeUtil::MapWinpeRestorePath(KString const& path) const {
  if (!IsWinpeMode()) return path;
  const std::u16string text = WideText(path);
  if (text.find(kVolumePrefix) != std::u16string::npos) return path;
  std::u16string copy = text;
  const std::u16string_view prefix = kLongPrefix;
  for (size_t at = copy.find(prefix); at != std::u16string::npos; at = copy.find(prefix, at)) {
    copy.erase(at, prefix.size());
  }
  const std::u16string folded = Folded(copy);
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (const bool traced : {false, true}) {
    std::u16string mapped;
    if (Lookup(copy, folded, false, traced, &mapped)) return Narrow(mapped);
    if (traced) Msg(TRACE_CRITICAL, "Trying without path seperator");
    if (Lookup(copy, folded, true, traced, &mapped)) return Narrow(mapped);
    if (!traced)
      Msg(TRACE_CRITICAL, "No mapping found for path %s", static_cast<char const*>(path));
  }
  RaiseWin(TRACE_CRITICAL, kNoMapping, KErrorBase::KB_ERROR, kSourceFile,
           "KB::KWinpeUtil::MapWinpeRestorePath", __LINE__);
}

void KWinpeUtil::SetRestoredSystemHive(KString const& path) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_systemHive = path;
}

KString KWinpeUtil::GetRestoredSystemHive() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return SetOrThrow(m_systemHive, "Restored system hive path not set",
                    "KB::KWinpeUtil::GetRestoredSystemHive");
}

void KWinpeUtil::SetRestoredBootDrive(KString const& drive) {
  Msg(TRACE_CRITICAL, "Set boot drive to %s", static_cast<char const*>(drive));
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_bootDrive = drive;
}

KString KWinpeUtil::GetRestoredBootDrive() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return SetOrThrow(m_bootDrive, "Restored boot drive string not set",
                    "KB::KWinpeUtil::GetRestoredBootDrive");
}

}  // namespace KB
