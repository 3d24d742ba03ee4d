// Tests of the language manager: the table of names, the current language and its copies, the
// switch and the catalog reload it causes, and the configured language at start-up.
#include "sup/language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "catalog_managers.h"
#include "file_int.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "kprofile_fixture.h"
#include "macro_int.h"
#include "message_int.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

// The buffer is one byte longer than the size it reports, and that extra byte holds 0x7F, so a
// write past the size shows up as a changed guard. With size 0 nothing in the buffer has to be
// terminated, so the result is an empty string made without reading it.
std::string Current(uint32_t size = LANGUAGE_NAME_BYTES) {
  std::vector<char> buffer(size + 1, '\x7F');
  EXPECT_EQ(SvcGetLanguage(size, buffer.data()), SVC_OK);
  EXPECT_EQ(buffer[size], '\x7F') << "wrote past the size";
  return size != 0 ? std::string(buffer.data()) : std::string();
}

// Each test starts with "eng" as the current language, so a test can take LANGUAGE_ID_ENG for
// granted until it switches.
class LanguageTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    // A failed ASSERT in the base SetUp ends that function alone; without this check the set-up
    // would go on with managers that did not start.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetLanguage("eng"), SVC_OK);
  }
  void TearDown() override {
    // The name lives in the process-wide global record, so it must be emptied here or the next
    // test would inherit it.
    SvcGetGlobalDataEx()->languageId[0] = 0;
    HandleManagerTest::TearDown();
  }
};

// The last field is 0 or 1 because it is compared directly with the result of
// SvcIsLanguageMultiByte.
struct Row {
  const char* name;
  uint32_t id;
  uint32_t multiByte;
};

constexpr Row kRows[] = {
    {"eng", 1, 0}, {"fre", 2, 0}, {"ita", 3, 0}, {"ger", 4, 0}, {"spa", 5, 0},
    {"jpn", 6, 1}, {"chs", 7, 1}, {"cht", 8, 1}, {"kor", 9, 1},
};

TEST_F(LanguageTest, EveryNameOfTheTableIsKnownInAnyCase) {
  for (const Row& row : kRows) {
    std::string upper = row.name;
    // The shift works for the letters a to z alone, which is what the rows hold: 'e' - 'a' + 'A'
    // gives 'E'.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& name : {std::string(row.name), upper}) {
      uint32_t id = 0;
      EXPECT_EQ(SvcGetLanguageIdFromName(name.c_str(), &id), SVC_OK) << name;
      EXPECT_EQ(id, row.id) << name;
      EXPECT_EQ(SvcIsLanguageAvailable(name.c_str()), 1u) << name;
      EXPECT_EQ(SvcIsLanguageMultiByte(name.c_str()), row.multiByte) << name;
    }
  }
}

TEST_F(LanguageTest, OtherNamesAreUnknown) {
  // Near misses of known names: "en" is too short, "eng " has a trailing space and "german" starts
  // with "ger". A lookup that compared just a prefix would accept some of them.
  for (const char* name : {"xyz", "german", "english", "korean", "en", "", "eng ", "dut"}) {
    // 77 is the id of no row, so finding it again proves that a failed lookup leaves the output
    // alone.
    uint32_t id = 77;
    EXPECT_EQ(SvcGetLanguageIdFromName(name, &id), SVC_NOT_FOUND) << name;
    EXPECT_EQ(id, 77u) << name;
    EXPECT_EQ(SvcIsLanguageAvailable(name), 0u) << name;
    EXPECT_EQ(SvcIsLanguageMultiByte(name), 0u) << name;
  }
}

TEST_F(LanguageTest, NullNameMeansTheCurrentLanguage) {
  uint32_t id = 0;
  EXPECT_EQ(SvcGetLanguageIdFromName(nullptr, &id), SVC_OK);
  EXPECT_EQ(id, LANGUAGE_ID_ENG);
  EXPECT_EQ(SvcIsLanguageMultiByte(nullptr), 0u);
  // The switch to a multi-byte language makes both answers for a null name appear in one test: 0
  // for English above, 1 for Korean below.
  ASSERT_EQ(SvcSetLanguage("Kor"), SVC_OK);
  EXPECT_EQ(SvcGetLanguageIdFromName(nullptr, &id), SVC_OK);
  EXPECT_EQ(id, LANGUAGE_ID_KOR);
  EXPECT_EQ(SvcGetLanguageId(), LANGUAGE_ID_KOR);
  EXPECT_EQ(SvcIsLanguageAvailable(nullptr), 1u);
  EXPECT_EQ(SvcIsLanguageMultiByte(nullptr), 1u);
}

TEST_F(LanguageTest, NoCurrentLanguageHasNoId) {
  // The record is emptied directly, because SvcSetLanguage refuses an empty name.
  SvcGetGlobalDataEx()->languageId[0] = 0;
  uint32_t id = 77;
  EXPECT_EQ(SvcGetLanguageIdFromName(nullptr, &id), SVC_NOT_FOUND);
  EXPECT_EQ(id, 77u);
  // This call has no status to return, so 0, which no row uses as an id, stands for "none".
  EXPECT_EQ(SvcGetLanguageId(), 0u);
  EXPECT_EQ(SvcIsLanguageAvailable(nullptr), 0u);
}

TEST_F(LanguageTest, SetStoresTheNameInLowerCase) {
  EXPECT_EQ(SvcSetLanguage("GER"), SVC_OK);
  EXPECT_EQ(Current(), "ger");
  EXPECT_EQ(std::string(SvcGetGlobalDataEx()->languageId), "ger");
  EXPECT_EQ(SvcGetLanguageId(), LANGUAGE_ID_GER);
}

TEST_F(LanguageTest, UnknownNameChangesNothing) {
  // French differs from the fixture's English, so a failed switch that fell back to the default
  // would be noticed.
  ASSERT_EQ(SvcSetLanguage("fre"), SVC_OK);
  for (const char* name : {"german", "xyz", ""}) {
    EXPECT_EQ(SvcSetLanguage(name), SVC_NOT_FOUND) << name;
    EXPECT_EQ(Current(), "fre") << name;
  }
  // The lookups read a null name as the current language, but the switch refuses it.
  EXPECT_EQ(SvcSetLanguage(nullptr), SVC_NOT_FOUND);
  EXPECT_EQ(Current(), "fre");
}

TEST_F(LanguageTest, CopyIsCutToTheBuffer) {
  ASSERT_EQ(SvcSetLanguage("spa"), SVC_OK);
  // The size counts the terminating null: 2 leaves room for "s", 1 for the terminator alone, and 0
  // for nothing, yet each call succeeds.
  EXPECT_EQ(Current(2), "s");
  EXPECT_EQ(Current(1), "");
  EXPECT_EQ(Current(0), "");
  EXPECT_EQ(Current(16), "spa");
  EXPECT_EQ(SvcGetLanguage(4, nullptr), SVC_BAD_ARGUMENT);
}

// ---- The switch reloads the loaded catalogs ----

constexpr uint32_t kGroup = 0x77;
// A message id carries its group in the upper 16 bits and its number in the lower ones, here
// 0x00770001.
constexpr uint32_t kText = kGroup << 16 | 1;

std::string CatalogSource(const char* text) {
  return std::string("group 0x77\nlanguage eng\n1\t") + text + "\n";
}

// One catalog with one text is loaded under "eng". The tests change its file behind the manager's
// back and tell from the text they get whether a switch has read the file again.
class LanguageSwitchTest : public catalog_managers::CatalogManagersTest {
 protected:
  void SetUp() override {
    CatalogManagersTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetLanguage("eng"), SVC_OK);
    ASSERT_EQ(Compile("k5lang", CatalogSource("first")).exitCode, 0);
    ASSERT_EQ(SvcLoadMessage(kGroup, "k5lang"), SVC_OK);
    // TearDown also runs after a failed SetUp, so the flag keeps it from unloading a catalog that
    // was not loaded.
    loaded_ = true;
  }
  void TearDown() override {
    if (loaded_) SUP_IGNORE_STATUS(SvcUnloadMessage(kGroup));
    SvcGetGlobalDataEx()->languageId[0] = 0;
    CatalogManagersTest::TearDown();
  }

  // Rewrites the loaded catalog's file in place with a new text, so that only a reload shows it.
  void RewriteCatalog(const char* text) {
    // The new text is compiled under a second name and its bytes are copied over the first, so the
    // loaded catalog's path stays the same.
    ASSERT_EQ(Compile("k5lnew", CatalogSource(text)).exitCode, 0);
    catalog_fixture::WriteBytes(CatalogPath("k5lang"),
                                catalog_fixture::ReadBytes(CatalogPath("k5lnew")));
  }

  bool loaded_ = false;
};

TEST_F(LanguageSwitchTest, ChangeReloadsTheCatalogsAndTheSameLanguageDoesNot) {
  ASSERT_STREQ(SvcGetMessagePtr(kText), "first");
  RewriteCatalog("second");
  // The file already says "second", but the loaded text is still "first": rewriting alone has no
  // effect.
  EXPECT_STREQ(SvcGetMessagePtr(kText), "first");
  EXPECT_EQ(SvcSetLanguage("GER"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kText), "second");

  // The file now runs ahead of the loaded text. Neither the same language nor an unknown name may
  // bring "third" in; the change from "ger" to "eng" at the end does.
  RewriteCatalog("third");
  EXPECT_EQ(SvcSetLanguage("ger"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kText), "second");
  EXPECT_EQ(SvcSetLanguage("german"), SVC_NOT_FOUND);
  EXPECT_STREQ(SvcGetMessagePtr(kText), "second");
  EXPECT_EQ(Current(), "ger");

  EXPECT_EQ(SvcSetLanguage("eng"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kText), "third");
}

// A current language that a program wrote in capitals is the same language, not a change.
TEST_F(LanguageSwitchTest, StoredCapitalsCountAsTheSameLanguage) {
  // Writing to the record directly is the way to get capitals there, since SvcSetLanguage stores
  // lower case.
  std::snprintf(SvcGetGlobalDataEx()->languageId, GLOBAL_LANGUAGE_BYTES, "%s", "ITA");
  RewriteCatalog("second");
  EXPECT_EQ(SvcSetLanguage("ita"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kText), "first");
  // Though nothing was reloaded, the stored name has been turned into lower case.
  EXPECT_EQ(Current(), "ita");
}

// ---- Start-up ----

class LanguageStartTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    if (HasFatalFailure()) return;
    // The configuration path leads to the fixture's directory, where the tests write the system
    // profile.
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, dir_.c_str()), SVC_OK);
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
    // The start has to set a language itself; one left in the record could pass for its result.
    SvcGetGlobalDataEx()->languageId[0] = 0;
  }
  void TearDown() override {
    PrvDeinitLanguageManager();
    SvcGetGlobalDataEx()->languageId[0] = 0;
    SvcGetGlobalDataEx()->commandLine[0] = 0;
    // The recovery flag is process-wide too and would change which languages later starts accept.
    SvcGetGlobalDataEx()->startFlags.store(0);
    PrvDeinitMacroManager();
    PrvDeinitFileManager();
    ProfileTest::TearDown();
  }

  void WriteSystemProfile(const std::string& lines) {
    File(SvcGetOEMDataEx()->inifile, lines.c_str());
  }

  // The language after a start with this value of the setting.
  std::string StartWith(const char* value) {
    WriteSystemProfile(std::string("[international]\nlngId=") + value + "\n");
    // A test may start the manager several times without a stop in between, so each start must
    // read the profile again and replace the language of the one before.
    EXPECT_EQ(PrvInitLanguageManager(), SVC_OK) << value;
    return Current();
  }
};

TEST_F(LanguageStartTest, ConfiguredLanguageBecomesCurrent) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // "German" is accepted here although SvcSetLanguage refuses "german". "xx" comes after "ger" and
  // gives "eng", so an unknown value leads to the default and not to the previous language.
  const Case cases[] = {
      {"ger", "ger"},    {"KOR", "kor"}, {"dut", "eng"}, {"english", "eng"},
      {"German", "ger"}, {"xx", "eng"},  {"jpn", "jpn"},
  };
  for (const Case& c : cases) EXPECT_EQ(StartWith(c.value), c.expected) << c.value;
}

TEST_F(LanguageStartTest, MissingSettingKeepsEnglish) {
  // The right key in the wrong section and a wrong key in the right section must both be ignored.
  WriteSystemProfile("[international]\nother=ger\n[configuration]\nlngId=fre\n");
  EXPECT_EQ(PrvInitLanguageManager(), SVC_OK);
  EXPECT_EQ(Current(), "eng");
}

TEST_F(LanguageStartTest, ProgramArgumentOverridesTheProfile) {
  // The argument has the form -section.key=value and names the same setting as the profile, which
  // says "ger".
  std::snprintf(SvcGetGlobalDataEx()->commandLine, GLOBAL_COMMAND_LINE_BYTES, "%s",
                "krlinkrn -international.lngId=spa");
  EXPECT_EQ(StartWith("ger"), "spa");
}

TEST_F(LanguageStartTest, ProfileThatCannotBeOpenedFailsTheStart) {
  // No profile is written in this test, so opening it fails. French beforehand shows that even a
  // failed start leaves English as the current language.
  ASSERT_EQ(SvcSetLanguage("fre"), SVC_OK);
  EXPECT_EQ(PrvInitLanguageManager(), SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(Current(), "eng");
}

TEST_F(LanguageStartTest, RecoveryModeOnLinuxFallsBackFromMultiByteLanguages) {
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  SvcGetGlobalDataEx()->startFlags.store(SVC_START_DR_MODE);
  // Japanese and Traditional Chinese are multi-byte and give way to English, while German stays.
  // Once the flag is cleared, the same "jpn" is accepted.
  EXPECT_EQ(StartWith("jpn"), "eng");
  EXPECT_EQ(StartWith("cht"), "eng");
  EXPECT_EQ(StartWith("ger"), "ger");
  SvcGetGlobalDataEx()->startFlags.store(0);
  EXPECT_EQ(StartWith("jpn"), "jpn");
}

}  // namespace
