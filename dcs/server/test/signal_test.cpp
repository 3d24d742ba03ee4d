// Tests of the signals a drive sends to the catalog and its task: the records' bytes, which
// calls go out and on which object, what is skipped without a catalog context, the wait on a
// task answering 1055 (test clock), and that no catalog call runs under the device lock. The
// calls are recorded through the signal call table; one case sends to the catalog service of
// this process.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dcs_fixture.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "dtb/control.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "handle_fixture.h"
#include "sup/bytes.h"
#include "sup/thread.h"
#include "thread_int.h"
#include "trace_int.h"

namespace {

using namespace dcs_fixture;

// ---- Golden bytes ----

// One field of an expected record: offset, width in bytes, value (little-endian).
struct Field {
  uint32_t at;
  uint32_t width;
  uint64_t value;
};

// An id whose four words are distinct and name where it came from.
SVC_GUID Id(uint32_t tag) {
  // Gives ids that can be told apart word by word: Id(7) is {0x1007, 0x2007, 0x3007, 0x4007}, so
  // an id taken from the wrong field or with words swapped fails a comparison.
  return SVC_GUID{{0x1000u + tag, 0x2000u + tag, 0x3000u + tag, 0x4000u + tag}};
}

// The four words of an id at an offset as fields.
std::vector<Field> IdAt(uint32_t at, uint32_t tag) {
  // Splits the id so it can be joined with plain fields: IdAt(52, 3) yields four-byte fields at
  // 52, 56, 60 and 64.
  const SVC_GUID id = Id(tag);
  return {{at, 4, id.data[0]},
          {at + 4, 4, id.data[1]},
          {at + 8, 4, id.data[2]},
          {at + 12, 4, id.data[3]}};
}

// Builds the whole record, not just the named fields: a byte that no field covers is expected to
// be zero. The offset plus width of a field must stay within size, and where two fields overlap
// the later one wins.
std::vector<uint8_t> Expected(uint32_t size, std::vector<Field> fields) {
  std::vector<uint8_t> bytes(size, 0);
  for (const Field& f : fields) {
    // Takes the value apart from its lowest byte up, whatever the byte order of the host: 812 is
    // 0x32C, so {136, 4, 812} becomes 2C 03 00 00 at 136 to 139.
    for (uint32_t i = 0; i < f.width; ++i)
      bytes[f.at + i] = static_cast<uint8_t>(f.value >> (8 * i));
  }
  return bytes;
}

// Concatenates in the order given. The order matters to Expected only if fields overlap.
std::vector<Field> Join(std::initializer_list<std::vector<Field>> parts) {
  std::vector<Field> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Fills the members with values that differ from one another, so two fields exchanged by the
// encoder show up. The 64-bit ones have eight different bytes, which also exposes a lost or
// swapped half.
DCS_SIG_RESTORE RestoreFields() {
  DCS_SIG_RESTORE f{};
  f.task = 0x1122334455667788ull;
  f.firstId = Id(1);
  f.host = Id(2);
  f.device = Id(3);
  f.thirdId = Id(4);
  f.object = Id(5);
  f.stream = Id(6);
  f.slot = 7;
  f.dataRate = 812;
  f.itemValue = 0xA1A2A3A4A5A6A7A8ull;
  f.bytesDone = 0xB1B2B3B4B5B6B7B8ull;
  f.status = 4321;
  return f;
}

// Holds the fields that codes 32 to 39 share. The stream id at 116 is a parameter because code 34
// goes without it; the status at 212 is left to the caller since just 35 and 38 carry it.
std::vector<Field> RestoreCommon(uint32_t code, bool stream) {
  std::vector<Field> common = Join({{{0, 4, code}, {4, 8, 0x1122334455667788ull}},
                                    IdAt(20, 1),
                                    IdAt(36, 2),
                                    IdAt(52, 3),
                                    IdAt(68, 4),
                                    IdAt(100, 5),
                                    {{132, 4, 7},
                                     {136, 4, 812},
                                     {196, 8, 0xA1A2A3A4A5A6A7A8ull},
                                     {204, 8, 0xB1B2B3B4B5B6B7B8ull}}});
  if (stream) common = Join({common, IdAt(116, 6)});
  return common;
}

TEST(SignalRecords, RestoreAndVerifySignalsCarryTheirFieldsAtTheirOffsets) {
  struct Case {
    uint32_t code;
    bool stream;
    bool status;
  };
  // RestoreFields supplies a stream and a status in each case, so a false here means the encoder
  // has to leave the given value out and keep zeros at its offset.
  const Case cases[] = {{32, true, false}, {33, true, false}, {34, false, false},
                        {35, true, true},  {36, true, false}, {37, true, false},
                        {38, true, true},  {39, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    uint8_t record[DCS_SIG_RECORD_BYTES];
    // The non-zero fill proves that the encoder clears the record itself: a byte it skipped would
    // stay 0xEE where Expected has 0.
    std::memset(record, 0xEE, sizeof record);
    PrvSigPutRestore(c.code, RestoreFields(), record);
    std::vector<Field> fields = RestoreCommon(c.code, c.stream);
    if (c.status) fields.push_back({212, 4, 4321});
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record),
              Expected(DCS_SIG_RECORD_BYTES, fields));
  }
}

// Sets the members for all the codes of the test at once; which of them reach the bytes depends on
// the code. The instance id has distinct halves within its second word because that word is
// written as two separate 16-bit values.
DCS_SIG_ICR IcrFields() {
  DCS_SIG_ICR f{};
  f.task = 0x0102030405060708ull;
  f.device = Id(3);
  f.dataRate = 96;
  f.status = 4055;
  f.object = Id(5);
  f.offset = 0xC1C2C3C4C5C6C7C8ull;
  f.media = Id(7);
  f.endFlags = 2;
  f.targetDevice = Id(8);
  f.phyStrId = 9;
  f.targetPosition = 0xD1D2D3D4D5D6D7D8ull;
  f.sessionTime = 0x5F000001;
  f.tag45 = 45045;
  f.tag44 = 44044;
  f.tag7 = 7007;
  f.instanceId = SVC_GUID{{0xAABBCCDD, 0x22221111, 0x66554433, 0xAA998877}};
  return f;
}

TEST(SignalRecords, ImportCopyAndCatalogRestoreSignalsCarryTheirFields) {
  // The task, the data rate and the device id at 52 are expected for each code in the table; a
  // case lists only what its code adds. An empty list, as for 64 and 80, therefore means that the
  // other supplied members must not appear.
  const std::vector<Field> common = {{4, 8, 0x0102030405060708ull}, {136, 4, 96}};
  const std::vector<Field> device = IdAt(52, 3);
  struct Case {
    uint32_t code;
    std::vector<Field> own;
  };
  const Case cases[] = {
      {64, {}},
      {65, Join({IdAt(100, 5), {{188, 8, 0xC1C2C3C4C5C6C7C8ull}}})},
      {66, Join({IdAt(68, 8),
                 IdAt(100, 5),
                 IdAt(140, 7),
                 {{132, 4, 9},
                  {156, 8, 0xD1D2D3D4D5D6D7D8ull},
                  {172, 4, 0x5F000001},
                  {176, 4, 45045},
                  {180, 4, 44044},
                  {184, 4, 7007},
                  {188, 8, 0xC1C2C3C4C5C6C7C8ull},
                  // The instance id: u32 at 224, first u16 at 200, second at 196, then the
                  // eight bytes' first four at 208 and last four at 204.
                  {224, 4, 0xAABBCCDD},
                  {200, 2, 0x1111},
                  {196, 2, 0x2222},
                  {208, 4, 0x66554433},
                  {204, 4, 0xAA998877}}})},
      {67, {{212, 4, 4055}}},
      {68, {{212, 4, 4055}}},
      {69, IdAt(140, 7)},
      {80, {}},
      {81, {{172, 4, 2}, {212, 4, 4055}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    uint8_t record[DCS_SIG_RECORD_BYTES];
    std::memset(record, 0xEE, sizeof record);
    PrvSigPutIcr(c.code, IcrFields(), record);
    // Compares all the bytes at once, so a field written for a code that does not carry it fails
    // just as a missing one does.
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record),
              Expected(DCS_SIG_RECORD_BYTES, Join({{{0, 4, c.code}}, common, device, c.own})));
  }
}

TEST(SignalRecords, AnswersAreReadFromTheirOffsets) {
  // Works in the opposite direction to the tests above: the bytes are laid out by hand and the
  // readers must find them. The position 0x1234567890 and the value 0x3300000044 need more than 32
  // bits, so a read of only four bytes would be noticed.
  const std::vector<uint8_t> answer =
      Expected(DCS_SIG_RECORD_BYTES, Join({IdAt(36, 2),
                                           IdAt(100, 5),
                                           IdAt(116, 6),
                                           {{12, 8, 0x9988776655443322ull},
                                            {156, 8, 0x0000001234567890ull},
                                            {176, 4, 0x11},
                                            {184, 4, 0x22},
                                            {188, 8, 0x3300000044ull},
                                            {224, 4, 3}}}));
  DCS_SIG_ITEM item{};
  PrvSigGetItem(answer.data(), &item);
  EXPECT_TRUE(DtbSameObjectId(item.host, Id(2)));
  EXPECT_EQ(item.hostTask, 0x9988776655443322ull);
  EXPECT_TRUE(DtbSameObjectId(item.object, Id(5)));
  EXPECT_EQ(item.position, 0x1234567890ull);
  EXPECT_EQ(item.flags, 0x11u);
  EXPECT_EQ(item.value, 0x22u);
  EXPECT_EQ(item.value64, 0x3300000044ull);
  EXPECT_TRUE(DtbSameObjectId(PrvSigGetStream(answer.data()), Id(6)));
  EXPECT_EQ(PrvSigGetTaskFlags(answer.data()), 3u);
}

TEST(SignalRecords, DeviceStatusRecordsByKind) {
  // The id and the name are passed in each case, so the kind and the status alone decide what is
  // written: a name for kind 3 with 4054, neither for kind 3 with 4010, the media id for kinds 7
  // and 8.
  const SVC_GUID media = Id(7);
  std::string name(300, 'n');  // longer than the field: cut inside it, terminated
  struct Case {
    uint32_t kind;
    uint32_t status;
    bool mediaId;
    bool named;
  };
  const Case cases[] = {
      {3, 4054, false, true}, {3, 4010, false, false}, {7, 0, true, false}, {8, 0, true, false}};
  for (const Case& c : cases) {
    // Makes the trace number unique although kind 3 occurs twice: 34054 for the first case and
    // 34010 for the second.
    SCOPED_TRACE(c.kind * 10000 + c.status);
    uint8_t record[DCS_SIG_STATUS_RECORD_BYTES];
    std::memset(record, 0xEE, sizeof record);
    PrvSigPutDeviceStatus(c.kind, c.status, &media, name.c_str(), record);
    std::vector<Field> fields = {{0, 4, 0x5}, {4, 4, c.kind}, {8, 4, c.status}};
    if (c.mediaId) fields = Join({fields, IdAt(76, 7)});
    std::vector<uint8_t> expected = Expected(DCS_SIG_STATUS_RECORD_BYTES, fields);
    // The name starts at 92 and 255 of its 300 characters are kept, filling 92 to 346. The
    // terminator at 347 is the zero that Expected left there.
    if (c.named) std::memset(expected.data() + 92, 'n', 255);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), expected);
  }
}

// ---- A recording catalog ----

struct Call {
  std::string kind;  // "control", "media", "property", "element", "map", "task"
  SVC_HANDLE view;
  // The id the call was aimed at. A media call stores the record's media object id here and a map
  // call the unique id it was asked about; a task call leaves it zero, as its ids are in the
  // bytes.
  SVC_GUID object;
  uint32_t code;  // control code, signal, property id or element
  std::vector<SVC_VARIANT> variants;
  std::vector<uint8_t> bytes;  // property bytes, task signal record, media record
  bool lockFree;               // the device lock was free while the call ran
};

// Stands in for the catalog during a test: it keeps the calls in the order they came and decides
// their statuses. The device has to be set before the first call, because Add reads its lock
// owner.
struct Recorder {
  _tagDCSDEV* device = nullptr;
  std::vector<Call> calls;
  std::deque<uint32_t> answers;  // statuses of the next calls, then 0
  // Result of a map call, handed out only while mapStatus is SVC_OK. The map and element calls do
  // not take from the answers queue, so queued statuses go to the other four kinds.
  SVC_GUID mapped{};
  uint32_t mapStatus = SVC_OK;
  uint32_t flagsAnswer = 0;
  SVC_GUID elementAnswer{};

  // The functions in the call table get no argument that could lead back to the test, so they find
  // their recorder through this one pointer. It must be set while the recording table is
  // installed.
  static Recorder*& Current() {
    static Recorder* current = nullptr;
    return current;
  }
  // Uses up one queued status per call. With answers = {1006} the first call fails with 1006 and
  // those after it succeed, so a test that expects a stop must also count the calls.
  uint32_t Next() {
    if (answers.empty()) return SVC_OK;
    const uint32_t status = answers.front();
    answers.pop_front();
    return status;
  }
  // Returns a reference into the vector, valid only until the next call is added. The callers
  // finish with it before they return.
  Call& Add(const char* kind, SVC_HANDLE view) {
    // The lock owner is sampled here, inside the catalog call; by the time the test looks, the
    // device code may have taken the lock back.
    Call call{kind, view, {}, 0, {}, {}, device->common.deviceLockOwner.load() == 0};
    calls.push_back(call);
    return calls.back();
  }
  // Returns copies, so the result stays usable after a test clears calls for its next step.
  std::vector<Call> Of(const std::string& kind) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }
};

uint32_t RecControl(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code,
                    SVC_VARIANT* variants) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("control", view);
  call.object = *objectId;
  call.code = code;
  // Copies the full array, including the entries the sender left unused, which lets a test check
  // that an argument is absent by its type 0. The copy is taken before the answer below overwrites
  // the first entry.
  call.variants.assign(variants, variants + DTB_CONTROL_VARIANT_COUNT);
  // The code for reading media flags returns its result in the first variant, so the recorder has
  // to write there. It does so even when the status taken from the queue is a failure.
  if (code == 0x20006) {
    variants[0].type = SVC_VT_NUMBER;
    variants[0].value.u32 = r->flagsAnswer;
  }
  return r->Next();
}

uint32_t RecNewMedia(SVC_HANDLE view, uint32_t signal, const DCSMED* media) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("media", view);
  call.code = signal;
  // Only the object id is kept from the media record, enough to show which medium's record was
  // handed over.
  call.object = media->mediaObjectId;
  return r->Next();
}

uint32_t RecPutProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                        uint32_t length, uint32_t, const void* bytes) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("property", view);
  call.object = *objectId;
  call.code = propertyId;
  const auto* at = static_cast<const uint8_t*>(bytes);
  // The bytes are copied because the sender's buffer need not outlive the call.
  call.bytes.assign(at, at + length);
  return r->Next();
}

uint32_t RecElementObject(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                          SVC_GUID* elementId) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("element", view);
  call.object = *loaderId;
  call.code = element;
  *elementId = r->elementAnswer;
  return SVC_OK;
}

uint32_t RecMap(SVC_HANDLE view, const SVC_GUID* uniqueId, SVC_GUID* mediaId) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("map", view);
  call.object = *uniqueId;
  // On a failed lookup the output stays untouched, so a caller that used it anyway would not find
  // the mapped id there.
  if (r->mapStatus == SVC_OK) *mediaId = r->mapped;
  return r->mapStatus;
}

uint32_t RecTask(SVC_HANDLE view, DTBTSK_SIG* record) {
  Recorder* r = Recorder::Current();
  Call& call = r->Add("task", view);
  call.code = record->code;
  // The buffer needs its full size before encoding. The test then compares the encoded bytes
  // rather than the members, which covers the path from the drive's values to the record in one
  // step.
  call.bytes.resize(DCS_SIG_RECORD_BYTES);
  EXPECT_EQ(DtbClsPut_DTBTSK_SIG(record, DCS_SIG_RECORD_BYTES, call.bytes.data()), SVC_OK);
  // Changed only after the encoding, so the recorded bytes show what was sent and not this answer.
  record->taskFlags = 2;
  return r->Next();
}

// The entries are matched to the table's members by position, so their order has to follow the
// declaration of DCS_SIGNAL_CALLS.
const DCS_SIGNAL_CALLS kRecording = {RecControl,       RecNewMedia, RecPutProperty,
                                     RecElementObject, RecMap,      RecTask};

// A clock that moves only when slept on.
struct TestClock {
  // The time and the list of sleeps are static and outlive a test, which is why SetUp resets both.
  static uint32_t& Now() {
    static uint32_t now = 0;
    return now;
  }
  static std::vector<uint32_t>& Sleeps() {
    static std::vector<uint32_t> sleeps;
    return sleeps;
  }
  // Reading the time does not advance it. Minutes of waiting thus pass without real delay, and the
  // elapsed time is exactly the sum of the sleeps.
  static uint64_t Milliseconds(void*) { return Now(); }
  static void Sleep(uint32_t ms, void*) {
    Sleeps().push_back(ms);
    Now() += ms;
  }
};

constexpr SVC_HANDLE kView = 0x77;
// Needs more than 32 bits, so a handle cut to four bytes on its way into the record or a variant
// would not compare equal.
constexpr SVC_HANDLE kTask = 0x123456789ull;

// Holds a reference to the first drive's device record for the length of a test and routes its
// signals to a recorder. No catalog context is set up at the start; tests that expect calls ask
// for one with SetContext.
class SignalTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
    // checked here before the servers it started are used.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
    recorder_.device = device_;
    // Set before the recording table goes in, since its functions follow this pointer without
    // checking it.
    Recorder::Current() = &recorder_;
    PrvDcsSetSignalCalls(&kRecording);
    TestClock::Now() = 1000;
    TestClock::Sleeps().clear();
    PrvSetKernelClock(TestClock::Milliseconds, nullptr);
    PrvSetKernelSleep(TestClock::Sleep, nullptr);
    PrvDcsLockDevice(&device_->common);
    // The object id and the unique id differ, so a test can tell which of the two a call used. The
    // capacity has 5 in its upper half and 6 in its lower, so a value cut to 32 bits would arrive
    // as 6.
    device_->media.mediaObjectId = Id(7);
    device_->media.mediaGuid = Id(9);
    device_->media.remainingCapacity = 0x0000000500000006ull;
    device_->ltf.spanMode = 2;
    PrvDcsUnlockDevice(&device_->common);
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no device to give back.
    // The context is cleared first, so the made-up view and task handles are gone from the record
    // before the reference is released.
    if (device_ != nullptr) {
      SetContext(false);
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    }
    // The table is taken out before the recorder pointer is cleared, and both before the base
    // class shuts down, so nothing that runs in between can reach a recorder through a null
    // pointer.
    PrvDcsSetSignalCalls(nullptr);
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    Recorder::Current() = nullptr;
    DcsTest::TearDown();
  }

  // What an allocation for a task leaves in the record; the test's own handles, never used
  // but by the recording catalog.
  void SetContext(bool on, SVC_HANDLE task = kTask) {
    PrvDcsLockDevice(&device_->common);
    // The three members change together under the lock. Passing a task of 0 with the context on
    // gives a drive that has a catalog view but no task.
    device_->catalogContext = on ? 0x55 : 0;
    device_->catalogView = on ? kView : 0;
    device_->common.taskHandle = on ? task : 0;
    PrvDcsUnlockDevice(&device_->common);
  }

  // The drive gets its id when the fixture creates it, so expectations about the device read it
  // back instead of using a tag.
  SVC_GUID DeviceId() const { return PrvDcsObjectId(&device_->common); }

  _tagDCSDEV* device_ = nullptr;
  Recorder recorder_;
};

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return DtbSameObjectId(a, b);
}

TEST_F(SignalTest, WithoutAContextNothingIsSentAndMediaFlagsStayAsTheyWere) {
  const uint64_t bytes = 4096;
  // A value that no recorded answer gives, so finding it unchanged at the end proves that success
  // without a context does not include writing the flags. Callers have to initialise them.
  uint32_t flags = 0xABCD;
  EXPECT_EQ(PrvSig_BeginRead(device_), SVC_OK);
  EXPECT_EQ(PrvSig_EndRead(device_, &bytes), SVC_OK);
  EXPECT_EQ(PrvSig_BeginWrite(device_), SVC_OK);
  EXPECT_EQ(PrvSig_EndWrite(device_, &bytes), SVC_OK);
  EXPECT_EQ(PrvSig_GetMediaFlags(device_, &flags), SVC_OK);
  EXPECT_EQ(PrvSig_SetMediaFlags(device_, 3), SVC_OK);
  EXPECT_EQ(PrvSig_SetDeviceThroughput(device_, 100), SVC_OK);
  EXPECT_EQ(DcsClsSignalDeviceError(device_, 5, 4033), SVC_OK);
  EXPECT_EQ(DcsClsSignalEndOfData(device_), SVC_OK);
  const SVC_GUID archived = Id(12);
  EXPECT_EQ(DcsClsScheduleArchive(device_, &archived, 1, 2, 3), SVC_OK);
  EXPECT_EQ(DcsClsTruncateMedia(device_), SVC_OK);
  EXPECT_EQ(PrvSig_DeviceStatusInvalid(device_, 4054), SVC_OK);
  EXPECT_EQ(flags, 0xABCDu);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(SignalTest, ReadAndWriteGoToTheDeviceThenTheMedium) {
  SetContext(true);
  struct Case {
    const char* name;
    uint32_t openFlags;
    uint32_t (*send)(_tagDCSDEV*);
    uint32_t deviceCode;
    bool mediaPart;
  };
  const Case cases[] = {
      {"begin read", 0, PrvSig_BeginRead, 0x10000, true},
      {"begin read, no media signals", DCS_OPEN_NO_MEDIA_SIGNALS, PrvSig_BeginRead, 0x10000, false},
      {"begin write", 0, PrvSig_BeginWrite, 0x10002, true},
      {"begin write ignores the flag", DCS_OPEN_NO_MEDIA_SIGNALS, PrvSig_BeginWrite, 0x10002, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.calls.clear();
    device_->openFlags = c.openFlags;
    EXPECT_EQ(c.send(device_), SVC_OK);
    const auto calls = recorder_.Of("control");
    // Has to be fatal: the lines below index the result, and calls[1] exists only when the medium
    // is told too.
    ASSERT_EQ(calls.size(), c.mediaPart ? 2u : 1u);
    EXPECT_EQ(calls[0].code, c.deviceCode);
    EXPECT_TRUE(Same(calls[0].object, DeviceId()));
    EXPECT_EQ(calls[0].view, kView);
    if (c.mediaPart) {
      // The medium's code is the device's plus 0x10000, so 0x10000 pairs with 0x20000 and 0x10002
      // with 0x20002. The index also fixes the order, device first.
      EXPECT_EQ(calls[1].code, c.deviceCode + 0x10000);
      EXPECT_TRUE(Same(calls[1].object, Id(7)));
    }
  }
  device_->openFlags = 0;
}

TEST_F(SignalTest, AFailedDeviceCallIsReturnedAndTheMediumIsNotTold) {
  SetContext(true);
  // Only the first call is refused. A second one would be answered with success, so the count of
  // one shows that the sender stopped at the refusal.
  recorder_.answers = {1006};
  EXPECT_EQ(PrvSig_BeginWrite(device_), 1006u);
  EXPECT_EQ(recorder_.Of("control").size(), 1u);
}

TEST_F(SignalTest, EndReadAndEndWriteCarryBytesSecondsAndTheRecordsValue) {
  SetContext(true);
  device_->media.compression = 1;
  const uint64_t bytes = 0x0000000300000004ull;
  ASSERT_EQ(PrvSig_EndWrite(device_, &bytes), SVC_OK);
  // A null count is allowed and is sent as 0. The four calls then come in pairs, device before
  // medium: the first two belong to the write and the last two to the read.
  ASSERT_EQ(PrvSig_EndRead(device_, nullptr), SVC_OK);
  const auto calls = recorder_.Of("control");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].code, 0x10003u);
  EXPECT_EQ(calls[1].code, 0x20003u);
  EXPECT_EQ(calls[2].code, 0x10001u);
  EXPECT_EQ(calls[3].code, 0x20001u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.variants[0].type, SVC_VT_UINT64);
    // Only the type of this variant is checked here, not its number of seconds.
    EXPECT_EQ(call.variants[1].type, SVC_VT_NUMBER);
    EXPECT_EQ(call.variants[2].type, SVC_VT_UINT64);
    EXPECT_EQ(call.variants[2].value.u64, 0x0000000500000006ull);
  }
  EXPECT_EQ(calls[0].variants[0].value.u64, bytes);
  EXPECT_EQ(calls[0].variants[3].type, SVC_VT_NUMBER);
  EXPECT_EQ(calls[0].variants[3].value.u32, 1u) << "hardware compression used";
  EXPECT_EQ(calls[2].variants[0].value.u64, 0u) << "no count given";
  EXPECT_EQ(calls[2].variants[3].type, 0u) << "end read has three arguments";
}

TEST_F(SignalTest, EndWriteTracesWhatTheSessionWrote) {
  // No context is set in this test, so the trace lines are expected even when there is no catalog
  // to signal.
  device_->physicalPosition = 77;
  device_->blockSize = 65536;
  handle_fixture::TraceLines trace;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
  const uint64_t bytes = 5000;
  EXPECT_EQ(PrvSig_EndWrite(device_, &bytes), SVC_OK);
  // The sink points to the local trace object. It is removed before the assertions, because a
  // failing ASSERT returns at once and would leave the sink pointing to a destroyed object.
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_EQ(trace.Matching("Dev: End write, total written in session").size(), 1u);
  const auto position = trace.Matching("Dev: Final block position 77");
  ASSERT_EQ(position.size(), 1u);
  EXPECT_EQ(position[0].traceClass, 307u);
  EXPECT_EQ(trace.Matching("Dev: Block size used 65536").size(), 1u);
}

TEST_F(SignalTest, MediaFlagsComeBackInTheFirstValue) {
  SetContext(true);
  recorder_.flagsAnswer = 0x30;
  uint32_t flags = 0;
  ASSERT_EQ(PrvSig_GetMediaFlags(device_, &flags), SVC_OK);
  EXPECT_EQ(flags, 0x30u);
  ASSERT_EQ(PrvSig_SetMediaFlags(device_, 0x31), SVC_OK);
  const auto calls = recorder_.Of("control");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0x20006u);
  EXPECT_EQ(calls[1].code, 0x20007u);
  EXPECT_TRUE(Same(calls[1].object, Id(7)));
  EXPECT_EQ(calls[1].variants[0].value.u32, 0x31u);

  recorder_.calls.clear();
  device_->openFlags = DCS_OPEN_NO_MEDIA_SIGNALS;
  // With the no-media-signals flag set the call is skipped although a context exists, and the
  // caller's 5 survives as it does without a context.
  flags = 5;
  EXPECT_EQ(PrvSig_GetMediaFlags(device_, &flags), SVC_OK);
  EXPECT_EQ(flags, 5u);
  EXPECT_TRUE(recorder_.calls.empty());
  device_->openFlags = 0;
}

TEST_F(SignalTest, TheSameThroughputTwiceIsSentOnce) {
  SetContext(true);
  EXPECT_EQ(PrvSig_SetDeviceThroughput(device_, 512), SVC_OK);
  EXPECT_EQ(PrvSig_SetDeviceThroughput(device_, 512), SVC_OK);
  // The four requests give three calls: 512 is sent, the second 512 is skipped, 600 fails and 600
  // is sent again. The throughput may therefore be remembered only after the catalog has accepted
  // it.
  recorder_.answers = {1006};
  EXPECT_EQ(PrvSig_SetDeviceThroughput(device_, 600), 1006u);
  EXPECT_EQ(PrvSig_SetDeviceThroughput(device_, 600), SVC_OK) << "a failed one is sent again";
  const auto calls = recorder_.Of("control");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, 0x10005u);
  EXPECT_EQ(calls[0].variants[0].value.u32, 512u);
  EXPECT_EQ(calls[0].variants[1].type, SVC_VT_HANDLE);
  EXPECT_EQ(calls[0].variants[1].value.handle, kTask);
}

TEST_F(SignalTest, DeviceControlsByCode) {
  SetContext(true);
  struct Case {
    const char* name;
    uint32_t (*send)(_tagDCSDEV*);
    uint32_t code;
    bool onMedium;
  };
  const Case cases[] = {
      {"overwrite", PrvSig_Overwrite, 0x20004, true},
      {"check overwrite", PrvSig_CheckOverwrite, 0x2000a, true},
      {"cleaned", PrvSig_DeviceCleaned, 0x10004, false},
      {"allocated", PrvSig_DeviceAllocated, 0x10006, false},
      {"released", PrvSig_DeviceReleased, 0x10007, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.calls.clear();
    ASSERT_EQ(c.send(device_), SVC_OK);
    const auto calls = recorder_.Of("control");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    // The signals about the medium's contents go to the media object, while the cleaning and
    // allocation signals go to the drive.
    EXPECT_TRUE(Same(calls[0].object, c.onMedium ? Id(7) : DeviceId()));
  }
  recorder_.calls.clear();
  ASSERT_EQ(PrvSig_DeviceAllocated(device_), SVC_OK);
  // The allocation signal also carries the task handle as its first value, so the catalog can tell
  // for whom the drive was taken.
  EXPECT_EQ(recorder_.calls[0].variants[0].value.handle, kTask);
  recorder_.answers = {4457};
  EXPECT_EQ(PrvSig_CheckOverwrite(device_), 4457u) << "a refusal is the status";
  recorder_.calls.clear();
  ASSERT_EQ(PrvSig_MoveElement(device_, 101, 3), SVC_OK);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].code, 0x30002u);
  EXPECT_EQ(recorder_.calls[0].variants[0].value.u32, 101u);
  EXPECT_EQ(recorder_.calls[0].variants[1].value.u32, 3u);
}

TEST_F(SignalTest, FormatAndImportHandTheMediaRecordToTheCatalog) {
  SetContext(true);
  ASSERT_EQ(PrvSig_Format(device_), SVC_OK);
  ASSERT_EQ(PrvSig_Import(device_), SVC_OK);
  // These two go through the table's media entry, which takes the whole record, and not through
  // the control entry with its variants.
  const auto calls = recorder_.Of("media");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0x20005u);
  EXPECT_EQ(calls[1].code, 0x20008u);
  EXPECT_TRUE(Same(calls[0].object, Id(7)));
}

TEST_F(SignalTest, TaskSignalsOfTheDriveInTheirBytes) {
  SetContext(true);
  const std::vector<Field> head = Join({{{4, 8, kTask}}});
  const SVC_GUID oldMedia = Id(11);
  // The order of these six sends is the order of the expected records below, which are compared by
  // index.
  ASSERT_EQ(DcsClsSignalEndOfData(device_), SVC_OK);
  ASSERT_EQ(DcsClsSignalEndOfMedia(device_), SVC_OK);
  ASSERT_EQ(DcsClsSignalUpdatePosition(device_, &oldMedia, 0x1111, 0x2222), SVC_OK);
  ASSERT_EQ(DcsClsSignalDeviceError(device_, 0x3333, 4033), SVC_OK);
  ASSERT_EQ(DcsClsSignalBootCreationResult(device_, 4456, 0), SVC_OK);
  const SVC_GUID archived = Id(12);
  ASSERT_EQ(DcsClsScheduleArchive(device_, &archived, 0x4444, 900, 0x60), SVC_OK);
  const auto calls = recorder_.Of("task");
  ASSERT_EQ(calls.size(), 6u);
  const SVC_GUID dev = DeviceId();
  // Spelled out word by word because the drive's id is not one of the tagged ids that IdAt can
  // produce.
  const std::vector<Field> devId = {
      {52, 4, dev.data[0]}, {56, 4, dev.data[1]}, {60, 4, dev.data[2]}, {64, 4, dev.data[3]}};
  // Some offsets change meaning with the code. The id at 100 is the old medium in 50, the current
  // medium in 51 and the drive in 112, so a field cannot be read without looking at the code
  // first. In 50 the first position goes to 164 and the second to 156.
  const std::vector<Field> expected[] = {
      Join({{{0, 4, 48}}, head, devId, IdAt(140, 7), {{176, 4, 2}}}),
      Join({{{0, 4, 49}}, head, devId}),
      Join({{{0, 4, 50}},
            head,
            devId,
            IdAt(100, 11),
            IdAt(140, 7),
            {{164, 8, 0x1111}, {156, 8, 0x2222}}}),
      Join({{{0, 4, 51}}, head, devId, IdAt(100, 7), {{164, 8, 0x3333}, {212, 4, 4033}}}),
      Join({{{0, 4, 52}}, head, devId, IdAt(140, 7), {{220, 4, 4456}, {216, 4, 0}}}),
      Join({{{0, 4, 112}},
            head,
            devId,
            {{100, 4, dev.data[0]},
             {104, 4, dev.data[1]},
             {108, 4, dev.data[2]},
             {112, 4, dev.data[3]}},
            IdAt(68, 12),
            {{156, 8, 0x4444}, {184, 4, 900}, {172, 4, 0x60}}}),
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].code);
    EXPECT_EQ(calls[i].view, kView);
    EXPECT_EQ(calls[i].bytes, Expected(DCS_SIG_RECORD_BYTES, expected[i]));
  }
}

TEST_F(SignalTest, BootResultPutsAnAlertsStatusAsTheDetail) {
  SetContext(true);
  ASSERT_EQ(DcsClsSignalBootCreationResult(device_, 4461, 4033), SVC_OK);
  const auto calls = recorder_.Of("task");
  ASSERT_EQ(calls.size(), 1u);
  // The status lies at 220 and its detail in front of it at 216. Both are non-zero here, so
  // exchanging them would be noticed.
  EXPECT_EQ(bytes::GetU32(calls[0].bytes.data() + 220), 4461u);
  EXPECT_EQ(bytes::GetU32(calls[0].bytes.data() + 216), 4033u);
}

TEST_F(SignalTest, AnArchiveWithoutATaskSendsNothing) {
  // The context is on, so it is the missing task alone that keeps the archive from being sent.
  SetContext(true, 0);
  const SVC_GUID archived = Id(12);
  EXPECT_EQ(DcsClsScheduleArchive(device_, &archived, 1, 2, 3), SVC_OK);
  EXPECT_TRUE(recorder_.calls.empty());
}

// Fixes the extra arguments so that the device error fits the one-argument function pointer of the
// cases below.
uint32_t SignalWriteProtected(_tagDCSDEV* device) {
  return DcsClsSignalDeviceError(device, 5, 4039);
}

// The device error too: the task must learn where the medium's data stops, or the objects
// written behind it stay counted completed.
TEST_F(SignalTest, ATaskAnswering1055IsAskedAgainEvery3sAndTheAnswerReturned) {
  SetContext(true);
  struct Case {
    uint32_t (*send)(_tagDCSDEV*);
    uint32_t waits;
    uint32_t answer;
    size_t reports;  // one each 180 s of waiting
  };
  // The reports follow from waits times 3 s: 3 waits are 9 s and give none, 61 are 183 s and give
  // one, 70 are 210 s and still one, 130 are 390 s and give two. An answer other than 1055 ends
  // the waiting and is returned as it is, whether success or failure.
  const Case cases[] = {{DcsClsSignalEndOfData, 0, DCS_STATUS_CONTINUE, 0},
                        {DcsClsSignalEndOfMedia, 3, DCS_STATUS_CONTINUE, 0},
                        {DcsClsSignalEndOfMedia, 70, 4008, 1},
                        {DcsClsSignalEndOfData, 130, DCS_STATUS_CONTINUE, 2},
                        {DcsClsSignalEndOfData, 2, 1006, 0},
                        {SignalWriteProtected, 1, SVC_OK, 0},
                        {SignalWriteProtected, 61, SVC_OK, 1},
                        {SignalWriteProtected, 2, 1006, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits);
    handle_fixture::TraceLines trace;
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
    recorder_.calls.clear();
    // Only the list of sleeps is cleared. The clock runs on from case to case, so each wait starts
    // at a different time.
    TestClock::Sleeps().clear();
    // Queues the waits and then the final answer: 70 waits make 71 calls and 70 sleeps, since
    // there is no sleep after the last answer.
    recorder_.answers.assign(c.waits, DCS_STATUS_WAIT);
    recorder_.answers.push_back(c.answer);
    EXPECT_EQ(c.send(device_), c.answer);
    PrvSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(recorder_.Of("task").size(), c.waits + 1);
    EXPECT_EQ(TestClock::Sleeps(), std::vector<uint32_t>(c.waits, 3000u));
    EXPECT_EQ(trace.Matching("the task has not taken signal").size(), c.reports);
  }
}

TEST_F(SignalTest, OtherTaskSignalsAreNotRepeatedOn1055) {
  SetContext(true);
  const SVC_GUID oldMedia = Id(11);
  const struct {
    const char* what;
    std::function<uint32_t()> send;
  } kCases[] = {
      {"update position", [&] { return DcsClsSignalUpdatePosition(device_, &oldMedia, 1, 2); }},
      {"boot result", [&] { return DcsClsSignalBootCreationResult(device_, 4456, 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    recorder_.calls.clear();
    // A single 1055 is queued, so a sender that asked again would get success and fail the
    // comparison of the returned status as well as the count.
    recorder_.answers = {DCS_STATUS_WAIT};
    EXPECT_EQ(c.send(), DCS_STATUS_WAIT);
    EXPECT_EQ(recorder_.Of("task").size(), 1u);
    EXPECT_TRUE(TestClock::Sleeps().empty());
  }
}

TEST_F(SignalTest, CatalogCallsRunWithTheDeviceLockDroppedAndTakenBack) {
  SetContext(true);
  PrvDcsLockDevice(&device_->common);
  const uint64_t bytes = 1;
  EXPECT_EQ(PrvSig_BeginRead(device_), SVC_OK);
  EXPECT_EQ(PrvSig_EndWrite(device_, &bytes), SVC_OK);
  // Queued only now, as the calls of the two signals before it would otherwise have used these
  // answers up. The end of media therefore runs through one wait while the caller holds the lock.
  recorder_.answers = {DCS_STATUS_WAIT, SVC_OK};
  EXPECT_EQ(DcsClsSignalEndOfMedia(device_), SVC_OK);
  EXPECT_EQ(PrvSig_DeviceStatusInvalid(device_, 4010), SVC_OK);
  EXPECT_EQ(PrvSig_Format(device_), SVC_OK);
  EXPECT_EQ(device_->common.deviceLockOwner.load(), SvcGetCurrentThreadIdEx())
      << "the caller's lock is held again";
  PrvDcsUnlockDevice(&device_->common);
  // The eight are two for the begin of the read, two for the end of the write, two for the end of
  // media with its repeat, one status property and one media record.
  ASSERT_EQ(recorder_.calls.size(), 8u);
  for (const Call& call : recorder_.calls) EXPECT_TRUE(call.lockFree) << call.kind << call.code;
}

TEST_F(SignalTest, TruncateFindsTheMediumByItsUniqueIdAndAnUnknownOneIsNoFailure) {
  SetContext(true);
  recorder_.mapped = Id(21);
  ASSERT_EQ(DcsClsTruncateMedia(device_), SVC_OK);
  ASSERT_EQ(recorder_.calls.size(), 2u);
  EXPECT_EQ(recorder_.calls[0].kind, "map");
  EXPECT_TRUE(Same(recorder_.calls[0].object, Id(9)));
  EXPECT_EQ(recorder_.calls[1].code, 0x20009u);
  // The control call goes to the id the lookup returned, Id(21), and not to the object id 7 in the
  // device's own record.
  EXPECT_TRUE(Same(recorder_.calls[1].object, Id(21)));

  struct Case {
    uint32_t mapStatus;
    uint32_t expected;
  };
  // A medium the catalog does not know leaves nothing to truncate and counts as success; another
  // lookup failure is passed on. In both cases the lookup is the only call made.
  for (const Case& c : {Case{SVC_NOT_FOUND, SVC_OK}, Case{1006, 1006}}) {
    recorder_.calls.clear();
    recorder_.mapStatus = c.mapStatus;
    EXPECT_EQ(DcsClsTruncateMedia(device_), c.expected);
    EXPECT_EQ(recorder_.calls.size(), 1u) << "no control call";
  }
}

TEST_F(SignalTest, StatusPropertiesOfAStandAloneDriveGoToItsOwnObject) {
  SetContext(true);
  std::strcpy(device_->media.name, "Monday");
  ASSERT_EQ(PrvSig_DeviceStatusInvalid(device_, 4054), SVC_OK);
  const SVC_GUID media = Id(7);
  ASSERT_EQ(PrvSig_DeviceStatusObjectId(device_, 1, &media), SVC_OK);
  ASSERT_EQ(PrvSig_ElementStatusObjectId(device_, 0, 3, &media), SVC_OK);
  // The element record is passed through without being interpreted, so any bytes will do; the ones
  // not listed are zero.
  uint8_t element[DCS_SIG_ELEMENT_RECORD_BYTES] = {5, 0, 0, 0, 9};
  ASSERT_EQ(PrvSig_ElementStatus(device_, 3, element), SVC_OK);
  const auto calls = recorder_.Of("property");
  ASSERT_EQ(calls.size(), 4u);
  // Holds for the element calls too: although they name element 3, their properties are stored on
  // the drive itself.
  for (const Call& call : calls) EXPECT_TRUE(Same(call.object, DeviceId()));
  uint8_t record[DCS_SIG_STATUS_RECORD_BYTES];
  // The expected bytes come from the encoder, whose layout DeviceStatusRecordsByKind checks
  // against written-out offsets.
  PrvSigPutDeviceStatus(3, 4054, nullptr, "Monday", record);
  EXPECT_EQ(calls[0].code, 0x60010a03u);
  EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>(record, record + sizeof record));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(calls[0].bytes.data() + 92)), "Monday");
  // The device call was given 1 and has kind 8, the element call was given 0 and has kind 7. Both
  // kinds carry the media id at 76.
  EXPECT_EQ(bytes::GetU32(calls[1].bytes.data() + 4), 8u);
  EXPECT_EQ(bytes::GetU32(calls[2].bytes.data() + 4), 7u);
  EXPECT_TRUE(Same(DtbGetObjectId(calls[2].bytes.data() + 76), media));
  EXPECT_EQ(calls[3].code, 0x20010a04u);
  EXPECT_EQ(calls[3].bytes, std::vector<uint8_t>(element, element + sizeof element));
}

// Against the catalog of this process: a signal naming a task the drive's login may not use
// is refused, and the refusal reaches the caller rather than a success.
uint32_t CatalogTaskSignal(SVC_HANDLE view, DTBTSK_SIG* record) {
  DcsTest* test = TestCatalog::Current();
  // A view is the position in the fixture's list plus one, which keeps 0 free to mean no view.
  // Both ends are checked before the list is indexed.
  if (view == 0 || view > test->catalogViews_.size()) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(DCS_SIG_RECORD_BYTES);
  EXPECT_EQ(DtbClsPut_DTBTSK_SIG(record, DCS_SIG_RECORD_BYTES, body.data()), SVC_OK);
  constexpr uint32_t kTaskSignal = 36;
  // Only the status of the reply is handed back; the record keeps the values it was sent with.
  return test->Request(test->catalogViews_[view - 1].connection, kTaskSignal, body).status;
}

TEST_F(SignalTest, TheCatalogsRefusalOfATaskSignalIsReturned) {
  constexpr uint32_t kRights = DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY;
  Assign(user_, Object("A"), kRights);
  SVC_HANDLE client = Remote();
  // The drive gets its context from a real allocation here, not from SetContext, because the
  // signal needs a view that leads to an open catalog connection.
  ASSERT_EQ(Allocate(client, 1, Object("A"), TicketOf(user_)).status, SVC_OK);
  // A copy with just the task entry replaced, so the other signals are still recorded. It is a
  // local passed by address, and kRecording is put back before it goes out of scope.
  DCS_SIGNAL_CALLS calls = kRecording;
  calls.taskSignal = CatalogTaskSignal;
  PrvDcsSetSignalCalls(&calls);
  PrvDcsLockDevice(&device_->common);
  device_->common.taskHandle = 0xDEAD0001;  // no task of this login
  PrvDcsUnlockDevice(&device_->common);
  EXPECT_EQ(DcsClsSignalDeviceError(device_, 7, 4033), DTB_STATUS_NO_RIGHTS);
  // A refusal is not the answer 1055, so this signal, which would repeat on that one, returns it
  // at once.
  EXPECT_EQ(DcsClsSignalEndOfMedia(device_), DTB_STATUS_NO_RIGHTS);
  PrvDcsLockDevice(&device_->common);
  // The invented handle is removed before the drive is released, so the release does not act on a
  // task that was never there.
  device_->common.taskHandle = 0;
  PrvDcsUnlockDevice(&device_->common);
  PrvDcsSetSignalCalls(&kRecording);
  EXPECT_EQ(ReleaseRequest(client, 1, drive1_).status, SVC_OK);
}

}  // namespace
