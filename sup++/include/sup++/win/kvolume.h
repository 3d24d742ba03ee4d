// A volume of the machine by its unique volume name ("\\?\Volume{...}\"), found from any path
// beneath it, or rebuilt from a record with its plexes, kernel paths and mount paths added; the
// lookups between paths, mount points, unique volume names and disks. What a volume read from
// the system knows is loaded once, on first use, into caches the const members fill. Failures
// throw KB::KError (source "sup++/win/kvolume").
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kvolumeplex.h"

namespace KB {

class KB_EXPORT KVolume : public KBase {
 public:
  struct _tagVOL_INFO {
    KString guid;
    uint32_t clusterSize = 0;
    KString fsType;
    KString label;
    uint32_t driveType = 0;
    uint32_t volumeType = 0;  // VDS_VOLUME_TYPE
    bool bootVolume = false;
    bool systemVolume = false;
    bool compressed = false;
    bool isSnapshot = false;
  };
  struct _tagKERNEL_PATH {
    KString deviceName;
    KString symbolicName;
    KString identifier;
  };
  // A path the volume is mounted at, and the unique volume name that path resolves to.
  using MountPath = std::pair<KString, KString>;

  explicit KVolume(char const* name = "KVolume");
  KVolume(KString const& path, char const* name = "KVolume");
  KVolume(_tagVOL_INFO const& info, char const* name = "KVolume");
  KVolume(KVolume const& other, char const* name = "KVolume");
  KVolume& operator=(KVolume const& other);
  ~KVolume() override;

  // Clears the object.
  void Initialize();
  // The volume that holds `path` (environment macros expanded): its unique volume name, or
  // for a network drive its drive designation. An empty path leaves the object cleared; an
  // error leaves it not initialised.
  void Initialize(KString const& path);
  // A volume as the record has it, complete at once: it never asks the system.
  void Initialize(_tagVOL_INFO const& info);

  void AddPlex(KVolumePlex const& plex);
  // 36 for a volume not initialised.
  void AddKernelPath(_tagKERNEL_PATH const& path);
  void AddMountPath(MountPath const& path);

  KString const& GetGuidPath() const { return m_info.guid; }
  operator KString() const { return m_info.guid; }  // NOLINT(google-explicit-constructor)
  // The volume's drive type; 36 for a volume not initialised.
  unsigned long GetDriveTypeW() const;
  bool IsInitialized() const { return m_initialized; }

  // The file-system information of a fixed volume, once: label, file-system name, cluster size
  // (all empty or 0 where Windows cannot tell them), whether it is the boot volume or holds the
  // Windows directory. Other drive types read nothing. 36 for a volume not initialised.
  void LoadVolumeInfo() const;
  _tagVOL_INFO GetVolumeInfo() const;
  KString GetLabel() const;
  KString GetFsType() const;
  unsigned long GetClusterSize() const;
  bool IsBoot() const;
  bool IsSystem() const;
  bool IsCompressed() const;
  uint32_t GetVolumeType() const;
  // "Simple", "Spanned", "Striped", "Mirrored", "Striped with parity", else "Unknown".
  KString GetVolumeTypeString() const;
  // The bytes of the first plex's extents; 0 without plexes.
  uint64_t GetVolumeSize() const;

  // The paths the volume is mounted at; 36 for a volume not initialised, a failed query its
  // Windows error. A path that resolves to no volume is left out.
  void LoadMountPaths() const;
  unsigned long GetMountPathCount() const;
  // 36 at or beyond the count.
  MountPath GetMountPath(unsigned long number) const;
  // The first mount path at a drive letter; 64 for none.
  KString GetDriveLetterPath() const;

  // The mount manager's kernel paths of the volume; none on this machine.
  void LoadKernelPaths() const;
  unsigned long GetKernelPathCount() const;
  // 36 at or beyond the count.
  _tagKERNEL_PATH GetKernelPath(unsigned long number) const;

  // The plexes the Virtual Disk Service reports; none on this machine.
  void LoadPlexes() const;
  unsigned long GetPlexCount() const;
  // 36 at or beyond the count.
  KVolumePlex GetPlex(unsigned long number) const;

  // Equal when the unique names are, ASCII letters in either case.
  bool operator==(KVolume const& other) const;
  bool operator!=(KVolume const& other) const { return !(*this == other); }
  // True when this volume's name sorts after the other's, ASCII case ignored as by ==: ordered
  // containers of volumes hold them in descending order of their names.
  bool operator<(KVolume const& other) const;

  // The four kinds up to "Mirrored"; every other type, parity included, "Unknown".
  static KString GetVolumeTypeDescription(uint32_t volumeType);

  // The unique volume name of the volume holding `path`, with its trailing separator. A path
  // that is not there on a drive Windows does not know throws its Windows error as KB::KError.
  static KString GetUniqueVolumeNameForPath(KString const& path);
  // The mount point of the volume holding `path`.
  static KString GetVolumePath(KString const& path);
  // The unique volume name mounted at a mount path; the platform's status where none is.
  static KString GetMountPathDestination(KString const& mountPath);
  // A drive letter and colon, with or without its separator, and nothing below.
  static bool IsPathDriveLetter(KString const& path);
  // The number of the disk holding the volume's first extent.
  static unsigned long GetFirstVolumeDiskId(KString const& volumePath);
  // A path under a unique volume name as the same path under the volume's first mount path;
  // a volume without one gives the path unchanged, or 64 (SUP_EXC) with `mustMap`.
  static KString GetPathForUniqueVolumeName(KString const& path, bool mustMap);
  // Appends every volume of the machine, each with its mount paths loaded.
  static void BuildVolumeList(std::vector<KVolume>& volumes);
  // Appends every mount point the mount manager knows.
  static void BuildKernelPathList(std::vector<_tagKERNEL_PATH>& paths);

 private:
  void CopyFrom(KVolume const& other);
  void RequireInitialized(char const* function) const;
  // The four caches' flags at once.
  void SetLoaded(bool loaded);

  mutable _tagVOL_INFO m_info;
  mutable std::vector<KVolumePlex> m_plexes;
  mutable std::vector<_tagKERNEL_PATH> m_kernelPaths;
  mutable bool m_volumeInfoLoaded = false;
  mutable bool m_mountPathsLoaded = false;
  mutable bool m_plexesLoaded = false;
  mutable bool m_kernelPathsLoaded = false;
  bool m_initialized = false;
  std::unique_ptr<std::list<MountPath>> m_mountPaths;
};

}  // namespace KB
