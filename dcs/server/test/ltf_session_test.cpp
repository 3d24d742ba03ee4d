// Tests of the tape-format sessions and record traffic of the device controller: session
// markers, record writes and reads through the formatter commands, the buffer a read grows,
// the refusals before the formatter runs, and the tape-format lock that keeps every record
// whole while other connections write and end the session. The formatter is a recording one
// of the test's own; the drive record lives in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../ltf/ltfstream.h"
#include "dcs/record.h"
#include "dcs_fixture.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "handle_fixture.h"
#include "ltf_records.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

// Runs the tape-format calls against a formatter that only logs, then checks which commands
// reached it, in what order, and what came back in the record or the reply. Both fixtures point
// g_recorder at their own Recorder and install kCalls; from then on a DcsClsLtf call arrives in
// RecordingFormatter, which logs a Command and answers from the Recorder's fields. LtfSessionTest
// calls the functions directly on a device record it owns, while LtfRequestTest sends request
// packets over a connection to an allocated drive. Each tear-down withdraws kCalls and clears
// g_recorder, because the Recorder goes away with its fixture.
constexpr SVC_HANDLE kFormatter = 0x7700000001;
constexpr uint32_t kFault = 4021;
constexpr uint32_t kWriteHeader = 0x5000007;
constexpr uint32_t kWriteData = 0x5000008;
constexpr uint32_t kReadHeader = 0x5000009;
constexpr uint32_t kReadData = 0x500000a;
// This code and the two after it have no case of their own in RecordingFormatter: its default
// branch takes their argument as a number and answers otherAnswer.
constexpr uint32_t kContinuation = 0x500000b;
constexpr uint32_t kCheckPassphrase = 0x500000e;
constexpr uint32_t kOpen = 0x5000003;

// One call as the formatter got it. A read is logged with tag 0, since its tag is known only once
// the answer is given, and the commands of the default branch carry neither tag nor options.
struct Command {
  uint32_t code;
  uint32_t tag;
  uint32_t value;  // logStrId of a header, the length of data
  uint32_t options;
};

// The formatter of the test: records what it is sent, answers as told, and for a read hands
// out the header and data the test put in.
struct Recorder {
  // Guards commands alone. The answers are plain fields, so a test sets them only while no other
  // thread is calling the formatter.
  std::mutex mutex;
  std::vector<Command> commands;
  // Answers header writes and header reads alike, so a fault set for the one also meets the other
  // until it is set back.
  uint32_t headerAnswer = SVC_OK;
  uint32_t dataAnswer = SVC_OK;
  uint32_t otherAnswer = SVC_OK;
  // Its first word is 5, where FramePosition reports 42, so a record shows which of the two
  // positions it was left with.
  uint64_t headerPosition = 0x0100000000000005;
  LTF_BUFFER readHeader{};
  std::vector<uint8_t> readData;
  std::atomic<bool> slowHeaders{false};  // leaves room between a header and its data

  // The lock is needed because a test may copy the log while its writers are still adding to it.
  void Add(const Command& command) {
    std::lock_guard<std::mutex> hold(mutex);
    commands.push_back(command);
  }
};

// The calls in DCS_LTF_CALLS are plain functions without a context argument, so the recorder of
// the running test has to be reached through a global.
Recorder* g_recorder = nullptr;

// For the four header and data commands, arguments[1] points to the LTF_BUFFER; arguments[2] takes
// the position of a written header or brings the length of the data. A command is logged before
// its answer is chosen, so refused ones count in the log too.
uint32_t RecordingFormatter(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments) {
  Recorder& r = *g_recorder;
  // A foreign handle is refused without a log entry and so shows up as a missing command.
  if (formatter != kFormatter) return SVC_BAD_ARGUMENT;
  // For the default branch this slot holds a number, so the pointer must not be followed outside
  // the header and data cases.
  auto* buffer = static_cast<LTF_BUFFER*>(arguments[1].value.pointer);
  switch (code) {
    case kWriteHeader:
      r.Add({code, buffer->tag, buffer->logStrId, buffer->options});
      // The pause comes after the header is logged and before its writer can send the data; a
      // second thread that is not kept out would log its own command in that gap.
      if (r.slowHeaders) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // The position is set even when the answer is a failure, which lets a test show that a
      // refused header's position is not taken over into the record.
      arguments[2].value.u64 = r.headerPosition;
      return r.headerAnswer;
    case kWriteData:
      r.Add({code, buffer->tag, arguments[2].value.u32, buffer->options});
      return r.dataAnswer;
    case kReadHeader:
      r.Add({code, 0, 0, buffer->options});
      // A refused read leaves the caller's buffer as it was. An answered one replaces the header
      // fields but keeps the caller's options, capacity and data pointer, which the kReadData that
      // follows depends on.
      if (r.headerAnswer != SVC_OK) return r.headerAnswer;
      *buffer = LTF_BUFFER{buffer->options,       r.readHeader.tag,      r.readHeader.logStrId,
                           r.readHeader.phyStrId, r.readHeader.compType, r.readHeader.cmpSize,
                           r.readHeader.uncSize,  r.readHeader.offset,   buffer->dataCapacity,
                           buffer->data};
      return SVC_OK;
    case kReadData: {
      const uint32_t length = arguments[2].value.u32;
      r.Add({code, 0, length, buffer->options});
      // Keeps the copy inside both buffers. After a record has grown, the read passes here only if
      // the caller raised dataCapacity along with the buffer.
      if (length > buffer->dataCapacity || length > r.readData.size()) return SVC_BAD_ARGUMENT;
      std::memcpy(buffer->data, r.readData.data(), length);
      return r.dataAnswer;
    }
    default:
      r.Add({code, 0, arguments[1].value.u32, 0});
      return r.otherAnswer;
  }
}

uint32_t FramePosition(_tagDCSDEV*, DCS_POSITION* position) {
  position->first = 42;
  position->second = 0x01000000;
  return SVC_OK;
}

const DCS_LTF_CALLS kCalls = {RecordingFormatter, FramePosition};

class LtfSessionTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    if (HasFatalFailure()) return;
    g_recorder = &recorder_;
    PrvDcsSetLtfCalls(&kCalls);
    // make_unique value-initialises the record; TearDown relies on a lock that was never allocated
    // still being 0.
    device_ = std::make_unique<_tagDCSDEV>();
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Ltf Lock", &device_->ltfLock), SVC_OK);
    // The data rate a reply carries is read under the device lock.
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Dev Lock", &device_->common.deviceLock), SVC_OK);
    // A formatter handle other than 0 is what lets the calls through; with 0 they answer
    // DCS_STATUS_NO_STREAM.
    device_->formatter = kFormatter;
    device_->streamMode = DCS_STREAM_WRITE;
    // Four different words, so that a test can check their places: the first lies at packet offset
    // 36 and the fourth at 36 + 3 * 4 = 48.
    device_->media.mediaObjectId = {{11, 12, 13, 14}};
  }

  // Runs even when SetUp stopped early, hence the checks for a null device and for locks of 0.
  // Buffers and locks go back before the base fixture is taken down.
  void TearDown() override {
    records_.ReleaseAll();
    if (device_ != nullptr && device_->ltfLock != 0) {
      SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->ltfLock));
    }
    if (device_ != nullptr && device_->common.deviceLock != 0) {
      SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->common.deviceLock));
    }
    PrvDcsSetLtfCalls(nullptr);
    g_recorder = nullptr;
    HandleManagerTest::TearDown();
  }

  // A record as the LTF requests carry it, with `cmpSize` data bytes of a pattern.
  _tagSYSIO* Record(uint32_t tag, uint32_t cmpSize, uint32_t options = 0) {
    // The seed stays 0, so the data bytes count 0, 1, 2 and on, starting over after 255. The list
    // owns the record; when a read swaps the buffer, Replace has to be called or ReleaseAll would
    // work on the old pointer.
    return records_.Add({tag, cmpSize, options});
  }

  static uint8_t* Packet(_tagSYSIO* record) { return ltf_records::Packet(record); }

  // Hands out a copy made under the mutex, so a loop that waits for progress has to call it anew
  // each time.
  std::vector<Command> Commands() {
    std::lock_guard<std::mutex> hold(recorder_.mutex);
    return recorder_.commands;
  }

  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const Command& c : Commands()) codes.push_back(c.code);
    return codes;
  }

  Recorder recorder_;
  std::unique_ptr<_tagDCSDEV> device_;
  ltf_records::Records records_;
};

TEST_F(LtfSessionTest, ASessionIsBracketedOnceByItsMarkers) {
  ASSERT_EQ(DcsClsLtfBeginSession(device_.get(), 1700000000), SVC_OK);
  EXPECT_EQ(device_->sessionOpen, 1u);
  EXPECT_EQ(device_->ltf.sessionOpen, 1u);
  EXPECT_EQ(DcsClsLtfBeginSession(device_.get(), 1700000001), DCS_STATUS_SESSION_OPEN);
  ASSERT_EQ(DcsClsLtfEndSession(device_.get()), SVC_OK);
  EXPECT_EQ(device_->sessionOpen, 0u);
  EXPECT_EQ(device_->ltf.sessionOpen, 0u);
  EXPECT_EQ(DcsClsLtfEndSession(device_.get()), DCS_STATUS_NO_SESSION);
  const std::vector<Command> commands = Commands();
  // Two commands for four calls: the second begin and the second end were refused ahead of the
  // formatter, and a marker is a header without a data command.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].tag, LtfTag("BSES"));
  EXPECT_EQ(commands[0].value, 1700000000u);
  EXPECT_EQ(commands[0].options, 1u);
  EXPECT_EQ(commands[1].tag, LtfTag("ESES"));
  EXPECT_EQ(commands[1].options, 0u);
}

TEST_F(LtfSessionTest, AFailedBeginLeavesNoSessionAndAFailedEndClosesItAnyway) {
  recorder_.headerAnswer = kFault;
  EXPECT_EQ(DcsClsLtfBeginSession(device_.get(), 5), kFault);
  EXPECT_EQ(device_->sessionOpen, 0u);
  // The formatter would still answer kFault here, so DCS_STATUS_NO_SESSION shows that the end was
  // refused before reaching it.
  EXPECT_EQ(DcsClsLtfEndSession(device_.get()), DCS_STATUS_NO_SESSION);
  recorder_.headerAnswer = SVC_OK;
  ASSERT_EQ(DcsClsLtfBeginSession(device_.get(), 5), SVC_OK);
  recorder_.headerAnswer = kFault;
  EXPECT_EQ(DcsClsLtfEndSession(device_.get()), kFault);
  EXPECT_EQ(device_->sessionOpen, 0u);
}

TEST_F(LtfSessionTest, ARawStreamHasNoFormatterForAnyTapeFormatCall) {
  device_->formatter = 0;
  // The device's flag says that a session is open, yet begin and end must both answer
  // DCS_STATUS_NO_STREAM: the missing formatter is reported ahead of anything about the session.
  device_->sessionOpen = 1;
  _tagSYSIO* record = Record(LtfTag("DATU"), 10);
  DCS_POSITION position{};
  // The calls run while this array is initialised, in the order written; the loop below only
  // compares the statuses they left.
  const struct {
    const char* name;
    uint32_t status;
  } cases[] = {
      {"begin", DcsClsLtfBeginSession(device_.get(), 1)},
      {"end", DcsClsLtfEndSession(device_.get())},
      {"write", DcsClsLtfWrite(device_.get(), record)},
      {"read", DcsClsLtfRead(device_.get(), &record)},
      {"continuation", DcsClsLtfWriteContinuationHeader(device_.get(), 1)},
      {"seek", DcsClsLtfSeekHeader(device_.get(), LtfTag("OBGN"), 1, 1, &position)},
      {"seek continuation", DcsClsLtfSeekContinuationHeader(device_.get(), &position)},
      {"seek continuation by control",
       DcsClsLtfControlSeekContinuationHeader(device_.get(), &position)},
      {"open", DcsClsLtfOpen(device_.get(), DCS_OPEN_READ, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, DCS_STATUS_NO_STREAM);
  }
  EXPECT_TRUE(Commands().empty());
  // With a formatter the searches read the medium; one at its end of data holds no header.
  device_->formatter = kFormatter;
  recorder_.headerAnswer = DCS_STATUS_END_OF_DATA;
  EXPECT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("OBGN"), 1, 1, &position),
            DCS_STATUS_END_OF_DATA);
  EXPECT_EQ(DcsClsLtfSeekContinuationHeader(device_.get(), &position), DCS_STATUS_END_OF_DATA);
  EXPECT_EQ(DcsClsLtfControlSeekContinuationHeader(device_.get(), &position),
            DCS_STATUS_END_OF_DATA);
  recorder_.headerAnswer = SVC_OK;
  {
    // The lock has to end with this block: the continuation call below logs through Recorder::Add,
    // which takes the same mutex and would wait forever. Clearing the log lets the count of 1
    // below stand for that call alone.
    std::lock_guard<std::mutex> hold(recorder_.mutex);
    for (const Command& c : recorder_.commands) EXPECT_EQ(c.code, kReadHeader);
    recorder_.commands.clear();
  }
  EXPECT_EQ(DcsClsLtfWriteContinuationHeader(device_.get(), 3), SVC_OK);
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].code, kContinuation);
  EXPECT_EQ(Commands()[0].value, 3u);
}

TEST_F(LtfSessionTest, AWrittenRecordCarriesItsPositionMediaAndHeaderThenData) {
  _tagSYSIO* record = Record(LtfTag("DATU"), 65, 1);
  ASSERT_EQ(DcsClsLtfWrite(device_.get(), record), SVC_OK);
  const uint8_t* packet = Packet(record);
  // The position that the formatter gave has replaced the 42 of FramePosition.
  EXPECT_EQ(bytes::GetU64(packet + 28), recorder_.headerPosition);
  EXPECT_EQ(bytes::GetU32(packet + 36), 11u);
  EXPECT_EQ(bytes::GetU32(packet + 48), 14u);
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kWriteHeader, kWriteData}));
  EXPECT_EQ(Commands()[1].value, 65u);
  EXPECT_EQ(Commands()[1].options, 1u);

  // A header the formatter refuses: no data, the position the stream gave stays.
  recorder_.headerAnswer = kFault;
  _tagSYSIO* refused = Record(LtfTag("DATU"), 4);
  EXPECT_EQ(DcsClsLtfWrite(device_.get(), refused), kFault);
  EXPECT_EQ(bytes::GetU32(Packet(refused) + 28), 42u);
  EXPECT_EQ(bytes::GetU32(Packet(refused) + 32), 0x01000000u);
  // Two commands from the first record and one refused header make 3; a data command after the
  // refusal would make 4.
  EXPECT_EQ(Codes().size(), 3u);

  // A data count beyond the record's buffer never reaches the formatter.
  recorder_.headerAnswer = SVC_OK;
  _tagSYSIO* overlong = Record(LtfTag("DATU"), 8);
  // The data starts at DCS_LTF_DATA_AT, so a count equal to the whole capacity reaches beyond the
  // end by that many bytes.
  bytes::PutU32(Packet(overlong) + 76, overlong->capacity);
  EXPECT_EQ(DcsClsLtfWrite(device_.get(), overlong), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Codes().size(), 3u);
}

TEST_F(LtfSessionTest, AReadGrowsTheRecordOnlyForALargerDataPart) {
  // Made without room for data, so the first read, whose header announces none, can be answered in
  // place.
  _tagSYSIO* record = Record(0, 0);
  _tagSYSIO* const original = record;
  recorder_.readHeader.tag = LtfTag("OEND");
  ASSERT_EQ(DcsClsLtfRead(device_.get(), &record), SVC_OK);
  EXPECT_EQ(record, original);
  EXPECT_EQ(bytes::GetU32(Packet(record) + 60), LtfTag("OEND"));
  // A header with cmpSize 0 is not followed by a kReadData.
  EXPECT_EQ(Codes(), std::vector<uint32_t>{kReadHeader});

  // Counted from the actual capacity, so the data cannot fit even if the allocation gave more than
  // was asked for.
  const uint32_t large = record->capacity + 5000;
  recorder_.readHeader = LTF_BUFFER{};
  recorder_.readHeader.tag = LtfTag("DATU");
  recorder_.readHeader.cmpSize = large;
  // Wider than 32 bits, so that losing the upper word of the offset would show.
  recorder_.readHeader.offset = 0x1234567890;
  recorder_.readData.assign(large, 0x5A);
  ASSERT_EQ(DcsClsLtfRead(device_.get(), &record), SVC_OK);
  records_.Replace(original, record);  // the grown buffer replaces the first
  ASSERT_GE(record->capacity, DCS_LTF_DATA_AT + large);
  const uint8_t* packet = Packet(record);
  EXPECT_EQ(bytes::GetU32(packet + 76), large);
  EXPECT_EQ(bytes::GetU64(packet + 84), 0x1234567890u);
  EXPECT_EQ(packet[DCS_LTF_DATA_AT], 0x5A);
  EXPECT_EQ(packet[DCS_LTF_DATA_AT + large - 1], 0x5A);
  EXPECT_EQ(bytes::GetU32(packet + 36), 11u);

  // A header that claims more than the largest record is bad and nothing is resized.
  _tagSYSIO* small = Record(0, 0);
  _tagSYSIO* const before = small;
  const uint32_t capacity = small->capacity;
  recorder_.readHeader.cmpSize = DCS_LTF_MAX_DATA + 1;
  EXPECT_EQ(DcsClsLtfRead(device_.get(), &small), LTF_STATUS_BAD_HEADER);
  EXPECT_EQ(small, before);
  EXPECT_EQ(small->capacity, capacity);
  // The refusal comes between header and data: no kReadData was sent for the oversized count.
  EXPECT_EQ(Codes().back(), kReadHeader);
}

TEST_F(LtfSessionTest, NoRecordIsSplitByAnotherConnectionsSessionEnd) {
  ASSERT_EQ(DcsClsLtfBeginSession(device_.get(), 9), SVC_OK);
  // Set before the writers start, so each of their headers is followed by the pause in which an
  // unguarded command could slip in.
  recorder_.slowHeaders = true;
  constexpr int kRecords = 60;
  std::atomic<int> started{0};
  auto writer = [&](uint32_t tag) {
    ++started;
    for (int i = 0; i < kRecords; ++i) {
      // Made and released here instead of through Record, because the fixture's list has no lock
      // and two threads would change it at once.
      _tagSYSIO* record = ltf_records::Make({tag, 16});
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(DcsClsLtfWrite(device_.get(), record), SVC_OK);
      SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
    }
  };
  std::thread first(writer, LtfTag("DATU"));
  std::thread second(writer, LtfTag("DATC"));
  while (started < 2) std::this_thread::yield();
  while (Commands().size() < 40) std::this_thread::yield();
  // Sent once at least 40 of the 242 commands are logged, while the writers are normally still
  // busy. Writes that follow the end must succeed as well, so a write does not depend on an open
  // session.
  EXPECT_EQ(DcsClsLtfEndSession(device_.get()), SVC_OK);
  first.join();
  second.join();

  const std::vector<Command> commands = Commands();
  int ends = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].tag == LtfTag("ESES")) ++ends;
    // Only record headers are checked; the two markers have no data command after them.
    if (commands[i].code != kWriteHeader || commands[i].tag == LtfTag("BSES") ||
        commands[i].tag == LtfTag("ESES")) {
      continue;
    }
    // Stops the test before the next entry is read beyond the end of the log.
    ASSERT_LT(i + 1, commands.size());
    EXPECT_EQ(commands[i + 1].code, kWriteData) << "record at " << i << " split";
    // The writers use different tags, so data of the other writer right after this header is
    // caught here, while a marker or a second header in between already fails the code check.
    EXPECT_EQ(commands[i + 1].tag, commands[i].tag) << "record at " << i << " split";
  }
  EXPECT_EQ(ends, 1);
  // The two markers, plus two writers with 60 records of two commands each: 2 + 240 = 242.
  EXPECT_EQ(commands.size(), 2u + 2u * 2u * kRecords);
}

TEST_F(LtfSessionTest, APassphraseTheFormatterCannotCheckAgreesOnlyWithoutEncryption) {
  recorder_.otherAnswer = SVC_NOT_HANDLED;
  device_->media.encryptionMode = 0;
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device_.get(), "words", 5, nullptr), SVC_OK);
  // The same unhandled answer now counts as a wrong passphrase, since the medium is marked as
  // encrypted.
  device_->media.encryptionMode = 1;
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device_.get(), "words", 5, nullptr),
            DCS_STATUS_WRONG_PASSPHRASE);
  // An answer other than SVC_NOT_HANDLED is handed back unchanged, even where the medium is not
  // encrypted.
  recorder_.otherAnswer = 6026;
  device_->media.encryptionMode = 0;
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device_.get(), "words", 5, nullptr), 6026u);
  EXPECT_EQ(Commands().back().code, kCheckPassphrase);
}

TEST_F(LtfSessionTest, AnOpenSetsTheDirectionAndHandsBackTheFormattersResult) {
  recorder_.otherAnswer = SVC_OK;
  uint32_t result = 0;
  EXPECT_EQ(DcsClsLtfOpen(device_.get(), DCS_OPEN_APPEND, &result), SVC_OK);
  // The direction follows from the open mode: append gives write and read gives read, and the
  // close sets it back to none.
  EXPECT_EQ(device_->ltf.direction, DCS_STREAM_WRITE);
  EXPECT_EQ(Commands().back().code, kOpen);
  EXPECT_EQ(Commands().back().value, DCS_OPEN_APPEND);
  EXPECT_EQ(DcsClsLtfOpen(device_.get(), DCS_OPEN_READ, &result), SVC_OK);
  EXPECT_EQ(device_->ltf.direction, DCS_STREAM_READ);
  EXPECT_EQ(DcsClsLtfClose(device_.get(), DCS_OPEN_READ), SVC_OK);
  EXPECT_EQ(device_->ltf.direction, DCS_STREAM_NONE);
}

// The data requests refuse a data part that the request does not carry, or one beyond the
// largest record, before any drive is looked at.
TEST_F(LtfSessionTest, AnLtfWriteRequestWithAnImpossibleDataPartIsRefusedFirst) {
  const struct {
    const char* name;
    // Data bytes that the packet really holds, set against the cmpSize it claims. In the second
    // case both are equal, so only the limit on the record size can refuse it.
    uint32_t carried;
    uint32_t cmpSize;
  } cases[] = {
      {"more than carried", 100, 101},
      {"beyond the largest record", DCS_LTF_MAX_DATA + 1, DCS_LTF_MAX_DATA + 1},
      {"no data header", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet(DCS_LTF_DATA_AT + c.carried);
    bytes::PutU64(packet.data() + 20, 0x1234);
    bytes::PutU32(packet.data() + 76, c.cmpSize);
    // For a cmpSize of 0 the length given is 60, which ends the request just before the tag field,
    // although the vector behind it is longer.
    const uint32_t length = c.cmpSize == 0 ? 60 : static_cast<uint32_t>(packet.size());
    EXPECT_EQ(PrvRpl_DCS_LTF_WRITE(nullptr, 0, length, packet.data()), SVC_BAD_ARGUMENT);
  }
  EXPECT_TRUE(Commands().empty());
}

// The LTF requests on a drive a local connection has allocated, with a stream and the
// recording formatter set on its record as the open would.
class LtfRequestTest : public dcs_fixture::DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    g_recorder = &recorder_;
    PrvDcsSetLtfCalls(&kCalls);
    client_ = Local();
    ASSERT_EQ(Allocate(client_, DCS_ALLOCATE_DRIVE, Object("A"), _tagDTBTKT{}).status, SVC_OK);
    // TearDown gives this device record back with Rel_DcsClsPutDEV, the counterpart of this call.
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
    // Kept in the fixture and put on the device only by Open, so a test can first send requests to
    // a drive that has no stream.
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Ltf Lock", &lock_), SVC_OK);
    device_->media.mediaObjectId = {{21, 22, 23, 24}};
  }

  void TearDown() override {
    if (device_ != nullptr) {
      // The device has to let go of the lock and the formatter handle before it is handed back and
      // lock_ is released; otherwise the drive would keep a handle to a released lock.
      Close();
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    }
    if (lock_ != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock_));
    PrvDcsSetLtfCalls(nullptr);
    g_recorder = nullptr;
    DcsTest::TearDown();
  }

  // Sets just the fields that make the device look opened for writing. The requests need them in
  // place before they are sent, and Close takes them back.
  void Open() {
    device_->ltfLock = lock_;
    device_->streamMode = DCS_STREAM_WRITE;
    device_->formatter = kFormatter;
  }
  void Close() {
    device_->ltfLock = 0;
    device_->streamMode = DCS_STREAM_NONE;
    device_->formatter = 0;
  }

  // Offsets count from the end of the packet header, 20 bytes less than in the packet: the tag at
  // 40 is packet offset 60, and cmpSize at 56 is packet offset 76.
  std::vector<uint8_t> WriteBody(uint32_t cmpSize) {
    std::vector<uint8_t> body(uint32_t{DCS_LTF_DATA_AT} - SVC_PACKET_HEADER_BYTES + cmpSize, 0);
    bytes::PutU64(body.data(), drive1_);
    bytes::PutU32(body.data() + 40, LtfTag("DATU"));
    bytes::PutU32(body.data() + 56, cmpSize);
    // The cast wraps the pattern: byte 85 is 255 and byte 86, from 258, is 2.
    for (uint32_t i = 0; i < cmpSize; ++i) body[72 + i] = static_cast<uint8_t>(i * 3);
    return body;
  }

  // Carries only the drive handle and names no data size; the length of the reply comes from the
  // header that the formatter hands out.
  std::vector<uint8_t> ReadBody() {
    std::vector<uint8_t> body(uint32_t{DCS_READ_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES, 0);
    bytes::PutU64(body.data(), drive1_);
    return body;
  }

  std::vector<Command> Commands() {
    std::lock_guard<std::mutex> hold(recorder_.mutex);
    return recorder_.commands;
  }

  Recorder recorder_;
  SVC_HANDLE client_ = 0;
  SVC_HANDLE lock_ = 0;
  _tagDCSDEV* device_ = nullptr;
};

TEST_F(LtfRequestTest, AnLtfWriteRepliesWithThePositionAndMediaOfItsRecord) {
  Open();
  const dcs_fixture::DcsReply reply = Send(client_, DCS_REQUEST_LTF_WRITE, WriteBody(4095));
  ASSERT_EQ(reply.status, SVC_OK);
  // The reply has a fixed length; the 4095 data bytes are not sent back.
  ASSERT_EQ(reply.length, DCS_LTF_WRITE_REPLY_BYTES);
  EXPECT_EQ(bytes::GetU64(reply.packet.data() + 28), recorder_.headerPosition);
  EXPECT_EQ(bytes::GetU32(reply.packet.data() + 36), 21u);
  const std::vector<Command> commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].tag, LtfTag("DATU"));
  EXPECT_EQ(commands[1].code, kWriteData);
  EXPECT_EQ(commands[1].value, 4095u);
}

TEST_F(LtfRequestTest, AnLtfReadHandsBackALargerRecordThanTheConnectionHeld) {
  Open();
  recorder_.readHeader.tag = LtfTag("DATU");
  // The request brings no room for these bytes, so the reply must come from the buffer that the
  // read enlarged.
  recorder_.readHeader.cmpSize = 300000;
  recorder_.readData.assign(300000, 0xC3);
  const dcs_fixture::DcsReply reply = Send(client_, DCS_REQUEST_LTF_READ, ReadBody());
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, DCS_LTF_DATA_AT + 300000);
  EXPECT_EQ(bytes::GetU32(reply.packet.data() + 60), LtfTag("DATU"));
  EXPECT_EQ(bytes::GetU32(reply.packet.data() + 76), 300000u);
  EXPECT_EQ(reply.packet[DCS_LTF_DATA_AT], 0xC3);
  EXPECT_EQ(reply.packet.back(), 0xC3);
  // A failed read answers the fixed part alone.
  recorder_.headerAnswer = kFault;
  const dcs_fixture::DcsReply failed = Send(client_, DCS_REQUEST_LTF_READ, ReadBody());
  EXPECT_EQ(failed.status, kFault);
  EXPECT_EQ(failed.length, DCS_LTF_DATA_AT);
}

TEST_F(LtfRequestTest, LtfRequestsNeedAStreamAndAHolder) {
  // The drive is allocated, but Open has not run yet, so the holder itself is refused for want of
  // a stream.
  EXPECT_EQ(Send(client_, DCS_REQUEST_LTF_WRITE, WriteBody(10)).status, DCS_STATUS_NO_STREAM);
  EXPECT_EQ(Send(client_, DCS_REQUEST_LTF_READ, ReadBody()).status, DCS_STATUS_NO_STREAM);
  Open();
  // A second local connection, which has not allocated the drive. The stream is set up by now, so
  // its absence cannot be the reason for the refusals.
  const SVC_HANDLE stranger = Local();
  EXPECT_NE(Send(stranger, DCS_REQUEST_LTF_WRITE, WriteBody(10)).status, SVC_OK);
  EXPECT_NE(Send(stranger, DCS_REQUEST_LTF_READ, ReadBody()).status, SVC_OK);
  // Covers all four requests: neither the holder's early ones nor the stranger's got as far as the
  // formatter.
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
