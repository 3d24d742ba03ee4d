// The loader-arm jobs against the device controller stand-in, over a registered library whose
// element states the test sets: insert takes full import/export elements into free slots,
// remove takes full slots out to free import/export elements (passing over one that refuses
// the medium), and move follows the job's table, moving nothing for an element the table does
// not name or whose destination lies in another library.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbsxldrop_int.h"
#include "dbsxstore_int.h"
#include "element_fixture.h"

namespace {

using element_fixture::ElementJobTest;
using element_fixture::ElementList;
using standin_client::Logged;
using standin_fixture::JobRun;

// The loader entry's handle in Select, and the handle Moves expects on each logged move. The other
// selected entries carry handle 0, so a move made on an element's own handle would show as a
// failure.
constexpr SVC_HANDLE kArm = 0x5A02;
// The element states a case gives its slots and ports. kEmpty and kFree both count as a place for
// a medium: with slots {kFull, kEmpty, kFree} the two inserts go to 101 and 102.
constexpr uint32_t kFull = 3;
constexpr uint32_t kEmpty = 5;
constexpr uint32_t kFree = 6;
constexpr uint32_t kSlotClass = 0x253;
constexpr uint32_t kPortClass = 0x254;
constexpr uint32_t kLoaderClass = 0x250;
// kRefused is scripted as the answer to a move and comes back as the element's result. kNoFree and
// kWrongKind are results the walk reaches by itself, with no move logged.
constexpr uint32_t kRefused = 4418;
constexpr uint32_t kNoFree = 4416;
constexpr uint32_t kWrongKind = 1007;

using Move = std::pair<uint64_t, uint64_t>;

// Gives each test a loader under a machine's device container and runs the arm walk on it as a
// job. A test registers the library's element states itself, then calls Select and Walk, and reads
// the outcome from the list's entries, the job's figures and Moves.
class LoaderOpTest : public ElementJobTest {
 protected:
  void SetUp() override {
    ElementJobTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // objects below would be added on a fixture that was not set up.
    if (HasFatalFailure()) return;
    const SVC_GUID machine = Add(home_, CNT_DRV_MACHINE, "Node A");
    devices_ = Add(machine, CNT_DEVICES, "Devices");
    loader_ = Add(devices_, CNT_PHY_LOADER, "Library 1");
  }
  void TearDown() override {
    {
      // The inner block lets go of the database guard before the base TearDown runs. The
      // deregister statuses are ignored because a test may have ended before its library was
      // registered.
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&loader_));
      if (other_.data[0] != 0) SUP_IGNORE_STATUS(PrvDeregisterLoader(&other_));
    }
    ElementJobTest::TearDown();
  }

  // Holds the database guard for the lookup only. A failed lookup is recorded with the address but
  // does not stop the test; the id then starts out as all zeros.
  SVC_GUID ElementId(const SVC_GUID& loader, uint32_t address) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvGetElementObjectId(&loader, address, &id), SVC_OK) << address;
    }
    return id;
  }

  // The loader's entry first, then the selected elements of its library.
  void Select(ElementList* list, const std::vector<uint32_t>& addresses) {
    DTBELJ_ELEMENT& loader = list->Add(kLoaderClass, 0, "Library 1", kArm, true, loader_);
    // Entry 0 stands for the loader itself, keyed by its own object id, while the entries after it
    // are keyed by their element's id. Each key is set before the next Add, so no reference is
    // used after the list has grown.
    loader.key = loader_;
    for (uint32_t address : addresses) {
      // The address alone picks the class: 101 becomes a slot, 1301 an import/export element.
      const uint32_t classId = address >= 1300 ? kPortClass : kSlotClass;
      DTBELJ_ELEMENT& element =
          list->Add(classId, address, std::to_string(address).c_str(), 0, true, loader_);
      element.key = ElementId(loader_, address);
    }
  }

  // Runs the arm job's walk on the loader's entry; the walk's status.
  uint32_t Walk(uint32_t jobClass, ElementList* list, JobRun* run) {
    // Stays SVC_NOT_HANDLED if the job never gets as far as calling the lambda, so a walk that did
    // not run is not taken for a success.
    uint32_t status = SVC_NOT_HANDLED;
    *run = RunWith(jobClass, list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
      // Runs with the job's context already made and before the walk reads anything, which is
      // where the move tests store their table.
      before_(context);
      status = PrvPerformArmOp(context, &list->entries[0]);
      // The callback reports success whatever the walk returned; the walk's own status leaves only
      // through the captured variable.
      return SVC_OK;
    });
    return status;
  }

  // The logged moves in call order, each as source then destination address. The size is tested
  // again after the expectation because EXPECT_EQ does not stop the function, and a shorter call
  // would be read past its end.
  std::vector<Move> Moves() {
    std::vector<Move> made;
    for (const Logged& move : Calls(DCS_CONTROL_MOVE)) {
      EXPECT_EQ(move.handle, kArm);
      EXPECT_EQ(move.words.size(), 2u);
      if (move.words.size() == 2) made.emplace_back(move.words[0], move.words[1]);
    }
    return made;
  }

  SVC_GUID devices_{};
  SVC_GUID loader_{};
  SVC_GUID other_{};
  // Does nothing by default, so that Walk can call it without a check; calling an empty
  // std::function would throw.
  std::function<void(DTBELJ_CTX*)> before_ = [](DTBELJ_CTX*) {};
};

// One library, one selection and what must come of it. Index i of slots is address 100 + i, and of
// ports 1300 + i. With ports {kEmpty, kFull, kFree} and answers {kRefused, SVC_OK}, slot 100 is
// tried at 1300, passes over the full 1301 and ends at 1302: two moves, one result of 0.
struct Case {
  const char* name;
  uint32_t jobClass;
  std::vector<uint32_t> slots;  // states of slots 100 on
  std::vector<uint32_t> ports;  // states of ports 1300 on
  std::vector<uint32_t> selected;
  std::vector<uint32_t> answers;  // of the moves, in order
  std::vector<Move> moves;
  std::vector<uint32_t> results;  // per selected element: 0 complete, else its failure
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ArmWalkTest : public LoaderOpTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ArmWalkTest, EachSelectedElementEndsOnItsOwn) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(loader_, c.slots, c.ports));
  ScriptDevice(element_fixture::kDevice);
  for (uint32_t answer : c.answers) standIn_.Script(DCS_CONTROL_MOVE, {answer, {}, {}, 0, 0, 0});
  ElementList list;
  Select(&list, c.selected);
  JobRun run;
  // The walk's overall status is not judged here; each element's result and the job's counts are.
  SUP_IGNORE_STATUS(Walk(c.jobClass, &list, &run));
  EXPECT_EQ(Moves(), c.moves);
  uint32_t failed = 0;
  for (size_t i = 0; i < c.results.size(); ++i) {
    // Entry 0 is the loader, so selected element i sits at i + 1.
    const DTBELJ_ELEMENT& element = list.entries[i + 1];
    // A failed element must be marked done as well. In InsertWithoutAFreeSlot the port ends done
    // with result kNoFree, giving a failed count of 1 and a completed count of 0.
    EXPECT_NE(element.flags & DTB_ELEMENT_DONE, 0u) << element.name;
    EXPECT_EQ(element.result, c.results[i]) << element.name;
    if (c.results[i] != 0) ++failed;
  }
  EXPECT_EQ(run.figures.failedCount, failed);
  EXPECT_EQ(run.figures.completedCount, c.results.size() - failed);
  Release(run.handle);
}

// An empty source counts as complete without a move. A refusal with no other destination left
// keeps the device's status instead of turning into kNoFree. In RemoveTwoSlotsIntoTwoPorts the
// second medium must go to 1301, so the walk has to take account of the first move having filled
// 1300.
INSTANTIATE_TEST_SUITE_P(Jobs, ArmWalkTest,
                         ::testing::Values(Case{"InsertFromAnEmptyPortMovesNothing",
                                                DTB_JOB_INSERT,
                                                {kFull, kEmpty},
                                                {kEmpty},
                                                {1300},
                                                {},
                                                {},
                                                {0}},
                                           Case{"InsertTwoFullPortsIntoTwoFreeSlots",
                                                DTB_JOB_INSERT,
                                                {kFull, kEmpty, kFree},
                                                {kFull, kFull},
                                                {1300, 1301},
                                                {SVC_OK, SVC_OK},
                                                {{1300, 101}, {1301, 102}},
                                                {0, 0}},
                                           Case{"InsertWithoutAFreeSlot",
                                                DTB_JOB_INSERT,
                                                {kFull, kFull},
                                                {kFull},
                                                {1300},
                                                {},
                                                {},
                                                {kNoFree}},
                                           Case{"InsertOfASlotIsTheWrongKind",
                                                DTB_JOB_INSERT,
                                                {kFull, kEmpty},
                                                {kFull},
                                                {100},
                                                {},
                                                {},
                                                {kWrongKind}},
                                           Case{"InsertRefusedByTheSlot",
                                                DTB_JOB_INSERT,
                                                {kEmpty},
                                                {kFull},
                                                {1300},
                                                {kRefused},
                                                {{1300, 100}},
                                                {kRefused}},
                                           Case{"RemoveIntoFullPorts",
                                                DTB_JOB_REMOVE,
                                                {kFull, kFull},
                                                {kFull, kFull},
                                                {100, 101},
                                                {},
                                                {},
                                                {kNoFree, kNoFree}},
                                           Case{"RemoveTriesTheNextPortAfterARefusal",
                                                DTB_JOB_REMOVE,
                                                {kFull},
                                                {kEmpty, kFull, kFree},
                                                {100},
                                                {kRefused, SVC_OK},
                                                {{100, 1300}, {100, 1302}},
                                                {0}},
                                           Case{"RemoveTwoSlotsIntoTwoPorts",
                                                DTB_JOB_REMOVE,
                                                {kFull, kFull},
                                                {kEmpty, kEmpty},
                                                {100, 101},
                                                {SVC_OK, SVC_OK},
                                                {{100, 1300}, {101, 1301}},
                                                {0, 0}},
                                           Case{"RemoveAnEmptySlotMovesNothing",
                                                DTB_JOB_REMOVE,
                                                {kEmpty},
                                                {kEmpty},
                                                {100},
                                                {},
                                                {},
                                                {0}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest requires these names to be unique within the suite and
                           // made of letters, digits and underscores only.
                           return std::string(info.param.name);
                         });

// A library whose record claims more import/export elements than addresses remain: the
// search still runs from 1300 and the medium goes to the free one there, not "moved" nowhere.
TEST_F(LoaderOpTest, ARemoveWithAPortCountPastTheLastAddressStillMovesTheMedium) {
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(loader_, {kFull}, {kEmpty}));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE registered = 0;
    DTB_REG_ENTRY* entry = nullptr;
    EXPECT_EQ(PrvRegFindByObjectId(&loader_, &registered), SVC_OK);
    if (PrvRegGetPointerEx(nullptr, 0, registered, &entry) == SVC_OK) {
      // In 32 bits 1300 + 0xFFFFFFFF wraps to 1299, below the first address, so a search bounded
      // by that plain sum would visit no port at all.
      entry->words[10] = 0xFFFFFFFF;
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    }
  }
  ScriptDevice(element_fixture::kDevice);
  standIn_.Script(DCS_CONTROL_MOVE, {SVC_OK, {}, {}, 0, 0, 0});
  ElementList list;
  Select(&list, {100});
  JobRun run;
  SUP_IGNORE_STATUS(Walk(DTB_JOB_REMOVE, &list, &run));
  EXPECT_EQ(Moves(), (std::vector<Move>{{100, 1300}}));
  EXPECT_EQ(list.entries[1].result, 0u);
  Release(run.handle);
}

// ---- Move by table ----

class MoveTableTest : public LoaderOpTest {
 protected:
  // Stores the job's move table: 4064 bytes in two halves of 2032, each with room for 127 ids of
  // 16 bytes. Pair i has its source at 16 * i and its destination at 2032 + 16 * i, so pair 1 lies
  // at 16 and 2048. More than 127 pairs would run into the destination half and past the end.
  // Unused entries stay zero.
  void PutTable(const std::vector<std::pair<SVC_GUID, SVC_GUID>>& pairs) {
    std::vector<uint8_t> table(4064);
    for (size_t i = 0; i < pairs.size(); ++i) {
      DtbPutObjectId(table.data() + 16 * i, pairs[i].first);
      DtbPutObjectId(table.data() + 2032 + 16 * i, pairs[i].second);
    }
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &job_, 0x10210, 4064, 0, table.data()), SVC_OK);
  }
};

TEST_F(MoveTableTest, AnElementGoesWhereTheTableSaysAndOnlyThere) {
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(loader_, {kFull, kFull, kFull}, {kEmpty, kEmpty}));
  other_ = Add(devices_, CNT_PHY_LOADER, "Library 2");
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(other_, {kEmpty}, {}, 8));
  ScriptDevice(element_fixture::kDevice);
  // Only one answer is queued, for the one move that may happen.
  standIn_.Script(DCS_CONTROL_MOVE, {SVC_OK, {}, {}, 0, 0, 0});
  ElementList list;
  Select(&list, {100, 101, 102});
  // Slot 100 to port 1300; slot 102 to a slot of the other library; slot 101 not named.
  before_ = [&](DTBELJ_CTX*) {
    // The ids are looked up as arguments, before PutTable takes the database guard itself. Address
    // 100 exists in both libraries, so the second pair can be refused only by telling the
    // libraries apart, not by the address.
    PutTable({{ElementId(loader_, 100), ElementId(loader_, 1300)},
              {ElementId(loader_, 102), ElementId(other_, 100)}});
  };
  JobRun run;
  SUP_IGNORE_STATUS(Walk(DTB_JOB_MOVE, &list, &run));
  EXPECT_EQ(Moves(), (std::vector<Move>{{100, 1300}}));
  EXPECT_EQ(list.entries[1].result, 0u);
  // The two failures keep separate statuses: SVC_NO_MORE for a source the table does not name,
  // SVC_BAD_ARGUMENT for a destination in the other library.
  EXPECT_EQ(list.entries[2].result, uint32_t{SVC_NO_MORE});
  EXPECT_EQ(list.entries[3].result, uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(run.figures.completedCount, 1u);
  EXPECT_EQ(run.figures.failedCount, 2u);
  Release(run.handle);
}

// Arbitrary move tables: real element ids of both libraries, their mix-ups and noise. An
// element either gets a destination of its own library or a refusal, never another's.
TEST_F(MoveTableTest, ArbitraryTablesGiveADestinationOfTheSameLibraryOrAStatus) {
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(loader_, {kFull, kFull}, {kEmpty}));
  other_ = Add(devices_, CNT_PHY_LOADER, "Library 2");
  ASSERT_NO_FATAL_FAILURE(RegisterLibrary(other_, {kEmpty, kEmpty}, {kEmpty}, 8));
  const std::vector<SVC_GUID> ids = {ElementId(loader_, 100),  ElementId(loader_, 101),
                                     ElementId(loader_, 1300), ElementId(other_, 100),
                                     ElementId(other_, 101),   ElementId(other_, 1300)};
  // The seed differs on each run; the trace prints it with a failure, so that the same tables can
  // be made again.
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ElementList list;
  Select(&list, {100, 101});
  std::map<uint32_t, uint32_t> outcomes;
  // Calls the table lookup directly on a local table instead of running the walk, so nothing is
  // stored on the job and no move may be logged.
  JobRun run = RunWith(DTB_JOB_MOVE, &list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> table(4064);
      for (uint8_t& byte : table) byte = static_cast<uint8_t>(random());
      for (int n = 0; n < 6; ++n) {
        // Gives 0 to 126, the entries of one half: the last source ends at 2032 and the last
        // destination at 4064, the table's end.
        const uint32_t entry = random() % 127;
        DtbPutObjectId(table.data() + 16 * entry, ids[random() % ids.size()]);
        // About one time in four the destination is left as it was, usually noise, so a known
        // source also meets a destination that is no element's id.
        if (random() % 4 != 0)
          DtbPutObjectId(table.data() + 2032 + 16 * entry, ids[random() % ids.size()]);
      }
      for (size_t e = 1; e < list.entries.size(); ++e) {
        // No element has this address, so a refusal that still wrote to the output would be
        // noticed below.
        uint32_t address = 0xFFFFFFFF;
        const uint32_t status =
            LclGetDestinationElementId(context, &list.entries[e], table.data(), &address);
        ++outcomes[status];
        if (status != SVC_OK) {
          EXPECT_EQ(address, 0xFFFFFFFFu);
          continue;
        }
        EXPECT_TRUE(address == 100 || address == 101 || address == 1300) << address;
      }
    }
    return uint32_t{SVC_OK};
  });
  EXPECT_TRUE(Moves().empty());
  // Both sides were met: destinations found, and ones refused for being another library's.
  EXPECT_NE(outcomes[SVC_OK], 0u);
  EXPECT_NE(outcomes[SVC_BAD_ARGUMENT], 0u);
  Release(run.handle);
}

}  // namespace
