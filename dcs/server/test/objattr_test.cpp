// Tests of the attribute block of a backed-up object as a medium gives it to import, copy and
// catalog restore: the tags read, their exact sizes, and every path record that must not reach
// the catalog or a restore. Blocks are built byte by byte here; the built-in class table
// decides which classes exist and which parent accepts which child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbcxclass_int.h"
#include "dcsxltf_int.h"
#include "dtb/class.h"
#include "handle_fixture.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kRootClass = 0x180;
constexpr uint32_t kChildClass = 0x200;     // accepted under kRootClass
constexpr uint32_t kLeafClass = OBJ_MEDIA;  // holds no root folder

struct Component {
  uint32_t classId;
  std::string name;
  bool terminated = true;
};

void Put32(std::vector<uint8_t>& to, uint32_t value) {
  uint8_t word[4];
  bytes::PutU32(word, value);
  to.insert(to.end(), word, word + 4);
}

// A path record: length, count, the components padded to 4 bytes.
std::vector<uint8_t> Path(const std::vector<Component>& components, int countDelta = 0) {
  std::vector<uint8_t> body;
  for (const Component& c : components) {
    Put32(body, c.classId);
    body.push_back(5);  // name space
    body.push_back(0);
    body.push_back(0);  // kind
    body.push_back(0);
    body.insert(body.end(), c.name.begin(), c.name.end());
    if (c.terminated) body.push_back(0);
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<uint8_t> record;
  Put32(record, static_cast<uint32_t>(body.size()));
  Put32(record, static_cast<uint32_t>(static_cast<int>(components.size()) + countDelta));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

std::vector<uint8_t> Word(uint32_t value) {
  std::vector<uint8_t> bytes;
  Put32(bytes, value);
  return bytes;
}

std::vector<uint8_t> Structure() {
  std::vector<uint8_t> bytes(16);
  for (uint8_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

struct Tag {
  uint32_t tag;
  std::vector<uint8_t> data;
};

class ObjectAttributesTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitClientClasses(), SVC_OK);
    ASSERT_EQ(EntCheckParentClass(kRootClass, kChildClass), SVC_OK);
    ASSERT_NE(EntGetClassEx(kLeafClass), nullptr);
    ASSERT_NE(EntCheckParentClass(kLeafClass, kRootClass), SVC_OK);
  }

  void TearDown() override {
    SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer_));
    SUP_IGNORE_STATUS(PrvDeinitClientClasses());
    HandleManagerTest::TearDown();
  }

  uint32_t Read(const std::vector<Tag>& tags) {
    SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer_));
    buffer_ = nullptr;
    EXPECT_EQ(SvcAllocateAttributeBuffer(&buffer_), SVC_OK);
    for (const Tag& t : tags) {
      EXPECT_EQ(
          SvcPutTagBytes(&buffer_, t.tag, static_cast<uint32_t>(t.data.size()), t.data.data()),
          SVC_OK);
    }
    return PrvDcsReadObjectAttributes(buffer_, &out_);
  }

  static std::vector<Tag> Full(std::vector<uint8_t> path) {
    return {
        {3, Word(0x1234)}, {7, Structure()}, {44, Word(44)}, {45, Word(45)}, {4, std::move(path)}};
  }

  SVC_ATTRIBUTE_BUFFER* buffer_ = nullptr;
  DCS_OBJECT_ATTRIBUTES out_{};
};

TEST_F(ObjectAttributesTest, AWholeBlockGivesEveryValueAndThePathAsStored) {
  const std::vector<uint8_t> path = Path({{kRootClass, "root"}, {kChildClass, "file.txt"}});
  ASSERT_EQ(Read(Full(path)), SVC_OK);
  EXPECT_EQ(out_.present,
            uint32_t{DCS_ATTR_CLASS | DCS_ATTR_STRUCTURE | DCS_ATTR_VALUE44 | DCS_ATTR_VALUE45});
  EXPECT_EQ(out_.classId, 0x1234u);
  EXPECT_EQ(std::vector<uint8_t>(out_.structure, out_.structure + 16), Structure());
  EXPECT_EQ(out_.structureLast, 0xAFAEADACu);
  EXPECT_EQ(out_.value44, 44u);
  EXPECT_EQ(out_.value45, 45u);
  ASSERT_EQ(out_.pathBytes, path.size());
  EXPECT_EQ(std::vector<uint8_t>(out_.path, out_.path + out_.pathBytes), path);
}

TEST_F(ObjectAttributesTest, OptionalTagsMayBeAbsentThePathMayNot) {
  ASSERT_EQ(Read({{4, Path({{kRootClass, "root"}})}}), SVC_OK);
  EXPECT_EQ(out_.present, 0u);
  EXPECT_EQ(out_.classId, 0u);
  EXPECT_EQ(out_.value44, 0u);
  EXPECT_EQ(out_.value45, 0u);
  EXPECT_EQ(Read({{3, Word(1)}, {7, Structure()}}), uint32_t{SVC_NO_ATTRIBUTE});
  EXPECT_EQ(out_.pathBytes, 0u);
  EXPECT_EQ(PrvDcsReadObjectAttributes(nullptr, &out_), SVC_BAD_ARGUMENT);
}

TEST_F(ObjectAttributesTest, EveryTagOfTheWrongSizeIsDamage) {
  const std::vector<uint8_t> path = Path({{kRootClass, "root"}});
  const struct {
    uint32_t tag;
    size_t size;
  } cases[] = {{3, 0}, {3, 5}, {7, 15}, {7, 17}, {44, 2}, {44, 8}, {45, 3}, {45, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << c.tag << " of " << c.size);
    EXPECT_EQ(Read({{c.tag, std::vector<uint8_t>(c.size, 1)}, {4, path}}), uint32_t{SVC_DAMAGED});
  }
}

TEST_F(ObjectAttributesTest, PathsThatCouldLeadElsewhereAreRefused) {
  std::vector<uint8_t> beyond = Path({{kRootClass, "root"}});
  bytes::PutU32(beyond.data(), 64);  // more components than the tag holds
  std::vector<uint8_t> trailing = Path({{kRootClass, "root"}});
  trailing.insert(trailing.end(), 8, 0);
  bytes::PutU32(trailing.data(), bytes::GetU32(trailing.data()) + 8);  // bytes no name uses
  std::vector<uint8_t> huge = Path({{kRootClass, "root"}});
  while (huge.size() <= DCS_ATTR_PATH_BYTES) {
    const std::vector<uint8_t> more = Path({{kChildClass, std::string(200, 'n')}});
    huge.insert(huge.end(), more.begin() + 8, more.end());
  }
  const struct {
    const char* name;
    std::vector<uint8_t> path;
  } cases[] = {
      {"parent name", Path({{kRootClass, "root"}, {kChildClass, ".."}})},
      {"own name", Path({{kRootClass, "root"}, {kChildClass, "."}})},
      {"slash", Path({{kRootClass, "root"}, {kChildClass, "a/b"}})},
      {"backslash", Path({{kRootClass, "root"}, {kChildClass, "a\\b"}})},
      {"empty name", Path({{kRootClass, "root"}, {kChildClass, ""}})},
      {"unterminated", Path({{kRootClass, "root"}, {kChildClass, "abcd", false}})},
      {"unterminated within 256 bytes", Path({{kRootClass, std::string(256, 'x')}})},
      {"class 0", Path({{0, "root"}})},
      {"unknown class", Path({{0xFFF, "root"}})},
      {"child not accepted", Path({{kLeafClass, "a"}, {kRootClass, "b"}})},
      {"no components", Path({})},
      {"count beyond the components", Path({{kRootClass, "root"}}, 1)},
      {"count short of the components", Path({{kRootClass, "a"}, {kChildClass, "b"}}, -1)},
      {"length beyond the tag", beyond},
      {"bytes after the last name", trailing},
      {"over 4096 bytes", huge},
      {"shorter than its header", {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(Full(c.path)), uint32_t{SVC_DAMAGED});
    EXPECT_EQ(out_.pathBytes, 0u);
  }
  // The same path without the fault is taken.
  EXPECT_EQ(Read(Full(Path({{kRootClass, "root"}, {kChildClass, "a.b"}}))), SVC_OK);
}

}  // namespace
