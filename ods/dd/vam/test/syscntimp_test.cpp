// The system container over test objects the manager's class factory makes: its content built
// from its table entry, the scan's steps (objects, then child containers, both skipping what
// cannot fill a record), the look-ups, its catalog record and configuration page, the
// selection and required-object passes, and the restore's begin and end over a task.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dtb/records.h"
#include "kglobal.h"
#include "ksyscntimp.h"
#include "ksysobjctx.h"
#include "kvssobjptr.h"
#include "ods/classdrv.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/bytes.h"
#include "vam_fixture.h"
#include "vam_objects.h"

namespace {

using vam_test::StatusOf;

// Entry gives its containers the first name and ObjectRow uses the second by default.
// MakeContainer tests for KRootCntImp and KDfsCntImp alone, so an entry of this class becomes a
// plain KSysCntImp; MakeObject does not look at the class at all.
constexpr char kContainerClass[] = "KVssCntImp";
constexpr char kObjectClass[] = "KEvtLogObjImp";
// The tests plant this code in a restore begin, a restore end or a pending error and expect to
// read the same number back through GetCcode. It must not be zero, because CntObject takes a zero
// failure code as success.
constexpr uint32_t kFailure = 5080;

// What the tree's objects were asked, in order.
std::vector<std::string> g_calls;

// Throws instead of returning, so callers need no return after it.
[[noreturn]] void Fail(uint32_t code, char const* method) {
  // The line and file macros expand here, so they name this helper whoever calls it; the method
  // text is what tells one caller from another.
  throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), code,
                   KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, method, nullptr);
}

// An object whose record fill, selection, required objects and restore end the test sets.
class CntObject : public vam_test::NamedObject {
 public:
  // The name goes to the base class and is also kept as a std::string, so that the overrides can
  // build their log lines by plain concatenation.
  explicit CntObject(KB::KString const& name) : NamedObject(name), name_(name) {}
  // The two failures differ in what they leave behind. kFails throws before the record is touched,
  // while kFailsAfterWriting throws once the base class has filled it, so the caller holds a
  // filled record together with an error.
  void PopulateObject(_tagDTBOBJECT* record) override {
    if (fill_ == Fill::kFails) Fail(SVC_NOT_FOUND, "CntObject::PopulateObject");
    NamedObject::PopulateObject(record);
    if (fill_ == Fill::kFailsAfterWriting) Fail(SVC_NOT_FOUND, "CntObject::PopulateObject");
  }
  // The task is ignored, which is why the selection test can run its passes with a null task.
  bool IsObjectSelected(_tagODSTSK*) override { return selected_; }
  // The call is logged whether or not anything is added. required_ is appended without a look at
  // what the list already holds, so a test that names an object already listed would get it from
  // here twice.
  void AddRequiredObjects(_tagODSTSK*, std::vector<vam::KSysObjImp*>* list,
                          uint32_t mode) override {
    g_calls.push_back("required " + name_ + " " + std::to_string(mode));
    if (required_ != nullptr) list->push_back(required_);
  }
  void RestoreBegin(vam::KSysObjCtx*) override {
    // Logged before the possible throw, so a begin that fails still appears in the log and its
    // place in the order can be checked.
    g_calls.push_back("restore begin " + name_);
    if (restoreBeginFailure_ != 0) Fail(restoreBeginFailure_, "CntObject::RestoreBegin");
  }
  void RestoreEnd(vam::KSysObjCtx* context) override {
    // A missing context changes the logged text. An expected line of plain "restore end B"
    // therefore also proves that B was handed a context.
    g_calls.push_back("restore end " + name_ + (context != nullptr ? "" : " without context"));
    if (restoreEndFailure_ != 0) Fail(restoreEndFailure_, "CntObject::RestoreEnd");
  }

  enum class Fill { kWorks, kFails, kFailsAfterWriting } fill_ = Fill::kWorks;
  bool selected_ = false;
  // Borrowed, not owned: it points to an object that a container of the same tree owns, and null
  // means that nothing is required.
  vam::KSysObjImp* required_ = nullptr;
  // Zero lets the restore step succeed; another value is the code that the step throws.
  uint32_t restoreBeginFailure_ = 0;
  uint32_t restoreEndFailure_ = 0;

 private:
  std::string name_;
};

// The object callback given to each KManager here. Each row becomes a CntObject whatever its
// class, and the fixture's Object relies on this when it casts.
std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager*, vam::KSysCntImp*,
                                            vam::ObjectEntry const&, KB::KString const& name) {
  return std::make_unique<CntObject>(name);
}

// The tree's root: the entry the test gives in place of the manager's table.
vam::ContainerEntry g_rootEntry;

// Takes the entry as a parameter, so MakeContainer can pass g_rootEntry where the manager's own
// entry would go. The root has no owner, hence the null.
class TreeRoot : public vam::KRootCntImp {
 public:
  TreeRoot(vam::KManager* manager, vam::ContainerEntry const& entry)
      : KRootCntImp(manager, nullptr, entry, "KRootCntImp") {}
};

// A container of the class "KDfsCntImp": it records the tree-wide passes that reach it.
class PassContainer : public vam::KSysCntImp {
 public:
  using KSysCntImp::KSysCntImp;
  // Like the two overrides below, it logs first and then lets the base class go on to the
  // children. The log thus names a container before the containers under it.
  void ObjectWalker(ODS_BACKUP_STREAM* walk) override {
    Record("walk");
    KSysCntImp::ObjectWalker(walk);
  }
  void RefreshWriterBindings() override {
    Record("refresh");
    KSysCntImp::RefreshWriterBindings();
  }
  void RestoreSelection(_tagODSTSK* task) override {
    Record("selection");
    KSysCntImp::RestoreSelection(task);
  }

 private:
  void Record(char const* pass) {
    // GetName is read at the time of the pass, giving lines such as "walk X1".
    g_calls.push_back(std::string(pass) + " " + static_cast<char const*>(GetName()));
  }
};

// The container callback given to each KManager here. The entry's class name picks the type, and
// the owner is checked as well for the root.
std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  if (owner == nullptr && entry.className == KB::KString("KRootCntImp")) {
    // The entry passed in is dropped in favour of g_rootEntry, so a test that uses the root must
    // fill g_rootEntry before it creates and initializes its manager.
    return std::make_unique<TreeRoot>(manager, g_rootEntry);
  }
  if (entry.className == KB::KString("KDfsCntImp")) {
    return std::make_unique<PassContainer>(manager, owner, entry, "PassContainer");
  }
  return std::make_unique<vam::KSysCntImp>(manager, owner, entry, "KSysCntImp");
}

// Passing an empty class name gives a row that the build must skip. The other fields keep their
// defaults, and a test that needs a flag sets it on the row afterwards.
vam::ObjectEntry ObjectRow(std::string const& name, char const* className = kObjectClass) {
  vam::ObjectEntry row;
  row.name = name.c_str();
  row.className = className;
  return row;
}

// A container entry of those object names and children.
vam::ContainerEntry Entry(std::string const& name, std::vector<std::string> const& objects,
                          std::vector<vam::ContainerEntry> children = {}) {
  vam::ContainerEntry entry;
  entry.name = name.c_str();
  entry.className = kContainerClass;
  // Rows keep the order of the names, and the tests count on that order in scans, look-ups and
  // passes.
  for (std::string const& object : objects) entry.objects.push_back(ObjectRow(object));
  entry.children = std::move(children);
  return entry;
}

std::vector<std::string> Names(std::vector<vam::KSysObjImp*> const& objects) {
  std::vector<std::string> names;
  for (vam::KSysObjImp* object : objects) {
    names.emplace_back(static_cast<char const*>(object->GetName()));
  }
  return names;
}

// The fixture's manager is made with the two callbacks above but is not initialized, so these
// tests work on single top containers from Build. Tests that need a root make a local manager of
// their own.
class SysCntImpTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // manager would be created over a world that was not set up.
    if (HasFatalFailure()) return;
    // The log is a global and would otherwise carry the calls of the previous test into this one.
    g_calls.clear();
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeContainer);
  }
  void TearDown() override {
    // The containers were created with a pointer to this manager, so they go first, and the
    // manager goes before the fixture's world.
    containers_.clear();
    manager_.reset();
    VamTest::TearDown();
  }

  // A top container of the entry, its content built as the class factory builds it.
  vam::KSysCntImp& Build(vam::ContainerEntry const& entry) {
    // The vector holds owning pointers, so a reference returned earlier stays valid when a later
    // Build makes the vector grow. Containers live until TearDown, even those built inside a loop.
    containers_.push_back(manager_->Factory().InstantiateSysCnt(nullptr, entry));
    return *containers_.back();
  }
  CntObject& Object(vam::KSysCntImp& container, char const* name) {
    // The look-up throws when the name is missing, and the cast throws if the object is not a
    // CntObject. The container keeps ownership; the reference serves to set the object's test
    // switches.
    return dynamic_cast<CntObject&>(*container.FindSysObject(KB::KString(name)));
  }

  std::unique_ptr<vam::KManager> manager_;
  std::vector<std::unique_ptr<vam::KSysCntImp>> containers_;
};

// ---- Building ----

TEST_F(SysCntImpTest, TheContentIsBuiltFromTheEntryObjectsFirstAndRowsWithoutNameOrClassSkipped) {
  vam::ContainerEntry entry = Entry("Top", {"A", "B"}, {Entry("Child", {"C"})});
  // The rows are now A, a nameless one, B and, after the next line, NoClass. Having B behind the
  // nameless row shows that a skipped row does not end the build.
  entry.objects.insert(entry.objects.begin() + 1, ObjectRow("", kObjectClass));
  entry.objects.push_back(ObjectRow("NoClass", ""));
  vam::KSysCntImp& top = Build(entry);
  std::vector<vam::KSysObjImp*> available;
  top.GetAvailableObjects(&available);
  // C belongs to the child: GetAvailableObjects lists the container's own objects first and then
  // goes down.
  EXPECT_EQ(Names(available), (std::vector<std::string>{"A", "B", "C"}));
  vam::KSysCntImp* child = top.FindSysContainer("Child");
  EXPECT_EQ(child->GetParent(), &top);
  EXPECT_EQ(child->GetContainerInfo()->name, KB::KString("Child"));
}

TEST_F(SysCntImpTest, AnObjectThatCannotBeMadeLeavesTheContainerAsFarAsItWasBuilt) {
  // A disabled row fails in the factory: the objects before it stay, the children are built.
  vam::ContainerEntry entry = Entry("Top", {"A", "Disabled", "B"}, {Entry("Child", {"C"})});
  entry.objects[1].flags = vam::kEntryDisabled;
  vam::KSysCntImp& top = Build(entry);
  std::vector<vam::KSysObjImp*> available;
  top.GetAvailableObjects(&available);
  // B is missing although its own row is good, because the failure of the row before it ended the
  // object loop. C is there, so the children are still built. A row without name or class, by
  // contrast, is merely passed over.
  EXPECT_EQ(Names(available), (std::vector<std::string>{"A", "C"}));
}

TEST_F(SysCntImpTest, AnObjectIsOwnedThroughAHandleOfItsKindThatPinsIt) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A"}));
  vam::KSysObjImp* object = top.FindSysObject(KB::KString("A"));
  // A container-like handle over the same object: registered, ready, pinned while held.
  vam::KSysObjHandle handle(std::make_unique<CntObject>("Held"), "KSysObjHandle");
  EXPECT_EQ(handle.GetHandleType(), static_cast<KB::HANDLE_TYPE>(HANDLE_TYPE_K_SYSOBJIMP));
  EXPECT_NE(handle.GetHandleValue(), 0u);
  EXPECT_EQ(handle.GetReferenceCount(), 0u);
  {
    // The pin lasts as long as this pointer, so the count goes from 0 to 1 here and back to 0 at
    // the closing brace.
    vam::KSysObjPtr pinned(handle);
    EXPECT_EQ(pinned->GetName(), KB::KString("Held"));
    EXPECT_EQ(handle.GetReferenceCount(), 1u);
  }
  EXPECT_EQ(handle.GetReferenceCount(), 0u);
  // The identity look-up pins the container's object over its handle.
  vam::KSysObjPtr found = top.FindSysObject(object);
  EXPECT_NE(found.GetHandleValue(), 0u);
  EXPECT_EQ(found.operator->(), object);
}

// ---- The scan ----

struct Step {
  std::string name;  // empty: the step ends the scan with 2
  uint32_t classId;
  // A cursor counts the entries already looked at, including those passed over. If A fails and B
  // is reported, the object cursor is 2 after the first step.
  uint32_t objectCursor;
  uint32_t containerCursor;
};

std::vector<Step> Scan(vam::KSysCntImp& container, size_t steps) {
  // One head serves the whole scan, because the cursors live in its scratch area between the
  // steps.
  ODS_SCAN_HEAD scan{};
  std::vector<Step> seen;
  for (size_t i = 0; i < steps; ++i) {
    // Cleared before each step, so that a name left by the step before cannot pass for a new
    // result.
    scan.current = DTBOBJECT{};
    const uint32_t status = StatusOf([&] {
      if (i == 0) {
        container.GetFirstSysEntry(&scan);
      } else {
        container.GetNextSysEntry(&scan);
      }
    });
    // Read before the status is judged, so the step that ends the scan also records where both
    // cursors stopped.
    const uint32_t objects = bytes::GetU32(scan.scratch + vam::KSysCntImp::kObjectCursorAt);
    const uint32_t children = bytes::GetU32(scan.scratch + vam::KSysCntImp::kContainerCursorAt);
    if (status == SVC_NO_MORE) {
      seen.push_back({"", 0, objects, children});
      break;
    }
    // An unexpected status fails the test but the loop goes on, and the steps argument bounds how
    // long it can run.
    EXPECT_EQ(status, SVC_OK) << i;
    seen.push_back({scan.current.name, scan.current.classId, objects, children});
  }
  return seen;
}

TEST_F(SysCntImpTest, AScanReportsTheObjectsThatFillARecordThenTheNonEmptyChildren) {
  struct Row {
    char const* what;
    vam::ContainerEntry entry;
    std::vector<std::string> failing;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"first object failing, one child",
       Entry("Top", {"A", "B"}, {Entry("Child", {"C"})}),
       {"A"},
       {{"B", vam::kClassObject, 2, 0}, {"Child", vam::kClassContainer, 2, 1}, {"", 0, 2, 1}}},
      {"no objects: straight to the children, the empty one passed over",
       Entry("Top", {}, {Entry("Empty", {}), Entry("Child", {"C"})}),
       {},
       {{"Child", vam::kClassContainer, 0, 2}, {"", 0, 0, 2}}},
      {"every object failing, no child", Entry("Top", {"A", "B"}), {"A", "B"}, {{"", 0, 2, 0}}},
      {"two objects, two children",
       Entry("Top", {"A", "B"}, {Entry("X", {"x"}), Entry("Y", {"y"})}),
       {},
       {{"A", vam::kClassObject, 1, 0},
        {"B", vam::kClassObject, 2, 0},
        {"X", vam::kClassContainer, 2, 1},
        {"Y", vam::kClassContainer, 2, 2},
        {"", 0, 2, 2}}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    vam::KSysCntImp& top = Build(row.entry);
    for (std::string const& name : row.failing) {
      Object(top, name.c_str()).fill_ = CntObject::Fill::kFails;
    }
    // One step more than expected is allowed. A scan due to end at its third step may take four,
    // so one that runs on shows up as a wrong size instead of being cut off unnoticed.
    const std::vector<Step> seen = Scan(top, row.steps.size() + 1);
    // Has to be fatal, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(seen.size(), row.steps.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].name, row.steps[i].name) << i;
      EXPECT_EQ(seen[i].classId, row.steps[i].classId) << i;
      EXPECT_EQ(seen[i].objectCursor, row.steps[i].objectCursor) << i;
      EXPECT_EQ(seen[i].containerCursor, row.steps[i].containerCursor) << i;
    }
  }
}

TEST_F(SysCntImpTest, AnObjectThatFailsAfterWritingTheRecordIsNotReported) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A", "Last"}));
  Object(top, "Last").fill_ = CntObject::Fill::kFailsAfterWriting;
  const std::vector<Step> seen = Scan(top, 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "A");
  // Scan writes an empty name for the step that ended the scan. The second step thus tried Last,
  // dropped it although the record was filled, found no child and ended; the cursor of 2 confirms
  // that Last was passed.
  EXPECT_EQ(seen[1].name, "");
  EXPECT_EQ(seen[1].objectCursor, 2u);
}

TEST_F(SysCntImpTest, AContainerRecordCarriesTheContainerBitOptionsAndItsConfigurationPage) {
  vam::ContainerEntry entry = Entry("Top", {"A"});
  entry.typeValue = 26390;
  vam::KSysCntImp& top = Build(entry);
  DTBOBJECT record{};
  top.PopulateObject(&record);
  EXPECT_EQ(record.classId, vam::kClassContainer);
  EXPECT_EQ(record.attributes, 32u);
  EXPECT_EQ(std::string(record.name), "Top");
  EXPECT_EQ(record.otherInfo[2], 0u);  // no configuration page
  EXPECT_EQ(top.GetCatalogOptions(), 26390u);
  EXPECT_EQ(top.GetSequence(), 1u);
  EXPECT_EQ(top.GetObjectOptions(nullptr), 16u);
  EXPECT_EQ(top.GetConfigPageSize(), 0u);
  EXPECT_EQ(top.GetConfigPageId(), 0x280C0000u);

  // A container of bundle type 6 with a 256-byte page.
  struct PageContainer : vam::KSysCntImp {
    PageContainer(vam::KManager* manager, vam::ContainerEntry const& info)
        : KSysCntImp(manager, nullptr, info, "PageContainer") {
      // Set in the constructor, so the page size is in place before the record below is filled.
      m_configPageSize = 256;
    }
    // The bundle type shows up in the low part of the page id: 0x280C0000 with 6 gives the
    // 0x280C0006 expected below.
    uint32_t GetBundleType() const override { return 6; }
  } paged(manager_.get(), entry);
  // This container does not come from the factory, so its content must be built by hand. Left
  // empty, it would refuse to fill a record.
  paged.PopulateContainer();
  EXPECT_EQ(paged.GetConfigPageId(), 0x280C0006u);
  DTBOBJECT pageRecord{};
  paged.PopulateObject(&pageRecord);
  // With a page, the four words hold the low 32 bits of the manager's numeric value, a zero, the
  // page id and the page size.
  EXPECT_EQ(pageRecord.otherInfo[0],
            static_cast<uint32_t>(static_cast<unsigned long long>(*manager_)));
  EXPECT_EQ(pageRecord.otherInfo[1], 0u);
  EXPECT_EQ(pageRecord.otherInfo[2], 0x280C0006u);
  EXPECT_EQ(pageRecord.otherInfo[3], 256u);
}

TEST_F(SysCntImpTest, AnEmptyContainerFillsNoRecordOutsideWindowsPe) {
  vam::KSysCntImp& empty = Build(Entry("Empty", {}));
  DTBOBJECT record{};
  EXPECT_EQ(StatusOf([&] { empty.PopulateObject(&record); }), SVC_NOT_FOUND);
  EXPECT_FALSE(empty.IsRecordAvailable());
  // The mode is set on the process-wide object, not on the container. The same empty container
  // that refused a moment ago now fills its record.
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  EXPECT_EQ(StatusOf([&] { empty.PopulateObject(&record); }), SVC_OK);
  EXPECT_EQ(std::string(record.name), "Empty");
  EXPECT_TRUE(empty.IsRecordAvailable());
}

TEST_F(SysCntImpTest, ObjectConfigOfAPlainContainerIsNotSupportedWhateverTheType) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A"}));
  for (uint32_t type : {0u, 1u, 2u, 7u}) {
    // The id is the one a plain container reports as its own configuration page, and the call is
    // still refused.
    EXPECT_EQ(StatusOf([&] { top.ObjectConfig(type, 0x280C0000, 0, nullptr, nullptr, 0, 0); }),
              SVC_NOT_HANDLED)
        << type;
  }
}

TEST_F(SysCntImpTest, AFailedCopyOfTheAttributesIsThrownWithItsStatus) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A"}));
  // The data stream refuses a missing object record with 36.
  EXPECT_EQ(StatusOf([&] { top.ObjectGetData(nullptr, nullptr); }), SVC_BAD_ARGUMENT);
  // The other object steps of a plain container do nothing.
  EXPECT_EQ(StatusOf([&] {
              top.ObjectOpen(nullptr, nullptr);
              top.ObjectPutData(nullptr, nullptr);
              top.ObjectClose(nullptr, nullptr);
            }),
            SVC_OK);
}

// ---- Look-ups ----

TEST_F(SysCntImpTest, LookUpsAreExactFindTheFirstOfEqualNamesAndOnlyDirectChildren) {
  vam::ContainerEntry entry = Entry("Top", {"Registry", "Registry", "Other"},
                                    {Entry("Child", {"c"}, {Entry("Deep", {"d"})})});
  vam::KSysCntImp& top = Build(entry);
  std::vector<vam::KSysObjImp*> available;
  top.GetAvailableObjects(&available);
  ASSERT_GE(available.size(), 2u);
  EXPECT_EQ(top.FindSysObject(KB::KString("Registry")), available[0]);
  EXPECT_NE(available[0], available[1]);
  // A look-up by name stops at the first Registry, so the second can be reached only by its
  // address.
  EXPECT_EQ(top.FindSysObject(available[1]).operator->(), available[1]);
  struct Row {
    char const* name;
    uint32_t objectStatus;
    uint32_t containerStatus;
  } const rows[] = {
      {"registry", SVC_NOT_FOUND, SVC_NOT_FOUND}, {"REGISTRY", SVC_NOT_FOUND, SVC_NOT_FOUND},
      {"Registry", SVC_OK, SVC_NOT_FOUND},        {"Child", SVC_NOT_FOUND, SVC_OK},
      {"child", SVC_NOT_FOUND, SVC_NOT_FOUND},    {"Deep", SVC_NOT_FOUND, SVC_NOT_FOUND},
      {"c", SVC_NOT_FOUND, SVC_NOT_FOUND},
  };
  // Each name is tried in both look-ups, so the table also shows that they do not mix: "Child" is
  // found as a container and not as an object.
  for (Row const& row : rows) {
    EXPECT_EQ(StatusOf([&] { top.FindSysObject(KB::KString(row.name)); }), row.objectStatus)
        << row.name;
    EXPECT_EQ(StatusOf([&] { top.FindSysContainer(KB::KString(row.name)); }), row.containerStatus)
        << row.name;
  }
  // It shares its name with objects in the container but was never added. The look-up by address
  // must compare identity, not names.
  const CntObject stranger("Registry");
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(top.FindSysObject(&stranger)); }), SVC_NOT_FOUND);
  // A grandchild is reached by one look-up per level.
  EXPECT_EQ(top.FindSysContainer("Child")->FindSysContainer("Deep")->GetName(),
            KB::KString("Deep"));
}

TEST_F(SysCntImpTest, ObjectsAddedOnlyWhenMissing) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A"}));
  top.AddSysObjectIfMissing(ObjectRow("A"));
  top.AddSysObjectIfMissing(ObjectRow("B"));
  // The second B shows that the check also sees objects added after the build, not just those from
  // the entry.
  top.AddSysObjectIfMissing(ObjectRow("B"));
  std::vector<vam::KSysObjImp*> available;
  top.GetAvailableObjects(&available);
  EXPECT_EQ(Names(available), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SysCntImpTest, AvailableObjectsLeaveOutFailingObjectsAndWhatLiesBelowAnEmptyChild) {
  // "Empty" has only a child without content, so it is empty itself and hides nothing; "Hidden"
  // holds only a failing object.
  vam::ContainerEntry entry = Entry(
      "Top", {"A", "Broken"}, {Entry("Empty", {}, {Entry("Inner", {})}), Entry("Kept", {"k"})});
  vam::KSysCntImp& top = Build(entry);
  Object(top, "Broken").fill_ = CntObject::Fill::kFails;
  std::vector<vam::KSysObjImp*> available;
  top.GetAvailableObjects(&available);
  // Broken is dropped without hiding what follows it: k from the child Kept is still listed.
  EXPECT_EQ(Names(available), (std::vector<std::string>{"A", "k"}));
}

// ---- Task passes ----

TEST_F(SysCntImpTest, SelectionAndRequiredPassesWalkTheTreeOnlyWhenRecursive) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A", "B"}, {Entry("Child", {"C", "D"})}));
  vam::KSysCntImp& child = *top.FindSysContainer("Child");
  Object(top, "B").selected_ = true;
  Object(child, "C").selected_ = true;
  // D needs B, which is already in the list, and A, which is not.
  Object(child, "D").required_ = top.FindSysObject(KB::KString("A"));
  struct Row {
    bool recursive;
    std::vector<std::string> selected;
    std::vector<std::string> calls;
  } const rows[] = {
      {false, {"B"}, {"required A 2", "required B 2"}},
      {true, {"B", "C", "A"}, {"required A 2", "required B 2", "required C 2", "required D 2"}},
  };
  for (Row const& row : rows) {
    g_calls.clear();
    std::vector<vam::KSysObjImp*> list;
    // Only objects that report themselves selected are added: B from the top container and, when
    // recursive, C from the child.
    top.AddSelectedObjects(nullptr, &list, vam::KSysCntImp::kModeRestore, row.recursive);
    // Selected twice over: once in the list.
    top.AddSelectedObjects(nullptr, &list, vam::KSysCntImp::kModeRestore, row.recursive);
    // Each object is asked for its requirements, selected or not, so A is logged too. In the
    // recursive case D adds A, which turns B, C into B, C, A.
    top.AddRequiredObjects(nullptr, &list, vam::KSysCntImp::kModeRestore, row.recursive);
    EXPECT_EQ(Names(list), row.selected) << row.recursive;
    EXPECT_EQ(g_calls, row.calls) << row.recursive;
  }
}

TEST_F(SysCntImpTest, TheTreeWidePassesReachEveryChildInOrderDepthFirst) {
  // The class name set here makes MakeContainer return a PassContainer, which logs the passes. Top
  // is built as a plain container and therefore does not appear in the log.
  const auto passing = [](std::string const& name, std::vector<vam::ContainerEntry> children) {
    vam::ContainerEntry entry = Entry(name, {}, std::move(children));
    entry.className = "KDfsCntImp";
    return entry;
  };
  vam::KSysCntImp& top = Build(Entry(
      "Top", {"A"}, {passing("X", {passing("X1", {}), passing("X2", {})}), passing("Y", {})}));
  top.ObjectWalker(nullptr);
  top.RefreshWriterBindings();
  top.RestoreSelection(nullptr);
  std::vector<std::string> expected;
  for (char const* pass : {"walk", "refresh", "selection"}) {
    // X1 and X2 come before Y, so a child's subtree is finished before its next sibling. None of
    // the four holds an object, so the passes do not skip empty containers.
    for (char const* name : {"X", "X1", "X2", "Y"}) {
      expected.push_back(std::string(pass) + " " + name);
    }
  }
  EXPECT_EQ(g_calls, expected);
}

TEST_F(SysCntImpTest, ObjectsAreCompletedWhenEachIsReportedOrHasNoContext) {
  vam::KSysCntImp& top = Build(Entry("Top", {"A", "B"}, {Entry("Child", {"C"})}));
  vam::KSysObjImp* a = top.FindSysObject(KB::KString("A"));
  vam::KSysObjImp* b = top.FindSysObject(KB::KString("B"));
  vam::KSysObjImp* c = top.FindSysContainer("Child")->FindSysObject(KB::KString("C"));
  vam::KClientCtx client(manager_.get(), 0);
  // No object has a context yet, and one without a context does not hold up completion.
  EXPECT_TRUE(top.AreObjectsCompleted(&client));
  client.StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(&client, a));
  client.StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(&client, c));
  EXPECT_FALSE(top.AreObjectsCompleted(&client));
  client.GetSysObjectCtx(a)->ReportComplete();
  // The child's unfinished object is not asked about.
  EXPECT_TRUE(top.AreObjectsCompleted(&client));
  client.StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(&client, b));
  EXPECT_FALSE(top.AreObjectsCompleted(&client));
  // A pending error counts as reported: B is finished by failing just as A was by completing.
  client.GetSysObjectCtx(b)->ReportPendingError(
      KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), kFailure,
                 KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "Test", nullptr));
  EXPECT_TRUE(top.AreObjectsCompleted(&client));
}

TEST_F(SysCntImpTest, ARestoreGivesEachContainerItsContextAndOneObjectsEndErrorIsKept) {
  _tagODSTSK* task = NewTask(vam::kJobClassBackup);
  ASSERT_NE(task, nullptr);
  // A client context is found by this handle together with the container, which is why one task
  // can have two of them.
  const uint64_t handle = OdsClsGetTaskHandle(task);
  vam::KSysCntImp& top = Build(Entry("Top", {"A", "B", "C"}, {Entry("Child", {"D"})}));
  vam::KSysCntImp& child = *top.FindSysContainer("Child");
  for (char const* name : {"A", "B", "C"}) Object(top, name).selected_ = true;
  Object(child, "D").selected_ = true;
  Object(top, "A").restoreEndFailure_ = kFailure;

  top.ObjectRestoreBegin(task);
  const std::shared_ptr<vam::KClientCtx> own = manager_->GetClientCtx(handle, &top);
  const std::shared_ptr<vam::KClientCtx> childs = manager_->GetClientCtx(handle, &child);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(childs, nullptr);
  EXPECT_NE(own, childs);
  // Each context holds its own container's objects only.
  EXPECT_EQ(Names(own->GetSelectedObjects()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Names(childs->GetSelectedObjects()), (std::vector<std::string>{"D"}));
  for (vam::KSysObjImp* object : own->GetSelectedObjects()) {
    // The end pass hands each selected object its stored context, so the objects need one before
    // ObjectRestoreEnd.
    own->StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(own.get(), object));
  }
  childs->StoreObjectCtx(
      std::make_unique<vam::KSysObjCtx>(childs.get(), child.FindSysObject(KB::KString("D"))));

  // Drops what the begin pass logged, leaving the end calls alone to be compared.
  g_calls.clear();
  top.ObjectRestoreEnd(task);
  // The child's object comes first, then the container's own. A throws on its turn, yet B and C
  // are still called.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"restore end D", "restore end A", "restore end B",
                                               "restore end C"}));
  // The shared pointer taken earlier keeps the context alive, so A's error can be read although
  // the manager has let go of it.
  vam::KSysObjCtx* failed = own->GetSysObjectCtx(top.FindSysObject(KB::KString("A")));
  EXPECT_TRUE(failed->IsErrorSet());
  EXPECT_EQ(failed->GetPendingError().GetCcode(), kFailure);
  EXPECT_FALSE(own->GetSysObjectCtx(top.FindSysObject(KB::KString("B")))->IsErrorSet());
  // Both contexts left the manager.
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(manager_->GetClientCtx(handle, &top)); }),
            SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(manager_->GetClientCtx(handle, &child)); }),
            SVC_NOT_FOUND);
}

TEST_F(SysCntImpTest, ARestoreEndGoesOnPastASelectedObjectWithoutContext) {
  _tagODSTSK* task = NewTask(vam::kJobClassBackup);
  ASSERT_NE(task, nullptr);
  const uint64_t handle = OdsClsGetTaskHandle(task);
  vam::KSysCntImp& top = Build(Entry("Top", {"A", "B"}));
  Object(top, "A").selected_ = true;
  Object(top, "B").selected_ = true;
  top.ObjectRestoreBegin(task);
  const std::shared_ptr<vam::KClientCtx> own = manager_->GetClientCtx(handle, &top);
  own->StoreObjectCtx(
      std::make_unique<vam::KSysObjCtx>(own.get(), top.FindSysObject(KB::KString("B"))));
  g_calls.clear();
  EXPECT_EQ(StatusOf([&] { top.ObjectRestoreEnd(task); }), SVC_OK);
  // A is not called at all. Had it been called with a null context, the log would show "restore
  // end A without context".
  EXPECT_EQ(g_calls, (std::vector<std::string>{"restore end B"}));
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(manager_->GetClientCtx(handle, &top)); }),
            SVC_NOT_FOUND);
}

TEST_F(SysCntImpTest, TheManagersRestoreSignalsRunThePassesFromTheRoot) {
  g_rootEntry = Entry("", {"Files", "Other"}, {Entry("System State", {"Registry", "Events"})});
  // A second manager beside the fixture's, with a root that MakeContainer builds from the entry
  // just set.
  vam::KManager manager(MakeObject, MakeContainer);
  manager.Initialize();
  vam::KRootCntImp& root = manager.GetRootContainer();
  vam::KSysCntImp& state = *root.FindSysContainer("System State");
  Object(state, "Registry").selected_ = true;
  Object(root, "Files").selected_ = true;
  Object(root, "Other").selected_ = true;
  Object(root, "Files").restoreBeginFailure_ = kFailure;
  _tagODSTSK* task = NewTask(vam::kJobClassBackup);
  ASSERT_NE(task, nullptr);
  const uint64_t handle = OdsClsGetTaskHandle(task);

  g_calls.clear();
  manager.TaskSignal(task, IOCMD_ODS_BEGIN_RESTORE, vam::kClassContainer);
  const std::shared_ptr<vam::KClientCtx> own = manager.GetClientCtx(handle, &root);
  const std::shared_ptr<vam::KClientCtx> states = manager.GetClientCtx(handle, &state);
  EXPECT_EQ(Names(own->GetSelectedObjects()), (std::vector<std::string>{"Files", "Other"}));
  EXPECT_EQ(Names(states->GetSelectedObjects()), (std::vector<std::string>{"Registry"}));
  // No components document reaches the root for its own objects: their contexts and restore
  // begin come with the task, one's failure kept in its context and the next still begun. A
  // writer's container waits for its document (here none comes), so Registry has neither.
  const std::vector<std::string> begun = {"restore begin Files", "restore begin Other"};
  // Looks for the two calls as an unbroken run, so other passes may log before or after them, but
  // Files and Other must follow each other directly.
  EXPECT_TRUE(std::search(g_calls.begin(), g_calls.end(), begun.begin(), begun.end()) !=
              g_calls.end());
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "restore begin Registry"), 0);
  vam::KSysObjCtx* failed = own->GetSysObjectCtx(root.FindSysObject(KB::KString("Files")));
  EXPECT_TRUE(failed->IsErrorSet());
  EXPECT_EQ(failed->GetPendingError().GetCcode(), kFailure);
  EXPECT_FALSE(own->GetSysObjectCtx(root.FindSysObject(KB::KString("Other")))->IsErrorSet());
  // Stored by hand so that the end signal has a context to pass to Registry, which the log below
  // then shows.
  states->StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(
      states.get(), state.FindSysObject(KB::KString("Registry"))));

  g_calls.clear();
  manager.TaskSignal(task, IOCMD_ODS_END_RESTORE, vam::kClassContainer);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"restore end Registry", "restore end Files",
                                               "restore end Other"}));
  for (vam::KSysCntImp const* container : std::vector<vam::KSysCntImp const*>{&root, &state}) {
    EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(manager.GetClientCtx(handle, container)); }),
              SVC_NOT_FOUND);
  }
}

// ---- Scans through the manager ----

// A catalog path of the host, then the containers named.
_tagDTBPATH HostPath(std::vector<std::string> const& containers) {
  _tagDTBPATH path{};
  const auto append = [&](uint32_t classId, std::string const& name) {
    _tagDTBCOMP component{};
    component.classId = classId;
    // The component starts zeroed and one byte is held back, so a name that is too long is cut but
    // still ends in a null.
    std::strncpy(component.name, name.c_str(), sizeof component.name - 1);
    EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  };
  // The host comes first and the containers follow from the outermost inwards, the order in which
  // the manager walks down.
  append(1027, "HOST");
  for (std::string const& name : containers) append(vam::kClassContainer, name);
  return path;
}

// The names a scan of the path lists, and the status that ended it.
std::vector<std::string> ScanPath(vam::KManager& manager, _tagDTBPATH const& path, uint32_t* end) {
  ODS_SCAN_HEAD scan{};
  std::vector<std::string> names;
  uint32_t command = IOCMD_ODS_SCAN_BEGIN;
  // At most 20 steps, so a scan that never ends cannot hang the test. In that case the end status
  // stays SVC_OK and the caller's check for SVC_NO_MORE fails.
  for (int i = 0; i < 20; ++i, command = IOCMD_ODS_SCAN_NEXT) {
    scan.current = DTBOBJECT{};
    *end = StatusOf([&] { manager.ScanControl(command, &path, &scan); });
    if (*end != SVC_OK) break;
    names.emplace_back(scan.current.name);
  }
  return names;
}

TEST_F(SysCntImpTest, AScanListsTheDeepestContainerOnItsPath) {
  // Exchange and Empty have no content. They are missing from the lists of their parents below,
  // although a path may still name Exchange.
  g_rootEntry = Entry("", {"Files"},
                      {Entry("System State", {"Registry", "Events"},
                             {Entry("Replication", {"Dfs"}), Entry("Empty", {})}),
                       Entry("Exchange", {})});
  vam::KManager manager(MakeObject, MakeContainer);
  manager.Initialize();
  struct Row {
    std::vector<std::string> path;
    std::vector<std::string> names;
  } const rows[] = {
      {{}, {"Files", "System State"}},
      {{"System State"}, {"Registry", "Events", "Replication"}},
      {{"System State", "Replication"}, {"Dfs"}},
      // A name that is no container ends the descent where it stands.
      {{"System State", "Nowhere", "Replication"}, {"Registry", "Events", "Replication"}},
      // An empty container is still found, and lists nothing.
      {{"Exchange"}, {}},
  };
  for (Row const& row : rows) {
    uint32_t end = 0;
    // For the path through Nowhere the descent stops at System State. Replication, the last name,
    // is not tried there even though such a child exists, so the list is that of System State.
    EXPECT_EQ(ScanPath(manager, HostPath(row.path), &end), row.names) << row.path.size();
    EXPECT_EQ(end, SVC_NO_MORE);
  }
  ODS_SCAN_HEAD scan{};
  const _tagDTBPATH host = HostPath({});
  // The end command succeeds on a fresh head for which no scan was begun.
  EXPECT_EQ(StatusOf([&] { manager.ScanControl(IOCMD_ODS_SCAN_END, &host, &scan); }), SVC_OK);
  EXPECT_EQ(StatusOf([&] { manager.ScanControl(IOCMD_ODS_SCAN_BEGIN, nullptr, nullptr); }),
            SVC_BAD_ARGUMENT);
}

}  // namespace
