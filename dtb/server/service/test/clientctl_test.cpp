// Tests of the client's control requests against the catalog service: the control codes and
// variants each call sends, the array forms, objects opened in a server view of their own,
// object locks, and script and report objects run on this machine with a stand-in script
// engine, and on the script engine itself through a kernel stop. The service does not serve the
// open, save and close codes yet (the job classes do): the hook answers those as a job would. Nor
// does it add script and report objects yet: users stand in for them, read back with the script or
// report class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client_view.h"
#include "dtb/clipboard.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "dtb/render.h"
#include "looping_module.h"
#include "script_standin.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"

namespace {

using namespace client_view;
namespace fs = std::filesystem;

constexpr uint32_t kScriptProperty = 0x20010C00;  // the script file's name at its start
constexpr uint32_t kScriptPropertyBytes = 1664;

// Offsets in the body of a control request. The object id fills the 16 bytes from 12 to 27, the
// code follows at 28, and the variants start at 32, the first one's value 8 bytes after its type.
// The variants take the rest of the body, 512 - 32 = 480 bytes, which is also the size of the
// replies the hooks below make up.
enum : uint32_t {
  BODY_VIEW = 4,
  BODY_OBJECT = 12,
  BODY_CODE = 28,
  BODY_VARIANT_TYPE = 32,
  BODY_VARIANT_VALUE = 40,
  BODY_BYTES = 512,
};

class ClientControlTest : public ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    scripts_ = tree_.path() / "scripts";
    fs::create_directories(scripts_);
    // Scripts are looked for in a directory of this test's own tree, so that ScriptFiles can tell
    // exactly what a run has left behind.
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_SCRIPTS, scripts_.c_str()), SVC_OK);
    DtbPinnedView record(view_);
    ASSERT_EQ(record.status(), SVC_OK);
    // Kept so that tests can compare it with the view number in a request: what travels is the
    // server's number, not the client's handle.
    serverView_ = record->serverView;
  }

  // An object read back as a script or report object, whose script hive is the file its
  // script property names in the scripts directory.
  SVC_GUID AddScript(uint32_t classId, const char* name, const std::string& text) {
    const SVC_GUID id = AddUser(name);
    // The class is kept under the last word of the id, the record number, because the hook below
    // finds an object by that word alone.
    scriptClasses_[id.data[3]] = classId;
    const std::string file = std::string(name) + ".scr";
    std::vector<uint8_t> property(kScriptPropertyBytes);
    // Copies the name with its ending zero; the rest of the property stays zero. "Nightly.scr"
    // takes 12 of the 1664 bytes.
    std::memcpy(property.data(), file.c_str(), file.size() + 1);
    EXPECT_EQ(Put(engine_, id, kScriptProperty, property), SVC_OK);
    std::ofstream(scripts_ / file, std::ios::binary) << text;
    sources_.insert(file);
    // The hook looks the class up when a reply passes, so it serves all scripts added so far,
    // whichever call of AddScript set it. The catalog goes on seeing a user; only the client is
    // shown the other class.
    SetAmend([this](uint32_t request, const std::vector<uint8_t>& body, SVC_HANDLE connection) {
      // The object id takes bytes 8 to 23 of the request, so a body under 24 bytes cannot be read
      // for one.
      if (request != DTB_REQUEST_GET_OBJECT || body.size() < 24) return;
      auto found = scriptClasses_.find(GetId(body.data() + 8).data[3]);
      if (found == scriptClasses_.end()) return;
      uint32_t capacity = 0;
      uint8_t* reply = nullptr;
      uint32_t length = 0;
      // A failing ASSERT leaves just this lambda, so the reply then goes on without the new class
      // and the test itself continues.
      ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &reply), SVC_OK);
      ASSERT_EQ(SvcGetCommandLength(reply, &length), SVC_OK);
      // The record is unpacked from behind the reply's header, changed in one field and packed
      // back into the same place with the same length, so header and size still fit each other.
      _tagDTBOBJECT record{};
      ASSERT_EQ(DtbClsGet_DTBOBJECT(reply + kHeader, length - kHeader, &record, nullptr), SVC_OK);
      record.classId = found->second;
      ASSERT_EQ(DtbClsPut_DTBOBJECT(&record, length - kHeader, reply + kHeader, nullptr), SVC_OK);
    });
    return id;
  }

  // The files of the scripts directory beside the script objects' own.
  std::vector<std::string> ScriptFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scripts_)) {
      const std::string name = entry.path().filename().string();
      // The scripts' own files are put there by AddScript and stay; what remains after leaving
      // them out was made by a run.
      if (sources_.count(name) == 0) names.push_back(name);
    }
    return names;
  }

  // The set drops order and repeats: it answers which kinds of request went out, not how often.
  // The hook's mutex is held while the list is walked.
  std::set<uint32_t> SentIds() {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    std::set<uint32_t> ids;
    for (const auto& one : hook_.sent) ids.insert(one.id);
    return ids;
  }

  // Counts the stream handles open at this moment, so a print that has ended properly brings it
  // back to 0.
  static uint32_t Streams() {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_STREAM, &count), SVC_OK);
    return count;
  }

  fs::path scripts_;
  uint64_t serverView_ = 0;
  std::map<uint32_t, uint32_t> scriptClasses_;  // by object record number
  std::set<std::string> sources_;
};

struct ControlCase {
  const char* name;
  // A std::function, so that the table can hold the client's calls themselves beside lambdas that
  // fix a further argument, such as the completion code 1034.
  std::function<uint32_t(SVC_HANDLE, const SVC_GUID*)> call;
  uint32_t code;
  uint32_t variantType;
  uint32_t variantValue;
};

TEST_F(ClientControlTest, EachCallSendsItsCodeAndVariantsAndPassesTheStatusOn) {
  // A plain stop and a stop with 0 differ only in the variant type: the first sends no variant at
  // all, the second a status whose value happens to be 0. Both value words are 0, so the type has
  // to be checked too.
  const ControlCase cases[] = {
      {"run", EntRunObject, DTB_CTL_RUN, 0, 0},
      {"stop", EntStopObject, DTB_CTL_STOP, 0, 0},
      {"stop with 0",
       [](SVC_HANDLE v, const SVC_GUID* id) { return EntStopObjectWithCcode(v, id, 0); },
       DTB_CTL_STOP, SVC_VT_STATUS, 0},
      {"stop with 1034",
       [](SVC_HANDLE v, const SVC_GUID* id) { return EntStopObjectWithCcode(v, id, 1034); },
       DTB_CTL_STOP, SVC_VT_STATUS, 1034},
      {"pause", EntPauseObject, DTB_CTL_PAUSE, 0, 0},
      {"continue", EntContinueObject, DTB_CTL_CONTINUE, 0, 0},
      {"run schedule", EntRunObjectSchedule, DTB_CTL_RUN_SCHEDULE, 0, 0},
      {"pause schedule", EntPauseObjectSchedule, DTB_CTL_PAUSE_SCHEDULE, 0, 0},
      {"continue schedule", EntContinueObjectSchedule, DTB_CTL_CONTINUE_SCHEDULE, 0, 0},
  };
  for (const ControlCase& c : cases) {
    // Without this the requests of earlier cases would still be in the list and the count of 1
    // below would fail from the second case on.
    ForgetSent();
    // A user object has no such controls: the root class's answer comes back unchanged.
    EXPECT_EQ(c.call(view_, &user_), SVC_NOT_HANDLED) << c.name;
    const auto sent = Sent(DTB_REQUEST_CONTROL_OBJECT);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const uint8_t* body = sent[0].body.data();
    // The size is asserted before the fields are read, as the offsets below hold only for a full
    // body.
    ASSERT_EQ(sent[0].body.size(), uint32_t{BODY_BYTES}) << c.name;
    EXPECT_EQ(Get64(body + BODY_VIEW), serverView_) << c.name;
    EXPECT_TRUE(Same(GetId(body + BODY_OBJECT), user_)) << c.name;
    EXPECT_EQ(Get32(body + BODY_CODE), c.code) << c.name;
    EXPECT_EQ(Get32(body + BODY_VARIANT_TYPE), c.variantType) << c.name;
    EXPECT_EQ(Get32(body + BODY_VARIANT_VALUE), c.variantValue) << c.name;
  }
}

TEST_F(ClientControlTest, TheReplysVariantsReplaceTheCallersAndPointersNeverTravel) {
  // Two places are filled: the first, which the answer overwrites, and the sixth, which it does
  // not touch. So the test tells a reply copied back as a whole from one that clears the rest.
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  variants[0].type = SVC_VT_NUMBER;
  variants[0].value.u32 = 77;
  variants[5].type = SVC_VT_NUMBER;
  variants[5].value.u32 = 78;
  ASSERT_EQ(EntControlObject(view_, &user_, DTB_CONTROL_CODE_TARGET, variants), SVC_OK);
  EXPECT_EQ(variants[0].type, uint32_t{SVC_VT_GUID}) << "the reply's variants replace the caller's";
  EXPECT_TRUE(Same(variants[0].value.guid, user_)) << "an object that is no link is its target";
  EXPECT_EQ(variants[5].value.u32, 78u) << "what the catalog left alone comes back";
  SVC_GUID target{};
  ASSERT_EQ(EntGetTargetObjectId(view_, &user_, &target), SVC_OK);
  EXPECT_TRUE(Same(target, user_));

  ForgetSent();
  SVC_VARIANT pointer[DTB_CONTROL_VARIANT_COUNT] = {};
  // The pointer sits in the second variant while the first is empty, so a check that looked at the
  // first one alone would let it through. The refusal must come before anything is sent, as an
  // address means nothing in another process.
  pointer[1].type = SVC_VT_POINTER;
  pointer[1].value.pointer = &target;
  EXPECT_EQ(EntControlObject(view_, &user_, DTB_CTL_RUN, pointer), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(Sent(DTB_REQUEST_CONTROL_OBJECT).empty());
}

using ArrayForm = uint32_t (*)(SVC_HANDLE, uint32_t, const SVC_GUID*);

TEST_F(ClientControlTest, ArrayFormsGoInOrderAndStopAtTheFirstFailure) {
  const struct {
    const char* name;
    ArrayForm call;
    uint32_t code;
  } cases[] = {
      {"run", EntRunObjectEx, DTB_CTL_RUN},
      {"stop", EntStopObjectEx, DTB_CTL_STOP},
      {"pause", EntPauseObjectEx, DTB_CTL_PAUSE},
      {"continue", EntContinueObjectEx, DTB_CTL_CONTINUE},
      {"run schedule", EntRunObjectScheduleEx, DTB_CTL_RUN_SCHEDULE},
      {"pause schedule", EntPauseObjectScheduleEx, DTB_CTL_PAUSE_SCHEDULE},
      {"continue schedule", EntContinueObjectScheduleEx, DTB_CTL_CONTINUE_SCHEDULE},
  };
  // The first control is answered 0, every later one with the root class's 3.
  uint32_t answered = 0;
  // The hook returns true when it has answered the request itself and false to leave it to the
  // catalog.
  SetAnswer([&](uint32_t id, SVC_HANDLE connection, uint8_t*, uint32_t, uint32_t* status) {
    // The request id is tested first, so other requests do not use up the count. The first control
    // finds 0, raises it to 1 and gets 480 zero bytes; the second finds 1 and goes on to the
    // catalog.
    if (id != DTB_REQUEST_CONTROL_OBJECT || answered++ != 0) return false;
    *status = SetReply(connection, std::vector<uint8_t>(480));
    return true;
  });
  const SVC_GUID ids[] = {home_, user_, security_};
  for (const auto& c : cases) {
    ForgetSent();
    // A null array is accepted along with a count of 0.
    EXPECT_EQ(c.call(view_, 0, nullptr), SVC_OK) << c.name;
    EXPECT_TRUE(Sent(DTB_REQUEST_CONTROL_OBJECT).empty()) << c.name << ": an empty list";
    // The lambda holds this counter by reference, so setting it back makes the first control of
    // the next form succeed again.
    answered = 0;
    EXPECT_EQ(c.call(view_, 3, ids), SVC_NOT_HANDLED) << c.name;
    const auto sent = Sent(DTB_REQUEST_CONTROL_OBJECT);
    // Two requests show both halves of the rule: the call went on after the success for home_ and
    // stopped at the failure for user_, whose status is the one returned.
    ASSERT_EQ(sent.size(), 2u) << c.name << ": the third is never sent";
    EXPECT_TRUE(Same(GetId(sent[0].body.data() + BODY_OBJECT), home_)) << c.name;
    EXPECT_TRUE(Same(GetId(sent[1].body.data() + BODY_OBJECT), user_)) << c.name;
    EXPECT_EQ(Get32(sent[1].body.data() + BODY_CODE), c.code) << c.name;
  }
}

TEST_F(ClientControlTest, AnOpenedObjectKeepsItsSelectionsThroughSaveAndClose) {
  // The hook hands this number out as the opened view's. It answers nothing but the three control
  // codes, so other requests of the opened view reach the catalog and need a server view that
  // really exists there.
  const uint64_t objectServerView = ServerView(connection_);
  ASSERT_NE(objectServerView, 0u);
  SetAnswer([&](uint32_t id, SVC_HANDLE connection, uint8_t* packet, uint32_t, uint32_t* status) {
    if (id != DTB_REQUEST_CONTROL_OBJECT) return false;
    const uint32_t code = Get32(packet + kHeader + BODY_CODE);
    if (code != DTB_CTL_OPEN && code != DTB_CTL_SAVE && code != DTB_CTL_CLOSE) return false;
    std::vector<uint8_t> variants(480);
    // Only an open gives something back: a handle in the first variant, its type at byte 0 and its
    // value at byte 8, the same gap as between 32 and 40 in a request. Save and close are answered
    // with zeros.
    if (code == DTB_CTL_OPEN) {
      Put32(variants.data(), SVC_VT_HANDLE);
      Put64(variants.data() + 8, objectServerView);
    }
    *status = SetReply(connection, variants);
    return true;
  });
  SVC_HANDLE opened = 0;
  ASSERT_EQ(EntOpenObject(view_, &user_, &opened), SVC_OK);
  ASSERT_EQ(EntSelectObject(opened, &home_, 0), SVC_OK);
  ASSERT_EQ(EntSelectObject(opened, &security_, 7), SVC_OK);

  ForgetSent();
  ASSERT_EQ(EntSaveObject(opened), SVC_OK);
  auto sent = Sent(DTB_REQUEST_CONTROL_OBJECT);
  ASSERT_EQ(sent.size(), 1u);
  // The server view is sent twice in a save, as the view the request goes through and as the
  // handle in the first variant. A close carries the same handle but goes through the parent view.
  EXPECT_EQ(Get64(sent[0].body.data() + BODY_VIEW), objectServerView) << "through the object view";
  EXPECT_TRUE(Same(GetId(sent[0].body.data() + BODY_OBJECT), user_));
  EXPECT_EQ(Get32(sent[0].body.data() + BODY_CODE), uint32_t{DTB_CTL_SAVE});
  EXPECT_EQ(Get32(sent[0].body.data() + BODY_VARIANT_TYPE), uint32_t{SVC_VT_HANDLE});
  EXPECT_EQ(Get64(sent[0].body.data() + BODY_VARIANT_VALUE), objectServerView);

  _tagDTBSELPOINT* points = nullptr;
  ASSERT_EQ(EntGetSelectionPoints(opened, &points), SVC_OK);
  ASSERT_NE(points, nullptr);
  uint32_t size = 0;
  // The call returns no count, so the number of points has to come from the size of the memory
  // block: two points give twice the size of one.
  ASSERT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
  ASSERT_EQ(size, 2u * DTB_SELECTION_POINT_WIRE_BYTES);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // The points may come in any order, so they are gathered as pairs of record number and value,
  // and both lists are sorted before they are compared.
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(points[i].flags, uint32_t{DTB_SELECTION_SELECTED});
    seen.emplace_back(points[i].objectId.data[3], points[i].value);
  }
  // The array belongs to the caller, who has to release it.
  EXPECT_EQ(Rel_SvcReleaseMemory(points), SVC_OK);
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{home_.data[3], 0xFFFFFFFF},
                                                         {security_.data[3], 7}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << "a select with value 0 reads back as 0xFFFFFFFF";

  ForgetSent();
  ASSERT_EQ(EntCloseObject(view_, opened), SVC_OK);
  sent = Sent(DTB_REQUEST_CONTROL_OBJECT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Get64(sent[0].body.data() + BODY_VIEW), serverView_) << "through the parent view";
  EXPECT_EQ(Get32(sent[0].body.data() + BODY_CODE), uint32_t{DTB_CTL_CLOSE});
  EXPECT_EQ(Get64(sent[0].body.data() + BODY_VARIANT_VALUE), objectServerView);
  EXPECT_TRUE(Sent(DTB_REQUEST_VIEW).empty()) << "the close released the server view";
  uint32_t type = 0;
  // EntCloseObject takes the handle away from the caller: after it, opened must not be used or
  // released again.
  EXPECT_NE(EntGetViewType(opened, &type), SVC_OK) << "the object view is released";
}

TEST_F(ClientControlTest, SaveAndCloseRefuseAViewNeverOpened) {
  // Neither view_ nor this one came from EntOpenObject, so there is no opened object to save or
  // close. Both are refused on the client's side, without a request.
  SVC_HANDLE plain = 0;
  ASSERT_EQ(EntAllocateView(context_, nullptr, 7, &plain), SVC_OK);
  EXPECT_EQ(EntSaveObject(view_), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntCloseObject(view_, plain), SVC_BAD_ARGUMENT);
  uint32_t type = 0;
  // A close that fails still uses up the handle, so a caller must not release the view after the
  // error either.
  EXPECT_NE(EntGetViewType(plain, &type), SVC_OK) << "released all the same";
  EXPECT_TRUE(Sent(DTB_REQUEST_CONTROL_OBJECT).empty());
}

TEST_F(ClientControlTest, ALockBelongsToTheConnectionThatTookIt) {
  SVC_HANDLE otherConnection = 0;
  SVC_HANDLE otherContext = 0;
  SVC_HANDLE other = 0;
  // The assertions inside Connect leave only Connect itself; this wrapper ends the test as well,
  // before the handles are used while still 0.
  ASSERT_NO_FATAL_FAILURE(Connect(AddUser("Bea"), &otherConnection, &otherContext, &other));

  ASSERT_EQ(EntLockObject(view_, &home_), SVC_OK);
  // Locks are not counted: the holder's second lock is refused just as another connection's is.
  // That is why a single unlock further down frees the object and the next unlock is told that it
  // is not the owner.
  EXPECT_EQ(EntLockObject(view_, &home_), uint32_t{DTB_STATUS_OBJECT_LOCKED});
  EXPECT_EQ(EntLockObject(other, &home_), uint32_t{DTB_STATUS_OBJECT_LOCKED});
  EXPECT_EQ(EntUnlockObject(other, &home_), uint32_t{DTB_STATUS_NOT_LOCK_OWNER});

  // The plain read tells whether anyone holds the lock, the read by connection whether the caller
  // does. The two differ only for the other connection, which gets 1 from the first and 0 from the
  // second.
  const struct {
    const char* name;
    SVC_HANDLE view;
    bool own;
    uint32_t locked;
  } reads[] = {
      {"holder, any lock", view_, false, 1},
      {"holder, own lock", view_, true, 1},
      {"other, any lock", other, false, 1},
      {"other, own lock", other, true, 0},
  };
  for (const auto& r : reads) {
    // Neither answer is 9, so a call that returned SVC_OK without writing the result would be
    // noticed.
    uint32_t locked = 9;
    char user[4] = "xyz";
    char node[DTB_LOCK_HOLDER_BYTES] = {};
    const auto read = r.own ? EntGetObjectLockByConn : EntGetObjectLock;
    ASSERT_EQ(read(r.view, &home_, &locked, sizeof user, user, sizeof node, node), SVC_OK)
        << r.name;
    EXPECT_EQ(locked, r.locked) << r.name;
    EXPECT_LT(std::strlen(user), sizeof user) << r.name << ": cut to the caller's size";
    // All three results are optional: null pointers with sizes of 0 are accepted.
    EXPECT_EQ(read(r.view, &home_, nullptr, 0, nullptr, 0, nullptr), SVC_OK) << r.name;
  }
  const auto gets = Sent(DTB_REQUEST_LOCK_UNLOCK_OBJECT);
  ASSERT_FALSE(gets.empty());
  // The first word of the body is the operation. The last read in the table is one by connection,
  // so the last request must ask for the caller's own lock.
  EXPECT_EQ(Get32(gets.back().body.data()), uint32_t{DTB_LOCK_OP_GET_OWN});

  EXPECT_EQ(EntUnlockObject(view_, &home_), SVC_OK);
  EXPECT_EQ(EntUnlockObject(view_, &home_), uint32_t{DTB_STATUS_NOT_LOCK_OWNER});
  uint32_t locked = 9;
  ASSERT_EQ(EntGetObjectLock(other, &home_, &locked, 0, nullptr, 0, nullptr), SVC_OK);
  EXPECT_EQ(locked, 0u);
  EXPECT_EQ(EntLockObject(other, &home_), SVC_OK) << "free for the other connection now";
}

TEST_F(ClientControlTest, TwoConcurrentScriptRunsCompileTheirOwnFilesAndLeaveNone) {
  const SVC_GUID first = AddScript(OBJ_SCRIPT, "Nightly", "print(\"first\")\n");
  // The second text is long and unlike the first, so a run that compiled the other's file, or just
  // part of its own, shows when the texts are compared below.
  const SVC_GUID second = AddScript(OBJ_REPORT, "Weekly", std::string(20000, 'r'));
  script_standin::ScriptEngine engine;
  // Set before the first run: compiles are held until two are waiting, so the runs surely overlap.
  // If they could follow one another, a shared file name would go unnoticed.
  engine.HoldCompilesUntil(2);
  // The list of requests is checked at the end, so what was sent while the scripts were set up
  // must not be in it.
  ForgetSent();
  ASSERT_EQ(EntRunObject(view_, &first), SVC_OK);
  ASSERT_EQ(EntRunObject(view_, &second), SVC_OK);
  // EntRunObject returns while its script is still to be run, so the test waits for both contexts
  // to be released before it looks at the compiles and the files.
  ASSERT_TRUE(engine.WaitForReleases(2));
  EXPECT_FALSE(engine.HeldTooLong()) << "both runs were compiling at once";

  const auto compiled = engine.Compiles();
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_NE(compiled[0].file, compiled[1].file);
  // Which run compiles first is not fixed, so the texts are compared as a set.
  std::set<std::string> texts;
  for (const auto& c : compiled) {
    texts.insert(c.text);
    EXPECT_EQ(c.permissions & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.file;
    EXPECT_NE(fs::path(c.file).filename(), "tempscr.scr") << "never the shared name";
    // By its full path, so that a file of that name in the working directory is never taken.
    EXPECT_TRUE(fs::path(c.file).is_absolute()) << c.file;
    EXPECT_TRUE(fs::equivalent(fs::path(c.file).parent_path(), scripts_)) << c.file;
  }
  EXPECT_EQ(texts, (std::set<std::string>{"print(\"first\")\n", std::string(20000, 'r')}));
  // Nothing waits between the releases and this check, so a run has to delete its temporary file
  // before it releases its context.
  EXPECT_TRUE(ScriptFiles().empty());
  // Scripts and reports run here: the catalog is only read for the object and its hive.
  const std::set<uint32_t> allowed = {DTB_REQUEST_GET_OBJECT, DTB_REQUEST_HIVE_CONTROL,
                                      DTB_REQUEST_HIVE_READ};
  for (uint32_t id : SentIds()) EXPECT_TRUE(allowed.count(id)) << "request " << id;
}

TEST_F(ClientControlTest, AScriptWithoutItsHiveIsNotRun) {
  const SVC_GUID bare = AddScript(OBJ_SCRIPT, "Bare", "");
  // The object still reads back as a script, but no property names its file any more. The file
  // itself stays in the directory.
  ASSERT_EQ(EntDeleteProperty(view_, &bare, 0, kScriptProperty), SVC_OK);
  script_standin::ScriptEngine engine;
  // The missing hive is reported by the call itself, before a compile is started, so the caller
  // does not have to watch a run to learn of it.
  EXPECT_NE(EntRunObject(view_, &bare), SVC_OK);
  EXPECT_TRUE(engine.Compiles().empty());
  EXPECT_TRUE(ScriptFiles().empty());
}

// What a print's callback saw, and what it answers at the start.
struct Progress {
  uint32_t answerAtStart = SVC_OK;
  std::vector<std::pair<uint32_t, std::string>> phases;
  // A plain function, as the client's callback takes no object; the Progress comes back through
  // the user pointer. A phase without a text is kept as an empty string, which is how the closing
  // phase appears in the tables.
  static uint32_t Callback(uint32_t phase, const SVC_VARIANT* text, void* user) {
    auto* self = static_cast<Progress*>(user);
    self->phases.emplace_back(
        phase, text != nullptr && text->value.text != nullptr ? text->value.text : "");
    // Just the start phase is given a chosen answer. The other phases hear SVC_OK, so a stop or
    // failure later in a print can come only from the script.
    return phase == DTB_PRINT_PHASE_START ? self->answerAtStart : SVC_OK;
  }
};

TEST_F(ClientControlTest, AReportPrintRunsItsScriptIntoAPrinterStream) {
  std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
  ASSERT_EQ(Put(engine_, user_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
  const SVC_GUID report = AddScript(OBJ_REPORT, "Usage", "report()\n");
  // The expected texts are taken from the message table, so a change of wording there does not
  // break the test.
  const std::string preparing = SvcGetMessagePtr(0x280168);
  const std::string running = SvcGetMessagePtr(0x280169);
  const std::string done = SvcGetMessagePtr(0x28016A);
  // The rules the cases set out: a stop, whether asked for by the callback or by the script, gives
  // SVC_OK without output, so the status alone does not tell that something was printed. Any other
  // failure is passed on. The closing phase 2 comes in all cases, while the "done" text comes only
  // after a script that succeeded.
  const struct {
    const char* name;
    uint32_t answerAtStart;
    uint32_t execute;
    uint32_t result;
    size_t compiles;
    bool printed;
    std::vector<std::pair<uint32_t, std::string>> phases;
  } cases[] = {
      {"printed",
       SVC_OK,
       SVC_OK,
       SVC_OK,
       1,
       true,
       {{1, preparing}, {3, running}, {3, done}, {2, ""}}},
      {"stopped by the script",
       SVC_OK,
       SVC_STOP_REQUESTED,
       SVC_OK,
       1,
       false,
       {{1, preparing}, {3, running}, {2, ""}}},
      {"failed in the script",
       SVC_OK,
       SVC_DAMAGED,
       SVC_DAMAGED,
       1,
       false,
       {{1, preparing}, {3, running}, {2, ""}}},
      {"stopped at the start",
       SVC_STOP_REQUESTED,
       SVC_OK,
       SVC_OK,
       0,
       false,
       {{1, preparing}, {2, ""}}},
      {"refused at the start",
       SVC_NO_MEMORY,
       SVC_OK,
       SVC_NO_MEMORY,
       0,
       false,
       {{1, preparing}, {2, ""}}},
  };
  const fs::path out = tree_.path() / "printed.txt";
  // What is printed is copied to this file, so its existence shows whether a print was completed
  // or cancelled.
  const SVC_PRINTER_SETUP printer = PrinterCopyingTo(out.string());
  for (const auto& c : cases) {
    script_standin::ScriptEngine engine;
    engine.AnswerExecute(c.execute);
    Progress progress;
    progress.answerAtStart = c.answerAtStart;
    _tagDTBRPTOPT options{};
    options.report.reportType = 0x51;
    ForgetSent();
    options.report.copies = 1;
    options.report.startPage = 1;
    // The highest possible end page, so that the range does not cut the report short.
    options.report.endPage = 0xFFFFFFFF;
    // Unlike EntRunObject, a print has run its script to the end when it returns: the script's
    // status is part of the result, and the file and the phases are checked at once.
    EXPECT_EQ(EntPrintReport(view_, &report, &options, &printer, Progress::Callback, &progress),
              c.result)
        << c.name;
    EXPECT_EQ(fs::exists(out), c.printed) << c.name << ": a failed print is cancelled";
    // Needed after the printed case, or the next case would find its file; removing a file that is
    // not there does no harm.
    fs::remove(out);
    EXPECT_EQ(progress.phases, c.phases) << c.name;
    const auto compiled = engine.Compiles();
    ASSERT_EQ(compiled.size(), c.compiles) << c.name;
    // An answer other than SVC_OK at the start phase ends the print before the report object is
    // even read, so there is neither a request nor a compile.
    if (c.compiles == 0) {
      EXPECT_TRUE(SentIds().empty()) << c.name << ": nothing is sent";
    } else {
      EXPECT_EQ(compiled[0].text, "report()\n") << c.name;
      const auto reports = engine.Reports();
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_EQ(reports[0].word, 0x51u) << c.name;
      // The address is compared, not the content: the script's parameters point into the caller's
      // own options, which must therefore stay in place until the print has returned.
      EXPECT_EQ(reports[0].options, &options) << c.name;
      EXPECT_NE(reports[0].stream, 0u) << c.name;
    }
    EXPECT_TRUE(ScriptFiles().empty()) << c.name;
    EXPECT_EQ(Streams(), 0u) << c.name << ": the stream is released";
  }
}

// A report's settings go to the print as they are: a type of 0 reaches the script's
// parameters and a page range backwards the printer stream.
TEST_F(ClientControlTest, AReportsSettingsReachTheScriptUnchecked) {
  const SVC_GUID report = AddScript(OBJ_REPORT, "Unchecked", "report()\n");
  const fs::path out = tree_.path() / "printed.txt";
  const SVC_PRINTER_SETUP printer = PrinterCopyingTo(out.string());
  script_standin::ScriptEngine engine;
  Progress progress;
  _tagDTBRPTOPT options{};
  // The base object's id gets a recognisable last word, 0xFFFF0000, which is looked for below
  // through the pointer that the script was given.
  options.report.baseObjectId = SVC_GUID{{0x1002, 0, 0, 0xFFFF0000}};
  options.report.reportType = 0;
  options.report.copies = 1;
  // Pages 5 to 2 are a range backwards; neither the result nor the two values may show a
  // correction.
  options.report.startPage = 5;
  options.report.endPage = 2;
  EXPECT_EQ(EntPrintReport(view_, &report, &options, &printer, Progress::Callback, &progress),
            SVC_OK);
  const auto reports = engine.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].word, 0u);
  // The same parameter is compared with the address of the whole options in the print test above,
  // so the base object id has to be the very first member of the structure.
  EXPECT_EQ(reports[0].options, static_cast<void*>(&options.report.baseObjectId));
  EXPECT_EQ(static_cast<const SVC_GUID*>(reports[0].options)->data[3], 0xFFFF0000u);
  EXPECT_EQ(options.report.startPage, 5u);
  EXPECT_EQ(options.report.endPage, 2u);
  fs::remove(out);
}

// A report script that hears 66 from its first progress call stops there: the print answers
// 0 and its stream is cancelled, so nothing is printed; heard 0, it prints its line.
TEST_F(ClientControlTest, AReportScriptStoppedByItsFirstProgressCallPrintsNothing) {
  std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
  ASSERT_EQ(Put(engine_, user_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
  const SVC_GUID report = AddScript(OBJ_REPORT, "Stoppable",
                                    "error main() {\n"
                                    "  object r(\"rptObj\") = new();\n"
                                    "  object s(\"stmObj\") = new();\n"
                                    "  error e;\n"
                                    "  s.use(r.stream());\n"
                                    "  e = r.progressMsg(\"first\");\n"
                                    "  if (e != 0) return e;\n"
                                    "  s.sectionBegin(\"Lines\");\n"
                                    "  s.stringString(\"Line\", \"printed\");\n"
                                    "  return 0;\n"
                                    "}\n");
  struct Answer {
    uint32_t calls = 0;
    uint32_t answer = SVC_OK;
    static uint32_t Call(uint32_t phase, const SVC_VARIANT* text, void* user) {
      auto* self = static_cast<Answer*>(user);
      // The print reports progress texts of its own too, so the script's call is picked out by its
      // text "first". The variant's type is checked before the value is read as a string.
      const bool scripts = phase == DTB_PRINT_PHASE_PROGRESS && text != nullptr &&
                           text->type == SVC_VT_PUTF8 && std::string(text->value.text) == "first";
      if (!scripts) return SVC_OK;
      ++self->calls;
      return self->answer;
    }
  };
  const fs::path out = tree_.path() / "printed.txt";
  const SVC_PRINTER_SETUP printer = PrinterCopyingTo(out.string());
  // Both answers make the print return SVC_OK, so the two runs can be told apart only by the file.
  for (const uint32_t answer : {uint32_t{SVC_STOP_REQUESTED}, uint32_t{SVC_OK}}) {
    Answer progress;
    progress.answer = answer;
    _tagDTBRPTOPT options{};
    options.report.baseObjectId = SVC_GUID{{0x1002, 0, 0, 0xFFFF0000}};
    options.report.reportType = 2;
    options.report.copies = 1;
    options.report.startPage = 1;
    options.report.endPage = 10;
    EXPECT_EQ(EntPrintReport(view_, &report, &options, &printer, Answer::Call, &progress), SVC_OK)
        << answer;
    EXPECT_EQ(progress.calls, 1u) << answer;
    const bool stopped = answer == SVC_STOP_REQUESTED;
    ASSERT_EQ(fs::exists(out), !stopped) << answer;
    if (!stopped) {
      std::ifstream file(out);
      const std::string pages{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
      // The line is searched for in the output, which may hold headings and other page text around
      // it.
      EXPECT_NE(pages.find("printed"), std::string::npos) << pages;
    }
    fs::remove(out);
    EXPECT_TRUE(ScriptFiles().empty()) << answer;
    EXPECT_EQ(Streams(), 0u) << answer;
  }
}

// The script engine's own calls, with the result of each run and the releases kept; kept for
// the program's life, since a run a failed test left going ends only at the tear-down's stop.
struct EngineRuns {
  // Guards the fields below: the wrappers write them on the script's thread while the test reads
  // them on its own.
  std::mutex mutex;
  std::vector<uint32_t> results;
  uint32_t released = 0;
  uint32_t threadsEnded = 0;
};
EngineRuns g_runs;

// Counts the end of the thread that made it: thread-locals go as their thread exits.
struct ThreadEnd {
  ~ThreadEnd() {
    std::lock_guard<std::mutex> hold(g_runs.mutex);
    ++g_runs.threadsEnded;
  }
};

uint32_t ExecuteKept(_tagSCR_CONTEXT* context) {
  // Made when a thread first passes this line, so only threads that get as far as running a script
  // are counted, and each of them once.
  static thread_local ThreadEnd end;
  // The engine is called without holding the mutex, since a run can last until the kernel stops;
  // the lock is taken just to note the result.
  const uint32_t status = SeExecute(context);
  std::lock_guard<std::mutex> hold(g_runs.mutex);
  g_runs.results.push_back(status);
  return status;
}

uint32_t ReleaseKept(_tagSCR_CONTEXT* context) {
  const uint32_t status = SeReleaseContext(context);
  std::lock_guard<std::mutex> hold(g_runs.mutex);
  // Counted after the engine has released the context, so a count of 1 means the release is over,
  // not just begun.
  ++g_runs.released;
  return status;
}

// Only the execute and release entries are wrapped; the others are the engine's own functions. The
// table is passed by address and so must outlive the runs that use it.
constexpr DTB_SCRIPT_ENGINE kKeptEngine = {SeAllocateContext, ReleaseKept, SeCompileFile,
                                           ExecuteKept, SeRpt_SetScriptParameters};

// A script object run here loops without end on the client's script thread: the kernel's
// stop ends the run with 109 and returns only once the thread has put the run away and ended.
TEST_F(ClientControlTest, AnEndlessScriptRunEndsWith109AtTheKernelStop) {
  // Supplies the looping() function that the script calls, so it has to be registered before the
  // script is run.
  looping_module::LoopingModule loop;
  ASSERT_EQ(loop.Registered(), SVC_OK);
  const SVC_GUID endless = AddScript(
      OBJ_SCRIPT, "Endless", "number main() {\n  looping();\n  while (1) ;\n  return 0;\n}\n");
  {
    // The record is shared by the whole program, so counts from earlier runs are cleared before
    // this one starts.
    std::lock_guard<std::mutex> hold(g_runs.mutex);
    g_runs.results.clear();
    g_runs.released = 0;
    g_runs.threadsEnded = 0;
  }
  // Has to be set before the run starts, so that the run's execute and release pass through the
  // wrappers.
  PrvSetScriptEngine(&kKeptEngine);
  ASSERT_EQ(EntRunObject(view_, &endless), SVC_OK);
  std::string thread;
  // The script calls looping() just before its endless loop, so once this returns the run is under
  // way on its thread. Without the wait the stop could come before the script had started.
  ASSERT_TRUE(loop.WaitForThread(&thread));
  EXPECT_EQ(thread, "Dtb: Script");

  // The program's client and the catalog go first, as a program's stop and the driver manager
  // have them; the fixture's tear-down then finds nothing left to stop.
  for (SVC_HANDLE view : views_) EXPECT_EQ(EntReleaseView(view), SVC_OK);
  // The handles are released from the inside out: views, then contexts, then the instance. The
  // lists are emptied and the instance set to 0 so that the tear-down does not release them a
  // second time.
  views_.clear();
  for (SVC_HANDLE context : contexts_) EXPECT_EQ(EntReleaseContext(context), SVC_OK);
  contexts_.clear();
  EXPECT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(SvcReleaseInstance(instance_), SVC_OK);
  instance_ = 0;
  StopModules();
  // This call has to end the endless run: the script never returns by itself, so a stop that
  // merely waited for it would hang here.
  EXPECT_EQ(SvcDeinitialize(~0u), SVC_OK);
  EXPECT_EQ(Global().managerCount[0], 0u);
  {
    std::lock_guard<std::mutex> hold(g_runs.mutex);
    // Read straight after the stop, with no waiting. One result, one release and one ended thread
    // show that the stop itself waited for all three steps.
    EXPECT_EQ(g_runs.results, std::vector<uint32_t>{SVC_SERVICE_STATE});
    EXPECT_EQ(g_runs.released, 1u);
    EXPECT_EQ(g_runs.threadsEnded, 1u) << "the stop returned before the thread had ended";
  }
  EXPECT_TRUE(ScriptFiles().empty());
  // The table is withdrawn only now, when the run has ended and its release has gone through the
  // wrapper.
  PrvSetScriptEngine(nullptr);
}

}  // namespace
