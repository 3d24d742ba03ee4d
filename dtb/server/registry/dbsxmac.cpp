// The machine class: one object per node, made at the node's first registration and found
// again through the node's link in the nodes container, so a node keeps its machine across
// renames. Each registration refreshes the machine's address and information; the class also
// forwards a device rescan to the node's device controller. A machine's stream set holds only
// objects of that machine, and each member's storage options follow its membership.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxfind_int.h"
#include "dbsxlink_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxreg_int.h"
#include "dbsxroot_int.h"
#include "dbsxset_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/format.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

using namespace dtb_slot;

enum : uint32_t {
  TRACE_MACHINE = 1952,
  TRACE_SCAN = 119,
  CLASS_NODE_LINK = 0x231,
  MACHINE_OBJECT_FLAGS = 6,
  MACHINE_IN_USE = 0x80000000,
  MACHINE_STORAGE_FLAG = 0x1000,
  MSG_DEVICES = 0x1E0096,
  ADDRESS_BYTES = 64,
  ROOT_UPGRADE_BYTES = 16,
  PROPERTY_IMAGE_TIME = 0x20010113,
  INFO_OS_TYPE = 5,
  INFO_NODE = 8,         // to 11
  INFO_IMAGE_TIME = 13,  // read from the image time property; stored: the node's first word
  INFO_BUILD = 14,
  INFO_NODE_B = 15,
  INFO_NODE_FLAGS = 16,
  ICON_OWN_NODE = 0xFEFE07,
  ICON_CHOSEN_DEFAULT = 0xFF001F,
  DCS_SERVICE = 0x34050505,
  DCS_RESCAN_DEVICES = 19,
  // The packet header plus the one 32-bit word that SendRescan writes behind it.
  RESCAN_REQUEST_BYTES = SVC_PACKET_HEADER_BYTES + 4,
  ENUM_STOP = 2,  // the enumeration ends and answers 0
};

constexpr char kRescanPurpose[] = "Dtb: Rescan Devices";
// The words PrvGetObject_CNT_DRV_MACHINE takes back from the stored record. Word 13 is left out on
// purpose: its stored value is a node word, while readers are shown the image time.
constexpr uint32_t kStoredWords[] = {INFO_OS_TYPE,  INFO_NODE,  INFO_NODE + 1, INFO_NODE + 2,
                                     INFO_NODE + 3, INFO_BUILD, INFO_NODE_B,   INFO_NODE_FLAGS};
constexpr char kDeviceController[] = "dcs";

// Gives one icon for the catalog's own node and one for any other node with the same OS type. An
// OS type without a row falls back to the general icons.
struct HostIcon {
  uint32_t osType;
  uint32_t other;
  uint32_t own;
};
constexpr HostIcon kHostIcons[] = {
    {2, 0xF000003, 0xFF00003},  {2, 0xF000003, 0xFF00003},  {3, 0xF000003, 0xFF00003},
    {4, 0xF000003, 0xFF00003},  {8, 0xF000000, 0xFF00000},  {14, 0xF000001, 0xFF00001},
    {10, 0xF000004, 0xFF00004}, {11, 0xF000005, 0xFF00005}, {12, 0xF000005, 0xFF00005},
    {6, 0xF000002, 0xFF00002},  {7, 0xF000002, 0xFF00002},
};

uint32_t Base(DtbClassSlot slot, void* call) {
  return PrvCallBaseClass(CNT_DRV_MACHINE, slot, call);
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// This text is the name of the node's link in the nodes container. LclAssignNodeId creates and
// finds links by it and PrvMapNodeIdToObjId looks them up by it, so a different format would no
// longer match the links already stored.
void NodeText(const SVC_GUID& node, char (&text)[64]) {
  Txtsnprintf(text, sizeof text, "%g", &node);
}

// ---- Finding a machine by name ----

struct MachineSearch {
  // Borrowed from the caller, so it must stay valid until the enumeration is over.
  const char* name;
  _tagDTBOBJECT found;
  bool hit;
};

// Objects of other classes are passed over but their children are still visited, so machines may
// sit at any depth of grouping. The subtree of a machine with another name is skipped. Names
// compare without regard to case.
uint32_t FindMachineCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  auto* search = static_cast<MachineSearch*>(data->value.pointer);
  if (object->classId != CNT_DRV_MACHINE) return SVC_OK;
  if (Utf8icmp(object->name, search->name) != 0) return DTB_STATUS_SKIP_SUBTREE;
  // Copied by value, so the result stays usable after the callback has returned.
  search->found = *object;
  search->hit = true;
  return ENUM_STOP;
}

uint32_t LclFindMachineInDatabase(const char* name, _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock()) {
  MachineSearch search{name, {}, false};
  SVC_VARIANT data{};
  data.value.pointer = &search;
  // The status is the same whether the callback stopped at a match or the tree ran out, which is
  // why the hit flag is needed to tell the two apart.
  const uint32_t status =
      DtbClsEnumObject(Engine(), &DtbWellKnownIds().network,
                       DTB_ENUM_PRIVATE_CURSOR | DTB_ENUM_YIELD_25, FindMachineCallback, &data);
  if (status != SVC_OK) return status;
  if (!search.hit) return SVC_NOT_FOUND;
  *object = search.found;
  return SVC_OK;
}

// ---- Assigning a machine to a node ----

uint32_t AddMachine(DTB_REG_ENTRY* entry, const char* name, const SVC_GUID& parent)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT machine{};
  machine.classId = CNT_DRV_MACHINE;
  machine.flags = MACHINE_OBJECT_FLAGS;
  Utf8ncpy(machine.name, name, sizeof machine.name);
  // The four words of the node id go to information words 8 to 11.
  for (uint32_t word = 0; word < 4; ++word)
    machine.otherInfo[INFO_NODE + word] = entry->node.data[word];
  // A machine that is already there counts as success: it is the one to reuse. The caller links
  // entry->objectId next, so it relies on the add to deliver the id in this case too.
  const uint32_t status =
      DtbClsAddObject(Engine(), &parent, DTB_REG_ADD_FLAG, &machine, &entry->objectId);
  return status == SVC_ALREADY_PRESENT ? uint32_t{SVC_OK} : status;
}

// Tries the node's link first, which survives a rename, and falls back to the name. For example, a
// node that registered as "alpha" and comes back as "beta" still gets the machine its link points
// to, and the name is never looked at.
uint32_t LclAssignNodeId(DTB_REG_ENTRY* entry, const char* name) SUP_REQUIRES(PrvDatabaseLock()) {
  char text[64];
  NodeText(entry->node, text);
  const SVC_GUID nodes = DtbWellKnownIds().nodes;
  SVC_GUID linkId{};
  // Asks for the link object itself; its record holds the machine's id, which would not be
  // available from the machine it points to.
  uint32_t status = DtbClsFindObject(Engine(), &nodes, text, DTB_OPTION_LINK_ITSELF, &linkId);
  if (status == SVC_OK) {
    DTBOBJ_PRI link{};
    status = DtbClsReadPrimary(Engine(), &linkId, &link);
    if (status == SVC_OK) entry->objectId = link.link;
    return status;
  }
  // Any other failure ends the registration, since going on could make a second machine for a node
  // that already has one.
  if (status != SVC_NOT_FOUND) return status;
  _tagDTBOBJECT existing{};
  SVC_GUID parent = DtbWellKnownIds().network;
  status = LclFindMachineInDatabase(name, &existing);
  if (status == SVC_OK) {
    // The name belongs to a machine in use, and this node has no link to it, so the node is turned
    // away instead of taking that machine over.
    if ((existing.flags & MACHINE_IN_USE) != 0) return SVC_ALREADY_PRESENT;
    // Adding beside the existing machine lets the add find it and reuse it, wherever in the
    // network tree it has been moved.
    parent = existing.parentObjectId;
  } else if (status != SVC_NOT_FOUND) {
    return status;
  }
  status = AddMachine(entry, name, parent);
  if (status != SVC_OK) return status;
  // The link comes last because it needs the machine's id. If it fails, the machine remains, and
  // the next registration finds no link and goes through the name again.
  return DtbClsAddLink(Engine(), &entry->objectId, &nodes, CLASS_NODE_LINK, text, 0, &linkId);
}

// ---- Registration ----

uint32_t WriteNodeAddress(const DTB_REG_ENTRY& entry) SUP_REQUIRES(PrvDatabaseLock()) {
  // Layout: node id at 0 to 15, address from 16, family at 48, port at 52, and zeros from 56 to
  // 63. The address must not exceed 32 bytes, or it would reach the family word.
  uint8_t bytes[ADDRESS_BYTES] = {};
  DtbPutObjectId(bytes, entry.node);
  std::memcpy(bytes + 16, entry.address.address, sizeof entry.address.address);
  bytes::PutU32(bytes + 48, entry.address.family);
  bytes::PutU32(bytes + 52, entry.address.port);
  return DtbClsPutProperty(Engine(), &entry.objectId, DTB_PROPERTY_NODE_ADDRESS, sizeof bytes, 0,
                           bytes);
}

// Folds the login's two check words into one by exclusive or: 0x0F and 0x3C give 0x33. The entry
// keeps its old value when the connection has no login to read.
void TakeConnectionCheck(SVC_HANDLE connection, DTB_REG_ENTRY* entry) {
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(connection, &login) == SVC_OK)
    entry->connectionCheck = login.ticketCheck[0] ^ login.ticketCheck[1];
}

// Also false when the own node id cannot be read; the machine then gets the icon of another node.
bool IsOwnNode(const SVC_GUID& node) {
  SVC_GUID own{};
  return SvcGetNodeGuid(&own) == SVC_OK && DtbSameObjectId(own, node);
}

// 1 while the node's device controller is in the states its two state words name, else 0.
uint32_t LclGetNodeFlags(const DTB_REG_ENTRY& machine) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE handle = 0;
  // A node whose device controller is not registered counts as 0, not as an error, so the
  // machine's registration goes on.
  if (PrvRegFindByNodeAndDriverName(&machine.node, kDeviceController, &handle) != SVC_OK) return 0;
  DTB_REG_ENTRY* controller = nullptr;
  if (PrvRegGetPointerEx(nullptr, 0, handle, &controller) != SVC_OK) return 0;
  // States 1 and 41 give 1; states 1 and 42 give 0, as does any first state other than 1.
  const uint32_t flags = controller->deviceStates[0] == 1 && (controller->deviceStates[1] == 40 ||
                                                              controller->deviceStates[1] == 41)
                             ? 1
                             : 0;
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &controller));
  return flags;
}

// Reads the whole primary record, changes the words that come from the registration and writes it
// back, so the fields not named here are preserved.
uint32_t LclUpdateMachineInfoOnDatabase(const DTB_REG_ENTRY& entry)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(Engine(), &entry.objectId, &primary);
  if (status != SVC_OK) return status;
  const uint32_t osType = entry.words[DTB_REG_WORD_OS_TYPE];
  primary.otherInfo[INFO_OS_TYPE] = osType;
  primary.otherInfo[INFO_IMAGE_TIME] = entry.words[DTB_REG_WORD_NODE_A];
  primary.otherInfo[INFO_NODE_B] = entry.words[DTB_REG_WORD_NODE_B];
  primary.otherInfo[INFO_BUILD] = entry.words[DTB_REG_WORD_BUILD];
  primary.otherInfo[INFO_NODE_FLAGS] = LclGetNodeFlags(entry);
  // Replaces just the two default icons; any other one is kept. With OS type 8, for example, the
  // own node gets 0xFF00000 and another node 0xF000000.
  if (primary.iconId == CNT_DRV_MACHINE || primary.iconId == ICON_CHOSEN_DEFAULT) {
    const bool own = IsOwnNode(entry.node);
    primary.iconId = own ? uint32_t{ICON_OWN_NODE} : uint32_t{CNT_DRV_MACHINE};
    for (const HostIcon& row : kHostIcons)
      if (row.osType == osType) primary.iconId = own ? row.own : row.other;
  }
  return DtbClsWritePrimary(Engine(), &entry.objectId, &primary);
}

// The order matters: the machine's id must be in the entry before its address is stored, and
// before the base handler runs, because the driver class makes an object of its own when the entry
// has no valid id.
uint32_t RegisterMachine(DTB_REGISTER_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_REG_ENTRY* entry = call->entry;
  // Checked before anything is written, so a refused node leaves no machine or link behind.
  if (entry->address.family != 1 && entry->address.family != 2) {
    Msg(TRACE_MACHINE, "Mac: Invalid address detected on host %s, registration denied", call->name);
    return DTB_STATUS_BAD_NODE_ADDRESS;
  }
  uint32_t status = LclAssignNodeId(entry, call->name);
  if (status == SVC_OK) status = WriteNodeAddress(*entry);
  if (status == SVC_OK) status = Base(REGISTER_OBJECT, call);
  if (status != SVC_OK) return status;
  TakeConnectionCheck(call->connection, entry);
  uint8_t upgrade[ROOT_UPGRADE_BYTES] = {};
  status = DtbClsGetProperty(Engine(), &DtbWellKnownIds().root, DTB_ROOT_UPGRADE, sizeof upgrade, 0,
                             upgrade);
  if (status != SVC_OK) return status;
  SVC_GUID devices{};
  // Runs at every registration that gets this far, so the container is often there already; the
  // status is ignored and the registration does not depend on it.
  SUP_IGNORE_STATUS(DtbClsAddSimpleObject(Engine(), &entry->objectId, DTB_REG_ADD_FLAG, CNT_DEVICES,
                                          0, SvcGetMessagePtr(MSG_DEVICES), &devices));
  // The last word of the 16-byte property, when not zero, demands that the node has the same build
  // as the catalog. The acceptance is withdrawn here because the base handler has already run; the
  // machine, its link and its address stay.
  if (bytes::GetU32(upgrade + 12) != 0 &&
      entry->words[DTB_REG_WORD_BUILD] != SvcGetBuildVersion(nullptr)) {
    entry->flags &= ~uint32_t{DTB_REG_ACCEPTED};
    return DTB_STATUS_OTHER_BUILD;
  }
  if (call->isNew != 0) Msg(TRACE_SCAN, "Mac: Queuing scanning of host(s) to occur in 5 seconds");
  return LclUpdateMachineInfoOnDatabase(*entry);
}

// ---- Device rescan ----

uint32_t SendRescan(SVC_HANDLE connection) {
  // Needs an allocated connection, which the caller gives back. The command is released whether or
  // not the submit succeeds, but not when its allocation failed, as there is nothing to release
  // then.
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, DCS_SERVICE, DCS_RESCAN_DEVICES,
                                       RESCAN_REQUEST_BYTES, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + SVC_PACKET_HEADER_BYTES, 1);
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// The request goes out with the database lock given up, so the node can register what it
// finds while the catalog waits for the answer.
uint32_t LclRescanDcsNode(const DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  // The handle itself is not used further: the lookup serves to refuse a machine that is not
  // registered before a connection is set up.
  SVC_HANDLE entry = 0;
  uint32_t status = PrvRegFindByObjectId(call->objectId, &entry);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status =
      DtbClsAllocateObjectConnection(call->request, call->objectId, kRescanPurpose, &connection);
  if (status != SVC_OK) return status;
  // From here to Relock the catalog may change, so nothing read from it earlier may be relied on
  // afterwards. The connection is therefore obtained before this point and also released before
  // the lock is taken back.
  PrvDatabaseUnlocked unlocked;
  status = SendRescan(connection);
  SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(connection));
  // Relocked explicitly, not by leaving the scope, so that a failure can be reported. If the send
  // failed too, its status takes precedence.
  const uint32_t relocked = unlocked.Relock();
  return status != SVC_OK ? status : relocked;
}

}  // namespace

// A failed registration returns before the connection is bound and before anyone is notified, so
// those who are told of a machine can count on a complete entry.
uint32_t PrvRegisterObject_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_REGISTER_CALL*>(raw);
  const uint32_t status = RegisterMachine(call);
  if (status != SVC_OK) return status;
  // Bound before the catalog's first call to the node (its configuration, a rescan).
  PrvRegBindFirstUse(call->connection, call->entry->objectId);
  PrvNotifyMachineRegistered(call->entry->objectId, call->entry->node, call->isNew);
  return SVC_OK;
}

uint32_t PrvDeregisterObject_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_REG_PASS_CALL*>(raw);
  // Done before the base handler, while the entry still names the machine. A failure here must not
  // keep the node from being deregistered.
  SUP_IGNORE_STATUS(DtbClsAutoCancelAlertsForHost(&call->entry->objectId));
  return Base(DEREGISTER_OBJECT, raw);
}

uint32_t PrvGetObject_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_GET_CALL*>(raw);
  uint32_t status = Base(GET_OBJECT, raw);
  if (status != SVC_OK) return status;
  uint8_t bytes[4] = {};
  // Unlike the missing registration in the driver class, a failure to read this property fails the
  // whole call.
  status =
      DtbClsGetProperty(call->request, call->targetId, PROPERTY_IMAGE_TIME, sizeof bytes, 0, bytes);
  if (status != SVC_OK) return status;
  // The driver class shows the registration's words; the machine's own stored information
  // (its node, OS type and build) stays visible over them.
  if (call->target != nullptr) {
    for (uint32_t word : kStoredWords)
      call->output->otherInfo[word] = call->target->otherInfo[word];
  }
  // Must follow the base handler, which may have filled this word from the registration.
  call->output->otherInfo[INFO_IMAGE_TIME] = bytes::GetU32(bytes);
  call->output->flags |= MACHINE_STORAGE_FLAG;
  return SVC_OK;
}

uint32_t PrvGetPages_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_PAGES_CALL*>(raw);
  uint32_t status = Base(GET_PAGES, raw);
  if (status != SVC_OK) return status;
  SVC_HANDLE entry = 0;
  // Asks just whether an entry exists; the handle is not used, so nothing is pinned or has to be
  // returned.
  const bool registered = PrvRegFindByObjectId(call->objectId, &entry) == SVC_OK;
  for (uint32_t page : {0x20010402u, 0x22010401u})
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, page));
  // Sits between the other two groups so that the pages keep their order: an unregistered machine
  // gets four pages here, a registered one six.
  if (registered) {
    for (uint32_t page : {0x40010904u, 0x4001010Du})
      SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, page));
  }
  for (uint32_t page : {0x10010102u, 0x20010400u})
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, page));
  return SVC_OK;
}

uint32_t PrvControlObject_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(raw);
  if (call->code != DTB_CONTROL_RESCAN_DEVICES) return Base(CONTROL_OBJECT, raw);
  // Rescans are checked here because this path never reaches the base handler.
  if ((call->rights & DTB_RIGHT_MODIFY) == 0) return DTB_STATUS_NO_RIGHTS;
  return LclRescanDcsNode(call);
}

// One machine of a name in the network tree: a new one goes beside the machine of its name,
// where the add then finds it present. The caller must be able to create there too.
uint32_t PrvAddObject_CNT_DRV_MACHINE(void* raw) {
  // Suppose "alpha" exists below group A and is now added below group B: the call is redirected to
  // A. With no such machine, or with one already below the given parent, it goes to the base
  // handler unchanged.
  auto* call = static_cast<DTB_ADD_CALL*>(raw);
  const char* name = call->name != nullptr ? call->name : call->object->name;
  _tagDTBOBJECT existing{};
  if (LclFindMachineInDatabase(name, &existing) != SVC_OK ||
      DtbSameObjectId(existing.parentObjectId, *call->parentId))
    return Base(ADD_OBJECT, raw);
  const SVC_GUID parent = existing.parentObjectId;
  // Works on a copy, so the caller's parent pointer and rights stay as they were. The object is
  // shared, though, and its parent id is changed for the caller as well.
  DTB_ADD_CALL moved = *call;
  // The rights in the call were determined for the parent the caller named, so they are determined
  // anew for the actual one. An unchecked call skips this and keeps its rights.
  if ((call->options & DTB_OPTION_UNCHECKED) == 0) {
    DTBOBJ_PRI record{};
    const uint32_t status = DtbClsReadPrimaryCheckRights(call->request, &parent, DTB_RIGHT_CREATE,
                                                         &record, &moved.rights);
    if (status != SVC_OK) return status;
  }
  // Points at a local variable, which is enough because the base handler is called before this
  // function returns.
  moved.parentId = &parent;
  call->object->parentObjectId = parent;
  return Base(ADD_OBJECT, &moved);
}

// A member added to the stream set is streamed, one dropped is not; the storage options are
// written as a record, so the member does not change the set again.
void LclObjectStreamCallback(const _tagDTBRQU* request, uint32_t added, const SVC_GUID* memberId,
                             void*) SUP_REQUIRES(PrvDatabaseLock()) {
  // Read in full and written back in full, so the options behind the first word survive. A member
  // whose options cannot be read is left alone.
  uint8_t options[DTB_STORAGE_OPTIONS_BYTES] = {};
  if (DtbClsGetProperty(request, memberId, DTB_PROPERTY_STORAGE_OPTIONS, sizeof options,
                        DTB_PUT_AS_RECORD, options) != SVC_OK)
    return;
  bytes::PutU32(options, added != 0 ? 1 : 0);
  SUP_IGNORE_STATUS(DtbClsPutProperty(request, memberId, DTB_PROPERTY_STORAGE_OPTIONS,
                                      sizeof options, DTB_PUT_AS_RECORD, options));
}

// Handles a change of the stream set as a whole and passes everything else to the base handler,
// including a set written as a record, which therefore changes no member's storage options.
uint32_t PrvPutProperty_CNT_DRV_MACHINE(void* raw) {
  auto* call = static_cast<DTB_PUT_CALL*>(raw);
  if (call->propertyId != DTB_PROPERTY_STREAM_SET || (call->options & DTB_PUT_AS_RECORD) != 0)
    return Base(PUT_PROPERTY, raw);
  if (call->data == nullptr || call->length < DTB_SET_BYTES) return SVC_BAD_ARGUMENT;
  _tagDTBPRP_SET set{};
  uint32_t status = PrvGetSetRecord(static_cast<const uint8_t*>(call->data), &set);
  if (status != SVC_OK) return status;
  // Objects of another machine are no members; one whose host cannot be told stays.
  for (SVC_GUID& member : set.members) {
    // Empty slots are skipped, so no host is looked up for them.
    if (DtbSameObjectId(member, SVC_GUID{})) continue;
    SVC_GUID host{};
    // Clearing the slot drops the member: the loop works on references, so the change is in the
    // set that is stored below. The caller gets no error for it.
    if (DtbClsGetHostObjectId(call->request, &member, &host) == SVC_OK &&
        !DtbSameObjectId(host, *call->objectId))
      member = SVC_GUID{};
  }
  // The callback is handed over here so that members that join or leave have their storage options
  // switched along with the set.
  return PrvUpdateBoundSetEx(call->request, LclObjectStreamCallback, nullptr, call->objectId,
                             call->propertyId, &set);
}

// The lookup half of LclAssignNodeId: it finds a machine through the link alone, never by name,
// and creates nothing. A node that has not registered yet gives SVC_NOT_FOUND, and *machineId is
// written on success alone.
uint32_t PrvMapNodeIdToObjId(const SVC_GUID* node, SVC_GUID* machineId) {
  if (node == nullptr || machineId == nullptr) return SVC_BAD_ARGUMENT;
  char text[64];
  NodeText(*node, text);
  SVC_GUID linkId{};
  uint32_t status =
      DtbClsFindObject(Engine(), &DtbWellKnownIds().nodes, text, DTB_OPTION_LINK_ITSELF, &linkId);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI link{};
  status = DtbClsReadPrimary(Engine(), &linkId, &link);
  if (status == SVC_OK) *machineId = link.link;
  return status;
}
