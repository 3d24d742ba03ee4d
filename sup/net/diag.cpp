// Diagnostics: items on an instance's diagnostic list, rendered to text only when the list is
// read; the two support-service requests that hand the header texts and the rendered items
// out in batches; and the reading side that drives both and feeds a callback.
//
// Lock order: a diagnostic list's lock, then whatever a render callback takes, then the memory
// lock. Items are added, rendered and removed only under their list's lock, so a reader never
// meets an item that is being freed; a value itself is read as it stands at that moment.
#include "sup/diag.h"

#include <atomic>
#include <cstring>

#include "bytes_int.h"
#include "caller_int.h"
#include "diag_int.h"
#include "driver_int.h"
#include "handle_int.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "service_int.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "sup/util.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

constexpr const char* kItemTag = "Sup: Diagnostic Item";
constexpr const char* kReplyTag = "Sup: Diagnostic Reply";

constexpr uint32_t kMsgMBytes = 0x280044;
constexpr uint32_t kMsgKBytes = 0x280045;
constexpr uint32_t kMsgMBytesPerMinute = 0x280046;
constexpr uint32_t kMsgKBytesPerSecond = 0x280047;
constexpr uint32_t kMsgTrue = 0x280048;
constexpr uint32_t kMsgFalse = 0x280049;
constexpr uint32_t kMsgBuiltInInstance = 0x28005E;

constexpr uint32_t kHeaderBytes = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kGuidBytes = 16;
constexpr uint32_t kResumeOffset = kGuidBytes;
constexpr uint32_t kCountOffset = 0;
constexpr uint32_t kLastSequenceOffset = 4;
static_assert(DIAG_HEADER_REQUEST_LENGTH == kHeaderBytes + kGuidBytes);
static_assert(DIAG_ITEM_REQUEST_LENGTH == kHeaderBytes + kResumeOffset + 4);
static_assert(DIAG_ITEM_REPLY_MIN_LENGTH == kHeaderBytes + uint32_t{DIAG_ITEM_REPLY_FIXED_BYTES});
static_assert(uint32_t{DIAG_HEADER_REPLY_LENGTH} - kHeaderBytes ==
              (DIAG_HEADER_TEXTS + 1) * DIAG_HEADER_TEXT_BYTES);

// The next item's sequence number; 0 until the manager starts.
std::atomic<uint32_t> g_sequence{0};

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;
using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (uint32_t word = 0; word < 4; ++word) PutU32(at + 4 * word, guid.data[word]);
}

SVC_GUID GetGuid(const uint8_t* at) {
  SVC_GUID guid{};
  for (uint32_t word = 0; word < 4; ++word) guid.data[word] = GetU32(at + 4 * word);
  return guid;
}

// Values are copied out byte by byte: the owner's variable need not be aligned for T.
template <typename T>
T Load(const void* value) {
  T copy;
  std::memcpy(&copy, value, sizeof copy);
  return copy;
}

// ---- Rendering ----

// The formatter's "d" is unsigned, its "i" signed.
uint32_t Number(char* text, uint32_t size, const char* form, uint32_t value) {
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, form, value));
  return SVC_OK;
}

uint32_t Truth(char* text, uint32_t size, bool value) {
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s", SvcGetMessagePtr(value ? kMsgTrue : kMsgFalse)));
  return SVC_OK;
}

uint32_t WithUnit(char* text, uint32_t size, uint32_t value, uint32_t unit) {
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%u%s", value, SvcGetMessagePtr(unit)));
  return SVC_OK;
}

// Each byte that still fits, blank-separated; a byte that does not fit is skipped.
uint32_t Bytes(char* text, uint32_t size, bool hex, const uint8_t* bytes, uint32_t count) {
  const char* form = hex ? "%2.2x" : "%3.3d";
  uint32_t length = 0;
  text[0] = '\0';
  for (uint32_t index = 0; index < count; ++index) {
    if (index != 0 && length + 1 < size) {
      text[length++] = ' ';
      text[length] = '\0';
    }
    char byteText[8];
    uint32_t textLength = Txtsnprintf(byteText, sizeof byteText, form, uint32_t{bytes[index]}) - 1;
    if (length + textLength + 1 < size) {
      std::memcpy(text + length, byteText, textLength + 1);
      length += textLength;
    }
  }
  return SVC_OK;
}

uint32_t Size(char* text, uint32_t size, uint64_t value) {
  SVC_QWORD quantity{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  return SvcGetSizeStringFromQwordEx(&quantity, size, text, 1);
}

uint32_t RenderCall(const _tagSYSDIAG& item, char* text, uint32_t size) {
  text[0] = '\0';
  uint32_t status = item.render(item.value, item.argument, size, text);
  text[size - 1] = '\0';
  return status;
}

uint32_t RenderValue(const _tagSYSDIAG& item, char* text, uint32_t size) {
  bool hex = (item.kind & DIAG_FLAG_HEX) != 0;
  switch (item.kind & DIAG_KIND_MASK) {
    case DIAG_KIND_BYTE:
      return Number(text, size, hex ? "0x%2.2x" : "%d", Load<uint8_t>(item.value));
    case DIAG_KIND_WORD:
      return Number(text, size, hex ? "0x%4.4x" : "%d", Load<uint16_t>(item.value));
    case DIAG_KIND_DWORD:
      return Number(text, size, hex ? "0x%8.8x" : "%i", Load<uint32_t>(item.value));
    case DIAG_KIND_DWORD64:
      SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%wu", Load<uint64_t>(item.value)));
      return SVC_OK;
    case DIAG_KIND_STRING:
      SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s", static_cast<const char*>(item.value)));
      return SVC_OK;
    case DIAG_KIND_SECTION:
      text[0] = '\0';
      return SVC_OK;
    case DIAG_KIND_BYTE_BOOL:
      return Truth(text, size, Load<uint8_t>(item.value) != 0);
    case DIAG_KIND_DWORD_BOOL:
      return Truth(text, size, Load<uint32_t>(item.value) != 0);
    case DIAG_KIND_INVERTED_BYTE_BOOL:
      return Truth(text, size, Load<uint8_t>(item.value) == 0);
    case DIAG_KIND_INVERTED_DWORD_BOOL:
      return Truth(text, size, Load<uint32_t>(item.value) == 0);
    case DIAG_KIND_RENDER_ON_CALL:
      return RenderCall(item, text, size);
    case DIAG_KIND_KBYTES:
      return WithUnit(text, size, Load<uint32_t>(item.value), kMsgKBytes);
    case DIAG_KIND_MBYTES:
      return WithUnit(text, size, Load<uint32_t>(item.value), kMsgMBytes);
    case DIAG_KIND_KBYTES_PER_SECOND:
      return WithUnit(text, size, Load<uint32_t>(item.value), kMsgKBytesPerSecond);
    case DIAG_KIND_MBYTES_PER_MINUTE:
      return WithUnit(text, size, Load<uint32_t>(item.value), kMsgMBytesPerMinute);
    case DIAG_KIND_BUFFER:
      return Bytes(text, size, hex, static_cast<const uint8_t*>(item.value), item.size);
    case DIAG_KIND_GUID: {
      SVC_GUID guid = Load<SVC_GUID>(item.value);
      SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%g", &guid));
      return SVC_OK;
    }
    case DIAG_KIND_SIZE:
      return Size(text, size, Load<uint64_t>(item.value));
    default:
      return SVC_NO_MORE;
  }
}

bool KnownKind(uint32_t kind) {
  uint32_t base = kind & DIAG_KIND_MASK;
  return base >= DIAG_KIND_BYTE && base <= DIAG_KIND_SIZE;
}

// Kinds whose value pointer may be null.
bool NeedsNoValue(uint32_t kind) {
  uint32_t base = kind & DIAG_KIND_MASK;
  return base == DIAG_KIND_SECTION || base == DIAG_KIND_RENDER_ON_CALL;
}

// ---- Adders ----

uint32_t AddTo(_tagSYSINS* instance, const char* name, uint32_t kind, uint32_t size,
               const void* value, uint32_t argument = 0, SVC_DIAG_RENDER render = nullptr) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  return LclAddDiagnosticItem(&instance->diagnostics, name, kind, argument, size, value, render);
}

// Calls `work` for every item under the list's lock; `work` may unlink the item it is given.
template <typename Work>
uint32_t ForEachItem(SVC_LIST* list, Work work) {
  PrvLockListOrDie(list);
  SVC_LIST_ITEM* link = list->first;
  while (link != nullptr) {
    SVC_LIST_ITEM* next = link->next;
    if (!work(reinterpret_cast<_tagSYSDIAG*>(link))) break;
    link = next;
  }
  PrvUnlockListOrDie(list);
  return SVC_OK;
}

// ---- Request handlers ----

// Diagnostics reach into the node: a caller in this process, or one on a connection a ticket
// check has authenticated, is served.
uint32_t CheckLocal(SVC_HANDLE connection) {
  return PrvCheckKnownCaller(connection);
}

uint32_t FindInstance(const SVC_GUID& id, SVC_HANDLE* instance) {
  return SvcFindInstanceEx(nullptr, nullptr, nullptr, nullptr, &id, INSTANCE_ANY, INSTANCE_ANY,
                           INSTANCE_ANY, nullptr, 0, instance);
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

uint32_t FillHeaderTexts(const _tagSYSINS& instance, uint8_t* body) {
  const char* texts[DIAG_HEADER_TEXTS] = {SvcGetMessagePtr(kMsgBuiltInInstance), "", "", ""};
  if (instance.descriptor != nullptr) {
    texts[0] = OrEmpty(instance.descriptor->description);
    texts[1] = OrEmpty(instance.descriptor->notice1);
    texts[2] = OrEmpty(instance.descriptor->notice2);
  }
  for (uint32_t index = 0; index < DIAG_HEADER_TEXTS; ++index) {
    char* field = reinterpret_cast<char*>(body + index * DIAG_HEADER_TEXT_BYTES);
    Utf8ncpy(field, texts[index], DIAG_HEADER_TEXT_BYTES);
    uint32_t status = SvcExpandString(DIAG_HEADER_TEXT_BYTES, field);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

struct BatchState {
  uint8_t* entries;
  uint32_t space;
  uint32_t used;
  uint32_t count;
  uint32_t lastSequence;
  bool reachedEnd;
};

// Renders the items after the resume number into the batch until one does not fit.
uint32_t FillBatch(SVC_LIST* list, uint32_t resume, BatchState* batch) {
  batch->reachedEnd = true;
  return ForEachItem(list, [&](_tagSYSDIAG* item) {
    if (item->sequence <= resume) return true;
    uint8_t kind = 0;
    char name[DIAG_NAME_BYTES];
    char value[DIAG_VALUE_BYTES];
    if (LclFormatDiagnosticElement(item, sizeof name, sizeof value, &kind, name, value) != SVC_OK) {
      batch->lastSequence = item->sequence;
      return true;
    }
    uint32_t written = 0;
    if (PrvEncodeDiagnosticEntry(kind, name, value, batch->entries + batch->used,
                                 batch->space - batch->used, &written) != SVC_OK) {
      batch->reachedEnd = false;
      return false;
    }
    batch->used += written;
    batch->count += 1;
    batch->lastSequence = item->sequence;
    return true;
  });
}

// ---- Reading side ----

// A copy of a reply body in tagged memory, freed with the holder.
class ReplyBody {
 public:
  ReplyBody() = default;
  ~ReplyBody() {
    if (bytes_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(bytes_));
  }
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;

  uint32_t CopyFrom(const uint8_t* body, uint32_t size) {
    void* block = nullptr;
    uint32_t status = SvcAllocateMemory(size != 0 ? size : 1, 0, kReplyTag, &block);
    if (status != SVC_OK) return status;
    if (size != 0) std::memcpy(block, body, size);
    bytes_ = static_cast<uint8_t*>(block);
    size_ = size;
    return SVC_OK;
  }

  const uint8_t* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
};

// Serves the request standing in a connection to this process where it stands; the reply
// overwrites it in the connection's buffer.
uint32_t SubmitInProcess(SVC_HANDLE connection, uint8_t** packet, uint32_t* capacity) {
  PinnedConnection pinned(connection);
  if (pinned.status() != SVC_OK) return pinned.status();
  if ((pinned->kind & PRV_CONNECTION_LOCAL) == 0) return SVC_NOT_SUPPORTED;
  uint32_t status = PrvServiceCommand(pinned.get());
  if (pinned->ioBuffer == nullptr) return status != SVC_OK ? status : SVC_BAD_ARGUMENT;
  *packet = PrvIOBufferPacket(pinned->ioBuffer);
  *capacity = pinned->ioBuffer->capacity;
  return status;
}

// One exchange of a support-service request: on status 0 or 2 the reply body, checked against
// the bytes the buffer holds, is copied out before the connection is given back, so callbacks
// may use the connection themselves.
uint32_t Exchange(SVC_HANDLE connection, uint32_t command, const uint8_t* body, uint32_t bodyBytes,
                  ReplyBody* reply) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, command,
                                       kHeaderBytes + bodyBytes, &packet);
  if (status != SVC_OK) return status;
  std::memcpy(packet + kHeaderBytes, body, bodyBytes);
  uint32_t capacity = 0;
  status = SubmitInProcess(connection, &packet, &capacity);
  if (status == SVC_OK || status == SVC_NO_MORE) {
    PRV_PACKET_HEADER header{};
    uint32_t checked = PrvDecodePacketHeader(packet, capacity, &header);
    if (checked == SVC_OK) {
      checked = reply->CopyFrom(packet + kHeaderBytes, header.totalLength - kHeaderBytes);
    }
    if (checked != SVC_OK) status = checked == SVC_BAD_ARGUMENT ? SVC_DAMAGED : checked;
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// Where the reading stands between batches. The section name is a copy: the reply it came
// from is gone once the next batch arrives.
struct Walk {
  SVC_DIAG_ENUM_CALLBACK callback;
  void* data;
  bool sectionOpen;
  char section[DIAG_SECTION_BYTES];
};

uint32_t Deliver(Walk& walk, const PRV_DIAG_ENTRY& entry) {
  if (entry.kind == DIAG_ENTRY_SECTION) {
    if (walk.sectionOpen) {
      uint32_t answer =
          walk.callback(DIAG_ENUM_SECTION_END, walk.section, walk.section, "", walk.data);
      if (answer != 0) return answer;
    }
    Utf8ncpy(walk.section, entry.name, sizeof walk.section);
    walk.sectionOpen = true;
    uint32_t answer =
        walk.callback(DIAG_ENUM_SECTION_BEGIN, walk.section, walk.section, entry.value, walk.data);
    if (answer != 0) return answer;
    return walk.callback(DIAG_ENUM_SECTION_HEADING, walk.section, entry.name, entry.value,
                         walk.data);
  }
  if (!walk.sectionOpen) {
    walk.sectionOpen = true;
    uint32_t answer = walk.callback(DIAG_ENUM_SECTION_BEGIN, walk.section, "", "", walk.data);
    if (answer != 0) return answer;
  }
  return walk.callback(DIAG_ENUM_ITEM, walk.section, entry.name, entry.value, walk.data);
}

uint32_t DeliverBatch(Walk& walk, const PRV_DIAG_BATCH& batch) {
  uint32_t offset = 0;
  for (uint32_t index = 0; index < batch.count; ++index) {
    PRV_DIAG_ENTRY entry{};
    uint32_t status = PrvDecodeDiagnosticEntry(batch.entries, batch.entryBytes, &offset, &entry);
    if (status != SVC_OK) return status;
    status = Deliver(walk, entry);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t EnumItems(SVC_HANDLE connection, const SVC_GUID& id, Walk& walk) {
  uint32_t resume = 0;
  bool more = true;
  for (uint32_t batches = 0; more; ++batches) {
    // Moving on by one item a batch, a peer could still keep the reading going for ever.
    if (batches == PRV_DIAG_MAX_BATCHES) return SVC_DAMAGED;
    uint8_t request[kResumeOffset + 4];
    PutGuid(request, id);
    PutU32(request + kResumeOffset, resume);
    ReplyBody reply;
    uint32_t status = Exchange(connection, SYS_DIAGNOSTIC_ITEM, request, sizeof request, &reply);
    if (status == SVC_NO_MORE) {
      more = false;
    } else if (status != SVC_OK) {
      return status;
    }
    PRV_DIAG_BATCH batch{};
    status = PrvDecodeDiagnosticBatch(reply.bytes(), reply.size(), &batch);
    if (status != SVC_OK) return status;
    // A batch that promises more must move on, or the reading would never end.
    if (more && batch.lastSequence <= resume) return SVC_DAMAGED;
    resume = batch.lastSequence;
    status = DeliverBatch(walk, batch);
    if (status != SVC_OK) return status;
  }
  if (!walk.sectionOpen) return SVC_OK;
  return walk.callback(DIAG_ENUM_SECTION_END, walk.section, walk.section, "", walk.data);
}

}  // namespace

// ---- Manager ----

uint32_t PrvInitDiagnosticManager(void) {
  g_sequence.store(1);
  return SVC_OK;
}

uint32_t PrvDeinitDiagnosticManager(void) {
  return SVC_OK;
}

// ---- Items ----

uint32_t LclAddDiagnosticItem(SVC_LIST* list, const char* name, uint32_t kind, uint32_t argument,
                              uint32_t size, const void* value, SVC_DIAG_RENDER render) {
  if (list == nullptr || name == nullptr || !KnownKind(kind)) return SVC_BAD_ARGUMENT;
  if (value == nullptr && !NeedsNoValue(kind)) return SVC_BAD_ARGUMENT;
  if ((kind & DIAG_KIND_MASK) == DIAG_KIND_RENDER_ON_CALL && render == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  char cut[DIAG_NAME_BYTES];
  Utf8ncpy(cut, name, sizeof cut);
  uint32_t nameBytes = static_cast<uint32_t>(std::strlen(cut)) + 1;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(sizeof(_tagSYSDIAG)) + nameBytes, 0,
                                      kItemTag, &block);
  if (status != SVC_OK) return status;
  _tagSYSDIAG* item = static_cast<_tagSYSDIAG*>(block);
  *item = _tagSYSDIAG{{nullptr, nullptr}, 0, argument, size, kind, render, value};
  std::memcpy(item + 1, cut, nameBytes);
  PrvLockListOrDie(list);
  item->sequence = g_sequence.fetch_add(1);
  status = SvcAddItemToEndOfLockedList(list, item);
  PrvUnlockListOrDie(list);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t LclFormatDiagnosticElement(const _tagSYSDIAG* item, uint32_t nameSize, uint32_t valueSize,
                                    uint8_t* entryKind, char* name, char* value) {
  if (item == nullptr || entryKind == nullptr || name == nullptr || value == nullptr ||
      nameSize == 0 || valueSize == 0) {
    return SVC_BAD_ARGUMENT;
  }
  name[0] = '\0';
  value[0] = '\0';
  if (!KnownKind(item->kind)) return SVC_NO_MORE;
  Utf8ncpy(name, PrvDiagnosticItemName(item), nameSize);
  bool heading = (item->kind & DIAG_KIND_MASK) == DIAG_KIND_SECTION;
  *entryKind = heading ? DIAG_ENTRY_SECTION : DIAG_ENTRY_ITEM;
  return RenderValue(*item, value, valueSize);
}

uint32_t PrvAllocateDiagnosticList(_tagSYSINS* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  return SvcInitializeList(LIST_KIND_LOCKED, &instance->diagnostics);
}

void PrvFreezeDiagnosticList(_tagSYSINS* instance) {
  if (instance == nullptr) return;
  SUP_IGNORE_STATUS(ForEachItem(&instance->diagnostics, [](_tagSYSDIAG* item) {
    item->kind |= DIAG_FLAG_FROZEN;
    return true;
  }));
}

void PrvClearDiagnosticList(_tagSYSINS* instance) {
  if (instance == nullptr) return;
  SVC_LIST* list = &instance->diagnostics;
  SUP_IGNORE_STATUS(ForEachItem(list, [list](_tagSYSDIAG* item) {
    if ((item->kind & DIAG_FLAG_FROZEN) != 0) return true;
    SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(list, item));
    SUP_IGNORE_STATUS(SvcReleaseMemory(item));
    return true;
  }));
}

void PrvReleaseDiagnosticList(_tagSYSINS* instance) {
  if (instance == nullptr) return;
  SUP_IGNORE_STATUS(SvcReleaseList(&instance->diagnostics));
  SUP_IGNORE_STATUS(SvcDeinitializeList(&instance->diagnostics));
}

uint32_t SvcAddDiagnosticByte(_tagSYSINS* instance, const char* name, const uint8_t* value) {
  return AddTo(instance, name, DIAG_KIND_BYTE, 1, value);
}

uint32_t SvcAddDiagnosticHexByte(_tagSYSINS* instance, const char* name, const uint8_t* value) {
  return AddTo(instance, name, DIAG_KIND_BYTE | DIAG_FLAG_HEX, 1, value);
}

uint32_t SvcAddDiagnosticWord(_tagSYSINS* instance, const char* name, const uint16_t* value) {
  return AddTo(instance, name, DIAG_KIND_WORD, 2, value);
}

uint32_t SvcAddDiagnosticHexWord(_tagSYSINS* instance, const char* name, const uint16_t* value) {
  return AddTo(instance, name, DIAG_KIND_WORD | DIAG_FLAG_HEX, 2, value);
}

uint32_t SvcAddDiagnosticDword(_tagSYSINS* instance, const char* name, const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_DWORD, 4, value);
}

uint32_t SvcAddDiagnosticHexDword(_tagSYSINS* instance, const char* name, const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_DWORD | DIAG_FLAG_HEX, 4, value);
}

uint32_t SvcAddDiagnosticDword64(_tagSYSINS* instance, const char* name, const uint64_t* value) {
  return AddTo(instance, name, DIAG_KIND_DWORD64, 8, value);
}

uint32_t SvcAddDiagnosticString(_tagSYSINS* instance, const char* name, const char* value) {
  return AddTo(instance, name, DIAG_KIND_STRING, 0, value);
}

uint32_t SvcAddDiagnosticSection(_tagSYSINS* instance, const char* name) {
  return AddTo(instance, name, DIAG_KIND_SECTION, 0, nullptr);
}

uint32_t SvcAddDiagnosticByteBool(_tagSYSINS* instance, const char* name, const uint8_t* value) {
  return AddTo(instance, name, DIAG_KIND_BYTE_BOOL, 1, value);
}

uint32_t SvcAddDiagnosticDwordBool(_tagSYSINS* instance, const char* name, const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_DWORD_BOOL, 4, value);
}

uint32_t SvcAddDiagnosticInvertedByteBool(_tagSYSINS* instance, const char* name,
                                          const uint8_t* value) {
  return AddTo(instance, name, DIAG_KIND_INVERTED_BYTE_BOOL, 1, value);
}

uint32_t SvcAddDiagnosticInvertedDwordBool(_tagSYSINS* instance, const char* name,
                                           const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_INVERTED_DWORD_BOOL, 4, value);
}

uint32_t SvcAddDiagnosticRenderOnCall(_tagSYSINS* instance, const char* name, const void* value,
                                      uint32_t argument, SVC_DIAG_RENDER render) {
  return AddTo(instance, name, DIAG_KIND_RENDER_ON_CALL, 0, value, argument, render);
}

uint32_t SvcAddDiagnosticKBytes(_tagSYSINS* instance, const char* name, const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_KBYTES, 4, value);
}

uint32_t SvcAddDiagnosticMBytes(_tagSYSINS* instance, const char* name, const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_MBYTES, 4, value);
}

uint32_t SvcAddDiagnosticKBytesPerSecond(_tagSYSINS* instance, const char* name,
                                         const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_KBYTES_PER_SECOND, 4, value);
}

uint32_t SvcAddDiagnosticMBytesPerMinute(_tagSYSINS* instance, const char* name,
                                         const uint32_t* value) {
  return AddTo(instance, name, DIAG_KIND_MBYTES_PER_MINUTE, 4, value);
}

uint32_t SvcAddDiagnosticBuffer(_tagSYSINS* instance, const char* name, const void* value,
                                uint32_t size) {
  return AddTo(instance, name, DIAG_KIND_BUFFER, size, value);
}

uint32_t SvcAddDiagnosticHexBuffer(_tagSYSINS* instance, const char* name, const void* value,
                                   uint32_t size) {
  return AddTo(instance, name, DIAG_KIND_BUFFER | DIAG_FLAG_HEX, size, value);
}

uint32_t SvcAddDiagnosticGuid(_tagSYSINS* instance, const char* name, const SVC_GUID* value) {
  return AddTo(instance, name, DIAG_KIND_GUID, kGuidBytes, value);
}

uint32_t SvcAddDiagnosticSize(_tagSYSINS* instance, const char* name, const uint64_t* value) {
  return AddTo(instance, name, DIAG_KIND_SIZE, 8, value);
}

// ---- Codec ----

uint32_t PrvEncodeDiagnosticEntry(uint8_t kind, const char* name, const char* value, uint8_t* at,
                                  uint32_t space, uint32_t* written) {
  if (name == nullptr || value == nullptr || written == nullptr) return SVC_BAD_ARGUMENT;
  size_t nameBytes = std::strlen(name) + 1;
  size_t valueBytes = std::strlen(value) + 1;
  if (nameBytes > DIAG_NAME_BYTES || valueBytes > DIAG_VALUE_BYTES) return SVC_BAD_ARGUMENT;
  size_t total = 1 + nameBytes + valueBytes;
  if (at == nullptr || total > space) return SVC_BUFFER_TOO_SMALL;
  at[0] = kind;
  std::memcpy(at + 1, name, nameBytes);
  std::memcpy(at + 1 + nameBytes, value, valueBytes);
  *written = static_cast<uint32_t>(total);
  return SVC_OK;
}

uint32_t PrvDecodeDiagnosticEntry(const uint8_t* bytes, uint32_t size, uint32_t* offset,
                                  PRV_DIAG_ENTRY* entry) {
  if (bytes == nullptr || offset == nullptr || entry == nullptr || *offset >= size) {
    return SVC_DAMAGED;
  }
  uint32_t at = *offset;
  uint8_t kind = bytes[at++];
  if (kind != DIAG_ENTRY_SECTION && kind != DIAG_ENTRY_ITEM) return SVC_DAMAGED;
  const char* texts[2] = {};
  const uint32_t bounds[2] = {DIAG_NAME_BYTES, DIAG_VALUE_BYTES};
  for (int index = 0; index < 2; ++index) {
    uint32_t limit = size - at < bounds[index] ? size - at : bounds[index];
    const void* end = std::memchr(bytes + at, 0, limit);
    if (end == nullptr) return SVC_DAMAGED;
    texts[index] = reinterpret_cast<const char*>(bytes + at);
    at = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - bytes) + 1;
  }
  if (kind == DIAG_ENTRY_SECTION && texts[1][0] != '\0') return SVC_DAMAGED;
  *entry = PRV_DIAG_ENTRY{kind, texts[0], texts[1]};
  *offset = at;
  return SVC_OK;
}

uint32_t PrvDecodeDiagnosticBatch(const uint8_t* body, uint32_t size, PRV_DIAG_BATCH* batch) {
  if (body == nullptr || batch == nullptr || size < DIAG_ITEM_REPLY_FIXED_BYTES) {
    return SVC_DAMAGED;
  }
  const uint8_t* entries = body + DIAG_ITEM_REPLY_FIXED_BYTES;
  uint32_t entryBytes = size - DIAG_ITEM_REPLY_FIXED_BYTES;
  uint32_t count = GetU32(body + kCountOffset);
  uint32_t offset = 0;
  for (uint32_t index = 0; index < count; ++index) {
    PRV_DIAG_ENTRY entry{};
    if (PrvDecodeDiagnosticEntry(entries, entryBytes, &offset, &entry) != SVC_OK) {
      return SVC_DAMAGED;
    }
  }
  if (offset != entryBytes) return SVC_DAMAGED;
  *batch = PRV_DIAG_BATCH{count, GetU32(body + kLastSequenceOffset), entries, entryBytes};
  return SVC_OK;
}

// ---- Requests ----

uint32_t PrvRpl_SYS_DIAGNOSTIC_HEADER(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                      uint8_t*) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, DIAG_HEADER_REPLY_LENGTH, &packet);
  if (status != SVC_OK) return status;
  uint8_t* body = packet + kHeaderBytes;
  bool complete = length >= DIAG_HEADER_REQUEST_LENGTH;
  SVC_GUID id = complete ? GetGuid(body) : SVC_GUID{};
  std::memset(body, 0, uint32_t{DIAG_HEADER_REPLY_LENGTH} - kHeaderBytes);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DIAG_HEADER_REPLY_LENGTH));
  if (!complete) return SVC_BAD_ARGUMENT;
  status = CheckLocal(connection);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  status = FindInstance(id, &handle);
  if (status != SVC_OK) return status;
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  return FillHeaderTexts(*instance.get(), body);
}

uint32_t PrvRpl_SYS_DIAGNOSTIC_ITEM(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t*) {
  uint32_t replyLength = 0;
  uint32_t status = SvcGetDefaultBufferLength(connection, &replyLength);
  uint8_t* packet = nullptr;
  if (status == SVC_OK) status = SvcResizeConnectionBuffer(connection, replyLength, &packet);
  if (status != SVC_OK) return status;
  uint8_t* body = packet + kHeaderBytes;
  bool complete = length >= DIAG_ITEM_REQUEST_LENGTH;
  SVC_GUID id = complete ? GetGuid(body) : SVC_GUID{};
  uint32_t resume = complete ? GetU32(body + kResumeOffset) : 0;
  std::memset(body, 0, DIAG_ITEM_REPLY_FIXED_BYTES);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DIAG_ITEM_REPLY_MIN_LENGTH));
  if (!complete) return SVC_BAD_ARGUMENT;
  status = CheckLocal(connection);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  status = FindInstance(id, &handle);
  if (status != SVC_OK) return status;
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  BatchState batch{
      body + DIAG_ITEM_REPLY_FIXED_BYTES, replyLength - DIAG_ITEM_REPLY_MIN_LENGTH, 0, 0, 0, true};
  status = FillBatch(&instance->diagnostics, resume, &batch);
  if (status != SVC_OK) return status;
  PutU32(body + kCountOffset, batch.count);
  PutU32(body + kLastSequenceOffset, batch.lastSequence);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DIAG_ITEM_REPLY_MIN_LENGTH + batch.used));
  return batch.count == 0 || batch.reachedEnd ? SVC_NO_MORE : SVC_OK;
}

// ---- Reading ----

uint32_t LclGetDiagnosticHeader(SVC_HANDLE connection, const SVC_GUID* instanceId,
                                SVC_DIAG_ENUM_CALLBACK callback, void* data) {
  if (instanceId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t request[kGuidBytes];
  PutGuid(request, *instanceId);
  ReplyBody reply;
  uint32_t status = Exchange(connection, SYS_DIAGNOSTIC_HEADER, request, sizeof request, &reply);
  if (status != SVC_OK) return status;
  const uint32_t textBytes = DIAG_HEADER_TEXTS * DIAG_HEADER_TEXT_BYTES;
  if (reply.size() < textBytes) return SVC_DAMAGED;
  for (uint32_t index = 0; index < DIAG_HEADER_TEXTS; ++index) {
    if (std::memchr(reply.bytes() + index * DIAG_HEADER_TEXT_BYTES, 0, DIAG_HEADER_TEXT_BYTES) ==
        nullptr) {
      return SVC_DAMAGED;
    }
  }
  uint32_t answer = callback(DIAG_ENUM_HEADER_BEGIN, "", "", "", data);
  for (uint32_t index = 0; index < DIAG_HEADER_TEXTS && answer == 0; ++index) {
    const char* text =
        reinterpret_cast<const char*>(reply.bytes() + index * DIAG_HEADER_TEXT_BYTES);
    if (text[0] != '\0') answer = callback(DIAG_ENUM_HEADER_LINE, "", text, "", data);
  }
  if (answer != 0) return answer;
  return callback(DIAG_ENUM_HEADER_END, "", "", "", data);
}

uint32_t SvcEnumDiagnostics(SVC_HANDLE connection, const SVC_GUID* instanceId,
                            SVC_DIAG_ENUM_CALLBACK callback, void* data) {
  uint32_t status = LclGetDiagnosticHeader(connection, instanceId, callback, data);
  if (status != SVC_OK) return status;
  Walk walk{callback, data, false, {}};
  return EnumItems(connection, *instanceId, walk);
}
