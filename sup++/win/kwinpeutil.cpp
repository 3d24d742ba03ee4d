// Windows PE mode and the restore map of recorded paths.
#include "sup++/win/kwinpeutil.h"

#include <vector>

#include "kwin_int.h"
#include "shell_int.h"
#include "sup++/kutil.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinutil.h"
#include "sup/fault.h"
#include "sup/osdwinproc.h"
#include "sup/shell.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinpeutil";
constexpr ::TRACE_MESSAGE kWinpeTrace = 27;
constexpr unsigned int kNoMapping = 126;
constexpr char16_t kVolumePrefix[] = u"\\\\?\\Volume";
constexpr char16_t kLongPrefix[] = u"\\\\?\\";
constexpr ::TRACE_MESSAGE kDrTrace = 401;
constexpr char kToolFolder[] = "%systemroot%\\system32\\";
constexpr char kWpeutil[] = "wpeutil.exe";
constexpr uint32_t kToolReportMs = 180000;
constexpr uint32_t kDriverLoadWaitMs = 60000;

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

// Runs a tool of the system folder with the arguments as they are; `wait` 0 waits not at all.
void RunTool(char const* tool, std::vector<KString> const& arguments, uint32_t wait,
             char const* function) {
  const KString program = KWinUtil::ExpandEnvironmentMacros(KString(kToolFolder) + tool);
  std::vector<char const*> vector{program};
  for (KString const& argument : arguments) vector.push_back(argument);
  vector.push_back(nullptr);
  uint32_t id = 0;
  uint32_t status = OsdStartProcessEx(vector.data(), 0, &id);
  if (status != SVC_OK) {
    RaiseWin(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
  }
  if (wait == 0) {
    LclReleaseProcess(id);
    return;
  }
  uint32_t code = 0;
  status = LclWaitForProcess(id, wait, nullptr, nullptr, &code);
  if (status != SVC_OK) {
    RaiseWin(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
  }
  if (code != 0) {
    RaiseWin(TRACE_CRITICAL, code, KErrorBase::WIN32_ERROR, kSourceFile, function, __LINE__);
  }
}

// Waits on the handle of each running "wpeutil.exe" in turn until none is left.
void AwaitWpeutil() {
  const auto period = static_cast<DWORD>(PrvProbeAt(kWinpeToolReportPoint, 0, 0, kToolReportMs));
  uint32_t id = 0;
  while (SvcExtFindProcessByName(kWpeutil, 0, &id) != 0) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    // Gone between the search and the open.
    if (process == nullptr) continue;
    DWORD result = WAIT_TIMEOUT;
    while ((result = WaitForSingleObject(process, period)) == WAIT_TIMEOUT) {
      Msg(kWinpeTrace, "wpeutil.exe still running, waiting");
    }
    const DWORD error = GetLastError();
    CloseHandle(process);
    if (result != WAIT_OBJECT_0) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile,
               "KB::KWinpeUtil::InitializePE", __LINE__);
    }
  }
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

void KWinpeUtil::InitializePE(bool initializeNetwork) {
  Msg(kWinpeTrace, "Initializing windows pe networking");
  if (initializeNetwork) {
    RunTool(kWpeutil, {"InitializeNetwork"}, SVC_SHELL_WAIT_FOREVER,
            "KB::KWinpeUtil::InitializePE");
  }
  AwaitWpeutil();
  SetWinpeMode();
  const KString drive = KWinUtil::ExpandEnvironmentMacros("%SYSTEMDRIVE%");
  AddWinpeRestoreMap(drive, KVolume::GetUniqueVolumeNameForPath(AppendWinPathSep(drive)));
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

void KWinpeUtil::EnablePagefile(KString const& path) {
  if (!KUtil::GlobalCheckCommandlineOption("-drPageFile")) return;
  Msg(kDrTrace, "Creating page file at path %s", static_cast<char const*>(path));
  try {
    RunTool(kWpeutil, {"CreatePageFile", KString("/path=") + path, "/size=1024"},
            SVC_SHELL_WAIT_FOREVER, "KB::KWinpeUtil::EnablePagefile");
  } catch (KError const& error) {
    Msg(TRACE_CRITICAL, "Failed to create page file %s",
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KWinpeUtil::LoadDriver(KString const& infPath) {
  try {
    RunTool("drvload.exe", {infPath}, kDriverLoadWaitMs, "KB::KWinpeUtil::LoadDriver");
  } catch (KError const& error) {
    Msg(TRACE_CRITICAL, "Failed to load driver %s %s", static_cast<char const*>(infPath),
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
  Msg(kDrTrace, "Successfully loaded driver %s", static_cast<char const*>(infPath));
}

void KWinpeUtil::CreateConsoleBox() {
  try {
    RunTool("cmd.exe", {"/c", "start"}, 0, "KB::KWinpeUtil::CreateConsoleBox");
  } catch (KError const&) {
    // A console is a convenience of the recovery: it goes on without one.
  }
}

void KWinpeUtil::Reboot() {
  RunTool(kWpeutil, {"reboot"}, SVC_SHELL_WAIT_FOREVER, "KB::KWinpeUtil::Reboot");
}

}  // namespace KB
