// The container whose objects stand for shadow-copy writers, their instances or components:
// its binding mode, fixed when it is made, binds its objects to the writers the manager's
// listing context reports (making objects for writers and components that have none, dropping
// those whose writer went), and answers whether one of its objects, or one of a writer's
// container below it, is bound to a writer instance. In a task it carries the container's data
// (kvsscntdata.cpp): the backup components document, the walk and the restore selection.
//
// Bindings change only under the manager's section (the container's lock): as the container is
// built and at every refresh of the writers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dtb/path.h"
#include "dtb/records.h"
#include "kcomponent.h"
#include "ksyscntimp.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"

namespace vam {

class KPiecesHeaderManager;
class KVamIo;

// The catalog and data-stream calls of the container's walk and restore selection: the
// catalog's and the stream's by default, a test's in tests.
struct VssContainerCalls {
  // The catalog record of the node on the task's view; a status on failure.
  uint32_t (*readRecord)(_tagODSTSK* task, KSysImpBase const& node, _tagDTBOBJECT* record);
  // The record's catalog path, as far as the stop class, into `size` bytes.
  uint32_t (*getPath)(_tagODSTSK* task, _tagDTBOBJECT const& record, uint32_t stopClass,
                      uint32_t size, _tagDTBPATH* path);
  // The node's catalog children (records of 536 bytes) appended to the list.
  uint32_t (*listChildren)(_tagODSTSK* task, _tagDTBOBJECT const& parent, uint32_t flags,
                           std::vector<_tagDTBOBJECT>* children);
  uint32_t (*selectObject)(_tagODSTSK* task, SVC_GUID const& id, uint32_t time);
  uint32_t (*deselectObject)(_tagODSTSK* task, _tagDTBOBJECT const& record);
  // The walk's stream: the object it submits next, its order, the submission and the signal
  // that objects are still pending.
  uint32_t (*walkTask)(ODS_BACKUP_STREAM* walk, _tagODSTSK** task);
  void (*setWalkObject)(ODS_BACKUP_STREAM* walk, _tagDTBOBJECT const& record,
                        _tagDTBPATH const& path);
  uint32_t (*setOrderEnforcement)(ODS_BACKUP_STREAM* walk, uint32_t on);
  uint32_t (*backupObject)(ODS_BACKUP_STREAM* walk);
  uint32_t (*signalPendingComplete)(ODS_BACKUP_STREAM* walk);
};

// Null gives the default calls back.
void SetVssContainerCalls(VssContainerCalls const* calls);
// The calls in force, for the writers' containers that read the catalog themselves.
VssContainerCalls const& GetVssContainerCalls();

// The walk's wait for the container's objects, for tests that hold the kernel's clock.
constexpr char kContainerWalkWaitPoint[] = "vam container walk wait";
class KWriter;

class KVssCntImp : public KSysCntImp {
 public:
  enum : uint32_t {
    // How objects are bound to the listed writers.
    kBindNone = 0,
    kBindComponents = 1,
    kBindInstance = 2,
    kBindComponentPath = 3,
  };

  KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
             char const* traceName = "KVssCntImp");
  KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info, uint32_t mode,
             char const* traceName);
  ~KVssCntImp() override;

  enum : uint32_t {
    // The components document record: its magic, and the most bytes a restore takes.
    kDocumentMagic = 0x000FAFCE,
    kDocumentHeaderBytes = 8,
    kLargestDocument = 64u << 20,
    // The walk's wait for the container's objects before the stream hears they are pending.
    kWalkWaitMs = 5000,
    // The catalog record's second flag word: the container was walked already; the object
    // is counted but not submitted.
    kRecordWalked = 0x10000000,
    kRecordNotSubmitted = 0x4,
    // Of the record's attribute word: selected.
    kRecordSelected = 0x4000000,
    // Resolving an object's path for the walk.
    kWalkPathStopClass = 0x180,
    kChildEnumFlags = 0x2000,
    // The end of a restored container's stream before its record, and what the record says.
    kStatusEndOfObject = 3085,
    kStatusNoData = 3040,
    kStatusSelectionTimes = 5113,
    kStatusSelectFailed = 5114,
  };
  // Entries without a writer get their object; the others are bound to each listed writer of
  // their writer id. An entry that cannot be bound is traced and the others go on.
  void InstantiateSysObjects() override;
  // Children first; then, with the size thread paused, every object no one else holds is
  // unbound, the objects are bound to the current writers and those left unbound dropped. The
  // size thread runs again whatever failed; the first failure is thrown after that.
  void RefreshWriterBindings() override;

  uint32_t GetBindingMode() const { return m_bindingMode; }

  // A backup writes the open words (flags, options, sequence); other operations nothing.
  void ObjectOpen(_tagODSOBJECT* object, KClientCtx* client) override;
  void ObjectClose(_tagODSOBJECT* object, KClientCtx* client) override;
  // The task's backup components document as the container's data, after its attributes.
  void ObjectGetData(_tagODSOBJECT* object, KClientCtx* client) override;
  // Reads the document back, gives it to the restore, makes the selected objects' contexts and
  // begins their restores. A record refused leaves every context as it was.
  void ObjectPutData(_tagODSOBJECT* object, KClientCtx* client) override;
  // Children first; then the selected objects of this container, the wait for them, and the
  // container itself.
  void ObjectWalker(ODS_BACKUP_STREAM* walk) override;
  // Children first; then the container selected at the one time of its selected children.
  void RestoreSelection(_tagODSTSK* task) override;
  // A child that is not a writer's container is passed over after the debugger hook.
  virtual bool IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const;
  // The object a writer instance is bound to (mode 2): the writer's name.
  virtual KB::KString GetWriterObjectName(KWriter const& writer) const;
  // Whether a component gets an object here (modes 1 and 3): in mode 3 only a component whose
  // logical path is the entry's component path.
  virtual bool IsComponentHandled(KComponentRef const& component) const;
  // The object a component is bound to: its caption, else its logical path.
  virtual KB::KString GetComponentObjectName(KComponentRef const& component) const;
  virtual void BindWriter(ObjectEntry const& entry, KWriter const& writer);
  // Each handled component to the object of its name, made from the container's first object
  // entry when missing or not a writer's object.
  virtual void BindWriterComponents(ObjectEntry const& entry, KWriter const& writer);
  // Unless an object of the tree is bound to the instance already.
  virtual void BindWriterInstance(ObjectEntry const& entry, KWriter const& writer);
  // Only writers' objects are ever dropped.
  virtual void RemoveUnboundObjects();

 protected:
  // The byte pipe of the container's data on the object; tests hand their own.
  virtual std::unique_ptr<KVamIo> MakeDataIo(_tagODSOBJECT* object);
  // The header manager that sends the document in pieces; tests catch its pieces.
  virtual std::unique_ptr<KPiecesHeaderManager> MakePiecesHeaderManager();

 private:
  const uint32_t m_bindingMode;
};

}  // namespace vam
