// Tests of the profile functions: handles, every kind of value written and read back,
// passwords, walks and searches, localised strings, the status of changes that were not made,
// and the start of profiles with its conversions and settings.
#include "sup/profile.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_int.h"
#include "global_int.h"
#include "kprofile_fixture.h"
#include "macro_int.h"
#include "sup/macro.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

using kprofile_fixture::ReadBytes;

class ProfileFunctionsTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, dir_.c_str()), SVC_OK);
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  }
  void TearDown() override {
    for (SVC_HANDLE profile : open_) SUP_IGNORE_STATUS(SvcCloseProfile(profile));
    PrvSetPasswordScramble(nullptr);
    SvcGetGlobalDataEx()->commandLine[0] = 0;
    PrvDeinitMacroManager();
    PrvDeinitFileManager();
    ProfileTest::TearDown();
  }

  // Opens (or creates) a profile of the test folder that TearDown closes if the test did not.
  SVC_HANDLE Open(char const* name, char const* bytes = nullptr, bool create = false) {
    File(name, bytes);
    SVC_HANDLE profile = 0;
    uint32_t status = create ? SvcCreateProfile(PATH_MAP_CONFIG, name, nullptr, &profile)
                             : SvcOpenProfile(PATH_MAP_CONFIG, name, nullptr, &profile);
    EXPECT_EQ(status, SVC_OK) << name;
    if (profile != 0) open_.push_back(profile);
    return profile;
  }

  uint32_t Close(SVC_HANDLE profile) {
    std::erase(open_, profile);
    return SvcCloseProfile(profile);
  }

  std::string String(SVC_HANDLE profile, char const* section, char const* key,
                     char const* def = "d") {
    char buffer[1024];
    EXPECT_EQ(SvcGetProfileString(profile, section, key, def, sizeof buffer, buffer), SVC_OK);
    return buffer;
  }

  std::vector<SVC_HANDLE> open_;
};

TEST_F(ProfileFunctionsTest, OpenNeedsAReadableFileAndCreateMakesItAtTheClose) {
  SVC_HANDLE profile = 77;
  EXPECT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "missing.ini", nullptr, &profile),
            SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(profile, 0u);
  EXPECT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, std::string(5000, 'x').c_str(), nullptr, &profile),
            SVC_BUFFER_TOO_SMALL);

  ASSERT_EQ(SvcCreateProfile(PATH_MAP_CONFIG, "missing.ini", nullptr, &profile), SVC_OK);
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_FALSE(kprofile_fixture::fs::exists(dir_ / "missing.ini"));

  ASSERT_EQ(SvcCreateProfile(PATH_MAP_NONE, (dir_ / "missing.ini").c_str(), nullptr, &profile),
            SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "S", "k", "v"), SVC_OK);
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "missing.ini"), "\n[S]\nk=v\n");

  File("krconfig.ini", "[configuration]\nport=1\n");
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(String(profile, "configuration", "port"), "1");
  EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
}

TEST_F(ProfileFunctionsTest, EveryKindOfValueReadsBackAfterTheFile) {
  SVC_HANDLE profile = Open("kinds.ini", nullptr, true);
  SVC_GUID const guid{{0x0000000A, 0xDEADBEEF, 0, 0xFFFFFFFF}};
  char const* const items[] = {"Line 1", "a,b", "with \"quote\"", "semi;colon", ""};
  ASSERT_EQ(SvcPutProfileString(profile, "S", "string", "c:\\dir;x ; y"), SVC_OK);
  ASSERT_EQ(SvcPutProfileDword(profile, "S", "decimal", 0, 4000000000u), SVC_OK);
  ASSERT_EQ(SvcPutProfileDword(profile, "S", "hex", 1, 0xABCDEF), SVC_OK);
  ASSERT_EQ(SvcPutProfileWord(profile, "S", "word", 0, 65535), SVC_OK);
  ASSERT_EQ(SvcPutProfileWord(profile, "S", "hexword", 1, 0x1F), SVC_OK);
  ASSERT_EQ(SvcPutProfileYesNo(profile, "S", "yes", 7), SVC_OK);
  ASSERT_EQ(SvcPutProfileYesNo(profile, "S", "no", 0), SVC_OK);
  ASSERT_EQ(SvcPutProfileGuid(profile, "S", "guid", &guid), SVC_OK);
  ASSERT_EQ(SvcPutProfileStringArray(profile, "S", "array", std::size(items), items), SVC_OK);
  ASSERT_EQ(SvcPutProfilePassword(profile, "S", "pw", "s3cr;t"), SVC_OK);
  ASSERT_EQ(Close(profile), SVC_OK);

  std::string bytes = ReadBytes(dir_ / "kinds.ini");
  EXPECT_NE(bytes.find("\nhex=0xabcdef\n"), std::string::npos);
  EXPECT_NE(bytes.find("\nguid={0000000A-DEADBEEF-00000000-FFFFFFFF}\n"), std::string::npos);
  EXPECT_NE(bytes.find("\nyes=Yes\n"), std::string::npos);
  EXPECT_EQ(bytes.find("s3cr"), std::string::npos);

  profile = Open("kinds.ini");
  EXPECT_EQ(String(profile, "S", "string"), "c:\\dir;x ; y");
  uint32_t dword = 0;
  EXPECT_EQ(SvcGetProfileDword(profile, "S", "decimal", 1, &dword), SVC_OK);
  EXPECT_EQ(dword, 4000000000u);
  EXPECT_EQ(SvcGetProfileDword(profile, "S", "hex", 1, &dword), SVC_OK);
  EXPECT_EQ(dword, 0xABCDEFu);
  uint16_t word = 0;
  EXPECT_EQ(SvcGetProfileWord(profile, "S", "word", 1, &word), SVC_OK);
  EXPECT_EQ(word, 65535);
  EXPECT_EQ(SvcGetProfileWord(profile, "S", "hexword", 1, &word), SVC_OK);
  EXPECT_EQ(word, 0x1F);
  uint32_t flag = 9;
  EXPECT_EQ(SvcGetProfileYesNo(profile, "S", "yes", 0, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(SvcGetProfileYesNo(profile, "S", "no", 1, &flag), SVC_OK);
  EXPECT_EQ(flag, 0u);
  SVC_GUID read{};
  EXPECT_EQ(SvcGetProfileGuid(profile, "S", "guid", nullptr, &read), SVC_OK);
  EXPECT_EQ(std::memcmp(&read, &guid, sizeof guid), 0);
  char buffer[1024];
  char* parsed[10];
  uint32_t count = 0;
  EXPECT_EQ(
      SvcGetProfileStringArray(profile, "S", "array", 10, sizeof buffer, &count, parsed, buffer),
      SVC_OK);
  ASSERT_EQ(count, std::size(items));
  for (uint32_t i = 0; i < count; ++i) EXPECT_STREQ(parsed[i], items[i]);
  EXPECT_EQ(SvcGetProfilePassword(profile, "S", "pw", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "s3cr;t");
}

TEST_F(ProfileFunctionsTest, NumbersAndFlagsFallBackToTheirDefaults) {
  SVC_HANDLE profile =
      Open("numbers.ini", "[N]\nword=70000\nneg=-1\ntext=abc\nempty=\nmixed=12abc\n");
  struct {
    char const* key;
    uint32_t expected;
  } const dwords[] = {{"word", 70000}, {"neg", 5},    {"text", 5},
                      {"empty", 5},    {"mixed", 12}, {"missing", 5}};
  for (auto const& c : dwords) {
    uint32_t value = 0;
    EXPECT_EQ(SvcGetProfileDword(profile, "N", c.key, 5, &value), SVC_OK);
    EXPECT_EQ(value, c.expected) << c.key;
  }
  uint16_t word = 0;
  EXPECT_EQ(SvcGetProfileWord(profile, "N", "word", 5, &word), SVC_OK);
  EXPECT_EQ(word, 5);
  uint32_t value = 0;
  EXPECT_EQ(SvcGetProfileDword(0, "N", "word", 5, &value), SVC_OK);
  EXPECT_EQ(value, 5u);
  uint32_t flag = 0;
  EXPECT_EQ(SvcGetProfileYesNo(0, "N", "word", 1, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  char buffer[4] = "xyz";
  EXPECT_EQ(SvcGetProfileString(0, "N", "word", "default", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "def");
}

TEST_F(ProfileFunctionsTest, ProcessCommandLineOverridesStringsAndDwordsButNotTheFile) {
  SVC_HANDLE profile = Open("cmd.ini", "[configuration]\nport=10\n");
  std::strcpy(SvcGetGlobalDataEx()->commandLine, "prog -configuration.port=4000");
  EXPECT_EQ(String(profile, "configuration", "port"), "4000");
  uint32_t port = 0;
  EXPECT_EQ(SvcGetProfileDword(profile, "configuration", "port", 1, &port), SVC_OK);
  EXPECT_EQ(port, 4000u);
  ASSERT_EQ(SvcPutCommandLineInProfile(profile, "-port=5000"), SVC_OK);
  char line[64];
  ASSERT_EQ(SvcGetCommandLineFromProfile(profile, sizeof line, line), SVC_OK);
  EXPECT_STREQ(line, "-port=5000");
  EXPECT_EQ(String(profile, "configuration", "port"), "5000");
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "cmd.ini"), "[configuration]\nport=10\n");
}

struct GuidCase {
  char const* value;
  bool withDefault;
  SVC_GUID expected;
};

TEST_F(ProfileFunctionsTest, GuidsAreTakenOnlyWhenWhole) {
  SVC_HANDLE profile = Open("guid.ini",
                            "[G]\nok={0000000A-0000000b-0000000C-0000000D}\n"
                            "short={0000000A-0000000B-0000000C-000000D}\n"
                            "bad={0000000A-0000000B-0000000C-0000000X}\nempty=\n");
  SVC_GUID const def{{1, 2, 3, 4}};
  SVC_GUID const held{{9, 9, 9, 9}};
  GuidCase const cases[] = {
      {"ok", false, {{10, 11, 12, 13}}},
      {"ok", true, {{10, 11, 12, 13}}},
      {"short", true, def},
      {"short", false, held},
      {"bad", false, held},
      {"bad", true, def},
      {"empty", true, def},
      {"missing", false, held},
  };
  for (GuidCase const& c : cases) {
    SVC_GUID guid = held;
    EXPECT_EQ(SvcGetProfileGuid(profile, "G", c.value, c.withDefault ? &def : nullptr, &guid),
              SVC_OK);
    EXPECT_EQ(std::memcmp(&guid, &c.expected, sizeof guid), 0) << c.value << c.withDefault;
  }
  SVC_GUID const words{{10, 11, 12, 13}};
  ASSERT_EQ(SvcPutProfileGuid(profile, "G", "new", &words), SVC_OK);
  EXPECT_EQ(String(profile, "G", "new"), "{0000000A-0000000B-0000000C-0000000D}");
}

TEST_F(ProfileFunctionsTest, StringArraysSplitAndRefuseWhatCannotBeStored) {
  SVC_HANDLE profile = Open("array.ini", "[A]\nopen=\"unterminated\n");
  char const* const lines[] = {"Line 1", "Line 2", "Line 3"};
  ASSERT_EQ(SvcPutProfileStringArray(profile, "A", "lines", 3, lines), SVC_OK);
  EXPECT_EQ(String(profile, "A", "lines"), "Line 1,Line 2,Line 3");
  char buffer[256];
  char* items[10];
  uint32_t count = 0;
  EXPECT_EQ(
      SvcGetProfileStringArray(profile, "A", "lines", 10, sizeof buffer, &count, items, buffer),
      SVC_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(
      SvcGetProfileStringArray(profile, "A", "open", 10, sizeof buffer, &count, items, buffer),
      SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetProfileStringArray(profile, "A", "lines", 10, 0, &count, items, buffer),
            SVC_BAD_ARGUMENT);
  std::string big(600, 'b');
  char const* const large[] = {big.c_str(), big.c_str()};
  EXPECT_EQ(SvcPutProfileStringArray(profile, "A", "large", 2, large), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(String(profile, "A", "large"), "d");
}

TEST_F(ProfileFunctionsTest, PasswordsKeepTheirStoredForm) {
  SVC_HANDLE profile = Open("pw.ini", "[P]\npw7=1\nother=1\n");
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "abc"), SVC_OK);
  std::vector<uint32_t> stored;
  for (uint32_t n = 0;; ++n) {
    uint32_t value = 0;
    std::string key = "pw" + std::to_string(n);
    ASSERT_EQ(SvcGetProfileDword(profile, "P", key.c_str(), 0, &value), SVC_OK);
    if (value == 0) break;
    stored.push_back(value);
  }
  ASSERT_EQ(stored.size(), 4u);
  for (uint32_t value : stored) EXPECT_EQ(value & ~0xFFu, 0x300u);
  EXPECT_EQ(stored[3], 768u);
  EXPECT_EQ(String(profile, "P", "other"), "1");

  char buffer[16];
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", 2, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", 1, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "missing", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "");

  std::string tooLong(256, 'p');
  EXPECT_EQ(SvcPutProfilePassword(profile, "P", "pw", tooLong.c_str()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcPutProfilePassword(profile, "P", std::string(125, 'x').c_str(), "a"),
            SVC_BAD_ARGUMENT);
  std::string longest(255, 'p');
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", longest.c_str()), SVC_OK);
  char all[300];
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", sizeof all, all), SVC_OK);
  EXPECT_EQ(std::string(all), longest);
}

// With constants that turn the first byte into 0, the whole password still comes back.
TEST_F(ProfileFunctionsTest, AScrambledZeroByteDoesNotCutThePassword) {
  uint8_t const constants[PROFILE_SCRAMBLE_BYTES] = {0, 0, 0, 'a', 0};
  PrvSetPasswordScramble(constants);
  SVC_HANDLE profile = Open("zero.ini", nullptr, true);
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "abc"), SVC_OK);
  EXPECT_EQ(String(profile, "P", "pw0"), "768");
  char buffer[16];
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", sizeof buffer, buffer), SVC_OK);
  EXPECT_STREQ(buffer, "abc");
  PrvSetPasswordScramble(nullptr);
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", sizeof buffer, buffer), SVC_OK);
  EXPECT_STRNE(buffer, "abc");
}

TEST_F(ProfileFunctionsTest, FilesThatGetAPasswordAreCreatedForTheirOwnerOnly) {
  SVC_HANDLE profile = Open("secret.ini", nullptr, true);
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "x"), SVC_OK);
  ASSERT_EQ(Close(profile), SVC_OK);
  struct stat record {};
  ASSERT_EQ(stat((dir_ / "secret.ini").c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0600u);
}

TEST_F(ProfileFunctionsTest, NoSecretReachesTheTrace) {
  SVC_HANDLE profile = Open("trace.ini", nullptr, true);
  std::strcpy(SvcGetGlobalDataEx()->commandLine, "-P.pw0=x");
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "Tr4ceMe"), SVC_OK);
  char buffer[16];
  EXPECT_EQ(SvcGetProfilePassword(profile, "P", "pw", sizeof buffer, buffer), SVC_OK);
  faults_.FailNth(syscall_faults::Call::kWrite, 1, EIO);
  EXPECT_EQ(Close(profile), SVC_PROFILE_UNWRITABLE);
  faults_.Reset();
  EXPECT_FALSE(Lines("Failed to").empty());
  for (auto const& line : Lines()) EXPECT_EQ(line.text.find("Tr4ceMe"), std::string::npos);
}

TEST_F(ProfileFunctionsTest, ChangesThatAreNotMadeReportTheirStatus) {
  SVC_HANDLE profile = Open("status.ini", "[A]\nk=1\n");
  struct {
    char const* name;
    uint32_t status;
    uint32_t expected;
  } const cases[] = {
      {"lf in value", SvcPutProfileString(profile, "A", "k", "a\nb"), SVC_BAD_ARGUMENT},
      {"equals in key", SvcPutProfileString(profile, "A", "k=x", "v"), SVC_BAD_ARGUMENT},
      {"bracket key", SvcPutProfileDword(profile, "A", "[k", 0, 1), SVC_BAD_ARGUMENT},
      {"cr in section", SvcPutProfileYesNo(profile, "A\r", "k", 1), SVC_BAD_ARGUMENT},
      {"bad handle", SvcPutProfileString(0x10004000000FFull, "A", "k", "v"), SVC_OK},
      {"missing section", SvcDeleteProfileSection(profile, "B"), SVC_NOT_FOUND},
      {"line past the end", SvcDeleteProfileLine(profile, 2), SVC_NOT_FOUND},
      {"closed handle key", SvcDeleteProfileKey(0, "A", "k"), SVC_OK},
  };
  for (auto const& c : cases) {
    if (c.expected == SVC_OK) {
      EXPECT_NE(c.status, SVC_OK) << c.name;
    } else {
      EXPECT_EQ(c.status, c.expected) << c.name;
    }
  }
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "status.ini"), "[A]\nk=1\n");
  EXPECT_NE(SvcCloseProfile(profile), SVC_OK);
}

TEST_F(ProfileFunctionsTest, DeletionsChangeTheFileAtTheClose) {
  SVC_HANDLE profile = Open("del.ini", "[A]\na=1\nb=2\n[B]\nc=3\n[C]\n");
  EXPECT_EQ(SvcDeleteProfileKey(profile, "A", "a"), SVC_OK);
  EXPECT_EQ(SvcDeleteProfileKey(profile, "A", "missing"), SVC_OK);
  EXPECT_EQ(SvcDeleteProfileSection(profile, "B"), SVC_OK);
  EXPECT_EQ(SvcDeleteProfileLine(profile, 2), SVC_OK);
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "del.ini"), "[A]\nb=2\n");
}

TEST_F(ProfileFunctionsTest, KeyWalksVisitKeyLinesInFileOrder) {
  SVC_HANDLE profile =
      Open("walk.ini", "[A]\n;c\nk1=v1\n\nk2=$prefix$x\n[Only]\n; c\n\n[B]\nz=1\n");
  char key[8];
  char value[8];
  uint32_t id = 99;
  ASSERT_EQ(
      SvcFindFirstProfileKeyInSection(profile, "A", sizeof key, key, sizeof value, value, &id),
      SVC_OK);
  EXPECT_STREQ(key, "k1");
  EXPECT_STREQ(value, "v1");
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(SvcFindNextProfileKeyInSection(profile, sizeof key, key, 3, value, &id), SVC_OK);
  EXPECT_STREQ(key, "k2");
  EXPECT_STREQ(value, "kr");
  EXPECT_EQ(SvcFindNextProfileKeyInSectionEx(profile, 0, 0, nullptr, 0, nullptr, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(
      SvcFindFirstProfileKeyInSection(profile, "Only", sizeof key, key, sizeof value, value, &id),
      SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindFirstProfileKeyInSectionEx(profile, 0, "missing", sizeof key, key, sizeof value,
                                              value, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindFirstProfileKeyInSection(0, "A", sizeof key, key, sizeof value, value, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindNextProfileKeyInSection(profile, sizeof key, key, sizeof value, value, nullptr),
            SVC_NOT_FOUND);
}

struct FindCase {
  char const* key;
  char const* value;
  uint32_t expected;
};

TEST_F(ProfileFunctionsTest, FindProfileLineSearchesFromTheKeysOwnLine) {
  SVC_HANDLE profile = Open("find.ini", "[A]\ndev=a\nother=b\ndev=b\nlast\n[B]\ndev=c\n");
  FindCase const cases[] = {
      {"dev", nullptr, 1},
      {"dev", "a", 1},
      {"DEV", "B", 3},
      {"dev", "c", PROFILE_NO_LINE},
      {"last", nullptr, 4},
      {"missing", nullptr, PROFILE_NO_LINE},
      {"other", "a", PROFILE_NO_LINE},
  };
  for (FindCase const& c : cases) {
    uint32_t id = 123;
    EXPECT_EQ(SvcFindProfileLine(profile, "A", c.key, c.value, &id), SVC_OK);
    EXPECT_EQ(id, c.expected) << c.key << "/" << (c.value == nullptr ? "(null)" : c.value);
  }
}

TEST_F(ProfileFunctionsTest, TwoHandlesShareOneFile) {
  SVC_HANDLE first = Open("two.ini", "[A]\n");
  SVC_HANDLE second = Open("two.ini");
  ASSERT_EQ(SvcPutProfileString(first, "A", "k", "v"), SVC_OK);
  EXPECT_EQ(String(second, "A", "k"), "v");
  EXPECT_EQ(Close(first), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "two.ini"), "[A]\n");
  EXPECT_EQ(Close(second), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "two.ini"), "[A]\nk=v\n");
}

TEST_F(ProfileFunctionsTest, SetLocationMovesTheHandleToAnotherFile) {
  SVC_HANDLE profile = Open("first.ini", "[A]\nk=1\n");
  ASSERT_EQ(SvcSetProfileLocation(profile, PATH_MAP_CONFIG, "second.ini"), SVC_OK);
  ASSERT_EQ(SvcPutProfileString(profile, "A", "k", "2"), SVC_OK);
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "first.ini"), "[A]\nk=1\n");
  EXPECT_EQ(ReadBytes(dir_ / "second.ini"), "\n[A]\nk=2\n");
}

TEST_F(ProfileFunctionsTest, CrLfFilesAreReadAndWrittenBackWithLf) {
  SVC_HANDLE profile = Open("crlf.ini", "[A]\r\nk=1 ;c\r\n\r\n[B]\r\nx=2\r\n");
  EXPECT_EQ(String(profile, "A", "k"), "1");
  ASSERT_EQ(SvcPutProfileString(profile, "B", "y", "3"), SVC_OK);
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "crlf.ini"), "[A]\nk=1 ;c\n\n[B]\ny=3\nx=2\n");
}

TEST_F(ProfileFunctionsTest, OpeningRegistersLocalisedStringsAsMacroKeys) {
  SvcGetGlobalDataEx()->languageId[0] = 0;
  std::strcpy(SvcGetGlobalDataEx()->languageId, "deu");
  SVC_HANDLE profile = Open("lang.ini",
                            "[strings.eng]\ngreeting=Hello\nfarewell=Bye\n"
                            "[strings.deu]\ngreeting=Hallo\n");
  char text[64] = "$greeting$ $farewell$";
  ASSERT_EQ(SvcExpandString(sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "Hallo Bye");
  EXPECT_EQ(Close(profile), SVC_OK);
  std::strcpy(text, "$greeting$");
  ASSERT_EQ(SvcExpandString(sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "Hallo");
  SvcGetGlobalDataEx()->languageId[0] = 0;
}

class ProfileStartTest : public ProfileFunctionsTest {
 protected:
  void SetUp() override {
    ProfileFunctionsTest::SetUp();
    if (HasFatalFailure()) return;
    delete SupProfileManager;
    SupProfileManager = nullptr;
  }
  void TearDown() override {
    PrvDeinitProfileManager();
    SupProfileManager = new KB::KProfileManager("KProfileManager");
    ProfileFunctionsTest::TearDown();
  }
};

TEST_F(ProfileStartTest, StartConvertsTheDomainListAndReadsTheScrambleSetting) {
  File("krconfig.ini",
       "[configuration]\nlastDomain=x\nport=1\n"
       "[domainList]\nold1=server1\nserver0\nold2 = server2 \n"
       "[security]\npasswordScramble=000000610\n");
  ASSERT_EQ(PrvInitProfileManager(), SVC_OK);
  EXPECT_EQ(PrvInitProfileManager(), SVC_BAD_ARGUMENT);
  ASSERT_NE(SupProfileManager, nullptr);
  std::string bytes = ReadBytes(dir_ / "krconfig.ini");
  EXPECT_NE(bytes.find("[domainList]\nserver2\nserver1\nserver0\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("lastDomain"), std::string::npos);
  EXPECT_NE(bytes.find("port=1"), std::string::npos);

  // Nine digits are no setting: the built-in scrambling stays.
  SVC_HANDLE profile = Open("pw.ini", nullptr, true);
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "a"), SVC_OK);
  EXPECT_NE(String(profile, "P", "pw0"), "768");
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(PrvDeinitProfileManager(), SVC_OK);
  EXPECT_EQ(SupProfileManager, nullptr);

  File("krconfig.ini", "[security]\npasswordScramble=0000006100\n");
  ASSERT_EQ(PrvInitProfileManager(), SVC_OK);
  profile = Open("pw.ini");
  ASSERT_EQ(SvcPutProfilePassword(profile, "P", "pw", "a"), SVC_OK);
  EXPECT_EQ(String(profile, "P", "pw0"), "768");
  EXPECT_EQ(Close(profile), SVC_OK);
  EXPECT_EQ(ReadBytes(dir_ / "krconfig.ini"), "[security]\npasswordScramble=0000006100\n");
}

}  // namespace
