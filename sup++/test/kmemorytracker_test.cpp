// Tests of the memory tracker: which class-layer objects it lists when it is destroyed, with
// tracking on and off, and registration from several threads at once.
#include "sup++/kmemorytracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kbase.h"

namespace {

using kbase_fixture::ClassLayerTest;

class Named : public KB::KBase {
 public:
  // With track false the object is not registered, so the tracker cannot list it even if it is
  // alive at the end.
  Named(char const* name, bool track) : KB::KBase(name, track) {}
};

constexpr char kUnreleased[] = "Sup++: Unreleased object: ";

using KMemoryTrackerTest = ClassLayerTest;

TEST_F(KMemoryTrackerTest, ListsOnlyObjectsStillAliveUnderResource) {
  // Tracking has to be on before the objects are made, since they register as they are
  // constructed.
  StartTracker(true);
  ASSERT_TRUE(SupMemoryTracker->IsEnabled());
  auto kept = std::make_unique<Named>("kept", true);
  { Named gone("gone", true); }
  Named untracked("untracked", false);
  // The list is written while the tracker is being destroyed, so the mark must come right before
  // StopTracker().
  Mark();
  StopTracker();

  auto lines = Lines(kUnreleased);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_RESOURCE);
  EXPECT_EQ(lines[0].text, std::string(kUnreleased) + "kept");
}

TEST_F(KMemoryTrackerTest, CopiesAreTrackedUnderTheOriginalsName) {
  StartTracker(true);
  Named original("original", true);
  // Copying registers the new object as well. Both are alive when the tracker goes, which gives
  // two lines with the same name.
  Named copy(original);
  Mark();
  StopTracker();
  EXPECT_EQ(Lines(std::string(kUnreleased) + "original").size(), 2u);
}

TEST_F(KMemoryTrackerTest, DisabledTrackerListsNothing) {
  StartTracker(false);
  EXPECT_FALSE(SupMemoryTracker->IsEnabled());
  // Asks to be tracked, so only the disabled tracker can be the reason why nothing is listed.
  auto kept = std::make_unique<Named>("kept", true);
  Mark();
  StopTracker();
  EXPECT_TRUE(Lines(kUnreleased).empty());
}

TEST_F(KMemoryTrackerTest, TrackerWithoutItsLockStaysOff) {
  // Without the handle manager the tracker lock cannot be made.
  StopTracker();
  PrvDeinitHandleManager();
  StartTracker(true);
  EXPECT_FALSE(SupMemoryTracker->IsEnabled());
  // Creating and destroying a tracked object must also work while the tracker is off for want of
  // its lock.
  Named object("object", true);
  StopTracker();
  // Brought back for the fixture's own clean-up.
  ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
}

TEST_F(KMemoryTrackerTest, ThreadsRegisterAndRemoveConcurrently) {
  StartTracker(true);
  // 8 threads with 200 objects each make 1600 registrations and as many removals, which overlap
  // because every thread clears its own vector.
  constexpr int kThreads = 8;
  constexpr int kObjects = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      std::vector<std::unique_ptr<Named>> objects;
      for (int i = 0; i < kObjects; ++i) objects.push_back(std::make_unique<Named>("worker", true));
      objects.clear();
    });
  }
  for (std::thread& thread : threads) thread.join();
  Mark();
  StopTracker();
  // A removal lost between the threads would leave a "worker" line here.
  EXPECT_TRUE(Lines(kUnreleased).empty());
}

}  // namespace
