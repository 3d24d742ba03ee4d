// The stand-in's shadow-copy service: our own declarations of the backup-components interface
// the Windows build calls, each a prefix of the Windows interface's method table in its order
// (every method up to the last one called), and the service's snapshots over the world's
// volumes.
//
// A snapshot freezes one volume's directory as a read-only copy beneath the world's directory
// ("shadow/<N>", reflinked where the file system can, else copied; the side table's attributes
// kept), leaving out what the values of
// HKLM\SYSTEM\CurrentControlSet\Control\BackupRestore\FilesNotToSnapshot list ("C:\dir\*.tmp",
// " /s" at the end for every folder beneath). It is reached as
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>\": every change there fails with
// ERROR_WRITE_PROTECT, and a file there reports the id its live file had at the freeze.
//
// World file "vss": [service] "next" (the number of the next snapshot, from 1); one section per
// snapshot, named by its id in braces: "set" (its set's id), "volume" (the original volume's
// name "\\?\Volume{GUID}\"), "number" (N). Every method is a fault point of the world, named
// "IVssBackupComponents::StartSnapshotSet" and so on, so a test scripts "set in progress" or
// "maximum reached" for exactly N calls with W32SimFailCalls. The asynchronous calls run on a
// thread of their own and end through IVssAsync; the point "IVssAsync.operation" is entered on
// that thread before the operation acts, and fails it with its error.
#pragma once

#include "w32sim/com.h"
#include "w32sim/vds.h"

using VSS_ID = GUID;
using VSS_PWSZ = WCHAR*;
using VSS_TIMESTAMP = int64_t;

constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316);
constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED = static_cast<HRESULT>(0x80042317);
constexpr HRESULT VSS_E_UNEXPECTED = static_cast<HRESULT>(0x80042302);
constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = static_cast<HRESULT>(0x8004230D);

enum VSS_OBJECT_TYPE : int32_t {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4,
};
enum VSS_BACKUP_TYPE : int32_t {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6,
};
enum VSS_RESTORE_TYPE : int32_t { VSS_RTYPE_UNDEFINED = 0, VSS_RTYPE_BY_COPY = 1 };
enum VSS_COMPONENT_TYPE : int32_t {
  VSS_CT_UNDEFINED = 0,
  VSS_CT_DATABASE = 1,
  VSS_CT_FILEGROUP = 2
};
enum VSS_WRITER_STATE : int32_t { VSS_WS_UNKNOWN = 0, VSS_WS_STABLE = 1 };
enum VSS_SNAPSHOT_STATE : int32_t { VSS_SS_UNKNOWN = 0, VSS_SS_CREATED = 12 };

struct VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId;
  VSS_ID m_SnapshotSetId;
  LONG m_lSnapshotsCount;
  VSS_PWSZ m_pwszSnapshotDeviceObject;
  VSS_PWSZ m_pwszOriginalVolumeName;
  VSS_PWSZ m_pwszOriginatingMachine;
  VSS_PWSZ m_pwszServiceMachine;
  VSS_PWSZ m_pwszExposedName;
  VSS_PWSZ m_pwszExposedPath;
  VSS_ID m_ProviderId;
  LONG m_lSnapshotAttributes;
  VSS_TIMESTAMP m_tsCreationTimestamp;
  VSS_SNAPSHOT_STATE m_eStatus;
};
struct VSS_PROVIDER_PROP {
  VSS_ID m_ProviderId;
  VSS_PWSZ m_pwszProviderName;
  int32_t m_eProviderType;
  VSS_PWSZ m_pwszProviderVersion;
  VSS_ID m_ProviderVersionId;
  GUID m_ClassId;
};
struct VSS_OBJECT_PROP {
  VSS_OBJECT_TYPE Type;
  union {
    VSS_SNAPSHOT_PROP Snap;
    VSS_PROVIDER_PROP Prov;
  } Obj;
};
static_assert(sizeof(VSS_SNAPSHOT_PROP) == 128 && sizeof(VSS_OBJECT_PROP) == 136);

struct IVssAsync : IUnknown {
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(DWORD milliseconds) = 0;
  virtual HRESULT QueryStatus(HRESULT* result, int32_t* reserved) = 0;
};

struct IVssEnumObject : IUnknown {
  virtual HRESULT Next(ULONG count, VSS_OBJECT_PROP* objects, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IVssEnumObject** copy) = 0;
};

// The writers' interfaces, of which this world declares none yet: its backup components
// count no writer metadata, status or components.
struct IVssExamineWriterMetadata;
struct IVssWriterComponentsExt;

struct IVssBackupComponents : IUnknown {
  virtual HRESULT GetWriterComponentsCount(UINT* count) = 0;
  virtual HRESULT GetWriterComponents(UINT index, IVssWriterComponentsExt** components) = 0;
  virtual HRESULT InitializeForBackup(BSTR document) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool bootableSystemState,
                                 VSS_BACKUP_TYPE type, bool partialFileSupport) = 0;
  virtual HRESULT InitializeForRestore(BSTR document) = 0;
  virtual HRESULT SetRestoreState(VSS_RESTORE_TYPE type) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** async) = 0;
  virtual HRESULT GetWriterMetadataCount(UINT* count) = 0;
  virtual HRESULT GetWriterMetadata(UINT index, VSS_ID* instance,
                                    IVssExamineWriterMetadata** metadata) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  virtual HRESULT AddComponent(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE type,
                               LPCWSTR logicalPath, LPCWSTR name) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** async) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT GatherWriterStatus(IVssAsync** async) = 0;
  virtual HRESULT GetWriterStatusCount(UINT* count) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT GetWriterStatus(UINT index, VSS_ID* instance, VSS_ID* writer, BSTR* name,
                                  VSS_WRITER_STATE* state, HRESULT* failure) = 0;
  virtual HRESULT SetBackupSucceeded(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE type,
                                     LPCWSTR logicalPath, LPCWSTR name, bool succeeded) = 0;
  virtual HRESULT SetBackupOptions(VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                   LPCWSTR) = 0;
  virtual HRESULT SetSelectedForRestore(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, bool) = 0;
  virtual HRESULT SetRestoreOptions(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT SetAdditionalRestores(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, bool) = 0;
  virtual HRESULT SetPreviousBackupStamp(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT SaveAsXML(BSTR* document) = 0;
  virtual HRESULT BackupComplete(IVssAsync** async) = 0;
  virtual HRESULT AddAlternativeLocationMapping(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
                                                LPCWSTR, LPCWSTR, bool, LPCWSTR) = 0;
  virtual HRESULT AddRestoreSubcomponent(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR,
                                         LPCWSTR, bool) = 0;
  virtual HRESULT SetFileRestoreStatus(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, int32_t) = 0;
  virtual HRESULT AddNewTarget(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, bool,
                               LPCWSTR) = 0;
  virtual HRESULT SetRangesFilePath(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, UINT,
                                    LPCWSTR) = 0;
  virtual HRESULT PreRestore(IVssAsync** async) = 0;
  virtual HRESULT PostRestore(IVssAsync** async) = 0;
  virtual HRESULT SetContext(LONG context) = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* set) = 0;
  virtual HRESULT AddToSnapshotSet(VSS_PWSZ volume, VSS_ID provider, VSS_ID* snapshot) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  virtual HRESULT DeleteSnapshots(VSS_ID source, VSS_OBJECT_TYPE type, BOOL force, LONG* deleted,
                                  VSS_ID* notDeleted) = 0;
  virtual HRESULT ImportSnapshots(IVssAsync** async) = 0;
  virtual HRESULT BreakSnapshotSet(VSS_ID set) = 0;
  virtual HRESULT GetSnapshotProperties(VSS_ID snapshot, VSS_SNAPSHOT_PROP* properties) = 0;
  virtual HRESULT Query(VSS_ID queried, VSS_OBJECT_TYPE queriedType, VSS_OBJECT_TYPE returnedType,
                        IVssEnumObject** found) = 0;
  virtual HRESULT IsVolumeSupported(VSS_ID provider, VSS_PWSZ volume, BOOL* supported) = 0;
  virtual HRESULT DisableWriterClasses(const VSS_ID* writers, UINT count) = 0;
  virtual HRESULT EnableWriterClasses(const VSS_ID* writers, UINT count) = 0;
  virtual HRESULT DisableWriterInstances(const VSS_ID* instances, UINT count) = 0;
};

struct IVssBackupComponentsEx : IVssBackupComponents {
  virtual HRESULT GetWriterMetadataEx(UINT index, VSS_ID* instance, void** metadata) = 0;
  virtual HRESULT SetSelectedForRestoreEx(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, bool,
                                          VSS_ID) = 0;
};

inline constexpr GUID IID_IVssBackupComponentsEx = {
    0x963F03AD, 0x9E4C, 0x4A34, {0xAC, 0x15, 0xE4, 0xB6, 0x17, 0x4E, 0x50, 0x36}};

// The service's entry points, and the inline helpers that forward to them as the Windows
// build calls them.
W32SIM_API HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components);
W32SIM_API void VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* properties);
inline HRESULT CreateVssBackupComponents(IVssBackupComponents** components) {
  return CreateVssBackupComponentsInternal(components);
}
inline void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  VssFreeSnapshotPropertiesInternal(properties);
}
