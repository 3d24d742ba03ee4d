// Test fixture of the device controller's procedural client: a kernel started from an install
// tree of the test's own, an in-process instance serving the device controller's service id
// with the replies the test cans (whole, cut short, or the request kept as it came), and the
// log of every request packet it received. Device contexts reach it over local connections:
// the client's catalog steps are replaced by the test's, so no catalog is needed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dccx_int.h"
#include "dtb/context.h"
#include "dtb/records.h"
#include "kernel_tree.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/service.h"
#include "thread_int.h"

namespace dcs_standin {

constexpr uint32_t kInstanceType = 0x7005;
constexpr SVC_HANDLE kView = 0x51;
constexpr SVC_GUID kDrive{{0x1002, 0x5A53, 7, 7}};
constexpr SVC_GUID kTarget{{0x1002, 0x5A53, 8, 8}};
constexpr _tagDTBTKT kTicket{0x1111222233334444ull, 0x5555666677778888ull, 0x99AABBCC, 0xDDEEFF00};
// Above this a logged request keeps its first bytes, its length and a digest of the rest.
constexpr uint32_t kLoggedBytes = 8192;

// An answer of this status marks the connection dead inside the request and answers 47, as
// a peer that went away.
constexpr uint32_t kDrop = 0x7FFF0001;

// One answer: the body from offset 20, then `dataBytes` pattern bytes; or, with `keep`, no
// reply at all, so the request comes back as it went (an unknown device handle's answer).
struct Canned {
  uint32_t status = SVC_OK;
  std::vector<uint8_t> body;
  uint32_t dataBytes = 0;
  bool keep = false;
};

struct Received {
  uint32_t id;
  uint32_t length;              // the packet's total length
  std::vector<uint8_t> packet;  // header included; cut at kLoggedBytes
  uint64_t digest;              // FNV-1a of the whole packet from byte 20
};

inline uint8_t PatternByte(uint64_t position) {
  return static_cast<uint8_t>(position * 7 + position / 65521);
}

inline uint64_t Digest(const uint8_t* data, uint64_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

struct State {
  std::mutex lock;
  std::map<uint32_t, std::deque<Canned>> script;
  std::vector<Received> log;
  std::vector<SVC_HANDLE> opened;  // connections the test opener made
};

inline State* g_state = nullptr;

inline uint32_t Serve(SVC_VARIANT* arguments) {
  const SVC_HANDLE connection = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const auto* packet = static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  if (packet == nullptr || length < SVC_PACKET_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  Canned answer;
  answer.status = SVC_NOT_HANDLED;
  answer.keep = true;
  {
    std::lock_guard<std::mutex> hold(g_state->lock);
    const uint32_t logged = length < kLoggedBytes ? length : kLoggedBytes;
    g_state->log.push_back(
        Received{id, length, std::vector<uint8_t>(packet, packet + logged),
                 Digest(packet + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES)});
    auto queued = g_state->script.find(id);
    if (queued != g_state->script.end() && !queued->second.empty()) {
      answer = queued->second.front();
      queued->second.pop_front();
    }
  }
  if (answer.status == kDrop) {
    SUP_IGNORE_STATUS(SvcMarkConnectionDead(connection));
    return SVC_PEER_CLOSED;
  }
  if (answer.keep) return answer.status;
  const uint32_t total =
      SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(answer.body.size()) + answer.dataBytes;
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, total, &reply);
  if (status != SVC_OK) return status;
  uint8_t* at = reply + SVC_PACKET_HEADER_BYTES;
  if (!answer.body.empty()) std::memcpy(at, answer.body.data(), answer.body.size());
  at += answer.body.size();
  for (uint32_t i = 0; i < answer.dataBytes; ++i) at[i] = PatternByte(i);
  status = SvcSetCommandLength(reply, total);
  return status != SVC_OK ? status : answer.status;
}

inline uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START: {
      const uint32_t status = SvcRegisterService(instance, "dcs", DCS_SERVICE_ID, 0);
      return status == SVC_OK ? SvcUpdateLoadState(instance, INSTANCE_RUNNING) : status;
    }
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    case SVC_IOCMD_SERVICE_REQUEST:
      return Serve(arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

// The catalog's part of an allocation, as the test plays it.
inline uint32_t g_targetStatus = SVC_OK;
inline uint32_t g_connectStatus = SVC_OK;
inline uint32_t g_readStatus = SVC_OK;
inline char g_objectName[DTB_OBJECT_NAME_BYTES] = "Catalog Tape";

inline uint32_t Resolve(SVC_HANDLE, const SVC_GUID*, SVC_GUID* target, _tagDTBTKT* ticket) {
  if (g_targetStatus != SVC_OK) return g_targetStatus;
  *target = kTarget;
  *ticket = kTicket;
  return SVC_OK;
}

// The catalog's part as a catalog test plays it: the handle must be a catalog view, as the
// shipped client's own catalog steps require (a login context answers 5).
inline uint32_t ResolveView(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* target,
                            _tagDTBTKT* ticket) {
  _tagDTBTKT viewTicket{};
  const uint32_t status = EntGetViewTicket(view, &viewTicket);
  if (status != SVC_OK) return status;
  return Resolve(view, object, target, ticket);
}

inline uint32_t Open(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE* connection) {
  if (g_connectStatus != SVC_OK) return g_connectStatus;
  const uint32_t status = PrvAllocateConnection(PRV_CONNECTION_LOCAL, connection);
  if (status == SVC_OK) {
    std::lock_guard<std::mutex> hold(g_state->lock);
    g_state->opened.push_back(*connection);
  }
  return status;
}

inline uint32_t ReadObject(SVC_HANDLE, const SVC_GUID*, uint32_t size, char* name) {
  if (g_readStatus != SVC_OK) return g_readStatus;
  PrvDcsCutText(name, size, g_objectName, sizeof g_objectName);
  return SVC_OK;
}

// Puts the stand-in in the device controller's place beside a running catalog: its state,
// the client's target (through a real catalog view), connection and object steps, and its
// instance, started. Uninstall undoes it all.
inline uint32_t Install(State* state, SVC_HANDLE* instance) {
  g_state = state;
  g_targetStatus = SVC_OK;
  g_connectStatus = SVC_OK;
  g_readStatus = SVC_OK;
  PrvDcsSetTargetResolver(ResolveView);
  PrvDcsSetConnectionOpener(Open);
  PrvDcsSetObjectReader(ReadObject);
  const uint32_t status = SvcAllocateVirtualInstance(0, "dcs", kInstanceType, 0, Entry, instance);
  return status == SVC_OK ? SvcStartInstance(*instance, 0) : status;
}
inline void Uninstall(SVC_HANDLE instance) {
  if (instance != 0) {
    EXPECT_EQ(SvcStopAndReleaseInstance(instance), SVC_OK);
  }
  PrvDcsSetTargetResolver(nullptr);
  PrvDcsSetConnectionOpener(nullptr);
  PrvDcsSetObjectReader(nullptr);
  g_state = nullptr;
}

// A reply body (from offset 20) of `bytes` zeros, to be filled by offset.
class Body {
 public:
  explicit Body(uint32_t totalLength) : bytes_(totalLength - SVC_PACKET_HEADER_BYTES, 0) {}
  Body& U32(uint32_t offset, uint32_t value) {
    bytes::PutU32(bytes_.data() + offset - SVC_PACKET_HEADER_BYTES, value);
    return *this;
  }
  Body& U64(uint32_t offset, uint64_t value) {
    bytes::PutU64(bytes_.data() + offset - SVC_PACKET_HEADER_BYTES, value);
    return *this;
  }
  Body& Guid(uint32_t offset, const SVC_GUID& id) {
    for (uint32_t i = 0; i < 4; ++i) U32(offset + 4 * i, id.data[i]);
    return *this;
  }
  Body& Text(uint32_t offset, const char* text) {
    std::memcpy(bytes_.data() + offset - SVC_PACKET_HEADER_BYTES, text, std::strlen(text) + 1);
    return *this;
  }
  Body& Fill(uint32_t offset, uint32_t count, uint8_t value) {
    std::memset(bytes_.data() + offset - SVC_PACKET_HEADER_BYTES, value, count);
    return *this;
  }
  // The body cut to a total packet length.
  Body& Cut(uint32_t totalLength) {
    bytes_.resize(totalLength - SVC_PACKET_HEADER_BYTES);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class DcsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_state = &state_;
    g_targetStatus = SVC_OK;
    g_connectStatus = SVC_OK;
    g_readStatus = SVC_OK;
    std::strcpy(g_objectName, "Catalog Tape");
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          "[debug]\ndebugOutput=\n[configuration]\nnodeName=dcsnode\n"),
              SVC_OK);
    PrvDcsSetTargetResolver(Resolve);
    PrvDcsSetConnectionOpener(Open);
    PrvDcsSetObjectReader(ReadObject);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "dcs", kInstanceType, 0, Entry, &instance_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE device : devices_) SUP_IGNORE_STATUS(EntDcsReleaseDeviceEx(device, 1));
    if (instance_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    }
    PrvDcsSetTargetResolver(nullptr);
    PrvDcsSetConnectionOpener(nullptr);
    PrvDcsSetObjectReader(nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    tree_.Stop();
    g_state = nullptr;
  }

  void Can(uint32_t request, const Canned& answer) {
    std::lock_guard<std::mutex> hold(state_.lock);
    state_.script[request].push_back(answer);
  }
  void CanBody(uint32_t request, const Body& body, uint32_t status = SVC_OK) {
    Can(request, Canned{status, body.bytes(), 0, false});
  }

  std::vector<Received> Log() {
    std::lock_guard<std::mutex> hold(state_.lock);
    return state_.log;
  }
  std::vector<Received> LogOf(uint32_t request) {
    std::vector<Received> found;
    for (Received& received : Log()) {
      if (received.id == request) found.push_back(std::move(received));
    }
    return found;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> hold(state_.lock);
    state_.log.clear();
  }

  // A device context allocated through the stand-in, released at the end.
  SVC_HANDLE Allocated(SVC_HANDLE device = 0xD0D0) {
    CanBody(DCS_REQUEST_ALLOCATE, Body(DCS_ALLOCATE_REPLY_BYTES).U64(20, device));
    SVC_HANDLE handle = 0;
    EXPECT_EQ(EntDcsAllocateDeviceEx(kView, &kDrive, 0x7A5C, 0, &handle), SVC_OK);
    devices_.push_back(handle);
    ClearLog();
    return handle;
  }

  SVC_HANDLE ConnectionOf(SVC_HANDLE device) {
    DcsPinnedContext context(device);
    EXPECT_EQ(context.status(), SVC_OK);
    return context.status() == SVC_OK ? context->connection : 0;
  }

  static uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  // Connections end on a work item: waits, bounded, until the count is back to `expected`.
  static bool ConnectionsBackTo(uint32_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (HandleCount(HANDLE_TYPE_CONNECTION) == expected) return true;
      std::this_thread::yield();
    }
    return false;
  }

  kernel_tree::KernelTree tree_;
  State state_;
  SVC_HANDLE instance_ = 0;
  std::vector<SVC_HANDLE> devices_;
};

}  // namespace dcs_standin
