// The object data stream's procedural client: every call builds one request of the data
// stream's protocol in the connection's I/O buffer (which reserves the connection), submits
// it and reads the reply in place, and gives the command back on every path. Object data is
// never copied: the buffer calls exchange whole I/O buffers with the connection.
//
// Every byte of a request is written, so nothing of an earlier packet in the buffer (a
// ticket) leaves the node; a request that carried a ticket is wiped before the buffer is
// given back. Replies are decoded against the bytes that arrived before any field is used.
#include <cstring>

#include "dbcxctx_int.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

// The packet starts right behind the buffer's own header, and `capacity` is counted from there.
uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

// One request in the connection's command buffer; the command is released with the scope.
class Command {
 public:
  explicit Command(SVC_HANDLE connection) : connection_(connection) {}
  ~Command() { Release(); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  uint32_t Allocate(uint32_t request, uint32_t length) {
    uint32_t status = SvcAllocateCommand(connection_, ODS_SERVICE_ID, request, length, &packet_);
    if (status != SVC_OK) return status;
    // Set between the two calls, so that a failure to get the buffer still releases the command
    // when the scope ends.
    held_ = true;
    length_ = length;
    status = SvcGetConnectionBuffer(connection_, &capacity_, &packet_);
    return status;
  }
  // The request's length as the encoder set it.
  uint32_t SetLength(uint32_t length) {
    length_ = length;
    return SvcSetCommandLength(packet_, length);
  }
  // The pointer is passed by address because the reply may arrive in a different buffer; after
  // this call packet() means the reply.
  uint32_t Submit() { return SvcSubmitRequest(connection_, &packet_); }
  // The reply's length as the header gives it, bounded by the buffer it arrived in.
  uint32_t ReplyLength() const {
    // A failure on the way gives 0, so the decoder is told that nothing arrived. The length in the
    // reply's header is not taken at its word: a reply that claims more than the buffer holds
    // counts as empty.
    uint32_t length = 0;
    if (packet_ == nullptr || SvcGetCommandLength(packet_, &length) != SVC_OK) return 0;
    uint32_t capacity = 0;
    if (SvcGetConnectionBuffer(connection_, &capacity, nullptr) != SVC_OK || length > capacity)
      return 0;
    return length;
  }
  // The request's body is wiped before the buffer is given back.
  void WipeOnRelease() { wipe_ = true; }
  // Keeps the connection reserved past the scope (a buffer handed to the caller).
  void Keep() { held_ = false; }
  // Clearing held_ first makes a second call do nothing. The wipe has to come before the release,
  // since afterwards the buffer is open to other users of the connection. The destructor has no
  // one to report to, so both statuses are dropped.
  void Release() {
    if (!held_) return;
    held_ = false;
    if (wipe_) SUP_IGNORE_STATUS(SvcWipeConnectionBuffer(connection_, length_));
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection_));
  }

  uint8_t* packet() const { return packet_; }
  uint32_t capacity() const { return capacity_; }

 private:
  SVC_HANDLE connection_;
  uint8_t* packet_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  bool held_ = false;
  bool wipe_ = false;
};

// A request of a fixed length: encoded by `put`, its reply decoded by `get` once the status
// is 0 (a reply without a body to read passes no `get`).
template <typename Put, typename GetReply>
uint32_t Exchange(SVC_HANDLE connection, uint32_t request, uint32_t length, bool secret, Put put,
                  GetReply get) {
  Command command(connection);
  uint32_t status = command.Allocate(request, length);
  if (status != SVC_OK) return status;
  // Marked before encoding, so the ticket is wiped even when the encoder, the length or the
  // submission fails.
  if (secret) command.WipeOnRelease();
  uint32_t written = 0;
  status = put(command.capacity(), command.packet(), &written);
  if (status == SVC_OK) status = command.SetLength(written);
  if (status != SVC_OK) return status;
  status = command.Submit();
  if (status != SVC_OK) return status;
  // The reply is decoded while the command is still held: `command` releases the connection only
  // after this result has been worked out.
  return get(command.packet(), command.ReplyLength());
}

uint32_t NoReply(const uint8_t*, uint32_t) {
  return SVC_OK;
}

uint32_t SendMessage(SVC_HANDLE connection, SVC_HANDLE task, uint32_t message) {
  const ODS_TASK_MESSAGE body{message, task};
  return Exchange(
      connection, ODS_REQUEST_TASK, ODS_TASK_REQUEST_BYTES, false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_TASK(&body, capacity, packet, length);
      },
      NoReply);
}

uint32_t SendTaskWord(SVC_HANDLE connection, uint32_t request, SVC_HANDLE task, uint32_t value) {
  const ODS_TASK_WORD body{task, value};
  return Exchange(
      connection, request, ODS_TASK_WORD_REQUEST_BYTES, false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_TaskWord(&body, capacity, packet, length);
      },
      NoReply);
}

// A reply that hands out a task handle at 20.
auto TaskHandleInto(SVC_HANDLE* out) {
  // The pointer is captured by value because the closure outlives this function's parameter. The
  // handle is stored on success alone.
  return [out](const uint8_t* packet, uint32_t length) {
    ODS_HANDLE_BODY reply{};
    const uint32_t status = OdsGetReply_Task(packet, length, &reply);
    if (status == SVC_OK) *out = reply.handle;
    return status;
  };
}

uint32_t ObjectRequest(SVC_HANDLE connection, const ODS_OBJECT_REQUEST& body, SVC_HANDLE* out) {
  uint32_t length = body.operation == ODS_OBJECT_CLOSE ? uint32_t{ODS_OBJECT_CLOSE_REQUEST_BYTES}
                                                       : uint32_t{ODS_OBJECT_REQUEST_BYTES};
  if (body.operation == ODS_OBJECT_OPEN) {
    // The path is checked before EntGetPathLength is used for the size and before the connection
    // is reserved, so a bad path costs no request.
    if (OdsCheckPath(reinterpret_cast<const uint8_t*>(&body.path), sizeof body.path) != SVC_OK)
      return SVC_BAD_ARGUMENT;
    length += EntGetPathLength(&body.path);
  }
  return Exchange(
      connection, ODS_REQUEST_OBJECT, length, false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* written) {
        return OdsPutRequest_OBJECT(&body, capacity, packet, written);
      },
      [out](const uint8_t* packet, uint32_t replyLength) {
        ODS_HANDLE_BODY reply{};
        const uint32_t status = OdsGetReply_OBJECT(packet, replyLength, &reply);
        // Open, close and release pass no `out`, yet their reply is still decoded, so a malformed
        // one fails the call.
        if (status == SVC_OK && out != nullptr) *out = reply.handle;
        return status;
      });
}

// Fits just the operations without a path, allocate and release, since it announces the fixed
// length alone. ScanRead and the closing request of a scan add the path's bytes themselves.
uint32_t ScanRequest(SVC_HANDLE connection, const ODS_SCAN_REQUEST& body, SVC_HANDLE* out) {
  return Exchange(
      connection, ODS_REQUEST_SCAN, ODS_SCAN_REQUEST_BYTES, false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_SCAN(&body, capacity, packet, length);
      },
      [out](const uint8_t* packet, uint32_t length) {
        ODS_SCAN_REPLY reply{};
        const uint32_t status = OdsGetReply_SCAN(packet, length, &reply);
        if (status == SVC_OK && out != nullptr) *out = reply.scan;
        return status;
      });
}

// The server-side handle of the caller's catalog view, read with the view pinned. A view is
// made on the catalog at its first request and view 0 names none there, so the view is made
// ready as for any request through it.
uint32_t ServerViewOf(SVC_HANDLE view, uint64_t* serverView) {
  DtbPinnedView record(view);
  if (record.status() != SVC_OK) return record.status();
  SVC_HANDLE connection = 0;
  return PrvPreProcessView(record.get(), &connection, serverView);
}

// ---- Scans ----

// How one read of the scan (operation 2 or 3) ended: the service's status, or the walk's,
// which ends the scan; `more` when the service asked to be read again.
struct ScanStep {
  uint32_t status = SVC_OK;
  bool more = false;
  bool byCallback = false;  // the status is the callback's own
};

// Sends one read request, checks the reply and passes its records to the callback. The records are
// read in place, so the command stays held throughout and the callback runs with the connection
// reserved.
ScanStep ScanRead(SVC_HANDLE connection, const ODS_SCAN_REQUEST& body, ODS_SCAN_CALLBACK callback,
                  void* user) {
  ScanStep step;
  Command command(connection);
  step.status =
      command.Allocate(ODS_REQUEST_SCAN, ODS_SCAN_REQUEST_BYTES + EntGetPathLength(&body.path));
  if (step.status != SVC_OK) return step;
  uint32_t written = 0;
  step.status = OdsPutRequest_SCAN(&body, command.capacity(), command.packet(), &written);
  if (step.status == SVC_OK) step.status = command.SetLength(written);
  if (step.status != SVC_OK) return step;
  // Kept apart from step.status, which the decoding below overwrites, and put back once the
  // records have been walked. ODS_STATUS_END_OF_SCAN goes on as well, because such a reply can
  // still carry records.
  const uint32_t served = command.Submit();
  step.status = served;
  if (served != SVC_OK && served != ODS_STATUS_END_OF_SCAN) return step;
  const uint32_t length = command.ReplyLength();
  ODS_SCAN_REPLY reply{};
  // This walks every record before the first callback, so a reply with a broken last record is
  // refused whole and not delivered in part.
  step.status = OdsGetReply_SCAN(command.packet(), length, &reply);
  if (step.status != SVC_OK) return step;
  // A reply that asks for more without giving anything would be asked for ever.
  if (served == SVC_OK && reply.count == 0) {
    step.status = SVC_BAD_ARGUMENT;
    return step;
  }
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  for (uint32_t i = 0; i < reply.count; ++i) {
    // The callback gets a pointer to this local, which is gone after the pass, so it has to copy
    // what it wants to keep.
    _tagDTBOBJECT object{};
    step.status = OdsGetScanRecord(command.packet(), length, &at, &object);
    if (step.status != SVC_OK) return step;
    DtbClsByteOrder_DTBOBJECT(&object);
    const uint32_t result = callback != nullptr ? callback(&object, user) : SVC_OK;
    // A nonzero result stops the walk, and the records left in this reply are not delivered.
    if (result != SVC_OK) {
      step.status = result;
      step.byCallback = true;
      return step;
    }
  }
  step.status = served;
  step.more = served == SVC_OK;
  return step;
}

// ---- Buffers ----

// The data header of the caller's buffer, checked against the buffer's own capacity.
uint32_t CheckedWriteHeader(_tagSYSIO* buffer, SVC_HANDLE object, ODS_DATA_HEADER* header) {
  // The mark and the least capacity are tested first, because the next step reads bytes 60 to 91
  // of the packet.
  if (buffer == nullptr || buffer->mark != SVC_IOBUFFER_MARK ||
      buffer->capacity < ODS_DATA_HEADER_BYTES)
    return SVC_BAD_ARGUMENT;
  SYSDATA data{};
  if (OdsClsGet_SYSDATA(PacketOf(buffer) + 60, SYSDATA_BYTES, &data) != SVC_OK)
    return SVC_BAD_ARGUMENT;
  // The data has to fit behind the header: a buffer with a capacity of 1000 can hold at most 908
  // bytes after the first 92.
  if (uint64_t{ODS_DATA_HEADER_BYTES} + data.cmpSize > buffer->capacity) return SVC_BAD_ARGUMENT;
  header->object = object;
  header->data = data;
  return SVC_OK;
}

// Writes WRITE_OBJECT's header around the data that stands in the buffer.
uint32_t PutWriteHeader(_tagSYSIO* buffer, const ODS_DATA_HEADER& header) {
  uint8_t* packet = PacketOf(buffer);
  uint32_t length = 0;
  // The encoder rewrites the body up to 92 and leaves the data behind it. The buffer header was
  // read out beforehand and is put back with the same values.
  uint32_t status = OdsPutRequest_WRITE_OBJECT(&header, buffer->capacity, packet, &length);
  if (status == SVC_OK)
    status = SvcSetCommandHeader(packet, ODS_SERVICE_ID, ODS_REQUEST_WRITE_OBJECT);
  if (status == SVC_OK) status = SvcSetCommandLength(packet, length);
  return status;
}

}  // namespace

// ---- Tasks ----

uint32_t EntOdsAllocateTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE task,
                            SVC_HANDLE jobHandle, SVC_HANDLE jobLog, uint32_t startTime,
                            const _tagDTBTKT* ticket, SVC_HANDLE* streamTask) {
  if (job == nullptr || ticket == nullptr || streamTask == nullptr) return SVC_BAD_ARGUMENT;
  // The ticket now has a second copy in this frame and soon a third in the packet. Passing true
  // below has the packet wiped, and this copy is cleared at the end.
  ODS_ALLOCATE_TASK_REQUEST body{*job, task, jobHandle, jobLog, startTime, *ticket};
  const uint32_t status = Exchange(
      connection, ODS_REQUEST_ALLOCATE_TASK, ODS_ALLOCATE_TASK_REQUEST_BYTES, true,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_ALLOCATE_TASK(&body, capacity, packet, length);
      },
      TaskHandleInto(streamTask));
  // A plain memset on an object that is not read again may be optimized away, which explicit_bzero
  // prevents. The status is kept first, so the clearing happens on failure too.
  explicit_bzero(&body.ticket, sizeof body.ticket);
  return status;
}

uint32_t EntOdsReleaseTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t status) {
  return SendTaskWord(connection, ODS_REQUEST_RELEASE_TASK, streamTask, status);
}

uint32_t EntOdsRunBackupTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t flag) {
  return SendTaskWord(connection, ODS_REQUEST_RUN_BACKUP_TASK, streamTask, flag);
}

uint32_t EntOdsAllocateDummyTask(SVC_HANDLE connection, SVC_HANDLE view, const _tagDTBTKT* ticket,
                                 SVC_HANDLE* streamTask) {
  if (ticket == nullptr || streamTask == nullptr) return SVC_BAD_ARGUMENT;
  // The view is resolved before Exchange reserves the connection, and a failure here ends the call
  // before the ticket is copied.
  uint64_t serverView = 0;
  const uint32_t pinned = ServerViewOf(view, &serverView);
  if (pinned != SVC_OK) return pinned;
  ODS_ALLOCATE_DUMMY_TASK_REQUEST body{*ticket, serverView};
  const uint32_t status = Exchange(
      connection, ODS_REQUEST_ALLOCATE_DUMMY_TASK, ODS_ALLOCATE_DUMMY_TASK_REQUEST_BYTES, true,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_ALLOCATE_DUMMY_TASK(&body, capacity, packet, length);
      },
      TaskHandleInto(streamTask));
  explicit_bzero(&body.ticket, sizeof body.ticket);
  return status;
}

uint32_t EntOdsReleaseDummyTask(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  const ODS_HANDLE_BODY body{streamTask};
  return Exchange(
      connection, ODS_REQUEST_RELEASE_DUMMY_TASK, ODS_RELEASE_DUMMY_TASK_REQUEST_BYTES, false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_RELEASE_DUMMY_TASK(&body, capacity, packet, length);
      },
      NoReply);
}

// ---- Task messages ----

uint32_t EntOdsSnapBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  // The begin and end calls differ in the message number alone. Nothing here remembers that a
  // begin was sent, so pairing them is up to the caller.
  return SendMessage(connection, streamTask, ODS_MESSAGE_SNAP_BEGIN);
}
uint32_t EntOdsSnapEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_SNAP_END);
}
uint32_t EntOdsBackupBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_BACKUP_BEGIN);
}
uint32_t EntOdsBackupEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_BACKUP_END);
}
uint32_t EntOdsRestoreBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_RESTORE_BEGIN);
}
uint32_t EntOdsRestoreEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_RESTORE_END);
}
uint32_t EntOdsVerifyBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_VERIFY_BEGIN);
}
uint32_t EntOdsVerifyEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_VERIFY_END);
}
uint32_t EntOdsRestoreSelection(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return SendMessage(connection, streamTask, ODS_MESSAGE_RESTORE_SELECTION);
}

// ---- Objects ----

uint32_t EntOdsAllocateObject(SVC_HANDLE connection, SVC_HANDLE streamTask, SVC_HANDLE* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  ODS_OBJECT_REQUEST body{};
  body.operation = ODS_OBJECT_ALLOCATE;
  body.task = streamTask;
  return ObjectRequest(connection, body, object);
}

uint32_t EntOdsOpenObject(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, uint32_t flags,
                          uint32_t compType, uint32_t argument, const _tagDTBPATH* path) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  ODS_OBJECT_REQUEST body{};
  body.operation = ODS_OBJECT_OPEN;
  body.object = object;
  body.mode = mode;
  body.flags = flags;
  body.compType = compType;
  body.argument = argument;
  // The length comes from the caller's own record, so it is held against the copy's size before
  // memcpy. The components inside are checked later, in ObjectRequest, on the copy.
  if (EntGetPathLength(path) > sizeof body.path) return SVC_BAD_ARGUMENT;
  std::memcpy(&body.path, path, EntGetPathLength(path));
  return ObjectRequest(connection, body, nullptr);
}

uint32_t EntOdsCloseObject(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags) {
  ODS_OBJECT_REQUEST body{};
  body.operation = ODS_OBJECT_CLOSE;
  body.object = object;
  body.flags = flags;
  return ObjectRequest(connection, body, nullptr);
}

uint32_t EntOdsReleaseObject(SVC_HANDLE connection, SVC_HANDLE object) {
  ODS_OBJECT_REQUEST body{};
  body.operation = ODS_OBJECT_RELEASE;
  body.object = object;
  return ObjectRequest(connection, body, nullptr);
}

// ---- Buffers ----

uint32_t EntOdsGetReadBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  Command command(connection);
  uint32_t status = command.Allocate(ODS_REQUEST_READ_OBJECT, ODS_READ_OBJECT_REQUEST_BYTES);
  if (status != SVC_OK) return status;
  const ODS_HANDLE_BODY body{object};
  uint32_t written = 0;
  status = OdsPutRequest_READ_OBJECT(&body, command.capacity(), command.packet(), &written);
  if (status == SVC_OK) status = command.Submit();
  if (status != SVC_OK) return status;
  ODS_DATA_HEADER reply{};
  // The header is decoded before the buffer is handed over, so the caller gets one whose cmpSize
  // is covered by bytes that arrived.
  status = OdsGetReply_READ_OBJECT(command.packet(), command.ReplyLength(), &reply);
  _tagSYSIO* filled = nullptr;
  if (status == SVC_OK) status = SvcGetConnectionIOBuffer(connection, &filled);
  if (status != SVC_OK) return status;
  // On success the connection stays reserved until EntOdsPutReadBuffer is called. The failures
  // after Allocate return without this, and the scope releases the command.
  command.Keep();
  *buffer = filled;
  return SVC_OK;
}

// Ends what EntOdsGetReadBuffer began. The connection is released even when the buffer is refused,
// and the caller then sees the refusal's status.
uint32_t EntOdsPutReadBuffer(SVC_HANDLE connection, SVC_HANDLE, _tagSYSIO* buffer) {
  const uint32_t status = SvcSetConnectionIOBuffer(connection, buffer);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t EntOdsReadBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer) {
  // The caller's buffer stays with the connection afterwards, so it must carry the mark of an I/O
  // buffer before anything is sent.
  if (buffer == nullptr || *buffer == nullptr || (*buffer)->mark != SVC_IOBUFFER_MARK)
    return SVC_BAD_ARGUMENT;
  _tagSYSIO* filled = nullptr;
  uint32_t status = EntOdsGetReadBuffer(connection, object, &filled);
  if (status != SVC_OK) return status;
  // The connection keeps the caller's buffer; the caller takes the filled one.
  _tagSYSIO* former = nullptr;
  status = SvcSwitchConnectionIOBuffer(connection, *buffer, &former);
  // EntOdsGetReadBuffer left the command held, so it is released here whether or not the switch
  // worked. After a failed switch the caller's pointer is unchanged.
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  if (status != SVC_OK) return status;
  *buffer = former;
  return SVC_OK;
}

uint32_t EntOdsWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  ODS_DATA_HEADER header{};
  uint32_t status = CheckedWriteHeader(*buffer, object, &header);
  if (status != SVC_OK) return status;
  // No command is allocated, because the packet is built in the caller's buffer and not the
  // connection's; the lock reserves the connection in its place.
  status = SvcLockConnection(connection);
  if (status != SVC_OK) return status;
  _tagSYSIO* own = nullptr;
  status = SvcSwitchConnectionIOBuffer(connection, *buffer, &own);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcUnlockConnection(connection));
    return status;
  }
  status = PutWriteHeader(*buffer, header);
  if (status == SVC_OK) {
    uint8_t* packet = PacketOf(*buffer);
    status = SvcSubmitRequest(connection, &packet);
  }
  // The caller's buffer comes back whatever happened; the reply may have moved it.
  _tagSYSIO* lent = nullptr;
  // A connection that had a buffer gets it back in exchange for the caller's. One that had none is
  // asked which buffer it now holds, and is then emptied so that it does not keep what belongs to
  // the caller.
  const uint32_t back = own != nullptr ? SvcSwitchConnectionIOBuffer(connection, own, &lent)
                                       : SvcGetConnectionIOBuffer(connection, &lent);
  if (own == nullptr && back == SVC_OK)
    SUP_IGNORE_STATUS(SvcSetConnectionIOBuffer(connection, nullptr));
  // The pointer may differ from the one passed in, so the caller has to go on with the new value.
  if (back == SVC_OK) *buffer = lent;
  SUP_IGNORE_STATUS(SvcUnlockConnection(connection));
  return status != SVC_OK ? status : back;
}

uint32_t EntOdsGetWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  Command command(connection);
  uint32_t status = command.Allocate(ODS_REQUEST_WRITE_OBJECT, ODS_READ_OBJECT_REQUEST_BYTES);
  if (status != SVC_OK) return status;
  // The handle and zeros up to the data; the caller fills the header and the data.
  const ODS_HANDLE_BODY body{object};
  uint32_t written = 0;
  // The read request's encoder serves here because both bodies have the object handle at 20.
  status = OdsPutRequest_READ_OBJECT(&body, command.capacity(), command.packet(), &written);
  _tagSYSIO* lent = nullptr;
  if (status == SVC_OK) status = SvcGetConnectionIOBuffer(connection, &lent);
  if (status != SVC_OK) return status;
  // The connection stays reserved until EntOdsPutWriteBuffer gives the buffer back.
  command.Keep();
  *buffer = lent;
  return SVC_OK;
}

uint32_t EntOdsPutWriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO* buffer) {
  ODS_DATA_HEADER header{};
  // A refused header does not return at once: the buffer still has to go back and the connection
  // still has to be released. The first failure is the one reported.
  uint32_t status = CheckedWriteHeader(buffer, object, &header);
  const uint32_t set = SvcSetConnectionIOBuffer(connection, buffer);
  if (status == SVC_OK) status = set;
  // With a cmpSize of 0 nothing is sent, so a caller that has no data can give the buffer back
  // this way.
  if (status == SVC_OK && header.data.cmpSize != 0) {
    status = PutWriteHeader(buffer, header);
    uint8_t* packet = PacketOf(buffer);
    if (status == SVC_OK) status = SvcSubmitRequest(connection, &packet);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// ---- Scans ----

uint32_t EntOdsAllocateScan(SVC_HANDLE connection, SVC_HANDLE streamTask, SVC_HANDLE* scan) {
  if (scan == nullptr) return SVC_BAD_ARGUMENT;
  ODS_SCAN_REQUEST body{};
  body.operation = ODS_SCAN_ALLOCATE;
  body.task = streamTask;
  return ScanRequest(connection, body, scan);
}

uint32_t EntOdsReleaseScan(SVC_HANDLE connection, SVC_HANDLE scan) {
  ODS_SCAN_REQUEST body{};
  body.operation = ODS_SCAN_RELEASE;
  body.scan = scan;
  return ScanRequest(connection, body, nullptr);
}

uint32_t EntOdsScanObjectsEx(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t flags,
                             const _tagDTBPATH* path, ODS_SCAN_CALLBACK callback, void* user) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t length = EntGetPathLength(path);
  if (length > ODS_PATH_MAX_BYTES || length > sizeof(_tagDTBPATH)) return SVC_BAD_ARGUMENT;
  // One body serves the whole scan: the handle, flags and path are repeated in every request, and
  // just the operation changes from first to next to close.
  ODS_SCAN_REQUEST body{};
  body.scan = scan;
  body.flags = flags;
  std::memcpy(&body.path, path, length);
  body.operation = ODS_SCAN_FIRST;
  ScanStep step = ScanRead(connection, body, callback, user);
  // The loop ends at the end of the scan, on an error or when the callback stops it. It cannot go
  // round on empty replies, because ScanRead refuses one that asks for more without giving a
  // record.
  while (step.more) {
    body.operation = ODS_SCAN_NEXT;
    step = ScanRead(connection, body, callback, user);
  }
  body.operation = ODS_SCAN_CLOSE;
  // The close is sent however the scan ended, even when the first read failed; its own status is
  // dropped so that it does not hide the scan's.
  SUP_IGNORE_STATUS(Exchange(
      connection, ODS_REQUEST_SCAN, ODS_SCAN_REQUEST_BYTES + EntGetPathLength(&body.path), false,
      [&](uint32_t capacity, uint8_t* packet, uint32_t* length) {
        return OdsPutRequest_SCAN(&body, capacity, packet, length);
      },
      NoReply));
  // Tested first, so that a callback value equal to ODS_STATUS_END_OF_SCAN reaches the caller
  // unchanged and is not turned into success.
  if (step.byCallback) return step.status;
  return step.status == ODS_STATUS_END_OF_SCAN ? uint32_t{SVC_OK} : step.status;
}

uint32_t EntOdsScanObjects(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t flags, const char* path,
                           ODS_SCAN_CALLBACK callback, void* user) {
  _tagDTBPATH record{};
  const uint32_t status =
      EntGetPathFromString(path != nullptr ? path : "", ODS_PATH_MAX_BYTES, &record);
  if (status != SVC_OK) return status;
  return EntOdsScanObjectsEx(connection, scan, flags, &record, callback, user);
}

// No packet or copy of the ticket is made in this function, so unlike the task allocations it has
// nothing to wipe.
uint32_t EntOdsAuthenticate(SVC_HANDLE connection, const _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  return SvcAuthenticateConnection(connection, ticket);
}
