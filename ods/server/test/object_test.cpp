// Objects with the test agent: reading through OBJECT and READ_OBJECT, compressed or not;
// restoring through WRITE_OBJECT with its deferred open; closing during a pass; releasing;
// who may use an object.
#include <gtest/gtest.h>

#include "fault_points.h"
#include "obj_fixture.h"
#include "odsx_int.h"

namespace {

using namespace obj_fixture;
using testagent::kDirectoryClass;
using testagent::kFileClass;

class DataObjectTest : public OdsTest {
 protected:
  // Allocates and opens an object for reading; its handle.
  SVC_HANDLE OpenForReading(SVC_HANDLE connection, uint32_t classId, const std::string& name,
                            uint32_t compType = 0) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection, &object), SVC_OK);
    EXPECT_EQ(Open(connection, object, ODS_OPEN_BACKUP, PathOf(classId, name), compType), SVC_OK);
    return object;
  }

  static std::string DataOf(const std::vector<Buffer>& buffers, bool attributes) {
    std::string joined;
    for (const Buffer& buffer : buffers) {
      if ((buffer.header.logStrId == 0) != attributes) continue;
      joined += buffer.header.tag == SYSDATA_TAG_COMPRESSED ? Inflate(buffer) : buffer.data;
    }
    return joined;
  }

  static std::string Inflate(const Buffer& buffer) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
    std::string plain(SYSDATA_MAX_DATA, '\0');
    uint32_t length = SYSDATA_MAX_DATA;
    EXPECT_EQ(SvcDecompress(context, buffer.data.data(), static_cast<uint32_t>(buffer.data.size()),
                            plain.data(), &length),
              SVC_OK);
    EXPECT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
    plain.resize(length);
    return plain;
  }
};

TEST_F(DataObjectTest, AReadGivesTheAttributeBlockThenTheData) {
  for (uint32_t classId : {kFileClass, kDirectoryClass}) {
    SCOPED_TRACE(classId);
    const std::string name = "obj" + std::to_string(classId);
    const std::string content = Random(2'500'000, classId);
    testagent::SetContent(name, content);
    SVC_HANDLE connection = Remote();
    SVC_HANDLE object = OpenForReading(connection, classId, name);
    uint32_t end = 0;
    std::vector<Buffer> buffers = ReadAll(connection, object, &end);
    EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    ASSERT_FALSE(buffers.empty());
    EXPECT_EQ(buffers.front().header.logStrId, 0u);
    const std::string block = DataOf(buffers, true);
    EXPECT_EQ(TagsOf(block), (std::vector<uint32_t>{1, 5, 3, testagent::kAgentTag, 4, 20, 44, 45}));
    EXPECT_EQ(block, AttributesOf(object));
    EXPECT_EQ(DataOf(buffers, false), content);
    uint64_t offset = 0;
    for (const Buffer& buffer : buffers) {
      if (buffer.header.logStrId == 0) continue;
      EXPECT_EQ(buffer.header.logStrId, 1u);
      EXPECT_EQ(buffer.header.tag, SYSDATA_TAG_UNCOMPRESSED);
      EXPECT_EQ(buffer.header.cmpSize, buffer.header.uncSize);
      EXPECT_LE(buffer.header.uncSize, SYSDATA_MAX_DATA);
      EXPECT_EQ(buffer.header.offset, offset);
      offset += buffer.header.uncSize;
    }
    // After the end, reads keep telling it.
    EXPECT_EQ(Read(connection, object).status, ODS_STATUS_END_OF_OBJECT);
    EXPECT_EQ(Close(connection, object, ODS_CLOSE_READ_TO_END), SVC_OK);
    EXPECT_EQ(testagent::SeenOf(name).opens, 1u);
    EXPECT_EQ(testagent::SeenOf(name).closes, 1u);
    EXPECT_EQ(testagent::SeenOf(name).objectFlags & ODS_CLOSE_READ_TO_END, ODS_CLOSE_READ_TO_END);
    EXPECT_EQ(Release(connection, object), SVC_OK);
  }
}

TEST_F(DataObjectTest, ALargeAttributeBlockTravelsInRisingStreamZeroBuffers) {
  testagent::SetAttributeBytes(2 * 1024 * 1024);
  SVC_HANDLE connection = Remote();
  SVC_HANDLE object = OpenForReading(connection, kFileClass, "big");
  uint32_t end = 0;
  std::vector<Buffer> buffers = ReadAll(connection, object, &end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
  uint64_t offset = 0;
  uint32_t attributeBuffers = 0;
  for (const Buffer& buffer : buffers) {
    if (buffer.header.logStrId != 0) continue;
    ++attributeBuffers;
    EXPECT_EQ(buffer.header.offset, offset);
    offset += buffer.header.uncSize;
  }
  EXPECT_EQ(attributeBuffers, 3u);
  EXPECT_EQ(DataOf(buffers, true), AttributesOf(object));
  EXPECT_EQ(Close(connection, object), SVC_OK);
}

TEST_F(DataObjectTest, CompressionShrinksTextAndLeavesRandomDataAsItIs) {
  const struct {
    const char* name;
    std::string content;
    bool shrinks;
  } cases[] = {
      {"text", Text(3'000'000), true},
      {"random", Random(1'500'000, 7), false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    testagent::SetContent(one.name, one.content);
    SVC_HANDLE connection = Remote();
    SVC_HANDLE object = OpenForReading(connection, kFileClass, one.name, ODS_COMPRESS_ON);
    uint32_t end = 0;
    std::vector<Buffer> buffers = ReadAll(connection, object, &end);
    EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    for (const Buffer& buffer : buffers) {
      if (buffer.header.logStrId == 0) continue;
      EXPECT_EQ(buffer.header.compType, 1u);
      EXPECT_LE(buffer.header.uncSize, uint32_t{SYSDATA_MAX_DATA} - ODS_COMPRESS_WORK_BYTES);
      if (one.shrinks) {
        EXPECT_EQ(buffer.header.tag, SYSDATA_TAG_COMPRESSED);
        EXPECT_LT(buffer.header.cmpSize, buffer.header.uncSize);
      } else {
        EXPECT_EQ(buffer.header.tag, 0u);
        EXPECT_EQ(buffer.header.cmpSize, buffer.header.uncSize);
      }
    }
    EXPECT_EQ(DataOf(buffers, false), one.content);
    EXPECT_EQ(Close(connection, object), SVC_OK);
  }
}

TEST_F(DataObjectTest, ABufferFilledPastItsCapacityEndsTheRead) {
  for (uint32_t compType : {0u, 1u}) {
    SCOPED_TRACE(compType);
    testagent::SetContent("over", Text(5000));
    testagent::Oversize("over");
    SVC_HANDLE connection = Remote();
    SVC_HANDLE object = OpenForReading(connection, kFileClass, "over", compType);
    uint32_t end = 0;
    std::vector<Buffer> buffers = ReadAll(connection, object, &end);
    EXPECT_EQ(end, SVC_BAD_ARGUMENT);
    for (const Buffer& buffer : buffers) EXPECT_EQ(buffer.header.logStrId, 0u);
    EXPECT_EQ(Close(connection, object), SVC_BAD_ARGUMENT);
    EXPECT_EQ(Release(connection, object), SVC_OK);
  }
}

TEST_F(DataObjectTest, RequestsOutOfTheirModeAreRefused) {
  SVC_HANDLE connection = Remote();
  testagent::SetContent("a", Text(10));
  SVC_HANDLE reading = OpenForReading(connection, kFileClass, "a");
  EXPECT_EQ(Write(connection, reading, Header(1, 0, "xyz"), "xyz"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Open(connection, reading, ODS_OPEN_BACKUP, PathOf(kFileClass, "a")), SVC_NOT_HANDLED);
  EXPECT_EQ(testagent::SeenOf("a").opens, 1u);
  SVC_HANDLE writing = 0;
  ASSERT_EQ(Allocate(connection, &writing), SVC_OK);
  EXPECT_EQ(Read(connection, writing).status, SVC_BAD_ARGUMENT);  // not open at all
  EXPECT_EQ(Open(connection, writing, 4, PathOf(kFileClass, "b")), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Open(connection, writing, ODS_OPEN_RESTORE, PathOf(kFileClass, "b")), SVC_OK);
  EXPECT_EQ(Read(connection, writing).status, SVC_BAD_ARGUMENT);
  // A class without driver.
  SVC_HANDLE orphan = 0;
  ASSERT_EQ(Allocate(connection, &orphan), SVC_OK);
  EXPECT_EQ(Open(connection, orphan, ODS_OPEN_BACKUP, PathOf(0x604, "c")), SVC_NOT_RUNNING);
  EXPECT_EQ(Read(connection, orphan).status, SVC_BAD_ARGUMENT);
  // Operation 5 is no operation.
  ODS_OBJECT_REQUEST unknown{};
  unknown.operation = 5;
  unknown.object = orphan;
  EXPECT_EQ(Object(connection, unknown).status, SVC_NOT_HANDLED);
}

TEST_F(DataObjectTest, AnotherConnectionMayNotUseTheObject) {
  SVC_HANDLE owner = Remote();
  SVC_HANDLE other = Remote();
  testagent::SetContent("mine", Text(5000));
  SVC_HANDLE object = OpenForReading(owner, kFileClass, "mine");
  EXPECT_EQ(Read(other, object).status, ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Write(other, object, Header(1, 0, "x"), "x"), ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Close(other, object), ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Open(other, object, ODS_OPEN_BACKUP, PathOf(kFileClass, "mine")), ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Release(other, object), ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 1u);
  uint32_t end = 0;
  EXPECT_EQ(DataOf(ReadAll(owner, object, &end), false), Text(5000));
  EXPECT_EQ(testagent::SeenOf("mine").closes, 0u);
}

TEST_F(DataObjectTest, AConnectionHoldsNoMoreObjectsThanItsCap) {
  fault_points::SetValue(kOdsObjectCapPoint, 3);
  SVC_HANDLE connection = Remote();
  SVC_HANDLE other = Remote();
  SVC_HANDLE object = 0;
  for (int made = 0; made < 3; ++made) ASSERT_EQ(Allocate(connection, &object), SVC_OK);
  EXPECT_EQ(Allocate(connection, &object), SVC_NO_MEMORY);
  EXPECT_EQ(object, 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 3u);
  EXPECT_EQ(Allocate(other, &object), SVC_OK);
  // The connection's objects end with it, their private tasks with them.
  EXPECT_EQ(PrvReleaseObjectsOfConnection(connection), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), 1u);
}

TEST_F(DataObjectTest, APathLongerThanItsBoundIsRefusedWhole) {
  SVC_HANDLE connection = Remote();
  SVC_HANDLE object = 0;
  ASSERT_EQ(Allocate(connection, &object), SVC_OK);
  _tagDTBPATH path = PathOf(kFileClass, "x");
  std::vector<uint8_t> body(uint32_t{ODS_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES + 4200);
  bytes::PutU32(body.data(), ODS_OBJECT_OPEN);
  bytes::PutU64(body.data() + 4, object);
  bytes::PutU32(body.data() + 20, ODS_OPEN_BACKUP);
  std::memcpy(body.data() + 40, &path, EntGetPathLength(&path));
  bytes::PutU32(body.data() + 40, 4092);  // a path of 4,100 bytes
  Reply reply = Send(connection, ODS_REQUEST_OBJECT, body, PrvRpl_ODS_OBJECT);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(testagent::SeenOf("x").opens, 0u);
}

// Compressed or not, and with the agent keeping the bytes or only their count and digest (as
// the benchmarks' agent does): what it was given is the object whole.
TEST_F(DataObjectTest, ARestoreRebuildsTheObjectFromItsBuffers) {
  const struct {
    uint32_t compType;
    bool keep;
  } kCases[] = {{0, true}, {1, true}, {0, false}, {1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "compType " << c.compType << " keep " << c.keep);
    const uint32_t compType = c.compType;
    const std::string name = "file" + std::to_string(compType) + (c.keep ? "k" : "d");
    const std::string content = Text(1'200'000) + Random(900'000, 3);
    testagent::SetContent(name, content);
    testagent::KeepWritten(c.keep);
    SVC_HANDLE connection = Remote();
    SVC_HANDLE source = OpenForReading(connection, kFileClass, name, compType);
    uint32_t end = 0;
    std::vector<Buffer> buffers = ReadAll(connection, source, &end);
    ASSERT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    ASSERT_EQ(Close(connection, source), SVC_OK);
    SVC_HANDLE target = 0;
    ASSERT_EQ(Allocate(connection, &target), SVC_OK);
    ASSERT_EQ(Open(connection, target, ODS_OPEN_RESTORE, PathOf(kFileClass, name)), SVC_OK);
    EXPECT_EQ(testagent::SeenOf(name).opens, 1u);  // deferred: nothing sent yet
    for (const Buffer& buffer : buffers) {
      ASSERT_EQ(Write(connection, target, buffer.header, buffer.data), SVC_OK);
    }
    EXPECT_EQ(Close(connection, target, ODS_CLOSE_KEEP), SVC_OK);
    const testagent::Seen seen = testagent::SeenOf(name);
    EXPECT_EQ(seen.opens, 2u);
    EXPECT_EQ(seen.closes, 2u);
    EXPECT_EQ(seen.written, c.keep ? content : std::string());
    EXPECT_EQ(seen.writtenBytes, content.size());
    EXPECT_EQ(seen.writtenDigest, testagent::Digest(content));
    EXPECT_EQ(seen.value20, 0x20 + kFileClass);  // from the written block's tag 20
    EXPECT_EQ(seen.lastGet, ODS_STATUS_END_OF_OBJECT);
    EXPECT_EQ(Release(connection, target), SVC_OK);
    EXPECT_EQ(Release(connection, source), SVC_OK);
  }
}

// The attribute block of a backup of the name, as its buffers carried it.
class ObjectRestoreTest : public DataObjectTest {
 protected:
  std::string BlockOf(const std::string& name) {
    SVC_HANDLE connection = Remote();
    SVC_HANDLE source = OpenForReading(connection, kFileClass, name);
    uint32_t end = 0;
    std::string block = DataOf(ReadAll(connection, source, &end), true);
    EXPECT_EQ(Release(connection, source), SVC_OK);
    return block;
  }
  SVC_HANDLE Deferred(SVC_HANDLE connection, const std::string& name,
                      uint32_t classId = kFileClass) {
    SVC_HANDLE target = 0;
    EXPECT_EQ(Allocate(connection, &target), SVC_OK);
    EXPECT_EQ(Open(connection, target, ODS_OPEN_RESTORE, PathOf(classId, name)), SVC_OK);
    return target;
  }
};

TEST_F(ObjectRestoreTest, AttributeOnlyObjectIsOpenedAndClosedAtItsClose) {
  const std::string block = BlockOf("attrs");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "attrs");
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("attrs").opens, 1u);
  EXPECT_EQ(Close(connection, target), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("attrs").opens, 2u);
  EXPECT_EQ(testagent::SeenOf("attrs").closes, 2u);
  EXPECT_EQ(testagent::SeenOf("attrs").written, "");
}

TEST_F(ObjectRestoreTest, AttributeOffsetsMustFollowTheBlockBuiltSoFar) {
  const std::string block = BlockOf("pieces");
  ASSERT_GT(block.size(), 40u);
  const struct {
    const char* what;
    std::vector<std::pair<uint64_t, size_t>> pieces;  // offset, size
    uint32_t lastStatus;
    bool whole;
  } cases[] = {
      {"contiguous pieces of any size",
       {{0, 1}, {1, 7}, {8, 13}, {21, block.size() - 21}},
       SVC_OK,
       true},
      {"a gap", {{0, 8}, {9, 8}}, SVC_RAW_OFFSET, false},
      {"an overlap", {{0, 8}, {4, 8}}, SVC_RAW_OFFSET, false},
      {"a high offset word", {{0, 8}, {(1ull << 32) + 8, 8}}, SVC_RAW_OFFSET, false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    SVC_HANDLE connection = Remote();
    SVC_HANDLE target = Deferred(connection, "pieces");
    uint32_t status = SVC_OK;
    for (const auto& [offset, size] : one.pieces) {
      const std::string piece = block.substr(offset & 0xFFFFFFFF, size);
      status = Write(connection, target, Header(0, offset, piece), piece);
    }
    EXPECT_EQ(status, one.lastStatus);
    if (one.whole) {
      EXPECT_EQ(AttributesOf(target), block);
    }
    EXPECT_EQ(Release(connection, target), SVC_OK);
  }
}

TEST_F(ObjectRestoreTest, ABlockBeyondItsBoundIsRefused) {
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "huge");
  const std::string piece(SYSDATA_MAX_DATA, 'a');
  uint32_t status = SVC_OK;
  uint64_t offset = 0;
  for (int sent = 0; sent < 17 && status == SVC_OK; ++sent) {
    status = Write(connection, target, Header(0, offset, piece), piece);
    offset += piece.size();
  }
  EXPECT_EQ(status, SVC_RAW_OFFSET);
  EXPECT_EQ(offset, 17ull * SYSDATA_MAX_DATA);
}

TEST_F(ObjectRestoreTest, TheWrittenPathMustBeOfTheOpenedClass) {
  const std::string block = BlockOf("cls");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "cls", kDirectoryClass);
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  EXPECT_EQ(Write(connection, target, Header(1, 0, "data"), "data"), ODS_STATUS_BAD_CLASS);
  EXPECT_EQ(testagent::SeenOf("cls").opens, 1u);
  EXPECT_EQ(Close(connection, target), ODS_STATUS_BAD_CLASS);
}

TEST_F(ObjectRestoreTest, AnOpenTheAgentRefusesClosesTheObject) {
  const std::string block = BlockOf("refused");
  testagent::FailOpen("refused", 9);
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "refused");
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  EXPECT_EQ(Write(connection, target, Header(1, 0, "data"), "data"), 9u);
  EXPECT_EQ(Write(connection, target, Header(1, 0, "data"), "data"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Close(connection, target), SVC_OK);
  const testagent::Seen seen = testagent::SeenOf("refused");
  EXPECT_EQ(seen.opens, 2u);   // the backup's and the refused one
  EXPECT_EQ(seen.closes, 1u);  // the backup's only
  EXPECT_EQ(seen.written, "");
  // The object opens again as new.
  testagent::FailOpen("refused", 0);
  EXPECT_EQ(Open(connection, target, ODS_OPEN_RESTORE, PathOf(kFileClass, "refused")), SVC_OK);
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  EXPECT_EQ(Write(connection, target, Header(1, 0, "data"), "data"), SVC_OK);
  EXPECT_EQ(Close(connection, target), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("refused").written, "data");
}

TEST_F(ObjectRestoreTest, ACompressedBufferOfTheWrongSizeReachesNobody) {
  const std::string block = BlockOf("packed");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "packed");
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  const std::string plain = Text(50'000);
  SVC_HANDLE context = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
  std::string packed(plain.size() + 64, '\0');
  uint32_t length = 0;
  ASSERT_EQ(SvcCompress(context, plain.data(), static_cast<uint32_t>(plain.size()), packed.data(),
                        &length),
            SVC_OK);
  ASSERT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
  packed.resize(length);
  SYSDATA header = Header(1, 0, packed);
  header.tag = SYSDATA_TAG_COMPRESSED;
  header.compType = 1;
  header.uncSize = static_cast<uint32_t>(plain.size()) + 1;
  EXPECT_EQ(Write(connection, target, header, packed), SVC_BAD_ARGUMENT);
  header.uncSize = static_cast<uint32_t>(plain.size());
  EXPECT_EQ(Write(connection, target, header, packed), SVC_OK);
  EXPECT_EQ(Close(connection, target), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("packed").written, plain);
}

TEST_F(ObjectRestoreTest, AFailedAgentIsToldWithinFiveBuffers) {
  const std::string block = BlockOf("fails");
  testagent::FailData("fails", 2, 7);
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "fails");
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  const std::string piece = Random(300'000, 1);
  uint32_t status = SVC_OK;
  int sent = 0;
  uint64_t offset = 0;
  while (status == SVC_OK && sent < 20) {
    status = Write(connection, target, Header(1, offset, piece), piece);
    offset += piece.size();
    ++sent;
  }
  EXPECT_EQ(status, 7u);
  EXPECT_LE(sent, 2 + 1 + 5 + 1);
  EXPECT_EQ(Close(connection, target), 7u);
  EXPECT_EQ(testagent::SeenOf("fails").written.size(), 2 * piece.size());
}

TEST_F(DataObjectTest, ACloseDuringAReadStopsTheAgentWith66) {
  testagent::SetContent("slow", Random(8'000'000, 2));
  testagent::HoldRead("slow");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE object = OpenForReading(connection, kDirectoryClass, "slow");
  ASSERT_TRUE(testagent::WaitHeld("slow"));
  testagent::Release();
  // The agent fills the pool and waits for a free buffer; the close stops it there.
  EXPECT_EQ(Close(connection, object), SVC_STOP_REQUESTED);
  EXPECT_EQ(testagent::SeenOf("slow").lastGet, SVC_STOP_REQUESTED);
  EXPECT_EQ(testagent::SeenOf("slow").closes, 1u);
  EXPECT_EQ(Release(connection, object), SVC_OK);
}

TEST_F(ObjectRestoreTest, ACloseDuringAWriteLetsTheAgentDrainFirst) {
  const std::string block = BlockOf("drain");
  testagent::HoldWrite("drain");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = Deferred(connection, "drain");
  ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
  const std::string piece = Text(100'000);
  std::string sent;
  for (int at = 0; at < 4; ++at) {
    ASSERT_EQ(Write(connection, target, Header(1, sent.size(), piece), piece), SVC_OK);
    sent += piece;
  }
  ASSERT_TRUE(testagent::WaitHeld("drain"));
  testagent::Release();
  EXPECT_EQ(Close(connection, target), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("drain").written, sent);
  EXPECT_EQ(testagent::SeenOf("drain").lastGet, ODS_STATUS_END_OF_OBJECT);
}

// The open marks the pass running before the service thread wakes: a close that follows at
// once still drains what was queued, every time, on one object opened again and again.
TEST_F(ObjectRestoreTest, ACloseRightAfterTheFirstDataStillDrainsIt) {
  const std::string block = BlockOf("quick");
  SVC_HANDLE connection = Remote();
  SVC_HANDLE target = 0;
  ASSERT_EQ(Allocate(connection, &target), SVC_OK);
  for (int pass = 0; pass < 50; ++pass) {
    SCOPED_TRACE(pass);
    const std::string piece = Text(4096 + pass);
    ASSERT_EQ(Open(connection, target, ODS_OPEN_RESTORE, PathOf(kFileClass, "quick")), SVC_OK);
    ASSERT_EQ(Write(connection, target, Header(0, 0, block), block), SVC_OK);
    ASSERT_EQ(Write(connection, target, Header(1, 0, piece), piece), SVC_OK);
    ASSERT_EQ(Close(connection, target), SVC_OK);
    const testagent::Seen seen = testagent::SeenOf("quick");
    EXPECT_EQ(seen.written, piece);
    EXPECT_EQ(seen.lastGet, ODS_STATUS_END_OF_OBJECT);
    EXPECT_EQ(seen.opens, static_cast<uint32_t>(pass + 2)) << "the read for the block, then each";
    EXPECT_EQ(seen.closes, seen.opens);
  }
  EXPECT_EQ(Release(connection, target), SVC_OK);
}

// Reads in quick turn, each on a new object: a close at once after the open stops the pass or
// finds it done, never leaving it running, so the next open reads the whole file to its end.
TEST_F(DataObjectTest, OpensAndClosesInQuickTurnEndEachPass) {
  const std::string content = Text(5000);
  testagent::SetContent("turn", content);
  SVC_HANDLE connection = Remote();
  for (uint32_t pass = 0; pass < 50; ++pass) {
    SCOPED_TRACE(pass);
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    ASSERT_EQ(Open(connection, object, ODS_OPEN_BACKUP, PathOf(kFileClass, "turn")), SVC_OK);
    const uint32_t closed = Close(connection, object);
    EXPECT_TRUE(closed == SVC_OK || closed == SVC_STOP_REQUESTED) << closed;
    ASSERT_EQ(Open(connection, object, ODS_OPEN_BACKUP, PathOf(kFileClass, "turn")), SVC_OK);
    uint32_t end = 0;
    EXPECT_EQ(DataOf(ReadAll(connection, object, &end), false), content);
    EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    EXPECT_EQ(Close(connection, object), SVC_OK);
    EXPECT_EQ(Release(connection, object), SVC_OK);
    EXPECT_EQ(testagent::SeenOf("turn").closes, 2 * (pass + 1));
  }
}

TEST_F(DataObjectTest, AReleaseTakesThePrivateTaskAndTheThreadAlong) {
  const uint32_t objects = HandleCount(HANDLE_TYPE_ODSOBJECT);
  const uint32_t tasks = HandleCount(HANDLE_TYPE_ODSTSK);
  SVC_HANDLE connection = Remote();
  testagent::SetContent("gone", Text(3000));
  SVC_HANDLE object = OpenForReading(connection, kFileClass, "gone");
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), tasks + 1);
  // Released while open: the close comes first.
  EXPECT_EQ(Release(connection, object), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("gone").closes, 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), objects);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), tasks);
  EXPECT_EQ(PrvReleaseObjectHandle(object), SVC_INVALID_HANDLE);
}

TEST_F(DataObjectTest, ObjectInfoOutlivesTheClose) {
  SVC_HANDLE connection = Remote();
  testagent::SetContent("info", Text(10));
  SVC_HANDLE object = OpenForReading(connection, kFileClass, "info");
  uint32_t end = 0;
  ReadAll(connection, object, &end);
  ASSERT_EQ(Close(connection, object), SVC_OK);
  uint32_t info[ODS_OBJECT_INFO_WORDS]{};
  ASSERT_EQ(PrvGetObjectInfo(object, info), SVC_OK);
  EXPECT_EQ(info[0], 0x20 + kFileClass);
  EXPECT_EQ(info[2], 45u);
  EXPECT_EQ(info[3], uint32_t{ODS_OPEN_VALUE_44_DEFAULT});
}

// Bytes of a reply that carry no field are zero, whatever its buffer held before. Every request
// goes out over a buffer whose bytes the request leaves unset hold a stale mark, so that the
// pool buffers the replies later go out in carry it too, as one that held another object's
// data does; failures are answered in the request's own buffer.
TEST_F(ObjectRestoreTest, RepliesCarryZerosWhereTheyHaveNoField) {
  constexpr uint8_t kStale = 0xA5;
  const std::string content = Text(9'500'000) + Random(300'000, 11);
  testagent::SetContent("stale", content);
  SVC_HANDLE connection = Remote();
  const auto stale = [&](uint8_t* packet, uint32_t total) {
    uint32_t capacity = 0;
    uint8_t* held = nullptr;
    ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &held), SVC_OK);
    ASSERT_GE(capacity, total);
    std::memset(packet + SVC_PACKET_HEADER_BYTES, kStale, capacity - SVC_PACKET_HEADER_BYTES);
  };
  const auto readOver = [&](SVC_HANDLE object) {
    const uint32_t total = ODS_READ_OBJECT_REQUEST_BYTES;
    return Exchange(
        connection, ODS_REQUEST_READ_OBJECT, total,
        [&](uint8_t* packet) {
          stale(packet, total);
          bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES, object);
        },
        PrvRpl_ODS_READ_OBJECT);
  };
  const auto writeOver = [&](SVC_HANDLE object, const Buffer& buffer) {
    const uint32_t total = ODS_DATA_HEADER_BYTES + static_cast<uint32_t>(buffer.data.size());
    return Exchange(
        connection, ODS_REQUEST_WRITE_OBJECT, total,
        [&](uint8_t* packet) {
          stale(packet, total);
          bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES, object);
          ASSERT_EQ(OdsClsPut_SYSDATA(&buffer.header, SYSDATA_BYTES, packet + ODS_SYSDATA_AT),
                    SVC_OK);
          std::memcpy(packet + ODS_DATA_HEADER_BYTES, buffer.data.data(), buffer.data.size());
        },
        PrvRpl_ODS_WRITE_OBJECT);
  };
  struct Span {
    uint32_t from, to;
  };
  // The offsets of a reply's fixed part that are neither header nor field and are not zero.
  const auto staleFiller = [](const Reply& reply, uint32_t fixed, std::vector<Span> fields) {
    std::vector<uint32_t> offsets;
    for (uint32_t at = SVC_PACKET_HEADER_BYTES; at < fixed && at < reply.packet.size(); ++at) {
      bool field = false;
      for (const Span& span : fields) field = field || (at >= span.from && at < span.to);
      if (!field && reply.packet[at] != 0) offsets.push_back(at);
    }
    return offsets;
  };

  SVC_HANDLE source = 0;
  ASSERT_EQ(Allocate(connection, &source), SVC_OK);
  ASSERT_EQ(Open(connection, source, ODS_OPEN_BACKUP, PathOf(kFileClass, "stale")), SVC_OK);
  std::vector<Reply> reads;
  std::vector<Buffer> buffers;
  for (int guard = 0; guard < 10000; ++guard) {
    Reply reply = readOver(source);
    reads.push_back(reply);
    if (reply.status != SVC_OK) break;
    ODS_DATA_HEADER header{};
    ASSERT_EQ(OdsGetReply_READ_OBJECT(reply.packet.data(), reply.length, &header), SVC_OK);
    Buffer buffer;
    buffer.header = header.data;
    buffer.data.assign(reply.packet.begin() + ODS_DATA_HEADER_BYTES, reply.packet.end());
    buffers.push_back(buffer);
  }
  ASSERT_EQ(reads.back().status, ODS_STATUS_END_OF_OBJECT);
  ASSERT_GT(buffers.size(), 2 * size_t{ODS_POOL_BUFFERS});
  ASSERT_EQ(Close(connection, source), SVC_OK);

  SVC_HANDLE target = Deferred(connection, "stale");
  std::vector<Reply> writes;
  for (const Buffer& buffer : buffers) {
    writes.push_back(writeOver(target, buffer));
    ASSERT_EQ(writes.back().status, SVC_OK);
  }
  ASSERT_EQ(Close(connection, target, ODS_CLOSE_KEEP), SVC_OK);
  EXPECT_EQ(testagent::SeenOf("stale").written, content);
  // A write to the closed object is refused in the request's own buffer.
  writes.push_back(writeOver(target, buffers.back()));
  EXPECT_NE(writes.back().status, SVC_OK);

  const struct {
    const char* request;
    const std::vector<Reply>& replies;
    uint32_t fixed;
    std::vector<Span> fields;
  } kReplies[] = {
      {"READ_OBJECT",
       reads,
       ODS_DATA_HEADER_BYTES,
       {{20, 28}, {ODS_SYSDATA_AT, ODS_DATA_HEADER_BYTES}}},
      {"WRITE_OBJECT", writes, ODS_WRITE_OBJECT_REPLY_BYTES, {{20, 28}}},
  };
  for (const auto& c : kReplies) {
    for (size_t i = 0; i < c.replies.size(); ++i) {
      SCOPED_TRACE(testing::Message()
                   << c.request << " reply " << i << " status " << c.replies[i].status);
      ASSERT_GE(c.replies[i].packet.size(), c.fixed);
      EXPECT_EQ(staleFiller(c.replies[i], c.fixed, c.fields), std::vector<uint32_t>{});
    }
  }
  EXPECT_EQ(Release(connection, target), SVC_OK);
  EXPECT_EQ(Release(connection, source), SVC_OK);
}

}  // namespace
