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
// name "\\?\Volume{GUID}\"), "number" (N). Writers: each section "writer" with the sections
// "component" after it that are its own. A writer's keys: "instance" and "id" (GUIDs in braces),
// "name", "instanceName", "usage", "source", "restoreMethod", "restoreCondition", "service",
// "userProcedure", "reboot" (yes), "keepNewTargets" (yes: a restore's files stay where its new
// targets put them, else they move back at the post-restore), "mappings", "schema"; "include" and
// "exclude" per file
// ("<path>\t<spec>\t<yes: recursive>\t<mask>"); "fail" the phase its state fails at
// ("identify", "prepareBackup", "prepareSnapshot", "freeze", "thaw", "postSnapshot",
// "backupComplete", "preRestore", "postRestore"; stable otherwise) with "failure" its result;
// "freeze" and "thaw" per action on its live files ("rewrite\t<path>\t<text>", "delete\t<path>"). A
// component's keys: "type" (1 database, 2 file group), "logicalPath", "name", "caption",
// "restoreMetadata", "notify", "selectable" (default yes), "selectableForRestore", "flags",
// "backupMetadata" (the text the writer stores with the component in a backup's document, which
// a restore's document hands back); "file",
// "database" and "log" per file as above; "dependency" per one ("<writer id>\t<logical
// path>\t<name>"). A writer disabled by instance or class takes no part: no status, no actions.
// Every method is a fault point of the world, named "IVssBackupComponents::StartSnapshotSet" and so
// on, so a test scripts "set in progress" or "maximum reached" for exactly N calls with
// W32SimFailCalls. The asynchronous calls run on a thread of their own and end through IVssAsync;
// the point "IVssAsync.operation" is entered on that thread before the operation acts, and fails it
// with its error. A build compiled with W32SIM_VSS51 sees the service's older face (vss51.h)
// under these names instead. The system directory's "vsstrace.dll", where the world's "modules"
// file does not describe it, holds a message for each of the service's results.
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
enum VSS_WRITER_STATE : int32_t {
  VSS_WS_UNKNOWN = 0,
  VSS_WS_STABLE = 1,
  VSS_WS_WAITING_FOR_FREEZE = 2,
  VSS_WS_WAITING_FOR_THAW = 3,
  VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
  VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
  VSS_WS_FAILED_AT_IDENTIFY = 6,
  VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
  VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
  VSS_WS_FAILED_AT_FREEZE = 9,
  VSS_WS_FAILED_AT_THAW = 10,
  VSS_WS_FAILED_AT_POST_SNAPSHOT = 11,
  VSS_WS_FAILED_AT_BACKUP_COMPLETE = 12,
  VSS_WS_FAILED_AT_PRE_RESTORE = 13,
  VSS_WS_FAILED_AT_POST_RESTORE = 14,
};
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

struct IVssEnumObject : IUnknown {
  virtual HRESULT Next(ULONG count, VSS_OBJECT_PROP* objects, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IVssEnumObject** copy) = 0;
};

#include "w32sim/vss51.h"

#ifdef W32SIM_VSS51
// A build against the older face names its interfaces as that face declares them.
using vss51::IVssAsync;
using vss51::IVssBackupComponents;
using vss51::IVssComponent;
using vss51::IVssExamineWriterMetadata;
using vss51::IVssWMComponent;
using vss51::IVssWMFiledesc;
using vss51::IVssWriterComponentsExt;
using vss51::PVSSCOMPONENTINFO;
using vss51::VSS_COMPONENTINFO;
using vss51::VSS_WS_COUNT;
#else
struct IVssAsync : IUnknown {
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(DWORD milliseconds) = 0;
  virtual HRESULT QueryStatus(HRESULT* result, int32_t* reserved) = 0;
};

// The writers' metadata: a writer's identity, files and components.
struct IVssWMFiledesc : IUnknown {
  virtual HRESULT GetPath(BSTR* path) = 0;
  virtual HRESULT GetFilespec(BSTR* spec) = 0;
  virtual HRESULT GetRecursive(bool* recursive) = 0;
  virtual HRESULT GetAlternateLocation(BSTR* location) = 0;
  virtual HRESULT GetBackupTypeMask(DWORD* mask) = 0;
};
struct IVssWMDependency : IUnknown {
  virtual HRESULT GetWriterId(VSS_ID* writer) = 0;
  virtual HRESULT GetLogicalPath(BSTR* path) = 0;
  virtual HRESULT GetComponentName(BSTR* name) = 0;
};
struct VSS_COMPONENTINFO {
  VSS_COMPONENT_TYPE type;
  BSTR bstrLogicalPath;
  BSTR bstrComponentName;
  BSTR bstrCaption;
  BYTE* pbIcon;
  UINT cbIcon;
  bool bRestoreMetadata;
  bool bNotifyOnBackupComplete;
  bool bSelectable;
  bool bSelectableForRestore;
  DWORD dwComponentFlags;
  UINT cFileCount;
  UINT cDatabases;
  UINT cLogFiles;
  UINT cDependencies;
};
using PVSSCOMPONENTINFO = const VSS_COMPONENTINFO*;
struct IVssWMComponent : IUnknown {
  virtual HRESULT GetComponentInfo(PVSSCOMPONENTINFO* info) = 0;
  virtual HRESULT FreeComponentInfo(PVSSCOMPONENTINFO info) = 0;
  virtual HRESULT GetFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseLogFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDependency(UINT index, IVssWMDependency** dependency) = 0;
};
struct IVssExamineWriterMetadata : IUnknown {
  virtual HRESULT GetIdentity(VSS_ID* instance, VSS_ID* writer, BSTR* name, int32_t* usage,
                              int32_t* source) = 0;
  virtual HRESULT GetFileCounts(UINT* includes, UINT* excludes, UINT* components) = 0;
  virtual HRESULT GetIncludeFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetExcludeFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetComponent(UINT index, IVssWMComponent** component) = 0;
  virtual HRESULT GetRestoreMethod(int32_t* method, BSTR* service, BSTR* userProcedure,
                                   int32_t* condition, bool* rebootRequired, UINT* mappings) = 0;
  virtual HRESULT GetAlternateLocationMapping(UINT index, IVssWMFiledesc** mapping) = 0;
  virtual HRESULT GetBackupSchema(DWORD* schema) = 0;
  virtual HRESULT GetDocument(void** document) = 0;
  virtual HRESULT SaveAsXML(BSTR* document) = 0;
  virtual HRESULT LoadFromXML(BSTR document) = 0;
};
struct IVssExamineWriterMetadataEx : IVssExamineWriterMetadata {
  virtual HRESULT GetIdentityEx(VSS_ID* instance, VSS_ID* writer, BSTR* name, BSTR* instanceName,
                                int32_t* usage, int32_t* source) = 0;
};
inline constexpr GUID IID_IVssExamineWriterMetadataEx = {
    0x0C0E5EC0, 0xCA44, 0x472B, {0xB7, 0x02, 0xE6, 0x52, 0xDB, 0x1C, 0x04, 0x51}};

// The components of the backup components document, per writer.
struct IVssComponent : IUnknown {
  virtual HRESULT GetLogicalPath(BSTR* path) = 0;
  virtual HRESULT GetComponentType(VSS_COMPONENT_TYPE* type) = 0;
  virtual HRESULT GetComponentName(BSTR* name) = 0;
  virtual HRESULT GetBackupSucceeded(bool* succeeded) = 0;
  virtual HRESULT GetAlternateLocationMappingCount(UINT* count) = 0;
  virtual HRESULT GetAlternateLocationMapping(UINT index, IVssWMFiledesc** mapping) = 0;
  virtual HRESULT SetBackupMetadata(LPCWSTR data) = 0;
  virtual HRESULT GetBackupMetadata(BSTR* data) = 0;
  virtual HRESULT AddPartialFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT GetPartialFileCount(UINT* count) = 0;
  virtual HRESULT GetPartialFile(UINT, BSTR*, BSTR*, BSTR*, BSTR*) = 0;
  virtual HRESULT IsSelectedForRestore(bool* selected) = 0;
  virtual HRESULT GetAdditionalRestores(bool* additional) = 0;
  virtual HRESULT GetNewTargetCount(UINT* count) = 0;
  virtual HRESULT GetNewTarget(UINT index, IVssWMFiledesc** target) = 0;
  virtual HRESULT AddDirectedTarget(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT GetDirectedTargetCount(UINT* count) = 0;
  virtual HRESULT GetDirectedTarget(UINT, BSTR*, BSTR*, BSTR*, BSTR*, BSTR*, BSTR*) = 0;
  virtual HRESULT SetRestoreMetadata(LPCWSTR data) = 0;
  virtual HRESULT GetRestoreMetadata(BSTR* data) = 0;
  virtual HRESULT SetRestoreTarget(int32_t target) = 0;
  virtual HRESULT GetRestoreTarget(int32_t* target) = 0;
  virtual HRESULT SetPreRestoreFailureMsg(LPCWSTR message) = 0;
  virtual HRESULT GetPreRestoreFailureMsg(BSTR* message) = 0;
  virtual HRESULT SetPostRestoreFailureMsg(LPCWSTR message) = 0;
  virtual HRESULT GetPostRestoreFailureMsg(BSTR* message) = 0;
  virtual HRESULT SetBackupStamp(LPCWSTR stamp) = 0;
  virtual HRESULT GetBackupStamp(BSTR* stamp) = 0;
  virtual HRESULT GetPreviousBackupStamp(BSTR* stamp) = 0;
  virtual HRESULT GetBackupOptions(BSTR* options) = 0;
  virtual HRESULT GetRestoreOptions(BSTR* options) = 0;
  virtual HRESULT GetRestoreSubcomponentCount(UINT* count) = 0;
  virtual HRESULT GetRestoreSubcomponent(UINT, BSTR*, BSTR*, bool*) = 0;
  virtual HRESULT GetFileRestoreStatus(int32_t* status) = 0;
  virtual HRESULT AddDifferencedFilesByLastModifyTime(LPCWSTR, LPCWSTR, BOOL, int64_t) = 0;
  virtual HRESULT AddDifferencedFilesByLastModifyLSN(LPCWSTR, LPCWSTR, BOOL, BSTR) = 0;
  virtual HRESULT GetDifferencedFilesCount(UINT* count) = 0;
  virtual HRESULT GetDifferencedFile(UINT, BSTR*, BSTR*, BOOL*, BSTR*, int64_t*) = 0;
};
struct IVssComponentEx : IVssComponent {
  virtual HRESULT SetPrepareForBackupFailureMsg(LPCWSTR message) = 0;
  virtual HRESULT SetPostSnapshotFailureMsg(LPCWSTR message) = 0;
  virtual HRESULT GetPrepareForBackupFailureMsg(BSTR* message) = 0;
  virtual HRESULT GetPostSnapshotFailureMsg(BSTR* message) = 0;
};
inline constexpr GUID IID_IVssComponentEx = {
    0x156C8B5E, 0xF131, 0x4BD7, {0x9C, 0x97, 0xD1, 0x92, 0x3B, 0xE7, 0xE1, 0xFA}};
struct IVssWriterComponentsExt : IUnknown {
  virtual HRESULT GetComponentCount(UINT* count) = 0;
  virtual HRESULT GetWriterInfo(VSS_ID* instance, VSS_ID* writer) = 0;
  virtual HRESULT GetComponent(UINT index, IVssComponent** component) = 0;
};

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
  virtual HRESULT GetWriterMetadataEx(UINT index, VSS_ID* instance,
                                      IVssExamineWriterMetadataEx** metadata) = 0;
  virtual HRESULT SetSelectedForRestoreEx(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, bool,
                                          VSS_ID) = 0;
};

inline constexpr GUID IID_IVssBackupComponentsEx = {
    0x963F03AD, 0x9E4C, 0x4A34, {0xAC, 0x15, 0xE4, 0xB6, 0x17, 0x4E, 0x50, 0x36}};

#endif

// For tests: the ids the backup components disabled writers by (instances and classes), one
// "{GUID}" a line, in order.
W32SIM_API DWORD W32SimVssDisabledWriters(char* buffer, DWORD size);
// For tests: what the world's writers were told at a restore and what they did, a line each in
// order, fields joined by tabs. A component's calls give "<call>\t<writer id>\t<instance id, empty
// when the call names none>\t<logical path>\t<name>" and then: "select" (SetSelectedForRestore
// and its extended form with the instance) "yes" or "no"; "options" the options; "additional"
// "yes" or "no"; "target" path, file specification, "yes" when recursive, alternate location;
// "subcomponent" its logical path, name, "yes" for a repair. "preRestore\t<writer id>" and
// "postRestore\t<writer id>" for each writer taking part in that step; "move\t<from>\t<to>" for
// each file a writer moved back from a new target's alternate location at the post-restore (a
// writer that has not failed, for the components selected for restore). A move that fails
// fails the writer at the post-restore.
W32SIM_API DWORD W32SimVssRestoreRecord(char* buffer, DWORD size);

#ifndef W32SIM_VSS51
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
#endif
