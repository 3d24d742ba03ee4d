// The manager's class factory: the object tables that describe the tree of containers and
// objects a machine offers, built once when the manager initialises, less the entries the
// system profile's "disableVamObjects" section removes; and the choice of the table entry and
// implementation class for a container, an entry or a catalog path. The implementations are
// made by the creators the factory is given; without one a known class is not there (64). The
// driver's manager is given the module's own creators, which make the classes built in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kcontainerinfo.h"
#include "kvamobjects.h"
#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"

struct _tagDTBPATH;

namespace vam {

// Make the implementation of a known class; null when none is built in.
using ObjectCreator = std::unique_ptr<KSysObjImp> (*)(KManager* manager, KSysCntImp* owner,
                                                      ObjectEntry const& entry,
                                                      KB::KString const& name);
using ContainerCreator = std::unique_ptr<KSysCntImp> (*)(KManager* manager, KSysCntImp* owner,
                                                         ContainerEntry const& entry);

// The module's own implementations, by the class names of the tables. A class of the tables
// that is not built in is answered as a class of no table: traced as unknown, CRITICAL/36.
std::unique_ptr<KSysObjImp> BuiltInObject(KManager* manager, KSysCntImp* owner,
                                          ObjectEntry const& entry, KB::KString const& name);
std::unique_ptr<KSysCntImp> BuiltInContainer(KManager* manager, KSysCntImp* owner,
                                             ContainerEntry const& entry);

// An object entry chosen for a catalog path, with the name its object gets.
struct ObjectChoice {
  ObjectEntry const* entry;
  KB::KString name;
};

class KClassFactory : public KB::KBase {
 public:
  explicit KClassFactory(KManager* manager, ObjectCreator objects = nullptr,
                         ContainerCreator containers = nullptr);
  ~KClassFactory() override;

  void InitializeTables();
  ContainerEntry const& Root() const { return m_root; }

  std::unique_ptr<KSysCntImp> InstantiateSysCnt(KSysCntImp* owner, ContainerEntry const& entry);
  std::unique_ptr<KSysCntImp> InstantiateRootCnt();
  std::unique_ptr<KSysObjImp> InstantiateObject(_tagDTBPATH const* path);
  std::unique_ptr<KSysObjImp> InstantiateVssObj(KSysCntImp* owner, ObjectEntry const& entry,
                                                KB::KString const* name);
  std::unique_ptr<KSysObjImp> InstantiateSysObj(KSysCntImp* owner, ObjectEntry const& entry,
                                                KB::KString const* name);
  ObjectEntry const& FindObject(ContainerEntry const& container,
                                KB::KWinUtil::KWinGuid const& id) const;
  ObjectEntry const& FindWriterEntry(KB::KWinUtil::KWinGuid const& id) const;

  // The container entry that holds the object of the path: below the component of the
  // manager's container class, each further component but the last names a child container.
  // VAM_EXC/64 when the path does not lead into the tree.
  ContainerEntry const& FindContainerForPath(_tagDTBPATH const* path) const;
  // The row and name InstantiateObject makes the object of the path from.
  ObjectChoice ChooseObject(_tagDTBPATH const* path) const;

 private:
  void RemoveProfileEntries();

  KManager* m_manager;
  ObjectCreator m_objects;
  ContainerCreator m_containers;
  ContainerEntry m_root;
};

}  // namespace vam
