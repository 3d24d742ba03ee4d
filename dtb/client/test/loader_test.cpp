// Tests of the client's loader questions against the catalog service: the loader's class
// answers the element and action control codes (a handler of the test's own in the loader
// class's control slot), the action text names the two elements of a move source first, a
// malformed answer gives 36, which devices stand in a loader, and the element status written
// to a row of elements in order.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbsxvld_int.h"
#include "dbsxctl_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/walk.h"
#include "sup/errtext.h"
#include "sup/message.h"

namespace {

using catalog_service::ServiceTest;
using store_fixture::Same;

// Class numbers as the catalog uses them. The loader's class is the one whose control slot the
// fixture replaces, the others are devices and elements placed in or beside it.
constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kOpticalDrive = 0x252;
constexpr uint32_t kSlot = 0x253;
constexpr uint32_t kVirtualDrive = 0x261;
constexpr uint32_t kDiskDriver = 0x503;

// What the test's loader answers: its elements by number and its action variants.
struct LoaderScript {
  std::map<uint32_t, SVC_GUID> elements;
  // A variant left zeroed has type 0, which stands for an answer that is not a number.
  SVC_VARIANT action[4] = {};
  uint32_t actionStatus = SVC_OK;
  uint32_t actionsAsked = 0;
};

// The control slot holds a plain function that receives only the call block, so the running test's
// script has to be reached through a static. It is returned by reference so that SetUp can set it
// and TearDown can clear it.
LoaderScript*& Script() {
  static LoaderScript* script = nullptr;
  return script;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// Stands in the loader class's control slot. An element question brings the number in variant 0
// and gets the object's id back in that same variant, and any code other than the two known here
// is answered as not handled.
uint32_t AnswerLoader(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  LoaderScript* script = Script();
  if (call->code == DTB_CONTROL_ELEMENT) {
    const auto found = script->elements.find(call->variants[0].value.u32);
    if (found == script->elements.end()) return SVC_NOT_FOUND;
    // The whole variant is cleared before the id goes in, so nothing of the number that was sent
    // remains. The lookup is already done by then.
    call->variants[0] = SVC_VARIANT{};
    call->variants[0].type = SVC_VT_GUID;
    call->variants[0].value.guid = found->second;
    return SVC_OK;
  }
  if (call->code != DTB_CTL_LOADER_ACTION) return SVC_NOT_HANDLED;
  ++script->actionsAsked;
  // Checked before the answers are copied in, since the same four variants carry the question and
  // the reply.
  for (const SVC_VARIANT& sent : call->variants) EXPECT_EQ(sent.type, 0u) << "sent zeroed";
  // The variants are filled in even when actionStatus is a failure, so a caller that ignored the
  // status would find a usable answer and be caught.
  for (int i = 0; i < 4; ++i) call->variants[i] = script->action[i];
  return script->actionStatus;
}

std::string Text(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, number));
}

class LoaderTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check the code
    // below would run on a service that did not start.
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntGetClass(kLoader, &descriptor_), SVC_OK);
    // EntGetClass hands out a pointer to the class's descriptor, not a copy. The old handler is
    // kept so that TearDown can put it back and later tests do not reach this one.
    saved_ = descriptor_->ControlObject;
    descriptor_->ControlObject = AnswerLoader;
    Script() = &script_;
    // Drives stand on a host, as every drive does.
    host_ = Add(root_, 0x403, "alpha");
    loader_ = Add(host_, kLoader, "Library");
    slot_ = Add(loader_, kSlot, "Slot 1");
    drive_ = Add(loader_, kTapeDrive, "Drive 1");
    // Element numbers are the loader's own and need not be consecutive. Number 0 is a valid
    // element, the drive, so it must not be taken for "none".
    script_.elements[100] = slot_;
    script_.elements[0] = drive_;
  }
  void TearDown() override {
    // The descriptor is null if SetUp stopped early. The handler is restored before the script
    // pointer is cleared, because AnswerLoader uses that pointer unchecked.
    if (descriptor_ != nullptr) descriptor_->ControlObject = saved_;
    Script() = nullptr;
    ServiceTest::TearDown();
  }

  // An object whose otherInfo word 8 holds the value.
  SVC_GUID AddDevice(uint32_t classId, const char* name, uint32_t info8) {
    _tagDTBOBJECT record = Named(classId, name);
    record.otherInfo[8] = info8;
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // A virtual loader is made without its node, so no library is created on one.
      const uint32_t options =
          uint32_t{DTB_OPTION_UNCHECKED} | (classId == CNT_VIR_LOADER ? DTB_VLD_NO_NODE : 0u);
      EXPECT_EQ(DtbClsAddObject(&engine_, &host_, options, &record, &id), SVC_OK);
    }
    return id;
  }

  _tagDTBCLS* descriptor_ = nullptr;
  DTB_CLASS_OPERATION saved_ = nullptr;
  LoaderScript script_;
  SVC_GUID host_{};
  SVC_GUID loader_{};
  SVC_GUID slot_{};
  SVC_GUID drive_{};
};

TEST_F(LoaderTest, TheElementObjectIsTheOneTheLoaderNames) {
  const SVC_HANDLE view = View();
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetElementObject(view, &loader_, 100, &record), SVC_OK);
  EXPECT_STREQ(record.name, "Slot 1");
  EXPECT_TRUE(Same(record.objectId, slot_));
  // The name is overwritten so that a failed question which still wrote to the record would show.
  std::strcpy(record.name, "untouched");
  EXPECT_EQ(EntGetElementObject(view, &loader_, 101, &record), SVC_NOT_FOUND);
  EXPECT_STREQ(record.name, "untouched");
  EXPECT_EQ(EntGetElementObject(view, &loader_, 100, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(LoaderTest, TheActionTextNamesAMoveSourceFirstOrSaysThereIsNone) {
  const SVC_HANDLE view = View();
  const std::string move = "Moving Slot 1 to Drive 1";
  // The expected move texts below are spelled out, so the message they are made from is pinned
  // first. A changed message then fails here and not in each case.
  ASSERT_EQ(Text(0x0362), "Moving %s to %s");
  // Variant 0 must be a 1, variant 1 is the action, and for action 1 variants 2 and 3 are source
  // and target. With {1, 1, 100, 0}, element 100 is Slot 1 and 0 is Drive 1, giving "Moving Slot 1
  // to Drive 1". Action 2 succeeds but leaves the text alone.
  const struct {
    const char* what;
    SVC_VARIANT action[4];
    uint32_t status;
    std::string text;
  } kCases[] = {
      {"no action", {Number(1), Number(0)}, SVC_OK, Text(0x0363)},
      {"a move", {Number(1), Number(1), Number(100), Number(0)}, SVC_OK, move},
      {"a move back",
       {Number(1), Number(1), Number(0), Number(100)},
       SVC_OK,
       "Moving Drive 1 to Slot 1"},
      {"another action", {Number(1), Number(2), Number(100), Number(0)}, SVC_OK, "as it was"},
      {"not answered", {Number(0), Number(0)}, SVC_BAD_ARGUMENT, "as it was"},
      {"answer not a number", {SVC_VARIANT{}, Number(0)}, SVC_BAD_ARGUMENT, "as it was"},
      {"an action not a number", {Number(1), SVC_VARIANT{}}, SVC_BAD_ARGUMENT, "as it was"},
      {"a move without its target",
       {Number(1), Number(1), Number(100)},
       SVC_BAD_ARGUMENT,
       "as it was"},
      {"a move from a missing element",
       {Number(1), Number(1), Number(107), Number(0)},
       SVC_NOT_FOUND,
       "as it was"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // All four are set in each round, so a case with fewer variants gets zeroed ones and not those
    // of the case before.
    for (int i = 0; i < 4; ++i) script_.action[i] = c.action[i];
    char text[128] = "as it was";
    EXPECT_EQ(EntGetLoaderActionString(view, &loader_, sizeof text, text), c.status);
    EXPECT_EQ(std::string(text), c.text);
  }

  script_.action[0] = Number(1);
  script_.action[1] = Number(1);
  script_.action[2] = Number(100);
  script_.action[3] = Number(0);
  // Seven bytes leave room for six characters and the terminator, so the text is cut to "Moving"
  // and the call still succeeds.
  char small[7] = "x";
  ASSERT_EQ(EntGetLoaderActionString(view, &loader_, sizeof small, small), SVC_OK);
  EXPECT_EQ(std::string(small), move.substr(0, sizeof small - 1)) << "cut to the size";

  // The script still holds the valid move, so only the status tells the client to leave the text
  // as it was.
  script_.actionStatus = SVC_NOT_HANDLED;
  char text[16] = "as it was";
  EXPECT_EQ(EntGetLoaderActionString(view, &loader_, sizeof text, text), SVC_NOT_HANDLED)
      << "the loader's failure is the caller's";
  EXPECT_STREQ(text, "as it was");
}

TEST_F(LoaderTest, LoadersAndDrivesThatStandInALoaderAreInALoader) {
  const SVC_HANDLE view = View();
  // The two loader classes count as in a loader even with word 8 at 0. The drive classes count
  // only with a nonzero word, and a slot or a workgroup does not count even with 5.
  const struct {
    uint32_t classId;
    uint32_t info8;
    uint32_t inLoader;
  } kCases[] = {
      {kLoader, 0, 1},       {CNT_VIR_LOADER, 0, 1}, {kTapeDrive, 0, 0},        {kTapeDrive, 5, 1},
      {kOpticalDrive, 5, 1}, {kVirtualDrive, 5, 1},  {OBJ_PHY_REMOVABLE, 5, 1}, {kDiskDriver, 5, 1},
      {kDiskDriver, 0, 0},   {kSlot, 5, 0},          {CNT_WORKGROUP, 5, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.classId) + " with " + std::to_string(c.info8));
    const SVC_GUID id =
        AddDevice(c.classId, ("Device " + std::to_string(&c - kCases)).c_str(), c.info8);
    _tagDTBOBJECT record{};
    ASSERT_EQ(EntGetObject(view, &id, 0, &record), SVC_OK);
    ASSERT_EQ(record.otherInfo[8], c.info8) << "the fixture's word reached the catalog";
    // 7 is neither of the two answers, so a flag that was not written cannot pass for one.
    uint32_t flag = 7;
    ASSERT_EQ(EntDeviceInLoader(view, &id, &flag), SVC_OK);
    EXPECT_EQ(flag, c.inLoader);
  }
  SVC_GUID missing = loader_;
  missing.data[3] += 1000;
  uint32_t flag = 7;
  EXPECT_NE(EntDeviceInLoader(view, &missing, &flag), SVC_OK);
  EXPECT_EQ(flag, 7u);
}

TEST_F(LoaderTest, TheElementStatusGoesToEachElementInOrderUntilOneFails) {
  const SVC_HANDLE view = View();
  // The row goes to objects that keep the status as it comes: the slots of a loader that was
  // never set up refuse it, and the loop, not the loader, is what this shows.
  const SVC_GUID first = Add(host_, CNT_WORKGROUP, "Row 1");
  const SVC_GUID second = Add(host_, CNT_WORKGROUP, "Row 2");
  SVC_GUID missing = second;
  missing.data[3] += 1000;
  const SVC_GUID third = Add(host_, CNT_WORKGROUP, "Row 3");
  // The bytes run 1, 2, 3 and so on, so the zeroed buffer that stored reads into cannot match by
  // itself.
  uint8_t status[DTB_ELEMENT_STATUS_BYTES];
  for (uint32_t i = 0; i < sizeof status; ++i) status[i] = static_cast<uint8_t>(i + 1);

  auto stored = [&](const SVC_GUID& id) {
    std::vector<uint8_t> bytes(DTB_ELEMENT_STATUS_BYTES);
    return EntGetProperty(view, &id, DTB_ELEMENT_STATUS_PROPERTY, DTB_ELEMENT_STATUS_BYTES, 0,
                          bytes.data()) == SVC_OK &&
           std::memcmp(bytes.data(), status, sizeof status) == 0;
  };

  // With a count of 0 the null pointers are not an error, and no request goes to the service.
  EXPECT_EQ(EntPutElementStatusEx(view, 0, nullptr, nullptr), SVC_OK) << "nothing to write";
  EXPECT_EQ(Served(DTB_REQUEST_PUT_PROPERTY), 0u);

  const SVC_GUID row[] = {first, second, missing, third};
  EXPECT_NE(EntPutElementStatusEx(view, 4, row, status), SVC_OK);
  // Two writes that succeed and the one that fails make three. The request for the last object is
  // not sent, and the two already written stay written.
  EXPECT_EQ(Served(DTB_REQUEST_PUT_PROPERTY), 3u) << "the failure ends the row";
  EXPECT_TRUE(stored(first));
  EXPECT_TRUE(stored(second));
  EXPECT_FALSE(stored(third));

  // The same bytes are accepted by this object on its own, so its missing status above came from
  // the row ending early.
  ASSERT_EQ(EntPutElementStatus(view, &third, status), SVC_OK);
  EXPECT_TRUE(stored(third));
  EXPECT_EQ(EntPutElementStatus(view, &third, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntPutElementStatus(view, nullptr, status), SVC_BAD_ARGUMENT);
}

}  // namespace
