// The top of the manager's tree (krootcntimp.h).
#include "krootcntimp.h"

#include <memory>
#include <vector>

#include "kclientctx.h"
#include "ksysobjctx.h"
#include "ksysobjimp.h"
#include "kvsscntimp.h"
#include "ods/classdrv.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup/identity.h"
#include "sup/sysctl.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kScopeLock[] = "KCritSecScopeLock";
constexpr char kConnectorsKey[] = "customConnectors";
constexpr char kConnectorClass[] = "KCustomOfsObjImp";
constexpr uint32_t kConfigurationDirectory = 6;

// The connector names of the manager instance's section, up to the first empty field; a root
// made without a manager (tests) has no section.
std::vector<KB::KString> ConnectorNames(KManager const* manager) {
  if (manager == nullptr) return {};
  const KB::KProfile profile(
      KB::KUtil::GetPathName(kConfigurationDirectory, SvcGetOEMDataEx()->inifile));
  const KB::KString value = profile.GetString(manager->LogicalName(), kConnectorsKey, "");
  std::vector<KB::KString> names;
  for (KB::KString const& field : value.SectionVector(',')) {
    if (field.IsEmpty()) break;
    names.push_back(field);
  }
  return names;
}

}  // namespace

KRootCntImp::KRootCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                         char const* traceName)
    : KSysCntImp(manager, parent, info, traceName) {}

KRootCntImp::~KRootCntImp() = default;

void KRootCntImp::InstantiateSysObjects() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  KManager* manager = GetManager();
  const std::vector<KB::KString> names = ConnectorNames(manager);
  if (!names.empty()) {
    ObjectEntry const& connector =
        FindObjectInfoByClassName(*GetContainerInfo(), KB::KString(kConnectorClass));
    for (KB::KString const& name : names) {
      AddSysObject(manager->Factory().InstantiateSysObj(this, connector, &name));
    }
  }
  KSysCntImp::InstantiateSysObjects();
}

void KRootCntImp::ObjectConfig(uint32_t type, uint32_t pageId, uint32_t third, void* page,
                               char const* text, uint32_t sixth, uint32_t seventh) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  if (pageId == SYS_CONFIG_ONE_RECORD) {
    for (auto const& child : Containers()) {
      if (child->GetConfigPageSize() == 0 || child->GetConfigPageSize() != third) continue;
      child->ObjectConfig(type, pageId, third, page, text, sixth, seventh);
      return;
    }
    return;
  }
  for (auto const& child : Containers()) {
    if (child->GetConfigPageId() != pageId) continue;
    child->ObjectConfig(type, pageId, third, page, text, sixth, seventh);
  }
}

bool KRootCntImp::IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& child : Containers()) {
    auto const* writers = dynamic_cast<KVssCntImp const*>(child.get());
    if (writers != nullptr && writers->IsWriterBound(instanceId)) return true;
  }
  return false;
}

void KRootCntImp::ObjectRestoreBegin(_tagODSTSK* task) {
  KSysCntImp::ObjectRestoreBegin(task);
  const std::shared_ptr<KClientCtx> client =
      GetManager()->GetClientCtx(OdsClsGetTaskHandle(task), this);
  for (KSysObjImp* selected : client->GetSelectedObjects()) {
    client->StoreObjectCtx(selected->CreateObjectCtx(client.get(), task));
  }
  ForEachSelectedObject(
      *client, [](KSysObjImp* selected, KSysObjCtx* context) { selected->RestoreBegin(context); });
}

}  // namespace vam
