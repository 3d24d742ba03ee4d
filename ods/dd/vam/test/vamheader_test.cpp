// The bundle header holder: its conversions between the two file-header versions, refusals of
// the wrong kind with their trace line, and deep copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "kvamheader.h"
#include "vam_int.h"

namespace {

using kbase_fixture::RaisedBy;

class VamHeaderTest : public kbase_fixture::ClassLayerTest {
 protected:
  static void Fill(vam::KVamHeader& header, std::vector<uint8_t> const& bytes) {
    header.CopyAndResize(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Builds the version-1 header with one path entry that the tests start from. The vector gets its
  // full size from FileHeaderV1Size first, because PutFileHeaderV1 fills it in place.
  static std::vector<uint8_t> FileHeader() {
    std::vector<ODS::VamPathEntry> entries = {{u"C:\\a.txt", u"A.TXT"}};
    std::vector<uint8_t> bytes(ODS::VamRecord::FileHeaderV1Size(entries));
    ODS::VamFileFields fields;
    fields.fileSize = 9;
    fields.attributes = 0x80;
    ODS::VamRecord::PutFileHeaderV1(bytes, 1, 4, fields, entries);
    return bytes;
  }
};

TEST_F(VamHeaderTest, ConversionsRoundTripAndTheInsertedBytesAreZero) {
  std::vector<uint8_t> v1 = FileHeader();
  vam::KVamHeader header;
  Fill(header, v1);
  header.ConvertToV2FileHeder();
  ASSERT_EQ(header.Size(), v1.size() + 72);
  EXPECT_EQ(header.GetType(), ODS::VamFormat::FILE_HEADER_V2);
  // The size field inside the header has to grow with the buffer, so both are checked against the
  // same sum.
  EXPECT_EQ(header.GetBundleHeader().size, v1.size() + 72);
  // The 72 added bytes sit at offset 60, so they cover 60 through 131.
  for (size_t at = 60; at < 132; ++at) EXPECT_EQ(header.Bytes()[at], 0) << at;
  header.ConvertToV1FileHeder();
  // Comparing the whole buffer also proves that the way back restores the type and size fields,
  // not just the length.
  EXPECT_EQ(std::vector<uint8_t>(header.Bytes().begin(), header.Bytes().end()), v1);
}

TEST_F(VamHeaderTest, AConversionOfTheWrongKindIsTracedAndLeavesTheBuffer) {
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  std::vector<uint8_t> v1 = FileHeader();
  struct Case {
    bool toV2;
    char const* text;
  };
  for (Case const& row : {Case{true, "Type not v1"}, Case{false, "Type not v2"}}) {
    std::vector<uint8_t> bytes = v1;
    // Each row gets a header already of the kind its conversion would produce: version 2 for toV2,
    // untouched version 1 otherwise.
    if (row.toV2) {
      ODS::KVamHeader::ConvertToV2FileHeder(bytes);  // a version-2 header refuses to go to 2
    }
    vam::KVamHeader header;
    Fill(header, bytes);
    Mark();
    auto raised = RaisedBy([&] {
      if (row.toV2) {
        header.ConvertToV2FileHeder();
      } else {
        header.ConvertToV1FileHeder();
      }
    });
    EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
    EXPECT_EQ(raised.mask, vam::kTraceCritical);
    std::vector<handle_fixture::TraceLine> lines = Lines(row.text);
    ASSERT_EQ(lines.size(), 1u) << row.text;
    // The top bit of the trace class is masked off, so only the remaining bits are compared.
    EXPECT_EQ(lines[0].traceClass & ~0x80000000u, vam::kTraceCritical);
    // Compared with bytes, not v1, since the toV2 row started from a converted header.
    EXPECT_EQ(std::vector<uint8_t>(header.Bytes().begin(), header.Bytes().end()), bytes);
  }
  // A buffer too short for a prefix has no type and converts to nothing.
  vam::KVamHeader empty;
  EXPECT_EQ(empty.GetType(), 0u);
  EXPECT_EQ(RaisedBy([&] { empty.ConvertToV2FileHeder(); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { empty.GetBundleHeader(); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(VamHeaderTest, CopiesOwnTheirBytes) {
  vam::KVamHeader header;
  // The vector passed here is a temporary, gone after this statement, so later reads depend on the
  // holder's own copy.
  Fill(header, FileHeader());
  vam::KVamHeader copy(header);
  // Written after the copy was made: a shared buffer would show 0x55 through copy as well.
  header.MutableBytes()[30] = 0x55;
  EXPECT_EQ(copy.Bytes()[30], 0);
  EXPECT_NE(copy.GetVoidPtr(), header.GetVoidPtr());
  EXPECT_EQ(vam::KVamHeader::CalculateFileHdrSize(u"C:\\a.txt"), 90u);
}

}  // namespace
