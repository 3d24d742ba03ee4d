// Tests of the class layer's start and stop: the three singletons and their pointers, the
// refusal of objects outside the started period, exact clean-up when a step of the start
// fails, the global object's event handler, its logger and its memory figures.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "event_int.h"
#include "kbase_fixture.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "sup++/kcriticalsectionmanager.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/kglobalbase.h"
#include "sup++/klog.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kqword.h"
#include "sup/environment.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "thread_fixture.h"

namespace {

using kbase_fixture::RaisedBy;

// The OS allocation that the countdown refuses: 1 for the first allocation after arming.
std::atomic<int> g_allocationsLeft{0};

uint32_t RefusingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (g_allocationsLeft.fetch_sub(1) == 1) return SVC_NO_MEMORY;
  return OsdAllocateMemory(size, kind, pointer);
}

uint32_t TaggedBlocks() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

uint32_t EventHandlers() {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_EVENT, &count), SVC_OK);
  return count;
}

bool NothingExists() {
  return SupGlobal == nullptr && SupCriticalSectionManager == nullptr &&
         SupMemoryTracker == nullptr && SvcGetGlobal() == nullptr &&
         SvcGetCriticalSectionManager() == nullptr && SvcGetGlobalLogger() == nullptr;
}

// The kernel managers beneath the class layer, the event manager included, without the
// class layer itself.
class GlobalTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitEventManager(), SVC_OK);
  }

  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    SUP_IGNORE_STATUS(SvcDeinitializeGlobal());
    PrvDeinitEventManager();
    KernelThreadTest::TearDown();
  }

  size_t LinesWith(std::string const& text) { return trace_.Matching(text).size(); }
};

// The global object's own event handler and that of its logger's per-thread contexts.
constexpr uint32_t kGlobalHandlers = 2;

TEST_F(GlobalTest, ObjectsExistOnlyBetweenStartAndStop) {
  EXPECT_TRUE(NothingExists());
  EXPECT_EQ(RaisedBy([] { KB::KQword early; }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(LinesWith("Sup++: Incorrect init order detected"), 1u);

  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  ASSERT_NE(SvcGetGlobal(), nullptr);
  EXPECT_EQ(SvcGetGlobal(), SupGlobal);
  EXPECT_NE(SupMemoryTracker, nullptr);
  EXPECT_EQ(SvcGetCriticalSectionManager(), SupCriticalSectionManager);
  EXPECT_NE(SupCriticalSectionManager, nullptr);
  EXPECT_EQ(SvcGetGlobalLogger(), &SvcGetGlobal()->GetLogger());
  EXPECT_STREQ(SvcGetGlobal()->GetDerivedName(), "KGlobal");
  EXPECT_TRUE(SvcGetGlobal()->IsNativeProcess());
  EXPECT_EQ(RaisedBy([] { KB::KQword during(3); }).code, 0u);

  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  EXPECT_TRUE(NothingExists());
  EXPECT_EQ(RaisedBy([] { KB::KQword late; }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(LinesWith("Sup++: Incorrect init order detected"), 2u);
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  EXPECT_TRUE(NothingExists());
}

TEST_F(GlobalTest, ASecondStartIsRefusedAndKeepsTheObjects) {
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  KB::KGlobal* global = SvcGetGlobal();
  KB::KMemoryTracker* tracker = SupMemoryTracker;
  EXPECT_EQ(SvcInitializeGlobal(), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetGlobal(), global);
  EXPECT_EQ(SupMemoryTracker, tracker);
}

// Each kernel allocation of the start is refused in turn, until the countdown runs past the
// last one. A refusal either fails the start, leaving no object, no pointer, no handler and
// no tagged memory behind, or is absorbed (the memory tracker without its lock) and the start
// succeeds; either way a stop leaves nothing.
TEST_F(GlobalTest, ARefusedAllocationFailsTheStartCleanlyOrIsAbsorbed) {
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  ASSERT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  const uint32_t blocks = TaggedBlocks();
  const uint32_t handlers = EventHandlers();
  PrvSetOsAllocate(RefusingAllocate);
  int failures = 0;
  bool reached = true;
  for (int refused = 1; reached && refused < 64; ++refused) {
    SCOPED_TRACE("refused allocation " + std::to_string(refused));
    g_allocationsLeft.store(refused);
    uint32_t status = SvcInitializeGlobal();
    reached = g_allocationsLeft.exchange(0) <= 0;
    if (status == SVC_OK) {
      EXPECT_EQ(EventHandlers(), handlers + kGlobalHandlers);
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
    } else {
      ++failures;
      EXPECT_EQ(status, SVC_NO_MEMORY);
      EXPECT_TRUE(NothingExists());
    }
    EXPECT_EQ(TaggedBlocks(), blocks);
    EXPECT_EQ(EventHandlers(), handlers);
  }
  EXPECT_FALSE(reached);
  // The critical-section manager's lock and the event handler are kernel objects, so
  // refusing theirs must fail the start.
  EXPECT_GE(failures, 2);
}

TEST_F(GlobalTest, TheGlobalObjectSeesEveryEventAndClaimsNone) {
  const uint32_t handlers = EventHandlers();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  EXPECT_EQ(EventHandlers(), handlers + kGlobalHandlers);
  SVC_VARIANT traceClass{};
  traceClass.type = SVC_VT_NUMBER;
  traceClass.value.u32 = TRACE_MACHINE_INFO;
  for (uint32_t event :
       std::initializer_list<uint32_t>{KB::KGlobalBase::EVENT_TRACE_CLASS_ENABLED,
                                       SVC_EVENT_PROGRESS, SVC_EVENT_DEVICES_CHANGED}) {
    EXPECT_EQ(SvcRaiseEvent(event, &traceClass), SVC_NOT_HANDLED) << std::hex << event;
  }
  ASSERT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  EXPECT_EQ(EventHandlers(), handlers);
}

TEST_F(GlobalTest, TheLoggerWritesUnderSoftbus) {
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  KB::KLog* logger = SvcGetGlobalLogger();
  ASSERT_NE(logger, nullptr);
  SvcEnableMessage(KB::TRACE_SOFTBUS);
  *logger << KB::TRACE_SOFTBUS << "global logger line" << KB::KLogTypes::ENDL;
  std::vector<handle_fixture::TraceLine> lines = trace_.Matching("global logger line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, static_cast<uint32_t>(KB::TRACE_SOFTBUS));
  SUP_IGNORE_STATUS(SvcDisableMessage(KB::TRACE_SOFTBUS));
}

TEST_F(GlobalTest, MemoryFiguresComeFromTheSystem) {
  SVC_QWORD total{};
  ASSERT_EQ(OsdGetSystemResources(&total, nullptr), SVC_OK);
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  KB::KGlobal* global = SvcGetGlobal();
  const unsigned long long expected =
      (static_cast<unsigned long long>(total.high) << 32) | total.low;
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(global->GetTotalPhysicalMemory().GetDword64(), expected);
  const unsigned long long available = global->GetFreePhysicalMemory().GetDword64();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, expected);
}

}  // namespace
