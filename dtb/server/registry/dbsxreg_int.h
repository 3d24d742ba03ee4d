// Registration of the driver instances of nodes: one entry per registered instance (handle type
// 0xB0001), tied to the catalog object that stands for it below its node's machine; the passes
// a node's registration manager runs (begin, register each instance, end), request DRVREG, the
// lookups other parts make, and the calls by which the driver and machine classes reach a node.
//
// DRVREG (28), offsets from the packet's start: 20 operation (1 begin, 2 end, 3 register, 4
// challenge). Operations 1, 2 and 4: 24 node GUID. Operation 1 also: 40 proof kind (0 none, 1
// proof, 2 first use), 44 the proof or the verifier (32; "sup/nodekey.h"). Operation 3: 24 node
// GUID, 40 host object id, 56 instance handle, 64 owner (machine instance) handle, 72 class id, 76
// flags, 80 instance GUID, 96 status word, 100 24 registration words, 196 32 context-menu words,
// 324 the node's address (48, not used: the socket's is taken), 372 driver name (64), 436
// description (64), 500 the instance name, terminated inside the packet. Reply, operations 1 to 3:
// 20 object id, 36 flags, 40 status word; length 44. Reply, operation 4: 20 nonce (16), 36 state
// (1: the node's key is bound, a proof is wanted), 40 status word, 44 salt (16); length 60.
//
// A pass belongs to the connection that began it and to the node it named: a register or an
// end on another connection, or for another node, answers 1001 and changes nothing. A begin
// for a node bound to its key without the proof over the connection's last challenge answers
// 1001 and changes nothing.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxstore_int.h"
#include "sup/netaddr.h"

enum : uint32_t {
  DTB_REG_WORDS = 24,
  DTB_REG_COMMANDS = 32,
  DTB_REG_TEXT_BYTES = 64,
  DTB_REG_RUN_STATE = 0xFF,  // low byte: 0 stopped, 1 running
  DTB_REG_RUNNING = 1,
  DTB_REG_ENABLED = 0x100,
  DTB_REG_ACCEPTED = 0x10000,  // registered in this pass
  DTB_REG_ACTIVE = 0x20000,
  DTB_REG_PENDING = 0x40000,        // set at a pass's begin, cleared by registering
  DTB_REG_ADMIN_STOPPED = 0x80000,  // an administrator stopped the instance
  DTB_REG_SERVER_BITS = 0x1F0000,   // cleared from what a node sends
  DTB_REG_CONFIGURE = 0x800000,     // the driver's configuration replaces the catalog's
  DTB_REG_WORD_PAGE = 2,            // the instance's own property page
  DTB_REG_WORD_PE_FILES = 3,        // a recovery manager: its pre-installation files are present
  DTB_REG_WORD_OS_TYPE = 5,
  DTB_REG_WORD_BUILD = 6,
  DTB_REG_WORD_NODE_A = 7,
  DTB_REG_WORD_NODE_B = 8,
  DTB_REG_WORD_SERVICE_ID = 8,  // a service module: the service id it registered
  DTB_REG_CLASS_SERVICE = 0x500,
  DTB_REG_WORD_LOADER_INSTANCE = 8,  // a drive in a loader: the loader's instance on its node
  DTB_REG_WORD_DRIVE_INDEX = 9,      // and the drive's index in it
  DTB_REG_WORD_LOADER_ID = 12,       // and, words 12 to 15, its loader's object id (the catalog's)
  DTB_REG_CLASS_PHYSICAL_LOADER = 0x250,
  DTB_REG_CLASS_VIRTUAL_LOADER = 0x260,
  DTB_REG_ADD_FLAG = 0x2000000,  // objects made by registration
  DTB_REQUEST_DRVREG_REPLY_BYTES = 44,
  DTB_STATUS_REG_REMOVED = 104,
  DTB_PROPERTY_DRIVER_STATE = 0x20010112,  // bit 0: stopped by an administrator
  DTB_CONTROL_RESCAN_DEVICES = 0x60001,
};

// A registration entry. Fields change under the database lock with the entry pinned.
struct DTB_REG_ENTRY {
  SVC_HANDLE self;
  SVC_HANDLE connection;  // the connection that registered it last
  SVC_GUID node;
  SVC_GUID hostObjectId;  // the machine's object; invalid for the machine itself
  SVC_HANDLE instance;    // the instance's handle on its node
  SVC_HANDLE owner;
  SVC_GUID objectId;
  uint32_t classId;
  uint32_t serviceId;  // a service module's; 0 for every other class
  uint32_t flags;
  SVC_GUID instanceGuid;
  uint32_t status;
  uint32_t words[DTB_REG_WORDS];
  uint32_t commands[DTB_REG_COMMANDS];
  char description[DTB_REG_TEXT_BYTES];
  char driverName[DTB_REG_TEXT_BYTES];
  _tagSYSADR address;          // as the registering connection's socket reports it
  uint32_t connectionCheck;    // the two ticket check values of that connection, exclusive-or
  uint32_t objectFlags;        // or-ed into the object's wire flags
  SVC_HANDLE deviceClassInfo;  // a drive's, from its registration to its deregistration
  // The device controller's two state words (in the entry of driver "dcs"), which make its
  // machine's node flag; no request of this catalog sets them.
  uint32_t deviceStates[2];
};

// A drive's class info (handle type 0x90006), made by the drive's registration and released by
// its deregistration; one the entry already has is kept.
[[nodiscard]] uint32_t PrvAllocateDeviceClassInfo(DTB_REG_ENTRY* entry);

// What a node sends for one instance, in host form.
struct DTB_REG_RECORD {
  SVC_GUID node;
  SVC_GUID hostObjectId;
  SVC_HANDLE instance;
  SVC_HANDLE owner;
  SVC_GUID objectId;  // reply
  uint32_t classId;
  uint32_t flags;
  SVC_GUID instanceGuid;
  uint32_t status;  // reply: the registration's outcome
  uint32_t words[DTB_REG_WORDS];
  uint32_t commands[DTB_REG_COMMANDS];
  char description[DTB_REG_TEXT_BYTES];
  char driverName[DTB_REG_TEXT_BYTES];
  _tagSYSADR address;
};

// The block a class's RegisterObject handler gets (through a void*).
struct DTB_REGISTER_CALL {
  const _tagDTBRQU* request;  // the engine's
  SVC_HANDLE connection;
  uint32_t created;  // out: the object was added
  uint32_t isNew;
  DTB_REG_ENTRY* entry;
  SVC_GUID containerId;  // invalid on entry
  const char* containerName;
  uint32_t containerClass;
  const char* name;  // the instance name
};

// The block of the BeginRegistration, EndRegistration and DeregisterObject slots.
struct DTB_REG_PASS_CALL {
  const _tagDTBRQU* request;
  DTB_REG_ENTRY* entry;
};

// ---- Registration (dbsxreg.cpp); database lock held throughout ----

// Always 0; the outcome is in the record's status word, with its object id and flags.
uint32_t DtbClsRegisterObject(SVC_HANDLE connection, DTB_REG_RECORD* record, const char* name)
    SUP_REQUIRES(PrvDatabaseLock());
// Calls the class's deregister handler, waits until the entry is no longer pinned, releases it
// and clears the handle; the wait's status.
[[nodiscard]] uint32_t DtbClsDeregisterObject(SVC_HANDLE connection, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsDeregisterObjectByObjectId(SVC_HANDLE connection,
                                                        const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// 1001 when the connection has begun a pass for another node.
[[nodiscard]] uint32_t DtbClsBeginRegistration(SVC_HANDLE connection, const SVC_GUID* node)
    SUP_REQUIRES(PrvDatabaseLock());
// 1001, and nothing removed, unless the connection began the pass for that node.
[[nodiscard]] uint32_t DtbClsEndRegistration(SVC_HANDLE connection, const SVC_GUID* node)
    SUP_REQUIRES(PrvDatabaseLock());
// The machine class's call once a first-use pass of the connection has its node's machine: the
// verifier the pass's begin gave is kept with the machine from then on, before anything of the
// catalog asks the node to prove it.
void PrvRegBindFirstUse(SVC_HANDLE connection, const SVC_GUID& machineId)
    SUP_REQUIRES(PrvDatabaseLock());
// The connection's pass ends with it, unfinished: its entries stay as they are.
uint32_t PrvRegForgetConnection(SVC_HANDLE connection) SUP_REQUIRES(PrvDatabaseLock());

// The entry that holds the object id, when one does (null: none is looked for); else a new,
// ready entry holding the id.
[[nodiscard]] uint32_t LclRegAllocateEntry(const SVC_GUID* objectId, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());

// Used by the classes' register handlers: makes the container below the entry's host object
// when its id is invalid (an existing one is taken), then the object below it named `name`,
// its id into the entry. created = 1 for a new object, 0 for one that existed.
[[nodiscard]] uint32_t PrvRegAssignObjectId(DTB_REG_ENTRY* entry, SVC_GUID* containerId,
                                            const char* containerName, uint32_t containerClass,
                                            const char* name, uint32_t* created)
    SUP_REQUIRES(PrvDatabaseLock());

// Lookups: every entry in handle order; 64 when none matches. Instance handle 0 matches any;
// driver names compare without regard to case.
[[nodiscard]] uint32_t PrvRegFindByObjectId(const SVC_GUID* objectId, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvRegFindByNodeAndInstanceId(const SVC_GUID* node, SVC_HANDLE instance,
                                                     SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvRegFindByNodeId(const SVC_GUID* node, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
// The entry of the loader a drive's entry names: a loader of the drive's node whose instance
// handle's low 32 bits are the drive's class data word 8 (0 for a stand-alone drive: 64).
[[nodiscard]] uint32_t PrvRegFindLoaderOfDrive(const DTB_REG_ENTRY* drive, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvRegFindByNodeAndDriverName(const SVC_GUID* node, const char* driver,
                                                     SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvRegFindByAddressAndDriverName(const _tagSYSADR* address,
                                                        const char* driver, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
// The same by the host alone: a client's connection comes from another port than the one its
// node registered.
[[nodiscard]] uint32_t PrvRegFindByHostAndDriverName(const _tagSYSADR* address, const char* driver,
                                                     SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock());
// Pin and unpin an entry; the pointer is written on success only.
[[nodiscard]] uint32_t PrvRegGetPointerEx(void*, uint32_t, SVC_HANDLE handle,
                                          DTB_REG_ENTRY** entry);
uint32_t PrvRegPutPointerEx(void*, uint32_t, DTB_REG_ENTRY** entry);
[[nodiscard]] uint32_t PrvRegGetPointerByObjectIdEx(void*, uint32_t, const SVC_GUID* objectId,
                                                    DTB_REG_ENTRY** entry)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvRegGetPointerByNodeIdEx(void*, uint32_t, const SVC_GUID* node,
                                                  DTB_REG_ENTRY** entry)
    SUP_REQUIRES(PrvDatabaseLock());

// Start-up step "registration manager": nothing to prepare. Its undo removes every entry.
[[nodiscard]] uint32_t PrvRegInitialize(uint64_t unused);
uint32_t PrvRegDeinitialize();

uint32_t PrvRpl_DTB_DRVREG(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);

// ---- Calls out to a node's drivers ----

// Driver control and object configuration between the catalog and a node's driver are served
// by their own part of the engine, which sets them here when it starts. A call that nobody set
// answers 3 and sends nothing.
struct DTB_DRIVER_CALLS {
  uint32_t (*configureObject)(const _tagDTBRQU* request, const SVC_GUID* objectId,
                              uint32_t takeFromDriver);
  uint32_t (*startDriver)(const _tagDTBRQU* request, const SVC_GUID* objectId);
  uint32_t (*stopDriver)(const _tagDTBRQU* request, const SVC_GUID* objectId);
  uint32_t (*reregisterDriver)(const _tagDTBRQU* request, const SVC_GUID* objectId);
  uint32_t (*unloadDriver)(const _tagDTBRQU* request, const SVC_GUID* objectId);
};
void PrvSetDriverCalls(const DTB_DRIVER_CALLS* calls);
const DTB_DRIVER_CALLS& PrvDriverCalls();

// Told after each registration of a node's machine that succeeded: the machine's object, the
// node, and whether its entry is new (a node that came up or back). Set by the machine manager
// when it starts, cleared (null) when it stops; called under the database lock.
typedef void (*DTB_MACHINE_REGISTERED)(const SVC_GUID& machineId, const SVC_GUID& node,
                                       uint32_t isNew);
void PrvSetMachineRegisteredHandler(DTB_MACHINE_REGISTERED handler);
// The machine class's call of that handler.
void PrvNotifyMachineRegistered(const SVC_GUID& machineId, const SVC_GUID& node, uint32_t isNew);

// ---- Driver and machine classes (dbsxdrv.cpp, dbsxmac.cpp) ----
uint32_t PrvGetContextInfo_OBJ_PUR_DRIVER(void* call);
uint32_t PrvGetPages_OBJ_PUR_DRIVER(void* call);
uint32_t PrvGetObject_OBJ_PUR_DRIVER(void* call);
uint32_t PrvDeleteObject_OBJ_PUR_DRIVER(void* call);
uint32_t PrvRegisterObject_OBJ_PUR_DRIVER(void* call) SUP_REQUIRES(PrvDatabaseLock());
// Data-stream drivers: a new shadow-copy agent manager gets its agents' configurations.
uint32_t PrvRegisterObject_OBJ_DRV_DATASTREAM(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_DRIVER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRegisterObject_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeregisterObject_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
// The machine object of a node, through its link in the nodes container.
[[nodiscard]] uint32_t PrvMapNodeIdToObjId(const SVC_GUID* node, SVC_GUID* machineId)
    SUP_REQUIRES(PrvDatabaseLock());
