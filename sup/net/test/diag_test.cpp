// Tests of diagnostics: how each kind of item renders, the cuts that keep texts inside their
// bounds, sequence numbers, freezing and clearing a list, the two support-service requests
// served in-process, the reading side's callback order over several batches, and the
// decoding of item replies that do not hold what they claim.
#include "sup/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bytes_int.h"
#include "diag_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "standin_fixture.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

constexpr uint32_t kTestType = 0x7301;
constexpr uint32_t kMsgTrue = 0x280048;
constexpr uint32_t kMsgFalse = 0x280049;
constexpr uint32_t kMsgBuiltInInstance = 0x28005E;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

std::string Message(uint32_t id) {
  return SvcGetMessagePtr(id);
}

// ---- The instance under test ----

using standin_fixture::g_table;
using standin_fixture::ServingEntry;

// One callback call, as the reading side made it.
struct Call {
  uint32_t code;
  std::string section;
  std::string name;
  std::string value;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.code << " [" << call.section << "] " << call.name << "=" << call.value
             << "}";
}

struct Recorder {
  std::vector<Call> calls;
  uint32_t stopAtCode = 0;  // answer nonzero at the first call with this code
  uint32_t answer = 0;

  static uint32_t Callback(uint32_t code, const char* section, const char* name, const char* value,
                           void* data) {
    auto* self = static_cast<Recorder*>(data);
    self->calls.push_back({code, section, name, value});
    return code == self->stopAtCode ? self->answer : SVC_OK;
  }

  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> codes;
    for (const Call& call : calls) codes.push_back(call.code);
    return codes;
  }
};

// The test instance, read through the kernel's support instance over an in-process
// connection, or standing in for it.
class DiagnosticTest : public standin_fixture::StandInTest {
 protected:
  DiagnosticTest() : StandInTest(kTestType) {}

  void TearDown() override {
    if (descriptorChanged_ && record_ != nullptr) record_->descriptor = descriptor_;
    StandInTest::TearDown();
  }

  _tagSYSINS* Instance() { return record_; }

  // Renders the only item of the list.
  std::string Rendered(uint32_t* status = nullptr) {
    auto* item = reinterpret_cast<const _tagSYSDIAG*>(record_->diagnostics.last);
    EXPECT_NE(item, nullptr);
    if (item == nullptr) return "";
    std::vector<char> value(DIAG_VALUE_BYTES + 16, '\x7F');
    char name[DIAG_NAME_BYTES];
    uint8_t kind = 0;
    uint32_t result =
        LclFormatDiagnosticElement(item, sizeof name, DIAG_VALUE_BYTES, &kind, name, value.data());
    if (status != nullptr) *status = result;
    EXPECT_EQ(value[DIAG_VALUE_BYTES], '\x7F') << "wrote past the value's size";
    return value.data();
  }

  uint32_t Enum(Recorder* recorder) {
    return SvcEnumDiagnostics(connection_, &record_->guid, &Recorder::Callback, recorder);
  }

  // Sends one request over the connection and calls the handler in-process, as the dispatch
  // does; the reply's body is copied out.
  uint32_t Request(uint32_t command, const std::vector<uint8_t>& body,
                   std::vector<uint8_t>* reply) {
    uint8_t* packet = nullptr;
    uint32_t length = kHeader + static_cast<uint32_t>(body.size());
    EXPECT_EQ(SvcAllocateCommand(connection_, SVC_SERVICE_SUPPORT, command, length, &packet),
              SVC_OK);
    uint32_t capacity = 0;
    EXPECT_EQ(SvcGetConnectionBuffer(connection_, &capacity, &packet), SVC_OK);
    std::memset(packet + kHeader, 0xAA, capacity - kHeader);
    std::memcpy(packet + kHeader, body.data(), body.size());
    uint32_t status = command == SYS_DIAGNOSTIC_HEADER
                          ? PrvRpl_SYS_DIAGNOSTIC_HEADER(record_, connection_, length, packet)
                          : PrvRpl_SYS_DIAGNOSTIC_ITEM(record_, connection_, length, packet);
    EXPECT_EQ(SvcGetConnectionBuffer(connection_, &capacity, &packet), SVC_OK);
    uint32_t replyLength = 0;
    EXPECT_EQ(SvcGetCommandLength(packet, &replyLength), SVC_OK);
    reply->assign(packet + kHeader, packet + replyLength);
    EXPECT_EQ(SvcReleaseCommand(connection_), SVC_OK);
    return status;
  }

  std::vector<uint8_t> ItemRequest(uint32_t resume) const {
    std::vector<uint8_t> body(20);
    for (uint32_t word = 0; word < 4; ++word) PutU32(&body[4 * word], record_->guid.data[word]);
    PutU32(&body[16], resume);
    return body;
  }

  // Keeps the instance's own descriptor to put back at the end.
  void UseDescriptor(_tagSYSMOD* descriptor) {
    descriptor_ = record_->descriptor;
    descriptorChanged_ = true;
    record_->descriptor = descriptor;
  }

  _tagSYSMOD* descriptor_ = nullptr;
  bool descriptorChanged_ = false;
};

// ---- Rendering ----

struct Values {
  uint8_t byte;
  uint16_t word;
  uint32_t dword;
  uint64_t qword;
  uint8_t bytes[3];
  SVC_GUID guid;
};

using Adder = uint32_t (*)(_tagSYSINS*, Values*);

struct RenderCase {
  const char* what;
  Adder add;
  Values values;
  std::string expected;
};

std::vector<RenderCase> RenderCases() {
  Values v{};
  auto with = [](Values values, auto change) {
    change(values);
    return values;
  };
  std::string yes = Message(kMsgTrue);
  std::string no = Message(kMsgFalse);
  return {
      {"byte", [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticByte(i, "n", &x->byte); },
       with(v, [](Values& x) { x.byte = 7; }), "7"},
      {"byte 255", [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticByte(i, "n", &x->byte); },
       with(v, [](Values& x) { x.byte = 255; }), "255"},
      {"hex byte",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticHexByte(i, "n", &x->byte); },
       with(v, [](Values& x) { x.byte = 7; }), "0x07"},
      {"word", [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticWord(i, "n", &x->word); },
       with(v, [](Values& x) { x.word = 65535; }), "65535"},
      {"hex word",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticHexWord(i, "n", &x->word); },
       with(v, [](Values& x) { x.word = 0xAB; }), "0x00ab"},
      {"dword is signed",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticDword(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 0xFFFFFFFB; }), "-5"},
      {"hex dword",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticHexDword(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 255; }), "0x000000ff"},
      {"dword64",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticDword64(i, "n", &x->qword); },
       with(v, [](Values& x) { x.qword = 5000000000ull; }), "5000000000"},
      {"byte bool true",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticByteBool(i, "n", &x->byte); },
       with(v, [](Values& x) { x.byte = 2; }), yes},
      {"byte bool false",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticByteBool(i, "n", &x->byte); }, v, no},
      {"dword bool high bit",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticDwordBool(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 0x80000000; }), yes},
      {"inverted dword bool 0",
       [](_tagSYSINS* i, Values* x) {
         return SvcAddDiagnosticInvertedDwordBool(i, "n", &x->dword);
       },
       v, yes},
      {"inverted byte bool 1",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticInvertedByteBool(i, "n", &x->byte); },
       with(v, [](Values& x) { x.byte = 1; }), no},
      {"kilobytes",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticKBytes(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 3000000000u; }), "3000000000" + Message(0x280045)},
      {"megabytes",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticMBytes(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 12; }), "12" + Message(0x280044)},
      {"kilobytes per second",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticKBytesPerSecond(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 9; }), "9" + Message(0x280047)},
      {"megabytes per minute",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticMBytesPerMinute(i, "n", &x->dword); },
       with(v, [](Values& x) { x.dword = 4; }), "4" + Message(0x280046)},
      {"buffer",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticBuffer(i, "n", x->bytes, 3); },
       with(v, [](Values& x) { x.bytes[0] = 1, x.bytes[1] = 2, x.bytes[2] = 255; }), "001 002 255"},
      {"hex buffer",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticHexBuffer(i, "n", x->bytes, 3); },
       with(v, [](Values& x) { x.bytes[0] = 1, x.bytes[1] = 2, x.bytes[2] = 255; }), "01 02 ff"},
      {"empty buffer",
       [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticBuffer(i, "n", x->bytes, 0); }, v, ""},
      {"guid", [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticGuid(i, "n", &x->guid); },
       with(v,
            [](Values& x) {
              x.guid = SVC_GUID{{0x1001, 0xABCDEF, 0, 0xFFFFFFFF}};
            }),
       "{00001001-00ABCDEF-00000000-FFFFFFFF}"},
      // Above 1,024 kilobytes the long form names whole megabytes.
      {"size", [](_tagSYSINS* i, Values* x) { return SvcAddDiagnosticSize(i, "n", &x->qword); },
       with(v, [](Values& x) { x.qword = 3 * 1048576ull + 1; }),
       [] {
         std::string text = SvcGetMessagePtr(0x280050);
         return text.replace(text.find("%s"), 2, "3");
       }()},
  };
}

TEST_F(DiagnosticTest, EachKindRendersItsValueAsItStandsWhenRead) {
  ASSERT_NE(Message(kMsgTrue), Message(kMsgFalse));
  for (RenderCase& c : RenderCases()) {
    SCOPED_TRACE(c.what);
    Values live{};
    ASSERT_EQ(c.add(Instance(), &live), SVC_OK);
    live = c.values;  // set after adding: the item shows the value, not a copy
    uint32_t status = 1;
    EXPECT_EQ(Rendered(&status), c.expected);
    EXPECT_EQ(status, SVC_OK);
    PrvClearDiagnosticList(Instance());
  }
}

TEST_F(DiagnosticTest, StringAndSectionRenderTheirTexts) {
  char text[16] = "first";
  ASSERT_EQ(SvcAddDiagnosticString(Instance(), "label", text), SVC_OK);
  std::strcpy(text, "second");
  EXPECT_EQ(Rendered(), "second");
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "Heading"), SVC_OK);
  auto* item = reinterpret_cast<const _tagSYSDIAG*>(Instance()->diagnostics.last);
  char name[DIAG_NAME_BYTES];
  char value[DIAG_VALUE_BYTES];
  uint8_t kind = 0;
  ASSERT_EQ(LclFormatDiagnosticElement(item, sizeof name, sizeof value, &kind, name, value),
            SVC_OK);
  EXPECT_EQ(kind, DIAG_ENTRY_SECTION);
  EXPECT_STREQ(name, "Heading");
  EXPECT_STREQ(value, "");
}

struct RenderArgument {
  uint32_t status;
  const char* text;
};

uint32_t RenderWithArgument(const void* value, uint32_t argument, uint32_t size, char* buffer) {
  auto* given = static_cast<const RenderArgument*>(value);
  std::snprintf(buffer, size, "%s:%u", given->text, argument);
  return given->status;
}

TEST_F(DiagnosticTest, RenderOnCallGetsValueAndArgumentAndItsStatusCounts) {
  RenderArgument given{SVC_OK, "live"};
  ASSERT_EQ(SvcAddDiagnosticRenderOnCall(Instance(), "n", &given, 42, RenderWithArgument), SVC_OK);
  uint32_t status = 1;
  EXPECT_EQ(Rendered(&status), "live:42");
  EXPECT_EQ(status, SVC_OK);
  given.status = SVC_NOT_RUNNING;
  Rendered(&status);
  EXPECT_EQ(status, SVC_NOT_RUNNING);
}

uint32_t FillWithoutTerminator(const void*, uint32_t, uint32_t size, char* buffer) {
  std::memset(buffer, 'x', size);
  return SVC_OK;
}

// ---- Cuts ----

TEST_F(DiagnosticTest, TextsAreCutInsideTheirBoundsAtWholeCharacters) {
  std::string longText(6000, 'v');
  std::vector<uint8_t> bigBuffer(5000, 0xEE);
  std::string wideName;
  for (int i = 0; i < 200; ++i) wideName += "\xC3\xA9";  // 400 bytes of two-byte characters
  ASSERT_EQ(SvcAddDiagnosticString(Instance(), wideName.c_str(), longText.c_str()), SVC_OK);
  auto* item = reinterpret_cast<const _tagSYSDIAG*>(Instance()->diagnostics.last);
  std::vector<char> name(DIAG_NAME_BYTES + 8, '\x7F');
  std::vector<char> value(DIAG_VALUE_BYTES + 8, '\x7F');
  uint8_t kind = 0;
  ASSERT_EQ(LclFormatDiagnosticElement(item, DIAG_NAME_BYTES, DIAG_VALUE_BYTES, &kind, name.data(),
                                       value.data()),
            SVC_OK);
  EXPECT_EQ(std::string(name.data()), wideName.substr(0, 254));
  EXPECT_EQ(std::string(value.data()), longText.substr(0, DIAG_VALUE_BYTES - 1));
  EXPECT_EQ(name[DIAG_NAME_BYTES], '\x7F');
  EXPECT_EQ(value[DIAG_VALUE_BYTES], '\x7F');

  ASSERT_EQ(SvcAddDiagnosticHexBuffer(Instance(), "n", bigBuffer.data(), 5000), SVC_OK);
  std::string hex = Rendered();
  // Whole byte texts only, never a cut one; the blanks go on up to the last byte's place.
  EXPECT_LE(hex.size(), DIAG_VALUE_BYTES - 1u);
  EXPECT_EQ(hex.substr(0, 9), "ee ee ee ");
  EXPECT_EQ(hex.find_first_not_of("e "), std::string::npos);
  size_t lastByte = hex.rfind("ee");
  EXPECT_EQ(lastByte % 3, 0u) << "a byte's text was cut";

  ASSERT_EQ(SvcAddDiagnosticRenderOnCall(Instance(), "n", nullptr, 0, FillWithoutTerminator),
            SVC_OK);
  EXPECT_EQ(Rendered(), std::string(DIAG_VALUE_BYTES - 1, 'x'));
}

TEST_F(DiagnosticTest, AKindOutsideTheTableGivesNoEntry) {
  struct {
    _tagSYSDIAG item;
    char name[8];
  } stray{};
  stray.item.kind = 19;
  std::strcpy(stray.name, "stray");
  char name[DIAG_NAME_BYTES];
  char value[DIAG_VALUE_BYTES];
  uint8_t kind = 0;
  EXPECT_EQ(LclFormatDiagnosticElement(&stray.item, sizeof name, sizeof value, &kind, name, value),
            SVC_NO_MORE);
  EXPECT_EQ(LclAddDiagnosticItem(&Instance()->diagnostics, "n", 19, 0, 0, nullptr, nullptr),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(LclAddDiagnosticItem(&Instance()->diagnostics, "n", 0, 0, 0, nullptr, nullptr),
            SVC_BAD_ARGUMENT);
}

TEST_F(DiagnosticTest, AddersRefuseWhatCouldNotBeRendered) {
  uint32_t value = 0;
  struct Case {
    const char* what;
    uint32_t status;
  };
  const Case cases[] = {
      {"no instance", SvcAddDiagnosticDword(nullptr, "n", &value)},
      {"no name", SvcAddDiagnosticDword(Instance(), nullptr, &value)},
      {"no value", SvcAddDiagnosticDword(Instance(), "n", nullptr)},
      {"no text", SvcAddDiagnosticString(Instance(), "n", nullptr)},
      {"no buffer", SvcAddDiagnosticBuffer(Instance(), "n", nullptr, 4)},
      {"no callback", SvcAddDiagnosticRenderOnCall(Instance(), "n", &value, 0, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, SVC_BAD_ARGUMENT) << c.what;
  EXPECT_EQ(Instance()->diagnostics.first, nullptr);
}

// ---- Sequence numbers and the list's life ----

std::vector<uint32_t> Sequences(const SVC_LIST& list) {
  std::vector<uint32_t> found;
  for (SVC_LIST_ITEM* link = list.first; link != nullptr; link = link->next) {
    found.push_back(reinterpret_cast<const _tagSYSDIAG*>(link)->sequence);
  }
  return found;
}

std::vector<std::string> Names(const SVC_LIST& list) {
  std::vector<std::string> found;
  for (SVC_LIST_ITEM* link = list.first; link != nullptr; link = link->next) {
    found.push_back(PrvDiagnosticItemName(reinterpret_cast<const _tagSYSDIAG*>(link)));
  }
  return found;
}

TEST_F(DiagnosticTest, SequenceNumbersStartAtOneAndCountAcrossLists) {
  _tagSYSINS other{};
  ASSERT_EQ(PrvAllocateDiagnosticList(&other), SVC_OK);
  ASSERT_EQ(PrvInitDiagnosticManager(), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "a"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticSection(&other, "b"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "c"), SVC_OK);
  EXPECT_EQ(Sequences(Instance()->diagnostics), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Sequences(other.diagnostics), (std::vector<uint32_t>{2}));
  PrvReleaseDiagnosticList(&other);
}

TEST_F(DiagnosticTest, ConcurrentAddersKeepSequenceNumbersRisingAlongTheList) {
  constexpr int kThreads = 4;
  constexpr int kItems = 300;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([this] {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(SvcAddDiagnosticSection(Instance(), "s"), SVC_OK);
      }
    });
  }
  for (std::thread& adder : adders) adder.join();
  std::vector<uint32_t> sequences = Sequences(Instance()->diagnostics);
  ASSERT_EQ(sequences.size(), size_t{kThreads * kItems});
  for (size_t i = 1; i < sequences.size(); ++i) {
    ASSERT_EQ(sequences[i], sequences[i - 1] + 1) << "at " << i;
  }
}

TEST_F(DiagnosticTest, ClearingRemovesOnlyWhatWasAddedAfterTheFreeze) {
  uint32_t value = 1;
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "standard"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "state", &value), SVC_OK);
  PrvFreezeDiagnosticList(Instance());
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "module", &value), SVC_OK);
    ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "module section"), SVC_OK);
    EXPECT_EQ(Names(Instance()->diagnostics).size(), 4u);
    PrvClearDiagnosticList(Instance());
    EXPECT_EQ(Names(Instance()->diagnostics), (std::vector<std::string>{"standard", "state"}));
  }
  PrvReleaseDiagnosticList(Instance());
  EXPECT_EQ(Instance()->diagnostics.first, nullptr);
  ASSERT_EQ(PrvAllocateDiagnosticList(Instance()), SVC_OK);
}

// ---- Header request ----

TEST_F(DiagnosticTest, HeaderReplyCarriesTheModuleTextsExpandedCutAndZeroFilled) {
  std::string description = "Module $$ " + std::string(200, 'd');
  _tagSYSMOD module{};
  module.shortName = "tst";
  module.description = description.c_str();
  module.notice1 = "Notice one";
  module.notice2 = nullptr;
  UseDescriptor(&module);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Request(SYS_DIAGNOSTIC_HEADER, ItemRequest(0), &reply), SVC_OK);
  ASSERT_EQ(reply.size(), DIAG_HEADER_REPLY_LENGTH - kHeader);
  auto text = [&](int index) { return std::string(reinterpret_cast<char*>(&reply[index * 128])); };
  // Cut to the field first, then expanded: "$$" gives one character back.
  EXPECT_EQ(text(0), ("Module $ " + std::string(200, 'd')).substr(0, 126));
  EXPECT_EQ(text(1), "Notice one");
  EXPECT_EQ(text(2), "");
  EXPECT_EQ(text(3), "");
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 512, reply.end()), std::vector<uint8_t>(128, 0))
      << "the unwritten tail must not carry old buffer bytes";
}

TEST_F(DiagnosticTest, HeaderOfAnInstanceWithoutModuleNamesItBuiltIn) {
  UseDescriptor(nullptr);
  Recorder recorder;
  ASSERT_EQ(Enum(&recorder), SVC_OK);
  ASSERT_GE(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[0], (Call{DIAG_ENUM_HEADER_BEGIN, "", "", ""}));
  char expected[128];
  std::strcpy(expected, SvcGetMessagePtr(kMsgBuiltInInstance));
  ASSERT_EQ(SvcExpandString(sizeof expected, expected), SVC_OK);
  EXPECT_EQ(recorder.calls[1], (Call{DIAG_ENUM_HEADER_LINE, "", expected, ""}));
  EXPECT_EQ(recorder.calls[2], (Call{DIAG_ENUM_HEADER_END, "", "", ""}));
  EXPECT_EQ(recorder.calls.size(), 3u) << "an empty list gives no section";
}

struct RefusalCase {
  const char* what;
  uint32_t command;
  uint32_t bodyBytes;
  bool unknownId;
  uint32_t status;
  uint32_t replyLength;
};

TEST_F(DiagnosticTest, RequestsThatCannotBeServedGetAStatusAndAZeroedReply) {
  const RefusalCase cases[] = {
      {"short header request", SYS_DIAGNOSTIC_HEADER, 15, false, SVC_BAD_ARGUMENT, 640},
      {"short item request", SYS_DIAGNOSTIC_ITEM, 19, false, SVC_BAD_ARGUMENT, 8},
      {"header of an unknown id", SYS_DIAGNOSTIC_HEADER, 16, true, SVC_NOT_FOUND, 640},
      {"items of an unknown id", SYS_DIAGNOSTIC_ITEM, 20, true, SVC_NOT_FOUND, 8},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> body = ItemRequest(0);
    if (c.unknownId) body[0] ^= 0xFF;
    body.resize(c.bodyBytes);
    std::vector<uint8_t> reply;
    EXPECT_EQ(Request(c.command, body, &reply), c.status);
    EXPECT_EQ(reply, std::vector<uint8_t>(c.replyLength, 0));
  }
}

TEST_F(DiagnosticTest, RequestsFromAnotherProcessAreRefused) {
  SVC_HANDLE remote = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote), SVC_OK);
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(remote, nullptr, &packet), SVC_OK);
  std::vector<uint8_t> body = ItemRequest(0);
  std::memcpy(packet + kHeader, body.data(), body.size());
  EXPECT_EQ(PrvRpl_SYS_DIAGNOSTIC_HEADER(record_, remote, 36, packet), SVC_ACCESS_DENIED);
  EXPECT_EQ(PrvRpl_SYS_DIAGNOSTIC_ITEM(record_, remote, 40, packet), SVC_ACCESS_DENIED);
  EXPECT_EQ(PrvReleaseConnection(remote), SVC_OK);

  SVC_HANDLE client = 0;
  ASSERT_EQ(PrvAllocateConnection(0, &client), SVC_OK);
  Recorder recorder;
  EXPECT_EQ(SvcEnumDiagnostics(client, &record_->guid, &Recorder::Callback, &recorder),
            SVC_NOT_SUPPORTED);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(PrvReleaseConnection(client), SVC_OK);
}

// ---- Item request and the reading side ----

TEST_F(DiagnosticTest, ItemReplyHoldsTheEntriesAfterTheResumeNumber) {
  uint32_t first = 1;
  uint32_t second = 2;
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "one", &first), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "S"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "two", &second), SVC_OK);
  std::vector<uint32_t> sequences = Sequences(Instance()->diagnostics);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Request(SYS_DIAGNOSTIC_ITEM, ItemRequest(sequences[0]), &reply), SVC_NO_MORE);
  const uint8_t expected[] = {2, 'S', 0, 0, 4, 't', 'w', 'o', 0, '2', 0};
  ASSERT_EQ(reply.size(), 8 + sizeof expected);
  EXPECT_EQ(GetU32(&reply[0]), 2u);
  EXPECT_EQ(GetU32(&reply[4]), sequences[2]);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.end()),
            std::vector<uint8_t>(expected, expected + sizeof expected));
}

TEST_F(DiagnosticTest, AHeadingAndTwoItemsArriveAsHeaderSectionAndItems) {
  uint32_t one = 1;
  char text[] = "text";
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "Main"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "count", &one), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticString(Instance(), "label", text), SVC_OK);
  Recorder recorder;
  ASSERT_EQ(Enum(&recorder), SVC_OK);
  ASSERT_GE(recorder.calls.size(), 5u);
  std::vector<Call> items(recorder.calls.end() - 5, recorder.calls.end());
  EXPECT_EQ(items, (std::vector<Call>{{DIAG_ENUM_SECTION_BEGIN, "Main", "Main", ""},
                                      {DIAG_ENUM_SECTION_HEADING, "Main", "Main", ""},
                                      {DIAG_ENUM_ITEM, "Main", "count", "1"},
                                      {DIAG_ENUM_ITEM, "Main", "label", "text"},
                                      {DIAG_ENUM_SECTION_END, "Main", "Main", ""}}));
  EXPECT_EQ(recorder.calls.front().code, DIAG_ENUM_HEADER_BEGIN);
  EXPECT_EQ(recorder.calls[recorder.calls.size() - 6].code, DIAG_ENUM_HEADER_END);
}

TEST_F(DiagnosticTest, ItemsBeforeTheFirstHeadingFormAnUnnamedSection) {
  uint32_t one = 1;
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "loose", &one), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "Named"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "inside", &one), SVC_OK);
  Recorder recorder;
  ASSERT_EQ(Enum(&recorder), SVC_OK);
  ASSERT_GE(recorder.calls.size(), 7u);
  std::vector<Call> items(recorder.calls.end() - 7, recorder.calls.end());
  EXPECT_EQ(items, (std::vector<Call>{{DIAG_ENUM_SECTION_BEGIN, "", "", ""},
                                      {DIAG_ENUM_ITEM, "", "loose", "1"},
                                      {DIAG_ENUM_SECTION_END, "", "", ""},
                                      {DIAG_ENUM_SECTION_BEGIN, "Named", "Named", ""},
                                      {DIAG_ENUM_SECTION_HEADING, "Named", "Named", ""},
                                      {DIAG_ENUM_ITEM, "Named", "inside", "1"},
                                      {DIAG_ENUM_SECTION_END, "Named", "Named", ""}}));
}

// Items of the largest size: three of them fill a reply of the default length.
TEST_F(DiagnosticTest, ALongListArrivesInBatchesWithTheSectionKeptAcrossThem) {
  std::string bigName(300, 'n');
  std::vector<uint8_t> bytes(2000, 0xAB);
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "Big"), SVC_OK);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(SvcAddDiagnosticBuffer(Instance(), bigName.c_str(), bytes.data(), 2000), SVC_OK);
  }
  std::vector<uint32_t> sequences = Sequences(Instance()->diagnostics);
  // Each batch as the handler answers it.
  struct Batch {
    uint32_t status;
    uint32_t entries;
    uint32_t last;
  };
  std::vector<Batch> batches;
  uint32_t resume = 0;
  for (int guard = 0; guard < 10; ++guard) {
    std::vector<uint8_t> reply;
    uint32_t status = Request(SYS_DIAGNOSTIC_ITEM, ItemRequest(resume), &reply);
    ASSERT_GE(reply.size(), 8u);
    batches.push_back({status, GetU32(&reply[0]), GetU32(&reply[4])});
    resume = GetU32(&reply[4]);
    if (status != SVC_OK) break;
  }
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].status, SVC_OK);
  EXPECT_EQ(batches[0].entries, 4u);
  EXPECT_EQ(batches[0].last, sequences[3]);
  EXPECT_EQ(batches[1].status, SVC_OK);
  EXPECT_EQ(batches[1].entries, 3u);
  EXPECT_EQ(batches[1].last, sequences[6]);
  EXPECT_EQ(batches[2].status, SVC_NO_MORE);
  EXPECT_EQ(batches[2].entries, 1u);
  EXPECT_EQ(batches[2].last, sequences[7]);

  Recorder recorder;
  ASSERT_EQ(Enum(&recorder), SVC_OK);
  std::vector<uint32_t> codes = recorder.Codes();
  std::vector<uint32_t> expected{DIAG_ENUM_HEADER_BEGIN};
  for (size_t i = 1; i + 1 < codes.size() && codes[i] == DIAG_ENUM_HEADER_LINE; ++i) {
    expected.push_back(DIAG_ENUM_HEADER_LINE);
  }
  expected.insert(expected.end(),
                  {DIAG_ENUM_HEADER_END, DIAG_ENUM_SECTION_BEGIN, DIAG_ENUM_SECTION_HEADING});
  expected.insert(expected.end(), 7, DIAG_ENUM_ITEM);
  expected.push_back(DIAG_ENUM_SECTION_END);
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].section, "Big")
      << "the section name must outlive the batch it came in";
  EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].name, bigName.substr(0, 255));
}

TEST_F(DiagnosticTest, AnItemWhoseRenderingFailsIsLeftOutAndTheOthersFollow) {
  uint32_t one = 1;
  RenderArgument failing{SVC_NOT_RUNNING, "gone"};
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "before", &one), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticRenderOnCall(Instance(), "broken", &failing, 0, RenderWithArgument),
            SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "after", &one), SVC_OK);
  Recorder recorder;
  ASSERT_EQ(Enum(&recorder), SVC_OK);
  std::vector<std::string> names;
  for (const Call& call : recorder.calls) {
    if (call.code == DIAG_ENUM_ITEM) names.push_back(call.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));

  // A list of failing items only: the batch is the last, with nothing in it.
  PrvReleaseDiagnosticList(Instance());
  ASSERT_EQ(PrvAllocateDiagnosticList(Instance()), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticRenderOnCall(Instance(), "broken", &failing, 0, RenderWithArgument),
            SVC_OK);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Request(SYS_DIAGNOSTIC_ITEM, ItemRequest(0), &reply), SVC_NO_MORE);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(GetU32(&reply[0]), 0u);
  EXPECT_EQ(GetU32(&reply[4]), Sequences(Instance()->diagnostics)[0]);
}

TEST_F(DiagnosticTest, ANonzeroCallbackAnswerEndsTheReadingWithIt) {
  uint32_t one = 1;
  ASSERT_EQ(SvcAddDiagnosticSection(Instance(), "A"), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "x", &one), SVC_OK);
  ASSERT_EQ(SvcAddDiagnosticDword(Instance(), "y", &one), SVC_OK);
  const uint32_t codes[] = {DIAG_ENUM_HEADER_BEGIN,    DIAG_ENUM_HEADER_LINE,
                            DIAG_ENUM_HEADER_END,      DIAG_ENUM_SECTION_BEGIN,
                            DIAG_ENUM_SECTION_HEADING, DIAG_ENUM_ITEM,
                            DIAG_ENUM_SECTION_END};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    Recorder recorder;
    recorder.stopAtCode = code;
    recorder.answer = 0x4711;
    EXPECT_EQ(Enum(&recorder), 0x4711u);
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.back().code, code) << "nothing may follow the stop";
  }
}

TEST_F(DiagnosticTest, TheReaderStopsWithTheStatusOfAnUnknownInstance) {
  SVC_GUID unknown = record_->guid;
  unknown.data[3] ^= 0xFFFFFFFF;
  Recorder recorder;
  EXPECT_EQ(SvcEnumDiagnostics(connection_, &unknown, &Recorder::Callback, &recorder),
            SVC_NOT_FOUND);
  EXPECT_TRUE(recorder.calls.empty());
}

// A server that promises more but never moves on; it gives up after a while, so a reader
// that would go on forever shows as a wrong status instead of a hang.
std::atomic<uint32_t> g_stuckCalls{0};

uint32_t StuckItems(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  uint8_t* packet = nullptr;
  if (SvcGetConnectionBuffer(connection, nullptr, &packet) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (g_stuckCalls.fetch_add(1) > 50) return SVC_NOT_RUNNING;
  uint8_t* body = packet + kHeader;
  uint32_t resume = GetU32(body + 16);
  const uint8_t entry[] = {4, 'x', 0, 'y', 0};
  PutU32(body, 1);
  PutU32(body + 4, resume);
  std::memcpy(body + 8, entry, sizeof entry);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, 28 + sizeof entry));
  return SVC_OK;
}

// A reply whose count claims more entries than its bytes hold.
uint32_t ShortItems(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t*) {
  uint8_t* packet = nullptr;
  if (SvcGetConnectionBuffer(connection, nullptr, &packet) != SVC_OK) return SVC_BAD_ARGUMENT;
  PutU32(packet + kHeader, 5);
  PutU32(packet + kHeader + 4, 9);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, 28));
  return SVC_NO_MORE;
}

TEST_F(DiagnosticTest, AReplyThatDoesNotHoldWhatItClaimsEndsTheReading) {
  struct Case {
    const char* what;
    SVC_REQUEST_HANDLER handler;
    size_t itemCalls;
  };
  const Case cases[] = {{"no progress", StuckItems, 0}, {"short entries", ShortItems, 0}};
  ASSERT_NO_FATAL_FAILURE(StandInForTheSupportInstance());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_table[SYS_DIAGNOSTIC_ITEM] = c.handler;
    Recorder recorder;
    EXPECT_EQ(Enum(&recorder), SVC_DAMAGED);
    size_t items = 0;
    for (const Call& call : recorder.calls) items += call.code == DIAG_ENUM_ITEM ? 1 : 0;
    EXPECT_EQ(items, c.itemCalls);
  }
}

// ---- Through the support instance of a running kernel ----

class SupportInstanceTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    WriteConfig("krdetect.ini", "");
    ASSERT_EQ(Start(driver_fixture::kKernelFlags | SVC_START_DRIVER), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }

  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    DriverTest::TearDown();
  }

  static SVC_GUID GuidOf(SVC_HANDLE instance) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    if (object == nullptr) return SVC_GUID{};
    SVC_GUID guid = static_cast<_tagSYSINS*>(object)->guid;
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    return guid;
  }

  std::vector<Call> Enumerated(SVC_HANDLE instance) {
    SVC_GUID guid = GuidOf(instance);
    Recorder recorder;
    EXPECT_EQ(SvcEnumDiagnostics(connection_, &guid, &Recorder::Callback, &recorder), SVC_OK);
    return recorder.calls;
  }

  static std::vector<std::string> ItemNames(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const Call& call : calls) {
      if (call.code == DIAG_ENUM_ITEM) names.push_back(call.name);
    }
    return names;
  }

  SVC_HANDLE connection_ = 0;
};

TEST_F(SupportInstanceTest, TheSupportInstanceShowsItsModuleTextAndItsOwnGuid) {
  SVC_HANDLE support = SupportInstance();
  ASSERT_NE(support, 0u);
  std::vector<Call> calls = Enumerated(support);
  ASSERT_GE(calls.size(), 2u);
  char description[128] = "$product$";
  ASSERT_EQ(SvcExpandString(sizeof description, description), SVC_OK);
  EXPECT_EQ(calls[1].code, DIAG_ENUM_HEADER_LINE);
  EXPECT_EQ(calls[1].name.rfind(description, 0), 0u) << calls[1].name;
  SVC_GUID guid = GuidOf(support);
  char guidText[64];
  std::snprintf(guidText, sizeof guidText, "{%08X-%08X-%08X-%08X}", guid.data[0], guid.data[1],
                guid.data[2], guid.data[3]);
  bool found = false;
  for (const Call& call : calls)
    found = found || (call.code == DIAG_ENUM_ITEM && call.value == guidText);
  EXPECT_TRUE(found) << "no row shows the instance's GUID " << guidText;
  EXPECT_EQ(calls.back().code, DIAG_ENUM_SECTION_END);
}

TEST_F(SupportInstanceTest, ItemsAddedWhileRunningAreGoneAfterAStopAndTheStandardRowsStay) {
  SVC_HANDLE instance = 0;
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "diagrun", kTestType, 0, ServingEntry, &instance),
            SVC_OK);
  std::vector<std::string> standard = ItemNames(Enumerated(instance));
  EXPECT_FALSE(standard.empty());
  ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
  uint32_t value = 5;
  EXPECT_EQ(SvcAddDiagnosticDword(static_cast<_tagSYSINS*>(object), "while running", &value),
            SVC_OK);
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
  std::vector<std::string> running = standard;
  running.push_back("while running");
  EXPECT_EQ(ItemNames(Enumerated(instance)), running);
  ASSERT_EQ(SvcStopInstance(instance), SVC_OK);
  ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
  EXPECT_EQ(ItemNames(Enumerated(instance)), standard);
  EXPECT_EQ(SvcReleaseInstance(instance), SVC_OK);
}

// ---- Reply codec ----

std::vector<uint8_t> Batch(uint32_t count, uint32_t last, std::vector<uint8_t> entries) {
  std::vector<uint8_t> body(8);
  PutU32(&body[0], count);
  PutU32(&body[4], last);
  body.insert(body.end(), entries.begin(), entries.end());
  return body;
}

TEST(DiagnosticCodecTest, AWellFormedBatchDecodesAndReencodesToTheSameBytes) {
  std::vector<uint8_t> body = Batch(2, 77, {2, 'H', 0, 0, 4, 'n', 0, 'v', 'v', 0});
  PRV_DIAG_BATCH batch{};
  ASSERT_EQ(PrvDecodeDiagnosticBatch(body.data(), static_cast<uint32_t>(body.size()), &batch),
            SVC_OK);
  EXPECT_EQ(batch.count, 2u);
  EXPECT_EQ(batch.lastSequence, 77u);
  std::vector<uint8_t> again(8);
  PutU32(&again[0], batch.count);
  PutU32(&again[4], batch.lastSequence);
  uint32_t offset = 0;
  for (uint32_t i = 0; i < batch.count; ++i) {
    PRV_DIAG_ENTRY entry{};
    ASSERT_EQ(PrvDecodeDiagnosticEntry(batch.entries, batch.entryBytes, &offset, &entry), SVC_OK);
    uint8_t bytes[DIAG_NAME_BYTES + DIAG_VALUE_BYTES + 1];
    uint32_t written = 0;
    ASSERT_EQ(PrvEncodeDiagnosticEntry(entry.kind, entry.name, entry.value, bytes, sizeof bytes,
                                       &written),
              SVC_OK);
    again.insert(again.end(), bytes, bytes + written);
  }
  EXPECT_EQ(again, body);
  // Every cut of the bytes is refused.
  for (uint32_t size = 0; size < body.size(); ++size) {
    EXPECT_EQ(PrvDecodeDiagnosticBatch(body.data(), size, &batch), SVC_DAMAGED) << size;
  }
}

TEST(DiagnosticCodecTest, MalformedBatchesAreRefused) {
  std::vector<uint8_t> longName(1, 4);
  longName.insert(longName.end(), DIAG_NAME_BYTES, 'n');
  longName.insert(longName.end(), {0, 0});
  std::vector<uint8_t> longValue{4, 'n', 0};
  longValue.insert(longValue.end(), DIAG_VALUE_BYTES, 'v');
  longValue.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {"fewer entries than counted", Batch(2, 1, {4, 'n', 0, 'v', 0})},
      {"bytes after the entries", Batch(1, 1, {4, 'n', 0, 'v', 0, 0})},
      {"unknown entry kind", Batch(1, 1, {3, 'n', 0, 'v', 0})},
      {"heading with a value", Batch(1, 1, {2, 'n', 0, 'v', 0})},
      {"name without terminator", Batch(1, 1, {4, 'n', 'n'})},
      {"name beyond 255 bytes", Batch(1, 1, longName)},
      {"value beyond 4095 bytes", Batch(1, 1, longValue)},
      {"huge count", Batch(0xFFFFFFFF, 1, {4, 'n', 0, 'v', 0})},
  };
  for (const Case& c : cases) {
    PRV_DIAG_BATCH batch{};
    EXPECT_EQ(PrvDecodeDiagnosticBatch(c.body.data(), static_cast<uint32_t>(c.body.size()), &batch),
              SVC_DAMAGED)
        << c.what;
  }
}

TEST(DiagnosticCodecTest, AnEntryThatDoesNotFitIsNotWritten) {
  uint8_t bytes[8];
  std::memset(bytes, 0x55, sizeof bytes);
  uint32_t written = 99;
  EXPECT_EQ(PrvEncodeDiagnosticEntry(4, "name", "v", bytes, 7, &written), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, 99u);
  EXPECT_EQ(bytes[0], 0x55);
  EXPECT_EQ(PrvEncodeDiagnosticEntry(4, "name", "v", bytes, 8, &written), SVC_OK);
  EXPECT_EQ(written, 8u);
}

}  // namespace
