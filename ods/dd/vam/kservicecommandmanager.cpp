// The manager's service: the get-pieces and send-pieces requests of objects sent in pieces.
// A request is served on an in-process connection, or on one a ticket check authenticated that
// made the stream object or owns its task; its length must be the fixed part and whole piece
// records. What it names is then looked for; no object keeps pieces yet (64).
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/ticket.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kservicecommandmanager";
constexpr char kMethod[] = "KServiceCommandManager::ManageCommand";
constexpr uint32_t kTaskHandleType = 0x70004;

struct RequestShape {
  uint32_t fixedBytes;
  uint32_t handleAt;
  const char* failure;
};

RequestShape ShapeOf(unsigned int commandId) {
  if (commandId == kServiceGetPieces) {
    return {kGetPiecesFixedBytes, kGetPiecesHandleAt, "Get pieces command failed "};
  }
  return {kSendPiecesFixedBytes, kSendPiecesHandleAt, "Send pieces command failed "};
}

void Check(uint32_t status, unsigned line) {
  if (status != SVC_OK) Raise(kTraceVamExc, status, line, kSource, kMethod);
}

// The stream object pinned for the call; only a handle of that type pins.
class PinnedObject {
 public:
  explicit PinnedObject(SVC_HANDLE handle) : m_handle(handle) {
    void* record = nullptr;
    if (SvcGetPointerEx(nullptr, 0, kHandleStreamObject, handle, &record) != SVC_OK) {
      Raise(kTraceVamExc, kStatusNoRights, __LINE__, kSource, kMethod);
    }
    m_object = static_cast<_tagODSOBJECT*>(record);
  }
  ~PinnedObject() {
    void* record = m_object;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleStreamObject, m_handle, &record));
  }
  PinnedObject(PinnedObject const&) = delete;
  PinnedObject& operator=(PinnedObject const&) = delete;
  _tagODSOBJECT const* get() const { return m_object; }

 private:
  SVC_HANDLE m_handle;
  _tagODSOBJECT* m_object = nullptr;
};

bool IsLocal(SVC_HANDLE connection) {
  uint32_t flags = 0;
  return connection == 0 ||
         (SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL));
}

// The caller made the object, or its connection owns the object's task.
bool MayUse(_tagODSOBJECT const* object, SVC_HANDLE connection) {
  if (object->allocator == connection) return true;
  uint32_t ownerType = 0;
  SVC_HANDLE owner = 0;
  return object->taskHandle != 0 &&
         SvcGetOwner(kTaskHandleType, object->taskHandle, &ownerType, &owner) == SVC_OK &&
         ownerType == HANDLE_TYPE_CONNECTION && owner == connection;
}

}  // namespace

KServiceCommandManager::KServiceCommandManager() : KBase("CServiceCommandManager", true) {}

void KServiceCommandManager::ManageCommand(KB::KInstance*, unsigned int commandId,
                                           KB::KConnection const& connection) const {
  if (commandId != kServiceGetPieces && commandId != kServiceSendPieces) {
    Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kSource, kMethod);
  }
  const RequestShape shape = ShapeOf(commandId);
  try {
    Pieces(commandId, connection);
  } catch (KB::KError const& error) {
    const uint32_t code = error.GetCcode();
    const bool expected =
        code == SVC_STOP_REQUESTED || (commandId == kServiceGetPieces && code == 5118);
    Msg(expected ? kTraceVamPieces : kTraceCritical, "KServiceCommandManager %s%s", shape.failure,
        static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KServiceCommandManager::Pieces(unsigned int commandId, SVC_HANDLE connection) const {
  const RequestShape shape = ShapeOf(commandId);
  const bool local = IsLocal(connection);
  if (!local && SvcCheckAuthenticatedCaller(connection) != SVC_OK) {
    Raise(kTraceVamExc, kStatusNoRights, __LINE__, kSource, kMethod);
  }
  uint8_t* packet = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
  Check(SvcGetConnectionBuffer(connection, &capacity, &packet), __LINE__);
  Check(SvcGetCommandLength(packet, &length), __LINE__);
  if (length < shape.fixedBytes || length > capacity ||
      (length - shape.fixedBytes) % kPieceRecordBytes != 0) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  if (commandId == kServiceGetPieces && bytes::GetU32(packet + SVC_PACKET_HEADER_BYTES) > 1) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  const PinnedObject object(bytes::GetU64(packet + shape.handleAt));
  if (!local && !MayUse(object.get(), connection)) {
    Raise(kTraceVamExc, kStatusNoRights, __LINE__, kSource, kMethod);
  }
  // No object is opened in pieces, so none has a pieces manager.
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KVamDriver::GetVamPiecesManagerHandle");
}

}  // namespace vam
