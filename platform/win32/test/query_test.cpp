// The stand-in's indexing service client: the catalog state call's answers, changes that take
// their scripted reports, scripted results, and the hold a writable catalog keeps on its files.
#include "w32sim/query.h"

#include <gtest/gtest.h>

#include "service_switch.h"
#include "w32sim/file.h"
#include "w32sim/loader.h"
#include "w32sim/service.h"
#include "world_fixture.h"

namespace {

class QueryTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/c/cat/catalog.wci");
    Write("c/cat/catalog.wci/index.ci", "index");
    Open({{"drives", "[drives]\nC=c\n"}});
    ASSERT_EQ(W32SimAddCatalog(u"Web", u"C:\\cat", CICAT_WRITABLE), ERROR_SUCCESS);
  }

  HRESULT Ask(DWORD state, DWORD* old, LPCWSTR catalog = u"Web", LPCWSTR machine = u".") {
    *old = 0xDEAD;
    return SetCatalogState(catalog, machine, state, old);
  }

  bool OpenIndex() {
    const HANDLE file = CreateFileW(u"C:\\cat\\catalog.wci\\index.ci", GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  }
};

TEST_F(QueryTest, TheCallAnswersByTheServiceTheCatalogAndTheState) {
  const struct {
    const char16_t* catalog;
    const char16_t* machine;
    DWORD state;
    HRESULT result;
    DWORD old;
  } cases[] = {
      {u"Web", u".", CICAT_GET_STATE, 0, CICAT_WRITABLE},
      {u"web", nullptr, CICAT_GET_STATE, 0, CICAT_WRITABLE},
      {u"Other", u".", CICAT_GET_STATE, CI_E_NOT_FOUND, 0xDEAD},
      {u"Web", u".", 3, static_cast<HRESULT>(0x80070057), 0xDEAD},
      {u"Web", u"ELSEWHERE", CICAT_GET_STATE, static_cast<HRESULT>(0x80070057), 0xDEAD},
  };
  for (const auto& c : cases) {
    DWORD old = 0;
    EXPECT_EQ(Ask(c.state, &old, c.catalog, c.machine), c.result);
    EXPECT_EQ(old, c.old);
  }
}

TEST_F(QueryTest, AStoppedServiceAnswersNotRunning) {
  SetServiceRunning(u"cisvc", false);
  DWORD old = 0;
  EXPECT_EQ(Ask(CICAT_GET_STATE, &old), CI_E_NOT_RUNNING);
  // Nothing holds the files of a catalog whose service is down.
  EXPECT_TRUE(OpenIndex());
}

TEST_F(QueryTest, ARequestedStateShowsAfterItsReportsAndTheOldStateIsTheOneBefore) {
  ASSERT_EQ(W32SimScriptCatalog(u"Web", 2, 1, nullptr, 0), ERROR_SUCCESS);
  DWORD old = 0;
  EXPECT_EQ(Ask(CICAT_READONLY, &old), 0);
  EXPECT_EQ(old, CICAT_WRITABLE);
  const DWORD reports[] = {CICAT_GET_STATE, CICAT_WRITABLE, CICAT_READONLY, CICAT_READONLY};
  for (DWORD expected : reports) {
    EXPECT_EQ(Ask(CICAT_GET_STATE, &old), 0);
    EXPECT_EQ(old, expected);
  }
  EXPECT_EQ(W32SimCatalogState(u"Web"), CICAT_READONLY);
}

TEST_F(QueryTest, ScriptedResultsComeInOrderThenTheCallActs) {
  const HRESULT answers[] = {CI_E_TIMEOUT, static_cast<HRESULT>(0x8007006D)};
  ASSERT_EQ(W32SimScriptCatalog(u"Web", 0, 0, answers, 2), ERROR_SUCCESS);
  DWORD old = 0;
  EXPECT_EQ(Ask(CICAT_STOPPED, &old), CI_E_TIMEOUT);
  EXPECT_EQ(Ask(CICAT_STOPPED, &old), static_cast<HRESULT>(0x8007006D));
  EXPECT_EQ(W32SimCatalogState(u"Web"), CICAT_WRITABLE);
  EXPECT_EQ(Ask(CICAT_STOPPED, &old), 0);
  EXPECT_EQ(W32SimCatalogState(u"Web"), CICAT_STOPPED);
}

TEST_F(QueryTest, OnlyAWritableOrUnqueriedCatalogHoldsItsFiles) {
  const struct {
    DWORD state;
    bool opens;
  } cases[] = {{CICAT_WRITABLE, false},
               {CICAT_NO_QUERY, false},
               {CICAT_READONLY, true},
               {CICAT_STOPPED, true}};
  for (const auto& c : cases) {
    DWORD old = 0;
    ASSERT_EQ(Ask(c.state, &old), 0);
    EXPECT_EQ(OpenIndex(), c.opens) << c.state;
    if (!c.opens) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
  }
}

TEST_F(QueryTest, TheLibraryIsListedWithItsCall) {
  const HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\query.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, "SetCatalogState"), nullptr);
  FreeLibrary(module);
}

}  // namespace
