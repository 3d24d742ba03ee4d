// Tests of device rescans through the "dcs" instance: a burst of RESCAN_DEVICES requests gives
// one scan a second after the last, a request during a broadcast gets a scan of its own, the
// pending flag of GET_DEVICE_RESCAN_STATUS, a waiting caller, and the node-control gate.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dcs/iopb.h"
#include "dcs_fixture.h"
#include "dcsxctl_int.h"
#include "sup/timer.h"

namespace {

using namespace dcs_fixture;
using Clock = std::chrono::steady_clock;
// Sends rescan requests to the service and observes the scans that reach a controller driver made
// for the test. ControllerEntry passes each scan command to the Controller behind g_controller,
// which logs it under a mutex and can hold it until Release. RescanTest sets up that controller
// ahead of the service and wraps the two requests; RescanGateTest adds logins with and without the
// node-control right. The waits on the controller give up after this bound, so a scan that never
// comes fails a test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// A controller driver that records each scan command with its bus-rescan value; a scan may
// be held until the test lets it go.
struct Controller {
  // Guards scans, holdScans and inScan, which the test and the scan command both touch; changed is
  // notified when they change.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, Clock::time_point>> scans;
  bool holdScans = false;
  bool inScan = false;

  // Logs the scan first, then waits while holdScans is set. The wait lets go of the mutex, so
  // Release and the waiters can get in, and it ends after kBound even if nobody releases it. The
  // first notify wakes WaitInScan, the second WaitForScans.
  uint32_t Scan(uint32_t value) {
    std::unique_lock<std::mutex> lock(mutex);
    scans.emplace_back(value, Clock::now());
    inScan = true;
    changed.notify_all();
    changed.wait_for(lock, kBound, [this] { return !holdScans; });
    inScan = false;
    changed.notify_all();
    return SVC_NOT_HANDLED;  // counts as success
  }

  // Waits until at least this many scans are logged and none is still running; with 0 it waits
  // only for a running one to end. False means the time ran out.
  bool WaitForScans(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return scans.size() >= count && !inScan; });
  }
  // Only dependable with holdScans set beforehand: a scan that is not held may be over before the
  // waiter looks at inScan.
  bool WaitInScan() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return inScan; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    holdScans = false;
    changed.notify_all();
  }
};

// The driver entry is a plain function with no room for a test pointer, so it finds the fixture's
// controller here. It is set before the instance is created and cleared once everything is torn
// down.
Controller* g_controller = nullptr;

uint32_t ControllerEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_SCAN:
      // A scan command without arguments is logged as 0xDEAD, which then fails the comparison with
      // 1 in the tests.
      return g_controller->Scan(arguments != nullptr ? arguments[0].value.u32 : 0xDEAD);
    default:
      return SVC_NOT_HANDLED;
  }
}

class RescanTest : public dcs_fixture::DcsTest {
 protected:
  // The controller instance is running before the service starts, so it is there for the scans to
  // reach. The log is cleared last, which lets the tests count from 0.
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    g_controller = &controller_;
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "Scan controller", DCS_CLASS_CONTROLLER, 0,
                                         ControllerEntry, &controllerInstance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(controllerInstance_, 0), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    // The scan of the service start, if any, is not what these tests count.
    ASSERT_TRUE(controller_.WaitForScans(0));
    std::lock_guard<std::mutex> lock(controller_.mutex);
    controller_.scans.clear();
  }
  // A scan still held by a failed test is let go first, so that stopping the service need not wait
  // for it. The service goes before the controller it sends scans to, and dcs_ is zeroed so the
  // base finds no released handle.
  void TearDown() override {
    controller_.Release();
    if (dcs_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(dcs_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(dcs_));
      dcs_ = 0;
    }
    if (controllerInstance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(controllerInstance_));
    DcsTest::TearDown();
    g_controller = nullptr;
  }

  // The body is a single 32-bit 1, the same value the tests expect to find in the log.
  DcsReply Rescan(SVC_HANDLE connection) {
    std::vector<uint8_t> body(4);
    bytes::PutU32(body.data(), 1);
    return Send(connection, DCS_REQUEST_RESCAN_DEVICES, body);
  }

  uint32_t Pending(SVC_HANDLE connection) {
    const DcsReply reply = Send(connection, DCS_REQUEST_GET_DEVICE_RESCAN_STATUS, {});
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES);
    // The flag is the four bytes at offset 20, so the packet must have 20 + 4 = 24 bytes. 0xDEAD
    // for a shorter one equals neither 0 nor 1.
    if (reply.packet.size() < 24) return 0xDEAD;
    return bytes::GetU32(reply.packet.data() + 20);
  }

  size_t Scans() {
    std::lock_guard<std::mutex> lock(controller_.mutex);
    return controller_.scans.size();
  }

  Controller controller_;
  SVC_HANDLE controllerInstance_ = 0;
};

TEST_F(RescanTest, ABurstOfRequestsGivesOneBusScanASecondAfterTheLast) {
  SVC_HANDLE client = Local();
  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    const DcsReply reply = Rescan(client);
    // Taken after the reply, so the delay may have begun slightly earlier than this. That is why
    // the gap is checked against 900 ms and not a full second.
    last = Clock::now();
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, DCS_HEADER_ONLY_REPLY_BYTES);
  }
  EXPECT_EQ(Pending(client), 1u);
  ASSERT_TRUE(controller_.WaitForScans(1));
  {
    std::lock_guard<std::mutex> lock(controller_.mutex);
    ASSERT_EQ(controller_.scans.size(), 1u);
    EXPECT_EQ(controller_.scans[0].first, 1u);
    EXPECT_GE(controller_.scans[0].second - last, std::chrono::milliseconds(900));
  }
  EXPECT_EQ(Pending(client), 0u);
  // The timer went idle with the scan: no second one is on its way.
  uint32_t frequency = 7;
  ASSERT_EQ(SvcGetTimerFrequency(DcsGlobals().deviceChangeTimer.load(), &frequency), SVC_OK);
  EXPECT_EQ(frequency, 0u);
  EXPECT_EQ(Scans(), 1u);
}

// Holds the first scan open, asks again while it runs and expects two scans in the log. A service
// that merged the second request into the running scan would stop at one.
TEST_F(RescanTest, ARequestDuringABroadcastGetsAScanOfItsOwn) {
  SVC_HANDLE client = Local();
  {
    std::lock_guard<std::mutex> lock(controller_.mutex);
    // Must be set before the request, or the scan could run through before the second request is
    // sent.
    controller_.holdScans = true;
  }
  ASSERT_EQ(Rescan(client).status, SVC_OK);
  ASSERT_TRUE(controller_.WaitInScan());
  ASSERT_EQ(Rescan(client).status, SVC_OK);
  // Still 1 although a scan is under way, because the second request came after it had begun.
  EXPECT_EQ(Pending(client), 1u) << "the request is still to be served";
  controller_.Release();
  ASSERT_TRUE(controller_.WaitForScans(2));
  std::lock_guard<std::mutex> lock(controller_.mutex);
  ASSERT_EQ(controller_.scans.size(), 2u);
  EXPECT_EQ(controller_.scans[0].first, 1u);
  EXPECT_EQ(controller_.scans[1].first, 1u);
}

TEST_F(RescanTest, AWaitingCallerReturnsOnceItsScanHasRun) {
  uint32_t status = 0xDEAD;
  // Calls the queue function directly instead of sending a request. The log is checked right after
  // the join with no WaitForScans, so the call itself must not return before the scan has been
  // logged.
  std::thread waiter([&] { status = DcsClsQueueRescan(0, 1, 1); });
  waiter.join();
  EXPECT_EQ(status, SVC_OK);
  std::lock_guard<std::mutex> lock(controller_.mutex);
  ASSERT_EQ(controller_.scans.size(), 1u);
  EXPECT_EQ(controller_.scans[0].first, 1u);
}

// The node's machine object as registration would have learnt it, with one login holding
// the node-control right on it and one holding other rights.
class RescanGateTest : public RescanTest {
 protected:
  // Puts a known object id on the live support instance and keeps the old one in nodeGuid_. user_
  // gets the node-control right on that object, while other_ gets rights on it that lack the 0x40
  // bit.
  void SetUp() override {
    RescanTest::SetUp();
    if (HasFatalFailure()) return;
    Assign(user_, Object("A"), DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    nodeGuid_ = support->objectId;
    support->objectId = Object("C");
    Assign(user_, Object("C"), DTB_RIGHT_VISIBLE | kNodeControl);
    Assign(other_, Object("C"), DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
  }
  // Puts the support instance's own object id back while the instance still exists, before the
  // base takes things down.
  void TearDown() override {
    if (SupportInstance() != 0) {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      if (support.status() == SVC_OK) support->objectId = nodeGuid_;
    }
    RescanTest::TearDown();
  }
  // A remote connection on which the catalog accepted the ticket.
  SVC_HANDLE Checked(const _tagDTBTKT& ticket) {
    SVC_HANDLE connection = Remote();
    // The allocation's status is dropped: the call is made for the ticket check it brings about on
    // this connection.
    SUP_IGNORE_STATUS(Allocate(connection, kAllocateAsk, Object("A"), ticket).status);
    return connection;
  }
  static constexpr uint32_t kNodeControl = 0x40;
  static constexpr uint32_t kAllocateAsk = 3;
  SVC_GUID nodeGuid_{};
};

// Tries four kinds of caller against the gate. A refused request must leave the pending flag at 0
// and the timer idle, which the next row confirms before it sends its own request.
TEST_F(RescanGateTest, OnlyInProcessCallersAndNodeControllersRescan) {
  const struct {
    const char* what;
    SVC_HANDLE connection;
    uint32_t status;
  } cases[] = {
      {"remote, no ticket checked", Remote(), DTB_STATUS_NO_RIGHTS},
      {"remote, login without the right", Checked(TicketOf(other_)), DTB_STATUS_NO_RIGHTS},
      {"remote, login with the node-control right", Checked(TicketOf(user_)), SVC_OK},
      {"in-process", Local(), SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t frequency = 7;
    ASSERT_EQ(SvcGetTimerFrequency(DcsGlobals().deviceChangeTimer.load(), &frequency), SVC_OK);
    EXPECT_EQ(frequency, 0u) << "no scan queued yet";
    EXPECT_EQ(Rescan(c.connection).status, c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(Pending(c.connection), 0u) << "nothing was asked";
      continue;
    }
    EXPECT_EQ(Pending(c.connection), 1u);
    const size_t before = Scans();
    // Waits for the accepted request's scan to finish, so that the next row starts with no scan
    // queued.
    ASSERT_TRUE(controller_.WaitForScans(before + 1));
  }
}

}  // namespace
