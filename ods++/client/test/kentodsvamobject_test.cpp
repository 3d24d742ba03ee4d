// The shadow-copy restore object against the stand-in module serving the data stream: a bundle
// written back as buffers whose headers are set whole, bracketed by bundle records for a
// shadow-copy manager object, and the path its attribute record names taken as checked.
#include "ods++/kentodsvamobject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kvampieces.h"
#include "ods/protocol.h"
#include "standin_object.h"
#include "sup/attribute.h"
#include "sup/status.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_records::Bytes;
namespace P = ODS::VamPieces;

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kObject = 0x7000200000000009ull;

// An attribute record holding `path` under tag 4.
Bytes AttributesWithPath(void const* path, uint32_t length) {
  SVC_ATTRIBUTE_BUFFER* attributes = nullptr;
  EXPECT_EQ(SvcAllocateAttributeBuffer(&attributes), SVC_OK);
  EXPECT_EQ(SvcPutTagDword(&attributes, 9, 77), SVC_OK);
  EXPECT_EQ(SvcPutTagBytes(&attributes, 4, length, path), SVC_OK);
  uint32_t used = 0;
  EXPECT_EQ(SvcGetRawAttributeBufferLength(attributes, &used), SVC_OK);
  Bytes raw(used);
  uint32_t copied = 0;
  EXPECT_EQ(SvcRawReadFromAttributeBuffer(attributes, 0, used, raw.data(), &copied), SVC_OK);
  EXPECT_EQ(SvcReleaseAttributeBuffer(attributes), SVC_OK);
  return raw;
}

KB::KHeapPtr<unsigned char> Heap(Bytes const& bytes) {
  return KB::KHeapPtr<unsigned char>(bytes.data(), static_cast<uint32_t>(bytes.size()), "data");
}

class KEntOdsVamRestoreTest
    : public standin_object::StandInObjectTest<ODS::KEntOdsVamRestoreObject> {
 protected:
  void SetUp() override {
    StandInKernelTest::SetUp();
    if (HasFatalFailure()) return;
    Allocate(std::make_unique<ODS::KEntOdsVamRestoreObject>("KEntOdsVamRestoreObject"),
             "/Host/C:/vss");
    if (HasFatalFailure()) return;
    _tagDTBCOMP leaf = path_->GetComponent(path_->GetComponentCount() - 1);
    leaf.classId = ODS::KEntOdsVamObject::OBJ_VAM;
    vamPath_ = std::make_unique<DTB::KEntPath>(*path_);
    vamPath_->SetComponent(vamPath_->GetComponentCount() - 1, leaf);
  }
  void TearDown() override {
    vamPath_.reset();
    StandInObjectTest::TearDown();
  }
  void Signal(uint32_t dataType, uint32_t streamType, Bytes const& data) {
    object_->SignalDataBegin(dataType, KB::KQword(data.size()), streamType, nullptr);
    object_->WriteData(Heap(data));
    object_->SignalDataEnd();
  }

  std::unique_ptr<DTB::KEntPath> vamPath_;
};

TEST_F(KEntOdsVamRestoreTest, ABundleGoesOutAsBuffersWithWholeHeaders) {
  for (int i = 0; i < 6; ++i) Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  // Opened on the plain path; the attribute record names the shadow-copy manager object.
  object_->Open(0, *path_, 4);
  auto const* vam = static_cast<_tagDTBPATH const*>(*vamPath_);
  Bytes attributes = AttributesWithPath(vam, EntGetPathLength(vam));
  Signal(P::DATA_OBJECT, 0, attributes);
  EXPECT_TRUE(object_->IsBundleObjectPath());
  object_->SignalFileBegin();
  Bytes header = vam_records::FileHeaderV2();
  Signal(P::DATA_FILE, 0, header);
  Signal(P::DATA_WIN32_STREAM, 1, {'a', 'b', 'c'});
  object_->SignalFileEnd();
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);

  std::vector<standin_client::Logged> writes = CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT));
  ASSERT_EQ(writes.size(), 6u);
  struct Expected {
    uint32_t stream;
    uint32_t type;  // of the record at the data's start; 0 for the attribute record
    uint32_t size;
  };
  uint32_t headerSize = static_cast<uint32_t>(header.size() - 72);
  Expected const expected[] = {{0, 0, static_cast<uint32_t>(attributes.size())},
                               {1, 0x47454242, 20},
                               {1, 0x41454446, headerSize},
                               {1, 0x41414446, 24 + 20 + 3},
                               {1, 0x41414446, 24},
                               {1, 0x444E4542, 20}};
  uint64_t offset = 0;
  uint32_t sequence = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes const& body = writes[i].blob;  // from packet offset 20
    ASSERT_GE(body.size(), 72u + expected[i].size);
    EXPECT_EQ(bytes::GetU32(body.data() + 40), 0x55544144u);  // "DATU"
    EXPECT_EQ(bytes::GetU32(body.data() + 44), expected[i].stream);
    EXPECT_EQ(bytes::GetU32(body.data() + 52), 0u);
    EXPECT_EQ(bytes::GetU32(body.data() + 56), expected[i].size);
    EXPECT_EQ(bytes::GetU32(body.data() + 60), expected[i].size);
    if (expected[i].stream == 0) {
      EXPECT_EQ(bytes::GetU64(body.data() + 64), 0u);
      EXPECT_EQ(Bytes(body.begin() + 72, body.begin() + 72 + expected[i].size), attributes);
      continue;
    }
    EXPECT_EQ(bytes::GetU64(body.data() + 64), offset);
    EXPECT_EQ(bytes::GetU32(body.data() + 72), expected[i].type);
    EXPECT_EQ(bytes::GetU32(body.data() + 72 + 12), sequence++);
    offset += expected[i].size;
  }
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).back().words[4], ODS_CLOSE_KEEP);
}

TEST_F(KEntOdsVamRestoreTest, AnotherObjectHasNoBundleRecordsAndABadPathIsRefused) {
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Open(0, *vamPath_, 2);
  auto const* plain = static_cast<_tagDTBPATH const*>(*path_);
  uint32_t length = EntGetPathLength(plain);
  Signal(P::DATA_OBJECT, 0, AttributesWithPath(plain, length));
  EXPECT_FALSE(object_->IsBundleObjectPath());

  // A path record cut short: refused, the object's path kept.
  Bytes cut(reinterpret_cast<uint8_t const*>(plain),
            reinterpret_cast<uint8_t const*>(plain) + length - 1);
  object_->SignalDataBegin(P::DATA_OBJECT, KB::KQword(1), 0, nullptr);
  object_->WriteData(Heap(AttributesWithPath(cut.data(), static_cast<uint32_t>(cut.size()))));
  EXPECT_EQ(RaisedBy([&] { object_->SignalDataEnd(); }).code, SVC_BAD_ARGUMENT);
  EXPECT_FALSE(object_->IsBundleObjectPath());
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Close(ODS_CLOSE_KEEP);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).size(), 1u);
}

}  // namespace
