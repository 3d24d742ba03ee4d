// Machines' recovery images against the stand-in's recovery image service and device
// controller: the catalog copy of a host's live image, the image handle and its boot flag
// byte, the recording onto optical media and the output to a file. The device's busy retries
// run on a kernel clock that moves a second at every reading.
#include "dtb/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include "dbcxrimg_int.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dcs/media.h"
#include "dtb/hive.h"
#include "dtb/object.h"
#include "register_int.h"
#include "standin_fixture.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/pathmap.h"
#include "sup/register.h"
#include "thread_int.h"

namespace {

namespace fs = std::filesystem;
using standin_client::Logged;
using standin_client::Scripted;
using standin_fixture::StandInTest;

constexpr SVC_GUID kNode{{0x1001, 0x77, 0x88, 0x99}};
// The live image and the device answer with different handles, so a logged call can be traced to
// one of them by its handle alone.
constexpr uint64_t kLive = 0x51;
constexpr uint64_t kDevice = 0x61;
constexpr uint32_t kBlock = DTB_IMAGE_COPY_BLOCK;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kDataStart = 2048;
// Counted from the start of the hive, not of the data: with data starting at 2048, the boot sector
// lies 2048 bytes into the data.
constexpr uint32_t kBootSector = 4096;
// A fixed time a test can recognise: finding it again proves that a refresh left the image time
// alone.
constexpr uint32_t kOldTime = 0x12345678;

// Runs on through all tests and is not reset, so a test compares two readings and does not expect
// a fixed value.
std::atomic<uint64_t> g_now{1000000};
uint64_t Tick(void*) {
  // Returns the value from before the step, so two readings differ by at least 1000 even when they
  // come from different threads.
  return g_now.fetch_add(1000);
}

// What the progress callback was told, and the status it answers to one message.
struct Told {
  struct Entry {
    uint32_t message;
    int64_t percent;  // -1: no percentage
  };
  std::vector<Entry> entries;
  // With the defaults the callback returns 0 for every message, since `answer` is 0 as well.
  uint32_t stopAt = 0xFFFFFFFF;  // the message that is answered with `answer`
  // With 1, the first `stopAt` message gets 0 and the second gets `answer`, as does each one after
  // it.
  uint32_t passes = 0;           // times `stopAt` is let through first
  uint32_t answer = 0;

  bool Has(uint32_t message) const {
    for (const Entry& entry : entries)
      if (entry.message == message) return true;
    return false;
  }
  // Needs at least one entry: back() on an empty vector is undefined, so a test that may have had
  // no message checks for that first.
  const Entry& Last() const { return entries.back(); }
};

// `user` must point to a Told. The message is recorded before the answer is chosen, so a message
// that stops the work is found in `entries` too.
uint32_t Callback(uint32_t message, SVC_VARIANT* percent, void* user) {
  auto* told = static_cast<Told*>(user);
  told->entries.push_back(
      {message, percent != nullptr ? static_cast<int64_t>(percent->value.u32) : -1});
  if (message != told->stopAt) return 0;
  if (told->passes > 0) {
    --told->passes;
    return 0;
  }
  return told->answer;
}

std::vector<uint8_t> LivePattern(uint32_t size) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = ZsdImageByte(i);
  return data;
}

class ImageTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    // Taken before a test registers a host, so that TearDown can put back the registration that
    // was in force.
    saved_ = PrvGetRegistrationState();
    network_ = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID control = Add(root_, 0x230, "Control");
    // These ids are global to the process, not part of the fixture; TearDown sets both back to the
    // zero GUID so that no later test meets ids of this catalog.
    DtbWellKnownIds().network = network_;
    DtbWellKnownIds().nodes = Add(control, 0x230, "Nodes");
    PrvSetKernelClock(Tick, nullptr);
    view_ = View();
    // The test's name is part of the path, so tests of one run do not find each other's image.bin.
    folder_ = fs::temp_directory_path() /
              ("c9img-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }

  void TearDown() override {
    // The ticking clock goes first, so the rest of the teardown runs on the normal one.
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetRegistrationState(saved_);
    DtbWellKnownIds().nodes = SVC_GUID{};
    DtbWellKnownIds().network = SVC_GUID{};
    // The overload taking an error code does not throw, so a folder that can't be removed does not
    // keep the base TearDown from running.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    StandInTest::TearDown();
  }

  SVC_GUID RegisterHost(const char* name) { return RegisterServedHost(name, kNode); }

  // Queues one successful refresh: the handle, the size, `reads` replies and the release. An empty
  // read reply delivers the full length asked for; a reply with a count delivers that many bytes.
  void ScriptLive(uint32_t size, uint32_t reads) {
    standIn_.Script(ZSD_CALL_DR_ALLOCATE_IMAGE, {SVC_OK, {kLive}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_DR_GET_IMAGE_SIZE, {SVC_OK, {size}, {}, 0, 0, 0});
    for (uint32_t i = 0; i < reads; ++i) standIn_.Script(ZSD_CALL_DR_READ_IMAGE, {});
    standIn_.Script(ZSD_CALL_DR_RELEASE_IMAGE, {});
  }

  // A stored image of `data` bytes of image data after the header, its boot sector at 4096.
  std::vector<uint8_t> StoreImage(const SVC_GUID& machine, uint32_t data, uint8_t seed) {
    std::vector<uint8_t> hive(kDataStart + data);
    // The i / 251 term keeps the pattern from repeating every 256 bytes. With seed 5, offset 2048
    // holds 13 and offset 2304 holds 14, where i * 13 alone would give the same byte at both.
    for (size_t i = 0; i < hive.size(); ++i)
      hive[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
    // Must come before the three fields are put in, or it would wipe them.
    std::fill(hive.begin(), hive.begin() + kDataStart, 0);
    bytes::PutU32(hive.data() + DTB_IMAGE_DATA_START, kDataStart);
    bytes::PutU32(hive.data() + DTB_IMAGE_DATA_LENGTH, data);
    bytes::PutU32(hive.data() + DTB_IMAGE_BOOT_SECTOR, kBootSector);
    uint64_t handle = 0;
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(EntOpenObjectHive(view_, &machine, DTB_HIVE_IMAGE, DTB_IMAGE_OPEN_WRITE, &handle),
              SVC_OK);
    EXPECT_EQ(EntWriteObjectHive(view_, &machine, handle, 0, static_cast<uint32_t>(hive.size()),
                                 hive.data()),
              SVC_OK);
    EXPECT_EQ(EntCloseObjectHive(view_, &machine, handle), SVC_OK);
    // Gives the image a known old time, so a test can tell a refresh that replaced it from one
    // that failed.
    SetTime(machine, kOldTime);
    return hive;
  }

  void SetTime(const SVC_GUID& machine, uint32_t time) {
    EXPECT_EQ(EntPutProperty(view_, &machine, DTB_PROPERTY_IMAGE_TIME, 4, 0, &time), SVC_OK);
  }

  // The image time, or 0 when the property is absent.
  uint32_t ImageTime(const SVC_GUID& machine) {
    uint32_t time = 0;
    uint32_t length = 0;
    const uint32_t status = EntGetPropertyEx(view_, &machine, nullptr, DTB_PROPERTY_IMAGE_TIME,
                                             sizeof time, 0, &length, &time);
    // A failed read or a property of another length also gives 0, so a stored time of 0 can't be
    // told from none.
    return status == SVC_OK && length == sizeof time ? time : 0;
  }

  bool HiveExists(const SVC_GUID& machine, uint32_t hive) {
    uint64_t handle = 0;
    // Any failure to open counts as absent, not just a missing hive.
    if (EntOpenObjectHive(view_, &machine, hive, DTB_IMAGE_OPEN_READ, &handle) != SVC_OK)
      return false;
    EXPECT_EQ(EntCloseObjectHive(view_, &machine, handle), SVC_OK);
    return true;
  }

  // Queues the replies of one recording up to its writes; each element of `written` is the byte
  // count the device reports for one write. Replies to one call are used in the order queued, so
  // busy replies scripted earlier are met first. The release calls are not scripted here; tests
  // look for them in the log.
  void ScriptDeviceRun(const std::vector<uint32_t>& written) {
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDevice}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_LOCK_MEDIA, {});
    standIn_.Script(DCS_CONTROL_MOUNT, {});
    DCSMED parameters{};
    parameters.bootBlock = 0xFFFFFFFF;
    parameters.mediaType = DTB_IMAGE_MEDIA_OPTICAL;
    std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
    ASSERT_EQ(DcsClsPut_DCSMED(&parameters, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM), {SVC_OK, {}, record, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
    standIn_.Script(ZSD_CALL_OPEN_DEVICE, {});
    for (uint32_t count : written)
      standIn_.Script(ZSD_CALL_WRITE_TO_DEVICE, {SVC_OK, {count, 0}, {}, 0, 0, 0});
  }

  // Puts the drive below a "Devices" container of the machine and returns the drive's id. Class
  // 0x252 is the one a recording accepts here.
  SVC_GUID AddDrive(const SVC_GUID& machine, uint32_t classId = 0x252) {
    const SVC_GUID devices = Add(machine, 0x405, "Devices");
    return Add(devices, classId, classId == 0x252 ? "Optical" : "Other");
  }

  // The image data as a read through a handle gives it: the boot flag byte carries the flags.
  static std::vector<uint8_t> AsRead(const std::vector<uint8_t>& stored, uint8_t flagByte) {
    // Drops the 2048 bytes of header. The data must reach past the boot flag byte: an image of 100
    // bytes ends before its boot sector, and the assignment below would write outside the vector.
    std::vector<uint8_t> data(stored.begin() + kDataStart, stored.end());
    data[kBootSector + DTB_IMAGE_BOOT_FLAG_OFFSET - kDataStart] = flagByte;
    return data;
  }

  // The calls on the device, in order.
  std::vector<uint32_t> DeviceCalls() {
    // Allocating the device is not among them, as that call comes before the handle exists; an
    // empty list therefore means that no device was obtained.
    std::vector<uint32_t> ids;
    for (const Logged& call : standIn_.Calls())
      if (call.handle == kDevice) ids.push_back(call.id);
    return ids;
  }

  static const std::vector<uint32_t>& ReleaseOrder() {
    // The reverse of how the device was taken: allocate, lock, mount, stream buffer, open.
    static const std::vector<uint32_t> order = {
        DCS_CONTROL_CLOSE, DCS_CONTROL_RELEASE_STREAM_BUFFER, DCS_CONTROL_DISMOUNT,
        DCS_CONTROL_UNLOCK_MEDIA, ZSD_CALL_RELEASE_DEVICE};
    return order;
  }

  static void ExpectEndsWith(const std::vector<uint32_t>& calls,
                             const std::vector<uint32_t>& tail) {
    // Without this check a log shorter than `tail` would put the iterator below before the start
    // of the vector.
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<uint32_t>(calls.end() - static_cast<long>(tail.size()), calls.end()),
              tail);
  }

  PRV_REGISTRATION_STATE saved_{};
  SVC_GUID network_{};
  SVC_HANDLE view_ = 0;
  fs::path folder_;
};

// ---- The catalog copy ----

struct CopyCase {
  uint32_t size;
  std::vector<uint32_t> reads;  // the lengths asked of the live image
};

TEST_F(ImageTest, TheLiveImageIsCopiedInWholeBlocks) {
  // An exact multiple of the block must not end in an empty read, a size below one block is asked
  // for as it is, and a remainder gets a read of its own.
  const CopyCase cases[] = {
      {2 * kBlock, {kBlock, kBlock}},
      {1, {1}},
      {kBlock + 3, {kBlock, 3}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.size);
    // The call counts below are for one case, so the calls of the case before must be gone.
    ASSERT_EQ(standin_client::Ask(SVC_SERVICE_DCS, ZSD_REQUEST_RESET, {}).status, SVC_OK);
    const SVC_GUID host = RegisterHost(("host" + std::to_string(c.size)).c_str());
    ScriptLive(c.size, static_cast<uint32_t>(c.reads.size()));
    uint32_t before = 0;
    ASSERT_EQ(SvcGetTime(&before), SVC_OK);
    ASSERT_EQ(EntUpdateDRImage(view_, &host), SVC_OK);

    const std::vector<Logged> reads = standIn_.CallsOf(ZSD_CALL_DR_READ_IMAGE);
    ASSERT_EQ(reads.size(), c.reads.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].handle, kLive);
      // Offset and length: for kBlock + 3 the reads are {0, kBlock} and {kBlock, 3}.
      EXPECT_EQ(reads[i].words, (std::vector<uint64_t>{offset, c.reads[i]}));
      offset += c.reads[i];
    }
    EXPECT_EQ(HiveBytes(host, DTB_HIVE_IMAGE), LivePattern(c.size));
    // Equality is allowed, since the refresh may finish within the same unit of time in which
    // `before` was read.
    EXPECT_GE(ImageTime(host), before);
    EXPECT_FALSE(HiveExists(host, DTB_HIVE_IMAGE_REFRESH));
    EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_DR_RELEASE_IMAGE).size(), 1u);
  }
}

TEST_F(ImageTest, ARefreshFailingHalfwayLeavesThePreviousImageAndItsTime) {
  const SVC_GUID host = RegisterHost("alpha");
  const std::vector<uint8_t> previous = StoreImage(host, 1000, 3);
  standIn_.Script(ZSD_CALL_DR_ALLOCATE_IMAGE, {SVC_OK, {kLive}, {}, 0, 0, 0});
  // Three blocks are announced, but the second read delivers only 100 bytes. The refresh must end
  // there, so no third read is scripted.
  standIn_.Script(ZSD_CALL_DR_GET_IMAGE_SIZE, {SVC_OK, {3 * kBlock}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_DR_READ_IMAGE, {});
  standIn_.Script(ZSD_CALL_DR_READ_IMAGE, {SVC_OK, {100}, {}, 0, 0, 0});  // short
  EXPECT_EQ(EntUpdateDRImage(view_, &host), uint32_t{SVC_SHORT_READ});
  EXPECT_EQ(HiveBytes(host, DTB_HIVE_IMAGE), previous);
  EXPECT_EQ(ImageTime(host), kOldTime);
  EXPECT_FALSE(HiveExists(host, DTB_HIVE_IMAGE_REFRESH));
  // The live image is released once after a failure too, or the host would be left holding it.
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_DR_RELEASE_IMAGE).size(), 1u);
}

TEST_F(ImageTest, ATimeWithoutAStoredImageIsCleared) {
  const SVC_GUID host = RegisterHost("alpha");
  SetTime(host, kOldTime);
  // A refresh that fails leaves no image, so the time goes.
  standIn_.Script(ZSD_CALL_DR_ALLOCATE_IMAGE, {SVC_OK, {kLive}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_DR_GET_IMAGE_SIZE, {SVC_OK, {kBlock}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_DR_READ_IMAGE, {SVC_DAMAGED, {}, {}, 0, 0, 0});
  EXPECT_EQ(EntUpdateDRImage(view_, &host), uint32_t{SVC_DAMAGED});
  EXPECT_EQ(ImageTime(host), 0u);

  // Opening a stored image whose hive is gone says there is none, and clears its time.
  const SVC_GUID other = Add(network_, CNT_DRV_MACHINE, "beta");
  SetTime(other, kOldTime);
  SVC_HANDLE image = 0;
  EXPECT_EQ(EntAllocateImage(view_, &other, 0, 1, nullptr, &image), uint32_t{DTB_STATUS_NO_IMAGE});
  EXPECT_EQ(ImageTime(other), 0u);
  // Asked again once the time is gone, the answer is the same: an absent time does not become an
  // error of its own.
  EXPECT_EQ(EntAllocateImage(view_, &other, 0, 1, nullptr, &image), uint32_t{DTB_STATUS_NO_IMAGE});
}

TEST_F(ImageTest, AHiveTakesAnothersPlaceOnlyWhenItExistsAndIsAnOrdinaryOne) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  struct Case {
    uint32_t source;
    uint32_t target;
    uint32_t expected;
  };
  // Hive 0x123 does not exist in any of these cases, yet just the first one reports that. The
  // others give SVC_BAD_ARGUMENT, so the numbers are checked before the source is looked up.
  const Case cases[] = {
      {0x123, DTB_HIVE_IMAGE, SVC_NO_MORE},  // no such source
      {DTB_HIVE_IMAGE, DTB_HIVE_IMAGE, SVC_BAD_ARGUMENT},
      {0x123, 0xF05, SVC_BAD_ARGUMENT},  // the audit trail
      {0xF08, 0x123, SVC_BAD_ARGUMENT},  // the script
      {0x123, 4096, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(EntReplaceObjectHive(view_, &machine, c.source, c.target), c.expected);
  }
  const std::vector<uint8_t> stored = StoreImage(machine, 10, 1);
  ASSERT_EQ(EntReplaceObjectHive(view_, &machine, DTB_HIVE_IMAGE, 0x123), SVC_OK);
  EXPECT_EQ(HiveBytes(machine, 0x123), stored);
  // The hive is moved, not copied: its bytes are now under the target and the source is gone.
  EXPECT_FALSE(HiveExists(machine, DTB_HIVE_IMAGE));
}

// ---- The image handle ----

TEST_F(ImageTest, TheBootSectorCarriesTheFlagByteWhileTheHiveStaysAsItWas) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  // 8192 bytes of data make a hive of 10240, so the 1024 bytes read at 4096 lie wholly inside it.
  const std::vector<uint8_t> stored = StoreImage(machine, 8192, 9);
  struct Case {
    uint32_t flags;
    uint32_t kind;
    uint8_t flagByte;
  };
  // The flag byte is the low byte of the flags, with bit 0 added for kind 2. So 0x5A becomes 0x5B
  // for kind 2 and stays 0x5A for kind 1, while 0x1200 has a low byte of 0 and gives 0x01.
  const Case cases[] = {{0x5A, 2, 0x5B}, {0x5A, 1, 0x5A}, {0x1200, 2, 0x01}};
  const uint32_t flagAt = kBootSector + DTB_IMAGE_BOOT_FLAG_OFFSET;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SVC_HANDLE image = 0;
    uint8_t header[DTB_IMAGE_HEADER_BYTES] = {};
    ASSERT_EQ(EntAllocateImage(view_, &machine, c.flags, c.kind, header, &image), SVC_OK);
    EXPECT_TRUE(std::equal(header, header + sizeof header, stored.begin()));
    uint32_t size = 0;
    EXPECT_EQ(EntGetImageSize(image, &size), SVC_OK);
    // The size counts the header as well, so offsets given to EntReadImage run over the whole
    // hive.
    EXPECT_EQ(size, stored.size());

    std::vector<uint8_t> piece(1024);
    ASSERT_EQ(EntReadImage(image, kBootSector, 1024, piece.data()), SVC_OK);
    std::vector<uint8_t> expected(stored.begin() + kBootSector,
                                  stored.begin() + kBootSector + 1024);
    expected[DTB_IMAGE_BOOT_FLAG_OFFSET] = c.flagByte;
    EXPECT_EQ(piece, expected);
    // The flag byte as the last and as the first byte of a read; a read beside it is as stored.
    uint8_t one = 0;
    ASSERT_EQ(EntReadImage(image, flagAt, 1, &one), SVC_OK);
    EXPECT_EQ(one, c.flagByte);
    std::vector<uint8_t> before(16);
    // Sixteen bytes from flagAt - 15 end exactly on the flag byte, at index 15.
    ASSERT_EQ(EntReadImage(image, flagAt - 15, 16, before.data()), SVC_OK);
    EXPECT_EQ(before[15], c.flagByte);
    ASSERT_EQ(EntReadImage(image, flagAt + 1, 1, &one), SVC_OK);
    EXPECT_EQ(one, stored[flagAt + 1]);
    EXPECT_EQ(EntReleaseImage(image), SVC_OK);
    // A released handle must not read any more.
    EXPECT_NE(EntReadImage(image, 0, 1, &one), SVC_OK);
  }
  // Checked after all the cases: the flag byte is put into what a read returns and is not written
  // to the hive.
  EXPECT_EQ(HiveBytes(machine, DTB_HIVE_IMAGE), stored);
}

TEST_F(ImageTest, ARefreshThatCannotReachTheHostUsesTheStoredCopy) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "unregistered");
  const std::vector<uint8_t> stored = StoreImage(machine, 100, 1);
  SVC_HANDLE image = 0;
  ASSERT_EQ(EntAllocateImage(view_, &machine, DTB_IMAGE_REFRESH, 1, nullptr, &image), SVC_OK);
  EXPECT_EQ(EntReleaseImage(image), SVC_OK);
  // The machine is not registered, so the refresh fails before any call reaches the host; the
  // opening still succeeds from the stored copy, whose time stays.
  EXPECT_TRUE(standIn_.CallsOf(ZSD_CALL_DR_ALLOCATE_IMAGE).empty());
  EXPECT_EQ(ImageTime(machine), kOldTime);
}

TEST_F(ImageTest, SomeRefreshFailuresEndTheOpening) {
  struct Case {
    uint32_t live;
    uint32_t expected;
  };
  // 5017 and 5140 come back unchanged and 5024 comes back as 5015. Another failure, here
  // SVC_DAMAGED, does not end the opening: the stored copy is used.
  const Case cases[] = {{5017, 5017}, {5140, 5140}, {5024, 5015}, {SVC_DAMAGED, SVC_OK}};
  const SVC_GUID host = RegisterHost("alpha");
  const std::vector<uint8_t> stored = StoreImage(host, 100, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live);
    standIn_.Script(ZSD_CALL_DR_ALLOCATE_IMAGE, {c.live, {}, {}, 0, 0, 0});
    SVC_HANDLE image = 0;
    EXPECT_EQ(EntAllocateImage(view_, &host, DTB_IMAGE_REFRESH, 1, nullptr, &image), c.expected);
    // A refused opening gives no handle, so there is nothing to release.
    if (c.expected == SVC_OK) {
      EXPECT_EQ(EntReleaseImage(image), SVC_OK);
    }
    EXPECT_EQ(HiveBytes(host, DTB_HIVE_IMAGE), stored);
  }
}

// ---- Recording onto media ----

TEST_F(ImageTest, AnImageIsRecordedInMegabytePiecesAndTheMediaReleased) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  // Two full pieces and a remainder of 100 bytes.
  const uint32_t data = 2 * kMiB + 100;
  const std::vector<uint8_t> stored = StoreImage(machine, data, 5);
  const SVC_GUID drive = AddDrive(machine);
  ScriptDeviceRun({kMiB, kMiB, 100});
  Told told;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &drive, Callback, &told), SVC_OK);
  const std::vector<uint8_t> read = AsRead(stored, 1);  // optical media set flag 1

  std::vector<Logged> writes = standIn_.CallsOf(ZSD_CALL_WRITE_TO_DEVICE);
  ASSERT_EQ(writes.size(), 3u);
  // Each piece advances by what the device wrote: 1 MiB each time.
  const uint32_t pieces[] = {kMiB, kMiB, 100};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* from = read.data() + i * kMiB;
    // The log keeps the bytes of a small write, but for one above ZSD_MAX_BLOB it holds the words
    // 1, the length and a digest, so the digest of the expected bytes is compared.
    if (pieces[i] > ZSD_MAX_BLOB) {
      EXPECT_EQ(writes[i].words, (std::vector<uint64_t>{1, pieces[i], ZsdDigest(from, pieces[i])}));
    } else {
      EXPECT_EQ(writes[i].blob, std::vector<uint8_t>(from, from + pieces[i]));
    }
  }
  ExpectEndsWith(DeviceCalls(), ReleaseOrder());
  ASSERT_FALSE(told.entries.empty());
  // The last message tells how the run ended: 0x280891 for a finished recording, 0x280892 for a
  // finished file, 0x280893 for a failure and 0x280894 for a stop. The two good endings carry 100
  // percent.
  EXPECT_EQ(told.Last().message, 0x280891u);
  EXPECT_EQ(told.Last().percent, 100);
  EXPECT_TRUE(told.Has(0x28088A));
}

TEST_F(ImageTest, ADeviceBusyFourTimesEndsTheRecording) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  StoreImage(machine, 100, 5);
  const SVC_GUID drive = AddDrive(machine);
  // 4000 is the busy status. It is tried four times in all, and after the fourth it becomes the
  // result of the recording.
  for (int i = 0; i < 4; ++i) standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {4000, {}, {}, 0, 0, 0});
  const uint64_t before = g_now.load();
  Told told;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &drive, Callback, &told), 4000u);
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_ALLOCATE_DEVICE).size(), 4u);
  // Four tries have three gaps of 1000 each, hence 3000.
  EXPECT_GE(g_now.load() - before, 3000u) << "the tries were not a second apart";
  EXPECT_TRUE(told.Has(0x280883));
  EXPECT_TRUE(DeviceCalls().empty()) << "nothing was allocated to release";
  EXPECT_EQ(told.Last().message, 0x280893u);
  EXPECT_EQ(told.Last().percent, -1);
}

TEST_F(ImageTest, ABusyDeviceThatFreesUpIsUsed) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  StoreImage(machine, 100, 5);
  const SVC_GUID drive = AddDrive(machine);
  // Three busy replies, then the success queued by ScriptDeviceRun: the fourth try is the last one
  // allowed, so this is the latest point at which the device can still be had.
  for (int i = 0; i < 3; ++i) standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {4000, {}, {}, 0, 0, 0});
  ScriptDeviceRun({100});
  Told told;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &drive, Callback, &told), SVC_OK);
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_ALLOCATE_DEVICE).size(), 4u);
}

TEST_F(ImageTest, ACancelDuringTheTransferReleasesTheMedia) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  StoreImage(machine, 3 * kMiB, 5);
  const SVC_GUID drive = AddDrive(machine);
  ScriptDeviceRun({kMiB, kMiB, kMiB});
  Told told;
  // `passes` is 0, so the first message 0 already gets the stop.
  told.stopAt = 0;  // the transfer's own checks
  told.answer = SVC_STOP_REQUESTED;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &drive, Callback, &told),
            uint32_t{SVC_STOP_REQUESTED});
  // Two of the three pieces have been written when the recording ends; the third scripted reply
  // stays unused.
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_WRITE_TO_DEVICE).size(), 2u);
  ExpectEndsWith(DeviceCalls(), ReleaseOrder());
  EXPECT_EQ(told.Last().message, 0x280894u);
  EXPECT_EQ(told.Last().percent, -1);
}

TEST_F(ImageTest, RecordingRefusesWhatIsNotAMachineAndAnOpticalDrive) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  const SVC_GUID tape = AddDrive(machine, 0x251);
  // A proper optical drive, passed below as the machine too, so that the machine is the argument
  // at fault.
  const SVC_GUID optical = AddDrive(Add(network_, CNT_DRV_MACHINE, "beta"));
  Told told;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &tape, Callback, &told), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(EntRecordImage(view_, &optical, 0, &optical, Callback, &told),
            uint32_t{SVC_BAD_ARGUMENT});
  // The refusal comes before the first message and the first call. No image is stored either, yet
  // the status is SVC_BAD_ARGUMENT, so the objects are checked ahead of the image.
  EXPECT_TRUE(told.entries.empty());
  EXPECT_TRUE(standIn_.Calls().empty());
}

TEST_F(ImageTest, AWriteThatMovesNothingEndsTheRecording) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  StoreImage(machine, 100, 5);
  const SVC_GUID drive = AddDrive(machine);
  // The write succeeds but reports 0 bytes. As the position advances by what was written, going on
  // would repeat the same piece without end, so this must count as a short write.
  ScriptDeviceRun({0});
  Told told;
  EXPECT_EQ(EntRecordImage(view_, &machine, 0, &drive, Callback, &told), uint32_t{SVC_SHORT_WRITE});
  ExpectEndsWith(DeviceCalls(), ReleaseOrder());
}

// ---- Output to a file ----

TEST_F(ImageTest, AHeaderThatPlacesDataBeyondTheHiveIsRefused) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  std::vector<uint8_t> stored = StoreImage(machine, 100, 7);
  struct Case {
    uint32_t start;
    uint32_t length;
  };
  // The hive has 2148 bytes. 2048 + 101 ends one byte past it; 0xFFFFFFF0 + 0x20 wraps to 0x10 in
  // 32 bits, so a plain sum would look valid; and a start of 2149 is outside even with no data.
  const Case cases[] = {
      {kDataStart, 101}, {0xFFFFFFF0, 0x20}, {static_cast<uint32_t>(stored.size()) + 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Both fields are set in every case, so nothing of the previous case's header remains.
    bytes::PutU32(stored.data() + DTB_IMAGE_DATA_START, c.start);
    bytes::PutU32(stored.data() + DTB_IMAGE_DATA_LENGTH, c.length);
    uint64_t handle = 0;
    ASSERT_EQ(EntOpenObjectHive(view_, &machine, DTB_HIVE_IMAGE, DTB_IMAGE_OPEN_WRITE, &handle),
              SVC_OK);
    ASSERT_EQ(EntWriteObjectHive(view_, &machine, handle, 0, static_cast<uint32_t>(stored.size()),
                                 stored.data()),
              SVC_OK);
    ASSERT_EQ(EntCloseObjectHive(view_, &machine, handle), SVC_OK);
    const fs::path file = folder_ / "image.bin";
    Told told;
    EXPECT_EQ(EntGenerateImage(view_, &machine, 0, PATH_MAP_NONE, file.c_str(), Callback, &told),
              uint32_t{SVC_DAMAGED});
    // The header is refused without leaving an output file behind.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(told.Last().message, 0x280893u);
  }
}

TEST_F(ImageTest, TheImageDataIsWrittenToTheFile) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  const uint32_t data = kBlock + 10;
  const std::vector<uint8_t> stored = StoreImage(machine, data, 7);
  const fs::path file = folder_ / "image.bin";
  Told told;
  ASSERT_EQ(EntGenerateImage(view_, &machine, 0, PATH_MAP_NONE, file.c_str(), Callback, &told),
            SVC_OK);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function.
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  // The file holds the image data without the 2048 bytes of header. No flags were passed and no
  // optical media is involved, so the flag byte is 0.
  EXPECT_EQ(written, AsRead(stored, 0));
  EXPECT_TRUE(told.Has(0x28087C));
  EXPECT_TRUE(told.Has(0x28087D));
  EXPECT_EQ(told.Last().message, 0x280892u);
  EXPECT_EQ(told.Last().percent, 100);
}

TEST_F(ImageTest, AFailedGenerationDeletesItsFileAndSaysWhy) {
  const SVC_GUID machine = Add(network_, CNT_DRV_MACHINE, "alpha");
  StoreImage(machine, 3 * kBlock, 7);
  const fs::path file = folder_ / "image.bin";
  Told told;
  told.stopAt = 0x280889;  // the transfer's checks, the first before any piece
  // The first check passes and the second is refused, so the stop arrives with the transfer under
  // way and there is a file to delete.
  told.passes = 1;
  told.answer = SVC_STOP_REQUESTED;
  EXPECT_EQ(EntGenerateImage(view_, &machine, 0, PATH_MAP_NONE, file.c_str(), Callback, &told),
            uint32_t{SVC_STOP_REQUESTED});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(told.Last().message, 0x280894u);

  // No stored image: nothing is opened, so nothing is deleted either.
  const SVC_GUID empty = Add(network_, CNT_DRV_MACHINE, "beta");
  { std::ofstream(file) << "kept"; }
  // A fresh record, so messages of the stopped run above can't satisfy the checks below.
  Told none;
  EXPECT_EQ(EntGenerateImage(view_, &empty, 0, PATH_MAP_NONE, file.c_str(), Callback, &none),
            uint32_t{DTB_STATUS_NO_IMAGE});
  // The file was there before the call and must survive: a failure deletes only output that the
  // call itself had opened.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(none.Has(0x28087E));
  EXPECT_EQ(none.Last().message, 0x280893u);
}

}  // namespace
