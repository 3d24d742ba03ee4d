// Tests of the version 7 formatter module: its commands over a drive in memory (media header,
// boot image, open, records, the error handler and its latch, passwords), and the module on
// the driver frame in a kernel of the test's own.
#include "lf7mod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "dcs/record.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "handle_fixture.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/iso.h"
#include "sup/message.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the raw bytes, so two ids are equal only when every field of SVC_GUID matches.
bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The drive's block size unless a command switches it, and the unit in which the tests reckon
// sizes and positions.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kPlain = DCS_XFER_BYPASS_ENCRYPTION;
// A status that is neither an end of medium nor an end of data. The handler tests also use it as
// the catalog's answer when a media change fails.
constexpr uint32_t kDeviceFault = 4021;
constexpr uint32_t kReading = 1;  // the direction of a read stream
// The header id and the catalog object id of a medium differ on purpose, so a test of the update
// signal can tell which of the two was passed on.
constexpr SVC_GUID kFirstMedium = {{1, 2, 3, 4}};
constexpr SVC_GUID kSecondMedium = {{5, 6, 7, 8}};
// The catalog objects of the two media, which the catalog's lists know them by.
constexpr SVC_GUID kFirstObject = {{0x1001, 9, 10, 11}};
constexpr SVC_GUID kSecondObject = {{0x1001, 12, 13, 14}};

// One call of a Signal method, kept in order. The numbers depend on the kind: an update holds old
// and new position, a device error holds position and status, a boot signal holds result and
// detail, and the two end signals leave both at zero. Only an update fills in the medium.
struct Signal {
  std::string what;
  uint64_t first;
  uint64_t second;
  SVC_GUID media;
};

// A drive over media in memory. Writes go to the current medium at once; a fault makes one
// write take only part of its bytes and fail; an end of medium answered 1056 moves on to the
// next medium.
class MemoryDrive : public Lf7Drive {
 public:
  // One empty medium is there from the start, because Current() takes the last element and the
  // vector must never be empty.
  MemoryDrive() {
    media_.emplace_back();
    record_.mediaGuid = kFirstMedium;
    record_.mediaObjectId = kFirstObject;
    record_.bootBlock = DCS_MEDIA_NO_BOOT_BLOCK;
    record_.logicalFormat = LTF7_FORMAT_ID;
  }

  DCS_LTF_STATE& State() override { return state_; }
  DCSMED& Media() override { return record_; }

  // The reference points into the vector of media. An end of medium answered 1056 appends to that
  // vector and can move its elements, so take the reference again after such a write.
  Bytes& Medium(size_t index = 0) { return media_[index]; }
  size_t MediaCount() const { return media_.size(); }

  // The write that passes byte `at` (counted over all writes from now) takes what lies before
  // it and fails with `status`.
  void FailWriteAt(uint64_t at, uint32_t status) {
    // The mark is absolute. Once a 64-byte header has gone out, FailWriteAt(8192) sets it to 8256,
    // and 8192 further bytes still get through.
    failAt_ = written_ + at;
    failStatus_ = status;
  }

  // Appends to the last medium and reports through the length how much was taken, which can be
  // less than asked both with and without a failure. A caller has to go on from the returned
  // length, not from the one it passed.
  uint32_t Write(uint32_t options, uint32_t* length, const void* data) override {
    ++streamCalls;
    writeOptions.push_back(options);
    uint32_t take = takeLimit != 0 ? std::min(*length, takeLimit) : *length;
    uint32_t status = SVC_OK;
    // A write that ends exactly on the mark still passes; only one that would cross it is cut
    // there. With the mark at 12288, a first write of 40960 bytes takes 12288 and fails.
    if (failStatus_ != 0 && written_ + take > failAt_) {
      take = static_cast<uint32_t>(failAt_ - written_);
      status = failStatus_;
      // The fault fires once, so the retry after the error handler has changed the medium goes
      // through.
      failStatus_ = 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    Current().insert(Current().end(), bytes, bytes + take);
    // Counted over all media and not reset by a media change. Direct writes do not count here, so
    // they neither move towards a fault nor trigger one.
    written_ += take;
    *length = take;
    return status;
  }

  // Reads from its own place, readMedium and readAt, apart from the end where writes append. That
  // lets a test write a span first and then read it from the first medium.
  uint32_t Read(uint32_t, uint32_t* length, void* buffer) override {
    ++streamCalls;
    const Bytes& medium = media_[readMedium];
    // The place may lie beyond the end, since the skips below do not check it. A short read at the
    // end succeeds with fewer bytes, and only the read after it reports the end of data.
    if (readAt >= medium.size()) {
      *length = 0;
      return DCS_STATUS_END_OF_DATA;
    }
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(*length, medium.size() - readAt));
    // Without a buffer the bytes are passed over, and the place still moves on.
    if (buffer != nullptr) std::memcpy(buffer, medium.data() + readAt, count);
    readAt += count;
    *length = count;
    return SVC_OK;
  }

  // Takes whole logical blocks: the length is rounded up and the rest is filled with zeros, so 100
  // bytes in 2048-byte blocks put 2048 on the medium. Without data the whole piece is zeros. The
  // block size set last decides the rounding.
  uint32_t DirectWrite(uint32_t options, uint32_t* length, const void* data) override {
    ++streamCalls;
    // A refusal comes before the options are noted, so directOptions lists only the writes that
    // reached the medium.
    if (directStatus != SVC_OK) return directStatus;
    directOptions.push_back(options);
    const uint32_t blocks = (*length + logicalBlock - 1) / logicalBlock;
    Bytes piece(uint64_t{blocks} * logicalBlock, 0);
    if (data != nullptr) std::memcpy(piece.data(), data, *length);
    Current().insert(Current().end(), piece.begin(), piece.end());
    return SVC_OK;
  }

  // Rounds the size of the whole medium up, not that of the last record; the added bytes are
  // zeros. After a 64-byte header and 100 bytes of data the size goes from 164 to 192, where the
  // record test finds its next header.
  uint32_t PadToSegment() override {
    Current().resize((Current().size() + LTF7_SEGMENT_BYTES - 1) / LTF7_SEGMENT_BYTES *
                     LTF7_SEGMENT_BYTES);
    return SVC_OK;
  }
  // The reader's counterpart of the padding: it rounds the read place up in the same way, so
  // reader and writer meet at the same header.
  uint32_t SkipToSegment() override {
    readAt = (readAt + LTF7_SEGMENT_BYTES - 1) / LTF7_SEGMENT_BYTES * LTF7_SEGMENT_BYTES;
    return SVC_OK;
  }
  uint32_t SkipBytes(uint32_t count) override {
    readAt += count;
    return SVC_OK;
  }
  // Answers from the front of a script and succeeds once the script is used up. A test can
  // therefore see from the empty queue that a second flush took place.
  uint32_t Flush() override {
    ++streamCalls;
    if (flushes.empty()) return SVC_OK;
    const uint32_t status = flushes.front();
    flushes.pop_front();
    return status;
  }
  uint32_t Pause() override {
    ++pauses;
    return SVC_OK;
  }
  uint32_t Resume() override {
    ++resumes;
    return SVC_OK;
  }
  // The second word becomes the upper half of a 64-bit position, so its top byte, here 1, carries
  // the kind and the lower half carries the block. At block 3 the two words are 3 and 0x01000000.
  uint32_t FramePosition(DCS_POSITION* position) override {
    position->first = static_cast<uint32_t>(Current().size() / kBlock);
    position->second = 0x01000000;
    return SVC_OK;
  }
  uint32_t DeviceBlock(uint64_t* block) override {
    // Counted because the record commands are expected to do without this question; the tests
    // compare the count before and after a position is asked for.
    ++blockAsks;
    *block = blockBase + Current().size() / logicalBlock;
    return SVC_OK;
  }
  // The memory drive writes through, so nothing is carried.
  uint32_t CarryWritePosition(uint64_t* block) override { return DeviceBlock(block); }
  uint32_t GetLogicalBlockSize(uint32_t* size) override {
    *size = logicalBlock;
    return SVC_OK;
  }
  uint32_t SetLogicalBlockSize(uint32_t size) override {
    // Keeps the history, so that a test sees both the switch to ISO sectors and the return to the
    // former size.
    blockSizes.push_back(size);
    logicalBlock = size;
    return SVC_OK;
  }
  uint32_t SetHardwareCompression(uint32_t on) override {
    compressionSwitches.push_back(on);
    // The state follows the switch as well as the log, so a test can check the final setting
    // without counting switches.
    state_.hardwareCompression = on;
    return SVC_OK;
  }
  uint32_t PushAction(uint32_t action) override {
    // The actions form a stack. A command that pushes one has to pop it on every way out, and the
    // tests check that by expecting the stack to be empty afterwards. A pop needs an earlier push,
    // as pop_back on an empty vector is undefined.
    actions.push_back(action);
    return SVC_OK;
  }
  uint32_t PopAction() override {
    actions.pop_back();
    return SVC_OK;
  }

  // Plays the catalog's part in a media change. Only the answer 1056 appends a medium, gives the
  // media record the second medium's two ids and starts the block count at zero. With any other
  // answer the drive stays as it was and only the signal is noted.
  uint32_t SignalEndOfMedia() override {
    signals.push_back({"end of media", 0, 0, {}});
    if (endOfMediaAnswer == DCS_STATUS_CONTINUE) {
      media_.emplace_back();
      record_.mediaGuid = kSecondMedium;
      record_.mediaObjectId = kSecondObject;
      blockBase = 0;
    }
    return endOfMediaAnswer;
  }
  // The read side of a media change. The block count jumps to nextMediumBlock even when no further
  // medium was written, which lets the position test do without any data.
  uint32_t SignalEndOfData() override {
    signals.push_back({"end of data", 0, 0, {}});
    if (endOfDataAnswer == DCS_STATUS_CONTINUE) {
      blockBase = nextMediumBlock;
      // A read goes on at the start of the next medium written, where the span goes on.
      if (readMedium + 1 < media_.size()) {
        ++readMedium;
        readAt = 0;
      }
    }
    return endOfDataAnswer;
  }
  uint32_t SignalUpdatePosition(const SVC_GUID& oldMedia, uint64_t oldPosition,
                                uint64_t newPosition) override {
    signals.push_back({"update", oldPosition, newPosition, oldMedia});
    return SVC_OK;
  }
  uint32_t SignalDeviceError(uint64_t position, uint32_t status) override {
    signals.push_back({"device error", position, status, {}});
    return SVC_OK;
  }
  uint32_t SignalBootResult(uint32_t result, uint32_t detail) override {
    signals.push_back({"boot", result, detail, {}});
    return SVC_OK;
  }

  bool IsTavor() override { return tavor; }
  uint32_t DeviceClass() override { return DCS_CLASS_PHY_TAPE; }
  uint32_t MakeBootable() override {
    ++makeBootable;
    return SVC_OK;
  }

  // A pattern that can be reckoned by hand: the bytes run 1, 8, 15 and so on, modulo 256.
  // DecodeKeyImage below turns the first two into algorithm 0x80000001 and a key size of 8.
  uint32_t CreateKeyImage(const DCSMED&, uint8_t* image) override {
    for (uint32_t i = 0; i < LTF7_KEY_BYTES; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    return SVC_OK;
  }
  uint32_t ValidatePassphrase(const uint8_t* image, const char* passphrase, uint32_t,
                              char*) override {
    // Noted before the verdict, so a test can check which key record arrived also when the
    // passphrase is wrong.
    validatedImage.assign(image, image + LTF7_KEY_BYTES);
    // The passphrase is read up to its terminating zero and the length is ignored. A longer text
    // with length 11 therefore matches only if the caller has cut and terminated it first.
    return std::string(passphrase) == "right words" ? SVC_OK : 6026u;
  }
  // Reads the algorithm and key size of the stand-in's records back (their first key bytes).
  uint32_t DecodeKeyImage(const uint8_t* image, DCSMED* media) override {
    // Kept before the status is looked at, so that the failing case can still show that the key
    // was handed over.
    decodedImage.assign(image, image + LTF7_KEY_BYTES);
    if (decodeStatus != SVC_OK) return decodeStatus;
    media->encryptionAlgorithm = 0x80000000u | image[0];
    media->keyBits = image[1];
    return SVC_OK;
  }

  uint32_t OpenImage(uint32_t, LF7_IMAGE_INFO* info) override {
    // Counts failed opens too, while imageOpen changes only on success. Together they tell whether
    // a command tried the image and whether it closed it again.
    ++imageOpens;
    if (imageStatus != SVC_OK) return imageStatus;
    *info = imageInfo;
    imageOpen = true;
    return SVC_OK;
  }
  uint32_t ReadImage(uint64_t offset, uint32_t length, uint8_t* buffer) override {
    // A read beyond the image fails instead of being cut short, so a command that asks for more
    // than the image holds fails its test.
    if (offset + length > image.size()) return SVC_BAD_ARGUMENT;
    std::memcpy(buffer, image.data() + offset, length);
    return SVC_OK;
  }
  void CloseImage() override { imageOpen = false; }

  // Number 1 is the boot label; any other number gives the data label, which the ISO test looks
  // for in the report of the outside tool.
  const char* Message(uint32_t id) override { return id == 1 ? "BOOTLABEL" : "DATALABEL"; }

  uint32_t streamCalls = 0;
  uint32_t takeLimit = 0;  // a write takes at most this much (0: all), without failing
  uint32_t pauses = 0;
  uint32_t resumes = 0;
  uint32_t blockAsks = 0;  // DeviceBlock calls
  // Where the device stands once an end of data was answered 1056 (the next medium).
  uint64_t nextMediumBlock = 0;
  uint32_t makeBootable = 0;
  uint32_t imageOpens = 0;
  bool imageOpen = false;
  bool tavor = false;
  uint32_t logicalBlock = kBlock;
  // The device block at which the current medium begins. Tests set it to place the device
  // somewhere without writing that much data.
  uint64_t blockBase = 0;
  uint32_t directStatus = SVC_OK;
  // By default a span goes on at the end of a medium, whereas an end of data below gets no answer,
  // so a read simply ends there.
  uint32_t endOfMediaAnswer = DCS_STATUS_CONTINUE;
  uint32_t endOfDataAnswer = SVC_OK;
  uint32_t imageStatus = SVC_OK;
  LF7_IMAGE_INFO imageInfo{};
  Bytes image;
  // The place of the next read. Writes never move it, and only an end of data answered 1056 moves
  // it to another medium.
  size_t readMedium = 0;
  uint64_t readAt = 0;
  std::deque<uint32_t> flushes;
  std::vector<uint32_t> writeOptions;
  std::vector<uint32_t> directOptions;
  std::vector<uint32_t> blockSizes;
  std::vector<uint32_t> compressionSwitches;
  std::vector<uint32_t> actions;
  std::vector<Signal> signals;
  Bytes validatedImage;
  Bytes decodedImage;
  uint32_t decodeStatus = SVC_OK;

 private:
  // Writes go to the newest medium, while reads follow readMedium; after a media change the two
  // can be different media.
  Bytes& Current() { return media_.back(); }

  DCS_LTF_STATE state_{};
  DCSMED record_{};
  std::vector<Bytes> media_;
  uint64_t written_ = 0;
  uint64_t failAt_ = 0;
  // Zero means that no fault is waiting, so a fault cannot be set up with a status of zero.
  uint32_t failStatus_ = 0;
};

// Gives each test a fresh drive and a trace buffer. Tests that run through a table build a drive
// of their own for each case instead, so that signals, latches and media do not carry over.
class Lf7Module : public ::testing::Test {
 protected:
  void SetUp() override { PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_); }
  // The sink holds a pointer to trace_, so it has to be taken away before the fixture is
  // destroyed, or later trace lines would go to a dead object.
  void TearDown() override { PrvSetTraceSink(nullptr, nullptr); }

  // A writing session as the device controller opens it.
  void OpenSession() {
    // Both fields matter: without an open session the error handler returns a write's failure as
    // it is, with no media change and no latch.
    drive_.State().direction = LF7_DIRECTION_WRITE;
    drive_.State().sessionOpen = 1;
  }

  std::vector<Signal> SignalsOf(const std::string& what) { return SignalsOf(drive_, what); }
  static std::vector<Signal> SignalsOf(const MemoryDrive& drive, const std::string& what) {
    std::vector<Signal> found;
    for (const Signal& s : drive.signals) {
      if (s.what == what) found.push_back(s);
    }
    return found;
  }

  static LTF7_HEADER HeaderAt(const Bytes& medium, size_t at) {
    LTF7_HEADER header{};
    // A header that does not parse is reported, but the test goes on, as EXPECT cannot leave a
    // function with a result. The medium must hold a full header's length from the given place on.
    EXPECT_EQ(Lf7GetHeader(medium.data() + at, LTF7_HEADER_BYTES, &header), SVC_OK);
    return header;
  }

  // A data record of `data`, as a writer hands it over.
  static LTF_BUFFER DataRecord(const Bytes& data) {
    LTF_BUFFER buffer{};
    buffer.tag = LtfTag("DATU");
    buffer.cmpSize = static_cast<uint32_t>(data.size());
    // The record borrows the bytes, so the vector has to outlive it and must not be resized
    // meanwhile. The cast only serves the field's type, and such a record is meant for writing; a
    // read into it would change the caller's constant data.
    buffer.data = const_cast<uint8_t*>(data.data());
    buffer.dataCapacity = buffer.cmpSize;
    return buffer;
  }

  static Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    // The factor 31 alone would repeat every 256 bytes. The shifted term adds one per 512 bytes,
    // so blocks that were swapped or written twice show up: with seed 3, byte 0 is 3 and byte 512
    // is 4.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
    return bytes;
  }

  handle_fixture::TraceLines trace_;
  MemoryDrive drive_;
};

// ---- Media header ----

TEST_F(Lf7Module, APlainMediaHeaderIsTheHeaderAndZerosAndReadsBack) {
  // A copy is changed, not the drive's own record, so what the decode returns later can come only
  // from the medium.
  DCSMED media = drive_.Media();
  std::strcpy(media.name, "Monday set");
  media.formatTime = 1700000000;
  media.compression = 1;
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  const Bytes& medium = drive_.Medium();
  // The header and the zeros behind it are a direct write of whole blocks each.
  ASSERT_EQ(medium.size(), 2 * kBlock);
  EXPECT_EQ(drive_.directOptions, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(bytes::GetU32(medium.data() + LTF7_MH_MAGIC), LTF7_BODY_MAGIC);
  EXPECT_TRUE(std::all_of(medium.begin() + LTF7_MEDIA_HEADER_BYTES, medium.end(),
                          [](uint8_t b) { return b == 0; }));
  // Starts zeroed, so each field compared below was filled in by the decode.
  DCSMED decoded{};
  ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), medium.data() + kBlock, &decoded), SVC_OK);
  EXPECT_STREQ(decoded.name, "Monday set");
  EXPECT_EQ(decoded.formatTime, 1700000000u);
  EXPECT_TRUE(SameGuid(decoded.mediaGuid, kFirstMedium));
  EXPECT_EQ(decoded.logicalFormat, LTF7_FORMAT_ID);
  EXPECT_EQ(decoded.encryptionMode, 0u);
  EXPECT_EQ(decoded.password[0], 0);
}

TEST_F(Lf7Module, AnEncryptedMediaHeaderCarriesTheKeyRecordAndThePassphraseChecksAgainstIt) {
  DCSMED media = drive_.Media();
  // This makes the second block begin with a key record, where a plain header has only zeros.
  media.encryptionMode = 1;
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  const Bytes& medium = drive_.Medium();
  // The key record begins the second block.
  ASSERT_EQ(medium.size(), 2 * kBlock);
  // Decoded into the drive's own record, because the passphrase check takes the mode and the key
  // record from there and not from the medium.
  ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), medium.data() + kBlock, &drive_.Media()),
            SVC_OK);
  EXPECT_EQ(drive_.Media().encryptionMode, 1u);
  LTF7_KEY_RECORD record;
  ASSERT_EQ(Lf7GetKeyRecord(medium.data() + kBlock, LTF7_KEY_RECORD_BYTES, &record), SVC_OK);
  // The second byte of the drive's key pattern, 1 * 7 + 1, shows that the key came through the
  // record unchanged.
  EXPECT_EQ(record.key[1], 8);

  EXPECT_EQ(Lf7CheckPassphrase(drive_, "right words", 11, 0, nullptr), SVC_OK);
  // The encryption services get the key record of the medium, 952 bytes of it.
  EXPECT_EQ(drive_.validatedImage, Bytes(record.key, record.key + LTF7_KEY_BYTES));
  EXPECT_EQ(Lf7CheckPassphrase(drive_, "wrong words", 11, 0, nullptr), 6026u);
  // The length bounds what is taken of the passphrase.
  EXPECT_EQ(Lf7CheckPassphrase(drive_, "right words and more", 11, 0, nullptr), SVC_OK);
  // One flipped bit in the record's guard is enough: the right passphrase now gets the status for
  // an unrecognised record instead of a verdict.
  drive_.Media().secondBlock[LTF7_KR_GUARD_BACK] ^= 1;
  EXPECT_EQ(Lf7CheckPassphrase(drive_, "right words", 11, 0, nullptr), LTF_STATUS_NOT_RECOGNISED);
  drive_.Media().encryptionMode = 0;
  // Emptied first, so that finding it empty afterwards proves that the services were not asked
  // about an unencrypted medium.
  drive_.validatedImage.clear();
  EXPECT_EQ(Lf7CheckPassphrase(drive_, "anything", 8, 0, nullptr), SVC_OK);
  EXPECT_TRUE(drive_.validatedImage.empty());
}

// The decode hands the key record to the encryption services, which fill in the algorithm and
// key size; the record is kept whole also when it arrives in the media record's own second
// block (as the identification hands it over), and a medium whose record the services cannot
// read is still recognised, its algorithm unknown.
TEST_F(Lf7Module, AnEncryptedHeaderDecodeKeepsTheKeyRecordAndReadsItsAlgorithm) {
  DCSMED media = drive_.Media();
  media.encryptionMode = 1;
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  // A copy, since the cases need the same header and key record again and again while the drive's
  // other state changes.
  const Bytes medium = drive_.Medium();
  const Bytes keyRecord(medium.begin() + kBlock, medium.begin() + kBlock + LTF7_KEY_RECORD_BYTES);
  LTF7_KEY_RECORD record;
  ASSERT_EQ(Lf7GetKeyRecord(keyRecord.data(), LTF7_KEY_RECORD_BYTES, &record), SVC_OK);
  // The key alone, without the framing of its record: this is what the encryption services are
  // expected to receive.
  const Bytes key(record.key, record.key + LTF7_KEY_BYTES);
  struct Case {
    const char* name;
    bool fromSecondBlock;
    uint32_t decodeStatus;
    uint64_t algorithm;
    uint32_t keyBits;
  };
  const Case cases[] = {
      {"record in the medium's second block", false, SVC_OK, 0x80000000u | key[0], key[1]},
      {"record in the media record's second block", true, SVC_OK, 0x80000000u | key[0], key[1]},
      {"services cannot read it", true, 6003, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCSMED decoded{};
    // Filled with a value other than zero, so the check of the tail below shows that the decode
    // really cleared what lies behind the key record.
    std::memset(decoded.secondBlock, 0xEE, sizeof decoded.secondBlock);
    const uint8_t* second = medium.data() + kBlock;
    if (c.fromSecondBlock) {
      std::memcpy(decoded.secondBlock, keyRecord.data(), keyRecord.size());
      // Source and target are now the same memory. A decode that cleared the second block before
      // copying the record would wipe out its own input, and this case would catch it.
      second = decoded.secondBlock;
    }
    drive_.decodedImage.clear();
    drive_.decodeStatus = c.decodeStatus;
    // Succeeds in all three cases. When the services fail with 6003, algorithm and key size stay
    // zero, but the mode and the key record are kept.
    ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), second, &decoded), SVC_OK);
    EXPECT_EQ(decoded.encryptionMode, 1u);
    EXPECT_EQ(Bytes(decoded.secondBlock, decoded.secondBlock + LTF7_KEY_RECORD_BYTES), keyRecord);
    EXPECT_TRUE(std::all_of(decoded.secondBlock + LTF7_KEY_RECORD_BYTES,
                            decoded.secondBlock + sizeof decoded.secondBlock,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(drive_.decodedImage, key);
    EXPECT_EQ(decoded.encryptionAlgorithm, c.algorithm);
    EXPECT_EQ(decoded.keyBits, c.keyBits);
  }
}

TEST_F(Lf7Module, TheMediaPasswordMatchesOnlyItselfAndNeverReachesTheMedium) {
  DCSMED media = drive_.Media();
  std::strcpy(reinterpret_cast<char*>(media.password), "Secret-77");
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  const Bytes& medium = drive_.Medium();
  const std::string onMedium(medium.begin(), medium.end());
  // Only the plain text is looked for; what the header holds in its place is left to the check of
  // the candidates below.
  EXPECT_EQ(onMedium.find("Secret-77"), std::string::npos);
  ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), medium.data() + kBlock, &drive_.Media()),
            SVC_OK);
  // The wrong candidates come close on purpose: another letter case, an empty text and a prefix
  // one character short. A comparison that stopped at the shorter length would take the last two.
  const struct {
    const char* candidate;
    uint32_t status;
  } cases[] = {{"Secret-77", SVC_OK}, {"secret-77", 4412}, {"", 4412}, {"Secret-7", 4412}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(Lf7CheckMediaPassword(drive_, c.candidate), c.status);
  }
  // A medium without password takes any candidate.
  std::memset(drive_.Media().password, 0, sizeof drive_.Media().password);
  EXPECT_EQ(Lf7CheckMediaPassword(drive_, "whatever"), SVC_OK);
  // Without a password on the medium even a missing candidate is accepted.
  EXPECT_EQ(Lf7CheckMediaPassword(drive_, nullptr), SVC_OK);
}

TEST_F(Lf7Module, AHeaderWithoutBootImageIsAnIsoAreaWithTheMediaHeaderInside) {
  DCSMED media = drive_.Media();
  // With this media type the header is laid out as an ISO area although no boot image was asked
  // for, as the flags stay zero.
  media.mediaType = LF7_BOOT_ISO;
  media.encryptionMode = 1;
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  const Bytes& medium = drive_.Medium();
  ASSERT_EQ(medium.size(), SVC_ISO_HEADER_BYTES);
  // ISO 9660 puts its first volume descriptor in sector 16, at 16 * 2048 = 0x8000. One type byte
  // comes first, then the identifier CD001.
  EXPECT_EQ(std::string(medium.begin() + 0x8001, medium.begin() + 0x8006), "CD001");
  // The area is written in ISO sectors and the former block size is set again afterwards. Left at
  // the sector size, later direct writes would be rounded to the wrong unit.
  EXPECT_EQ(drive_.blockSizes, (std::vector<uint32_t>{LF7_ISO_SECTOR, kBlock}));
  DCSMED decoded{};
  // In an ISO area the second block, with the key record, lies one ISO sector behind the header
  // and not 4096 bytes behind it.
  ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), medium.data() + LF7_ISO_SECTOR, &decoded),
            SVC_OK);
  EXPECT_EQ(decoded.encryptionMode, 1u);
  EXPECT_EQ(drive_.imageOpens, 0u);
}

TEST_F(Lf7Module, TheIsoAreaIsOneThatIsoToolsRead) {
  DCSMED media = drive_.Media();
  media.mediaType = LF7_BOOT_ISO;
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, 0), SVC_OK);
  // The process id in the name keeps test runs at the same time from overwriting each other's
  // files.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lf7iso." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path image = folder / "area.iso";
  const std::filesystem::path report = folder / "report.txt";
  {
    // The inner block closes the stream and so flushes it; without that the tool could find a file
    // that is still incomplete.
    std::ofstream out(image, std::ios::binary);
    const Bytes& medium = drive_.Medium();
    out.write(reinterpret_cast<const char*>(medium.data()),
              static_cast<std::streamsize>(medium.size()));
  }
  const std::string command =
      "xorriso -indev '" + image.string() + "' -pvd_info > '" + report.string() + "' 2>&1";
  // Needs xorriso on the search path. If it is missing, the shell returns a status other than
  // zero, and its message appears in the failure text through the redirected error output.
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  // Removed before the assertions, because a failed ASSERT leaves the test at once and would leave
  // the folder behind.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(status, 0) << text.str();
  EXPECT_NE(text.str().find("DATALABEL"), std::string::npos) << text.str();
}

// ---- Boot image ----

struct BootCase {
  // The first fields set up the drive: position is the device's block, bootBlock the block where
  // the boot area has to begin, and imageStatus the answer to opening the image. The last three
  // are expected: the returned status, then the outcome's result and detail.
  const char* name;
  uint32_t kind;
  bool tavor;
  uint64_t position;
  uint32_t bootBlock;
  uint32_t imageStatus;
  uint32_t status;
  uint32_t result;
  uint32_t detail;
};

TEST_F(Lf7Module, ABootImageThatCannotStartWritesNothing) {
  // The media type alone does not select Vexor mode: off a Tavor drive the same kind gets the
  // ordinary code 4460 instead of 4459. A missing image is returned with its own status, 59, while
  // the outcome names the reason, 4461 or 4462, and keeps 59 as the detail.
  const BootCase cases[] = {
      {"position passed", LF7_BOOT_ISO, false, 20, 10, SVC_OK, 4460, 4460, 0},
      {"position passed, Vexor mode", LF7_BOOT_VEXOR, true, 20, 10, SVC_OK, 4459, 4459, 0},
      {"kind 2 off a Tavor drive", LF7_BOOT_VEXOR, false, 20, 10, SVC_OK, 4460, 4460, 0},
      {"no image", LF7_BOOT_ISO, false, 0, DCS_MEDIA_NO_BOOT_BLOCK, 59, 59, 4461, 59},
      {"no image, Vexor mode", LF7_BOOT_VEXOR, true, 0, DCS_MEDIA_NO_BOOT_BLOCK, 59, 59, 4462, 59},
      {"kind 3", LF7_BOOT_OTHER, false, 0, DCS_MEDIA_NO_BOOT_BLOCK, SVC_OK, 105, 105, 0},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDrive drive;
    drive.tavor = c.tavor;
    // With the device at block 20 and the boot area due at block 10, the place has already been
    // passed, and a tape cannot take it any more.
    drive.blockBase = c.position;
    drive.Media().bootBlock = c.bootBlock;
    drive.imageStatus = c.imageStatus;
    drive.State().hardwareCompression = 1;
    LF7_BOOT_OUTCOME outcome;
    EXPECT_EQ(Lf7WriteBootImage(drive, c.kind, nullptr, false, &outcome), c.status);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_FALSE(outcome.started);
    EXPECT_TRUE(drive.Medium().empty());
    EXPECT_FALSE(drive.imageOpen);
    // A refusal has to leave nothing behind: no open image, no pushed action, and compression as
    // it was before.
    EXPECT_TRUE(drive.actions.empty());
    EXPECT_EQ(drive.State().hardwareCompression, 1u);
  }
}

TEST_F(Lf7Module, ARawImageGoesBehindTheBootHeaderWithCompressionOffMeanwhile) {
  const Bytes image = Pattern(3 * 1048576 + 5 + 4096, 3);
  // The image proper begins at byte 4096 and is 3 MiB and 5 bytes long. The odd 5 bytes force a
  // last sector that is only partly filled, and the offset shows that the bytes before the image
  // are left out.
  drive_.image = image;
  drive_.imageInfo = {0, 4096, 3 * 1048576 + 5, 0};
  drive_.State().hardwareCompression = 1;
  drive_.State().headerSequence = 6;
  LF7_BOOT_OUTCOME outcome;
  ASSERT_EQ(Lf7WriteBootImage(drive_, LF7_BOOT_ISO, nullptr, false, &outcome), SVC_OK);
  EXPECT_EQ(outcome.result, SVC_OK);
  const Bytes& medium = drive_.Medium();
  // 3145733 bytes round up to 1537 sectors, or 3147776 bytes, so 2043 zeros follow the image.
  const uint64_t sectors = (3 * 1048576 + 5 + 2047) / 2048;
  ASSERT_EQ(medium.size(), SVC_ISO_HEADER_BYTES + sectors * 2048);
  EXPECT_EQ(std::string(medium.begin() + 0x8001, medium.begin() + 0x8006), "CD001");
  const LTF7_HEADER boot = HeaderAt(medium, LF7_BOOT_HEADER_AT);
  EXPECT_EQ(boot.tag, LTF7_TAG_BOOT);
  // The boot header takes its number from the same counter as the records: 6 before, 7 here.
  EXPECT_EQ(boot.sequence, 7u);
  // The body covers the rest of the boot area behind the header and the image in whole sectors,
  // filler included, so a reader can pass over all of it by the length.
  EXPECT_EQ(boot.bodyLength, LTF7_BOOT_AREA_REST + sectors * 2048);
  EXPECT_TRUE(std::equal(image.begin() + 4096, image.begin() + 4096 + 3 * 1048576 + 5,
                         medium.begin() + SVC_ISO_HEADER_BYTES));
  EXPECT_TRUE(std::all_of(medium.begin() + SVC_ISO_HEADER_BYTES + 3 * 1048576 + 5, medium.end(),
                          [](uint8_t b) { return b == 0; }));
  // Off once and on once. The second switch restores the setting found at the start, which was on.
  EXPECT_EQ(drive_.compressionSwitches, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(drive_.blockSizes, (std::vector<uint32_t>{LF7_ISO_SECTOR, kBlock}));
  EXPECT_FALSE(drive_.imageOpen);
  EXPECT_TRUE(drive_.actions.empty());
}

TEST_F(Lf7Module, ABootImageBelowItsBlockGetsFillerFirst) {
  // The device stands at block 3 and the boot area is due at block 5, so two blocks of 4096 bytes
  // have to be filled first. The places checked below are all shifted by these 8192 bytes.
  drive_.blockBase = 3;
  drive_.Media().bootBlock = 5;
  drive_.image = Pattern(4096, 9);
  drive_.imageInfo = {0, 0, 4096, 0};
  LF7_BOOT_OUTCOME outcome;
  ASSERT_EQ(Lf7WriteBootImage(drive_, LF7_BOOT_ISO, nullptr, false, &outcome), SVC_OK);
  const Bytes& medium = drive_.Medium();
  const size_t filler = 2 * kBlock;
  ASSERT_EQ(medium.size(), filler + SVC_ISO_HEADER_BYTES + 4096);
  EXPECT_EQ(std::string(medium.begin() + filler + 0x8001, medium.begin() + filler + 0x8006),
            "CD001");
  EXPECT_EQ(HeaderAt(medium, filler + LF7_BOOT_HEADER_AT).tag, LTF7_TAG_BOOT);
}

TEST_F(Lf7Module, ACompleteImageIsWrittenAtAnOpenButRefusedAtAFormat) {
  const Bytes image = Pattern(2 * 1048576, 5);
  drive_.image = image;
  // The leading 1 marks a complete image, which brings its own ISO area. It is written as it
  // stands with its full size, whereas a raw image gives offset and length and gets an area
  // written in front.
  drive_.imageInfo = {1, 0, 0, image.size()};
  LF7_BOOT_OUTCOME outcome;
  ASSERT_EQ(Lf7WriteBootImage(drive_, LF7_BOOT_ISO, nullptr, false, &outcome), SVC_OK);
  const Bytes& medium = drive_.Medium();
  ASSERT_EQ(medium.size(), image.size());
  // The image's pattern is not zero here, so the first 2048 bytes were replaced on the way to the
  // medium. The boot header is laid over the image too, and from 0x7040 on the bytes are the
  // image's own.
  EXPECT_TRUE(std::all_of(medium.begin(), medium.begin() + 2048, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(HeaderAt(medium, LF7_BOOT_HEADER_AT).tag, LTF7_TAG_BOOT);
  EXPECT_TRUE(std::equal(image.begin() + 0x7040, image.end(), medium.begin() + 0x7040));

  MemoryDrive format;
  format.image = image;
  format.imageInfo = drive_.imageInfo;
  DCSMED media = format.Media();
  media.mediaType = LF7_BOOT_ISO;
  // A format opens the same image, sees that it is complete and refuses before anything is
  // written. The image is closed again, as the checks below show.
  EXPECT_EQ(Lf7WriteMediaHeader(format, media, LF7_WRITE_BOOT_IMAGE), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(format.Medium().empty());
  EXPECT_FALSE(format.imageOpen);
  EXPECT_EQ(format.imageOpens, 1u);
}

TEST_F(Lf7Module, AFormatWhoseImageIsMissingWritesTheHeaderAloneAndSaysWhy) {
  drive_.imageStatus = 59;
  DCSMED media = drive_.Media();
  media.mediaType = LF7_BOOT_ISO;
  // The format still succeeds. A missing image is no reason to fail it, so the reason travels only
  // in the boot signal: result 4461 with the image's status 59 as detail.
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, LF7_WRITE_BOOT_IMAGE), SVC_OK);
  const Bytes& medium = drive_.Medium();
  ASSERT_EQ(medium.size(), SVC_ISO_HEADER_BYTES);
  EXPECT_EQ(bytes::GetU32(medium.data() + LTF7_MH_MAGIC), LTF7_BODY_MAGIC);
  const auto boots = SignalsOf("boot");
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].first, 4461u);
  EXPECT_EQ(boots[0].second, 59u);
}

TEST_F(Lf7Module, AFormatWithTheRawImageKeepsTheMediaHeaderInsideTheBootArea) {
  drive_.image = Pattern(10000, 1);
  drive_.imageInfo = {0, 0, 10000, 0};
  DCSMED media = drive_.Media();
  media.mediaType = LF7_BOOT_ISO;
  std::strcpy(media.name, "boot set");
  ASSERT_EQ(Lf7WriteMediaHeader(drive_, media, LF7_WRITE_BOOT_IMAGE), SVC_OK);
  const Bytes& medium = drive_.Medium();
  DCSMED decoded{};
  // The decode is given the very start of the medium, so it shows that the media header survived
  // the writing of the boot area and the image.
  ASSERT_EQ(Lf7DecodeHeader(drive_, medium.data(), medium.data() + LF7_ISO_SECTOR, &decoded),
            SVC_OK);
  EXPECT_STREQ(decoded.name, "boot set");
  EXPECT_EQ(HeaderAt(medium, LF7_BOOT_HEADER_AT).tag, LTF7_TAG_BOOT);
  // A boot signal reports why no image was written; a format that wrote its image sends none.
  EXPECT_TRUE(SignalsOf("boot").empty());
}

// ---- Open ----

TEST_F(Lf7Module, AnOpenForReadingSignalsItsResultAndWritesNothing) {
  const struct {
    const char* name;
    uint32_t kind;
    bool tavor;
    uint32_t result;
  } cases[] = {
      {"boot kind", LF7_BOOT_ISO, false, 4457}, {"driver kind", LF7_BOOT_DRIVER, true, 4457},
      {"none", LF7_BOOT_NONE, false, 4456},     {"none, Tavor tape", LF7_BOOT_NONE, true, 4458},
      {"unknown kind", 9, false, 4456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDrive drive;
    // Opening for reading only judges the media type: a known boot kind gives 4457, no kind or an
    // unknown one gives 4456, and no kind on a Tavor tape gives 4458.
    drive.Media().mediaType = c.kind;
    drive.tavor = c.tavor;
    uint32_t result = 0;
    EXPECT_EQ(Lf7Open(drive, LF7_OPEN_READ, &result), SVC_OK);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(drive.signals.size(), 1u);
    EXPECT_EQ(drive.signals[0].what, "boot");
    EXPECT_EQ(drive.signals[0].first, c.result);
    EXPECT_EQ(drive.signals[0].second, 0u);
    EXPECT_EQ(drive.streamCalls, 0u);
  }
}

// The boot result and the status of the open are separate. Even where the image is missing or the
// kind is refused, the open succeeds, the zeros are written, and the result goes to the caller
// and, unless it is zero, to a signal.
TEST_F(Lf7Module, AnOpenForWritingLaysDownAMebibyteOfZerosAndRestartsTheSequence) {
  const struct {
    const char* name;
    uint32_t mode;
    uint32_t kind;
    uint32_t result;
    bool signalled;
    uint32_t makeBootable;
  } cases[] = {
      {"append", LF7_OPEN_APPEND, LF7_BOOT_NONE, 4456, true, 0},
      {"overwrite, boot later", LF7_OPEN_OVERWRITE, LF7_BOOT_ISO, 4457, true, 0},
      {"create, kind 3", LF7_OPEN_OVERWRITE | LF7_OPEN_CREATE_BOOT, LF7_BOOT_OTHER, 105, true, 0},
      {"create, no kind", LF7_OPEN_OVERWRITE | LF7_OPEN_CREATE_BOOT, LF7_BOOT_NONE, 4456, true, 0},
      {"create, driver kind", LF7_OPEN_OVERWRITE | LF7_OPEN_CREATE_BOOT, LF7_BOOT_DRIVER, SVC_OK,
       false, 1},
      {"create, no image", LF7_OPEN_OVERWRITE | LF7_OPEN_CREATE_BOOT, LF7_BOOT_ISO, 4461, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDrive drive;
    drive.Media().mediaType = c.kind;
    // Set for every case, but it matters only where the open really asks for an image, which is
    // the last one.
    drive.imageStatus = 59;
    drive.State().headerSequence = 41;
    uint32_t result = 0;
    EXPECT_EQ(Lf7Open(drive, c.mode, &result), SVC_OK);
    EXPECT_EQ(result, c.result);
    // Comparing the whole medium also proves that no part of a boot area went out in any of these
    // cases.
    EXPECT_EQ(drive.Medium(), Bytes(LF7_ZERO_BYTES, 0));
    // Outside any session: written past the medium's encryption, as a reader passes them.
    ASSERT_FALSE(drive.writeOptions.empty());
    EXPECT_TRUE(std::all_of(drive.writeOptions.begin(), drive.writeOptions.end(),
                            [](uint32_t options) { return options == kPlain; }));
    EXPECT_EQ(drive.State().headerSequence, 0u);
    EXPECT_EQ(drive.makeBootable, c.makeBootable);
    const auto boots = SignalsOf(drive, "boot");
    ASSERT_EQ(boots.size(), c.signalled ? 1u : 0u);
    if (c.signalled) {
      EXPECT_EQ(boots[0].first, c.result);
      // The detail is filled only for the missing image, whose own status it repeats; the other
      // results explain themselves and leave it zero.
      EXPECT_EQ(boots[0].second, c.result == 4461 ? 59u : 0u);
    }
  }
}

// The zeros go in pieces; a stream that takes less than a piece still gets exactly the
// mebibyte, never a byte more.
TEST_F(Lf7Module, AnOpenOnAStreamTakingPartsOfEachWriteLaysDownExactlyAMebibyte) {
  // The limits are chosen so that pieces do not end on round borders. A loop that advanced by the
  // piece it offered, and not by the length taken, would leave the medium short.
  for (const uint32_t limit : {511u, 4095u, 40000u, uint32_t{LF7_ZERO_PIECE} - 1}) {
    SCOPED_TRACE(limit);
    MemoryDrive drive;
    drive.takeLimit = limit;
    drive.State().headerSequence = 7;
    uint32_t result = 0;
    ASSERT_EQ(Lf7Open(drive, LF7_OPEN_APPEND, &result), SVC_OK);
    EXPECT_EQ(drive.Medium(), Bytes(LF7_ZERO_BYTES, 0));
    EXPECT_EQ(drive.State().headerSequence, 0u);
  }
}

TEST_F(Lf7Module, AnOpenWhoseZerosFailKeepsTheSequenceAndReturnsTheFailure) {
  drive_.State().headerSequence = 9;
  // The fault comes early, after 4000 bytes. The sequence is to restart only once all zeros are on
  // the medium, so the old number 9 has to remain.
  drive_.FailWriteAt(4000, kDeviceFault);
  uint32_t result = 0;
  EXPECT_EQ(Lf7Open(drive_, LF7_OPEN_APPEND, &result), kDeviceFault);
  EXPECT_EQ(drive_.State().headerSequence, 9u);
  // Not one of the open modes, so it is refused as a bad argument.
  EXPECT_EQ(Lf7Open(drive_, 7, &result), SVC_BAD_ARGUMENT);
}

// ---- Records ----

TEST_F(Lf7Module, RecordsGoOutAsNumberedHeadersAndDataPaddedToSegments) {
  OpenSession();
  Bytes data = Pattern(100, 4);
  LTF_BUFFER buffer{};
  buffer.options = 3;
  buffer.tag = LtfTag("DATU");
  buffer.logStrId = 2;
  buffer.phyStrId = 5;
  buffer.cmpSize = 100;
  buffer.uncSize = 100;
  // Larger than 32 bits, so an offset cut on the way to the medium or back would show.
  buffer.offset = 0x123456789;
  buffer.data = data.data();
  buffer.dataCapacity = static_cast<uint32_t>(data.size());
  uint64_t position = 0;
  ASSERT_EQ(Lf7WriteHeader(drive_, buffer, &position), SVC_OK);
  // Block 0 in the lower half and the frame kind in the upper one, as the drive's FramePosition
  // gives them.
  EXPECT_EQ(position, uint64_t{0x01000000} << 32);
  uint32_t written = 0;
  ASSERT_EQ(Lf7WriteData(drive_, buffer, 100, &written), SVC_OK);
  EXPECT_EQ(written, 100u);
  ASSERT_EQ(Lf7WriteHeader(drive_, buffer, &position), SVC_OK);
  // One byte more than the buffer holds. It is refused before anything is written, so the header
  // before it has no data, and the next record follows directly behind it.
  EXPECT_EQ(Lf7WriteData(drive_, buffer, 101, &written), SVC_BAD_ARGUMENT);
  ASSERT_EQ(Lf7WriteContinuation(drive_, 7), SVC_OK);
  EXPECT_EQ(drive_.directOptions, std::vector<uint32_t>{7});

  const Bytes& medium = drive_.Medium();
  // The layout by numbers: header at 0, 100 bytes of data at 64 padded up to 192, the second
  // header at 192 and the continuation at 256. All three headers count on from the same sequence.
  const LTF7_HEADER first = HeaderAt(medium, 0);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.recordTag, LtfTag("DATU"));
  EXPECT_EQ(first.offset, 0x123456789u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), medium.begin() + 64));
  EXPECT_EQ(HeaderAt(medium, 64 + 128).sequence, 2u);  // 100 bytes padded to 128
  const LTF7_HEADER continuation = HeaderAt(medium, 256);
  EXPECT_EQ(continuation.recordTag, LTF7_CONTINUATION);
  EXPECT_EQ(continuation.sequence, 3u);
  EXPECT_EQ(drive_.writeOptions.front(), 3u);
  // Both headers lie within the first 4096 bytes, so both trace lines name block 0; 16777216 is
  // 0x01000000 in decimal.
  EXPECT_EQ(trace_.Matching("Lf7: Wrote header: 55544144, at position: 0 16777216").size(), 2u);

  // Read back through the reader: the records' fields and data.
  LTF_BUFFER in{};
  Bytes area(256);
  in.data = area.data();
  in.dataCapacity = static_cast<uint32_t>(area.size());
  ASSERT_EQ(Lf7ReadNextHeader(drive_, &in), SVC_OK);
  EXPECT_EQ(in.tag, LtfTag("DATU"));
  EXPECT_EQ(in.phyStrId, 5u);
  uint32_t got = 0;
  ASSERT_EQ(Lf7ReadRecordData(drive_, &in, in.cmpSize, &got), SVC_OK);
  EXPECT_EQ(Bytes(area.begin(), area.begin() + got), data);
  // The data ended at byte 164. This succeeds only if the reader first skips the padding up to
  // 192.
  ASSERT_EQ(Lf7ReadNextHeader(drive_, &in), SVC_OK);
  EXPECT_EQ(in.cmpSize, 100u);
}

// A question of the device's block waits for the stream's frame in flight: records written
// and read back ask none and pause nothing, and the position is right when it is asked.
TEST_F(Lf7Module, RecordsLeaveTheDevicesBlockUnaskedYetThePositionFollowsThem) {
  OpenSession();
  const Bytes data = Pattern(2 * kBlock, 6);
  const LTF_BUFFER buffer = DataRecord(data);
  for (int record = 0; record < 3; ++record) {
    uint64_t position = 0;
    uint32_t written = 0;
    ASSERT_EQ(Lf7WriteHeader(drive_, buffer, &position), SVC_OK);
    ASSERT_EQ(Lf7WriteData(drive_, buffer, buffer.cmpSize, &written), SVC_OK);
  }
  Bytes area(data.size());
  LTF_BUFFER in{};
  in.data = area.data();
  in.dataCapacity = static_cast<uint32_t>(area.size());
  for (int record = 0; record < 3; ++record) {
    uint32_t got = 0;
    ASSERT_EQ(Lf7ReadNextHeader(drive_, &in), SVC_OK);
    ASSERT_EQ(Lf7ReadRecordData(drive_, &in, in.cmpSize, &got), SVC_OK);
    EXPECT_EQ(area, data);
  }
  // Checked before the position is asked for below, because that question itself asks the device
  // once.
  EXPECT_EQ(drive_.blockAsks, 0u);
  EXPECT_EQ(drive_.pauses, 0u);
  // 3 x (64 + 8192) bytes: 6 whole blocks.
  EXPECT_EQ(Lf7TapeFormatPosition(drive_), 6u);
  EXPECT_EQ(drive_.blockAsks, 1u);
}

// ---- Error handler ----

// A read that goes on on the next medium after an end of data keeps the position continuous:
// the blocks before the end count, and those after it count from where the next medium stands.
TEST_F(Lf7Module, AnEndOfDataAnsweredGoOnKeepsThePositionContinuous) {
  drive_.State().sessionOpen = 1;
  drive_.State().direction = DCS_STREAM_READ;
  // The two values form a pair: tape-format position 100 was reached at device block 20. The
  // present position is 100 plus the blocks the device has moved on since.
  drive_.State().ltfPosition = 100;
  drive_.State().deviceBlock = 20;
  drive_.blockBase = 50;
  drive_.endOfDataAnswer = DCS_STATUS_CONTINUE;
  drive_.nextMediumBlock = 5;
  // The handler has to settle the 30 blocks from 20 to 50 before the device's count jumps to 5,
  // and then start a new pair there. Otherwise the jump back from 50 to 5 would spoil the
  // position.
  EXPECT_EQ(Lf7ErrorHandler(drive_, DCS_STATUS_END_OF_DATA), SVC_OK);
  drive_.blockBase = 12;  // 7 blocks read on the next medium
  EXPECT_EQ(Lf7TapeFormatPosition(drive_), 100u + 30u + 7u);
}

TEST_F(Lf7Module, AnEndOfMediumInsideDataGoesOnOnTheNextMedium) {
  OpenSession();
  drive_.State().ltfPosition = 1000;
  const Bytes data = Pattern(10 * kBlock, 8);
  LTF_BUFFER buffer{};
  buffer.data = const_cast<uint8_t*>(data.data());
  buffer.dataCapacity = static_cast<uint32_t>(data.size());
  // The write stops after 12288 of 40960 bytes with an end of medium. The handler pauses the
  // stream, changes the medium and absorbs the status, and the command goes on with the remaining
  // 7 blocks.
  drive_.FailWriteAt(3 * kBlock, DCS_STATUS_LOGICAL_END);
  uint32_t written = 0;
  ASSERT_EQ(Lf7WriteData(drive_, buffer, static_cast<uint32_t>(data.size()), &written), SVC_OK);
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(drive_.MediaCount(), 2u);
  EXPECT_EQ(drive_.Medium(0), Bytes(data.begin(), data.begin() + 3 * kBlock));
  EXPECT_EQ(drive_.Medium(1), Bytes(data.begin() + 3 * kBlock, data.end()));
  // The tape-format position goes on across the media: 3 blocks there, 7 here.
  EXPECT_EQ(Lf7TapeFormatPosition(drive_), 1010u);
  // The update names the ended medium by its catalog object, as the catalog's media list
  // holds it (before, the medium's header id went, which no list entry has, and the catalog's
  // failed answer latched: the span's first write on the new medium failed).
  // Both positions are frame positions, the kind in the top byte, as the records' are.
  constexpr uint64_t kFrameKind = uint64_t{DCS_POSITION_FRAME} << 56;
  const auto updates = SignalsOf("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(SameGuid(updates[0].media, kFirstObject));
  EXPECT_EQ(updates[0].first, 3u | kFrameKind);
  EXPECT_EQ(updates[0].second, 0u | kFrameKind);
  EXPECT_TRUE(SameGuid(drive_.State().currentMedia, kFirstObject));
  // An absorbed end leaves neither a latch nor the end-of-medium mark behind, or the next record
  // would fail.
  EXPECT_EQ(drive_.State().latchedStatus, 0u);
  EXPECT_EQ(drive_.State().endOfMedia, 0u);
  EXPECT_EQ(drive_.pauses, 1u);
  EXPECT_EQ(drive_.resumes, 1u);
}

TEST_F(Lf7Module, TheErrorHandlerDecidesByStatusAndLatchesWhatItDoesNotAbsorb) {
  constexpr uint64_t kFrameKind = uint64_t{DCS_POSITION_FRAME} << 56;
  constexpr uint32_t kSession = 0;
  constexpr uint32_t kRestoreRead = 1;  // no session, a restore's read
  // One row for each decision of the handler. An answer of 1056 absorbs the status; an answer of
  // zero at an end of medium or of data becomes 4034 or 4042; another failing answer is returned
  // itself.
  struct Case {
    const char* name;
    uint32_t status;
    uint32_t direction;
    uint32_t reader;
    uint32_t endOfMediaAnswer;
    uint32_t endOfDataAnswer;
    uint64_t blockBase;
    uint32_t result;
    uint32_t latched;
    const char* signal;
    uint64_t signalFirst;
  };
  // Only the last signal of each row is compared. A stopped span, answered 4008, still sends an
  // update after the end of media, while a failed change, answered 4021, sends none. For a write
  // fault the reported block is 1280 before the device's, so 5000 gives 3720, and 1000 stops at 0
  // instead of wrapping round.
  const Case cases[] = {
      // The update's old position is a frame position too, so the catalog can take back the
      // objects that end behind it.
      {"end of medium, span stopped", DCS_STATUS_PHYSICAL_END, 3, kSession, 4008, 0, 0, 4008, 4008,
       "update", kFrameKind},
      {"end of medium, task failed", DCS_STATUS_LOGICAL_END, 3, kSession, 4021, 0, 0, 4021, 4021,
       "end of media", 0},
      {"end of medium, no answer", DCS_STATUS_LOGICAL_END, 3, kSession, SVC_OK, 0, 0, 4034, 4034,
       "end of media", 0},
      {"end of data, go on", DCS_STATUS_END_OF_DATA, 1, kSession, 0, DCS_STATUS_CONTINUE, 0, 0, 0,
       "end of data", 0},
      {"end of data, no answer", DCS_STATUS_END_OF_DATA, 1, kSession, 0, SVC_OK, 0, 4042, 4042,
       "end of data", 0},
      {"restore's end of data, go on", DCS_STATUS_END_OF_DATA, 1, kRestoreRead, 0,
       DCS_STATUS_CONTINUE, 0, 0, 0, "end of data", 0},
      // A restore's end of data that goes on nowhere ends that read, not the stream.
      {"restore's end of data, no answer", DCS_STATUS_END_OF_DATA, 1, kRestoreRead, 0, SVC_OK, 0,
       4042, 0, "end of data", 0},
      {"restore's end of data, change failed", DCS_STATUS_END_OF_DATA, 1, kRestoreRead, 0, 4021, 0,
       4021, 4021, "end of data", 0},
      // The device error's position is a frame position: the kind in the top byte.
      {"write fault", kDeviceFault, 3, kSession, 0, 0, 5000, kDeviceFault, kDeviceFault,
       "device error", (5000 - 1280) | kFrameKind},
      {"write fault near the start", kDeviceFault, 3, kSession, 0, 0, 1000, kDeviceFault,
       kDeviceFault, "device error", kFrameKind},
      {"read fault", kDeviceFault, 1, kSession, 0, 0, 5000, kDeviceFault, kDeviceFault, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDrive drive;
    // Exactly one of the two fields is set, since each alone lets the handler take part: an open
    // session for all statuses, a restore's read only for an end of data.
    drive.State().sessionOpen = c.reader == kSession ? 1 : 0;
    drive.State().readAcrossMedia = c.reader == kRestoreRead ? 1 : 0;
    drive.State().direction = c.direction;
    drive.endOfMediaAnswer = c.endOfMediaAnswer;
    drive.endOfDataAnswer = c.endOfDataAnswer;
    drive.blockBase = c.blockBase;
    EXPECT_EQ(Lf7ErrorHandler(drive, c.status), c.result);
    EXPECT_EQ(drive.State().latchedStatus, c.latched);
    EXPECT_EQ(drive.State().latchedStatus2, c.latched);
    // Both marks and the pause have to be undone on the failing ways too. A guard left set would
    // make every later failure return at once with the old status.
    EXPECT_EQ(drive.State().errorGuard, 0u);
    EXPECT_EQ(drive.State().endOfMedia, 0u);
    EXPECT_EQ(drive.resumes, 1u);
    if (c.signal == nullptr) {
      EXPECT_TRUE(drive.signals.empty());
      // A read fault latches, but it sends no signal, so there is nothing more to compare.
      continue;
    }
    ASSERT_FALSE(drive.signals.empty());
    EXPECT_EQ(drive.signals.back().what, c.signal);
    if (std::string(c.signal) == "device error") {
      EXPECT_EQ(drive.signals.back().first, c.signalFirst);
      EXPECT_EQ(drive.signals.back().second, c.status);
    }
    if (std::string(c.signal) == "update") {
      EXPECT_EQ(drive.signals.back().first, c.signalFirst);
    }
  }
}

// A restore reads without a session: a record the first medium's end cut goes on on the next
// medium when the catalog answers its end of data so, and where it answers none the read fails
// alone and the stream reads on from elsewhere. Before, the handler stayed out of such reads:
// the catalog never heard of the end, and the cut record failed 4042. Any other read (a media
// copy's walk of its source) ends at the end of data without asking: its catalog task changes
// no media there and refused the signal, which then ended the copy.
TEST_F(Lf7Module, ARestoreReadsARecordOnAcrossTheEndOfItsFirstMediumAndOtherReadsEndThere) {
  const Bytes data = Pattern(6 * kBlock, 11);
  const LTF_BUFFER buffer = DataRecord(data);
  // The last two members are the bytes reported as read and the number of end-of-data signals. A
  // record whose rest is missing counts as 0 bytes, even though two of its blocks were on the
  // first medium.
  struct Case {
    const char* what;
    uint32_t acrossMedia;
    uint32_t answer;
    uint32_t result;
    size_t got;
    size_t signalled;
  };
  const Case cases[] = {
      {"the span goes on", 1, DCS_STATUS_CONTINUE, SVC_OK, data.size(), 1},
      {"nothing goes on", 1, SVC_OK, DCS_STATUS_END_OF_DATA, 0, 1},
      {"another reader", 0, kDeviceFault, DCS_STATUS_END_OF_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDrive drive;
    drive.State().direction = LF7_DIRECTION_WRITE;
    drive.State().sessionOpen = 1;
    uint64_t position = 0;
    uint32_t written = 0;
    ASSERT_EQ(Lf7WriteHeader(drive, buffer, &position), SVC_OK);
    // The header has already been written, so the cut falls at 64 + 8192 bytes: two blocks of the
    // record stay on the first medium and four go to the second.
    drive.FailWriteAt(2 * kBlock, DCS_STATUS_LOGICAL_END);
    ASSERT_EQ(Lf7WriteData(drive, buffer, buffer.cmpSize, &written), SVC_OK);
    ASSERT_EQ(drive.MediaCount(), 2u);
    // The stream opens again for reading on the first medium.
    drive.State() = DCS_LTF_STATE{};
    drive.State().direction = kReading;
    drive.State().readAcrossMedia = c.acrossMedia;
    // Writing the span has sent signals of its own; without them only those of the read are
    // counted.
    drive.signals.clear();
    // For the other reader this is a failing answer on purpose: if the catalog were asked after
    // all, the result would be 4021 and not the end of data.
    drive.endOfDataAnswer = c.answer;
    const uint32_t paused = drive.pauses;
    Bytes area(data.size());
    LTF_BUFFER in{};
    in.data = area.data();
    in.dataCapacity = static_cast<uint32_t>(area.size());
    ASSERT_EQ(Lf7ReadNextHeader(drive, &in), SVC_OK);
    ASSERT_EQ(in.cmpSize, data.size());
    uint32_t got = 0;
    EXPECT_EQ(Lf7ReadRecordData(drive, &in, in.cmpSize, &got), c.result);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + got), Bytes(data.begin(), data.begin() + got));
    EXPECT_EQ(SignalsOf(drive, "end of data").size(), c.signalled);
    EXPECT_EQ(drive.pauses, paused + c.signalled);
    // Even the reads that failed leave no latch, which is why the header can be read again below
    // on the same stream.
    EXPECT_EQ(drive.State().latchedStatus, 0u);
    // The record is found again from the medium's start.
    drive.readMedium = 0;
    drive.readAt = 0;
    EXPECT_EQ(Lf7ReadNextHeader(drive, &in), SVC_OK);
    EXPECT_EQ(in.cmpSize, data.size());
  }
}

TEST_F(Lf7Module, TheErrorHandlerStaysOutsideSessionsAndDoesNotNest) {
  EXPECT_EQ(Lf7ErrorHandler(drive_, kDeviceFault), kDeviceFault);
  EXPECT_EQ(drive_.pauses, 0u);
  EXPECT_EQ(drive_.State().latchedStatus, 0u);
  // Outside a session only a restore's end of data reaches the catalog.
  for (const uint32_t direction : {0u, kReading, uint32_t{LF7_DIRECTION_WRITE}}) {
    drive_.State().direction = direction;
    // Without the mark of a restore the status comes back as it was, whatever the direction, and
    // nothing is paused or signalled.
    EXPECT_EQ(Lf7ErrorHandler(drive_, DCS_STATUS_END_OF_DATA), DCS_STATUS_END_OF_DATA);
  }
  drive_.State().readAcrossMedia = 1;
  // The mark opens the handler only for an end of data; a device fault still passes by it.
  EXPECT_EQ(Lf7ErrorHandler(drive_, kDeviceFault), kDeviceFault);
  drive_.State().readAcrossMedia = 0;
  EXPECT_EQ(drive_.pauses, 0u);
  EXPECT_TRUE(drive_.signals.empty());
  drive_.State().sessionOpen = 1;
  // A guard other than zero means that a failure is already being handled. A second one met
  // meanwhile returns the first status and does nothing else, so the handler cannot call itself in
  // circles.
  drive_.State().errorGuard = DCS_STATUS_LOGICAL_END;
  EXPECT_EQ(Lf7ErrorHandler(drive_, kDeviceFault), DCS_STATUS_LOGICAL_END);
  EXPECT_EQ(drive_.pauses, 0u);
  EXPECT_TRUE(drive_.signals.empty());
  // Success passes straight through, even with the guard set.
  EXPECT_EQ(Lf7ErrorHandler(drive_, SVC_OK), SVC_OK);
}

TEST_F(Lf7Module, ALatchedFailureStopsEveryRecordCommandBeforeTheDevice) {
  OpenSession();
  // A failed flush inside a session goes through the error handler, which latches it; from then on
  // the record commands answer with this status.
  drive_.flushes = {kDeviceFault};
  EXPECT_EQ(Lf7Flush(drive_), kDeviceFault);
  // Taken after the failing flush. As the count covers stream writes, reads, direct writes and
  // flushes, an equal count later proves that no command reached the device.
  const uint32_t calls = drive_.streamCalls;
  Bytes data(64);
  LTF_BUFFER buffer{};
  buffer.data = data.data();
  buffer.dataCapacity = 64;
  uint64_t position = 0;
  uint32_t done = 0;
  EXPECT_EQ(Lf7WriteHeader(drive_, buffer, &position), kDeviceFault);
  EXPECT_EQ(Lf7WriteData(drive_, buffer, 64, &done), kDeviceFault);
  EXPECT_EQ(Lf7ReadNextHeader(drive_, &buffer), kDeviceFault);
  EXPECT_EQ(Lf7ReadRecordData(drive_, &buffer, 64, &done), kDeviceFault);
  EXPECT_EQ(Lf7Flush(drive_), kDeviceFault);
  EXPECT_EQ(drive_.streamCalls, calls);
  EXPECT_TRUE(drive_.Medium().empty());
  // The continuation marker does not look at the latch.
  EXPECT_EQ(Lf7WriteContinuation(drive_, 0), SVC_OK);
  EXPECT_EQ(drive_.Medium().size(), kBlock);
}

TEST_F(Lf7Module, AFlushAfterAnAbsorbedFailureFlushesAgain) {
  OpenSession();
  drive_.flushes = {DCS_STATUS_LOGICAL_END, SVC_OK};
  EXPECT_EQ(Lf7Flush(drive_), SVC_OK);
  // The empty script shows that both flushes ran: the first met the end of the medium, the second
  // ran after the change to the next one.
  EXPECT_TRUE(drive_.flushes.empty());
  EXPECT_EQ(SignalsOf("update").size(), 1u);
}

// ---- Commands through their variants ----

TEST_F(Lf7Module, CommandsTakeAndGiveTheirVariants) {
  OpenSession();
  Bytes data = Pattern(64, 1);
  LTF_BUFFER buffer{};
  buffer.tag = LtfTag("OBGN");
  buffer.cmpSize = 64;
  buffer.data = data.data();
  buffer.dataCapacity = 64;
  SVC_VARIANT header[4] = {};
  // Arguments travel by place: the record in slot 1 and the returned position in slot 2. Writing
  // data takes the length in slot 2 and returns the written bytes in slot 3, and an open takes its
  // mode in slot 1 and returns the boot result in slot 2.
  header[1].type = SVC_VT_POINTER;
  header[1].value.pointer = &buffer;
  EXPECT_EQ(Lf7Command(drive_, LF7_IOCMD_WRITE_HEADER, header), SVC_OK);
  EXPECT_EQ(header[2].type, SVC_VT_UINT64);
  EXPECT_EQ(header[2].value.u64, uint64_t{0x01000000} << 32);
  SVC_VARIANT write[4] = {};
  write[1] = header[1];
  write[2].type = SVC_VT_NUMBER;
  write[2].value.u32 = 64;
  EXPECT_EQ(Lf7Command(drive_, LF7_IOCMD_WRITE_DATA, write), SVC_OK);
  EXPECT_EQ(write[3].value.u32, 64u);
  SVC_VARIANT open[4] = {};
  open[1].type = SVC_VT_NUMBER;
  open[1].value.u32 = LF7_OPEN_READ;
  EXPECT_EQ(Lf7Command(drive_, LF7_IOCMD_OPEN, open), SVC_OK);
  EXPECT_EQ(open[2].type, SVC_VT_STATUS);
  EXPECT_EQ(open[2].value.u32, 4456u);
  SVC_VARIANT none[4] = {};
  // Slots without a type are refused, so a missing record never gets as far as being used as a
  // pointer.
  EXPECT_EQ(Lf7Command(drive_, LF7_IOCMD_WRITE_HEADER, none), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Lf7Command(drive_, LF7_IOCMD_CLOSE, none), SVC_OK);
  EXPECT_EQ(Lf7Command(drive_, 0x5000005, none), SVC_NOT_HANDLED);
}

// ---- The module on the driver frame ----

class Lf7Frame : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure in the base class leaves only that function, so it has to be asked for here
    // before going on without a kernel.
    if (HasFatalFailure()) return;
    // The message text that a test below compares comes from this file in the test's own program
    // folder.
    std::filesystem::copy_file(
        catalog_fixture::ProgramDirectory() / "krxxx7xx.msg",
        install_fixture::ProgramDirectory(tree_.path()) / "resource" / "krxxx7xx.msg");
    ASSERT_EQ(DrvLoadModule(PrvLf7Module()), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, PrvLf7Module()->descriptor.moduleHandle),
              SVC_OK);
  }
  void TearDown() override {
    // The order is the reverse of the set-up: first the instances, then the module they belong to,
    // then the kernel that holds both.
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcReleaseInstance(instance));
    EXPECT_EQ(DrvUnloadModule(PrvLf7Module()), SVC_OK);
    KernelTest::TearDown();
  }
  static uint32_t TypeOf(SVC_HANDLE instance) {
    void* object = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object) != SVC_OK) return 0;
    SVC_INSTANCE_FACTS facts{};
    const uint32_t type =
        SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts) == SVC_OK ? facts.type : 0;
    // Gives back the pointer taken above. Every way out after the get has to pass here, which is
    // why the type is worked out first and returned afterwards.
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object));
    return type;
  }
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(Lf7Frame, OneInstanceServesAsTheVersion7Formatter) {
  const _tagSYSMOD& descriptor = PrvLf7Module()->descriptor;
  EXPECT_EQ(descriptor.driverType, LF7_MODULE_TYPE);
  EXPECT_EQ(descriptor.flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_STREQ(descriptor.shortName, "lf7");
  EXPECT_EQ(PrvLf7Module()->messageGroup, 92u);
  EXPECT_EQ(PrvLf7Module()->traceClass, 337u);

  SVC_HANDLE first = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "lf7", "lf7", &first), SVC_OK);
  instances_.push_back(first);
  // A second instance is refused: it never serves as a formatter and cannot start.
  SVC_HANDLE second = 0;
  // The refusal may come either from the allocation or from the start, and the test accepts both.
  // An instance that was allocated is still noted for release.
  if (SvcAllocateInstance(0, INSTANCE_ANY, "lf7", "lf7 again", &second) == SVC_OK) {
    instances_.push_back(second);
    EXPECT_NE(SvcStartInstance(second, 0), SVC_OK);
    EXPECT_EQ(TypeOf(second), DRIVER_TYPE_UNKNOWN);
  }
  EXPECT_EQ(TypeOf(first), LF7_MODULE_TYPE);

  ASSERT_EQ(SvcStartInstance(first, 0), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(LF7_MESSAGE_GROUP << 16 | LF7_MESSAGE_BOOT_LABEL),
               "BOOTABLE_BACKUP");
  SVC_VARIANT id[2] = {};
  EXPECT_EQ(SvcCallDriverByHandle(first, LF7_IOCMD_GET_FORMAT_ID, id), SVC_OK);
  EXPECT_EQ(id[0].type, SVC_VT_NUMBER);
  EXPECT_EQ(id[0].value.u32, LTF7_FORMAT_ID);
  SVC_HANDLE found = 0;
  // The lookup by format id has to lead to the running instance, since this is how a medium's
  // format finds its formatter.
  EXPECT_EQ(DcsClsFindLtf(LTF7_FORMAT_ID, &found), SVC_OK);
  EXPECT_EQ(found, first);
  SVC_VARIANT nothing[4] = {};
  EXPECT_EQ(SvcCallDriverByHandle(first, LF7_IOCMD_WRITE_HEADER, nothing), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcCallDriverByHandle(first, 0x3000002, nothing), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcCallDriverByHandle(first, 0x1000001, nothing), SVC_OK);
  EXPECT_EQ(SvcStopInstance(first), SVC_OK);
}

// The device controller finds the medium's formatter by asking every formatter to decode, and
// the module answers the password commands from the drive record it is handed.
TEST_F(Lf7Frame, TheRunningModuleDecodesMediaAndChecksPasswordsOnTheDriveRecord) {
  SVC_HANDLE instance = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "lf7", "lf7", &instance), SVC_OK);
  instances_.push_back(instance);
  ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);

  // The memory drive only produces the bytes of a header; the module below gets them as plain
  // buffers and never sees this drive.
  MemoryDrive writer;
  DCSMED media = writer.Media();
  std::strcpy(media.name, "found by decode");
  std::strcpy(reinterpret_cast<char*>(media.password), "pw-1");
  media.encryptionMode = 1;
  ASSERT_EQ(Lf7WriteMediaHeader(writer, media, 0), SVC_OK);
  const Bytes& medium = writer.Medium();

  auto device = std::make_unique<_tagDCSDEV>();
  // A reference into the device, not a copy. The decode fills it, and the password checks below
  // read it there, so the decode has to come first.
  DCSMED& record = *DcsClsMediaRecord(device.get());
  ASSERT_EQ(
      DcsClsLtfDecodeMediaHeader(device.get(), medium.data(), medium.data() + kBlock, &record),
      SVC_OK);
  EXPECT_STREQ(record.name, "found by decode");
  EXPECT_EQ(record.logicalFormat, LTF7_FORMAT_ID);
  EXPECT_EQ(record.encryptionMode, 1u);
  // Bytes that are no header, yet long enough for both pointers passed below to have a full block
  // part behind them.
  const Bytes other(LTF7_MEDIA_HEADER_BYTES + LTF7_KEY_RECORD_BYTES, 0x41);
  DCSMED untouched{};
  EXPECT_EQ(DcsClsLtfDecodeMediaHeader(device.get(), other.data(),
                                       other.data() + LTF7_MEDIA_HEADER_BYTES, &untouched),
            DCS_STATUS_NO_FORMATTER_FOR_MEDIA);
  // A refused decode must not leave a format in the record, or the medium would seem to be
  // recognised.
  EXPECT_EQ(untouched.logicalFormat, 0u);

  EXPECT_EQ(DcsClsCompareMediaPasswords(device.get(), "pw-1"), SVC_OK);
  EXPECT_EQ(DcsClsCompareMediaPasswords(device.get(), "pw-2"), LTF_STATUS_PASSWORD_MISMATCH);
  // No encryption driver runs here: the check reaches the encryption services, which say so.
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device.get(), "words", 5, nullptr), 6003u);
  // With the mode cleared the same passphrase is accepted, so the status above came from the
  // encryption services and not from the way there.
  record.encryptionMode = 0;
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device.get(), "words", 5, nullptr), SVC_OK);
  EXPECT_EQ(SvcStopInstance(instance), SVC_OK);
}

}  // namespace
