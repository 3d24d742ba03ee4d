// The catalog files as the catalog agent copies them during a backup: whatever the engine
// changes between the backup's begin and end, the copied files open as the catalog stood at
// the begin, validate, and hold exactly the objects it held then.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxval_int.h"
#include "node_fixture.h"
#include "store_fixture.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;

class CatalogCopyTest : public store_fixture::StoreTest {
 public:
  static uint32_t Depth(SVC_HANDLE handle) {
    _tagRECINFO info{};
    return SvcGetRecordInfo(handle, &info) == SVC_OK ? info.continuousDepth : 0xFFFFFFFF;
  }

 protected:
  // The files of the database directory the agent bundles: all but the logs.
  std::vector<std::string> CopiedNames() {
    std::vector<std::string> names;
    for (const std::string& name : DatabaseFiles()) {
      if (fs::path(name).extension() != ".log") names.push_back(name);
    }
    return names;
  }
  void CopyFiles(const std::vector<std::string>& names, const fs::path& to) {
    fs::create_directories(to);
    for (const std::string& name : names) {
      fs::copy_file(database_ / name, to / name, fs::copy_options::overwrite_existing);
    }
  }
  // The catalog restarted on the copied files in place of its own.
  void RestartOn(const fs::path& copy) {
    ASSERT_EQ(StopCatalog(), SVC_OK);
    fs::remove_all(database_);
    fs::copy(copy, database_);
    ASSERT_EQ(StartCatalog(), SVC_OK);
    engine_ = DtbGlobals().globalRequest;
  }
  void Delete(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &id, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  SVC_GUID AddOne(uint32_t n) {
    const std::string name = "Object " + std::to_string(n);
    // Half with a property, so the property file and its index change too.
    return n % 2 == 0 ? AddMedium(name.c_str()) : Add(root_, OBJ_MEDIA, name.c_str());
  }
  bool Validates() { return DtbClsValidateDatabase() == SVC_OK && Lines("!!!", DTB_TRACE).empty(); }
};

// 10,000 adds and deletes while the backup runs, the copy taken in two halves among them.
TEST_F(CatalogCopyTest, FilesCopiedDuringABackupHoldExactlyTheObjectsAtItsBegin) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<SVC_GUID> atBegin;
  for (uint32_t n = 0; n < 300; ++n) atBegin.push_back(AddOne(n));
  // Deleted records before the begin, so the mode starts over a free chain.
  for (uint32_t n = 0; n < 30; ++n) {
    const size_t at = random() % atBegin.size();
    Delete(atBegin[at]);
    atBegin.erase(atBegin.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ASSERT_TRUE(Validates());

  ASSERT_EQ(DtbClsBeginBackup(), SVC_OK);
  const std::vector<std::string> names = CopiedNames();
  ASSERT_GE(names.size(), 6u);
  const std::vector<std::string> first(names.begin(), names.begin() + names.size() / 2);
  const std::vector<std::string> rest(names.begin() + names.size() / 2, names.end());
  const fs::path copy = tree_.path() / "copy";
  std::vector<SVC_GUID> live = atBegin;
  std::vector<SVC_GUID> addedDuring;
  for (uint32_t step = 0; step < 10000; ++step) {
    if (step == 5000) CopyFiles(first, copy);
    if (step % 2 == 0 || live.empty()) {
      live.push_back(AddOne(1000 + step));
      addedDuring.push_back(live.back());
    } else {
      const size_t at = random() % live.size();
      Delete(live[at]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (HasFailure()) break;
  }
  CopyFiles(rest, copy);
  ASSERT_EQ(DtbClsEndBackup(), SVC_OK);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(Validates()) << "the live catalog after the mode";

  ASSERT_NO_FATAL_FAILURE(RestartOn(copy));
  EXPECT_TRUE(Validates()) << "the copy";
  uint32_t missing = 0;
  for (const SVC_GUID& id : atBegin) missing += Exists(id) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "objects of the begin lost";
  uint32_t extra = 0;
  for (const SVC_GUID& id : addedDuring) extra += Exists(id) ? 1 : 0;
  EXPECT_EQ(extra, 0u) << "objects added after the begin";
  // New objects go on from the copy's free chain and counters.
  const SVC_GUID later = AddOne(99999);
  EXPECT_TRUE(Exists(later));
  EXPECT_TRUE(Validates());
}

// The kind of call that fails from the n-th of the end on, and how the mode began: for a
// backup's copy, or as a load's batch, whose growth goes in place.
struct ModeEndCase {
  const char* name;
  syscall_faults::Call failing;
  bool batch;
};

class CatalogModeEndTest : public CatalogCopyTest,
                           public ::testing::WithParamInterface<ModeEndCase> {};

// A process killed while the files leave continuous mode, the last five side by side: from the
// n-th write of the end on nothing reaches the disk (or from the n-th sync on no sync goes
// through), and the files as they are then are what the next start finds. Whatever mix of
// written-back files that is, the start repairs it: the catalog validates, holds every object
// of the begin, and the objects added in the mode all or none of them.
TEST_P(CatalogModeEndTest, AKillWhileTheFilesLeaveContinuousModeLeavesACatalogThatValidates) {
  const syscall_faults::Call failing = GetParam().failing;
  std::vector<SVC_GUID> atBegin;
  for (uint32_t n = 0; n < 50; ++n) atBegin.push_back(AddOne(n));
  ASSERT_TRUE(Validates());
  const fs::path base = tree_.path() / "base";
  const fs::path killed = tree_.path() / "killed";
  ASSERT_EQ(StopCatalog(), SVC_OK);
  fs::copy(database_, base);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  std::vector<SVC_GUID> during;
  // The mode's changes and its end with writes (or syncs) failing from the n-th on (none for 0);
  // the files it left go to `killed`, and the end's calls of that kind are counted.
  const auto endKilled = [&](uint64_t nth) {
    RestartOn(base);
    EXPECT_EQ(GetParam().batch ? PrvBeginCatalogBatch() : DtbClsBeginBackup(), SVC_OK);
    during.clear();
    for (uint32_t n = 0; n < 100; ++n) during.push_back(AddOne(1000 + n));
    uint64_t writes = 0;
    {
      syscall_faults::Guard guard;
      if (nth != 0) guard.FailFrom(failing, nth, EIO);
      SUP_IGNORE_STATUS(DtbClsEndBackup());
      writes = guard.Count(failing);
      fs::remove_all(killed);
      fs::copy(database_, killed);
    }
    return writes;
  };
  const uint64_t writes = endKilled(0);
  ASSERT_GT(writes, 0u);
  constexpr uint64_t kPoints = 12;
  for (uint64_t point = 0; point <= kPoints; ++point) {
    const uint64_t nth = 1 + (writes - 1) * point / kPoints;
    SCOPED_TRACE("calls fail from the " + std::to_string(nth) + "th of " + std::to_string(writes));
    endKilled(nth);
    ASSERT_NO_FATAL_FAILURE(RestartOn(killed));
    EXPECT_TRUE(Validates());
    uint32_t missing = 0;
    for (const SVC_GUID& id : atBegin) missing += Exists(id) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "objects of the begin lost";
    uint32_t kept = 0;
    for (const SVC_GUID& id : during) kept += Exists(id) ? 1 : 0;
    EXPECT_TRUE(kept == 0 || kept == during.size()) << kept << " of the mode's objects kept";
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CatalogModeEndTest,
    ::testing::Values(ModeEndCase{"Writes", syscall_faults::Call::kWrite, false},
                      ModeEndCase{"Syncs", syscall_faults::Call::kSync, false},
                      ModeEndCase{"BatchWrites", syscall_faults::Call::kWrite, true},
                      ModeEndCase{"BatchSyncs", syscall_faults::Call::kSync, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The call waits while an engine change holds the database lock, and runs once it is given up.
void ExpectWaitsForTheEngine(uint32_t (*call)(), uint32_t depthBefore, uint32_t depthAfter) {
  std::future<uint32_t> done;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    done = std::async(std::launch::async, call);
    EXPECT_TRUE(node_fixture::Eventually([] { return PrvDatabaseWanted(); }))
        << "the call never asked for the lock";
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(CatalogCopyTest::Depth(DtbGlobals().fileObject), depthBefore);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), SVC_OK);
  EXPECT_EQ(CatalogCopyTest::Depth(DtbGlobals().fileObject), depthAfter);
}

// An engine change in progress (the database lock held) finishes before the files change mode.
TEST_F(CatalogCopyTest, ABackupBeginsAndEndsOnlyBetweenEngineChanges) {
  ExpectWaitsForTheEngine(DtbClsBeginBackup, 0, 1);
  ExpectWaitsForTheEngine(DtbClsEndBackup, 1, 0);
  // A caller inside an engine change already holds the lock and is not made to wait for it.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsBeginBackup(), SVC_OK);
  EXPECT_EQ(DtbClsEndBackup(), SVC_OK);
}

}  // namespace
