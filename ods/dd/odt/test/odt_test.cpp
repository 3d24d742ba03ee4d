// The test data set agent in the data stream's process: its frame (probe, start, stop,
// configuration, the default handler's streams, a second instance), the scans of its sets
// through the SCAN request, and its objects through the object requests: zeros in stream 1 at
// backup, a 32 GiB object read past 4 GiB and cancelled, restores checked for zeros.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "obj_fixture.h"
#include "odt_int.h"
#include "sup/status.h"

namespace {

using obj_fixture::Buffer;
using obj_fixture::Reply;

// Tests the agent at two levels: request packets sent over a connection, and direct calls to the
// driver or the class layer in the same process. The fixture registers the module, starts a first
// instance and opens the connection; its helpers build paths, page through scans and run complete
// backups, which the tests then compare with the agent's own set table. Restores reuse the
// attribute block of a real backup, since the agent looks for its marker there. What a test opens
// or starts is released by TearDown, so a test may leave objects open when it ends.
constexpr uint64_t kMedium = 1048576;
constexpr uint64_t kFourGiB = 1ull << 32;

struct Listing {
  // The status of the last page read, SVC_NO_MORE for a scan that ran to its end.
  uint32_t status = 0;
  std::vector<DTBOBJECT> objects;
};

class OdtTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    _tagSYSMOD* module = &PrvOdtModule()->descriptor;
    // The module must be registered and marked ready before an instance can be allocated from it
    // by the name "odt".
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    odt_ = StartInstance("odt1");
    ASSERT_NE(odt_, 0u);
    connection_ = Remote();
  }

  void TearDown() override {
    // Open objects pin their class driver: they end before the agent's instances.
    if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
    // Covers odt_ too, which StartInstance also records. The status is ignored because a test may
    // have stopped an instance itself.
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    // Comes after the instances are gone, as they run on this module.
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvOdtModule()->descriptor));
    OdsTest::TearDown();
  }

  SVC_HANDLE StartInstance(const char* name) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "odt", name, &instance), SVC_OK);
    // EXPECT does not leave the function, so a failed allocation is turned away here and the
    // caller sees 0.
    if (instance == 0) return 0;
    // Recorded before the start, so an instance whose start fails is released as well.
    instances_.push_back(instance);
    EXPECT_EQ(SvcStartInstance(instance, 0), SVC_OK);
    return instance;
  }

  static uint32_t LoadState(SVC_HANDLE handle) {
    void* pinned = nullptr;
    // Pins the instance while its facts are copied; the put below must match this get, or the
    // instance would stay pinned.
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &pinned), SVC_OK);
    SVC_INSTANCE_FACTS facts{};
    EXPECT_EQ(SvcGetInstanceFacts(static_cast<_tagSYSINS*>(pinned), &facts), SVC_OK);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &pinned), SVC_OK);
    // The low byte is what the tests compare with INSTANCE_RUNNING and INSTANCE_STOPPED.
    return facts.state & 0xFF;
  }

  // The machine, then the given components below it.
  static _tagDTBPATH Path(const std::vector<std::pair<uint32_t, std::string>>& below) {
    _tagDTBPATH path{};
    // An empty argument therefore yields the path of the machine itself, which the scan test uses
    // to list the root.
    std::vector<std::pair<uint32_t, std::string>> components{{ODT_CLASS_MACHINE, "host"}};
    components.insert(components.end(), below.begin(), below.end());
    for (const auto& [classId, name] : components) {
      _tagDTBCOMP component{};
      component.classId = classId;
      std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  // Set 2 and index 7 give host, "Test Data Sets", "Medium     Data Objects" and "Medium     Data
  // Object 7", built from the agent's table so that the names cannot drift apart.
  static _tagDTBPATH ObjectPath(uint32_t set, uint32_t index) {
    return Path({{ODT_CLASS_CONTAINER, OdtRootName},
                 {ODT_CLASS_CONTAINER, OdtSets[set].name},
                 {ODT_CLASS_OBJECT, OdtSets[set].prefix + std::to_string(index)}});
  }

  Reply ScanRequest(uint32_t operation, SVC_HANDLE scan, const _tagDTBPATH& path) {
    ODS_SCAN_REQUEST request{};
    request.operation = operation;
    request.scan = scan;
    request.path = path;
    // Sized for the largest path; the encoder reports in length how much of it was used.
    std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof path);
    uint32_t length = 0;
    EXPECT_EQ(
        OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length),
        SVC_OK);
    // Send takes the request code and the body separately, so the packet header is cut off, along
    // with the unused tail.
    std::vector<uint8_t> body(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.begin() + length);
    return Send(connection_, ODS_REQUEST_SCAN, body, PrvRpl_ODS_SCAN);
  }

  // Every object a scan of the path lists, and the status it ended with.
  Listing List(const _tagDTBPATH& path) {
    // The first reply carries the scan's handle, which the later requests and the release name.
    Reply reply = ScanRequest(ODS_SCAN_ALLOCATE, 0, {});
    ODS_SCAN_REPLY fixed{};
    EXPECT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
    const SVC_HANDLE scan = fixed.scan;
    Listing listing;
    uint32_t operation = ODS_SCAN_FIRST;
    // The limit keeps a scan that does not end from hanging the test; a listing has to fit in 100
    // pages.
    for (int page = 0; page < 100; ++page) {
      reply = ScanRequest(operation, scan, path);
      operation = ODS_SCAN_NEXT;
      EXPECT_EQ(OdsGetReply_SCAN(reply.packet.data(), reply.length, &fixed), SVC_OK);
      // Records follow the fixed part of the reply; OdsGetScanRecord moves this offset on from one
      // to the next.
      uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
      for (uint32_t i = 0; i < fixed.count; ++i) {
        DTBOBJECT object{};
        EXPECT_EQ(OdsGetScanRecord(reply.packet.data(), reply.length, &at, &object), SVC_OK);
        listing.objects.push_back(object);
      }
      listing.status = reply.status;
      // SVC_OK means that more may follow. The records of the last page were taken above, before
      // its status ends the loop.
      if (reply.status != SVC_OK) break;
    }
    SUP_IGNORE_STATUS(ScanRequest(ODS_SCAN_RELEASE, scan, {}).status);
    return listing;
  }

  // The open's result goes to *status unchecked, so tests can expect a refusal. The handle comes
  // back even then, and TearDown releases what a test leaves behind.
  SVC_HANDLE OpenObject(uint32_t mode, const _tagDTBPATH& path, uint32_t* status,
                        uint32_t compType = 0) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    *status = Open(connection_, object, mode, path, compType);
    return object;
  }

  // The buffers of a backup of the object; the read's end in *end.
  std::vector<Buffer> Backup(const _tagDTBPATH& path, uint32_t* end, uint32_t compType = 0) {
    uint32_t status = 0;
    SVC_HANDLE object = OpenObject(ODS_OPEN_BACKUP, path, &status, compType);
    EXPECT_EQ(status, SVC_OK);
    std::vector<Buffer> buffers = ReadAll(connection_, object, end);
    // A backup read to its end closes with SVC_OK; the large-object test shows the other outcome.
    EXPECT_EQ(Close(connection_, object), SVC_OK);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  static std::string AttributeBlock(const std::vector<Buffer>& buffers) {
    std::string block;
    for (const Buffer& buffer : buffers) {
      // Logical stream 0 carries the attributes, possibly over several buffers, so the pieces are
      // joined in order.
      if (buffer.header.logStrId == 0) block += buffer.data;
    }
    return block;
  }

  // The 4-byte value of a tag in a raw attribute block; null when it is not there.
  static char* TagValue(std::string& block, uint32_t tag) {
    size_t at = 0;
    // An entry is a header, with the tag at byte 0 and the length at byte 4, followed by its
    // value. The result points into block, so a caller can patch the value in place but must not
    // resize the string meanwhile.
    while (at + ATTRIBUTE_HEADER_BYTES <= block.size()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data()) + at;
      const uint32_t length = bytes::GetU32(bytes + 4);
      if (bytes::GetU32(bytes) == tag && length == 4)
        return block.data() + at + ATTRIBUTE_HEADER_BYTES;
      // Values are padded to 4 bytes: a length of 5 advances by 8 beyond the header.
      at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~size_t{3});
    }
    return nullptr;
  }

  SVC_HANDLE odt_ = 0;
  SVC_HANDLE connection_ = 0;
  // Instances started through StartInstance, for TearDown to stop and release.
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(OdtTest, TheFrameProbesConfiguresAndHandsOutTheDefaultStreams) {
  _tagSYSMOD* module = &PrvOdtModule()->descriptor;
  // The probe has to succeed with neither an instance nor arguments.
  EXPECT_EQ(module->ioEntry(nullptr, IOCMD_AUTODETECT, nullptr), SVC_OK);
  EXPECT_EQ(module->driverType, AGENT_MODULE_KIND);
  EXPECT_STREQ(module->shortName, "odt");
  EXPECT_STREQ(module->description, "Test Dataset Connector");
  EXPECT_STREQ(module->notice1, "");
  EXPECT_STREQ(module->notice2, "");
  const struct {
    uint32_t kind;
    uint32_t status;
  } configurations[] = {{1, SVC_OK}, {2, SVC_OK}, {0, SVC_NOT_HANDLED}, {3, SVC_NOT_HANDLED}};
  for (const auto& c : configurations) {
    SVC_VARIANT arguments[7]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = c.kind;
    EXPECT_EQ(SvcCallDriverByHandle(odt_, IOCMD_CONFIGURATION, arguments), c.status) << c.kind;
  }
  // The default handler's logical streams: 1 to 16, then the end.
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[1].type = SVC_VT_NUMBER;
  std::vector<uint32_t> streams;
  uint32_t status = SVC_OK;
  // The array is not reset between calls, so a call finds the stream number the previous one left.
  // The size limit stops the loop should the end status not come.
  while ((status = SvcCallDriverByHandle(odt_, IOCMD_ODS_NEXT_STREAM, arguments)) == SVC_OK &&
         streams.size() < 20) {
    streams.push_back(arguments[1].value.u32);
  }
  EXPECT_EQ(status, ODT_STATUS_END_OF_OBJECT);
  std::vector<uint32_t> expected;
  for (uint32_t n = 1; n <= 16; ++n) expected.push_back(n);
  EXPECT_EQ(streams, expected);
}

TEST_F(OdtTest, ASecondInstanceLeavesTheClassesWithTheFirstAndRunsToo) {
  // The first instance to start owns both classes, and the second must not take them over.
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_CONTAINER), odt_);
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_OBJECT), odt_);
  EXPECT_EQ(LoadState(odt_), INSTANCE_RUNNING);
  const SVC_HANDLE second = StartInstance("odt2");
  ASSERT_NE(second, 0u);
  EXPECT_EQ(LoadState(second), INSTANCE_RUNNING);
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_CONTAINER), odt_);
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_OBJECT), odt_);
  // The second's stop takes nothing from the first; the first's stop gives the classes up.
  ASSERT_EQ(SvcStopInstance(second), SVC_OK);
  EXPECT_EQ(LoadState(second), INSTANCE_STOPPED);
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_OBJECT), odt_);
  // TearDown will stop this instance again, which is why it ignores the status.
  ASSERT_EQ(SvcStopInstance(odt_), SVC_OK);
  EXPECT_EQ(LoadState(odt_), INSTANCE_STOPPED);
  // 0 stands for a class without a driver.
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_CONTAINER), 0u);
  EXPECT_EQ(OdsClsGetClassDriverHandle(ODT_CLASS_OBJECT), 0u);
}

TEST_F(OdtTest, TheMachineShowsTheSetsInOrderAndASetItsObjects) {
  const Listing machine = List(Path({}));
  // Reaching the end of a listing is reported as SVC_NO_MORE, even when entries were found.
  EXPECT_EQ(machine.status, SVC_NO_MORE);
  ASSERT_EQ(machine.objects.size(), 1u);
  EXPECT_STREQ(machine.objects[0].name, "Test Data Sets");
  EXPECT_EQ(machine.objects[0].classId, ODT_CLASS_CONTAINER);
  EXPECT_EQ(machine.objects[0].flags, 32u);
  EXPECT_EQ(machine.objects[0].nameSpace, 5u);

  const Listing sets = List(Path({{ODT_CLASS_CONTAINER, OdtRootName}}));
  EXPECT_EQ(sets.status, SVC_NO_MORE);
  const std::vector<std::string> expected = {"Very Small Data Objects", "Small      Data Objects",
                                             "Medium     Data Objects", "Large      Data Objects"};
  std::vector<std::string> names;
  for (const DTBOBJECT& set : sets.objects) {
    names.push_back(set.name);
    EXPECT_EQ(set.classId, ODT_CLASS_CONTAINER);
    EXPECT_EQ(set.flags, 32u);
    EXPECT_EQ(set.nameSpace, 5u);
  }
  EXPECT_EQ(names, expected);

  // The large set has just 10 objects, few enough to check one by one.
  const Listing large = List(
      Path({{ODT_CLASS_CONTAINER, OdtRootName}, {ODT_CLASS_CONTAINER, "Large      Data Objects"}}));
  EXPECT_EQ(large.status, SVC_NO_MORE);
  ASSERT_EQ(large.objects.size(), 10u);
  for (uint32_t n = 0; n < 10; ++n) {
    const DTBOBJECT& object = large.objects[n];
    EXPECT_EQ(std::string(object.name), "Large      Data Object " + std::to_string(n));
    EXPECT_EQ(object.classId, ODT_CLASS_OBJECT);
    EXPECT_EQ(object.flags, 0u);
    EXPECT_EQ(object.nameSpace, 5u);
    // 34359738368 is 8 << 32, so the high half must hold 8 and the low half 0; dropping the high
    // half would show as a size of 0.
    EXPECT_EQ((uint64_t{object.dataSizeHigh} << 32) | object.dataSizeLow, 34'359'738'368u);
    EXPECT_EQ(object.otherInfo[8], n);  // byte 212
  }
  // 1000 entries within the 100 pages of List need at least 10 a page on average; a position lost
  // between pages would change the count.
  EXPECT_EQ(List(Path({{ODT_CLASS_CONTAINER, OdtRootName},
                       {ODT_CLASS_CONTAINER, "Medium     Data Objects"}}))
                .objects.size(),
            1000u);
  // The class is right but the name is unknown: the scan succeeds as an empty one and is not
  // refused.
  const Listing other = List(Path({{ODT_CLASS_CONTAINER, "Other Data Objects"}}));
  EXPECT_EQ(other.status, SVC_NO_MORE);
  EXPECT_TRUE(other.objects.empty());
}

TEST_F(OdtTest, OpensRefuseUnknownNamesAndForeignClasses) {
  uint32_t status = 0;
  // The first 12 characters, "Huge       D", match no set's prefix, so the agent finds no size and
  // refuses the open.
  OpenObject(ODS_OPEN_BACKUP,
             Path({{ODT_CLASS_CONTAINER, OdtRootName}, {ODT_CLASS_OBJECT, "Huge       Data 1"}}),
             &status);
  EXPECT_EQ(status, SVC_NO_MORE);
  // Containers open without a size lookup, since they hold attributes and no data.
  OpenObject(ODS_OPEN_BACKUP, Path({{ODT_CLASS_CONTAINER, OdtRootName}}), &status);
  EXPECT_EQ(status, SVC_OK);
  // A class the agent does not serve, handed to it directly.
  _tagODSOBJECT foreign{};
  // The agent checks the class before it looks at flags or path, so an otherwise zeroed object is
  // enough.
  foreign.classId = 0x700;
  SVC_VARIANT arguments[1]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = &foreign;
  EXPECT_EQ(SvcCallDriverByHandle(odt_, IOCMD_ODS_OBJECT_OPEN, arguments), ODT_STATUS_BAD_CLASS);
  EXPECT_EQ(SvcCallDriverByHandle(odt_, IOCMD_ODS_OBJECT_CLOSE, arguments), ODT_STATUS_BAD_CLASS);
}

TEST_F(OdtTest, AMediumObjectIsItsSizeInZerosInStreamOne) {
  // Runs uncompressed and then with compression type 1; sizes and offsets must come out the same.
  for (uint32_t compType : {0u, 1u}) {
    SCOPED_TRACE(compType);
    uint32_t end = 0;
    const std::vector<Buffer> buffers = Backup(ObjectPath(2, 7), &end, compType);
    EXPECT_EQ(end, ODT_STATUS_END_OF_OBJECT);
    // The attribute block is parsed as plain bytes, so the marker is looked up in the uncompressed
    // run.
    if (compType == 0) {
      std::string block = AttributeBlock(buffers);
      const char* marker = TagValue(block, ODS_TAG_VALUE_20);
      ASSERT_NE(marker, nullptr);
      EXPECT_EQ(bytes::GetU32(reinterpret_cast<const uint8_t*>(marker)), ODT_MARKER);
    }
    uint64_t total = 0;
    for (const Buffer& buffer : buffers) {
      // Stream 0 holds attributes and does not count towards the object's size.
      if (buffer.header.logStrId == 0) continue;
      EXPECT_EQ(buffer.header.logStrId, 1u);
      // Offsets must continue where the previous buffer ended, without a gap or an overlap.
      EXPECT_EQ(buffer.header.offset, total);
      EXPECT_EQ(buffer.header.uncSize % 256, 0u);
      // A compressed buffer's data is not the original bytes, so its uncompressed size is checked
      // and its content is not.
      if (buffer.header.tag != SYSDATA_TAG_COMPRESSED) {
        EXPECT_EQ(buffer.data, std::string(buffer.header.uncSize, '\0'));
      }
      total += buffer.header.uncSize;
    }
    EXPECT_EQ(total, kMedium);
  }
}

TEST_F(OdtTest, ALargeReadPassesFourGiBAndEndsAtTheClose) {
  uint32_t status = 0;
  // Set 3 holds the 32 GiB objects.
  const SVC_HANDLE handle = OpenObject(ODS_OPEN_BACKUP, ObjectPath(3, 0), &status);
  ASSERT_EQ(status, SVC_OK);
  void* record = nullptr;
  // The pin keeps the object's record valid while the loop works on it directly.
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
  auto* object = static_cast<_tagODSOBJECT*>(record);
  // Taken in process, so no byte is copied: the offsets must run on past 32 bits.
  uint64_t next = 0;
  bool passed = false;
  // Goes 2 MiB beyond 4 GiB, far enough to see offsets past the boundary without reading the full
  // object.
  while (next < kFourGiB + 2 * kMedium) {
    _tagSYSIO* buffer = nullptr;
    ASSERT_EQ(OdsClsClientGetObjectReadBuffer(object, &buffer), SVC_OK);
    // Copied before the buffer is handed back, since it may be refilled afterwards.
    const SYSDATA header = PrvGetHeader(buffer);
    ASSERT_EQ(OdsClsClientPutObjectReadBuffer(object, buffer), SVC_OK);
    if (header.logStrId == 0) continue;
    ASSERT_EQ(header.logStrId, 1u);
    // An offset kept in 32 bits would fall back to 0 at 4 GiB and fail here.
    ASSERT_EQ(header.offset, next);
    passed = passed || header.offset > kFourGiB;
    next += header.uncSize;
  }
  EXPECT_TRUE(passed);
  // The pin is dropped before the close, which ends a read still in progress.
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
  // Most of the object is unread, so the close stops the agent's read and reports that instead of
  // SVC_OK.
  EXPECT_EQ(Close(connection_, handle), SVC_STOP_REQUESTED);
}

TEST_F(OdtTest, ARestoreTakesOnlyZerosThatAddUpToTheObject) {
  uint32_t end = 0;
  // Supplies the attributes, marker included, without which the agent would refuse the restore at
  // its open.
  const std::vector<Buffer> backup = Backup(ObjectPath(2, 3), &end);
  const std::string block = AttributeBlock(backup);
  // The medium object makes 1048576 / 65536 = 16 pieces, numbered 0 to 15.
  constexpr uint32_t kPiece = 65536;
  const std::string zeros(kPiece, '\0');
  std::string damaged = zeros;
  damaged[1234] = 1;
  const struct {
    const char* what;
    uint32_t damagedPiece;  // sent with a non-zero byte
    uint32_t skippedPiece;  // left out, a gap or a short total
    uint32_t extraPieces;
    // The expected result of the close. ~0u matches no piece number, so it switches a fault off.
    uint32_t status;
  } cases[] = {
      {"whole", ~0u, ~0u, 0, SVC_OK},
      {"a non-zero byte", 5, ~0u, 0, ODT_STATUS_BAD_DATA},
      {"a gap", ~0u, 7, 0, ODT_STATUS_BAD_DATA},
      {"a short total", ~0u, 15, 0, ODT_STATUS_BAD_DATA},
      {"too many bytes", ~0u, ~0u, 1, ODT_STATUS_BAD_DATA},
  };
  // Without piece 7, piece 8 arrives at offset 524288 while the agent expects 458752. Without
  // piece 15 the offsets fit but the total stops at 983040. An extra piece 16 finds 0 bytes left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t status = 0;
    const SVC_HANDLE target = OpenObject(ODS_OPEN_RESTORE, ObjectPath(2, 3), &status);
    ASSERT_EQ(status, SVC_OK);
    // The attributes go first because the agent's open checks the marker they carry.
    ASSERT_EQ(Write(connection_, target, Header(0, 0, block), block), SVC_OK);
    uint32_t written = SVC_OK;
    const uint32_t pieces = kMedium / kPiece + c.extraPieces;
    // Stops at the first refused write, as the agent's Write has returned by then.
    for (uint32_t piece = 0; piece < pieces && written == SVC_OK; ++piece) {
      if (piece == c.skippedPiece) continue;
      const std::string& data = piece == c.damagedPiece ? damaged : zeros;
      written = Write(connection_, target, Header(1, uint64_t{piece} * kPiece, data), data);
    }
    // The agent may reject a piece after its write was already accepted, so either result is
    // allowed here. The close must give the definite one.
    EXPECT_TRUE(written == SVC_OK || written == c.status) << written;
    EXPECT_EQ(Close(connection_, target), c.status);
    EXPECT_EQ(Release(connection_, target), SVC_OK);
  }
}

TEST_F(OdtTest, ARestoreOfAnObjectWithoutTheMarkerIsRefusedAtItsOpen) {
  uint32_t end = 0;
  std::string block = AttributeBlock(Backup(ObjectPath(2, 1), &end));
  char* marker = TagValue(block, ODS_TAG_VALUE_20);
  ASSERT_NE(marker, nullptr);
  // Overwrites the marker 255 with another value of the same length, so the rest of the block
  // stays intact.
  bytes::PutU32(reinterpret_cast<uint8_t*>(marker), 20);
  uint32_t status = 0;
  const SVC_HANDLE target = OpenObject(ODS_OPEN_RESTORE, ObjectPath(2, 1), &status);
  // The open request succeeds because the attributes that hold the marker have not arrived yet.
  ASSERT_EQ(status, SVC_OK);
  ASSERT_EQ(Write(connection_, target, Header(0, 0, block), block), SVC_OK);
  const std::string zeros(4096, '\0');
  // The agent's refusal surfaces with the first data written after the attributes.
  EXPECT_EQ(Write(connection_, target, Header(1, 0, zeros), zeros), ODT_STATUS_FOREIGN);
  // The refusal was already reported by the write, and the close does not repeat it.
  EXPECT_EQ(Close(connection_, target), SVC_OK);
}

}  // namespace
