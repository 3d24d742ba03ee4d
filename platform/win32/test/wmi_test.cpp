// The stand-in's COM basics and WMI: what the locator, the services and their results refuse,
// the results in file order with their text properties, and every object released again.
#include "w32sim/wmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "world_fixture.h"

namespace {

class WmiTest : public WorldFixture {
 protected:
  // Counts the COM objects before the world closes, so a Release missing anywhere in a test fails
  // that test.
  void TearDown() override {
    EXPECT_EQ(W32SimComObjectCount(), 0u);
    WorldFixture::TearDown();
  }
  // Needs a world with a running WMI, opened beforehand. The caller owns the returned services and
  // must release them; they stay usable after the locator is released here. The checks are EXPECT
  // because gtest's ASSERT macros need a function returning void.
  IWbemServices* Connect() {
    IWbemLocator* locator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    BSTR nameSpace = SysAllocString(u"root\\cimv2");
    IWbemServices* services = nullptr;
    EXPECT_EQ(locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     &services),
              S_OK);
    SysFreeString(nameSpace);
    locator->Release();
    return services;
  }
};

TEST_F(WmiTest, AQueryGivesTheClassesObjectsInOrderWithTheirTextProperties) {
  // Each section is one object of the class it names. Two sections name the queried class in
  // different cases and both must match, while [Other] between them is skipped.
  Open({{"wmi",
         "[Win32_Processor]\nName=First\n[Other]\nName=No\n[win32_processor]\nName=Second\n"}});
  IWbemServices* services = Connect();
  BSTR language = SysAllocString(u"WQL");
  BSTR query = SysAllocString(u"select * from WIN32_PROCESSOR");
  uint32_t length = 0;
  // A BSTR keeps its length in bytes, without the terminator, in the four bytes before its text:
  // the 29 characters here give 58.
  std::memcpy(&length, reinterpret_cast<const char*>(query) - 4, 4);
  EXPECT_EQ(length, 2 * std::char_traits<char16_t>::length(query));
  IEnumWbemClassObject* results = nullptr;
  ASSERT_EQ(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &results), S_OK);
  std::u16string names;
  while (true) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT result = results->Next(WBEM_INFINITE, 1, &object, &returned);
    // The end shows in the count, not in a failure code: WBEM_S_FALSE is a success value.
    if (returned == 0) {
      EXPECT_EQ(result, WBEM_S_FALSE);
      break;
    }
    VARIANT value;
    VariantInit(&value);
    // The file says "Name", so property names match in any case too.
    ASSERT_EQ(object->Get(u"NAME", 0, &value, nullptr, nullptr), S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    names += std::u16string(value.bstrVal) + u";";
    // Frees the string held by the variant and empties it, so the same variable can go into the
    // next Get.
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(object->Get(u"Missing", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
    object->Release();
  }
  EXPECT_EQ(names, u"First;Second;");
  BSTR other = SysAllocString(u"SQL");
  IEnumWbemClassObject* none = nullptr;
  // Only the language is wrong here, the query being the one that worked above. The result pointer
  // stays null, so there is nothing to release.
  EXPECT_EQ(services->ExecQuery(other, query, 0, nullptr, &none), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(none, nullptr);
  for (BSTR text : {language, query, other}) SysFreeString(text);
  results->Release();
  services->Release();
}

TEST_F(WmiTest, TheLocatorIsThereOnlyWithAWmiAndConnectsOnlyWhileItRuns) {
  void* object = nullptr;
  // Has to come before the world with a WMI: Open only adds files to the test's one directory, so
  // a "wmi" file written earlier would still be there.
  Open({});
  EXPECT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
      REGDB_E_CLASSNOTREG);
  W32SimCloseWorld();
  Open({{"wmi", "[service]\nstate=stopped\n"}});
  // A class id passed as the interface id: the class is found, even with its service stopped, but
  // has no such interface.
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, CLSID_WbemLocator,
                             &object),
            E_NOINTERFACE);
  ASSERT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
      S_OK);
  auto* locator = static_cast<IWbemLocator*>(object);
  IWbemServices* services = nullptr;
  BSTR nameSpace = SysAllocString(u"ROOT\\CIMV2");
  // A stopped service does not prevent creating the locator, only connecting through it.
  EXPECT_EQ(
      locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
      HRESULT_RPC_SERVER_UNAVAILABLE);
  EXPECT_EQ(services, nullptr);
  SysFreeString(nameSpace);
  nameSpace = SysAllocString(u"ROOT\\DEFAULT");
  EXPECT_NE(
      locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
      S_OK);
  SysFreeString(nameSpace);
  // Zero means this was the last reference, so the failed connections kept none.
  EXPECT_EQ(locator->Release(), 0u);
}

}  // namespace
