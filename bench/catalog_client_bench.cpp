// The catalog's class client against the procedural calls it is built on, on the same
// in-process catalog service in the same run: a recursive walk of 100 containers of 1,000
// objects through KEntObjectEnum against the child and cursor loop, and display paths
// resolved through KEntPath against EntGetPathFromDisplayPathEx.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stage.h"
#include "catalog_service.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentpath.h"
#include "dtb/class.h"
#include "dtb/path.h"
#include "dtb/walk.h"

namespace {

namespace fs = std::filesystem;

constexpr int kContainers = 100;
constexpr int kPerContainer = 1000;
constexpr uint32_t kFolder = CNT_WORKGROUP;
constexpr uint32_t kLeaf = OBJ_REPORT;

// The unit tests' catalog service fixture, set up once for the program.
class Rig : public catalog_service::ServiceTest {
 public:
  // GoogleTest declares TestBody pure virtual, so this empty override is what lets Rig be created
  // directly in main instead of by the test runner.
  void TestBody() override {}

  // Builds the tree that both walks and both path benchmarks read: one folder, Tree, holding c000
  // to c099, each holding o0000 to o0999. DisplayPaths spells the same names and formats by hand,
  // so a change to either must be made in both. Returns false as soon as SetUp has recorded a
  // failure, before anything is added.
  bool Up() {
    SetUp();
    if (HasFailure()) return false;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "Node1");
    top_ = Add(machine, kFolder, "Tree");
    char name[32];
    for (int c = 0; c < kContainers; ++c) {
      std::snprintf(name, sizeof name, "c%03d", c);
      const SVC_GUID container = Add(top_, kFolder, name);
      for (int o = 0; o < kPerContainer; ++o) {
        std::snprintf(name, sizeof name, "o%04d", o);
        Add(container, kLeaf, name);
      }
    }
    view_ = View();
    // Failures recorded while the tree was being filled are looked at once here, not after each of
    // the roughly 100,000 adds.
    return !HasFailure();
  }
  // Clears the network id that Up stored outside this object, then stops the service. main calls
  // this even when Up returned false.
  void Down() {
    DtbWellKnownIds().network = SVC_GUID{};
    TearDown();
  }

  SVC_GUID network_{}, top_{};
  SVC_HANDLE view_ = 0;
};

Rig* g_rig = nullptr;

// Each container counts itself and its leaves, and the top folder is not counted: 100 * (1000 + 1)
// = 100,100.
constexpr int64_t kExpected = int64_t{kContainers} * (kPerContainer + 1);

// The count passed in is that of the last iteration alone, because both walks start again from
// zero each time. Multiplying it by the iterations gives the total for the rate, and a short or
// long walk is reported as an error instead of a speed.
void Finish(benchmark::State& state, int64_t objects) {
  if (objects != kExpected) {
    state.SkipWithError("the walk did not see every object");
    return;
  }
  state.SetItemsProcessed(state.iterations() * objects);
}

void ClassWalk(benchmark::State& state) {
  DTB::KEntView view(g_rig->view_, "KEntView");
  int64_t objects = 0;
  for (auto _ : state) {
    objects = 0;
    // The enumerator is built and ended inside the timed loop, so its setup and cleanup are part
    // of the measured cost, as the cursor's allocation and release are in ProceduralWalk.
    DTB::KEntObjectEnum walk(view, g_rig->top_, 0, true, "KEntObjectEnum");
    while (walk.Enum()) ++objects;
    walk.End();
  }
  Finish(state, objects);
}

// The same walk by hand: a first and next child loop on one cursor, pushed around each
// container's contents.
int64_t WalkBelow(SVC_HANDLE view, uint64_t cursor, SVC_GUID const& parent, bool* failed) {
  int64_t objects = 0;
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child);
  while (status == SVC_OK) {
    ++objects;
    if ((child.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) {
      // The recursive call starts a new child loop on this same cursor. Pushing first keeps the
      // place among the current siblings, and the pop brings it back so that the next-child call
      // below carries on after this container.
      if (EntPushCursor(view, cursor) != SVC_OK) *failed = true;
      objects += WalkBelow(view, cursor, child.objectId, failed);
      if (EntPopCursor(view, cursor) != SVC_OK) *failed = true;
    }
    status = EntGetNextChildObjectEx(view, cursor, 0, &child);
  }
  // Running out of children is the normal end of the loop, so not found is the one status that
  // does not count as a failure.
  if (status != SVC_NOT_FOUND) *failed = true;
  return objects;
}

void ProceduralWalk(benchmark::State& state) {
  const SVC_HANDLE view = g_rig->view_;
  int64_t objects = 0;
  bool failed = false;
  for (auto _ : state) {
    uint64_t cursor = 0;
    _tagDTBOBJECT top{};
    // The cursor is requested only after the top object was read, so leaving the loop here never
    // leaves an allocated cursor behind.
    if (EntGetObject(view, &g_rig->top_, 0, &top) != SVC_OK ||
        EntAllocateCursor(view, &cursor) != SVC_OK) {
      failed = true;
      break;
    }
    objects = WalkBelow(view, cursor, top.objectId, &failed);
    if (EntReleaseCursor(view, cursor) != SVC_OK) failed = true;
  }
  if (failed) {
    state.SkipWithError("a walk request failed");
    return;
  }
  Finish(state, objects);
}

// Display paths of leaves spread over the tree.
std::vector<std::string> DisplayPaths() {
  std::vector<std::string> paths;
  char text[96];
  for (int c = 0; c < kContainers; c += 7) {
    std::snprintf(text, sizeof text, "/Catalog/Network/Node1/Tree/c%03d/o%04d", c,
                  (c * 37) % kPerContainer);
    paths.emplace_back(text);
  }
  return paths;
}

void ClassDisplayPath(benchmark::State& state) {
  DTB::KEntView view(g_rig->view_, "KEntView");
  const std::vector<std::string> paths = DisplayPaths();
  size_t next = 0;
  for (auto _ : state) {
    DTB::KEntPath path(view, KB::KString(paths[next].c_str()), true, "KEntPath");
    benchmark::DoNotOptimize(path.GetObjectId());
    next = (next + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void ProceduralDisplayPath(benchmark::State& state) {
  const std::vector<std::string> paths = DisplayPaths();
  // Allocated once outside the timed loop, so the 64 KiB buffer adds nothing to the cost of a
  // lookup.
  std::vector<uint8_t> record(64 * 1024);
  size_t next = 0;
  for (auto _ : state) {
    SVC_GUID id{};
    const uint32_t status = EntGetPathFromDisplayPathEx(
        g_rig->view_, paths[next].c_str(), static_cast<uint32_t>(record.size()), 1,
        reinterpret_cast<_tagDTBPATH*>(record.data()), &id);
    if (status != SVC_OK) {
      state.SkipWithError("a display path did not resolve");
      return;
    }
    benchmark::DoNotOptimize(id);
    next = (next + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// Rates are taken from wall-clock time, so time spent waiting or on other threads counts as well
// as this thread's CPU time.
BENCHMARK(ClassWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProceduralWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ClassDisplayPath)->UseRealTime();
BENCHMARK(ProceduralDisplayPath)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // mkdtemp replaces the trailing X characters in place, which is why it is given the string's own
  // writable buffer.
  std::string pattern = (fs::temp_directory_path() / "krcatclientbenchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string folder = pattern;
  if (!bench_stage::StageProgramDirectory(fs::path(folder) / "bin")) {
    fs::remove_all(folder);
    return 1;
  }
  int result = 0;
  {
    // The inner scope destroys the rig before the temporary folder is removed below.
    Rig rig;
    g_rig = &rig;
    if (rig.Up()) {
      benchmark::RunSpecifiedBenchmarks();
    } else {
      std::fprintf(stderr, "the catalog service did not start\n");
      result = 1;
    }
    rig.Down();
    g_rig = nullptr;
  }
  benchmark::Shutdown();
  fs::remove_all(folder);
  return result;
}
