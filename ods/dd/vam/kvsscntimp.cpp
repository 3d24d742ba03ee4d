// The writers' container (kvsscntimp.h): binding its objects to the listed writers, the refresh
// of those bindings and the question whether an instance is bound.
#include "kvsscntimp.h"

#include <memory>
#include <optional>
#include <utility>

#include "kobjectfiltermanager.h"
#include "kvssobjimp.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace vam {

namespace {

constexpr char kScopeLock[] = "KCritSecScopeLock";

// A line of the container, begun with its class name; composed only when the class is enabled.
template <typename... Parts>
void Trace(KVssCntImp const& container, uint32_t traceClass, Parts const&... parts) {
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(traceClass)) == 0) return;
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) return;
  *logger << static_cast<KB::TRACE_MESSAGE>(traceClass) << container.GetDerivedName() << " ";
  ((*logger << parts), ...);
  *logger << KB::KLogTypes::ENDL;
}

}  // namespace

KVssCntImp::KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                       char const* traceName)
    : KVssCntImp(manager, parent, info, kBindNone, traceName) {}

KVssCntImp::KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                       uint32_t mode, char const* traceName)
    : KSysCntImp(manager, parent, info, traceName), m_bindingMode(mode) {}

KVssCntImp::~KVssCntImp() = default;

// One entry whose object cannot be made (a class this module does not build) must not keep the
// entries behind it out of the tree, so each binding is tried on its own.
void KVssCntImp::InstantiateSysObjects() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (ObjectEntry const& entry : GetContainerInfo()->objects) {
    if ((entry.flags & kEntryDisabled) != 0) continue;
    if (entry.writerId.IsNull()) {
      try {
        AddSysObjectIfMissing(entry);
      } catch (KB::KError const& error) {
        Trace(*this, kTraceCritical, "Failed to add object for entry ", entry.name, " ", error);
      }
      continue;
    }
    for (auto const& writer : GetManager()->GetListingCtx().GetWriters()) {
      if (!SameGuid(writer->GetWriterId(), entry.writerId)) continue;
      try {
        BindWriter(entry, *writer);
      } catch (KB::KError const& error) {
        Trace(*this, kTraceCritical, "Failed to bind writer ", writer->GetName(), " to entry ",
              entry.name, " ", error);
      }
    }
  }
}

void KVssCntImp::RefreshWriterBindings() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  KSysCntImp::RefreshWriterBindings();
  KObjectFilterManager& sizes = GetManager()->GetFilterManager();
  sizes.Pause();
  std::optional<KB::KError> held;
  try {
    for (auto const& handle : Objects()) {
      KVssObjPtr object(*handle, "KVssObjPtr");
      if (!object.IsVssObject()) continue;
      // Our own pin is the one left when the container alone holds the object.
      const uint32_t holders = handle->GetReferenceCount();
      if (holders == 1) {
        object->Unbind();
        continue;
      }
      Trace(*this, kTraceVam, "Not unbinding object ", *handle->GetSysObject(),
            " in use by someone else (", holders, ") time(s)");
    }
    InstantiateSysObjects();
    RemoveUnboundObjects();
  } catch (KB::KError const& error) {
    held = error;
  }
  sizes.Resume();
  if (held) throw KB::KError(*held);
}

// The lists change only under the section, so it is held while they are walked; taking it
// again under the root's hold costs nothing.
bool KVssCntImp::IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : Objects()) {
    KVssObjPtr object(*handle);
    if (object.IsVssObject() && SameGuid(object->GetInstanceId(), instanceId)) return true;
  }
  for (auto const& child : Containers()) {
    auto const* writers = dynamic_cast<KVssCntImp const*>(child.get());
    if (writers == nullptr) {
      SUP_IGNORE_STATUS(SvcEnterDebugger());
      continue;
    }
    if (writers->IsWriterBound(instanceId)) return true;
  }
  return false;
}

KB::KString KVssCntImp::GetWriterObjectName(KWriter const& writer) const {
  return writer.GetName();
}

bool KVssCntImp::IsComponentHandled(KComponentRef const& component) const {
  if (m_bindingMode != kBindComponentPath) return true;
  return GetContainerInfo()->componentPath == component->GetLogicalPath();
}

KB::KString KVssCntImp::GetComponentObjectName(KComponentRef const& component) const {
  if (!component->GetCaption().IsEmpty()) return component->GetCaption();
  return component->GetLogicalPath();
}

void KVssCntImp::BindWriter(ObjectEntry const& entry, KWriter const& writer) {
  switch (m_bindingMode) {
    case kBindComponents:
    case kBindComponentPath:
      BindWriterComponents(entry, writer);
      return;
    case kBindInstance:
      BindWriterInstance(entry, writer);
      return;
    default:
      return;
  }
}

// Entries are bound only from this container's own rows, so the first of them exists.
void KVssCntImp::BindWriterComponents(ObjectEntry const&, KWriter const& writer) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  ObjectEntry const& model = GetContainerInfo()->objects.front();
  for (KComponentRef const& component : writer.GetComponents()) {
    if (!IsComponentHandled(component)) continue;
    try {
      KVssObjPtr object(FindSysObject(GetComponentObjectName(component)), "KVssObjPtr");
      object->Bind(writer.GetInstanceId(), component);
      continue;
    } catch (KB::KError const&) {
      // Missing, not a writer's object, or the binding failed: a new object takes it.
    }
    const KB::KString name = GetComponentObjectName(component);
    std::unique_ptr<KSysObjImp> made =
        GetManager()->Factory().InstantiateVssObj(this, model, &name);
    KVssObjPtr object(made.get(), "CVssObjPtr");
    object->Bind(writer.GetInstanceId(), component);
    AddSysObject(std::move(made));
  }
}

void KVssCntImp::BindWriterInstance(ObjectEntry const& entry, KWriter const& writer) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  if (GetManager()->IsWriterBound(writer.GetInstanceId())) return;
  try {
    const KB::KString name = GetWriterObjectName(writer);
    KVssObjPtr object(FindSysObject(name), "KVssObjPtr");
    if (!object.IsVssObject()) {
      SUP_IGNORE_STATUS(SvcEnterDebugger());
      Trace(*this, kTraceCritical, "Unexpected found object, non-vss based, writer name ", name);
      return;
    }
    object->Bind(writer.GetInstanceId(), KComponentRef());
    return;
  } catch (KB::KError const&) {
    // Not found, or the binding failed: a new object takes it.
  }
  const KB::KString name = GetWriterObjectName(writer);
  std::unique_ptr<KSysObjImp> made = GetManager()->Factory().InstantiateVssObj(this, entry, &name);
  KVssObjPtr object(made.get(), "CVssObjPtr");
  object->Bind(writer.GetInstanceId(), KComponentRef());
  AddSysObject(std::move(made));
}

// The scan goes on at the same place after each removal.
void KVssCntImp::RemoveUnboundObjects() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  size_t i = 0;
  while (i < Objects().size()) {
    bool unbound = false;
    {
      KVssObjPtr object(*Objects()[i], "KVssObjPtr");
      unbound = object.IsVssObject() && !object->IsBound();
    }
    if (!unbound) {
      ++i;
      continue;
    }
    TakeSysObject(i).reset();
  }
}

}  // namespace vam
