// The shadow-copy service's older face (vss51.h): each object a view of the newer one over the
// same writers and snapshots, handing out less. Every call goes on to the newer object, so the
// world's call log and faults name the calls alike on both faces.
#include "com_int.h"
#include "vss_int.h"

namespace {

using namespace w32sim;

// The older Wait has no timeout parameter, so this value, which Win32 defines as a wait without
// limit, is what its view passes to the newer Wait.
constexpr DWORD kInfinite = 0xFFFFFFFF;

// Holds one reference of a newer object for the older view that wraps it.
template <typename Inner>
class Wrapped {
 public:
  // Takes over the reference the caller already holds and adds none, so whoever passes inner must
  // not release it afterwards. The pointer must not be null, because neither the destructor nor
  // operator-> tests it; Wrap meets this by building a view only from a non-null pointer.
  explicit Wrapped(Inner* inner) : inner_(inner) {}
  // Gives back the reference taken over by the constructor, which makes the newer object live at
  // least as long as the view that holds this member.
  ~Wrapped() { inner_->Release(); }
  // A copy would hold the same single reference and release it a second time, so copying and
  // assignment are both ruled out.
  Wrapped(const Wrapped&) = delete;
  Wrapped& operator=(const Wrapped&) = delete;
  // Lends the raw pointer for a call and leaves the count alone. The method is const but the
  // pointee is not, so a const holder can still make changing calls.
  Inner* operator->() const { return inner_; }

 private:
  Inner* inner_;
};

// An older view of what a newer call (`get` given the newer out-parameter) handed out; the
// call's result as it was, the out-parameter null where nothing was handed out.
template <typename Older, typename Newer, typename Out, typename Get>
HRESULT Wrap(Out** out, Get get) {
  // A null out-parameter ends here, before get runs, so the newer object does not see that call.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Starts null because a failing call may leave its out-parameter unwritten, and the test below
  // would then read an indeterminate pointer.
  Newer* newer = nullptr;
  // get runs to its end inside this function and is not stored, which is why callers can pass
  // lambdas that capture their own parameters by reference.
  const HRESULT result = get(&newer);
  // The test is on the pointer, not on the result. A get that returns S_FALSE and hands out
  // nothing gives the caller S_FALSE with a null *out, while a pointer handed out is wrapped
  // whatever the result was. The new view owns the reference that came with newer. Asking twice
  // for the same item builds two separate views, so their addresses cannot be compared to tell
  // whether the items are the same.
  if (newer != nullptr) *out = new Older(newer);
  return result;
}

// View of a running operation, handed out by the BackupComponents methods that go through Run.
class Async final : public Object<vss51::IVssAsync> {
 public:
  explicit Async(::IVssAsync* inner) : inner_(inner) {}
  HRESULT Cancel() override { return inner_->Cancel(); }
  // Blocks until the newer Wait returns, since the limit passed is infinite.
  HRESULT Wait() override { return inner_->Wait(kInfinite); }
  // Two results are in play: the return value tells whether the query itself worked, and *result
  // carries the state of the operation.
  HRESULT QueryStatus(HRESULT* result, int32_t* reserved) override {
    return inner_->QueryStatus(result, reserved);
  }

 private:
  Wrapped<::IVssAsync> inner_;
};

// View of one file entry. The strings go from the newer object straight into the caller's pointers
// with no copy made here, so the caller owns them on the same terms as on the newer face.
class FileDescriptor final : public Object<vss51::IVssWMFiledesc> {
 public:
  explicit FileDescriptor(::IVssWMFiledesc* inner) : inner_(inner) {}
  HRESULT GetPath(BSTR* path) override { return inner_->GetPath(path); }
  HRESULT GetFilespec(BSTR* spec) override { return inner_->GetFilespec(spec); }
  HRESULT GetRecursive(bool* recursive) override { return inner_->GetRecursive(recursive); }
  HRESULT GetAlternateLocation(BSTR* location) override {
    return inner_->GetAlternateLocation(location);
  }

 private:
  Wrapped<::IVssWMFiledesc> inner_;
};

// Fixes the two types that Wrap cannot deduce, so that Component, Metadata and DocumentComponent
// need to supply just the call that fetches the entry. For GetFile(2, &file), Wrap runs
// inner_->GetFile(2, &newer) and puts a FileDescriptor around newer in file.
template <typename Get>
HRESULT HandFile(vss51::IVssWMFiledesc** file, Get get) {
  return Wrap<FileDescriptor, ::IVssWMFiledesc>(file, get);
}

// Keeps null as null, so a missing string stays distinct from an empty one. SysAllocString copies
// up to the first null character, and the copy belongs to the caller. If memory runs out it
// returns null, which then looks the same as a missing string.
BSTR Copy(BSTR text) {
  return text == nullptr ? nullptr : SysAllocString(text);
}

// View of one component from a writer's metadata. Its records are rebuilt field by field, because
// the two faces use different structure types, while its file entries are wrapped by HandFile.
class Component final : public Object<vss51::IVssWMComponent> {
 public:
  explicit Component(::IVssWMComponent* inner) : inner_(inner) {}
  HRESULT GetComponentInfo(vss51::PVSSCOMPONENTINFO* info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    ::PVSSCOMPONENTINFO newer = nullptr;
    // Any nonzero result leaves here, success codes other than S_OK included, and *info is still
    // null at that point.
    if (const HRESULT failed = inner_->GetComponentInfo(&newer)) return failed;
    // The older record is a separate allocation, handed to the caller, who gives it back through
    // FreeComponentInfo below. The empty braces zero every field not assigned afterwards.
    auto* out = new vss51::VSS_COMPONENTINFO{};
    out->type = newer->type;
    // The strings must be copied and not shared: the newer record is given back before this method
    // returns, and the older record has to outlive it.
    out->bstrLogicalPath = Copy(newer->bstrLogicalPath);
    out->bstrComponentName = Copy(newer->bstrComponentName);
    out->bstrCaption = Copy(newer->bstrCaption);
    out->bNotifyOnBackupComplete = newer->bNotifyOnBackupComplete;
    out->bSelectable = newer->bSelectable;
    // The counts pass unchanged, and so do the indexes in the Get methods below, so the numbering
    // is the same on both faces.
    out->cFileCount = newer->cFileCount;
    out->cDatabases = newer->cDatabases;
    out->cLogFiles = newer->cLogFiles;
    (void)inner_->FreeComponentInfo(newer);
    *info = out;
    return S_OK;
  }
  // The record was made by GetComponentInfo above and is unknown to inner_, so it is released
  // directly. The newer FreeComponentInfo was already called once, on the newer record, while this
  // one was being built.
  HRESULT FreeComponentInfo(vss51::PVSSCOMPONENTINFO info) override {
    FreeComponentInfoRecord(info);
    return S_OK;
  }
  HRESULT GetFile(UINT index, vss51::IVssWMFiledesc** file) override {
    return HandFile(file, [&](::IVssWMFiledesc** newer) { return inner_->GetFile(index, newer); });
  }
  HRESULT GetDatabaseFile(UINT index, vss51::IVssWMFiledesc** file) override {
    return HandFile(
        file, [&](::IVssWMFiledesc** newer) { return inner_->GetDatabaseFile(index, newer); });
  }
  HRESULT GetDatabaseLogFile(UINT index, vss51::IVssWMFiledesc** file) override {
    return HandFile(
        file, [&](::IVssWMFiledesc** newer) { return inner_->GetDatabaseLogFile(index, newer); });
  }

 private:
  Wrapped<::IVssWMComponent> inner_;
};

// View of one writer's metadata document. The components and file entries it hands out hold
// references to their own newer objects and none to this view.
class Metadata final : public Object<vss51::IVssExamineWriterMetadata> {
 public:
  explicit Metadata(::IVssExamineWriterMetadata* inner) : inner_(inner) {}
  HRESULT GetIdentity(VSS_ID* instance, VSS_ID* writer, BSTR* name, int32_t* usage,
                      int32_t* source) override {
    return inner_->GetIdentity(instance, writer, name, usage, source);
  }
  HRESULT GetFileCounts(UINT* includes, UINT* excludes, UINT* components) override {
    return inner_->GetFileCounts(includes, excludes, components);
  }
  HRESULT GetIncludeFile(UINT index, vss51::IVssWMFiledesc** file) override {
    return HandFile(file,
                    [&](::IVssWMFiledesc** newer) { return inner_->GetIncludeFile(index, newer); });
  }
  HRESULT GetExcludeFile(UINT index, vss51::IVssWMFiledesc** file) override {
    return HandFile(file,
                    [&](::IVssWMFiledesc** newer) { return inner_->GetExcludeFile(index, newer); });
  }
  HRESULT GetComponent(UINT index, vss51::IVssWMComponent** component) override {
    return Wrap<Component, ::IVssWMComponent>(
        component, [&](::IVssWMComponent** newer) { return inner_->GetComponent(index, newer); });
  }
  HRESULT GetRestoreMethod(int32_t* method, BSTR* service, BSTR* userProcedure, int32_t* condition,
                           bool* reboot, UINT* mappings) override {
    return inner_->GetRestoreMethod(method, service, userProcedure, condition, reboot, mappings);
  }

 private:
  Wrapped<::IVssExamineWriterMetadata> inner_;
};

// View of a component as recorded in the backup document, a different interface from the one
// Component wraps, which describes what a writer offers.
class DocumentComponent final : public Object<vss51::IVssComponent> {
 public:
  explicit DocumentComponent(::IVssComponent* inner) : inner_(inner) {}
  HRESULT GetLogicalPath(BSTR* path) override { return inner_->GetLogicalPath(path); }
  HRESULT GetComponentType(VSS_COMPONENT_TYPE* type) override {
    return inner_->GetComponentType(type);
  }
  HRESULT GetComponentName(BSTR* name) override { return inner_->GetComponentName(name); }
  HRESULT GetBackupSucceeded(bool* succeeded) override {
    return inner_->GetBackupSucceeded(succeeded);
  }
  HRESULT GetAlternateLocationMappingCount(UINT* count) override {
    return inner_->GetAlternateLocationMappingCount(count);
  }
  HRESULT GetAlternateLocationMapping(UINT index, vss51::IVssWMFiledesc** mapping) override {
    return HandFile(mapping, [&](::IVssWMFiledesc** newer) {
      return inner_->GetAlternateLocationMapping(index, newer);
    });
  }
  HRESULT SetBackupMetadata(LPCWSTR data) override { return inner_->SetBackupMetadata(data); }
  HRESULT GetBackupMetadata(BSTR* data) override { return inner_->GetBackupMetadata(data); }

 private:
  Wrapped<::IVssComponent> inner_;
};

// Second step of the path to a recorded component: BackupComponents::GetWriterComponents yields
// this view, and its GetComponent yields a DocumentComponent.
class WriterComponents final : public Object<vss51::IVssWriterComponentsExt> {
 public:
  explicit WriterComponents(::IVssWriterComponentsExt* inner) : inner_(inner) {}
  HRESULT GetComponentCount(UINT* count) override { return inner_->GetComponentCount(count); }
  HRESULT GetWriterInfo(VSS_ID* instance, VSS_ID* writer) override {
    return inner_->GetWriterInfo(instance, writer);
  }
  HRESULT GetComponent(UINT index, vss51::IVssComponent** component) override {
    return Wrap<DocumentComponent, ::IVssComponent>(
        component, [&](::IVssComponent** newer) { return inner_->GetComponent(index, newer); });
  }

 private:
  Wrapped<::IVssWriterComponentsExt> inner_;
};

// Root of the older face, built by CreateVssBackupComponents. It keeps no state of its own beyond
// the newer object, so the order in which its methods may be called is decided there. Methods that
// return an interface which differs between the faces go through Wrap or Run; the others pass
// their arguments and result straight on.
class BackupComponents final : public Object<vss51::IVssBackupComponents> {
 public:
  explicit BackupComponents(::IVssBackupComponents* inner) : inner_(inner) {}

  HRESULT GetWriterComponentsCount(UINT* count) override {
    return inner_->GetWriterComponentsCount(count);
  }
  HRESULT GetWriterComponents(UINT index, vss51::IVssWriterComponentsExt** components) override {
    return Wrap<WriterComponents, ::IVssWriterComponentsExt>(
        components, [&](::IVssWriterComponentsExt** newer) {
          return inner_->GetWriterComponents(index, newer);
        });
  }
  HRESULT InitializeForBackup(BSTR document) override {
    return inner_->InitializeForBackup(document);
  }
  HRESULT SetBackupState(bool selectComponents, bool bootable, VSS_BACKUP_TYPE type,
                         bool partial) override {
    return inner_->SetBackupState(selectComponents, bootable, type, partial);
  }
  HRESULT InitializeForRestore(BSTR document) override {
    return inner_->InitializeForRestore(document);
  }
  HRESULT SetRestoreState(VSS_RESTORE_TYPE type) override { return inner_->SetRestoreState(type); }
  HRESULT GatherWriterMetadata(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->GatherWriterMetadata(newer); });
  }
  HRESULT GetWriterMetadataCount(UINT* count) override {
    return inner_->GetWriterMetadataCount(count);
  }
  // The instance pointer is not handled by Wrap: the newer call fills it directly. With a null
  // metadata pointer the method returns E_POINTER before that call, and *instance stays as it was.
  HRESULT GetWriterMetadata(UINT index, VSS_ID* instance,
                            vss51::IVssExamineWriterMetadata** metadata) override {
    return Wrap<Metadata, ::IVssExamineWriterMetadata>(
        metadata, [&](::IVssExamineWriterMetadata** newer) {
          return inner_->GetWriterMetadata(index, instance, newer);
        });
  }
  HRESULT FreeWriterMetadata() override { return inner_->FreeWriterMetadata(); }
  HRESULT AddComponent(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                       LPCWSTR name) override {
    return inner_->AddComponent(instance, writer, type, logicalPath, name);
  }
  HRESULT PrepareForBackup(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->PrepareForBackup(newer); });
  }
  HRESULT AbortBackup() override { return inner_->AbortBackup(); }
  HRESULT GatherWriterStatus(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->GatherWriterStatus(newer); });
  }
  HRESULT GetWriterStatusCount(UINT* count) override { return inner_->GetWriterStatusCount(count); }
  HRESULT FreeWriterStatus() override { return inner_->FreeWriterStatus(); }
  HRESULT GetWriterStatus(UINT index, VSS_ID* instance, VSS_ID* writer, BSTR* name,
                          VSS_WRITER_STATE* state, HRESULT* failure) override {
    return inner_->GetWriterStatus(index, instance, writer, name, state, failure);
  }
  HRESULT SetBackupSucceeded(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE type,
                             LPCWSTR logicalPath, LPCWSTR name, bool succeeded) override {
    return inner_->SetBackupSucceeded(instance, writer, type, logicalPath, name, succeeded);
  }
  HRESULT SetSelectedForRestore(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                LPCWSTR name, bool selected) override {
    return inner_->SetSelectedForRestore(writer, type, logicalPath, name, selected);
  }
  HRESULT SetRestoreOptions(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                            LPCWSTR name, LPCWSTR options) override {
    return inner_->SetRestoreOptions(writer, type, logicalPath, name, options);
  }
  HRESULT SetAdditionalRestores(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                LPCWSTR name, bool additional) override {
    return inner_->SetAdditionalRestores(writer, type, logicalPath, name, additional);
  }
  HRESULT SaveAsXML(BSTR* document) override { return inner_->SaveAsXML(document); }
  HRESULT BackupComplete(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->BackupComplete(newer); });
  }
  HRESULT AddRestoreSubcomponent(VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                 LPCWSTR name, LPCWSTR subPath, LPCWSTR subName,
                                 bool repair) override {
    return inner_->AddRestoreSubcomponent(writer, type, logicalPath, name, subPath, subName,
                                          repair);
  }
  HRESULT PreRestore(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->PreRestore(newer); });
  }
  HRESULT PostRestore(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->PostRestore(newer); });
  }
  HRESULT StartSnapshotSet(VSS_ID* set) override { return inner_->StartSnapshotSet(set); }
  HRESULT AddToSnapshotSet(VSS_PWSZ volume, VSS_ID provider, VSS_ID* snapshot) override {
    return inner_->AddToSnapshotSet(volume, provider, snapshot);
  }
  HRESULT DoSnapshotSet(vss51::IVssAsync** async) override {
    return Run(async, [this](::IVssAsync** newer) { return inner_->DoSnapshotSet(newer); });
  }
  HRESULT DeleteSnapshots(VSS_ID source, VSS_OBJECT_TYPE type, BOOL force, LONG* deleted,
                          VSS_ID* notDeleted) override {
    return inner_->DeleteSnapshots(source, type, force, deleted, notDeleted);
  }
  // The enumerator type is shared by both faces, so the newer object's own enumerator goes to the
  // caller without a view around it.
  HRESULT Query(VSS_ID queried, VSS_OBJECT_TYPE queriedType, VSS_OBJECT_TYPE returnedType,
                IVssEnumObject** found) override {
    return inner_->Query(queried, queriedType, returnedType, found);
  }
  HRESULT IsVolumeSupported(VSS_ID provider, VSS_PWSZ volume, BOOL* supported) override {
    return inner_->IsVolumeSupported(provider, volume, supported);
  }
  HRESULT DisableWriterInstances(const VSS_ID* instances, UINT count) override {
    return inner_->DisableWriterInstances(instances, count);
  }

 private:
  // Wraps the operation that start hands out in an Async view. The result returned is that of
  // starting the operation; how it ended is learned from the view's QueryStatus.
  template <typename Start>
  static HRESULT Run(vss51::IVssAsync** async, Start start) {
    return Wrap<Async, ::IVssAsync>(async, start);
  }

  Wrapped<::IVssBackupComponents> inner_;
};

}  // namespace

namespace w32sim {

// Counterpart of the properties call on the older face: it records the release under the name the
// call log uses, then frees what the structure holds. The caller must not hold the world lock,
// because a std::mutex cannot be locked twice by one thread.
void FreeOlderSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  {
    // The inner block ends the lock before the freeing starts, so the call below runs without it
    // and may take it itself.
    const std::lock_guard<std::mutex> lock(WorldLock());
    // A release cannot fail: the call is only counted.
    (void)EnterCall("VssFreeSnapshotProperties");
  }
  VssFreeSnapshotPropertiesInternal(properties);
}

}  // namespace w32sim

// Entry point of the older face. The newer factory is passed as a plain function pointer, since it
// already has the shape Wrap expects. A null components returns E_POINTER without creating
// anything, and a failure of the factory comes back unchanged.
HRESULT CreateVssBackupComponents(vss51::IVssBackupComponents** components) {
  return Wrap<BackupComponents, ::IVssBackupComponents>(components,
                                                        &CreateVssBackupComponentsInternal);
}
