// Tests of enumeration and find: which objects a walk calls back for under its flags, what
// each callback answer does to the rest of the walk, find by name and wildcard one level or the
// whole sub-tree down (also over FIND_OBJECT), template lookup, the walk of an object's
// properties, and the view cursor left where it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxwalk_int.h"
#include "keep_case_fixture.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;
using keep_case_fixture::AddKeepingCase;

// Builds a small tree of containers and users for each test and checks what the engine reports
// when that tree is walked or searched. Direct engine calls run under a PrvDatabaseGuard, with a
// recorder handed through the callback's data argument; the FIND_OBJECT test sends packet bodies
// through Request instead. SetUp keeps the ids of the main objects it adds, and the tables compare
// results with them. Among the children of one parent the expected lists have containers before
// users, whatever the order of adding.
constexpr uint32_t kCmdFind = 5;
constexpr uint32_t kCmdGetNext = 4;

// What a callback saw, and what it answers for which name.
struct Recorder {
  std::vector<std::string> seen;
  std::string answerFor;
  uint32_t answer = 0;
  // The walk takes a plain function, which can hold no state, so the recorder travels as a pointer
  // in data[0] and is cast back here. The name is recorded before the answer is chosen, which is
  // why the object that cuts or ends a walk still shows in the expected lists.
  static uint32_t Callback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
    auto* self = static_cast<Recorder*>(data[0].value.pointer);
    self->seen.push_back(object->name);
    return self->answerFor == object->name ? self->answer : uint32_t{SVC_OK};
  }
};

using Names = std::vector<std::string>;

// Top holds the containers Many (u1 to u5) and Other (o1), and the users Alpha and Beta; Many
// holds Deep, which holds Gamma.
class FindTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT inside StoreTest::SetUp leaves only that function. Without this check the
    // adds below would run against a store that may not have come up.
    if (HasFatalFailure()) return;
    catalogRoot_ = DtbWellKnownIds().root;
    SwitchDomainSecurityOn();
    top_ = Add(root_, kSecurity, "Top");
    many_ = Add(top_, kSecurity, "Many");
    for (int i = 1; i <= 5; ++i) Add(many_, OBJ_USER, "u" + std::to_string(i));
    const SVC_GUID deep = Add(many_, kSecurity, "Deep");
    gamma_ = Add(deep, OBJ_USER, "Gamma");
    const SVC_GUID other = Add(top_, kSecurity, "Other");
    Add(other, OBJ_USER, "o1");
    alpha_ = Add(top_, OBJ_USER, "Alpha");
    beta_ = Add(top_, OBJ_USER, "Beta");
  }
  void TearDown() override {
    // The well-known ids are reached through a free function and outlive the fixture, so what this
    // test's set-up left in them is wiped before the next test starts.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }

  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const std::string& name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0,
                                    name.c_str(), &id),
              SVC_OK);
    return id;
  }

  uint32_t Enumerate(Recorder* recorder, uint32_t flags) {
    SVC_VARIANT data[1] = {};
    data[0].type = SVC_VT_POINTER;
    data[0].value.pointer = recorder;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsEnumObject(&engine_, &top_, flags, Recorder::Callback, data);
    return status;
  }

  uint32_t Find(const char* name, uint32_t classId, uint32_t options, SVC_GUID* found) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsFindObjectEx(&engine_, &top_, name, classId, options, found);
    return status;
  }

  // Lays out the request body: view at 0, parent id at 8, options at 24, the name from 28. "Alpha"
  // gives 28 + 5 + 1 = 34 bytes. The closing zero is the last byte, which the unterminated-name
  // case relies on when it overwrites back().
  static std::vector<uint8_t> FindBody(uint64_t view, const SVC_GUID& parent, uint32_t options,
                                       const std::string& name) {
    std::vector<uint8_t> body(28 + name.size() + 1);
    Put64(body.data(), view);
    PutId(body, 8, parent);
    Put32(body.data() + 24, options);
    std::memcpy(body.data() + 28, name.c_str(), name.size() + 1);
    return body;
  }

  SVC_GUID catalogRoot_{};  // the one the catalog made at its first start
  SVC_GUID top_{};
  SVC_GUID many_{};
  SVC_GUID gamma_{};
  SVC_GUID alpha_{};
  SVC_GUID beta_{};
};

TEST_F(FindTest, TheFlagsChooseWhichObjectsAreCalledBack) {
  const struct {
    const char* name;
    uint32_t flags;
    // Compared whole and in order, so a missing, extra or repeated visit fails the row. Top itself
    // is called back with flags 0 and with DTB_ENUM_CONTAINERS_ONLY, but not with
    // DTB_ENUM_DIRECT_CHILDREN or once DTB_ENUM_NO_ROOT is added.
    Names seen;
  } cases[] = {
      {"the whole sub-tree, depth first",
       0,
       {"Top", "Many", "Deep", "Gamma", "u1", "u2", "u3", "u4", "u5", "Other", "o1", "Alpha",
        "Beta"}},
      {"direct children only", DTB_ENUM_DIRECT_CHILDREN, {"Many", "Other", "Alpha", "Beta"}},
      {"containers only", DTB_ENUM_CONTAINERS_ONLY, {"Top", "Many", "Deep", "Other"}},
      {"objects only, still descending",
       DTB_ENUM_OBJECTS_ONLY,
       {"Gamma", "u1", "u2", "u3", "u4", "u5", "o1", "Alpha", "Beta"}},
      {"no root", DTB_ENUM_NO_ROOT | DTB_ENUM_CONTAINERS_ONLY, {"Many", "Deep", "Other"}},
      {"a private cursor walks the same",
       DTB_ENUM_PRIVATE_CURSOR | DTB_ENUM_DIRECT_CHILDREN,
       {"Many", "Other", "Alpha", "Beta"}},
      {"yielding on every child walks the same",
       DTB_ENUM_YIELD_EACH | DTB_ENUM_DIRECT_CHILDREN,
       {"Many", "Other", "Alpha", "Beta"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    EXPECT_EQ(Enumerate(&recorder, row.flags), SVC_OK);
    EXPECT_EQ(recorder.seen, row.seen);
  }
  Recorder recorder;
  SVC_VARIANT data[1] = {};
  data[0].value.pointer = &recorder;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Goes one level below Many even with flags 0: neither Many itself nor Gamma, which sits
    // inside Deep, is called back.
    EXPECT_EQ(DtbClsEnumObjectChildren(&engine_, &many_, 0, Recorder::Callback, data), SVC_OK);
  }
  EXPECT_EQ(recorder.seen, (Names{"Deep", "u1", "u2", "u3", "u4", "u5"}));
}

// The effect of an answer depends on where it is given. 64 at u3 drops u4 and u5, the walk resumes
// at Other and ends with 0; 64 at Top has no siblings to go on with and becomes the walk's own
// status. Deep and Gamma still appear in the u3 row because containers are visited before users.
TEST_F(FindTest, TheCallbacksAnswerSteersTheRestOfTheWalk) {
  const struct {
    const char* name;
    const char* at;
    uint32_t answer;
    uint32_t status;
    Names seen;
  } cases[] = {
      {"64 leaves the rest of the container, its siblings go on",
       "u3",
       64,
       0,
       {"Top", "Many", "Deep", "Gamma", "u1", "u2", "u3", "Other", "o1", "Alpha", "Beta"}},
      {"2 ends the walk with 0", "u2", 2, 0, {"Top", "Many", "Deep", "Gamma", "u1", "u2"}},
      {"1399 passes over the subtree",
       "Many",
       1399,
       0,
       {"Top", "Many", "Other", "o1", "Alpha", "Beta"}},
      {"1001 passes over the subtree",
       "Deep",
       1001,
       0,
       {"Top", "Many", "Deep", "u1", "u2", "u3", "u4", "u5", "Other", "o1", "Alpha", "Beta"}},
      {"another status ends the walk with it",
       "Gamma",
       1234,
       1234,
       {"Top", "Many", "Deep", "Gamma"}},
      {"the root's 2 answers 0 without descending", "Top", 2, 0, {"Top"}},
      {"the root's 64 is the walk's", "Top", 64, 64, {"Top"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    recorder.answerFor = row.at;
    recorder.answer = row.answer;
    EXPECT_EQ(Enumerate(&recorder, 0), row.status);
    EXPECT_EQ(recorder.seen, row.seen);
  }
}

// Gamma lies along Top, Many, Deep, so a find over Top's direct children answers 64 and
// DTB_FIND_SUBTREE brings it within reach. Class and name must both match: Alpha asked for as
// OBJ_GROUP is a miss although the name is there.
TEST_F(FindTest, FindReachesTwoLevelsDownOnlyWithTheSubTreeOption) {
  const struct {
    const char* name;
    const char* pattern;
    uint32_t classId;
    uint32_t options;
    uint32_t status;
    const SVC_GUID* found;
  } cases[] = {
      {"a direct child", "Alpha", DTB_FIND_ANY_CLASS, 0, 0, &alpha_},
      {"another letter case", "bETA", DTB_FIND_ANY_CLASS, 0, 0, &beta_},
      {"two levels down without 0x200", "Gamma", DTB_FIND_ANY_CLASS, 0, 64, nullptr},
      {"two levels down with 0x200", "Gamma", DTB_FIND_ANY_CLASS, DTB_FIND_SUBTREE, 0, &gamma_},
      {"a wildcard without 0x100 is a name", "gam*", DTB_FIND_ANY_CLASS, DTB_FIND_SUBTREE, 64,
       nullptr},
      {"a wildcard regardless of case", "gAM*", DTB_FIND_ANY_CLASS,
       DTB_FIND_SUBTREE | DTB_FIND_WILDCARD, 0, &gamma_},
      {"a question mark", "B?TA", DTB_FIND_ANY_CLASS, DTB_FIND_WILDCARD, 0, &beta_},
      {"another class", "Alpha", OBJ_GROUP, 0, 64, nullptr},
      {"its class", "Alpha", OBJ_USER, 0, 0, &alpha_},
      {"a missing name", "Nobody", DTB_FIND_ANY_CLASS, DTB_FIND_SUBTREE, 64, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SVC_GUID found{};
    EXPECT_EQ(Find(row.pattern, row.classId, row.options, &found), row.status);
    if (row.found != nullptr) {
      EXPECT_TRUE(Same(found, *row.found));
    }
  }
}

// Two children whose names keep case and differ only in it: a find by name takes the one with
// the name's bytes, and the first that matches without regard to case only where none has them.
TEST_F(FindTest, AFindByNameTakesTheChildOfTheSameCase) {
  const SVC_GUID files = Add(top_, kSecurity, "Files");
  const SVC_GUID lower = AddKeepingCase(engine_, files, kSecurity, "pair");
  const SVC_GUID upper = AddKeepingCase(engine_, files, kSecurity, "PAIR");
  const SVC_GUID notes = AddKeepingCase(engine_, files, kSecurity, "Notes");
  const struct {
    const char* pattern;
    uint32_t status;
    // "Pair" has the exact bytes of neither child, so either id is accepted. "pair" and "PAIR"
    // accept one id each: a find that took the first match regardless of case would fail one of
    // these two rows, whichever child it met first.
    std::vector<const SVC_GUID*> found;  // any one of them
  } cases[] = {
      {"pair", 0, {&lower}},
      {"PAIR", 0, {&upper}},
      {"Pair", 0, {&lower, &upper}},
      {"NOTES", 0, {&notes}},
      {"pairs", 64, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.pattern);
    SVC_GUID found{};
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = DtbClsFindObjectEx(&engine_, &files, row.pattern, DTB_FIND_ANY_CLASS, 0, &found);
    }
    EXPECT_EQ(status, row.status);
    if (row.found.empty()) continue;
    bool one = false;
    for (const SVC_GUID* id : row.found) one = one || Same(found, *id);
    EXPECT_TRUE(one);
  }
}

// The catalog's own root stands at record 0, whose parent (none) has record number 0 too: its
// key lists it among its own children, and a subtree find from it must still end.
TEST_F(FindTest, ASubTreeFindFromTheCatalogsOwnRootEnds) {
  const SVC_GUID root = catalogRoot_;
  ASSERT_EQ(EntCheckObjectId(&root), SVC_OK);
  // The last field of an id is its record number. Checking it for 0 makes sure that the test runs
  // on the self-listing case at all.
  ASSERT_EQ(root.data[3], 0u);
  SVC_GUID found{};
  uint32_t deep{};
  uint32_t missing{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // No object is called Nobody, so this find cannot stop early and has to exhaust the tree;
    // taking the root again as its own child would keep it from returning. The find of Gamma then
    // shows that the objects further down are still reached.
    missing =
        DtbClsFindObjectEx(&engine_, &root, "Nobody", DTB_FIND_ANY_CLASS, DTB_FIND_SUBTREE, &found);
    deep =
        DtbClsFindObjectEx(&engine_, &root, "Gamma", DTB_FIND_ANY_CLASS, DTB_FIND_SUBTREE, &found);
  }
  EXPECT_EQ(missing, SVC_NOT_FOUND);
  EXPECT_EQ(deep, SVC_OK);
  EXPECT_TRUE(Same(found, gamma_));
}

TEST_F(FindTest, FindObjectRepliesTheIdOrTheHeaderAlone) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  // The view's cursor goes on with its own walk after a find on it.
  Reply first = Request(client, kCmdGetNext, [&] {
    // The first word stays 0 to start a walk, with the view at 4 and the parent id at 20. The
    // later request sets that word to 1 and names no parent, so its answer rests on the view's
    // cursor alone.
    std::vector<uint8_t> body(40);
    Put64(body.data() + 4, view);
    PutId(body, 20, top_);
    return body;
  }());
  ASSERT_EQ(first.status, SVC_OK);

  Reply shallow = Request(client, kCmdFind, FindBody(view, top_, 0, "Gamma"));
  // A miss sends no id. A hit is 36 bytes long: the 20 of the header and the 16 of the id.
  EXPECT_EQ(shallow.status, 64u);
  EXPECT_EQ(shallow.length, kHeader);
  Reply deep = Request(client, kCmdFind, FindBody(view, top_, DTB_FIND_SUBTREE, "Gamma"));
  ASSERT_EQ(deep.status, SVC_OK);
  ASSERT_EQ(deep.length, 36u);
  EXPECT_TRUE(Same(GetId(deep.body.data()), gamma_));
  Reply wild = Request(
      client, kCmdFind,
      FindBody(view, top_, DTB_FIND_SUBTREE | DTB_FIND_WILDCARD | DTB_FIND_VIEW_CURSOR, "*MMA"));
  ASSERT_EQ(wild.status, SVC_OK);
  EXPECT_TRUE(Same(GetId(wild.body.data()), gamma_));

  std::vector<uint8_t> next(40);
  Put32(next.data(), 1);
  Put64(next.data() + 4, view);
  Reply second = Request(client, kCmdGetNext, next);
  ASSERT_EQ(second.status, SVC_OK);
  // Other follows Many among Top's children, so the cursor stands one step past the first answer
  // although three finds ran on the same view in between.
  EXPECT_STREQ(reinterpret_cast<const char*>(&second.body[280]), "Other");

  EXPECT_EQ(Request(client, kCmdFind, FindBody(view, top_, 0x10000, "Alpha")).status, 36u);
  std::vector<uint8_t> unterminated = FindBody(view, top_, 0, "Alpha");
  unterminated.back() = 'x';
  Reply refused = Request(client, kCmdFind, unterminated);
  EXPECT_EQ(refused.status, 36u);
  EXPECT_EQ(refused.length, kHeader);
  // A caller without rights sees nothing to find.
  uint64_t blindView = 0;
  const SVC_HANDLE blind = Client(0, &blindView);
  EXPECT_EQ(Request(blind, kCmdFind, FindBody(blindView, top_, 0, "Alpha")).status, 1001u);
}

TEST_F(FindTest, TemplatesAreFoundByClassAndExactName) {
  SVC_GUID found{};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(PrvFindTemplateNamed(&engine_, &top_, OBJ_USER, "Beta", 0, &found), SVC_OK);
  EXPECT_TRUE(Same(found, beta_));
  // Template names are compared with regard to case, unlike in DtbClsFindObjectEx, which finds
  // Beta as "bETA".
  EXPECT_EQ(PrvFindTemplateNamed(&engine_, &top_, OBJ_USER, "beta", 0, &found), 64u);
  EXPECT_EQ(PrvFindTemplateNamed(&engine_, &top_, OBJ_USER, "", 0, &found), SVC_OK);
  EXPECT_TRUE(Same(found, alpha_)) << "the first of the class";
  EXPECT_EQ(PrvFindTemplateNamed(&engine_, &top_, OBJ_GROUP, "", 0, &found), 64u);
  _tagDTBOBJECT pattern{};
  pattern.classId = kSecurity;
  std::strcpy(pattern.name, "Other");
  EXPECT_EQ(DtbClsFindObjectTemplate(&engine_, &top_, &pattern, 0, &found), SVC_OK);
}

struct PropertyRecorder {
  std::vector<uint32_t> ids;
  static uint32_t Callback(const _tagDTBRQU*, const uint8_t* key, uint32_t propertyId, void* data) {
    auto* self = static_cast<PropertyRecorder*>(data);
    // The key carries the property id after its first 16 bytes, and it must agree with the id
    // passed beside it.
    EXPECT_EQ(Get32(key + 16), propertyId);
    self->ids.push_back(propertyId);
    // Ends the walk at the third id. The range walk below sees two ids, so it never gives this
    // answer and runs out by itself.
    return self->ids.size() == 3 ? uint32_t{SVC_NO_MORE} : uint32_t{SVC_OK};
  }
};

TEST_F(FindTest, PropertiesOfOneObjectAreWalkedInIdOrder) {
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  for (uint32_t id : {0x1236u, 0x1234u, 0x2000u, 0x1235u, 0x1237u}) {
    ASSERT_EQ(DtbClsPutProperty(&engine_, &alpha_, id, sizeof value, 0, value), SVC_OK);
  }
  // The same id on a second object: a walk of Alpha that took in Beta's keys would list 0x1234
  // twice. The range also shows that both its ends are included.
  ASSERT_EQ(DtbClsPutProperty(&engine_, &beta_, 0x1234, sizeof value, 0, value), SVC_OK);
  PropertyRecorder range;
  EXPECT_EQ(
      DtbClsEnumProperties(&engine_, &alpha_, 0x1234, 0x1235, PropertyRecorder::Callback, &range),
      SVC_OK);
  EXPECT_EQ(range.ids, (std::vector<uint32_t>{0x1234, 0x1235}));
  PropertyRecorder stopped;
  EXPECT_EQ(
      DtbClsEnumProperties(&engine_, &alpha_, 0, 0xFFFFFFFF, PropertyRecorder::Callback, &stopped),
      SVC_OK)
      << "2 ends the walk with 0";
  // 0x1237 and 0x2000 lie within the bounds but are not reached. The ids were put unsorted, so the
  // ascending order comes from the walk.
  EXPECT_EQ(stopped.ids, (std::vector<uint32_t>{0x1234, 0x1235, 0x1236}));
}

}  // namespace
