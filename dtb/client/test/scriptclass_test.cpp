// Tests of the catalog's script classes against the catalog service in the test's process:
// scripts log in with "dtbConn", position, create, change and delete objects with "dtbObj" and
// its properties, and read a job's history with "dtbHst" and a medium's status with "dtbMed".
// A test module "t" lets a script hand texts and numbers back to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbcxsobj_int.h"
#include "dcs/device.h"
#include "dtb/class.h"
#include "dtb/hive.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "script_fixture.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/scramble.h"

namespace {

using script_fixture::IdText;
using script_fixture::ScriptClassTest;

// ---- The connection ----

TEST_F(ScriptClassTest, ALoginOpensAViewThatLogoutAndASecondLoginRelease) {
  EXPECT_EQ(
      Notes("num(c.isLoggedIn()); num(c.isViewSet());"
            " c.login(\"\", \"admin\", \"again\"); st(); num(c.isLoggedIn());"
            " o.getObject(\"\\\\Box\"); st(); note(o.name());"
            " c.logout(); st(); num(c.isLoggedIn()); num(c.isViewSet());"
            " c.logout(); st(); note(c.pathSep()); o.getObject(\"\\\\Box\"); st();"),
      (std::vector<std::string>{"1", "1", "0", "1", "0", "Box", "0", "0", "0", "0", "\\", "2540"}));
}

TEST_F(ScriptClassTest, ALoginNeedsOneToThreeArgumentsAndPassesTheCatalogsRefusalOn) {
  EXPECT_EQ(Run("error main() { object c(\"dtbConn\") = new(); c.login(\"admin\"); st();"
                " num(c.isLoggedIn()); c.login(\"admin\", \"pw\"); st(); num(c.isLoggedIn());"
                " return 0; }",
                false),
            SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{"0", "1", "0", "1"}))
      << "one or two arguments log in to this node's own catalog domain";
  EXPECT_EQ(Run("error main() { object c(\"dtbConn\") = new(); c.login(); st();"
                " c.login(\"\", \"nobody\", \"pw\"); st(); num(c.isLoggedIn());"
                " return 0; }",
                false),
            SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{std::to_string(SCR_BAD_ADDRESS),
                                              std::to_string(DTB_STATUS_WRONG_PASSWORD), "0"}));
}

// "use" takes only the low word of the caller's own view or stream, and never releases it.
TEST_F(ScriptClassTest, UseAdoptsOnlyTheCallersOwnViewAndLeavesItToItsOwner) {
  const SVC_HANDLE view = View();
  const std::string useIt = "c.use(" + std::to_string(static_cast<int32_t>(view)) + ");";
  const auto attempt = [&](const std::string& body) {
    return Run("error main() { object c(\"dtbConn\") = new(); " + body +
                   " st(); num(c.isViewSet()); num(c.isLoggedIn()); return 0; }",
               false);
  };
  // No run parameters: nothing to adopt.
  EXPECT_EQ(attempt(useIt), SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{"36", "0", "0"}));
  reportView_ = view;
  for (const std::string& refused :
       {std::string("c.use(12345);"), std::string("c.use();"),
        "c.use(" + std::to_string(static_cast<int32_t>(view) + 1) + ");"}) {
    EXPECT_EQ(attempt(refused), SVC_OK);
    EXPECT_EQ(notes_, (std::vector<std::string>{"36", "0", "0"})) << refused;
  }
  EXPECT_EQ(attempt(useIt), SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{"0", "1", "0"}));
  // The run has ended and its object is gone; the view is still the caller's.
  EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
  context_ = nullptr;
  _tagDTBOBJECT record{};
  EXPECT_EQ(EntGetObject(view, &security_, 0, &record), SVC_OK);
  EXPECT_STREQ(record.name, "Security");
}

// ---- Positioning ----

TEST_F(ScriptClassTest, PathsResolveFromTheRootPlaceholdersAndTheRootsOwnName) {
  struct Case {
    std::string path;
    uint32_t status;
    const char* name;
  };
  const Case cases[] = {
      {"\\Box\\Ada", 0, "Ada"},
      {"  /Box/ Ada  ", 0, "Ada"},
      {"\\\\Box\\Ada", 0, "Ada"},
      {"%root%\\Box", 0, "Box"},
      {"%ROOT%\\box\\ada", 0, "Ada"},
      {"\\" + topName_ + "\\Box\\Ada", 0, "Ada"},  // a leading name of the root itself
      {"\\Nothing\\Box", 0, "Box"},                // a leading unknown name at the root is skipped
      {"\\Box\\\\Ada", 0, "Ada"},                  // an empty component is passed over
      {"\\Box\\%root%", 64, ""},                   // a placeholder later on is an ordinary name
      {"\\Box\\Nobody", 64, ""},
      {"\\Nothing\\Nobody", 64, ""},  // only the first component may be skipped
      {"\\Box\\" + std::string(256, 'n'), 36, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    for (const char ch : c.path) {
      if (ch == '\\') path += '\\';
      path += ch;
    }
    EXPECT_EQ(Notes("o.getObject(\"" + path + "\"); st(); note(o.name());"),
              (std::vector<std::string>{std::to_string(c.status), c.name}))
        << c.path;
  }
  EXPECT_EQ(Notes("o.getObject(\"" + IdText(ada_) +
                  "\"); st(); note(o.name());"
                  " o.getObject(\"{nonsense}\"); st();"
                  " o.getObject(\"" +
                  IdText(box_) +
                  "\"); o.getObject(\"Ada\"); st();"
                  " note(o.name());"),
            (std::vector<std::string>{"0", "Ada", "36", "0", "Ada"}))
      << "a path without a leading separator starts at the current object";
}

TEST_F(ScriptClassTest, ObjectsAreFoundByClassAndNameWithoutRegardToCase) {
  Add(box_, CNT_JOB_BACKUP, "Nightly");
  EXPECT_EQ(Notes("o.getObjectByClassId(\"\\\\Box\\\\NIGHTLY\", 0x340); st();"
                  " note(o.name()); num(o.class());"
                  " o.getObjectByClassId(\"\\\\Box\\\\Nightly\", 0x402); st();"
                  " o.getObjectByClassId(\"\\\\Box\\\\ada\", 0x402); note(o.name());"
                  " o.getObjectByClassId(\"\\\\Box\\\\ada\", 0x1001); st();"),
            (std::vector<std::string>{"0", "Nightly", std::to_string(CNT_JOB_BACKUP), "64", "Ada",
                                      std::to_string(DTB_STATUS_NO_CLASS)}));
}

// A name that the catalog would have to cut would name another object.
TEST_F(ScriptClassTest, CreatingTakesTheTextAfterTheLastSeparatorAndRefusesLongNames) {
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'm');
  EXPECT_EQ(
      Notes("o.createObjectByClassId(\"\\\\Box/Bob\", 0x402); st(); note(o.name());"
            " o.createObjectByClassId(\"/Box\\\\Ada/Cy\", 0x402); note(o.name());"
            " o.createObjectByClassId(\"\\\\Box\\\\" +
            longest +
            "\", 0x402); st();"
            " o.createObjectByClassId(\"\\\\Box\\\\" +
            tooLong +
            "\", 0x402); st();"
            " o.createObjectByClassId(\"\\\\Box\\\\Eve\", 0x1001); st();"),
      (std::vector<std::string>{"0", "Bob", "Cy", "0", "36", std::to_string(DTB_STATUS_NO_CLASS)}));
  EXPECT_STREQ(Record(Find(box_, "Bob")).name, "Bob");
  EXPECT_STREQ(Record(Find(ada_, "Cy")).name, "Cy");
  EXPECT_STREQ(Record(Find(box_, longest)).name, longest.c_str());
  SVC_GUID none{};
  EXPECT_EQ(EntFindObject(CatalogView(), &box_, tooLong.substr(0, 255).c_str(), 0, &none),
            SVC_NOT_FOUND)
      << "nothing was made of the cut name";
  EXPECT_EQ(EntFindObject(CatalogView(), &box_, "Eve", 0, &none), SVC_NOT_FOUND);
}

TEST_F(ScriptClassTest, ChildrenAreWalkedWithTheirClassesAndEndInTheEmptyText) {
  Add(box_, CNT_JOB_BACKUP, "Nightly");
  std::vector<std::string> walk = Notes(
      "o.getObject(\"\\\\Box\"); n = o.findFirstChild(0, k);"
      " while (n != \"\") { note(n); num(k); n = o.findNextChild(0, k); }"
      " st(); num(k); o.findNextChild(); st();"
      " o.getObject(\"\\\\Box\\\\Ada\"); n = o.findFirstChild(); st(); note(\"[\" + n + \"]\");",
      "number k; string n;");
  ASSERT_EQ(walk.size(), 9u);
  std::vector<std::pair<std::string, std::string>> children = {{walk[0], walk[1]},
                                                               {walk[2], walk[3]}};
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::string>>{
                          {"Ada", std::to_string(CNT_WORKGROUP)},
                          {"Nightly", std::to_string(CNT_JOB_BACKUP)}}));
  EXPECT_EQ(std::vector<std::string>(walk.begin() + 4, walk.end()),
            (std::vector<std::string>{"0", "0", "3", "0", "[]"}))
      << "the end gives the empty text, class 0 and status 0; then next has no walk";
}

// ---- Without a connection ----

TEST_F(ScriptClassTest, EveryMemberThatReachesTheCatalogNeedsAConnection) {
  const char* members[] = {
      "o.getObject(\"\\\\Box\");",
      "o.getObjectByClassId(\"\\\\Box\", 0x271);",
      "o.getObjectByClassName(\"\\\\Box\", \"x\");",
      "o.createObjectByClassId(\"\\\\Box\\\\x\", 0x271);",
      "o.createObject(\"\\\\Box\\\\x\", \"x\");",
      "o.updateObject();",
      "o.runObject();",
      "o.stopObject();",
      "o.deleteObject();",
      "o.pauseObject();",
      "o.continueObject();",
      "o.pauseObjectSchedule();",
      "o.continueObjectSchedule();",
      "o.renameObject(\"x\");",
      "o.isRunning();",
      "o.select(\"\\\\Box\");",
      "o.deselect(\"\\\\Box\");",
      "o.move(\"\\\\Box\", \"\\\\Box\");",
      "o.findFirstChild();",
      "o.findNextChild();",
      "o.getPath();",
      "o.getPath(\"{00001002-00000000-00000000-FFFF0000}\");",
      "o.instanceFirst();",
      "o.addToPermsList(\"\\\\Box\", 1);",
      "o.removeFromPermsList(\"\\\\Box\");",
      "o.changePassword(\"a\", \"b\");",
      "o.name(\"x\");",
      "o.preCommand();",
      "o.writeMode(\"overwrite\");",
  };
  for (const char* member : members) {
    EXPECT_EQ(Run(std::string("error main() { object o(\"dtbObj\") = new(); ") + member +
                      " st(); return 0; }",
                  false),
              SVC_OK)
        << member;
    EXPECT_EQ(notes_, std::vector<std::string>{"2540"}) << member;
  }
}

// ---- Properties and changes ----

TEST_F(ScriptClassTest, ANameWrittenReachesTheCatalogOnlyThroughUpdateObject) {
  const SVC_GUID ada = ada_;
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Ada\"); o.updateObject(); st();"
                  " o.name(\"Bob\"); st(); note(o.name());"),
            (std::vector<std::string>{std::to_string(DTB_STATUS_NOT_LOCK_OWNER), "0", "Bob"}));
  EXPECT_STREQ(Record(ada).name, "Ada") << "no update, no change";
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Ada\"); o.name(\"Bob\"); o.updateObject();"
                  " st(); o.updateObject(); st();"),
            (std::vector<std::string>{"0", std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}));
  EXPECT_STREQ(Record(ada).name, "Bob");
}

// The record read by positioning serves the record's properties: reading them asks nothing.
TEST_F(ScriptClassTest, RecordPropertiesAreServedFromTheRecordReadOnce) {
  ASSERT_EQ(Run("error main() { error s; number before; s = connect(); if (s) return s;"
                " o.getObject(\"\\\\Box\\\\Ada\"); before = served();"
                " note(o.name()); num(o.class()); note(o.objectId()); num(o.flags());"
                " num(served() - before); return 0; }"),
            SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "Ada", std::to_string(CNT_WORKGROUP), IdText(ada_),
                        std::to_string(static_cast<int32_t>(Record(ada_).flags)), "0"}));
}

TEST_F(ScriptClassTest, ANewObjectsInstanceIdIsTheZeroId) {
  EXPECT_EQ(Run("error main() { object o(\"dtbObj\") = new(); note(o.instanceId());"
                " note(o.name()); return 0; }",
                false),
            SVC_OK);
  EXPECT_EQ(notes_, (std::vector<std::string>{IdText(SVC_GUID{}), ""}));
}

TEST_F(ScriptClassTest, APasswordChangeIsForUsersOnly) {
  const SVC_GUID staff = Add(security_, OBJ_GROUP, "Staff");
  EXPECT_EQ(Notes("o.changePassword(\"a\", \"b\"); st();"
                  " o.getObject(\"" +
                  IdText(staff) +
                  "\"); o.changePassword(\"a\", \"b\");"
                  " st();"),
            (std::vector<std::string>{std::to_string(DTB_STATUS_INVALID_OBJECT_ID),
                                      std::to_string(DTB_STATUS_NO_CLASS)}));
}

// The trustee page holds 100 entries: the 101st trustee finds none free until one is removed.
TEST_F(ScriptClassTest, APermissionListFullAtAHundredFreesAnEntryOnRemoval) {
  SwitchDomainSecurityOn();  // a user's rights assignments are offered with domain security
  const SVC_GUID ada = Add(security_, OBJ_USER, "Ada");
  const std::vector<uint8_t> held = Property(ada, 0x22010107, 4000);
  int used = 0;
  for (int i = 0; i < 100; ++i) {
    const SVC_GUID id = DtbGetObjectId(held.data() + 16 * i);
    if (EntCheckObjectId(&id) == SVC_OK) ++used;
  }
  ASSERT_LT(used, 10);
  std::vector<SVC_GUID> trustees;
  std::string grants;
  for (int i = 0; i < 101; ++i) {
    const std::string name = "T" + std::to_string(i);
    trustees.push_back(Add(box_, CNT_WORKGROUP, name.c_str()));
    if (i < 100 - used) grants += "o.addToPermsList(\"\\\\Box\\\\" + name + "\", 0x21); bad();\n";
  }
  EXPECT_EQ(Notes("o.getObject(\"" + IdText(ada) + "\");\n" + grants +
                  " o.addToPermsList(\"\\\\Box\\\\T100\", 0x21); st();"
                  " o.addToPermsList(\"\\\\Box\\\\T7\", 0x3F); st();"
                  " o.removeFromPermsList(\"\\\\Box\\\\T100\"); st();"
                  " o.removeFromPermsList(\"\\\\Box\\\\T3\"); st();"
                  " o.addToPermsList(\"\\\\Box\\\\T100\", 0x21); st();"
                  " o.addToPermsList(\"\\\\Box\\\\T1\"); st();"
                  " o.updateObject(); st();"),
            (std::vector<std::string>{"64", "0", "64", "0", "0", "2514", "0"}));
  const std::vector<uint8_t> page = Property(ada, 0x22010107, 4000);
  const auto entryOf = [&](const SVC_GUID& trustee) {
    for (int i = 0; i < 100; ++i) {
      if (DtbSameObjectId(DtbGetObjectId(page.data() + 16 * i), trustee)) return i;
    }
    return -1;
  };
  const int entry = entryOf(trustees[3]);
  EXPECT_EQ(entry, -1) << "T3 was removed";
  const int taken = entryOf(trustees[100]);
  ASSERT_GE(taken, 0) << "the freed entry took the new trustee";
  EXPECT_EQ(bytes::GetU32(page.data() + 1600 + 24 * taken), uint32_t{SVC_VT_NUMBER});
  EXPECT_EQ(bytes::GetU32(page.data() + 1600 + 24 * taken + 8), 0x21u);
  const int seventh = entryOf(trustees[7]);
  ASSERT_GE(seventh, 0);
  EXPECT_EQ(bytes::GetU32(page.data() + 1600 + 24 * seventh + 8), 0x3Fu)
      << "a trustee's rights replaced in its own entry";
}

// ---- Property pages ----

// A job's command page: a text longer than its field less one would be cut into another
// command, so it is refused and the page stays as it was.
TEST_F(ScriptClassTest, ACommandTooLongForItsFieldIsRefusedAndThePageStays) {
  const SVC_GUID job = Add(box_, CNT_JOB_BACKUP, "Nightly");
  const std::string fits(254, 'f');
  const std::string tooLong(255, 'x');
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Nightly\"); o.preCommand(\"" + tooLong +
                  "\"); st();"
                  " o.postCommand(\"" +
                  fits +
                  "\"); st(); o.updateObject(); st();"
                  " o.preCommand(\"" +
                  fits +
                  "\"); st(); o.preCommandTimeoutMs(7000); st();"
                  " o.updateObject(); st(); o.getObject(\"\\\\Box\\\\Nightly\");"
                  " note(o.preCommand()); num(o.preCommandTimeoutMs());"),
            (std::vector<std::string>{"36", "0", "0", "0", "0", "0", fits, "7000"}));
  const std::vector<uint8_t> page = Property(job, 0x20010400, 809);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data())), fits);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 255)), fits);
  EXPECT_EQ(bytes::GetU32(page.data() + 765), 7000u);
}

// The rotation setting takes the low four bits of the queue page's word: the rest stays.
TEST_F(ScriptClassTest, AMappedSettingChangesOnlyTheBitsOfItsField) {
  const SVC_GUID job = Add(box_, CNT_JOB_BACKUP, "Nightly");
  std::vector<uint8_t> queue = Property(job, 0x40010801, 264336);
  bytes::PutU32(queue.data() + 64, 0xABCDE0F2u);
  PutProperty(job, 0x40010801, queue);
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Nightly\"); note(o.rotationFixed());"
                  " o.rotationFixed(\"fixedByDayOfYear\"); st(); note(o.rotationFixed());"
                  " o.rotationFixed(\"FixedByDayOfYear\"); st(); o.updateObject(); st();"
                  " o.backupMode(\"Full\"); st(); o.backupMode(\"full\"); st();"),
            (std::vector<std::string>{"fixedByDayOfWeek", "0", "fixedByDayOfYear", "2539", "0",
                                      "2539", "2541"}));
  EXPECT_EQ(bytes::GetU32(Property(job, 0x40010801, 264336).data() + 64), 0xABCDE0F4u);
}

// A passphrase field reads as the catalog hands it out; a secret whose scrambled form does not
// fit the field whole is refused.
TEST_F(ScriptClassTest, APassphraseIsStoredScrambledAndNeverReadBack) {
  const SVC_GUID job = Add(box_, 0x350, "Format");
  const std::string longest(63, 'p');
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Format\"); o.mediaPassword(\"" + longest +
                  "\"); st();"
                  " o.mediaPassword(\"" +
                  longest +
                  "q\"); st(); o.mediaName(\"Weekly\"); st();"
                  " o.updateObject(); st(); o.getObject(\"\\\\Box\\\\Format\");"
                  " note(o.mediaPassword()); note(o.mediaName());"),
            (std::vector<std::string>{"0", "36", "0", "0", "", "Weekly"}));
  char scrambled[128] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, longest.c_str(), sizeof scrambled), SVC_OK);
  std::vector<uint8_t> stored(416);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetProperty(&engine_, &job, 0x10212, 416, 0, stored.data()), SVC_OK);
  }
  EXPECT_EQ(std::memcmp(stored.data() + 288, scrambled, sizeof scrambled), 0);
  // A client's read hides the whole scrambled field, its tail as well as its head.
  const std::vector<uint8_t> page = Property(job, 0x10212, 416);
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 288, page.end()), std::vector<uint8_t>(128, 0));
}

// ---- Members over the catalog's own calls ----

TEST_F(ScriptClassTest, RenameAndDeleteReachTheCatalogAndAMoveOpensFirst) {
  const SVC_GUID bin = Add(box_, CNT_WORKGROUP, "Bin");
  const SVC_GUID doomed = Add(box_, CNT_WORKGROUP, "Doomed");
  EXPECT_EQ(Notes("o.renameObject(\"x\"); st();"
                  " o.getObject(\"\\\\Box\\\\Ada\"); o.renameObject(\"Ida\"); st(); note(o.name());"
                  " o.renameObject(\"" +
                  std::string(256, 'r') +
                  "\"); st();"
                  " num(o.isRunning()); st();"
                  " o.getObject(\"\\\\Box\"); o.move(\"\\\\Box\\\\Ida\", \"\\\\Box\\\\Bin\"); st();"
                  " o.updateObject(); st();"
                  " o.getObject(\"\\\\Box\\\\Doomed\"); o.deleteObject(); st();"),
            (std::vector<std::string>{std::to_string(DTB_STATUS_INVALID_OBJECT_ID), "0", "Ida",
                                      "36", "0", "0", std::to_string(SVC_NOT_HANDLED), "0", "0"}));
  const _tagDTBOBJECT ida = Record(ada_);
  EXPECT_STREQ(ida.name, "Ida");
  // A move opens the object first; this catalog serves no open, whose answer is returned, and
  // nothing moves.
  EXPECT_TRUE(DtbSameObjectId(ida.parentObjectId, box_));
  EXPECT_FALSE(DtbSameObjectId(ida.parentObjectId, bin));
  _tagDTBOBJECT gone{};
  EXPECT_NE(EntGetObject(CatalogView(), &doomed, 0, &gone), SVC_OK);
}

TEST_F(ScriptClassTest, PathsAndInstancesOfTheCurrentObject) {
  char path[4096] = {};
  ASSERT_EQ(EntGetDisplayPathExEx(CatalogView(), &ada_, 0, 0x401, sizeof path, path), SVC_OK);
  EXPECT_EQ(Notes("o.getPath(); st(); o.getObject(\"\\\\Box\\\\Ada\"); note(o.getPath());"
                  " note(o.getPath(\"" +
                  IdText(ada_) +
                  "\")); o.getPath(\"{nonsense}\"); st();"
                  " o.instanceNext(); st(); note(\"[\" + o.instanceFirst() + \"]\"); st();"
                  " o.instanceNext(); st();"),
            (std::vector<std::string>{std::to_string(DTB_STATUS_INVALID_OBJECT_ID), path, path,
                                      "36", std::to_string(DTB_STATUS_INVALID_OBJECT_ID), "[]", "0",
                                      std::to_string(DTB_STATUS_INVALID_OBJECT_ID)}))
      << "an object without instances yields the empty text, and no next one";
}

// A class is named as the catalog's message for it reads, in any letter case.
TEST_F(ScriptClassTest, ClassesAreFoundByTheirNamesWithoutRegardToCase) {
  _tagDTBCLS* workgroup = nullptr;
  ASSERT_EQ(EntGetClass(CNT_WORKGROUP, &workgroup), SVC_OK);
  std::string name = SvcGetMessagePtr(workgroup->nameTextId);
  ASSERT_FALSE(name.empty());
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Notes("o.createObject(\"\\\\Box\\\\Cy\", \"" + upper +
                  "\"); st(); num(o.class());"
                  " o.getObjectByClassName(\"\\\\Box\\\\ADA\", \"" +
                  name +
                  "\"); st();"
                  " note(o.name());"
                  " o.createObjectByClassName(\"\\\\Box\\\\Eve\", \"no such class\"); st();"),
            (std::vector<std::string>{"0", std::to_string(CNT_WORKGROUP), "0", "Ada",
                                      std::to_string(DTB_STATUS_NO_CLASS)}));
}

// ---- History and media status ----

class StatusClassTest : public ScriptClassTest {
 protected:
  // The job's history hive: header words 0 (current) and 1 (count), then the entries, each
  // field of entry i holding i * 1000 + its offset.
  SVC_GUID JobWithHistory(uint32_t current, uint32_t count, uint32_t entries) {
    const SVC_GUID job = Add(box_, CNT_JOB_BACKUP, "Nightly");
    std::vector<uint8_t> hive(40 + 88 * entries);
    bytes::PutU32(hive.data(), current);
    bytes::PutU32(hive.data() + 4, count);
    for (uint32_t i = 0; i < entries; ++i) {
      for (uint32_t at = 16; at < 88; at += 4)
        bytes::PutU32(hive.data() + 40 + 88 * i + at, i * 1000 + at);
    }
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE handle = 0;
    EXPECT_EQ(DtbClsOpenHive(&engine_, &job, 0xF09,
                             SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE, &handle),
              SVC_OK);
    auto length = static_cast<uint32_t>(hive.size());
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0, &length, hive.data()), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
    return job;
  }

  static std::string Field(uint32_t entry, uint32_t offset) {
    return std::to_string(entry * 1000 + offset);
  }

  static constexpr char kReadEntry[] =
      " num(h.taskStartTime()); num(h.lastTaskStartTime()); num(h.completedCount());"
      " num(h.notAttemptedSizeHigh()); num(h.completionCode());";
};

TEST_F(StatusClassTest, TheCurrentEntryIsTheHeadersOrTheOneAsked) {
  JobWithHistory(1, 3, 3);
  const auto entry = [](uint32_t i) {
    return std::vector<std::string>{Field(i, 20), Field(i, 20), Field(i, 48), Field(i, 80),
                                    Field(i, 16)};
  };
  std::vector<std::string> expected = {"0", "3"};
  for (const std::vector<std::string>& part :
       {entry(1), {"0"}, entry(2), {std::to_string(SCR_BAD_ADDRESS)}, entry(1)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Nightly\"); h = new(); h.getHistory(o); st();"
                  " num(h.getHistoryCount(o));" +
                      std::string(kReadEntry) + " h.getHistory(o, 2); st();" + kReadEntry +
                      " h.getHistory(o, 3); st();" + kReadEntry,
                  "object h(\"dtbHst\");"),
            expected)
      << "an index equal to the count is refused and leaves the header's entry current";
}

// The count comes from the hive's header, which another program wrote: the entries are at
// most 250 and never more than the hive holds.
TEST_F(StatusClassTest, EntriesAreBoundedByTheArrayAndByWhatTheHiveHolds) {
  struct Case {
    uint32_t count;
    uint32_t present;
    int32_t lastGood;
  };
  for (const Case c : {Case{300, 300, 249}, Case{5, 2, 1}}) {
    JobWithHistory(0, c.count, c.present);
    const std::string index = std::to_string(c.lastGood);
    EXPECT_EQ(Notes("o.getObject(\"\\\\Box\\\\Nightly\"); h = new(); num(h.getHistoryCount(o));"
                    " h.getHistory(o, " +
                        index +
                        "); st(); num(h.taskEndTime());"
                        " h.getHistory(o, " +
                        std::to_string(c.lastGood + 1) +
                        "); st();"
                        " o.deleteObject(); st();",
                    "object h(\"dtbHst\");"),
              (std::vector<std::string>{std::to_string(c.count), "0",
                                        Field(static_cast<uint32_t>(c.lastGood), 28),
                                        std::to_string(SCR_BAD_ADDRESS), "0"}))
        << c.count << " said, " << c.present << " present";
  }
}

TEST_F(StatusClassTest, WithoutACurrentEntryAPropertyIs1004AndZero) {
  JobWithHistory(3, 3, 3);
  const SVC_GUID plain = Add(box_, CNT_JOB_BACKUP, "Plain");
  EXPECT_EQ(
      Notes("h = new(); x = h.completedCount(); st(); num(x);"
            " o.getObject(\"\\\\Box\\\\Nightly\"); h.getHistory(o); st();"
            " x = h.selectedCount(); st(); num(x);"
            " o.getObject(\"" +
                IdText(plain) +
                "\"); h.getHistoryCount(o); st();"
                " h.getHistory(c); st();",
            "object h(\"dtbHst\"); number x;"),
      (std::vector<std::string>{"1004", "0", "0", "1004", "0", std::to_string(SVC_OS_NO_ENTRY),
                                std::to_string(SCR_BAD_ADDRESS)}))
      << "a job without history gives the catalog's failure; a connection is no catalog object";
}

TEST_F(StatusClassTest, AMediumsStatusAndRecordBecomeItsProperties) {
  const SVC_GUID medium = AddMedium("Tape 1");
  std::vector<uint8_t> status(348);
  for (uint32_t at = 0; at < 68; at += 4) bytes::PutU32(status.data() + at, 100 + at);
  bytes::PutU32(status.data() + 48, 0);
  bytes::PutU32(status.data() + 52, 0);
  std::vector<uint8_t> record(2880);
  ASSERT_EQ(Get(engine_, medium, DTB_MEDIA_CONTROL_PROPERTY, &record), SVC_OK);
  const SVC_GUID mediaId{{0x1002, 7, 8, 9}};
  DtbPutObjectId(record.data() + 1048, mediaId);
  std::memcpy(record.data() + 1064, "TAG-0001", 9);
  ASSERT_EQ(Put(engine_, medium, DTB_MEDIA_CONTROL_PROPERTY, record), SVC_OK);
  char physical[64] = {};
  char logical[64] = {};
  SUP_IGNORE_STATUS(EntDcsGetPhysicalFormatString(0, sizeof physical, physical));
  SUP_IGNORE_STATUS(EntDcsGetLogicalFormatString(0, sizeof logical, logical));
  const std::string read =
      " note(m.mediaId()); note(m.mediaTag()); note(m.physicalFormat()); num(m.formatFirst());"
      " num(m.writeTotalSizeHigh()); num(m.numberSessions()); num(m.currentSizeLow());";
  // An object without a status or media record: status 0, nothing read, the names unmade.
  EXPECT_EQ(Notes("m = new(); note(m.mediaId()); o.getObject(\"\\\\Box\"); m.getStatus(o); st();" +
                      read + " m.getStatus(); st();",
                  "object m(\"dtbMed\");"),
            (std::vector<std::string>{IdText(SVC_GUID{}), "0", IdText(SVC_GUID{}), "", "", "0", "0",
                                      "0", "0", "0"}));
  ASSERT_EQ(Put(engine_, medium, 0x10700, status), SVC_OK);
  EXPECT_EQ(
      Notes("m = new(); o.getObject(\"" + IdText(medium) + "\"); m.getStatus(o); st();" + read +
                " m.getStatus(c); st(); o.getObject(\"\\\\Box\"); m.getStatus(o); st();"
                " note(m.physicalFormat()); note(m.mediaId());",
            "object m(\"dtbMed\");"),
      (std::vector<std::string>{"0", IdText(mediaId), "TAG-0001", physical, "100", "116", "156",
                                "160", std::to_string(SCR_BAD_ADDRESS), "0", physical,
                                IdText(mediaId)}))
      << "a status read that fails leaves what the last one read";
  // A tag that does not end inside its record is no tag.
  std::memset(record.data() + 1064, 'T', 2880 - 1064);
  ASSERT_EQ(Put(engine_, medium, DTB_MEDIA_CONTROL_PROPERTY, record), SVC_OK);
  EXPECT_EQ(Notes("m = new(); o.getObject(\"" + IdText(medium) +
                      "\"); m.getStatus(o);"
                      " note(\"[\" + m.mediaTag() + \"]\"); note(m.logicalFormat());",
                  "object m(\"dtbMed\");"),
            (std::vector<std::string>{"[]", logical}));
}

}  // namespace
