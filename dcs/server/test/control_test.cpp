// Tests of the device control request over the request protocol: which part each control code
// reaches with which arguments and what comes back in the 20 variants (through a recorder in
// place of the parts), the 512- and 500-byte replies, the tape-format lock around the session
// codes, who may bind a loader's drives and who may count its allocations, and the driver
// identification table with the name helpers of drives and IDE devices.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dcs/ident.h"
#include "dcs_fixture.h"
#include "dcsxctl_int.h"
#include "dcsxstrm_int.h"
#include "dtb/status.h"
#include "sup/semaphore.h"
#include "sup/utf8.h"

namespace {

using namespace dcs_fixture;

constexpr uint32_t kRights = DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY;
constexpr uint32_t kNodeControl = 0x40;
// The failure the recorder answers with. It must reach the caller as it is.
constexpr uint32_t kDriveFault = 4021;
// Used as a variant type, not as a status: the skip's result in V0 is marked with it instead of
// the plain number type.
constexpr uint32_t kMarksSkipped = 15;
constexpr SVC_GUID kMedia{{0x1002, 0xAB, 0xCD, 0xEF}};
constexpr SVC_GUID kMediaSet{{0x5E7, 0x11, 0x22, 0x33}};
// Both words differ, so swapped halves show. Packed into one variant they read 0x0100005600001234.
constexpr DCS_POSITION kPosition{0x1234, 0x01000056};

// ---- The recorder in place of the parts ----

struct Recording {
  std::vector<std::string> calls;
  uint32_t status = SVC_OK;    // what every recorded call answers
  uint32_t secondFailure = 0;  // a nonzero status for the second call of a request
  SVC_HANDLE caller = 0;       // the connection the connected count must be asked for
  bool setSecondary = true;    // the open sets its secondary status
};
// The recorder's entries are plain function pointers and cannot capture the fixture, so they reach
// its record through this pointer.
Recording* g_rec = nullptr;
SVC_SEMAPHORE* g_ltfLock = nullptr;  // the test's tape-format lock, seen from inside

// Whether someone holds the tape-format lock: a try that succeeds gives it back at once.
bool LtfLockHeld() {
  // Before a test has allocated the lock there is nothing to hold, which counts as free.
  if (g_ltfLock == nullptr) return false;
  // A try never blocks, so the probe can run inside a call whose request holds the lock.
  if (pthread_mutex_trylock(&g_ltfLock->mutex) != 0) return true;
  pthread_mutex_unlock(&g_ltfLock->mutex);
  return false;
}

// The call as text, with whether the tape-format lock is held while it runs.
uint32_t Record(_tagDCSDEV*, const std::string& text) {
  // The suffix makes locking part of the compared text: a call that should run under the lock
  // fails its test when it runs without it, and the other way round.
  g_rec->calls.push_back(text + (LtfLockHeld() ? " locked" : ""));
  // The size counts calls since the last clear, so a test must clear the list before each request
  // for this to hit that request's second call.
  if (g_rec->calls.size() == 2 && g_rec->secondFailure != 0) return g_rec->secondFailure;
  return g_rec->status;
}

// Lowercase and without a prefix, so expected texts read "setBlockSize 2000" for 8192 and
// "padToBlock c" for 12.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// With setSecondary off the output isn't touched, so the reply then shows the value the control
// code had put there beforehand.
uint32_t RecordOpen(_tagDCSDEV* d, uint32_t flags, uint32_t* secondary) {
  if (g_rec->setSecondary) *secondary = 7;
  return Record(d, "open " + Hex(flags));
}
// Like the other calls with results, it fills them even when it is about to answer a failure. That
// lets the failing rows tell which results a code passes on and which it drops.
uint32_t RecordMount(_tagDCSDEV* d, SVC_GUID* id) {
  *id = kMedia;
  return Record(d, "mount");
}
uint32_t RecordIdentify(_tagDCSDEV* d, SVC_GUID* id) {
  *id = kMedia;
  return Record(d, "identify");
}
uint32_t RecordPosition(_tagDCSDEV* d, uint32_t kind, DCS_POSITION* p) {
  *p = kPosition;
  return Record(d, "getPosition " + Hex(kind));
}
uint32_t RecordSkip(_tagDCSDEV* d, uint32_t* count, uint32_t kind) {
  // The text is built before the count is overwritten; otherwise the record would show the result
  // 2 and not the requested count.
  const std::string text = "skipMarks " + Hex(*count) + " " + Hex(kind);
  *count = 2;
  return Record(d, text);
}
uint32_t RecordLimits(_tagDCSDEV* d, uint32_t* maximum, uint32_t* minimum) {
  *maximum = 0x100000;
  *minimum = 512;
  return Record(d, "blockSizeLimits");
}
uint32_t RecordCount(_tagDCSDEV* d, SVC_HANDLE connection, uint32_t* count) {
  *count = 3;
  // The connection is compared here and recorded as a word, because its handle value differs from
  // run to run.
  return Record(d, connection == g_rec->caller ? "connectedCount caller" : "connectedCount other");
}
uint32_t RecordSeekHeader(_tagDCSDEV* d, uint32_t tag, uint32_t limit, uint32_t options,
                          DCS_POSITION* p) {
  *p = kPosition;
  return Record(d, "ltfSeekHeader " + Hex(tag) + " " + Hex(limit) + " " + Hex(options));
}
uint32_t RecordFrame(_tagDCSDEV* d, DCS_POSITION* p) {
  *p = kPosition;
  return Record(d, "framePosition");
}
uint32_t RecordSeekContinuation(_tagDCSDEV* d, DCS_POSITION* p) {
  *p = kPosition;
  return Record(d, "ltfSeekContinuation");
}

// Filled by position, so the entries must keep the member order of DCS_CONTROL_CALLS. Many share a
// signature, and two of them swapped would still compile.
const DCS_CONTROL_CALLS kRecorder = {
    [](_tagDCSDEV* d) { return Record(d, "allocateStreamBuffer"); },
    [](_tagDCSDEV* d) { return Record(d, "releaseStreamBuffer"); },
    RecordOpen,
    [](_tagDCSDEV* d) { return Record(d, "close"); },
    [](_tagDCSDEV* d) { return Record(d, "lockMedia"); },
    [](_tagDCSDEV* d) { return Record(d, "unlockMedia"); },
    RecordMount,
    [](_tagDCSDEV* d) { return Record(d, "dismount"); },
    RecordIdentify,
    [](_tagDCSDEV* d) { return Record(d, "eject"); },
    [](_tagDCSDEV* d, uint32_t mode) { return Record(d, "erase " + Hex(mode)); },
    [](_tagDCSDEV* d) { return Record(d, "retension"); },
    [](_tagDCSDEV* d) { return Record(d, "flushStream"); },
    [](_tagDCSDEV* d) { return Record(d, "ltfFlush"); },
    [](_tagDCSDEV* d, uint32_t count, uint32_t kind) {
      return Record(d, "writeMarks " + Hex(count) + " " + Hex(kind));
    },
    [](_tagDCSDEV* d, uint32_t* flag) {
      *flag = 1;
      return Record(d, "needsCleaning");
    },
    RecordPosition,
    [](_tagDCSDEV* d, const DCS_POSITION* p) {
      return Record(d, "setPosition " + Hex(p->first) + " " + Hex(p->second));
    },
    RecordSkip,
    [](_tagDCSDEV* d, uint32_t mode) { return Record(d, "setReturnMarks " + Hex(mode)); },
    RecordLimits,
    [](_tagDCSDEV* d, uint32_t* size) {
      *size = 4096;
      return Record(d, "getBlockSize");
    },
    [](_tagDCSDEV* d, uint32_t size) { return Record(d, "setBlockSize " + Hex(size)); },
    [](_tagDCSDEV* d, uint32_t flags) { return Record(d, "phyOpen " + Hex(flags)); },
    [](_tagDCSDEV* d) { return Record(d, "phyClose"); },
    [](_tagDCSDEV* d, uint32_t* mode) {
      *mode = 5;
      return Record(d, "spanMode");
    },
    RecordCount,
    [](_tagDCSDEV* d, uint32_t block) { return Record(d, "padToBlock " + Hex(block)); },
    [](_tagDCSDEV* d) { return Record(d, "checkMediaChanged"); },
    [](_tagDCSDEV* d, uint64_t capacity) {
      // The capacity is 64 bits wide and Hex takes 32, so this one is written in decimal.
      return Record(d, "setCapacity " + std::to_string(capacity));
    },
    RecordSeekHeader,
    [](_tagDCSDEV* d, uint32_t value) { return Record(d, "ltfWriteContinuation " + Hex(value)); },
    RecordFrame,
    RecordSeekContinuation,
    [](_tagDCSDEV* d, uint32_t time) { return Record(d, "ltfBeginSession " + Hex(time)); },
    [](_tagDCSDEV* d) { return Record(d, "ltfEndSession"); },
    [](_tagDCSLDR* l) {
      // Gets a loader and not a drive, so it bypasses Record: no lock suffix and no second
      // failure. The name shows which loader was reached.
      g_rec->calls.push_back(std::string("bindLoaderDevices ") + l->common.name);
      return g_rec->status;
    },
};

// ---- Variants ----

SVC_VARIANT Num(uint32_t value, uint32_t type = SVC_VT_NUMBER) {
  // The value is cleared as a whole before its first word is set, because Same compares all its
  // bytes, including those a number doesn't use.
  SVC_VARIANT v{};
  v.type = type;
  v.value.u32 = value;
  return v;
}

SVC_VARIANT Id(const SVC_GUID& id) {
  SVC_VARIANT v{};
  v.type = SVC_VT_GUID;
  v.value.guid = id;
  return v;
}

SVC_VARIANT Wide(uint64_t value) {
  SVC_VARIANT v{};
  v.type = SVC_VT_UINT64;
  v.value.u64 = value;
  return v;
}

SVC_VARIANT Handle(SVC_HANDLE value) {
  SVC_VARIANT v{};
  v.type = SVC_VT_HANDLE;
  v.value.handle = value;
  return v;
}

// Compares the reserved word and the whole value whatever the type, so stray bytes beside a
// correct number count as a difference.
bool Same(const SVC_VARIANT& a, const SVC_VARIANT& b) {
  return a.type == b.type && a.reserved == b.reserved &&
         std::memcmp(a.value.bytes, b.value.bytes, sizeof a.value.bytes) == 0;
}

std::string Show(const SVC_VARIANT& v) {
  return "type " + std::to_string(v.type) + " value " + Hex(v.value.guid.data[0]) + "." +
         Hex(v.value.guid.data[1]) + "." + Hex(v.value.guid.data[2]) + "." +
         Hex(v.value.guid.data[3]);
}

// The first word goes into the low half and the second into the high half, as the tape-format
// codes return a position in one variant.
uint64_t Packed(const DCS_POSITION& p) {
  return uint64_t{p.first} | uint64_t{p.second} << 32;
}

class ControlTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    client_ = Local();
    // Control requests are served to the connection that holds the drive, so the client allocates
    // it before any test body runs.
    ASSERT_EQ(Allocate(client_, 1, Object("A"), none_).status, SVC_OK);
    rec_.caller = client_;
    g_rec = &rec_;
    PrvDcsSetControlCalls(&kRecorder);
  }

  void TearDown() override {
    // The recorder comes out first, since its calls would use g_rec, which is cleared next.
    PrvDcsSetControlCalls(nullptr);
    g_rec = nullptr;
    if (ltfLock_ != 0) {
      // The drive's record must stop naming the lock and the formatter before the lock is released
      // and the base class takes the drive down.
      SetStream(DCS_STREAM_NONE, 0, 0, 0);
      SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(ltfLock_, &g_ltfLock));
    }
    g_ltfLock = nullptr;
    DcsTest::TearDown();
  }

  // What an open of the stream would leave in the record.
  void SetStream(uint32_t mode, uint32_t flags, SVC_HANDLE formatter, SVC_HANDLE lock) {
    // Writes the fields directly under the device lock, so a test can have an open stream without
    // a medium or a real open.
    WithDrive(drive1_, [&](_tagDCSDEV* device) {
      PrvDcsLockDevice(&device->common);
      device->streamMode = mode;
      device->openFlags = flags;
      device->formatter = formatter;
      device->ltfLock = lock;
      PrvDcsUnlockDevice(&device->common);
    });
  }

  void OpenFormatted(uint32_t flags = DCS_OPEN_OVERWRITE) {
    // The lock is allocated once and kept for later opens in the same test, and TearDown releases
    // it.
    if (ltfLock_ == 0) {
      ASSERT_EQ(SvcAllocateResourceLockEx("Test: Ltf Lock", &ltfLock_, &g_ltfLock), SVC_OK);
    }
    // A raw stream has no formatter, so its handle is 0; without the raw flag the second drive's
    // handle fills the field. Both kinds name the lock, so a raw stream's calls can be checked for
    // leaving it free.
    SetStream(DCS_STREAM_WRITE, flags, (flags & DCS_OPEN_RAW) != 0 ? 0 : drive2_, ltfLock_);
  }

  template <typename Body>
  static void WithDrive(SVC_HANDLE drive, Body body) {
    // The device is pinned just while the body runs, so the body must not keep the pointer. If the
    // pin fails, the assertion returns and the body never runs.
    _tagDCSDEV* device = nullptr;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    body(device);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  }

  static DCS_CONTROL_OBJECT_REQUEST Request(SVC_HANDLE device, uint32_t code,
                                            const std::vector<SVC_VARIANT>& first) {
    DCS_CONTROL_OBJECT_REQUEST request{};
    request.device = device;
    request.code = code;
    // Each variant starts with its own number, V5 with 0xC0DE0005 for instance, so one that was
    // cleared, moved or overwritten can be told from one left alone. The given values then replace
    // them from V0 on.
    for (uint32_t i = 0; i < DCS_CONTROL_VARIANTS; ++i) request.variants[i] = Num(0xC0DE0000 + i);
    for (size_t i = 0; i < first.size(); ++i) request.variants[i] = first[i];
    return request;
  }

  static std::vector<uint8_t> Body(const DCS_CONTROL_OBJECT_REQUEST& request) {
    std::vector<uint8_t> packet(DCS_CONTROL_OBJECT_REQUEST_BYTES);
    uint32_t length = 0;
    EXPECT_EQ(DcsPutRequest_CONTROL_OBJECT(&request, static_cast<uint32_t>(packet.size()),
                                           packet.data(), &length),
              SVC_OK);
    // The request is encoded as a full packet, but Send takes the body alone, so the header is cut
    // off.
    return std::vector<uint8_t>(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
  }

  struct Controlled {
    uint32_t status;
    uint32_t length;
    DCS_CONTROL_OBJECT_REPLY reply;  // zero unless the reply is 500 bytes
    std::vector<uint8_t> packet;
  };

  Controlled Control(SVC_HANDLE connection, const DCS_CONTROL_OBJECT_REQUEST& request) {
    const DcsReply sent = Send(connection, DCS_REQUEST_CONTROL_OBJECT, Body(request));
    Controlled result{sent.status, sent.length, {}, sent.packet};
    // Only a 500-byte packet has the reply's layout. The request takes 512 bytes, and a refusal
    // can leave it in place, so decoding that as a reply would misread it.
    if (sent.length == DCS_CONTROL_OBJECT_REPLY_BYTES) {
      EXPECT_EQ(DcsGetReply_CONTROL_OBJECT(sent.packet.data(), sent.length, &result.reply), SVC_OK);
    }
    return result;
  }

  // Shorthand for the usual case: the holder controlling its own drive.
  Controlled Control(uint32_t code, const std::vector<SVC_VARIANT>& first) {
    return Control(client_, Request(drive1_, code, first));
  }

  // Every variant equals the request's but those given.
  static void ExpectVariants(const DCS_CONTROL_OBJECT_REQUEST& request,
                             const DCS_CONTROL_OBJECT_REPLY& reply,
                             const std::vector<std::pair<uint32_t, SVC_VARIANT>>& changed) {
    // Walks through all the variants and not just the changed ones, so a code that writes a result
    // into the wrong place is caught too. If an index is given twice, the last value counts.
    for (uint32_t i = 0; i < DCS_CONTROL_VARIANTS; ++i) {
      SVC_VARIANT expected = request.variants[i];
      for (const auto& [index, value] : changed) {
        if (index == i) expected = value;
      }
      EXPECT_TRUE(Same(reply.variants[i], expected))
          << "V" << i << ": " << Show(reply.variants[i]) << ", expected " << Show(expected);
    }
  }

  Recording rec_;
  SVC_HANDLE client_ = 0;
  SVC_HANDLE ltfLock_ = 0;
  const _tagDTBTKT none_{};
};

using Changes = std::vector<std::pair<uint32_t, SVC_VARIANT>>;

// Each code runs twice, once served and once failing. Both times exactly one call must be made and
// its status returned, and every variant not listed must come back as it was sent.
TEST_F(ControlTest, EachCodeReachesItsPartWithItsArgumentsAndFillsItsResults) {
  const struct {
    const char* what;
    uint32_t code;
    std::vector<SVC_VARIANT> in;
    std::string call;
    // The two lists differ where a code drops its results on failure. A failed mount leaves V1 as
    // sent, while skipped marks, block sizes and their limits are returned either way.
    Changes onSuccess;
    // Code 10 puts the outcome into V2 as well as into the reply's status, and it fills V0 and V1
    // even when the identification fails.
    Changes onFailure;
  } cases[] = {
      {"allocate buffer", 1, {}, "allocateStreamBuffer", {}, {}},
      {"release buffer", 2, {}, "releaseStreamBuffer", {}, {}},
      {"close", 4, {}, "close", {}, {}},
      {"lock", 5, {}, "lockMedia", {}, {}},
      {"unlock", 6, {}, "unlockMedia", {}, {}},
      {"mount", 7, {}, "mount", {{1, Id(kMedia)}}, {}},
      {"dismount", 8, {}, "dismount", {}, {}},
      {"identify", 9, {}, "identify", {{1, Id(kMedia)}}, {}},
      {"identify the element of a drive in no loader",
       10,
       {Num(105), Num(1)},
       "identify",
       {{0, Id(kMedia)}, {1, Num(0)}, {2, Num(SVC_OK, SVC_VT_STATUS)}},
       {{0, Id(kMedia)}, {1, Num(0)}, {2, Num(kDriveFault, SVC_VT_STATUS)}}},
      {"eject a stand-alone drive", 11, {}, "eject", {}, {}},
      {"erase", 12, {Num(1)}, "erase 1", {}, {}},
      {"retension", 13, {}, "retension", {}, {}},
      {"write marks", 17, {Num(3), Num(2)}, "writeMarks 3 2", {}, {}},
      {"needs cleaning", 18, {}, "needsCleaning", {{0, Num(1)}}, {}},
      {"position",
       20,
       {Num(1)},
       "getPosition 1",
       {{0, Num(kPosition.first)}, {1, Num(kPosition.second)}},
       {}},
      {"set position", 21, {Num(5), Num(0x1000007)}, "setPosition 5 1000007", {}, {}},
      {"skip marks",
       22,
       {Num(4), Num(1)},
       "skipMarks 4 1",
       {{0, Num(2, kMarksSkipped)}},
       {{0, Num(2, kMarksSkipped)}}},
      {"return marks", 23, {Num(1)}, "setReturnMarks 1", {}, {}},
      {"block size limits",
       26,
       {},
       "blockSizeLimits",
       {{0, Num(0x100000)}, {1, Num(512)}},
       {{0, Num(0x100000)}, {1, Num(512)}}},
      {"block size", 27, {}, "getBlockSize", {{0, Num(4096)}}, {{0, Num(4096)}}},
      {"set block size", 28, {Num(8192)}, "setBlockSize 2000", {}, {}},
      {"physical open", 29, {Num(1), Id(kMediaSet)}, "phyOpen 1", {}, {}},
      {"physical close", 30, {}, "phyClose", {}, {}},
      {"span mode", 31, {}, "spanMode", {{0, Num(5)}}, {}},
      {"connected count", 32, {}, "connectedCount caller", {{0, Num(3)}}, {}},
      {"pad", 34, {Num(12)}, "padToBlock c", {}, {}},
      {"media changed", 35, {}, "checkMediaChanged", {}, {}},
      {"capacity", 36, {Num(1000)}, "setCapacity 1000", {}, {}},
  };
  for (const auto& c : cases) {
    for (uint32_t answer : {uint32_t{SVC_OK}, kDriveFault}) {
      SCOPED_TRACE(std::string(c.what) + (answer == SVC_OK ? ", served" : ", failing"));
      rec_.calls.clear();
      rec_.status = answer;
      const DCS_CONTROL_OBJECT_REQUEST request = Request(drive1_, c.code, c.in);
      const Controlled got = Control(client_, request);
      EXPECT_EQ(got.status, answer);
      ASSERT_EQ(got.length, DCS_CONTROL_OBJECT_REPLY_BYTES);
      ASSERT_EQ(rec_.calls.size(), 1u);
      EXPECT_EQ(rec_.calls[0], c.call);
      ExpectVariants(request, got.reply, answer == SVC_OK ? c.onSuccess : c.onFailure);
    }
  }
}

TEST_F(ControlTest, UndefinedAndLoaderCodesAnswer3AndReachNoPart) {
  // The drive is held, so these requests get past the rights check and are turned away by the code
  // itself. The reply therefore has its full 500 bytes, with the variants as sent.
  for (uint32_t code : {0u, 16u, 37u, 50u, 64u, 71u, 0xFFFFFFFFu, 14u, 19u, 24u, 33u}) {
    SCOPED_TRACE(code);
    rec_.calls.clear();
    const DCS_CONTROL_OBJECT_REQUEST request = Request(drive1_, code, {Num(1), Num(2)});
    const Controlled got = Control(client_, request);
    EXPECT_EQ(got.status, SVC_NOT_HANDLED);
    EXPECT_EQ(got.length, DCS_CONTROL_OBJECT_REPLY_BYTES);
    EXPECT_TRUE(rec_.calls.empty());
    ExpectVariants(request, got.reply, {});
  }
}

TEST_F(ControlTest, OpenStoresTheMediaSetAndReturnsItsSecondaryStatusAsV1) {
  const struct {
    // V1 carries the media set in and the secondary status out. In the last row the open doesn't
    // write one, so the 2 in the reply was in place before the call.
    const char* what;
    bool setSecondary;
    uint32_t answer;
    uint32_t secondary;
  } cases[] = {
      {"open that set one", true, SVC_OK, 7},
      {"failing open that set one", true, 4050, 7},
      {"open that ended before setting one", false, SVC_NOT_HANDLED, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.calls.clear();
    rec_.status = c.answer;
    rec_.setSecondary = c.setSecondary;
    const DCS_CONTROL_OBJECT_REQUEST request =
        Request(drive1_, DCS_CONTROL_OPEN, {Num(0x10003), Id(kMediaSet)});
    const Controlled got = Control(client_, request);
    EXPECT_EQ(got.status, c.answer);
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0], "open 10003");
    ExpectVariants(request, got.reply, {{1, Num(c.secondary, SVC_VT_STATUS)}});
    // The reply's V1 no longer holds the media set, so the drive's own record is where it can be
    // checked. It is expected there after a failing open as well.
    WithDrive(drive1_, [](_tagDCSDEV* device) {
      EXPECT_EQ(std::memcmp(&device->media.mediaSetGuid, &kMediaSet, sizeof kMediaSet), 0);
    });
  }
}

// With the parts' own calls: the open of a drive without a stream buffer ends before it sets a
// secondary status, and a drive that is not open has nothing to flush.
TEST_F(ControlTest, WithThePartsControl3WithoutABufferGives3AndV1Is2AndControl15Gives4006) {
  // Null brings back the parts' own calls, so these two requests run against the real ones.
  PrvDcsSetControlCalls(nullptr);
  const DCS_CONTROL_OBJECT_REQUEST open =
      Request(drive1_, DCS_CONTROL_OPEN, {Num(DCS_OPEN_READ), Id(SVC_GUID{})});
  const Controlled opened = Control(client_, open);
  EXPECT_EQ(opened.status, SVC_NOT_HANDLED);
  ExpectVariants(open, opened.reply, {{1, Num(2, SVC_VT_STATUS)}});
  const Controlled flushed = Control(DCS_CONTROL_FLUSH, {});
  // The status is that of a missing stream, but the reply is still a full one, because the drive
  // was found and is held.
  EXPECT_EQ(flushed.status, DCS_STATUS_NO_STREAM);
  EXPECT_EQ(flushed.length, DCS_CONTROL_OBJECT_REPLY_BYTES);
}

TEST_F(ControlTest, FlushGoesToTheStreamOrUnderTheTapeFormatLockToTheFormatter) {
  const struct {
    const char* what;
    uint32_t mode;   // stream mode, 0 closed
    uint32_t flags;  // open flags
    uint32_t status;
    std::vector<std::string> calls;
  } cases[] = {
      {"closed drive", DCS_STREAM_NONE, 0, DCS_STATUS_NO_STREAM, {}},
      {"raw stream", DCS_STREAM_WRITE, DCS_OPEN_RAW | DCS_OPEN_OVERWRITE, SVC_OK, {"flushStream"}},
      {"formatted stream", DCS_STREAM_WRITE, DCS_OPEN_OVERWRITE, SVC_OK, {"ltfFlush locked"}},
  };
  for (const auto& c : cases) {
    // The raw row allocates the lock, so "flushStream" without a suffix really means that the lock
    // was there and free.
    SCOPED_TRACE(c.what);
    rec_.calls.clear();
    if (c.mode == DCS_STREAM_NONE) {
      SetStream(DCS_STREAM_NONE, 0, 0, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(OpenFormatted(c.flags));
    }
    EXPECT_EQ(Control(DCS_CONTROL_FLUSH, {}).status, c.status);
    EXPECT_EQ(rec_.calls, c.calls);
  }
}

TEST_F(ControlTest, TapeFormatCodesNeedAFormattedStreamAndTheSessionCodesRunUnderItsLock) {
  // Without a formatter none of the five codes may reach a part, whether the drive is closed or
  // open raw, and V0 to V2 must come back unchanged.
  for (uint32_t flags : {0u, uint32_t{DCS_OPEN_RAW | DCS_OPEN_OVERWRITE}}) {
    SCOPED_TRACE(flags == 0 ? "closed" : "raw");
    if (flags == 0) {
      SetStream(DCS_STREAM_NONE, 0, 0, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(OpenFormatted(flags));
    }
    for (uint32_t code = 66; code <= 70; ++code) {
      rec_.calls.clear();
      const DCS_CONTROL_OBJECT_REQUEST request = Request(drive1_, code, {Num(1), Num(2), Num(3)});
      const Controlled got = Control(client_, request);
      EXPECT_EQ(got.status, DCS_STATUS_NO_STREAM) << code;
      EXPECT_TRUE(rec_.calls.empty()) << code;
      ExpectVariants(request, got.reply, {});
    }
  }

  // Stays open for the whole table below.
  ASSERT_NO_FATAL_FAILURE(OpenFormatted());
  const uint32_t kTag = 0x53455343;  // "CSES"
  const struct {
    const char* what;
    uint32_t code;
    std::vector<SVC_VARIANT> in;
    // Doubles as the expected status. When the position after a continuation header can't be read,
    // the header is already written, but the request fails and V0 keeps the 9 it came with.
    uint32_t secondFailure;
    // Only the two session calls carry the suffix. The seeks and the continuation header must run
    // without the lock being taken for them.
    std::vector<std::string> calls;
    Changes out;
  } cases[] = {
      {"seek a header: it takes the lock itself",
       66,
       {Num(kTag), Num(0x100000), Num(1)},
       0,
       {"ltfSeekHeader 53455343 100000 1"},
       {{3, Wide(Packed(kPosition))}}},
      {"write a continuation header",
       67,
       {Num(9)},
       0,
       {"ltfWriteContinuation 9", "framePosition"},
       {{0, Wide(Packed(kPosition))}}},
      {"continuation header whose position cannot be read",
       67,
       {Num(9)},
       kDriveFault,
       {"ltfWriteContinuation 9", "framePosition"},
       {}},
      {"seek the continuation header",
       68,
       {},
       0,
       {"ltfSeekContinuation"},
       {{0, Wide(Packed(kPosition))}}},
      {"begin a session", 69, {Num(0x10000)}, 0, {"ltfBeginSession 10000 locked"}, {}},
      {"end the session", 70, {}, 0, {"ltfEndSession locked"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.calls.clear();
    rec_.secondFailure = c.secondFailure;
    const DCS_CONTROL_OBJECT_REQUEST request = Request(drive1_, c.code, c.in);
    const Controlled got = Control(client_, request);
    EXPECT_EQ(got.status, c.secondFailure);
    EXPECT_EQ(rec_.calls, c.calls);
    ExpectVariants(request, got.reply, c.out);
    // Checked after each request, as a lock left held would block the next code that needs it.
    EXPECT_FALSE(LtfLockHeld()) << "the lock was given back";
  }
}

// At the end of a medium the stream's writer holds the tape-format lock while it waits for
// the catalog to change the medium; the change writes the continuation header (or, reading,
// seeks it) with these codes, so they must not wait for that lock.
TEST_F(ControlTest, TheContinuationCodesAreServedWhileTheWriterHoldsTheLock) {
  ASSERT_NO_FATAL_FAILURE(OpenFormatted());
  std::promise<void> held;
  std::promise<void> leave;
  // Holds the lock from a second thread until told to leave, so it stays held over both requests.
  std::thread writer([&] {
    SUP_IGNORE_STATUS(SvcLockResource(ltfLock_));
    held.set_value();
    leave.get_future().wait();
    SUP_IGNORE_STATUS(SvcUnlockResource(ltfLock_));
  });
  // Without this wait a request could run before the writer has the lock, and the " locked" suffix
  // would be missing.
  held.get_future().wait();
  const struct {
    uint32_t code;
    std::vector<SVC_VARIANT> in;
    std::vector<std::string> calls;
  } cases[] = {{67, {Num(9)}, {"ltfWriteContinuation 9 locked", "framePosition locked"}},
               {68, {}, {"ltfSeekContinuation locked"}}};
  // A control left waiting for the lock ends once the writer goes on.
  std::future<Controlled> waiting;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    rec_.calls.clear();
    const DCS_CONTROL_OBJECT_REQUEST request = Request(drive1_, c.code, c.in);
    std::future<Controlled> answer =
        std::async(std::launch::async, [this, request] { return Control(client_, request); });
    // The time limit turns a deadlock into a failed test.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The future from std::async waits in its destructor. Dropped here, it would wait for a
      // control that waits for the writer, which has not been told to leave yet, so it is kept for
      // later.
      waiting = std::move(answer);
      break;
    }
    const Controlled got = answer.get();
    // From the thread's start to its join the body uses only non-fatal checks: an early return
    // would destroy a joinable thread and end the program.
    EXPECT_EQ(got.status, 0u);
    // "locked": the writer's hold, seen from the call.
    EXPECT_EQ(rec_.calls, c.calls);
    ExpectVariants(request, got.reply, {{0, Wide(Packed(kPosition))}});
  }
  const bool waited = waiting.valid();
  // The order matters: the writer gives up the lock first, then a waiting control can finish, and
  // then the thread is joined.
  leave.set_value();
  if (waited) waiting.wait();
  writer.join();
  EXPECT_FALSE(waited) << "a continuation code waited for the writer's tape-format lock";
}

TEST_F(ControlTest, OwnerTaskAndQueuedEjectChangeTheAllocation) {
  // V0 is a null pointer, the only pointer value a request may carry. The task handle is in V1.
  const DCS_CONTROL_OBJECT_REQUEST task =
      Request(drive1_, DCS_CONTROL_SET_OWNER_TASK, {Num(0, SVC_VT_POINTER), Handle(0x7A5C)});
  EXPECT_EQ(Control(client_, task).status, SVC_OK);
  EXPECT_EQ(Control(DCS_CONTROL_QUEUE_EJECT, {}).status, SVC_OK);
  WithDrive(drive1_, [](_tagDCSDEV* device) {
    EXPECT_EQ(device->common.taskHandle, 0x7A5Cu);
    EXPECT_EQ(device->queuedEject, 1u);
  });
  // Nobody holds the second drive: it has no allocation to name a task for.
  WithDrive(drive2_, [](_tagDCSDEV* device) {
    SVC_VARIANT variants[DCS_CONTROL_VARIANTS]{};
    variants[1] = Handle(0x7A5C);
    // Called directly, because a request for a drive nobody holds is refused before it gets to the
    // control code. The status must be 4422 and the record must stay without a task.
    EXPECT_EQ(DcsClsControlDevice(device, 0, DCS_CONTROL_SET_OWNER_TASK, variants), 4422u);
    EXPECT_EQ(device->common.taskHandle, 0u);
  });
  // Both codes change the drive's record themselves and go through none of the replaceable calls.
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(ControlTest, AFailedPinOrAnUnheldDriveKeepsThe512BytesAndAHeldOneGets500) {
  SVC_HANDLE other = Local();
  SetObjectId(Instance("loader1"), Object("B"));
  const Allocation loader = Allocate(client_, 4, Object("B"), none_);
  ASSERT_EQ(loader.status, SVC_OK);
  const struct {
    const char* what;
    SVC_HANDLE connection;
    SVC_HANDLE device;
    // Any error will do for a handle that names no record, so that row's status field is not used.
    bool anyPinFailure;
    uint32_t status;
    uint32_t length;
  } cases[] = {
      {"a handle that names no record", client_, 0xDEADBEEF, true, 0, 512},
      {"a drive nobody allocated", client_, drive2_, false, DTB_STATUS_NO_RIGHTS, 512},
      {"a drive of another connection", other, drive1_, false, DTB_STATUS_NO_RIGHTS, 512},
      {"a loader, held", client_, loader.handle, false, SVC_BAD_ARGUMENT, 500},
      {"the held drive", client_, drive1_, false, SVC_NOT_HANDLED, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.calls.clear();
    // Code 0 is undefined, so even the held drive reaches no part. Its SVC_NOT_HANDLED still shows
    // that the request passed the rights check, and the loader ends with its own status.
    const DCS_CONTROL_OBJECT_REQUEST request = Request(c.device, 0, {Num(1)});
    const std::vector<uint8_t> body = Body(request);
    const Controlled got = Control(c.connection, request);
    if (c.anyPinFailure) {
      EXPECT_NE(got.status, SVC_OK);
    } else {
      EXPECT_EQ(got.status, c.status);
    }
    ASSERT_EQ(got.length, c.length);
    EXPECT_TRUE(rec_.calls.empty());
    if (c.length == 512) {
      // The lengths come from 20 variants of 24 bytes, 480 in all. The request has a 20-byte
      // header and 12 bytes of handle and code in front of them, 512 together. The reply has just
      // the header, 500. A refused request must come back with the 492 bytes of its body
      // unchanged.
      EXPECT_TRUE(std::equal(body.begin(), body.end(), got.packet.begin() + 20)) << "untouched";
    } else {
      ExpectVariants(request, got.reply, {});
      EXPECT_EQ(bytes::GetU32(got.packet.data() + 20), SVC_VT_NUMBER) << "V0 at 20, not at 32";
      // The value starts 8 bytes into a variant, so that of V0 is at 28.
      EXPECT_EQ(bytes::GetU32(got.packet.data() + 28), 1u);
    }
  }
}

TEST_F(ControlTest, ShortRequestsAndPointerValuesAreRefusedBeforeAnything) {
  std::vector<uint8_t> body = Body(Request(drive1_, DCS_CONTROL_CLOSE, {}));
  // One byte less than the 492 of a whole body. The answer keeps the request's length of 511.
  body.pop_back();
  const DcsReply shortOne = Send(client_, DCS_REQUEST_CONTROL_OBJECT, body);
  EXPECT_EQ(shortOne.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(shortOne.length, 511u);

  // A data pointer may travel only as 107 with a zero value; it comes back as it came.
  std::vector<uint8_t> pointer = Body(Request(drive1_, DCS_CONTROL_CLOSE, {}));
  // V5 starts at 12 + 5 * 24 = 132 in the body, behind the handle and the code. In the reply
  // packet it is at 20 + 5 * 24 = 140.
  bytes::PutU32(pointer.data() + 12 + 5 * 24, SVC_VT_POINTER);
  bytes::PutU64(pointer.data() + 12 + 5 * 24 + 8, 0);
  const DcsReply zero = Send(client_, DCS_REQUEST_CONTROL_OBJECT, pointer);
  EXPECT_EQ(zero.status, SVC_OK);
  ASSERT_EQ(zero.length, 500u);
  EXPECT_EQ(bytes::GetU32(zero.packet.data() + 20 + 5 * 24), SVC_VT_POINTER);
  EXPECT_EQ(bytes::GetU64(zero.packet.data() + 20 + 5 * 24 + 8), 0u);
  // The same variant with a nonzero pointer must be refused before the close is reached, and the
  // 512 bytes stay as they were.
  bytes::PutU64(pointer.data() + 12 + 5 * 24 + 8, 0x7FFF0000);
  rec_.calls.clear();
  const DcsReply pointing = Send(client_, DCS_REQUEST_CONTROL_OBJECT, pointer);
  EXPECT_EQ(pointing.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(pointing.length, 512u);
  EXPECT_TRUE(rec_.calls.empty());
}

// ---- Loader requests ----

class LoaderRequestTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    if (HasFatalFailure()) return;
    loader_ = Instance("loader1");
    ASSERT_NE(loader_, 0u);
    SetObjectId(loader_, Object("B"));
    // The first user gets a right on the drive's object, which Checked asks for when it has a
    // ticket verified.
    Assign(user_, Object("A"), kRights);
    ada_ = TicketOf(user_);
    bob_ = TicketOf(other_);
    // The node's machine object, as registration would have learnt it.
    node_ = Object("C");
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    // The machine's real object id is kept so that TearDown can put it back.
    nodeGuid_ = support->objectId;
    support->objectId = node_;
    SVC_GUID known{};
    // Makes sure the node's object can be looked up after the change, since the rights below are
    // given on it.
    ASSERT_EQ(SvcGetNodeObjectIdEx(0, &known), SVC_OK);
    // The two logins differ in the node-control right alone; the second may see and modify the
    // node, which must not be enough to bind.
    Assign(user_, node_, DTB_RIGHT_VISIBLE | kNodeControl);
    Assign(other_, node_, DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the support instance is checked first. The id is
    // put back before the base class takes the service down.
    if (SupportInstance() != 0) {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      if (support.status() == SVC_OK) support->objectId = nodeGuid_;
    }
    ControlTest::TearDown();
  }

  static std::vector<uint8_t> LoaderBody(const SVC_GUID& id) {
    std::vector<uint8_t> packet(DCS_LOADER_REQUEST_BYTES);
    DCS_LOADER_REQUEST request{id};
    uint32_t length = 0;
    EXPECT_EQ(DcsPutRequest_Loader(&request, DCS_LOADER_REQUEST_BYTES, packet.data(), &length),
              SVC_OK);
    // The body is the bare 16-byte id, the 36 bytes of the packet less its 20-byte header.
    return std::vector<uint8_t>(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.end());
  }

  // A remote connection on which the catalog accepted the ticket (or refused it).
  SVC_HANDLE Checked(const _tagDTBTKT& ticket) {
    SVC_HANDLE connection = Remote();
    // The allocation request serves to have the ticket checked on this connection. Its status is
    // dropped because a refused ticket is one of the cases wanted.
    SUP_IGNORE_STATUS(Allocate(connection, DCS_ALLOCATE_ASK, Object("A"), ticket).status);
    return connection;
  }

  SVC_HANDLE loader_ = 0;
  SVC_GUID node_{};
  SVC_GUID nodeGuid_{};
  _tagDTBTKT ada_{};
  _tagDTBTKT bob_{};
};

TEST_F(LoaderRequestTest, OnlyInProcessCallersAndNodeControllersBindALoadersDrives) {
  _tagDTBTKT altered = ada_;
  // One flipped bit is enough for the catalog to refuse the ticket.
  altered.check2 ^= 1;
  const struct {
    const char* what;
    SVC_HANDLE connection;
    uint32_t status;
  } cases[] = {
      {"in-process", Local(), SVC_OK},
      {"remote, no ticket checked", Remote(), DTB_STATUS_NO_RIGHTS},
      {"remote, ticket refused", Checked(altered), DTB_STATUS_NO_RIGHTS},
      {"remote, login without the right", Checked(bob_), DTB_STATUS_NO_RIGHTS},
      {"remote, login with the node-control right", Checked(ada_), SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.calls.clear();
    const DcsReply got = Send(c.connection, DCS_REQUEST_BIND_DEVICES, LoaderBody(Object("B")));
    EXPECT_EQ(got.status, c.status);
    // A served bind answers with the bare 20-byte header. A refused one leaves the 36-byte request
    // in place and must not have reached the loader.
    if (c.status == SVC_OK) {
      EXPECT_EQ(got.length, 20u);
      EXPECT_EQ(rec_.calls, std::vector<std::string>{"bindLoaderDevices loader1"});
    } else {
      EXPECT_EQ(got.length, 36u);
      EXPECT_TRUE(rec_.calls.empty()) << "nothing bound";
    }
  }
  // The catalog contexts opened for the rights checks must be closed again, on the refused paths
  // as well.
  EXPECT_EQ(TestCatalog::OpenContexts(), 0u);
}

TEST_F(LoaderRequestTest, ABindWhileTheNodeIsUnknownToTheCatalogIsRefused) {
  // The ticket is checked while the node is still known, so the refusal that follows can only come
  // from the node's object.
  SVC_HANDLE connection = Checked(ada_);
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    // Puts back the id from before SetUp, on which the login has no node-control right. The inner
    // scope ends the pin before the request is sent.
    support->objectId = nodeGuid_;
  }
  EXPECT_EQ(Send(connection, DCS_REQUEST_BIND_DEVICES, LoaderBody(Object("B"))).status,
            DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(LoaderRequestTest, TheAllocationCountIsForCallersATicketAuthenticated) {
  _tagDTBTKT altered = ada_;
  altered.check2 ^= 1;
  // One connection never showed a ticket and the other showed a refused one. Neither counts as
  // authenticated.
  for (SVC_HANDLE stranger : {Remote(), Checked(altered)}) {
    const DcsReply refused = Send(stranger, DCS_REQUEST_GET_ALLOC_COUNT, LoaderBody(Object("B")));
    EXPECT_EQ(refused.status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(refused.length, 36u) << "the request stays as it came";
  }
  // A checked ticket is enough for the count.
  SVC_HANDLE remote = Checked(ada_);
  const DcsReply none = Send(remote, DCS_REQUEST_GET_ALLOC_COUNT, LoaderBody(Object("B")));
  EXPECT_EQ(none.status, SVC_OK);
  // The reply is the 20-byte header followed by the 4-byte count.
  ASSERT_EQ(none.length, 24u);
  EXPECT_EQ(bytes::GetU32(none.packet.data() + 20), 0u);
  _tagDCSLDR* loader = nullptr;
  ASSERT_EQ(Rel_DcsClsGetLDR(loader_, &loader), SVC_OK);
  PrvDcsLockDevice(&loader->common);
  // The count is set directly, without allocating drives. The device lock is held for the change
  // and given back before the request is sent.
  loader->driveAllocations = 3;
  PrvDcsUnlockDevice(&loader->common);
  const DcsReply three = Send(remote, DCS_REQUEST_GET_ALLOC_COUNT, LoaderBody(Object("B")));
  PrvDcsLockDevice(&loader->common);
  // The count goes back to 0 and the pin is released before the answer is looked at, so a failing
  // assertion can't leave either behind.
  loader->driveAllocations = 0;
  PrvDcsUnlockDevice(&loader->common);
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  EXPECT_EQ(three.status, SVC_OK);
  ASSERT_EQ(three.length, 24u);
  EXPECT_EQ(bytes::GetU32(three.packet.data() + 20), 3u);
}

// A changer that the service's pass-through controller found is the service's loader: the
// loader requests reach it by its catalog object.
TEST_F(LoaderRequestTest, ALoaderAControllerFoundIsServedByItsObject) {
  SVC_HANDLE controller = 0;
  ASSERT_NO_FATAL_FAILURE(StartDeviceMaker(dcs_, DCS_CLASS_CONTROLLER, &controller));
  SVC_HANDLE found = 0;
  // The loader is started as a child of the controller, not as one of the service's own instances,
  // and gets its object id by hand below.
  ASSERT_EQ(SvcAllocateAndStartInstance(profile_, controller, INSTANCE_ANY, memdrive::kLoader,
                                        "found loader", &found),
            SVC_OK);
  const SVC_GUID object{{0x1002, 0x5C51, 0x77, 0x12}};
  SetObjectId(found, object);
  rec_.calls.clear();
  const DcsReply bound = Send(client_, DCS_REQUEST_BIND_DEVICES, LoaderBody(object));
  EXPECT_EQ(bound.status, SVC_OK);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"bindLoaderDevices found loader"});
  const DcsReply counted = Send(client_, DCS_REQUEST_GET_ALLOC_COUNT, LoaderBody(object));
  EXPECT_EQ(counted.status, SVC_OK);
  EXPECT_EQ(counted.length, 24u);
  EXPECT_EQ(SvcStopAndReleaseInstance(controller), SVC_OK);
}

TEST_F(LoaderRequestTest, TheLoaderMustBeOneAndTheRequestWhole) {
  // Both requests must find the loader the same way, so they share one table.
  for (uint32_t request :
       {uint32_t{DCS_REQUEST_BIND_DEVICES}, uint32_t{DCS_REQUEST_GET_ALLOC_COUNT}}) {
    SCOPED_TRACE(request);
    const struct {
      const char* what;
      std::vector<uint8_t> body;
      uint32_t status;
      // The length is that of the request as it came: 36 for a whole one, and 20 + 15 = 35 for an
      // id one byte short.
      uint32_t length;
    } cases[] = {
        {"invalid id", LoaderBody(SVC_GUID{}), SVC_NOT_FOUND, 36},
        {"a drive's object", LoaderBody(Object("A")), SVC_BAD_ARGUMENT, 36},
        {"short", std::vector<uint8_t>(15), SVC_BAD_ARGUMENT, 35},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      rec_.calls.clear();
      const DcsReply got = Send(client_, request, c.body);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.length, c.length);
      EXPECT_TRUE(rec_.calls.empty());
    }
  }
}

// ---- Identification ----

std::vector<uint8_t> Inquiry(uint8_t type, const char* vendor, const char* product) {
  // The type is in byte 0, the vendor in bytes 8 to 15 and the product in 16 to 31. Shorter texts
  // are followed by zeros, not blanks, which the row "vendor field ending early" relies on.
  std::vector<uint8_t> data(36, 0);
  data[0] = type;
  std::memcpy(data.data() + 8, vendor, std::min<size_t>(std::strlen(vendor), 8));
  std::memcpy(data.data() + 16, product, std::min<size_t>(std::strlen(product), 16));
  return data;
}

TEST(DeviceIdentification, TheFirstMatchingRowNamesTheDriver) {
  const struct {
    const char* what;
    std::vector<uint8_t> inquiry;
    uint32_t status;
    // Letter case counts in the vendor: "IOMEGA" misses the specific row and falls to the one for
    // other type 5 devices. A field that ends early is compared up to its end, so "Iom" still
    // matches. The type byte is taken whole, so 0x25 is not read as type 5.
    const char* driver;
    uint32_t classId;
  } cases[] = {
      {"removable cartridge", Inquiry(5, "Iomega  ", "RRD             "), SVC_OK, "rev", 0x251},
      {"vendor in capitals", Inquiry(5, "IOMEGA  ", "RRD             "), SVC_OK, "smm", 0x252},
      {"other product", Inquiry(5, "Iomega  ", "ZIP 100         "), SVC_OK, "smm", 0x252},
      {"vendor field ending early", Inquiry(5, "Iom", "RRD"), SVC_OK, "rev", 0x251},
      {"tape, any vendor", Inquiry(1, "HP      ", "Ultrium 5-SCSI  "), SVC_OK, "std", 0x251},
      {"changer", Inquiry(8, "QUANTUM ", "Scalar i40      "), SVC_OK, "sld", 0x250},
      {"printer", Inquiry(3, "Iomega  ", "RRD             "), SVC_NOT_SUPPORTED, "none", 0xBAD},
      {"qualifier bits set", Inquiry(0x25, "Iomega  ", "RRD"), SVC_NOT_SUPPORTED, "none", 0xBAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Marks that must survive a refused lookup, which shows that both outputs are left alone when
    // no row fits.
    const char* driver = "none";
    uint32_t classId = 0xBAD;
    EXPECT_EQ(CtlGetDevicePrefix(c.inquiry.data(), &driver, &classId), c.status);
    EXPECT_STREQ(driver, c.driver);
    EXPECT_EQ(classId, c.classId);
  }
}

TEST(DeviceIdentification, SonyDrivesAreKnownByTheirInstanceName) {
  const struct {
    const char* name;
    // The name has to begin with the four letters in any case. "Son" is too short, and in "xsony"
    // they come too late.
    uint32_t sony;
  } cases[] = {{"SONY SDX-700C", 1}, {"sony", 1},  {"Sony AIT", 1},
               {"Son", 0},           {"xsony", 0}, {"", 0}};
  auto device = std::make_unique<_tagDCSDEV>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8ncpy(device->common.name, c.name, sizeof device->common.name);
    EXPECT_EQ(DcsClsIsDeviceTypeSony(device.get()), c.sony);
  }
  EXPECT_EQ(DcsClsIsDeviceTypeSony(nullptr), 0u);
}

TEST(DeviceIdentification, IdeStringsAreSwappedByWordAndTheNameCarriesTheAddress) {
  char copy[16];
  // The filling leaves no zero in the buffer, so the terminator has to come from the copy itself.
  std::memset(copy, 'x', sizeof copy);
  // The two characters of each pair change places: "eH" becomes "He" and " o" becomes "o ". The
  // trailing blank is kept.
  IdeCopyString(copy, "eHll oowlr d", 12);
  EXPECT_STREQ(copy, "Hello world ");
  IdeCopyString(copy, "bac", 3);
  EXPECT_STREQ(copy, "abc") << "an odd last byte as it is";

  // Room for three characters and the terminator. "21" turns into "12", and the one character left
  // is copied unswapped like an odd last byte, so it is the 4 of "43" and not the 3.
  char serial[4];
  EXPECT_EQ(IdeIsSerialNumberValid(6, "214365", sizeof serial, serial), SVC_OK);
  EXPECT_STREQ(serial, "124") << "cut to the copy's size, its last word half";

  char name[INSTANCE_NAME_BYTES];
  const uint32_t address[DCS_IDE_ADDRESS_WORDS] = {1, 0, 3, 0};
  // The model is swapped by pairs to "  WDC WD80    ", loses its blanks at both ends and gets the
  // four address words behind it. The serial number doesn't appear in the name.
  EXPECT_EQ(IdeBuildDeviceName(name, nullptr, address, "  DW CDW08    ", 14, "unused", 6), SVC_OK);
  EXPECT_STREQ(name, "WDC WD80 (1.0.3.0)");
  const std::string longModel(600, 'M');
  // A model far too long is cut and not refused, and a null serial number is accepted.
  EXPECT_EQ(IdeBuildDeviceName(name, nullptr, address, longModel.c_str(), 600, nullptr, 0), SVC_OK);
  EXPECT_LT(std::strlen(name), sizeof name) << "cut to the instance name";
  // The name buffer is the output, so a null one is refused.
  EXPECT_EQ(IdeBuildDeviceName(nullptr, nullptr, address, "m", 1, nullptr, 0), SVC_BAD_ARGUMENT);
}

}  // namespace
