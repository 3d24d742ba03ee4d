// Object contexts against their client context from many threads: objects adding the volumes
// they need while the task asks which objects reported and whether one failed. The two sides
// take the two locks from opposite ends, so a wrong order shows as a hang, which the sweep
// bounds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kclientctx.h"
#include "ksysobjctx.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"
#include "w32sim/world.h"

namespace {

using vam_test::ErrorOf;
using vam_test::Finish;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

class SysObjCtxTest : public VamTest {
 protected:
  std::string WorldVersion() const override { return Version(6, 1); }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
};

TEST_F(SysObjCtxTest, AddingVolumesWhileTheTaskScansTheObjectsNeverDeadlocks) {
  constexpr int kObjects = 4;
  constexpr int kScanners = 2;
  constexpr int kRounds = 3000;
  vam::KClientCtx context(nullptr, 0);
  std::vector<std::unique_ptr<vam_test::NamedObject>> objects;
  std::vector<vam::KSysObjCtx*> objectCtxs;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(std::make_unique<vam_test::NamedObject>(
        KB::KString(("Object " + std::to_string(i)).c_str())));
    auto made = std::make_unique<vam::KSysObjCtx>(&context, objects.back().get());
    objectCtxs.push_back(made.get());
    context.StoreObjectCtx(std::move(made));
  }
  // The same volume by two of its paths: the first add makes the service call, every later one
  // is found in the lists.
  const KB::KVolume volumes[] = {KB::KVolume(KB::KString("C:\\")),
                                 KB::KVolume(KB::KString("C:\\Windows"))};

  Finish finish;
  std::atomic<bool> failedSeen{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kObjects; ++i) {
    workers.emplace_back([&, i] {
      finish.Run([&] {
        for (int round = 0; round < kRounds; ++round) {
          objectCtxs[i]->AddSelectedVolume(volumes[(round + i) % 2]);
          if (round % 100 == 0) objectCtxs[i]->ReportPendingError(ErrorOf(5116));
        }
      });
    });
  }
  for (int i = 0; i < kScanners; ++i) {
    workers.emplace_back([&] {
      finish.Run([&] {
        for (int round = 0; round < kRounds; ++round) {
          if (context.ScanObjectContexts()) failedSeen.store(true);
          for (auto const& object : objects) (void)context.IsObjectReported(object.get());
        }
      });
    });
  }
  if (!finish.WaitFor(kObjects + kScanners, std::chrono::seconds(60))) {
    // The workers hold each other's locks for good: nothing can be joined or freed.
    std::fprintf(stderr, "object contexts and their client context deadlocked\n");
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(finish.Raised(), 0u);
  // Only the quiet code was reported: no object failed.
  EXPECT_FALSE(failedSeen.load());
  EXPECT_FALSE(context.ScanObjectContexts());
  EXPECT_EQ(context.GetSelectedVolumes().size(), 1u);
  for (vam::KSysObjCtx* objectCtx : objectCtxs) {
    EXPECT_EQ(objectCtx->GetVolumes().size(), 1u);
    EXPECT_TRUE(objectCtx->IsReported());
  }
  objectCtxs[0]->ReportPendingError(ErrorOf(5090));
  EXPECT_TRUE(context.ScanObjectContexts());
}

}  // namespace
