// Tape-format sessions and the formatter commands: the device controller hands the formatter
// of the open stream one record at a time (a header and its data part), brackets a backup
// run's records in session markers, and sends the formatter the media header, open, close,
// flush and password commands. All record traffic of a drive runs under its tape-format lock,
// so that no marker or record of one connection falls inside another's record.
#include <atomic>
#include <cstring>

#include "../ltf/ltfstream.h"  // the tape-format buffer the formatters take
#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxalloc_int.h"
#include "dcsxltf_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/variant.h"

namespace {

// Formatter commands.
enum : uint32_t {
  // Each command code is the second argument of a formatter call, next to an array of variants
  // whose meaning depends on the code.
  kDecodeMediaHeader = 0x5000000,
  kWriteMediaHeader = 0x5000001,
  kOpen = 0x5000003,
  kClose = 0x5000004,
  kFlush = 0x5000006,
  kWriteHeader = 0x5000007,
  kWriteData = 0x5000008,
  kReadHeader = 0x5000009,
  kReadData = 0x500000a,
  kWriteContinuation = 0x500000b,
  kCheckPassword = 0x500000c,
  kCheckPassphrase = 0x500000e,
  // Every command passes an array of this many variants. Slots the caller doesn't fill are zeroed,
  // and some commands return a value in one of them, as open and write header do in slot 2.
  kArguments = 6,
  kDefaultFormat = 4,
  // A medium with this value has no format of its own yet, and lookups replace it with
  // kDefaultFormat: 255 leads to the formatter of format 4.
  kFormatNotSet = 255,
  kActionReading = 1,
  kActionWriting = 2,
  kSessionOptions = 1,
};

// The record's fields in its packet (dcs/protocol.h's data header).
enum : uint32_t {
  // Byte offsets from the start of the packet. The position takes 8 bytes (28 to 35), the media id
  // 16 (36 to 51), the fields after it 4 each, and the offset at 84 takes 8 again.
  kAtPosition = 28,
  kAtMedia = 36,
  kAtDataRate = 52,
  kAtOptions = 56,
  kAtTag = 60,
  kAtLogStrId = 64,
  kAtPhyStrId = 68,
  kAtCompType = 72,
  kAtCmpSize = 76,
  kAtUncSize = 80,
  kAtOffset = 84,
};

uint32_t CallByHandle(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments) {
  return SvcCallDriverByHandle(formatter, code, arguments);
}

// The two outside calls that can be replaced together: the formatter command and the query for the
// frame position.
const DCS_LTF_CALLS kKernelCalls = {CallByHandle, DcsClsGetFramePosition};
// The pointer is atomic, so a thread in the middle of a request sees either the old table or the
// new one. Each use loads it afresh.
std::atomic<const DCS_LTF_CALLS*> g_calls{&kKernelCalls};

uint32_t Call(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments) {
  return g_calls.load()->formatter(formatter, code, arguments);
}

// The variant borrows the pointer, so what it points to must outlive the call. The const is cast
// away only because the variant has a single pointer field.
SVC_VARIANT Pointer(const void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = const_cast<void*>(pointer);
  return variant;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// The packet starts directly behind the buffer's own header. It moves with the record, so a
// pointer taken before a resize must be taken again afterwards.
uint8_t* PacketOf(_tagSYSIO* record) {
  return reinterpret_cast<uint8_t*>(record + 1);
}

LTF_BUFFER BufferOf(_tagSYSIO* record) {
  uint8_t* packet = PacketOf(record);
  LTF_BUFFER buffer{};
  buffer.options = bytes::GetU32(packet + kAtOptions);
  buffer.tag = bytes::GetU32(packet + kAtTag);
  buffer.logStrId = bytes::GetU32(packet + kAtLogStrId);
  buffer.phyStrId = bytes::GetU32(packet + kAtPhyStrId);
  buffer.compType = bytes::GetU32(packet + kAtCompType);
  buffer.cmpSize = bytes::GetU32(packet + kAtCmpSize);
  buffer.uncSize = bytes::GetU32(packet + kAtUncSize);
  buffer.offset = bytes::GetU64(packet + kAtOffset);
  // Needs a record that passed RecordFits. A capacity of DCS_LTF_DATA_AT + 100 leaves 100 bytes
  // for data, while one below DCS_LTF_DATA_AT would wrap to a huge unsigned number.
  buffer.dataCapacity = record->capacity - DCS_LTF_DATA_AT;
  buffer.data = packet + DCS_LTF_DATA_AT;
  return buffer;
}

// Copies back what a formatter read. The options are left out, since they come from the request,
// and position, media id and data rate are stamped separately.
void StoreRecordFields(const LTF_BUFFER& buffer, uint8_t* packet) {
  bytes::PutU32(packet + kAtTag, buffer.tag);
  bytes::PutU32(packet + kAtLogStrId, buffer.logStrId);
  bytes::PutU32(packet + kAtPhyStrId, buffer.phyStrId);
  bytes::PutU32(packet + kAtCompType, buffer.compType);
  bytes::PutU32(packet + kAtCmpSize, buffer.cmpSize);
  bytes::PutU32(packet + kAtUncSize, buffer.uncSize);
  bytes::PutU64(packet + kAtOffset, buffer.offset);
}

void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (int i = 0; i < 4; ++i) bytes::PutU32(at + 4 * i, guid.data[i]);
}

// Position and media id go into the record before the formatter sees it.
uint32_t StampRecord(_tagDCSDEV* device, uint8_t* packet) {
  // The position is fetched first, so when that fails the packet is still untouched.
  DCS_POSITION position{};
  uint32_t status = g_calls.load()->framePosition(device, &position);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + kAtPosition, position.first);
  // The two halves lie side by side at 28 and 32, and the reply reads them back as one 64-bit
  // value.
  bytes::PutU32(packet + kAtPosition + 4, position.second);
  PutGuid(packet + kAtMedia, device->media.mediaObjectId);
  return SVC_OK;
}

// The rate is only information for the reply, so a failed query gives 0 instead of failing a
// record that was already moved.
void StampDataRate(_tagDCSDEV* device, uint8_t* packet) {
  uint32_t rate = 0;
  if (DcsClsGetDataRate(device, &rate) != SVC_OK) rate = 0;
  bytes::PutU32(packet + kAtDataRate, rate);
}

// The fixed part must fit before any field is read or the data capacity is worked out.
bool RecordFits(const _tagSYSIO* record) {
  return record != nullptr && record->capacity >= DCS_LTF_DATA_AT;
}

// The formatter of the open stream, else the one of the medium's format.
uint32_t FormatterFor(_tagDCSDEV* device, SVC_HANDLE* formatter) {
  // An open stream keeps its own formatter, whatever format the medium's record names.
  if (device->formatter != 0) {
    *formatter = device->formatter;
    return SVC_OK;
  }
  const uint32_t format =
      device->media.logicalFormat == kFormatNotSet ? kDefaultFormat : device->media.logicalFormat;
  return DcsClsFindLtf(format, formatter);
}

// A marker is a header without a data part. Its one value travels in logStrId: the session time
// for BSES, 0 for ESES.
uint32_t WriteMarker(_tagDCSDEV* device, uint32_t options, uint32_t tag, uint32_t value) {
  LTF_BUFFER marker{};
  marker.options = options;
  marker.tag = tag;
  marker.logStrId = value;
  SVC_VARIANT arguments[kArguments] = {Pointer(device), Pointer(&marker)};
  return Call(device->formatter, kWriteHeader, arguments);
}

// The caller holds the tape-format lock, which keeps the test of sessionOpen and the marker
// together.
uint32_t LockedBeginSession(_tagDCSDEV* device, uint32_t sessionTime) {
  // Checked again here because the public entry looked at the formatter before it waited for the
  // lock.
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  if (device->sessionOpen != 0) return DCS_STATUS_SESSION_OPEN;
  uint32_t status = WriteMarker(device, kSessionOptions, LtfTag("BSES"), sessionTime);
  if (status == SVC_OK) {
    // Both flags are set only once the marker is written, so a failed begin leaves no session open
    // and can be tried again.
    device->sessionOpen = 1;
    device->ltf.sessionOpen = 1;
  }
  return status;
}

// Runs `work` under the drive's tape-format lock; 4006 when the stream has none.
template <typename Work>
uint32_t UnderLtfLock(_tagDCSDEV* device, Work work) {
  // The guard lives until the return, so the lock covers the whole of the work and is given back
  // on every path.
  const PrvLtfGuard ltf(device);
  if (!ltf.held()) return ltf.status();
  return work();
}

// The connection's I/O buffer leaves the connection while the record is worked on, so that a
// read may grow it, and goes back afterwards.
struct RecordOfConnection {
  // Takes the buffer in two steps: fetch it, then set the connection's buffer to null. If the
  // second step fails, the record is still known and the destructor sets it again.
  explicit RecordOfConnection(SVC_HANDLE connection) : connection(connection) {
    status = SvcGetConnectionIOBuffer(connection, &record);
    // A connection without a buffer succeeds with a null record, which is turned into an error so
    // that no caller works on null.
    if (status == SVC_OK && record == nullptr) status = SVC_BAD_ARGUMENT;
    if (status == SVC_OK) status = SvcSetConnectionIOBuffer(connection, nullptr);
  }
  // Hands back whatever `record` points to now, which after a read may be a different, larger
  // buffer than the one taken.
  ~RecordOfConnection() {
    if (record != nullptr) SUP_IGNORE_STATUS(SvcSetConnectionIOBuffer(connection, record));
  }
  SVC_HANDLE connection;
  _tagSYSIO* record = nullptr;
  uint32_t status = SVC_OK;
};

// Pins the drive of a data request and checks that the connection holds it and that a stream
// is open.
uint32_t PinStreamDevice(SVC_HANDLE connection, SVC_HANDLE handle, _tagDCSDEV** device) {
  // The drive may be pinned even when a later check fails, so callers release it whatever status
  // comes back.
  uint32_t status = Rel_DcsClsGetDEV(handle, device);
  if (status != SVC_OK) return status;
  // The holder is checked before the stream, so a connection that doesn't hold the drive gets that
  // error and learns nothing of the stream's state.
  status = PrvDcsCheckHolder(&(*device)->common, connection);
  if (status == SVC_OK && ((*device)->streamMode == DCS_STREAM_NONE || (*device)->ltfLock == 0)) {
    status = DCS_STATUS_NO_STREAM;
  }
  return status;
}

// A failure of the work wins over one of the packing. The length is set whenever the reply was
// packed, so a failed request still answers with its header.
uint32_t FinishReply(uint32_t status, uint32_t put, uint8_t* packet, uint32_t written) {
  if (put == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status != SVC_OK ? status : put;
}

// Reads the same offsets the record functions write. The device handle is not among them, so the
// callers fill it in.
void ReadReplyHeader(const uint8_t* packet, DCS_DATA_HEADER* header) {
  header->position = bytes::GetU64(packet + kAtPosition);
  for (int i = 0; i < 4; ++i) header->media.data[i] = bytes::GetU32(packet + kAtMedia + 4 * i);
  header->dataRate = bytes::GetU32(packet + kAtDataRate);
  header->mode = bytes::GetU32(packet + kAtOptions);
  header->data.tag = bytes::GetU32(packet + kAtTag);
  header->data.logStrId = bytes::GetU32(packet + kAtLogStrId);
  header->data.phyStrId = bytes::GetU32(packet + kAtPhyStrId);
  header->data.compType = bytes::GetU32(packet + kAtCompType);
  header->data.cmpSize = bytes::GetU32(packet + kAtCmpSize);
  header->data.uncSize = bytes::GetU32(packet + kAtUncSize);
  header->data.offset = bytes::GetU64(packet + kAtOffset);
}

}  // namespace

void PrvDcsSetLtfCalls(const DCS_LTF_CALLS* calls) {
  // Null brings back the built-in table. Only the pointer is kept, so a replacement must live as
  // long as it is in use.
  g_calls.store(calls != nullptr ? calls : &kKernelCalls);
}

uint32_t PrvLtfLock(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // The handle is copied before the wait, since the stream may be closed, or closed and opened
  // again with another lock, while this thread waits.
  const SVC_HANDLE lock = device->ltfLock;
  if (lock == 0) return DCS_STATUS_NO_STREAM;
  uint32_t status = SvcLockResource(lock);
  if (status != SVC_OK) return status;
  // A close that began meanwhile has flushed, or will flush once this gives the lock back.
  bool closing{};
  {
    DcsDeviceLock hold(&device->common);
    // Holding the lock is not enough: the stream must not be closing, and the drive must still use
    // this very lock. The device lock makes the two fields one consistent view.
    closing = device->streamClosing != 0 || device->ltfLock != lock;
  }
  if (closing) {
    SUP_IGNORE_STATUS(SvcUnlockResource(lock));
    return DCS_STATUS_NO_STREAM;
  }
  // The owner is recorded only after the checks, so a thread that was turned away never appears as
  // the holder.
  device->ltfLockOwner.store(SvcGetCurrentThreadIdEx());
  return SVC_OK;
}

void PrvLtfUnlock(_tagDCSDEV* device) {
  // Cleared while the lock is still held. Done after the unlock, it could wipe out the id of the
  // next thread to get it.
  device->ltfLockOwner.store(0);
  SUP_IGNORE_STATUS(SvcUnlockResource(device->ltfLock));
}

uint32_t DcsClsLtfBeginSession(_tagDCSDEV* device, uint32_t sessionTime) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // A quick answer without waiting for the lock; the locked part tests it again.
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  return UnderLtfLock(device, [&] { return LockedBeginSession(device, sessionTime); });
}

// For callers that already hold the tape-format lock. DcsClsLtfEndSession comes here through
// UnderLtfLock.
uint32_t DcsClsLtfLockedEndSession(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->sessionOpen == 0) return DCS_STATUS_NO_SESSION;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  const uint32_t status = WriteMarker(device, 0, LtfTag("ESES"), 0);
  // The session counts as ended even if its marker could not be written, so a second call gets
  // DCS_STATUS_NO_SESSION and writes no other marker.
  device->sessionOpen = 0;
  device->ltf.sessionOpen = 0;
  return status;
}

uint32_t DcsClsLtfEndSession(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->sessionOpen == 0) return DCS_STATUS_NO_SESSION;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  return UnderLtfLock(device, [&] { return DcsClsLtfLockedEndSession(device); });
}

uint32_t DcsClsLtfLockedFlush(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // Without a formatter there is no record layer to flush, so the drive's own write buffer is
  // flushed directly.
  if (device->formatter == 0) return DcsClsFlushWrite(device);
  SVC_VARIANT arguments[kArguments] = {Pointer(device)};
  return Call(device->formatter, kFlush, arguments);
}

uint32_t DcsClsLtfFlush(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // This path skips the tape-format lock, which a drive without an open stream may not have;
  // UnderLtfLock would then refuse the flush.
  if (device->formatter == 0) return DcsClsFlushWrite(device);
  return UnderLtfLock(device, [&] { return DcsClsLtfLockedFlush(device); });
}

uint32_t DcsClsLtfLockedBeginSession(_tagDCSDEV* device, uint32_t sessionTime) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  return LockedBeginSession(device, sessionTime);
}

uint32_t DcsClsLtfOpen(_tagDCSDEV* device, uint32_t openMode, uint32_t* result) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  // Set before the command, so that the formatter already finds the direction while it handles the
  // open. Any mode other than read counts as writing.
  device->ltf.direction =
      (openMode & DCS_OPEN_MODE_MASK) == DCS_OPEN_READ ? DCS_STREAM_READ : DCS_STREAM_WRITE;
  SVC_VARIANT arguments[kArguments] = {Pointer(device), Number(openMode)};
  const uint32_t status = Call(device->formatter, kOpen, arguments);
  // The formatter returns its result in slot 2. It is copied out on failure too, and is 0 if the
  // formatter left the slot alone.
  if (result != nullptr) *result = arguments[2].value.u32;
  return status;
}

uint32_t DcsClsLtfClose(_tagDCSDEV* device, uint32_t openMode) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  SVC_VARIANT arguments[kArguments] = {Pointer(device), Number(openMode)};
  const uint32_t status = Call(device->formatter, kClose, arguments);
  // The direction is reset whatever the formatter answered, so a failed close leaves no direction
  // behind.
  device->ltf.direction = DCS_STREAM_NONE;
  return status;
}

// Every formatter is asked in turn; the first that recognises the medium has filled the record.
uint32_t DcsClsLtfDecodeMediaHeader(_tagDCSDEV* device, const uint8_t* header,
                                    const uint8_t* second, DCSMED* record) {
  if (device == nullptr || header == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE next = 0;
  // `next` is both the cursor of the walk over all instances and, once the instance proves to be a
  // formatter, the handle the command goes to.
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    DcsPinnedInstance instance(next);
    if (instance.status() != SVC_OK) continue;
    SVC_INSTANCE_FACTS facts{};
    const bool formatter =
        SvcGetInstanceFacts(instance.get(), &facts) == SVC_OK && facts.type == DCS_CLASS_FORMATTER;
    // The pin is needed only to read the instance's class, and is dropped before the formatter is
    // called.
    SUP_IGNORE_STATUS(instance.reset());
    if (!formatter) continue;
    SVC_VARIANT arguments[kArguments] = {Pointer(device), Number(0), Pointer(header),
                                         Pointer(second), Pointer(record)};
    // Any failure means that this formatter doesn't know the medium, and the walk goes on; the
    // individual status is not reported.
    if (Call(next, kDecodeMediaHeader, arguments) == SVC_OK) return SVC_OK;
  }
  return DCS_STATUS_NO_FORMATTER_FOR_MEDIA;
}

uint32_t DcsClsLtfWriteMediaHeader(_tagDCSDEV* device, const DCSMED* record, uint32_t flags) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE formatter = 0;
  // The format comes from the record to be written, not from the drive's open stream or its
  // present medium, because the new header decides which formatter must write it.
  const uint32_t format =
      record->logicalFormat == kFormatNotSet ? kDefaultFormat : record->logicalFormat;
  uint32_t status = DcsClsFindLtf(format, &formatter);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[kArguments] = {Pointer(device), Pointer(record), Number(flags)};
  return Call(formatter, kWriteMediaHeader, arguments);
}

uint32_t DcsClsCompareMediaPasswords(_tagDCSDEV* device, const char* password) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE formatter = 0;
  uint32_t status = FormatterFor(device, &formatter);
  if (status != SVC_OK) return status;
  // A null password is passed as an empty string, so the formatter always gets a string to
  // compare.
  SVC_VARIANT arguments[kArguments] = {Pointer(device),
                                       Pointer(password != nullptr ? password : "")};
  return Call(formatter, kCheckPassword, arguments);
}

// A formatter that does not check passphrases agrees only for a medium without encryption.
uint32_t DcsClsCrsCompareMediaPassphrases(_tagDCSDEV* device, const char* passphrase,
                                          uint32_t number, const char* second) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE formatter = 0;
  uint32_t status = FormatterFor(device, &formatter);
  if (status == SVC_OK) {
    SVC_VARIANT arguments[kArguments] = {Pointer(device), Pointer(passphrase), Number(number),
                                         Pointer(second)};
    status = Call(formatter, kCheckPassphrase, arguments);
  }
  // For example, with encryptionMode 0 an unhandled command gives SVC_OK, and with 1 it gives
  // DCS_STATUS_WRONG_PASSPHRASE. Other statuses pass through unchanged.
  if (status == SVC_NOT_HANDLED) {
    return device->media.encryptionMode == 0 ? SVC_OK : uint32_t{DCS_STATUS_WRONG_PASSPHRASE};
  }
  return status;
}

uint32_t DcsClsLtfLockedWrite(_tagDCSDEV* device, _tagSYSIO* record) {
  if (device == nullptr || !RecordFits(record)) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  uint8_t* packet = PacketOf(record);
  LTF_BUFFER buffer = BufferOf(record);
  // The size comes from the packet, so it is held against the room behind the fixed part before
  // the formatter is told to take that many bytes.
  if (buffer.cmpSize > buffer.dataCapacity) return SVC_BAD_ARGUMENT;
  // A record of other options than the bytes before it begins at the next block: the
  // position the reply gives is where its header lands, as a read finds it.
  uint32_t status = PrvStartFrameForOptions(device, buffer.options);
  // Must follow the frame start, which can move the position that is stamped here.
  if (status == SVC_OK) status = StampRecord(device, packet);
  if (status != SVC_OK) return status;
  SVC_VARIANT header[kArguments] = {Pointer(device), Pointer(&buffer)};
  status = Call(device->formatter, kWriteHeader, header);
  if (status != SVC_OK) return status;
  // The formatter reports in slot 2 where the header really went, and this replaces the position
  // stamped before the write.
  bytes::PutU64(packet + kAtPosition, header[2].value.u64);
  // The data command is sent even for a size of 0, so a formatter sees a header and a data command
  // for each record written.
  SVC_VARIANT data[kArguments] = {Pointer(device), Pointer(&buffer), Number(buffer.cmpSize),
                                  Number(0)};
  status = Call(device->formatter, kWriteData, data);
  if (status == SVC_OK) StampDataRate(device, packet);
  return status;
}

uint32_t DcsClsLtfWrite(_tagDCSDEV* device, _tagSYSIO* record) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return UnderLtfLock(device, [&] { return DcsClsLtfLockedWrite(device, record); });
}

// The caller holds the tape-format lock. `record` is passed by address because a large data part
// may replace the buffer.
uint32_t DcsClsLtfLockedRead(_tagDCSDEV* device, _tagSYSIO** record) {
  if (device == nullptr || record == nullptr || !RecordFits(*record)) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  // Stamped before the header is read, so the reply gives the position at which this read began.
  uint32_t status = StampRecord(device, PacketOf(*record));
  if (status != SVC_OK) return status;
  LTF_BUFFER buffer = BufferOf(*record);
  SVC_VARIANT header[kArguments] = {Pointer(device), Pointer(&buffer)};
  status = Call(device->formatter, kReadHeader, header);
  if (status != SVC_OK) return status;
  // A data part beyond the largest record is a bad header; the buffer stays as it is.
  if (buffer.cmpSize > DCS_LTF_MAX_DATA) return LTF_STATUS_BAD_HEADER;
  StoreRecordFields(buffer, PacketOf(*record));
  if (buffer.cmpSize != 0) {
    // The check against DCS_LTF_MAX_DATA comes first, which bounds this sum. A record with 100
    // bytes of data needs DCS_LTF_DATA_AT + 100.
    const uint32_t need = DCS_LTF_DATA_AT + buffer.cmpSize;
    if ((*record)->capacity < need) {
      status = SvcResizeIOBuffer(need, record);
      if (status != SVC_OK) return status;
    }
    // A resize may move the record, so the pointer and capacity taken by BufferOf are worked out
    // again before the data is read.
    buffer.data = PacketOf(*record) + DCS_LTF_DATA_AT;
    buffer.dataCapacity = (*record)->capacity - DCS_LTF_DATA_AT;
    SVC_VARIANT data[kArguments] = {Pointer(device), Pointer(&buffer), Number(buffer.cmpSize)};
    status = Call(device->formatter, kReadData, data);
    if (status != SVC_OK) return status;
  }
  StampDataRate(device, PacketOf(*record));
  return SVC_OK;
}

uint32_t DcsClsLtfRead(_tagDCSDEV* device, _tagSYSIO** record) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return UnderLtfLock(device, [&] { return DcsClsLtfLockedRead(device, record); });
}

uint32_t DcsClsLtfReadAcrossMedia(_tagDCSDEV* device, _tagSYSIO** record) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return UnderLtfLock(device, [&] {
    // The flag is raised and cleared inside the lock, on success and failure alike, so that no
    // other connection's read runs with it.
    device->ltf.readAcrossMedia = 1;
    const uint32_t status = DcsClsLtfLockedRead(device, record);
    device->ltf.readAcrossMedia = 0;
    return status;
  });
}

uint32_t DcsClsLtfLockedWriteContinuationHeader(_tagDCSDEV* device, uint32_t value) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  SVC_VARIANT arguments[kArguments] = {Pointer(device), Number(value)};
  return Call(device->formatter, kWriteContinuation, arguments);
}

uint32_t DcsClsLtfWriteContinuationHeader(_tagDCSDEV* device, uint32_t value) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  return UnderLtfLock(device,
                      [&] { return DcsClsLtfLockedWriteContinuationHeader(device, value); });
}

uint32_t DcsClsLtfSeekHeader(_tagDCSDEV* device, uint32_t tag, uint32_t limit, uint32_t options,
                             DCS_POSITION* position) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  // Only the seek itself runs under the lock; the tests above answer at once when no formatter is
  // attached.
  return UnderLtfLock(
      device, [&] { return DcsClsLtfLockedSeekHeader(device, tag, limit, options, position); });
}

uint32_t DcsClsLtfControlSeekContinuationHeader(_tagDCSDEV* device, DCS_POSITION* position) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->formatter == 0) return DCS_STATUS_NO_STREAM;
  return UnderLtfLock(device, [&] { return DcsClsLtfSeekContinuationHeader(device, position); });
}

uint32_t PrvRpl_DCS_LTF_WRITE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet) {
  DCS_DATA_HEADER request{};
  // A data part beyond the bytes received or beyond the largest record never reaches the
  // formatter.
  uint32_t status = DcsGetRequest_LTF_WRITE(packet, length, &request);
  if (status == SVC_OK && request.data.cmpSize > DCS_LTF_MAX_DATA) status = SVC_BAD_ARGUMENT;
  // Up to here nothing is pinned or taken, so a bad request can simply return, without a packed
  // reply.
  if (status != SVC_OK) return status;
  _tagDCSDEV* device = nullptr;
  status = PinStreamDevice(connection, request.device, &device);
  uint8_t* reply = packet;
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, kActionWriting));
    // The record goes back to the connection at the end of this block, before the reply asks for
    // the connection's buffer again.
    RecordOfConnection record(connection);
    status = record.status;
    if (status == SVC_OK && request.data.cmpSize != 0) status = PrvFaultAt(kDcsDataRecordFault, 0);
    if (status == SVC_OK) status = DcsClsLtfWrite(device, record.record);
    // The answer's fields are read from the record the write stamped; without a record they come
    // from the request packet.
    if (record.record != nullptr) reply = PacketOf(record.record);
    SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  DCS_DATA_HEADER answer{};
  // Copied into a local header first, because the reply may be packed over the very bytes it is
  // read from.
  ReadReplyHeader(reply, &answer);
  answer.device = request.device;
  uint32_t capacity = 0;
  uint32_t put = SvcGetConnectionBuffer(connection, &capacity, &reply);
  uint32_t written = 0;
  if (put == SVC_OK) put = DcsPutReply_LTF_WRITE(&answer, capacity, reply, &written);
  return FinishReply(status, put, reply, written);
}

uint32_t PrvRpl_DCS_LTF_READ(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_DATA_HEADER request{};
  uint32_t status = DcsGetRequest_LTF_READ(packet, length, &request);
  if (status != SVC_OK) return status;
  _tagDCSDEV* device = nullptr;
  status = PinStreamDevice(connection, request.device, &device);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, kActionReading));
    RecordOfConnection record(connection);
    status = record.status;
    // The address of the guard's own member is passed, so a buffer grown by the read is the one
    // the destructor hands back.
    if (status == SVC_OK) status = DcsClsLtfRead(device, &record.record);
    SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  uint8_t* reply = nullptr;
  uint32_t capacity = 0;
  uint32_t put = SvcGetConnectionBuffer(connection, &capacity, &reply);
  // Without a buffer there is nothing to read the header from or to pack a reply into, and the
  // read's own error still comes first.
  if (put != SVC_OK) return status != SVC_OK ? status : put;
  DCS_DATA_HEADER answer{};
  ReadReplyHeader(reply, &answer);
  answer.device = request.device;
  // The header may already be stored when the data read fails: a stored size of 4096 then goes out
  // as 0, so the reply doesn't announce data that was not read.
  if (status != SVC_OK) answer.data.cmpSize = 0;  // the fixed part alone
  uint32_t written = 0;
  put = DcsPutReply_LTF_READ(&answer, capacity, reply, &written);
  return FinishReply(status, put, reply, written);
}
