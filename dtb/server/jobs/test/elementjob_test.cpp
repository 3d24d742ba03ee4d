// Tests of a media job's generated name, made when the job is saved from its editing view:
// a host's object is named with its host, a loader's elements with the loader too, and several
// of them as all or some of the loader's slots or drives; the job carries the name's flag and
// shows the name when its full name is asked, cut to the name field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxjobelem_int.h"
#include "dbsxsel_int.h"
#include "dtb/texts.h"
#include "store_fixture.h"
#include "sup/message.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kFormatJob = 0x350;
constexpr uint32_t kEraseJob = 0x352;
constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kSlot = 0x253;
constexpr uint32_t kSlots = 24;
constexpr uint32_t kDrives = 2;
constexpr uint32_t kFullName = 0x1000;

class ElementJobTest : public StoreTest {
 protected:
  // The tree built here is root, then Host, then Library with its slots and drives, plus one drive
  // directly under Host. The base fixture must be up before any record can be added, so a fatal
  // failure there ends the set-up at once.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = AddRecord(root_, Object(DTB_CLASS_MACHINE, "Host"));
    _tagDTBOBJECT loader = Object(kLoader, "Library");
    // The record states the same counts as the children added below, 2 drives and 24 slots, so
    // "every slot" and "both drives" are true by the record and by the tree alike.
    loader.otherInfo[8] = kDrives;
    loader.otherInfo[9] = kSlots;
    // The loader has to exist before its elements: Element() copies loader_ into each of them, and
    // an id still zero would tie them to no loader.
    loader_ = AddRecord(host_, loader);
    for (uint32_t i = 0; i < kSlots; ++i)
      slots_.push_back(AddRecord(loader_, Element(kSlot, ("Slot " + std::to_string(i)).c_str())));
    for (uint32_t i = 0; i < kDrives; ++i)
      drives_.push_back(
          AddRecord(loader_, Element(kTapeDrive, ("Drive " + std::to_string(i)).c_str())));
    // Made with Object(), so its loader words stay zero: this drive is expected to be named with
    // its host alone.
    single_ = AddRecord(host_, Object(kTapeDrive, "Lone drive"));
    owner_ = Client(kFullRights);
  }

  static _tagDTBOBJECT Object(uint32_t classId, const char* name) {
    _tagDTBOBJECT object{};
    object.classId = classId;
    // The object starts zeroed and at most size - 1 characters are copied, so the name is
    // terminated even when it has to be cut.
    std::strncpy(object.name, name, sizeof object.name - 1);
    return object;
  }
  // An element inside the loader: its loader instance word set, the loader's id in words 12-15.
  _tagDTBOBJECT Element(uint32_t classId, const char* name) const {
    _tagDTBOBJECT object = Object(classId, name);
    // Word 8 has another meaning here than in the loader's own record, where SetUp stores the
    // drive count in it.
    object.otherInfo[8] = 1;
    std::memcpy(&object.otherInfo[12], loader_.data, sizeof loader_.data);
    return object;
  }
  // Returns the new object's id. A failed add is reported but does not stop the test, and the id
  // is then whatever the call left in the zeroed value.
  SVC_GUID AddRecord(const SVC_GUID& parent, _tagDTBOBJECT object) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddObject(&engine_, &parent, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK)
          << object.name;
    }
    return id;
  }
  // Holds the database lock for just this one control call. The variants go both ways: an open
  // leaves the view's handle in the first one, a close takes it from there.
  uint32_t Control(const _tagDTBRQU& request, const SVC_GUID& job, uint32_t code,
                   SVC_VARIANT* variants) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &job, code, variants);
    }
    return status;
  }
  // Opens the job, selects the objects in its view, saves and closes it.
  uint32_t SaveSelecting(const SVC_GUID& job, const std::vector<SVC_GUID>& selected) {
    // Two requests are in play: caller stands for the client's connection and opens and closes the
    // job, while bound stands for the opened view, through which the selection and the save are
    // made.
    const _tagDTBRQU caller = ClientRequest(owner_);
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    EXPECT_EQ(Control(caller, job, DTB_CONTROL_OPEN, variants), SVC_OK);
    const SVC_HANDLE view = variants[0].value.u64;
    _tagDTBRQU bound{};
    EXPECT_EQ(DtbClsGetRequest(owner_, view, &bound), SVC_OK);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      for (const SVC_GUID& id : selected) EXPECT_EQ(DtbClsSelectObject(&bound, &id, 0), SVC_OK);
    }
    SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
    const uint32_t status = Control(bound, job, DTB_CONTROL_SAVE, none);
    // The view's request is given back before the close below ends the view it was taken from.
    SUP_IGNORE_STATUS(DtbClsPutRequest(&bound));
    SVC_VARIANT close[DTB_CONTROL_VARIANTS] = {};
    close[0].type = SVC_VT_HANDLE;
    close[0].value.u64 = view;
    EXPECT_EQ(Control(caller, job, DTB_CONTROL_CLOSE, close), SVC_OK);
    // This is the status of the save alone; trouble in the other steps shows up as failed
    // expectations.
    return status;
  }
  // The buffer starts as zero bytes, so a Get that writes nothing reads as an empty name.
  std::string ExtendedName(const SVC_GUID& job, uint32_t* status = nullptr) {
    std::vector<uint8_t> name(DTB_PROPERTY_DATA_BYTES);
    const uint32_t result = Get(engine_, job, DTB_PROPERTY_EXTENDED_NAME, &name);
    if (status != nullptr) *status = result;
    return reinterpret_cast<const char*>(name.data());
  }
  // The count must not exceed the number of slots, as the end of the range is not checked.
  std::vector<SVC_GUID> FirstSlots(uint32_t count) const {
    return {slots_.begin(), slots_.begin() + count};
  }

  SVC_GUID host_{};
  SVC_GUID loader_{};
  SVC_GUID single_{};
  std::vector<SVC_GUID> slots_;
  std::vector<SVC_GUID> drives_;
  SVC_HANDLE owner_ = 0;
};

TEST_F(ElementJobTest, ASavedJobIsNamedAfterWhatItsFirstSelectionActsOn) {
  const std::string format = EntGetJobType(kFormatJob);
  const std::string erase = EntGetJobType(kEraseJob);
  const std::string inLoader = "Host\\Library\\";
  // A single slot is named by itself, but a single drive out of two gets a message text, the same
  // one as when the loader itself is selected. An empty selection still saves with success and
  // gives an empty name.
  const struct {
    const char* what;
    uint32_t classId;
    std::vector<SVC_GUID> selected;
    std::string name;
  } kCases[] = {
      {"one slot", kFormatJob, FirstSlots(1), format + " " + inLoader + "Slot 0"},
      {"three of 24 slots", kFormatJob, FirstSlots(3),
       format + " " + inLoader + SvcGetMessagePtr(0x1E00F2)},
      {"every slot", kFormatJob, FirstSlots(kSlots),
       format + " " + inLoader + SvcGetMessagePtr(0x1E00F1)},
      {"one of two drives",
       kEraseJob,
       {drives_[0]},
       erase + " " + inLoader + SvcGetMessagePtr(0x1E00F4)},
      {"both drives", kEraseJob, drives_, erase + " " + inLoader + SvcGetMessagePtr(0x1E00F3)},
      {"the loader", kEraseJob, {loader_}, erase + " " + inLoader + SvcGetMessagePtr(0x1E00F4)},
      {"a host's drive", kEraseJob, {single_}, erase + " Host\\Lone drive"},
      {"nothing", kFormatJob, {}, ""},
  };
  // Gives each job its own name. It is raised while the name is built, so the last check uses row
  // - 1: the first case makes "Job 0" and leaves row at 1.
  uint32_t row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job =
        AddRecord(home_, Object(c.classId, ("Job " + std::to_string(row++)).c_str()));
    ASSERT_EQ(SaveSelecting(job, c.selected), SVC_OK);
    uint32_t status = 0;
    EXPECT_EQ(ExtendedName(job, &status), c.name);
    EXPECT_EQ(status, SVC_OK);
    // Holds for the empty selection too: the flag tells that a name was generated, not that it has
    // any text.
    EXPECT_NE(Primary(job).flags & DTB_OBJECT_FLAG_EXTENDED_NAME, 0u);
    _tagDTBOBJECT full{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &job, kFullName, &full), SVC_OK);
    }
    EXPECT_EQ(std::string(full.name), c.name);
    EXPECT_EQ(FullName(job), "Job " + std::to_string(row - 1)) << "its own name stays";
  }
}

// A loader's name that fills the name field makes a generated name longer than it.
TEST_F(ElementJobTest, ALongNameIsShownCutToTheNameField) {
  // The longest name that fits the field together with its terminator.
  const std::string longName(DTB_OBJECT_NAME_BYTES - 1, 'L');
  _tagDTBOBJECT loader = Object(kLoader, longName.c_str());
  loader.otherInfo[8] = kDrives;
  const SVC_GUID big = AddRecord(host_, loader);
  _tagDTBOBJECT drive = Element(kTapeDrive, "D");
  // Element() has filled in the fixture's loader, so the id words are overwritten to place the
  // drive in the long-named one.
  std::memcpy(&drive.otherInfo[12], big.data, sizeof big.data);
  const SVC_GUID inBig = AddRecord(big, drive);
  const SVC_GUID job = AddRecord(home_, Object(kEraseJob, "Long"));
  ASSERT_EQ(SaveSelecting(job, {inBig}), SVC_OK);
  const std::string stored = ExtendedName(job);
  // The loader's name has one character less than the field, and "Host\" in front of it adds five,
  // so the stored name is too long whatever the job type's text is.
  EXPECT_GT(stored.size(), size_t{DTB_OBJECT_NAME_BYTES});
  _tagDTBOBJECT full{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &job, kFullName, &full), SVC_OK);
  }
  // The property keeps the whole name; only the object's name field is cut, with its last byte
  // left for the terminator.
  EXPECT_EQ(std::string(full.name), stored.substr(0, DTB_OBJECT_NAME_BYTES - 1));
}

}  // namespace
