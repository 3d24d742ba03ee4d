// The console administrator's tree against the catalog's child walk alone, on the same view of
// the same in-process catalog service in the same run: expanding a container of 10,000
// children, and refreshing the expanded tree unchanged (the merge the tree does on idle), each
// against one first and next child loop over the container with the tree's own child flags.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_stage.h"
#include "catalog_service.h"
#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/win.h"
#include "dtb/class.h"
#include "dtb/walk.h"
#include "memory_driver.h"
#include "sup/message.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChildren = 10000;
constexpr uint32_t kFolder = CNT_WORKGROUP;
constexpr uint32_t kLeaf = OBJ_REPORT;

// The unit tests' catalog service fixture, set up once for the program, with the window
// library on its memory screen driver.
class Rig : public catalog_service::ServiceTest {
 public:
  void TestBody() override {}

  bool Up() {
    SetUp();
    if (HasFailure()) return false;
    for (const char* catalog : {"krcuiwin.msg", "krcuiadm.msg"}) {
      std::error_code error;
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    ProgramDirectory() / "resource" / catalog, error);
      if (error) return false;
    }
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "Node1");
    top_ = Add(machine, kFolder, "Tree");
    big_ = Add(top_, kFolder, "Big");
    char name[32];
    for (int o = 0; o < kChildren; ++o) {
      std::snprintf(name, sizeof name, "o%05d", o);
      Add(big_, kLeaf, name);
    }
    view_ = View();
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = 25;
    screen.columns = 80;
    WinUseScreenDriver(memory_driver::Driver());
    if (WinInitialize() != SVC_OK) return false;
    windows_ = true;
    if (SvcLoadMessage(CAD_MESSAGE_GROUP, CAD_CATALOG) != SVC_OK) return false;
    return !HasFailure();
  }
  void Down() {
    if (windows_) {
      SUP_IGNORE_STATUS(SvcUnloadMessage(CAD_MESSAGE_GROUP));
      SUP_IGNORE_STATUS(WinDeinitialize());
      WinUseScreenDriver(nullptr);
    }
    DtbWellKnownIds().network = SVC_GUID{};
    TearDown();
  }

  SVC_GUID network_{}, top_{}, big_{};
  SVC_HANDLE view_ = 0;
  bool windows_ = false;
};

Rig* g_rig = nullptr;

// A tree of "Tree" as the dialogs open it: the root item expanded, "Big" its one child.
struct Tree {
  ViewCtl record{};
  SVC_HANDLE form = 0;

  bool Open() {
    PrvInitView(&record);
    record.view = g_rig->view_;
    record.root = g_rig->top_;
    record.showRoot = 1;
    record.selectionMode = CAD_SELECT_LIST;
    record.treeRows = 20;
    record.treeColumns = 60;
    return WinAllocateForm("tree", 0, 0, 0, 22, 78, 0, 0, &form) == SVC_OK &&
           PrvAddViewToForm(form, &record) == SVC_OK && Items() == 2;
  }
  void Close() {
    if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
    PrvDeinitView(&record);
  }
  uint32_t Items() const {
    uint32_t count = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(form, CAD_TREE_FIELD, &count));
    return count;
  }
};

constexpr uint32_t kExpanded = 2 + kChildren;

void TreeExpand(benchmark::State& state) {
  Tree tree;
  if (!tree.Open()) {
    state.SkipWithError("the tree did not open");
    tree.Close();
    return;
  }
  bool complete = true;
  for (auto _ : state) {
    complete = PrvExpandLevel(&tree.record, 1) == SVC_OK && tree.Items() == kExpanded;
    state.PauseTiming();
    complete = complete && PrvCollapseLevel(&tree.record, 1) == SVC_OK && tree.Items() == 2;
    state.ResumeTiming();
    if (!complete) break;
  }
  tree.Close();
  if (!complete) {
    state.SkipWithError("the expansion did not list every child");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

void TreeRefreshUnchanged(benchmark::State& state) {
  Tree tree;
  if (!tree.Open() || PrvExpandLevel(&tree.record, 1) != SVC_OK || tree.Items() != kExpanded) {
    state.SkipWithError("the tree did not open expanded");
    tree.Close();
    return;
  }
  bool complete = true;
  for (auto _ : state) {
    complete = PrvRefreshTree(&tree.record) == SVC_OK && tree.Items() == kExpanded;
    if (!complete) break;
  }
  tree.Close();
  if (!complete) {
    state.SkipWithError("the refresh changed the tree");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

// The yardstick: the container's children through the calls the tree makes, with its flags.
void CatalogChildWalk(benchmark::State& state) {
  Tree tree;
  if (!tree.Open()) {
    state.SkipWithError("the tree did not open");
    tree.Close();
    return;
  }
  const uint32_t flags = tree.record.childFlags;
  tree.Close();
  constexpr uint32_t kNewWalk = 0x100;  // the tree's first child call starts a new walk
  int children = 0;
  for (auto _ : state) {
    children = 0;
    _tagDTBOBJECT child{};
    uint32_t status = EntGetFirstChildObject(g_rig->view_, &g_rig->big_, flags | kNewWalk, &child);
    while (status == SVC_OK) {
      ++children;
      benchmark::DoNotOptimize(child);
      status = EntGetNextChildObject(g_rig->view_, flags, &child);
    }
    if (children != kChildren) break;
  }
  if (children != kChildren) {
    state.SkipWithError("the walk did not see every child");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

BENCHMARK(CatalogChildWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TreeExpand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TreeRefreshUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  return bench_stage::RunOnRig(argc, argv, "krcadbench", &folder, &g_rig);
}
