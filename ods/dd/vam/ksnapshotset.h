// The snapped volumes of a task's snapshot set, each beside its snapshot's device path, and the
// translations between live paths and the same paths inside the snapshot; with a small cache of
// recent mount-point translations. The client context fills it once its set is taken and holds
// its own lock around every call; it detaches the lists under that lock at teardown and frees
// them outside it.
#pragma once

#include <list>
#include <utility>
#include <vector>

#include "kfiledescriptor.h"
#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kvolume.h"

namespace vam {

// A path on a drive in the long form the file-system agent uses ("\\?\D:\..."), with the
// prefix dropped so that the drive's own mount path holds it; any other path as it is.
KB::KString WithoutLongPrefix(KB::KString const& path);

class KSnapshotSet : public KB::KBase {
 public:
  // At most this many translations stay cached between calls.
  static constexpr size_t kCacheEntries = 19;

  explicit KSnapshotSet(char const* name = "KSnapshotSet");
  ~KSnapshotSet() override;
  KSnapshotSet(KSnapshotSet const&) = delete;
  KSnapshotSet& operator=(KSnapshotSet const&) = delete;

  // The device object gets a trailing separator.
  void Add(KB::KVolume const& volume, KB::KString const& deviceObject);
  size_t GetCount() const { return m_volumes.size(); }
  // Moves the lists and the cache into `into`, leaving this set empty.
  void Detach(KSnapshotSet& into);

  // 64 for a volume not in the set.
  KB::KString MapVolumeToSnap(KB::KString const& volumeGuidPath) const;
  KB::KVolume MapSnapToVolume(KB::KString const& devicePath) const;
  // Empty for a volume not in the set.
  KB::KString GetSnapDevicePath(KB::KString const& volumeGuidPath) const;
  // The live path with its volume's mount path (letter case ignored, first occurrence) put
  // under the snapshot's device path; 64 when the volume is not snapped.
  KB::KString GetSnapPath(KB::KString const& livePath) const;
  // The descriptor's directory inside the snapshot.
  KB::KString GetSnapPath(KFileDescriptor const& descriptor) const;
  // Every occurrence of the descriptor's snapshot device path put back under its live mount.
  KB::KString MapSnapPathToLive(KFileDescriptor const& descriptor,
                                KB::KString const& snapPath) const;
  // A fixed drive's mount path as its snapshot's device path (64 when its volume is not
  // snapped); any other drive's path unchanged. A failed translation is not cached.
  KB::KString GetCachedVolumeSnapMap(KB::KString const& path);

 private:
  std::vector<KB::KVolume> m_volumes;
  std::vector<KB::KString> m_devicePaths;
  // Newest first.
  std::list<std::pair<KB::KString, KB::KString>> m_cache;
};

}  // namespace vam
