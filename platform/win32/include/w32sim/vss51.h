// The stand-in's older face of the shadow-copy service, as the service of Windows 5.1 offers it:
// our own declarations, each a prefix of that interface's method table in its order. It drives
// the same writers and snapshots as the newer face (vss.h) and names its calls alike in the
// world's call log ("IVssBackupComponents::StartSnapshotSet" ...). What it lacks: the extended
// backup components (new restore targets, selection with a writer instance), the writers'
// extended identity and backup schema, a component's restore-metadata, restore selectability,
// flags and dependencies, a file's backup type mask, a component's failure details, and a time-out
// on the asynchronous wait: its objects answer for no other interface. Writer states run 0 to 15
// (15 the count), restore methods 0 to 6 (6 custom); the world's numbers pass through as it
// declares them.
//
// The backup components come from CreateVssBackupComponents (the call log's
// "CreateVssBackupComponents" as the newer face's entry); the snapshot properties a query
// hands out go back through the function "vssapi.dll" exports by ordinal 6 only (kVssApiRelease),
// which GetProcAddress finds by that ordinal where the world's "modules" file does not describe the
// library. A build compiled with W32SIM_VSS51 sees these declarations under the interfaces' own
// names (vss.h).
#pragma once

// Included by vss.h, after the declarations both faces share.
namespace vss51 {

// The asynchronous end: its wait lasts until the operation ended.
struct IVssAsync : IUnknown {
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait() = 0;
  virtual HRESULT QueryStatus(HRESULT* result, int32_t* reserved) = 0;
};

struct IVssWMFiledesc : IUnknown {
  virtual HRESULT GetPath(BSTR* path) = 0;
  virtual HRESULT GetFilespec(BSTR* spec) = 0;
  virtual HRESULT GetRecursive(bool* recursive) = 0;
  virtual HRESULT GetAlternateLocation(BSTR* location) = 0;
};

struct VSS_COMPONENTINFO {
  VSS_COMPONENT_TYPE type;
  BSTR bstrLogicalPath;
  BSTR bstrComponentName;
  BSTR bstrCaption;
  BYTE* pbIcon;
  UINT cbIcon;
  bool bNotifyOnBackupComplete;
  bool bSelectable;
  UINT cFileCount;
  UINT cDatabases;
  UINT cLogFiles;
};
using PVSSCOMPONENTINFO = const VSS_COMPONENTINFO*;

struct IVssWMComponent : IUnknown {
  virtual HRESULT GetComponentInfo(PVSSCOMPONENTINFO* info) = 0;
  virtual HRESULT FreeComponentInfo(PVSSCOMPONENTINFO info) = 0;
  virtual HRESULT GetFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseLogFile(UINT index, IVssWMFiledesc** file) = 0;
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
};

// The components of the backup components document, per writer; no failure details.
struct IVssComponent : IUnknown {
  virtual HRESULT GetLogicalPath(BSTR* path) = 0;
  virtual HRESULT GetComponentType(VSS_COMPONENT_TYPE* type) = 0;
  virtual HRESULT GetComponentName(BSTR* name) = 0;
  virtual HRESULT GetBackupSucceeded(bool* succeeded) = 0;
  virtual HRESULT GetAlternateLocationMappingCount(UINT* count) = 0;
  virtual HRESULT GetAlternateLocationMapping(UINT index, IVssWMFiledesc** mapping) = 0;
  virtual HRESULT SetBackupMetadata(LPCWSTR data) = 0;
  virtual HRESULT GetBackupMetadata(BSTR* data) = 0;
};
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
  virtual HRESULT SetSelectedForRestore(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                        LPCWSTR name, bool selected) = 0;
  virtual HRESULT SetRestoreOptions(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                    LPCWSTR name, LPCWSTR options) = 0;
  virtual HRESULT SetAdditionalRestores(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                        LPCWSTR name, bool additional) = 0;
  virtual HRESULT SaveAsXML(BSTR* document) = 0;
  virtual HRESULT BackupComplete(IVssAsync** async) = 0;
  virtual HRESULT AddRestoreSubcomponent(VSS_ID writer, VSS_COMPONENT_TYPE type,
                                         LPCWSTR logicalPath, LPCWSTR name, LPCWSTR subPath,
                                         LPCWSTR subName, bool repair) = 0;
  virtual HRESULT PreRestore(IVssAsync** async) = 0;
  virtual HRESULT PostRestore(IVssAsync** async) = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* set) = 0;
  virtual HRESULT AddToSnapshotSet(VSS_PWSZ volume, VSS_ID provider, VSS_ID* snapshot) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  virtual HRESULT DeleteSnapshots(VSS_ID source, VSS_OBJECT_TYPE type, BOOL force, LONG* deleted,
                                  VSS_ID* notDeleted) = 0;
  virtual HRESULT Query(VSS_ID queried, VSS_OBJECT_TYPE queriedType, VSS_OBJECT_TYPE returnedType,
                        IVssEnumObject** found) = 0;
  virtual HRESULT IsVolumeSupported(VSS_ID provider, VSS_PWSZ volume, BOOL* supported) = 0;
  virtual HRESULT DisableWriterInstances(const VSS_ID* instances, UINT count) = 0;
};

// The count that ends the older interface's writer states.
constexpr VSS_WRITER_STATE VSS_WS_COUNT = static_cast<VSS_WRITER_STATE>(15);
// The older library's file and the ordinal of its snapshot-property release.
inline constexpr char16_t kVssApi[] = u"vssapi.dll";
constexpr uintptr_t kVssApiRelease = 6;
using FreeSnapshotProperties = void (*)(VSS_SNAPSHOT_PROP* properties);

}  // namespace vss51

W32SIM_API HRESULT CreateVssBackupComponents(vss51::IVssBackupComponents** components);
