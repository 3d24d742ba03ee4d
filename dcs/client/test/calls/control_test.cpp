// Control calls: the CONTROL_OBJECT bytes each call sends, what it reads back from a whole
// reply, and what it makes of a reply that is not one.
#include <functional>
#include <string>

#include "dcs_standin.h"
#include "sup/message.h"

namespace {

using namespace dcs_standin;

constexpr SVC_HANDLE kDevice = 0xC0C0;
constexpr SVC_GUID kMedia{{0x1002, 0x5A53, 0x30, 0x31}};

uint32_t U32(const Received& received, uint32_t offset) {
  return bytes::GetU32(received.packet.data() + offset);
}

// Variant i of a request (at 32) or of a reply body (at 20).
uint32_t RequestVariant(uint32_t i) {
  return 32 + DCS_VARIANT_BYTES * i;
}
uint32_t ReplyVariant(uint32_t i) {
  return 20 + DCS_VARIANT_BYTES * i;
}

class ControlTest : public DcsClientTest {
 protected:
  void SetUp() override {
    DcsClientTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = Allocated(kDevice);
  }

  // A whole reply whose variants are set by (index, type, low word, high word).
  struct Out {
    uint32_t index;
    uint32_t type;
    uint32_t low;
    uint32_t high;
  };
  void Reply(std::initializer_list<Out> outs, uint32_t status = SVC_OK) {
    Body body(DCS_CONTROL_OBJECT_REPLY_BYTES);
    for (const Out& out : outs) {
      body.U32(ReplyVariant(out.index), out.type);
      body.U32(ReplyVariant(out.index) + 8, out.low);
      body.U32(ReplyVariant(out.index) + 12, out.high);
    }
    CanBody(DCS_REQUEST_CONTROL_OBJECT, body, status);
  }

  Received Sent() {
    const auto sent = LogOf(DCS_REQUEST_CONTROL_OBJECT);
    EXPECT_EQ(sent.size(), 1u);
    ClearLog();
    return sent.empty() ? Received{} : sent[0];
  }

  SVC_HANDLE device_ = 0;
};

TEST_F(ControlTest, EachCallSendsItsCodeAndVariants) {
  struct In {
    uint32_t index;
    uint32_t type;
    uint32_t value;
  };
  struct Case {
    const char* name;
    std::function<uint32_t(SVC_HANDLE)> call;
    uint32_t code;
    std::vector<In> in;
  };
  const std::vector<Case> cases = {
      {"stream buffer", EntDcsAllocateStreamBuffer, 1, {}},
      {"release stream buffer", EntDcsReleaseStreamBuffer, 2, {}},
      {"open", [](SVC_HANDLE d) { return EntDcsOpenDevice(d, 6); }, 3, {{0, 5, 6}, {1, 12, 0}}},
      {"close", EntDcsCloseDevice, 4, {}},
      {"lock", EntDcsLockMedia, 5, {}},
      {"unlock", EntDcsUnlockMedia, 6, {}},
      {"dismount", EntDcsDismountMedia, 8, {}},
      {"eject", EntDcsEjectMedia, 11, {}},
      {"erase", [](SVC_HANDLE d) { return EntDcsEraseMedia(d, 2); }, 12, {{0, 5, 2}}},
      {"retension", EntDcsRetensionMedia, 13, {}},
      {"move", [](SVC_HANDLE d) { return EntDcsMoveMedia(d, 100, 1300); }, 14,
       {{0, 5, 100}, {1, 5, 1300}}},
      {"flush", EntDcsFlushWrite, 15, {}},
      {"marks", [](SVC_HANDLE d) { return EntDcsWriteMarks(d, 2, 1); }, 17, {{0, 5, 2}, {1, 5, 1}}},
      {"clean", [](SVC_HANDLE d) { return EntDcsCleanDevice(d, 9); }, 19, {{0, 5, 9}}},
      {"set position, none", [](SVC_HANDLE d) { return EntDcsSetPosition(d, nullptr); }, 21,
       {{0, 5, 0}, {1, 5, 0}}},
      {"set position",
       [](SVC_HANDLE d) {
         const DCS_POSITION at{77, 0x01000005};
         return EntDcsSetPosition(d, &at);
       },
       21, {{0, 5, 77}, {1, 5, 0x01000005}}},
      {"return marks", [](SVC_HANDLE d) { return EntDcsSetReturnMarksMode(d, 1); }, 23,
       {{0, 5, 1}}},
      {"initialise loader", [](SVC_HANDLE d) { return EntDcsInitializeLoader(d, 1); }, 24,
       {{0, 5, 1}}},
      {"queue eject", EntDcsQueueEjectMedia, 25, {}},
      {"set block size", [](SVC_HANDLE d) { return EntDcsSetLogicalBlockSize(d, 512); }, 28,
       {{0, 5, 512}}},
      {"physical open", [](SVC_HANDLE d) { return EntDcsPhyOpenDevice(d, 1, nullptr); }, 29,
       {{0, 5, 1}, {1, 12, 0}}},
      {"physical close", EntDcsPhyCloseDevice, 30, {}},
      {"loader init state", [](SVC_HANDLE d) { return EntDcsSetLoaderInitState(d, 2, 4071); },
       33, {{0, 5, 2}, {1, 13, 4071}}},
      {"pad", [](SVC_HANDLE d) { return EntDcsPadToBlockPosition(d, 4096); }, 34,
       {{0, 5, 4096}}},
      {"capacity", [](SVC_HANDLE d) { return EntDcsSetCapacity(d, 90); }, 36, {{0, 5, 90}}},
      {"task info", [](SVC_HANDLE d) { return EntDcsSetTaskInfo(d, 0x1234); }, 65,
       {{0, 107, 0}, {1, 14, 0x1234}}},
      {"begin session", [](SVC_HANDLE d) { return EntDcsLtfBeginSession(d, DCS_LTF_SPAN); }, 69,
       {{0, 5, DCS_LTF_SPAN}}},
      {"end session", EntDcsLtfEndSession, 70, {}},
  };
  for (const Case& c : cases) {
    Reply({});
    EXPECT_EQ(c.call(device_), SVC_OK) << c.name;
    const Received sent = Sent();
    ASSERT_EQ(sent.length, DCS_CONTROL_OBJECT_REQUEST_BYTES) << c.name;
    EXPECT_EQ(bytes::GetU64(sent.packet.data() + 20), kDevice) << c.name;
    EXPECT_EQ(U32(sent, 28), c.code) << c.name;
    // Every variant the call does not fill goes as zeros.
    std::vector<uint8_t> expected(DCS_CONTROL_VARIANTS * DCS_VARIANT_BYTES, 0);
    for (const In& in : c.in) {
      bytes::PutU32(expected.data() + DCS_VARIANT_BYTES * in.index, in.type);
      bytes::PutU32(expected.data() + DCS_VARIANT_BYTES * in.index + 8, in.value);
    }
    EXPECT_EQ(std::vector<uint8_t>(sent.packet.begin() + 32, sent.packet.end()), expected)
        << c.name;
  }
}

TEST_F(ControlTest, AnswersComeFromTheWholeReplyAtOffset20) {
  ClearLog();
  Reply({{0, 5, 7, 0}, {1, 5, 0x01000009, 0}});
  DCS_POSITION position{};
  EXPECT_EQ(EntDcsGetPosition(device_, 1, &position), SVC_OK);
  EXPECT_EQ(position.first, 7u);
  EXPECT_EQ(position.second, 0x01000009u);
  EXPECT_EQ(U32(Sent(), RequestVariant(0) + 8), 1u);

  Reply({{1, 12, kMedia.data[0], kMedia.data[1]}});
  SVC_GUID media{{9, 9, 9, 9}};
  EXPECT_EQ(EntDcsMountMedia(device_, &media), SVC_OK);
  EXPECT_EQ(media.data[0], kMedia.data[0]);
  EXPECT_EQ(media.data[1], kMedia.data[1]);
  EXPECT_EQ(media.data[2], 0u);
  ClearLog();

  Reply({{0, 5, 65536, 0}, {1, 5, 512, 0}});
  uint32_t largest = 0;
  uint32_t smallest = 0;
  EXPECT_EQ(EntDcsGetMaxMinLogicalBlockSize(device_, &largest, &smallest), SVC_OK);
  EXPECT_EQ(largest, 65536u);
  EXPECT_EQ(smallest, 512u);
  ClearLog();

  Reply({{1, 13, 4101, 0}});
  uint32_t opened = 0;
  EXPECT_EQ(EntDcsOpenDeviceEx(device_, 2, &kMedia, &opened), SVC_OK);
  EXPECT_EQ(opened, 4101u);
  const Received open = Sent();
  EXPECT_EQ(U32(open, RequestVariant(1)), 12u);
  EXPECT_EQ(U32(open, RequestVariant(1) + 8), kMedia.data[0]);
  EXPECT_EQ(U32(open, RequestVariant(1) + 20), kMedia.data[3]);

  Reply({{3, 6, 0x89ABCDEF, 0x12}});
  EXPECT_EQ(EntDcsLtfSeekHeader(device_, 1, 2, 3, &position), SVC_OK);
  EXPECT_EQ(position.first, 0x89ABCDEFu);
  EXPECT_EQ(position.second, 0x12u);

  Reply({{0, 5, 3, 0}});
  uint32_t count = 0;
  EXPECT_EQ(EntDcsGetConnectedCount(device_, &count), SVC_OK);
  EXPECT_EQ(count, 3u);
}

TEST_F(ControlTest, SkipMarksAndIdentifyElementHandBackTheArrayOnFailure) {
  Reply({{0, 15, 2, 0}}, 4021);
  uint32_t marks = 5;
  EXPECT_EQ(EntDcsSkipMarks(device_, &marks, 1), 4021u);
  EXPECT_EQ(marks, 2u);
  const Received skip = Sent();
  EXPECT_EQ(U32(skip, RequestVariant(0)), 15u);
  EXPECT_EQ(U32(skip, RequestVariant(0) + 8), 5u);

  Reply({{0, 12, kMedia.data[0], kMedia.data[1]}, {1, 5, 1, 0}, {2, 13, 4470, 0}}, 4470);
  SVC_GUID media{};
  uint32_t value = 0;
  uint32_t status = 0;
  EXPECT_EQ(EntDcsIdentifyElement(device_, 100, 14, &media, &value, &status), 4470u);
  EXPECT_EQ(media.data[0], kMedia.data[0]);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(status, 4470u);
}

TEST_F(ControlTest, AReplyThatKeptTheRequestGivesAnEmptyArray) {
  // An unknown device handle: the node answers its pinning status and the request comes back
  // as it went, 512 bytes; none of its bytes may pass for variants.
  Can(DCS_REQUEST_CONTROL_OBJECT, Canned{6, {}, 0, true});
  uint32_t marks = 5;
  EXPECT_EQ(EntDcsSkipMarks(device_, &marks, 1), 6u);
  EXPECT_EQ(marks, 0u);

  Can(DCS_REQUEST_CONTROL_OBJECT, Canned{6, {}, 0, true});
  SVC_GUID media{{1, 2, 3, 4}};
  uint32_t value = 9;
  uint32_t status = 9;
  EXPECT_EQ(EntDcsIdentifyElement(device_, 0x41414141, 0x42424242, &media, &value, &status), 6u);
  EXPECT_EQ(media.data[0] | media.data[1] | media.data[2] | media.data[3], 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(status, 0u);

  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  variants[4].type = SVC_VT_NUMBER;
  variants[4].value.u32 = 44;
  Can(DCS_REQUEST_CONTROL_OBJECT, Canned{6, {}, 0, true});
  EXPECT_EQ(EntDcsControlDevice(device_, 18, variants), 6u);
  EXPECT_EQ(variants[4].type, 0u);
  EXPECT_EQ(variants[4].value.u32, 0u);
}

TEST_F(ControlTest, MalformedRepliesGive36AndLeaveTheOuts) {
  struct Case {
    const char* name;
    Canned answer;
  };
  const Case cases[] = {
      {"cut short", Canned{SVC_OK, Body(DCS_CONTROL_OBJECT_REPLY_BYTES).Cut(499).bytes(), 0, false}},
      {"header only", Canned{SVC_OK, {}, 0, false}},
      {"pointer variant",
       Canned{SVC_OK, Body(DCS_CONTROL_OBJECT_REPLY_BYTES).U32(ReplyVariant(0), 110).bytes(), 0,
              false}},
  };
  for (const Case& c : cases) {
    Can(DCS_REQUEST_CONTROL_OBJECT, c.answer);
    uint32_t needed = 0x5A5A;
    EXPECT_EQ(EntDcsDoesDeviceNeedCleaning(device_, &needed), SVC_BAD_ARGUMENT) << c.name;
    EXPECT_EQ(needed, 0x5A5Au) << c.name;
  }
}

TEST_F(ControlTest, ADataPointerWithAValueIsRefusedBeforeSending) {
  SVC_VARIANT variants[DCS_CONTROL_VARIANTS] = {};
  int target = 0;
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = &target;
  EXPECT_EQ(EntDcsControlDevice(device_, DCS_CONTROL_SET_OWNER_TASK, variants), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(LogOf(DCS_REQUEST_CONTROL_OBJECT).empty());
  // Other pointer kinds never travel either.
  variants[0].type = SVC_VT_PUTF8;
  variants[0].value.text = "x";
  EXPECT_EQ(EntDcsControlDevice(device_, DCS_CONTROL_SET_OWNER_TASK, variants), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(LogOf(DCS_REQUEST_CONTROL_OBJECT).empty());
}

TEST_F(ControlTest, MediaChangeChecksTurnTheStatus) {
  struct Case {
    uint32_t answered;
    uint32_t changed;     // EntDcsCheckMediaChanged
    uint32_t notChanged;  // EntDcsCheckMediaNotChanged
  };
  const Case cases[] = {{4007, 4007, 0}, {0, 0, 4417}, {4006, 4006, 4006}};
  for (const Case& c : cases) {
    Reply({}, c.answered);
    EXPECT_EQ(EntDcsCheckMediaChanged(device_), c.changed) << c.answered;
    EXPECT_EQ(U32(Sent(), 28), 35u);
    Reply({}, c.answered);
    EXPECT_EQ(EntDcsCheckMediaNotChanged(device_), c.notChanged) << c.answered;
    EXPECT_EQ(U32(Sent(), 28), 35u);
  }
}

TEST_F(ControlTest, PositionsCompareByKind) {
  struct Case {
    DCS_POSITION a;
    DCS_POSITION b;
    int32_t order;
  };
  const Case cases[] = {
      {{5, 0x00000003}, {5, 0x01000003}, 0},   // kinds 0 and 1
      {{5, 0x00000009}, {7, 0x00000009}, -1},  // kind 0, equal second words
      {{5, 0x00000002}, {3, 0x00000009}, -1},  // kind 0: the low 24 bits first
      {{7, 0x01000001}, {7, 0x01000002}, -1},  // kind 1 ties on the first word
      {{8, 0x01000001}, {7, 0x01000009}, 1},   // kind 1: the first word first
      {{1, 0xFF000001}, {9, 0xFF000009}, 0},   // kind 255
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntDcsComparePosition(&c.a, &c.b), c.order) << c.a.first << "," << c.b.first;
    EXPECT_EQ(EntDcsComparePosition(&c.b, &c.a), -c.order);
  }
}

TEST_F(ControlTest, FormatTextsComeFromTheCatalogTexts) {
  struct Case {
    bool physical;
    uint32_t format;
    uint32_t message;
  };
  const Case cases[] = {{false, 1, 0x2801E7}, {false, 2, 0x2801E6}, {false, 3, 0x2801E9},
                        {false, 4, 0x2801E8}, {false, 5, 0x2801EA}, {false, 9, 0x2801E5},
                        {false, 0, 0x2801E5}, {true, 1, 0x2801EC},  {true, 2, 0x2801EE},
                        {true, 3, 0x2801EF},  {true, 7, 0x2801EB}};
  for (const Case& c : cases) {
    char text[64] = "untouched";
    EXPECT_EQ(c.physical ? EntDcsGetPhysicalFormatString(c.format, sizeof text, text)
                         : EntDcsGetLogicalFormatString(c.format, sizeof text, text),
              SVC_OK);
    char expected[64] = {};
    EXPECT_EQ(SvcGetLoadableMessage(c.message, sizeof expected, expected), SVC_OK);
    EXPECT_STREQ(text, expected) << c.format;
    EXPECT_EQ(std::string(text).find('*'), std::string::npos) << text;
  }
  EXPECT_TRUE(LogOf(DCS_REQUEST_CONTROL_OBJECT).empty());
}

}  // namespace
