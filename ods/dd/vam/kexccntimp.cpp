// The Exchange writer's container (kexccntimp.h).
#include "kexccntimp.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "kclassfactory.h"
#include "kglobal.h"
#include "kvamline.h"
#include "kvssobjimp.h"
#include "kvssobjptr.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "mgd/kpowershell.h"
#include "ods/classdrv.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kglobalapi.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kregistry.h"
#include "sup/scramble.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kexccntimp";
constexpr char kScopeLock[] = "KCritSecScopeLock";
constexpr char kStoreInstance[] = "Exchange Information Store";
constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
constexpr char kFileComponent[] = "File";
constexpr char kLogsComponent[] = "Logs";
constexpr char kSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";
constexpr char kApplicationPath[] = "PowerShell/";
// The configuration under which Exchange publishes its management shell: a setting of the
// manager instance's section of the system profile.
constexpr char kConfigurationUriKey[] = "exchangeConfigurationUri";
constexpr char kDefaultConfigurationUri[] =
    "http://schemas.microsoft.com/powershell/Microsoft.Exchange";
constexpr uint32_t kConfigurationDirectory = 6;
constexpr size_t kMailboxEntry = 0;
constexpr size_t kPublicFolderEntry = 1;

KB::KString ConfigurationUri(KManager const* manager) {
  if (manager == nullptr) return KB::KString(kDefaultConfigurationUri);
  const KB::KProfile profile(
      KB::KUtil::GetPathName(kConfigurationDirectory, SvcGetOEMDataEx()->inifile));
  return profile.GetString(manager->LogicalName(), kConfigurationUriKey, kDefaultConfigurationUri);
}

// Whether a field of `size` bytes holds its text's terminator.
bool Terminated(uint8_t const* field, size_t size) {
  return std::memchr(field, 0, size) != nullptr;
}

// The catalog child's name, which a damaged record may leave unterminated.
KB::KString ChildName(_tagDTBOBJECT const& child) {
  return KB::KString(std::string(child.name, strnlen(child.name, sizeof child.name)).c_str());
}

// A database component and its "File" and "Logs" subcomponents, in the writer's order.
struct DatabaseGroup {
  KComponentRef database;
  std::vector<KComponentRef> components;
};

std::vector<DatabaseGroup> GroupDatabases(KWriter const& writer) {
  std::vector<DatabaseGroup> groups;
  for (KComponentRef const& component : writer.GetComponents()) {
    if (component->GetName() != kFileComponent && component->GetName() != kLogsComponent) {
      continue;
    }
    // The last element of the subcomponent's logical path names its database component.
    const KComponentRef database =
        writer.FindComponentByName(SplitFile(component->GetLogicalPath()).second);
    DatabaseGroup* group = nullptr;
    for (DatabaseGroup& known : groups) {
      if (known.database.Get() == database.Get()) group = &known;
    }
    if (group == nullptr) {
      groups.push_back({database, {database}});
      group = &groups.back();
    }
    group->components.push_back(component);
  }
  return groups;
}

}  // namespace

KExcCntImp::KExcCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, "KExcCntImp") {
  m_configPageSize = kConfigRecordBytes;
}

// The secret wipes the password as it goes.
KExcCntImp::~KExcCntImp() = default;

uint32_t KExcCntImp::GetBundleType() const {
  return kBundleType;
}

void KExcCntImp::CheckExchangeSupport() {
  constexpr char kMethod[] = "KExcCntImp::CheckExchangeSupport";
  if (m_exchangeChecked.load()) return;
  KWriter const* writer =
      GetManager()->GetListingCtx().FindWriterById(GetContainerInfo()->writerId);
  if (writer->GetInstanceName() != kStoreInstance) {
    Raise(kTraceVamExchange, kStatusNoExchange, __LINE__, kSource, kMethod);
  }
  KB::KRegistry registry("KRegistry");
  if (!registry.DoesKeyExist(HKEY_LOCAL_MACHINE, kSetupKey)) {
    Raise(kTraceVamExc, kStatusNoExchange, __LINE__, kSource, kMethod);
  }
  m_exchangeChecked.store(true);
}

void KExcCntImp::PopulateObject(_tagDTBOBJECT* record) {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  try {
    CheckExchangeSupport();
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamExchange, GetDerivedName(), " Cannot detect Exchange 2010 due to:\n", error);
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KExcCntImp::PopulateObject");
  }
  KSysImpBase::PopulateObject(record);
  PopulateConfigPage(record);
}

std::unique_ptr<KMgd::KPowerShell> KExcCntImp::NewShell(KManager* manager, KB::KString const& user,
                                                        PrvSecret const& password) {
  KB::KGlobal* global = SvcGetGlobal();
  if (global == nullptr || manager == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KExcCntImp::NewShell");
  }
  std::unique_ptr<KMgd::KPowerShell> shell(
      global->GetMgdMgr().AllocatePowerShell(static_cast<unsigned long long>(*manager)));
  shell->SetMessageMask(kTraceVamExchange);
  if (user.IsEmpty()) {
    shell->SetPsSnapIn(KB::KString(kSnapIn));
  } else {
    shell->SetRemoteInfo(KB::KString(kApplicationPath), ConfigurationUri(manager), user, password);
  }
  return shell;
}

std::unique_ptr<KMgd::KPowerShell> KExcCntImp::NewShell() const {
  KB::KString user;
  PrvSecret password;
  {
    const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
    user = m_userName;
    if (password.CopyFrom(m_password) != SVC_OK) {
      Raise(kTraceCritical, SVC_NO_MEMORY, __LINE__, kSource, "KExcCntImp::NewShell");
    }
  }
  return NewShell(GetManager(), user, password);
}

ObjectEntry const& KExcCntImp::GetObjectInfo(std::unique_ptr<KMgd::KPowerShell>& shell,
                                             KComponentRef const& database) {
  constexpr char kMethod[] = "KExcCntImp::GetObjectInfo";
  try {
    if (shell == nullptr) shell = NewShell();
    std::vector<ObjectEntry> const& entries = GetContainerInfo()->objects;
    if (entries.size() <= kPublicFolderEntry) {
      Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
    }
    // The identity reaches the shell only as a parameter's value.
    shell->AddCommand("Get-MailboxDatabase");
    shell->AddParameter("-Identity", database->GetName());
    shell->Execute();
    if (shell->GetResultsCount() == 1) return entries[kMailboxEntry];
    shell->AddCommand("Get-PublicFolderDatabase");
    shell->AddParameter("-Identity", database->GetName());
    shell->Execute();
    if (shell->GetResultsCount() == 1) return entries[kPublicFolderEntry];
    Raise(kTraceCritical, kStatusUnknownDatabase, __LINE__, kSource, kMethod);
  } catch (KB::KError const& error) {
    TraceLine(kTraceCritical, GetDerivedName(),
              " Could not determine the type of database for : ", database->GetName(),
              "\nDue to error: ", error);
    throw;
  }
}

void KExcCntImp::InstantiateSysObjects() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  try {
    CheckExchangeSupport();
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamExchange, GetDerivedName(), " Cannot detect Exchange 2010 due to:\n", error);
    return;
  }
  KClientCtx& listing = GetManager()->GetListingCtx();
  KB::KWinUtil::KWinGuid const& writerId = GetContainerInfo()->writerId;
  if (!listing.HasWriter(writerId)) return;
  KWriter const* writer = listing.FindWriterById(writerId);
  // One shell serves every lookup of this pass.
  std::unique_ptr<KMgd::KPowerShell> shell;
  for (DatabaseGroup const& group : GroupDatabases(*writer)) {
    const KB::KString name = group.database->GetCaption();
    KSysObjImp* found = nullptr;
    try {
      found = FindSysObject(name);
    } catch (KB::KError const&) {
      // No object of that database yet: one is made below.
    }
    if (found != nullptr) {
      KVssObjPtr object(found, "KVssObjPtr");
      object->Bind(writer->GetInstanceId(), group.components);
      continue;
    }
    try {
      ObjectEntry const& entry = GetObjectInfo(shell, group.database);
      std::unique_ptr<KSysObjImp> made =
          GetManager()->Factory().InstantiateVssObj(this, entry, &name);
      KVssObjPtr object(made.get(), "CVssObjPtr");
      object->Bind(writer->GetInstanceId(), group.components);
      AddSysObject(std::move(made));
    } catch (KB::KError const& error) {
      if (error.GetCcode() == kStatusQuietCreation) continue;
      TraceLine(kTraceCritical, GetDerivedName(), " Cannot instantiate Exchange Object ",
                group.database->GetName(), "\nDue to error: ", error);
    }
  }
}

void KExcCntImp::TestConnection(KB::KString const& user, PrvSecret const& password) const {
  std::unique_ptr<KMgd::KPowerShell> shell = NewShell(GetManager(), user, password);
  shell->AddCommand("Get-ExchangeServer");
  shell->AddParameter("-Identity", shell->GetHostName());
  shell->Execute();
}

void KExcCntImp::ObjectConfig(uint32_t type, uint32_t, uint32_t length, void* page, char const*,
                              uint32_t, uint32_t flags) {
  constexpr char kMethod[] = "KExcCntImp::ObjectConfig";
  if (type != kConfigGet && type != kConfigSet) return;
  // The record must be whole wherever its length is given.
  if (page == nullptr || (length != 0 && length < kConfigRecordBytes)) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  auto* record = static_cast<uint8_t*>(page);
  if (type == kConfigGet) {
    GetConfig(record);
    return;
  }
  SetConfig(record, flags);
}

uint32_t DecodeExchangeConfig(uint8_t const* record, KB::KString* user, PrvSecret* password) {
  uint8_t const* letters = record + KExcCntImp::kConfigFieldBytes;
  if (!Terminated(record, KExcCntImp::kConfigFieldBytes) ||
      !Terminated(letters, KExcCntImp::kConfigFieldBytes)) {
    return SVC_BAD_ARGUMENT;
  }
  *user = KB::KString(reinterpret_cast<char const*>(record));
  if (*letters == 0) {
    password->Release();
    return SVC_OK;
  }
  uint32_t status = password->Allocate(KExcCntImp::kConfigFieldBytes);
  if (status == SVC_OK) {
    status = SvcDecrypt2(reinterpret_cast<char*>(password->data()),
                         reinterpret_cast<char const*>(letters),
                         static_cast<uint32_t>(password->size()));
  }
  if (status != SVC_OK) password->Release();
  return status;
}

void EncodeExchangeConfig(KB::KString const& user, uint8_t* record) {
  std::memset(record, 0, KExcCntImp::kConfigRecordBytes);
  Utf8ncpy(reinterpret_cast<char*>(record), user, KExcCntImp::kConfigFieldBytes);
}

void KExcCntImp::GetConfig(uint8_t* record) const {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  EncodeExchangeConfig(m_userName, record);
}

void KExcCntImp::SetConfig(uint8_t const* record, uint32_t flags) {
  constexpr char kMethod[] = "KExcCntImp::ObjectConfig";
  KB::KString user;
  PrvSecret password;
  uint32_t status = DecodeExchangeConfig(record, &user, &password);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  bool changed = false;
  {
    const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
    // An empty password field keeps the password stored.
    if (password.empty() && password.CopyFrom(m_password) != SVC_OK) {
      Raise(kTraceCritical, SVC_NO_MEMORY, __LINE__, kSource, kMethod);
    }
    if ((flags & kConfigTestFirst) != 0) TestConnection(user, password);
    if (user != m_userName) {
      m_userName = user;
      changed = true;
    }
    if (std::strcmp(password.text(), m_password.text()) != 0) {
      status = m_password.CopyFrom(password);
      if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
      changed = true;
    }
  }
  if (!changed) return;
  TestConnection(user, password);
  RefreshWriterBindings();
}

void KExcCntImp::AddSelectedObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                                    bool recursive) {
  if (mode == kModeBackup) {
    KVssCntImp::AddSelectedObjects(task, list, mode, recursive);
    return;
  }
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  SelectForRestore(task, list);
}

void KExcCntImp::SelectForRestore(_tagODSTSK* task, std::vector<KSysObjImp*>* list) {
  KClientCtx& listing = GetManager()->GetListingCtx();
  KB::KWinUtil::KWinGuid const& writerId = GetContainerInfo()->writerId;
  if (!listing.HasWriter(writerId)) return;
  const KB::KWinUtil::KWinGuid instanceId = listing.FindWriterById(writerId)->GetInstanceId();
  VssContainerCalls const& calls = GetVssContainerCalls();
  _tagDTBOBJECT kept{};
  // Without the container's own catalog object nothing is selected.
  if (calls.readRecord(task, *this, &kept) != SVC_OK) return;
  std::vector<_tagDTBOBJECT> children;
  const uint32_t status = calls.listChildren(task, kept, kChildEnumFlags, &children);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kSource, "KExcCntImp::AddSelectedObjects");
  }
  for (_tagDTBOBJECT const& child : children) {
    if ((child.flags & kChildSelected) == 0 || (child.flags & kChildContainer) != 0) continue;
    const KB::KString name = ChildName(child);
    try {
      KSysObjImp* found = FindSysObject(name);
      KVssObjPtr object(found, "KVssObjPtr");
      GetManager()->AddSelectedObject(task, list, found, false);
      continue;
    } catch (KB::KError const&) {
      // The database is gone from the server since the backup: restored into an object of
      // the task's own.
    }
    AddRestoreOnlyObject(task, list, child, name, instanceId);
  }
}

// The task's client context keeps the object until the task ends; it is kept there before it
// joins the selection, so the selection never names an object no one owns.
void KExcCntImp::AddRestoreOnlyObject(_tagODSTSK* task, std::vector<KSysObjImp*>* list,
                                      _tagDTBOBJECT const& child, KB::KString const& name,
                                      KB::KWinUtil::KWinGuid const& instanceId) {
  ObjectEntry const* entry = nullptr;
  for (ObjectEntry const& row : GetContainerInfo()->objects) {
    if (row.bundleType == child.kind) {
      entry = &row;
      break;
    }
  }
  if (entry == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KClassFactory::InstantiateVssObj");
  }
  std::unique_ptr<KSysObjImp> made = GetManager()->Factory().InstantiateVssObj(this, *entry, &name);
  KSysObjImp* object = made.get();
  KVssObjPtr(object, "CVssObjPtr")->Bind(instanceId, KComponentRef());
  const std::shared_ptr<KClientCtx> client =
      GetManager()->GetClientCtx(OdsClsGetTaskHandle(task), this);
  client->AddObjectHandle(std::move(made));
  GetManager()->AddSelectedObject(task, list, object, false);
}

}  // namespace vam
