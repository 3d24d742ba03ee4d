// The object of one shadow-copy writer: bound to a running writer instance and to some or all
// of its components. What the selected components hold is backed up, restored and kept out of
// the file-system backup, and each selected component is reported back to the service.
//
// The object keeps no task state and takes no lock: the containers bind and unbind it, and
// one thread at a time runs it for an object context. Components are shared through counted
// references; every reference the object holds is given back when it lets the component go.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kcomponent.h"
#include "kvamobjects.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"

namespace vam {

class KSysObjCtx;
class KVssObjCtx;
class KWriter;

class KVssObjImp : public KSysObjImp {
 public:
  // Unbound: a null instance id and no component.
  KVssObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
             KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KVssObjImp");
  // Of a table entry: its writer id, bundle type, flags, size and options, under the name.
  KVssObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
             KB::KString const& name, char const* traceName = "KVssObjImp");
  ~KVssObjImp() override;

  // Open modes of the file restore.
  static constexpr uint32_t kRestoreOpenWinpe = 1;
  static constexpr uint32_t kRestoreOpenAtReboot = 4;
  // The writer's restore method that restores at the restart.
  static constexpr uint32_t kRestoreMethodAtReboot = 5;

  // Every selected, selectable component is reported as succeeded after a backup that ran
  // without error, else as failed.
  void CloseBackup(KSysObjCtx* context, _tagODSOBJECT* object) override;
  // Open mode 1 in Windows PE, 4 for a writer that restores at the restart, else 2.
  void RestoreObject(KSysObjCtx* context) override;
  std::unique_ptr<KSysObjCtx> CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) override;
  void BackupFiles(KSysObjCtx* context) override;
  void BackupBegin(KSysObjCtx* context) override;
  void RestoreBegin(KSysObjCtx* context) override;
  void AddToFilter(KSysObjCtx* context) override;
  // The mount points beneath the component's descriptors, as descriptors put before them.
  virtual void CollectComponentMountPoints(KSysObjCtx* context, KComponentRef const& component);
  virtual void BackupComponent(KSysObjCtx* context, KComponentRef const& component);
  virtual void AddComponentToFilter(KSysObjCtx* context, KComponentRef const& component);
  // The selected components' volumes join the snapshot selection; in a backup the selectable
  // ones join the backup set, in a restore every selected one joins the restore.
  virtual void AddSelectedComponents(KSysObjCtx* context);
  virtual void AddComponent(KSysObjCtx* context, KComponentRef const& component);
  // A descriptor of the path's directory with its file part as specification, not recursive.
  virtual void AddPathToComponent(KSysObjCtx* context, KB::KString const& componentName,
                                  KB::KString const& fullPath);
  // Appended to the writer's component of exactly that name; CRITICAL/64 for none.
  virtual void AddPathToComponent(KSysObjCtx* context, KB::KString const& componentName,
                                  KB::KString const& path, KB::KString const& fileSpec,
                                  bool recursive);
  virtual void AddExcludedPathToWriter(KSysObjCtx* context, KB::KString const& path,
                                       KB::KString const& fileSpec, bool recursive);
  // Every file the writer excludes goes into the client context's filter; a file that does
  // not open ends the walk with its error, the files before it staying in the filter.
  void AddExcludesToFilter(KSysObjCtx* context) override;
  // The component list stays as it was; the next Bind replaces it.
  virtual void Unbind();
  // Each component given is held by a reference of its own.
  virtual void Bind(KB::KWinUtil::KWinGuid const& instanceId,
                    std::vector<KComponentRef> const& components);
  // Without a component every component of the writer counts as selected.
  virtual void Bind(KB::KWinUtil::KWinGuid const& instanceId, KComponentRef const& component);
  // Appended to the bound list, held by a reference of its own, unless an equal one is there.
  virtual void AddBoundComponent(KComponentRef const& component);
  // True for every component while the list is empty.
  virtual bool IsComponentSelected(KComponent const& component) const;
  virtual bool IsBound() const;
  virtual KB::KWinUtil::KWinGuid const& GetInstanceId() const;
  virtual KB::KWinUtil::KWinGuid const& GetWriterId() const;

 protected:
  // The context as a writer's object context; CRITICAL/36 for another kind.
  static KVssObjCtx* VssContext(KSysObjCtx* context, char const* method);
  // The context's writer; CRITICAL/36 when the context has none.
  static KWriter* WriterOf(KSysObjCtx* context, char const* method);

 private:
  KB::KWinUtil::KWinGuid m_writerId;
  KB::KWinUtil::KWinGuid m_instanceId;
  std::vector<KComponentRef> m_components;
};

}  // namespace vam
