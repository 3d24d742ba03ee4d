// The client of the Windows mount manager ("\\.\MountPointManager"): the links by which volumes
// are reached (drive letters "\DosDevices\C:" and volume GUID names "\??\Volume{...}") listed,
// created and deleted, a volume given a chosen GUID name or the highest free drive letter, and
// the mount manager's unique volume ids in their text form and back. Every public call opens the
// mount manager and closes it again; failures throw KB::KError.
#pragma once

#include <vector>

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KWinMountMgrApi : public KBase {
 public:
  struct _tagMOUNT_INFO {
    KString deviceName;
    KString symbolicName;
    KString identifier;
  };

  explicit KWinMountMgrApi(char const* name = "KWinMountMgrApi");

  // Each appends to `points`, which keeps what it held. A volume is a "\\?\GLOBALROOT" device
  // path, a hard-disk volume's kernel device name, or a volume GUID path, which the disk
  // service's client resolves to its device. A link is a volume GUID path or a
  // drive root ("C:" or "C:\"; anything after it is refused with 36, as no folder is linked).
  void QueryMountPaths_All(std::vector<_tagMOUNT_INFO>& points) const;
  void QueryMountPaths_SymbolicLink(KString const& link, std::vector<_tagMOUNT_INFO>& points) const;
  void QueryMountPaths_DeviceName(KString const& volume, std::vector<_tagMOUNT_INFO>& points) const;
  void AddVolumeMountPath(KString const& volume, KString const& mountPath) const;
  // `link` in the mount manager's own form, as `symbolicName` holds it.
  void DeleteVolumeMountPath(KString const& volume, KString const& link) const;
  // Tries every link of the volume, then throws the last failure.
  void DeleteAllVolumeMountPaths(KString const& volume) const;
  // The volume loses its links and answers to `guidPath` alone; where a step fails, the links
  // deleted are made again before the error is thrown.
  void SetVolumeGuid(KString const& volume, KString const& guidPath) const;
  // The highest letter from Z down to C that no drive-letter link holds, in either case (178
  // when none is free), linked to the volume; the result is its root ("X:\").
  KString AssignDriveLetter(KString const& volume) const;
  // The 24 bytes of a "DMIO:ID:" identifier text (prefix in any case, GUID with or without
  // braces) appended; any other text 105.
  static void ConvertStringIdentifierToBinary(KString const& text,
                                              std::vector<unsigned char>& bytes);

 private:
  void* OpenMountMgr() const;
};

}  // namespace KB
