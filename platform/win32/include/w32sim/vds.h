// The stand-in's Virtual Disk Service: our own declarations of the VDS interfaces the Windows
// build calls, each a prefix of the Windows interface's method table in its order (every method
// up to the last one called), with the 64-bit layouts of their records, and the service's
// objects over the world's disks, packs and volumes.
//
// The service (class CLSID_VdsLoader, made out of process with CoCreateInstanceEx) has two
// software providers, the basic-disk and the dynamic-disk one. A disk of the "disks" file with a
// partition table, or with a volume of the "volumeset" file on it, sits in a basic pack of its
// own unless a pack of the "vds" file lists it; a disk with neither is unallocated. World file
// "vds": [service] "state" ("stopped": the service does not load); one section per pack that
// was created, named by its id in braces: "provider" ("basic" or "dynamic"), "name", "status"
// (VDS_PACK_STATUS, default 1 online), "disk" per disk number in it. A volume belongs to the
// pack of its first extent's disk; its "vdstype" key is its VDS_VOLUME_TYPE (default 10 simple)
// and "vdsflags" its VDS volume flags. A disk's extents are its partitions and the free space
// between them (a dynamic pack's disk: the extents of its volumes); a fixed disk without a table
// and without a volume answers VDS_E_DISK_NOT_INITIALIZED_SIM, removable media free space. A clean
// leaves a fixed disk without a table and removable media with an empty MBR. A disk added to a
// dynamic pack gets an LDM partition: on MBR its database's last mebibyte (type 0x42), the rest
// its volumes' area, each volume extent made there given an entry of type 0x42 while a slot is
// free; on GPT the LDM data type over the usable space; the dynamic provider makes no
// second online pack (VDS_E_ONLINE_PACK_EXISTS_SIM). Asynchronous
// operations are done when they are asked for; their IVdsAsync hands the result out. Every method
// is a fault point of the world, named "IVdsDisk::QueryExtents" and so on; the point
// "IVdsAsync.operation" fails the next operation itself, which then changes nothing and hands its
// error to Wait. A format records "filesystem", "label" and "clustersize" in the volume's section
// (the image holds no file system).
#pragma once

#include "w32sim/com.h"
#include "w32sim/disk.h"

// COM's creation of an object out of process and its task memory.
struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;
  void* pAuthInfo;
  DWORD dwReserved2;
};
struct MULTI_QI {
  const GUID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};
static_assert(sizeof(COSERVERINFO) == 32 && sizeof(MULTI_QI) == 24);
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
W32SIM_API HRESULT CoCreateInstanceEx(const GUID& classId, IUnknown* outer, DWORD context,
                                      COSERVERINFO* server, DWORD count, MULTI_QI* results);
W32SIM_API void* CoTaskMemAlloc(size_t bytes);
W32SIM_API void CoTaskMemFree(void* block);

using VDS_OBJECT_ID = GUID;

// {9C38ED61-D565-4728-AEEE-C80952F0ECDE}
inline constexpr GUID CLSID_VdsLoader = {
    0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
inline constexpr GUID IID_IVdsServiceLoader = {
    0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
inline constexpr GUID IID_IVdsService = {
    0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};
inline constexpr GUID IID_IVdsProvider = {
    0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
inline constexpr GUID IID_IVdsSwProvider = {
    0x9AA58360, 0xCE33, 0x4F92, {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
inline constexpr GUID IID_IVdsPack = {
    0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
inline constexpr GUID IID_IVdsDisk = {
    0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
inline constexpr GUID IID_IVdsAdvancedDisk = {
    0x6E6F6B40, 0x977C, 0x4069, {0xBD, 0xDD, 0xAC, 0x71, 0x00, 0x59, 0xF8, 0xC0}};
inline constexpr GUID IID_IVdsVolume = {
    0x88306BB2, 0xE71F, 0x478C, {0x86, 0xA2, 0x79, 0xDA, 0x20, 0x0A, 0x0F, 0x11}};
inline constexpr GUID IID_IVdsVolumeMF = {
    0xEE2D5DED, 0x6236, 0x4169, {0x93, 0x1D, 0xB9, 0x77, 0x8C, 0xE0, 0x3D, 0xC6}};
inline constexpr GUID IID_IVdsVolumePlex = {
    0x4DAA0135, 0xE1D1, 0x40F1, {0xAA, 0xA5, 0x3C, 0xC1, 0xE5, 0x32, 0x21, 0xC3}};
inline constexpr GUID IID_IVdsCreatePartitionEx = {
    0x9882F547, 0xCFC3, 0x420B, {0x97, 0x50, 0x00, 0xDF, 0xBE, 0xC5, 0x06, 0x62}};
inline constexpr GUID IID_IVdsAsync = {
    0xD5D23B6D, 0x5A55, 0x4492, {0x98, 0x89, 0x39, 0x7A, 0x3C, 0x2D, 0x2D, 0xBC}};
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The software providers' ids.
inline constexpr GUID VDS_SIM_DYNAMIC_PROVIDER = {
    0xA86AE501, 0xEF73, 0x4C8D, {0x82, 0x7E, 0x98, 0xBA, 0x50, 0x46, 0xB0, 0x5F}};
inline constexpr GUID VDS_SIM_BASIC_PROVIDER = {
    0xCA7DE14F, 0x5BC8, 0x48FD, {0x93, 0xDE, 0xA1, 0x95, 0x27, 0xB0, 0x45, 0x9E}};

constexpr DWORD VDS_QUERY_SOFTWARE_PROVIDERS = 0x1;
constexpr ULONG VDS_PF_DYNAMIC = 0x1;
constexpr DWORD VDS_PS_ONLINE = 1;
constexpr DWORD VDS_PS_OFFLINE = 4;
constexpr ULONG VDS_VF_SHADOW_COPY = 0x100000;
constexpr DWORD VDS_VT_SIMPLE = 10;
constexpr DWORD VDS_VT_SPAN = 11;
constexpr DWORD VDS_VT_STRIPE = 12;
constexpr DWORD VDS_VT_MIRROR = 13;
constexpr DWORD VDS_VT_PARITY = 14;
constexpr DWORD VDS_DET_FREE = 1;
constexpr DWORD VDS_DET_DATA = 2;
constexpr DWORD VDS_PST_UNKNOWN = 0;
constexpr DWORD VDS_PST_MBR = 1;
constexpr DWORD VDS_PST_GPT = 2;
constexpr DWORD VDS_FST_FAT = 2;
constexpr DWORD VDS_FST_FAT32 = 3;
constexpr DWORD VDS_FST_NTFS = 4;
// The service's refusals, as the stand-in gives them.
constexpr HRESULT VDS_E_OBJECT_NOT_FOUND_SIM = static_cast<HRESULT>(0x80042405);
constexpr HRESULT VDS_E_DISK_NOT_EMPTY_SIM = static_cast<HRESULT>(0x8004240A);
constexpr HRESULT VDS_E_DISK_NOT_INITIALIZED_SIM = static_cast<HRESULT>(0x80042519);
constexpr HRESULT VDS_E_ONLINE_PACK_EXISTS_SIM = static_cast<HRESULT>(0x80042464);

struct VDS_PROVIDER_PROP {
  VDS_OBJECT_ID id;
  LPWSTR pwszName;
  GUID guidVersionId;
  LPWSTR pwszVersion;
  DWORD type;
  ULONG ulFlags;
  ULONG ulStripeSizeFlags;
  int16_t sRebuildPriority;
};
struct VDS_PACK_PROP {
  VDS_OBJECT_ID id;
  LPWSTR pwszName;
  DWORD status;
  ULONG ulFlags;
};
struct VDS_DISK_PROP {
  VDS_OBJECT_ID id;
  DWORD status;
  DWORD ReserveMode;
  DWORD health;
  DWORD dwDeviceType;
  DWORD dwMediaType;
  ULONGLONG ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  DWORD BusType;
  DWORD PartitionStyle;
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  LPWSTR pwszDiskAddress;
  LPWSTR pwszName;
  LPWSTR pwszFriendlyName;
  LPWSTR pwszAdaptorName;
  LPWSTR pwszDevicePath;
};
struct VDS_VOLUME_PROP {
  VDS_OBJECT_ID id;
  DWORD type;
  DWORD status;
  DWORD health;
  DWORD TransitionState;
  ULONGLONG ullSize;
  ULONG ulFlags;
  DWORD RecommendedFileSystemType;
  LPWSTR pwszName;
};
struct VDS_INPUT_DISK {
  VDS_OBJECT_ID diskId;
  ULONGLONG ullSize;
  VDS_OBJECT_ID plexId;
  ULONG memberIdx;
};
static_assert(sizeof(VDS_INPUT_DISK) == 48);
constexpr DWORD VDS_ASYNCOUT_CREATEVOLUME = 200;
constexpr ULONG VDS_VF_INSTALLABLE = 0x400;
struct VDS_VOLUME_PLEX_PROP {
  VDS_OBJECT_ID id;
  DWORD type;
  DWORD status;
  DWORD health;
  DWORD TransitionState;
  ULONGLONG ullSize;
  ULONG ulStripeSize;
  ULONG ulNumberOfMembers;
};
static_assert(sizeof(VDS_VOLUME_PLEX_PROP) == 48);
struct VDS_DISK_EXTENT {
  VDS_OBJECT_ID diskId;
  DWORD type;
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  ULONG memberIdx;
};
struct CREATE_PARTITION_PARAMETERS {
  DWORD style;
  union {
    struct {
      BYTE partitionType;
      BOOLEAN bootIndicator;
    } MbrPartInfo;
    struct {
      GUID partitionType;
      GUID partitionId;
      ULONGLONG attributes;
      WCHAR name[36];
    } GptPartInfo;
  };
};
constexpr DWORD VDS_ASYNCOUT_CREATEPARTITION = 10;
struct VDS_ASYNC_OUTPUT {
  DWORD type;
  union {
    struct {
      ULONGLONG ullOffset;
      VDS_OBJECT_ID volumeId;
    } cp;
    struct {
      IUnknown* pVolumeUnk;
    } cv;
  };
};
static_assert(sizeof(VDS_PROVIDER_PROP) == 64 && sizeof(VDS_PACK_PROP) == 32);
static_assert(sizeof(VDS_DISK_PROP) == 128 && offsetof(VDS_DISK_PROP, pwszDevicePath) == 120);
static_assert(sizeof(VDS_VOLUME_PROP) == 56 && offsetof(VDS_VOLUME_PROP, pwszName) == 48);
static_assert(sizeof(VDS_DISK_EXTENT) == 80 && sizeof(VDS_ASYNC_OUTPUT) == 32);
static_assert(sizeof(CREATE_PARTITION_PARAMETERS) == 120 &&
              offsetof(CREATE_PARTITION_PARAMETERS, GptPartInfo) == 8);

struct IEnumVdsObject : IUnknown {
  // One object at a time: S_OK with it, S_FALSE at the end.
  virtual HRESULT Next(ULONG count, IUnknown** objects, ULONG* fetched) = 0;
};
struct IVdsAsync : IUnknown {
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) = 0;
};
struct IVdsPack;
struct IVdsService : IUnknown {
  virtual HRESULT IsServiceReady() = 0;
  virtual HRESULT WaitForServiceReady() = 0;
  virtual HRESULT GetProperties(void* properties) = 0;
  virtual HRESULT QueryProviders(DWORD masks, IEnumVdsObject** providers) = 0;
  virtual HRESULT QueryMaskedDisks(IEnumVdsObject** disks) = 0;
  virtual HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) = 0;
};
struct IVdsServiceLoader : IUnknown {
  virtual HRESULT LoadService(LPWSTR machine, IVdsService** service) = 0;
};
struct IVdsProvider : IUnknown {
  virtual HRESULT GetProperties(VDS_PROVIDER_PROP* properties) = 0;
};
struct IVdsSwProvider : IUnknown {
  virtual HRESULT QueryPacks(IEnumVdsObject** packs) = 0;
  virtual HRESULT CreatePack(IVdsPack** pack) = 0;
};
struct IVdsPack : IUnknown {
  virtual HRESULT GetProperties(VDS_PACK_PROP* properties) = 0;
  virtual HRESULT GetProvider(IVdsProvider** provider) = 0;
  virtual HRESULT QueryVolumes(IEnumVdsObject** volumes) = 0;
  virtual HRESULT QueryDisks(IEnumVdsObject** disks) = 0;
  // One extent per input disk, at the first free space of its LDM area that holds it; the
  // volume's IUnknown comes in the output's cv.pVolumeUnk.
  virtual HRESULT CreateVolume(DWORD type, VDS_INPUT_DISK* disks, LONG count, ULONG stripeSize,
                               IVdsAsync** async) = 0;
  virtual HRESULT AddDisk(VDS_OBJECT_ID disk, DWORD style, BOOL asHotSpare) = 0;
};
struct IVdsDisk : IUnknown {
  virtual HRESULT GetProperties(VDS_DISK_PROP* properties) = 0;
  virtual HRESULT GetPack(IVdsPack** pack) = 0;
  virtual HRESULT GetIdentificationData(void* data) = 0;
  // The array is the caller's to free with CoTaskMemFree.
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
  virtual HRESULT ConvertStyle(DWORD style) = 0;
};
struct IVdsAdvancedDisk : IUnknown {
  virtual HRESULT GetPartitionProperties(ULONGLONG offset, void* properties) = 0;
  virtual HRESULT QueryPartitions(void** partitions, LONG* count) = 0;
  virtual HRESULT CreatePartition(ULONGLONG offset, ULONGLONG size, void* parameters,
                                  IVdsAsync** async) = 0;
  virtual HRESULT DeletePartition(ULONGLONG offset, BOOL force, BOOL forceProtected) = 0;
  virtual HRESULT ChangeAttributes(ULONGLONG offset, void* parameters) = 0;
  virtual HRESULT AssignDriveLetter(ULONGLONG offset, WCHAR letter) = 0;
  virtual HRESULT DeleteDriveLetter(ULONGLONG offset, WCHAR letter) = 0;
  virtual HRESULT GetDriveLetter(ULONGLONG offset, WCHAR* letter) = 0;
  virtual HRESULT FormatPartition(ULONGLONG offset, DWORD type, LPWSTR label, DWORD unit,
                                  BOOL force, BOOL quick, BOOL compression, IVdsAsync** async) = 0;
  virtual HRESULT Clean(BOOL force, BOOL forceOem, BOOL fullClean, IVdsAsync** async) = 0;
};
struct IVdsVolume : IUnknown {
  virtual HRESULT GetProperties(VDS_VOLUME_PROP* properties) = 0;
  virtual HRESULT GetPack(IVdsPack** pack) = 0;
  virtual HRESULT QueryPlexes(IEnumVdsObject** plexes) = 0;
  virtual HRESULT Extend(void* disks, LONG count, IVdsAsync** async) = 0;
  virtual HRESULT Shrink(ULONGLONG bytes, IVdsAsync** async) = 0;
  virtual HRESULT AddPlex(VDS_OBJECT_ID volume, IVdsAsync** async) = 0;
  virtual HRESULT BreakPlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
  virtual HRESULT RemovePlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
  virtual HRESULT Delete(BOOL force) = 0;
  // The flags join the volume's "vdsflags".
  virtual HRESULT SetFlags(ULONG flags, BOOL revertOnClose) = 0;
};
// A volume's one plex: its extents' sizes summed, stripe size 65536 for a striped or parity
// volume.
struct IVdsVolumePlex : IUnknown {
  virtual HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* properties) = 0;
  virtual HRESULT GetVolume(IVdsVolume** volume) = 0;
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
};
struct IVdsVolumeMF : IUnknown {
  virtual HRESULT GetFileSystemProperties(void* properties) = 0;
  virtual HRESULT Format(DWORD type, LPWSTR label, DWORD unit, BOOL force, BOOL quick,
                         BOOL compression, IVdsAsync** async) = 0;
  virtual HRESULT AddAccessPath(LPWSTR path) = 0;
  virtual HRESULT QueryAccessPaths(LPWSTR** paths, LONG* count) = 0;
  virtual HRESULT QueryReparsePoints(void** points, LONG* count) = 0;
  virtual HRESULT DeleteAccessPath(LPWSTR path, BOOL force) = 0;
  virtual HRESULT Mount() = 0;
  // Leaves the volume's handles failing, as a dismount through its device does.
  virtual HRESULT Dismount(BOOL force, BOOL permanent) = 0;
};
// A partition at a byte offset and length, aligned to `alignment` bytes; on an MBR disk in the
// first free entry, with its volume made in the "volumeset" file.
struct IVdsCreatePartitionEx : IUnknown {
  virtual HRESULT CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG alignment,
                                    CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) = 0;
};
