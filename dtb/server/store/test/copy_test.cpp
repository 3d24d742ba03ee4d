// Tests of copying objects: the refusal to copy into the source's own sub-tree, the names of
// copies beside their source, the sub-tree without the classes that are not copied, the
// properties without the link list, the hives within the copied number ranges, and request
// COPY_OBJECT with its rights and options checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxcopy_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxwalk_int.h"
#include "store_fixture.h"
#include "sup/osdfile.h"

namespace {

using namespace store_fixture;

// Copies parts of a small tree and reads the results back through child walks, properties and
// hives. SetUp places Folder with Inner, Leaf and Drive below a host, and Other beside that host
// as a destination outside the source. Most tests go through Copy, which acts as the engine
// itself, while the last one sends the request as clients with different rights. The helpers that
// call the engine take the database guard for their own duration, so the tests call them without
// holding it.
constexpr uint32_t kFolder = 0x240;     // a container that holds itself and tape drives
constexpr uint32_t kTapeDrive = 0x251;  // a class the copy leaves out
constexpr uint32_t kCmdCopy = 7;
constexpr uint32_t kProperty = 0x10500;
constexpr uint32_t kHiveWrite = 0x86F;

class CopyTest : public StoreTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it is tested for here
  // before objects are added to a store that may not be open.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The drive below stands on a host, as every drive does.
    folder_ = Add(Add(root_, 0x403, "alpha"), kFolder, "Folder");
    inner_ = Add(folder_, kFolder, "Inner");
    leaf_ = Add(inner_, kFolder, "Leaf");
    drive_ = Add(inner_, kTapeDrive, "Drive");
    other_ = Add(root_, kFolder, "Other");
  }

  uint32_t Copy(const SVC_GUID& source, const SVC_GUID& parent, SVC_GUID* copy) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // The engine takes the parent before the source, the reverse of this helper's own order.
    const uint32_t status = DtbClsCopyObject(&engine_, &parent, &source, 0, nullptr, copy);
    return status;
  }

  struct Child {
    SVC_GUID id;
    std::string name;
    uint32_t classId;
  };
  // Holds the guard for the whole walk, so the list comes from one uninterrupted pass over the
  // children.
  std::vector<Child> Children(const SVC_GUID& parent) {
    std::vector<Child> children;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    _tagDTBOBJECT object{};
    uint32_t status = DtbClsGetFirstChildObject(&engine_, 0, &parent, DTB_WALK_UNFILTERED, &object);
    while (status == SVC_OK) {
      // The fields are copied out here because the next step is handed the same object to fill.
      children.push_back({object.objectId, object.name, object.classId});
      status = DtbClsGetNextChildObject(&engine_, 0, DTB_WALK_UNFILTERED, &object);
    }
    // The loop stops at any status but SVC_OK. Without this test a walk that broke off with an
    // error would pass for a short but complete list.
    EXPECT_EQ(status, SVC_NOT_FOUND);
    return children;
  }
  std::vector<std::string> ChildNames(const SVC_GUID& parent) {
    std::vector<std::string> names;
    for (const Child& child : Children(parent)) names.push_back(child.name);
    return names;
  }
  // When the name is missing, the test is marked as failed and goes on with a zero id. The first
  // child with the name wins.
  SVC_GUID ChildNamed(const SVC_GUID& parent, const std::string& name) {
    for (const Child& child : Children(parent)) {
      if (child.name == name) return child.id;
    }
    ADD_FAILURE() << "no child " << name;
    return SVC_GUID{};
  }

  void WriteHive(const SVC_GUID& id, uint32_t hive, const std::vector<uint8_t>& data) {
    SVC_HANDLE handle = 0;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsOpenHive(&engine_, &id, hive, kHiveWrite, &handle), SVC_OK);
    uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0, &length, data.data()), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
  }
  bool HiveMarked(const SVC_GUID& id, uint32_t hive) {
    std::vector<uint8_t> bitmap(DTB_HIVE_BITMAP_BYTES);
    EXPECT_EQ(Get(engine_, id, DTB_PROPERTY_HIVES, &bitmap), SVC_OK);
    // One bit stands for one hive number: hive 100 is bit 4 of byte 12, as 100 = 12 * 8 + 4, and
    // hive 3000 is bit 0 of byte 375.
    return (bitmap[hive / 8] & (1u << (hive % 8))) != 0;
  }

  static std::vector<uint8_t> CopyBody(uint64_t view, const SVC_GUID& parent,
                                       const SVC_GUID& source, uint32_t options) {
    // Only the first 44 bytes are filled in; the rest of the 580 stays zero.
    std::vector<uint8_t> body(580);
    Put64(body.data(), view);
    PutId(body, 8, parent);
    PutId(body, 24, source);
    Put32(body.data() + 40, options);
    return body;
  }

 public:
  // These are public because a test body is a class derived from CopyTest, and C++ does not let it
  // form a pointer such as &CopyTest::folder_ to a protected member.
  SVC_GUID folder_{}, inner_{}, leaf_{}, drive_{}, other_{};
};

TEST_F(CopyTest, IntoItsOwnSubtreeIsRefusedAndCreatesNothing) {
  const struct {
    const char* what;
    SVC_GUID CopyTest::*destination;
  } kCases[] = {
      {"itself", &CopyTest::folder_},
      {"its child", &CopyTest::inner_},
      {"its grandchild", &CopyTest::leaf_},
  };
  for (const auto& c : kCases) {
    const SVC_GUID destination = this->*c.destination;
    const std::vector<std::string> before = ChildNames(destination);
    // The id starts out filled, so that one the refused call left untouched is not taken for one
    // it cleared.
    SVC_GUID copy{{1, 2, 3, 4}};
    EXPECT_EQ(Copy(folder_, destination, &copy), DTB_STATUS_INSIDE_SOURCE) << c.what;
    EXPECT_NE(EntCheckObjectId(&copy), SVC_OK) << c.what;
    EXPECT_EQ(ChildNames(destination), before) << c.what;
  }
}

// The second copy finds "Copy of Inner" taken by the first and gets the number 1, so the two calls
// must run in this order. Under another parent the plain name is kept.
TEST_F(CopyTest, BesideItsSourceTheCopyIsNamedAndNumbered) {
  SVC_GUID first{}, second{};
  ASSERT_EQ(Copy(inner_, folder_, &first), SVC_OK);
  ASSERT_EQ(Copy(inner_, folder_, &second), SVC_OK);
  EXPECT_STREQ(Read(first).name, "Copy of Inner");
  EXPECT_STREQ(Read(second).name, "Copy of Inner (1)");
  EXPECT_TRUE(Same(Read(second).parentObjectId, folder_));
  SVC_GUID elsewhere{};
  ASSERT_EQ(Copy(inner_, other_, &elsewhere), SVC_OK);
  EXPECT_STREQ(Read(elsewhere).name, "Inner");
  EXPECT_TRUE(Same(Read(elsewhere).parentObjectId, other_));
}

TEST_F(CopyTest, SubtreeIsCopiedWithoutClassesThatAreNotCopied) {
  SVC_GUID copy{};
  ASSERT_EQ(Copy(folder_, other_, &copy), SVC_OK);
  EXPECT_FALSE(Same(copy, folder_));
  const SVC_GUID inner = ChildNamed(copy, "Inner");
  EXPECT_FALSE(Same(inner, inner_));
  // Comparing the whole list shows both that Leaf came along and that Drive did not.
  EXPECT_EQ(ChildNames(inner), std::vector<std::string>{"Leaf"});
  EXPECT_FALSE(Same(ChildNamed(inner, "Leaf"), leaf_));
  // The source is left as it was.
  EXPECT_EQ(ChildNames(inner_).size(), 2u);

  // Copying an object of a left-out class directly is no error: the call answers SVC_OK, but gives
  // back no valid id and adds no child.
  SVC_GUID none{{1, 2, 3, 4}};
  EXPECT_EQ(Copy(drive_, other_, &none), SVC_OK);
  EXPECT_NE(EntCheckObjectId(&none), SVC_OK);
  EXPECT_EQ(ChildNames(other_), std::vector<std::string>{"Folder"});
}

TEST_F(CopyTest, PropertiesGoWithTheCopyButLinksStayWithTheSource) {
  const std::vector<uint8_t> data = Pattern(300, 5);
  ASSERT_EQ(Put(engine_, inner_, kProperty, data), SVC_OK);
  SVC_GUID link{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Inner is the target and Folder the parent of the new link, so it is Inner's link list that
    // receives the link's id.
    ASSERT_EQ(DtbClsAddLink(&engine_, &inner_, &folder_, 0, "Link", 0, &link), SVC_OK);
  }
  SVC_GUID copy{};
  ASSERT_EQ(Copy(inner_, other_, &copy), SVC_OK);

  std::vector<uint8_t> copied(data.size());
  ASSERT_EQ(Get(engine_, copy, kProperty, &copied), SVC_OK);
  EXPECT_EQ(copied, data);

  // The copy's link list can be read, and it is zero throughout, while the source still has the
  // link in its first slot.
  std::vector<uint8_t> links(DTB_LINK_LIST_BYTES);
  ASSERT_EQ(Get(engine_, copy, DTB_PROPERTY_LINK_LIST, &links), SVC_OK);
  EXPECT_EQ(links, std::vector<uint8_t>(DTB_LINK_LIST_BYTES));
  ASSERT_EQ(Get(engine_, inner_, DTB_PROPERTY_LINK_LIST, &links), SVC_OK);
  EXPECT_TRUE(Same(GetId(links.data()), link));
  // The link itself was not redirected to the copy either.
  EXPECT_TRUE(Same(Primary(link).link, inner_));
}

TEST_F(CopyTest, HivesAreCopiedWithinTheCopiedNumbers) {
  // Hive 3000 spans more than one copy chunk.
  const struct {
    uint32_t hive;
    size_t bytes;
    // Whether the hive's number lies in a range that is copied. Hive 100 is the one outside, and
    // it is small, so its size cannot be the reason it stays behind.
    bool copied;
  } kHives[] = {{3, 1000, true}, {100, 50, false}, {3000, DTB_COPY_BUFFER_BYTES + 777, true}};
  // The hive number cut to 8 bits seeds the pattern, so the hives differ in content: 3000 gives
  // 184, while 3 and 100 stay as they are.
  for (const auto& h : kHives) WriteHive(folder_, h.hive, Pattern(h.bytes, uint8_t(h.hive)));
  SVC_GUID copy{};
  ASSERT_EQ(Copy(folder_, other_, &copy), SVC_OK);
  for (const auto& h : kHives) {
    // Hive 100 must not even be marked in the copy's bitmap; its content is not read, as there
    // should be none.
    EXPECT_EQ(HiveMarked(copy, h.hive), h.copied) << h.hive;
    if (h.copied) {
      EXPECT_EQ(HiveBytes(copy, h.hive), Pattern(h.bytes, uint8_t(h.hive))) << h.hive;
    }
  }
}

TEST_F(CopyTest, RequestChecksRightsAndOptions) {
  uint64_t full = 0;
  const SVC_HANDLE admin = Client(kFullRights, &full);
  uint64_t limited = 0;
  // This client lacks just the backup right, so the refusal below can be put down to that one
  // right.
  const SVC_HANDLE noBackup = Client(kFullRights & ~DTB_RIGHT_BACKUP, &limited);

  Reply reply = Request(noBackup, kCmdCopy, CopyBody(limited, other_, inner_, 0));
  EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS);
  // A refused request still answers with room for the 16-byte id.
  EXPECT_EQ(reply.length, kHeader + 16);
  reply = Request(admin, kCmdCopy, CopyBody(full, other_, inner_, 0x10000));
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  // Neither of the two refused requests left an object behind.
  EXPECT_EQ(ChildNames(other_), std::vector<std::string>{});

  // The same ids pass once the rights and the options are in order, and the reply carries the id
  // of the new object.
  reply = Request(admin, kCmdCopy, CopyBody(full, other_, inner_, 0));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, kHeader + 16);
  EXPECT_TRUE(Same(GetId(reply.body.data()), ChildNamed(other_, "Inner")));

  reply = Request(admin, kCmdCopy, CopyBody(full, inner_, folder_, 0));
  EXPECT_EQ(reply.status, DTB_STATUS_INSIDE_SOURCE);
}

}  // namespace
