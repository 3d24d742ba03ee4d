// Registration of a node's driver instances with the catalog server: the begin of a run with
// the proof of the node's key, its end and the registration of one instance (request DRVREG),
// and the marks an instance keeps.
#include <cstring>

#include "bytes_int.h"
#include "dbcx_int.h"
#include "dbcxid_int.h"
#include "driver_int.h"
#include "handle_int.h"
#include "nodekey_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/iobuf.h"
#include "sup/nodekey.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kUpperFlags = 0xFFFF0000u;
constexpr uint32_t kRegisteredMarks = INSTANCE_FLAG_OBJECT_ID_VALID | INSTANCE_FLAG_UPDATE_PENDING;

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

void PutAddress(uint8_t* at, const _tagSYSADR& address) {
  std::memcpy(at, address.address, sizeof address.address);
  bytes::PutU32(at + 32, address.family);
  bytes::PutU32(at + 36, address.port);
  std::memset(at + 40, 0, 8);
}

void PutText(uint8_t* at, const char* text) {
  std::memset(at, 0, DTB_DRVREG_TEXT_BYTES);
  if (text != nullptr) Utf8ncpy(reinterpret_cast<char*>(at), text, DTB_DRVREG_TEXT_BYTES);
}

constexpr uint32_t kAtProofKind = 20;
constexpr uint32_t kAtProof = 24;
constexpr uint32_t kAtChallengeState = 16;
constexpr uint32_t kAtChallengeStatus = 20;
constexpr uint32_t kAtChallengeSalt = 24;

// Operations 1, 2 and 4 in a body of 480 bytes, operation 1 with the node's proof.
uint32_t SendRun(SVC_HANDLE connection, uint32_t operation, uint32_t proofKind,
                 const uint8_t* proof, DTB_REGISTER_CHALLENGE* challenge, bool* built) {
  *built = false;
  SVC_GUID node{};
  uint32_t status = SvcGetNodeGuid(&node);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_DRVREG,
                              kHeader + DTB_DRVREG_BODY_BYTES, &packet);
  if (status != SVC_OK) return status;
  *built = true;
  PrvDtbEncodeRun(operation, node, proofKind, proof, packet + kHeader);
  status = SvcSubmitRequest(connection, &packet);
  if (status == SVC_OK && challenge != nullptr) {
    uint32_t length = 0;
    SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
    status = PrvDtbDecodeChallengeReply(packet + kHeader, length > kHeader ? length - kHeader : 0,
                                        challenge);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// The begin of a run proves this node's key on the connection: a proof over the catalog's
// nonce, or at the first use the verifier the catalog keeps from then on. A catalog that
// knows no challenge (3) is sent the begin alone.
uint32_t SendBegin(SVC_HANDLE connection, bool* built) {
  DTB_REGISTER_CHALLENGE challenge{};
  uint32_t status =
      SendRun(connection, DTB_DRVREG_CHALLENGE, DTB_DRVREG_PROOF_NONE, nullptr, &challenge, built);
  if (status == SVC_NOT_HANDLED)
    return SendRun(connection, DTB_DRVREG_BEGIN, DTB_DRVREG_PROOF_NONE, nullptr, nullptr, built);
  if (status == SVC_OK) status = challenge.status;
  if (status != SVC_OK) return status;
  PrvSecret proof;
  status = proof.Allocate(SVC_NODE_PROOF_BYTES);
  if (status != SVC_OK) return status;
  const bool bound = (challenge.state & DTB_DRVREG_KEY_BOUND) != 0;
  status = bound ? PrvNodeKeyProof(challenge.salt, SVC_NODE_PROOF_REGISTRATION, challenge.nonce,
                                   true, proof.data())
                 : PrvNodeKeyVerifier(challenge.salt, true, proof.data());
  if (status == SVC_OK)
    status = SendRun(connection, DTB_DRVREG_BEGIN, bound ? DTB_DRVREG_PROOF : DTB_DRVREG_FIRST_USE,
                     proof.data(), nullptr, built);
  return status;
}

struct MachineState {
  SVC_HANDLE handle;
  uint32_t flags;
  SVC_GUID objectId;
};

// The node's machine instance, pinned only while its fields are read.
MachineState ReadMachine() {
  MachineState machine{};
  if (SvcFindInstanceEx(nullptr, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                        DTB_CLASS_MACHINE, INSTANCE_ANY, nullptr, 0, &machine.handle) != SVC_OK)
    return MachineState{};
  PinnedInstance pinned(machine.handle);
  if (pinned.status() != SVC_OK) return MachineState{};
  machine.flags = pinned->stateWord.load();
  machine.objectId = pinned->objectId;
  return machine;
}

DTB_REGISTER_RECORD MakeRecord(const _tagSYSINS& instance, const MachineState& machine) {
  DTB_REGISTER_RECORD record{};
  SUP_IGNORE_STATUS(SvcGetNodeGuid(&record.node));
  if (instance.instanceType != DTB_CLASS_MACHINE) record.hostObjectId = machine.objectId;
  record.instance = instance.handle;
  record.machine = machine.handle;
  record.classId = instance.instanceType;
  record.flags = instance.stateWord.load();
  record.guid = instance.guid;
  record.status = instance.lastStatus;
  std::memcpy(record.registration, instance.registration, sizeof record.registration);
  std::memcpy(record.contextMenu, instance.contextMenu, sizeof record.contextMenu);
  if (SvcGetInstanceAddress(&record.address) != SVC_OK) record.address = _tagSYSADR{};
  record.moduleName = instance.descriptor != nullptr ? instance.descriptor->shortName : "";
  record.secondText = instance.secondText;
  record.name = instance.name;
  return record;
}

// The flags of a successful registration: the lower half as it stands, the upper half from the
// reply. An instance flagged for re-registration while the request ran stays unregistered, so
// that the next run sends its new information.
void TakeReplyFlags(_tagSYSINS* instance, uint32_t replyFlags) {
  uint32_t upper = replyFlags & kUpperFlags;
  uint32_t current = instance->stateWord.load();
  if ((current & INSTANCE_FLAG_UPDATE_PENDING) != 0) {
    Msg(TRACE_REGISTRAR, "Reg: Updated instance %s flagged for re-registration", instance->name);
    upper &= ~(INSTANCE_FLAG_OBJECT_ID_VALID | INSTANCE_FLAG_UPDATE_PENDING);
  }
  while (!instance->stateWord.compare_exchange_weak(current, (current & ~kUpperFlags) | upper)) {
  }
}

void TakeReply(_tagSYSINS* instance, const DTB_REGISTER_REPLY& reply) {
  TakeReplyFlags(instance, reply.flags);
  if (!DtbSameObjectId(reply.objectId, instance->objectId)) instance->objectId = reply.objectId;
  if (reply.status != SVC_OK && instance->lastStatus == SVC_OK) instance->lastStatus = reply.status;
}

uint32_t SendRegister(SVC_HANDLE connection, _tagSYSINS* instance, const MachineState& machine) {
  DTB_REGISTER_RECORD record = MakeRecord(*instance, machine);
  uint32_t bodyBytes = PrvDtbRegisterBodyBytes(record);
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_DRVREG, kHeader + bodyBytes, &packet);
  if (status != SVC_OK) return status;
  PrvDtbEncodeRegister(record, packet + kHeader);
  status = SvcSubmitRequest(connection, &packet);
  DTB_REGISTER_REPLY reply{};
  if (status == SVC_OK) {
    uint32_t length = 0;
    SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
    uint32_t received = length > kHeader ? length - kHeader : 0;
    status = PrvDtbDecodeRegisterReply(packet + kHeader, received, &reply);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  if (status != SVC_OK) {
    instance->lastStatus = status;
    instance->objectId = SVC_GUID{};
    return status;
  }
  TakeReply(instance, reply);
  return SVC_OK;
}

// Steps before anything is sent: true when the instance needs no request (removed, or
// registered and not flagged for re-registration).
bool NothingToSend(_tagSYSINS* instance) {
  uint32_t flags = instance->stateWord.load();
  if ((flags & INSTANCE_FLAG_REMOVED) != 0) {
    instance->stateWord.fetch_and(~kUpperFlags);
    return true;
  }
  if ((flags & INSTANCE_FLAG_UPDATE_PENDING) != 0) {
    instance->stateWord.fetch_and(~uint32_t{INSTANCE_FLAG_UPDATE_PENDING});
    return false;
  }
  return (flags & INSTANCE_FLAG_OBJECT_ID_VALID) != 0;
}

}  // namespace

// ---- Codec ----

void PrvDtbEncodeRun(uint32_t operation, const SVC_GUID& node, uint32_t proofKind,
                     const uint8_t* proof, uint8_t* body) {
  std::memset(body, 0, DTB_DRVREG_BODY_BYTES);
  bytes::PutU32(body, operation);
  DtbPutObjectId(body + 4, node);
  if (operation != DTB_DRVREG_BEGIN || proofKind == DTB_DRVREG_PROOF_NONE || proof == nullptr)
    return;
  bytes::PutU32(body + kAtProofKind, proofKind);
  std::memcpy(body + kAtProof, proof, SVC_NODE_PROOF_BYTES);
}

uint32_t PrvDtbDecodeChallengeReply(const uint8_t* body, uint32_t bodyBytes,
                                    DTB_REGISTER_CHALLENGE* challenge) {
  if (bodyBytes < DTB_DRVREG_CHALLENGE_REPLY_BYTES) return SVC_BAD_ARGUMENT;
  std::memcpy(challenge->nonce, body, sizeof challenge->nonce);
  challenge->state = bytes::GetU32(body + kAtChallengeState);
  challenge->status = bytes::GetU32(body + kAtChallengeStatus);
  std::memcpy(challenge->salt, body + kAtChallengeSalt, sizeof challenge->salt);
  return SVC_OK;
}

uint32_t PrvDtbRegisterBodyBytes(const DTB_REGISTER_RECORD& record) {
  const char* name = record.name != nullptr ? record.name : "";
  return DTB_DRVREG_NAME_OFFSET + static_cast<uint32_t>(std::strlen(name)) + 1;
}

void PrvDtbEncodeRegister(const DTB_REGISTER_RECORD& record, uint8_t* body) {
  bytes::PutU32(body, DTB_DRVREG_REGISTER);
  DtbPutObjectId(body + 4, record.node);
  DtbPutObjectId(body + 20, record.hostObjectId);
  bytes::PutU64(body + 36, record.instance);
  bytes::PutU64(body + 44, record.machine);
  bytes::PutU32(body + 52, record.classId);
  bytes::PutU32(body + 56, record.flags);
  DtbPutObjectId(body + 60, record.guid);
  bytes::PutU32(body + 76, record.status);
  for (uint32_t word = 0; word < DTB_REGISTRATION_WORDS; ++word)
    bytes::PutU32(body + 80 + 4 * word, record.registration[word]);
  for (uint32_t word = 0; word < DTB_CONTEXT_MENU_WORDS; ++word)
    bytes::PutU32(body + 176 + 4 * word, record.contextMenu[word]);
  PutAddress(body + 304, record.address);
  PutText(body + 352, record.moduleName);
  PutText(body + 416, record.secondText);
  const char* name = record.name != nullptr ? record.name : "";
  std::memcpy(body + DTB_DRVREG_NAME_OFFSET, name, std::strlen(name) + 1);
}

uint32_t PrvDtbDecodeRegisterReply(const uint8_t* body, uint32_t bodyBytes,
                                   DTB_REGISTER_REPLY* reply) {
  if (bodyBytes < DTB_DRVREG_REPLY_BYTES) return SVC_BAD_ARGUMENT;
  reply->objectId = DtbGetObjectId(body);
  reply->flags = bytes::GetU32(body + 16);
  reply->status = bytes::GetU32(body + 20);
  return SVC_OK;
}

// ---- Exported ----

uint32_t EntBeginRegister(SVC_HANDLE connection) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(DTB_EVENT_REGISTRATION_BEGINS, nullptr));
  bool built = false;
  return SendBegin(connection, &built);
}

uint32_t EntEndRegister(SVC_HANDLE connection) {
  bool built = false;
  uint32_t status =
      SendRun(connection, DTB_DRVREG_END, DTB_DRVREG_PROOF_NONE, nullptr, nullptr, &built);
  if (built) SUP_IGNORE_STATUS(SvcRaiseEvent(DTB_EVENT_REGISTRATION_ENDS, nullptr));
  return status;
}

uint32_t EntRegisterInstance(SVC_HANDLE connection, SVC_HANDLE handle) {
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  if (NothingToSend(instance.get())) return SVC_OK;
  MachineState machine = ReadMachine();
  bool isMachine = instance->instanceType == DTB_CLASS_MACHINE;
  if (!isMachine && (machine.flags & INSTANCE_FLAG_OBJECT_ID_VALID) == 0) return SVC_DEFERRED;
  return SendRegister(connection, instance.get(), machine);
}

uint32_t EntDeregisterInstance(SVC_HANDLE handle) {
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  instance->stateWord.fetch_and(~kRegisteredMarks);
  return SVC_OK;
}
