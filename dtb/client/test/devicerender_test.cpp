// Tests of the status pages of drives and loaders and of the columns of drives, loaders and
// their elements against the catalog service: a loader's element blocks and the refresh its
// slot count asks for, a drive's usage and cleaning sections and its refresh bound, element
// numbers, initialisation states, and element names escaped in the page. The loader's element
// lookup is answered by a handler of the test's own in the loader class's control slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/texts.h"
#include "dtb/walk.h"
#include "render_support.h"
#include "sup/format.h"

namespace {

using namespace render_support;
using store_fixture::Put32;
using store_fixture::Put64;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kOpticalDrive = 0x252;
constexpr uint32_t kSlot = 0x253;
constexpr uint32_t kPort = 0x254;
constexpr uint32_t kVirtualSlot = 0x262;
constexpr uint32_t kVirtualPort = 0x263;
constexpr uint32_t kWrote = 1700000000;
constexpr uint32_t kReadAt = kWrote + 100;
constexpr uint32_t kCleaned = kWrote - 86400;

std::map<uint32_t, SVC_GUID>*& Elements() {
  static std::map<uint32_t, SVC_GUID>* elements = nullptr;
  return elements;
}

uint32_t AnswerElement(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code != DTB_CONTROL_ELEMENT) return SVC_NOT_HANDLED;
  const auto found = Elements()->find(call->variants[0].value.u32);
  if (found == Elements()->end()) return SVC_NOT_FOUND;
  call->variants[0] = SVC_VARIANT{};
  call->variants[0].type = SVC_VT_GUID;
  call->variants[0].value.guid = found->second;
  return SVC_OK;
}

// The element state record of drives and elements comes from a loader's inventory, which
// needs a registered loader; the test's classes answer it with a record whose status code is 1.
constexpr uint32_t kStateClasses[] = {kTapeDrive, kOpticalDrive, kSlot, kPort};
DTB_CLASS_OPERATION gSavedGetProperty[std::size(kStateClasses)] = {};

uint32_t AnswerState(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  size_t slot = 0;
  while (slot < std::size(kStateClasses) && kStateClasses[slot] != call->classId) ++slot;
  if (call->propertyId != DTB_PRP_ELEMENT_STATE || slot == std::size(kStateClasses))
    return slot < std::size(kStateClasses) ? gSavedGetProperty[slot](block) : SVC_NOT_FOUND;
  std::vector<uint8_t> state(DTB_ELEMENT_STATE_BYTES);
  Put32(&state[4], 1);
  std::memcpy(call->buffer, state.data(), std::min<size_t>(call->length, state.size()));
  return SVC_OK;
}

class DeviceRenderTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntGetClass(kLoader, &loaderClass_), SVC_OK);
    saved_ = loaderClass_->ControlObject;
    loaderClass_->ControlObject = AnswerElement;
    for (size_t i = 0; i < std::size(kStateClasses); ++i) {
      _tagDTBCLS* descriptor = EntGetClassEx(kStateClasses[i]);
      ASSERT_NE(descriptor, nullptr);
      gSavedGetProperty[i] = descriptor->GetProperty;
      descriptor->GetProperty = AnswerState;
    }
    Elements() = &elements_;
    host_ = Add(root_, kMachine, "alpha");
  }
  void TearDown() override {
    if (loaderClass_ != nullptr) loaderClass_->ControlObject = saved_;
    for (size_t i = 0; i < std::size(kStateClasses); ++i) {
      _tagDTBCLS* descriptor = EntGetClassEx(kStateClasses[i]);
      if (descriptor != nullptr && gSavedGetProperty[i] != nullptr)
        descriptor->GetProperty = gSavedGetProperty[i];
    }
    Elements() = nullptr;
    RenderTest::TearDown();
  }

  SVC_GUID AddLoader(const char* name, uint32_t drives, uint32_t slots, uint32_t ports) {
    _tagDTBOBJECT record = Named(kLoader, name);
    record.otherInfo[8] = drives;
    record.otherInfo[9] = slots;
    record.otherInfo[10] = ports;
    return AddRecord(host_, record);
  }
  // An element of the loader at the index, which the loader names when asked.
  SVC_GUID AddElement(const SVC_GUID& loader, uint32_t classId, const char* name, uint32_t index) {
    _tagDTBOBJECT record = Named(classId, name);
    record.otherInfo[9] = index;
    const SVC_GUID id = AddRecord(loader, record);
    elements_[index] = id;
    return id;
  }
  SVC_GUID AddDrive(uint32_t classId, const char* name) {
    const SVC_GUID id = Add(host_, classId, name);
    std::vector<uint8_t> usage(48);
    const uint32_t groups[3][2] = {{kWrote, 30}, {kReadAt, 40}, {kCleaned, 50}};
    for (uint32_t g = 0; g < 3; ++g) {
      Put32(&usage[16 * g], groups[g][0]);
      Put32(&usage[16 * g + 4], groups[g][1]);
      Put64(&usage[16 * g + 8], uint64_t{g + 1} << 20);
    }
    EXPECT_EQ(Put(engine_, id, DTB_PRP_MEDIA_INFO, usage), SVC_OK);
    return id;
  }
  std::string StatusText(const SVC_GUID& id, uint32_t parts) {
    char text[8192] = {};
    EXPECT_EQ(EntGetElementStatusString(view_, &id, parts, 0, sizeof text, text), SVC_OK);
    return text;
  }
  std::string ActionText(uint32_t word) {
    SVC_GUID none{};
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&none));
    char text[8192] = {};
    EXPECT_EQ(EntGetElementActionString(view_, &none, word, sizeof text, text), SVC_OK);
    return text;
  }

  _tagDTBCLS* loaderClass_ = nullptr;
  DTB_CLASS_OPERATION saved_ = nullptr;
  std::map<uint32_t, SVC_GUID> elements_;
  SVC_GUID host_{};
};

TEST_F(DeviceRenderTest, ALoadersPageListsItsBlocksAndAsksForARefreshByItsSlots) {
  const struct {
    const char* name;
    uint32_t drives;
    uint32_t slots;
    uint32_t ports;
    uint32_t refresh;
  } kCases[] = {
      {"no slots", 1, 0, 1, 2500},     {"50 slots", 1, 50, 0, 2500},
      {"60 slots", 1, 60, 1, 5000},    {"101 slots", 0, 101, 0, 10000},
      {"251 slots", 0, 251, 0, 20000}, {"501 slots", 1, 501, 1, 30000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    elements_.clear();
    const SVC_GUID loader = AddLoader(c.name, c.drives, c.slots, c.ports);
    SVC_GUID drive{}, slot{}, port{};
    const std::string name = c.name;
    if (c.drives != 0) drive = AddElement(loader, kTapeDrive, (name + " drive").c_str(), 0);
    if (c.slots != 0) slot = AddElement(loader, kSlot, (name + " slot").c_str(), 100);
    if (c.ports != 0) port = AddElement(loader, kPort, (name + " port").c_str(), 1300);
    const Rendered page = Render(loader);
    std::string expected;
    if (c.drives != 0) expected += S(0x2802FC, L(name + " drive", StatusText(drive, 6)));
    if (c.slots != 0) expected += S(0x2802FD, L(name + " slot", StatusText(slot, 6)));
    if (c.ports != 0) expected += S(0x2802FE, L(name + " port", StatusText(port, 6)));
    EXPECT_EQ(page.text, Crlf(expected));
    EXPECT_EQ(page.refresh, c.refresh);
  }
}

TEST_F(DeviceRenderTest, AnElementThatActsShowsItsActionAndOneThatCannotBeHadIsLeftOut) {
  const SVC_GUID loader = AddLoader("Library", 3, 0, 0);
  const SVC_GUID first = AddElement(loader, kTapeDrive, "Drive 1", 0);
  // A drive shows the action its element state holds while it is registered.
  elements_[1] = AddRecord(loader, Named(kTapeDrive, "Drive 2"));
  MarkRegistered(elements_[1]);
  std::vector<uint8_t> action(68);
  Put32(action.data(), 18);
  ASSERT_EQ(Put(engine_, elements_[1], 0x20010A05, action), SVC_OK);
  // Index 2 names no element.
  const Rendered page = Render(loader);
  EXPECT_EQ(
      page.text,
      Crlf(S(0x2802FC, L("Drive 1", StatusText(first, 6)) +
                           L("Drive 2", StatusText(elements_[1], 6) + " : " + ActionText(18)))));
}

TEST_F(DeviceRenderTest, ADrivesPageShowsItsStateAndUsageAndOnlyATapeDriveItsCleaning) {
  const struct {
    const char* name;
    uint32_t classId;
    bool cleaning;
  } kCases[] = {{"tape", kTapeDrive, true}, {"optical", kOpticalDrive, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SVC_GUID drive = AddDrive(c.classId, c.name);
    const Rendered page = Render(drive);
    std::string expected = S(
        0x2801AB, L(T(0x280240) + ":", ActionText(0)) + L(T(0x280208) + ":", StatusText(drive, 6)));
    expected += S(0x2801AC, L(0x2801AD, Date(kWrote, 1)) + L(0x2801AE, Elapsed(30)) +
                                L(0x2801AF, Size(1 << 20)) + L(0x2801B0, Date(kReadAt, 1)) +
                                L(0x2801B1, Elapsed(40)) + L(0x2801B2, Size(2 << 20)));
    if (c.cleaning)
      expected += S(0x2801B3, L(0x2801B4, Date(kCleaned, 4)) + L(0x2801B5, Elapsed(50)) +
                                  L(0x2801B6, Size(3 << 20)));
    EXPECT_EQ(page.text, Crlf(expected));
    EXPECT_EQ(page.refresh, 2500u) << "never later than 2.5 s";
  }
}

TEST_F(DeviceRenderTest, ADriveNeverUsedShowsOnlyTheTimesOfItsGroups) {
  const SVC_GUID drive = Add(host_, kTapeDrive, "fresh");
  const Rendered page = Render(drive);
  EXPECT_EQ(page.text, Crlf(S(0x2801AB, L(T(0x280240) + ":", ActionText(0)) +
                                            L(T(0x280208) + ":", StatusText(drive, 6))) +
                            S(0x2801AC, L(0x2801AD, Date(0, 1)) + L(0x2801B0, Date(0, 1))) +
                            S(0x2801B3, L(0x2801B4, Date(0, 4)))));
}

TEST_F(DeviceRenderTest, ElementColumnsNumberSlotsAndPortsFromOne) {
  const struct {
    uint32_t classId;
    uint32_t index;
    std::string text;
  } kCases[] = {
      {kSlot, 100, T(0x280202).replace(T(0x280202).find("%u"), 2, "1")},
      {kVirtualSlot, 159, T(0x280202).replace(T(0x280202).find("%u"), 2, "60")},
      {kPort, 1300, T(0x280203).replace(T(0x280203).find("%u"), 2, "1")},
      {kVirtualPort, 1301, T(0x280203).replace(T(0x280203).find("%u"), 2, "2")},
      {0x255, 1300, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    _tagDTBOBJECT record = Named(c.classId, "element");
    record.otherInfo[9] = c.index;
    const Column column = ColumnOf(record, 0x50003);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, 15000u);
  }
}

TEST_F(DeviceRenderTest, LoaderColumnsShowTheInitialisationStateWhenTheLoaderAllowsIt) {
  char failed[256] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(failed, sizeof failed, "%e", 36u));
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t state;
    std::string text;
    uint32_t refresh;
  } kCases[] = {
      {"not shown", 0, 2, "", 5000},
      {"not initialised", 0x40000000, 0, T(0x2801F0), 5000},
      {"initialising", 0x40000000, 1, T(0x2801F1), 1000},
      {"initialised", 0x40000000, 2, T(0x2801F2), 60000},
      {"failed", 0x40000000, 3, failed, 60000},
      {"unknown", 0x40000000, 7, "???", 60000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _tagDTBOBJECT record = Named(kLoader, "Library");
    record.flags = c.flags;
    record.otherInfo[12] = c.state;
    record.otherInfo[13] = 36;
    const Column column = ColumnOf(record, 0x30001);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, c.refresh);
  }
  _tagDTBOBJECT counts = Named(kLoader, "Library");
  counts.otherInfo[8] = 2;
  counts.otherInfo[9] = 0;
  counts.otherInfo[10] = 4;
  EXPECT_EQ(ColumnOf(counts, 0x30002).text, "2");
  EXPECT_EQ(ColumnOf(counts, 0x30003).text, "") << "a count of 0 shows nothing";
  EXPECT_EQ(ColumnOf(counts, 0x30004).text, "4");
  EXPECT_EQ(ColumnOf(counts, 2).text, "Library") << "the root's columns below";
}

TEST_F(DeviceRenderTest, DriveColumnsShowUsageTimesAndTheTapeCondition) {
  const SVC_GUID tape = AddDrive(kTapeDrive, "tape");
  const SVC_GUID optical = AddDrive(kOpticalDrive, "optical");
  _tagDTBOBJECT tapeRecord = ReadRecord(tape);
  tapeRecord.otherInfo[16] = 77;
  tapeRecord.otherInfo[17] = 1;
  _tagDTBOBJECT opticalRecord = ReadRecord(optical);
  opticalRecord.otherInfo[17] = 1;
  char date[64] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(date, sizeof date, "%1m", kWrote));
  const struct {
    const char* name;
    const _tagDTBOBJECT* record;
    uint32_t column;
    std::string text;
  } kCases[] = {
      {"first group", &tapeRecord, 15, date},
      {"condition of a tape", &tapeRecord, 18, T(0x28021F)},
      {"no condition on an optical drive", &opticalRecord, 18, ""},
      {"the drive's value", &tapeRecord, 17, "77"},
      {"no value", &opticalRecord, 17, ""},
      {"no task", &tapeRecord, 0x50004, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Column column = ColumnOf(*c.record, c.column);
    EXPECT_EQ(column.status, SVC_OK);
    EXPECT_EQ(column.text, c.text);
    EXPECT_EQ(column.refresh, 60000u);
  }
  const Column state = ColumnOf(tapeRecord, 0x50006);
  EXPECT_EQ(state.text, StatusText(tape, 0));
  EXPECT_EQ(state.refresh, 5000u) << "the element columns' own refresh";
}

TEST_F(DeviceRenderTest, NamesAreEscapedInTheLoadersAndTheDrivesPagesAndColumns) {
  const SVC_GUID loader = AddLoader("Library", 0, 1, 0);
  AddElement(loader, kSlot, "<script>x", 100);
  const SVC_GUID drive = AddDrive(kTapeDrive, "<script>x drive");
  for (const SVC_GUID& id : {loader, drive}) {
    const Rendered page = Render(id, kStatusPage, STREAM_TYPE_HTML, 0);
    EXPECT_EQ(page.text.find("<script>x"), std::string::npos) << page.text;
    EXPECT_NE(page.text.find("&lt;script&gt;x"), std::string::npos) << page.text;
  }
  EXPECT_EQ(ColumnOf(ReadRecord(drive), 2).text, "&lt;script&gt;x drive");
}

}  // namespace
