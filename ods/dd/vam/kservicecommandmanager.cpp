// The manager's service: the get-pieces and send-pieces requests of objects sent in pieces.
// The object a request names is served as the data stream serves its objects: to an in-process
// caller, the connection that made it, or one authenticated with its task's ticket; anyone else
// gets 1001 and nothing is applied. Its length must be the fixed part and whole piece records;
// the request then goes to the object's pieces manager (64 when it has none).
#include "kpiecesmanager.h"
#include "ods/classdrv.h"
#include "sup++/khandleptr.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/pinned.h"
#include "sup/ticket.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kservicecommandmanager";
constexpr char kMethod[] = "KServiceCommandManager::ManageCommand";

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

bool IsLocal(SVC_HANDLE connection) {
  uint32_t flags = 0;
  return connection == 0 ||
         (SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL));
}

// The request in the connection's buffer, its reply written there.
class ConnectionCommand : public KPiecesCommand {
 public:
  ConnectionCommand(SVC_HANDLE connection, uint8_t* packet)
      : m_connection(connection), m_packet(packet) {}
  uint8_t* Packet() override { return m_packet; }
  uint32_t GetLength() const override {
    uint32_t length = 0;
    Check(SvcGetCommandLength(m_packet, &length), __LINE__);
    return length;
  }
  void SetLength(uint32_t length) override {
    Check(SvcResizeConnectionBufferAndSetCommandLength(m_connection, length, &m_packet), __LINE__);
  }
  uint32_t MaxSize() const override {
    uint32_t most = 0;
    Check(SvcGetMaximumBufferLength(m_connection, &most), __LINE__);
    return most;
  }

 private:
  SVC_HANDLE m_connection;
  uint8_t* m_packet;
};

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
  uint8_t* packet = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
  Check(SvcGetConnectionBuffer(connection, &capacity, &packet), __LINE__);
  Check(SvcGetCommandLength(packet, &length), __LINE__);
  // Without a whole fixed part nothing names an object: who asks decides first.
  if (length < shape.fixedBytes || length > capacity) {
    if (!IsLocal(connection) && SvcCheckAuthenticatedCaller(connection) != SVC_OK) {
      Raise(kTraceVamExc, kStatusNoRights, __LINE__, kSource, kMethod);
    }
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  const SVC_HANDLE handle = bytes::GetU64(packet + shape.handleAt);
  Check(OdsClsCheckObjectCaller(handle, connection), __LINE__);
  if ((length - shape.fixedBytes) % kPieceRecordBytes != 0 ||
      (commandId == kServiceGetPieces && bytes::GetU32(packet + SVC_PACKET_HEADER_BYTES) > 1)) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  SVC_HANDLE manager = 0;
  {
    const PrvPinned<_tagODSOBJECT, kHandleStreamObject> object(handle);
    if (object.get() == nullptr) Raise(kTraceVamExc, kStatusNoRights, __LINE__, kSource, kMethod);
    manager = Driver()->GetVamPiecesManagerHandle(object.get());
  }
  KB::KHandlePtr<KPiecesManager> pieces(static_cast<KB::HANDLE_TYPE>(kHandlePiecesManager), manager,
                                        "KHandlePtr");
  ConnectionCommand command(connection, packet);
  if (commandId == kServiceGetPieces) {
    pieces->GetPieces(command);
  } else {
    pieces->PutPieces(command);
  }
}

}  // namespace vam
