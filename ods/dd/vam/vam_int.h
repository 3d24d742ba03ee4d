// The shadow-copy agent manager krwinv60.dll ("v60", and its builds "v51" and "v52"): its driver,
// the manager instance the driver makes, and the service that answers remote requests for objects
// sent in pieces.
//
// The driver's manager builds its tree from the classes built into the module (the tests may
// give theirs); a class of the tables that is not built in stays out of the tree. An object
// opened in pieces has a pieces manager, which its pieces header manager fills; the pieces
// service checks who asks and what the request names before it hands the request to that
// manager (64 for an object that has none).
//
// Service requests (after the 20-byte header), little-endian:
//   GET_PIECES (1)   20 u32 flag (0 or 1); 24 u64 stream object; 32 piece records of 56 bytes
//   SEND_PIECES (2)  20 u64 stream object; 28 piece records of 56 bytes
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "kclassfactory.h"
#include "kclientctx.h"
#include "kobjectfiltermanager.h"
#include "ksysobjtables.h"
#include "kvambuild.h"
#include "sup++/kconnection.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kinstance.h"
#include "sup++/kservicedriver.h"
#include "sup++/kthread.h"
#include "sup/base.h"
#include "sup/status.h"
#include "sup/variant.h"

struct _tagODSOBJECT;
struct _tagDTBPATH;
struct ODS_SCAN_HEAD;
struct ODS_BACKUP_STREAM;

namespace vam {

class KPiecesManagerHandle;

enum : uint32_t {
  kModuleKind = 0x501,
  kMessageGroup = 0x39,
  kServiceId = 0x35060606,
  kClassContainer = 1814,
  kClassObject = 1815,
  kClassPathMapper = 128,
  kProductWorkstation = 1,
  kJobClassBackup = 832,
  // The job's options word (at 24 of its options): this bit set when shadow copies are off.
  kJobOptionsBytes = 31,
  kJobOptionsWordAt = 24,
  kJobOptionSnapshotOff = 0x400,
  // Host states of a backup task: its context made, its snapshot taken, its filters built.
  kHostStateContext = 62,
  kHostStateSnapshot = 60,
  kHostStateFiltered = 75,
  // Unbound writers are looked for again at most this often, in seconds of the kernel clock.
  kWriterRefreshSeconds = 30,
  // The platform alert: its code and message, and where the record holds the node's and the
  // instance's object ids.
  kEventMask = 0xFFFF0000,
  kEventTaskReleased = 0x70002,
  kAlertPlatform = 5115,
  kAlertPlatformMessage = 0x18040001,
  kAlertRecordBytes = 524,
  kAlertNodeIdAt = 8,
  kAlertInstanceIdAt = 24,
  // Class commands beyond the data stream's common ones.
  kIoConfig = 0x1000004,
  kIoMapSnapshotPath = 0x6000030,
  kIoIsFileHandled = 0x6000033,
  kIsFileHandledAnswerAt = 4,
  kVariantYesNo = 16,  // a yes/no answer, value 1 or 0
  // Set in an object record's flags by the manager once its backup or restore ran without error.
  kObjectBackedUp = 0x100,
  kObjectRestored = 0x400,
  // An object opened with this open flag is sent in pieces through the manager's service.
  kOpenInPieces = 0x40000,
  kHandleStreamObject = 0x70002,
  kHandleTask = 0x70004,
  kHandlePiecesManager = 0xF000D,
  // Service requests and their records.
  kServiceGetPieces = 1,
  kServiceSendPieces = 2,
  kGetPiecesFixedBytes = 32,
  kGetPiecesHandleAt = 24,
  kSendPiecesFixedBytes = 28,
  kSendPiecesHandleAt = 20,
  kPieceRecordBytes = 56,
  // Trace classes.
  kTraceVam = 221,
  kTraceVamSize = 222,
  kTraceVamExc = 223,
  kTraceVamPieces = 227,
  kTraceVamSnap = 228,
  kTraceVamReg = 230,
  kTraceVamExchange = 236,
  kTraceCritical = 1952,
  // Statuses.
  kStatusNoRights = 1001,
  kStatusOtherFailure = 122,
  kStatusOtherVss = 5120,
  kStatusCorruptRecord = 4055,
  // The manager's own shadow-copy results: the upper half of their codes.
  kVssFacility = 0x8004,
};

#if KR_VAM_VSS == 51
constexpr char kShortName[] = "v51";
#elif KR_VAM_VSS == 52
constexpr char kShortName[] = "v52";
#else
constexpr char kShortName[] = "v60";
#endif
constexpr char kCatalogName[] = "xxxvam";
// A test fails the construction of the module's driver here with the status it armed.
constexpr char kDriverConstructPoint[] = "vam driver construct";
constexpr char kServiceName[] = "Vss Agent Manager Service";
constexpr char16_t kVssTraceModule[] = u"vsstrace.dll";

// The status a shadow-copy result maps to: 0 for a code outside the manager's facility, which
// keeps its own; the catch-all status for one of the facility that has no row.
uint32_t MappedVssStatus(uint32_t code);

class KManager;

// Runs the manager's initialisation once, on a kernel thread.
class KManagerInitThread : public KB::KThread {
 public:
  explicit KManagerInitThread(KManager* manager);
  ~KManagerInitThread() override;
  void Run() override;

 private:
  KManager* m_manager;
};

// Whether shadow copies can be used on a system of that product type, version and service
// pack: everywhere but on a 6.0 workstation without a service pack.
bool IsVssUsableOn(uint32_t productType, uint32_t major, uint32_t minor, uint32_t servicePackMajor);
// Whether the process runs in the recovery environment, where no writer runs: the Windows PE
// test, or the kernel's disaster-recovery mode in the build for the older interface.
bool IsWinpe();

// The driver's instance. Registration with the catalog waits for its initialisation.
//
// Lock order: the manager lock, the filter cache's, a client context's own lock, an object
// context's, a filter's; nothing that holds a later one asks for an earlier one. The manager
// lock is recursive.
class KManager : public KB::KInstance {
 public:
  explicit KManager(ObjectCreator objects = nullptr, ContainerCreator containers = nullptr);
  ~KManager() override;

  // Registration waits from the allocation on; the initialisation itself begins at the
  // instance's start, once: the kernel names the instance (its profile section, which holds the
  // custom connectors) only after the allocation returns, so a tree built from there could miss
  // them, and read the record while the kernel was still filling it.
  void HoldRegistration() { m_initializing.store(true); }
  void StartInitialize();
  bool IsInitializing() const { return m_initializing.load(); }
  void Initialize();
  // Returns once the initialisation has ended.
  void JoinInitialize();
  void Shutdown();
  KClassFactory& Factory() { return *m_factory; }
  // Made with the manager, which the kernel allocates when it loads the module.
  KSysObjTables const& Tables() const { return m_tables; }

  // The data stream's release of a task deletes every context the task still has.
  bool EventHandler(unsigned int event, _tagVariant const* args) override;

  // Catalog registration: on a platform that cannot use shadow copies the platform alert is
  // raised on the connection once, and held.
  void PostRegister(SVC_HANDLE connection);
  uint64_t PlatformAlert() const;

  // Client contexts by task handle and container (null for the whole task). The shared pointer
  // keeps the context alive while it is used, also when the task's contexts are deleted.
  std::shared_ptr<KClientCtx> GetClientCtx(uint64_t task, KSysCntImp const* container);
  KClientCtx* GetClientCtxNoCheckout(uint64_t task, KSysCntImp const* container);
  void StoreClientCtx(uint64_t task, std::unique_ptr<KClientCtx> context,
                      KSysCntImp const* container);
  void DeleteClientCtx(uint64_t task, KSysCntImp const* container);
  uint32_t GetTaskCount() const;

  // Task signals of the data stream; those of any class but the container class are ignored.
  void TaskSignal(_tagODSTSK* task, uint32_t command, uint32_t classId);
  void CreateClientCtx(_tagODSTSK* task, uint32_t command);
  // The begin of the snapshot phase of a container-class task: its fixed volumes and objects'
  // volumes snapped as one set (host states 60, then 75); every other signal does nothing.
  void SnapshotSignal(_tagODSTSK* task, uint32_t command, uint32_t classId);
  // Types 1 and 2 go to the root container; any other is refused with 3.
  void ObjectConfig(uint32_t type, uint32_t a, uint32_t b, void* c, char const* d, uint32_t e,
                    uint32_t f);
  // The context used outside tasks: listing and writer discovery.
  KClientCtx& GetListingCtx() { return *m_listing; }
  // Scans of the container class: an open refreshes the writers and takes the first entry of
  // the deepest container on the scan's path, a read the next one, a close does nothing. The
  // path of one of the container's objects has nothing below it (2).
  // Without a tree every scan ends with 2 after the platform check and, for an open, the
  // writer refresh.
  void ScanControl(uint32_t command, _tagDTBPATH const* path, ODS_SCAN_HEAD* scan);
  void RestoreSelection(_tagODSTSK* task, uint32_t classId);
  void RefreshUnboundWriters();
  KRootCntImp& GetRootContainer() const;
  // Whether an object of the tree is bound to the writer instance; false while there is no root
  // (the tree is being built).
  bool IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const;
  // The manager's section, which every container of its tree locks.
  KB::KCriticalSection const& GetLock() const { return m_lock; }
  // Whether the root holds the system-state container; false without a root.
  bool FindFixedContainer() const;
  // Every available object of the tree, in the tree's order; nothing without a root. With
  // `pins`, each object pinned as the list is taken, so no refresh of the writers removes one
  // while the caller works on it.
  void CollectObjects(std::vector<KSysObjImp*>* list,
                      std::vector<KSysObjPtr>* pins = nullptr) const;
  KObjectFilterManager& GetFilterManager() { return *m_filterManager; }

  // Object control and selection. The stream service's object commands go to the container
  // (class 1814) or the object behind the object's catalog path.
  void ObjectControl(_tagODSOBJECT* object, uint32_t command);
  // A backup walk of a container: the walker of the deepest container on the walked object's
  // catalog path, which is read through the task's view.
  void ObjectWalker(ODS_BACKUP_STREAM* walk);
  // The deepest container on the path, the root when none below it matches; 64 without a tree.
  // `stop` gets the name of the component the descent stopped at, empty when every component
  // after the host named a container.
  KSysCntImp& FindContainerForPath(_tagDTBPATH const* path, KB::KString* stop = nullptr);
  // The object of the path's leaf; with a context, else the one the context made of that name.
  KSysObjImp* FindSysObject(_tagDTBPATH const* path, KClientCtx const* context);
  // The same for the catalog object of the id, its path read through the view; a failed read
  // raises the catalog's status.
  KSysObjImp* FindSysObjectById(SVC_HANDLE view, SVC_GUID const& id, KClientCtx const* context);
  // Once per object; with enforce the object is selected in the task's catalog first.
  void AddSelectedObject(_tagODSTSK* task, std::vector<KSysObjImp*>* list, KSysObjImp* object,
                         bool enforce);
  // Every present object of the tree that the context did not select, in the tree's order.
  void CollectUnselectedObjects(KClientCtx const* context, std::vector<KSysObjImp*>* list);
  // The volumes with a selected fixed mount path, each given to the context's snapshot set once;
  // without a context only counted.
  uint32_t AddSelectedVolumesToSnapshotSet(SVC_HANDLE view, KClientCtx* context);
  uint32_t GetFilePathSelectionBits(SVC_HANDLE view, KB::KString const& path);
  // The selection bits of the catalog object at the path, read without the manager lock; 0 for
  // no object.
  uint32_t GetCatalogSelectionBits(SVC_HANDLE view, _tagDTBPATH const* path);
  // The selection bits at the catalog path of the object found by the id.
  uint32_t GetObjectSelectionBits(SVC_HANDLE view, SVC_GUID const& id);
  // The live path's place in the task's snapshot (the path itself for a restore or a job without
  // shadow copies); a result that does not fit whole is refused with 123, the output empty.
  void MapSnapshotPath(_tagODSTSK* task, char const* path, uint32_t capacity, char* output);

  // Filter lists and snapshot exclusions. The preset and the administrators' "excludePath"
  // lists join the filter; a list that cannot be read ends the loading, traced, never thrown.
  void LoadFilters(_tagODSTSK* task, KFilter& filter);
  // The lists, then each selected object's filtering merged into the context's filter.
  void BuildFilters(_tagODSTSK* task, KClientCtx& context);
  // Whether the task's filter (the listing filter without a task) holds the file; every
  // failure and every network drive answers false.
  bool IsFileHandled(_tagODSTSK* task, char const* volumePath, char const* filePath);
  // The "excludeSnap" lists into the product's value of the files every snapshot leaves out.
  static void LoadSnapshotFilters();

  // Support routines.
  static bool IsVssUsable();
  static void AddFixedSnapshotFilter(KB::KString const& path);
  static void RemoveFixedSnapshotFilters();
  static void SetLastRestoreId();

 private:
  void SysCntObjectControl(_tagODSOBJECT* object, uint32_t command);
  void SysObjObjectControl(_tagODSOBJECT* object, uint32_t command);
  void OpenForBackup(_tagODSOBJECT* object);
  void BackupSysObject(_tagODSOBJECT* object);
  void RestoreSysObject(_tagODSOBJECT* object);
  static void ThrowQueuedError(KSysObjCtx const* context);
  static bool IsLivePathTask(_tagODSTSK const* task);

  using ContainerMap = std::map<KSysCntImp const*, std::shared_ptr<KClientCtx>>;
  using ContextMap = std::map<uint64_t, ContainerMap>;

  // Gives the lock up completely once and takes it back, so waiting threads get in.
  void LetWaitersIn(KB::KCritSecScopeLock const& hold) const;

  std::atomic<bool> m_initializing{false};
  std::unique_ptr<KRootCntImp> m_rootContainer;
  std::unique_ptr<KClassFactory> m_factory;
  const KSysObjTables m_tables;
  std::unique_ptr<KManagerInitThread> m_initThread;
  // Guards every member below it and the root container.
  KB::KCriticalSection m_lock{"KCriticalSection"};
  uint64_t m_platformAlert = 0;
  std::unique_ptr<KClientCtx> m_listing;
  // Made after the listing context, whose filter is the global filter it feeds, and gone
  // before it.
  std::unique_ptr<KObjectFilterManager> m_filterManager;
  bool m_sizeThreadStarted = false;
  ContextMap m_contexts;
  uint64_t m_lastWriterRefresh = 0;
  bool m_refreshedOnce = false;
};

// Answers the manager's two service requests.
class KServiceCommandManager : public KB::KBase {
 public:
  KServiceCommandManager();
  void ManageCommand(KB::KInstance* instance, unsigned int commandId,
                     KB::KConnection const& connection) const;

 private:
  void Pieces(unsigned int commandId, SVC_HANDLE connection) const;
};

class KVamDriver : public KB::KServiceDriver {
 public:
  KVamDriver(char const* shortName, char const* className);
  ~KVamDriver() override;

  void PreRegister(KB::KInstance* instance) const override;
  void PostRegister(KB::KInstance* instance, unsigned int status,
                    KB::KConnection const& connection) const override;
  void Start(KB::KInstance* instance) const override;
  void Stop(KB::KInstance* instance) const override;
  void Detect() const override;
  void IoHandler(KB::KInstance* instance, unsigned int command,
                 _tagVariant* arguments) const override;
  KB::KInstance* AllocateInstance() const override;
  void ReleaseInstance(KB::KInstance* instance) const override;
  void MapError(KB::KErrorBase* error) const override;
  void ServiceDispatch(KB::KInstance* instance, unsigned int commandId,
                       KB::KConnection const& connection) const override;

  // An object opened in pieces gets a pieces manager, registered under a handle by the object
  // record's handle; one the record kept from an earlier open goes first.
  void CreateVamPiecesManager(_tagODSOBJECT const* object) const;
  // At the object's close: the handle goes once no pin is left, the manager with it.
  void ReleaseVamPiecesManager(_tagODSOBJECT const* object) const;
  // The handle of the object's pieces manager; VAM_EXC/64 when it has none.
  SVC_HANDLE GetVamPiecesManagerHandle(_tagODSOBJECT const* object) const;

 private:
  std::unique_ptr<KPiecesManagerHandle> TakeVamPiecesManager(SVC_HANDLE object) const;

  std::unique_ptr<KServiceCommandManager> m_commands;
  // Guards the registry; a leaf: nothing is asked of a manager while it is held, and a handle
  // is released only after it is taken out of the map.
  KB::KCriticalSection m_piecesLock{"KCriticalSection"};
  mutable std::map<SVC_HANDLE, std::unique_ptr<KPiecesManagerHandle>> m_pieces;
};

// The module's one driver class, chosen by the build.
#if KR_VAM_VSS == 51
class KV51Driver : public KVamDriver {
 public:
  KV51Driver();
  ~KV51Driver() override;
  void Detect() const override;
};
using KModuleDriver = KV51Driver;
#else
class KV60Driver : public KVamDriver {
 public:
  KV60Driver();
  void Detect() const override;
};
using KModuleDriver = KV60Driver;
#endif

// Whether the task's job has its shadow copies switched off; false where its options cannot be
// read.
bool SnapshotsOff(_tagODSTSK const* task);

// The version check of the module's build: VAM_EXC/105 on a system the build does not serve.
void DetectVersion(char const* method);

// Runs `body` so that only a KError leaves it: exhaustion becomes KError 14, anything else a
// CRITICAL line and KError 122.
template <typename Body>
void Guarded(char const* method, Body&& body);

// A KError of the manager, traced under its class and thrown; it names the driver, which maps
// its code.
[[noreturn]] void Raise(uint32_t traceClass, uint32_t code, unsigned line, char const* file,
                        char const* method);
// The same for a code of another kind: a shadow-copy result or a Windows error.
[[noreturn]] void RaiseOfType(uint32_t traceClass, uint32_t code, KB::KErrorBase::ERROR_TYPE type,
                              unsigned line, char const* file, char const* method);
[[noreturn]] void RaiseUnexpected(char const* method, char const* what);

template <typename Body>
void Guarded(char const* method, Body&& body) {
  try {
    body();
  } catch (KB::KError const&) {
    throw;
  } catch (std::bad_alloc const&) {
    Raise(kTraceCritical, SVC_NO_MEMORY, __LINE__, __FILE__, method);
  } catch (std::exception const& error) {
    RaiseUnexpected(method, error.what());
  } catch (...) {
    RaiseUnexpected(method, "");
  }
}

// The module's driver while it is loaded; null otherwise.
KModuleDriver* Driver();
// The I/O entry: 0 or the status of the KError that ended the command.
uint32_t IoEntry(_tagSYSINS* record, uint32_t command, _tagVariant* arguments);
// The bodies of the module's load and unload entries.
[[nodiscard]] uint32_t LoadDriver();
uint32_t UnloadDriver();

// The catalog components of a file-system path below its host's path: the host's file-system
// container, then each name of the path; 123 for a name longer than a component holds.
[[nodiscard]] uint32_t AppendFileSystemPath(_tagDTBPATH* path, KB::KString const& filePath);

// Test seam: while set, it answers the selection bits of a file-system path in place of the
// catalog.
using FileSelectionHook = uint32_t (*)(SVC_HANDLE view, KB::KString const& path);
void SetFileSelectionHook(FileSelectionHook hook);

// Test seam: called at the start of every manager initialisation while set.
using InitializeHook = void (*)();
void SetInitializeHook(InitializeHook hook);

}  // namespace vam
