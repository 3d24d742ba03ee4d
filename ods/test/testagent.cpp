// The data stream's test agent (see testagent.h).
#include "testagent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace testagent {
namespace {

// A planned data failure. A status of 0 means no fault, so a default Fault changes nothing and
// callers test the status, not whether the map holds an entry.
struct Fault {
  uint32_t after = 0;
  uint32_t status = 0;
};

// The digest: four FNV-1a lanes over little-endian 64-bit words, so that the multiplications
// overlap and a large object's digest costs little beside its copy; the lanes and then the
// bytes short of a whole step are folded into one. Bytes may come in pieces of any size.
class Hasher {
 public:
  // Whole steps are mixed straight from the caller's memory; only a short remainder is copied.
  // With kStep 32, adding 40 bytes mixes 32 and leaves 8 pending; adding 30 more takes 24 to fill
  // that step, mixes it, and leaves 6 pending. The result therefore depends on the bytes alone,
  // not on how they were cut.
  void Add(const uint8_t* data, size_t size) {
    while (size != 0 && (pendingCount_ != 0 || size < kStep)) {
      const size_t step = std::min(kStep - pendingCount_, size);
      std::memcpy(pending_ + pendingCount_, data, step);
      pendingCount_ += step;
      data += step;
      size -= step;
      if (pendingCount_ == kStep) {
        Mix(pending_);
        pendingCount_ = 0;
      }
    }
    for (; size >= kStep; data += kStep, size -= kStep) Mix(data);
    // The first loop ends with bytes left only when nothing is pending, so the remainder may go to
    // the start of pending_.
    if (size != 0) {
      std::memcpy(pending_, data, size);
      pendingCount_ = size;
    }
  }
  // Changes nothing in the hasher, so a digest may be taken midway and more bytes added
  // afterwards.
  uint64_t Value() const {
    uint64_t digest = kBasis;
    for (uint64_t lane : lanes_) digest = (digest ^ lane) * kPrime;
    for (size_t at = 0; at < pendingCount_; ++at) digest = (digest ^ pending_[at]) * kPrime;
    return digest;
  }

 private:
  static constexpr uint64_t kBasis = 0xCBF29CE484222325ull;
  static constexpr uint64_t kPrime = 0x100000001B3ull;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kStep = kLanes * sizeof(uint64_t);
  void Mix(const uint8_t* step) {
    for (size_t lane = 0; lane < kLanes; ++lane)
      lanes_[lane] = (lanes_[lane] ^ bytes::GetU64(step + lane * sizeof(uint64_t))) * kPrime;
  }
  // The lanes start from different values, so a run of equal words, such as zeros, does not leave
  // them equal to one another.
  uint64_t lanes_[kLanes] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
  uint8_t pending_[kStep] = {};
  // Stays below kStep between calls of Add, since a full step is mixed at once.
  size_t pendingCount_ = 0;
};

// All that the tests set and the agent records, under the one mutex. The mutex is not recursive,
// so a function holding it must not call another that takes it, such as ContentOf, NoteGet or
// SeenOf.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // Shared, so that a read takes the bytes without copying a large object's whole content.
  std::map<std::string, std::shared_ptr<const std::string>> content;
  // The digests of the contents read so far: a large object's close hashes it only once.
  std::map<std::string, uint64_t> contentDigests;
  std::map<std::string, uint32_t> openFaults;
  std::map<std::string, Fault> dataFaults;
  std::map<std::string, Seen> seen;
  // The digest of each name's written bytes, kept as they come so that the close, on the
  // request's thread, need not go over them again.
  std::map<std::string, Hasher> writtenDigests;
  std::string oversize;
  std::string heldRead;
  std::string heldWrite;
  std::string entered;
  // Shared by held reads and held writes. It stays true after Release, so later reads of a name
  // that is still held pass without waiting, until a new hold or Reset clears it.
  bool released = false;
  bool keepWritten = true;
  uint32_t attributeBytes = 16;
  std::vector<ClassMessage> messages;
};

// Made on first use and kept until the module's unload, which a test program never does.
std::atomic<State*> g_state{nullptr};

// Needs no lock: when two threads both find no state, the exchange lets one of them store its own.
// The loser deletes what it made and uses the winner's, which the failed exchange has loaded into
// the local pointer.
State& Shared() {
  State* state = g_state.load();
  if (state != nullptr) return *state;
  auto* made = new State;
  if (g_state.compare_exchange_strong(state, made)) return *made;
  delete made;
  return *state;
}

// The last component of the object's path, or an empty string when there is none or it cannot be
// had. Settings and records are keyed by it alone, so objects in different directories with the
// same last component share them.
std::string NameOf(_tagODSOBJECT* object) {
  const _tagDTBCOMP* last = nullptr;
  if (object->path.count == 0 ||
      EntGetPathComponentPtr(&object->path, object->path.count - 1, &last) != SVC_OK) {
    return "";
  }
  return last->name;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// Meets WaitHeld and Release: it records the name as entered and wakes the waiting test, then
// sleeps until released is set. The wait gives up the mutex meanwhile, so the test can get in.
// After 30 seconds the read or write goes on even without a release, so a failed test does not
// hang the node's thread for good.
void WaitIfHeld(const std::string& name, bool reading) {
  State& state = Shared();
  std::unique_lock<std::mutex> hold(state.mutex);
  if ((reading ? state.heldRead : state.heldWrite) != name) return;
  state.entered = name;
  state.changed.notify_all();
  state.changed.wait_for(hold, std::chrono::seconds(30), [&] { return state.released; });
}

void NoteGet(const std::string& name, uint32_t status) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.seen[name].lastGet = status;
}

// What a client outside the node cannot count: the data stream's objects and tasks that
// exist as the census object opens, its own among them.
void TraceCensus() {
  uint32_t objects = 0;
  uint32_t tasks = 0;
  SUP_IGNORE_STATUS(SvcGetHandleCountOfType(ODS_HANDLE_OBJECT, &objects));
  SUP_IGNORE_STATUS(SvcGetHandleCountOfType(ODS_HANDLE_TASK, &tasks));
  Msg(TRACE_DEVELOPER, "Ods test agent: census objects %u, tasks %u", objects, tasks);
}

// A failed open is still counted, and because the fault returns before the clearing, it leaves the
// bytes of the earlier restore in place.
uint32_t Open(_tagODSOBJECT* object) {
  const std::string name = NameOf(object);
  if (object->readFlag != 0 && name == kCensusName) TraceCensus();
  uint32_t size = 0;
  {
    // The size is copied out under the lock so that the attribute call below runs without the
    // mutex.
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.mutex);
    ++state.seen[name].opens;
    // Taken before the agent sets its own value below, so for a read this is what the object came
    // with.
    state.seen[name].value20 = object->value20;
    auto fault = state.openFaults.find(name);
    if (fault != state.openFaults.end() && fault->second != 0) return fault->second;
    size = state.attributeBytes;
    // A restore takes the object afresh: what an earlier one gave is not kept beside it.
    if (object->writeFlag != 0) {
      state.seen[name].written.clear();
      state.seen[name].writtenBytes = 0;
      state.writtenDigests[name] = Hasher{};
    }
  }
  if (object->readFlag != 0) {
    std::string bytes(size, '\0');
    // A recognisable pattern that depends on the position: 1, 8, 15 and so on, cut to a byte, so
    // that position 37 gives 260 - 256 = 4.
    for (uint32_t at = 0; at < size; ++at) bytes[at] = static_cast<char>(at * 7 + 1);
    uint32_t status = SvcPutTagBytes(&object->attributes, kAgentTag, size, bytes.data());
    if (status != SVC_OK) return status;
    // Differs by class, so a restore can be checked to carry the right one: 0x622 for a directory,
    // 0x623 for a file.
    object->value20 = 0x20 + object->classId;
    object->value45 = 45;
  }
  return SVC_OK;
}

// Bytes set by a test win over those KnownBytes makes from the name. Made bytes are stored in the
// content map, so the many buffers of one read build them only once. The fault is written only if
// one is set for the name; the caller passes in a default one. The returned pointer keeps the
// bytes alive even if SetContent replaces them meanwhile.
std::shared_ptr<const std::string> ContentOf(const std::string& name, Fault* fault) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  auto found = state.dataFaults.find(name);
  if (found != state.dataFaults.end()) *fault = found->second;
  auto content = state.content.find(name);
  if (content == state.content.end()) {
    std::string known = KnownBytes(name);
    if (known.empty()) {
      // One shared empty string, so that callers can use the result without testing for null.
      static const auto none = std::make_shared<const std::string>();
      return none;
    }
    content = state.content.emplace(name, std::make_shared<const std::string>(known)).first;
  }
  return content->second;
}

// Each close tells, in the node's log, what the object gave or took, so that a test outside
// the node sees whether a copy arrived whole.
uint32_t Close(_tagODSOBJECT* object) {
  const std::string name = NameOf(object);
  const bool reading = object->readFlag != 0;
  std::shared_ptr<const std::string> given;
  if (reading) {
    Fault ignored;
    // Fetched before the lock below, because ContentOf takes the same mutex.
    given = ContentOf(name, &ignored);
  }
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  Seen& seen = state.seen[name];
  ++seen.closes;
  seen.objectFlags = object->objectFlags;
  // For a read this is the size of the name's whole content, not a count of what was delivered;
  // for a write it is what Take counted.
  const uint64_t size = reading ? given->size() : seen.writtenBytes;
  uint64_t digest = 0;
  if (reading) {
    auto known = state.contentDigests.find(name);
    // The first close of a name computes the digest and later ones reuse it; SetContent drops it
    // when the bytes change.
    if (known == state.contentDigests.end())
      known = state.contentDigests.emplace(name, Digest(*given)).first;
    digest = known->second;
  } else {
    // A name that took no bytes gets a fresh hasher here, so its close traces the digest of empty
    // input.
    digest = state.writtenDigests[name].Value();
  }
  // The kernel's formatter reads 64 bits with "l" alone.
  Msg(TRACE_DEVELOPER, "Ods test agent: %s %s %lu bytes, digest %016lx", reading ? "gave" : "took",
      name.c_str(), static_cast<unsigned long>(size), static_cast<unsigned long>(digest));
  return SVC_OK;
}

// The file class: one buffer of the standard reader, from stream 1 only.
uint32_t ReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  const std::string name = NameOf(object);
  // A copy of the header: changes reach the caller only through PrvSetHeader. On entry uncSize is
  // the room in the buffer, on return the number of bytes put there.
  SYSDATA header = PrvGetHeader(buffer);
  const uint32_t capacity = header.uncSize;
  // Only the buffer at offset 0 can wait, so a hold stops a read before its first bytes and not in
  // the middle.
  if (header.offset == 0) WaitIfHeld(name, true);
  if (header.logStrId != 1) {
    header.uncSize = 0;
    PrvSetHeader(buffer, header);
    return ODS_STATUS_END_OF_OBJECT;
  }
  Fault fault;
  const std::shared_ptr<const std::string> shared = ContentOf(name, &fault);
  const std::string& content = *shared;
  // The buffers already given are worked out from the offset. With after 2 and a capacity of 4096,
  // offsets 0 and 4096 pass and 8192 fails. The product is taken in 64 bits so that it cannot
  // wrap.
  if (fault.status != 0 && header.offset >= uint64_t{fault.after} * capacity) return fault.status;
  // An offset at or past the end leaves 0 rather than wrapping below zero. For 10000 bytes and a
  // capacity of 4096 the steps are 4096, 4096 and 1808, and the third returns the end of the
  // object.
  const uint64_t left = header.offset < content.size() ? content.size() - header.offset : 0;
  const uint32_t step = static_cast<uint32_t>(left < capacity ? left : capacity);
  std::memcpy(PrvBufferData(buffer), content.data() + header.offset, step);
  header.uncSize = step;
  {
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.mutex);
    // Only the claimed size is false: the bytes copied and the test for the end below still go by
    // step.
    if (state.oversize == name) header.uncSize = capacity + 1;
  }
  PrvSetHeader(buffer, header);
  // The last piece comes with the end of the object.
  return header.offset + step >= content.size() ? uint32_t{ODS_STATUS_END_OF_OBJECT}
                                                : uint32_t{SVC_OK};
}

// The directory class produces itself: its attribute block, then its bytes in pieces.
uint32_t ServiceRead(_tagODSOBJECT* object) {
  const std::string name = NameOf(object);
  WaitIfHeld(name, true);
  // The attribute block goes out before any data, and a failure there ends the read with no data
  // sent.
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) {
    // This path notes failures only; a read that succeeds leaves lastGet as it was.
    NoteGet(name, status);
    return status;
  }
  Fault fault;
  const std::shared_ptr<const std::string> shared = ContentOf(name, &fault);
  const std::string& content = *shared;
  constexpr uint32_t kPiece = 4000;
  // 10000 bytes go out as 4000, 4000 and 2000; empty content sends the attribute block alone.
  for (size_t at = 0; at < content.size(); at += kPiece) {
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(kPiece, content.size() - at));
    status = OdsClsReadPutData(object, 0, step, content.data() + at);
    if (status != SVC_OK) {
      NoteGet(name, status);
      return status;
    }
  }
  return SVC_OK;
}

// The count and the digest are kept even when the bytes are not, so a test can still compare a
// large restore with Digest of what it expects.
void Take(const std::string& name, const uint8_t* data, uint32_t size) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  Seen& seen = state.seen[name];
  if (state.keepWritten) seen.written.append(reinterpret_cast<const char*>(data), size);
  seen.writtenBytes += size;
  state.writtenDigests[name].Add(data, size);
  ++seen.buffers;
}

uint32_t WriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  const std::string name = NameOf(object);
  Fault fault;
  // Called for the fault alone; the content it returns is not used.
  ContentOf(name, &fault);
  // Compares the buffers taken before this one: from a count of 0, after 2 takes two buffers and
  // refuses the third. A refused buffer is not recorded.
  if (fault.status != 0 && SeenOf(name).buffers >= fault.after) return fault.status;
  Take(name, PrvBufferData(buffer), PrvGetHeader(buffer).uncSize);
  return SVC_OK;
}

// Both classes consume through the default writer, holding first where a test asks.
uint32_t ServiceWrite(_tagSYSINS* instance, _tagODSOBJECT* object, SVC_VARIANT* arguments) {
  const std::string name = NameOf(object);
  WaitIfHeld(name, false);
  // The status is noted whether it is good or bad, so success overwrites an earlier failure in
  // lastGet.
  uint32_t status = OdsClsClassIoCommand(instance, IOCMD_ODS_SERVICE_WRITE, arguments);
  NoteGet(name, status);
  return status;
}

uint32_t ReadThroughDefault(_tagSYSINS* instance, _tagODSOBJECT* object, SVC_VARIANT* arguments) {
  uint32_t status = OdsClsClassIoCommand(instance, IOCMD_ODS_SERVICE_READ, arguments);
  NoteGet(NameOf(object), status);
  return status;
}

// A second instance leaves the classes with the first and runs too.
uint32_t Register(const SVC_HANDLE* handle, uint32_t classId) {
  const uint32_t status = OdsClsRegisterClass(handle, classId);
  return status == ODS_STATUS_CLASS_TAKEN ? uint32_t{SVC_OK} : status;
}

// The instance reports itself running only once both classes are registered or found taken.
uint32_t Start(_tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  uint32_t status = SvcGetInstanceHandle(instance, &handle);
  if (status == SVC_OK) status = Register(&handle, kDirectoryClass);
  if (status == SVC_OK) status = Register(&handle, kFileClass);
  if (status != SVC_OK) return status;
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

// Failures to deregister are ignored, since an instance that found the classes taken has none of
// its own to give back, and it must still reach the stopped state.
uint32_t Stop(_tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  if (SvcGetInstanceHandle(instance, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, kDirectoryClass));
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, kFileClass));
  }
  return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
}

// The one entry through which the module's commands come. Commands the agent does not handle
// itself go to the class driver's default handling, so a new case here takes a command away from
// that default.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return Start(instance);
    case IOCMD_STOP:
      return Stop(instance);
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(ObjectOf(arguments));
    case IOCMD_ODS_OBJECT_CLOSE:
      return Close(ObjectOf(arguments));
    case IOCMD_ODS_SERVICE_READ: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      // The classes part here: a directory sends its own data, while a file goes through the
      // standard reader, whose buffers ReadBuffer fills.
      if (object->classId == kDirectoryClass) return ServiceRead(object);
      return ReadThroughDefault(instance, object, arguments);
    }
    case IOCMD_ODS_SERVICE_WRITE:
      return ServiceWrite(instance, ObjectOf(arguments), arguments);
    case IOCMD_ODS_OBJECT_READ:
      return ReadBuffer(ObjectOf(arguments), static_cast<_tagSYSIO*>(arguments[1].value.pointer));
    case IOCMD_ODS_OBJECT_WRITE:
      return WriteBuffer(ObjectOf(arguments), static_cast<_tagSYSIO*>(arguments[1].value.pointer));
    case IOCMD_ODS_BEGIN_BACKUP:
    case IOCMD_ODS_END_BACKUP:
    case IOCMD_ODS_BEGIN_SNAPSHOT:
    case IOCMD_ODS_END_SNAPSHOT:
    case IOCMD_ODS_BEGIN_RESTORE:
    case IOCMD_ODS_END_RESTORE:
    case IOCMD_ODS_BEGIN_VERIFY:
    case IOCMD_ODS_END_VERIFY:
    case IOCMD_ODS_ADD_FILTER:
    case IOCMD_ODS_REMOVE_FILTER: {
      State& state = Shared();
      std::lock_guard<std::mutex> hold(state.mutex);
      // The class is taken from the second argument; a command without arguments is recorded with
      // class 0.
      state.messages.push_back({command, arguments != nullptr ? arguments[1].value.u32 : 0});
      return SVC_OK;
    }
    default:
      return OdsClsClassIoCommand(instance, command, arguments);
  }
}

// Not const, as the handle that Start reads from it is there only after registration. It is marked
// reentrant, so Entry must stand calls from several threads at once, which is why the state is
// reached under its mutex.
_tagSYSMOD g_module = {0,
                       ODS_AGENT_INSTANCE_TYPE,
                       0,
                       kModuleName,
                       MODULE_FLAG_REENTRANT,
                       "Data stream test agent",
                       "",
                       "",
                       Entry,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr};

}  // namespace

_tagSYSMOD* Module() {
  return &g_module;
}

// Call it after the module is deregistered: a call still running would hold a reference to the
// freed state. A later use of Shared makes a new, empty one.
void Unload() {
  delete g_state.exchange(nullptr);
}

// Splits at the last dash, so "text-12" is 12 bytes of text, while "my-text-12" has the kind
// "my-text" and gives none.
std::string KnownBytes(const std::string& name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 >= name.size()) return "";
  char* end = nullptr;
  const unsigned long long size = std::strtoull(name.c_str() + dash + 1, &end, 10);
  // The number must run to the end of the name, so "text-12x" gives none. The limit is tested
  // before anything is allocated, and a number too large for strtoull comes back as its maximum
  // and is refused too.
  if (*end != '\0' || size > kKnownBytesMax) return "";
  const std::string kind = name.substr(0, dash);
  std::string bytes(size, '\0');
  if (kind == "zero") return bytes;
  if (kind == "text") {
    static const char kWords[] = "the quick brown fox jumps over the lazy dog 0123456789\n";
    // The index runs 0, 1, 2, 4, 5, 7, so the text starts "thequc" and does not simply repeat the
    // sentence. The modulus leaves out the terminating null.
    for (size_t at = 0; at < bytes.size(); ++at)
      bytes[at] = kWords[(at * 7 / 5) % (sizeof kWords - 1)];
    return bytes;
  }
  if (kind == "random") {
    // A fixed xorshift sequence: the same bytes in every process.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // The start is not zero, and these shifts never lead from there to zero, where the sequence
    // would stick. Each call begins anew, so "random-10" equals the first 10 bytes of "random-20".
    for (size_t at = 0; at < bytes.size(); ++at) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bytes[at] = static_cast<char>(x >> 56);
    }
    return bytes;
  }
  return "";
}

uint64_t Digest(const std::string& bytes) {
  Hasher hasher;
  hasher.Add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return hasher.Value();
}

// Each step runs only if those before it succeeded, and the first failure is returned. Settings
// must be made after this call, since it begins with Reset.
uint32_t Start(SVC_HANDLE* instance) {
  Reset();
  uint32_t status = SvcRegisterModule(&g_module);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, g_module.moduleHandle);
  if (status == SVC_OK) {
    status = SvcAllocateInstance(0, INSTANCE_ANY, kModuleName, "agent1", instance);
  }
  if (status == SVC_OK) status = SvcStartInstance(*instance, 0);
  return status;
}

// The instance goes before its module, the reverse of the order in Start.
void Stop(SVC_HANDLE instance) {
  if (instance != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
  SUP_IGNORE_STATUS(SvcDeregisterModule(&g_module));
}

// Must put every field of State back to its initial value, so a new field needs a line here. It
// wakes nobody: a thread already held waits on for Release or its time limit.
void Reset() {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.content.clear();
  state.contentDigests.clear();
  state.openFaults.clear();
  state.dataFaults.clear();
  state.seen.clear();
  state.writtenDigests.clear();
  state.oversize.clear();
  state.heldRead.clear();
  state.heldWrite.clear();
  state.entered.clear();
  state.released = false;
  state.keepWritten = true;
  state.attributeBytes = 16;
  state.messages.clear();
}

// ReadBuffer fetches the content anew for each buffer, so set it before a read begins, or the read
// may mix old and new bytes.
void SetContent(const std::string& name, const std::string& bytes) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.content[name] = std::make_shared<const std::string>(bytes);
  state.contentDigests.erase(name);
}

void SetAttributeBytes(uint32_t size) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.attributeBytes = size;
}

void FailOpen(const std::string& name, uint32_t status) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.openFaults[name] = status;
}

void FailData(const std::string& name, uint32_t after, uint32_t status) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.dataFaults[name] = Fault{after, status};
}

void Oversize(const std::string& name) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.oversize = name;
}

void HoldRead(const std::string& name) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.heldRead = name;
  state.released = false;
}

// Clears the same flag as HoldRead, so one Release lets both a held read and a held write go.
void HoldWrite(const std::string& name) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.heldWrite = name;
  state.released = false;
}

void KeepWritten(bool keep) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.keepWritten = keep;
}

void Release() {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.released = true;
  // Wakes all, because held threads and tests in WaitHeld sleep on the same condition and a single
  // wake could reach the wrong one.
  state.changed.notify_all();
}

// Returns at once if the name was entered before the call, and false if 30 seconds pass without
// it.
bool WaitHeld(const std::string& name) {
  State& state = Shared();
  std::unique_lock<std::mutex> hold(state.mutex);
  return state.changed.wait_for(hold, std::chrono::seconds(30),
                                [&] { return state.entered == name; });
}

// Gives a copy, so later activity does not change it. An unknown name gives an empty record
// without adding one to the map. The digest is worked out here from the running hasher; the stored
// record does not carry it.
Seen SeenOf(const std::string& name) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  auto found = state.seen.find(name);
  if (found == state.seen.end()) return Seen{};
  Seen seen = found->second;
  auto digest = state.writtenDigests.find(name);
  if (digest != state.writtenDigests.end()) seen.writtenDigest = digest->second.Value();
  return seen;
}

std::vector<ClassMessage> ClassMessages() {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.mutex);
  return state.messages;
}

}  // namespace testagent
