// The fault sweep of an allocation: each step that can fail fails in turn, and the drive is
// left exactly as free as before, with no pin, timer, catalog context or clean-up behind.
#include <gtest/gtest.h>

#include <functional>

#include "dcs_fixture.h"
#include "fault_points.h"
#include "sup/timer.h"

namespace {

using namespace dcs_fixture;

// Every armed fault answers this one status and the allocation has to return it unchanged, so a
// status made up along the way shows as a mismatch.
constexpr uint32_t kInjected = 0x7F01;

// Each step of the sweep arms one fault, takes a snapshot, allocates and compares a second
// snapshot with the first. The fault is then disarmed and a new connection allocates the same
// drive with the unaltered ticket, which proves that nothing held it back.
class FaultsTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before the drives are started.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    Assign(user_, Object("A"), DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
    ada_ = TicketOf(user_);
  }

  // Counts the occupied handler slots under the connection's state lock. The record is borrowed
  // through its handle and given back after the unlock, so the count itself leaves nothing behind.
  static uint32_t CleanupSlots(SVC_HANDLE connection) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object), SVC_OK);
    auto* record = static_cast<_tagSYSCON*>(object);
    uint32_t used = 0;
    PrvLockConnectionState(record);
    for (const PRV_CONNECTION_HANDLER_SLOT& slot : record->handlers) {
      if (slot.handler != nullptr) ++used;
    }
    PrvUnlockConnectionState(record);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &object));
    return used;
  }

  // The defaulted comparison takes in every member, so a counter added here is compared at once;
  // Snapshot fills the members by position and must keep their order.
  struct State {
    uint32_t instancePins;
    uint32_t allocationPins;
    uint32_t timers;
    uint32_t contexts;
    uint32_t views;
    uint32_t cleanups;
    bool operator==(const State&) const = default;
  };

  State Snapshot(SVC_HANDLE connection) {
    _tagDCSDEV* device = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drive1_, &device), SVC_OK);
    const SVC_HANDLE allocation = device != nullptr ? device->common.allocationHandle : 0;
    // The device goes back before the pins are counted, or this borrowed reference would count as
    // one of them.
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    return {PinCount(drive1_),
            PinCount(allocation, HANDLE_TYPE_DCS_ALLOC),
            HandleCount(HANDLE_TYPE_TIMER),
            TestCatalog::OpenContexts(),
            TestCatalog::OpenViews(),
            CleanupSlots(connection)};
  }

  _tagDTBTKT ada_{};
};

uint32_t Filler(SVC_HANDLE, uint32_t, SVC_VARIANT*) {
  return SVC_OK;
}

TEST_F(FaultsTest, EveryFailingStepLeavesTheDriveAsItWas) {
  _tagDTBTKT altered{};
  const struct {
    const char* what;
    std::function<void(FaultsTest&, SVC_HANDLE, _tagDTBTKT*)> arrange;
    uint32_t status;
    uint32_t stopped;     // access stops: once when it had started
    uint32_t unreserved;  // the unit is released: once when it was reserved
  } steps[] = {
      {"allocation reference",
       [](FaultsTest&, SVC_HANDLE, _tagDTBTKT*) {
         fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_ALLOCATION_REFERENCE, kInjected);
       },
       kInjected, 0, 0},
      {"own pin",
       [](FaultsTest&, SVC_HANDLE, _tagDTBTKT*) {
         fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_OWN_PIN, kInjected);
       },
       kInjected, 0, 0},
      {"catalog login", [](FaultsTest&, SVC_HANDLE, _tagDTBTKT* ticket) { ticket->check2 ^= 0x5A; },
       DTB_STATUS_ACCOUNT_EXPIRED, 0, 0},
      {"start of device access",
       [](FaultsTest&, SVC_HANDLE, _tagDTBTKT*) {
         memdrive::SetFault(DCS_CMD_START_ACCESS, kInjected);
       },
       kInjected, 0, 0},
      {"reserve of the unit",
       [](FaultsTest&, SVC_HANDLE, _tagDTBTKT*) {
         memdrive::SetFault(DCS_CMD_RESERVE_UNIT, kInjected);
       },
       kInjected, 1, 0},
      {"timer",
       [](FaultsTest&, SVC_HANDLE, _tagDTBTKT*) {
         fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_TIMER, kInjected);
       },
       kInjected, 1, 1},
      {"clean-up registration",
       [](FaultsTest&, SVC_HANDLE connection, _tagDTBTKT*) {
         SVC_VARIANT context{};
         // Fills the table until it refuses, so the allocation's own registration, which comes
         // after access, reserve and timer, gets SVC_TABLE_FULL.
         while (SvcSetConnectionEventHandler(connection, 0, Filler, &context) == SVC_OK) {
         }
       },
       SVC_TABLE_FULL, 1, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Also starts the call counts from zero, which the exact counts of stops and releases below
    // rely on.
    memdrive::ClearFaults();
    SVC_HANDLE client = Remote();
    altered = ada_;
    step.arrange(*this, client, &altered);
    // Taken after the fault is arranged: the filler handlers are then in both snapshots and do not
    // pass for a clean-up left behind.
    const State before = Snapshot(client);
    const Allocation made = Allocate(client, 1, Object("A"), altered);
    EXPECT_EQ(made.status, step.status);
    EXPECT_EQ(made.handle, 0u);
    EXPECT_EQ(made.length, 32u);
    EXPECT_TRUE(Snapshot(client) == before);
    EXPECT_EQ(IsAllocated(drive1_), 0u);
    EXPECT_EQ(memdrive::Calls(DCS_CMD_STOP_ACCESS), step.stopped);
    EXPECT_EQ(memdrive::Calls(DCS_CMD_RELEASE_UNIT), step.unreserved) << "a reserve is undone";
    // The fault point stays armed until told otherwise and would fail the next allocation too.
    fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_NONE, SVC_OK);
    memdrive::ClearFaults();
    SUP_IGNORE_STATUS(SvcClearConnectionEventHandlerEx(client, 1, Filler));
    Close(client);

    SVC_HANDLE next = Remote();
    ASSERT_EQ(Allocate(next, 1, Object("A"), ada_).status, SVC_OK) << "free again";
    Close(next);
    EXPECT_EQ(IsAllocated(drive1_), 0u);
  }
}

}  // namespace
