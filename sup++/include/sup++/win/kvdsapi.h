// The client of the Virtual Disk Service: the service loaded once per object, its basic-disk and
// dynamic-disk providers, the VDS disk, pack and volume that stand for what the system knows
// (a disk number, a VDS id, a volume's unique name), and the disk operations the recovery
// manager rebuilds a machine with. Every lookup walks the service's objects afresh; every
// failure throws KB::KError.
#pragma once

#include <w32sim/comptr.h>

#include <list>
#include <utility>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"
#include "sup++/win/kdisk.h"
#include "sup++/win/kldmpack.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kvolumeplex.h"
#include "sup++/win/kwinutil.h"
#include "winapi.h"

namespace KB {

// Test points (sup/fault.h) of the pause before a format and of the pauses a removable disk's
// preparation makes after its clean and after its partition, in milliseconds (default 10,000).
constexpr char kVdsFormatPausePoint[] = "vds format pause";
constexpr char kVdsRemovablePausePoint[] = "vds removable pause";

class KB_EXPORT KVdsApi : public KBase {
 public:
  explicit KVdsApi(char const* name = "KVdsApi");
  KVdsApi(KVdsApi const& other);
  KVdsApi& operator=(KVdsApi const&) = delete;
  ~KVdsApi() override;

  // Loads the service once, one caller at a time; in disaster-recovery mode it loads nothing,
  // and every member that needs the service then throws 36.
  void Initialize() const;

  // The VDS_VOLUME_TYPE of the dynamic volume whose unique name is `path` (ASCII case ignored,
  // the whole name); VDS_VT_SIMPLE for a volume no dynamic pack holds.
  uint32_t GetVolumeType(KString const& path) const;
  // PARTITION_STYLE_MBR and _GPT to VDS_PST_MBR and _GPT; any other style 36.
  uint32_t GetVdsPartitionStyle(_PARTITION_STYLE style) const;

  bool IsDiskFixed(unsigned long number) const;
  // Whether the disk's first data extent begins in sector 0 (a file system without a
  // partition table); false for a disk VDS reports as not initialised.
  bool IsDiskSuperFloppy(unsigned long number) const;
  bool IsDiskSuperFloppy(KDisk const& disk) const;
  // The device hot-plug flag alone changes; the media flags are written back as read.
  void SetDiskHotplugFlag(KDisk const& disk, bool hotplug) const;
  // A conversion VDS refuses leaves the disk as it was, without an error.
  void SetDiskStyle(KDisk const& disk, _PARTITION_STYLE style) const;
  // The source's MBR signature or GPT disk identifier onto the target's drive layout; 36 when
  // the target's layout is of the other style.
  void SetDiskSignature(KDisk const& target, KDisk const& source) const;
  // Removes every partition, OEM ones included.
  void CleanDisk(KDisk const& disk) const;
  // A disk of no pack goes into a new basic pack in the disk object's style; a basic disk stays
  // as it is; a dynamic one is refused with 36.
  void InitializeBasicDisk(KDisk const& disk) const;

  // The partition of a recorded disk on a cleaned and initialised one, in the record's style,
  // shortened so that one cylinder (at least 1 MiB) stays free at the end of the disk.
  void CreatePartition(KDisk const& disk, KDisk::_tagPART_INFO const& partition) const;
  // Formats the volume in the partition with the volume object's file system, label, cluster
  // size and compression; the result is the formatted volume's VDS id.
  KWinUtil::KWinGuid FormatBasicVolume(KDisk const& disk, KDisk::_tagPART_INFO const& partition,
                                       KVolume const& volume, bool quick) const;
  // The kernel device name the service gives the volume ("\\?\GLOBALROOT\Device\...").
  KString GetVolumeDeviceName(KVolume const& volume) const;
  // The VDS volume loses its mount paths and answers to the source volume's GUID name.
  void SetVolumeGuid(KWinUtil::KWinGuid const& id, KVolume const& source) const;
  // Appends the volume's plexes with their sizes, stripe sizes and extents.
  void GetVolumePlexes(KVolume const& volume, std::vector<KVolumePlex>& plexes) const;
  // Appends the dynamic provider's packs that are not offline, with their disks' numbers.
  void GetLdmPackList(std::vector<KLdmPack>& packs) const;
  // The dynamic pack of a rebuilt machine: each target that the map gives a source disk of
  // `disks` is cleaned and added once, in the source's style, to the online dynamic pack (made
  // where there is none); a map that puts two source disks on one target is refused (36), one
  // that maps none of them 64, both before any disk is touched. The result is the pack's id.
  KWinUtil::KWinGuid CreateLdmPack(std::vector<KDisk> const& disks,
                                   std::list<std::pair<KDisk, KDisk>> const& map) const;
  // A dynamic volume of the source's type on the targets the map gives its extents' disks, in
  // the online pack of `pack` (the first online dynamic pack where that one is not), flagged
  // installable for a boot or system source and, for a boot source, its MBR partitions marked
  // active; then formatted. The result is the new volume's id.
  KWinUtil::KWinGuid CreateAndFormatDynamicVolume(
      KWinUtil::KWinGuid const& pack, KVolume const& volume,
      std::list<std::pair<KDisk, KDisk>> const& map) const;
  // Marks active the MBR partition at the data extent the new volume added to the disk, found
  // against the disk's extents before the volume (`prior`); a GPT disk is left as it is.
  void MarkMbrDynamicDiskExtentAsActive(
      KWinUtil::KWinGuid const& disk, KVolumePlex::_tagEXTENT_INFO const& extent,
      std::vector<KVolumePlex::_tagEXTENT_INFO> const& prior) const;
  // A removable disk becomes one active MBR partition of type 0x07 with an NTFS volume of the
  // label; the disks of the boot and the system volume are refused with 36.
  void InitializeRemovableDiskDevice(KDisk const& disk, KString const& label) const;

 private:
  friend struct KVdsApiTestAccess;

  void Load() const;
  // The service, loaded; 36 where there is none (disaster-recovery mode).
  IVdsService* Service(char const* function) const;

  void WaitForAsyncOperations(CComPtr<IVdsAsync>& async, VDS_ASYNC_OUTPUT* output) const;
  uint32_t GetFilesystemTypeFromString(KString const& name) const;
  void FindProvider(KWinUtil::KWinGuid const& id, CComPtr<IVdsSwProvider>& out) const;
  void FindDynamicProvider(CComPtr<IVdsSwProvider>& out) const;
  void FindBasicProvider(CComPtr<IVdsSwProvider>& out) const;
  void FindVolumeInterface(KWinUtil::KWinGuid const& id, CComPtr<IVdsVolume>& out) const;
  void FindVolumeInterface(KVolume const& volume, CComPtr<IVdsVolume>& out) const;
  bool FindVolumeInterface_Internal(CComPtr<IEnumVdsObject>& volumes, KWinUtil::KWinGuid const& id,
                                    CComPtr<IVdsVolume>& out) const;
  bool FindVolumeInterface_Internal(CComPtr<IEnumVdsObject>& volumes, KVolume const& volume,
                                    CComPtr<IVdsVolume>& out) const;
  void FindDiskInterface(KWinUtil::KWinGuid const& id, CComPtr<IVdsDisk>& out) const;
  void FindDiskInterface(unsigned long number, CComPtr<IVdsDisk>& out) const;
  bool FindDiskInterface_Internal(CComPtr<IEnumVdsObject>& disks, KWinUtil::KWinGuid const& id,
                                  CComPtr<IVdsDisk>& out) const;
  bool FindDiskInterface_Internal(CComPtr<IEnumVdsObject>& disks, unsigned long number,
                                  CComPtr<IVdsDisk>& out) const;
  void GetDiskList(IEnumVdsObject* disks, std::vector<unsigned long>& numbers) const;
  void FindDynamicPackInterface(CComPtr<IVdsPack>& out) const;
  void FindBasicProviderPackInterface(CComPtr<IVdsPack>& out) const;
  void FormatVolume(CComPtr<IVdsVolumeMF>& volume, KVolume const& object, bool quick) const;
  // The length to create a partition of, keeping one cylinder (at least 1 MiB) free at the end
  // of the disk; 36 where the offset leaves no such length.
  unsigned long long AdjustForReservedSpace(KDisk const& disk, unsigned long long offset,
                                            unsigned long long length) const;

  void FindBasicVolumeInterface(KDisk const& disk, unsigned long long offset,
                                unsigned long long length, CComPtr<IVdsVolume>& out) const;
  void FindBasicVolumeInterface(KDisk const& disk, KDisk::_tagPART_INFO const& partition,
                                CComPtr<IVdsVolume>& out) const;
  void FormatVolume(CComPtr<IVdsVolume>& volume, KVolume const& object, bool quick) const;
  void DismountAllDiskVolumes(KDisk const& disk) const;
  void AddVolumePlexExtentList(CComPtr<IVdsVolumePlex> plex, KVolumePlex& object) const;

  unsigned long GetDiskIndex(KWinUtil::KWinGuid const& id) const;
  KWinUtil::KWinGuid GetDiskId(unsigned long number) const;
  void GetVolumePlexExtentList(CComPtr<IVdsDisk> disk,
                               std::vector<KVolumePlex::_tagEXTENT_INFO>& extents) const;
  void GetVolumePlexExtentList(CComPtr<IVdsVolumePlex> plex,
                               std::vector<KVolumePlex::_tagEXTENT_INFO>& extents) const;

  // Guards the loading members: one load at a time, and a reader after it sees them whole.
  mutable KCriticalSection m_loadLock{"KVdsApi"};
  mutable CComPtr<IVdsServiceLoader> m_serviceLoader;
  mutable CComPtr<IVdsService> m_service;
  mutable COSERVERINFO m_serverInfo{};
  mutable MULTI_QI m_query{};
  mutable bool m_initialized = false;
};

}  // namespace KB
