// The Windows form of the process's global object: beside the common part it holds the
// process-wide Windows objects the Windows classes share (the second lock, the run-time
// binders of kernel32.dll, ntdll.dll and fmifs.dll, the removable disks, Windows PE and the
// access to the managed-code driver), the WOW64 test and the registry of snapshot volumes. It
// takes the place of the Linux form in the Windows build (CreateGlobal).
#pragma once

#include <memory>

#include "klibrary.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kglobalapi.h"
#include "sup++/kglobalbase.h"
#include "sup++/klogbase.h"
#include "sup++/kqword.h"
#include "sup++/kshortpathmanager.h"
#include "sup++/kstring.h"
#include "sup++/win/kmgdmgr.h"
#include "sup++/win/kremovablediskutil.h"
#include "sup++/win/kvdsapi.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinpeutil.h"

namespace KB {

class KB_EXPORT KGlobal : public KGlobalBase {
 public:
  // Binds the three system DLLs: a Windows that lacks one fails the construction with its
  // error, and what was made by then is destroyed again.
  KGlobal();
  explicit KGlobal(char const* name);
  // The members go in the reverse of their order, so the binders unload their DLLs.
  ~KGlobal() override;
  KGlobal(KGlobal const&) = delete;
  KGlobal& operator=(KGlobal const&) = delete;

  void Initialize() override;
  // False only for a process under WOW64; true where kernel32.dll lacks the test.
  bool IsNativeProcess() const override;

  // Lock order: this section before any lock of the class that takes it (the pending-rename
  // list's); the common part's section guards the snapshot registry alone.
  KCriticalSection& GetWinCriticalSection() { return m_winLock; }
  // One counter per thread, from 0 at the thread's first use, dropped when the thread ends:
  // the backup files' unique numbers.
  KThreadData<KQword>& GetUniqueIds() { return m_uniqueIds; }
  KV6Api const& GetV6Api() const { return m_v6Api; }
  KNtApi const& GetNtApi() const { return m_ntApi; }
  KFmIfsApi const& GetFmIfsApi() const { return m_fmIfsApi; }
  KRemovableDiskUtil& GetRemovableDiskUtil() { return m_removableDisks; }
  // The process's Virtual Disk Service client, loaded at its first use.
  KVdsApi const& GetVdsApi() const { return m_vds; }
  KWinpeUtil& GetWinpeUtil() { return m_winpe; }
  KMgdMgr& GetMgdMgr() { return m_mgdMgr; }
  // The process's short names of restored files, which agents append their files' lists to.
  KShortPathManager& GetShortPathManager() { return m_shortPaths; }

  // The provider's entry for the snapshot name becomes a copy of `original`.
  void RegisterVolumeSnapshot(KBase const* provider, KString const& snapshot,
                              KVolume const& original);
  // Nothing happens for a provider without entries.
  void DeRegisterSnapshotProvider(KBase const* provider);
  // The registered name, of any provider, that begins the path (letter case ignored) and is
  // followed there by "\" or the path's end; the longest wins. False leaves `snapshot` as it
  // is.
  bool ParseSnapshotVolume(KString const& path, KString& snapshot) const;

  class PrivateData;

 private:
  KCriticalSection m_winLock;
  KThreadData<KQword> m_uniqueIds;
  KV6Api m_v6Api;
  KNtApi m_ntApi;
  KFmIfsApi m_fmIfsApi;
  KRemovableDiskUtil m_removableDisks;
  KVdsApi m_vds{"KVdsApi"};
  KWinpeUtil m_winpe;
  KShortPathManager m_shortPaths{"KShortPathManager"};
  KMgdMgr m_mgdMgr{"KMgdMgr"};
  std::unique_ptr<PrivateData> m_private;
};

// The global object's disk service client, or `local` for a program that runs without the class
// layer's global object.
inline KVdsApi const& VdsClient(KVdsApi const& local) {
  KGlobal const* global = SvcGetGlobal();
  return global != nullptr ? global->GetVdsApi() : local;
}

}  // namespace KB
