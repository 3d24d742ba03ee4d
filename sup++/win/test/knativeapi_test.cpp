// The binders of the native registry functions and of the format function: every function the
// DLL lacks throws 105 from its own method, the others reach Windows, and a Windows without
// fmifs.dll fails the format binder's construction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "klibrary.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

class NativeApiTest : public WorldClassLayerTest {
 protected:
  void OpenWith(const std::string& modules) {
    std::ofstream(world_ / "modules") << modules;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
};

TEST_F(NativeApiTest, EveryMissingFunctionThrows105FromItsOwnMethod) {
  OpenWith("[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
  const KB::KNtApi nt;
  const KB::KFmIfsApi fmifs;
  HANDLE key = nullptr;
  UNICODE_STRING name{};
  const std::vector<std::tuple<const char*, const char*, std::function<void()>>> calls = {
      {"sup++/win/kntapi", "KB::KNtApi::NtCreateKey",
       [&] { nt.NtCreateKey(&key, KEY_ALL_ACCESS, nullptr, 0, nullptr, 0, nullptr); }},
      {"sup++/win/kntapi", "KB::KNtApi::NtSetValueKey",
       [&] { nt.NtSetValueKey(key, &name, 0, REG_LINK, nullptr, 0); }},
      {"sup++/win/kntapi", "KB::KNtApi::NtDeleteKey", [&] { nt.NtDeleteKey(key); }},
      {"sup++/win/kntapi", "KB::KNtApi::NtClose", [&] { nt.NtClose(key); }},
      {"sup++/win/kntapi", "KB::KNtApi::RtlInitUnicodeString",
       [&] { nt.RtlInitUnicodeString(&name, u"x"); }},
      {"sup++/win/kfmifsapi", "KB::KFmIfsApi::FormatEx",
       [&] { fmifs.FormatEx(nullptr, 0, nullptr, nullptr, FALSE, 0, nullptr); }},
  };
  for (const auto& [file, function, call] : calls) {
    const KB::KError error = Thrown(call);
    ExpectError(error, KB::TRACE_SUP_EXC, SVC_NOT_SUPPORTED, KB::KErrorBase::KB_ERROR);
    EXPECT_STREQ(error.GetFile(), file);
    EXPECT_STREQ(error.GetFunction(), function);
  }
}

TEST_F(NativeApiTest, ExportedFunctionsReachWindows) {
  OpenWith(
      "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtCreateKey\nexport=NtClose\n"
      "export=RtlInitUnicodeString\n");
  const KB::KNtApi nt;
  UNICODE_STRING name{};
  nt.RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SOFTWARE");
  EXPECT_EQ(name.Length, 26 * 2);
  EXPECT_EQ(name.MaximumLength, 27 * 2);
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name,
                               OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  HANDLE key = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(nt.NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(nt.NtClose(key), STATUS_SUCCESS);
  UNICODE_STRING elsewhere{};
  nt.RtlInitUnicodeString(&elsewhere, u"\\Device\\Harddisk0");
  attributes.ObjectName = &elsewhere;
  EXPECT_EQ(nt.NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Thrown([&] { nt.NtDeleteKey(key); }).GetCcode(), SVC_NOT_SUPPORTED);
}

TEST_F(NativeApiTest, AWindowsWithoutTheFormatLibraryFailsItsBinder) {
  OpenWith("[C:\\Windows\\System32\\ntdll.dll]\n");
  const KB::KError error = Thrown([] { KB::KFmIfsApi fmifs; });
  ExpectError(error, KB::TRACE_CRITICAL, ERROR_MOD_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  EXPECT_FALSE(Thrown([] { KB::KNtApi nt; }).IsErrorSet());
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
}

}  // namespace
