// The shadow-copy manager: its support routines on the stand-in's registry and version, the
// store of client contexts per task and container, the task signals of its container class,
// the 30-second window of its writer refresh on the kernel's test clock, and its shutdown.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kdependency.h"
#include "kzelofsobjimp.h"
#include "sup++/win/kregistry.h"
#include "sup/event.h"
#include "sup/message.h"
#include "thread_int.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

// Registered while statics are initialized, before the tests run. GoogleTest owns and deletes the
// environment, and the variable exists only so that this call is made.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kExclusionsKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
constexpr char kMarkerKey[] =
    "System\\CurrentControlSet\\Control\\BackupRestore\\SystemStateRestore";

// The text of a world's version section. Build and platform are fixed, so two worlds made here
// differ in the four arguments alone: VersionOf(6, 0, 1, 0) gives major=6, minor=0, product=1 and
// servicePackMajor=0.
std::string VersionOf(int major, int minor, int product, int servicePack) {
  return "[version]\nmajor=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
         "\nbuild=6001\nplatform=2\nproduct=" + std::to_string(product) +
         "\nservicePackMajor=" + std::to_string(servicePack) + "\n";
}

// Expand replaces the placeholder in place with the product's name, which is also the name of the
// registry value that holds its exclusions.
std::string ProductName() {
  KB::KString name("$product$");
  name.Expand();
  return std::string(static_cast<char const*>(name));
}

// The entries of a multi-string value of the exclusions key; empty when it is missing.
std::vector<std::u16string> Entries(KB::KRegistry& key, std::string const& name) {
  KB::KRegistryMultiString list;
  try {
    // A missing value is reported by a KError. The caller gets an empty list for it and cannot
    // tell it from a value without entries.
    key.GetValueMultiString(KB::KString(name.c_str()), list);
  } catch (KB::KError const&) {
    return {};
  }
  std::vector<std::u16string> entries;
  // GetNextEntry(nullptr) gives the first entry, and passing an entry gives the one after it. The
  // list is over at a null pointer or at an empty string, so both are tested.
  for (WCHAR const* entry = list.GetNextEntry(nullptr); entry != nullptr && *entry != 0;
       entry = list.GetNextEntry(entry)) {
    // The entry is copied up to its terminating zero, so the result does not depend on list once
    // the function returns.
    entries.emplace_back(reinterpret_cast<char16_t const*>(entry));
  }
  return entries;
}

bool HasValue(KB::KRegistry& key, std::string const& name) {
  try {
    // Loading the data throws for a missing value. Any KError counts as missing here, whatever its
    // status.
    key.LoadKeyData(KB::KString(name.c_str()));
    return true;
  } catch (KB::KError const&) {
    return false;
  }
}

// A context that tells the test whether it was cancelled before it went.
struct WatchedContext : vam::KClientCtx {
  // The counter belongs to the test and must outlive the context, because the destructor writes to
  // it.
  WatchedContext(vam::KManager* manager, uint64_t task, std::atomic<int>* cancelledAtEnd)
      : KClientCtx(manager, task), cancelledAtEnd(cancelledAtEnd) {}
  ~WatchedContext() override {
    // Asked in the derived destructor, while the base part and its cancelled state still exist. A
    // context destroyed without being cancelled leaves the counter alone.
    if (IsCancelled()) cancelledAtEnd->fetch_add(1);
  }
  std::atomic<int>* cancelledAtEnd;
};

using vam_test::StatusOf;

class ManagerTest : public VamTest {
 protected:
  // The event logs are left out before the manager starts, so they are not part of its tree.
  vam::KManager& Started() {
    // ASSERT cannot be used in a function that returns a value. This form reports a fatal failure
    // of the helper and still lets the function return.
    EXPECT_NO_FATAL_FAILURE(LeaveOutEventLogs());
    EXPECT_NO_FATAL_FAILURE(StartManager());
    return *Manager();
  }
};

// ---- Support routines ----

struct UsableRow {
  int major;
  int minor;
  int product;
  int servicePack;
  // The expected answer for the system that the four fields above describe.
  bool usable;
};

class ManagerUsableTest : public ManagerTest, public ::testing::WithParamInterface<UsableRow> {
 protected:
  // Builds the world from the row under test, so the answer computed from arguments and the one
  // computed from the running system can be compared for the same version.
  std::string WorldVersion() const override {
    return VersionOf(GetParam().major, GetParam().minor, GetParam().product,
                     GetParam().servicePack);
  }
};

TEST_P(ManagerUsableTest, OnlyASixZeroWorkstationWithoutServicePackCannotUseShadowCopies) {
  const UsableRow& row = GetParam();
  // The pure rule takes the version as arguments and has the same result in both builds.
  // IsVssUsable below reads the world's version instead.
  EXPECT_EQ(vam::IsVssUsableOn(row.product, row.major, row.minor, row.servicePack), row.usable);
  // The older build's gate never closes.
  EXPECT_EQ(vam::KManager::IsVssUsable(), row.usable || KR_VAM_VSS == 51);
}

// The first row is the closed case. Each of the others leaves it by the service pack, the product
// or the version: product 1 on 6.0 without a service pack is unusable, and the same with service
// pack 1 is usable.
INSTANTIATE_TEST_SUITE_P(Systems, ManagerUsableTest,
                         ::testing::Values(UsableRow{6, 0, 1, 0, false},
                                           UsableRow{6, 0, 1, 1, true}, UsableRow{6, 0, 3, 0, true},
                                           UsableRow{6, 0, 2, 0, true}, UsableRow{6, 1, 1, 0, true},
                                           UsableRow{5, 2, 1, 0, true}));

TEST_F(ManagerTest, SnapshotExclusionsAreAddedToTheProductsValueAndRemovedWithIt) {
  // Adding creates the key when it is missing, so the test opens it afterwards. The same path is
  // added twice on purpose.
  vam::KManager::AddFixedSnapshotFilter(KB::KString("C:\\Temp\\*.tmp"));
  vam::KManager::AddFixedSnapshotFilter(KB::KString("C:\\Temp\\*.tmp"));
  vam::KManager::AddFixedSnapshotFilter(KB::KString("D:\\Scratch\\*"));
  KB::KRegistry key;
  // Opened with full access because the test writes values of its own beside the product's.
  key.Open(HKEY_LOCAL_MACHINE, KB::KString(kExclusionsKey), 0, KEY_ALL_ACCESS);
  const std::string product = ProductName();
  // The same path added twice is stored twice, in the order added.
  EXPECT_EQ(Entries(key, product), (std::vector<std::u16string>{
                                       u"C:\\Temp\\*.tmp", u"C:\\Temp\\*.tmp", u"D:\\Scratch\\*"}));

  // Values the removal must leave: another product's list, and a text naming this product.
  KB::KRegistryMultiString other;
  // This value is a list like the product's, but its name does not contain the product. Removal
  // goes by the name, so it must survive.
  other += KB::KString("E:\\Other\\*");
  key.SetValueMultiString(KB::KString("OtherVendor"), other);
  // The name contains the product, but the value is a plain string. Removal takes multi-string
  // values alone, so this one stays.
  const std::string textName = product + " notes";
  key.SetValueString(KB::KString(textName.c_str()), KB::KString("kept"));
  KB::KRegistryMultiString second;
  second += KB::KString("F:\\*");
  // The product's name stands in the middle here, which shows that containing it is enough for a
  // list to be removed.
  const std::string secondName = "Old " + product + " list";
  key.SetValueMultiString(KB::KString(secondName.c_str()), second);

  // Of the four values now in the key, the two lists whose names contain the product go. The
  // foreign list and the plain string stay.
  vam::KManager::RemoveFixedSnapshotFilters();
  EXPECT_FALSE(HasValue(key, product));
  EXPECT_FALSE(HasValue(key, secondName));
  EXPECT_EQ(Entries(key, "OtherVendor"), (std::vector<std::u16string>{u"E:\\Other\\*"}));
  EXPECT_EQ(std::string(key.GetValueString(KB::KString(textName.c_str()))), "kept");
}

TEST_F(ManagerTest, RemovingExclusionsWithoutTheKeyChangesNothingAndDoesNotThrow) {
  KB::KRegistry probe;
  // Makes sure that the world starts without the key, as the test would prove nothing otherwise.
  ASSERT_FALSE(probe.DoesKeyExist(HKEY_LOCAL_MACHINE, KB::KString(kExclusionsKey)));
  EXPECT_NO_THROW(vam::KManager::RemoveFixedSnapshotFilters());
  // Removal must not create the key just to look into it.
  EXPECT_FALSE(probe.DoesKeyExist(HKEY_LOCAL_MACHINE, KB::KString(kExclusionsKey)));
}

TEST_F(ManagerTest, EveryRestoreWritesANewMarker) {
  KB::KRegistry key;
  key.Create(HKEY_LOCAL_MACHINE, KB::KString(kMarkerKey), 0, KEY_ALL_ACCESS);
  key.SetValueString(KB::KString("LastRestoreId"), KB::KString("before"));
  // Seeded with the value already in the registry, so the first restore has to change the marker
  // too.
  std::set<std::string> seen{"before"};
  for (int restore = 0; restore < 3; ++restore) {
    vam::KManager::SetLastRestoreId();
    const KB::KString marker = key.GetValueString(KB::KString("LastRestoreId"));
    // GuidFromString throws for a text that is not a GUID, which makes this a check of the
    // marker's form.
    EXPECT_NO_THROW(KB::KWinUtil::GuidFromString(marker)) << static_cast<char const*>(marker);
    // insert reports false for a marker seen before. With "before" in the set, three restores must
    // add three new values.
    EXPECT_TRUE(seen.insert(std::string(static_cast<char const*>(marker))).second)
        << "restore " << restore << " kept the marker " << static_cast<char const*>(marker);
  }
}

// ---- A writer component's dependency ----

// The older interface declares none: its build has no dependency class.
#if KR_VAM_VSS != 51
// A dependency object whose request number `failAt` (1 writer, 2 path, 3 name) fails; it
// counts the texts it hands out, which the reader must free.
struct FakeDependency : IVssWMDependency {
  HRESULT QueryInterface(const GUID&, void**) override { return E_FAIL; }
  // The counts are constant because the fake lives on the test's stack and must not be destroyed
  // by a Release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetWriterId(VSS_ID* writer) override {
    // Noted before the failure is decided, so a request that fails still shows up in calls.
    calls.push_back(1);
    if (failAt == 1) return E_FAIL;
    *writer = kWriter;
    return S_OK;
  }
  HRESULT GetLogicalPath(BSTR* path) override {
    calls.push_back(2);
    if (failAt == 2) return static_cast<HRESULT>(0x80042302);
    *path = SysAllocString(reinterpret_cast<LPCWSTR>(u"Databases\\Main"));
    return S_OK;
  }
  HRESULT GetComponentName(BSTR* name) override {
    calls.push_back(3);
    if (failAt == 3) return static_cast<HRESULT>(0x8000FFFF);
    *name = SysAllocString(reinterpret_cast<LPCWSTR>(u"Kat\u00e4log"));
    return S_OK;
  }
  // Compared byte for byte with what the reader stored, so each part of the GUID has a
  // recognizable value.
  static constexpr GUID kWriter{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Zero lets all three requests succeed.
  int failAt = 0;
  std::vector<int> calls;
};

TEST_F(ManagerTest, ADependencyIsReadInOrderAndAFailingRequestEndsIt) {
  struct Row {
    int failAt;
    uint32_t status;
    std::vector<int> calls;
  };
  // The reader asks for writer, path and name in this order and stops at the first failure.
  // Failing at 2 leaves the calls 1 and 2, and the name is not asked for.
  const Row rows[] = {{0, SVC_OK, {1, 2, 3}},
                      {1, 0x80004005, {1}},
                      {2, 0x80042302, {1, 2}},
                      {3, 0x8000FFFF, {1, 2, 3}}};
  for (const Row& row : rows) {
    FakeDependency fake;
    fake.failAt = row.failAt;
    vam::KDependency dependency;
    uint32_t status = SVC_OK;
    try {
      dependency.Initialize(&fake);
    } catch (KB::KError const& error) {
      // The HRESULT must come through unchanged as the original code of an error marked as COM.
      // E_FAIL appears as 0x80004005.
      status = error.GetOriginalCcode();
      EXPECT_EQ(error.GetType(), KB::KErrorBase::COM_ERROR);
    }
    EXPECT_EQ(status, row.status) << "failing at " << row.failAt;
    EXPECT_EQ(fake.calls, row.calls) << "failing at " << row.failAt;
    if (row.failAt != 0) {
      // This also covers a failure at 3: the path had been delivered by then, yet the object keeps
      // none of it.
      EXPECT_TRUE(dependency.LogicalPath().IsEmpty());
      continue;
    }
    EXPECT_EQ(std::memcmp(&dependency.WriterId(), &FakeDependency::kWriter, sizeof(GUID)), 0);
    EXPECT_EQ(std::string(static_cast<char const*>(dependency.LogicalPath())), "Databases\\Main");
    // The one letter U+00E4 becomes the two bytes C3 A4, so the texts are held in UTF-8.
    EXPECT_EQ(std::string(static_cast<char const*>(dependency.ComponentName())), "Kat\xC3\xA4log");
  }
}
#endif

// The newer builds' one closed gate, a 6.0 workstation without a service pack; the older build's
// never closes (its build test).
#if KR_VAM_VSS != 51
class ManagerUnusableTest : public ManagerTest {
 protected:
  // The one combination that the usability rule refuses: 6.0, product 1, no service pack.
  std::string WorldVersion() const override { return VersionOf(6, 0, 1, 0); }
};

TEST_F(ManagerUnusableTest, TheTreeStaysEmptyAndAnAlertThatCannotBeRaisedIsNotHeld) {
  vam::KManager& manager = Started();
  // The manager itself starts on such a system. Asking for its tree is what fails.
  EXPECT_EQ(StatusOf([&] { manager.GetRootContainer(); }), SVC_BAD_ARGUMENT);
  // No catalog serves this connection: the failure is the caller's, and nothing is held, so
  // the next registration tries again.
  const SVC_HANDLE connection = Local();
  // The second round would behave differently if the first had left an alert behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_NE(StatusOf([&] { manager.PostRegister(connection); }), SVC_OK) << attempt;
    EXPECT_EQ(manager.PlatformAlert(), 0u) << attempt;
  }
}
#endif

TEST_F(ManagerTest, ASupportedPlatformRaisesNoAlert) {
  vam::KManager& manager = Started();
  EXPECT_EQ(StatusOf([&] { manager.PostRegister(Local()); }), SVC_OK);
  EXPECT_EQ(manager.PlatformAlert(), 0u);
}

// ---- Client contexts ----

TEST_F(ManagerTest, ContextsAreStoredPerTaskAndContainerAndGoneAfterDeletion) {
  // The test builds three contexts for two tasks: one for the whole of a, one for a with a
  // container, and one for the whole of b.
  const uint64_t a = NewTask()->handle;
  const uint64_t b = NewTask()->handle;
  vam::KManager& manager = Started();
  // This serves as a second key beside the task handle. The test needs a distinct address that is
  // not null, not a working container.
  auto* const container = reinterpret_cast<vam::KSysCntImp const*>(&manager);
  auto whole = std::make_unique<vam::KClientCtx>(&manager, a);
  auto part = std::make_unique<vam::KClientCtx>(&manager, a);
  // Taken before the pointers are moved into the manager, to check later that the same objects are
  // handed back.
  vam::KClientCtx* const wholeSeen = whole.get();
  vam::KClientCtx* const partSeen = part.get();
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSnap));
  // The capture starts once both classes are on, so the lines of the store and delete calls below
  // are caught.
  osux_fixture::TraceCapture trace;
  manager.StoreClientCtx(a, std::move(whole), nullptr);
  manager.StoreClientCtx(a, std::move(part), container);
  manager.StoreClientCtx(b, std::make_unique<vam::KClientCtx>(&manager, b), nullptr);
  EXPECT_EQ(manager.GetClientCtxNoCheckout(a, nullptr), wholeSeen);
  EXPECT_EQ(manager.GetClientCtxNoCheckout(a, container), partSeen);
  // The count is of tasks and not of contexts: three are stored, and two of them share one entry.
  EXPECT_EQ(manager.GetTaskCount(), 2u);

  struct Row {
    uint64_t task;
    vam::KSysCntImp const* container;
    uint32_t status;
  };
  // Takes away the one context of this container. The task's whole context has to stay, as the
  // first row below checks.
  manager.DeleteClientCtx(a, container);
  // The last row asks for a task the manager was not told of. It gets the same status as a known
  // task without that container.
  const Row afterContainer[] = {{a, nullptr, SVC_OK},
                                {a, container, SVC_NOT_FOUND},
                                {b, nullptr, SVC_OK},
                                {0x400030, nullptr, SVC_NOT_FOUND}};
  for (const Row& row : afterContainer) {
    EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(row.task, row.container); }),
              row.status)
        << std::hex << row.task;
  }
  // Deleting a whole task empties its entry but keeps it until shutdown.
  manager.DeleteClientCtx(a, nullptr);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(a, nullptr); }), SVC_NOT_FOUND);
  EXPECT_EQ(manager.GetTaskCount(), 2u);
  // Unknown tasks and containers delete nothing.
  EXPECT_NO_THROW(manager.DeleteClientCtx(0x400030, nullptr));
  EXPECT_NO_THROW(manager.DeleteClientCtx(b, container));
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(b, nullptr); }), SVC_OK);
  // The traces name each task by its handle, in sixteen hexadecimal digits.
  char handle[32];
  // The digits are padded to sixteen, so the text takes 18 characters and its end, which fits the
  // 32 bytes.
  std::snprintf(handle, sizeof handle, "0x%016llx", static_cast<unsigned long long>(a));
  const std::vector<std::string> snap = trace.Texts(vam::kTraceVamSnap);
  // One line comes from storing and one from deleting. Both must carry the handle in the form
  // composed above.
  for (std::string const& line : {std::string("KManager Storing task based context ") + handle,
                                  std::string("KManager Deleting task based context ") + handle}) {
    EXPECT_NE(std::find(snap.begin(), snap.end(), line), snap.end()) << line;
  }
  const std::vector<std::string> seen = trace.Texts(vam::kTraceVam);
  // Written when the unknown task was looked up or deleted above. The handle is padded here as
  // well.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "KManager No client context could be found for task 0x0000000000400030"),
            seen.end());
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSnap)));
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
}

TEST_F(ManagerTest, StoringAgainReplacesTheContextAndDestroysTheFormerOne) {
  const uint64_t a = NewTask()->handle;
  vam::KManager& manager = Started();
  std::atomic<int> cancelled{0};
  // The former context is a watched one, so its end would be counted if it had been cancelled.
  manager.StoreClientCtx(a, std::make_unique<WatchedContext>(&manager, a, &cancelled), nullptr);
  auto next = std::make_unique<vam::KClientCtx>(&manager, a);
  vam::KClientCtx* const seen = next.get();
  manager.StoreClientCtx(a, std::move(next), nullptr);
  EXPECT_EQ(manager.GetClientCtxNoCheckout(a, nullptr), seen);
  // Replacing a context does not cancel it. Shutdown does, as the next test shows with the same
  // counter.
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(ManagerTest, ShutdownCancelsAndDestroysEveryContext) {
  const uint64_t a = NewTask()->handle;
  const uint64_t b = NewTask()->handle;
  vam::KManager& manager = Started();
  // Declared in the test and therefore gone before the fixture's manager. That is fine because
  // Shutdown destroys the watched contexts while the test still runs.
  std::atomic<int> cancelled{0};
  auto* const container = reinterpret_cast<vam::KSysCntImp const*>(&manager);
  // Two contexts of one task and one of another, so the shutdown has to go through both levels of
  // the store.
  manager.StoreClientCtx(a, std::make_unique<WatchedContext>(&manager, a, &cancelled), nullptr);
  manager.StoreClientCtx(a, std::make_unique<WatchedContext>(&manager, a, &cancelled), container);
  manager.StoreClientCtx(b, std::make_unique<WatchedContext>(&manager, b, &cancelled), nullptr);
  manager.Shutdown();
  // Each context was cancelled before it was destroyed, since the watched destructor counts
  // nothing else.
  EXPECT_EQ(cancelled.load(), 3);
  // Shutdown removes the task entries as well, which deleting a task's contexts does not do.
  EXPECT_EQ(manager.GetTaskCount(), 0u);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(a, nullptr); }), SVC_NOT_FOUND);
}

TEST_F(ManagerTest, ATaskReleasedByTheDataStreamLosesItsContexts) {
  const uint64_t a = NewTask()->handle;
  const uint64_t b = NewTask()->handle;
  vam::KManager& manager = Started();
  auto* const container = reinterpret_cast<vam::KSysCntImp const*>(&manager);
  manager.StoreClientCtx(a, std::make_unique<vam::KClientCtx>(&manager, a), nullptr);
  manager.StoreClientCtx(a, std::make_unique<vam::KClientCtx>(&manager, a), container);
  manager.StoreClientCtx(b, std::make_unique<vam::KClientCtx>(&manager, b), nullptr);
  // The event carries the task's handle in its first argument. The second stays zeroed.
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = a;
  // Every handler is offered the event: the manager claims none.
  EXPECT_EQ(SvcRaiseEvent(vam::kEventTaskReleased, arguments), SVC_NOT_HANDLED);
  // The whole context and the container's context go together, while task b keeps its own.
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(a, nullptr); }), SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(a, container); }), SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(b, nullptr); }), SVC_OK);
  // Another event of the group deletes nothing.
  arguments[0].value.handle = b;
  EXPECT_EQ(SvcRaiseEvent(0x70001, arguments), SVC_NOT_HANDLED);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(b, nullptr); }), SVC_OK);
}

// ---- Task signals ----

uint32_t Signal(vam::KManager& manager, _tagODSTSK* task, uint32_t command, uint32_t classId) {
  // Turns the error a signal raises into a status that the tests can compare. A signal that
  // returns normally gives SVC_OK.
  return StatusOf([&] { manager.TaskSignal(task, command, classId); });
}

TEST_F(ManagerTest, OnlyTheContainerClasssBeginBackupMakesAContext) {
  vam::KManager& manager = Started();
  struct Row {
    uint32_t classId;
    bool context;
  };
  const Row rows[] = {
      {vam::kClassObject, false}, {vam::kClassPathMapper, false}, {vam::kClassContainer, true}};
  for (const Row& row : rows) {
    // A new task for each row, so a context left by one row cannot answer for the next.
    _tagODSTSK* const task = NewTask();
    const uint64_t handle = task->handle;
    // The signal succeeds for the other classes too. They are ignored and not refused, and the
    // lookup below tells the two apart.
    EXPECT_EQ(Signal(manager, task, IOCMD_ODS_BEGIN_BACKUP, row.classId), SVC_OK);
    EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(handle, nullptr); }),
              row.context ? SVC_OK : SVC_NOT_FOUND)
        << row.classId;
    // The end of another class leaves the context.
    EXPECT_EQ(Signal(manager, task, IOCMD_ODS_END_BACKUP, vam::kClassObject), SVC_OK);
    if (!row.context) continue;
    EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(handle, nullptr); }), SVC_OK);
    EXPECT_EQ(Signal(manager, task, IOCMD_ODS_END_BACKUP, vam::kClassContainer), SVC_OK);
    EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(handle, nullptr); }), SVC_NOT_FOUND);
    // A second end finds no context.
    EXPECT_EQ(Signal(manager, task, IOCMD_ODS_END_BACKUP, vam::kClassContainer), SVC_NOT_FOUND);
  }
  // Three tasks were signalled, but an entry exists only for the one that got a context. It stays
  // after the context was deleted.
  EXPECT_EQ(manager.GetTaskCount(), 1u);
}

TEST_F(ManagerTest, AVerifyOfABackupJobUsesTheBackupsContextAndAVerifyJobMakesItsOwn) {
  vam::KManager& manager = Started();
  _tagODSTSK* const backup = NewTask(vam::kJobClassBackup);
  ASSERT_EQ(Signal(manager, backup, IOCMD_ODS_BEGIN_BACKUP, vam::kClassContainer), SVC_OK);
  // Remembered so that the verify can be shown to use the same object and not an equal one.
  vam::KClientCtx* const made = manager.GetClientCtxNoCheckout(backup->handle, nullptr);
  EXPECT_EQ(Signal(manager, backup, IOCMD_ODS_BEGIN_VERIFY, vam::kClassContainer), SVC_OK);
  EXPECT_EQ(manager.GetClientCtxNoCheckout(backup->handle, nullptr), made);
  // The end of the verify deletes the backup's context. No separate end of the backup is needed
  // for that.
  EXPECT_EQ(Signal(manager, backup, IOCMD_ODS_END_VERIFY, vam::kClassContainer), SVC_OK);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(backup->handle, nullptr); }),
            SVC_NOT_FOUND);

  // A verify of a backup job whose context is gone fails; a verify job builds one.
  EXPECT_EQ(Signal(manager, backup, IOCMD_ODS_BEGIN_VERIFY, vam::kClassContainer), SVC_NOT_FOUND);
  // A task of another job class than the backup above. For it the begin of the verify makes a
  // context where the backup's task was refused.
  _tagODSTSK* const verify = NewTask(834);
  EXPECT_EQ(Signal(manager, verify, IOCMD_ODS_BEGIN_VERIFY, vam::kClassContainer), SVC_OK);
  EXPECT_EQ(manager.GetClientCtxNoCheckout(verify->handle, nullptr)->TaskHandle(), verify->handle);
}

TEST_F(ManagerTest, UnknownBeginCommandsAreRefused) {
  vam::KManager& manager = Started();
  _tagODSTSK* const task = NewTask();
  // Called directly with an end command, since the method makes contexts for begin commands. It
  // refuses before it enters the task, so the count stays 0.
  EXPECT_EQ(StatusOf([&] { manager.CreateClientCtx(task, IOCMD_ODS_END_BACKUP); }),
            SVC_NOT_HANDLED);
  EXPECT_EQ(manager.GetTaskCount(), 0u);
}

TEST_F(ManagerTest, TheEndOfARestoreWritesANewMarker) {
  vam::KManager& manager = Started();
  _tagODSTSK* const task = NewTask(833);
  std::set<std::string> seen;
  KB::KRegistry key;
  for (int restore = 0; restore < 2; ++restore) {
    ASSERT_EQ(Signal(manager, task, IOCMD_ODS_BEGIN_RESTORE, vam::kClassContainer), SVC_OK);
    ASSERT_EQ(Signal(manager, task, IOCMD_ODS_END_RESTORE, vam::kClassContainer), SVC_OK);
    // Opened after the end of the restore, because that is what creates the key in a new world.
    key.Open(HKEY_LOCAL_MACHINE, KB::KString(kMarkerKey), 0, KEY_ALL_ACCESS);
    seen.insert(
        std::string(static_cast<char const*>(key.GetValueString(KB::KString("LastRestoreId")))));
  }
  // Two restores with the same marker would leave a single element in the set.
  EXPECT_EQ(seen.size(), 2u);
  // Another class's end of restore writes nothing.
  key.DeleteValue(KB::KString("LastRestoreId"));
  // The value was deleted just before, so one found afterwards could come only from this signal.
  // The signal itself still succeeds.
  ASSERT_EQ(Signal(manager, task, IOCMD_ODS_END_RESTORE, vam::kClassObject), SVC_OK);
  EXPECT_FALSE(HasValue(key, "LastRestoreId"));
}

// The world in the directory-services repair mode.
class ManagerRepairModeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here.
    if (HasFatalFailure()) return;
    KB::KRegistry key;
    // Written before the manager is started, so the machine is in this mode from the manager's
    // first look at it.
    key.Create(HKEY_LOCAL_MACHINE,
               KB::KString("SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option"), 0,
               KEY_ALL_ACCESS);
    key.SetValueDWORD(KB::KString("OptionValue"), 3);
  }
};

TEST_F(ManagerRepairModeTest, ABackupIsRefusedAndNoContextKept) {
  vam::KManager& manager = Started();
  ASSERT_TRUE(KB::KWinUtil::IsActiveDirectoryRestoreMode());
  _tagODSTSK* const task = NewTask();
  EXPECT_EQ(Signal(manager, task, IOCMD_ODS_BEGIN_BACKUP, vam::kClassContainer), SVC_NOT_SUPPORTED);
  EXPECT_EQ(StatusOf([&] { manager.GetClientCtxNoCheckout(task->handle, nullptr); }),
            SVC_NOT_FOUND);
  // The refusal comes without an entry for the task. A context deleted later would have left the
  // count at 1.
  EXPECT_EQ(manager.GetTaskCount(), 0u);
}

// ---- The writer refresh on the kernel's test clock ----

uint64_t g_nowMs = 0;
// The manager sees time pass only when a test changes g_nowMs, so the steps over the window need
// no waiting.
uint64_t TestNow(void*) {
  return g_nowMs;
}

// A root container that records what the manager asks of the tree, counts the refreshes of its
// writer bindings and fails them while told.
struct TestRoot : vam::KRootCntImp {
  TestRoot() : KRootCntImp(nullptr, nullptr, vam::ContainerEntry{}, "TestRoot") {}
  void RefreshWriterBindings() override {
    calls.emplace_back("refresh");
    // Counted before the failure is raised, so refreshes tells how often the tree was asked and
    // not how often it succeeded.
    ++refreshes;
    if (fail) {
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 5080,
                       KB::KErrorBase::KB_ERROR, __LINE__, __FILE__,
                       "TestRoot::RefreshWriterBindings", nullptr);
    }
  }
  void ObjectRestoreBegin(_tagODSTSK* task) override { Record("restore begin", task); }
  void ObjectRestoreEnd(_tagODSTSK* task) override { Record("restore end", task); }
  void RestoreSelection(_tagODSTSK* task) override { Record("restore selection", task); }
  void ObjectConfig(uint32_t, uint32_t, uint32_t, void*, char const*, uint32_t, uint32_t) override {
  }
  void AddRequiredObjects(_tagODSTSK* task, std::vector<vam::KSysObjImp*>* list, uint32_t mode,
                          bool recursive) override {
    // The arguments are folded into the text: a missing list, a flat request or another mode
    // records a different string, and the comparison of the calls fails.
    Record(list != nullptr && recursive && mode == 1 ? "needed" : "needed, no list, flat or mode",
           task);
  }
  void AddSelectedObjects(_tagODSTSK* task, std::vector<vam::KSysObjImp*>* list, uint32_t mode,
                          bool recursive) override {
    Record(list != nullptr && recursive && mode == 1 ? "collect" : "collect, no list, flat or mode",
           task);
  }

  void Record(char const* call, _tagODSTSK* task) {
    calls.push_back(std::string(call) + " " + std::to_string(OdsClsGetTaskHandle(task)));
  }

  std::vector<std::string> calls;
  int refreshes = 0;
  bool fail = false;
};

// Not an owner. It is set when the manager builds its root and is valid as long as that manager
// lives.
TestRoot* g_root = nullptr;

std::unique_ptr<vam::KSysCntImp> MakeTestRoot(vam::KManager*, vam::KSysCntImp* owner,
                                              vam::ContainerEntry const&) {
  // The manager asks the factory for containers below the root too. Returning null for those
  // leaves a tree of the root alone.
  if (owner != nullptr) return nullptr;
  auto root = std::make_unique<TestRoot>();
  // Taken before ownership goes to the caller with the return.
  g_root = root.get();
  return root;
}

class ManagerTreeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    // The clock starts at 1000 seconds and not at zero, and it is installed before the manager is
    // built, so the manager does not see the real time first.
    g_nowMs = 1000 * 1000;
    PrvSetKernelClock(TestNow, nullptr);
    manager_ = std::make_unique<vam::KManager>(nullptr, MakeTestRoot);
    // The manager is marked as running before Initialize builds its tree, which sets g_root
    // through the factory.
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    ASSERT_NE(g_root, nullptr);
  }
  void TearDown() override {
    // The manager goes while the test clock is still in place. g_root would dangle after this, so
    // it is cleared next.
    manager_.reset();
    g_root = nullptr;
    PrvSetKernelClock(nullptr, nullptr);
    ManagerTest::TearDown();
  }
  std::unique_ptr<vam::KManager> manager_;
};

TEST_F(ManagerTreeTest, WritersAreRefreshedAtMostEveryThirtySecondsAlsoAfterAFailure) {
  struct Step {
    uint64_t atSeconds;  // after the start
    bool fail;
    uint32_t status;
    int refreshes;  // in all, after the step
  };
  // At 0 the tree is asked, at 29 it is too early, and at 30 the window is over. That attempt
  // fails but still starts a new window, so 31 and 59 ask nothing and return SVC_OK. The next
  // refreshes come at 60 and 90.
  const Step steps[] = {
      {0, false, SVC_OK, 1},       {29, false, SVC_OK, 1},      {30, true, 5080, 2},
      {31, false, SVC_OK, 2},      {59, false, SVC_OK, 2},      {60, false, SVC_OK, 3},
      {60 + 29, false, SVC_OK, 3}, {60 + 30, false, SVC_OK, 4},
  };
  const uint64_t start = g_nowMs;
  for (const Step& step : steps) {
    g_nowMs = start + step.atSeconds * 1000;
    g_root->fail = step.fail;
    // The status is the tree's own when it was asked. Within the window nothing is asked, so there
    // is nothing to fail.
    EXPECT_EQ(StatusOf([&] { manager_->RefreshUnboundWriters(); }), step.status)
        << "at " << step.atSeconds << " s";
    EXPECT_EQ(g_root->refreshes, step.refreshes) << "at " << step.atSeconds << " s";
  }
}

TEST_F(ManagerTreeTest, TheContainerClasssSignalsReachTheTreeInOrder) {
  _tagODSTSK* const backup = NewTask();
  _tagODSTSK* const restore = NewTask(833);
  struct Step {
    _tagODSTSK* task;
    uint32_t command;
    uint32_t classId;
    std::vector<std::string> calls;
  };
  const std::string b = std::to_string(backup->handle);
  const std::string r = std::to_string(restore->handle);
  // The clock stands still through these steps, yet both the backup and the restore refresh. The
  // signals therefore do not wait for the 30-second window. Selected objects are collected before
  // the needed ones are added.
  const Step steps[] = {
      {backup, IOCMD_ODS_BEGIN_BACKUP, vam::kClassObject, {}},
      {backup,
       IOCMD_ODS_BEGIN_BACKUP,
       vam::kClassContainer,
       {"refresh", "collect " + b, "needed " + b}},
      {backup, IOCMD_ODS_END_BACKUP, vam::kClassContainer, {}},
      {restore, IOCMD_ODS_BEGIN_RESTORE, vam::kClassPathMapper, {}},
      {restore, IOCMD_ODS_BEGIN_RESTORE, vam::kClassContainer, {"refresh", "restore begin " + r}},
      {restore, IOCMD_ODS_RESTORE_SELECTION, vam::kClassObject, {}},
      {restore, IOCMD_ODS_RESTORE_SELECTION, vam::kClassContainer, {"restore selection " + r}},
      {restore, IOCMD_ODS_END_RESTORE, vam::kClassContainer, {"restore end " + r}},
  };
  for (const Step& step : steps) {
    // Cleared for each step, so an empty list in a row means that this signal did not reach the
    // tree.
    g_root->calls.clear();
    const uint32_t status = StatusOf([&] {
      // The selection has an entry point of its own in the manager. The other commands go through
      // TaskSignal.
      if (step.command == IOCMD_ODS_RESTORE_SELECTION) {
        manager_->RestoreSelection(step.task, step.classId);
      } else {
        manager_->TaskSignal(step.task, step.command, step.classId);
      }
    });
    EXPECT_EQ(status, SVC_OK) << std::hex << step.command << " " << std::dec << step.classId;
    EXPECT_EQ(g_root->calls, step.calls)
        << std::hex << step.command << " " << std::dec << step.classId;
  }
}

TEST_F(ManagerTreeTest, ABackupWhoseTreeFailsKeepsNoContext) {
  _tagODSTSK* const backup = NewTask();
  // The refresh is the first thing a backup asks of the tree, so the failure comes before any
  // object is collected.
  g_root->fail = true;
  EXPECT_EQ(
      StatusOf([&] { manager_->TaskSignal(backup, IOCMD_ODS_BEGIN_BACKUP, vam::kClassContainer); }),
      5080u);
  EXPECT_EQ(StatusOf([&] { manager_->GetClientCtxNoCheckout(backup->handle, nullptr); }),
            SVC_NOT_FOUND);
  // The task's entry is gone too, as if the backup had not begun. The status of the tree still
  // reaches the caller.
  EXPECT_EQ(manager_->GetTaskCount(), 0u);
}

// The driver's tree on a world without writers: of the root's containers only the system state
// holds anything (its two replication containers, empty themselves), so a scan of the machine
// lists it alone; a scan without its path or record is refused.
TEST_F(ManagerTest, ScansOfAMachineWithoutWritersListOnlyTheSystemState) {
  vam::KManager& manager = Started();
  EXPECT_EQ(StatusOf([&] { manager.GetRootContainer(); }), SVC_OK);
  _tagDTBPATH path{};
  _tagDTBCOMP host{};
  // The path holds a single component, the machine, so the scan lists what lies directly below it.
  host.classId = 1027;
  std::strcpy(host.name, "win-node");
  ASSERT_EQ(EntAppendPathComponent(&path, &host, sizeof path), SVC_OK);
  struct Step {
    uint32_t command;
    uint32_t status;
    char const* listed;  // null: nothing
  };
  // The begin already delivers the first object. The next call finds no second one and says so by
  // its status, and the end closes the scan.
  const Step steps[] = {
      {IOCMD_ODS_SCAN_BEGIN, SVC_OK, SvcGetMessagePtr(0x39001D)},
      {IOCMD_ODS_SCAN_NEXT, SVC_NO_MORE, nullptr},
      {IOCMD_ODS_SCAN_END, SVC_OK, nullptr},
  };
  // A missing message would be null, which the loop below takes as "nothing listed", and the first
  // step would then check the wrong thing.
  ASSERT_NE(steps[0].listed, nullptr);
  // The enumeration's cursors stay in the scan's record from step to step.
  ODS_SCAN_HEAD scan{};
  for (Step const& step : steps) {
    // Emptied before each step, so an object left over from the step before cannot pass for a new
    // one.
    scan.current = _tagDTBOBJECT{};
    EXPECT_EQ(StatusOf([&] { manager.ScanControl(step.command, &path, &scan); }), step.status)
        << std::hex << step.command;
    if (step.listed == nullptr) {
      EXPECT_EQ(scan.current.classId, 0u) << std::hex << step.command;
      continue;
    }
    EXPECT_EQ(scan.current.classId, vam::kClassContainer);
    EXPECT_STREQ(scan.current.name, step.listed);
  }
  for (uint32_t command : {IOCMD_ODS_SCAN_BEGIN, IOCMD_ODS_SCAN_NEXT}) {
    // Both commands need the path and the record, and they refuse before using either.
    EXPECT_EQ(StatusOf([&] { manager.ScanControl(command, nullptr, nullptr); }), SVC_BAD_ARGUMENT)
        << std::hex << command;
  }
}

// ---- A backup through the manager's signals, over a tree of two objects ----

std::vector<std::string> g_steps;
// The objects whose filters the snapshot phase built, in order.
std::vector<std::string> g_filtered;

// An object of the tree that takes part in every backup, records its steps and fails the one
// it is told to.
struct StepObject : vam_test::NamedObject {
  explicit StepObject(char const* name) : NamedObject(KB::KString(name)), name(name) {}
  void Step(char const* step) {
    // The step is recorded before it may fail, so a failing step still appears in g_steps.
    g_steps.push_back(name + " " + step);
    // An empty fail matches none of the step names, so by default no step fails.
    if (fail == step) {
      // A different code from the root's 5080, so a test can tell an object's failure from a
      // failed refresh.
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 5081,
                       KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "StepObject::Step", nullptr);
    }
  }
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client, _tagODSTSK*) override {
    // Recorded without Step, so binding cannot be made to fail here.
    g_steps.push_back(name + " bind");
    return std::make_unique<vam::KSysObjCtx>(client, this);
  }
  void BackupBegin(vam::KSysObjCtx* context) override {
    Step("prepare");
    // The object names the volume itself, independently of the catalog's selection. The test of
    // the filters relies on this difference.
    if (snapsC) context->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
  }
  void AfterSnapshot(vam::KSysObjCtx*) override { Step("after snapshot"); }
  void BackupEnd(vam::KSysObjCtx*) override { Step("end"); }
  void AutoVerifyBegin(vam::KSysObjCtx*) override { Step("verify begin"); }
  void VerifyEnd(vam::KSysObjCtx*) override { Step("verify end"); }
  // Kept apart from g_steps, so the lists of steps stay the same whether filters are built or not.
  void AddToFilter(vam::KSysObjCtx*) override { g_filtered.push_back(name); }
  std::string name;
  std::string fail;
  // The object's own files lie on C:, whether the catalog selected the volume or not.
  bool snapsC = false;
};

// The edition's file-system object, quiet but for the filter step.
struct EditionObject : vam_test::QuietObject<vam::KZelOfsObjImp> {
  static vam::ObjectEntry Row() {
    vam::ObjectEntry entry;
    entry.className = "KZelOfsObjImp";
    return entry;
  }
  EditionObject() : QuietObject(nullptr, nullptr, Row(), KB::KString("Edition")) {}
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client, _tagODSTSK*) override {
    return std::make_unique<vam::KSysObjCtx>(client, this);
  }
  // Empty, so this object adds no steps and no errors. The filter step is the one thing it
  // records.
  void BackupBegin(vam::KSysObjCtx*) override {}
  void AfterSnapshot(vam::KSysObjCtx*) override {}
  void BackupEnd(vam::KSysObjCtx*) override {}
  void AddToFilter(vam::KSysObjCtx*) override { g_filtered.emplace_back("Edition"); }
};

struct StepRoot : TestRoot {
  void AddSelectedObjects(_tagODSTSK*, std::vector<vam::KSysObjImp*>* list, uint32_t,
                          bool) override {
    // The list gets plain pointers, and the root stays the owner. Objects must therefore not be
    // replaced while a backup uses them.
    for (auto& object : objects) list->push_back(object.get());
    // Added last, which is why "Edition" follows "Second" in the filter lists.
    if (edition != nullptr) list->push_back(edition.get());
  }
  // Adds nothing, so an object comes into the list once, from the selection.
  void AddRequiredObjects(_tagODSTSK*, std::vector<vam::KSysObjImp*>*, uint32_t, bool) override {}
  void ObjectConfig(uint32_t type, uint32_t a, uint32_t, void*, char const* text, uint32_t,
                    uint32_t f) override {
    // Four of the arguments joined by blanks: type 1 with 7, "page" and 9 becomes "1 7 page 9".
    configured.push_back(std::to_string(type) + " " + std::to_string(a) + " " +
                         (text != nullptr ? text : "") + " " + std::to_string(f));
  }
  std::vector<std::unique_ptr<StepObject>> objects;
  std::unique_ptr<EditionObject> edition;
  std::vector<std::string> configured;
};

StepRoot* g_stepRoot = nullptr;
// Read by the factory while the manager builds its tree, so it has to be set before the manager
// exists.
bool g_withObjects = true;

std::unique_ptr<vam::KSysCntImp> MakeStepRoot(vam::KManager*, vam::KSysCntImp* owner,
                                              vam::ContainerEntry const&) {
  if (owner != nullptr) return nullptr;
  auto root = std::make_unique<StepRoot>();
  if (g_withObjects) {
    root->objects.push_back(std::make_unique<StepObject>("First"));
    root->objects.push_back(std::make_unique<StepObject>("Second"));
  }
  g_stepRoot = root.get();
  return root;
}

// C: selected in the catalog where the test says so.
std::atomic<bool> g_selectC{false};
uint32_t SelectC(SVC_HANDLE, KB::KString const& path) {
  // The condition covers both tests: any flags are returned only with g_selectC set and for the
  // root of C: exactly. Every other path counts as not selected.
  return g_selectC.load() && std::string(static_cast<char const*>(path)) == "C:\\" ? 0x4000000 : 0;
}

class ManagerBackupTest : public ManagerTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    // The world has the single volume C:, which is the one a snapshot can take here.
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  // Lets a derived fixture ask for an empty tree. SetUp calls it before the manager is built.
  virtual bool WithObjects() const { return true; }
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    // These lists are global and still hold what the test before left in them.
    g_steps.clear();
    g_filtered.clear();
    g_selectC = false;
    g_withObjects = WithObjects();
    // The hook is in place before the manager and stays until after it, so no question about a
    // selection goes unanswered in between.
    vam::SetFileSelectionHook(SelectC);
    manager_ = std::make_unique<vam::KManager>(nullptr, MakeStepRoot);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    ASSERT_NE(g_stepRoot, nullptr);
  }
  void TearDown() override {
    // The tasks are released while the manager still exists. The hook is taken out only after the
    // manager is gone.
    ReleaseTasks();
    manager_.reset();
    g_stepRoot = nullptr;
    vam::SetFileSelectionHook(nullptr);
    ManagerTest::TearDown();
  }
  uint32_t Send(_tagODSTSK* task, uint32_t command) {
    return StatusOf([&] {
      // The two snapshot commands have their own method in the manager. The tests send all
      // commands through here and need not know which goes where.
      if (command == IOCMD_ODS_BEGIN_SNAPSHOT || command == IOCMD_ODS_END_SNAPSHOT) {
        manager_->SnapshotSignal(task, command, vam::kClassContainer);
      } else {
        manager_->TaskSignal(task, command, vam::kClassContainer);
      }
    });
  }
  static size_t Snapshots() { return WorldSnapshots(); }
  std::unique_ptr<vam::KManager> manager_;
};

TEST_F(ManagerBackupTest, ABackupsSignalsTakeItsObjectsThroughTheirStepsAndOneSnapshot) {
  g_selectC = true;
  // The second object fails its preparation. The signal below must still succeed, as an object's
  // error is kept in its own context.
  g_stepRoot->objects[1]->fail = "prepare";
  _tagODSTSK* const task = NewTask();
  ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_BACKUP), SVC_OK);
  // All objects are bound before the first one is prepared, so a preparation finds the contexts of
  // the others in place.
  EXPECT_EQ(g_steps, (std::vector<std::string>{"First bind", "Second bind", "First prepare",
                                               "Second prepare"}));
  EXPECT_EQ(VamCatalog::Reported(), std::vector<uint32_t>{vam::kHostStateContext});
  // A shared pointer, so the context stays alive here after the end of the backup has taken it out
  // of the manager.
  const std::shared_ptr<vam::KClientCtx> context = manager_->GetClientCtx(task->handle, nullptr);
  EXPECT_EQ(context->GetKind(), vam::kContextBackup);
  // The failed step is kept for the object; the other has none.
  vam::KSysObjCtx* const failed = context->GetSysObjectCtx(g_stepRoot->objects[1].get());
  ASSERT_TRUE(failed->IsErrorSet());
  EXPECT_EQ(failed->GetPendingError().GetOriginalCcode(), 5081u);
  EXPECT_FALSE(context->GetSysObjectCtx(g_stepRoot->objects[0].get())->IsErrorSet());

  g_steps.clear();
  // Now the first object fails as well. The second still gets its step, although its own
  // preparation had failed earlier.
  g_stepRoot->objects[0]->fail = "after snapshot";
  ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_SNAPSHOT), SVC_OK);
  EXPECT_EQ(g_steps, (std::vector<std::string>{"First after snapshot", "Second after snapshot"}));
  // Reported keeps the states of the whole backup in order, so the one from the begin is still at
  // the front.
  EXPECT_EQ(VamCatalog::Reported(),
            (std::vector<uint32_t>{vam::kHostStateContext, vam::kHostStateSnapshot,
                                   vam::kHostStateFiltered}));
  // A tree without available objects has them all cached: its totals are none.
  EXPECT_EQ(VamCatalog::ReportedTotals(), (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(context->GetSnappedVolumeCount(), 1u);
  EXPECT_EQ(Snapshots(), 1u);
  EXPECT_TRUE(context->GetSysObjectCtx(g_stepRoot->objects[0].get())->IsErrorSet());
  // The end of the snapshot phase changes nothing.
  ASSERT_EQ(Send(task, IOCMD_ODS_END_SNAPSHOT), SVC_OK);
  EXPECT_EQ(VamCatalog::Reported().size(), 3u);

  g_steps.clear();
  // The simulation's counter may hold calls from before, so the test compares with the value taken
  // here.
  const uint64_t completes = W32SimCallCount("IVssBackupComponents::BackupComplete");
  ASSERT_EQ(Send(task, IOCMD_ODS_END_BACKUP), SVC_OK);
  // Both objects get their end, although each has an error kept by now.
  EXPECT_EQ(g_steps, (std::vector<std::string>{"First end", "Second end"}));
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::BackupComplete"), completes + 1);
  EXPECT_EQ(StatusOf([&] { manager_->GetClientCtx(task->handle, nullptr); }), SVC_NOT_FOUND);
  // The context this test still holds keeps the set until it lets go.
  EXPECT_EQ(Snapshots(), 1u);
}

TEST_F(ManagerBackupTest, AVerifyOfTheBackupReusesItsContextAndItsObjects) {
  _tagODSTSK* const task = NewTask();
  ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_BACKUP), SVC_OK);
  // Drops the steps of the begin, so the check below sees what the verify added.
  g_steps.clear();
  ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_VERIFY), SVC_OK);
  // The context is marked as verifying but stays a backup context. No second one is made.
  EXPECT_TRUE(manager_->GetClientCtx(task->handle, nullptr)->IsAutoVerify());
  EXPECT_EQ(manager_->GetClientCtx(task->handle, nullptr)->GetKind(), vam::kContextBackup);
  ASSERT_EQ(Send(task, IOCMD_ODS_END_VERIFY), SVC_OK);
  // No "bind" and no "end" appear: the objects keep the contexts from the backup, and the end of
  // the verify closes them in place of the end of the backup.
  EXPECT_EQ(g_steps, (std::vector<std::string>{"First verify begin", "Second verify begin",
                                               "First verify end", "Second verify end"}));
  EXPECT_EQ(StatusOf([&] { manager_->GetClientCtx(task->handle, nullptr); }), SVC_NOT_FOUND);
}

TEST_F(ManagerBackupTest, TheConfigurationOfTypesOneAndTwoGoesToTheTree) {
  for (uint32_t type : {1u, 2u, 3u, 0u}) {
    // Types 3 and 0 get the status for an event not handled, and the tree does not hear of them.
    EXPECT_EQ(StatusOf([&] { manager_->ObjectConfig(type, 7, 0, nullptr, "page", 0, 9); }),
              type == 1 || type == 2 ? SVC_OK : SVC_NOT_HANDLED)
        << type;
  }
  EXPECT_EQ(g_stepRoot->configured, (std::vector<std::string>{"1 7 page 9", "2 7 page 9"}));
}

// The task's filters are built after the snapshot when a fixed volume was selected, or when the
// edition's file-system object is among the selected objects, which filters the files it takes
// itself; a backup of neither builds none.
TEST_F(ManagerBackupTest, TheFiltersAreBuiltForASelectedVolumeOrTheEditionsFileSystemObject) {
  const struct {
    const char* what;
    bool volume;
    bool edition;
    std::vector<std::string> filtered;
  } rows[] = {
      {"neither", false, false, {}},
      {"a selected volume", true, false, {"First", "Second"}},
      {"the edition's object", false, true, {"First", "Second", "Edition"}},
      {"both", true, true, {"First", "Second", "Edition"}},
  };
  // Both objects now put C: into the snapshot in each row. The row "neither" shows that a volume
  // named by an object does not count as selected, so no filters are built for it.
  for (auto& object : g_stepRoot->objects) object->snapsC = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_selectC = row.volume;
    // The former row's object is destroyed here. Its backup has ended by then, so no context of
    // that row refers to it any longer.
    g_stepRoot->edition = row.edition ? std::make_unique<EditionObject>() : nullptr;
    g_filtered.clear();
    {
      // The catalog's lists are shared with the code that reports to them, so they are cleared
      // under their lock.
      const std::lock_guard<std::mutex> hold(VamCatalog::Lock());
      VamCatalog::Totals().clear();
    }
    _tagODSTSK* const task = NewTask();
    ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_BACKUP), SVC_OK);
    ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_SNAPSHOT), SVC_OK);
    EXPECT_EQ(g_filtered, row.filtered);
    // The catalog hears the totals only from a build of the filters.
    EXPECT_EQ(VamCatalog::ReportedTotals().size(), row.filtered.empty() ? 0u : 1u);
    // Ended within the row, which frees the task's context before the next row changes the tree.
    ASSERT_EQ(Send(task, IOCMD_ODS_END_BACKUP), SVC_OK);
  }
  g_stepRoot->edition.reset();
}

class ManagerEmptyBackupTest : public ManagerBackupTest {
 protected:
  // The root is built without objects, so what the snapshot phase takes depends on the catalog and
  // the job alone.
  bool WithObjects() const override { return false; }
};

// Without objects a snapshot is taken only of selected fixed volumes, and not at all when the
// job's shadow copies are off.
TEST_F(ManagerEmptyBackupTest, ASnapshotPhaseWithNothingToSnapDoesNothing) {
  // The first two rows lack either a selected volume or the permission to snap it. The last one
  // has both and snaps one volume.
  const struct {
    const char* what;
    bool selected;
    uint32_t options;
    size_t snapped;
  } rows[] = {
      {"nothing selected", false, 0, 0},
      {"shadow copies off", true, vam::kJobOptionSnapshotOff, 0},
      {"C: selected", true, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_selectC = row.selected;
    _tagODSTSK* const task = NewTask(vam::kJobClassBackup, 0, row.options);
    ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_BACKUP), SVC_OK);
    // Removes the state the begin reported. A phase that snaps then adds two, for the snapshot and
    // the filters, and one without work adds none.
    VamCatalog::States().clear();
    ASSERT_EQ(Send(task, IOCMD_ODS_BEGIN_SNAPSHOT), SVC_OK);
    // The context exists in all rows. With nothing to snap the phase still succeeds and just
    // leaves the count at 0.
    EXPECT_EQ(manager_->GetClientCtx(task->handle, nullptr)->GetSnappedVolumeCount(), row.snapped);
    EXPECT_EQ(VamCatalog::Reported().size(), row.snapped == 0 ? 0u : 2u);
    ASSERT_EQ(Send(task, IOCMD_ODS_END_BACKUP), SVC_OK);
    // Unlike the test that holds on to its context, nothing keeps the set here, so the end of the
    // backup removes the snapshot.
    EXPECT_EQ(Snapshots(), 0u);
  }
}

}  // namespace
