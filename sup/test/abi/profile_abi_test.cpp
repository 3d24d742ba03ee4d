// The profile functions are reachable by their C names from the shared library alone. Without
// a started class layer every handle is bad: gets deliver defaults, changes report failure.
#include <gtest/gtest.h>

#include <cstring>

#include "sup/profile.h"
#include "sup/status.h"

namespace {

TEST(ProfileAbiTest, ProfileFunctionsAreExported) {
  SVC_HANDLE profile = 5;
  EXPECT_NE(SvcOpenProfile(0, "/nonexistent/x.ini", nullptr, &profile), SVC_OK);
  EXPECT_EQ(profile, 0u);
  EXPECT_NE(SvcCreateProfile(0, "/nonexistent/x.ini", "", &profile), SVC_OK);
  EXPECT_NE(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_NE(SvcCloseProfileEx(profile, 0), SVC_OK);
  EXPECT_NE(SvcCloseProfile(profile), SVC_OK);
  EXPECT_NE(SvcCloseSystemProfile(profile), SVC_OK);
  EXPECT_NE(SvcSetProfileLocation(profile, 0, "/x.ini"), SVC_OK);

  char text[32];
  EXPECT_EQ(SvcGetProfileString(profile, "s", "k", "def", sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "def");
  EXPECT_EQ(SvcGetProfileStringEx(profile, 0, "s", "k", "def2", sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "def2");
  uint32_t dword = 0;
  EXPECT_EQ(SvcGetProfileDword(profile, "s", "k", 9, &dword), SVC_OK);
  EXPECT_EQ(dword, 9u);
  uint16_t word = 0;
  EXPECT_EQ(SvcGetProfileWord(profile, "s", "k", 8, &word), SVC_OK);
  EXPECT_EQ(word, 8);
  uint32_t flag = 0;
  EXPECT_EQ(SvcGetProfileYesNo(profile, "s", "k", 1, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  SVC_GUID const def{{1, 2, 3, 4}};
  SVC_GUID guid{};
  EXPECT_EQ(SvcGetProfileGuid(profile, "s", "k", &def, &guid), SVC_OK);
  EXPECT_EQ(std::memcmp(&guid, &def, sizeof guid), 0);
  EXPECT_EQ(SvcGetProfilePassword(profile, "s", "pw", sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "");

  EXPECT_NE(SvcPutProfileString(profile, "s", "k", "v"), SVC_OK);
  EXPECT_NE(SvcPutProfileStringEx(profile, 0, "s", "k", "v"), SVC_OK);
  EXPECT_NE(SvcPutProfileDword(profile, "s", "k", 0, 1), SVC_OK);
  EXPECT_NE(SvcPutProfileWord(profile, "s", "k", 0, 1), SVC_OK);
  EXPECT_NE(SvcPutProfileYesNo(profile, "s", "k", 1), SVC_OK);
  EXPECT_NE(SvcPutProfileGuid(profile, "s", "k", &def), SVC_OK);
  EXPECT_NE(SvcPutProfilePassword(profile, "s", "pw", "x"), SVC_OK);
  EXPECT_NE(SvcDeleteProfileKey(profile, "s", "k"), SVC_OK);
  EXPECT_NE(SvcDeleteProfileLine(profile, 0), SVC_OK);
  EXPECT_NE(SvcDeleteProfileSection(profile, "s"), SVC_OK);
  EXPECT_NE(SvcPutCommandLineInProfile(profile, "-a=b"), SVC_OK);
  EXPECT_NE(SvcGetCommandLineFromProfile(profile, sizeof text, text), SVC_OK);

  char const* const items[] = {"a", "b"};
  EXPECT_NE(SvcPutProfileStringArray(profile, "s", "k", 2, items), SVC_OK);
  EXPECT_NE(SvcPutProfileStringArrayEx(profile, 0, "s", "k", 2, items), SVC_OK);
  EXPECT_EQ(SvcFormatProfileStringArray(2, items, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "a,b");
  char* parsed[4];
  uint32_t count = 0;
  EXPECT_EQ(SvcParseProfileStringArray(text, 4, &count, parsed), SVC_OK);
  EXPECT_EQ(count, 2u);
  std::strcpy(text, "x,y");
  EXPECT_EQ(SvcGetProfileStringArray(profile, "s", "k", 4, sizeof text, &count, parsed, text),
            SVC_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SvcGetProfileStringArrayEx(profile, 0, "s", "k", 4, sizeof text, &count, parsed, text),
            SVC_OK);

  uint32_t id = 0;
  EXPECT_EQ(SvcFindFirstProfileKeyInSection(profile, "s", sizeof text, text, 0, nullptr, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindFirstProfileKeyInSectionEx(profile, 0, "s", sizeof text, text, 0, nullptr, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindNextProfileKeyInSection(profile, sizeof text, text, 0, nullptr, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindNextProfileKeyInSectionEx(profile, 0, sizeof text, text, 0, nullptr, &id),
            SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindProfileLine(profile, "s", "k", nullptr, &id), SVC_OK);
  EXPECT_EQ(id, PROFILE_NO_LINE);
  EXPECT_NE(SvcConvertIniFile(), SVC_OK);
}

}  // namespace
