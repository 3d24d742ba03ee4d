// The device controller and data stream stand-in module ("zsd", libkrlinzsd.so and the Windows
// build's krwinzsd.dll, never installed): a test kernel makes instance "dcs" of it to serve the
// device controller's service id, instance "ods" to serve the data stream's and instance "drm"
// the recovery image service's ("standin.h"). It answers the forwarded client calls and the
// device controller's rescan and virtual loader requests from the script the test gives, logs
// each, keeps the catalog tickets the calls hand it per task, and sends task signals to the
// catalog through the client's TASK_SIGNAL, logged in with a task's ticket as a data mover is.
//
// Rescans and virtual loader changes come only from in-process callers or on a connection a
// ticket check of the node's support service has authenticated: the stand-in checks no ticket
// of its own, so it does not take a remote peer's word for its right to change the node's
// devices.
#include "sup/module.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "driver_int.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "dtb/view.h"
#include "standin.h"
#include "standin_int.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/ticket.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// The module's own type, or, built as "zdr", that of a service module, as a node's real
// services register: the catalog then takes its "drm" instance for the node's recovery image
// service.
#ifdef ZSD_SERVICE_MODULE
constexpr uint32_t kDriverType = 0x500;
constexpr char kShortName[] = "zdr";
#else
constexpr uint32_t kDriverType = 0x7003;
constexpr char kShortName[] = "zsd";
#endif
constexpr uint32_t kSignalView = 7;
constexpr uint32_t kNoRights = 1001;

struct Answer {
  bool scripted = false;  // taken from the script, not the default
  uint32_t status = SVC_NOT_HANDLED;
  std::vector<uint64_t> words;
  std::vector<uint8_t> blob;
  uint32_t signalKind = 0;
  uint64_t signalTicketOf = 0;
  uint64_t signalTask = 0;
};

struct Call {
  uint32_t id = 0;
  uint64_t handle = 0;
  uint64_t task = 0;
  std::vector<uint64_t> words;
  std::vector<uint8_t> blob;
};

struct SentSignal {
  uint32_t kind;
  uint64_t task;
  uint32_t status;
  uint32_t answer;
};

struct State {
  std::map<uint32_t, std::deque<Answer>> script;
  std::map<uint64_t, uint64_t> images;  // open images of the image service by handle: size
  std::vector<Call> calls;
  std::map<uint64_t, _tagDTBTKT> tickets;  // by catalog task handle
  std::map<uint64_t, uint64_t> owners;     // device or data-stream task handle to catalog task
  std::map<uint64_t, SVC_GUID> loaders;    // loader handles held, to the loader's object
  std::vector<SentSignal> signals;
};

// Guards g_state and g_instances; never held while the catalog is asked.
constinit std::mutex g_lock;
constinit State* g_state = nullptr;
constinit uint32_t g_instances = 0;

// ---- Bodies ----

class Reader {
 public:
  Reader(const uint8_t* at, uint32_t size) : at_(at), size_(size) {}
  bool U32(uint32_t* value) {
    if (size_ - offset_ < 4) return false;
    *value = bytes::GetU32(at_ + offset_);
    offset_ += 4;
    return true;
  }
  bool U64(uint64_t* value) {
    if (size_ - offset_ < 8) return false;
    *value = bytes::GetU64(at_ + offset_);
    offset_ += 8;
    return true;
  }
  bool Words(std::vector<uint64_t>* words) {
    uint32_t count = 0;
    if (!U32(&count) || count > ZSD_MAX_WORDS) return false;
    words->resize(count);
    for (uint64_t& word : *words)
      if (!U64(&word)) return false;
    return true;
  }
  bool Blob(std::vector<uint8_t>* blob) {
    uint32_t length = 0;
    if (!U32(&length) || length > ZSD_MAX_BLOB || size_ - offset_ < length) return false;
    blob->assign(at_ + offset_, at_ + offset_ + length);
    offset_ += length;
    return true;
  }
  bool Skip(uint32_t length) {
    if (size_ - offset_ < length) return false;
    offset_ += length;
    return true;
  }
  const uint8_t* Here() const { return at_ + offset_; }

 private:
  const uint8_t* at_;
  uint32_t size_;
  uint32_t offset_ = 0;
};

class Writer {
 public:
  void U32(uint32_t value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    bytes::PutU32(bytes_.data() + at, value);
  }
  void U64(uint64_t value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 8);
    bytes::PutU64(bytes_.data() + at, value);
  }
  void Words(const std::vector<uint64_t>& words) {
    U32(static_cast<uint32_t>(words.size()));
    for (uint64_t word : words) U64(word);
  }
  void Blob(const std::vector<uint8_t>& blob) {
    U32(static_cast<uint32_t>(blob.size()));
    bytes_.insert(bytes_.end(), blob.begin(), blob.end());
  }
  void Raw(const std::vector<uint8_t>& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

uint32_t Reply(SVC_HANDLE connection, const std::vector<uint8_t>& body) {
  const uint32_t length = kHeader + static_cast<uint32_t>(body.size());
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, length, &reply);
  if (status != SVC_OK) return status;
  if (!body.empty()) std::memcpy(reply + kHeader, body.data(), body.size());
  return SvcSetCommandLength(reply, length);
}

SVC_GUID CallGuid(const Call& call) {
  return call.words.size() >= 2 ? ZsdGuid(call.words[0], call.words[1]) : SVC_GUID{};
}

// A call the device controller serves on a drive's handle only.
bool NeedsDrive(uint32_t id) {
  switch (id) {
    case ZSD_CALL_GET_ELEMENT_STATUS:
    case ZSD_CALL_SET_LOADER_INIT_STATE:
    case ZSD_CALL_OPEN_DEVICE:
    case ZSD_CALL_PAD_TO_BLOCK:
    case ZSD_CALL_WRITE_TO_DEVICE:
      return true;
    default:
      return id < ZSD_CALL_REQUEST;  // a control code
  }
}

// A drive allocation that the device controller counts on the drive's loader without a
// reservation key.
bool UnderKeyZero(const Call& call) {
  if (call.id == ZSD_CALL_ALLOCATE_DEVICE) return true;
  return call.id == ZSD_CALL_ALLOCATE_DEVICE_EX && call.words.size() >= 3 && call.words[2] == 0;
}

// What the device controller refuses whatever the script says, with g_lock held: a drive's
// call on a loader's handle (36), and a drive allocated with reservation key 0 through a
// loader that is allocated itself (4000). A drive of the loader is known here only by the
// loader's own object id.
uint32_t Refusal(const Call& call) {
  if (call.handle != 0 && NeedsDrive(call.id) && g_state->loaders.count(call.handle) != 0)
    return SVC_BAD_ARGUMENT;
  if (!UnderKeyZero(call)) return SVC_OK;
  const SVC_GUID object = CallGuid(call);
  for (const auto& held : g_state->loaders)
    if (std::memcmp(&held.second, &object, sizeof object) == 0) return DCS_STATUS_DEVICE_BUSY;
  return SVC_OK;
}

// Loader handles the device controller handed out; a release ends the client's context
// whatever it answers.
void TrackLoaders(const Call& call, const Answer& answer) {
  if (call.id == ZSD_CALL_RELEASE_LOADER_EX) g_state->loaders.erase(call.handle);
  if (call.id == ZSD_CALL_ALLOCATE_LOADER && answer.status == SVC_OK && !answer.words.empty())
    g_state->loaders[answer.words[0]] = CallGuid(call);
}

// The next scripted answer of the call, logged; 3 when none is queued.
Answer Take(const Call& call, const _tagDTBTKT* ticket) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state == nullptr) return Answer{};
  if (g_state->calls.size() < ZSD_MAX_CALLS) g_state->calls.push_back(call);
  if (ticket != nullptr && call.task != 0) g_state->tickets[call.task] = *ticket;
  Answer answer;
  answer.status = Refusal(call);
  if (answer.status != SVC_OK) return answer;
  answer.status = SVC_NOT_HANDLED;
  auto queued = g_state->script.find(call.id);
  if (queued != g_state->script.end() && !queued->second.empty()) {
    answer = queued->second.front();
    answer.scripted = true;
    queued->second.pop_front();
  }
  TrackLoaders(call, answer);
  // A handle the answer hands out belongs to the call's task from now on.
  if (answer.status == SVC_OK && call.task != 0 && !answer.words.empty() &&
      (call.id == ZSD_CALL_ALLOCATE_DEVICE || call.id == ZSD_CALL_ALLOCATE_DEVICE_EX ||
       call.id == ZSD_CALL_ALLOCATE_LOADER || call.id == ZSD_CALL_ODS_ALLOCATE_TASK)) {
    g_state->owners[answer.words[0]] = call.task;
  }
  return answer;
}

uint64_t TaskOf(const Call& call) {
  if (call.task != 0) return call.task;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state == nullptr) return 0;
  auto owner = g_state->owners.find(call.handle);
  return owner != g_state->owners.end() ? owner->second : 0;
}

// ---- Task signals ----

// Runs `use` on a catalog view of a context logged in with the ticket kept for `ticketOf`; the
// status is `use`'s, or what kept the login from being made.
template <typename Use>
uint32_t WithTicketView(uint64_t ticketOf, Use use) {
  _tagDTBTKT ticket{};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == nullptr) return SVC_NOT_HANDLED;
    auto kept = g_state->tickets.find(ticketOf);
    if (kept == g_state->tickets.end()) return SVC_NOT_FOUND;
    ticket = kept->second;
  }
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContext(&context);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = EntAuthenticate(context, &ticket);
  if (status == SVC_OK) status = EntAllocateView(context, nullptr, kSignalView, &view);
  if (status == SVC_OK) status = use(view);
  SUP_IGNORE_STATUS(EntReleaseContext(context));
  return status;
}

// The signal naming `task`, its answer word at 224 in `answer`.
uint32_t SendSignal(uint32_t kind, uint64_t task, uint64_t ticketOf, uint32_t* answer) {
  return WithTicketView(ticketOf, [&](SVC_HANDLE view) {
    DTBTSK_SIG record{};
    record.code = kind;
    record.task = task;
    const uint32_t status = EntTaskSignal(view, &record);
    *answer = record.taskFlags;
    return status;
  });
}

void SendScriptedSignal(const Answer& answer, uint64_t callTask) {
  if (answer.signalKind == 0) return;
  const uint64_t task = answer.signalTask != 0 ? answer.signalTask : callTask;
  const uint64_t ticketOf = answer.signalTicketOf != 0 ? answer.signalTicketOf : callTask;
  uint32_t word = 0;
  const uint32_t status = SendSignal(answer.signalKind, task, ticketOf, &word);
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state != nullptr) g_state->signals.push_back({answer.signalKind, task, status, word});
}

// ---- Requests ----

// A read of the stand-in image: the bytes from the call's offset, as many as it asked or as
// the answer's first word says.
uint32_t ImageBytes(const Call& call, Answer* answer) {
  if (call.words.size() < 2) return SVC_BAD_ARGUMENT;
  const uint64_t offset = call.words[0];
  const uint64_t count = answer->words.empty() ? call.words[1] : answer->words[0];
  if (count > ZSD_MAX_IMAGE_READ) return SVC_BAD_ARGUMENT;
  answer->blob.resize(count);
  for (uint64_t i = 0; i < count; ++i) answer->blob[i] = ZsdImageByte(offset + i);
  answer->words = {count};
  return SVC_OK;
}

uint32_t RplCall(SVC_HANDLE connection, const uint8_t* body, uint32_t size) {
  Reader in(body, size);
  Call call;
  uint32_t hasTicket = 0;
  if (!in.U32(&call.id) || !in.U64(&call.handle) || !in.U64(&call.task) || !in.U32(&hasTicket))
    return SVC_BAD_ARGUMENT;
  _tagDTBTKT ticket{};
  const uint8_t* ticketBytes = in.Here();
  if (!in.Skip(DTB_TICKET_WIRE_BYTES)) return SVC_BAD_ARGUMENT;
  if (hasTicket != 0 && DtbClsGet_DTBTKT(ticketBytes, DTB_TICKET_WIRE_BYTES, &ticket) != SVC_OK)
    return SVC_BAD_ARGUMENT;
  if (!in.Words(&call.words) || !in.Blob(&call.blob)) return SVC_BAD_ARGUMENT;
  Answer answer = Take(call, hasTicket != 0 ? &ticket : nullptr);
  SendScriptedSignal(answer, TaskOf(call));
  if (call.id == ZSD_CALL_DR_READ_IMAGE && answer.status == SVC_OK) {
    const uint32_t status = ImageBytes(call, &answer);
    if (status != SVC_OK) return status;
  }
  Writer out;
  out.Words(answer.words);
  out.Blob(answer.blob);
  const uint32_t status = Reply(connection, out.bytes());
  return status != SVC_OK ? status : answer.status;
}

uint32_t RplScript(const uint8_t* body, uint32_t size) {
  Reader in(body, size);
  uint32_t id = 0;
  Answer answer;
  if (!in.U32(&id) || !in.U32(&answer.status) || !in.U32(&answer.signalKind) ||
      !in.U64(&answer.signalTicketOf) || !in.U64(&answer.signalTask) || !in.Words(&answer.words) ||
      !in.Blob(&answer.blob))
    return SVC_BAD_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state == nullptr) return SVC_NOT_HANDLED;
  g_state->script[id].push_back(std::move(answer));
  return SVC_OK;
}

uint32_t RplCalls(SVC_HANDLE connection) {
  Writer out;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == nullptr) return SVC_NOT_HANDLED;
    out.U32(static_cast<uint32_t>(g_state->calls.size()));
    for (const Call& call : g_state->calls) {
      out.U32(call.id);
      out.U64(call.handle);
      out.U64(call.task);
      out.Words(call.words);
      out.Blob(call.blob);
    }
  }
  return Reply(connection, out.bytes());
}

uint32_t RplSignal(SVC_HANDLE connection, const uint8_t* body, uint32_t size) {
  Reader in(body, size);
  uint32_t kind = 0;
  uint64_t task = 0;
  uint64_t ticketOf = 0;
  if (!in.U32(&kind) || !in.U64(&task) || !in.U64(&ticketOf)) return SVC_BAD_ARGUMENT;
  uint32_t word = 0;
  const uint32_t signalled = SendSignal(kind, task, ticketOf, &word);
  Writer out;
  out.U32(word);
  const uint32_t status = Reply(connection, out.bytes());
  return status != SVC_OK ? status : signalled;
}

uint32_t RplControl(const uint8_t* body, uint32_t size) {
  Reader in(body, size);
  uint32_t code = 0;
  uint64_t low = 0;
  uint64_t high = 0;
  uint64_t argument = 0;
  uint64_t ticketOf = 0;
  if (!in.U32(&code) || !in.U64(&low) || !in.U64(&high) || !in.U64(&argument) || !in.U64(&ticketOf))
    return SVC_BAD_ARGUMENT;
  const SVC_GUID object = ZsdGuid(low, high);
  return WithTicketView(ticketOf, [&](SVC_HANDLE view) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
    variants[0].type = SVC_VT_UINT64;
    variants[0].value.u64 = argument;
    return EntControlObject(view, &object, code, variants);
  });
}

uint32_t RplSignals(SVC_HANDLE connection) {
  Writer out;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == nullptr) return SVC_NOT_HANDLED;
    out.U32(static_cast<uint32_t>(g_state->signals.size()));
    for (const SentSignal& sent : g_state->signals) {
      out.U32(sent.kind);
      out.U64(sent.task);
      out.U32(sent.status);
      out.U32(sent.answer);
    }
  }
  return Reply(connection, out.bytes());
}

uint32_t RplReset() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state == nullptr) return SVC_NOT_HANDLED;
  *g_state = State{};
  return SVC_OK;
}

// The device controller's own requests: logged as call 0x100 + id with the body's name as the
// blob, answered from the script.
uint32_t RplDeviceRequest(SVC_HANDLE connection, uint32_t id, const uint8_t* body, uint32_t size) {
  const bool changes =
      id == DCS_REQUEST_RESCAN_DEVICES || id == DCS_REQUEST_ADD_VLD || id == DCS_REQUEST_REMOVE_VLD;
  if (changes && SvcCheckAuthenticatedCaller(connection) != SVC_OK) return kNoRights;
  Call call;
  call.id = ZsdRequestCall(id);
  if (id == DCS_REQUEST_ADD_VLD || id == DCS_REQUEST_REMOVE_VLD ||
      id == DCS_REQUEST_GET_VLD_DEFAULT_CONFIG) {
    // The loader's name must end inside the body.
    if (size == 0 || std::memchr(body, 0, size) == nullptr) return SVC_BAD_ARGUMENT;
    call.blob.assign(body, body + std::strlen(reinterpret_cast<const char*>(body)));
  }
  const Answer answer = Take(call, nullptr);
  // A virtual loader request's first word holds its answer that many milliseconds, as a node
  // busy with its library's folders would.
  if ((id == DCS_REQUEST_ADD_VLD || id == DCS_REQUEST_REMOVE_VLD) && !answer.words.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(answer.words[0]));
  if (answer.status != SVC_OK) return answer.status;
  std::vector<uint8_t> reply;
  if (id == DCS_REQUEST_GET_DEVICE_RESCAN_STATUS) {
    reply.resize(4);
    bytes::PutU32(reply.data(), answer.words.empty() ? 0 : static_cast<uint32_t>(answer.words[0]));
  } else if (id == DCS_REQUEST_GET_VLD_DEFAULT_CONFIG) {
    reply = answer.blob;
    reply.resize(DCS_VLD_DEFAULT_CONFIG_BYTES);
  }
  return Reply(connection, reply);
}

}  // namespace

// ---- What the data stream's and the image service's requests (streams.cpp) use ----

ZsdAnswer ZsdTake(uint32_t id, uint64_t handle, const std::vector<uint64_t>& words,
                  const std::vector<uint8_t>& blob) {
  Call call;
  call.id = id;
  call.handle = handle;
  call.words = words;
  call.blob = blob;
  const Answer answer = Take(call, nullptr);
  return ZsdAnswer{answer.scripted, answer.status, answer.words, answer.blob};
}

uint32_t ZsdReply(SVC_HANDLE connection, const std::vector<uint8_t>& body) {
  return Reply(connection, body);
}

void ZsdSetImage(uint64_t image, uint64_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state != nullptr) g_state->images[image] = size;
}

bool ZsdImageSize(uint64_t image, uint64_t* size) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state == nullptr) return false;
  auto found = g_state->images.find(image);
  if (found == g_state->images.end()) return false;
  *size = found->second;
  return true;
}

void ZsdForgetImage(uint64_t image) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state != nullptr) g_state->images.erase(image);
}

namespace {

uint32_t Serve(uint32_t service, SVC_VARIANT* arguments) {
  const SVC_HANDLE connection = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const auto* packet = static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  if (packet == nullptr || length < kHeader) return SVC_BAD_ARGUMENT;
  const bool deviceController = service == SVC_SERVICE_DCS;
  // The data stream's and the image service's own requests.
  if (id < ZSD_REQUEST_CALL && service == SVC_SERVICE_ODS)
    return ZsdServeStream(connection, id, packet, length);
  if (id < ZSD_REQUEST_CALL && service == ZSD_SERVICE_IMAGE)
    return ZsdServeImage(connection, id, packet, length);
  // The reply overwrites the request: work on a copy of the body.
  const std::vector<uint8_t> body(packet + kHeader, packet + length);
  const uint32_t size = static_cast<uint32_t>(body.size());
  switch (id) {
    case ZSD_REQUEST_CALL:
      return RplCall(connection, body.data(), size);
    case ZSD_REQUEST_SCRIPT:
      return RplScript(body.data(), size);
    case ZSD_REQUEST_CALLS:
      return RplCalls(connection);
    case ZSD_REQUEST_SIGNAL:
      return RplSignal(connection, body.data(), size);
    case ZSD_REQUEST_SIGNALS:
      return RplSignals(connection);
    case ZSD_REQUEST_RESET:
      return RplReset();
    case ZSD_REQUEST_CONTROL:
      return RplControl(body.data(), size);
    case DCS_REQUEST_RESCAN_DEVICES:
    case DCS_REQUEST_GET_DEVICE_RESCAN_STATUS:
    case DCS_REQUEST_ADD_VLD:
    case DCS_REQUEST_REMOVE_VLD:
    case DCS_REQUEST_GET_VLD_DEFAULT_CONFIG:
      if (deviceController) return RplDeviceRequest(connection, id, body.data(), size);
      return SVC_NOT_HANDLED;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t ServiceOf(const _tagSYSINS* instance) {
  if (std::strcmp(instance->name, "dcs") == 0) return SVC_SERVICE_DCS;
  if (std::strcmp(instance->name, "ods") == 0) return SVC_SERVICE_ODS;
  if (std::strcmp(instance->name, "drm") == 0) return ZSD_SERVICE_IMAGE;
  return 0;
}

uint32_t Start(_tagSYSINS* instance) {
  const uint32_t service = ServiceOf(instance);
  if (service == 0) return SVC_BAD_ARGUMENT;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_instances == 0) {
      g_state = new State();
    }
    ++g_instances;
  }
  const uint32_t status = SvcRegisterService(instance, instance->name, service, 0);
  if (status == SVC_OK) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  std::lock_guard<std::mutex> hold(g_lock);
  if (--g_instances == 0) {
    delete g_state;
    g_state = nullptr;
  }
  return status;
}

void Stop(_tagSYSINS* instance) {
  SUP_IGNORE_STATUS(SvcDeregisterService(instance));
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_instances != 0 && --g_instances == 0) {
    delete g_state;
    g_state = nullptr;
  }
}

uint32_t IoEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  try {
    switch (command) {
      case IOCMD_START:
        return Start(instance);
      case IOCMD_STOP:
        Stop(instance);
        return SVC_OK;
      case SVC_IOCMD_SERVICE_REQUEST:
        return Serve(ServiceOf(instance), arguments);
      default:
        return SVC_NOT_HANDLED;
    }
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

_tagSYSMOD g_descriptor = {0,
                           kDriverType,
                           0,
                           kShortName,
                           MODULE_FLAG_REENTRANT,
                           "Zsd device controller and data stream stand-in",
                           "$copyright1$",
                           "$copyright2$",
                           IoEntry,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           nullptr};

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(&g_descriptor);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(&g_descriptor);
}
