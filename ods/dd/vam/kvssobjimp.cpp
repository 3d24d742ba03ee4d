// The writer's object: its binding to a writer instance and components, the components it
// hands to the client context, the descriptors it adds to them, and the writer's excluded
// files put into the task's filter.
#include "kvssobjimp.h"

#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kfilter.h"
#include "kvssobjctx.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "ods/classdrv.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Runs one shadow-copy writer's part of a backup or restore on top of the base object's steps.
// Bind and AddBoundComponent set the instance id and the component list; CreateObjectCtx passes
// that id to a new context, which looks up the writer. The begin, filter, file and close steps
// take the writer from the context, walk its components and let IsComponentSelected decide by the
// bound list. BackupBegin has to run before the steps that read a component's files, since it adds
// the mount-point descriptors they walk.
constexpr char kSource[] = "ods/dd/vam/kvssobjimp";

// Writer-excluded files are opened only to read their ids.
constexpr auto kExcludeOpenMode = KB::KBackupFile::OPEN_STAT;
constexpr auto kExcludeOpenOptions = KB::KBackupFile::OPT_NONE;

// One line of the class, begun with the object's class name; composed only when the class is
// enabled.
template <typename... Parts>
void Trace(KVssObjImp const& object, uint32_t traceClass, Parts const&... parts) {
  // The arguments are evaluated at the call even when the class is disabled; only their formatting
  // is saved.
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(traceClass)) == 0) return;
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) return;
  *logger << static_cast<KB::TRACE_MESSAGE>(traceClass) << object.GetDerivedName() << " ";
  ((*logger << parts), ...);
  *logger << KB::KLogTypes::ENDL;
}

}  // namespace

KVssObjImp::KVssObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KSysObjImp(manager, parent, name, traceName), m_writerId(writerId) {}

KVssObjImp::KVssObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name, char const* traceName)
    : KSysObjImp(manager, parent, entry, static_cast<char const*>(name), traceName),
      m_writerId(entry.writerId) {}

// The component references go before the object's base.
KVssObjImp::~KVssObjImp() = default;

KVssObjCtx* KVssObjImp::VssContext(KSysObjCtx* context, char const* method) {
  // A null context fails the cast too and raises the same error. The method name is the caller's,
  // so the error names the failing step rather than this helper.
  auto* vss = dynamic_cast<KVssObjCtx*>(context);
  if (vss == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return vss;
}

// For steps that cannot go on without a writer. RestoreBegin and RestoreObject use VssContext
// instead, because a restore's context may hold a null writer.
KWriter* KVssObjImp::WriterOf(KSysObjCtx* context, char const* method) {
  KWriter* writer = VssContext(context, method)->GetWriter();
  if (writer == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return writer;
}

void KVssObjImp::CloseBackup(KSysObjCtx* context, _tagODSOBJECT* object) {
  KSysObjImp::CloseBackup(context, object);
  KWriter const* writer = WriterOf(context, "KVssObjImp::CloseBackup");
  // One flag of the whole object decides for all its components. With A and B bound and B not
  // selectable, a set flag reports A as succeeded and leaves B unreported.
  const bool succeeded = (object->objectFlags & kObjectBackedUp) != 0;
  for (KComponentRef const& component : writer->GetComponents()) {
    if (IsComponentSelected(*component) && component->IsSelectableForBackup()) {
      context->GetClientCtx()->SetBackupSucceededOrFailed(writer, component, succeeded);
    }
  }
}

void KVssObjImp::RestoreObject(KSysObjCtx* context) {
  KB::KWinUtil::AdjustPrivileges();
  KWriter const* writer = VssContext(context, "KVssObjImp::RestoreObject")->GetWriter();
  uint32_t mode = kRestoreOpenMode;
  // Windows PE is tested first and wins: a writer that restores at the restart still gets mode 1
  // there, not 4.
  if (IsWinpe()) {
    mode = kRestoreOpenWinpe;
  } else if (writer != nullptr && writer->GetRestoreMethod() == kRestoreMethodAtReboot) {
    mode = kRestoreOpenAtReboot;
  }
  RestoreFiles(context, 0, mode);
  FinalizeRestore(context);
}

std::unique_ptr<KSysObjCtx> KVssObjImp::CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) {
  // The context keeps its own copy of the instance id, so Bind must come before this call; a later
  // Bind or Unbind does not change a context already made.
  return std::make_unique<KVssObjCtx>(client, this, m_instanceId, task, "KVssObjCtx");
}

void KVssObjImp::BackupFiles(KSysObjCtx* context) {
  KSysObjImp::BackupFiles(context);
  KWriter const* writer = WriterOf(context, "KVssObjImp::BackupFiles");
  for (KComponentRef const& component : writer->GetComponents()) {
    if (IsComponentSelected(*component)) BackupComponent(context, component);
  }
}

void KVssObjImp::BackupBegin(KSysObjCtx* context) {
  KWriter const* writer = WriterOf(context, "KVssObjImp::BackupBegin");
  // Comes before AddSelectedComponents because the descriptors found here join the component's
  // files, and AddComponent then selects their volumes too. In the other order it would not see
  // them.
  for (KComponentRef const& component : writer->GetComponents()) {
    if (IsComponentSelected(*component)) CollectComponentMountPoints(context, component);
  }
  KSysObjImp::BackupBegin(context);
  AddSelectedComponents(context);
  // Excluded files may lie on a volume that no selected component uses, so their volumes are
  // selected as well, whatever components are bound.
  for (auto const& descriptor : writer->GetExcludeFiles()) {
    context->AddSelectedVolume(descriptor->GetVolume());
  }
}

void KVssObjImp::RestoreBegin(KSysObjCtx* context) {
  KSysObjImp::RestoreBegin(context);
  // AddSelectedComponents raises without a writer, so a restore whose writer this machine lacks
  // skips it and goes on.
  if (VssContext(context, "KVssObjImp::RestoreBegin")->GetWriter() != nullptr) {
    AddSelectedComponents(context);
  }
}

void KVssObjImp::AddToFilter(KSysObjCtx* context) {
  KSysObjImp::AddToFilter(context);
  KWriter const* writer = WriterOf(context, "KVssObjImp::AddToFilter");
  KClientCtx const* client = context->GetClientCtx();
  for (KComponentRef const& component : writer->GetComponents()) {
    if (!IsComponentSelected(*component)) continue;
    client->CheckCancel();
    AddComponentToFilter(context, component);
  }
  // These descriptors belong to the writer, not to a component, so they go in even when only some
  // components are bound.
  for (auto const& descriptor : writer->GetExcludeFiles()) {
    client->CheckCancel();
    AddDescriptorToFilter(context, *descriptor);
  }
}

void KVssObjImp::CollectComponentMountPoints(KSysObjCtx* context, KComponentRef const& component) {
  // Gathered apart and inserted after the loop, because inserting into the files while walking
  // them would invalidate the iterators. Files F1, F2 with mount points M1, M2 become M1, M2, F1,
  // F2.
  std::vector<std::unique_ptr<KFileDescriptor>> found;
  for (auto const& descriptor : component->GetFiles()) {
    CheckMountPoints(context, *descriptor, &found);
  }
  auto& files = component->Files();
  files.insert(files.begin(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
}

void KVssObjImp::BackupComponent(KSysObjCtx* context, KComponentRef const& component) {
  for (auto const& descriptor : component->GetFiles()) ProcessDescriptor(context, *descriptor);
}

void KVssObjImp::AddComponentToFilter(KSysObjCtx* context, KComponentRef const& component) {
  for (auto const& descriptor : component->GetFiles()) {
    context->GetClientCtx()->CheckCancel();
    AddDescriptorToFilter(context, *descriptor);
  }
}

void KVssObjImp::AddSelectedComponents(KSysObjCtx* context) {
  KWriter const* writer = WriterOf(context, "KVssObjImp::AddSelectedComponents");
  for (KComponentRef const& component : writer->GetComponents()) {
    if (IsComponentSelected(*component)) AddComponent(context, component);
  }
}

void KVssObjImp::AddComponent(KSysObjCtx* context, KComponentRef const& component) {
  KWriter const* writer = WriterOf(context, "KVssObjImp::AddComponent");
  KClientCtx* client = context->GetClientCtx();
  switch (client->GetKind()) {
    case kContextBackup:
      // Only the call to the client depends on this test. A component that is not selectable, with
      // files on D:, stays out of the backup set, yet D: is still selected.
      if (component->IsSelectableForBackup()) client->AddComponent(writer, component);
      for (auto const& descriptor : component->GetFiles()) {
        context->AddSelectedVolume(descriptor->GetVolume());
      }
      return;
    case kContextRestore:
      client->AddComponent(writer, component);
      return;
    default:
      return;
  }
}

void KVssObjImp::AddPathToComponent(KSysObjCtx* context, KB::KString const& componentName,
                                    KB::KString const& fullPath) {
  const auto [directory, file] = SplitFile(fullPath);
  AddPathToComponent(context, componentName, directory, file, false);
}

void KVssObjImp::AddPathToComponent(KSysObjCtx* context, KB::KString const& componentName,
                                    KB::KString const& path, KB::KString const& fileSpec,
                                    bool recursive) {
  static constexpr char kMethod[] = "KVssObjImp::AddPathToComponent";
  KWriter const* writer = WriterOf(context, kMethod);
  Trace(*this, kTraceVam, "Adding path to component ", path, " ", fileSpec, " ", componentName);
  auto descriptor = std::make_unique<KFileDescriptor>();
  descriptor->Set(path, fileSpec, recursive);
  // The first component of that name takes the descriptor and ends the search. Later steps that
  // walk the writer's components see the added path.
  for (KComponentRef const& component : writer->GetComponents()) {
    if (component->GetName() == componentName) {
      component->Files().push_back(std::move(descriptor));
      return;
    }
  }
  Trace(*this, kTraceCritical, "Failed to find component named ", componentName, " in writer ",
        *writer);
  Raise(kTraceCritical, SVC_NOT_FOUND, __LINE__, kSource, kMethod);
}

void KVssObjImp::AddExcludedPathToWriter(KSysObjCtx* context, KB::KString const& path,
                                         KB::KString const& fileSpec, bool recursive) {
  KWriter* writer = WriterOf(context, "KVssObjImp::AddExcludedPathToWriter");
  Trace(*this, kTraceVam, "Adding excluded path to writer ", path, " ", fileSpec, " ", *writer);
  auto descriptor = std::make_unique<KFileDescriptor>();
  descriptor->Set(path, fileSpec, recursive);
  writer->ExcludeFiles().push_back(std::move(descriptor));
}

void KVssObjImp::AddExcludesToFilter(KSysObjCtx* context) {
  KWriter const* writer = WriterOf(context, "KVssObjImp::AddExcludesToFilter");
  KClientCtx* client = context->GetClientCtx();
  KFilter& filter = *client->GetFilter();
  KB::KBackupFileEnum entries("KBackupFileEnum");
  for (auto const& descriptor : writer->GetExcludeFiles()) {
    Trace(*this, kTraceVam, "Adding writer exclude ", *descriptor);
    // The files are looked up under the path from GetSnapPath, while AddFile below is given the
    // descriptor's own volume.
    entries.Begin(client->GetSnapPath(*descriptor), descriptor->GetFileSpec(),
                  descriptor->IsRecursive(), true);
    while (entries.Enum()) {
      const KB::KString path = entries.GetFilePath();
      Trace(*this, kTraceVam, "Excluding file/path ", path);
      client->CheckCancel();
      KB::KBackupFile file("KBackupFile");
      try {
        file.Open(kExcludeOpenMode, path, kExcludeOpenOptions, INVALID_HANDLE_VALUE);
      } catch (KB::KError const& error) {
        Trace(*this, kTraceCritical, "Failed to open path for exclude add ", path, " ", error);
        throw;
      }
      SUP_IGNORE_STATUS(static_cast<uint32_t>(filter.AddFile(descriptor->GetVolume(), file)));
      file.Close();
    }
  }
}

void KVssObjImp::Unbind() {
  // Traced before the clear, while the id can still be printed.
  Trace(*this, kTraceVam, "Unbound", *this, " from instance id ", m_instanceId.GetString());
  m_instanceId.Clear();
}

void KVssObjImp::Bind(KB::KWinUtil::KWinGuid const& instanceId,
                      std::vector<KComponentRef> const& components) {
  // The single form with an empty reference sets the id and clears the old list; the assignment
  // then fills it. An empty vector therefore leaves every component selected.
  Bind(instanceId, KComponentRef());
  m_components = components;
  for (KComponentRef const& component : m_components) {
    Trace(*this, kTraceVam, "   Component: ", component->GetName());
  }
}

void KVssObjImp::Bind(KB::KWinUtil::KWinGuid const& instanceId, KComponentRef const& component) {
  m_instanceId = instanceId;
  Trace(*this, kTraceVam, "Bound ", *this, " to...");
  Trace(*this, kTraceVam, "   Instance id: ", m_instanceId.GetString());
  m_components.clear();
  if (!component) return;
  m_components.push_back(component);
  Trace(*this, kTraceVam, "   Component: ", component->GetName());
}

void KVssObjImp::AddBoundComponent(KComponentRef const& component) {
  // Components are compared, not references. The first entry in an empty list narrows the
  // selection: from both A and B to A alone once A is added.
  for (KComponentRef const& held : m_components) {
    if (*held == *component) return;
  }
  m_components.push_back(component);
  Trace(*this, kTraceVam, "   Component: ", component->GetName());
}

bool KVssObjImp::IsComponentSelected(KComponent const& component) const {
  if (m_components.empty()) return true;
  // Matched by value, so the writer's component and the bound one may be separate objects.
  for (KComponentRef const& held : m_components) {
    if (*held == component) return true;
  }
  return false;
}

bool KVssObjImp::IsBound() const {
  // Only the instance id counts; the component list may be empty in a bound object.
  return !m_instanceId.IsNull();
}

KB::KWinUtil::KWinGuid const& KVssObjImp::GetInstanceId() const {
  return m_instanceId;
}

KB::KWinUtil::KWinGuid const& KVssObjImp::GetWriterId() const {
  return m_writerId;
}

}  // namespace vam
