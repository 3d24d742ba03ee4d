// The device controller's and data stream's client calls as the stand-in's own tests link them
// (every other test program links the shipped ones): each
// call goes as a CALL request on a local connection of its own to the stand-in service module
// that the test kernel serves as the device controller or the data stream ("standin.h"), and
// answers what the stand-in's script says. A call that names a catalog task hands the
// stand-in the task's ticket, as a runner does: the one given, or that of the catalog view or
// context the call goes through.
// Out-parameters are written only on 0 (a returned text also on 6026).
#include <cstring>
#include <initializer_list>
#include <string>

#include "conn_int.h"
#include "dtb/context.h"
#include "dtb/image.h"
#include "dtb/records.h"
#include "ods/stream.h"
#include "standin.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// A reply in decoded form. It starts out zeroed, and callers read words by index without looking
// at the count, so a word the reply did not carry reads as 0.
struct Answer {
  uint32_t words = 0;
  uint64_t word[ZSD_MAX_WORDS] = {};
  uint32_t blobLength = 0;
  uint8_t blob[ZSD_MAX_BLOB] = {};
};

// Where a reply's blob goes when it may be larger than an answer holds.
struct Bulk {
  uint8_t* into = nullptr;
  uint32_t capacity = 0;
};

// Reads the reply body into the answer, the blob into the bulk target when there is one; 36
// for a body that does not hold what it announces or a blob beyond its target.
uint32_t Decode(const uint8_t* body, uint32_t size, Answer* answer, const Bulk& bulk) {
  // The body is a u32 word count, the words at 8 bytes each, a u32 blob length and the blob. Two
  // words and a 5-byte blob take 4 + 16 + 4 + 5 = 29 bytes. Bytes after the blob are tolerated.
  if (size < 4) return SVC_BAD_ARGUMENT;
  const uint32_t words = bytes::GetU32(body);
  // The count is checked against ZSD_MAX_WORDS first, which bounds both the size product and the
  // writes to answer->word. The size check also keeps the subtraction for the blob below from
  // wrapping.
  if (words > ZSD_MAX_WORDS || size < 8 + 8 * words) return SVC_BAD_ARGUMENT;
  answer->words = words;
  for (uint32_t i = 0; i < words; ++i) answer->word[i] = bytes::GetU64(body + 4 + 8 * i);
  const uint8_t* tail = body + 4 + 8 * words;
  const uint32_t blob = bytes::GetU32(tail);
  // Without a bulk target the blob must fit the answer's own array. The words are already stored
  // by now, so a reply refused for its blob still leaves them in the answer.
  const uint32_t capacity = bulk.into != nullptr ? bulk.capacity : uint32_t{ZSD_MAX_BLOB};
  if (blob > capacity || size - (8 + 8 * words) < blob) return SVC_BAD_ARGUMENT;
  answer->blobLength = blob;
  std::memcpy(bulk.into != nullptr ? bulk.into : answer->blob, tail + 4, blob);
  return SVC_OK;
}

// Builds one request in a chain and sends it. The order of the Word, Guid and Position calls is
// the order of the words in the request, and texts and bytes are appended to a single blob in the
// same way. Problems met while building are remembered and come out of Send, so a chain needs no
// checks in between.
class Call {
 public:
  Call(uint32_t service, uint32_t id, SVC_HANDLE handle = 0, SVC_HANDLE task = 0)
      : service_(service), id_(id), handle_(handle), task_(task) {}

  // A GUID takes two of the ZSD_MAX_WORDS places and a position one. A word past the limit is not
  // stored, so a call's total has to stay within it.
  Call& Word(uint64_t word) {
    if (words_ < ZSD_MAX_WORDS) word_[words_++] = word;
    return *this;
  }
  Call& Guid(const SVC_GUID* id) {
    // A null id travels as the all-zero GUID and still takes its two words, which keeps the words
    // after it in their places.
    const SVC_GUID value = id != nullptr ? *id : SVC_GUID{};
    return Word(ZsdGuidWord(value, 0)).Word(ZsdGuidWord(value, 1));
  }
  Call& Position(const DCS_POSITION* position) {
    // The first word goes into the low half and the second into the high half: {10, 0x01000005}
    // becomes 0x010000050000000A. A null position travels as 0. AnswerPosition undoes the same
    // packing.
    return Word(position != nullptr ? uint64_t{position->first} | uint64_t{position->second} << 32
                                    : 0);
  }
  // A text with its terminator; a null text travels as an empty one.
  Call& Text(const char* text) {
    const char* value = text != nullptr ? text : "";
    // Counting the terminator lets several texts share the blob and still be told apart. A null
    // text, "A" and "bc" in a row take 1 + 2 + 3 = 6 bytes.
    return Bytes(value, static_cast<uint32_t>(std::strlen(value)) + 1);
  }
  Call& Bytes(const void* data, uint32_t length) {
    // Written as a subtraction so that a huge length cannot wrap; blobLength_ never exceeds
    // ZSD_MAX_BLOB. Data that does not fit is left out whole, and Send then refuses the call
    // instead of sending a shortened blob.
    if (length > ZSD_MAX_BLOB - blobLength_) {
      overflow_ = true;
      return *this;
    }
    std::memcpy(blob_ + blobLength_, data, length);
    blobLength_ += length;
    return *this;
  }
  // The reply's blob goes to `into` (at most `capacity` bytes) instead of the answer.
  Call& Into(void* into, uint32_t capacity) {
    bulk_ = Bulk{static_cast<uint8_t*>(into), capacity};
    return *this;
  }
  // The ticket is copied, so the caller's may go away before Send. With a null ticket the request
  // carries a cleared flag and zeros in the ticket's place.
  Call& Ticket(const _tagDTBTKT* ticket) {
    if (ticket != nullptr) {
      hasTicket_ = true;
      ticket_ = *ticket;
    }
    return *this;
  }
  // The ticket of the context's login, when it has one.
  Call& TicketOf(SVC_HANDLE context) {
    _tagDTBTKT ticket{};
    // A context without a ticket is no error here: the call simply goes without one. TicketOfView
    // is the strict counterpart.
    if (context != 0 && EntGetContextTicket(context, &ticket) == SVC_OK) Ticket(&ticket);
    return *this;
  }
  // The ticket of the catalog view the device is allocated through, as the shipped client
  // takes it: a handle that is no view (a login context) fails the call with the catalog's
  // status before anything is sent.
  Call& TicketOfView(SVC_HANDLE view) {
    _tagDTBTKT ticket{};
    const uint32_t status = EntGetViewTicket(view, &ticket);
    if (status == SVC_OK) {
      Ticket(&ticket);
    } else if (failed_ == SVC_OK) {
      // The first failure is kept. The rest of the chain still runs, but Send returns this status
      // before it allocates a connection.
      failed_ = status;
    }
    return *this;
  }

  // Returns the service's status, or the status of the local step that failed. The answer is
  // optional; a caller that wants only the status passes none.
  uint32_t Send(Answer* answer = nullptr) {
    if (failed_ != SVC_OK) return failed_;
    if (overflow_) return SVC_BAD_ARGUMENT;
    SVC_HANDLE connection = 0;
    // The connection belongs to this one call and is released on every path after it was
    // allocated. It is unrelated to the connection handles some callers pass, which travel as
    // plain words.
    uint32_t status = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection);
    if (status != SVC_OK) return status;
    // Has to match what Encode writes. For a call with one word and no blob that is the packet
    // header, the call head, 8 bytes for the word and 4 for the blob length.
    const uint32_t length = kHeader + ZSD_CALL_HEAD_BYTES + 8 * words_ + 4 + blobLength_;
    uint8_t* packet = nullptr;
    status = SvcAllocateCommand(connection, service_, ZSD_REQUEST_CALL, length, &packet);
    if (status == SVC_OK) {
      Encode(packet + kHeader);
      // The packet is passed by address because the same pointer is read afterwards as the reply;
      // it may be null then, which the next check allows for.
      status = SvcSubmitRequest(connection, &packet);
      uint32_t total = 0;
      // The reply is decoded even when the status is not 0, since some callers need it then:
      // EntDcsIdentifyElement its words, EntDcsImportMedia its returned text, EntOdsScanObjects
      // the records that come with the end of the scan.
      if (packet != nullptr && SvcGetCommandLength(packet, &total) == SVC_OK && total >= kHeader) {
        // Stands in when the caller wants no answer, so that the reply's form is checked all the
        // same.
        Answer ignored;
        const uint32_t decoded =
            Decode(packet + kHeader, total - kHeader, answer != nullptr ? answer : &ignored, bulk_);
        // A malformed reply changes only a success into SVC_DAMAGED. A failure reported by the
        // service is kept, as it says more than the decoding error.
        if (status == SVC_OK && decoded != SVC_OK) status = SVC_DAMAGED;
      } else if (status == SVC_OK) {
        status = SVC_DAMAGED;
      }
      // The command goes back before the connection it was allocated on, also when the submit
      // failed.
      SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    }
    SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
    return status;
  }

 private:
  // Fixed layout from the start of the body: id at 0, handle at 4, task at 12, ticket flag at 20,
  // ticket at 24, word count at 40, words from 44, then the blob length and the blob. With two
  // words the blob length is at 60 and the blob at 64. ZSD_CALL_HEAD_BYTES has to agree with the
  // 44.
  void Encode(uint8_t* at) const {
    bytes::PutU32(at, id_);
    bytes::PutU64(at + 4, handle_);
    bytes::PutU64(at + 12, task_);
    bytes::PutU32(at + 20, hasTicket_ ? 1 : 0);
    // The ticket's place is cleared first, so a call without one sends zeros and not what the
    // packet's memory held. The word count at 40 leaves the ticket 16 bytes.
    std::memset(at + 24, 0, DTB_TICKET_WIRE_BYTES);
    if (hasTicket_) DtbEncodeTicket(ticket_, at + 24);
    bytes::PutU32(at + 40, words_);
    for (uint32_t i = 0; i < words_; ++i) bytes::PutU64(at + 44 + 8 * i, word_[i]);
    uint8_t* tail = at + 44 + 8 * words_;
    bytes::PutU32(tail, blobLength_);
    std::memcpy(tail + 4, blob_, blobLength_);
  }

  uint32_t service_;
  uint32_t id_;
  SVC_HANDLE handle_;
  SVC_HANDLE task_;
  bool hasTicket_ = false;
  _tagDTBTKT ticket_{};
  uint32_t words_ = 0;
  uint64_t word_[ZSD_MAX_WORDS] = {};
  uint32_t blobLength_ = 0;
  uint8_t blob_[ZSD_MAX_BLOB] = {};
  bool overflow_ = false;
  // The first status met while building the chain; anything but SVC_OK keeps the request from
  // being sent.
  uint32_t failed_ = SVC_OK;
  Bulk bulk_;
};

// The handle names the object the call works on, the task the catalog task it is made for.
// Allocations pass 0 as the handle, because the object does not exist yet.
Call Dcs(uint32_t id, SVC_HANDLE handle = 0, SVC_HANDLE task = 0) {
  return Call(SVC_SERVICE_DCS, id, handle, task);
}
Call Ods(uint32_t id, SVC_HANDLE handle = 0, SVC_HANDLE task = 0) {
  return Call(SVC_SERVICE_ODS, id, handle, task);
}

// The answer's words 0 and 1 as a GUID.
SVC_GUID AnswerGuid(const Answer& answer, uint32_t first = 0) {
  return ZsdGuid(answer.word[first], answer.word[first + 1]);
}

// Takes the status and gives it back unchanged, so a caller can end with it in its return
// statement. On a failure, or with a null target, nothing is written. The word is cut to its low
// 32 bits.
uint32_t AnswerWord(uint32_t status, const Answer& answer, uint32_t index, uint32_t* out) {
  if (status == SVC_OK && out != nullptr) *out = static_cast<uint32_t>(answer.word[index]);
  return status;
}

uint32_t AnswerHandle(uint32_t status, const Answer& answer, SVC_HANDLE* out) {
  if (status == SVC_OK && out != nullptr) *out = answer.word[0];
  return status;
}

uint32_t AnswerMedia(uint32_t status, const Answer& answer, SVC_GUID* out) {
  if (status == SVC_OK && out != nullptr) *out = AnswerGuid(answer);
  return status;
}

uint32_t AnswerPosition(uint32_t status, const Answer& answer, DCS_POSITION* out) {
  if (status == SVC_OK && out != nullptr) {
    // The reverse of Call::Position: 0x010000050000000A gives first = 10 and second = 0x01000005.
    out->first = static_cast<uint32_t>(answer.word[0]);
    out->second = static_cast<uint32_t>(answer.word[0] >> 32);
  }
  return status;
}

// The answer's blob as a text cut to the caller's size.
void AnswerText(const Answer& answer, uint32_t size, char* text) {
  // The size counts the terminator: with size 4, "Weekly" becomes "Wee". The search for the end
  // stops at the blob's length, so a blob without a terminator is handled too. A null text or a
  // size of 0 leaves the target alone.
  if (text == nullptr || size == 0) return;
  uint32_t length = 0;
  while (length < answer.blobLength && answer.blob[length] != 0) ++length;
  if (length >= size) length = size - 1;
  std::memcpy(text, answer.blob, length);
  text[length] = '\0';
}

// A call on the device handle alone, answering its status.
uint32_t Control(uint32_t code, SVC_HANDLE device) {
  // DCS_CONTROL codes, ZSD_CALL ids and the results of ZsdRequestCall all travel in the same id
  // field, which is why any of them can be passed here.
  return Dcs(code, device).Send();
}

// The stream task travels as the call's handle and the caller's connection as word 0. The request
// itself still goes out on a connection of its own.
uint32_t OnTask(uint32_t id, SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return Ods(id, streamTask).Word(connection).Send();
}

}  // namespace

// ---- Allocation ----

SUP_STATUS EntDcsAllocateDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                uint32_t options, SVC_HANDLE* handle) {
  Answer answer;
  // The handle field is 0, the task goes in its own field, and the new device handle comes back in
  // word 0. If the view yields no ticket, nothing is sent and the view's status is returned.
  const uint32_t status = Dcs(ZSD_CALL_ALLOCATE_DEVICE, 0, task)
                              .TicketOfView(view)
                              .Guid(device)
                              .Word(options)
                              .Send(&answer);
  return AnswerHandle(status, answer, handle);
}
SUP_STATUS EntDcsAllocateDeviceEx(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                  uint32_t options, SVC_HANDLE* handle) {
  Answer answer;
  // Carries the same words as EntDcsAllocateDevice; only the call id tells the two apart.
  const uint32_t status = Dcs(ZSD_CALL_ALLOCATE_DEVICE_EX, 0, task)
                              .TicketOfView(view)
                              .Guid(device)
                              .Word(options)
                              .Send(&answer);
  return AnswerHandle(status, answer, handle);
}
SUP_STATUS EntDcsReleaseDevice(SVC_HANDLE device) {
  return Control(ZSD_CALL_RELEASE_DEVICE, device);
}
SUP_STATUS EntDcsReleaseDeviceEx(SVC_HANDLE device, uint32_t mode) {
  return Dcs(ZSD_CALL_RELEASE_DEVICE_EX, device).Word(mode).Send();
}
SUP_STATUS EntDcsBindLoaderDevices(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE task) {
  // No handle comes back, so the status is the whole result.
  return Dcs(ZSD_CALL_BIND_LOADER_DEVICES, 0, task).TicketOfView(view).Guid(loader).Send();
}
SUP_STATUS EntDcsAllocateLoader(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE task,
                                SVC_HANDLE* handle) {
  Answer answer;
  const uint32_t status =
      Dcs(ZSD_CALL_ALLOCATE_LOADER, 0, task).TicketOfView(view).Guid(loader).Send(&answer);
  return AnswerHandle(status, answer, handle);
}
SUP_STATUS EntDcsReleaseLoaderEx(SVC_HANDLE loader, uint32_t mode) {
  return Dcs(ZSD_CALL_RELEASE_LOADER_EX, loader).Word(mode).Send();
}
SUP_STATUS EntDcsIsConnectionDead(SVC_HANDLE device) {
  // The status itself is the answer to the question; there is no out-parameter.
  return Control(ZSD_CALL_IS_CONNECTION_DEAD, device);
}
SUP_STATUS EntDcsMarkConnectionDead(SVC_HANDLE device) {
  return Control(ZSD_CALL_MARK_CONNECTION_DEAD, device);
}

// ---- Device control ----

SUP_STATUS EntDcsAllocateStreamBuffer(SVC_HANDLE device) {
  return Control(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, device);
}
SUP_STATUS EntDcsReleaseStreamBuffer(SVC_HANDLE device) {
  return Control(DCS_CONTROL_RELEASE_STREAM_BUFFER, device);
}
SUP_STATUS EntDcsOpenDevice(SVC_HANDLE device, uint32_t mode) {
  // Sends the mode alone under an id of its own. EntDcsOpenDeviceEx uses the control code, adds
  // the predecessor and reads a result word.
  return Dcs(ZSD_CALL_OPEN_DEVICE, device).Word(mode).Send();
}
SUP_STATUS EntDcsOpenDeviceEx(SVC_HANDLE device, uint32_t mode, const SVC_GUID* predecessor,
                              uint32_t* opened) {
  Answer answer;
  // The mode is word 0 and the predecessor words 1 and 2. A null predecessor goes as zeros, so the
  // service sees the same three words either way.
  const uint32_t status = Dcs(DCS_CONTROL_OPEN, device).Word(mode).Guid(predecessor).Send(&answer);
  return AnswerWord(status, answer, 0, opened);
}
SUP_STATUS EntDcsCloseDevice(SVC_HANDLE device) {
  return Control(DCS_CONTROL_CLOSE, device);
}
SUP_STATUS EntDcsLockMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_LOCK_MEDIA, device);
}
SUP_STATUS EntDcsUnlockMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_UNLOCK_MEDIA, device);
}
SUP_STATUS EntDcsMountMedia(SVC_HANDLE device, SVC_GUID* media) {
  Answer answer;
  // The media id goes both ways: the caller's value is sent, and on 0 it is replaced by the one in
  // the answer. On a failure the caller keeps what it passed in.
  const uint32_t status = Dcs(DCS_CONTROL_MOUNT, device).Guid(media).Send(&answer);
  return AnswerMedia(status, answer, media);
}
SUP_STATUS EntDcsDismountMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_DISMOUNT, device);
}
SUP_STATUS EntDcsIdentifyElement(SVC_HANDLE device, uint32_t element, uint32_t option,
                                 SVC_GUID* media, uint32_t* loaded, uint32_t* identification) {
  Answer answer;
  const uint32_t status =
      Dcs(DCS_CONTROL_IDENTIFY_ELEMENT, device).Word(element).Word(option).Send(&answer);
  // Handed back whatever the status, as the device client does.
  if (media != nullptr) *media = AnswerGuid(answer);
  // The answer holds the GUID in words 0 and 1, the loaded value in word 2 and the identification
  // in word 3. When no reply could be decoded these are zeros, and they overwrite the caller's
  // values.
  if (loaded != nullptr) *loaded = static_cast<uint32_t>(answer.word[2]);
  if (identification != nullptr) *identification = static_cast<uint32_t>(answer.word[3]);
  return status;
}
SUP_STATUS EntDcsEjectMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_EJECT, device);
}
SUP_STATUS EntDcsEraseMedia(SVC_HANDLE device, uint32_t mode) {
  return Dcs(DCS_CONTROL_ERASE, device).Word(mode).Send();
}
SUP_STATUS EntDcsRetensionMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_RETENSION, device);
}
SUP_STATUS EntDcsMoveMedia(SVC_HANDLE device, uint32_t source, uint32_t destination) {
  return Dcs(DCS_CONTROL_MOVE, device).Word(source).Word(destination).Send();
}
SUP_STATUS EntDcsDoesDeviceNeedCleaning(SVC_HANDLE device, uint32_t* needed) {
  Answer answer;
  const uint32_t status = Dcs(DCS_CONTROL_NEEDS_CLEANING, device).Send(&answer);
  return AnswerWord(status, answer, 0, needed);
}
SUP_STATUS EntDcsCleanDevice(SVC_HANDLE device, uint32_t argument) {
  return Dcs(DCS_CONTROL_CLEAN, device).Word(argument).Send();
}
SUP_STATUS EntDcsSetPosition(SVC_HANDLE device, const DCS_POSITION* position) {
  return Dcs(DCS_CONTROL_SET_POSITION, device).Position(position).Send();
}
SUP_STATUS EntDcsInitializeLoader(SVC_HANDLE device, uint32_t full) {
  return Dcs(DCS_CONTROL_INITIALIZE_LOADER, device).Word(full).Send();
}
SUP_STATUS EntDcsQueueEjectMedia(SVC_HANDLE device) {
  return Control(DCS_CONTROL_QUEUE_EJECT, device);
}
SUP_STATUS EntDcsPhyOpenDevice(SVC_HANDLE device, uint32_t mode, SVC_GUID* predecessor) {
  Answer answer;
  // The predecessor is both input and output, as the media id is in EntDcsMountMedia.
  const uint32_t status =
      Dcs(DCS_CONTROL_PHY_OPEN, device).Word(mode).Guid(predecessor).Send(&answer);
  return AnswerMedia(status, answer, predecessor);
}
SUP_STATUS EntDcsPhyCloseDevice(SVC_HANDLE device) {
  return Control(DCS_CONTROL_PHY_CLOSE, device);
}
SUP_STATUS EntDcsGetConnectedCount(SVC_HANDLE device, uint32_t* count) {
  Answer answer;
  const uint32_t status = Dcs(DCS_CONTROL_CONNECTED_COUNT, device).Send(&answer);
  return AnswerWord(status, answer, 0, count);
}
SUP_STATUS EntDcsCheckMediaNotChanged(SVC_HANDLE device) {
  return Control(DCS_CONTROL_MEDIA_NOT_CHANGED, device);
}
SUP_STATUS EntDcsLtfWriteContinuationHeader(SVC_HANDLE device, uint32_t kind,
                                            DCS_POSITION* position) {
  Answer answer;
  // The position comes back packed into word 0, as for the other calls that end in AnswerPosition.
  const uint32_t status = Dcs(DCS_CONTROL_LTF_WRITE_CONTINUATION, device).Word(kind).Send(&answer);
  return AnswerPosition(status, answer, position);
}
SUP_STATUS EntDcsGetPosition(SVC_HANDLE device, uint32_t kind, DCS_POSITION* position) {
  Answer answer;
  const uint32_t status = Dcs(DCS_CONTROL_GET_POSITION, device).Word(kind).Send(&answer);
  return AnswerPosition(status, answer, position);
}
SUP_STATUS EntDcsLtfSeekContinuationHeader(SVC_HANDLE device, DCS_POSITION* position) {
  Answer answer;
  const uint32_t status = Dcs(DCS_CONTROL_LTF_SEEK_CONTINUATION, device).Send(&answer);
  return AnswerPosition(status, answer, position);
}
SUP_STATUS EntDcsLtfBeginSession(SVC_HANDLE device, uint32_t spanFlags) {
  return Dcs(DCS_CONTROL_LTF_BEGIN_SESSION, device).Word(spanFlags).Send();
}
SUP_STATUS EntDcsLtfEndSession(SVC_HANDLE device) {
  return Control(DCS_CONTROL_LTF_END_SESSION, device);
}
SUP_STATUS EntDcsPadToBlockPosition(SVC_HANDLE device, uint32_t block) {
  return Dcs(ZSD_CALL_PAD_TO_BLOCK, device).Word(block).Send();
}
SUP_STATUS EntDcsWriteToDevice(SVC_HANDLE device, uint32_t mode, uint32_t length,
                               const void* buffer, uint32_t* written, DCS_POSITION* position) {
  // A null buffer is accepted only for a write of no bytes.
  if (length != 0 && buffer == nullptr) return SVC_BAD_ARGUMENT;
  Answer answer;
  Call call = Dcs(ZSD_CALL_WRITE_TO_DEVICE, device).Word(mode);
  // The service can tell the two forms apart by their words: up to and including ZSD_MAX_BLOB
  // bytes the data goes as the blob with the mode as the only word; beyond that the mode is
  // followed by the length and a digest, and no data is sent.
  if (length > ZSD_MAX_BLOB) {
    call.Word(length).Word(ZsdDigest(static_cast<const uint8_t*>(buffer), length));
  } else {
    call.Bytes(buffer, length);
  }
  const uint32_t status = call.Send(&answer);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(AnswerWord(status, answer, 0, written));
  // The position is in word 1 here because word 0 holds the written count, so AnswerPosition,
  // which reads word 0, cannot be used.
  if (position != nullptr) {
    position->first = static_cast<uint32_t>(answer.word[1]);
    position->second = static_cast<uint32_t>(answer.word[1] >> 32);
  }
  return status;
}

// ---- Device requests ----

SUP_STATUS EntDcsFormatMedia(SVC_HANDLE device, uint32_t flags, uint32_t kind, uint32_t argument,
                             uint32_t encryptionType, uint32_t algorithm, const char* passphrase,
                             const char* hint, const SVC_GUID* folder, const char* name,
                             const char* text, const SVC_GUID* predecessor, SVC_GUID* media) {
  // The passphrase stays with the caller: a stand-in has no medium to protect with it, and a
  // secret does not go into a log the tests read.
  (void)passphrase;
  Answer answer;
  // Five plain words and two GUIDs make nine words. The blob holds hint, name and text in that
  // order, each with its terminator, so a null one still keeps its place.
  const uint32_t status = Dcs(ZsdRequestCall(DCS_REQUEST_FORMAT), device)
                              .Word(flags)
                              .Word(kind)
                              .Word(argument)
                              .Word(encryptionType)
                              .Word(algorithm)
                              .Guid(folder)
                              .Guid(predecessor)
                              .Text(hint)
                              .Text(name)
                              .Text(text)
                              .Send(&answer);
  return AnswerMedia(status, answer, media);
}
SUP_STATUS EntDcsGetMediaParameters(SVC_HANDLE device, DCSMED* parameters) {
  if (parameters == nullptr) return SVC_BAD_ARGUMENT;
  Answer answer;
  uint32_t status = Dcs(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM), device).Send(&answer);
  if (status != SVC_OK) return status;
  // The record is decoded into a local first, so the caller's parameters change only when the
  // whole blob was read. A decoding failure is returned as the status.
  DCSMED record{};
  status = DcsClsGet_DCSMED(answer.blob, answer.blobLength, &record);
  if (status == SVC_OK) *parameters = record;
  return status;
}
SUP_STATUS EntDcsEnumTapeAlerts(SVC_HANDLE device, uint32_t selector,
                                DCS_TAPE_ALERT_CALLBACK callback, void* arguments) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  Answer answer;
  const uint32_t status =
      Dcs(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), device).Word(selector).Send(&answer);
  if (status != SVC_OK) return status;
  // Each entry is three u32 words in the blob, at most 128 of them.
  const uint32_t entries = answer.blobLength / 12;
  for (uint32_t i = 0; i < entries && i < DCS_TAPE_ALERT_ENTRIES; ++i) {
    const DCS_TAPE_ALERT alert{bytes::GetU32(answer.blob + 12 * i),
                               bytes::GetU32(answer.blob + 12 * i + 4),
                               bytes::GetU32(answer.blob + 12 * i + 8)};
    // An entry with code 0 is passed over without a callback, but it still counts towards the
    // limit.
    if (alert.code == 0) continue;
    // A callback result other than SVC_OK ends the walk and becomes the return value. The alert is
    // a local, so its pointer is good only during the callback.
    const uint32_t result = callback(&alert, arguments);
    if (result != SVC_OK) return result;
  }
  return SVC_OK;
}
SUP_STATUS EntDcsCopyMedia(SVC_HANDLE device, SVC_HANDLE task, const SVC_GUID* job,
                           uint32_t options, const SVC_GUID* destination, uint32_t reserved) {
  return Dcs(ZsdRequestCall(DCS_REQUEST_COPY), device, task)
      .Guid(job)
      .Word(options)
      .Guid(destination)
      .Word(reserved)
      .Send();
}
SUP_STATUS EntDcsIdentifyMedia(SVC_HANDLE device, SVC_GUID* media, uint32_t nameSize, char* name,
                               uint32_t passwordSize, char* password) {
  // Name and password are emptied before the call and not filled afterwards, so the caller finds
  // empty texts whatever the status is. Only the media id comes from the answer.
  if (name != nullptr && nameSize != 0) name[0] = '\0';
  if (password != nullptr && passwordSize != 0) password[0] = '\0';
  Answer answer;
  const uint32_t status = Dcs(ZsdRequestCall(DCS_REQUEST_IDENTIFY), device).Send(&answer);
  return AnswerMedia(status, answer, media);
}
SUP_STATUS EntDcsBindPhyMediaId(SVC_HANDLE device) {
  return Control(ZsdRequestCall(DCS_REQUEST_BIND_PHY_MEDIA_ID), device);
}
SUP_STATUS EntDcsGetElementStatus(SVC_HANDLE device, uint32_t element, uint32_t* full,
                                  uint32_t* status, uint32_t textSize, char* text) {
  Answer answer;
  // The two zero words are sent on each call. In the answer, word 0 is the full value, word 1 the
  // element's status and the blob the text.
  const uint32_t result = Dcs(ZSD_CALL_GET_ELEMENT_STATUS, device)
                              .Word(element)
                              .Word(0)
                              .Word(0)
                              .Send(&answer);
  if (result == SVC_OK) AnswerText(answer, textSize, text);
  // The call's own result is kept apart from the element's status: result is what the function
  // returns, while word 1 goes out through the status pointer.
  SUP_IGNORE_STATUS(AnswerWord(result, answer, 0, full));
  return AnswerWord(result, answer, 1, status);
}
SUP_STATUS EntDcsSetLoaderInitState(SVC_HANDLE loader, uint32_t state, uint32_t status) {
  return Dcs(ZSD_CALL_SET_LOADER_INIT_STATE, loader).Word(state).Word(status).Send();
}
SUP_STATUS EntDcsImportMedia(SVC_HANDLE drive, SVC_HANDLE task, SVC_HANDLE jobLog,
                             const SVC_GUID* job, const char* password, const char* text,
                             const SVC_GUID* object, uint32_t number, uint32_t returnedSize,
                             char* returned) {
  (void)password;  // a secret stays out of the stand-in's log, as for a format
  Answer answer;
  const uint32_t status = Dcs(ZSD_CALL_IMPORT_MEDIA, drive, task)
                              .Word(jobLog)
                              .Guid(job)
                              .Guid(object)
                              .Word(number)
                              .Text(text)
                              .Send(&answer);
  // The text is written for this one status only. On a plain 0 the caller's buffer is left as it
  // was, so it should not be read then.
  if (status == DCS_STATUS_RETURNED_TEXT) AnswerText(answer, returnedSize, returned);
  return status;
}
SUP_STATUS EntDcsRestoreDatabase(SVC_HANDLE drive, SVC_HANDLE task, const SVC_GUID* job,
                                 uint32_t number, const char* shortText, const char* text,
                                 uint32_t returnedSize, char* returned) {
  Answer answer;
  // The blob holds the short text first and the long one second; swapping the two Text calls would
  // swap them for the service. The returned text follows the same rule as in EntDcsImportMedia.
  const uint32_t status = Dcs(ZSD_CALL_RESTORE_DATABASE, drive, task)
                              .Guid(job)
                              .Word(number)
                              .Text(shortText)
                              .Text(text)
                              .Send(&answer);
  if (status == DCS_STATUS_RETURNED_TEXT) AnswerText(answer, returnedSize, returned);
  return status;
}
SUP_STATUS EntDcsRunRstVerTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE task,
                               SVC_HANDLE jobHandle, SVC_HANDLE jobLog, uint32_t startTime,
                               const _tagDTBTKT* ticket, uint32_t jobClass, const SVC_GUID* device,
                               const SVC_GUID* restoreGroup) {
  // The ticket is the one the caller gives, not one looked up from a view. Eleven words are sent,
  // the most of the calls here, so ZSD_MAX_WORDS must not go below that.
  return Dcs(ZSD_CALL_RUN_RSTVER_TASK, 0, task)
      .Ticket(ticket)
      .Word(connection)
      .Guid(job)
      .Word(jobHandle)
      .Word(jobLog)
      .Word(startTime)
      .Word(jobClass)
      .Guid(device)
      .Guid(restoreGroup)
      .Send();
}

// ---- Data stream ----

SUP_STATUS EntOdsAllocateTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE task,
                              SVC_HANDLE jobHandle, SVC_HANDLE jobLog, uint32_t startTime,
                              const _tagDTBTKT* ticket, SVC_HANDLE* streamTask) {
  Answer answer;
  // The task handle goes in the call's task field together with the given ticket, while the job's
  // handles travel as words. The stream task that comes back in word 0 is the handle the later
  // stream calls are made on.
  const uint32_t status = Ods(ZSD_CALL_ODS_ALLOCATE_TASK, 0, task)
                              .Ticket(ticket)
                              .Word(connection)
                              .Guid(job)
                              .Word(jobHandle)
                              .Word(jobLog)
                              .Word(startTime)
                              .Send(&answer);
  return AnswerHandle(status, answer, streamTask);
}
SUP_STATUS EntOdsReleaseTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t status) {
  // The status is the caller's, sent as word 1; the return value is that of the release call.
  return Ods(ZSD_CALL_ODS_RELEASE_TASK, streamTask).Word(connection).Word(status).Send();
}
SUP_STATUS EntOdsRunBackupTask(SVC_HANDLE connection, SVC_HANDLE streamTask, uint32_t flag) {
  return Ods(ZSD_CALL_ODS_RUN_BACKUP_TASK, streamTask).Word(connection).Word(flag).Send();
}
// This and the calls down to EntOdsVerifyEnd differ only in their id. The order in which they are
// made is not checked on this side.
SUP_STATUS EntOdsBackupBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_BACKUP_BEGIN, connection, streamTask);
}
SUP_STATUS EntOdsBackupEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_BACKUP_END, connection, streamTask);
}
SUP_STATUS EntOdsSnapBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_SNAP_BEGIN, connection, streamTask);
}
SUP_STATUS EntOdsSnapEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_SNAP_END, connection, streamTask);
}
SUP_STATUS EntOdsRestoreSelection(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_RESTORE_SELECTION, connection, streamTask);
}
SUP_STATUS EntOdsRestoreBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_RESTORE_BEGIN, connection, streamTask);
}
SUP_STATUS EntOdsRestoreEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_RESTORE_END, connection, streamTask);
}
SUP_STATUS EntOdsVerifyBegin(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_VERIFY_BEGIN, connection, streamTask);
}
SUP_STATUS EntOdsVerifyEnd(SVC_HANDLE connection, SVC_HANDLE streamTask) {
  return OnTask(ZSD_CALL_ODS_VERIFY_END, connection, streamTask);
}
SUP_STATUS EntOdsAllocateScan(SVC_HANDLE connection, SVC_HANDLE parameter, SVC_HANDLE* scan) {
  Answer answer;
  const uint32_t status =
      Ods(ZSD_CALL_ODS_ALLOCATE_SCAN).Word(connection).Word(parameter).Send(&answer);
  return AnswerHandle(status, answer, scan);
}
namespace {

// Each reply is walked as the service's client walks it: a record goes to the callback only
// once its length, its name and the count are seen to lie inside the reply.
// A script without a blob stands for a reply without records.
uint32_t WalkScanReply(const Answer& answer, ODS_SCAN_CALLBACK callback, void* user) {
  if (answer.blobLength == 0) return SVC_OK;
  // A blob of 1 to 3 bytes cannot hold the record count.
  if (answer.blobLength < 4) return SVC_DAMAGED;
  const uint32_t count = bytes::GetU32(answer.blob);
  uint32_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // The count is the reply's own claim and is not believed: the position is checked before each
    // record, so a count that is too high ends in SVC_DAMAGED. Records handed over before that are
    // not taken back.
    if (at >= answer.blobLength) return SVC_DAMAGED;
    _tagDTBOBJECT object{};
    uint32_t length = 0;
    if (DtbClsGet_DTBOBJECT(answer.blob + at, answer.blobLength - at, &object, &length) != SVC_OK)
      return SVC_DAMAGED;
    // Records start at multiples of the alignment counted from the first, so the length is rounded
    // up: with an alignment of 8, a 13-byte record would take 16. The last record may lack its
    // padding, because the position is checked only when another record is due.
    const uint32_t padded =
        (length + ZSD_SCAN_RECORD_ALIGN - 1) / ZSD_SCAN_RECORD_ALIGN * ZSD_SCAN_RECORD_ALIGN;
    at += padded;
    // Without a callback the records are still decoded and checked. The object is a fresh local
    // for each record, so a callback must copy what it wants to keep.
    const uint32_t status = callback != nullptr ? callback(&object, user) : SVC_OK;
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

// One call per reply of the host while it answers 0; its end of scan (2) is answered as 0.
SUP_STATUS EntOdsScanObjects(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t reserved,
                             const char* path, ODS_SCAN_CALLBACK callback, void* user) {
  // The same request is repeated until the scan ends, so it is the service that keeps the place in
  // the scan. Replies of 0, 0 and 2 make three requests, and the function returns 0.
  while (true) {
    Answer answer;
    const uint32_t status = Ods(ZSD_CALL_ODS_SCAN_OBJECTS, scan)
                                .Word(connection)
                                .Word(reserved)
                                .Text(path)
                                .Send(&answer);
    if (status != SVC_OK && status != ODS_STATUS_END_OF_SCAN) return status;
    // The records are walked before the end of the scan is acted on, because the last reply may
    // carry some too. A failure from the walk or the callback stops the scan with that status, and
    // the caller still has to release it.
    const uint32_t walked = WalkScanReply(answer, callback, user);
    if (walked != SVC_OK) return walked;
    if (status == ODS_STATUS_END_OF_SCAN) return SVC_OK;
  }
}
// The stand-in's scans are scripted by the path's text: the record's names joined by "/".
SUP_STATUS EntOdsScanObjectsEx(SVC_HANDLE connection, SVC_HANDLE scan, uint32_t reserved,
                               const _tagDTBPATH* path, ODS_SCAN_CALLBACK callback, void* user) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  std::string text;
  // Each name gets a "/" in front: the components "usr" and "lib" give "/usr/lib", and a path
  // without components gives an empty text. A component that cannot be read ends the call before
  // anything is sent.
  for (uint32_t i = 0; i < path->count; ++i) {
    const _tagDTBCOMP* component = nullptr;
    const uint32_t status = EntGetPathComponentPtr(path, i, &component);
    if (status != SVC_OK) return status;
    text += std::string("/") + component->name;
  }
  return EntOdsScanObjects(connection, scan, reserved, text.c_str(), callback, user);
}
SUP_STATUS EntOdsAuthenticate(SVC_HANDLE connection, const _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  // Only the ticket's connection value is sent, as word 1. The ticket's own field in the request
  // stays empty, since Ticket() is not used.
  return Ods(ZSD_CALL_ODS_AUTHENTICATE).Word(connection).Word(ticket->connection).Send();
}
SUP_STATUS EntOdsReleaseScan(SVC_HANDLE connection, SVC_HANDLE scan) {
  return Ods(ZSD_CALL_ODS_RELEASE_SCAN, scan).Word(connection).Send();
}

// ---- Recovery image service ----

SUP_STATUS DrAllocateImage(SVC_HANDLE connection, SVC_HANDLE context, uint32_t flags,
                           uint32_t mediaKind, uint8_t* header, SVC_HANDLE* image) {
  // The image handle is required, as the caller could not release the image without it; the header
  // is optional.
  if (image == nullptr) return SVC_BAD_ARGUMENT;
  Answer answer;
  const uint32_t status = Dcs(ZSD_CALL_DR_ALLOCATE_IMAGE)
                              .Word(connection)
                              .Word(flags)
                              .Word(mediaKind)
                              .TicketOf(context)
                              .Send(&answer);
  if (status != SVC_OK) return status;
  if (header != nullptr) {
    // The caller's header must have room for DTB_IMAGE_HEADER_BYTES, as that many are always
    // cleared. A shorter blob leaves zeros at the end and a longer one is cut. Nothing is touched
    // when the call failed.
    std::memset(header, 0, DTB_IMAGE_HEADER_BYTES);
    std::memcpy(header, answer.blob,
                answer.blobLength < DTB_IMAGE_HEADER_BYTES ? answer.blobLength
                                                           : uint32_t{DTB_IMAGE_HEADER_BYTES});
  }
  return AnswerHandle(status, answer, image);
}
SUP_STATUS DrGetImageSize(SVC_HANDLE image, uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  Answer answer;
  const uint32_t status = Dcs(ZSD_CALL_DR_GET_IMAGE_SIZE, image).Send(&answer);
  return AnswerWord(status, answer, 0, size);
}
SUP_STATUS DrReadImage(SVC_HANDLE image, uint32_t offset, uint32_t* length, void* buffer) {
  // The length goes both ways: the buffer's capacity on entry, the number of bytes read on return.
  // A null buffer is accepted only with a length of 0.
  if (length == nullptr || (buffer == nullptr && *length != 0)) return SVC_BAD_ARGUMENT;
  Answer answer;
  // The blob is copied straight into the caller's buffer, so a read is not bound by ZSD_MAX_BLOB.
  // A reply larger than the requested length is refused in Decode and comes back as SVC_DAMAGED.
  const uint32_t status = Dcs(ZSD_CALL_DR_READ_IMAGE, image)
                              .Word(offset)
                              .Word(*length)
                              .Into(buffer, *length)
                              .Send(&answer);
  // May be less than was asked for, so a caller should go on from this value. On a failure the
  // length stays as requested.
  if (status == SVC_OK) *length = answer.blobLength;
  return status;
}
SUP_STATUS DrReleaseImage(SVC_HANDLE image) {
  return Dcs(ZSD_CALL_DR_RELEASE_IMAGE, image).Send();
}
