// The object of the COM+ class registration database. It joins every selection that holds the
// registry's object, since the two must be restored together; on systems before 6.0 its restore
// ends with the registration database imported from the bootable system state's copy through
// the COM+ administration catalog, which the writer does not do there.
#pragma once

#include <cstdint>
#include <vector>

#include "kvssobjimp.h"

namespace vam {

class KComObjImp : public KVssObjImp {
 public:
  // The kind of object whose selection brings this one in: the registry's.
  static constexpr uint32_t kRequiringKind = 3;
  // Systems from this version (major times 256 plus minor) restore the database themselves.
  static constexpr uint32_t kWriterImportsFrom = 0x600;
  static constexpr char kDatabaseCopy[] =
      "%systemroot%\\repair\\backup\\bootablesystemstate\\ComRegistrationDatabase\\ComRegDb.bak";

  KComObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KComObjImp");
  // Of its table entry, as the class factory makes it.
  KComObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name);
  ~KComObjImp() override;

  // For a backup or a restore whose list holds an object of the registry's kind, this object is
  // added once (selected in the catalog too); a failure to find or add it leaves the list as it
  // was.
  void AddRequiredObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode) override;
  // The base's restore of the files; then, outside Windows PE and before 6.0, the import.
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;

  // The catalog's RestoreREGDB with the file; a failing result is raised as a COM result
  // (CRITICAL).
  void ImportComDatabase(KB::KString const& path);
};

}  // namespace vam
