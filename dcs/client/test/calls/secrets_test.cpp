// The secrets a request carries (tickets, key texts, passwords, passphrases) are gone from the
// command buffer once the client gives it back, whether the request was answered, refused,
// kept as it came, answered short or lost with its connection.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "broken_peer.h"
#include "dcs_standin.h"
#include "sup/scramble.h"
#include "wiped_secrets.h"

namespace {

using namespace dcs_standin;

constexpr SVC_HANDLE kDevice = 0xC2C2;
constexpr SVC_GUID kFolder{{0x1002, 0x5A53, 0x40, 0x41}};
constexpr SVC_GUID kJob{{0x1002, 0x5A53, 0x50, 0x51}};
constexpr SVC_GUID kMedia{{0x1002, 0x5A53, 0x60, 0x61}};

std::string Scrambled(const std::string& password) {
  std::string scrambled(2 * password.size() + 1, '\0');
  EXPECT_EQ(
      SvcEncrypt2(scrambled.data(), password.c_str(), static_cast<uint32_t>(scrambled.size())),
      SVC_OK);
  scrambled.resize(std::strlen(scrambled.c_str()));
  return scrambled;
}

// A passphrase as long as its field takes, so that its tail lies beyond the 532 bytes of a
// text reply, which overwrites the rest.
std::string LongPassphrase() {
  std::string text(DCS_PASSPHRASE_BYTES - 1, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

std::string BufferOf(SVC_HANDLE connection) {
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK || packet == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(packet), capacity);
}

// A connection the client releases itself (a failed allocation, a request on a connection of
// its own): its buffer is read as the release begins, holding what the client gave back.
struct ReleaseWatch {
  std::mutex lock;
  std::condition_variable seen;
  bool released = false;
  std::string buffer;
};
ReleaseWatch* g_watch = nullptr;

uint32_t OnRelease(SVC_HANDLE connection, uint32_t event, SVC_VARIANT* context) {
  if (event != SVC_CONNECTION_EVENT_RELEASE || context == nullptr) return SVC_OK;
  auto* watch = static_cast<ReleaseWatch*>(context->value.pointer);
  std::string buffer = BufferOf(connection);
  std::lock_guard<std::mutex> hold(watch->lock);
  watch->buffer = std::move(buffer);
  watch->released = true;
  watch->seen.notify_all();
  return SVC_OK;
}

uint32_t OpenWatched(SVC_HANDLE view, const SVC_GUID* target, SVC_HANDLE* connection) {
  const uint32_t status = Open(view, target, connection);
  if (status != SVC_OK) return status;
  SVC_VARIANT context{};
  context.type = SVC_VT_POINTER;
  context.value.pointer = g_watch;
  return SvcSetConnectionEventHandler(*connection, 0, OnRelease, &context);
}

const _tagSYSADR* g_peer = nullptr;

// A connection to the peer that breaks off inside its reply, watched like the others.
uint32_t OpenBroken(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE* connection) {
  const uint32_t status = SvcAllocateConnectionEx(g_peer, "Test: Broken", 0, connection);
  if (status != SVC_OK) return status;
  SVC_VARIANT context{};
  context.type = SVC_VT_POINTER;
  context.value.pointer = g_watch;
  return SvcSetConnectionEventHandler(*connection, 0, OnRelease, &context);
}

// How the device controller takes the request.
enum class Outcome { kAnswered, kRefused, kKept, kCut, kDropped };
struct OutcomeCase {
  Outcome outcome;
  const char* name;
  uint32_t expected;
};
constexpr OutcomeCase kOutcomes[] = {
    {Outcome::kAnswered, "answered", SVC_OK},
    {Outcome::kRefused, "refused", 4010},
    {Outcome::kKept, "kept as sent", 4001},
    {Outcome::kCut, "answered short", SVC_BAD_ARGUMENT},
    {Outcome::kDropped, "dropped", SVC_PEER_CLOSED},
};

// Where the buffer the client gave back is found after the call.
enum class Holder {
  kDevice,      // the device context's connection, which stays
  kAllocation,  // the allocation's: kept when it succeeds, released when it fails
  kOwn,         // a connection of the request's own, released in every case
};

class SecretTest : public DcsClientTest {
 protected:
  void TearDown() override {
    PrvDcsSetConnectionOpener(nullptr);
    g_watch = nullptr;
    DcsClientTest::TearDown();
  }

  // A device of its own connection, whose buffer holds nothing of the allocation.
  SVC_HANDLE FreshDevice() {
    const SVC_HANDLE device = Allocated(kDevice);
    uint32_t capacity = 0;
    uint8_t* packet = nullptr;
    EXPECT_EQ(SvcGetConnectionBuffer(ConnectionOf(device), &capacity, &packet), SVC_OK);
    if (packet != nullptr) std::memset(packet, 0, capacity);
    return device;
  }

  // The buffer of the connection the client released, once it has been.
  std::string Released() {
    std::unique_lock<std::mutex> hold(watch_.lock);
    EXPECT_TRUE(watch_.seen.wait_for(hold, std::chrono::seconds(30), [&] {
      return watch_.released;
    })) << "the connection was not released";
    return watch_.buffer;
  }

  // What the allocation's connection held when given back: read in place when the device
  // context keeps it, at its release otherwise.
  std::string AllocationBuffer(SVC_HANDLE device) {
    if (device == 0) return Released();
    devices_.push_back(device);
    const SVC_HANDLE connection = ConnectionOf(device);
    EXPECT_EQ(SvcClearConnectionEventHandler(connection, OnRelease), SVC_OK);
    return BufferOf(connection);
  }

  void Arm() {
    std::lock_guard<std::mutex> hold(watch_.lock);
    watch_.released = false;
    watch_.buffer.clear();
    g_watch = &watch_;
  }

  ReleaseWatch watch_;
};

TEST_F(SecretTest, NoSecretStaysInTheCommandBufferOnAnyPath) {
  const std::string ticket = wiped_secrets::TicketBytes(kTicket);
  const std::string keyText = "format key text 0123456789";
  const std::string formatPassword = "format password";
  const std::string importPassword = "import password";
  const std::string restorePassword = "KLMNOPKLMNOPKLMNOP";  // sent as the caller gives it
  const std::string passphrase = LongPassphrase();

  struct Request {
    const char* name;
    uint32_t id;
    Holder holder;
    Body answered;  // the whole reply of status 0
    // The device in, or the allocated context out.
    std::function<uint32_t(SVC_HANDLE*)> call;
    std::vector<std::string> secrets;  // as they travel
  };
  const std::vector<Request> requests = {
      {"ALLOCATE of a drive",
       DCS_REQUEST_ALLOCATE,
       Holder::kAllocation,
       Body(DCS_ALLOCATE_REPLY_BYTES).U64(20, kDevice),
       [](SVC_HANDLE* device) { return EntDcsAllocateDeviceEx(kView, &kDrive, 0x7A5C, 0, device); },
       {ticket}},
      {"ALLOCATE of a loader",
       DCS_REQUEST_ALLOCATE,
       Holder::kAllocation,
       Body(DCS_ALLOCATE_REPLY_BYTES).U64(20, kDevice),
       [](SVC_HANDLE* device) { return EntDcsAllocateLoader(kView, &kDrive, 0x7A5D, device); },
       {ticket}},
      {"ALLOCATE asking whether allocated",
       DCS_REQUEST_ALLOCATE,
       Holder::kOwn,
       Body(DCS_ALLOCATE_REPLY_BYTES).U32(28, 1),
       [](SVC_HANDLE*) {
         uint32_t allocated = 0;
         return EntDcsDeviceAllocated(kView, &kDrive, &allocated);
       },
       {ticket}},
      {"RSTVER",
       DCS_REQUEST_RSTVER,
       Holder::kDevice,
       Body(SVC_PACKET_HEADER_BYTES),
       [](SVC_HANDLE* device) {
         return EntDcsRunRstVerTask(*device, &kJob, 0x55, 0x66, 0x77, 0x1234, &kTicket, 0x341,
                                    &kDrive, &kMedia);
       },
       {ticket}},
      {"FORMAT",
       DCS_REQUEST_FORMAT,
       Holder::kDevice,
       Body(DCS_FORMAT_REPLY_BYTES).Guid(20, kMedia),
       [&](SVC_HANDLE* device) {
         return EntDcsFormatMedia(*device, 0, 4, 2, 2, 1, keyText.c_str(), formatPassword.c_str(),
                                  &kFolder, "Tape", nullptr, nullptr, nullptr);
       },
       {keyText, Scrambled(formatPassword)}},
      {"IMPORT",
       DCS_REQUEST_IMPORT,
       Holder::kDevice,
       Body(DCS_TEXT_REPLY_BYTES).Text(20, "Queued"),
       [&](SVC_HANDLE* device) {
         return EntDcsImportMedia(*device, 1, 2, &kJob, importPassword.c_str(), passphrase.c_str(),
                                  &kFolder, 0, 0, nullptr);
       },
       {Scrambled(importPassword), passphrase}},
      {"RSTDTB",
       DCS_REQUEST_RSTDTB,
       Holder::kDevice,
       Body(DCS_TEXT_REPLY_BYTES).Text(20, "Queued"),
       [&](SVC_HANDLE* device) {
         return EntDcsRestoreDatabase(*device, 1, &kJob, 0, restorePassword.c_str(),
                                      passphrase.c_str(), 0, nullptr);
       },
       {restorePassword, passphrase}},
  };

  for (const Request& request : requests) {
    const bool hasBody = request.answered.bytes().size() > 0;
    for (const OutcomeCase& outcome : kOutcomes) {
      // A reply of the header alone cannot be cut short.
      if (outcome.outcome == Outcome::kCut && !hasBody) continue;
      SCOPED_TRACE(std::string(request.name) + ", " + outcome.name);
      SVC_HANDLE device = request.holder == Holder::kDevice ? FreshDevice() : 0;
      ClearLog();
      switch (outcome.outcome) {
        case Outcome::kAnswered:
          CanBody(request.id, request.answered);
          break;
        case Outcome::kCut:
          CanBody(request.id, Body(SVC_PACKET_HEADER_BYTES + 4));
          break;
        case Outcome::kDropped:
          Can(request.id, Canned{kDrop, {}, 0, false});
          break;
        case Outcome::kRefused:
          Can(request.id, Canned{outcome.expected, {}, 0, false});
          break;
        case Outcome::kKept:
          Can(request.id, Canned{outcome.expected, {}, 0, true});
          break;
      }
      Arm();
      if (request.holder != Holder::kDevice) PrvDcsSetConnectionOpener(OpenWatched);
      EXPECT_EQ(request.call(&device), outcome.expected);
      PrvDcsSetConnectionOpener(Open);

      // The secrets went out whole, so their absence below means they were wiped.
      const std::vector<Received> sent = LogOf(request.id);
      ASSERT_EQ(sent.size(), 1u);
      const std::string wire(sent[0].packet.begin(), sent[0].packet.end());
      for (const std::string& secret : request.secrets)
        ASSERT_NE(wire.find(secret), std::string::npos) << "not sent: " << secret;

      std::string left;
      switch (request.holder) {
        case Holder::kDevice:
          left = BufferOf(ConnectionOf(device));
          break;
        case Holder::kAllocation:
          left = AllocationBuffer(device);
          break;
        case Holder::kOwn:
          left = Released();
          break;
      }
      ASSERT_GE(left.size(), sent[0].length);
      for (const std::string& secret : request.secrets)
        EXPECT_FALSE(wiped_secrets::HoldsPartOf(left, secret)) << "left: " << secret;
    }
  }
}

// A reply that grows the buffer and then breaks off moves the buffer away from the one the
// allocation was written in: the failed allocation reads nothing of the released buffer, and
// the buffer its connection holds at its end is the one wiped.
TEST_F(SecretTest, AnAllocationBrokenOffAfterTheBufferGrewLeavesTheNewBufferWiped) {
  broken_peer::BrokenPeer peer;
  g_peer = &peer.address();
  Arm();
  PrvDcsSetConnectionOpener(OpenBroken);
  SVC_HANDLE device = kDevice;
  EXPECT_NE(EntDcsAllocateDeviceEx(kView, &kDrive, 0x7A5C, 0, &device), SVC_OK);
  EXPECT_EQ(device, 0u);
  PrvDcsSetConnectionOpener(Open);
  EXPECT_EQ(peer.Finished(), SVC_OK);
  const std::string left = Released();
  EXPECT_TRUE(broken_peer::WipedOverRequest(reinterpret_cast<const uint8_t*>(left.data()),
                                            left.size(), DCS_ALLOCATE_REQUEST_BYTES));
  g_peer = nullptr;
}

}  // namespace
