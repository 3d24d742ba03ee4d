// Tests of new objects made from templates: a job added where a template of its class lies in
// the templates container is a copy of it under the new name, with the template's properties;
// without one, or with the add flag that asks for a plain add, it is added plainly; a name
// already taken is answered as by a plain add; a copy that fails answers its status and leaves
// nothing; and a new user's profile made from the profile template still holds exactly its two
// screen profiles, which its login record names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxgui_int.h"
#include "dbsxoid_int.h"
#include "dbsxuser_int.h"
#include "dbsxwalk_int.h"
#include "fault_int.h"
#include "rights_fixture.h"
#include "sup/message.h"

namespace {

using namespace rights_fixture;

constexpr uint32_t kBackupJob = 0x340;
constexpr uint32_t kVerifyJob = 0x342;
constexpr uint32_t kTemplates = 0x200;
constexpr uint32_t kTasks = 0x210;
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kReports = 0x2A2;
constexpr uint32_t kNoTemplate = DTB_ADD_NO_TEMPLATE;
constexpr uint32_t kPlain = DTB_OPTION_UNCHECKED | DTB_ADD_NO_TEMPLATE;

uint32_t Collect(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  static_cast<std::vector<_tagDTBOBJECT>*>(data->value.pointer)->push_back(*object);
  return 0;
}

std::string Texts(const std::vector<uint8_t>& record) {
  return reinterpret_cast<const char*>(record.data());
}

class TemplateTest : public RightsFixture {
 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    if (HasFatalFailure()) return;
    DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
    const struct {
      SVC_GUID DTB_WELL_KNOWN_IDS::*slot;
      uint32_t classId;
      const char* name;
    } fixed[] = {{&DTB_WELL_KNOWN_IDS::templates, kTemplates, "Templates"},
                 {&DTB_WELL_KNOWN_IDS::tasks, kTasks, "Tasks"},
                 {&DTB_WELL_KNOWN_IDS::network, kNetwork, "Network"},
                 {&DTB_WELL_KNOWN_IDS::reports, kReports, "Reports"}};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      for (const auto& row : fixed) {
        EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &root_, kPlain, row.classId, 0, row.name,
                                        &(known.*row.slot)),
                  SVC_OK)
            << row.name;
      }
    }
    templates_ = known.templates;
  }

  struct Made {
    uint32_t status;
    SVC_GUID id;
  };
  Made AddTo(const SVC_GUID& parent, uint32_t classId, const char* name, uint32_t options = 0) {
    Made made{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    made.status = DtbClsAddSimpleObject(&engine_, &parent, options | DTB_OPTION_UNCHECKED, classId,
                                        0, name, &made.id);
    return made;
  }
  // A template of the class and name whose information texts start with `text`.
  SVC_GUID AddTemplate(uint32_t classId, const char* name, const char* text) {
    const Made made = AddTo(templates_, classId, name, kNoTemplate);
    EXPECT_EQ(made.status, SVC_OK) << name;
    std::vector<uint8_t> texts(DTB_INFO_TEXTS_BYTES);
    std::strncpy(reinterpret_cast<char*>(texts.data()), text, 255);
    EXPECT_EQ(Put(engine_, made.id, DTB_PROPERTY_INFO_TEXTS, texts), SVC_OK);
    return made.id;
  }
  std::string TextsOf(const SVC_GUID& id) {
    std::vector<uint8_t> texts(DTB_INFO_TEXTS_BYTES);
    EXPECT_EQ(Get(engine_, id, DTB_PROPERTY_INFO_TEXTS, &texts), SVC_OK);
    return Texts(texts);
  }
  // The parent's children, or its whole sub-tree without itself, in walk order.
  std::vector<_tagDTBOBJECT> Below(const SVC_GUID& parent, bool deep = false) {
    std::vector<_tagDTBOBJECT> objects;
    SVC_VARIANT data{};
    data.value.pointer = &objects;
    const uint32_t options = deep ? uint32_t{DTB_ENUM_NO_ROOT} : uint32_t{DTB_ENUM_DIRECT_CHILDREN};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsEnumObject(&engine_, &parent, options, Collect, &data), SVC_OK);
    return objects;
  }
  SVC_GUID Folder(const char* name) {
    const Made made = AddTo(root_, 0x320, name, kNoTemplate);
    EXPECT_EQ(made.status, SVC_OK);
    return made.id;
  }

  SVC_GUID templates_{};
};

TEST_F(TemplateTest, ANewJobIsACopyOfTheTemplateOfItsClassUnlessAPlainAddIsAsked) {
  const std::string fallback = SvcGetMessagePtr(DTB_MSG_PROFILE_TEMPLATE);
  const SVC_GUID named = AddTemplate(kBackupJob, "Weekly", "weekly template");
  AddTemplate(kBackupJob, fallback.c_str(), "any backup template");
  AddTemplate(kVerifyJob, "Nightly check", "verify template");
  const size_t templates = Below(templates_).size();
  const struct {
    const char* name;
    uint32_t classId;
    uint32_t options;
    const char* stored;  // the name the job gets
    const char* texts;   // empty: a plain add, which has none
  } kCases[] = {
      {"Weekly", kBackupJob, 0, "Weekly", "weekly template"},
      {"Daily", kBackupJob, 0, "Daily", "any backup template"},
      {"Mon/Fri", kBackupJob, 0, "Mon-Fri", "any backup template"},
      {"Weekly", kBackupJob, kNoTemplate, "Weekly", ""},
      {"Daily check", kVerifyJob, 0, "Daily check", ""},
  };
  uint32_t row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + std::string(c.options != 0 ? " with the plain add flag" : ""));
    const SVC_GUID folder = Folder(("Folder " + std::to_string(row++)).c_str());
    const Made made = AddTo(folder, c.classId, c.name, c.options);
    ASSERT_EQ(made.status, SVC_OK);
    const DTBOBJ_PRI primary = Primary(made.id);
    EXPECT_TRUE(Same(primary.parentObjectId, folder));
    EXPECT_EQ(primary.classId, c.classId);
    EXPECT_EQ(FullName(made.id), c.stored);
    EXPECT_EQ(TextsOf(made.id), c.texts);
    EXPECT_EQ(Below(folder).size(), 1u) << "the job alone";
  }
  EXPECT_EQ(Below(templates_).size(), templates) << "the templates stay as they were";
  EXPECT_EQ(TextsOf(named), "weekly template");
}

// A numbered add tries the next name as a new add, which looks for a template of that name.
TEST_F(TemplateTest, ANameAlreadyTakenIsAnsweredAsByAPlainAdd) {
  AddTemplate(kBackupJob, "Weekly", "weekly template");
  AddTemplate(kBackupJob, SvcGetMessagePtr(DTB_MSG_PROFILE_TEMPLATE), "any backup template");
  const SVC_GUID folder = Folder("Jobs");
  const Made first = AddTo(folder, kBackupJob, "Weekly");
  ASSERT_EQ(first.status, SVC_OK);
  const Made again = AddTo(folder, kBackupJob, "Weekly");
  EXPECT_EQ(again.status, SVC_ALREADY_PRESENT);
  EXPECT_TRUE(Same(again.id, first.id)) << "the id names the object that has the name";
  EXPECT_EQ(Below(folder).size(), 1u) << "no copy under another name";

  const Made numbered = AddTo(folder, kBackupJob, "Weekly", DTB_ADD_NUMBERED);
  ASSERT_EQ(numbered.status, SVC_OK);
  EXPECT_FALSE(Same(numbered.id, first.id));
  EXPECT_NE(FullName(numbered.id), "Weekly");
  EXPECT_EQ(TextsOf(numbered.id), "any backup template") << "a numbered add is a copy too";
  EXPECT_EQ(Below(folder).size(), 2u);
}

// The copy reads the template with the caller's rights: one who sees it but may not copy it is
// refused, and no plain add stands in for the copy.
TEST_F(TemplateTest, ACallerWhoMayNotCopyTheTemplateGetsTheCopysRefusal) {
  AddTemplate(kVerifyJob, "Check", "verify template");
  const SVC_GUID folder = Folder("Ada's jobs");
  Assign(user_, folder, DTB_RIGHT_CREATE | DTB_RIGHT_MODIFY);
  Assign(user_, templates_, DTB_RIGHT_AUDIT);
  const SVC_HANDLE connection = LoggedIn(user_);
  const uint64_t view = OwnView(connection);
  _tagDTBRQU asAda{};
  ASSERT_EQ(DtbClsGetRequest(connection, view, &asAda), SVC_OK);
  auto add = [&](const char* name, SVC_GUID* id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsAddSimpleObject(&asAda, &folder, 0, kVerifyJob, 0, name, id);
    return status;
  };
  SVC_GUID id{};
  EXPECT_EQ(add("Check", &id), DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(Below(folder).empty());
  EXPECT_EQ(add("Other", &id), SVC_OK) << "no template of that name: a plain add";

  Assign(user_, templates_, DTB_RIGHT_BACKUP);
  LogInAgain(connection, user_);
  EXPECT_EQ(add("Check", &id), SVC_OK);
  SUP_IGNORE_STATUS(DtbClsPutRequest(&asAda));
  EXPECT_EQ(TextsOf(id), "verify template");
  EXPECT_EQ(Below(folder).size(), 2u);
}

// The profile template is a container: every object write of its copy in turn fails, and each
// time the add answers that failure with nothing of the copy left in the home container.
TEST_F(TemplateTest, ACopyThatFailsAnswersItsStatusAndLeavesNothing) {
  uint32_t built{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    built = PrvBuildTemplates(&engine_);
  }
  ASSERT_EQ(built, SVC_OK);
  const SVC_GUID home = AddTo(home_, CNT_USER, "Owner", kNoTemplate).id;
  const char* name = SvcGetMessagePtr(DTB_MSG_PROFILE);
  for (uint32_t nth : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(nth);
    PrvArmNthTestFault(kDtbStoreWriteFault, nth, SVC_SHORT_WRITE);
    const Made made = AddTo(home, DTB_CLASS_PROFILE, name);
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    EXPECT_EQ(made.status, SVC_SHORT_WRITE);
    EXPECT_TRUE(Below(home).empty());
  }
  const Made made = AddTo(home, DTB_CLASS_PROFILE, name);
  ASSERT_EQ(made.status, SVC_OK);
  EXPECT_EQ(Below(made.id).size(), 2u) << "both screen profiles of the template";
}

// A new user's profile is the profile template's copy: the user's own steps take its two
// screen profiles, and a rebuilt profile is one again; a profile of another name stays empty.
TEST_F(TemplateTest, ANewUserGetsExactlyItsHomeProfileAndScreenProfiles) {
  uint32_t built{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    built = PrvBuildTemplates(&engine_);
  }
  ASSERT_EQ(built, SVC_OK);
  const std::vector<_tagDTBOBJECT> profileTemplate = Below(templates_);
  ASSERT_EQ(profileTemplate.size(), 1u);
  const size_t templateObjects = Below(profileTemplate[0].objectId, true).size();

  SVC_GUID user{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_USER, 0, "Carol", &user), SVC_OK);
  }
  std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
  ASSERT_EQ(Get(engine_, user, DTB_USER_RECORD_PROPERTY, &record), SVC_OK);
  const SVC_GUID home = GetId(record.data() + DTB_UR_CONTAINER);

  auto expectProfile = [&](const std::vector<uint8_t>& login) {
    const std::vector<_tagDTBOBJECT> inHome = Below(home);
    ASSERT_EQ(inHome.size(), 1u) << "the profile alone";
    EXPECT_EQ(inHome[0].classId, DTB_CLASS_PROFILE);
    EXPECT_STREQ(inHome[0].name, SvcGetMessagePtr(DTB_MSG_PROFILE));
    const std::vector<_tagDTBOBJECT> screens = Below(inHome[0].objectId);
    ASSERT_EQ(screens.size(), 2u);
    for (const _tagDTBOBJECT& screen : screens) {
      const bool gui = screen.classId == DTB_CLASS_GUI_PROFILE;
      EXPECT_EQ(screen.classId, gui ? DTB_CLASS_GUI_PROFILE : DTB_CLASS_CONSOLE_PROFILE);
      EXPECT_STREQ(screen.name,
                   SvcGetMessagePtr(gui ? DTB_MSG_GUI_PROFILE : DTB_MSG_CONSOLE_PROFILE));
      const uint32_t at = gui ? DTB_UR_GUI_PROFILE : DTB_UR_CONSOLE_PROFILE;
      EXPECT_TRUE(Same(GetId(login.data() + at), screen.objectId)) << screen.name;
    }
    EXPECT_EQ(Below(inHome[0].objectId, true).size(), templateObjects)
        << "the whole template, the graphical profile's bars included";
  };
  expectProfile(record);

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvCreateProfile(&engine_, user, home, ""), SVC_OK);
  }
  std::vector<uint8_t> rebuilt(DTB_USER_RECORD_BYTES);
  ASSERT_EQ(Get(engine_, user, DTB_USER_RECORD_PROPERTY, &rebuilt), SVC_OK);
  EXPECT_FALSE(
      Same(GetId(rebuilt.data() + DTB_UR_GUI_PROFILE), GetId(record.data() + DTB_UR_GUI_PROFILE)))
      << "a new graphical profile";
  expectProfile(rebuilt);

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvCreateProfile(&engine_, user, home, "Work"), SVC_OK);
  }
  SVC_GUID work{};
  for (const _tagDTBOBJECT& object : Below(home)) {
    if (std::strcmp(object.name, "Work") == 0) work = object.objectId;
  }
  ASSERT_EQ(EntCheckObjectId(&work), SVC_OK);
  EXPECT_TRUE(Below(work).empty()) << "another profile is an empty container";
  EXPECT_EQ(Below(profileTemplate[0].objectId, true).size(), templateObjects);
}

}  // namespace
