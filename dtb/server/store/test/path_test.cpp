// Tests of catalog paths and display paths over a tree stored through the engine's own add:
// paths from an object up to the root or a stop, display texts split back into components,
// paths mapped to objects by name and class, leading macros expanded for a logged-in user, and
// the machine a display path leads through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxpath_int.h"
#include "registration_standin.h"
#include "keep_case_fixture.h"
#include "store_fixture.h"
#include "sup/bytes.h"

namespace {

using keep_case_fixture::AddKeepingCase;
using store_fixture::Reply;
using store_fixture::Same;
using store_fixture::StoreTest;

// One component of a path record in readable form. A class id of 0 leaves the class open when a
// path is mapped to an object.
struct Part {
  uint32_t classId;
  uint16_t nameSpace;
  std::string name;
};

// Unpacks a record: the byte count of all components at 0, their number at 4, then the components.
// Each has its class at 0, its name space at 4 and a zero-terminated name at 8, padded to a
// multiple of four. "alice" takes 8 + 5 + 1 = 14 bytes, rounded up to 16.
std::vector<Part> Parts(const uint8_t* path) {
  std::vector<Part> parts;
  const uint32_t count = bytes::GetU32(path + 4);
  const uint8_t* at = path + DTB_PATH_HEAD_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    Part p{bytes::GetU32(at), bytes::GetU16(at + 4), reinterpret_cast<const char*>(at + 8)};
    parts.push_back(p);
    at += (8 + p.name.size() + 1 + 3) & ~size_t{3};
  }
  // The sizes walked over must add up to the byte count in the head, so each record that is
  // unpacked also has its two head fields checked against each other.
  EXPECT_EQ(static_cast<uint32_t>(at - path - DTB_PATH_HEAD_BYTES), bytes::GetU32(path));
  return parts;
}

// A path record of explicit components, as a client would send it.
std::vector<uint8_t> Record(const std::vector<Part>& parts) {
  // Zero-filled at full record size, so the padding after names is zero as well. The components
  // passed in have to fit into it.
  std::vector<uint8_t> path(DTB_PATH_RECORD_BYTES, 0);
  uint32_t at = 0;
  for (const Part& p : parts) {
    uint8_t* out = path.data() + DTB_PATH_HEAD_BYTES + at;
    bytes::PutU32(out, p.classId);
    bytes::PutU16(out + 4, p.nameSpace);
    std::memcpy(out + 8, p.name.c_str(), p.name.size() + 1);
    at += (8 + static_cast<uint32_t>(p.name.size()) + 1 + 3) & ~3u;
  }
  // The head can only be written now, when the bytes taken by the components are known.
  bytes::PutU32(path.data(), at);
  bytes::PutU32(path.data() + 4, static_cast<uint32_t>(parts.size()));
  return path;
}

// Builds the tree the tests share: the root holds Security with the user alice, and the machine
// host1 with disk below it. The disk is a container of class kSecurity, not a class of its own,
// which matters where a path or a lookup names a class.
class PathTest : public StoreTest {
 protected:
  static constexpr uint32_t kGetPath = 56;
  static constexpr uint32_t kMapPath = 57;
  static constexpr uint32_t kFromDisplayPath = 58;
  static constexpr uint32_t kExpand = 59;
  static constexpr uint32_t kHost = 60;

  void SetUp() override {
    StoreTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so the failure has to be
    // tested here before its objects are used.
    if (HasFatalFailure()) return;
    // The macros %Root% and %Security% are expected to give these two objects, so the ids must be
    // in place before a test resolves a path.
    DtbWellKnownIds().root = root_;
    DtbWellKnownIds().security = security_;
    alice_ = AddUser("alice");
    machine_ = Add(root_, CNT_DRV_MACHINE, "host1");
    disk_ = Add(machine_, kSecurity, "disk");
    // The root object reads with the node's name, not the one it was stored with.
    _tagDTBOBJECT root{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsGetObject(&engine_, &root_, 0, &root), SVC_OK);
    }
    rootName_ = root.name;
    top_ = "/" + rootName_;
  }
  void TearDown() override {
    // The well-known ids are shared by the whole process, and the ones set here name objects of
    // this test's store only.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }

  // Takes the database lock itself, and the tests call it with no lock held. The name is added to
  // the failure text because one test stores a long chain of objects through this function.
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const std::string& name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0,
                                    name.c_str(), &id),
              SVC_OK)
        << name;
    return id;
  }

  // A client logged in as alice, holding every right.
  _tagDTBRQU AliceRequest() {
    // The login is set on the connection before the request is made from it, and it is what
    // %LoggedUser% is resolved from.
    const SVC_HANDLE connection = Client(store_fixture::kFullRights);
    DTB_LOGIN login{};
    login.connection = connection;
    login.user = alice_;
    login.rootRights = store_fixture::kFullRights;
    EXPECT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    return ClientRequest(connection);
  }

  // Without a status pointer the call must succeed. With one, the caller judges the result. The
  // buffer starts zeroed, so a failure that writes nothing gives an empty string.
  std::string Display(const SVC_GUID& id, uint32_t stopClass, uint32_t* status = nullptr) {
    char text[DTB_PATH_MAX_BYTES] = {};
    uint32_t result{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      result = DtbClsGetDisplayPath(&engine_, &id, stopClass, sizeof text, text);
    }
    if (status != nullptr)
      *status = result;
    else
      EXPECT_EQ(result, SVC_OK);
    return text;
  }

  std::string rootName_;
  std::string top_;
  SVC_GUID alice_{};
  SVC_GUID machine_{};
  SVC_GUID disk_{};
};

TEST_F(PathTest, RootPathHasOneComponent) {
  uint8_t path[DTB_PATH_RECORD_BYTES];
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetPath(&engine_, &root_, 0, path), SVC_OK);
  }
  const std::vector<Part> parts = Parts(path);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].classId, uint32_t{CNT_ROOT});
  EXPECT_EQ(parts[0].name, rootName_);
  EXPECT_EQ(Display(root_, 0), top_);
}

TEST_F(PathTest, PathsRunFromTheTopOrAStopDown) {
  uint8_t path[DTB_PATH_RECORD_BYTES];
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetPath(&engine_, &alice_, 0, path), SVC_OK);
  }
  const std::vector<Part> parts = Parts(path);
  // The components are the root, Security and alice, in that order from the top down.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].classId, uint32_t{kSecurity});
  EXPECT_EQ(parts[2].classId, uint32_t{OBJ_USER});
  EXPECT_EQ(parts[2].name, "alice");

  EXPECT_EQ(Display(alice_, 0), top_ + "/Security/alice");
  // A stop class ends the climb at the first object of that class and keeps it as the first
  // component. An object that is itself of the stop class gives just its own name, as the machine
  // does below.
  EXPECT_EQ(Display(alice_, kSecurity), "/Security/alice");
  EXPECT_EQ(Display(disk_, CNT_DRV_MACHINE), "/host1/disk");
  EXPECT_EQ(Display(machine_, CNT_DRV_MACHINE), "/host1");

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // A stop object, unlike a stop class, is left out of the path: stopping at the root leaves
    // Security and alice.
    ASSERT_EQ(DtbClsGetPathExEx(&engine_, &alice_, &root_, 0, 0, path), SVC_OK);
  }
  const std::vector<Part> belowRoot = Parts(path);
  ASSERT_EQ(belowRoot.size(), 2u);
  EXPECT_EQ(belowRoot[0].name, "Security");

  char cut[8] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // A buffer that is too small is no error. Of the eight bytes, seven hold text and the last
    // holds the zero.
    EXPECT_EQ(DtbClsGetDisplayPath(&engine_, &alice_, 0, sizeof cut, cut), SVC_OK);
  }
  EXPECT_EQ(std::string(cut), (top_ + "/Security/alice").substr(0, sizeof cut - 1));
}

TEST_F(PathTest, ReadFailuresAreReturned) {
  uint32_t status = 0;
  // An id that was never stored. The test asks only for some failure, not for a particular status.
  const SVC_GUID missing{{0x1002, 0, 0, 0x7777}};
  Display(missing, 0, &status);
  EXPECT_NE(status, SVC_OK);

  // A client opened with no rights. Reading a path, mapping one and looking for a host must each
  // pass on the refusal met while reading objects, not turn it into "not found".
  const SVC_HANDLE connection = Client(0);
  const _tagDTBRQU request = ClientRequest(connection);
  uint8_t path[DTB_PATH_RECORD_BYTES];
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetPath(&request, &alice_, 0, path), uint32_t{DTB_STATUS_NO_RIGHTS});
    ASSERT_EQ(PrvGetPathFromString("/x/Security/alice", path), SVC_OK);
    SVC_GUID id{};
    EXPECT_EQ(DtbClsMapPathToObjectId(&request, path, &id), uint32_t{DTB_STATUS_NO_RIGHTS});
    _tagDTBOBJECT host{};
    EXPECT_EQ(DtbClsDetermineHostObjectIdFromDisplayPath(&request, "/x/host1", &host),
              uint32_t{DTB_STATUS_NO_RIGHTS});
  }

  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // This variant returns the text directly and has no status, so a failure can only show as an
  // empty string.
  EXPECT_EQ(std::string(PrvGetObjectPath_Debug(&engine_, &alice_)), top_ + "/Security/alice");
  EXPECT_STREQ(PrvGetObjectPath_Debug(&engine_, &missing), "");
}

TEST_F(PathTest, PathsLongerThanTheLimitAreRefused) {
  // Each 250-byte name takes 260 bytes: the root and 15 of them fit, a 16th passes 4095.
  const uint32_t rootBytes = (8 + static_cast<uint32_t>(rootName_.size()) + 1 + 3) & ~3u;
  // The root's name is the node's and differs between machines, so the test first makes sure its
  // arithmetic holds here. Fifteen names take 3900 bytes, which leaves less than 195 for the
  // root's component.
  ASSERT_LT(rootBytes + 15 * 260, 4095u);
  ASSERT_GE(rootBytes + 16 * 260, 4095u);
  SVC_GUID at = root_;
  std::vector<SVC_GUID> chain;
  for (int depth = 0; depth < 16; ++depth) {
    // The last letter differs at each depth, so every name is 250 bytes long and still unique.
    at = Add(at, kSecurity, std::string(249, 'a') + static_cast<char>('A' + depth));
    chain.push_back(at);
  }
  uint8_t path[DTB_PATH_RECORD_BYTES];
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Index 14 is the 15th container, the deepest one that still fits. The next one down must be
    // refused.
    EXPECT_EQ(DtbClsGetPath(&engine_, &chain[14], 0, path), SVC_OK);
    EXPECT_EQ(bytes::GetU32(path), rootBytes + 15u * 260u);
    EXPECT_EQ(DtbClsGetPath(&engine_, &chain[15], 0, path), uint32_t{DTB_STATUS_PATH_TOO_LONG});
  }

  std::string text;
  // The same limit holds for paths made from text. No root component is added there, but sixteen
  // names alone take 16 * 260 = 4160 bytes.
  for (int i = 0; i < 16; ++i) text += "/" + std::string(250, 'x');
  EXPECT_EQ(PrvGetPathFromString(text.c_str(), path), uint32_t{DTB_STATUS_PATH_TOO_LONG});
}

// Both slashes separate names, and runs of them, leading or trailing ones make no empty
// components. Text made of slashes only, or no text, gives a valid path of zero components. Text
// carries no classes, so every class id is 0.
TEST_F(PathTest, TextSplitsIntoComponents) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"/one//two\\three/", {"one", "two", "three"}},
      {"one", {"one"}},
      {"\\\\a\\/b", {"a", "b"}},
      {"", {}},
      {"///\\", {}},
  };
  for (const auto& c : cases) {
    uint8_t path[DTB_PATH_RECORD_BYTES];
    ASSERT_EQ(PrvGetPathFromString(c.text, path), SVC_OK) << c.text;
    const std::vector<Part> parts = Parts(path);
    ASSERT_EQ(parts.size(), c.names.size()) << c.text;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, c.names[i]) << c.text;
      EXPECT_EQ(parts[i].classId, 0u);
      EXPECT_EQ(parts[i].nameSpace, uint16_t{DTB_PATH_TEXT_NAME_SPACE});
    }
  }
}

TEST_F(PathTest, DisplayTextShowsLineBreaksAsDotsAndIsCut) {
  const std::vector<uint8_t> path = Record({{0, 5, "a\rb"}, {0, 5, "c\nd"}});
  char text[16] = {};
  ASSERT_EQ(PrvConvertToDisplayPath(path.data(), sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "/a.b/c.d");
  // Four bytes leave room for three characters and the zero, so "/a.b/c.d" becomes "/a.".
  ASSERT_EQ(PrvConvertToDisplayPath(path.data(), 4, text), SVC_OK);
  EXPECT_STREQ(text, "/a.");
  std::vector<uint8_t> damaged = path;
  // The head now claims three components while the bytes hold two, and the converter must notice
  // this instead of reading on.
  bytes::PutU32(damaged.data() + 4, 3);
  EXPECT_EQ(PrvConvertToDisplayPath(damaged.data(), sizeof text, text), SVC_BAD_ARGUMENT);
}

// Names match without regard to case, and a class id other than 0 must fit as well: Security asked
// for as OBJ_USER is not found. A macro as first name stands for its own object instead of the
// root. This fixture registers no machine, so %databaseMachine% finds nothing.
TEST_F(PathTest, PathsMapToObjects) {
  const struct {
    std::vector<Part> parts;
    uint32_t status;
    const SVC_GUID* expected;
  } cases[] = {
      {{{0, 5, "Catalog"}, {0, 5, "Security"}, {0, 5, "alice"}}, SVC_OK, &alice_},
      // The first name stands for the root whatever it is.
      {{{0, 5, "anything"}, {0, 5, "SECURITY"}, {0, 5, "Alice"}}, SVC_OK, &alice_},
      {{{0, 5, "%security%"}, {0, 5, "alice"}}, SVC_OK, &alice_},
      {{{0, 5, "x"}}, SVC_OK, &root_},
      {{{0, 5, "x"}, {kSecurity, 5, "Security"}, {OBJ_USER, 5, "alice"}}, SVC_OK, &alice_},
      {{{0, 5, "x"}, {OBJ_USER, 5, "Security"}}, SVC_NOT_FOUND, nullptr},
      {{{0, 5, "x"}, {0, 5, "Security"}, {0, 5, "bob"}}, SVC_NOT_FOUND, nullptr},
      {{{0, 5, "x"}, {0, 5, "host1"}, {kSecurity, 5, "DISK"}}, SVC_OK, &disk_},
      {{{0, 5, "%databaseMachine%"}, {0, 5, "disk"}}, SVC_NOT_FOUND, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<uint8_t> path = Record(cases[i].parts);
    SVC_GUID id{};
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsMapPathToObjectId(&engine_, path.data(), &id);
    }
    EXPECT_EQ(status, cases[i].status) << "case " << i;
    // Cases that are not found have no expected object, and their id is not looked at.
    if (cases[i].expected != nullptr) {
      EXPECT_TRUE(Same(id, *cases[i].expected)) << "case " << i;
    }
  }
}

// Children named in a name space that keeps case: a typed name takes the child that matches it
// byte for byte, and only where none does one that matches it without regard to case.
TEST_F(PathTest, TypedNamesPreferTheChildOfTheSameCase) {
  // "pair" and "PAIR" can stand side by side under one parent only because their name space keeps
  // case. "Notes" has no such twin, so it shows the fallback on its own.
  const SVC_GUID lower = AddKeepingCase(engine_, disk_, kSecurity, "pair");
  const SVC_GUID upper = AddKeepingCase(engine_, disk_, kSecurity, "PAIR");
  const SVC_GUID mixed = AddKeepingCase(engine_, disk_, kSecurity, "Notes");
  const struct {
    uint16_t nameSpace;
    std::string name;
    uint32_t status;
    std::vector<const SVC_GUID*> expected;  // any one of them
  } cases[] = {
      {5, "pair", SVC_OK, {&lower}},
      {5, "PAIR", SVC_OK, {&upper}},
      {3, "pair", SVC_OK, {&lower}},
      {3, "PAIR", SVC_OK, {&upper}},
      // No exact name: either of the pair, as before.
      {5, "Pair", SVC_OK, {&lower, &upper}},
      {5, "NOTES", SVC_OK, {&mixed}},
      {3, "NOTES", SVC_NOT_FOUND, {}},
      {5, "pairs", SVC_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    // Only the last component varies in name space, so the way down to disk is the same in each
    // case.
    const std::vector<uint8_t> path =
        Record({{0, 5, "x"}, {0, 5, "host1"}, {0, 5, "disk"}, {0, c.nameSpace, c.name}});
    SVC_GUID id{};
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsMapPathToObjectId(&engine_, path.data(), &id);
    }
    const std::string label = c.name + " in name space " + std::to_string(c.nameSpace);
    EXPECT_EQ(status, c.status) << label;
    // Cases that are not found have no id to compare. A wrong status has already been reported
    // above.
    if (status != SVC_OK || c.expected.empty()) continue;
    bool one = false;
    for (const SVC_GUID* e : c.expected) one = one || Same(id, *e);
    EXPECT_TRUE(one) << label;
  }
}

// A leading macro becomes the full path of its object, and the names after it are joined with
// single forward slashes. Text without a known macro is passed through with its separators
// untouched. In the size case the buffer has 14 bytes beyond the root: "/Security/a" and its zero
// take 12, while "/bcd" would bring that to 16, so it is dropped whole. Plain text is cut at the
// byte instead.
TEST_F(PathTest, LeadingMacrosExpandForTheLoggedInUser) {
  const _tagDTBRQU request = AliceRequest();
  const struct {
    const char* text;
    uint32_t size;
    uint32_t status;
    std::string expanded;
  } cases[] = {
      {"%LoggedUser%/docs", 256, SVC_OK, top_ + "/Security/alice/docs"},
      {"%loggeduser%\\docs", 256, SVC_OK, top_ + "/Security/alice/docs"},
      {"/%LOGGEDUSER%//docs/", 256, SVC_OK, top_ + "/Security/alice/docs"},
      {"%Root%", 256, SVC_OK, top_},
      {"%Security%/a/b", 256, SVC_OK, top_ + "/Security/a/b"},
      // Each further name is taken whole or not at all.
      {"%Security%/a/bcd", static_cast<uint32_t>(top_.size()) + 14, SVC_OK, top_ + "/Security/a"},
      {"/Plain\\text", 256, SVC_OK, "/Plain\\text"},
      {"/Plain\\text", 7, SVC_OK, "/Plain"},
      // Only the catalog's own macro names count, spelled as they are.
      {"%Database%/x", 256, SVC_OK, "%Database%/x"},
      {"%USERNAME%/x", 256, SVC_OK, "%USERNAME%/x"},
      {"%databaseMachine%/x", 256, SVC_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    // Filled with '?' and not with zeros, so the call has to write the closing zero byte itself
    // for the comparison to come out right.
    std::vector<char> text(c.size, '?');
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsExpandDisplayPath(&request, c.text, c.size, text.data());
    }
    EXPECT_EQ(status, c.status) << c.text;
    // On failure the text is not compared.
    if (c.status == SVC_OK) {
      EXPECT_EQ(std::string(text.data()), c.expanded) << c.text;
    }
  }
}

// Text that is no macro gives the fallback id with success, and that includes a macro name without
// its closing percent sign. A known macro whose object cannot be determined reports not found
// instead of falling back.
TEST_F(PathTest, MacroIdsAndOtherTexts) {
  const _tagDTBRQU request = AliceRequest();
  const SVC_GUID fallback{{0x1002, 9, 9, 9}};
  const struct {
    const char* text;
    uint32_t status;
    const SVC_GUID* expected;
  } cases[] = {
      {"%LoggedUser%", SVC_OK, &alice_},  {"%ROOT%", SVC_OK, &root_},
      {"%Security%", SVC_OK, &security_}, {"Security", SVC_OK, &fallback},
      {"%LoggedUser", SVC_OK, &fallback}, {"%DATABASEMACHINE%", SVC_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SVC_GUID id{};
    EXPECT_EQ(LclGetComponentMacroObjectId(&request, c.text, &fallback, &id), c.status) << c.text;
    if (c.expected != nullptr) {
      EXPECT_TRUE(Same(id, *c.expected)) << c.text;
    }
  }
}

// "%databaseMachine%" is this node's machine once its registration holds it: the machine entry
// whose object is the node's, and no other entry of that object or other machine.
class DatabaseMachineTest : public PathTest {
 protected:
  void SetUp() override {
    PathTest::SetUp();
    if (HasFatalFailure()) return;
    // A second machine, so that an entry for the wrong machine can be registered.
    other_ = Add(root_, CNT_DRV_MACHINE, "host2");
    table_.Install();
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    // The support instance normally carries the node's own object id. It is kept for TearDown and
    // replaced by host1, which makes host1 this node's machine for the test.
    nodeId_ = support->objectId;
    support->objectId = machine_;
  }
  void TearDown() override {
    // The instance is checked and pinned again because SetUp may have stopped early. The id is put
    // back before the table and the store go, so later tests do not find an id from this test's
    // store.
    if (SupportInstance() != 0) {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      if (support.status() == SVC_OK) support->objectId = nodeId_;
    }
    table_.Remove();
    PathTest::TearDown();
  }

  registration_standin::Table table_;
  SVC_GUID nodeId_{};
  SVC_GUID other_{};
};

// An entry must match in both class and object: host2 fails on the object, and the 0x500 entry on
// the class. The matching entry comes last, so both failures are seen before it has been
// registered.
TEST_F(DatabaseMachineTest, TheMacroNamesTheRegisteredMachineOfThisNode) {
  const SVC_GUID node{{0x1003, 1, 2, 3}};
  const _tagDTBRQU request = AliceRequest();
  const struct {
    const char* what;
    uint32_t classId;
    const SVC_GUID* object;
    uint32_t status;
  } cases[] = {
      {"another machine's entry", CNT_DRV_MACHINE, &other_, SVC_NOT_FOUND},
      {"an instance entry of the node's object", 0x500, &machine_, SVC_NOT_FOUND},
      {"the node's machine entry", CNT_DRV_MACHINE, &machine_, SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table_.Register(node, *c.object, *c.object, c.classId, 0);
    SVC_GUID id{};
    const SVC_GUID fallback{};
    SVC_GUID below{};
    uint32_t expanded{};
    uint32_t mapped{};
    uint32_t status{};
    char text[DTB_PATH_MAX_BYTES] = {};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The macro is resolved in three ways, as a bare id, as the first component of a record and
      // at the head of a display text, and all three must end in the same status. Mapping runs as
      // the engine and not as alice, so this macro needs no logged-in user.
      status = LclGetComponentMacroObjectId(&request, "%databaseMachine%", &fallback, &id);
      const std::vector<uint8_t> path = Record({{0, 5, "%DatabaseMachine%"}, {0, 5, "disk"}});
      mapped = DtbClsMapPathToObjectId(&engine_, path.data(), &below);
      expanded = DtbClsExpandDisplayPath(&request, "%databaseMachine%/disk", sizeof text, text);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(mapped, c.status);
    EXPECT_EQ(expanded, c.status);
    if (c.status != SVC_OK) continue;
    EXPECT_TRUE(Same(id, machine_));
    EXPECT_TRUE(Same(below, disk_));
    // The macro expands to the machine's full path from the root, not just to its name.
    EXPECT_EQ(std::string(text), top_ + "/host1/disk");
  }
}

// The walk ends at the first machine, so a missing name behind host1 does no harm. A missing name
// before it ends the search, even if host1 follows.
TEST_F(PathTest, HostIsTheFirstMachineOnTheWay) {
  const struct {
    const char* text;
    uint32_t status;
  } cases[] = {
      {"/Catalog/host1/disk", SVC_OK},           {"/other/HOST1", SVC_OK},
      {"/Catalog/host1/missing", SVC_OK},        {"/Catalog/Security/alice", SVC_NOT_FOUND},
      {"/Catalog/nowhere/host1", SVC_NOT_FOUND}, {"", SVC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    _tagDTBOBJECT host{};
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsDetermineHostObjectIdFromDisplayPath(&engine_, c.text, &host);
    }
    EXPECT_EQ(status, c.status) << c.text;
    if (c.status == SVC_OK) {
      EXPECT_TRUE(Same(host.objectId, machine_)) << c.text;
      // The name comes from the stored object, so the typed "HOST1" still gives "host1".
      EXPECT_STREQ(host.name, "host1");
    }
  }
}

TEST_F(PathTest, RequestsServeAClientView) {
  using store_fixture::Put32;
  using store_fixture::Put64;
  using store_fixture::PutId;
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(store_fixture::kFullRights, &view);
  ASSERT_NE(view, 0u);
  DTB_LOGIN login{};
  login.connection = connection;
  login.user = alice_;
  login.rootRights = store_fixture::kFullRights;
  ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  const std::string alicePath = top_ + "/Security/alice";

  // GET_PATH: the reply is the path record, as long as its components.
  std::vector<uint8_t> body(48, 0);
  // The 48 bytes are the view at 0, the object at 8, the stop object at 24, the stop class at 40
  // and four more bytes at 44. Left at zero, the stops let the path run up to the root.
  Put64(body.data(), view);
  PutId(body, 8, alice_);
  Reply reply = Request(connection, kGetPath, body);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_GE(reply.body.size(), size_t{DTB_PATH_HEAD_BYTES});
  // The reply is cut to the head plus the bytes in use, not sent at full record size.
  EXPECT_EQ(reply.body.size(), DTB_PATH_HEAD_BYTES + bytes::GetU32(reply.body.data()));
  char text[256] = {};
  ASSERT_EQ(PrvConvertToDisplayPath(reply.body.data(), sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text), alicePath);
  // Kept because later steps send this record back and compare it with another request's reply.
  const std::vector<uint8_t> record = reply.body;

  // The stop object (body 24) and the stop class (body 40) end the path where they say.
  const auto displayed = [&](const std::vector<uint8_t>& request) {
    // Sends a changed GET_PATH body and returns the path as text, or an empty string if the
    // request failed.
    const Reply stopped = Request(connection, kGetPath, request);
    EXPECT_EQ(stopped.status, SVC_OK);
    char shown[256] = {};
    if (stopped.status == SVC_OK) {
      EXPECT_EQ(PrvConvertToDisplayPath(stopped.body.data(), sizeof shown, shown), SVC_OK);
    }
    return std::string(shown);
  };
  std::vector<uint8_t> belowSecurity = body;
  PutId(belowSecurity, 24, security_);
  // The stop object is left out, so only alice remains, while the stop class below keeps its
  // container.
  EXPECT_EQ(displayed(belowSecurity), "/alice");
  std::vector<uint8_t> upToSecurity = body;
  Put32(upToSecurity.data() + 40, kSecurity);
  EXPECT_EQ(displayed(upToSecurity), "/Security/alice");

  // A failure carries the status, the length as it came.
  Put32(body.data() + 44, 0x80000000);
  // The value placed in the last four bytes is refused with a bad-argument status. A body of 20
  // bytes, too short even for the object id, is refused in the same way.
  reply = Request(connection, kGetPath, body);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.length, store_fixture::kHeader + body.size());
  EXPECT_EQ(Request(connection, kGetPath, std::vector<uint8_t>(20, 0)).status, SVC_BAD_ARGUMENT);

  // MAP_PATH_TO_OBJECT_ID takes the record GET_PATH gave.
  std::vector<uint8_t> map(12, 0);
  // Twelve bytes precede the record: the view and four bytes left at zero.
  Put64(map.data(), view);
  map.insert(map.end(), record.begin(), record.end());
  reply = Request(connection, kMapPath, map);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.body.size(), 16u);
  EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data()), alice_));
  // Four bytes less than the record's own byte count asks for, so it must be refused as
  // incomplete.
  map.resize(map.size() - 4);
  EXPECT_EQ(Request(connection, kMapPath, map).status, SVC_BAD_ARGUMENT);

  // GET_PATH_FROM_DISPLAY_PATH: the id, then the path.
  std::vector<uint8_t> display(12, 0);
  Put64(display.data(), view);
  // The text is the macro alone, so the object found is alice and the path after the 16-byte id
  // must equal the record GET_PATH gave.
  for (char c : std::string("%LoggedUser%")) display.push_back(static_cast<uint8_t>(c));
  display.push_back(0);
  reply = Request(connection, kFromDisplayPath, display);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_GE(reply.body.size(), 16u + DTB_PATH_HEAD_BYTES);
  EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data()), alice_));
  EXPECT_EQ(std::vector<uint8_t>(reply.body.begin() + 16, reply.body.end()), record);
  // Without its zero byte the text has no end inside the body, and the request is refused.
  display.pop_back();
  EXPECT_EQ(Request(connection, kFromDisplayPath, display).status, SVC_BAD_ARGUMENT);

  // EXPAND_DISPLAY_PATH: the text with its zero byte.
  std::vector<uint8_t> expand(8, 0);
  // Here the text follows the view directly, without the four extra bytes of the two requests
  // above.
  Put64(expand.data(), view);
  for (char c : std::string("%loggeduser%/docs")) expand.push_back(static_cast<uint8_t>(c));
  expand.push_back(0);
  reply = Request(connection, kExpand, expand);
  ASSERT_EQ(reply.status, SVC_OK);
  const std::string expected = alicePath + "/docs";
  ASSERT_EQ(reply.body.size(), expected.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.body.data())), expected);
}

TEST_F(PathTest, HostRequestTakesTheViewsLowHalf) {
  using store_fixture::Put32;
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(store_fixture::kFullRights, &view);
  // The upper half of a view handle is its type and the same for every view, so the low half is
  // enough to name one in this request.
  ASSERT_EQ(view >> 32, uint64_t{HANDLE_TYPE_VIEW});
  const auto body = [](uint32_t low, const std::string& text) {
    std::vector<uint8_t> b(4, 0);
    Put32(b.data(), low);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
  };
  // The body has 4 + 22 + 1 = 27 bytes, more than the 16 of an id. The reply keeps the request's
  // length and carries the id at its start.
  const std::vector<uint8_t> longer = body(static_cast<uint32_t>(view), "/x/host1/disk/and/more");
  Reply reply = Request(connection, kHost, longer);
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, store_fixture::kHeader + longer.size());
  EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data()), machine_));

  // A request shorter than the id still gets all of it.
  reply = Request(connection, kHost, body(static_cast<uint32_t>(view), "/x/host1"));
  ASSERT_EQ(reply.status, SVC_OK);
  // This request has only 4 + 8 + 1 = 13 bytes, so the reply has to grow to 16 to hold the whole
  // id.
  ASSERT_EQ(reply.body.size(), 16u);
  EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data()), machine_));

  const std::vector<uint8_t> noMachine = body(static_cast<uint32_t>(view), "/x/Security/alice");
  reply = Request(connection, kHost, noMachine);
  EXPECT_EQ(reply.status, SVC_NOT_FOUND);
  // A path without a machine reports not found and leaves the length as it was sent.
  EXPECT_EQ(reply.length, store_fixture::kHeader + noMachine.size());
  // A low half of 0 names no view the client holds. Any failure will do here.
  EXPECT_NE(Request(connection, kHost, body(0, "/x/host1")).status, SVC_OK);
}

}  // namespace
