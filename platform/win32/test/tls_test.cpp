// The stand-in's terminal services licensing library: the export of the live database into
// "Export\TLSLic.edb", the import back with its record, and the calls found through the world's
// module list.
#include "w32sim/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "world_fixture.h"

namespace {

class TlsTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/c/lic");
    Write("c/lic/TLSLic.edb", "live licences");
    Open({{"drives", "[drives]\nC=c\n"}});
  }

  static std::string Hex(char c) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
    return pair;
  }

  std::string Imports() {
    std::string text(W32SimTlsImports(nullptr, 0), '\0');
    EXPECT_EQ(W32SimTlsImports(text.data(), static_cast<DWORD>(text.size())), text.size());
    return text.substr(0, text.size() - 1);
  }
};

TEST_F(TlsTest, WithoutDbPathBothCallsFindNothing) {
  ASSERT_EQ(W32SimAddTlsLicensing(nullptr), ERROR_SUCCESS);
  EXPECT_EQ(ExportTlsDatabaseC(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ImportTlsDatabaseC(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/c/lic/Export"));
}

TEST_F(TlsTest, TheExportCopiesTheLiveDatabaseAndTheImportPutsItBack) {
  ASSERT_EQ(W32SimAddTlsLicensing(u"C:\\lic"), ERROR_SUCCESS);
  ASSERT_EQ(ExportTlsDatabaseC(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/lic/Export/TLSLic.edb"), "live licences");
  Write("c/lic/Export/TLSLic.edb", "older licences");
  ASSERT_EQ(ImportTlsDatabaseC(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/lic/TLSLic.edb"), "older licences");
  EXPECT_EQ(Imports(), "C:\\lic\\Export\\TLSLic.edb\n");
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/c/lic/TLSLic.edb.new"));
}

// On a machine whose hives make the current control set a link to the set it started with,
// "DBPath" lies in that set, and the library finds it there as the registry's opens do.
TEST_F(TlsTest, TheDatabasePathIsFoundThroughTheCurrentControlSetsLink) {
  const std::string link = "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001";
  std::string hex;
  for (const char c : link) hex += Hex(c) + "00";
  W32SimCloseWorld();
  Open({{"drives", "[drives]\nC=c\n"},
        {"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\ControlSet001\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\nlink=1\n"
         "value=6\\t" +
             hex + "\\tSymbolicLinkValue\n"}});
  ASSERT_EQ(W32SimAddTlsLicensing(u"C:\\lic"), ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\ControlSet001\\Services\\TermServLicensing\\Parameters", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS)
      << "the value went into the set the link leads to";
  RegCloseKey(key);
  ASSERT_EQ(ExportTlsDatabaseC(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/lic/Export/TLSLic.edb"), "live licences");
  Write("c/lic/Export/TLSLic.edb", "older licences");
  ASSERT_EQ(ImportTlsDatabaseC(), ERROR_SUCCESS);
  EXPECT_EQ(Read("c/lic/TLSLic.edb"), "older licences");
}

TEST_F(TlsTest, MissingFilesAndInjectedFaultsFailAndChangeNothing) {
  ASSERT_EQ(W32SimAddTlsLicensing(u"C:\\lic\\"), ERROR_SUCCESS);
  // No export yet: the import is recorded, and fails.
  EXPECT_EQ(ImportTlsDatabaseC(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Read("c/lic/TLSLic.edb"), "live licences");
  W32SimFailCalls("ExportTlsDatabaseC", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ExportTlsDatabaseC(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/c/lic/Export"));
  std::filesystem::remove(directory_ + "/c/lic/TLSLic.edb");
  EXPECT_EQ(ExportTlsDatabaseC(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(TlsTest, TheLibraryLoadsWithBothCallsOnlyOnceListed) {
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\tls236.dll"), nullptr);
  ASSERT_EQ(W32SimAddTlsLicensing(u"C:\\lic"), ERROR_SUCCESS);
  const HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\tls236.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ExportTlsDatabaseC")),
            reinterpret_cast<void*>(&ExportTlsDatabaseC));
  EXPECT_NE(GetProcAddress(module, "ImportTlsDatabaseC"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "SetCatalogState"), nullptr);
  FreeLibrary(module);
}

}  // namespace
