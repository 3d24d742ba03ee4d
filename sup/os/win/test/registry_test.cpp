// The Windows layer's registry keys and values over the stand-in's registry: statuses, the
// bytes values are stored as, multi-strings in the caller's buffer and the tree delete.
#include "w32sim/registry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "kernel_int.h"
#include "sup/osdwin.h"
#include "world_fixture.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 9;
constexpr char kToken[] = "[token]\nuser=S-1-5-21-7-1000\n";

std::string Key(const std::string& path, const std::string& entries = {}) {
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + path + "\n" + entries;
}

SVC_HKEY Hklm() {
  return HKEY_LOCAL_MACHINE;
}

class RegistryLayerTest : public WorldFixture {
 protected:
  SVC_HKEY OpenKey(const char* subkey) {
    SVC_HKEY key = nullptr;
    EXPECT_EQ(SvcExtRegOpenKey(kTrace, Hklm(), subkey, 0, &key), 0u);
    return key;
  }
  bool Exists(const char* subkey) {
    SVC_HKEY key = nullptr;
    if (SvcExtRegOpenKey(kTrace, Hklm(), subkey, KEY_READ, &key) != 0) return false;
    EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
    return true;
  }
};

TEST(MultiStringTest, LengthAndAppendKeepTheFinalZeroInsideTheBuffer) {
  EXPECT_EQ(SvcExtRegGetMultiStringLength(""), 1u);
  EXPECT_EQ(SvcExtRegGetMultiStringLength("a\0bc\0"), 6u);
  struct Case {
    uint32_t size;
    uint32_t status;
    std::string bytes;  // the buffer's first six bytes after the call
  } const cases[] = {
      {6, 85, std::string("a\0\0\xEE\xEE\xEE", 6)},  // new length 6 is not below 6
      {7, 0, std::string("a\0xy\0\0", 6)},
  };
  for (const Case& c : cases) {
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), '\xEE');
    buffer[0] = 'a';
    buffer[1] = '\0';
    buffer[2] = '\0';
    EXPECT_EQ(SvcExtRegAppendToMultiString(c.size == 6 ? 0 : kTrace, "xy", c.size, buffer),
              c.status);
    EXPECT_EQ(std::string(buffer, 6), c.bytes) << c.size;
  }
}

TEST_F(RegistryLayerTest, ValuesAreStoredAsWindowsHoldsThem) {
  Open({{"token", kToken}, {"registry", Key("K")}});
  SVC_HKEY key = OpenKey("K");
  ASSERT_EQ(SvcExtRegSetValueMultiString(kTrace, key, "M", "a\0bc\0"), 0u);
  ASSERT_EQ(SvcExtRegSetValueString(kTrace, key, "S", "\xC3\xA9"), 0u);
  ASSERT_EQ(SvcExtRegSetValueDword(kTrace, key, "D", 0xA0B0C0D0), 0u);
  ASSERT_EQ(SvcExtRegSetValueMultiString(kTrace, key, "E", ""), 0u);
  EXPECT_EQ(Read("registry"), Key("K",
                                  "value=7\\t610000006200630000000000\\tM\n"
                                  "value=1\\tE9000000\\tS\n"
                                  "value=4\\tD0C0B0A0\\tD\n"
                                  "value=7\\t0000\\tE\n"));

  uint32_t number = 0;
  EXPECT_EQ(SvcExtRegGetValueDword(kTrace, key, "D", &number), 0u);
  EXPECT_EQ(number, 0xA0B0C0D0u);
  char text[8];
  EXPECT_EQ(SvcExtRegGetValueString(kTrace, key, "S", sizeof text, text), 0u);
  EXPECT_STREQ(text, "\xC3\xA9");
  char multi[16];
  uint32_t length = 0;
  EXPECT_EQ(SvcExtRegGetValueMultiString(kTrace, key, "M", sizeof multi, &length, multi), 0u);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::string(multi, 6), std::string("a\0bc\0\0", 6));
  EXPECT_EQ(SvcExtRegDeleteValue(kTrace, key, "M"), 0u);
  EXPECT_EQ(SvcExtRegDeleteValue(kTrace, key, "M"), 85u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
}

TEST_F(RegistryLayerTest, ReadsRefuseAWrongTypeAndATextThatDoesNotFitWhole) {
  Open({{"registry", Key("K",
                         "value=3\\t01000000\\tBinary\n"
                         "value=4\\t0100\\tShort\n"
                         "value=1\\t61006200630000000000\\tText\n"
                         "value=2\\t250041002500\\tUnended\n"
                         "value=1\\tE900E9000000\\tAccents\n"
                         "value=7\\t61000000E90000006200630000000000\\tList\n")}});
  SVC_HKEY key = OpenKey("K");
  uint32_t number = 0;
  EXPECT_EQ(SvcExtRegGetValueDword(kTrace, key, "Binary", &number), 85u);
  EXPECT_EQ(SvcExtRegGetValueDword(kTrace, key, "Short", &number), 85u);
  EXPECT_EQ(SvcExtRegGetValueDword(kTrace, key, "Missing", &number), 85u);
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t status;
    const char* text;
  } const cases[] = {
      {"Text", 5, 0, "abc"},   // the stored text ends at its first terminator
      {"Text", 4, 85, ""},     // 10 bytes stored do not fit 8
      {"Accents", 4, 85, ""},  // 6 bytes fit, but never cut to one character
      {"Accents", 5, 0, "\xC3\xA9\xC3\xA9"},
      {"Unended", 4, 0, "%A%"},  // parsed within the length returned, references kept
      {"Binary", 8, 85, ""},
  };
  for (const Case& c : cases) {
    char text[8] = "xxxxxxx";
    EXPECT_EQ(SvcExtRegGetValueString(kTrace, key, c.name, c.size, text), c.status) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
  // Strings that do not fit are left out, the final zero always written: "a", "\xC3\xA9" and
  // "bc" are 8 units but 9 bytes.
  char multi[8];
  uint32_t length = 0;
  EXPECT_EQ(SvcExtRegGetValueMultiString(kTrace, key, "List", sizeof multi, &length, multi), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(multi, 6), std::string("a\0\xC3\xA9\0\0", 6));
  char tight[6];  // room for 6 units: the query itself fails
  EXPECT_EQ(SvcExtRegGetValueMultiString(kTrace, key, "List", sizeof tight, &length, tight), 85u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
}

TEST_F(RegistryLayerTest, EnumerationsEndWith64AndNamesAreNeverCut) {
  Open({{"registry",
         Key("K", "value=4\\t01000000\\tvalue\n") + Key("K\\\\child") + Key("K\\\\other")}});
  SVC_HKEY key = OpenKey("K");
  char name[8];
  EXPECT_EQ(SvcExtRegEnumKey(kTrace, key, 1, sizeof name, name), 0u);
  EXPECT_STREQ(name, "other");
  EXPECT_EQ(SvcExtRegEnumKey(kTrace, key, 2, sizeof name, name), 64u);
  EXPECT_EQ(SvcExtRegEnumKey(kTrace, key, 0, 5, name), 85u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(SvcExtRegEnumValue(kTrace, key, 0, sizeof name, name), 0u);
  EXPECT_STREQ(name, "value");
  EXPECT_EQ(SvcExtRegEnumValue(kTrace, key, 1, sizeof name, name), 64u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 85u);
}

TEST_F(RegistryLayerTest, ADeleteOfATreeStepsOverAChildItsDaclProtects) {
  Open({{"token", kToken},
        {"registry", Key("A") + Key("A\\\\B", "deny=S-1-1-0\\t0x10000\nallow=S-1-1-0\\t0xF003F\n") +
                         Key("A\\\\C") + Key("A\\\\C\\\\D") + Key("A\\\\E") + Key("Z")}});
  // A's own deletion is refused by Windows while B stays: its error comes back unmapped.
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "A"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists("A\\B"));
  EXPECT_FALSE(Exists("A\\C"));
  EXPECT_FALSE(Exists("A\\E"));
  EXPECT_TRUE(Exists("A"));
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "Z"), 0u);
  EXPECT_FALSE(Exists("Z"));
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "Z"), 85u);
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), nullptr), 36u);
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), ""), 36u);
  EXPECT_TRUE(Exists("A"));
}

TEST_F(RegistryLayerTest, ATreeDeeperThanWindowsNestsKeysIsNotWalked) {
  std::string registry;
  std::string path = "N";
  for (int depth = 1; depth <= 513; ++depth) {
    registry += Key(path);
    path += "\\\\N";
  }
  Open({{"registry", registry}});
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "N"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists("N"));
}

TEST_F(RegistryLayerTest, ADeepTreeIsDeletedOnASmallThreadStack) {
  std::string registry;
  std::string path = "N";
  for (int depth = 1; depth <= 160; ++depth) {
    registry += Key(path);
    path += "\\\\N";
  }
  Open({{"registry", registry}});
  // 64 KiB: less than a call per level of the tree would take.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  struct Run {
    uint32_t status = 1;
  } run;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* context) -> void* {
                  static_cast<Run*>(context)->status = SvcExtRegDeleteKey(kTrace, Hklm(), "N");
                  return nullptr;
                },
                &run),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(pthread_attr_destroy(&attributes), 0);
  EXPECT_EQ(run.status, 0u);
  EXPECT_FALSE(Exists("N"));
  EXPECT_EQ(Read("registry"), "");
}

TEST_F(RegistryLayerTest, OneCallFormsOpenForReadingAndCloseTheirKey) {
  Open({{"token", kToken},
        {"registry", Key("R",
                         "allow=S-1-1-0\\t0x20019\nvalue=1\\t6F006B000000\\tv\n"
                         "value=4\\t05000000\\tn\n")}});
  char text[8];
  EXPECT_EQ(SvcExtRegGetSubValueString(kTrace, Hklm(), "R", "v", sizeof text, text), 0u);
  EXPECT_STREQ(text, "ok");
  EXPECT_EQ(SvcExtRegFetchValueString(kTrace, Hklm(), "R", "v", sizeof text, text), 0u);
  uint32_t number = 0;
  EXPECT_EQ(SvcExtRegGetSubValueDword(kTrace, Hklm(), "R", "n", &number), 0u);
  EXPECT_EQ(number, 5u);
  // Writing opens for all access, which the key's DACL does not give.
  EXPECT_EQ(SvcExtRegSetSubValueDword(kTrace, Hklm(), "R", "n", 6), 85u);
  EXPECT_EQ(SvcExtRegGetSubValueDword(kTrace, Hklm(), nullptr, "n", &number), 36u);
  EXPECT_EQ(SvcExtRegGetSubValueString(kTrace, Hklm(), "R", nullptr, sizeof text, text), 36u);
  EXPECT_EQ(SvcExtRegGetSubValueString(kTrace, Hklm(), "Missing", "v", sizeof text, text), 85u);
  // The string set creates its subkey.
  EXPECT_EQ(SvcExtRegSetSubValueString(kTrace, Hklm(), "New\\Key", "v", "x"), 0u);
  EXPECT_EQ(SvcExtRegGetSubValueString(kTrace, Hklm(), "New\\Key", "v", sizeof text, text), 0u);
  EXPECT_STREQ(text, "x");
  EXPECT_EQ(W32SimOpenKeyCount(), 0u);
}

TEST_F(RegistryLayerTest, AKeyOnAnotherMachineOpensThroughAConnectionClosedAfterTheOpen) {
  Open({{"identity", "[machine]\nname=HOST\n[remote]\nmachine=srv\n"},
        {"registry",
         "[key]\npath=\\\\\\\\srv\\\\HKEY_LOCAL_MACHINE\\\\Far\n"
         "value=4\\t02000000\\tn\n"}});
  SVC_HKEY key = nullptr;
  ASSERT_EQ(SvcExtRegOpenKeyEx(kTrace, "srv", Hklm(), "Far", KEY_READ, &key), 0u);
  EXPECT_EQ(W32SimCallCount("RegConnectRegistryW"), 1u);
  EXPECT_EQ(W32SimCallCount("RegCloseKey"), 1u);
  uint32_t number = 0;
  EXPECT_EQ(SvcExtRegGetValueDword(kTrace, key, "n", &number), 0u);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
  EXPECT_EQ(SvcExtRegOpenKeyEx(kTrace, "elsewhere", Hklm(), "Far", KEY_READ, &key), 85u);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(SvcExtRegOpenKeyEx(kTrace, nullptr, Hklm(), "Far", KEY_READ, &key), 85u);
  EXPECT_EQ(W32SimOpenKeyCount(), 0u);
}

TEST_F(RegistryLayerTest, TheWindows95FamilyReadsAndWritesTheRegistryInItsCodePage) {
  Open({{"version", "[version]\nmajor=4\nminor=10\nplatform=1\n"},
        {"registry", Key("K") + Key("K\\\\Caf\xC3\xA9")}});
  ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  SVC_HKEY key = OpenKey("K");
  // "e" with an acute accent and the euro sign are in code page 1252, omega is not.
  ASSERT_EQ(SvcExtRegSetValueString(kTrace, key, "S", "\xC3\xA9\xE2\x82\xAC\xCE\xA9"), 0u);
  ASSERT_EQ(SvcExtRegSetValueMultiString(kTrace, key, "M", "a\0\xC3\xA9\0"), 0u);
  EXPECT_EQ(Read("registry"), Key("K",
                                  "value=1\\tE900AC203F000000\\tS\n"
                                  "value=7\\t61000000E90000000000\\tM\n") +
                                  Key("K\\\\Caf\xC3\xA9"));
  char text[16];
  EXPECT_EQ(SvcExtRegGetValueString(kTrace, key, "S", sizeof text, text), 0u);
  EXPECT_STREQ(text, "\xC3\xA9\xE2\x82\xAC?");
  char multi[16];
  uint32_t length = 0;
  EXPECT_EQ(SvcExtRegGetValueMultiString(kTrace, key, "M", sizeof multi, &length, multi), 0u);
  EXPECT_EQ(length, 5u);  // bytes on this family
  EXPECT_EQ(std::string(multi, 6), std::string("a\0\xC3\xA9\0\0", 6));
  char name[16];
  EXPECT_EQ(SvcExtRegEnumKey(kTrace, key, 0, sizeof name, name), 0u);
  EXPECT_STREQ(name, "Caf\xC3\xA9");
  EXPECT_EQ(SvcExtRegEnumValue(kTrace, key, 1, sizeof name, name), 0u);
  EXPECT_STREQ(name, "M");
  EXPECT_EQ(SvcExtRegDeleteValue(kTrace, key, "M"), 0u);
  EXPECT_EQ(SvcExtRegCloseKey(kTrace, key), 0u);
  EXPECT_EQ(SvcExtRegDeleteKey(kTrace, Hklm(), "K\\Caf\xC3\xA9"), 0u);
  EXPECT_FALSE(Exists("K\\Caf\xC3\xA9"));
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
}

}  // namespace
