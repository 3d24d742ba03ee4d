// The registry class of the Windows build called through the script engine on a world of the
// stand-in: each case runs its member calls on one object in a hand-built image (so parameter
// counts the compiler would refuse reach the members too), and compiled scripts write, read
// and delete a key as installers do. No key stays open once an object is gone.
#include <gtest/gtest.h>
#include <w32sim/registry.h>
#include <w32sim/world.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "handle_fixture.h"
#include "scr/hostcall.h"
#include "scr/script.h"
#include "scr/status.h"
#include "screngine_int.h"
#include "script_image.h"
#include "sup/osdwin.h"
#include "sup/status.h"

namespace {

using Arg = std::variant<std::string, int32_t>;

struct Step {
  std::string member;
  std::vector<Arg> args;
};

struct Outcome {
  uint32_t status = 0;
  int32_t number = 0;
  std::string text;
};

// A result register that the call did not write keeps these.
constexpr int32_t kNoNumber = -7;
constexpr char kNoText[] = "<none>";

constexpr char kToken[] = "[token]\nuser=S-1-5-21-7-1000\n";

std::string Key(const std::string& path, const std::string& entries = {}) {
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + path + "\n" + entries;
}

// The member's kind as the table gives it.
uint32_t KindOf(const std::string& member) {
  static const char* const kNumbers[] = {"keyIsOpen", "multiStringUnits", "disposition",
                                         "errorMask", "getValueDword",    "getSubValueDword"};
  static const char* const kTexts[] = {
      "rootKey",        "keyName",           "multiString",        "options",
      "getValueString", "getSubValueString", "getValueMultiString"};
  for (const char* name : kNumbers) {
    if (member == name) return SCR_DATA_CLASS_NUMBER;
  }
  for (const char* name : kTexts) {
    if (member == name) return SCR_DATA_CLASS_STRING;
  }
  return SCR_DATA_CLASS_ERROR;
}

// The run's end releases every text it made, so a test class keeps each text result it is
// handed.
std::vector<std::string>* g_kept = nullptr;

uint32_t Keep(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* text = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status == SVC_OK) g_kept->push_back(text != nullptr ? text : "");
  return status;
}

uint32_t OnKeeper(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = 0;
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

_tagSCR_MEMBER g_keeperMembers[] = {
    {{},
     SCR_MEMBER_CLASS_ERROR,
     SCR_MEMBER_OF_CLASS,
     "keep",
     nullptr,
     nullptr,
     {SCR_ARGUMENT_STRING},
     0,
     1,
     1,
     0,
     {.method = Keep}},
    {},
};
_tagSCR_CLASS g_keeper = {{}, "Keeper", OnKeeper, nullptr, {}};

class RegObjTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "w32sim-regobj-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    ASSERT_EQ(PrvReg_Init(), SVC_OK);
    registered_ = true;
    ASSERT_EQ(SeRegisterClass(&g_keeper, g_keeperMembers), SVC_OK);
    keeperRegistered_ = true;
    g_kept = &kept_;
  }

  void TearDown() override {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    EXPECT_EQ(W32SimOpenKeyCount(), 0u) << "every key closed with its object";
    g_kept = nullptr;
    if (keeperRegistered_) {
      EXPECT_EQ(SeDeregisterClass(&g_keeper), SVC_OK);
    }
    if (registered_) {
      EXPECT_EQ(PrvReg_Deinit(), SVC_OK);
    }
    W32SimCloseWorld();
    std::filesystem::remove_all(directory_);
    HandleManagerTest::TearDown();
  }

  void Open(const std::string& registry) {
    std::ofstream(directory_ + "/token", std::ios::binary) << kToken;
    std::ofstream(directory_ + "/registry", std::ios::binary) << registry;
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  }
  std::string Registry() const {
    std::ifstream in(directory_ + "/registry", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static bool Exists(const char* path, HKEY root = HKEY_LOCAL_MACHINE) {
    SVC_HKEY key = nullptr;
    if (SvcExtRegOpenKey(0, reinterpret_cast<SVC_HKEY>(root), path, KEY_READ, &key) != 0) {
      return false;
    }
    EXPECT_EQ(SvcExtRegCloseKey(0, key), 0u);
    return true;
  }

  // Runs the steps on one new object; each call's outcome. The run ends with the last call's
  // status.
  std::vector<Outcome> Run(const std::vector<Step>& steps) {
    ScriptImage s;
    const uint32_t object = s.Add(SCR_DATA_OBJECT, s.Text("reg"), 0, s.Text("regObj"));
    struct Slots {
      uint32_t status, number, text;
    };
    std::vector<Slots> slots;
    const uint32_t keeper = s.Add(SCR_DATA_OBJECT, s.Text("keeper"), 0, s.Text("Keeper"));
    const uint32_t keep = s.Add(SCR_DATA_CLASS_ERROR, s.Text("keep"), 0, s.Text("Keeper"));
    s.Op(SCR_OP_OBJ_NEW, keeper);
    s.Op(SCR_OP_OBJ_NEW, object);
    for (const Step& step : steps) {
      const uint32_t member = s.Add(KindOf(step.member), s.Text(step.member), 0, s.Text("regObj"));
      s.Op(SCR_OP_OBJ_USE, object);
      s.Op(SCR_OP_NUM_SET, SCR_NUM_RESULT, s.Number(kNoNumber));
      s.Op(SCR_OP_STR_SET, SCR_STR_RESULT, s.String(kNoText));
      for (const Arg& arg : step.args) {
        s.Op(SCR_OP_PUSH, std::holds_alternative<int32_t>(arg)
                              ? s.Number(std::get<int32_t>(arg))
                              : s.String(std::get<std::string>(arg)));
      }
      s.Op(SCR_OP_CALL_VARIABLE, member, static_cast<uint32_t>(step.args.size()));
      if (!step.args.empty()) s.Op(SCR_OP_POP, static_cast<uint32_t>(step.args.size()));
      Slots slot{s.Variable(SCR_DATA_EMPTY), s.Variable(SCR_DATA_EMPTY),
                 s.Variable(SCR_DATA_EMPTY)};
      s.Op(SCR_OP_ERR_SET, slot.status, SCR_ERR_RESULT);
      s.Op(SCR_OP_NUM_SET, slot.number, SCR_NUM_RESULT);
      s.Op(SCR_OP_STR_SET, slot.text, SCR_STR_RESULT);
      s.Op(SCR_OP_OBJ_USE, keeper);
      s.Op(SCR_OP_PUSH, slot.text);
      s.Op(SCR_OP_CALL_VARIABLE, keep, 1);
      s.Op(SCR_OP_POP, 1);
      slots.push_back(slot);
    }
    const uint32_t done = s.Variable(SCR_DATA_EMPTY);
    s.Op(SCR_OP_NUM_SET, done, s.Number(1));
    s.Op(SCR_OP_END);
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    s.Install(context_);
    kept_.clear();
    SUP_IGNORE_STATUS(SeExecute(context_));
    EXPECT_EQ(kept_.size(), steps.size());
    EXPECT_EQ(context_->data[done].value, 1u) << "every step ran";
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slots& slot = slots[i];
      Outcome outcome;
      outcome.status = context_->data[slot.status].value;
      outcome.number = static_cast<int32_t>(context_->data[slot.number].value);
      if (i < kept_.size()) outcome.text = kept_[i];
      outcomes.push_back(outcome);
    }
    return outcomes;
  }

  uint32_t Compiled(const std::string& source) {
    if (context_ != nullptr) {
      EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    }
    EXPECT_EQ(SeAllocateContext(&context_), SVC_OK);
    const uint32_t status = SeCompileBlock(context_, source.c_str());
    EXPECT_EQ(status, SVC_OK) << source;
    return status != SVC_OK ? status : SeExecute(context_);
  }

  std::string directory_;
  bool registered_ = false;
  bool keeperRegistered_ = false;
  std::vector<std::string> kept_;
  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(RegObjTest, ANewObjectStartsClosedWithTheDefaults) {
  Open("");
  const std::vector<Outcome> got = Run({{"keyIsOpen", {}},
                                        {"options", {}},
                                        {"errorMask", {}},
                                        {"disposition", {}},
                                        {"multiStringUnits", {}},
                                        {"rootKey", {}},
                                        {"multiString", {}}});
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].number, 0);
  EXPECT_EQ(got[1].text, "non-volatile");
  EXPECT_EQ(got[2].number, 1952);
  EXPECT_EQ(got[3].number, 0);
  EXPECT_EQ(got[4].number, 1);
  EXPECT_EQ(got[5].text, "HKLM");
  EXPECT_EQ(got[6].text, "");
  for (const Outcome& outcome : got) EXPECT_EQ(outcome.status, 0u);
}

TEST_F(RegObjTest, RootsAndOptionsComeFromTheirTables) {
  Open(Key("K") + "[key]\npath=HKEY_CURRENT_USER\\\\K\n");
  struct Case {
    std::vector<Arg> args;
    uint32_t status;
    int32_t open;
  } const cases[] = {
      {{"HKLM", "K"}, 0, 1},
      {{"HKCU", "K"}, 0, 1},
      {{"", "HKLM", "K"}, 0, 1},  // the local machine by its empty name
      {{"HKCR", "K"}, SCR_NOT_IN_MAP, 0},
      {{"volatile", "K"}, SCR_NOT_IN_MAP, 0},
      {{"hklm", "K"}, SCR_NOT_IN_MAP, 0},
      {{"HKLM", "Missing"}, SVC_WIN_REGISTRY, 0},
      {{"HKLM"}, SCR_BAD_ADDRESS, 0},
      {{"", "HKLM", "K", "x"}, SCR_BAD_ADDRESS, 0},
      {{}, SCR_BAD_ADDRESS, 0},
  };
  for (const Case& c : cases) {
    const std::vector<Outcome> got = Run({{"openKey", c.args}, {"keyIsOpen", {}}});
    EXPECT_EQ(got[0].status, c.status) << c.args.size();
    EXPECT_EQ(got[1].number, c.open);
  }
  std::vector<Outcome> got = Run({{"options", {"backup"}},
                                  {"options", {}},
                                  {"options", {"temporary"}},
                                  {"options", {}},
                                  {"options", {"volatile", "x"}},
                                  {"rootKey", {"HKCU"}},
                                  {"rootKey", {}},
                                  {"rootKey", {"HKU"}},
                                  {"errorMask", {9}},
                                  {"errorMask", {}},
                                  {"errorMask", {1, 2}}});
  EXPECT_EQ(got[1].text, "backup");
  EXPECT_EQ(got[2].status, uint32_t{SCR_NOT_IN_MAP});
  EXPECT_EQ(got[3].text, "backup") << "a refused name changes nothing";
  EXPECT_EQ(got[4].status, uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(got[6].text, "HKCU");
  EXPECT_EQ(got[7].status, uint32_t{SCR_NOT_IN_MAP});
  EXPECT_EQ(got[9].number, 9);
  EXPECT_EQ(got[10].status, uint32_t{SVC_BAD_ARGUMENT});
}

TEST_F(RegObjTest, CreateKeyTellsNewFromExistingAndOpensIt) {
  Open("");
  const std::vector<Outcome> got = Run({{"createKey", {"HKLM", "Software\\New"}},
                                        {"disposition", {}},
                                        {"keyIsOpen", {}},
                                        {"createKey", {"HKLM", "Software\\New"}},
                                        {"disposition", {}},
                                        {"createKey", {"HKXX", "Other"}},
                                        {"keyIsOpen", {}}});
  EXPECT_EQ(got[0].status, 0u);
  EXPECT_EQ(got[1].number, 1);
  EXPECT_EQ(got[2].number, 1);
  EXPECT_EQ(got[3].status, 0u);
  EXPECT_EQ(got[4].number, 2);
  EXPECT_EQ(got[5].status, uint32_t{SCR_NOT_IN_MAP});
  EXPECT_EQ(got[6].number, 1) << "a refused root leaves the open key as it was";
  EXPECT_TRUE(Exists("Software\\New"));
  EXPECT_FALSE(Exists("Other"));
}

TEST_F(RegObjTest, ValueMembersNeedAnOpenKeyAndGiveNoResultWithout) {
  Open(Key("K", "value=4\\t05000000\\tD\n"));
  const std::vector<Step> members = {
      {"getValueDword", {"D"}},
      {"setValueDword", {"D", 1}},
      {"getSubValueDword", {"S", "D"}},
      {"setSubValueDword", {"S", "D", 1}},
      {"getValueString", {"T"}},
      {"setValueString", {"T", "x"}},
      {"getSubValueString", {"S", "T"}},
      {"setSubValueString", {"S", "T", "x"}},
      {"getValueMultiString", {"M"}},
      {"setValueMultiString", {"M"}},
      {"deleteValue", {"D"}},
      {"enumKey", {0}},
      {"enumValue", {0}},
  };
  const std::string before = Registry();
  const std::vector<Outcome> got = Run(members);
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(got[i].status, uint32_t{SCR_NOT_IN_MAP}) << members[i].member;
    EXPECT_EQ(got[i].number, kNoNumber) << members[i].member;
    EXPECT_EQ(got[i].text, kNoText) << members[i].member;
  }
  EXPECT_EQ(Registry(), before);
}

// A hand-built call may pass fewer parameters than a member needs: each missing one is refused
// with the engine's status for a parameter that is not there, on an open key, and nothing is
// written.
TEST_F(RegObjTest, AMemberShortOfItsParametersIsRefusedAndWritesNothing) {
  Open(Key("K", "value=4\\t05000000\\tD\n"));
  const std::vector<Step> members = {
      {"setValueMultiString", {}},
      {"setValueDword", {"D"}},
      {"setValueDword", {}},
      {"setSubValueDword", {"S", "D"}},
      {"setValueString", {"T"}},
      {"setSubValueString", {"S", "T"}},
      {"getValueDword", {}},
      {"getValueMultiString", {}},
      {"appendToMultiString", {}},
      {"deleteValue", {}},
      {"enumKey", {}},
  };
  std::vector<Step> steps = {{"openKey", {"HKLM", "K"}}};
  steps.insert(steps.end(), members.begin(), members.end());
  steps.push_back({"keyIsOpen", {}});
  const std::string before = Registry();
  const std::vector<Outcome> got = Run(steps);
  ASSERT_EQ(got.size(), steps.size());
  ASSERT_EQ(got[0].status, 0u);
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(got[i + 1].status, uint32_t{SCR_BAD_ADDRESS})
        << members[i].member << " with " << members[i].args.size();
  }
  EXPECT_EQ(got.back().number, 1) << "the key stays open";
  EXPECT_EQ(Registry(), before);
}

TEST_F(RegObjTest, ValuesWrittenReadBack) {
  Open(Key("K"));
  const std::vector<Outcome> got = Run({{"openKey", {"HKLM", "K"}},
                                        {"setValueDword", {"D", -2}},
                                        {"getValueDword", {"D"}},
                                        {"setValueString", {"T", "text"}},
                                        {"getValueString", {"T"}},
                                        {"setSubValueString", {"Sub", "T", "below"}},
                                        {"getSubValueString", {"Sub", "T"}},
                                        {"setSubValueDword", {"Sub", "D", 7}},
                                        {"getSubValueDword", {"Sub", "D"}},
                                        {"deleteValue", {"D"}},
                                        {"getValueDword", {"D"}}});
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].status, 0u) << i;
  EXPECT_EQ(got[2].number, -2);
  EXPECT_EQ(got[4].text, "text");
  EXPECT_EQ(got[6].text, "below") << "the string set made the sub-key";
  EXPECT_EQ(got[8].number, 7);
  EXPECT_EQ(got[10].status, uint32_t{SVC_WIN_REGISTRY});
  EXPECT_EQ(got[10].number, kNoNumber);
}

TEST_F(RegObjTest, MultiStringsByIndexAppendAndLength) {
  Open(Key("K"));
  const std::vector<Outcome> got = Run({{"openKey", {"HKLM", "K"}},
                                        {"multiString", {"first"}},
                                        {"appendToMultiString", {"second"}},
                                        {"setValueMultiString", {"L"}},
                                        {"multiString", {"x"}},
                                        {"getValueMultiString", {"L", 1}},
                                        {"getValueMultiString", {"L", 2}},
                                        {"getValueMultiString", {"L"}},
                                        {"multiStringUnits", {}},
                                        {"keyName", {}},
                                        {"setValueMultiString", {"E", ""}},
                                        {"getValueMultiString", {"E", 0}},
                                        {"getValueMultiString", {"E"}}});
  EXPECT_EQ(got[3].status, 0u);
  EXPECT_EQ(got[5].status, 0u);
  EXPECT_EQ(got[5].text, "second");
  EXPECT_EQ(got[6].status, uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(got[6].text, "");
  EXPECT_EQ(got[7].text, "first");
  EXPECT_EQ(got[8].number, 14) << "first, second, their zeros and the final one";
  EXPECT_EQ(got[9].text, "L") << "the value name stays in the name buffer";
  EXPECT_EQ(got[11].status, uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(got[12].status, 0u);
  EXPECT_EQ(got[12].text, "");
}

TEST_F(RegObjTest, AppendNeedsNoKeyAndStopsBelowTheBuffer) {
  Open("");
  const std::string text(63, 'a');  // 64 bytes with its zero
  std::vector<Step> steps(64, Step{"appendToMultiString", {text}});
  steps.push_back({"multiString", {std::string(4094, 'b')}});
  steps.push_back({"multiString", {std::string(4093, 'c')}});
  steps.push_back({"multiStringUnits", {}});
  const std::vector<Outcome> got = Run(steps);
  for (size_t i = 0; i < 63; ++i) EXPECT_EQ(got[i].status, 0u) << i;
  EXPECT_EQ(got[63].status, uint32_t{SVC_WIN_REGISTRY}) << "64 entries would reach 4,096 bytes";
  EXPECT_EQ(got[64].status, uint32_t{SVC_WIN_REGISTRY}) << "one text too long for the list";
  EXPECT_EQ(got[65].status, 0u);
  EXPECT_EQ(got[66].number, 4095);
}

TEST_F(RegObjTest, AStoredListTooLongForTheBufferIsRefusedWhole) {
  // 2,100 two-byte texts of one unit each: 4,201 units, 6,301 bytes as UTF-8.
  std::string data;
  for (int i = 0; i < 2100; ++i)
    data +=
        "C300"
        "0000";  // U+00C3, zero
  data += "0000";
  Open(Key("K", "value=7\\t" + data + "\\tL\n"));
  const std::vector<Outcome> got = Run({{"openKey", {"HKLM", "K"}},
                                        {"multiString", {"kept"}},
                                        {"getValueMultiString", {"L"}},
                                        {"multiString", {}}});
  EXPECT_EQ(got[2].status, uint32_t{SVC_WIN_REGISTRY});
  EXPECT_EQ(got[3].text, "kept") << "nothing copied";
}

TEST_F(RegObjTest, EnumerationsNameEntriesAndEndWith64) {
  Open(Key("K", "value=4\\t01000000\\tV\n") + Key("K\\\\A") + Key("K\\\\B"));
  const std::vector<Outcome> got = Run({{"openKey", {"HKLM", "K"}},
                                        {"enumKey", {1}},
                                        {"keyName", {}},
                                        {"enumKey", {2}},
                                        {"enumValue", {0}},
                                        {"keyName", {}},
                                        {"enumValue", {1}},
                                        {"enumKey", {-1}}});
  EXPECT_EQ(got[1].status, 0u);
  EXPECT_EQ(got[2].text, "B");
  EXPECT_EQ(got[3].status, uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(got[5].text, "V");
  EXPECT_EQ(got[6].status, uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(got[7].status, uint32_t{SVC_NOT_FOUND});
}

TEST_F(RegObjTest, DeleteKeyWithoutAPathDeletesTheLastCreatedNotAnEnumeratedName) {
  Open(Key("K") + Key("K\\\\A") + Key("Made"));
  const std::vector<Outcome> got = Run({{"createKey", {"HKLM", "Made"}},
                                        {"openKey", {"HKLM", "K"}},
                                        {"enumKey", {0}},
                                        {"keyName", {}},
                                        {"deleteKey", {}},
                                        {"keyIsOpen", {}}});
  EXPECT_EQ(got[3].text, "A");
  EXPECT_EQ(got[4].status, 0u);
  EXPECT_EQ(got[5].number, 0) << "the open key is closed first";
  EXPECT_FALSE(Exists("Made"));
  EXPECT_TRUE(Exists("K\\A"));
}

TEST_F(RegObjTest, DeleteKeyFormsAndThePathsTheyRefuse) {
  const std::string world =
      Key("K") + Key("K\\\\A") + Key("One") + "[key]\npath=HKEY_CURRENT_USER\\\\Two\n";
  struct Case {
    const char* form;
    std::vector<Step> steps;
    uint32_t status;
    const char* gone;  // a key the delete removes, or null when nothing may go
    HKEY root;
  } const cases[] = {
      {"one path below the object's root", {{"deleteKey", {"One"}}}, 0, "One", HKEY_LOCAL_MACHINE},
      {"a root and a path", {{"deleteKey", {"HKCU", "Two"}}}, 0, "Two", HKEY_CURRENT_USER},
      {"a root set before",
       {{"rootKey", {"HKCU"}}, {"deleteKey", {"Two"}}},
       0,
       "Two",
       HKEY_CURRENT_USER},
      {"no path kept yet", {{"deleteKey", {}}}, SVC_BAD_ARGUMENT, nullptr, nullptr},
      {"an empty path", {{"deleteKey", {""}}}, SVC_BAD_ARGUMENT, nullptr, nullptr},
      {"the root itself", {{"deleteKey", {"HKLM", "\\"}}}, SVC_BAD_ARGUMENT, nullptr, nullptr},
      {"an unknown root", {{"deleteKey", {"HKXX", "K"}}}, SCR_NOT_IN_MAP, nullptr, nullptr},
      {"a path too long for the buffer",
       {{"deleteKey", {std::string(1024, 'K')}}},
       SVC_WIN_BUFFER_TOO_SMALL,
       nullptr,
       nullptr},
      {"three parameters", {{"deleteKey", {"HKLM", "K", "A"}}}, SCR_BAD_ADDRESS, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    W32SimCloseWorld();
    Open(world);
    const std::string before = Registry();
    const std::vector<Outcome> got = Run(c.steps);
    EXPECT_EQ(got.back().status, c.status);
    if (c.gone != nullptr) {
      EXPECT_FALSE(Exists(c.gone, c.root));
    } else {
      EXPECT_EQ(Registry(), before) << "nothing deleted";
    }
    EXPECT_TRUE(Exists("K\\A"));
  }
}

TEST_F(RegObjTest, PathsAndNamesThatDoNotFitAreRefusedNotCut) {
  Open(Key("K"));
  const std::string longName(1024, 'n');
  const std::vector<Outcome> got = Run({{"createKey", {"HKLM", "K\\" + longName}},
                                        {"keyName", {longName}},
                                        {"keyName", {std::string(1023, 'm')}},
                                        {"keyName", {}},
                                        {"openKey", {std::string(256, 'm'), "HKLM", "K"}},
                                        {"openKey", {"HKLM", "K"}},
                                        {"setValueMultiString", {longName}}});
  EXPECT_EQ(got[0].status, uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  EXPECT_EQ(got[1].status, uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  EXPECT_EQ(got[3].text, std::string(1023, 'm'));
  EXPECT_EQ(got[4].status, uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  EXPECT_EQ(got[6].status, uint32_t{SVC_WIN_BUFFER_TOO_SMALL});
  EXPECT_EQ(Registry(), Key("K"));
}

TEST_F(RegObjTest, AReleasedObjectClosesItsKey) {
  Open(Key("K"));
  const std::vector<Outcome> got = Run({{"openKey", {"HKLM", "K"}}});
  EXPECT_EQ(got[0].status, 0u);
  EXPECT_EQ(W32SimOpenKeyCount(), 0u) << "the run's end released the object";
}

TEST_F(RegObjTest, AScriptWritesEnumeratesAndDeletesItsKey) {
  Open("");
  EXPECT_EQ(Compiled("object r(\"regObj\") = new();\n"
                     "number main() {\n"
                     "  number bad = 0;\n"
                     "  if (r.createKey(\"HKLM\", \"Software\\\\Maker\\\\Product\\\\Test\") != 0)"
                     " return 1000;\n"
                     "  if (r.setValueDword(\"Count\", 3) != 0) bad++;\n"
                     "  if (r.setValueString(\"Name\", \"backup\") != 0) bad++;\n"
                     "  r.multiString(\"one\");\n"
                     "  r.appendToMultiString(\"two\");\n"
                     "  if (r.setValueMultiString(\"List\") != 0) bad++;\n"
                     "  number values = 0;\n"
                     "  while (r.enumValue(values) == 0) values++;\n"
                     "  if (r.getValueDword(\"Count\") != 3) bad++;\n"
                     "  if (r.getValueString(\"Name\") != \"backup\") bad++;\n"
                     "  if (r.getValueMultiString(\"List\", 1) != \"two\") bad++;\n"
                     "  if (r.deleteKey() != 0) bad++;\n"
                     "  return bad * 100 + values;\n"
                     "}\n"),
            3u);
  EXPECT_FALSE(Exists("Software\\Maker\\Product\\Test"));
  EXPECT_TRUE(Exists("Software\\Maker\\Product"));
}

}  // namespace
