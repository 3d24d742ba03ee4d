// The SQL engine's backup and restore statements: the virtual device sets their clients make
// (sqlvdi.h), the pipes a LOAD statement serves, and the backup data (sqlengine.h) written to
// one and read back from either.
#include "w32sim/sqlvdi.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "com_int.h"
#include "sqlengine_int.h"
#include "w32sim/disk.h"
#include "w32sim/service.h"
#include "w32sim/sync.h"

namespace {

using namespace w32sim;
using namespace w32sim::sql;

constexpr char kMagic[] = "KRSQLBK1";
constexpr uint32_t kHeaderSize = 56;
constexpr uint32_t kMaxName = 512;
// The most pages a backup may claim (32 GiB), so that no data makes a file beyond it.
constexpr uint32_t kMaxPages = 1u << 22;
constexpr uint32_t kFull = 1;
constexpr uint32_t kDifferential = 2;
constexpr uint32_t kLog = 3;
constexpr DWORD kDefaultTransfer = 65536;
constexpr DWORD kDefaultTimeout = 120000;
constexpr DWORD kInfinite = 0xFFFFFFFF;
// The bytes a pipe holds before its writer waits.
constexpr size_t kPipeCapacity = 1 << 20;
constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// The waits of both sides: a time-out in milliseconds, kInfinite for none.
template <typename Predicate>
bool WaitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
             DWORD milliseconds, Predicate ready) {
  if (milliseconds == kInfinite) {
    changed.wait(lock, ready);
    return true;
  }
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

DWORD Enter(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  (void)CurrentWorld();
  return EnterCall(call);
}

// The instance's number setting, or `fallback`.
DWORD InstanceNumber(std::string_view instance, std::string_view key, DWORD fallback) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const Section* section = FindInstance(CurrentWorld(), instance);
  if (section == nullptr) return fallback;
  for (const Entry& entry : section->entries) {
    uint32_t value = 0;
    if (entry.key == key && ParseNumber(entry.value, &value) && value > 0) return value;
  }
  return fallback;
}

// The commands the instance's "extraCommands" names ("3,12"), which a statement issues before
// its data.
std::vector<DWORD> ExtraCommands(std::string_view instance) {
  std::vector<DWORD> codes;
  const std::lock_guard<std::mutex> lock(WorldLock());
  const Section* section = FindInstance(CurrentWorld(), instance);
  if (section == nullptr) return codes;
  for (const Entry& entry : section->entries) {
    if (entry.key != "extraCommands") continue;
    std::string_view rest = entry.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      uint32_t code = 0;
      if (ParseNumber(rest.substr(0, comma), &code)) codes.push_back(code);
      rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return codes;
}

// One device set between its client and a statement; its lock is a leaf.
struct Channel {
  std::mutex lock;
  std::condition_variable changed;
  std::string instance;
  std::u16string name;
  DWORD transferSize = kDefaultTransfer;
  DWORD timeout = kDefaultTimeout;
  std::vector<DWORD> extra;  // commands without data issued before the first data command
  bool used = false;         // a statement opened it
  bool deviceOpen = false;   // its client opened the device
  bool done = false;         // the statement ended its transfer
  bool aborted = false;
  bool abortAsked = false;  // its client aborted or closed the set, before the end or after
  // The command waiting for its client, one at a time.
  struct Pending {
    VDC_Command command{};
    std::vector<BYTE> bytes;
    bool taken = false;
    bool completed = false;
    DWORD completion = 0;
    DWORD transferred = 0;
  };
  std::shared_ptr<Pending> pending;
  // The last command stays until the next is issued: its client may still hold its buffer.
  std::shared_ptr<Pending> last;
};

// The sets by instance and name; the lock is taken before a set's own, never after.
std::mutex gChannelsLock;
std::map<std::string, std::shared_ptr<Channel>>* gChannels = nullptr;  // guarded by the lock

std::shared_ptr<Channel> FindChannel(std::string_view instance, std::u16string_view name) {
  const std::lock_guard<std::mutex> lock(gChannelsLock);
  if (gChannels == nullptr) return nullptr;
  const auto found = gChannels->find(Key(instance, Narrow(name)));
  return found == gChannels->end() ? nullptr : found->second;
}

// The tests' hold of the engine's device commands; its lock is taken before a set's.
struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool ends = false;  // restores held once their device closed, before they end
  uint32_t waiting = 0;
  // Device waits that ran out of their time-out, for tests that bound a client's steps.
  std::atomic<uint32_t> timeouts{0};
};
Hold& TheHold() {
  static Hold* hold = new Hold;
  return *hold;
}

void Abort(Channel& channel) {
  {
    const std::lock_guard<std::mutex> lock(channel.lock);
    if (!channel.done) channel.aborted = true;
    channel.abortAsked = true;
    channel.changed.notify_all();
  }
  // A statement held before its next command or at its end wakes to the abort.
  Hold& hold = TheHold();
  const std::lock_guard<std::mutex> lock(hold.lock);
  hold.changed.notify_all();
}

bool Aborted(Channel& channel) {
  const std::lock_guard<std::mutex> lock(channel.lock);
  return channel.aborted;
}

bool AbortAsked(Channel& channel) {
  const std::lock_guard<std::mutex> lock(channel.lock);
  return channel.abortAsked;
}

// Where the tests hold a statement: before its next device command, or at a restore's end once
// its device closed (a long recovery), where only an abort the client asks for still reaches it.
enum class HoldPoint { kCommand, kEnd };

// Waits while the tests hold the statements at the point: false where the set was aborted or
// the device's time-out passed.
bool WaitWhileHeld(Channel& channel, HoldPoint point) {
  Hold& hold = TheHold();
  std::unique_lock<std::mutex> lock(hold.lock);
  const bool& held = point == HoldPoint::kCommand ? hold.held : hold.ends;
  const auto stopped = [&] {
    return point == HoldPoint::kCommand ? Aborted(channel) : AbortAsked(channel);
  };
  if (!held) return true;
  ++hold.waiting;
  hold.changed.notify_all();
  const bool released =
      WaitFor(hold.changed, lock, channel.timeout, [&] { return !held || stopped(); });
  --hold.waiting;
  return released && !stopped();
}

// The statement's side of a command, in two steps so that a statement can make its next
// command ready while its client serves this one: the command handed to the client (false
// with the failure where the set was aborted or held past its time-out), then its completion
// awaited (false where the client did not complete it).
bool Post(Channel& channel, const std::shared_ptr<Channel::Pending>& shared, DWORD code, DWORD size,
          std::u16string* failure) {
  if (!WaitWhileHeld(channel, HoldPoint::kCommand)) {
    Abort(channel);
    *failure = u"The transfer was aborted.";
    return false;
  }
  Channel::Pending& pending = *shared;
  pending.command = VDC_Command{};
  pending.command.commandCode = code;
  pending.command.size = size;
  pending.command.buffer = pending.bytes.data();
  pending.taken = false;
  pending.completed = false;
  pending.completion = 0;
  pending.transferred = 0;
  const std::lock_guard<std::mutex> lock(channel.lock);
  if (channel.aborted) {
    *failure = u"The transfer was aborted.";
    return false;
  }
  channel.pending = shared;
  channel.last = shared;
  channel.changed.notify_all();
  return true;
}

bool Await(Channel& channel, Channel::Pending& pending, DWORD* completion,
           std::u16string* failure) {
  std::unique_lock<std::mutex> lock(channel.lock);
  const bool ended = WaitFor(channel.changed, lock, channel.timeout,
                             [&] { return pending.completed || channel.aborted; });
  channel.pending = nullptr;
  if (!ended) channel.aborted = true;
  channel.changed.notify_all();
  if (!pending.completed) {
    *failure = ended ? u"The transfer was aborted." : u"The client did not answer in time.";
    return false;
  }
  *completion = pending.completion;
  return true;
}

// The commands without data a statement issues first and at its end: each completed with 0, or
// with ERROR_NOT_SUPPORTED by a client that does not serve it.
bool IssueBare(Channel& channel, const std::vector<DWORD>& codes, std::u16string* failure) {
  const auto command = std::make_shared<Channel::Pending>();
  for (const DWORD code : codes) {
    DWORD completion = 0;
    if (!Post(channel, command, code, 0, failure) ||
        !Await(channel, *command, &completion, failure)) {
      return false;
    }
    if (completion != ERROR_SUCCESS && completion != ERROR_NOT_SUPPORTED) {
      *failure = u"The device failed command " + Wide(std::to_string(code)) + u": " +
                 Wide(std::to_string(completion)) + u".";
      return false;
    }
  }
  return true;
}

class Device final : public Object<IClientVirtualDevice> {
 public:
  explicit Device(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  HRESULT GetCommand(DWORD timeout, VDC_Command** command) override {
    if (command == nullptr) return E_POINTER;
    *command = nullptr;
    if (const DWORD error = Enter("IClientVirtualDevice::GetCommand")) {
      return static_cast<HRESULT>(error);
    }
    Channel& channel = *channel_;
    std::unique_lock<std::mutex> lock(channel.lock);
    const auto ready = [&] {
      return channel.aborted || channel.done ||
             (channel.pending != nullptr && !channel.pending->taken);
    };
    if (!WaitFor(channel.changed, lock, timeout, ready)) {
      TheHold().timeouts.fetch_add(1);
      return VD_E_TIMEOUT;
    }
    if (channel.aborted) return VD_E_ABORT;
    if (channel.pending == nullptr || channel.pending->taken) return VD_E_CLOSE;
    channel.pending->taken = true;
    *command = &channel.pending->command;
    return S_OK;
  }

  HRESULT CompleteCommand(VDC_Command* command, DWORD completionCode, DWORD bytesTransferred,
                          uint64_t) override {
    if (const DWORD error = Enter("IClientVirtualDevice::CompleteCommand")) {
      return static_cast<HRESULT>(error);
    }
    Channel& channel = *channel_;
    const std::lock_guard<std::mutex> lock(channel.lock);
    if (channel.aborted) return VD_E_ABORT;
    Channel::Pending* pending = channel.pending.get();
    if (pending == nullptr || !pending->taken || &pending->command != command ||
        pending->completed || bytesTransferred > pending->command.size) {
      return VD_E_INVALID;
    }
    pending->completion = completionCode;
    pending->transferred = bytesTransferred;
    pending->completed = true;
    channel.changed.notify_all();
    return S_OK;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

class DeviceSet final : public Object<IClientVirtualDeviceSet> {
 public:
  ~DeviceSet() override { (void)Close(); }

  HRESULT QueryInterface(const GUID& id, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(id, IID_SqlVirtualDeviceSet)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IClientVirtualDeviceSet*>(this);
    return S_OK;
  }

  HRESULT Create(LPCWSTR name, VDConfig* configuration) override {
    return Make("IClientVirtualDeviceSet::Create", nullptr, name, configuration);
  }
  HRESULT CreateEx(LPCWSTR instance, LPCWSTR name, VDConfig* configuration) override {
    return Make("IClientVirtualDeviceSet::CreateEx", instance, name, configuration);
  }

  HRESULT GetConfiguration(DWORD timeout, VDConfig* configuration) override {
    if (configuration == nullptr) return E_POINTER;
    if (const DWORD error = Enter("IClientVirtualDeviceSet::GetConfiguration")) {
      return static_cast<HRESULT>(error);
    }
    if (channel_ == nullptr) return VD_E_NOTOPEN;
    Channel& channel = *channel_;
    std::unique_lock<std::mutex> lock(channel.lock);
    if (!WaitFor(channel.changed, lock, timeout, [&] { return channel.used || channel.aborted; })) {
      return VD_E_TIMEOUT;
    }
    if (channel.aborted) return VD_E_ABORT;
    *configuration = VDConfig{};
    configuration->deviceCount = 1;
    configuration->blockSize = 1;
    configuration->maxIODepth = 1;
    configuration->maxTransferSize = channel.transferSize;
    configuration->serverTimeOut = channel.timeout;
    return S_OK;
  }

  HRESULT OpenDevice(LPCWSTR name, IClientVirtualDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (name == nullptr) return VD_E_INVALID;
    if (channel_ == nullptr) return VD_E_NOTOPEN;
    Channel& channel = *channel_;
    const std::lock_guard<std::mutex> lock(channel.lock);
    if (channel.aborted) return VD_E_ABORT;
    if (!channel.used || channel.deviceOpen) return VD_E_PROTOCOL;
    if (FoldCase(name) != FoldCase(channel.name)) return VD_E_INVALID;
    channel.deviceOpen = true;
    *device = new Device(channel_);
    return S_OK;
  }

  HRESULT Close() override {
    if (channel_ == nullptr) return VD_E_NOTOPEN;
    {
      const std::lock_guard<std::mutex> lock(gChannelsLock);
      if (gChannels != nullptr) gChannels->erase(Key(channel_->instance, Narrow(channel_->name)));
    }
    Abort(*channel_);
    channel_.reset();
    return S_OK;
  }

  HRESULT SignalAbort() override {
    if (channel_ == nullptr) return VD_E_NOTOPEN;
    Abort(*channel_);
    return S_OK;
  }

  HRESULT OpenInSecondary(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetBufferHandle(BYTE*, DWORD*) override { return E_NOTIMPL; }
  HRESULT MapBufferAddress(DWORD, BYTE**) override { return E_NOTIMPL; }

 private:
  HRESULT Make(std::string_view call, LPCWSTR instance, LPCWSTR name, VDConfig* configuration) {
    if (const DWORD error = Enter(call)) return static_cast<HRESULT>(error);
    if (channel_ != nullptr) return VD_E_PROTOCOL;
    if (name == nullptr || *name == u'\0' || configuration == nullptr ||
        configuration->deviceCount != 1) {
      return VD_E_INVALID;
    }
    std::string wanted =
        instance == nullptr || *instance == u'\0' ? kDefaultInstance : Narrow(instance);
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      const Section* section = FindInstance(CurrentWorld(), wanted);
      if (section == nullptr) return VD_E_INSTANCE_NAME;
      wanted = section->name.substr(std::strlen("instance "));
    }
    auto channel = std::make_shared<Channel>();
    channel->instance = wanted;
    channel->name = name;
    channel->transferSize = InstanceNumber(wanted, "transferSize", kDefaultTransfer);
    channel->timeout = InstanceNumber(wanted, "deviceTimeout", kDefaultTimeout);
    channel->extra = ExtraCommands(wanted);
    const std::lock_guard<std::mutex> lock(gChannelsLock);
    if (gChannels == nullptr) gChannels = new std::map<std::string, std::shared_ptr<Channel>>;
    if (!gChannels->emplace(Key(wanted, Narrow(name)), channel).second) return VD_E_INVALID;
    channel_ = std::move(channel);
    return S_OK;
  }

  std::shared_ptr<Channel> channel_;
};

// A pipe a LOAD statement serves: its client writes, the load reads; a write of no bytes or
// the client's close ends the data.
struct Pipe {
  std::mutex lock;
  std::condition_variable changed;
  std::u16string name;
  DWORD timeout = kDefaultTimeout;
  std::deque<BYTE> bytes;
  bool opened = false;
  bool ended = false;   // the client is done
  bool closed = false;  // the load is done: further writes fail
};

std::mutex gPipesLock;
std::map<std::u16string, std::shared_ptr<Pipe>>* gPipes = nullptr;  // guarded by the lock

class PipeClient final : public ServedObject {
 public:
  explicit PipeClient(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeClient() override { End(); }

  DWORD Write(const void* buffer, DWORD count, uint64_t, DWORD* done) override {
    Pipe& pipe = *pipe_;
    std::unique_lock<std::mutex> lock(pipe.lock);
    *done = 0;
    if (count == 0) {
      pipe.ended = true;
      pipe.changed.notify_all();
      return ERROR_SUCCESS;
    }
    const auto* bytes = static_cast<const BYTE*>(buffer);
    while (*done < count) {
      if (pipe.closed || pipe.ended) return ERROR_NO_DATA;
      if (!WaitFor(pipe.changed, lock, pipe.timeout,
                   [&] { return pipe.closed || pipe.bytes.size() < kPipeCapacity; })) {
        return ERROR_TIMEOUT;
      }
      if (pipe.closed) return ERROR_NO_DATA;
      const DWORD room = static_cast<DWORD>(kPipeCapacity - pipe.bytes.size());
      const DWORD piece = std::min(room, count - *done);
      pipe.bytes.insert(pipe.bytes.end(), bytes + *done, bytes + *done + piece);
      *done += piece;
      pipe.changed.notify_all();
    }
    return ERROR_SUCCESS;
  }

 private:
  void End() {
    const std::lock_guard<std::mutex> lock(pipe_->lock);
    pipe_->ended = true;
    pipe_->changed.notify_all();
  }
  std::shared_ptr<Pipe> pipe_;
};

void Finish(Channel& channel) {
  const std::lock_guard<std::mutex> lock(channel.lock);
  channel.done = true;
  channel.changed.notify_all();
}

// Where a restore's bytes come from: 0 bytes at the end of the data.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Read(BYTE* buffer, DWORD size, DWORD* got, std::u16string* failure) = 0;
  // Once the data was read whole, before the restore ends: false with the failure's text.
  virtual bool End(std::u16string*) { return true; }
};

class DeviceSource final : public Source {
 public:
  explicit DeviceSource(Channel& channel) : channel_(channel) {}
  // The device closes; a restore the tests hold at its end waits then.
  bool End(std::u16string* failure) override {
    Finish(channel_);
    if (WaitWhileHeld(channel_, HoldPoint::kEnd)) return true;
    *failure = u"The transfer was aborted.";
    return false;
  }
  bool Read(BYTE* buffer, DWORD size, DWORD* got, std::u16string* failure) override {
    *got = 0;
    if (!started_) {
      started_ = true;
      if (!IssueBare(channel_, channel_.extra, failure)) return false;
    }
    if (const DWORD error = Enter("sqlserver.restore")) {
      *failure = u"Read on the device failed: " + Wide(std::to_string(error)) + u".";
      return false;
    }
    // One command buffer serves every read: its client is done with it once it completed.
    if (reading_ == nullptr) {
      reading_ = std::make_shared<Channel::Pending>();
      reading_->bytes.resize(channel_.transferSize);
    }
    const DWORD asked = std::min(size, channel_.transferSize);
    DWORD completion = 0;
    if (!Post(channel_, reading_, VDC_Read, asked, failure) ||
        !Await(channel_, *reading_, &completion, failure)) {
      return false;
    }
    if (completion == ERROR_HANDLE_EOF) return true;
    const DWORD moved = std::min(reading_->transferred, asked);
    if (completion != ERROR_SUCCESS || moved == 0) {
      *failure = u"Read on the device failed: " + Wide(std::to_string(completion)) + u".";
      return false;
    }
    std::memcpy(buffer, reading_->bytes.data(), moved);
    *got = moved;
    return true;
  }

 private:
  Channel& channel_;
  std::shared_ptr<Channel::Pending> reading_;
  bool started_ = false;
};

class PipeSource final : public Source {
 public:
  explicit PipeSource(Pipe& pipe) : pipe_(pipe) {}
  bool Read(BYTE* buffer, DWORD size, DWORD* got, std::u16string* failure) override {
    std::unique_lock<std::mutex> lock(pipe_.lock);
    *got = 0;
    if (!WaitFor(pipe_.changed, lock, pipe_.timeout,
                 [&] { return !pipe_.bytes.empty() || pipe_.ended; })) {
      *failure = u"The pipe's client did not write in time.";
      return false;
    }
    const size_t piece = std::min<size_t>(size, pipe_.bytes.size());
    std::copy_n(pipe_.bytes.begin(), piece, buffer);
    pipe_.bytes.erase(pipe_.bytes.begin(), pipe_.bytes.begin() + static_cast<ptrdiff_t>(piece));
    *got = static_cast<DWORD>(piece);
    pipe_.changed.notify_all();
    return true;
  }

 private:
  Pipe& pipe_;
};

// The backup header.
struct Header {
  uint32_t kind = 0;
  uint32_t recovery = 0;
  uint64_t total = 0;
  uint64_t base = 0;
  uint64_t lsn = 0;
  uint32_t pages = 0;
  uint32_t carried = 0;
  uint32_t records = 0;
  std::string name;
};

void Put32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
void Put64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
uint32_t Get32(const BYTE* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
uint64_t Get64(const BYTE* bytes) {
  return Get32(bytes) | (static_cast<uint64_t>(Get32(bytes + 4)) << 32);
}

std::string EncodeHeader(const Header& header) {
  std::string out(kMagic, 8);
  Put32(&out, header.kind);
  Put32(&out, header.recovery);
  Put64(&out, header.total);
  Put64(&out, header.base);
  Put64(&out, header.lsn);
  Put32(&out, header.pages);
  Put32(&out, header.carried);
  Put32(&out, header.records);
  Put32(&out, static_cast<uint32_t>(header.name.size()));
  return out + header.name;
}

// The fixed part's fields; false for bytes that are no header of ours.
bool DecodeHeader(const BYTE* bytes, Header* out, uint32_t* nameLength) {
  if (std::memcmp(bytes, kMagic, 8) != 0) return false;
  out->kind = Get32(bytes + 8);
  out->recovery = Get32(bytes + 12);
  out->total = Get64(bytes + 16);
  out->base = Get64(bytes + 24);
  out->lsn = Get64(bytes + 32);
  out->pages = Get32(bytes + 40);
  out->carried = Get32(bytes + 44);
  out->records = Get32(bytes + 48);
  *nameLength = Get32(bytes + 52);
  const uint64_t least = kHeaderSize + uint64_t{*nameLength} +
                         uint64_t{out->carried} * W32SIM_SQL_PAGE_SIZE +
                         uint64_t{out->records} * kLogRecordHeader + 4;
  return out->kind >= kFull && out->kind <= kLog && !RecoveryName(out->recovery).empty() &&
         *nameLength > 0 && *nameLength <= kMaxName && out->pages <= kMaxPages &&
         out->carried <= out->pages && out->total >= least &&
         (out->kind != kLog || out->carried == 0);
}

// The statement's writes to its device, in pieces of the transfer size, with the running CRC.
// Bytes go straight into a command's buffer; while the client serves one write the statement
// fills the next buffer (as a server reads ahead of its device), so two buffers take turns.
class Sink {
 public:
  Sink(Channel& channel, std::u16string device) : channel_(channel), device_(std::move(device)) {
    for (auto& buffer : buffers_) {
      buffer = std::make_shared<Channel::Pending>();
      buffer->bytes.resize(channel_.transferSize);
    }
  }
  bool Append(const void* bytes, size_t size) {
    const auto* from = static_cast<const BYTE*>(bytes);
    return Fill(size, [&](BYTE* to, size_t piece) {
      std::memcpy(to, from, piece);
      from += piece;
      return true;
    });
  }
  // `size` bytes that `read(to, piece)` puts in place piece by piece (false where it failed).
  template <typename Read>
  bool Fill(size_t size, Read read) {
    while (size > 0) {
      BYTE* at = buffers_[filling_]->bytes.data() + used_;
      const size_t piece = std::min<size_t>(size, channel_.transferSize - used_);
      if (!read(at, piece)) return false;
      crc_ = libdeflate_crc32(crc_, at, piece);
      used_ += piece;
      size -= piece;
      if (used_ == channel_.transferSize && !Flush()) return false;
    }
    return true;
  }
  bool Finish() {
    // The trailer's own bytes go through the running CRC too, which nothing reads after it.
    std::string trailer;
    Put32(&trailer, crc_);
    // The data is out: the device is flushed, as at the end of every backup.
    return Append(trailer.data(), trailer.size()) && (used_ == 0 || Flush()) && Complete() &&
           IssueBare(channel_, {VDC_Flush}, &failure_);
  }
  const std::u16string& failure() const { return failure_; }
  // The write in flight served before the statement fails for a reason of its own.
  void Settle() {
    if (inFlight_) (void)Complete();
  }

 private:
  // The full buffer handed on once the client completed the one before.
  bool Flush() {
    if (!started_) {
      started_ = true;
      if (!IssueBare(channel_, channel_.extra, &failure_)) return false;
    }
    // The write before is served first, so that a failure here follows every write before it.
    if (!Complete()) return false;
    if (const DWORD error = Enter("sqlserver.backup")) {
      failure_ = u"Write on \"" + device_ + u"\" failed: " + Wide(std::to_string(error)) + u".";
      return false;
    }
    if (!Post(channel_, buffers_[filling_], VDC_Write, static_cast<DWORD>(used_), &failure_)) {
      return false;
    }
    inFlight_ = true;
    filling_ ^= 1;
    used_ = 0;
    return true;
  }
  // The write in flight completed, and completed well.
  bool Complete() {
    if (!inFlight_) return true;
    inFlight_ = false;
    DWORD completion = 0;
    if (!Await(channel_, *buffers_[filling_ ^ 1], &completion, &failure_)) return false;
    if (completion != ERROR_SUCCESS) {
      failure_ =
          u"Write on \"" + device_ + u"\" failed: " + Wide(std::to_string(completion)) + u".";
      return false;
    }
    return true;
  }
  Channel& channel_;
  std::u16string device_;
  std::shared_ptr<Channel::Pending> buffers_[2];
  size_t filling_ = 0;  // the buffer being filled; the other is in flight where inFlight_
  size_t used_ = 0;
  bool inFlight_ = false;
  uint32_t crc_ = 0;
  std::u16string failure_;
  bool started_ = false;
};

Outcome Terminated(const char* what, std::u16string_view reason, int32_t native = 3013) {
  Outcome outcome =
      Failure("42000", native, std::u16string(reason.empty() ? u"The statement failed." : reason));
  outcome.messages.push_back({"42000", 3013, Wide(what) + u" is terminating abnormally."});
  return outcome;
}

// The whole log's bytes and records of a held database.
DWORD ReadLog(const HeldFiles& files, std::string* bytes, std::vector<LogRecord>* records) {
  uint64_t size = 0;
  if (const DWORD error = FileSize(files.log, &size)) return error;
  bytes->assign(size, '\0');
  if (const DWORD error = ReadRange(files.log, 0, bytes->data(), static_cast<DWORD>(size))) {
    return error;
  }
  return DecodeLog(*bytes, records) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// The statement's part of a channel: opens it for the statement, once.
std::shared_ptr<Channel> TakeChannel(const Session& session, const Statement& statement) {
  const std::shared_ptr<Channel> channel = FindChannel(session.instance, statement.device);
  if (channel == nullptr) return nullptr;
  const std::lock_guard<std::mutex> lock(channel->lock);
  if (channel->used || channel->aborted) return nullptr;
  channel->used = true;
  channel->changed.notify_all();
  return channel;
}

Outcome NoDevice(const std::u16string& device) {
  return Failure("42000", 3201,
                 u"Cannot open backup device '" + device +
                     u"'. Operating system error 0x80070002(The system cannot find the file "
                     u"specified.).");
}

// The pages a differential backup carries: those changed after `after`.
DWORD ChangedPages(HANDLE data, uint32_t pages, uint64_t after, std::vector<uint32_t>* out) {
  constexpr uint32_t kPiece = 128;
  std::string bytes;
  for (uint32_t page = 0; page < pages; page += kPiece) {
    const uint32_t count = std::min(kPiece, pages - page);
    bytes.resize(static_cast<size_t>(count) * W32SIM_SQL_PAGE_SIZE);
    if (const DWORD error = ReadRange(data, uint64_t{page} * W32SIM_SQL_PAGE_SIZE, bytes.data(),
                                      static_cast<DWORD>(bytes.size()))) {
      return error;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const auto* header =
          reinterpret_cast<const BYTE*>(bytes.data()) + size_t{i} * W32SIM_SQL_PAGE_SIZE;
      if (Get64(header + 8) > after) out->push_back(page + i);
    }
  }
  return ERROR_SUCCESS;
}

Outcome Backup(Session& session, const Statement& statement) {
  const bool log = statement.kind == Statement::kBackupLog;
  const char* what = log ? "BACKUP LOG" : "BACKUP DATABASE";
  DatabaseRecord record;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (!FindDatabase(CurrentWorld(), session.instance, Narrow(statement.name), &record)) {
      return Terminated(
          what, u"Could not locate entry in sysdatabases for database '" + statement.name + u"'.",
          911);
    }
  }
  const auto held = DatabaseLock(record.instance, record.name);
  const std::lock_guard<std::mutex> databaseLock(*held);
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    (void)FindDatabase(CurrentWorld(), session.instance, record.name, &record);
  }
  const std::u16string name = Wide(record.name);
  const bool master = FoldCase(name) == u"MASTER";
  if (!record.online) {
    return Terminated(what, u"Database '" + name + u"' is in the middle of a restore.", 927);
  }
  if (statement.differential && master) {
    return Terminated(what, u"You can only perform a full backup of the master database.", 3024);
  }
  if (statement.differential && !record.fullLsn) {
    return Terminated(what,
                      u"Cannot perform a differential backup for database '" + name +
                          u"', because a current database backup does not exist.",
                      3035);
  }
  if (log && RecoveryCode(record.recovery) == W32SIM_SQL_SIMPLE) {
    return Terminated(what,
                      u"The statement BACKUP LOG is not allowed while the recovery model is "
                      u"SIMPLE.",
                      4208);
  }
  if (log && !record.fullLsn) {
    return Terminated(what,
                      u"BACKUP LOG cannot be performed because there is no current "
                      u"database backup.",
                      4214);
  }
  // The device opens once the database may be backed up.
  const std::shared_ptr<Channel> opened = TakeChannel(session, statement);
  if (opened == nullptr) return NoDevice(statement.device);
  Channel& channel = *opened;
  HeldFiles files;
  if (const DWORD error = HoldFiles(record, &files)) {
    Abort(channel);
    return Terminated(
        what, u"The database's files cannot be read: " + Wide(std::to_string(error)) + u".", 3201);
  }
  uint64_t dataSize = 0;
  std::string logBytes;
  std::vector<LogRecord> records;
  if (FileSize(files.data, &dataSize) != ERROR_SUCCESS ||
      ReadLog(files, &logBytes, &records) != ERROR_SUCCESS) {
    Abort(channel);
    return Terminated(what, u"The database's files cannot be read.", 3201);
  }
  Header header;
  header.kind = log ? kLog : statement.differential ? kDifferential : kFull;
  header.recovery = RecoveryCode(record.recovery);
  header.lsn = record.lsn;
  header.pages = static_cast<uint32_t>(dataSize / W32SIM_SQL_PAGE_SIZE);
  header.base = log ? record.logLsn : statement.differential ? *record.fullLsn : record.lsn;
  header.name = record.name;
  std::vector<uint32_t> carried;
  if (statement.differential) {
    if (ChangedPages(files.data, header.pages, *record.fullLsn, &carried) != ERROR_SUCCESS) {
      Abort(channel);
      return Terminated(what, u"The database's files cannot be read.", 3201);
    }
  } else if (!log) {
    for (uint32_t page = 0; page < header.pages; ++page) carried.push_back(page);
  }
  header.carried = static_cast<uint32_t>(carried.size());
  header.records = static_cast<uint32_t>(records.size());
  header.total = kHeaderSize + header.name.size() +
                 uint64_t{header.carried} * W32SIM_SQL_PAGE_SIZE + logBytes.size() + 4;

  Sink sink(channel, statement.device);
  const std::string encoded = EncodeHeader(header);
  bool written = sink.Append(encoded.data(), encoded.size());
  // The pages in runs of neighbours, each read straight into the device's buffers.
  for (size_t i = 0; written && i < carried.size();) {
    size_t count = 1;
    while (i + count < carried.size() && carried[i + count] == carried[i] + count) ++count;
    uint64_t offset = uint64_t{carried[i]} * W32SIM_SQL_PAGE_SIZE;
    bool unread = false;
    written = sink.Fill(count * W32SIM_SQL_PAGE_SIZE, [&](BYTE* to, size_t piece) {
      unread = ReadRange(files.data, offset, to, static_cast<DWORD>(piece)) != ERROR_SUCCESS;
      offset += piece;
      return !unread;
    });
    if (unread) {
      sink.Settle();
      Abort(channel);
      return Terminated(what, u"The database's files cannot be read.", 3201);
    }
    i += count;
  }
  written = written && sink.Append(logBytes.data(), logBytes.size()) && sink.Finish();
  if (!written) {
    Abort(channel);
    return Terminated(what, sink.failure(), 3202);
  }
  // The backup is taken: a full one is the base of the next differentials, a log one ends the
  // log's records.
  if (log) {
    record.logLsn = record.lsn;
    if (Truncate(files.log, 0) != ERROR_SUCCESS) {
      Abort(channel);
      return Terminated(what, u"The log cannot be truncated.", 3202);
    }
  } else if (!statement.differential) {
    record.fullLsn = record.lsn;
  }
  DWORD stored = ERROR_SUCCESS;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    stored = StoreDatabase(CurrentWorld(), record);
  }
  if (stored != ERROR_SUCCESS) {
    Abort(channel);
    return Terminated(what, u"The backup history cannot be written.", 3009);
  }
  Finish(channel);
  Outcome outcome;
  const uint32_t pages = header.carried;
  outcome.messages.push_back(
      {"01000", 4035,
       u"Processed " + Wide(std::to_string(pages)) + u" pages for database '" + name + u"'."});
  outcome.messages.push_back(
      {"01000", 3014,
       Wide(what) + u" successfully processed " + Wide(std::to_string(pages)) + u" pages."});
  return outcome;
}

// A restore's reads of its source in large pieces, never past the bytes the backup holds.
class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}
  // The bytes the source may still give.
  void Allow(uint64_t bytes) { allowed_ = bytes; }
  // Exactly `size` bytes, added to the CRC where one is given; false with the failure at a
  // short end.
  bool Read(BYTE* out, size_t size, uint32_t* crc, std::u16string* failure) {
    constexpr uint64_t kPiece = 1 << 20;
    size_t done = 0;
    while (done < size) {
      if (at_ == end_) {
        // A large read goes straight to its destination; small ones come from a piece kept.
        const bool direct = size - done >= kDirect;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(direct ? size - done : kPiece, allowed_));
        if (want == 0) {
          *failure = u"The backup data ended early.";
          return false;
        }
        if (!direct && buffer_.size() < want) buffer_.resize(want);
        BYTE* to = direct ? out + done : buffer_.data();
        DWORD got = 0;
        if (!source_.Read(to, static_cast<DWORD>(std::min<size_t>(want, kPiece)), &got, failure)) {
          return false;
        }
        if (got == 0) {
          *failure = u"The backup data ended early.";
          return false;
        }
        allowed_ -= got;
        if (direct) {
          done += got;
          continue;
        }
        at_ = 0;
        end_ = got;
      }
      const size_t piece = std::min(size - done, end_ - at_);
      std::memcpy(out + done, buffer_.data() + at_, piece);
      at_ += piece;
      done += piece;
    }
    if (crc != nullptr) *crc = libdeflate_crc32(*crc, out, size);
    return true;
  }

 private:
  static constexpr size_t kDirect = 64 * 1024;
  Source& source_;
  std::vector<BYTE> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
  uint64_t allowed_ = 0;
};

// The restore of one database from a source: the header checked against the database, the
// database left restoring, then pages and records, the CRC, and the database's new state.
Outcome Restore(Session& session, const Statement& statement, Source& from) {
  Reader source(from);
  source.Allow(kHeaderSize);
  const bool logRestore =
      statement.kind == Statement::kRestoreLog || statement.kind == Statement::kLoadTransaction;
  const char* what = logRestore ? "RESTORE LOG" : "RESTORE DATABASE";
  uint32_t crc = 0;
  std::u16string failure;
  BYTE fixed[kHeaderSize];
  Header header;
  uint32_t nameLength = 0;
  if (!source.Read(fixed, sizeof fixed, &crc, &failure)) return Terminated(what, failure);
  if (!DecodeHeader(fixed, &header, &nameLength)) {
    return Terminated(what, u"The media family on the device is incorrectly formed.", 3241);
  }
  source.Allow(header.total - kHeaderSize);
  header.name.resize(nameLength);
  if (!source.Read(reinterpret_cast<BYTE*>(header.name.data()), nameLength, &crc, &failure)) {
    return Terminated(what, failure);
  }
  if ((header.kind == kLog) != logRestore) {
    return Terminated(what, u"The backup set on the device is of another kind.", 3117);
  }
  const std::string name = Narrow(statement.name);
  const auto held = DatabaseLock(session.instance, name);
  const std::lock_guard<std::mutex> databaseLock(*held);
  DatabaseRecord record;
  bool exists = false;
  std::string folder;
  bool singleUser = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    exists = FindDatabase(world, session.instance, name, &record);
    if (const Section* section = FindInstance(world, session.instance)) {
      for (const Entry& entry : section->entries) {
        if (entry.key == "folder") folder = entry.value;
        if (entry.key == "singleUser") singleUser = entry.value == "yes";
      }
    }
  }
  // The server's own catalog goes back only while nothing else can use the server.
  if (FoldCase(statement.name) == u"MASTER" && !singleUser) {
    return Terminated(what,
                      u"The master database can be restored only with the server started in "
                      u"single-user mode.",
                      3108);
  }
  const std::u16string quoted = u"'" + statement.name + u"'";
  if (header.kind == kLog || header.kind == kDifferential) {
    if (!exists || record.online) {
      return Terminated(what,
                        u"The log or differential backup cannot be restored because no "
                        u"files are ready to rollforward.",
                        3117);
    }
    if (header.kind == kDifferential && record.fullLsn != header.base) {
      return Terminated(what,
                        u"This differential backup cannot be restored because the "
                        u"database has not been restored to the correct earlier state.",
                        3136);
    }
    if (header.kind == kLog && header.base > record.lsn) {
      return Terminated(what,
                        u"The log in this backup set begins at a later LSN, which is too "
                        u"recent to apply to the database.",
                        4305);
    }
    // A log whose records the database holds already.
    if (header.kind == kLog &&
        (header.lsn < record.lsn || (header.lsn == record.lsn && header.base < record.lsn))) {
      return Terminated(what,
                        u"The log in this backup set terminates before the database's "
                        u"LSN, which is too early to apply to the database.",
                        4326);
    }
  } else if (exists && record.online && !statement.replace &&
             FoldBytes(header.name) != FoldBytes(record.name)) {
    return Terminated(what,
                      u"The backup set holds a backup of a database other than the "
                      u"existing " +
                          quoted + u" database.",
                      3154);
  }
  if (!exists) {
    record = DatabaseRecord{};
    record.instance = session.instance;
    record.name = name;
    const std::string file = FileNameOf(name);
    record.data = folder + "\\" + file + ".mdf";
    record.log = folder + "\\" + file + "_log.ldf";
  }
  // From here the database is restoring until a restore with recovery ends.
  record.online = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (StoreDatabase(CurrentWorld(), record) != ERROR_SUCCESS) {
      return Terminated(what, u"The database's record cannot be written.", 3009);
    }
  }
  // The files stay held throughout, so nothing else opens them between the restore's writes;
  // the log is written afresh.
  HeldFiles files;
  const DWORD holding =
      header.kind == kFull ? HoldOrMakeFiles(record, &files) : HoldFiles(record, &files);
  if (holding != ERROR_SUCCESS || Truncate(files.log, 0) != ERROR_SUCCESS) {
    return Terminated(what, u"The database's files cannot be written.", 3201);
  }
  const HANDLE data = files.data;
  const HANDLE logFile = files.log;
  const auto fail = [&](std::u16string_view reason, int32_t native = 3013) {
    return Terminated(what, reason, native);
  };
  // The pages a batch at a time, each run of neighbouring page numbers written at once.
  constexpr uint32_t kBatchPages = 128;
  std::vector<BYTE> batch;
  const auto numberAt = [&batch](uint32_t page) {
    return Get32(batch.data() + size_t{page} * W32SIM_SQL_PAGE_SIZE);
  };
  for (uint32_t i = 0; i < header.carried;) {
    const uint32_t count = std::min(kBatchPages, header.carried - i);
    batch.resize(size_t{count} * W32SIM_SQL_PAGE_SIZE);
    if (!source.Read(batch.data(), batch.size(), &crc, &failure)) return fail(failure);
    for (uint32_t first = 0; first < count;) {
      const uint32_t number = numberAt(first);
      if (number >= header.pages) {
        return fail(u"RESTORE detected an error on a page of the backup set.", 3183);
      }
      uint32_t run = 1;
      while (first + run < count && number + run < header.pages &&
             numberAt(first + run) == number + run) {
        ++run;
      }
      if (WriteRange(data, uint64_t{number} * W32SIM_SQL_PAGE_SIZE,
                     batch.data() + size_t{first} * W32SIM_SQL_PAGE_SIZE,
                     run * W32SIM_SQL_PAGE_SIZE) != ERROR_SUCCESS) {
        return fail(u"The database's files cannot be written.", 3201);
      }
      first += run;
    }
    i += count;
  }
  // The records: kept as the log for a database backup, applied for a log backup.
  const uint64_t recordBytes =
      header.total - kHeaderSize - nameLength - uint64_t{header.carried} * W32SIM_SQL_PAGE_SIZE - 4;
  std::vector<BYTE> recordHeader(kLogRecordHeader);
  uint64_t consumed = 0;
  uint64_t logAt = 0;
  for (uint32_t i = 0; i < header.records; ++i) {
    if (recordBytes - consumed < kLogRecordHeader ||
        !source.Read(recordHeader.data(), kLogRecordHeader, &crc, &failure)) {
      return fail(failure.empty() ? u"The backup set's log is cut short." : failure);
    }
    const uint32_t length = Get32(recordHeader.data());
    if (length > W32SIM_SQL_PAGE_SIZE || recordBytes - consumed - kLogRecordHeader < length) {
      return fail(u"RESTORE detected an error in the backup set's log.", 3183);
    }
    std::string bytes(reinterpret_cast<const char*>(recordHeader.data()), kLogRecordHeader);
    bytes.resize(kLogRecordHeader + length);
    if (!source.Read(reinterpret_cast<BYTE*>(bytes.data()) + kLogRecordHeader, length, &crc,
                     &failure)) {
      return fail(failure);
    }
    consumed += bytes.size();
    std::vector<LogRecord> one;
    if (!DecodeLog(bytes, &one) || one.size() != 1) {
      return fail(u"RESTORE detected an error in the backup set's log.", 3183);
    }
    if (header.kind != kLog) {
      if (WriteRange(logFile, logAt, bytes.data(), static_cast<DWORD>(bytes.size())) !=
          ERROR_SUCCESS) {
        return fail(u"The database's files cannot be written.", 3201);
      }
      logAt += bytes.size();
      continue;
    }
    const LogRecord& change = one[0];
    if (change.lsn <= record.lsn || change.page == W32SIM_SQL_NO_PAGE) continue;
    std::string target(W32SIM_SQL_PAGE_SIZE, '\0');
    const uint64_t at = uint64_t{change.page} * W32SIM_SQL_PAGE_SIZE;
    uint64_t size = 0;
    if (FileSize(data, &size) != ERROR_SUCCESS) return fail(u"The database's files fail.", 3201);
    if (at < size && ReadRange(data, at, target.data(), W32SIM_SQL_PAGE_SIZE) != ERROR_SUCCESS) {
      return fail(u"The database's files cannot be read.", 3201);
    }
    ApplyRecord(change, &target);
    if (WriteRange(data, at, target.data(), W32SIM_SQL_PAGE_SIZE) != ERROR_SUCCESS) {
      return fail(u"The database's files cannot be written.", 3201);
    }
  }
  if (consumed != recordBytes) return fail(u"RESTORE detected an error in the backup set.", 3183);
  BYTE trailer[4];
  const uint32_t expected = crc;
  if (!source.Read(trailer, sizeof trailer, nullptr, &failure)) return fail(failure);
  if (Get32(trailer) != expected) {
    return fail(u"RESTORE detected an error in the backup set: its checksum does not match.", 3189);
  }
  if (!from.End(&failure)) return fail(failure);
  if (header.kind != kLog &&
      Truncate(data, uint64_t{header.pages} * W32SIM_SQL_PAGE_SIZE) != ERROR_SUCCESS) {
    return fail(u"The database's files cannot be written.", 3201);
  }
  record.lsn = header.lsn;
  record.recovery = RecoveryName(header.recovery);
  if (header.kind == kFull) record.fullLsn = header.base;
  if (header.kind == kLog) record.logLsn = header.lsn;
  record.online = !statement.noRecovery;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (StoreDatabase(CurrentWorld(), record) != ERROR_SUCCESS) {
      return Terminated(what, u"The database's record cannot be written.", 3009);
    }
  }
  Outcome outcome;
  outcome.messages.push_back({"01000", 3014,
                              Wide(what) + u" successfully processed " +
                                  Wide(std::to_string(header.carried)) + u" pages."});
  return outcome;
}

// The loads from pipes running now, and the result of the last that ended.
struct Loads {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::thread> threads;  // joined by the wait or at the world's close
  uint32_t running = 0;
  DWORD last = ERROR_SUCCESS;
};
Loads& TheLoads() {
  static Loads* loads = new Loads;
  return *loads;
}

}  // namespace

namespace w32sim::sql {

Outcome RunBackup(Session& session, const Statement& statement) {
  return Backup(session, statement);
}

Outcome RunRestore(Session& session, const Statement& statement) {
  const std::shared_ptr<Channel> channel = TakeChannel(session, statement);
  if (channel == nullptr) return NoDevice(statement.device);
  DeviceSource source(*channel);
  Outcome outcome = Restore(session, statement, source);
  if (outcome.ok) {
    Finish(*channel);
  } else {
    Abort(*channel);
  }
  return outcome;
}

Outcome StartLoad(Session& session, const Statement& statement) {
  if (!FoldCase(statement.device).starts_with(FoldCase(kPipePrefix)) ||
      statement.device.size() == kPipePrefix.size()) {
    return NoDevice(statement.device);
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->name = FoldCase(statement.device.substr(kPipePrefix.size()));
  pipe->timeout = InstanceNumber(session.instance, "deviceTimeout", kDefaultTimeout);
  {
    const std::lock_guard<std::mutex> lock(gPipesLock);
    if (gPipes == nullptr) gPipes = new std::map<std::u16string, std::shared_ptr<Pipe>>;
    if (!gPipes->emplace(pipe->name, pipe).second) return NoDevice(statement.device);
  }
  Loads& loads = TheLoads();
  const std::lock_guard<std::mutex> lock(loads.lock);
  ++loads.running;
  // The load runs once the client writes; the statement itself is done.
  loads.threads.emplace_back([session, statement, pipe]() mutable {
    PipeSource source(*pipe);
    const Outcome outcome = Restore(session, statement, source);
    {
      const std::lock_guard<std::mutex> pipes(gPipesLock);
      gPipes->erase(pipe->name);
    }
    {
      const std::lock_guard<std::mutex> held(pipe->lock);
      pipe->closed = true;
      pipe->changed.notify_all();
    }
    Loads& ended = TheLoads();
    const std::lock_guard<std::mutex> done(ended.lock);
    ended.last = outcome.ok ? ERROR_SUCCESS : static_cast<DWORD>(outcome.messages[0].native);
    --ended.running;
    ended.changed.notify_all();
  });
  return Outcome{};
}

}  // namespace w32sim::sql

namespace w32sim {

DWORD OpenPipeDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out) {
  std::shared_ptr<Pipe> pipe;
  {
    const std::lock_guard<std::mutex> lock(gPipesLock);
    if (gPipes == nullptr) return ERROR_FILE_NOT_FOUND;
    const auto found = gPipes->find(FoldCase(name));
    if (found == gPipes->end()) return ERROR_FILE_NOT_FOUND;
    pipe = found->second;
  }
  {
    const std::lock_guard<std::mutex> lock(pipe->lock);
    if (pipe->opened || pipe->closed) return ERROR_PIPE_BUSY;
    pipe->opened = true;
  }
  *out = std::make_shared<PipeClient>(std::move(pipe));
  return ERROR_SUCCESS;
}

HRESULT CreateSqlVdiObject(const GUID& classId, const GUID& interfaceId, void** object) {
  if (!SameGuid(classId, CLSID_SqlVirtualDeviceSet)) return REGDB_E_CLASSNOTREG;
  if (CurrentWorld().files.count(kSqlFile) == 0) return REGDB_E_CLASSNOTREG;
  if (!SameGuid(interfaceId, IID_SqlVirtualDeviceSet)) return E_NOINTERFACE;
  *object = static_cast<IClientVirtualDeviceSet*>(new DeviceSet);
  return S_OK;
}

void StopSqlLoads() {
  W32SimSqlHoldCommands(FALSE);
  W32SimSqlHoldEnds(FALSE);
  {
    const std::lock_guard<std::mutex> lock(gPipesLock);
    if (gPipes != nullptr) {
      for (const auto& [name, pipe] : *gPipes) {
        const std::lock_guard<std::mutex> held(pipe->lock);
        pipe->ended = true;
        pipe->changed.notify_all();
      }
    }
  }
  std::vector<std::thread> threads;
  {
    Loads& loads = TheLoads();
    const std::lock_guard<std::mutex> lock(loads.lock);
    threads.swap(loads.threads);
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace w32sim

DWORD W32SimSqlWaitForLoads(DWORD milliseconds) {
  Loads& loads = TheLoads();
  std::vector<std::thread> threads;
  DWORD last = ERROR_SUCCESS;
  {
    std::unique_lock<std::mutex> lock(loads.lock);
    if (!WaitFor(loads.changed, lock, milliseconds, [&] { return loads.running == 0; })) {
      return ERROR_TIMEOUT;
    }
    threads.swap(loads.threads);
    last = loads.last;
  }
  for (std::thread& thread : threads) thread.join();
  return last;
}

void W32SimSqlHoldCommands(BOOL hold) {
  Hold& held = TheHold();
  const std::lock_guard<std::mutex> lock(held.lock);
  held.held = hold != FALSE;
  held.changed.notify_all();
}

void W32SimSqlHoldEnds(BOOL hold) {
  Hold& held = TheHold();
  const std::lock_guard<std::mutex> lock(held.lock);
  held.ends = hold != FALSE;
  held.changed.notify_all();
}

uint32_t W32SimSqlDeviceTimeouts() {
  return TheHold().timeouts.load();
}

DWORD W32SimSqlWaitForHeld(uint32_t count, DWORD milliseconds) {
  Hold& hold = TheHold();
  std::unique_lock<std::mutex> lock(hold.lock);
  return WaitFor(hold.changed, lock, milliseconds, [&] { return hold.waiting >= count; })
             ? ERROR_SUCCESS
             : ERROR_TIMEOUT;
}
