// The Windows form of the global object.
#include "kglobal.h"

#include <map>
#include <string>

#include "kwin_int.h"
#include "sup++/kglobalapi.h"
#include "sup/osdwin.h"

namespace KB {

// Providers by pointer value; within one, snapshot names by byte comparison.
class KGlobal::PrivateData {
 public:
  std::map<KBase const*, std::map<std::string, KVolume>> snapshots;
};

KGlobal* CreateGlobal() {
  return new KGlobal();
}

KGlobal::KGlobal() : KGlobal("KGlobal") {}

KGlobal::KGlobal(char const* name)
    : KGlobalBase(name),
      m_winLock("KCriticalSection"),
      m_uniqueIds("Global unique Dword for file class"),
      m_removableDisks("KRemovableDiskUtil"),
      m_winpe("KWinpeUtil"),
      m_private(new PrivateData) {}

KGlobal::~KGlobal() {
  ReleaseEventHandler();
  m_private.reset();
}

void KGlobal::Initialize() {
  KGlobalBase::Initialize();
}

bool KGlobal::IsNativeProcess() const {
  HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
  if (kernel32 == nullptr) return true;
  using Wow64Test = BOOL (*)(HANDLE, BOOL*);
  const FARPROC found = GetProcAddress(kernel32, "IsWow64Process");
  BOOL wow64 = FALSE;
  const bool asked =
      found != nullptr &&
      reinterpret_cast<Wow64Test>(reinterpret_cast<void (*)()>(found))(GetCurrentProcess(), &wow64);
  FreeLibrary(kernel32);
  return !(asked && wow64);
}

void KGlobal::RegisterVolumeSnapshot(KBase const* provider, KString const& snapshot,
                                     KVolume const& original) {
  const KCritSecScopeLock lock(GetCriticalSection(), "KCritSecScopeLock");
  m_private->snapshots[provider].insert_or_assign(std::string(static_cast<char const*>(snapshot)),
                                                  original);
}

void KGlobal::DeRegisterSnapshotProvider(KBase const* provider) {
  const KCritSecScopeLock lock(GetCriticalSection(), "KCritSecScopeLock");
  m_private->snapshots.erase(provider);
}

bool KGlobal::ParseSnapshotVolume(KString const& path, KString& snapshot) const {
  const KCritSecScopeLock lock(GetCriticalSection(), "KCritSecScopeLock");
  const std::u16string text = WideText(path);
  std::u16string best;
  std::string const* bestName = nullptr;
  for (auto const& [provider, names] : m_private->snapshots) {
    for (auto const& entry : names) {
      const std::u16string name = WideText(KString(entry.first.c_str()));
      if (name.size() <= best.size() || !StartsFolded(text, name)) continue;
      // A name that is only the beginning of another device's name is no match.
      if (text.size() != name.size() && text[name.size()] != u'\\') continue;
      best = name;
      bestName = &entry.first;
    }
  }
  if (bestName == nullptr) return false;
  snapshot = KString(bestName->c_str());
  return true;
}

bool FindRegisteredSnapshot(KString const& path, KString& snapshot) {
  KGlobal const* global = SvcGetGlobal();
  return global != nullptr && global->ParseSnapshotVolume(path, snapshot);
}

}  // namespace KB

uint32_t SvcExtIsWinpeMode(void) {
  KB::KGlobal* global = SvcGetGlobal();
  return global != nullptr && global->GetWinpeUtil().IsWinpeMode() ? 1 : 0;
}
