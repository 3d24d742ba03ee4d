// Tests of the media enumeration and the header seeks on it: the events a medium's records
// give, the attribute block collected per object, what a damaged medium loses and keeps, the
// resynchronisation after a continuation header, the session markers' options and block skips,
// and the seeks' finds, ends and limits. The medium is a script of records behind a formatter
// and stream of the test's own; the drive record lives in the test.
#include "dcs/mediaenum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../ltf/ltfstream.h"
#include "dcs/record.h"
#include "dcsxctl_int.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "handle_fixture.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/compress.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

// The device carries this handle as its formatter, and ScriptedFormatter refuses any other, so a
// call made with the wrong handle fails the test.
constexpr SVC_HANDLE kFormatter = 0x7700000002;
constexpr uint32_t kReadHeader = 0x5000009;
constexpr uint32_t kReadData = 0x500000a;
// A failure for which the walk and the seeks have no special handling. It must come back unchanged
// from a read, a callback or a positioning.
constexpr uint32_t kFault = 4021;
// The kind of a position is kept in the top byte of its second word. The 24 bits below are free
// for the bytes skipped since the record.
constexpr uint32_t kFrameKind = uint32_t{DCS_POSITION_FRAME} << 24;
// The drive starts on the first medium and moves to the second when an entry marked changesMedium
// is read.
constexpr SVC_GUID kFirstMedium = {{0x11, 0x12, 0x13, 0x14}};
constexpr SVC_GUID kSecondMedium = {{0x21, 0x22, 0x23, 0x24}};

// One entry of the medium: a header (or the failure its read answers) and its data part.
struct Entry {
  // Any other status makes the header read fail with it. The reader has then still moved past the
  // entry, and the tag, ids and sizes are not handed out.
  uint32_t answer = SVC_OK;
  uint32_t tag = 0;
  uint32_t logStrId = 0;
  uint32_t phyStrId = 0;
  // Set apart from the length of data so that a test can let the two disagree, as the damaged
  // compressed records do.
  uint32_t uncSize = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  bool changesMedium = false;  // the drive is on the second medium from this record on
};

// The array type admits four letters and their terminator, so a tag of another length does not
// compile. The entry has no data part and reports a size of 0.
Entry Header(const char (&tag)[5], uint32_t logStrId, uint32_t phyStrId, uint64_t offset = 0) {
  Entry e;
  e.tag = LtfTag(tag);
  e.logStrId = logStrId;
  e.phyStrId = phyStrId;
  e.offset = offset;
  return e;
}

Entry Data(uint32_t logStrId, uint32_t phyStrId, uint64_t offset, std::vector<uint8_t> bytes) {
  Entry e = Header("DATU", logStrId, phyStrId, offset);
  // The size must be taken before the move below, after which the vector can no longer be relied
  // on for its length.
  e.uncSize = static_cast<uint32_t>(bytes.size());
  e.data = std::move(bytes);
  return e;
}

Entry Failure(uint32_t status) {
  Entry e;
  e.answer = status;
  return e;
}

// The bytes end with the last letter, without a terminator, so two parts joined by the walk
// compare equal to the joined text.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The medium the formatter and the stream of the test read: an entry per record, the position
// its index (frame kind) plus the bytes skipped since.
struct Medium {
  std::vector<Entry> entries;
  // The index of the record the next header read gives. That read advances it, so the data part
  // belonging to a header is found at next - 1.
  size_t next = 0;
  uint32_t skipped = 0;
  // Lets an entry change the medium under the device. Assigning a fresh Medium clears it, so tests
  // that do so set it again before they add entries.
  _tagDCSDEV* device = nullptr;
  std::vector<uint32_t> readOptions;  // the options of every header read
  std::vector<DCS_POSITION> positionsSet;
  std::vector<uint32_t> skips;  // byte counts; 0 for a skip to the block boundary
  uint32_t resumes = 0;
  // What SetPosition answers. With a failure here the call is still recorded, but the medium does
  // not move.
  uint32_t setAnswer = SVC_OK;
};

// The callbacks get no argument that leads to the script, so they reach it here. SetUp points it
// at the fixture's member; a test that assigns a new Medium to that member keeps the address, and
// the pointer stays good.
Medium* g_medium = nullptr;

// Before any skip, the position of entry 2 is {2, kind}; 4096 bytes further it is {2, kind |
// 4096}. The skipped count has to stay below 2^24 or it would run into the kind.
DCS_POSITION Here() {
  return DCS_POSITION{static_cast<uint32_t>(g_medium->next), kFrameKind | g_medium->skipped};
}

// Serves the two reads the walk makes: a header, then the data part of that header. The buffer
// comes in the second argument and the length of the data in the third.
uint32_t ScriptedFormatter(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments) {
  Medium& m = *g_medium;
  if (formatter != kFormatter) return SVC_BAD_ARGUMENT;
  auto* buffer = static_cast<LTF_BUFFER*>(arguments[1].value.pointer);
  if (code == kReadHeader) {
    // Noted before the end is checked, so the read that finds no more data is counted as well: a
    // medium of six entries gives seven options.
    m.readOptions.push_back(buffer->options);
    if (m.next >= m.entries.size()) return DCS_STATUS_END_OF_DATA;
    // The index moves on even when the entry answers a failure. This is what lets a
    // resynchronisation get past unreadable headers by simply reading again.
    const Entry& e = m.entries[m.next++];
    m.skipped = 0;
    // Done before the record is handed out, so the callback for this very record already sees the
    // device on the second medium.
    if (e.changesMedium) m.device->media.mediaObjectId = kSecondMedium;
    if (e.answer != SVC_OK) return e.answer;
    buffer->tag = e.tag;
    buffer->logStrId = e.logStrId;
    buffer->phyStrId = e.phyStrId;
    buffer->compType = e.tag == LtfTag("DATC") ? 1 : 0;
    buffer->cmpSize = static_cast<uint32_t>(e.data.size());
    buffer->uncSize = e.uncSize;
    buffer->offset = e.offset;
    return SVC_OK;
  }
  if (code == kReadData) {
    const Entry& e = m.entries[m.next - 1];
    // The caller must ask for exactly the stored length and must have room for it. A walk that did
    // not grow its record before a large data part would fail here.
    if (arguments[2].value.u32 != e.data.size() || e.data.size() > buffer->dataCapacity) {
      return SVC_BAD_ARGUMENT;
    }
    // An empty vector may give a null pointer, which memcpy does not allow even for a length of 0.
    if (!e.data.empty()) std::memcpy(buffer->data, e.data.data(), e.data.size());
    return SVC_OK;
  }
  return SVC_NOT_HANDLED;
}

uint32_t FramePosition(_tagDCSDEV*, DCS_POSITION* position) {
  *position = Here();
  return SVC_OK;
}

// A position of another kind is refused, so code that asks for the wrong one fails instead of
// getting a frame position by chance.
uint32_t GetPosition(_tagDCSDEV*, uint32_t kind, DCS_POSITION* position) {
  if (kind != DCS_POSITION_FRAME) return SVC_BAD_ARGUMENT;
  *position = Here();
  return SVC_OK;
}

// Restores both halves of what Here gives: {2, kind | 4096} puts the reader back before entry 2
// with 4096 bytes skipped. The next header read is entry 2 again.
uint32_t SetPosition(_tagDCSDEV*, const DCS_POSITION* position) {
  g_medium->positionsSet.push_back(*position);
  if (g_medium->setAnswer != SVC_OK) return g_medium->setAnswer;
  g_medium->next = position->first;
  g_medium->skipped = position->second & 0xFFFFFF;
  return SVC_OK;
}

uint32_t SkipBytes(_tagDCSDEV*, uint32_t count) {
  g_medium->skips.push_back(count);
  g_medium->skipped += count;
  return SVC_OK;
}

// The 0 marks this call in the list apart from the skips by a byte count. The position does not
// change, because the script has no blocks to line up with.
uint32_t SkipToBlock(_tagDCSDEV*) {
  g_medium->skips.push_back(0);
  return SVC_OK;
}

uint32_t Resume(_tagDCSDEV*) {
  ++g_medium->resumes;
  return SVC_OK;
}

// The tables are filled by position, so the order of the functions must follow the order of the
// members. They live as long as the program, and their addresses can stay installed for the whole
// of a test.
const DCS_LTF_CALLS kLtfCalls = {ScriptedFormatter, FramePosition};
const DCS_ENUM_STREAM_CALLS kStreamCalls = {GetPosition, SetPosition, SkipBytes, SkipToBlock,
                                            Resume};

// What the callback was shown.
struct Seen {
  // One flat record serves all events, and fields an event does not fill keep their zero. A
  // resynchronisation, for one, leaves nothing but its number.
  uint32_t event = 0;
  uint32_t tag = 0;  // event 0
  uint64_t position = 0;
  uint32_t logStrId = 0;
  uint32_t phyStrId = 0;
  SVC_GUID media{};
  uint64_t value = 0;
  std::vector<uint8_t> attributes;
};

// Collects the events in the order they arrive and can be told to refuse one of them or to swap
// the record. It is passed to the walk as the callback's context.
struct Listener {
  std::vector<Seen> seen;
  // The default equals none of the events, so the listener answers SVC_OK throughout unless a test
  // sets it.
  uint32_t stopAtEvent = 0xFFFFFFFF;  // answer `stopWith` at the first event of this kind
  uint32_t stopWith = SVC_OK;
  // Ownership passes to the walk with the swap: Listen releases the old record, and the new one
  // ends up in the fixture's record_, which TearDown releases.
  _tagSYSIO* replacement = nullptr;  // handed back at the first header

  std::vector<uint32_t> Events() const {
    std::vector<uint32_t> events;
    for (const Seen& s : seen) events.push_back(s.event);
    return events;
  }
  std::vector<Seen> Of(uint32_t event) const {
    std::vector<Seen> found;
    for (const Seen& s : seen) {
      if (s.event == event) found.push_back(s);
    }
    return found;
  }
};

// Packs a position the way the object and stream events carry it, first word low and second word
// high, so that positions from both sources can be compared with At.
uint64_t Value64(const DCS_POSITION& p) {
  return uint64_t{p.first} | uint64_t{p.second} << 32;
}

uint32_t Listen(uint32_t event, SVC_VARIANT* items, void* context) {
  Listener& l = *static_cast<Listener*>(context);
  Seen s;
  s.event = event;
  switch (event) {
    case DCS_ENUM_EVENT_HEADER: {
      EXPECT_EQ(items[0].type, uint32_t{SVC_VT_POINTER});
      s.position = Value64(*static_cast<DCS_POSITION*>(items[0].value.pointer));
      auto* record = static_cast<_tagSYSIO*>(items[1].value.pointer);
      // The header lies directly behind the buffer's own structure, with its tag at byte 60. The
      // third item of the event must repeat the number at byte 76.
      s.tag = bytes::GetU32(reinterpret_cast<uint8_t*>(record + 1) + 60);
      EXPECT_EQ(items[2].value.u32, bytes::GetU32(reinterpret_cast<uint8_t*>(record + 1) + 76));
      if (l.replacement != nullptr) {
        // The old record is released after its tag has been read and before the pointer is
        // replaced. Clearing the listener's pointer makes this happen once, since a second swap
        // would hand out a record already in use.
        SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
        items[1].value.pointer = l.replacement;
        l.replacement = nullptr;
      }
      break;
    }
    case DCS_ENUM_EVENT_OBJECT: {
      s.logStrId = items[0].value.u32;
      s.phyStrId = items[1].value.u32;
      EXPECT_EQ(items[2].type, uint32_t{SVC_VT_GUID});
      s.media = items[2].value.guid;
      EXPECT_EQ(items[3].type, uint32_t{SVC_VT_UINT64});
      s.position = items[3].value.u64;
      s.value = items[4].value.u64;
      auto* buffer = static_cast<SVC_ATTRIBUTE_BUFFER*>(items[5].value.pointer);
      // The attribute bytes follow the buffer's structure and are copied, so the tests can compare
      // them after the walk has ended.
      s.attributes.assign(reinterpret_cast<uint8_t*>(buffer + 1),
                          reinterpret_cast<uint8_t*>(buffer + 1) + buffer->usedLength);
      break;
    }
    case DCS_ENUM_EVENT_STREAM_BEGIN:
    case DCS_ENUM_EVENT_STREAM_END:
      s.logStrId = items[0].value.u32;
      s.position = items[1].value.u64;
      break;
    default:
      break;
  }
  // The event is stored before the answer is chosen, so the one that stops the walk is in the list
  // too.
  l.seen.push_back(s);
  if (event == l.stopAtEvent) return l.stopWith;
  return SVC_OK;
}

// Gives each test a device with just the fields set that the walk and the seeks use here, an empty
// scripted medium and a record buffer, with the scripted calls installed in place of the real
// ones.
class MediaEnumTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    // A fatal assertion in the base leaves only the base's function, so without this check the set
    // up would go on after a failure.
    if (HasFatalFailure()) return;
    g_medium = &medium_;
    PrvDcsSetLtfCalls(&kLtfCalls);
    PrvDcsSetEnumStreamCalls(&kStreamCalls);
    device_ = std::make_unique<_tagDCSDEV>();
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Ltf Lock", &device_->ltfLock), SVC_OK);
    ASSERT_EQ(SvcAllocateResourceLock("Dcs: Dev Lock", &device_->common.deviceLock), SVC_OK);
    device_->formatter = kFormatter;
    device_->streamMode = DCS_STREAM_READ;
    device_->logicalBlockSize = 4096;
    device_->media.mediaObjectId = kFirstMedium;
    medium_.device = device_.get();
    ASSERT_EQ(SvcAllocateIOBuffer(DCS_LTF_DATA_AT + 4096, &record_), SVC_OK);
    // Clears the header part, from which the first read takes its options. The walk may replace or
    // grow the buffer later, and for that reason its address is passed on, not the pointer.
    std::memset(record_ + 1, 0, DCS_LTF_DATA_AT);
  }

  void TearDown() override {
    // This is whatever buffer the walk left behind, be it the first one, a grown one or the one
    // the callback swapped in.
    SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record_));
    // A failed assertion in SetUp can leave the device or one of its locks missing, so each is
    // checked before it is released.
    if (device_ != nullptr) {
      if (device_->ltfLock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->ltfLock));
      if (device_->common.deviceLock != 0) {
        SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->common.deviceLock));
      }
    }
    // The scripted calls have to go before the next test, because they follow g_medium, which is
    // null from here on.
    PrvDcsSetEnumStreamCalls(nullptr);
    PrvDcsSetLtfCalls(nullptr);
    g_medium = nullptr;
    HandleManagerTest::TearDown();
  }

  uint32_t Enumerate(uint32_t flags = DCS_ENUM_OBJECTS, DCS_ENUM_DAMAGE* damage = nullptr) {
    return PrvDcsEnumMediaObjects(device_.get(), &record_, Listen, flags, &listener_, damage);
  }

  // Position of entry `index` as the enumeration reports it.
  static uint64_t At(size_t index) { return uint64_t{kFrameKind} << 32 | index; }

  // A whole object of stream `time` in a slot: begin, attribute data in two parts, one content
  // record, end with the given status and value.
  static std::vector<Entry> Object(uint32_t slot, const std::string& first,
                                   const std::string& second, uint32_t status = 0,
                                   uint64_t value = 0) {
    // The second part starts where the first ends, for instance "attrib" at 0 and "utes!" at 6,
    // because a gap would cost the object its report. Stream 0 holds attribute data and stream 1
    // content. The end record carries the status in its first id and the value in its offset.
    return {Header("OBGN", 0, slot), Data(0, slot, 0, Bytes(first)),
            Data(0, slot, first.size(), Bytes(second)), Data(1, slot, 0, Bytes("content")),
            Header("OEND", status, slot, value)};
  }

  void Add(const std::vector<Entry>& entries) {
    medium_.entries.insert(medium_.entries.end(), entries.begin(), entries.end());
  }

  Medium medium_;
  Listener listener_;
  std::unique_ptr<_tagDCSDEV> device_;
  _tagSYSIO* record_ = nullptr;
};

// The one read is the one that finds the end. Running out of data is the normal finish of a walk,
// so it is answered with SVC_OK.
TEST_F(MediaEnumTest, AnEmptyMediumEndsAtOnceWithoutCallingBack) {
  EXPECT_EQ(Enumerate(), SVC_OK);
  EXPECT_TRUE(listener_.seen.empty());
  EXPECT_EQ(medium_.readOptions.size(), 1u);
}

// Seven records give ten events: the stream's begin and end and the object's end each add one
// ahead of their own header event. The object is reported when its end is read but with the
// position of its begin record, entry 1, and with the id of the stream around it.
TEST_F(MediaEnumTest, AStreamWithACompleteObjectGivesEveryEventInOrder) {
  constexpr uint32_t kTime = 1700000000;
  Add({Header("SBGN", kTime, 3)});
  Add(Object(3, "attrib", "utes!", 0, 0x1122334455667788));
  Add({Header("SEND", kTime, 3)});
  ASSERT_EQ(Enumerate(), SVC_OK);
  using E = std::vector<uint32_t>;
  // The object and stream events come before the header event of their record.
  EXPECT_EQ(listener_.Events(), (E{2, 0, 0, 0, 0, 0, 1, 0, 3, 0}));
  const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].logStrId, kTime);
  EXPECT_EQ(objects[0].phyStrId, 3u);
  EXPECT_EQ(objects[0].position, At(1));
  EXPECT_EQ(objects[0].value, 0x1122334455667788u);
  EXPECT_EQ(std::memcmp(&objects[0].media, &kFirstMedium, sizeof(SVC_GUID)), 0);
  EXPECT_EQ(objects[0].attributes, Bytes("attributes!"));
  const std::vector<Seen> begins = listener_.Of(DCS_ENUM_EVENT_STREAM_BEGIN);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].logStrId, kTime);
  EXPECT_EQ(begins[0].position, At(0));
  const std::vector<Seen> headers = listener_.Of(DCS_ENUM_EVENT_HEADER);
  ASSERT_EQ(headers.size(), 7u);
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].position, At(i));
    EXPECT_EQ(headers[i].tag, medium_.entries[i].tag);
  }
}

// One begin, five records of the object and one end make seven headers. The flag adds events and
// does not change which headers are shown.
TEST_F(MediaEnumTest, WithoutTheObjectFlagOnlyHeadersAreShown) {
  Add({Header("SBGN", 5, 0)});
  Add(Object(0, "a", "b"));
  Add({Header("SEND", 5, 0)});
  ASSERT_EQ(Enumerate(0), SVC_OK);
  EXPECT_EQ(listener_.Events(), std::vector<uint32_t>(7, DCS_ENUM_EVENT_HEADER));
}

TEST_F(MediaEnumTest, CompressedAttributeDataIsCollectedExpanded) {
  const std::string text(3000, 'q');
  SVC_HANDLE compressor = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&compressor), SVC_OK);
  std::vector<uint8_t> block(text.size() + SVC_COMPRESS_EXPAND_BYTES);
  uint32_t length = 0;
  ASSERT_EQ(SvcCompress(compressor, text.data(), static_cast<uint32_t>(text.size()), block.data(),
                        &length),
            SVC_OK);
  ASSERT_EQ(SvcReleaseCompressionContext(compressor), SVC_OK);
  // The block was sized for the worst case. It is cut to the compressed length because the script
  // reports the size of data as the record's compressed size.
  block.resize(length);
  // Offsets count expanded bytes: "head" fills 0 to 3, so this part starts at 4, and the object
  // ends up with 3004 bytes.
  Entry compressed = Header("DATC", 0, 1, 4);
  compressed.uncSize = static_cast<uint32_t>(text.size());
  compressed.data = block;
  Add({Header("SBGN", 9, 1), Header("OBGN", 0, 1), Data(0, 1, 0, Bytes("head")), compressed,
       Header("OEND", 0, 1)});
  ASSERT_EQ(Enumerate(), SVC_OK);
  const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].attributes, Bytes("head" + text));
}

// Objects that end without a report, and why: the object's status, no attribute data, no
// stream, and attribute data a medium cannot be trusted with.
TEST_F(MediaEnumTest, ObjectsWithoutTrustworthyCompleteAttributeDataAreNotReported) {
  Entry badCompressed = Header("DATC", 0, 0, 0);
  badCompressed.uncSize = 100;
  badCompressed.data = {1, 0, 0, 0, 'x', 'y'};  // a stored block of 2 bytes, not 100
  Entry tooLarge = Header("DATC", 0, 0, 0);
  // One byte over the limit for a data part. The size is refused as claimed by the header; the 5
  // bytes stored are no sign of it.
  tooLarge.uncSize = DCS_LTF_MAX_DATA + 1;
  tooLarge.data = {1, 0, 0, 0, 'x'};
  // Parts must join exactly: after "ab" at 0 the next offset has to be 2, so 3 is a gap and 1 an
  // overlap. An offset of 2^32 would turn into 0 if cut to 32 bits and pass for a proper start,
  // which is why it has a row of its own.
  const struct {
    const char* name;
    std::vector<Entry> object;
    bool stream;
  } cases[] = {
      {"status 5", Object(0, "a", "b", 5), true},
      {"no attribute data",
       {Header("OBGN", 0, 0), Data(1, 0, 0, Bytes("content")), Header("OEND", 0, 0)},
       true},
      {"no stream begin", Object(0, "a", "b"), false},
      {"gap in the attribute data",
       {Header("OBGN", 0, 0), Data(0, 0, 0, Bytes("ab")), Data(0, 0, 3, Bytes("cd")),
        Header("OEND", 0, 0)},
       true},
      {"overlapping attribute data",
       {Header("OBGN", 0, 0), Data(0, 0, 0, Bytes("ab")), Data(0, 0, 1, Bytes("cd")),
        Header("OEND", 0, 0)},
       true},
      {"attribute data not from offset 0",
       {Header("OBGN", 0, 0), Data(0, 0, 1, Bytes("ab")), Header("OEND", 0, 0)},
       true},
      {"offset beyond 32 bits",
       {Header("OBGN", 0, 0), Data(0, 0, uint64_t{1} << 32, Bytes("ab")), Header("OEND", 0, 0)},
       true},
      {"compressed data short of its size",
       {Header("OBGN", 0, 0), badCompressed, Header("OEND", 0, 0)},
       true},
      {"compressed size above 1 MiB", {Header("OBGN", 0, 0), tooLarge, Header("OEND", 0, 0)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    medium_ = Medium{};
    // The assignment above cleared the pointer along with the script.
    medium_.device = device_.get();
    listener_ = Listener{};
    if (c.stream) Add({Header("SBGN", 7, 0)});
    Add(c.object);
    // A good object after it in the same slot is still reported.
    Add(Object(0, "good", ""));
    ASSERT_EQ(Enumerate(), SVC_OK);
    const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
    // Exactly one report, with the bytes "good", shows that the bad object was dropped and left
    // nothing behind in the slot. Without a stream begin the good object is not reported either.
    if (c.stream) {
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(objects[0].attributes, Bytes("good"));
    } else {
      EXPECT_TRUE(objects.empty());
    }
  }
}

TEST_F(MediaEnumTest, AttributeDataIsCollectedUpTo16MiBPerObject) {
  const std::vector<uint8_t> mebibyte(DCS_LTF_MAX_DATA, 'm');
  // Sixteen parts of 1 MiB reach the limit exactly and are reported. The seventeenth does not
  // shorten the block to what fits; the object loses its report altogether.
  for (const uint32_t parts : {16u, 17u}) {
    SCOPED_TRACE(parts);
    medium_ = Medium{};
    medium_.device = device_.get();
    listener_ = Listener{};
    Add({Header("SBGN", 7, 2), Header("OBGN", 0, 2)});
    for (uint32_t i = 0; i < parts; ++i) {
      Add({Data(0, 2, uint64_t{i} * DCS_LTF_MAX_DATA, mebibyte)});
    }
    Add({Header("OEND", 0, 2)});
    ASSERT_EQ(Enumerate(), SVC_OK);
    const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
    if (parts == 16) {
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(objects[0].attributes.size(), size_t{16} << 20);
    } else {
      EXPECT_TRUE(objects.empty());
    }
  }
}

// The medium changes while the first object is open, with its content record. That object must
// keep the medium noted at its begin, and the second, begun after the change, gets the new one.
TEST_F(MediaEnumTest, AnObjectOverTwoMediaReportsTheMediumItBeganOn) {
  Add({Header("SBGN", 7, 4), Header("OBGN", 0, 4), Data(0, 4, 0, Bytes("attr"))});
  Entry after = Data(1, 4, 0, Bytes("more"));
  after.changesMedium = true;
  Add({after, Header("OEND", 0, 4), Header("OBGN", 0, 4), Data(0, 4, 0, Bytes("next")),
       Header("OEND", 0, 4)});
  ASSERT_EQ(Enumerate(), SVC_OK);
  const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(std::memcmp(&objects[0].media, &kFirstMedium, sizeof(SVC_GUID)), 0);
  EXPECT_EQ(std::memcmp(&objects[1].media, &kSecondMedium, sizeof(SVC_GUID)), 0);
}

// A slot out of range means that the record cannot be assigned to an object, so the two open
// objects can no longer be trusted to be complete. Their end records then report nothing. The
// stream in slot 1 stays open, since a later object there is reported without another begin.
TEST_F(MediaEnumTest, ARecordBeyondTheSlotsDropsTheOpenObjectsAndIsCounted) {
  Add({Header("SBGN", 7, 1), Header("SBGN", 7, 2), Header("OBGN", 0, 1),
       Data(0, 1, 0, Bytes("one")), Header("OBGN", 0, 2), Data(0, 2, 0, Bytes("two"))});
  Add({Data(0, 200, 0, Bytes("lost"))});  // entry 6
  Add({Header("OEND", 0, 1), Header("OEND", 0, 2)});
  Add(Object(1, "after", ""));
  DCS_ENUM_DAMAGE damage{};
  ASSERT_EQ(Enumerate(DCS_ENUM_OBJECTS, &damage), SVC_OK);
  const std::vector<Seen> objects = listener_.Of(DCS_ENUM_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].attributes, Bytes("after"));
  EXPECT_EQ(damage.records, 1u);
  EXPECT_EQ(damage.firstPosition, At(6));
  EXPECT_EQ(damage.objects, 2u);
  // The damaged record reaches no callback.
  const std::vector<Seen> headers = listener_.Of(DCS_ENUM_EVENT_HEADER);
  EXPECT_EQ(headers.size(), medium_.entries.size() - 1);
  for (const Seen& h : headers) EXPECT_NE(h.position, At(6));
  const std::vector<handle_fixture::TraceLine> lines = trace_.Matching("passed over");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, uint32_t{DCS_TRACE_MEDIA_DAMAGE});
  // The session markers and the formatter's own records carry no slot and pass.
  medium_ = Medium{};
  medium_.device = device_.get();
  listener_ = Listener{};
  Add({Header("BSES", 0, 300), Header("XTRA", 0, 999)});
  // The same damage structure is passed again without being cleared, so the count of 0 also shows
  // that the walk resets it at its start.
  ASSERT_EQ(Enumerate(DCS_ENUM_OBJECTS, &damage), SVC_OK);
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_HEADER).size(), 2u);
  EXPECT_EQ(damage.records, 0u);
}

// The continuation header is what allows unreadable headers to be passed over. Of the 150 failures
// two are reported, one at the start and one after a hundred more, and the object behind them is
// collected as usual.
TEST_F(MediaEnumTest, AfterAContinuationHeaderUnreadableHeadersAreSkippedWithReports) {
  Add({Header("CSES", 0, 0)});
  for (int i = 0; i < 150; ++i) Add({Failure(LTF_STATUS_BAD_HEADER)});
  Add({Header("SBGN", 7, 0)});
  Add(Object(0, "x", "y"));
  ASSERT_EQ(Enumerate(), SVC_OK);
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_RESYNC).size(), 2u);  // the 1st and the 101st
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_OBJECT).size(), 1u);
  // A good header ends the resynchronisation: the next unreadable one ends the walk.
  medium_ = Medium{};
  medium_.device = device_.get();
  listener_ = Listener{};
  // The first failure follows the continuation header and is skipped. The stream begin after it
  // ends that state, so the second failure is final and the last record is never read.
  Add({Header("CSES", 0, 0), Failure(LTF_STATUS_BAD_HEADER), Header("SBGN", 7, 0),
       Failure(LTF_STATUS_BAD_HEADER), Header("SEND", 7, 0)});
  EXPECT_EQ(Enumerate(), uint32_t{LTF_STATUS_BAD_HEADER});
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_RESYNC).size(), 1u);
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_HEADER).size(), 2u);
}

TEST_F(MediaEnumTest, ACallbackAnswerEndsTheWalkWithThatAnswer) {
  const struct {
    const char* name;
    uint32_t event;
    uint32_t answer;
    // The object case stops at 7: a session begin, a stream begin and the five records of the
    // object, whose end raises the event. The resynchronisation stops at 2, on the failed read
    // behind the continuation header.
    size_t readsAfterStop;  // headers read when the walk ended
  } cases[] = {
      {"header found", DCS_ENUM_EVENT_HEADER, DCS_ENUM_STOP, 1},
      {"stream begin refused", DCS_ENUM_EVENT_STREAM_BEGIN, kFault, 2},
      {"object refused", DCS_ENUM_EVENT_OBJECT, kFault, 7},
      {"resynchronisation stopped", DCS_ENUM_EVENT_RESYNC, 66, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    medium_ = Medium{};
    medium_.device = device_.get();
    listener_ = Listener{};
    listener_.stopAtEvent = c.event;
    listener_.stopWith = c.answer;
    if (c.event == DCS_ENUM_EVENT_RESYNC) {
      Add({Header("CSES", 0, 0), Failure(LTF_STATUS_BAD_HEADER)});
    } else {
      Add({Header("BSES", 0, 0), Header("SBGN", 7, 0)});
    }
    Add(Object(0, "a", "b"));
    Add({Header("SEND", 7, 0)});
    // The stop value comes back as it is and is not turned into success, so a caller can tell a
    // walk it ended from one that reached the end of the data.
    EXPECT_EQ(Enumerate(), c.answer);
    EXPECT_EQ(medium_.next, c.readsAfterStop);
  }
}

// The stream that was open gets no end event, and the record behind the failure is not read.
TEST_F(MediaEnumTest, AReadFailureEndsTheWalk) {
  Add({Header("SBGN", 7, 0), Failure(kFault), Header("SEND", 7, 0)});
  EXPECT_EQ(Enumerate(), kFault);
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_HEADER).size(), 1u);
  // Outside a resynchronisation an unreadable header is an end too.
  medium_ = Medium{};
  medium_.device = device_.get();
  Add({Failure(LTF_STATUS_BAD_HEADER), Header("SEND", 7, 0)});
  EXPECT_EQ(Enumerate(), uint32_t{LTF_STATUS_BAD_HEADER});
}

TEST_F(MediaEnumTest, SessionMarkersSwitchTheOptionsAndEndTheBlockOnEncryptedMedia) {
  for (const uint32_t encrypted : {0u, 1u}) {
    SCOPED_TRACE(encrypted);
    medium_ = Medium{};
    medium_.device = device_.get();
    listener_ = Listener{};
    device_->media.encryptionMode = encrypted;
    // Byte 56 holds the options the walk starts with. They are written anew for each round,
    // because the walk changes them and the round before ended with 0.
    bytes::PutU32(reinterpret_cast<uint8_t*>(record_ + 1) + 56, 1);
    Add({Header("BSES", 0, 0), Header("SBGN", 7, 0), Header("SEND", 7, 0), Header("ESES", 0, 0),
         Header("CSES", 0, 0), Header("OBGN", 0, 0)});
    ASSERT_EQ(Enumerate(), SVC_OK);
    // Plain before the session, through the encryption inside, plain after its end.
    EXPECT_EQ(medium_.readOptions, (std::vector<uint32_t>{1, 0, 0, 0, 1, 0, 0}));
    // One skip to the block boundary for each of the three session markers, and none on a plain
    // medium. A marker affects the reads behind it and not its own: the session end is itself read
    // with 0, and the 1 begins with the record after it.
    const std::vector<uint32_t> skips =
        encrypted != 0 ? std::vector<uint32_t>{0, 0, 0} : std::vector<uint32_t>{};
    EXPECT_EQ(medium_.skips, skips);
  }
}

TEST_F(MediaEnumTest, ARecordReplacedByTheCallbackIsUsedFromThenOn) {
  Add({Header("SBGN", 7, 0), Data(1, 0, 0, std::vector<uint8_t>(8000, 'z')), Header("SEND", 7, 0)});
  _tagSYSIO* replacement = nullptr;
  // Room for 64 data bytes is too little for the 8000 of the next record, so the walk has to grow
  // the buffer it was handed and not the one it started with.
  ASSERT_EQ(SvcAllocateIOBuffer(DCS_LTF_DATA_AT + 64, &replacement), SVC_OK);
  // The header part holds the options and other fields that the next read takes from the buffer,
  // so it must be carried over.
  std::memcpy(replacement + 1, record_ + 1, DCS_LTF_DATA_AT);
  listener_.replacement = replacement;
  ASSERT_EQ(Enumerate(), SVC_OK);
  // The read after the replacement grew the new record to its data part.
  EXPECT_EQ(listener_.Of(DCS_ENUM_EVENT_HEADER).size(), 3u);
  EXPECT_NE(record_, nullptr);
  EXPECT_GE(record_->capacity, DCS_LTF_DATA_AT + 8000);
}

// No device, no record and no callback are each refused. The empty list of options shows that the
// refusal comes before the medium is touched.
TEST_F(MediaEnumTest, BadArgumentsAreRefusedBeforeAnyRead) {
  _tagSYSIO* none = nullptr;
  EXPECT_EQ(PrvDcsEnumMediaObjects(nullptr, &record_, Listen, 0, &listener_, nullptr),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvDcsEnumMediaObjects(device_.get(), &none, Listen, 0, &listener_, nullptr),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsClsEnumMediaObjects(device_.get(), &record_, nullptr, 0, &listener_),
            SVC_BAD_ARGUMENT);
  EXPECT_TRUE(medium_.readOptions.empty());
}

// ---- Header seeks ----

TEST_F(MediaEnumTest, AHeaderSeekLeavesTheStreamAtTheHeaderFound) {
  Add({Header("SBGN", 7, 0), Header("OBGN", 0, 0), Data(0, 0, 0, Bytes("abc")),
       Header("OEND", 0, 0), Header("OBGN", 0, 0)});
  DCS_POSITION found{};
  ASSERT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("OBGN"), 1, 1, &found), SVC_OK);
  EXPECT_EQ(Value64(found), At(1));
  EXPECT_EQ(medium_.resumes, 1u);
  // Reading the header moved the stream to entry 2, so the seek has to set the position back to
  // entry 1. That single positioning is what leaves the header found as the next one to be read.
  ASSERT_EQ(medium_.positionsSet.size(), 1u);
  EXPECT_EQ(Value64(medium_.positionsSet[0]), At(1));
  EXPECT_EQ(medium_.next, 1u);                 // the next read is the header found
  EXPECT_EQ(medium_.readOptions.front(), 1u);  // the seek reads with the options given
  // The next seek from there finds that header again: the stream stands on it.
  ASSERT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("OBGN"), 1, 0, &found), SVC_OK);
  EXPECT_EQ(Value64(found), At(1));
  ASSERT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("OEND"), 1, 0, &found), SVC_OK);
  EXPECT_EQ(Value64(found), At(3));
}

TEST_F(MediaEnumTest, AHeaderSeekEndsAtTheDataEndOrItsLimit) {
  const std::vector<uint8_t> mebibyte(DCS_LTF_MAX_DATA, 'm');
  // The limit counts mebibytes of data passed and fails once it is exceeded, not when it is
  // reached: 2 MiB under a limit of 2 run on to the end of the data, while 3 MiB under a limit of
  // 1 answer an unreadable header.
  const struct {
    const char* name;
    uint32_t limit;
    uint32_t parts;
    uint32_t status;
  } cases[] = {
      {"absent", 4, 2, DCS_STATUS_END_OF_DATA},
      {"past the limit", 1, 3, LTF_STATUS_BAD_HEADER},
      {"at the limit", 2, 2, DCS_STATUS_END_OF_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    medium_ = Medium{};
    medium_.device = device_.get();
    Add({Header("SBGN", 7, 0)});
    for (uint32_t i = 0; i < c.parts; ++i) Add({Data(1, 0, uint64_t{i} << 20, mebibyte)});
    Add({Header("SEND", 7, 0)});
    // The starting value shows that a seek without a find leaves the caller's position alone. It
    // does not position the stream either.
    DCS_POSITION found{99, 99};
    EXPECT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("CSES"), c.limit, 1, &found), c.status);
    EXPECT_EQ(found.first, 99u);
    EXPECT_TRUE(medium_.positionsSet.empty());
  }
}

// The header is found, but the stream cannot be put back on it. The seek must then answer the
// positioning's failure, as a success would promise a stream standing on the header.
TEST_F(MediaEnumTest, AHeaderSeekThatCannotPositionReportsWhy) {
  Add({Header("OBGN", 0, 0)});
  medium_.setAnswer = kFault;
  DCS_POSITION found{};
  EXPECT_EQ(DcsClsLtfSeekHeader(device_.get(), LtfTag("OBGN"), 1, 1, &found), kFault);
}

// The seek returns to entry 2 and then skips one logical block, 4096 bytes as set in SetUp. The
// position is thus still that of entry 2 with 4096 bytes added. It reads with options of 1
// although the caller gives none.
TEST_F(MediaEnumTest, AContinuationSeekLeavesTheStreamOneBlockBehindTheHeader) {
  Add({Header("SBGN", 7, 0), Header("SEND", 7, 0), Header("CSES", 0, 0), Header("OBGN", 0, 0)});
  DCS_POSITION behind{};
  ASSERT_EQ(DcsClsLtfControlSeekContinuationHeader(device_.get(), &behind), SVC_OK);
  EXPECT_EQ(medium_.skips, std::vector<uint32_t>{4096});
  EXPECT_EQ(behind.first, 2u);
  EXPECT_EQ(behind.second, kFrameKind | 4096);
  EXPECT_EQ(medium_.readOptions.front(), 1u);
  // Without one the seek ends at the end of the data and skips nothing.
  medium_ = Medium{};
  medium_.device = device_.get();
  Add({Header("SBGN", 7, 0)});
  EXPECT_EQ(DcsClsLtfSeekContinuationHeader(device_.get(), &behind), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(medium_.skips.empty());
}

// Controls 66 and 68 reach the seeks; their positions come back in the variants.
TEST_F(MediaEnumTest, TheControlRequestsSeekHeadersAndContinuations) {
  Add({Header("SBGN", 7, 0), Header("OBGN", 0, 0), Header("CSES", 0, 0), Header("OEND", 0, 0)});
  // The first three items carry the tag, the limit and the options in, and the fourth brings the
  // position back. The continuation seek takes no input and uses the first item for its answer.
  SVC_VARIANT v[20] = {};
  v[0].type = v[1].type = v[2].type = SVC_VT_NUMBER;
  v[0].value.u32 = LtfTag("OBGN");
  v[1].value.u32 = 1;
  v[2].value.u32 = 1;
  ASSERT_EQ(DcsClsControlDevice(device_.get(), 0, DCS_CONTROL_LTF_SEEK_HEADER, v), SVC_OK);
  EXPECT_EQ(v[3].type, uint32_t{SVC_VT_UINT64});
  EXPECT_EQ(v[3].value.u64, At(1));
  SVC_VARIANT c[20] = {};
  // Starts where the seek before it left the stream, at entry 1, and finds the continuation header
  // at entry 2.
  ASSERT_EQ(DcsClsControlDevice(device_.get(), 0, DCS_CONTROL_LTF_SEEK_CONTINUATION, c), SVC_OK);
  EXPECT_EQ(c[0].value.u64, At(2) | uint64_t{4096} << 32);  // one block past "CSES"
  // A tag the rest of the medium lacks.
  v[0].value.u32 = LtfTag("ESES");
  // Cleared of the position from the first seek, so that the 0 checked below shows that a failed
  // seek writes none.
  v[3] = SVC_VARIANT{};
  EXPECT_EQ(DcsClsControlDevice(device_.get(), 0, DCS_CONTROL_LTF_SEEK_HEADER, v),
            DCS_STATUS_END_OF_DATA);
  EXPECT_EQ(v[3].value.u64, 0u);
}

}  // namespace
