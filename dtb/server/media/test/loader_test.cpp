// Tests of loaders and their elements: element indexes against a loader's counts, the element
// objects a registration keeps in step with those counts, element state read and written
// through slot objects into the inventory, the used-by names of a medium in a status-7
// element, element control codes, and the class info's life across registration passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxdrive_int.h"
#include "dbsxelem_int.h"
#include "dbsxfind_int.h"
#include "dbsxldr_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxoid_int.h"
#include "dbsxvld_int.h"
#include "device_class_info.h"
#include "dtb/status.h"
#include "loader_work.h"
#include "store_fixture.h"
#include "sup/message.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kInstance = 0x4711;
// Passed to PrvRegisterLoader as the running state; 0 in its place registers a stopped loader,
// which gets no class info.
constexpr uint32_t kRunning = 1;
// The longest wait for background work. A wait ends as soon as the work reports, so the full time
// passes only when it does not.
constexpr auto kBound = std::chrono::seconds(20);

// Index checks need nothing but the counts a class info holds.
TEST(ElementIndexTest, AnIndexIsValidWithinTheCountOfItsRange) {
  struct Case {
    uint32_t drives, slots, ports, index;
    bool valid;
  };
  // Drives count from 0, slots from 100 and ports from 1300, each range cut off by its count. With
  // 2 drives, 10 slots and 1 port the valid indexes are 0 and 1, 100 to 109, and 1300; 2 and 99
  // fall in the gap between drives and slots.
  const Case cases[] = {
      {2, 1200, 200, 1299, true},   // the last slot
      {2, 1200, 200, 1300, true},   // the first port
      {2, 1200, 200, 1499, true},   // the last port
      {2, 1200, 200, 1500, false},  // never valid
      {2, 1200, 200, DTB_ELEMENT_LOADER, false},
      {2, 10, 1, 109, true},
      {2, 10, 1, 110, false},  // beyond 10 slots
      {2, 10, 1, 1300, true},
      {2, 10, 1, 1301, false},
      {2, 10, 0, 1300, false},
      {2, 10, 1, 1, true},
      {2, 10, 1, 2, false},
      {2, 10, 1, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, index " << c.index);
    auto info = std::make_unique<DTB_LOADER_CLASS_INFO>();
    // Words 8, 9 and 10 hold the drive, slot and port counts, the same words that
    // LoaderTest::Register fills.
    info->loader.words[8] = c.drives;
    info->loader.words[9] = c.slots;
    info->loader.words[10] = c.ports;
    DTB_ELEMENT_INFO element{};
    element.inLoader = 1;
    // The element borrows the class info; info is declared first and so outlives it.
    element.classInfo = info.get();
    EXPECT_EQ(PrvCheckElementId(&element, c.index),
              c.valid ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_BAD_ELEMENT});
  }
}

using loader_work::ObserveWork;
using loader_work::WorkEnd;

// Builds a machine, its devices container and a loader object, and fills in a registration without
// submitting it. A test calls Register with the counts it wants, and from then on there are class
// info, an inventory and element objects to work with. The helpers take the database guard for
// their own calls and release it before returning, so they can be nested, as in
// Exists(Folder(...)). Registering again with other counts changes the same loader, which TearDown
// finally deregisters.
class LoaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The record is in place before the observer is installed, and TearDown removes the two in the
    // reverse order, so an installed observer has a record to report to.
    loader_work::Current() = &work_;
    PrvSetLoaderWorkObserver(ObserveWork);
    // The names matter: "Node A" and "Library 1" are expected later as the host and loader of a
    // medium, and joined by a dot as the name a registered loader is found by.
    machine_ = Add(home_, CNT_DRV_MACHINE, "Node A");
    devices_ = Add(machine_, CNT_DEVICES, "Devices");
    loader_ = Add(devices_, CNT_PHY_LOADER, "Library 1");
    registration_.objectId = loader_;
    registration_.parentId = devices_;
    registration_.classId = CNT_PHY_LOADER;
    registration_.instanceId = kInstance;
    std::strcpy(registration_.description, "Library 1");
  }
  void TearDown() override {
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // Some tests never register the loader or have already dropped its class info, so the result
      // is not judged.
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&loader_));
    }
    PrvSetLoaderWorkObserver(nullptr);
    // DrivesAreFoundThroughRegistration installs a lookup and relies on this line to remove it.
    PrvSetLoaderDriveLookup(nullptr);
    loader_work::Current() = nullptr;
    StoreTest::TearDown();
  }

  // The counts stay in registration_ for later calls. The flags go to PrvRegisterLoader by
  // address, but it is the address of this method's own copy, so a caller's value is not changed.
  // The default loaderFlags of 1 lacks the bit kMovesMedia.
  uint32_t Register(uint32_t drives, uint32_t slots, uint32_t ports, uint32_t flags = 0,
                    uint32_t loaderFlags = 1) {
    registration_.words[8] = drives;
    registration_.words[9] = slots;
    registration_.words[10] = ports;
    registration_.words[11] = loaderFlags;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = PrvRegisterLoader(&registration_, kRunning, &flags);
    }
    return status;
  }

  // Finds the folder by its displayed name, taken from the message, below the loader. A failed
  // search gives the zero id, which lets a test pass the result straight to Exists.
  SVC_GUID Folder(uint32_t message) {
    SVC_GUID id{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsFindObjectEx(&engine_, &loader_, SvcGetMessagePtr(message), CNT_ELEMENT_FOLDER,
                                  DTB_OPTION_UNCHECKED, &id);
    }
    return status == SVC_OK ? id : SVC_GUID{};
  }

  // The element object of the index as the loader's element control names it.
  uint32_t Element(uint32_t index, SVC_GUID* id) {
    // This form returns the status, for indexes that are expected to be refused; the one below
    // expects success and names the index when it fails.
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsGetElementObjectId(&engine_, &loader_, index, id);
    }
    return status;
  }
  SVC_GUID Element(uint32_t index) {
    SVC_GUID id{};
    EXPECT_EQ(Element(index, &id), SVC_OK) << index;
    return id;
  }

  // The element indexes of a folder's children, in the order the folder lists them.
  std::vector<uint32_t> Children(const SVC_GUID& parent) {
    std::vector<uint32_t> indexes;
    // The callback is a lambda without captures, because it has to convert to a plain function
    // pointer; the vector therefore travels as a pointer inside the variant.
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &indexes;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsEnumObjectChildren(
                    &engine_, &parent, 0,
                    [](const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* list) -> uint32_t {
                      // Word 9 of an element object's other info is its element index.
                      static_cast<std::vector<uint32_t>*>(list->value.pointer)
                          ->push_back(object->otherInfo[9]);
                      return SVC_OK;
                    },
                    &data),
                SVC_OK);
    }
    return indexes;
  }

  void Delete(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    // The method returns void so that this fatal assertion can leave it.
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &id, DTB_OPTION_UNCHECKED), SVC_OK);
  }

  // Any failed read of the primary record counts as absent, whatever its status.
  bool Exists(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsReadPrimary(&engine_, &id, &primary);
    }
    return status == SVC_OK;
  }

  uint32_t Control(const SVC_GUID& id, uint32_t code, uint32_t a, uint32_t b,
                   SVC_VARIANT* out = nullptr) {
    // The two arguments go into the first two variants and the rest stay zeroed. The control
    // answers in the same array, which is why the whole of it is passed.
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_NUMBER;
    variants[0].value.u32 = a;
    variants[1].type = SVC_VT_NUMBER;
    variants[1].value.u32 = b;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&engine_, &id, code, variants);
    }
    // A caller's out must have room for DTB_CONTROL_VARIANTS variants, since the whole array is
    // copied, also after a failure.
    if (out != nullptr) std::memcpy(out, variants, sizeof variants);
    return status;
  }

  // Reads through the element object's property and not from the inventory directly, so the path
  // from the slot or drive to its loader's inventory is tested too.
  std::vector<uint8_t> State(const SVC_GUID& element, uint32_t* status = nullptr) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    uint32_t result = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      result = DtbClsGetProperty(&engine_, &element, DTB_ELEMENT_STATE_PROPERTY, DTB_INV_PAGE_BYTES,
                                 0, page.data());
    }
    if (status != nullptr)
      *status = result;
    else
      EXPECT_EQ(result, SVC_OK);
    return page;
  }

  // Only state and medium are filled in, so the mask should name no other part. A failing status
  // does not prove that nothing was stored: see the medium without a record in
  // OnlyAStatus7ElementTellsItsMediumWhereItIs.
  uint32_t PutState(const SVC_GUID& element, uint32_t mask, uint32_t state,
                    const SVC_GUID& medium) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    Put32(page.data() + DTB_INV_MASK_AT, mask);
    Put32(page.data() + DTB_INV_STATUS_AT, state);
    PutId(page, DTB_INV_MEDIUM_AT, medium);
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsPutProperty(&engine_, &element, DTB_ELEMENT_STATE_PROPERTY, DTB_INV_PAGE_BYTES,
                                 0, page.data());
    }
    return status;
  }

  uint32_t InitState() {
    uint32_t state = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvGetLoaderInitState(&loader_, &state, nullptr), SVC_OK);
    }
    return state;
  }
  void SetInitState(uint32_t state) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvSetLoaderInitState(&loader_, state, 0), SVC_OK);
  }
  // Ends a registration pass for this loader. With DTB_REG_FLAG_ACCEPTED it keeps its class info
  // and may start its initialisation; with 0 it loses the class info.
  uint32_t EndOfPass(uint32_t flags) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = PrvEndLoaderRegistration(&loader_, flags);
    }
    return status;
  }
  bool HasClassInfo() {
    DTB_ELEMENT_INFO info{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = PrvGetLoaderInfo(&loader_, &info);
      // A successful get has to be paired with a put, made here under the same guard; after a
      // failed get there is nothing to give back.
      if (status == SVC_OK) SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
    }
    return status == SVC_OK;
  }

  // The menu a loader's or an element's own handler builds over its bases', for a caller with
  // the rights.
  std::vector<uint32_t> Menu(const SVC_GUID& id, uint32_t rights) {
    // Zeroed, and returned in full length, so entries the handler does not fill come back as 0.
    uint32_t commands[DTB_CTX_ENTRIES] = {};
    DTBOBJ_PRI primary{};
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
      // The rights are put straight into the call, so a test can play a restricted caller without
      // setting up a user.
      DTB_CONTEXT_CALL call{
          &engine_, EntGetClassEx(primary.classId), &id, &object, commands, &primary, rights};
      // Loaders and elements have different handlers, so the object's class picks the one to call.
      // An id of any other class would go to the element handler.
      const bool loader = primary.classId == CNT_PHY_LOADER || primary.classId == CNT_VIR_LOADER;
      EXPECT_EQ(loader ? PrvGetContextInfo_CNT_PUR_ELEMENT_LDR(&call)
                       : PrvGetContextInfo_OBJ_PUR_ELEMENT_STR(&call),
                SVC_OK);
    }
    return std::vector<uint32_t>(commands, commands + DTB_CTX_ENTRIES);
  }
  std::vector<uint32_t> Pages(const SVC_GUID& id) {
    DTBPAGE pages{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetPages(&engine_, &id, &pages), SVC_OK);
    }
    // The count is capped at the array's length so that no entry beyond it is read.
    return std::vector<uint32_t>(pages.ids, pages.ids + std::min<uint32_t>(pages.count, DTB_PAGES));
  }
  static bool Has(const std::vector<uint32_t>& list, uint32_t item) {
    // Exactly one entry is asked for, so a check that a command or page is present also fails when
    // it is listed twice.
    return std::count(list.begin(), list.end(), item) == 1;
  }

  static std::string Text(const std::vector<uint8_t>& bytes, uint32_t at) {
    return reinterpret_cast<const char*>(&bytes[at]);
  }

  WorkEnd work_;
  SVC_GUID machine_{}, devices_{}, loader_{};
  DTB_LOADER_REGISTRATION registration_{};
};

TEST_F(LoaderTest, ANewLoaderGetsItsFoldersItsLinkAndItsName) {
  // Nothing has been registered yet: the three folders came with the loader object itself.
  EXPECT_TRUE(Exists(Folder(DTB_MSG_DRIVES_FOLDER)));
  EXPECT_TRUE(Exists(Folder(DTB_MSG_SLOTS_FOLDER)));
  EXPECT_TRUE(Exists(Folder(DTB_MSG_PORTS_FOLDER)));
  SVC_GUID previous{};
  char name[DTB_OBJECT_NAME_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvFindRegisteredLoader(&registration_, &previous), SVC_OK);
    EXPECT_EQ(DtbClsGetProperty(&engine_, &loader_, DTB_LOADER_NAME_PROPERTY, sizeof name,
                                DTB_OPTION_UNCHECKED, name),
              SVC_OK);
  }
  EXPECT_TRUE(Same(previous, loader_));  // found again by "Node A.Library 1"
  EXPECT_STREQ(name, "Library 1");
}

TEST_F(LoaderTest, RegistrationMakesTheElementObjectsTheCountsAsk) {
  ASSERT_EQ(Register(2, 10, 2), SVC_OK);
  std::vector<uint32_t> slots = Children(Folder(DTB_MSG_SLOTS_FOLDER));
  // Sorted because the order in which a folder lists its children is not what is tested. Ten slots
  // give the indexes 100 to 109.
  std::sort(slots.begin(), slots.end());
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots.front(), 100u);
  EXPECT_EQ(slots.back(), 109u);
  EXPECT_EQ(Children(Folder(DTB_MSG_PORTS_FOLDER)).size(), 2u);
  _tagDTBOBJECT slot{};
  const SVC_GUID id = Element(104);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &slot), SVC_OK);
  }
  EXPECT_EQ(slot.classId, uint32_t{OBJ_PHY_SLOT});
  // The slot records where it belongs: word 8 is the loader's instance, word 9 its own index, and
  // words 12 to 15 are the loader's id. Index 104 is shown as slot 5, since 104 - 100 + 1 = 5.
  EXPECT_EQ(slot.otherInfo[8], kInstance);
  EXPECT_EQ(slot.otherInfo[9], 104u);
  EXPECT_TRUE(Same(
      SVC_GUID{{slot.otherInfo[12], slot.otherInfo[13], slot.otherInfo[14], slot.otherInfo[15]}},
      loader_));
  EXPECT_STREQ(slot.name, "Slot 5");  // the default name is shown with the slot's number
}

TEST_F(LoaderTest, FewerSlotsDeleteTheSurplusAndKeepTheRest) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  std::vector<SVC_GUID> before;
  // The ids are remembered before the count drops, so that surviving slots can be told from slots
  // made anew under the same index.
  for (uint32_t index = 100; index < 110; ++index) before.push_back(Element(index));
  ASSERT_EQ(Register(2, 8, 0), SVC_OK);
  for (uint32_t index = 100; index < 108; ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(Same(Element(index), before[index - 100]));
    EXPECT_TRUE(Exists(before[index - 100]));
  }
  // Going from 10 to 8 slots removes indexes 108 and 109, which are entries 8 and 9 here.
  EXPECT_FALSE(Exists(before[8]));
  EXPECT_FALSE(Exists(before[9]));
  SVC_GUID gone{};
  // An index that was valid a moment ago is now refused by the count, with the same status as one
  // that never was.
  EXPECT_EQ(Element(108, &gone), uint32_t{DTB_STATUS_BAD_ELEMENT});
}

TEST_F(LoaderTest, NoPortsDeleteThePortObjectsAndThenTheirFolder) {
  ASSERT_EQ(Register(2, 4, 3), SVC_OK);
  // Folder and port ids are taken while both exist; after the next registration neither could be
  // looked up. 1302 is the last of three ports.
  const SVC_GUID folder = Folder(DTB_MSG_PORTS_FOLDER);
  const SVC_GUID port = Element(1302);
  ASSERT_TRUE(Exists(port));
  ASSERT_EQ(Register(2, 4, 0), SVC_OK);
  EXPECT_FALSE(Exists(port));
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(Children(Folder(DTB_MSG_SLOTS_FOLDER)).size(), 4u);
  // Ports again: the folder comes back with them.
  ASSERT_EQ(Register(2, 4, 1), SVC_OK);
  EXPECT_TRUE(Exists(Folder(DTB_MSG_PORTS_FOLDER)));
  EXPECT_EQ(Children(Folder(DTB_MSG_PORTS_FOLDER)).size(), 1u);
}

TEST_F(LoaderTest, AStoppedOrDriveLessLoaderGetsNoClassInfo) {
  uint32_t flags = 0;
  // Called directly because Register has no way to pass a stopped state. The slot count is 10 in
  // both calls, so what differs is the missing drive in the first and the stopped state in the
  // second.
  registration_.words[8] = 0;
  registration_.words[9] = 10;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Both calls succeed: having no drive or being stopped is an accepted registration, which
    // makes no class info and no slot objects.
    EXPECT_EQ(PrvRegisterLoader(&registration_, kRunning, &flags), SVC_OK);
    registration_.words[8] = 2;
    EXPECT_EQ(PrvRegisterLoader(&registration_, 0, &flags), SVC_OK);
  }
  EXPECT_FALSE(HasClassInfo());
  EXPECT_TRUE(Children(Folder(DTB_MSG_SLOTS_FOLDER)).empty());
}

TEST_F(LoaderTest, ASlotsElementStateComesWholeFromTheInventory) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const SVC_GUID slot = Element(103);
  const std::vector<uint8_t> page = State(slot);
  EXPECT_EQ(Get32(&page[DTB_INV_MASK_AT]), uint32_t{DTB_INV_PARTS_ALL});
  // Without class info the slot's state cannot be had.
  uint32_t released = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The slot object itself stays; what goes is the class info through which its loader's
    // inventory is reached.
    released = PrvReleaseLoaderClassInfo(&loader_);
  }
  EXPECT_EQ(released, SVC_OK);
  uint32_t status = SVC_OK;
  // The page is dropped here, as the status alone is of interest.
  State(slot, &status);
  EXPECT_EQ(status, uint32_t{DTB_STATUS_LOADER_NOT_READY});
}

TEST_F(LoaderTest, OnlyAStatus7ElementTellsItsMediumWhereItIs) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  struct Case {
    uint32_t state;
    uint32_t mask;
    bool updates;
  };
  // Both conditions must hold: the state is 7 and the put writes it. In the last row the page
  // carries 7, but the mask leaves the status out, and the element still has the 8 of the row
  // before.
  const Case cases[] = {
      {7, DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, true},
      {8, DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, false},
      {7, DTB_INV_PART_MEDIUM, false},  // the status is not written
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Each row gets a medium of its own, "Tape 0" to "Tape 2", so names written for an earlier one
    // cannot show up in a later check. The trace above uses n before it is raised.
    const SVC_GUID medium = Add(home_, OBJ_MEDIA, ("Tape " + std::to_string(n++)).c_str());
    std::vector<uint8_t> empty(DTB_MEDIA_RECORD_BYTES);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // An empty record is stored first, because the used-by names are written into an existing
      // record; the end of this test shows the status when there is none.
      EXPECT_EQ(DtbClsPutProperty(&engine_, &medium, DTB_MEDIA_RECORD_PROPERTY,
                                  DTB_MEDIA_RECORD_BYTES, DTB_OPTION_UNCHECKED, empty.data()),
                SVC_OK);
    }
    ASSERT_EQ(PutState(Element(105), c.mask, c.state, medium), SVC_OK);
    std::vector<uint8_t> record(DTB_MEDIA_RECORD_BYTES);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&engine_, &medium, DTB_MEDIA_RECORD_PROPERTY,
                                  DTB_MEDIA_RECORD_BYTES, DTB_OPTION_UNCHECKED, record.data()),
                SVC_OK);
    }
    // The element index is kept as text of eight decimal digits, so 105 becomes "00000105".
    EXPECT_EQ(Text(record, DTB_MEDIA_USED_ELEMENT_AT), c.updates ? "00000105" : "");
    EXPECT_EQ(Text(record, DTB_MEDIA_USED_LOADER_AT), c.updates ? "Library 1" : "");
    EXPECT_EQ(Text(record, DTB_MEDIA_USED_HOST_AT), c.updates ? "Node A" : "");
  }
  // The element read names the medium it holds.
  const std::vector<uint8_t> page = State(Element(105));
  // The three rows wrote the same element, so the medium it holds now is the last one, "Tape 2".
  EXPECT_EQ(Text(page, uint32_t{DTB_INV_MEDIUM_AT} + DTB_ELEMENT_MEDIA_NAME_AT), "Tape 2");
  // A medium without its record: the state is stored, the failed update is reported.
  const SVC_GUID bare = Add(home_, OBJ_MEDIA, "Tape 9");
  uint32_t removed = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The deletion is checked to succeed: without it the medium would keep a record and the put
    // below would have nothing to fail on.
    removed =
        DtbClsDeleteProperty(&engine_, &bare, DTB_OPTION_UNCHECKED, DTB_MEDIA_RECORD_PROPERTY);
  }
  ASSERT_EQ(removed, SVC_OK);
  EXPECT_EQ(PutState(Element(106), DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, 7, bare),
            uint32_t{SVC_NOT_FOUND});
  // The put failed, yet the element names the medium: the page is stored and is not taken back
  // when the medium's update fails. The temporary page lives until the end of this statement, so
  // the pointer into it is valid.
  EXPECT_TRUE(Same(GetId(&State(Element(106))[DTB_INV_MEDIUM_AT]), bare));
}

TEST_F(LoaderTest, ElementControlNamesElementsAndChecksIndexesFirst) {
  ASSERT_EQ(Register(2, 10, 1), SVC_OK);
  SVC_VARIANT out[DTB_CONTROL_VARIANTS];
  // DTB_ELEMENT_LOADER stands for the loader itself, so its own id is the answer.
  ASSERT_EQ(Control(loader_, DTB_CONTROL_ELEMENT, DTB_ELEMENT_LOADER, 0, out), SVC_OK);
  EXPECT_EQ(out[0].type, uint32_t{SVC_VT_GUID});
  EXPECT_TRUE(Same(out[0].value.guid, loader_));
  const SVC_GUID slot = Element(101);
  // Sent to a slot instead of the loader: the slot answers for the other elements of its loader,
  // here for a port.
  ASSERT_EQ(Control(slot, DTB_CONTROL_ELEMENT, 1300, 0, out), SVC_OK);
  EXPECT_TRUE(Same(out[0].value.guid, Element(1300)));

  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape M");
  // Element 100 is filled before the refusals, so that a move which went ahead in spite of a bad
  // index would be seen.
  ASSERT_EQ(PutState(Element(100), DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, 8, medium), SVC_OK);
  struct Case {
    uint32_t code, a, b, status;
  };
  // For the moves a is the destination and b the source. 1600 lies beyond all ranges, and 110 is
  // the first index past ten slots. Drive 0 is within the count of two, so it passes the index
  // check and fails later, for want of a drive.
  const Case refused[] = {
      {DTB_CONTROL_ELEMENT_MOVE, 100, 1600, DTB_STATUS_BAD_ELEMENT},
      {DTB_CONTROL_ELEMENT_MOVE, 1600, 100, DTB_STATUS_BAD_ELEMENT},
      {DTB_CONTROL_ELEMENT_MOVE, 100, 110, DTB_STATUS_BAD_ELEMENT},
      {DTB_CONTROL_ELEMENT_SET_ACTION, 1600, 3, DTB_STATUS_BAD_ELEMENT},
      {DTB_CONTROL_ELEMENT, 1500, 0, DTB_STATUS_BAD_ELEMENT},
      {DTB_CONTROL_ELEMENT, 0, 0, DTB_STATUS_NO_DRIVE_AT_ELEMENT},  // no drive registered
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << c.a);
    EXPECT_EQ(Control(loader_, c.code, c.a, c.b), c.status);
  }
  // None of the refused moves has touched element 100.
  std::vector<uint8_t> page = State(Element(100));
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), 8u);
  EXPECT_TRUE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium));

  // Destination first, then source, as the device controller reports a move.
  ASSERT_EQ(Control(loader_, DTB_CONTROL_ELEMENT_MOVE, 1300, 100), SVC_OK);
  page = State(Element(1300));
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), 8u);
  EXPECT_TRUE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium));
  // The move empties the source besides filling the destination.
  EXPECT_EQ(Get32(&State(Element(100))[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_EMPTY});

  // The action goes in through a slot and comes out through the loader, because the pending action
  // belongs to the loader as a whole. Kind 3 on element 107 with 7 in the high half means a move
  // from 107 to 7.
  ASSERT_EQ(Control(slot, DTB_CONTROL_ELEMENT_SET_ACTION, 107, 7u << 16 | 3), SVC_OK);
  ASSERT_EQ(Control(loader_, DTB_CONTROL_ELEMENT_GET_ACTION, 0, 0, out), SVC_OK);
  // The answer is, in order, the version, whether a move is pending, its source and its
  // destination.
  EXPECT_EQ(out[0].value.u32, uint32_t{DTB_INV_ACTION_VERSION});
  EXPECT_EQ(out[1].value.u32, 1u);
  EXPECT_EQ(out[2].value.u32, 107u);
  EXPECT_EQ(out[3].value.u32, 7u);
}

// A drive of the loader as the registration table describes it: drive element 0 of the
// loader, its registration active unless the test says otherwise.
struct LoaderDrive {
  SVC_GUID loader{};
  SVC_HANDLE classInfo = 0;
  uint32_t ready = 1;
};
// The registry's functions get no context argument, so they find the drive's facts through this
// pointer. It is set while a LoaderDrivesInstalled exists and null otherwise.
LoaderDrive* g_loaderDrive = nullptr;

uint32_t CheckLoaderDrive(const SVC_GUID*, bool ready) {
  // A drive that is not ready is refused only when the caller asks for readiness; other checks
  // succeed.
  return ready && g_loaderDrive->ready == 0 ? uint32_t{DTB_STATUS_DEVICE_NOT_READY}
                                            : uint32_t{SVC_OK};
}
uint32_t ClearLoaderDriveUse(const SVC_GUID*) {
  return SVC_OK;
}
uint32_t LoaderDriveFacts(const SVC_GUID* driveId, DTB_DEVICE_FACTS* facts) {
  *facts = DTB_DEVICE_FACTS{};
  // The class is read from the store, so the id must name an existing object. If it does not, the
  // caller gets that status and facts that are still cleared.
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(&DtbGlobals().globalRequest, driveId, &primary);
  if (status != SVC_OK) return status;
  facts->classId = primary.classId;
  facts->ready = g_loaderDrive->ready;
  facts->loaderInstance = kInstance;
  facts->driveIndex = 0;
  // The loader is reported present and ready whatever the drive's own state, so a refusal in the
  // test can only come from the drive.
  facts->hasLoader = 1;
  facts->loaderReady = 1;
  facts->loaderId = g_loaderDrive->loader;
  facts->classInfo = g_loaderDrive->classInfo;
  return SVC_OK;
}
constexpr DTB_DEVICE_REGISTRY kLoaderDrives{CheckLoaderDrive, ClearLoaderDriveUse,
                                            LoaderDriveFacts};

// The registration table of the drive while the test runs.
struct LoaderDrivesInstalled {
  explicit LoaderDrivesInstalled(LoaderDrive* drive) {
    // The facts are in place before the registry that reads them is installed, and the destructor
    // removes the registry first for the same reason.
    g_loaderDrive = drive;
    PrvSetDeviceRegistry(&kLoaderDrives);
  }
  ~LoaderDrivesInstalled() {
    PrvSetDeviceRegistry(nullptr);
    g_loaderDrive = nullptr;
  }
};

// The device controller tells a move of the library on the drive that asked for it: the drive's
// own object serves the element codes with its loader's inventory, so the medium's state goes
// from the slot to the drive element.
TEST_F(LoaderTest, ADriveInTheLoaderRecordsAMoveItReports) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const SVC_GUID drive = Add(Folder(DTB_MSG_DRIVES_FOLDER), OBJ_PHY_TAPE, "Drive 1");
  // Declaration order counts: the class info, then the facts that hold its handle, then the
  // installed registry. They are destroyed in reverse, so the registry goes before what it refers
  // to.
  device_class_info::Held classInfo;
  LoaderDrive facts{loader_, classInfo.handle()};
  const LoaderDrivesInstalled installed(&facts);
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape D");
  ASSERT_EQ(PutState(Element(100), DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, 8, medium), SVC_OK);

  facts.ready = 0;
  // Destination 0 is the drive's own element and source 100 the first slot. The drive is not
  // ready, so the request is refused before the inventory is changed.
  EXPECT_EQ(Control(drive, DTB_CONTROL_ELEMENT_MOVE, 0, 100),
            uint32_t{DTB_STATUS_DEVICE_NOT_READY});
  EXPECT_TRUE(Same(GetId(&State(Element(100))[DTB_INV_MEDIUM_AT]), medium)) << "nothing moved";

  facts.ready = 1;
  ASSERT_EQ(Control(drive, DTB_CONTROL_ELEMENT_MOVE, 0, 100), SVC_OK);
  // The drive's state property reads the page of element 0, the index its facts give, so the
  // medium shows there after the move.
  std::vector<uint8_t> page = State(drive);
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), 8u);
  EXPECT_TRUE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium));
  EXPECT_EQ(Get32(&State(Element(100))[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_EMPTY});
  // A drive has its indexes checked against the loader's counts as well: 110 is past ten slots.
  EXPECT_EQ(Control(drive, DTB_CONTROL_ELEMENT_MOVE, 0, 110), uint32_t{DTB_STATUS_BAD_ELEMENT});
}

// A drive found through registration; the lookup stands where the registration table will.
SVC_GUID g_drive{};
uint32_t LookUpDrive(const SVC_GUID*, uint32_t instance, uint32_t index, SVC_GUID* drive) {
  // Knows one drive, at index 1 of the test loader; for anything else it reports that no drive is
  // there.
  if (instance != kInstance || index != 1) return DTB_STATUS_NO_DRIVE_AT_ELEMENT;
  *drive = g_drive;
  return SVC_OK;
}

TEST_F(LoaderTest, DrivesAreFoundThroughRegistration) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  g_drive = Add(Folder(DTB_MSG_DRIVES_FOLDER), OBJ_PHY_TAPE, "Drive 1");
  PrvSetLoaderDriveLookup(LookUpDrive);
  EXPECT_TRUE(Same(Element(1), g_drive));
  SVC_GUID none{};
  // Index 0 is within the loader's two drives, so the refusal comes from the lookup and not from
  // the count.
  EXPECT_EQ(Element(0, &none), uint32_t{DTB_STATUS_NO_DRIVE_AT_ELEMENT});
  // The lookup goes on returning this id after the deletion. The caller then fails to read the
  // object and reports a bad element, which differs from the status for a drive that was not
  // found.
  Delete(g_drive);
  EXPECT_EQ(Element(1, &none), uint32_t{DTB_STATUS_BAD_ELEMENT});  // gone: cannot be read
}

TEST_F(LoaderTest, ALoaderLeftOutOfAPassLosesItsClassInfo) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  // Marked as initialised by hand, so that ending the pass has no initialisation to start and the
  // class info alone is tested.
  SetInitState(DTB_LOADER_INIT_DONE);
  EXPECT_EQ(EndOfPass(DTB_REG_FLAG_ACCEPTED), SVC_OK);
  EXPECT_TRUE(HasClassInfo());
  EXPECT_EQ(InitState(), uint32_t{DTB_LOADER_INIT_DONE});  // initialised: nothing starts
  // The same loader without the accepted flag counts as left out of the pass.
  EXPECT_EQ(EndOfPass(0), SVC_OK);
  EXPECT_FALSE(HasClassInfo());
}

TEST_F(LoaderTest, AStoppedLoaderIsInitialisedAgainAtTheNextEndOfRegistration) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  SetInitState(DTB_LOADER_INIT_DONE);
  // The stop's own status is ignored; what counts is the state it leaves behind.
  SUP_IGNORE_STATUS(Control(loader_, DTB_CONTROL_STOP, 0, 0));
  EXPECT_EQ(InitState(), uint32_t{DTB_LOADER_INIT_NONE});
  _tagDTBOBJECT object{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &loader_, 0, &object), SVC_OK);
  }
  // The object a client gets shows the same state in its other info, so both ways of asking have
  // to agree.
  EXPECT_EQ(object.otherInfo[DTB_LOADER_INIT_STATE_WORD], uint32_t{DTB_LOADER_INIT_NONE});
  EXPECT_EQ(object.flags & 0x80000000u, 0u);  // not usable until initialised

  // Ending the pass starts the initialisation in the background. No database guard is held while
  // waiting for it below, as the work may need the guard itself.
  EXPECT_EQ(EndOfPass(DTB_REG_FLAG_ACCEPTED), SVC_OK);
  // The work runs without a device controller here and so ends failed, with its status kept.
  std::unique_lock<std::mutex> hold(work_.mutex);
  // The predicate covers work that ended before the wait began as well as a wakeup without a
  // cause. Exactly one end is expected.
  ASSERT_TRUE(work_.changed.wait_for(hold, kBound, [&] { return work_.ends == 1; }));
  EXPECT_EQ(work_.state, uint32_t{DTB_LOADER_INIT_FAILED});
  EXPECT_NE(work_.status, uint32_t{SVC_OK});
  // Released before the database guard is taken, so this thread does not hold both locks at once.
  hold.unlock();
  uint32_t state = 0;
  uint32_t status = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvGetLoaderInitState(&loader_, &state, &status), SVC_OK);
  }
  EXPECT_EQ(state, uint32_t{DTB_LOADER_INIT_FAILED});
  // The status kept with the loader is the one the observer was told, so the reason of the failure
  // can still be asked for afterwards.
  EXPECT_EQ(status, work_.status);
}

TEST_F(LoaderTest, AFullInitialisationAskedForRunsAtTheEndOfThePass) {
  ASSERT_EQ(Register(2, 10, 0, DTB_REG_FLAG_FULL_INIT), SVC_OK);
  // With this state an ordinary end of pass starts nothing, as
  // ALoaderLeftOutOfAPassLosesItsClassInfo shows. Work that runs here is therefore due to the full
  // initialisation asked for at registration.
  SetInitState(DTB_LOADER_INIT_DONE);  // the class info starts it at 0
  EXPECT_EQ(EndOfPass(DTB_REG_FLAG_ACCEPTED), SVC_OK);
  std::unique_lock<std::mutex> hold(work_.mutex);
  ASSERT_TRUE(work_.changed.wait_for(hold, kBound, [&] { return work_.ends == 1; }));
}

TEST_F(LoaderTest, ObjectsThatAreNoLoadersAreRefused) {
  // A folder of the loader exists and is close to it, but has the wrong class. It is looked up
  // before this test takes the guard, because Folder takes its own.
  const SVC_GUID folder = Folder(DTB_MSG_SLOTS_FOLDER);
  DTB_ELEMENT_INFO info{};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(PrvGetLoaderInfo(&folder, &info), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(PrvSetupLoader(&folder), uint32_t{SVC_BAD_ARGUMENT});
  // The right class but not registered: a different status from the wrong class above, so a caller
  // can tell "not yet" from "not a loader".
  EXPECT_EQ(PrvGetLoaderInfo(&loader_, &info), uint32_t{DTB_STATUS_LOADER_NOT_READY});
}

constexpr uint32_t kIdentify = DTB_COMMAND_MEDIA_IDENTIFY;
constexpr uint32_t kImport = DTB_COMMAND_MEDIA_IMPORT;
constexpr uint32_t kFormat = DTB_COMMAND_MEDIA_FORMAT;
constexpr uint32_t kErase = DTB_COMMAND_MEDIA_ERASE;
constexpr uint32_t kRestore = DTB_COMMAND_MEDIA_RESTORE_CATALOG;
constexpr uint32_t kMove = DTB_COMMAND_MEDIA_MOVE;
constexpr uint32_t kInsert = DTB_COMMAND_MEDIA_INSERT;
constexpr uint32_t kRemove = DTB_COMMAND_MEDIA_REMOVE;
constexpr uint32_t kElementStatus = DTB_COMMAND_ELEMENT_STATUS;
constexpr uint32_t kInitialize = DTB_COMMAND_LOADER_INITIALIZE;
// The bit of the loader flags, word 11 of the registration, that says the loader can move media.
constexpr uint32_t kMovesMedia = 0x4;

// A slot's menu offers the media jobs its status allows, the move only where the loader moves
// media (or the status is 1), insert and remove only with import/export elements and a medium
// in place, the element status to a caller who may change the element, and never delete.
TEST_F(LoaderTest, ASlotsMenuFollowsItsStatusTheLoadersElementsAndTheCallersRights) {
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape S");
  struct Case {
    uint32_t state;
    uint32_t loaderFlags;
    uint32_t ports;
    uint32_t rights;
    std::vector<uint32_t> present;
    std::vector<uint32_t> absent;
  };
  // The rows work in pairs. State 0 gains move, insert and remove once the flags hold kMovesMedia
  // and there is a port. State 2 has the move with that flag and loses it without, while state 1
  // has it even without. The last two rows show what a caller with fewer rights loses: the element
  // status.
  const Case cases[] = {
      {0,
       1,
       0,
       kFullRights,
       {kIdentify, kImport, kFormat, kErase, kRestore, kElementStatus},
       {kMove, kInsert, kRemove}},
      {0,
       kMovesMedia,
       1,
       kFullRights,
       {kIdentify, kImport, kFormat, kErase, kRestore, kMove, kInsert, kRemove},
       {}},
      {1, 1, 0, kFullRights, {kIdentify, kMove}, {kImport, kFormat}},
      {2, kMovesMedia, 0, kFullRights, {kIdentify, kMove}, {kImport, kFormat, kErase}},
      {2, 1, 0, kFullRights, {kIdentify}, {kMove}},
      {DTB_ELEMENT_STATE_EMPTY,
       kMovesMedia,
       1,
       kFullRights,
       {kElementStatus},
       {kIdentify, kMove, kInsert, kRemove, kFormat}},
      {6, kMovesMedia, 0, kFullRights, {kIdentify}, {kMove, kFormat}},
      {7, kMovesMedia, 0, kFullRights, {kIdentify, kFormat, kErase, kMove}, {kImport, kRestore}},
      {8,
       1,
       1,
       kFullRights,
       {kIdentify, kImport, kFormat, kErase, kInsert, kRemove},
       {kRestore, kMove}},
      {8, 1, 0, DTB_RIGHT_VISIBLE | DTB_RIGHT_BACKUP, {kIdentify}, {kElementStatus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " flags " << c.loaderFlags
                                    << " ports " << c.ports << " rights " << c.rights);
    // Each row registers the same loader again, so ports and flags change between rows while slot
    // 102 stays in place.
    ASSERT_EQ(Register(2, 10, c.ports, 0, c.loaderFlags), SVC_OK);
    const SVC_GUID slot = Element(102);
    // States 7 and 8 get the medium; the others are written with a zero id.
    const bool holds = c.state == 7 || c.state == 8;
    ASSERT_EQ(PutState(slot, DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, c.state,
                       holds ? medium : SVC_GUID{}),
              SVC_OK);
    // Makes sure the state was not changed by the normalising when read back; otherwise the menu
    // would be judged against the wrong row.
    ASSERT_EQ(Get32(&State(slot)[DTB_INV_STATUS_AT]), c.state);
    const std::vector<uint32_t> menu = Menu(slot, c.rights);
    for (uint32_t command : c.present) EXPECT_TRUE(Has(menu, command)) << std::hex << command;
    for (uint32_t command : c.absent) EXPECT_FALSE(Has(menu, command)) << std::hex << command;
    // Holds for all rows, whatever the state, the flags or the rights.
    EXPECT_TRUE(Has(menu, kInitialize));
    EXPECT_FALSE(Has(menu, DTB_COMMAND_DELETE));
  }
}

// The loader's own menu holds its media jobs and its initialisation only while it has its
// class info; the engine's menu request reaches these handlers.
TEST_F(LoaderTest, ALoadersMenuAndPagesNeedItsClassInfo) {
  const std::vector<uint32_t> own = {
      DTB_COMMAND_MEDIA_EJECT, kInitialize, kIdentify, kImport, kFormat, kErase, kRestore};
  // Taken before any registration, when the loader object exists but has no class info.
  const std::vector<uint32_t> before = Menu(loader_, kFullRights);
  for (uint32_t command : own) EXPECT_FALSE(Has(before, command)) << std::hex << command;
  EXPECT_FALSE(Has(Pages(loader_), DTB_PAGE_DEVICE_STATUS));

  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const std::vector<uint32_t> after = Menu(loader_, kFullRights);
  for (uint32_t command : own) EXPECT_TRUE(Has(after, command)) << std::hex << command;
  EXPECT_TRUE(Has(Pages(loader_), DTB_PAGE_DEVICE_STATUS));

  DTBCTX context{};
  const SVC_GUID slot = Element(100);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Asks through the engine's general menu request and not through Menu, to show that it arrives
    // at the slot's handler.
    EXPECT_EQ(DtbClsGetContextInfo(&engine_, &slot, &context), SVC_OK);
  }
  const std::vector<uint32_t> served(context.commandIds, context.commandIds + DTB_CTX_ENTRIES);
  EXPECT_TRUE(Has(served, kInitialize));
  EXPECT_TRUE(Has(served, kIdentify));
  EXPECT_FALSE(Has(served, DTB_COMMAND_DELETE));
}

// Every element with a readable status offers its reservations; a virtual loader's slot
// offers its own page only while it may hold a medium.
TEST_F(LoaderTest, AnElementsPagesFollowItsLoaderAndStatus) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape P");
  SVC_GUID virtualLoader{};
  SVC_GUID virtualSlot{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &devices_, DTB_VLD_NO_NODE, CNT_VIR_LOADER, 0,
                                    "Virtual 1", &virtualLoader),
              SVC_OK);
    // Copied after Register has run, so the virtual loader gets the same counts: 2 drives, 10
    // slots and no ports.
    DTB_LOADER_REGISTRATION virtualRegistration = registration_;
    virtualRegistration.objectId = virtualLoader;
    virtualRegistration.classId = CNT_VIR_LOADER;
    // An instance of its own keeps the two loaders apart.
    virtualRegistration.instanceId = kInstance + 1;
    std::strcpy(virtualRegistration.description, "Virtual 1");
    uint32_t flags = 0;
    ASSERT_EQ(PrvRegisterLoader(&virtualRegistration, kRunning, &flags), SVC_OK);
    // Asked for directly, because the guard is already held and Element would ask loader_, not
    // this loader.
    ASSERT_EQ(DtbClsGetElementObjectId(&engine_, &virtualLoader, 101, &virtualSlot), SVC_OK);
  }
  struct Case {
    const SVC_GUID slot;
    uint32_t state;
    bool own;
  };
  // The physical slot in the last row has the same state as the first, so the difference in pages
  // comes from the kind of loader.
  const Case cases[] = {
      {virtualSlot, 8, true},
      {virtualSlot, DTB_ELEMENT_STATE_EMPTY, false},
      {virtualSlot, 2, false},
      {Element(101), 8, false},  // a physical loader's slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " own " << c.own);
    const bool holds = c.state == 8;
    ASSERT_EQ(PutState(c.slot, DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM, c.state,
                       holds ? medium : SVC_GUID{}),
              SVC_OK);
    const std::vector<uint32_t> pages = Pages(c.slot);
    EXPECT_EQ(Has(pages, DTB_PAGE_VIRTUAL_ELEMENT), c.own);
    // Expected in all four rows, the empty element included.
    EXPECT_TRUE(Has(pages, DTB_ELEMENT_RESERVATION_PROPERTY));
  }
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // TearDown deregisters loader_ alone, so this second loader has to be deregistered by the test
  // that made it.
  SUP_IGNORE_STATUS(PrvDeregisterLoader(&virtualLoader));
}

// A registration brings the stored pages in line: a medium deleted while the loader was away
// no longer stands in its slot's page, which now says foreign with the reason; pages of
// elements the loader does not have are left as they are.
TEST_F(LoaderTest, ARegistrationRefreshesTheStoredPagesOfTheLoadersElements) {
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape R");
  std::vector<uint8_t> record(DTB_MEDIA_RECORD_BYTES);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The medium needs a record for the put below to succeed, since storing this state also writes
    // the used-by names into it.
    ASSERT_EQ(DtbClsPutProperty(&engine_, &medium, DTB_MEDIA_RECORD_PROPERTY,
                                DTB_MEDIA_RECORD_BYTES, DTB_OPTION_UNCHECKED, record.data()),
              SVC_OK);
  }
  ASSERT_EQ(PutState(Element(104), DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM,
                     DTB_ELEMENT_STATE_MEDIA, medium),
            SVC_OK);
  SVC_GUID inventory{};
  {
    SVC_HANDLE handle = 0;
    DTB_LOADER_CLASS_INFO* info = nullptr;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The class info is borrowed just long enough to learn the inventory object's id, and is put
    // back under the same guard.
    ASSERT_EQ(PrvGetLoaderClassInfo(&loader_, &handle, &info), SVC_OK);
    inventory = info->inventory->objectId;
    SUP_IGNORE_STATUS(PrvPutLoaderClassInfo(handle, &info));
  }
  // Reads the page as it lies in the store, from the inventory object's own property. State would
  // go through the inventory, which normalises on reading and would hide whether the stored page
  // had been rewritten.
  const auto stored = [&](uint32_t element) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // Each element's page is a property of its own, numbered from DTB_INV_PAGE_PROPERTY by the
      // element index.
      EXPECT_EQ(DtbClsGetProperty(&engine_, &inventory, DTB_INV_PAGE_PROPERTY + element,
                                  DTB_INV_PAGE_BYTES, DTB_OPTION_UNCHECKED, page.data()),
                SVC_OK);
    }
    return page;
  };
  // A page of an element beyond the loader's counts, written as a stale one would be.
  std::vector<uint8_t> beyond = stored(104);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The copy names the same medium and goes to element 120, slot 21 of a loader with ten, so it
    // would turn foreign too if the refresh went beyond the counts.
    ASSERT_EQ(DtbClsPutProperty(&engine_, &inventory, DTB_INV_PAGE_PROPERTY + 120,
                                DTB_INV_PAGE_BYTES, DTB_OPTION_UNCHECKED, beyond.data()),
              SVC_OK);
  }
  Delete(medium);
  // Deleting the medium does not rewrite the page, so the change seen further down is the work of
  // the registration.
  EXPECT_EQ(Get32(&stored(104)[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_MEDIA})
      << "stored as it was written";

  // The counts are the same as before: the refresh belongs to registering and does not depend on a
  // change in the elements.
  ASSERT_EQ(Register(2, 10, 0), SVC_OK);
  const std::vector<uint8_t> page = stored(104);
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_FOREIGN});
  EXPECT_EQ(Get32(&page[DTB_INV_REASON_AT]), 4302u);
  EXPECT_FALSE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium));
  // This page names the deleted medium as well and still has its old state, because the refresh
  // stops at the loader's own elements.
  EXPECT_EQ(Get32(&stored(120)[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_MEDIA})
      << "slot 21 is none of the loader's";
}

}  // namespace
