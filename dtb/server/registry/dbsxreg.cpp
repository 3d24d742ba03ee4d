// Registration entries of the nodes' driver instances: registering one instance, the two ends
// of a node's pass, removal, the lookups, and request DRVREG.
//
// Everything here runs under the database lock. Entries are kernel handles, pinned for every
// access; a removal waits for other pins with the lock given up. The open passes and the
// challenges not yet answered (one of each per connection) live in lists of the module,
// changed under the database lock.
//
// A node is bound to its key at its first pass: the verifier it sends then is kept with its
// machine object (property DTB_PROPERTY_NODE_KEY) and every later begin must prove the key over a
// nonce of a challenge on the same connection. A pass's register and end are served only on the
// connection of its begin, so no address changes without the proof. The catalog's own node, on a
// connection in the process, is bound the same way but served without a proof.
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxreg_int.h"
#include "dbsxupcall_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/nodekey.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/stranger.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr char kTag[] = "Dtb: Reg List";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  TRACE_REG = 2,
  MSG_DEVICES = 0x1E0096,
  MSG_DISKS = 0x1E0099,
  MSG_DRIVERS = 0x1E0094,
  CNT_DISKS = 0x406,
  CNT_DRIVERS = 0x408,
  // Request offsets from the packet's start.
  AT_OPERATION = 20,
  AT_NODE = 24,
  AT_HOST = 40,
  AT_INSTANCE = 56,
  AT_OWNER = 64,
  AT_CLASS = 72,
  AT_FLAGS = 76,
  AT_GUID = 80,
  AT_STATUS = 96,
  // The words run from 100 up to the commands at 196, which is room for 24 words of 4 bytes; the
  // commands up to 324 have room for 32.
  AT_WORDS = 100,
  AT_COMMANDS = 196,
  // The sender's address fills the 48 bytes from 324 to 372. Only its port, at 360, is read; the
  // rest comes from the socket.
  AT_ADDRESS_PORT = 324 + 36,
  AT_DRIVER = 372,
  AT_DESCRIPTION = 436,
  AT_NAME = 500,
  // The reply is written over the request in the same buffer, so its offsets overlap those of the
  // request: the reply's id begins where the operation was.
  AT_REPLY_ID = 20,
  AT_REPLY_FLAGS = 36,
  AT_REPLY_STATUS = 40,
  AT_PROOF_KIND = 40,
  AT_PROOF = 44,
  AT_REPLY_SALT = 44,
  // 24 + 16 = 40 bytes, the operation and the node id that every operation needs. The kind of
  // proof of a begin follows directly at 40.
  PASS_REQUEST_BYTES = AT_NODE + 16,
  PROOF_REQUEST_BYTES = AT_PROOF + SVC_NODE_PROOF_BYTES,
  CHALLENGE_REPLY_BYTES = AT_REPLY_SALT + SVC_NODE_SALT_BYTES,
  KEY_AT_NODE = DTB_NODE_KEY_AT_NODE,
  KEY_AT_SALT = DTB_NODE_KEY_AT_SALT,
  KEY_AT_VERIFIER = DTB_NODE_KEY_AT_VERIFIER,
  KEY_RECORD_BYTES = DTB_NODE_KEY_RECORD_BYTES,
};

// One open pass, at most one per connection. It is made by DtbClsBeginRegistration and goes with
// PrvRegForgetConnection; the record is filled only by a first use and released as soon as BindKey
// has stored it.
struct Pass {
  SVC_HANDLE connection;
  SVC_GUID node;
  bool binding;      // a first use: the record goes to the machine object once there is one
  PrvSecret record;  // what a first use binds (the key record of the machine)
};

// A challenge given on a connection, answered by the next begin there.
struct Challenge {
  SVC_HANDLE connection;
  // The node the challenge was asked for; a begin that names another node cannot use it.
  SVC_GUID node;
  uint8_t nonce[SVC_NODE_NONCE_BYTES];
  uint8_t salt[SVC_NODE_SALT_BYTES];
};

// What a challenge's reply carries.
struct ChallengeReply {
  uint8_t nonce[SVC_NODE_NONCE_BYTES];
  uint32_t state;  // DTB_DRVREG_KEY_BOUND: a proof is wanted
  uint8_t salt[SVC_NODE_SALT_BYTES];
};

// The open passes and challenges; made at the start-up step, gone at its undo.
constinit std::vector<Pass>* g_passes = nullptr;
// Null outside the time between PrvRegInitialize and PrvRegDeinitialize, which is why the lookups
// test for it.
constinit std::vector<Challenge>* g_challenges = nullptr;
constinit DTB_DRIVER_CALLS g_driverCalls{};
constinit DTB_MACHINE_REGISTERED g_machineRegistered = nullptr;

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

bool SameNode(const SVC_GUID& a, const SVC_GUID& b) {
  return DtbSameObjectId(a, b);
}

// The pointer leads into the vector, so it holds only until a pass is added or erased, and only
// under the database lock.
Pass* FindPass(SVC_HANDLE connection) {
  if (g_passes == nullptr) return nullptr;
  for (Pass& pass : *g_passes)
    if (pass.connection == connection) return &pass;
  return nullptr;
}

// The gate for registering and for ending a pass: the connection must have begun a pass, and for
// this very node.
bool OwnsPass(SVC_HANDLE connection, const SVC_GUID& node) {
  const Pass* pass = FindPass(connection);
  return pass != nullptr && SameNode(pass->node, node);
}

_tagDTBCLS* ClassOf(uint32_t classId) {
  return EntGetClassEx(classId);
}

// Keeps two failures apart: DTB_STATUS_NO_CLASS when the class is unknown, and SVC_NOT_HANDLED
// when the class exists but leaves the slot empty.
uint32_t CallSlot(uint32_t classId, DtbClassSlot slot, void* call) {
  _tagDTBCLS* descriptor = ClassOf(classId);
  if (descriptor == nullptr) return DTB_STATUS_NO_CLASS;
  DTB_CLASS_OPERATION handler = descriptor->*PrvClassSlot(slot);
  return handler != nullptr ? handler(call) : SVC_NOT_HANDLED;
}

struct ContainerChoice {
  uint32_t classId;
  uint32_t messageId;
};

// Picks the container under the host that an instance's object goes into, with the message that
// names it. Class 0x503 gives container 0x406 and class 0x250 the devices container; a class not
// listed falls to the drivers container 0x408.
ContainerChoice ChooseContainer(uint32_t classId) {
  switch (classId) {
    case 0x250:
    case 0x251:
    case 0x252:
    case 0x256:
    case 0x260:
    case 0x261:
      return {CNT_DEVICES, MSG_DEVICES};
    case 0x503:
      return {CNT_DISKS, MSG_DISKS};
    default:
      return {CNT_DRIVERS, MSG_DRIVERS};
  }
}

const char* Text(uint32_t messageId) {
  const char* text = SvcGetMessagePtr(messageId);
  return text != nullptr ? text : "";
}

// Walks all registration handles and returns the first whose entry matches. Each entry is pinned
// just for the comparison, so the handle comes back unpinned: the caller has to pin it itself and
// allow for a failure. Entries that cannot be pinned are passed over.
template <typename Match>
uint32_t FindEntry(Match match, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  for (SVC_HANDLE next = 0; SvcGetNextHandle(HANDLE_TYPE_REGISTERED_OBJECT, &next) == SVC_OK;) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, next, &entry) != SVC_OK) continue;
    const bool found = match(*entry);
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    if (found) {
      *handle = next;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// The handles of the node's entries, in handle order.
std::vector<SVC_HANDLE> EntriesOfNode(const SVC_GUID& node) {
  // Returns a list rather than walking in place, so that callers can remove entries or call class
  // handlers while they go through it.
  std::vector<SVC_HANDLE> handles;
  for (SVC_HANDLE next = 0; SvcGetNextHandle(HANDLE_TYPE_REGISTERED_OBJECT, &next) == SVC_OK;) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, next, &entry) != SVC_OK) continue;
    if (SameNode(entry->node, node)) handles.push_back(next);
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  }
  return handles;
}

}  // namespace

uint32_t LclRegAllocateEntry(const SVC_GUID* objectId, SVC_HANDLE* handle) {
  // With an object id an entry that already carries it is reused; with null a new one is made each
  // time.
  if (objectId != nullptr && PrvRegFindByObjectId(objectId, handle) == SVC_OK) return SVC_OK;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_REGISTERED_OBJECT, sizeof(DTB_REG_ENTRY), kTag,
                                      handle, &object);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<DTB_REG_ENTRY*>(object);
  // PrvRegPutPointerEx has only the entry pointer and reads the handle to release from here, so it
  // must be set before anyone can pin the entry.
  entry->self = *handle;
  if (objectId != nullptr) entry->objectId = *objectId;
  status = SvcSetHandleReady(HANDLE_TYPE_REGISTERED_OBJECT, *handle);
  // The handle is released but the caller's variable keeps its old value; only the status tells
  // that it must not be used.
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_REGISTERED_OBJECT, *handle));
  return status;
}

namespace {

// The address a node is known by is the one its connection's socket reports, never the one it
// writes: for a local connection this node's own. The socket cannot tell the port the node
// listens on, so that comes from the request.
_tagSYSADR SocketAddress(SVC_HANDLE connection, uint32_t listeningPort) {
  _tagSYSADR address{};
  uint32_t flags = 0;
  const bool local =
      SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
  // For a local connection the port argument is ignored, since the instance's own address is taken
  // whole. When an address cannot be read, an all-zero one is returned instead of what the request
  // claimed.
  if (local) {
    if (SvcGetInstanceAddress(&address) != SVC_OK) address = _tagSYSADR{};
    return address;
  }
  if (SvcGetConnectionAddress(connection, &address) != SVC_OK) return _tagSYSADR{};
  address.port = listeningPort;
  // PrvRegFindByAddressAndDriverName compares whole structures byte by byte, so stray bytes here
  // would make equal addresses differ.
  std::memset(address.reserved, 0, sizeof address.reserved);
  return address;
}

// Overwrites the entry with what the node sent, including its flags. That also replaces the mark
// DTB_REG_PENDING that the begin of the pass had set, which is how an instance registered again
// escapes removal at the end.
void CopyRecord(SVC_HANDLE connection, const DTB_REG_RECORD& record, DTB_REG_ENTRY* entry) {
  entry->connection = connection;
  entry->node = record.node;
  entry->hostObjectId = record.hostObjectId;
  entry->instance = record.instance;
  entry->owner = record.owner;
  entry->objectId = record.objectId;
  entry->classId = record.classId;
  // The kernel publishes a service's id as registration word 8, which loaders and drives use
  // for their geometry; only a service module's entry takes it as its id.
  entry->serviceId =
      record.classId == DTB_REG_CLASS_SERVICE ? record.words[DTB_REG_WORD_SERVICE_ID] : 0;
  entry->instanceGuid = record.instanceGuid;
  entry->status = record.status;
  entry->flags = record.flags;
  std::memcpy(entry->words, record.words, sizeof entry->words);
  std::memcpy(entry->commands, record.commands, sizeof entry->commands);
  std::memcpy(entry->driverName, record.driverName, sizeof entry->driverName);
  std::memcpy(entry->description, record.description, sizeof entry->description);
  entry->address = record.address;
}

// Step 1 of registering: the entry to use, and whether it is new.
uint32_t EntryFor(SVC_HANDLE connection, const DTB_REG_RECORD& record, SVC_HANDLE* handle,
                  uint32_t* isNew) SUP_REQUIRES(PrvDatabaseLock()) {
  *isNew = 1;
  // An instance is recognised by its node and instance number. If the class is still the same the
  // entry is reused and keeps its handle; if the number now belongs to another class, the old
  // entry is removed and a new one made.
  SVC_HANDLE found = 0;
  if (PrvRegFindByNodeAndInstanceId(&record.node, record.instance, &found) == SVC_OK) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, found, &entry) == SVC_OK) {
      const bool sameClass = entry->classId == record.classId;
      // The pin is given back before the removal below, which waits for pins; holding our own
      // would keep it waiting.
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
      if (sameClass) {
        *handle = found;
        *isNew = 0;
        return SVC_OK;
      }
      SUP_IGNORE_STATUS(DtbClsDeregisterObject(connection, &found));
    }
  }
  // No object id is passed because none is known yet: the class handler assigns it during the
  // registration.
  return LclRegAllocateEntry(nullptr, handle);
}

uint32_t RegisterInto(SVC_HANDLE connection, DTB_REG_ENTRY* entry, uint32_t isNew,
                      DTB_REG_RECORD* record, const char* name) {
  // The object id and the server's flag bits are wiped from what the node sent, so neither can be
  // dictated by the request; the class handler works them out on the entry.
  record->objectId = SVC_GUID{};
  Msg(TRACE_REG, "DtbReg: Clearing registration flags on driver %s:%s", name, record->driverName);
  record->flags &= ~uint32_t{DTB_REG_SERVER_BITS};
  if (ClassOf(record->classId) == nullptr) {
    // Even with an unknown class the entry is filled in, so it can still be found by node and
    // instance, and the record carries the failure back.
    CopyRecord(connection, *record, entry);
    return DTB_STATUS_NO_CLASS;
  }
  const ContainerChoice container = ChooseContainer(record->classId);
  CopyRecord(connection, *record, entry);
  DTB_REGISTER_CALL call{};
  call.request = Engine();
  call.connection = connection;
  call.isNew = isNew;
  call.entry = entry;
  call.containerName = Text(container.messageId);
  call.containerClass = container.classId;
  call.name = name;
  uint32_t status = CallSlot(entry->classId, dtb_slot::REGISTER_OBJECT, &call);
  // Configuring happens in two cases: a new entry whose page word is set, or any entry whose node
  // asked for it with DTB_REG_CONFIGURE. A known instance that registers again without the flag is
  // left as configured.
  const bool configure =
      (isNew != 0 && entry->words[DTB_REG_WORD_PAGE] != 0) || (record->flags & DTB_REG_CONFIGURE);
  if (status == SVC_OK && configure) {
    status = g_driverCalls.configureObject != nullptr
                 ? g_driverCalls.configureObject(Engine(), &entry->objectId,
                                                 (record->flags & DTB_REG_CONFIGURE) != 0)
                 : uint32_t{SVC_NOT_HANDLED};
    // No configure call set, or one that does not handle the object, is no failure of the
    // registration.
    if (status == SVC_NOT_HANDLED) status = SVC_OK;
  }
  return status;
}

uint32_t RemoveEntry(SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  // DtbClsDeregisterObject sets the handle it is given to 0, so it gets a copy.
  SVC_HANDLE doomed = handle;
  return DtbClsDeregisterObject(0, &doomed);
}

// Operation 3 of the request, decoded; 36 for a name that does not end inside the packet.
uint32_t DecodeRecord(const uint8_t* packet, uint32_t length, DTB_REG_RECORD* record,
                      const char** name) {
  // The name is the last field, so a packet longer than 500 bytes contains all the fixed fields
  // before it as well. With 501 bytes and a zero in the last one, the name is empty and accepted.
  // The name returned points into the packet and is valid only as long as that buffer.
  if (length <= AT_NAME) return SVC_BAD_ARGUMENT;
  const void* end = std::memchr(packet + AT_NAME, 0, length - AT_NAME);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  record->node = DtbGetObjectId(packet + AT_NODE);
  record->hostObjectId = DtbGetObjectId(packet + AT_HOST);
  record->instance = bytes::GetU64(packet + AT_INSTANCE);
  record->owner = bytes::GetU64(packet + AT_OWNER);
  record->classId = bytes::GetU32(packet + AT_CLASS);
  record->flags = bytes::GetU32(packet + AT_FLAGS);
  record->instanceGuid = DtbGetObjectId(packet + AT_GUID);
  record->status = bytes::GetU32(packet + AT_STATUS);
  for (uint32_t word = 0; word < DTB_REG_WORDS; ++word)
    record->words[word] = bytes::GetU32(packet + AT_WORDS + 4 * word);
  for (uint32_t word = 0; word < DTB_REG_COMMANDS; ++word)
    record->commands[word] = bytes::GetU32(packet + AT_COMMANDS + 4 * word);
  Utf8ncpy(record->driverName, reinterpret_cast<const char*>(packet + AT_DRIVER),
           sizeof record->driverName);
  Utf8ncpy(record->description, reinterpret_cast<const char*>(packet + AT_DESCRIPTION),
           sizeof record->description);
  *name = reinterpret_cast<const char*>(packet + AT_NAME);
  return SVC_OK;
}

// ---- The node's key ----

bool IsLocal(SVC_HANDLE connection) {
  uint32_t flags = 0;
  // If the flags cannot be read the connection counts as remote, so a proof is then wanted.
  return SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
}

// The key record kept with the node's machine; *bound false (and 0) when the node has no
// machine, or its machine no record: a first use.
uint32_t ReadKeyRecord(const SVC_GUID& node, PrvSecret* record, bool* bound)
    SUP_REQUIRES(PrvDatabaseLock()) {
  *bound = false;
  uint32_t status = record->Allocate(KEY_RECORD_BYTES);
  if (status != SVC_OK) return status;
  SVC_GUID machine{};
  status = PrvMapNodeIdToObjId(&node, &machine);
  // Just these two answers mean that the node has no machine yet. Any other failure is passed on,
  // so that a catalog that cannot be read is not mistaken for a first use.
  if (status == SVC_NOT_FOUND || status == DTB_STATUS_INVALID_OBJECT_ID) return SVC_OK;
  if (status != SVC_OK) return status;
  status = DtbClsGetProperty(Engine(), &machine, DTB_PROPERTY_NODE_KEY, KEY_RECORD_BYTES, 0,
                             record->data());
  if (status == SVC_NOT_FOUND || status == DTB_STATUS_INVALID_OBJECT_ID) return SVC_OK;
  if (status != SVC_OK) return status;
  *bound = SameNode(DtbGetObjectId(record->data() + KEY_AT_NODE), node);
  // The record repeats the node's id. If that differs from the node asked for, the answer is
  // SVC_DAMAGED and not a first use, so a bad record does not open the way to binding another key.
  return *bound ? uint32_t{SVC_OK} : uint32_t{SVC_DAMAGED};
}

uint32_t Random(uint8_t* bytes, uint32_t count) {
  // RAND_bytes returns 1 only on success; with any other result the bytes must not be used, and
  // the challenge is not given.
  return RAND_bytes(bytes, static_cast<int>(count)) == 1 ? uint32_t{SVC_OK}
                                                         : uint32_t{SVC_NOT_READY};
}

Challenge* FindChallenge(SVC_HANDLE connection) {
  if (g_challenges == nullptr) return nullptr;
  for (Challenge& challenge : *g_challenges)
    if (challenge.connection == connection) return &challenge;
  return nullptr;
}

void ForgetChallenge(SVC_HANDLE connection) {
  if (g_challenges == nullptr) return;
  for (auto at = g_challenges->begin(); at != g_challenges->end(); ++at) {
    if (at->connection != connection) continue;
    // Erasing invalidates the iterator, so the walk ends here. One erase is enough, since
    // GiveChallenge removes the old challenge before it adds another.
    g_challenges->erase(at);
    return;
  }
}

// Operation 4: a fresh nonce for the connection's next begin, and the salt of the node's
// verifier (a fresh one for a first use).
uint32_t GiveChallenge(SVC_HANDLE connection, const SVC_GUID& node, ChallengeReply* reply)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (g_challenges == nullptr) return SVC_BAD_ARGUMENT;
  PrvSecret record;
  bool bound = false;
  uint32_t status = ReadKeyRecord(node, &record, &bound);
  if (status != SVC_OK) return status;
  Challenge challenge{connection, node, {}, {}};
  status = Random(challenge.nonce, sizeof challenge.nonce);
  // A bound node gets the salt stored with its verifier, because the proof is checked against that
  // verifier. A fresh salt is drawn only when there is no record yet.
  if (status == SVC_OK && bound)
    std::memcpy(challenge.salt, record.data() + KEY_AT_SALT, sizeof challenge.salt);
  else if (status == SVC_OK)
    status = Random(challenge.salt, sizeof challenge.salt);
  if (status != SVC_OK) return status;
  // Replaces an earlier challenge of the connection, but only now that the new one is complete; if
  // the random bytes had failed, the earlier one would still stand.
  ForgetChallenge(connection);
  g_challenges->push_back(challenge);
  std::memcpy(reply->nonce, challenge.nonce, sizeof reply->nonce);
  std::memcpy(reply->salt, challenge.salt, sizeof reply->salt);
  reply->state = bound ? uint32_t{DTB_DRVREG_KEY_BOUND} : 0;
  return SVC_OK;
}

// Stores the record of a first use with the machine; traced, with the node's address, as the
// trust it is.
void BindKey(SVC_HANDLE connection, Pass* pass, const SVC_GUID& machine)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = DtbClsPutProperty(Engine(), &machine, DTB_PROPERTY_NODE_KEY,
                                            KEY_RECORD_BYTES, 0, pass->record.data());
  // Needed only for the trace lines, so the port is given as 0.
  const _tagSYSADR address = SocketAddress(connection, 0);
  _tagDTBOBJECT object{};
  if (DtbClsGetObject(Engine(), &machine, 0, &object) != SVC_OK) object.name[0] = 0;
  if (status != SVC_OK) {
    // The pass keeps its record and its binding mark when the write fails, so a later
    // PrvRegBindFirstUse on the same connection tries again.
    Msg(TRACE_CRITICAL, "DtbReg: The key of node %s at %a cannot be kept (%e)", object.name,
        &address, status);
    return;
  }
  Msg(TRACE_CRITICAL, "DtbReg: Trusting the key of node %s at %a on its first use", object.name,
      &address);
  // The record is stored now. Clearing the mark stops a second write, and the copy in the pass is
  // released because nothing needs it any longer.
  pass->binding = false;
  pass->record.Release();
}

// The begin of a pass: the node proves its key over the nonce of the connection's challenge,
// or, with no key kept for it, gives the verifier that binds it from now on. Anything else
// answers 1001 and changes nothing; a connection in this process is served in any case.
uint32_t BeginProvenPass(SVC_HANDLE connection, const SVC_GUID& node, const uint8_t* packet,
                         uint32_t length) SUP_REQUIRES(PrvDatabaseLock()) {
  Challenge challenge{};
  const Challenge* given = FindChallenge(connection);
  const bool challenged = given != nullptr && SameNode(given->node, node);
  // Copied before the challenge is forgotten, as the pointer leads into the list that the next
  // line changes.
  if (challenged) challenge = *given;
  // A challenge serves one begin, whatever its outcome. After a refused proof the node must ask
  // for a new nonce before it can try again.
  ForgetChallenge(connection);
  PrvSecret record;
  bool bound = false;
  uint32_t status = ReadKeyRecord(node, &record, &bound);
  if (status != SVC_OK) return status;
  // A packet too short to hold a whole proof counts as carrying none, so the proof bytes are not
  // read past its end.
  const uint32_t kind =
      length >= PROOF_REQUEST_BYTES ? bytes::GetU32(packet + AT_PROOF_KIND) : DTB_DRVREG_PROOF_NONE;
  // The tests run from left to right: the stored verifier is touched only if there is one, and the
  // nonce only if it was given to this connection for this node.
  const bool proven =
      bound && challenged && kind == DTB_DRVREG_PROOF &&
      SvcCheckNodeProof(record.data() + KEY_AT_VERIFIER, SVC_NODE_PROOF_REGISTRATION,
                        challenge.nonce, &node, packet + AT_PROOF) == SVC_OK;
  // Possible only while no key is kept. A node already bound that sends this kind is neither
  // proven nor a first use, and over a remote connection it is refused.
  const bool firstUse = !bound && challenged && kind == DTB_DRVREG_FIRST_USE;
  if (!proven && !firstUse && !IsLocal(connection)) {
    const _tagSYSADR address = SocketAddress(connection, 0);
    Msg(TRACE_CRITICAL, "DtbReg: The node at %a did not prove its key; its pass is refused",
        &address);
    return DTB_STATUS_NO_RIGHTS;
  }
  status = DtbClsBeginRegistration(connection, &node);
  // A node that proved its key is no stranger to the kernel's time-out any more.
  if (status == SVC_OK && (proven || firstUse))
    SUP_IGNORE_STATUS(PrvSetConnectionIdentified(connection));
  // Only a first use has a record to prepare. A proven node, or a local one without a challenge,
  // is done here.
  if (status != SVC_OK || !firstUse) return status;
  Pass* pass = FindPass(connection);
  if (pass == nullptr) return SVC_OK;
  status = pass->record.Allocate(KEY_RECORD_BYTES);
  if (status != SVC_OK) return status;
  pass->binding = true;
  // Builds the record in the layout ReadKeyRecord expects: node id, then the salt of the
  // challenge, then the verifier, which a first use sends in the place where a later begin has its
  // proof.
  DtbPutObjectId(pass->record.data() + KEY_AT_NODE, node);
  std::memcpy(pass->record.data() + KEY_AT_SALT, challenge.salt, SVC_NODE_SALT_BYTES);
  std::memcpy(pass->record.data() + KEY_AT_VERIFIER, packet + AT_PROOF, SVC_NODE_VERIFIER_BYTES);
  SVC_GUID machine{};
  // On a first use the machine object often does not exist yet, as it comes with the registrations
  // of this pass. The record then waits in the pass until PrvRegBindFirstUse is called with the
  // machine's id.
  if (PrvMapNodeIdToObjId(&node, &machine) == SVC_OK) BindKey(connection, pass, machine);
  return SVC_OK;
}

uint32_t ServeRegister(SVC_HANDLE connection, const uint8_t* packet, uint32_t length,
                       DTB_REG_RECORD* record) SUP_REQUIRES(PrvDatabaseLock()) {
  const char* name = nullptr;
  uint32_t status = DecodeRecord(packet, length, record, &name);
  if (status != SVC_OK) return status;
  // Checked before anything in the catalog is touched: the node named in the packet must be the
  // one whose pass this connection began.
  if (!OwnsPass(connection, record->node)) return DTB_STATUS_NO_RIGHTS;
  record->address = SocketAddress(connection, bytes::GetU32(packet + AT_ADDRESS_PORT));
  return DtbClsRegisterObject(connection, record, name);
}

uint32_t Serve(SVC_HANDLE connection, const uint8_t* packet, uint32_t length,
               DTB_REG_RECORD* record, ChallengeReply* challenge) SUP_REQUIRES(PrvDatabaseLock()) {
  // The operation and the node id are read right below for every operation, so anything under 40
  // bytes is turned away first.
  if (length < PASS_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const SVC_GUID node = DtbGetObjectId(packet + AT_NODE);
  switch (bytes::GetU32(packet + AT_OPERATION)) {
    case DTB_DRVREG_BEGIN:
      return BeginProvenPass(connection, node, packet, length);
    case DTB_DRVREG_END:
      return DtbClsEndRegistration(connection, &node);
    case DTB_DRVREG_REGISTER:
      return ServeRegister(connection, packet, length, record);
    case DTB_DRVREG_CHALLENGE:
      return GiveChallenge(connection, node, challenge);
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace

// ---- Registering ----

uint32_t DtbClsRegisterObject(SVC_HANDLE connection, DTB_REG_RECORD* record, const char* name) {
  SVC_HANDLE handle = 0;
  uint32_t isNew = 0;
  // From here on failures are reported in record->status while the function itself returns SVC_OK,
  // so a caller has to look at the record to learn whether the instance was registered.
  uint32_t status = EntryFor(connection, *record, &handle, &isNew);
  DTB_REG_ENTRY* entry = nullptr;
  if (status == SVC_OK) status = PrvRegGetPointerEx(nullptr, 0, handle, &entry);
  if (status != SVC_OK) {
    record->objectId = SVC_GUID{};
    record->status = status;
    return SVC_OK;
  }
  status = RegisterInto(connection, entry, isNew, record, name != nullptr ? name : "");
  // A status the node itself reported is kept. If it sent 0 and the class is unknown, the entry
  // ends with DTB_STATUS_NO_CLASS; if it sent an error of its own, that one stays.
  if (entry->status == SVC_OK) entry->status = status;
  // Read back from the entry while it is still pinned, because the class handler wrote the id and
  // flags there and not into the record.
  record->objectId = entry->objectId;
  record->flags = entry->flags;
  record->status = entry->status;
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  return SVC_OK;
}

uint32_t DtbClsDeregisterObject(SVC_HANDLE, SVC_HANDLE* handle) {
  if (handle == nullptr || *handle == 0) return SVC_BAD_ARGUMENT;
  DTB_REG_ENTRY* entry = nullptr;
  if (PrvRegGetPointerEx(nullptr, 0, *handle, &entry) == SVC_OK) {
    DTB_REG_PASS_CALL call{Engine(), entry};
    // The class handler runs while the entry is still ready and pinned, so it can read all its
    // fields. Its status does not stop the removal.
    SUP_IGNORE_STATUS(CallSlot(entry->classId, dtb_slot::DEREGISTER_OBJECT, &call));
    // Our own pin has to go before the handle is made not ready, which waits for the pins still
    // held.
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  }
  void* object = nullptr;
  const uint32_t status =
      DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_REGISTERED_OBJECT, *handle, 1, &object);
  // Released only once the handle is no longer ready. The caller's handle is set to 0 in either
  // case, so it cannot be used again by mistake.
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_REGISTERED_OBJECT, *handle));
  *handle = 0;
  return status;
}

uint32_t DtbClsDeregisterObjectByObjectId(SVC_HANDLE connection, const SVC_GUID* objectId) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvRegFindByObjectId(objectId, &handle);
  if (status != SVC_OK) return status;
  return DtbClsDeregisterObject(connection, &handle);
}

// ---- Passes ----

uint32_t DtbClsBeginRegistration(SVC_HANDLE connection, const SVC_GUID* node) {
  if (node == nullptr || g_passes == nullptr) return SVC_BAD_ARGUMENT;
  Pass* pass = FindPass(connection);
  // A connection carries the pass of one node at a time. Beginning again for the same node keeps
  // the pass and just marks the entries anew.
  if (pass != nullptr && !SameNode(pass->node, *node)) return DTB_STATUS_NO_RIGHTS;
  if (pass == nullptr) g_passes->push_back(Pass{connection, *node, false, PrvSecret{}});
  for (SVC_HANDLE handle : EntriesOfNode(*node)) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, handle, &entry) != SVC_OK) continue;
    // Marks each known instance as not seen yet. With instances A, B and C, all three are marked;
    // if the node then registers A and B, their flags are overwritten, and the end of the pass
    // finds the mark only on C and removes it.
    entry->flags |= DTB_REG_PENDING;
    DTB_REG_PASS_CALL call{Engine(), entry};
    SUP_IGNORE_STATUS(CallSlot(entry->classId, dtb_slot::BEGIN_REGISTRATION, &call));
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  }
  return SVC_OK;
}

uint32_t DtbClsEndRegistration(SVC_HANDLE connection, const SVC_GUID* node) {
  if (node == nullptr) return SVC_BAD_ARGUMENT;
  if (!OwnsPass(connection, *node)) return DTB_STATUS_NO_RIGHTS;
  // The pass is closed before the entries are gone through, so any further register or end on this
  // connection needs a new begin.
  SUP_IGNORE_STATUS(PrvRegForgetConnection(connection));
  for (SVC_HANDLE handle : EntriesOfNode(*node)) {
    DTB_REG_ENTRY* entry = nullptr;
    uint32_t status = PrvRegGetPointerEx(nullptr, 0, handle, &entry);
    if (status == SVC_OK) {
      // An entry still marked was not registered again in this pass. It is removed without its
      // END_REGISTRATION handler being called.
      if ((entry->flags & DTB_REG_PENDING) != 0) {
        status = DTB_STATUS_REG_REMOVED;
      } else {
        DTB_REG_PASS_CALL call{Engine(), entry};
        SUP_IGNORE_STATUS(CallSlot(entry->classId, dtb_slot::END_REGISTRATION, &call));
        // The handler has the last word: an entry that does not carry DTB_REG_ACCEPTED after it is
        // removed too.
        if ((entry->flags & DTB_REG_ACCEPTED) == 0) status = DTB_STATUS_REG_REMOVED;
      }
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    }
    // Reached with the pin already given back, as the removal waits for pins. An entry that could
    // not be pinned above is also tried here.
    if (status != SVC_OK) SUP_IGNORE_STATUS(RemoveEntry(handle));
  }
  return SVC_OK;
}

namespace {

// Runs when the program is loaded, before PrvRegInitialize. That works because
// PrvRegForgetConnection accepts lists that do not exist yet.
__attribute__((constructor)) void RegisterConnectionPassRelease() {
  PrvSetConnectionPassRelease(PrvRegForgetConnection);
}

}  // namespace

void PrvRegBindFirstUse(SVC_HANDLE connection, const SVC_GUID& machineId) {
  Pass* pass = FindPass(connection);
  // Does nothing for a connection without a pass or for one whose key is already stored, so it may
  // be called for any machine that registers.
  if (pass != nullptr && pass->binding) BindKey(connection, pass, machineId);
}

// Drops both the unanswered challenge and the pass. A first-use record not yet stored with a
// machine goes with the pass, and the node then remains unbound.
uint32_t PrvRegForgetConnection(SVC_HANDLE connection) {
  ForgetChallenge(connection);
  if (g_passes == nullptr) return SVC_OK;
  for (auto at = g_passes->begin(); at != g_passes->end(); ++at) {
    if (at->connection != connection) continue;
    g_passes->erase(at);
    break;
  }
  return SVC_OK;
}

// ---- Objects of registered instances ----

uint32_t PrvRegAssignObjectId(DTB_REG_ENTRY* entry, SVC_GUID* containerId,
                              const char* containerName, uint32_t containerClass, const char* name,
                              uint32_t* created) {
  if (entry == nullptr || containerId == nullptr || created == nullptr) return SVC_BAD_ARGUMENT;
  *created = 0;
  uint32_t status = SVC_OK;
  // The container is added under the host only if the caller has no valid id for it, so one known
  // from earlier is used as it is.
  if (EntCheckObjectId(containerId) != SVC_OK) {
    status = DtbClsAddSimpleObject(Engine(), &entry->hostObjectId, DTB_REG_ADD_FLAG, containerClass,
                                   0, containerName, containerId);
    if (status == SVC_ALREADY_PRESENT) status = SVC_OK;
    if (status != SVC_OK) return status;
  }
  status = DtbClsAddSimpleObject(Engine(), containerId, DTB_REG_ADD_FLAG, entry->classId, 0, name,
                                 &entry->objectId);
  if (status == SVC_OK) *created = 1;
  // An object already there counts as success, but *created stays 0, which lets the caller tell a
  // found object from a new one.
  return status == SVC_ALREADY_PRESENT ? uint32_t{SVC_OK} : status;
}

// ---- Lookups and pins ----

uint32_t PrvRegFindByObjectId(const SVC_GUID* objectId, SVC_HANDLE* handle) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) { return DtbSameObjectId(entry.objectId, *objectId); },
      handle);
}

uint32_t PrvRegFindByNodeAndInstanceId(const SVC_GUID* node, SVC_HANDLE instance,
                                       SVC_HANDLE* handle) {
  if (node == nullptr) return SVC_BAD_ARGUMENT;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) {
        // Instance 0 stands for any instance of the node; PrvRegFindByNodeId relies on this to get
        // the node's first entry in handle order.
        return SameNode(entry.node, *node) && (instance == 0 || entry.instance == instance);
      },
      handle);
}

uint32_t PrvRegFindLoaderOfDrive(const DTB_REG_ENTRY* drive, SVC_HANDLE* handle) {
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  // The registration word has 32 bits, so the loader is compared by the low 32 bits of its
  // instance number: word 7 matches instance 0x100000007. The search stays within the drive's own
  // node and the two loader classes. A word of 0 means the drive has no loader.
  const uint32_t loader = drive->words[DTB_REG_WORD_LOADER_INSTANCE];
  if (loader == 0) return SVC_NOT_FOUND;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) {
        return SameNode(entry.node, drive->node) &&
               (entry.classId == DTB_REG_CLASS_PHYSICAL_LOADER ||
                entry.classId == DTB_REG_CLASS_VIRTUAL_LOADER) &&
               static_cast<uint32_t>(entry.instance) == loader;
      },
      handle);
}

uint32_t PrvRegFindByNodeId(const SVC_GUID* node, SVC_HANDLE* handle) {
  return PrvRegFindByNodeAndInstanceId(node, 0, handle);
}

uint32_t PrvRegFindByNodeAndDriverName(const SVC_GUID* node, const char* driver,
                                       SVC_HANDLE* handle) {
  if (node == nullptr || driver == nullptr) return SVC_BAD_ARGUMENT;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) {
        return SameNode(entry.node, *node) && Utf8icmp(entry.driverName, driver) == 0;
      },
      handle);
}

uint32_t PrvRegFindByAddressAndDriverName(const _tagSYSADR* address, const char* driver,
                                          SVC_HANDLE* handle) {
  if (address == nullptr || driver == nullptr) return SVC_BAD_ARGUMENT;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) {
        // Every byte counts, the port and the reserved ones included, so the same host with
        // another port is no match. PrvRegFindByHostAndDriverName below looks only at family and
        // address.
        return std::memcmp(&entry.address, address, sizeof *address) == 0 &&
               Utf8icmp(entry.driverName, driver) == 0;
      },
      handle);
}

uint32_t PrvRegFindByHostAndDriverName(const _tagSYSADR* address, const char* driver,
                                       SVC_HANDLE* handle) {
  if (address == nullptr || driver == nullptr) return SVC_BAD_ARGUMENT;
  return FindEntry(
      [&](const DTB_REG_ENTRY& entry) {
        // The port is left out on purpose of the comparison: an entry with port 5000 is found with
        // an address whose port is 0.
        return entry.address.family == address->family &&
               std::memcmp(entry.address.address, address->address, sizeof address->address) == 0 &&
               Utf8icmp(entry.driverName, driver) == 0;
      },
      handle);
}

// Pins the entry; each success needs one PrvRegPutPointerEx, or a removal will wait for the pin.
// On failure *entry is left as it was.
uint32_t PrvRegGetPointerEx(void*, uint32_t, SVC_HANDLE handle, DTB_REG_ENTRY** entry) {
  if (entry == nullptr) return SVC_BAD_ARGUMENT;
  void* object = nullptr;
  const uint32_t status =
      SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_REGISTERED_OBJECT, handle, &object);
  if (status == SVC_OK) *entry = static_cast<DTB_REG_ENTRY*>(object);
  return status;
}

uint32_t PrvRegPutPointerEx(void*, uint32_t, DTB_REG_ENTRY** entry) {
  if (entry == nullptr || *entry == nullptr) return SVC_BAD_ARGUMENT;
  void* object = *entry;
  // The handle is read from the entry itself, so it must happen while the pin is held. The
  // caller's pointer is cleared afterwards, whatever the status, because the entry may be gone
  // once unpinned.
  const uint32_t status =
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_REGISTERED_OBJECT, (*entry)->self, &object);
  *entry = nullptr;
  return status;
}

uint32_t PrvRegGetPointerByObjectIdEx(void*, uint32_t, const SVC_GUID* objectId,
                                      DTB_REG_ENTRY** entry) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvRegFindByObjectId(objectId, &handle);
  // On success the entry comes back pinned, and the caller has to put it back. The lock must be
  // held across both steps, or the entry could go between finding and pinning it.
  return status == SVC_OK ? PrvRegGetPointerEx(nullptr, 0, handle, entry) : status;
}

uint32_t PrvRegGetPointerByNodeIdEx(void*, uint32_t, const SVC_GUID* node, DTB_REG_ENTRY** entry) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvRegFindByNodeId(node, &handle);
  return status == SVC_OK ? PrvRegGetPointerEx(nullptr, 0, handle, entry) : status;
}

// ---- Start-up ----

uint32_t PrvRegInitialize(uint64_t) {
  // Lists that exist already are kept, so a repeated start does not lose open passes.
  if (g_passes == nullptr) g_passes = new std::vector<Pass>();
  if (g_challenges == nullptr) g_challenges = new std::vector<Challenge>();
  return SVC_OK;
}

uint32_t PrvRegDeinitialize() {
  for (SVC_HANDLE next = 0; SvcGetNextHandle(HANDLE_TYPE_REGISTERED_OBJECT, &next) == SVC_OK;) {
    // Taken anew for each entry, so others waiting for the lock get a turn during the clean-up. If
    // it cannot be had, the remaining entries are left.
    const PrvDatabaseGuard lock;
    if (!lock.held()) break;
    SUP_IGNORE_STATUS(RemoveEntry(next));
  }
  delete g_passes;
  // Set to null so that the lookups and a late PrvRegForgetConnection find no list instead of a
  // deleted one.
  g_passes = nullptr;
  delete g_challenges;
  g_challenges = nullptr;
  return SVC_OK;
}

// ---- Calls out ----

void PrvSetDriverCalls(const DTB_DRIVER_CALLS* calls) {
  // The table is copied, so the caller's need not live on. Null puts back an empty table, with
  // which RegisterInto skips configuring.
  g_driverCalls = calls != nullptr ? *calls : DTB_DRIVER_CALLS{};
}

const DTB_DRIVER_CALLS& PrvDriverCalls() {
  return g_driverCalls;
}

void PrvSetMachineRegisteredHandler(DTB_MACHINE_REGISTERED handler) {
  g_machineRegistered = handler;
}

void PrvNotifyMachineRegistered(const SVC_GUID& machineId, const SVC_GUID& node, uint32_t isNew) {
  // There is one handler at most, and none before the machine manager has started or after it has
  // stopped; the notice is then dropped.
  if (g_machineRegistered != nullptr) g_machineRegistered(machineId, node, isNew);
}

// ---- Request ----

uint32_t PrvRpl_DTB_DRVREG(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DTB_REG_RECORD record{};
  ChallengeReply challenge{};
  uint32_t status = SVC_OK;
  {
    // The lock covers only the work on the catalog. It is given up at the end of this block,
    // before the buffer is resized and the reply written.
    const PrvDatabaseGuard lock;
    status = lock.held() ? Serve(connection, packet, length, &record, &challenge) : lock.status();
  }
  // Only a challenge that succeeded gets the longer reply with nonce and salt. One that failed
  // falls back to the common layout, where the untouched record yields zeros.
  const bool challenged = status == SVC_OK && length >= PASS_REQUEST_BYTES &&
                          bytes::GetU32(packet + AT_OPERATION) == DTB_DRVREG_CHALLENGE;
  const uint32_t replyBytes =
      challenged ? uint32_t{CHALLENGE_REPLY_BYTES} : uint32_t{DTB_REQUEST_DRVREG_REPLY_BYTES};
  uint8_t* reply = packet;
  if (length < replyBytes) {
    // Resizing can hand back another buffer, so from here on the reply is written through reply
    // and no longer through packet.
    const uint32_t resized = SvcResizeConnectionBuffer(connection, replyBytes, &reply);
    if (resized != SVC_OK) {
      // With no room for a reply, the packet is cut down to its header, so none of the request's
      // content goes back.
      SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
      return resized;
    }
  }
  // Clears the body first, because the buffer still holds the request and fields not set below
  // would return its bytes.
  std::memset(reply + kHeader, 0, replyBytes - kHeader);
  if (challenged) {
    std::memcpy(reply + AT_REPLY_ID, challenge.nonce, sizeof challenge.nonce);
    bytes::PutU32(reply + AT_REPLY_FLAGS, challenge.state);
    std::memcpy(reply + AT_REPLY_SALT, challenge.salt, sizeof challenge.salt);
  } else {
    DtbPutObjectId(reply + AT_REPLY_ID, record.objectId);
    bytes::PutU32(reply + AT_REPLY_FLAGS, record.flags);
    bytes::PutU32(reply + AT_REPLY_STATUS, record.status);
  }
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, replyBytes));
  // The reply is filled in even when the request failed. For a register, the outcome for the
  // instance itself stands in the reply's status field.
  return status;
}
