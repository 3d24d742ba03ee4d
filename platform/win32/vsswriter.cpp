// The shadow-copy service's writers (vss_int.h): read from the world's "vss" file, handed out
// through the writer-metadata, component and file-descriptor interfaces, and their actions on
// the live files at the freeze and the thaw.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_int.h"
#include "file_int.h"
#include "vss_int.h"

namespace {

using namespace w32sim;

// Parses the "writer" and "component" sections of the world's "vss" file into WorldWriter values,
// then serves them through interface objects. A Metadata object hands out Component objects, and
// these hand out FileDescriptor and Dependency objects; each keeps its own copy of its data, so a
// child stays valid after its parent is released. WriterComponents and DocumentComponent do the
// same for the components of a backup's document. Apart from these, RunWriterActions carries out
// the freeze and thaw strings on host files, finding each file through HostPathOf.
constexpr char kVssFile[] = "vss";
// Indexed by the value of WriterPhase, so the order must follow the enum: kFreeze is 3 and entry 3
// is "freeze". A phase added to the enum needs its name at the same position here.
constexpr const char* kPhaseNames[] = {"identify",       "prepareBackup", "prepareSnapshot",
                                       "freeze",         "thaw",          "postSnapshot",
                                       "backupComplete", "preRestore",    "postRestore"};

// The conversion's status is dropped, so malformed text does not stop the reading; the caller gets
// whatever the conversion left in `out`.
std::u16string Wide(std::string_view text) {
  std::u16string out;
  (void)Utf16FromWtf8(text, &out);
  return out;
}

// Splits at each tab and keeps empty fields, so n tabs give n + 1 fields: "a\t\tb" gives "a", ""
// and "b". The result holds at least one field even for an empty value, which is why callers may
// read fields[0] unchecked.
std::vector<std::string> Fields(const std::string& value) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The next search runs after `start` has moved past the tab just found. For "ab\tc" the tab is
  // at 2, "ab" is stored, `start` becomes 3 and the search from there ends the loop.
  for (size_t tab = value.find('\t'); tab != std::string::npos; tab = value.find('\t', start)) {
    fields.push_back(value.substr(start, tab - start));
    start = tab + 1;
  }
  // The rest after the last tab. With a trailing tab `start` equals the length, which substr
  // accepts, giving an empty last field.
  fields.push_back(value.substr(start));
  return fields;
}

// Text that does not parse counts as 0, so callers cannot tell it from a written 0.
uint32_t Number(const std::string& text) {
  uint32_t value = 0;
  return ParseNumber(text, &value) ? value : 0;
}

// Reads path, specification, recursion and mask in that order; fields left off the end keep their
// defaults. "C:\data\t*.db\tyes" gives a recursive entry with mask 0. The alternate location has
// no field in this format and stays empty.
WriterFile FileOf(const std::string& value) {
  const std::vector<std::string> fields = Fields(value);
  WriterFile file;
  file.path = Wide(fields[0]);
  if (fields.size() > 1) file.spec = Wide(fields[1]);
  if (fields.size() > 2) file.recursive = fields[2] == "yes";
  if (fields.size() > 3) file.mask = Number(fields[3]);
  return file;
}

// Applies one key to the writer. Keys match exactly and unknown ones are ignored. A repeated
// single-valued key overwrites the earlier value, while include, exclude, freeze and thaw add to
// their lists in file order.
void ReadWriterKey(const Entry& entry, WorldWriter* writer) {
  const std::string& value = entry.value;
  const std::string& key = entry.key;
  if (key == "instance") (void)ParseGuidText(value, &writer->instance);
  if (key == "id") (void)ParseGuidText(value, &writer->id);
  if (key == "name") writer->name = Wide(value);
  if (key == "instanceName") writer->instanceName = Wide(value);
  if (key == "usage") writer->usage = static_cast<int32_t>(Number(value));
  if (key == "source") writer->source = static_cast<int32_t>(Number(value));
  if (key == "restoreMethod") writer->restoreMethod = static_cast<int32_t>(Number(value));
  if (key == "restoreCondition") writer->restoreCondition = static_cast<int32_t>(Number(value));
  if (key == "service") writer->service = Wide(value);
  if (key == "userProcedure") writer->userProcedure = Wide(value);
  if (key == "reboot") writer->reboot = value == "yes";
  if (key == "keepNewTargets") writer->keepNewTargets = value == "yes";
  if (key == "mappings") writer->mappings = Number(value);
  if (key == "schema") writer->schema = Number(value);
  if (key == "include") writer->includes.push_back(FileOf(value));
  if (key == "exclude") writer->excludes.push_back(FileOf(value));
  // Stored as written, without a check against the phase names.
  if (key == "fail") writer->failPhase = value;
  // A failure HRESULT has its top bit set, so it is read as an unsigned number and then cast:
  // 0x80070005 becomes the negative value that the FAILED test expects.
  if (key == "failure") writer->failure = static_cast<HRESULT>(Number(value));
  // Actions are kept as raw lines and split only in RunWriterActions, so a malformed one is
  // reported when it runs, not when the world is read.
  if (key == "freeze") writer->freeze.push_back(value);
  if (key == "thaw") writer->thaw.push_back(value);
}

// The counterpart of ReadWriterKey for a component: file, database, log and dependency add to
// their lists, and the other known keys set a single value, the last one winning.
void ReadComponentKey(const Entry& entry, WriterComponent* component) {
  const std::string& value = entry.value;
  const std::string& key = entry.key;
  if (key == "type") component->type = static_cast<VSS_COMPONENT_TYPE>(Number(value));
  if (key == "logicalPath") component->logicalPath = Wide(value);
  if (key == "name") component->name = Wide(value);
  if (key == "caption") component->caption = Wide(value);
  if (key == "restoreMetadata") component->restoreMetadata = value == "yes";
  if (key == "notify") component->notify = value == "yes";
  // The one flag here that starts out true: leaving the key out keeps the component selectable,
  // and a value other than "yes" turns that off.
  if (key == "selectable") component->selectable = value == "yes";
  if (key == "selectableForRestore") component->selectableForRestore = value == "yes";
  if (key == "flags") component->flags = Number(value);
  if (key == "backupMetadata") component->backupMetadata = Wide(value);
  // The three kinds share one line format but go to separate lists, each with its own indexes from
  // 0 in GetFile, GetDatabaseFile and GetDatabaseLogFile.
  if (key == "file") component->files.push_back(FileOf(value));
  if (key == "database") component->databases.push_back(FileOf(value));
  if (key == "log") component->logs.push_back(FileOf(value));
  // The fields are the other writer's id, then the logical path and name of its component; the
  // last two stay empty when left off.
  if (key == "dependency") {
    const std::vector<std::string> fields = Fields(value);
    WriterDependency dependency;
    (void)ParseGuidText(fields[0], &dependency.writer);
    if (fields.size() > 1) dependency.logicalPath = Wide(fields[1]);
    if (fields.size() > 2) dependency.name = Wide(fields[2]);
    component->dependencies.push_back(std::move(dependency));
  }
}

// Allocates a new BSTR that has to be freed with SysFreeString. An empty text gives an allocated
// empty string, not null, and the copy stops at the first NUL since only a pointer is passed.
BSTR Text(const std::u16string& text) {
  return SysAllocString(text.c_str());
}

// Gives the caller a text of its own to free. Getters rely on it for their null check, so they
// pass the pointer straight through.
HRESULT Hand(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = Text(text);
  // The source pointer is never null here, so a null result can only mean that the allocation
  // failed.
  return *out == nullptr ? static_cast<HRESULT>(0x8007000E) : S_OK;
}

// Describes one file entry, whichever list it came from: a component's files, a writer's includes
// or excludes, or the new targets of a restore.
class FileDescriptor final : public Object<IVssWMFiledesc> {
 public:
  explicit FileDescriptor(WriterFile file) : file_(std::move(file)) {}
  HRESULT GetPath(BSTR* path) override { return Hand(file_.path, path); }
  HRESULT GetFilespec(BSTR* spec) override { return Hand(file_.spec, spec); }
  HRESULT GetRecursive(bool* recursive) override {
    if (recursive == nullptr) return E_POINTER;
    *recursive = file_.recursive;
    return S_OK;
  }
  // Entries read from the "vss" file have no alternate location, so for them this hands out an
  // empty text with S_OK.
  HRESULT GetAlternateLocation(BSTR* location) override { return Hand(file_.alternate, location); }
  HRESULT GetBackupTypeMask(DWORD* mask) override {
    if (mask == nullptr) return E_POINTER;
    *mask = file_.mask;
    return S_OK;
  }

 private:
  WriterFile file_;
};

// The common path for every indexed file getter. The output is cleared before the range check, so
// a caller that ignores E_INVALIDARG holds null and not a stale pointer. With three files, indexes
// 0 to 2 work and 3 is refused. Each success creates a new object, even for an index asked for
// before.
HRESULT HandFile(const std::vector<WriterFile>& files, UINT index, IVssWMFiledesc** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (index >= files.size()) return E_INVALIDARG;
  *out = new FileDescriptor(files[index]);
  return S_OK;
}

class Dependency final : public Object<IVssWMDependency> {
 public:
  explicit Dependency(WriterDependency dependency) : dependency_(std::move(dependency)) {}
  HRESULT GetWriterId(VSS_ID* writer) override {
    if (writer == nullptr) return E_POINTER;
    *writer = dependency_.writer;
    return S_OK;
  }
  // An empty logical path comes out as an empty text here, whereas GetComponentInfo gives null for
  // one.
  HRESULT GetLogicalPath(BSTR* path) override { return Hand(dependency_.logicalPath, path); }
  HRESULT GetComponentName(BSTR* name) override { return Hand(dependency_.name, name); }

 private:
  WriterDependency dependency_;
};

// Serves one component of a writer's metadata. The counts in its information record are the bounds
// for the indexed getters below.
class Component final : public Object<IVssWMComponent> {
 public:
  explicit Component(WriterComponent component) : component_(std::move(component)) {}
  // Allocates the record and its texts; the caller gives them back through FreeComponentInfo,
  // which releases both.
  HRESULT GetComponentInfo(PVSSCOMPONENTINFO* info) override {
    if (info == nullptr) return E_POINTER;
    // The braces zero the record, so a field not assigned below reads as 0 or null.
    auto* out = new VSS_COMPONENTINFO{};
    out->type = component_.type;
    // An empty logical path or caption is given as null, while the name is passed as a text even
    // when empty. SysFreeString accepts null, so the record is freed the same way in both cases.
    out->bstrLogicalPath = component_.logicalPath.empty() ? nullptr : Text(component_.logicalPath);
    out->bstrComponentName = Text(component_.name);
    out->bstrCaption = component_.caption.empty() ? nullptr : Text(component_.caption);
    out->bRestoreMetadata = component_.restoreMetadata;
    out->bNotifyOnBackupComplete = component_.notify;
    out->bSelectable = component_.selectable;
    out->bSelectableForRestore = component_.selectableForRestore;
    out->dwComponentFlags = component_.flags;
    out->cFileCount = static_cast<UINT>(component_.files.size());
    out->cDatabases = static_cast<UINT>(component_.databases.size());
    out->cLogFiles = static_cast<UINT>(component_.logs.size());
    out->cDependencies = static_cast<UINT>(component_.dependencies.size());
    *info = out;
    return S_OK;
  }
  HRESULT FreeComponentInfo(PVSSCOMPONENTINFO info) override {
    // A null record is accepted and does nothing.
    FreeComponentInfoRecord(info);
    return S_OK;
  }
  HRESULT GetFile(UINT index, IVssWMFiledesc** file) override {
    return HandFile(component_.files, index, file);
  }
  HRESULT GetDatabaseFile(UINT index, IVssWMFiledesc** file) override {
    return HandFile(component_.databases, index, file);
  }
  HRESULT GetDatabaseLogFile(UINT index, IVssWMFiledesc** file) override {
    return HandFile(component_.logs, index, file);
  }
  // Follows the same rule as HandFile: the output is cleared first, then an index at or past the
  // count gives E_INVALIDARG.
  HRESULT GetDependency(UINT index, IVssWMDependency** dependency) override {
    if (dependency == nullptr) return E_POINTER;
    *dependency = nullptr;
    if (index >= component_.dependencies.size()) return E_INVALIDARG;
    *dependency = new Dependency(component_.dependencies[index]);
    return S_OK;
  }

 private:
  WriterComponent component_;
};

class Metadata final : public Object<IVssExamineWriterMetadataEx> {
 public:
  explicit Metadata(WorldWriter writer) : writer_(std::move(writer)) {}
  // Answers for the extended interface and IUnknown; another id clears the output and gives
  // E_NOINTERFACE. The reference added on success belongs to the caller, who has to release it.
  HRESULT QueryInterface(const GUID& id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (SameGuid(id, IID_IVssExamineWriterMetadataEx) || SameGuid(id, IID_IUnknown)) {
      AddRef();
      *object = static_cast<IVssExamineWriterMetadataEx*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The name is checked last, inside Hand, so a null `name` gives E_POINTER after the ids, usage
  // and source have already been written.
  HRESULT GetIdentity(VSS_ID* instance, VSS_ID* writer, BSTR* name, int32_t* usage,
                      int32_t* source) override {
    if (instance == nullptr || writer == nullptr || usage == nullptr || source == nullptr) {
      return E_POINTER;
    }
    *instance = writer_.instance;
    *writer = writer_.id;
    *usage = writer_.usage;
    *source = writer_.source;
    return Hand(writer_.name, name);
  }
  HRESULT GetFileCounts(UINT* includes, UINT* excludes, UINT* components) override {
    if (includes == nullptr || excludes == nullptr || components == nullptr) return E_POINTER;
    *includes = static_cast<UINT>(writer_.includes.size());
    *excludes = static_cast<UINT>(writer_.excludes.size());
    *components = static_cast<UINT>(writer_.components.size());
    return S_OK;
  }
  HRESULT GetIncludeFile(UINT index, IVssWMFiledesc** file) override {
    return HandFile(writer_.includes, index, file);
  }
  HRESULT GetExcludeFile(UINT index, IVssWMFiledesc** file) override {
    return HandFile(writer_.excludes, index, file);
  }
  HRESULT GetComponent(UINT index, IVssWMComponent** component) override {
    if (component == nullptr) return E_POINTER;
    *component = nullptr;
    if (index >= writer_.components.size()) return E_INVALIDARG;
    *component = new Component(writer_.components[index]);
    return S_OK;
  }
  // All six outputs are checked before one is written. The user procedure is cleared before the
  // service text is made, so a failure there leaves it null and not undefined.
  HRESULT GetRestoreMethod(int32_t* method, BSTR* service, BSTR* userProcedure, int32_t* condition,
                           bool* reboot, UINT* mappings) override {
    if (method == nullptr || condition == nullptr || reboot == nullptr || mappings == nullptr ||
        service == nullptr || userProcedure == nullptr) {
      return E_POINTER;
    }
    *method = writer_.restoreMethod;
    *condition = writer_.restoreCondition;
    *reboot = writer_.reboot;
    *mappings = writer_.mappings;
    *userProcedure = nullptr;
    // S_OK is 0 and Hand returns either that or a failure, so a nonzero value here is a failure.
    if (const HRESULT failed = Hand(writer_.service, service)) return failed;
    return Hand(writer_.userProcedure, userProcedure);
  }
  // Passes an empty list, for which index 0 is already out of range: the output becomes null and
  // the answer is E_INVALIDARG whatever index was asked for.
  HRESULT GetAlternateLocationMapping(UINT, IVssWMFiledesc** mapping) override {
    return HandFile({}, 0, mapping);
  }
  HRESULT GetBackupSchema(DWORD* schema) override {
    if (schema == nullptr) return E_POINTER;
    *schema = writer_.schema;
    return S_OK;
  }
  HRESULT GetDocument(void**) override { return E_NOTIMPL; }
  HRESULT SaveAsXML(BSTR*) override { return E_NOTIMPL; }
  HRESULT LoadFromXML(BSTR) override { return E_NOTIMPL; }
  // Clears the instance name before GetIdentity fills the rest, so a failure there leaves it null.
  HRESULT GetIdentityEx(VSS_ID* instance, VSS_ID* writer, BSTR* name, BSTR* instanceName,
                        int32_t* usage, int32_t* source) override {
    if (instanceName == nullptr) return E_POINTER;
    *instanceName = nullptr;
    if (const HRESULT failed = GetIdentity(instance, writer, name, usage, source)) return failed;
    return Hand(writer_.instanceName, instanceName);
  }

 private:
  WorldWriter writer_;
};

// A component of the document as the writer components hand it out: its identity, outcome and
// what a restore set; the texts and lists a writer keeps of its own are none.
class DocumentComponent final : public Object<IVssComponentEx> {
 public:
  explicit DocumentComponent(AddedComponent component) : component_(std::move(component)) {}
  // Works as in Metadata: a caller holding the plain IVssComponent from GetComponent reaches the
  // extended interface through this.
  HRESULT QueryInterface(const GUID& id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (SameGuid(id, IID_IVssComponentEx) || SameGuid(id, IID_IUnknown)) {
      AddRef();
      *object = static_cast<IVssComponentEx*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetLogicalPath(BSTR* path) override { return Hand(component_.logicalPath, path); }
  HRESULT GetComponentType(VSS_COMPONENT_TYPE* type) override {
    if (type == nullptr) return E_POINTER;
    *type = component_.type;
    return S_OK;
  }
  HRESULT GetComponentName(BSTR* name) override { return Hand(component_.name, name); }
  // The flag is written in both cases, but S_FALSE says that no outcome was recorded. SUCCEEDED
  // accepts S_FALSE, so a caller must compare with S_OK to tell "failed" from "not set".
  HRESULT GetBackupSucceeded(bool* succeeded) override {
    if (succeeded == nullptr) return E_POINTER;
    *succeeded = component_.succeeded;
    return component_.outcomeSet ? S_OK : S_FALSE;
  }
  // The count of 0 agrees with the getter below, which refuses every index; partial files,
  // directed targets and differenced files are paired the same way.
  HRESULT GetAlternateLocationMappingCount(UINT* count) override { return Zero(count); }
  HRESULT GetAlternateLocationMapping(UINT, IVssWMFiledesc** mapping) override {
    return HandFile({}, 0, mapping);
  }
  HRESULT SetBackupMetadata(LPCWSTR) override { return E_NOTIMPL; }
  // Missing metadata is an empty text with S_OK, unlike the getters that go through Empty, which
  // give null and S_FALSE.
  HRESULT GetBackupMetadata(BSTR* data) override { return Hand(component_.backupMetadata, data); }
  HRESULT AddPartialFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetPartialFileCount(UINT* count) override { return Zero(count); }
  HRESULT GetPartialFile(UINT, BSTR*, BSTR*, BSTR*, BSTR*) override { return E_INVALIDARG; }
  HRESULT IsSelectedForRestore(bool* selected) override {
    return Flag(component_.selectedForRestore, selected);
  }
  HRESULT GetAdditionalRestores(bool* additional) override {
    return Flag(component_.additionalRestores, additional);
  }
  HRESULT GetNewTargetCount(UINT* count) override {
    // This is the class's own static Number, which hides the parsing function of the same name in
    // this scope.
    return Number(static_cast<UINT>(component_.newTargets.size()), count);
  }
  HRESULT GetNewTarget(UINT index, IVssWMFiledesc** target) override {
    return HandFile(component_.newTargets, index, target);
  }
  HRESULT AddDirectedTarget(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT GetDirectedTargetCount(UINT* count) override { return Zero(count); }
  HRESULT GetDirectedTarget(UINT, BSTR*, BSTR*, BSTR*, BSTR*, BSTR*, BSTR*) override {
    return E_INVALIDARG;
  }
  HRESULT SetRestoreMetadata(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetRestoreMetadata(BSTR* data) override { return Empty(data); }
  HRESULT SetRestoreTarget(int32_t) override { return E_NOTIMPL; }
  HRESULT GetRestoreTarget(int32_t* target) override {
    if (target == nullptr) return E_POINTER;
    *target = 0;
    return S_OK;
  }
  HRESULT SetPreRestoreFailureMsg(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetPreRestoreFailureMsg(BSTR* message) override { return Empty(message); }
  HRESULT SetPostRestoreFailureMsg(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetPostRestoreFailureMsg(BSTR* message) override { return Empty(message); }
  HRESULT SetBackupStamp(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetBackupStamp(BSTR* stamp) override { return Empty(stamp); }
  HRESULT GetPreviousBackupStamp(BSTR* stamp) override { return Empty(stamp); }
  HRESULT GetBackupOptions(BSTR* options) override { return Empty(options); }
  HRESULT GetRestoreOptions(BSTR* options) override {
    // Options that were not set are reported as null with S_FALSE, not as an empty text.
    if (component_.restoreOptions.empty()) return Empty(options);
    return Hand(component_.restoreOptions, options);
  }
  HRESULT GetRestoreSubcomponentCount(UINT* count) override {
    return Number(static_cast<UINT>(component_.subcomponents.size()), count);
  }
  // Hands out both texts or neither. They are cleared before the index check, and `repair` is
  // written only once both exist.
  HRESULT GetRestoreSubcomponent(UINT index, BSTR* logicalPath, BSTR* name, bool* repair) override {
    if (logicalPath == nullptr || name == nullptr || repair == nullptr) return E_POINTER;
    *logicalPath = nullptr;
    *name = nullptr;
    if (index >= component_.subcomponents.size()) return E_INVALIDARG;
    const RestoreSubcomponent& sub = component_.subcomponents[index];
    if (const HRESULT failed = Hand(sub.logicalPath, logicalPath)) return failed;
    if (const HRESULT failed = Hand(sub.name, name)) {
      // The first text was already allocated; it is freed and cleared so that a failed call leaves
      // the caller nothing to free.
      SysFreeString(*logicalPath);
      *logicalPath = nullptr;
      return failed;
    }
    *repair = sub.repair;
    return S_OK;
  }
  // Shares GetRestoreTarget because the output type and the fixed answer of 0 are the same;
  // changing that answer changes both.
  HRESULT GetFileRestoreStatus(int32_t* status) override { return GetRestoreTarget(status); }
  HRESULT AddDifferencedFilesByLastModifyTime(LPCWSTR, LPCWSTR, BOOL, int64_t) override {
    return E_NOTIMPL;
  }
  HRESULT AddDifferencedFilesByLastModifyLSN(LPCWSTR, LPCWSTR, BOOL, BSTR) override {
    return E_NOTIMPL;
  }
  HRESULT GetDifferencedFilesCount(UINT* count) override { return Zero(count); }
  HRESULT GetDifferencedFile(UINT, BSTR*, BSTR*, BOOL*, BSTR*, int64_t*) override {
    return E_INVALIDARG;
  }
  HRESULT SetPrepareForBackupFailureMsg(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT SetPostSnapshotFailureMsg(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetPrepareForBackupFailureMsg(BSTR* message) override { return Empty(message); }
  HRESULT GetPostSnapshotFailureMsg(BSTR* message) override { return Empty(message); }

 private:
  static HRESULT Number(UINT value, UINT* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  static HRESULT Zero(UINT* count) { return Number(0, count); }
  static HRESULT Flag(bool value, bool* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  // A text the writer never set: none.
  static HRESULT Empty(BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // S_FALSE passes SUCCEEDED, so a caller has to test the pointer before using the text.
    return S_FALSE;
  }
  // Set by the constructor and not changed afterwards, since the Set and Add methods of this class
  // answer E_NOTIMPL.
  AddedComponent component_;
};

// Holds one writer's ids and its components from the backup document, as they were when the object
// was made.
class WriterComponents final : public Object<IVssWriterComponentsExt> {
 public:
  WriterComponents(const GUID& instance, const GUID& writer, std::vector<AddedComponent> components)
      : instance_(instance), writer_(writer), components_(std::move(components)) {}
  HRESULT GetComponentCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(components_.size());
    return S_OK;
  }
  HRESULT GetWriterInfo(VSS_ID* instance, VSS_ID* writer) override {
    if (instance == nullptr || writer == nullptr) return E_POINTER;
    *instance = instance_;
    *writer = writer_;
    return S_OK;
  }
  // Each call wraps a fresh copy of the component, so asking twice for one index gives two
  // independent objects.
  HRESULT GetComponent(UINT index, IVssComponent** component) override {
    if (component == nullptr) return E_POINTER;
    *component = nullptr;
    if (index >= components_.size()) return E_INVALIDARG;
    *component = new DocumentComponent(components_[index]);
    return S_OK;
  }

 private:
  GUID instance_;
  GUID writer_;
  std::vector<AddedComponent> components_;
};

}  // namespace

namespace w32sim {

// The phase must be one of the enumerators, as the index is not checked. The returned text is
// static and is not freed.
const char* PhaseName(WriterPhase phase) {
  return kPhaseNames[static_cast<int>(phase)];
}

// Walks the sections in file order, and a component belongs to the nearest writer above it.
// Writer, component, component, writer, component gives two writers with two components and one. A
// component before the first writer is skipped, as are sections of other names, and a world
// without the file gives an empty list.
std::vector<WorldWriter> ReadWriters(const World& world) {
  std::vector<WorldWriter> writers;
  const auto file = world.files.find(kVssFile);
  if (file == world.files.end()) return writers;
  for (const Section& section : file->second.sections) {
    if (section.name == "writer") {
      // The writer is added with its defaults first and then filled in place, so a key absent from
      // the section keeps the default from the struct.
      writers.emplace_back();
      for (const Entry& entry : section.entries) ReadWriterKey(entry, &writers.back());
    } else if (section.name == "component" && !writers.empty()) {
      writers.back().components.emplace_back();
      for (const Entry& entry : section.entries) {
        ReadComponentKey(entry, &writers.back().components.back());
      }
    }
  }
  return writers;
}

// The object takes a copy of the writer, so later changes to the caller's value do not show
// through the interface.
IVssExamineWriterMetadata* NewWriterMetadata(const WorldWriter& writer) {
  return new Metadata(writer);
}

// Finds the volume directory for the drive and appends each entry after a slash: if C: lies at
// /w/c, "C:\dir\f" becomes "/w/c/dir/f". Whether the file exists is not checked here.
std::string HostPathOf(const std::u16string& path) {
  WindowsPath parsed;
  // A path that does not parse, has no drive letter or lies on a shadow copy's drive has no live
  // file, so the result is empty.
  if (ParseWindowsPath(path.c_str(), &parsed) != ERROR_SUCCESS || parsed.drive == 0 ||
      IsShadowDrive(parsed.drive)) {
    return {};
  }
  for (const auto& [drive, directory] : VolumeHostDirectories()) {
    if (drive != parsed.drive) continue;
    std::string host = directory;
    for (const std::u16string& entry : parsed.entries) {
      std::string name;
      // One name without a Linux form gives up the whole path; returning the part built so far
      // would name a folder above the file.
      if (!LinuxName(entry, &name)) return {};
      host += "/" + name;
    }
    return host;
  }
  return {};
}

IVssWriterComponentsExt* NewWriterComponents(const GUID& instance, const GUID& writer,
                                             std::vector<AddedComponent> components) {
  return new WriterComponents(instance, writer, std::move(components));
}

// Runs the actions in order and stops at the first failure; those already done are not undone. An
// empty list gives 0.
int RunWriterActions(const std::vector<std::string>& actions) {
  for (const std::string& action : actions) {
    const std::vector<std::string> fields = Fields(action);
    if (fields.size() < 2) return EINVAL;
    const std::string host = HostPathOf(Wide(fields[1]));
    // The path is resolved before the verb is looked at, so an unknown verb with an unusable path
    // reports ENOENT, not EINVAL.
    if (host.empty()) return ENOENT;
    if (fields[0] == "delete") {
      if (unlink(host.c_str()) != 0) return errno;
    } else if (fields[0] == "rewrite" && fields.size() == 3) {
      // Without O_CREAT the file must already exist, and O_TRUNC drops its old content before the
      // new text is written. O_NOFOLLOW makes the open fail when the last part of the path is a
      // symbolic link.
      const int file = open(host.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) return errno;
      // WriteAndFlush reports a Windows error code, not an errno, so a failure is turned into EIO
      // to fit this function's result.
      if (WriteAndFlush(file, fields[2]) != ERROR_SUCCESS) return EIO;
    } else {
      // Reached for an unknown verb and for a rewrite without exactly three fields.
      // "rewrite\tC:\f" has two, and a text holding a tab makes four; "rewrite\tC:\f\t" has three
      // and empties the file.
      return EINVAL;
    }
  }
  return 0;
}

}  // namespace w32sim
