// The container node of the manager's tree: it owns its objects (each behind a handle of the
// kernel's table) and its child containers, builds them from its table entry, hands them out one
// at a time to a scan of the data stream, finds them by name or identity, and carries the
// selection, required-object and restore passes of a task down the tree.
//
// Every container of a manager locks the manager's one re-entrant critical section, and recurses
// into its children with it held; an object is kept alive by the pins on its handle, not by the
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kcontainerinfo.h"
#include "ksysimpbase.h"
#include "kvssobjptr.h"
#include "sup++/kcriticalsection.h"
#include "sup++/khandle.h"
#include "sup++/kstring.h"
#include "sup/handle.h"

struct _tagDTBOBJECT;
struct _tagODSOBJECT;
struct _tagODSTSK;
struct ODS_SCAN_HEAD;
struct ODS_BACKUP_STREAM;

namespace vam {

class KManager;
class KClientCtx;
class KSysObjImp;

// The handle through which a container owns an object: registered under the object's name with
// type 0xF000E; releasing it (when the container goes) deletes the object once no pin is left.
class KSysObjHandle : public KB::KHandle<KSysObjImp> {
 public:
  KSysObjHandle(std::unique_ptr<KSysObjImp> object, char const* traceName);
  ~KSysObjHandle() override;
  KSysObjHandle(KSysObjHandle const&) = delete;
  KSysObjHandle& operator=(KSysObjHandle const&) = delete;
  KSysObjImp* GetSysObject() const { return m_sysObject; }

 private:
  KSysObjImp* m_sysObject;
  // The kernel keeps the tag's pointer.
  KB::KString m_tagText;
};

class KSysCntImp : public KSysImpBase {
 public:
  enum : uint32_t {
    kSequence = 1,
    kObjectOptions = 16,
    kContainerAttribute = 0x20,
    // A configuration page's id: the bundle type over this base.
    kConfigPageIdBase = 0x080C0000,
    kConfigPageIdFlag = 0x20000000,
    // Words of the catalog record a container with a configuration page fills.
    kConfigPageInstanceWord = 0,
    kConfigPageZeroWord = 1,
    kConfigPageIdWord = 2,
    kConfigPageSizeWord = 3,
    // The enumeration's cursors in a scan's scratch: objects at 0, child containers at 4.
    kObjectCursorAt = 0,
    kContainerCursorAt = 4,
    // Modes of the required-object and selection passes.
    kModeBackup = 1,
    kModeRestore = 2,
  };

  // Only the class factory makes containers, and fills them with PopulateContainer.
  KSysCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
             char const* traceName);
  ~KSysCntImp() override;

  uint32_t GetSequence() const override;
  uint32_t GetObjectOptions(KClientCtx* client) const override;
  uint32_t GetClassId() const override;
  uint32_t GetCatalogOptions() const override;
  uint32_t GetCatalogAttributes() const override;
  // 64 (VAM_EXC) for a container with neither objects nor children outside Windows PE, so an
  // empty container is never listed.
  void PopulateObject(_tagDTBOBJECT* record) override;

  // The manager's initialisation of its root once the listing context is ready; nothing here.
  virtual void Initialize(KManager* manager);
  // Objects, then child containers; a failure of either leaves the container as far as built.
  virtual void PopulateContainer();
  virtual void InstantiateSysContainers();
  virtual void InstantiateSysObjects();
  // One step of a scan: the next object that fills the scan's record, else the next child
  // container; 2 (VAM_EXC) when nothing is left.
  virtual void GetNextSysEntry(ODS_SCAN_HEAD* scan);
  virtual void GetFirstSysEntry(ODS_SCAN_HEAD* scan);
  virtual void ObjectOpen(_tagODSOBJECT* object, KClientCtx* client);
  virtual void ObjectClose(_tagODSOBJECT* object, KClientCtx* client);
  // The record's attributes into the backup stream; the container has no data of its own.
  virtual void ObjectGetData(_tagODSOBJECT* object, KClientCtx* client);
  virtual void ObjectPutData(_tagODSOBJECT* object, KClientCtx* client);
  virtual void ObjectWalker(ODS_BACKUP_STREAM* walk);
  virtual void RefreshWriterBindings();
  // The object pinned over its handle; 64 (VAM_EXC) when the container does not hold it.
  virtual KSysObjPtr FindSysObject(KSysObjImp const* object);
  // The first object of exactly that name; 64 (VAM_EXC) when none.
  virtual KSysObjImp* FindSysObject(KB::KString const& name);
  // A direct child only; 64 (VAM_EXC) when none.
  virtual KSysCntImp* FindSysContainer(KB::KString const& name);
  // Every object of this container (not its children) without a context or finished in it.
  virtual bool AreObjectsCompleted(KClientCtx const* client);
  virtual void ObjectRestoreBegin(_tagODSTSK* task);
  // Children first; one object's error is kept in its context and the others go on.
  virtual void ObjectRestoreEnd(_tagODSTSK* task);
  virtual void RestoreSelection(_tagODSTSK* task);
  virtual ContainerEntry const* GetContainerInfo() const;
  // 3 (VAM_EXC): a container without a configuration page has nothing to configure.
  virtual void ObjectConfig(uint32_t type, uint32_t pageId, uint32_t third, void* page,
                            char const* text, uint32_t sixth, uint32_t seventh);
  virtual void GetNextSysObject(ODS_SCAN_HEAD* scan);
  virtual void GetNextSysContainer(ODS_SCAN_HEAD* scan);
  virtual void AddSysObjectIfMissing(ObjectEntry const& entry);
  virtual void AddSysObject(std::unique_ptr<KSysObjImp> object);
  virtual void AddRequiredObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                                  bool recursive);
  virtual void AddSelectedObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, uint32_t mode,
                                  bool recursive);
  // Objects that fill a record, then those of the children that do.
  virtual void GetAvailableObjects(std::vector<KSysObjImp*>* list);

  uint32_t GetConfigPageSize() const { return m_configPageSize; }
  uint32_t GetConfigPageId() const;

 protected:
  KB::KCriticalSection const& Lock() const { return *m_lock; }
  std::vector<std::unique_ptr<KSysObjHandle>> const& Objects() const { return m_objects; }
  std::vector<std::unique_ptr<KSysCntImp>> const& Containers() const { return m_containers; }
  // The configuration page's words of the record, for a container that has a page.
  void PopulateConfigPage(_tagDTBOBJECT* record) const;
  // For derived containers that make children of their own or drop objects; the callers hold
  // the lock.
  void AddSysContainer(std::unique_ptr<KSysCntImp> child);
  std::unique_ptr<KSysObjHandle> TakeSysObject(size_t index);

  // Set by containers with a configuration page.
  uint32_t m_configPageSize = 0;

 private:
  ContainerEntry m_info;
  // In the order they were added; guarded by the lock.
  std::vector<std::unique_ptr<KSysObjHandle>> m_objects;
  std::vector<std::unique_ptr<KSysCntImp>> m_containers;
  // The manager's section; a container made without a manager (tests) has its own.
  std::unique_ptr<KB::KCriticalSection> m_ownLock;
  KB::KCriticalSection const* m_lock;
};

}  // namespace vam
