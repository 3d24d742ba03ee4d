// The tree node's base: catalog records, paths and the profile section.
#include "ksysimpbase.h"

#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "kvamobjects.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/utf8.h"
#include "vam_int.h"

namespace vam {

KSysImpBase::KSysImpBase(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                         char const* traceName)
    : KBase(traceName, true), m_manager(manager), m_parent(parent), m_name(name) {}

KSysImpBase::~KSysImpBase() = default;

// The host object's id heads the path, and the relative path is appended to it. GetRelativePath is
// virtual, so a node that overrides it changes the full path too.
DTB::KEntPath KSysImpBase::GetEntPath(DTB::KEntView const& view) const {
  const _tagGuid host = KB::KUtil::GetCurrentHostObjectId(true);
  DTB::KEntPath path(view, host, 0, "KEntPath");
  path += GetRelativePath();
  return path;
}

// Collects the components from the node upwards, then appends them in reverse. A node "Files" in
// "System", itself just below the root, gathers Files, System and yields System, Files. Only the
// parents are tested against the root: the node's own component goes in first, whatever the node
// is.
DTB::KEntPath KSysImpBase::GetRelativePath() const {
  std::vector<_tagDTBCOMP> components(1);
  FillPathComponent(&components.back());
  // A node made without a manager (an object of no table entry) has no root to stop at: its
  // path runs up to its top container.
  KSysCntImp const* root = m_manager != nullptr ? &m_manager->GetRootContainer() : nullptr;
  for (KSysCntImp const* up = GetParent(); up != nullptr && up != root; up = up->GetParent()) {
    components.emplace_back();
    up->FillPathComponent(&components.back());
  }
  DTB::KEntPath path("KEntPath");
  for (auto component = components.rbegin(); component != components.rend(); ++component) {
    path += *component;
  }
  return path;
}

uint32_t KSysImpBase::GetBundleType() const {
  return 0;
}

uint32_t KSysImpBase::GetCatalogAttributes() const {
  return 0;
}

// Every field comes from a virtual getter or a constant, so a derived class changes its record by
// overriding the getter.
void KSysImpBase::PopulateObject(_tagDTBOBJECT* record) {
  record->classId = GetClassId();
  record->kind = GetBundleType();
  Utf8ncpy(record->name, GetName(), sizeof record->name);
  record->flags = GetCatalogAttributes();
  record->nameSpace = kNameSpace;
  record->attributes = kRecordWord84;
  record->iconId = GetCatalogOptions();
}

// Name, name space and class id must stay the same as those PopulateObject writes, because they
// are what ties a path to its record.
void KSysImpBase::FillPathComponent(_tagDTBCOMP* component) const {
  Utf8ncpy(component->name, GetName(), sizeof component->name);
  component->nameSpace = kNameSpace;
  component->classId = GetClassId();
}

uint32_t KSysImpBase::GetOpenFlags() const {
  return 0;
}

bool KSysImpBase::IsRecordAvailable() {
  // The scratch record is thrown away and only the outcome counts. Errors other than KError pass
  // through to the caller.
  _tagDTBOBJECT scratch{};
  try {
    PopulateObject(&scratch);
    return true;
  } catch (KB::KError const&) {
    return false;
  }
}

KSysCntImp* KSysImpBase::GetParent() const {
  return m_parent;
}

KB::KString KSysImpBase::GetName() const {
  return m_name;
}

// Needs a manager, unlike GetRelativePath, which accepts a node without one.
KB::KString KSysImpBase::GetProfileSection() const {
  return m_manager->LogicalName() + "." + m_name;
}

KB::KLogBase& operator<<(KB::KLogBase& log, KSysImpBase const& node) {
  return log << static_cast<KB::KString>(node.GetRelativePath());
}

}  // namespace vam
