// Tests of the service registry and dispatch: binding ids to instances, the registry's limits,
// serving a request that stands in a connection's buffer, the request table's answers, and a
// deregistration that waits for the handlers still running.
#include "sup/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <new>
#include <vector>

#include "driver_int.h"
#include "fault_points.h"
#include "handle_fixture.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "service_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

using handle_fixture::kTestWait;
using handle_fixture::WaitUntil;

// Commands 0 to 3 fall inside the table and 4 is the first beyond it. The next two constants must
// match the position of the null entry and of Block in kTable.
constexpr uint32_t kTableSlots = 4;
constexpr uint32_t kEmptySlot = 2;
constexpr uint32_t kBlockingCommand = 3;
// A value of the test's own, so that a handler's result passed through unchanged can be told from
// a status made by the dispatcher.
constexpr uint32_t kReplyStatus = 0x1234;

// What the handlers saw and the gate a blocking handler waits at.
struct Observed {
  // Counts calls of Record; Block counts in entered instead, so a test can tell which kind of
  // handler ran.
  std::atomic<uint32_t> calls{0};
  // These four plain fields are written by Record, which the tests run on their own thread. The
  // counters and the flag are atomic because Block touches them from request threads while the
  // test polls.
  _tagSYSINS* instance = nullptr;
  SVC_HANDLE connection = 0;
  uint32_t length = 0;
  uint8_t* packet = nullptr;
  std::atomic<uint32_t> entered{0};
  std::atomic<bool> returned{false};
  std::shared_future<void> gate;
};

struct TestInstance {
  // Must stay the first member: ObservedOf turns a pointer to the record into a pointer to the
  // whole object.
  _tagSYSINS record;
  Observed* observed;
};

Observed* ObservedOf(_tagSYSINS* instance) {
  // Holds only for records made by ServiceTest::Instance, which allocates a full TestInstance
  // behind them.
  return reinterpret_cast<TestInstance*>(instance)->observed;
}

// Slot 0 and 1: record what arrived and write a reply body over the request.
uint32_t Record(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  Observed* observed = ObservedOf(instance);
  observed->instance = instance;
  observed->connection = connection;
  observed->length = length;
  observed->packet = packet;
  observed->calls.fetch_add(1);
  // Writes five bytes directly after the header, so the request needs at least that much body. The
  // tests that get here use packets of 32 or 48 bytes.
  std::memcpy(packet + SVC_PACKET_HEADER_BYTES, "reply", 5);
  return kReplyStatus;
}

// Holds a request inside the service until the test opens the gate. It raises entered before it
// waits and returned just before it leaves, which lets a test order its own steps around a running
// handler.
uint32_t Block(_tagSYSINS* instance, SVC_HANDLE, uint32_t, uint8_t*) {
  Observed* observed = ObservedOf(instance);
  observed->entered.fetch_add(1);
  // The wait is bounded because a test that fails early destroys its std::async futures, which
  // blocks until their threads end, before TearDown gets to open the gate.
  bool opened = observed->gate.wait_for(kTestWait) == std::future_status::ready;
  observed->returned.store(true);
  return opened ? SVC_OK : SVC_TIMEOUT;
}

// Slots 0 and 1 answer at once, slot 2 is empty and slot 3 blocks.
const SVC_REQUEST_HANDLER kTable[kTableSlots] = {Record, Record, nullptr, Block};

// The entry the instance record points to. It passes service requests on to the dispatcher with
// the table and declines other commands.
uint32_t ServiceEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, kTableSlots, kTable, arguments);
}

class ServiceTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    // The handle manager comes first, since the connection below is allocated through it; TearDown
    // takes things down in the opposite order.
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitMutexManager(), SVC_OK);
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
    // A promise gives out its future once. Sharing it lets several blocked handlers wait on the
    // same gate.
    gate_ = gateOpener_.get_future().share();
  }

  void TearDown() override {
    // Comes first, since deregistering waits for running handlers and a closed gate would hold it
    // up.
    Open();
    for (TestInstance* instance : instances_) {
      uint32_t status = SvcDeregisterService(&instance->record);
      // A bad argument is expected for an instance that was not registered or that the test has
      // already deregistered.
      EXPECT_TRUE(status == SVC_OK || status == SVC_BAD_ARGUMENT) << status;
      SVC_HANDLE handle = instance->record.handle;
      EXPECT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, handle, nullptr), SVC_OK);
      EXPECT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, handle), SVC_OK);
    }
    EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    // Clears the value one test sets, so that it does not reach the tests after it.
    fault_points::SetValue(kPrvServiceWaitReportPoint, 0);
    PrvDeinitSemaphoreManager();
    PrvDeinitMutexManager();
    HandleManagerTest::TearDown();
  }

  // A running instance serving requests through kTable.
  _tagSYSINS* Instance(uint32_t state = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING) {
    void* object = nullptr;
    SVC_HANDLE handle = 0;
    EXPECT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(TestInstance), "Test: Instance",
                                &handle, &object),
              SVC_OK);
    // The handle manager supplies raw storage, so the object is constructed in place there. Its
    // lifetime is tied to the handle, which TearDown releases.
    auto* instance = new (object) TestInstance{};
    instance->record.handle = handle;
    instance->record.instanceType = 0x777;
    instance->record.ioEntry = ServiceEntry;
    instance->record.stateWord = state;
    std::strcpy(instance->record.name, "test service");
    instance->observed = &observed_;
    // The record is filled in before the handle becomes ready, so a lookup that finds it sees the
    // entry point and the state.
    EXPECT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, handle), SVC_OK);
    // Remembered so that TearDown can deregister and release it, also when the test ends early.
    instances_.push_back(instance);
    return &instance->record;
  }

  // Builds the request in the connection's buffer, serves it in-process and gives the
  // connection back; the reply stays readable in `packet_`.
  uint32_t Serve(uint32_t serviceId, uint32_t commandId, uint32_t length = 32) {
    // If no command can be allocated, that status is returned and nothing is served. Otherwise the
    // result is the handler's or dispatcher's status, and the outcome of the release does not
    // replace it.
    uint32_t status = SvcAllocateCommand(connection_, serviceId, commandId, length, &packet_);
    if (status != SVC_OK) return status;
    status = ServeInPlace();
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection_));
    return status;
  }

  // Kept apart from Serve so that a test can damage the packet between building and serving it.
  // The reference taken on the connection is given back whatever the request returns.
  uint32_t ServeInPlace() {
    void* object = nullptr;
    uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection_, &object);
    if (status != SVC_OK) return status;
    status = PrvServiceCommand(static_cast<_tagSYSCON*>(object));
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection_, &object));
    return status;
  }

  void Open() {
    // Setting a promise twice throws, and TearDown opens the gate again after tests that have
    // opened it themselves.
    if (!gateOpened_) gateOpener_.set_value();
    gateOpened_ = true;
  }

  // A request to the blocking slot on a connection of its own, on a thread of its own.
  std::future<uint32_t> ServeBlocking(uint32_t serviceId) {
    observed_.gate = gate_;
    // The thread has a connection of its own because the request occupies that connection's buffer
    // while the handler blocks, and the test thread may serve another request through connection_
    // meanwhile.
    return std::async(std::launch::async, [serviceId] {
      SVC_HANDLE connection = 0;
      uint32_t status = PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection);
      if (status != SVC_OK) return status;
      _tagSYSCON* record = nullptr;
      void* object = nullptr;
      // Twenty bytes are enough here because Block does not touch the packet, so its address is
      // not asked for either.
      status = SvcAllocateCommand(connection, serviceId, kBlockingCommand, 20, nullptr);
      if (status == SVC_OK) {
        status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object);
        record = static_cast<_tagSYSCON*>(object);
      }
      if (status == SVC_OK) {
        status = PrvServiceCommand(record);
        SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object));
        SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
      }
      uint32_t released = PrvReleaseConnection(connection);
      // A failure of the request is reported ahead of one from the release, so the first cause
      // reaches the test.
      return status != SVC_OK ? status : released;
    });
  }

  SVC_HANDLE connection_ = 0;
  uint8_t* packet_ = nullptr;
  Observed observed_;
  std::promise<void> gateOpener_;
  std::shared_future<void> gate_;
  bool gateOpened_ = false;
  std::vector<TestInstance*> instances_;
};

// ---- Registration ----

TEST_F(ServiceTest, RegistrationBindsTheIdAndFillsTheRegistrationWords) {
  _tagSYSINS* instance = Instance();
  ASSERT_EQ(SvcRegisterService(instance, "Support", SVC_SERVICE_SUPPORT, 0xABC), SVC_OK);
  SVC_HANDLE found = 0;
  ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &found), SVC_OK);
  EXPECT_EQ(found, instance->handle);
  // Word 8 takes the service id and word 9 the last argument of the registration.
  EXPECT_EQ(instance->registration[8], uint32_t{SVC_SERVICE_SUPPORT});
  EXPECT_EQ(instance->registration[9], 0xABCu);

  ASSERT_EQ(SvcDeregisterService(instance), SVC_OK);
  // A value no lookup gave, to show that a failed lookup leaves the output as it was.
  found = 0x55;
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &found), SVC_NO_SERVICE);
  EXPECT_EQ(found, 0x55u);
  // The words keep their values after deregistration.
  EXPECT_EQ(instance->registration[8], uint32_t{SVC_SERVICE_SUPPORT});
  // The id is free for another instance.
  EXPECT_EQ(SvcRegisterService(Instance(), "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
}

// After the refusals the first binding must still stand, so a refused call may not have replaced
// or cleared it.
TEST_F(ServiceTest, RefusedRegistrations) {
  _tagSYSINS* first = Instance();
  _tagSYSINS* second = Instance();
  ASSERT_EQ(SvcRegisterService(first, "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  struct {
    _tagSYSINS* instance;
    uint32_t serviceId;
    uint32_t status;
  } const cases[] = {
      {first, SVC_SERVICE_SUPPORT, SVC_BAD_ARGUMENT},   // twice in one process
      {second, SVC_SERVICE_SUPPORT, SVC_BAD_ARGUMENT},  // by another instance
      {second, 0, SVC_BAD_ARGUMENT},                    // id 0 is no service
      {nullptr, SVC_SERVICE_DCS, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcRegisterService(c.instance, "x", c.serviceId, 0), c.status) << c.serviceId;
  }
  SVC_HANDLE found = 0;
  ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &found), SVC_OK);
  EXPECT_EQ(found, first->handle);
  // Most slots are still free here, and id 0 must not be taken for one of them.
  EXPECT_EQ(SvcGetServiceInstance(0, &found), SVC_NO_SERVICE);
  // The second instance owns no id, so it cannot remove the binding of the first.
  EXPECT_EQ(SvcDeregisterService(second), SVC_BAD_ARGUMENT);
}

TEST_F(ServiceTest, TheSixtyFifthServiceIdFindsNoSlot) {
  std::vector<_tagSYSINS*> serving;
  // Fills the registry with ids from 0x40000000 up to 0x4000003F, one instance for each, so that
  // the next new id has no place.
  for (uint32_t i = 0; i < SVC_SERVICE_SLOTS; ++i) {
    serving.push_back(Instance());
    ASSERT_EQ(SvcRegisterService(serving.back(), "x", 0x40000000 + i, i), SVC_OK) << i;
  }
  _tagSYSINS* extra = Instance();
  EXPECT_EQ(SvcRegisterService(extra, "x", 0x50000000, 0), SVC_REGISTRY_FULL);
  // An id already bound is refused as such even when the registry is full.
  EXPECT_EQ(SvcRegisterService(extra, "x", 0x40000000, 0), SVC_BAD_ARGUMENT);
  SVC_HANDLE found = 0;
  EXPECT_EQ(SvcGetServiceInstance(0x50000000, &found), SVC_NO_SERVICE);

  // Frees a slot in the middle. The id refused before now fits, and the id at index 63, behind the
  // gap, must still be found.
  ASSERT_EQ(SvcDeregisterService(serving[17]), SVC_OK);
  ASSERT_EQ(SvcRegisterService(extra, "x", 0x50000000, 0), SVC_OK);
  ASSERT_EQ(SvcGetServiceInstance(0x50000000, &found), SVC_OK);
  EXPECT_EQ(found, extra->handle);
  ASSERT_EQ(SvcGetServiceInstance(0x40000000 + 63, &found), SVC_OK);
  EXPECT_EQ(found, serving[63]->handle);
}

// ---- Serving a request ----

TEST_F(ServiceTest, ARequestReachesItsHandlerAndTheReplyOverwritesIt) {
  _tagSYSINS* instance = Instance();
  ASSERT_EQ(SvcRegisterService(instance, "Catalog", SVC_SERVICE_CATALOG, 0), SVC_OK);
  ASSERT_EQ(Serve(SVC_SERVICE_CATALOG, 1, 48), kReplyStatus);
  EXPECT_EQ(observed_.calls.load(), 1u);
  EXPECT_EQ(observed_.instance, instance);
  EXPECT_EQ(observed_.connection, connection_);
  EXPECT_EQ(observed_.length, 48u);
  // The same address on both sides shows that the handler works in the connection's own buffer,
  // which is why the reply can be read through packet_ afterwards.
  EXPECT_EQ(observed_.packet, packet_);
  EXPECT_EQ(std::memcmp(packet_ + SVC_PACKET_HEADER_BYTES, "reply", 5), 0);
  // The count of running requests has to return to zero once the handler is done, or a later
  // deregistration would wait for a request that has ended.
  EXPECT_EQ(instance->serviceRequests.load(), 0u);
}

struct RequestCase {
  const char* what;
  uint32_t serviceId;
  uint32_t commandId;
  uint32_t status;
  // Calls of Record expected: 1 when the request gets through, 0 when the registry or the table
  // turns it away.
  uint32_t handlerCalls;
};

class RequestTest : public ServiceTest, public ::testing::WithParamInterface<RequestCase> {};

// Command 0x20001 has 1 in its low 16 bits and must land on a Record slot, while 4, the table
// size, is refused. An empty slot inside the table gives a different status from a command outside
// it.
TEST_P(RequestTest, AnswersOfTheRegistryAndTheTable) {
  const RequestCase& c = GetParam();
  ASSERT_EQ(SvcRegisterService(Instance(), "Device", SVC_SERVICE_DCS, 0), SVC_OK);
  EXPECT_EQ(Serve(c.serviceId, c.commandId), c.status) << c.what;
  EXPECT_EQ(observed_.calls.load(), c.handlerCalls) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RequestTest,
    ::testing::Values(RequestCase{"first slot", SVC_SERVICE_DCS, 0, kReplyStatus, 1},
                      RequestCase{"high bits of the command are not the slot", SVC_SERVICE_DCS,
                                  0x20001, kReplyStatus, 1},
                      RequestCase{"empty slot", SVC_SERVICE_DCS, kEmptySlot, SVC_NOT_HANDLED, 0},
                      RequestCase{"command equal to the table size", SVC_SERVICE_DCS, kTableSlots,
                                  SVC_BAD_ARGUMENT, 0},
                      RequestCase{"command far beyond", SVC_SERVICE_DCS, 0xFFFF, SVC_BAD_ARGUMENT,
                                  0},
                      RequestCase{"unknown service", SVC_SERVICE_ODS, 0, SVC_NO_SERVICE, 0},
                      RequestCase{"service id 0 meets no free slot", 0, 0, SVC_NO_SERVICE, 0}));

// Registration accepts a stopped instance; its state is judged when a request arrives, and the
// handler is not reached.
TEST_F(ServiceTest, AStoppedInstanceIsNotCalled) {
  ASSERT_EQ(SvcRegisterService(Instance(INSTANCE_FLAG_ENABLED | INSTANCE_STOPPED), "Ods",
                               SVC_SERVICE_ODS, 0),
            SVC_OK);
  EXPECT_EQ(Serve(SVC_SERVICE_ODS, 0), SVC_NOT_RUNNING);
  EXPECT_EQ(observed_.calls.load(), 0u);
}

struct HeaderCase {
  uint32_t totalLength;
};

class MalformedHeaderTest : public ServiceTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MalformedHeaderTest, IsRefusedBeforeAnyLookup) {
  ASSERT_EQ(SvcRegisterService(Instance(), "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  // Starts from a well-formed request of 20 bytes, so the length written over it is the one thing
  // wrong with the packet.
  ASSERT_EQ(SvcAllocateCommand(connection_, SVC_SERVICE_SUPPORT, 0, 20, &packet_), SVC_OK);
  uint32_t capacity = 0;
  ASSERT_EQ(SvcGetConnectionBuffer(connection_, &capacity, nullptr), SVC_OK);
  // The four bytes at offset 12 hold the length, lowest byte first: 5242901 is 0x500015 and is
  // stored as 15 00 50 00.
  uint32_t length = GetParam().totalLength != 0 ? GetParam().totalLength : capacity + 1;
  // Written raw: the length setter would raise a short length to 20.
  for (int i = 0; i < 4; ++i) packet_[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  EXPECT_EQ(ServeInPlace(), SVC_BAD_ARGUMENT);
  // The command can still be released normally after its header was refused.
  EXPECT_EQ(SvcReleaseCommand(connection_), SVC_OK);
  EXPECT_EQ(observed_.calls.load(), 0u);
}

// 0 stands for one byte more than the buffer holds.
INSTANTIATE_TEST_SUITE_P(Lengths, MalformedHeaderTest,
                         ::testing::Values(HeaderCase{0}, HeaderCase{19}, HeaderCase{1},
                                           HeaderCase{5242901}, HeaderCase{0xFFFFFFFF}));

TEST_F(ServiceTest, DispatchRefusesArgumentsOfTheWrongTypes) {
  // The dispatcher is called directly here, so the instance needs no registration.
  _tagSYSINS* instance = Instance();
  uint8_t packet[32] = {};
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  // Sets a valid argument list: connection, command 0, length and packet. It runs again before
  // each wrong type so that one argument at a time is bad.
  auto fill = [&] {
    arguments[0].type = SVC_VT_HANDLE;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = 0;
    arguments[2].type = SVC_VT_NUMBER;
    arguments[2].value.u32 = sizeof packet;
    arguments[3].type = SVC_VT_POINTER;
    arguments[3].value.pointer = packet;
  };
  fill();
  ASSERT_EQ(SvcDispatchService(instance, kTableSlots, kTable, arguments), kReplyStatus);
  for (int index = 0; index < 4; ++index) {
    fill();
    arguments[index].type = SVC_VT_PUTF8;
    EXPECT_EQ(SvcDispatchService(instance, kTableSlots, kTable, arguments), SVC_BAD_ARGUMENT)
        << index;
  }
  fill();
  arguments[3].value.pointer = nullptr;
  EXPECT_EQ(SvcDispatchService(instance, kTableSlots, kTable, arguments), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDispatchService(instance, kTableSlots, kTable, nullptr), SVC_BAD_ARGUMENT);
  fill();
  // With no slots, command 0 is already out of range. With one slot and no table it is in range
  // but has no handler, so the answer is that of an empty slot.
  EXPECT_EQ(SvcDispatchService(instance, 0, nullptr, arguments), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDispatchService(instance, 1, nullptr, arguments), SVC_NOT_HANDLED);
  // The one call is the valid dispatch at the start; none of the refused ones reached Record.
  EXPECT_EQ(observed_.calls.load(), 1u);
}

// ---- Deregistration while requests run ----

TEST_F(ServiceTest, DeregistrationReturnsOnlyAfterTheRunningHandler) {
  _tagSYSINS* instance = Instance();
  ASSERT_EQ(SvcRegisterService(instance, "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  std::future<uint32_t> request = ServeBlocking(SVC_SERVICE_SUPPORT);
  // The handler must be inside before the deregistration starts, or there would be nothing to wait
  // for.
  ASSERT_TRUE(WaitUntil([this] { return observed_.entered.load() == 1; }));
  EXPECT_EQ(instance->serviceRequests.load(), 1u);

  // The flag is read on this thread directly after the deregistration returns, so the pair tells
  // whether the handler had finished by that moment. Reading it later on the test thread would
  // prove nothing about the order.
  auto deregistration = std::async(std::launch::async, [this, instance] {
    uint32_t status = SvcDeregisterService(instance);
    return std::make_pair(status, observed_.returned.load());
  });
  // Once the slot is cleared no new request finds the service, while the one inside runs on.
  SVC_HANDLE found = 0;
  ASSERT_TRUE(WaitUntil(
      [&found] { return SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &found) == SVC_NO_SERVICE; }));
  EXPECT_EQ(Serve(SVC_SERVICE_SUPPORT, 0), SVC_NO_SERVICE);
  EXPECT_EQ(observed_.calls.load(), 0u);
  // A zero wait just asks for the state: the service can no longer be found, yet the
  // deregistration has not returned, because the gate is still closed.
  EXPECT_EQ(deregistration.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  Open();
  ASSERT_EQ(request.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(request.get(), SVC_OK);
  ASSERT_EQ(deregistration.wait_for(kTestWait), std::future_status::ready);
  auto [status, handlerHadReturned] = deregistration.get();
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(handlerHadReturned);
  EXPECT_EQ(instance->serviceRequests.load(), 0u);
  // The binding is gone, so a second deregistration is refused instead of waiting again.
  EXPECT_EQ(SvcDeregisterService(instance), SVC_BAD_ARGUMENT);
}

TEST_F(ServiceTest, RequestsRunConcurrentlyAndAreCountedOnTheInstance) {
  _tagSYSINS* instance = Instance();
  ASSERT_EQ(SvcRegisterService(instance, "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  std::future<uint32_t> first = ServeBlocking(SVC_SERVICE_SUPPORT);
  std::future<uint32_t> second = ServeBlocking(SVC_SERVICE_SUPPORT);
  // Both handlers have to be inside while the gate is closed. If requests ran one after another,
  // the count would stop at 1 and this wait would fail.
  ASSERT_TRUE(WaitUntil([this] { return observed_.entered.load() == 2; }));
  EXPECT_EQ(instance->serviceRequests.load(), 2u);
  Open();
  ASSERT_EQ(first.wait_for(kTestWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(first.get(), SVC_OK);
  EXPECT_EQ(second.get(), SVC_OK);
  EXPECT_EQ(instance->serviceRequests.load(), 0u);
}

TEST_F(ServiceTest, ALongWaitForRunningRequestsIsReported) {
  // Set before the deregistration starts, so that its wait is reported while the test is still
  // running.
  fault_points::SetValue(kPrvServiceWaitReportPoint, 1);
  _tagSYSINS* instance = Instance();
  ASSERT_EQ(SvcRegisterService(instance, "Support", SVC_SERVICE_SUPPORT, 0), SVC_OK);
  std::future<uint32_t> request = ServeBlocking(SVC_SERVICE_SUPPORT);
  ASSERT_TRUE(WaitUntil([this] { return observed_.entered.load() == 1; }));
  auto deregistration =
      std::async(std::launch::async, [instance] { return SvcDeregisterService(instance); });
  // Waited for while the gate is closed, since opening it would end the wait that is to be
  // reported. The line carries the name given at registration, the id and the number of requests
  // still inside.
  EXPECT_TRUE(
      trace_.WaitFor("Sup: Service Support (0x30000000) still serving 1 requests, waiting"));
  Open();
  ASSERT_EQ(request.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(request.get(), SVC_OK);
  ASSERT_EQ(deregistration.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(deregistration.get(), SVC_OK);
}

}  // namespace
