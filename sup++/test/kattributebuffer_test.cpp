// Tests of raw attribute bytes read back by tag as typed records: the record comes from the
// first attribute with the tag, and missing, damaged or too short attributes raise.
#include "sup++/kattributebuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "kbase_fixture.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

// Raw attribute bytes are made in two ways here: Build fills a kernel buffer and copies its
// content out, while Attributes lays the bytes out by hand so that a length can be false. Both
// kinds go into a KB::KAttributeBuffer, which is asked for tag 4 as this 16-byte record. The tests
// of good input check which attribute answers and where the record lies; the parameterised test
// catches the throw through RaisedBy and compares its code, class and function.
struct Path {
  uint32_t kind;
  char name[12];
};

using Raw = std::vector<unsigned char>;

class KAttributeBufferTest : public kbase_fixture::ClassLayerTest {
 protected:
  // The raw bytes of a kernel buffer that `puts` filled.
  Raw Build(std::function<void(SVC_ATTRIBUTE_BUFFER**)> const& puts) {
    SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
    EXPECT_EQ(SvcAllocateAttributeBuffer(&buffer), SVC_OK);
    puts(&buffer);
    uint32_t length = 0;
    EXPECT_EQ(SvcGetRawAttributeBufferLength(buffer, &length), SVC_OK);
    Raw raw(length);
    uint32_t copied = 0;
    // An empty kernel buffer gives length 0; the read is skipped and the result is an empty
    // vector.
    if (length != 0) {
      EXPECT_EQ(SvcRawReadFromAttributeBuffer(buffer, 0, length, raw.data(), &copied), SVC_OK);
    }
    EXPECT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
    return raw;
  }

  static void PutPath(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, uint32_t kind,
                      char const* name) {
    Path path{};
    path.kind = kind;
    // At most 11 characters are copied into the zeroed 12-byte array, so the last byte stays 0 and
    // the name is terminated even when strncpy cuts it.
    std::strncpy(path.name, name, sizeof path.name - 1);
    EXPECT_EQ(SvcPutTagStructure(buffer, tag, sizeof path, &path), SVC_OK);
  }
};

TEST_F(KAttributeBufferTest, ReadsTheFirstAttributeWithTheTag) {
  Raw raw = Build([](SVC_ATTRIBUTE_BUFFER** buffer) {
    EXPECT_EQ(SvcPutTagDword(buffer, 1, 77), SVC_OK);
    // Both records carry tag 4; kind 2 against kind 3 tells which of them the lookup chose.
    PutPath(buffer, 4, 2, "first");
    PutPath(buffer, 4, 3, "second");
  });
  KB::KAttributeBuffer attributes(raw.data(), static_cast<uint32_t>(raw.size()), "Attributes");

  Path const* path = attributes.GetTagPtr<Path>(4);

  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->kind, 2u);
  EXPECT_STREQ(path->name, "first");
  // Reading `kind` through a pointer that is not a multiple of 4 would be undefined behaviour, so
  // the address itself is checked.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(path) % alignof(Path), 0u);
  // A second lookup starts from the start again.
  EXPECT_EQ(attributes.GetTagPtr<uint32_t>(1)[0], 77u);
  // The lookup of tag 1 in between must not move the record: the same address comes back.
  EXPECT_EQ(attributes.GetTagPtr<Path>(4), path);
}

struct FailureCase {
  char const* name;
  std::function<Raw()> raw;
  unsigned int code;
};

class KAttributeBufferFailureTest : public KAttributeBufferTest,
                                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KAttributeBufferFailureTest, RaisesUnderCritical) {
  FailureCase const& c = GetParam();
  Raw raw = c.raw();
  Raised raised = RaisedBy([&] {
    KB::KAttributeBuffer attributes(raw.data(), static_cast<uint32_t>(raw.size()), "Attributes");
    attributes.GetTagPtr<Path>(4);
  });
  EXPECT_EQ(raised.code, c.code);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  // The constructor runs inside the lambda too; the function name proves that it took the bytes
  // and that the lookup raised.
  EXPECT_EQ(raised.function, "GetTagPtr");
}

// Tag 5 holding a dword, then tag 4 holding `length` bytes.
Raw Attributes(uint32_t length, uint32_t claimed) {
  Raw raw = {5, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0};
  uint32_t words[2] = {4, claimed};
  for (uint32_t word : words) {
    // The shift is by 8 * i bits, lowest byte first: 4000 (0xFA0) becomes A0 0F 00 00.
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<unsigned char>(word >> 8 * i));
  }
  // Data is zero-filled and padded to a multiple of 4, while the claimed length stays as given:
  // length 15 adds 16 bytes.
  raw.resize(raw.size() + ((length + 3) & ~3u));
  return raw;
}

// In the too-short case 15 bytes are claimed but 16 are present after padding, so the claimed
// length has to decide. The damaged case has 8 bytes present and claims 4000.
INSTANTIATE_TEST_SUITE_P(
    Attributes, KAttributeBufferFailureTest,
    ::testing::Values(
        FailureCase{"NoSuchTag", [] { return Raw{5, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}; },
                    SVC_NO_ATTRIBUTE},
        FailureCase{"NoAttributesAtAll", [] { return Raw{}; }, SVC_NO_ATTRIBUTE},
        FailureCase{"ShorterThanTheRecord",
                    [] { return Attributes(sizeof(Path) - 1, sizeof(Path) - 1); },
                    SVC_ATTRIBUTE_TOO_SHORT},
        FailureCase{"ClaimsMoreThanThere", [] { return Attributes(8, 4000); }, SVC_DAMAGED}),
    [](auto const& info) { return info.param.name; });

TEST_F(KAttributeBufferTest, AnAttributeLongerThanTheRecordIsRead) {
  Raw raw = Attributes(sizeof(Path) + 8, sizeof(Path) + 8);
  // Offset 20 is the 12 bytes of tag 5's attribute plus tag 4's own tag and length words. The
  // other data bytes are zero, so `kind` reads as 9.
  raw[20] = 9;  // the first byte of tag 4's data
  KB::KAttributeBuffer attributes(raw.data(), static_cast<uint32_t>(raw.size()), "Attributes");
  EXPECT_EQ(attributes.GetTagPtr<Path>(4)->kind, 9u);
}

}  // namespace
