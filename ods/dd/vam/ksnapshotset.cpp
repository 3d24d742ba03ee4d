// Path translations between the live volumes and a task's snapshot set.
#include "ksnapshotset.h"

#include <string>

#include "kvsstext.h"
#include "sup/trace.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/ksnapshotset";
constexpr char kLongPrefix[] = "\\\\?\\";

}  // namespace

KSnapshotSet::KSnapshotSet(char const* name) : KBase(name, true) {}

KSnapshotSet::~KSnapshotSet() = default;

void KSnapshotSet::Add(KB::KVolume const& volume, KB::KString const& deviceObject) {
  m_volumes.push_back(volume);
  m_devicePaths.push_back(AppendSep(deviceObject));
}

void KSnapshotSet::Detach(KSnapshotSet& into) {
  into.m_volumes = std::move(m_volumes);
  into.m_devicePaths = std::move(m_devicePaths);
  into.m_cache = std::move(m_cache);
  m_volumes.clear();
  m_devicePaths.clear();
  m_cache.clear();
}

KB::KString KSnapshotSet::GetSnapDevicePath(KB::KString const& volumeGuidPath) const {
  const KB::KString wanted = AppendSep(volumeGuidPath);
  for (size_t i = 0; i < m_volumes.size(); ++i) {
    if (m_volumes[i].GetGuidPath() == wanted) return m_devicePaths[i];
  }
  return KB::KString();
}

KB::KString KSnapshotSet::MapVolumeToSnap(KB::KString const& volumeGuidPath) const {
  KB::KString device = GetSnapDevicePath(volumeGuidPath);
  if (!device.IsEmpty()) return device;
  Msg(kTraceCritical, "KClientCtx Failed to find volume map %s",
      static_cast<char const*>(volumeGuidPath));
  Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::MapVolumeToSnap");
}

KB::KVolume KSnapshotSet::MapSnapToVolume(KB::KString const& devicePath) const {
  const KB::KString wanted = AppendSep(devicePath);
  for (size_t i = 0; i < m_devicePaths.size(); ++i) {
    if (m_devicePaths[i] == wanted) return m_volumes[i];
  }
  Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::MapSnapToVolume");
}

KB::KString KSnapshotSet::GetSnapPath(KB::KString const& livePath) const {
  static constexpr char kMethod[] = "KClientCtx::GetSnapPath";
  const KB::KString volumePath = KB::KVolume::GetVolumePath(livePath);
  const KB::KString device = GetSnapDevicePath(KB::KVolume::GetUniqueVolumeNameForPath(livePath));
  KB::KString snapPath = livePath;
  if (device.IsEmpty() || snapPath.Replace(volumePath, device, 0, 1, false) == 0) {
    Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
  }
  return snapPath;
}

KB::KString KSnapshotSet::GetSnapPath(KFileDescriptor const& descriptor) const {
  const KB::KString device = MapVolumeToSnap(descriptor.GetVolume().GetGuidPath());
  KB::KString snapPath = AppendSep(descriptor.GetPath());
  if (snapPath.Replace(descriptor.GetMountPath(), device, 0, 1, false) == 0) {
    Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::GetSnapPath");
  }
  return snapPath;
}

KB::KString KSnapshotSet::MapSnapPathToLive(KFileDescriptor const& descriptor,
                                            KB::KString const& snapPath) const {
  const KB::KString livePrefix =
      KB::KVolume::GetPathForUniqueVolumeName(descriptor.GetMountPath(), false);
  const KB::KString device = MapVolumeToSnap(descriptor.GetVolume().GetGuidPath());
  KB::KString livePath = snapPath;
  livePath.Replace(device, livePrefix, 0, 0, true);
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamInfo), "KClientCtx Mapped snap path: %s - %s => %s",
      static_cast<char const*>(snapPath), static_cast<char const*>(descriptor.GetMountPath()),
      static_cast<char const*>(livePath));
  return livePath;
}

KB::KString WithoutLongPrefix(KB::KString const& path) {
  std::string drive = static_cast<char const*>(path);
  if (drive.rfind(kLongPrefix, 0) == 0 && drive.size() >= sizeof kLongPrefix + 1 &&
      drive[sizeof kLongPrefix] == ':') {
    drive.erase(0, sizeof kLongPrefix - 1);
  }
  return KB::KString(drive.c_str());
}

// The file-system agent names a drive in its long form ("\\?\D:\"): it is looked up as the
// drive's own mount path.
KB::KString KSnapshotSet::GetCachedVolumeSnapMap(KB::KString const& path) {
  for (auto const& [cached, mapped] : m_cache) {
    if (cached.Compare(path, false) == 0) return mapped;
  }
  const KB::KString mountPath = WithoutLongPrefix(path);
  KB::KString mapped = path;
  if (GetDriveTypeW(WideOf(mountPath).c_str()) == DRIVE_FIXED) {
    mapped = MapVolumeToSnap(KB::KVolume::GetMountPathDestination(mountPath));
  }
  m_cache.emplace_front(path, mapped);
  if (m_cache.size() > kCacheEntries) m_cache.pop_back();
  return mapped;
}

}  // namespace vam
