// The client's device scan of hosts against the device controller stand-in: the rescan is
// sent to every host, its status polled on the kernel clock while the callback is told, and
// the scan then waits until the host's registration is no longer pending.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dtb/host.h"
#include "register_int.h"
#include "standin_fixture.h"
#include "sup/register.h"
#include "thread_int.h"

namespace {

using standin_client::Scripted;
using standin_fixture::StandInTest;

constexpr uint32_t kRescan = 19;
constexpr uint32_t kRescanStatus = 8;
constexpr SVC_GUID kNode{{0x1001, 0x77, 0x88, 0x99}};

// A kernel clock that moves one second at every reading; once armed, the node's registration
// stops being pending after `flipAfter` more readings.
struct Clock {
  std::atomic<uint64_t> now{1000000};
  std::atomic<int> armed{0};
  std::atomic<int> readingsLeft{0};
  std::atomic<bool> flipped{false};
};

uint64_t Tick(void* context) {
  auto* clock = static_cast<Clock*>(context);
  if (clock->armed.load() != 0 && clock->readingsLeft.fetch_sub(1) == 1) {
    PrvSetRegistrationState({SVC_REGISTRATION_REFRESH, 0, SVC_REGISTRATION_REFRESH_DELAY});
    clock->flipped.store(true);
  }
  return clock->now.fetch_add(1000);
}

Scripted Running(uint64_t running) {
  Scripted answer;
  answer.words = {running};
  return answer;
}

struct Told {
  uint32_t calls = 0;
  uint32_t answer = 0;  // from the call numbered `answerAt` on
  uint32_t answerAt = 0;
  Clock* armAt2 = nullptr;  // armed at the second call, the last while the rescan runs
};

uint32_t Callback(uint32_t zero, void* user) {
  auto* told = static_cast<Told*>(user);
  EXPECT_EQ(zero, 0u);
  ++told->calls;
  if (told->armAt2 != nullptr && told->calls == 2) told->armAt2->armed.store(1);
  return told->answerAt != 0 && told->calls >= told->answerAt ? told->answer : 0;
}

class RescanTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    saved_ = PrvGetRegistrationState();
    network_ = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID control = Add(root_, 0x230, "Control");
    DtbWellKnownIds().network = network_;
    DtbWellKnownIds().nodes = Add(control, 0x230, "Nodes");
    PrvSetKernelClock(Tick, &clock_);
  }

  void TearDown() override {
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetRegistrationState(saved_);
    DtbWellKnownIds().nodes = SVC_GUID{};
    DtbWellKnownIds().network = SVC_GUID{};
    StandInTest::TearDown();
  }

  SVC_GUID RegisterHost(const char* name) { return RegisterServedHost(name, kNode); }

  uint32_t Scan(const std::vector<SVC_GUID>& hosts, Told* told) {
    return EntScanForNewDevicesOnHost(View(), static_cast<uint32_t>(hosts.size()), hosts.data(),
                                      Callback, told);
  }

  size_t Logged(uint32_t request) { return standIn_.CallsOf(ZsdRequestCall(request)).size(); }

  PRV_REGISTRATION_STATE saved_{};
  SVC_GUID network_{};
  Clock clock_;
};

TEST_F(RescanTest, ARescanIsPolledUntilDoneAndWaitsForTheRegistration) {
  const SVC_GUID host = RegisterHost("alpha");
  standIn_.Script(ZsdRequestCall(kRescan), {});
  for (uint64_t running : {1, 1, 0})
    standIn_.Script(ZsdRequestCall(kRescanStatus), Running(running));
  PrvSetRegistrationState({SVC_REGISTRATION_REFRESH, 1, 1});
  clock_.readingsLeft.store(8);

  Told told;
  told.armAt2 = &clock_;
  EXPECT_EQ(Scan({host}, &told), SVC_OK);
  EXPECT_EQ(Logged(kRescan), 1u);
  EXPECT_EQ(Logged(kRescanStatus), 3u);
  EXPECT_EQ(told.calls, 2u);  // once per running answer
  EXPECT_TRUE(clock_.flipped.load()) << "the scan returned while the registration was pending";
}

TEST_F(RescanTest, ACallbackThatSaysStopEndsTheScanBeforeTheRegistrationWait) {
  const SVC_GUID host = RegisterHost("alpha");
  standIn_.Script(ZsdRequestCall(kRescan), {});
  for (uint64_t running : {1, 1, 0})
    standIn_.Script(ZsdRequestCall(kRescanStatus), Running(running));
  PrvSetRegistrationState({SVC_REGISTRATION_ACTIVE, 1, 1});

  Told told{0, 1399, 1};
  EXPECT_EQ(Scan({host}, &told), 1399u);
  EXPECT_EQ(told.calls, 1u);
  EXPECT_EQ(Logged(kRescanStatus), 1u);
}

TEST_F(RescanTest, FailuresEndTheScan) {
  const SVC_GUID host = RegisterHost("alpha");
  Told told;
  // Nothing scripted for the rescan: the stand-in answers 3, and no status is asked.
  EXPECT_EQ(Scan({host}, &told), SVC_NOT_HANDLED);
  EXPECT_EQ(Logged(kRescanStatus), 0u);
  // A host that is no registered machine: no connection, nothing sent.
  const SVC_GUID folder = Add(root_, 0x300, "Folder");
  EXPECT_NE(Scan({host, folder}, &told), SVC_OK);
  EXPECT_EQ(Logged(kRescan), 1u);
  // No hosts: nothing opened, nothing sent.
  EXPECT_EQ(EntScanForNewDevicesOnHost(View(), 0, nullptr, Callback, &told), SVC_OK);
  EXPECT_EQ(Logged(kRescan), 1u);
  EXPECT_EQ(told.calls, 0u);
}

// The machine's rescan control sends the node's device controller the rescan, for a caller
// with the modify right only.
TEST_F(RescanTest, TheMachinesRescanControlReachesItsDeviceController) {
  const SVC_GUID host = RegisterHost("alpha");
  standIn_.Script(ZsdRequestCall(kRescan), {});
  struct Case {
    uint32_t rights;
    uint32_t status;
    size_t sent;
  };
  const Case cases[] = {
      {DTB_RIGHT_VISIBLE | DTB_RIGHT_DELETE, DTB_STATUS_NO_RIGHTS, 0},
      {DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY, SVC_OK, 1},
  };
  for (const Case& c : cases) {
    _tagDTBRQU request = ClientRequest(Client(c.rights));
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsControlObject(&request, &host, DTB_CONTROL_RESCAN_DEVICES, variants),
                c.status)
          << c.rights;
      EXPECT_TRUE(PrvHoldsDatabaseLock());
    }
    const std::vector<standin_client::Logged> sent = standIn_.CallsOf(ZsdRequestCall(kRescan));
    ASSERT_EQ(sent.size(), c.sent) << c.rights;
  }
}

}  // namespace
