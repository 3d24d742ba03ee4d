// Tests of the catalog client's paths: path records built from text and objects, display paths
// from them, and the path requests against the catalog service itself.
#include "dtb/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/class.h"

namespace {

using catalog_service::ServiceTest;

// Reads the components back by index through EntGetPathComponent. Each turn starts with a zeroed
// component, so a name can't carry over from the turn before.
std::vector<std::string> Names(const _tagDTBPATH& path) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < path.count; ++i) {
    _tagDTBCOMP component{};
    EXPECT_EQ(EntGetPathComponent(&path, i, &component), SVC_OK);
    names.push_back(component.name);
  }
  return names;
}

// With its escapes resolved the text is \a//b\, with a leading, a doubled and a trailing separator
// of both kinds, yet it gives just two components. Both take 12 bytes, 8 fixed ones and the name
// with its zero padded to 4, hence the length of 24.
TEST(PathRecords, TextSplitsAtEitherSeparatorAndDropsEmptyNames) {
  _tagDTBPATH path;
  // Non-zero filler, so that the check of the byte at 24 shows that the call cleared it and did
  // not merely find it zero.
  std::memset(&path, 0xEE, sizeof path);
  ASSERT_EQ(EntGetPathFromString("\\a//b\\", sizeof path, &path), SVC_OK);
  EXPECT_EQ(Names(path), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(path.length, 24u);
  for (uint32_t i = 0; i < 2; ++i) {
    const _tagDTBCOMP* component = nullptr;
    ASSERT_EQ(EntGetPathComponentPtr(&path, i, &component), SVC_OK);
    EXPECT_EQ(component->classId, 0u);
    EXPECT_EQ(component->nameSpace, 5u);
    EXPECT_EQ(component->kind, 0u);
  }
  EXPECT_EQ(path.components[24], 0u) << "the rest of the buffer is cleared";
  _tagDTBCOMP none{};
  EXPECT_EQ(EntGetPathComponent(&path, 2, &none), uint32_t{DTB_STATUS_NO_COMPONENT});
  // A lone separator is a valid, empty path. Its length field counts component bytes alone, while
  // EntGetPathLength adds the 8 bytes in front of them.
  ASSERT_EQ(EntGetPathFromString("/", sizeof path, &path), SVC_OK);
  EXPECT_EQ(path.length, 0u);
  EXPECT_EQ(path.count, 0u);
  EXPECT_EQ(EntGetPathLength(&path), 8u);
}

TEST(PathRecords, ComponentsArePaddedToFourBytesAndMustFit) {
  // A component takes 8 bytes plus its name and terminating zero, rounded up to 4: "abcd" needs 5,
  // padded to 8, which makes 16, and the empty name still needs 4, which makes 12.
  struct Row {
    const char* name;
    uint32_t bytes;
  } rows[] = {{"abc", 12}, {"abcd", 16}, {"", 12}, {"abcdefg", 16}, {"abcdefgh", 20}};
  for (const Row& row : rows) {
    _tagDTBCOMP component{};
    std::strcpy(component.name, row.name);
    EXPECT_EQ(EntGetPathComponentLength(&component), row.bytes) << row.name;
  }
  _tagDTBPATH path{};
  _tagDTBCOMP component{};
  std::strcpy(component.name, "abcd");
  // The capacity covers the whole record, its 8 leading bytes included. "abcd" needs 16 more, so
  // 23 is one byte short and adds nothing, and 24 is an exact fit.
  EXPECT_EQ(EntAppendPathComponent(&path, &component, 8 + 15), uint32_t{DTB_STATUS_NO_ROOM});
  EXPECT_EQ(path.count, 0u);
  ASSERT_EQ(EntAppendPathComponent(&path, &component, 8 + 16), SVC_OK);
  EXPECT_EQ(path.length, 16u);
  EXPECT_EQ(EntGetPathFromString("ab/abcd", 8 + 12 + 15, &path), uint32_t{DTB_STATUS_NO_ROOM});
  // 255 characters and their zero fill 256 bytes, and the 8 fixed ones make 264. One more
  // character is a bad argument, not a lack of room.
  const std::string longest(255, 'x');
  ASSERT_EQ(EntGetPathFromString(longest.c_str(), sizeof path, &path), SVC_OK);
  EXPECT_EQ(path.length, 264u);
  const std::string tooLong(256, 'x');
  EXPECT_EQ(EntGetPathFromString(tooLong.c_str(), sizeof path, &path), uint32_t{SVC_BAD_ARGUMENT});
  _tagDTBOBJECT object{};
  // Name space and kind are wider in the object than in the component. Just their low 16 bits
  // arrive, so 0x30003 becomes 3 and 0x70002 becomes 2, while the class is kept.
  object.classId = 0x603;
  object.nameSpace = 0x30003;
  object.kind = 0x70002;
  std::strcpy(object.name, "f");
  path = _tagDTBPATH{};
  ASSERT_EQ(EntAppendPathObject(&path, &object, sizeof path), SVC_OK);
  const _tagDTBCOMP* made = nullptr;
  ASSERT_EQ(EntGetPathComponentPtr(&path, 0, &made), SVC_OK);
  EXPECT_EQ(made->classId, 0x603u);
  EXPECT_EQ(made->nameSpace, 3u);
  EXPECT_EQ(made->kind, 2u);
  _tagDTBPATH copy{};
  ASSERT_EQ(EntCopyPath(&copy, &path, sizeof copy), SVC_OK);
  EXPECT_EQ(copy.length, path.length);
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"f"}));
}

// Builds three levels with a class of their own, so that a test can pick a level by class. The
// last name must fit the component's name field with its zero.
_tagDTBPATH ThreeLevels(const char* last = "f") {
  _tagDTBPATH path{};
  const std::pair<uint32_t, const char*> parts[] = {{0x180, "root"}, {0x403, "h"}, {0x603, last}};
  for (const auto& [classId, name] : parts) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::strcpy(component.name, name);
    EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  }
  return path;
}

TEST(DisplayPaths, StartClassAndAfterChooseTheFirstNameShown) {
  const _tagDTBPATH path = ThreeLevels();
  // The leading slash appears for start class 0 and for the root's class 0x180, even when the root
  // itself is skipped. Starting at a lower level gives none: 0x403 shows h/f, or f when the second
  // value asks for what comes after it. If the class is not in the path, or nothing follows it,
  // the names from the root on are shown without the slash.
  struct Row {
    uint32_t startClass;
    uint32_t after;
    const char* text;
  } rows[] = {{0, 0, "/root/h/f"},   {0x403, 0, "h/f"},       {0x403, 1, "f"},
              {0x180, 1, "/h/f"},    {0x180, 0, "/root/h/f"}, {0x999, 0, "root/h/f"},
              {0x603, 1, "root/h/f"}};
  for (const Row& row : rows) {
    char text[64];
    std::memset(text, 'z', sizeof text);
    ASSERT_EQ(EntConvertToDisplayPathEx(&path, row.startClass, row.after, sizeof text, text),
              SVC_OK);
    EXPECT_STREQ(text, row.text) << std::hex << row.startClass << " " << row.after;
  }
}

TEST(DisplayPaths, BreaksShowAsDotsAndANameThatDoesNotFitEndsTheText) {
  char text[64];
  const _tagDTBPATH broken = ThreeLevels("a\nb\rc");
  ASSERT_EQ(EntConvertToDisplayPath(&broken, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "/root/h/a.b.c");
  const _tagDTBPATH path = ThreeLevels();
  // "/root/h/f" takes 10 bytes with its zero; a name needs one byte to spare.
  ASSERT_EQ(EntConvertToDisplayPath(&path, 0, 11, text), SVC_OK);
  EXPECT_STREQ(text, "/root/h/f");
  // With 10 bytes the last name would fill the buffer with none to spare, so it is dropped
  // together with its separator. With 2 not even the root fits, and the text is empty instead of a
  // lone slash.
  ASSERT_EQ(EntConvertToDisplayPath(&path, 0, 10, text), SVC_OK);
  EXPECT_STREQ(text, "/root/h");
  ASSERT_EQ(EntConvertToDisplayPath(&path, 0, 2, text), SVC_OK);
  EXPECT_STREQ(text, "");
  _tagDTBPATH damaged = path;
  // The count now promises one component more than the three stored, and the call fails on it
  // instead of showing the three.
  damaged.count = 4;
  EXPECT_EQ(EntConvertToDisplayPath(&damaged, 0, sizeof text, text),
            uint32_t{DTB_STATUS_NO_COMPONENT});
}

// ---- Against the catalog service ----

class PathRequestTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal assertion in the base returns from the base's function alone, so this one has to
    // stop by itself before it opens a view.
    if (HasFatalFailure()) return;
    view_ = View();
    const _tagDTBOBJECT record = Named(OBJ_USER, "Ada\nL");
    ASSERT_EQ(EntAddObject(view_, &security_, 0, &record, &ada_), SVC_OK);
  }
  SVC_HANDLE view_ = 0;
  SVC_GUID ada_{};
};

TEST_F(PathRequestTest, AnObjectsPathAndDisplayPathComeFromTheRootDown) {
  _tagDTBPATH path{};
  ASSERT_EQ(EntGetPath(view_, &ada_, 0, sizeof path, &path), SVC_OK);
  // The root's component carries the name the service gives the catalog.
  std::vector<std::string> names = Names(path);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"Security", "Ada\nL"}));
  const _tagDTBCOMP* root = nullptr;
  ASSERT_EQ(EntGetPathComponentPtr(&path, 0, &root), SVC_OK);
  EXPECT_EQ(root->classId, uint32_t{CNT_ROOT});
  const _tagDTBCOMP* leaf = nullptr;
  ASSERT_EQ(EntGetPathComponentPtr(&path, 2, &leaf), SVC_OK);
  EXPECT_EQ(leaf->classId, uint32_t{OBJ_USER});
  _tagDTBPATH small{};
  EXPECT_EQ(EntGetPath(view_, &ada_, 0, EntGetPathLength(&path) - 1, &small),
            uint32_t{SVC_BUFFER_TOO_SMALL});
  EXPECT_EQ(small.length, 0u) << "nothing copied";
  EXPECT_EQ(small.count, 0u);
  char text[64];
  ASSERT_EQ(EntGetDisplayPath(view_, &ada_, 0, sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text), "/" + names[0] + "/Security/Ada.L");
  SVC_GUID mapped{};
  ASSERT_EQ(EntMapPathToObjectId(view_, &path, &mapped), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(mapped, ada_));
}

TEST_F(PathRequestTest, ADisplayPathLeadsToItsObjectAndATooSmallBufferGetsNothing) {
  const _tagDTBOBJECT record = Named(OBJ_USER, "Bob");
  SVC_GUID bob{};
  ASSERT_EQ(EntAddObject(view_, &security_, 0, &record, &bob), SVC_OK);
  _tagDTBPATH path{};
  SVC_GUID found{};
  ASSERT_EQ(
      EntGetPathFromDisplayPathEx(view_, "\\Catalog//Security/Bob", sizeof path, 1, &path, &found),
      SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(found, bob));
  const std::vector<std::string> names = Names(path);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "Security");
  EXPECT_EQ(names[2], "Bob");
  _tagDTBPATH small{};
  EXPECT_EQ(EntGetPathFromDisplayPath(view_, "/Catalog/Security/Bob", 20, &small),
            uint32_t{SVC_BUFFER_TOO_SMALL});
  EXPECT_EQ(small.count, 0u);
  EXPECT_NE(EntGetPathFromDisplayPath(view_, "/Catalog/Security/Nobody", sizeof path, &path),
            SVC_OK);
}

TEST_F(PathRequestTest, GetPathCarriesTheStopObjectClassAndFlagsAtTheirOffsets) {
  _tagDTBPATH path{};
  // The status is ignored because the test looks at the request alone: 8 bytes of view, two ids of
  // 16, then the class and the flags, 48 in all.
  SUP_IGNORE_STATUS(EntGetPathEx(view_, &ada_, &security_, 0x403, 0x1000, sizeof path, &path));
  const std::vector<uint8_t> body = LastBody(DTB_REQUEST_GET_PATH);
  ASSERT_EQ(body.size(), 48u);
  EXPECT_NE(bytes::GetU64(body.data()), 0u) << "the server view";
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(body.data() + 8), ada_));
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(body.data() + 24), security_));
  EXPECT_EQ(bytes::GetU32(body.data() + 40), 0x403u);
  EXPECT_EQ(bytes::GetU32(body.data() + 44), 0x1000u);
  char text[64];
  SUP_IGNORE_STATUS(EntGetDisplayPathEx(view_, &ada_, &security_, sizeof text, text));
  const std::vector<uint8_t> display = LastBody(DTB_REQUEST_GET_PATH);
  ASSERT_EQ(display.size(), 48u);
  EXPECT_EQ(bytes::GetU32(display.data() + 40), 0xFFFFFFFFu) << "no class stops the walk";
}

}  // namespace
