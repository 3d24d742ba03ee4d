// The data streams' host reports (requests 70 to 72): served only for a connection logged in
// with the task's ticket; 71 and 72 keep provisional counts apart from the host's own, shown
// while the host filters and dropped when it leaves that state.
#include <gtest/gtest.h>

#include <vector>

#include "datetime_fixture.h"
#include "dbsxbvr_int.h"
#include "dtb/task.h"
#include "registration_standin.h"
#include "sup/connection.h"
#include "task_fixture.h"

namespace {

using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::Reply;
using task_fixture::TaskTest;

constexpr uint32_t kCmdSetState = 70;
// Carries absolute figures, which the tests find at index 0 of the provisional counts.
constexpr uint32_t kCmdFilterTotals = 71;
// Carries increments, which are added up at index 1.
constexpr uint32_t kCmdFilterDelta = 72;

class CatalogHostReportTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = AddUser("host-under-test");  // any catalog id will do as the host's key
    ASSERT_NO_FATAL_FAILURE(LogInClientAs("Ada"));
    // The list is the fixture's own. The tests put it into a running task in place of a host list
    // made by the runner.
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_HOST_BYTES, &hosts_), SVC_OK);
    void* item = nullptr;
    ASSERT_EQ(SvcAddTaggedItemToList(&hosts_, &host_, &item), SVC_OK);
    // Points into the list's own item, so what the server changes is visible through it until the
    // list is deinitialised.
    entry_ = static_cast<DTBTSK_HOST*>(item);
    entry_->state = DTB_HOST_INITIAL;
    // The runner's own counts from the backup list.
    entry_->counts.count[0] = 5;
    // The figures differ from everything the tests report, so a mix-up of own and provisional
    // counts would show.
    entry_->counts.bytes[0] = 500;
    entry_->counts.count[1] = 2;
    entry_->counts.bytes[1] = 200;

    ASSERT_EQ(RunAsClient(job_), SVC_OK);
    task_ = WaitForStart();
    ASSERT_NE(task_, nullptr);
    {
      // The task is already running, so its host list is exchanged under its lock.
      const PrvTaskGuard lock(task_);
      task_->hosts = &hosts_;
    }
    // Needs the running task, because the ticket is that task's; the resulting connection is the
    // one whose reports are accepted.
    ASSERT_NO_FATAL_FAILURE(LogInWithTicket(task_, &mover_));
  }

  void TearDown() override {
    // Null when SetUp failed before the task started; there is then nothing to detach or wait for.
    if (task_ != nullptr) {
      {
        const PrvTaskGuard lock(task_);
        // The list is taken away before the task is let go, so the ending task cannot touch memory
        // that is freed below.
        task_->hosts = nullptr;
      }
      Release(0);
      WaitForEnd();
    }
    // The list's memory is the kernel's: freed before the kernel stops.
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&hosts_));
    TaskTest::TearDown();
  }

  std::vector<uint8_t> Body(const SVC_GUID& host, uint32_t value, uint64_t size,
                            bool withSize = true) const {
    // Layout: task handle at 0, host id at 8, value at 24 and size at 28, which makes 36 bytes, or
    // 28 without the size. A state change needs only the short form.
    std::vector<uint8_t> body(withSize ? 36 : 28);
    Put64(body.data(), script_.handle);
    store_fixture::PutId(body, 8, host);
    Put32(body.data() + 24, value);
    if (withSize) Put64(body.data() + 28, size);
    return body;
  }

  // A connection of 0 means the one logged in with the ticket. The 20 bytes expected of a reply
  // are its header alone.
  uint32_t Send(uint32_t command, const std::vector<uint8_t>& body, SVC_HANDLE connection = 0) {
    const Reply reply = Request(connection != 0 ? connection : mover_, command, body);
    EXPECT_EQ(reply.length, 20u) << "the reply carries no body";
    return reply.status;
  }

  DTBTSK_HOST Host() {
    DTBTSK_HOST copy{};
    {
      const PrvTaskGuard lock(task_);
      // Copied under the task's lock, so the state and the counts belong together even while the
      // server is at work.
      copy = *entry_;
    }
    return copy;
  }

  SVC_GUID host_{};
  SVC_TAGGED_LIST hosts_{};
  DTBTSK_HOST* entry_ = nullptr;
  DTBTASK* task_ = nullptr;
  SVC_HANDLE mover_ = 0;
};

TEST_F(CatalogHostReportTest, TotalsThenAStateChangeKeepTheHostsOwnCounts) {
  ASSERT_EQ(Send(kCmdFilterTotals, Body(host_, 12, 34567)), SVC_OK);
  DTBTSK_HOST host = Host();
  // The host was in its initial state: the totals report alone moves it to filtering.
  EXPECT_EQ(host.state, DTB_HOST_FILTERING);
  DTBTSK_COUNTS shown = PrvBVRHostShownCounts(host);
  EXPECT_EQ(shown.count[0], 12u);
  EXPECT_EQ(shown.bytes[0], 34567u);
  // The host's own value here is 2. While it filters, the provisional counts stand in for all of
  // its own, not just for the ones reported.
  EXPECT_EQ(shown.count[1], 0u);
  EXPECT_EQ(host.counts.count[0], 5u) << "the provisional counts are kept apart";

  ASSERT_EQ(Send(kCmdSetState, Body(host_, DTB_HOST_RUNNING, 0, false)), SVC_OK);
  host = Host();
  EXPECT_EQ(host.state, DTB_HOST_RUNNING);
  shown = PrvBVRHostShownCounts(host);
  EXPECT_EQ(shown.count[0], 5u);
  EXPECT_EQ(shown.bytes[0], 500u);
  EXPECT_EQ(shown.count[1], 2u);
  EXPECT_EQ(shown.bytes[1], 200u);
  EXPECT_EQ(host.provisional.count[0], 0u) << "leaving the filtering state drops them";
}

TEST_F(CatalogHostReportTest, DeltasAddUpWhileTheHostFilters) {
  ASSERT_EQ(Send(kCmdFilterDelta, Body(host_, 3, 30)), SVC_OK);
  ASSERT_EQ(Send(kCmdFilterDelta, Body(host_, 4, 40)), SVC_OK);
  // No totals were sent first, so deltas alone are enough to have the provisional counts shown: 3
  // + 4 = 7 objects and 30 + 40 = 70 bytes.
  const DTBTSK_COUNTS shown = PrvBVRHostShownCounts(Host());
  EXPECT_EQ(shown.count[1], 7u);
  EXPECT_EQ(shown.bytes[1], 70u);
  EXPECT_EQ(Host().counts.count[1], 2u);
}

struct Refusal {
  const char* name;
  uint32_t command;
  // Length the complete body is cut to before it is sent.
  size_t bodyBytes;
  uint32_t status;
};

class CatalogHostReportRefusalTest : public CatalogHostReportTest,
                                     public ::testing::WithParamInterface<Refusal> {};

TEST_P(CatalogHostReportRefusalTest, AShortBodyIsRefusedAndNothingChanges) {
  // The body is built whole and valid and then shortened, so its length is the only reason left to
  // refuse it.
  std::vector<uint8_t> body = Body(host_, DTB_HOST_RUNNING, 99);
  body.resize(GetParam().bodyBytes);
  EXPECT_EQ(Send(GetParam().command, body), GetParam().status);
  const DTBTSK_HOST host = Host();
  EXPECT_EQ(host.state, DTB_HOST_INITIAL);
  EXPECT_EQ(host.provisional.count[0], 0u);
  EXPECT_EQ(host.provisional.count[1], 0u);
}

// State and totals are one byte short of their 28 and 36. The delta's 28 bytes would do for a
// state change but lack the size field. The names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CatalogHostReportRefusalTest,
    ::testing::Values(Refusal{"State27", kCmdSetState, 27, SVC_BAD_ARGUMENT},
                      Refusal{"Totals35", kCmdFilterTotals, 35, SVC_BAD_ARGUMENT},
                      Refusal{"Delta28", kCmdFilterDelta, 28, SVC_BAD_ARGUMENT}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(CatalogHostReportTest, AnotherConnectionGets1001AndNothingChanges) {
  // Full rights are not enough: what this connection lacks is the login with the task's ticket.
  const SVC_HANDLE stranger = Client(store_fixture::kFullRights);
  for (uint32_t command : {kCmdSetState, kCmdFilterTotals, kCmdFilterDelta})
    EXPECT_EQ(Send(command, Body(host_, DTB_HOST_RUNNING, 1), stranger), DTB_STATUS_NO_RIGHTS)
        << command;
  const DTBTSK_HOST host = Host();
  EXPECT_EQ(host.state, DTB_HOST_INITIAL);
  EXPECT_EQ(host.provisional.count[0], 0u);
}

TEST_F(CatalogHostReportTest, AnUnknownHostIsTheLookupsStatus) {
  // A real catalog id, so the refusal comes from the search in the task's host list and not from a
  // bad id.
  const SVC_GUID other = AddUser("not-a-host");
  EXPECT_EQ(Send(kCmdSetState, Body(other, DTB_HOST_RUNNING, 0, false)), SVC_LIST_EMPTY);
  EXPECT_EQ(Host().state, DTB_HOST_INITIAL);
}

TEST_F(CatalogHostReportTest, WithoutRunnerDataTheReportGets66) {
  void* data = nullptr;
  {
    const PrvTaskGuard lock(task_);
    data = task_->runnerData;
    // Only the pointer is taken away, while the task itself keeps running. It is put back below,
    // since the task still needs it to end normally.
    task_->runnerData = nullptr;
  }
  EXPECT_EQ(Send(kCmdSetState, Body(host_, DTB_HOST_RUNNING, 0, false)), SVC_STOP_REQUESTED);
  {
    const PrvTaskGuard lock(task_);
    task_->runnerData = data;
  }
  EXPECT_EQ(Host().state, DTB_HOST_INITIAL);
}

// The runner's connection check, on the running task's lock, with the registration table a
// test's and the clock the test's.
class ConnectionCheckTest : public CatalogHostReportTest {
 protected:
  void SetUp() override {
    // The clock is replaced before the base set-up starts the task, so no time from the real clock
    // is mixed with the test's.
    datetime_test::TestClock::local = 1800000000u;
    datetime_test::TestClock::milliseconds = PrvGetKernelMilliseconds();
    datetime_test::TestClock::Install();
    CatalogHostReportTest::SetUp();
    if (HasFatalFailure()) return;
    table_.Install();
    // A runner record of the test's own: the check is called on it directly, so its time of last
    // check starts at zero.
    bvr_.task = task_;
    g_seen = &seen_;
  }
  void TearDown() override {
    // Just a copy of the list's head, so it is blanked and not deinitialised; the base class frees
    // the list itself.
    bvr_.hosts = SVC_TAGGED_LIST{};
    g_seen = nullptr;
    table_.Remove();
    CatalogHostReportTest::TearDown();
    // Goes last, in reverse order of SetUp, so the task ends under the same clock it started with.
    datetime_test::TestClock::Remove();
  }

  void Register(const SVC_GUID& machine) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    table_.Register(SVC_GUID{{0x1001, 0, 0, 7}}, machine, machine, 0x500, 0);
  }

  std::vector<std::pair<uint32_t, uint32_t>> Check() {
    seen_.clear();
    // Copied at each call because a test may have added hosts since the last one.
    bvr_.hosts = hosts_;  // the runner's view of the fixture's list, as it stands now
    {
      const PrvTaskGuard lock(task_);
      PrvBVRCheckConnections(&bvr_, &LostHost, nullptr);
    }
    return seen_;
  }

  // (host's last id word, status) per host handed to the handler.
  static void LostHost(DTBTSK_BVR*, DTBTSK_HOST* host, uint32_t status) {
    g_seen->emplace_back(host->head.item.tag.data[3], status);
  }

  // The handler is a plain function without access to the fixture, so it finds the vector to fill
  // through this pointer.
  static inline std::vector<std::pair<uint32_t, uint32_t>>* g_seen = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> seen_;
  registration_standin::Table table_;
  DTBTSK_BVR bvr_{};
};

TEST_F(ConnectionCheckTest, ALostConnectionOrRegistrationGoesToTheHandlerOnceAMinute) {
  // The fixture's host is registered and has a live connection.
  Register(host_);
  SVC_HANDLE live = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &live), SVC_OK);
  connections_.push_back(live);
  entry_->connection = live;
  // A registered host whose connection died, and a host no longer registered.
  const SVC_GUID deadHost = AddUser("dead-host");
  const SVC_GUID goneHost = AddUser("gone-host");
  Register(deadHost);
  SVC_HANDLE dead = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &dead), SVC_OK);
  connections_.push_back(dead);
  ASSERT_EQ(SvcMarkConnectionDead(dead), SVC_OK);
  void* item = nullptr;
  // The new items go behind the fixture's host, and the expected list below relies on that order.
  ASSERT_EQ(SvcAddTaggedItemToList(&hosts_, &deadHost, &item), SVC_OK);
  static_cast<DTBTSK_HOST*>(item)->connection = dead;
  // This host gets neither a registration nor a connection; the missing registration alone is to
  // be reported.
  ASSERT_EQ(SvcAddTaggedItemToList(&hosts_, &goneHost, &item), SVC_OK);

  const std::vector<std::pair<uint32_t, uint32_t>> lost{
      {deadHost.data[3], SvcIsConnectionDead(dead)},
      {goneHost.data[3], uint32_t{DTB_STATUS_MACHINE_UNREACHABLE}}};
  // Makes sure the dead connection yields a real error code, as the comparison would otherwise
  // accept a status of 0.
  ASSERT_NE(lost[0].second, 0u);
  EXPECT_EQ(Check(), lost);
  // At 59 seconds nothing is checked; one second more makes the full minute. The same hosts are
  // then reported again, since this handler changes nothing about them.
  datetime_test::TestClock::Advance(59);
  EXPECT_TRUE(Check().empty()) << "within a minute of the last check";
  datetime_test::TestClock::Advance(1);
  EXPECT_EQ(Check(), lost);
}

TEST_F(ConnectionCheckTest, ACancelledTaskChecksAtEveryCall) {
  EXPECT_EQ(Check().size(), 1u) << "the fixture's host is not registered";
  EXPECT_TRUE(Check().empty());
  {
    const PrvTaskGuard lock(task_);
    // With the stop flag the wait no longer applies: the clock is not moved in this test, yet both
    // later calls report the host.
    task_->flags |= DTB_TASK_FLAG_STOP;
  }
  EXPECT_EQ(Check().size(), 1u);
  // The time of the last check is back at zero, so the next call is due at once as well.
  EXPECT_EQ(bvr_.lastConnectionCheck, 0u);
  EXPECT_EQ(Check().size(), 1u);
}

TEST(HostEntryTest, AHostKeepsItsFirstError) {
  DTBTSK_HOST host{};
  // A status of 0 is not stored as the first error, so the 4008 that follows can still take the
  // place.
  EXPECT_EQ(PrvBVRSetHostError(&host, 0), 0u);
  EXPECT_EQ(PrvBVRSetHostError(&host, 4008), 4008u);
  // The call returns the error that is kept, not the one passed in.
  EXPECT_EQ(PrvBVRSetHostError(&host, 66), 4008u);
  EXPECT_EQ(host.firstError, 4008u);
}

}  // namespace
