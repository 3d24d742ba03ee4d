// The registry key object on a world's registry: values by type and their exact bytes, the
// class, code and type of each failure, enumeration, and the growth of the read buffer.
#include "sup++/win/kregistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

using KB::KErrorBase;
using KB::KRegistry;

constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\ngroup=S-1-5-32-544\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nenabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n";
constexpr KB::TRACE_MESSAGE kReg = static_cast<KB::TRACE_MESSAGE>(249);
constexpr char kKey[] = "SOFTWARE\\Vendor\\Product";

class RegistryObjectTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(world_ / "token") << kToken;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // A key of its own, created with full access.
  static void CreateKey(KRegistry& registry, const KB::KString& path = kKey) {
    registry.Create(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS);
  }
  // The raw bytes of a value, as Windows reads them.
  static std::string RawValue(const char16_t* name, DWORD* type) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Product", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::string bytes(64, '\0');
    DWORD size = static_cast<DWORD>(bytes.size());
    EXPECT_EQ(
        RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    bytes.resize(size);
    return bytes;
  }
};

TEST_F(RegistryObjectTest, ValuesOfEveryTypeComeBackWithTheirExactBytes) {
  KRegistry registry;
  CreateKey(registry);
  registry.SetValueDWORD("Count", 0x01020304);
  registry.SetValueQWORD("Big", 0x0102030405060708ULL);
  registry.SetValueString("Name", "Fü€");
  registry.SetValueBinary("Blob", {0, 1, 2, 0xFF});
  KB::KRegistryMultiString list;
  list += "one";
  list += "two";
  registry.SetValueMultiString("List", list);

  EXPECT_EQ(registry.GetValueDWORD("Count"), 0x01020304u);
  EXPECT_EQ(registry.GetValueQWORD("Big"), 0x0102030405060708ULL);
  EXPECT_STREQ(registry.GetValueString("Name"), "Fü€");
  std::vector<unsigned char> blob;
  registry.GetValueBinary("Blob", blob);
  EXPECT_EQ(blob, (std::vector<unsigned char>{0, 1, 2, 0xFF}));
  KB::KRegistryMultiString read;
  registry.GetValueMultiString("List", read);
  EXPECT_TRUE(read == list);

  struct Raw {
    const char16_t* name;
    DWORD type;
    std::string bytes;
  };
  const Raw raws[] = {
      {u"Count", REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
      {u"Big", REG_QWORD, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
      // UTF-16 of the text and one zero character.
      {u"Name", REG_SZ, std::string("F\0\xFC\0\xAC\x20\0\0", 8)},
      {u"Blob", REG_BINARY, std::string("\0\1\2\xFF", 4)},
      {u"List", REG_MULTI_SZ, std::string("o\0n\0e\0\0\0t\0w\0o\0\0\0\0\0", 18)},
  };
  for (const Raw& raw : raws) {
    DWORD type = 0;
    EXPECT_EQ(RawValue(raw.name, &type), raw.bytes);
    EXPECT_EQ(type, raw.type);
  }
  registry.DeleteValue("Count");
  EXPECT_EQ(Thrown([&] { (void)registry.GetValueDWORD("Count"); }).GetOriginalCcode(),
            static_cast<unsigned int>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryObjectTest, EachFailureCarriesItsTraceClassCodeAndType) {
  KRegistry registry;
  CreateKey(registry);
  registry.SetValueString("Text", "x");
  registry.SetValueDWORD("Number", 7);
  registry.SetValue("Short", REG_DWORD, "\1\2", 2);
  registry.SetValueQWORD("Wide", 9);
  registry.SetValue("Empty", REG_SZ, nullptr, 0);
  KRegistry closed;
  struct Case {
    const char* what;
    std::function<void()> call;
    KB::TRACE_MESSAGE mask;
    unsigned int code;
    KErrorBase::ERROR_TYPE type;
  };
  const Case cases[] = {
      {"missing key", [&] { KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"); },
       KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR},
      {"missing value", [&] { (void)registry.GetValueString("None"); }, KB::TRACE_SUP_EXC,
       ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR},
      {"closed handle", [&] { (void)closed.GetOpenKeyHandle(); }, kReg, SVC_BAD_ARGUMENT,
       KErrorBase::KB_ERROR},
      {"flush when closed", [&] { closed.Flush(); }, kReg, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"DWORD as string", [&] { (void)registry.GetValueString("Number"); }, KB::TRACE_SUP_EXC,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"string as DWORD", [&] { (void)registry.GetValueDWORD("Text"); }, KB::TRACE_SOFTBUS,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"QWORD as DWORD", [&] { (void)registry.GetValueDWORD("Wide"); }, KB::TRACE_SOFTBUS,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"DWORD as QWORD", [&] { (void)registry.GetValueQWORD("Number"); }, KB::TRACE_SOFTBUS,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"2-byte DWORD", [&] { (void)registry.GetValueDWORD("Short"); }, KB::TRACE_CRITICAL,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"empty string", [&] { (void)registry.GetValueString("Empty"); }, KB::TRACE_CRITICAL,
       SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"string as binary",
       [&] {
         std::vector<unsigned char> out;
         registry.GetValueBinary("Text", out);
       },
       KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"string as list",
       [&] {
         KB::KRegistryMultiString out;
         registry.GetValueMultiString("Text", out);
       },
       KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR},
      {"read on a closed object", [&] { (void)closed.GetValueDWORD("Number"); }, KB::TRACE_SUP_EXC,
       ERROR_INVALID_HANDLE, KErrorBase::WIN32_ERROR},
      {"set on a closed object", [&] { closed.SetValueDWORD("Number", 1); }, kReg,
       ERROR_INVALID_HANDLE, KErrorBase::WIN32_ERROR},
      {"delete of a missing value", [&] { registry.DeleteValue("None"); }, kReg,
       ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR},
      {"enumeration on a closed object", [&] { (void)closed.EnumKey(); }, kReg,
       ERROR_INVALID_HANDLE, KErrorBase::WIN32_ERROR},
      {"create of a bad path",
       [&] { closed.Create(HKEY_LOCAL_MACHINE, "A\\\\B", 0, KEY_ALL_ACCESS); }, kReg,
       161 /* a bad path name */, KErrorBase::WIN32_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectError(Thrown(c.call), c.mask, c.code, c.type);
  }
}

TEST_F(RegistryObjectTest, FailedOpenLeavesTheObjectClosed) {
  KRegistry registry;
  CreateKey(registry);
  ASSERT_TRUE(registry.m_open);
  ExpectError(Thrown([&] { registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ); }),
              KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR);
  EXPECT_FALSE(registry.m_open);
  EXPECT_EQ(registry.m_key, nullptr);
  EXPECT_TRUE(registry.m_path.IsEmpty());
  EXPECT_EQ(W32SimOpenKeyCount(), 0u);
  // The sub-key form joins with one separator.
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\", "Product", 0, KEY_READ);
  EXPECT_STREQ(registry.m_path, kKey);
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", "Vendor", 0, KEY_READ);
  EXPECT_STREQ(registry.m_path, "SOFTWARE\\Vendor");
  registry.Close();
  EXPECT_EQ(registry.m_root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(W32SimOpenKeyCount(), 0u);
}

TEST_F(RegistryObjectTest, EmptyEnumerationsGiveFalseAndStillAdvance) {
  KRegistry registry;
  CreateKey(registry);
  EXPECT_FALSE(registry.EnumKey());
  EXPECT_EQ(registry.m_keyIndex, 1u);
  EXPECT_FALSE(registry.EnumValue());
  EXPECT_EQ(registry.m_valueIndex, 1u);
  registry.ResetEnum();
  EXPECT_EQ(registry.m_keyIndex, 0u);
  EXPECT_EQ(registry.m_valueIndex, 0u);
}

TEST_F(RegistryObjectTest, LongestKeyNameEnumeratesRightAfterASmallRead) {
  const std::string longest(255, 'k');
  {
    KRegistry child;
    CreateKey(child, KB::KString(kKey) + "\\" + longest.c_str());
    KRegistry second;
    CreateKey(second, KB::KString(kKey) + "\\short");
  }
  KRegistry registry(HKEY_LOCAL_MACHINE, kKey);
  registry.SetValueDWORD("Count", 3);
  EXPECT_EQ(registry.GetValueDWORD("Count"), 3u);
  ASSERT_TRUE(registry.EnumKey());
  EXPECT_STREQ(registry.m_currentKeyName, longest.c_str());
  ASSERT_TRUE(registry.EnumKey());
  EXPECT_STREQ(registry.m_currentKeyName, "short");
  EXPECT_FALSE(registry.EnumKey());
}

TEST_F(RegistryObjectTest, EnumValueLeavesEachValuesNameTypeAndData) {
  KRegistry registry;
  CreateKey(registry);
  registry.SetValueDWORD("First", 0x11223344);
  registry.SetValueString("Second", "ab");
  ASSERT_TRUE(registry.EnumValue());
  EXPECT_STREQ(registry.m_currentValueName, "First");
  EXPECT_EQ(registry.m_valueType, REG_DWORD);
  ASSERT_EQ(registry.m_buffer.Size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(*registry.m_buffer), 4),
            std::string("\x44\x33\x22\x11", 4));
  ASSERT_TRUE(registry.EnumValue());
  EXPECT_STREQ(registry.m_currentValueName, "Second");
  EXPECT_EQ(registry.m_valueType, REG_SZ);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(*registry.m_buffer), registry.m_buffer.Size()),
      std::string("a\0b\0\0\0", 6));
  EXPECT_FALSE(registry.EnumValue());
}

TEST_F(RegistryObjectTest, ValuesAboveTheBufferAreReadOnTheSecondTryUpToTenMebibytes) {
  constexpr size_t kMiB = 1024 * 1024;
  // A world of no directory, which writes nothing away: the values' text would be most of the
  // test's time.
  W32SimCloseWorld();
  ASSERT_EQ(std::getenv("KR_W32SIM_WORLD"), nullptr);
  const KB::KString larger = KB::KString(kKey) + "\\Larger";
  KRegistry registry;
  CreateKey(registry, larger);
  registry.SetValue("Twelve", REG_BINARY, std::vector<unsigned char>(12 * kMiB, 1).data(),
                    12 * kMiB);
  CreateKey(registry);
  std::vector<unsigned char> eleven(11 * kMiB);
  for (size_t i = 0; i < eleven.size(); ++i) eleven[i] = static_cast<unsigned char>(i * 7);
  registry.SetValueBinary("Eleven", eleven);
  registry.m_buffer.Resize(2048);

  const uint64_t before = W32SimCallCount("RegQueryValueExW");
  std::vector<unsigned char> read;
  registry.GetValueBinary("Eleven", read);
  EXPECT_EQ(W32SimCallCount("RegQueryValueExW") - before, 2u);
  EXPECT_EQ(read, eleven);
  // The buffer is above 10 MiB now, also for the next key: a still larger value is not retried.
  registry.Open(HKEY_LOCAL_MACHINE, larger, 0, KEY_READ);
  ExpectError(Thrown([&] { registry.GetValueBinary("Twelve", read); }), KB::TRACE_SUP_EXC,
              ERROR_MORE_DATA, KErrorBase::WIN32_ERROR);
  EXPECT_EQ(W32SimCallCount("RegQueryValueExW") - before, 3u);
}

TEST_F(RegistryObjectTest, AnUnterminatedListValueIsCompletedBeforeItIsAppendedTo) {
  KRegistry registry;
  CreateKey(registry);
  // A list as a hive from a medium may hold it: the last entry without its zero units.
  registry.SetValue("List", REG_MULTI_SZ, "a\0b\0c\0", 6);
  KB::KRegistryMultiString list;
  registry.GetValueMultiString("List", list);
  list += "d";
  registry.SetValueMultiString("List", list);
  DWORD type = 0;
  EXPECT_EQ(RawValue(u"List", &type), std::string("a\0b\0c\0\0\0d\0\0\0\0\0", 14));
}

TEST_F(RegistryObjectTest, FlushReachesWindowsAndReportsItsFailure) {
  KRegistry registry;
  CreateKey(registry);
  registry.Flush();
  EXPECT_EQ(W32SimCallCount("RegFlushKey"), 1u);
  W32SimFailCalls("RegFlushKey", 1, ERROR_ACCESS_DENIED);
  ExpectError(Thrown([&] { registry.Flush(); }), kReg, ERROR_ACCESS_DENIED,
              KErrorBase::WIN32_ERROR);
}

TEST_F(RegistryObjectTest, PredefinedRootsHaveTheirNames) {
  const std::pair<HKEY, const char*> roots[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {reinterpret_cast<HKEY>(uintptr_t{1234}), "Unknown HKEY Value: 1234"},
  };
  for (const auto& [root, name] : roots) EXPECT_STREQ(KRegistry::StringFromHKEY(root), name);
}

}  // namespace
