// The Exchange writer's container: shown only on a machine running Exchange 2010 with its
// information store writer; one database object per database component that has "File" or
// "Logs" subcomponents, of the mailbox or the public folder class as the management shell
// answers for it; the account the shells of its objects connect with; and on restore, its
// objects selected from the catalog, a restore-only object made for a database it no longer
// has.
//
// Configuration record (256 bytes):
//   0    128  user name, UTF-8, NUL-terminated (cut at a character boundary to fit)
//   128  128  password, scrambled as letters (KB::KUtil::Encrypt2's form), NUL-terminated
// A get answers the user name and an empty password field; a set with an empty password field
// keeps the stored password.
//
// The credentials are read and written under the container's lock (the manager's section).
// The password is held only in a secret buffer, wiped when it changes and when the container
// goes, and never traced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kcomponent.h"
#include "kvsscntimp.h"
#include "sup++/kstring.h"
#include "sup/secret.h"

namespace KMgd {
class KPowerShell;
}

namespace vam {

class KExcCntImp : public KVssCntImp {
 public:
  enum : uint32_t {
    kBundleType = 6,
    kConfigRecordBytes = 256,
    kConfigFieldBytes = 128,
    kConfigGet = 1,
    kConfigSet = 2,
    // A set with this flag tests the new account before anything is stored.
    kConfigTestFirst = 0x800,
    kStatusNoExchange = 105,
    kStatusUnknownDatabase = 3214,
    // A creation failure the container drops without a line.
    kStatusQuietCreation = 10001,
    // Of a catalog child's attribute word: selected; a container.
    kChildSelected = 0x04000000,
    kChildContainer = 0x20,
  };

  KExcCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KExcCntImp() override;

  uint32_t GetBundleType() const override;
  // 64 (VAM_EXC) after the cause is logged when the machine runs no Exchange 2010; a machine
  // that does shows the container even without database objects.
  void PopulateObject(_tagDTBOBJECT* record) override;
  void InstantiateSysObjects() override;
  // Type 1 gets the record, type 2 sets it; other types do nothing.
  void ObjectConfig(uint32_t type, uint32_t pageId, uint32_t length, void* page, char const* text,
                    uint32_t sixth, uint32_t flags) override;
  void AddSelectedObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                          bool recursive) override;

  // Passes once for good; a failure (105) is tried again at the next call.
  void CheckExchangeSupport();
  // The object-table entry of the database's class; the shell is made when `shell` is empty
  // and stays the caller's. 3214 when neither database cmdlet answers one database.
  ObjectEntry const& GetObjectInfo(std::unique_ptr<KMgd::KPowerShell>& shell,
                                   KComponentRef const& database);
  // One command through a shell of that account; only its failure counts.
  void TestConnection(KB::KString const& user, PrvSecret const& password) const;
  // A shell of the container's account, as the object contexts of its objects take one.
  std::unique_ptr<KMgd::KPowerShell> NewShell() const;
  // A shell of the manager's: remote as `user` where the name is not empty, else local with
  // the Exchange snap-in; it traces under VAM_EXCHANGE.
  static std::unique_ptr<KMgd::KPowerShell> NewShell(KManager* manager, KB::KString const& user,
                                                     PrvSecret const& password);

 private:
  void GetConfig(uint8_t* record) const;
  void SetConfig(uint8_t const* record, uint32_t flags);
  // The restore branch of AddSelectedObjects, under the lock.
  void SelectForRestore(_tagODSTSK* task, std::vector<KSysObjImp*>* list);
  void AddRestoreOnlyObject(_tagODSTSK* task, std::vector<KSysObjImp*>* list,
                            _tagDTBOBJECT const& child, KB::KString const& name,
                            KB::KWinUtil::KWinGuid const& instanceId);

  // Guarded by the container's lock.
  KB::KString m_userName;
  PrvSecret m_password;
  // Set once the check passed; never cleared.
  std::atomic<bool> m_exchangeChecked{false};
};

// The record as a set gives it: the user name, and the password unscrambled (empty where its
// field is). 36 for a field whose text does not end inside it, nothing given back then.
[[nodiscard]] uint32_t DecodeExchangeConfig(uint8_t const* record, KB::KString* user,
                                            PrvSecret* password);
// The record a get answers: the user name, the password field empty.
void EncodeExchangeConfig(KB::KString const& user, uint8_t* record);

}  // namespace vam
