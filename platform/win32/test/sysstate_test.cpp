// The stand-in's system-state interfaces: the COM+ catalog's export and import of its database,
// the protected-file list, the metabase administration object's exports, and event logs kept
// as the files their registry names.
#include "w32sim/sysstate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// Encodes text as the hex of its UTF-16 little-endian bytes, with the terminating null included,
// for use as registry string data. "A" gives 4100 for the letter and 0000 for the null, so
// "41000000". The high byte is always written as 00, so only ASCII text comes out right.
std::string WideHex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : text + '\0') hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
  return hex;
}

class SystemStateWorldTest : public WorldFixture {
 protected:
  // Lays out the host files behind drive C, then opens the world over them. Tests call it again in
  // loops: existing directories are accepted and the five files are rewritten, but other files
  // from an earlier pass stay, so each loop removes its own.
  void OpenMachine(const std::string& registry, const std::string& services = "") {
    fs::create_directories(directory_ + "/c/Windows/Registration");
    fs::create_directories(directory_ + "/c/Windows/system32/inetsrv");
    fs::create_directories(directory_ + "/c/Windows/system32/config");
    Host("Windows/Registration/R000000000001.clb", "database v1");
    Host("Windows/system32/inetsrv/metabase.xml", "<metabase/>");
    Host("Windows/system32/inetsrv/mbschema.xml", "<schema/>");
    Host("Windows/system32/inetsrv/metabase.bin", "binary metabase");
    Host("Windows/system32/config/AppEvent.Evt", "records");
    Open({{"drives", "[drives]\nC=c\n"},
          {"registry", registry},
          {"services", services},
          {"sfc", "[protected]\nfile=C:\\\\Windows\\\\a.dll\nfile=C:\\\\Windows\\\\b.dll\n"}});
  }
  // Binary mode keeps the bytes exact. The temporary stream closes at the end of the statement, so
  // the file is complete when this returns.
  void Host(const std::string& relative, const std::string& bytes) {
    std::ofstream(directory_ + "/c/" + relative, std::ios::binary) << bytes;
  }
  std::string HostBytes(const std::string& relative) { return Read("c/" + relative); }
  // Builds a registry section whose MajorVersion is a REG_DWORD, type 4, in little-endian hex: 6
  // becomes "06000000". The buffer holds those eight digits and the terminator, which suits
  // versions up to 255.
  static std::string IisKey(uint32_t version) {
    char dword[9];
    std::snprintf(dword, sizeof dword, "%02X000000", version);
    return std::string("[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\INetStp\n") +
           "value=4\\t" + dword + "\\tMajorVersion\n";
  }
};

TEST_F(SystemStateWorldTest, TheCatalogExportsAndImportsItsDatabaseRecordingEachImport) {
  OpenMachine("");
  ICOMAdminCatalog* catalog = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICOMAdminCatalog, reinterpret_cast<void**>(&catalog)),
            S_OK);
  // The paths are writable arrays because the catalog's methods take non-const pointers, which a
  // literal can't convert to.
  WCHAR exportPath[] = u"C:\\Windows\\export.clb";
  EXPECT_EQ(catalog->BackupREGDB(exportPath), S_OK);
  EXPECT_EQ(HostBytes("Windows/export.clb"), "database v1");
  // An export never replaces a file.
  EXPECT_EQ(catalog->BackupREGDB(exportPath), static_cast<HRESULT>(0x800700B7));
  // Written straight to the host directory while the world is open, so the import has to find a
  // file that wasn't there at opening.
  Host("Windows/import.clb", "database v2");
  WCHAR importPath[] = u"C:\\Windows\\import.clb";
  WCHAR missing[] = u"C:\\Windows\\missing.clb";
  EXPECT_EQ(catalog->RestoreREGDB(missing), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(catalog->RestoreREGDB(importPath), S_OK);
  EXPECT_EQ(HostBytes("Windows/Registration/R000000000001.clb"), "database v2");
  catalog->Release();
  // Saving writes out the recorded imports. The list holds both attempts in call order, including
  // the one that failed for a missing file.
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_EQ(
      Read("complus"),
      "[catalog]\nrestored=C:\\\\Windows\\\\missing.clb\nrestored=C:\\\\Windows\\\\import.clb\n");
  // Without a database the export fails and writes nothing.
  fs::remove(directory_ + "/c/Windows/Registration/R000000000001.clb");
  // The earlier pointer was released, so a new object is needed before the catalog is used again.
  ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICOMAdminCatalog, reinterpret_cast<void**>(&catalog)),
            S_OK);
  WCHAR again[] = u"C:\\Windows\\again.clb";
  EXPECT_EQ(catalog->BackupREGDB(again), static_cast<HRESULT>(0x80070002));
  EXPECT_FALSE(fs::exists(directory_ + "/c/Windows/again.clb"));
  catalog->Release();
}

TEST_F(SystemStateWorldTest, TheProtectedListCountsOnAndEnds) {
  OpenMachine("");
  // FileNumber is the cursor between calls and must start at zero. Each success moves it on by
  // one, so it ends at 2 for the two listed files.
  PROTECTED_FILE_DATA data{};
  std::vector<std::u16string> files;
  while (SfcGetNextProtectedFile(nullptr, &data)) files.push_back(data.FileName);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(files, (std::vector<std::u16string>{u"C:\\Windows\\a.dll", u"C:\\Windows\\b.dll"}));
  EXPECT_EQ(data.FileNumber, 2u);
}

TEST_F(SystemStateWorldTest, TheMetabaseExportsByVersionIntoItsBackupFolder) {
  struct Case {
    uint32_t version;
    std::vector<std::string> exported;  // beneath inetsrv\metaback, after two backups
  };
  // Version 6 exports a schema file (SC) beside each data file (MD), while version 5 exports the
  // data file alone.
  const Case cases[] = {{6, {"b.MD0", "b.MD1", "b.SC0", "b.SC1"}}, {5, {"b.MD0", "b.MD1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    OpenMachine(IisKey(c.version));
    IMSAdminBase* admin = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER, IID_IMSAdminBase,
                               reinterpret_cast<void**>(&admin)),
              S_OK);
    // Asking for the next version lets the same name be used twice: the first pass writes version
    // 0 and the second version 1.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(admin->Backup(u"b", MD_BACKUP_NEXT_VERSION, MD_BACKUP_SAVE_FIRST), S_OK);
    }
    // Version 0 exists by now and no overwrite flag is given, so the call fails with the HRESULT
    // form of ERROR_ALREADY_EXISTS (0xB7).
    EXPECT_EQ(admin->Backup(u"b", 0, 0), static_cast<HRESULT>(0x800700B7));
    // A name that would climb out of the backup folder is refused as an argument. The listing
    // below also shows that neither failed call left a file there.
    EXPECT_EQ(admin->Backup(u"..\\b", 0, 0), E_INVALIDARG);
    EXPECT_EQ(admin->SaveData(), S_OK);
    admin->Release();
    std::vector<std::string> exported;
    for (const auto& entry :
         fs::directory_iterator(directory_ + "/c/Windows/system32/inetsrv/metaback")) {
      exported.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, c.exported);
    // The source differs as well: version 6 copies metabase.xml and version 5 copies metabase.bin.
    EXPECT_EQ(HostBytes("Windows/system32/inetsrv/metaback/b.MD0"),
              c.version >= 6 ? "<metabase/>" : "binary metabase");
    // The world is closed before its files are cleared. Without the removal, version 5 would find
    // version 6's exports and its numbering would not start at 0.
    W32SimCloseWorld();
    fs::remove_all(directory_ + "/c/Windows/system32/inetsrv/metaback");
  }
  // Without the web server's key there is no administration object.
  OpenMachine("");
  IMSAdminBase* admin = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, CLSCTX_INPROC_SERVER, IID_IMSAdminBase,
                             reinterpret_cast<void**>(&admin)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(SystemStateWorldTest, ALogWithAFileIsHeldWhileTheServiceRunsAndBacksUpAsItsBytes) {
  // The value is type 2, REG_EXPAND_SZ, so %SystemRoot% has to be expanded before the log's file
  // can be found.
  const std::string registry =
      "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\EventLog\\\\"
      "Application\nvalue=2\\t" +
      WideHex("%SystemRoot%\\system32\\config\\AppEvent.Evt") + "\\tFile\n";
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    OpenMachine(registry, running ? "[Eventlog]\nstate=running\n" : "[Eventlog]\nstate=stopped\n");
    const char16_t live[] = u"C:\\Windows\\system32\\config\\AppEvent.Evt";
    const HANDLE opened =
        CreateFileW(live, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // The open shares reading, writing and deleting, so a failure can only come from the running
    // service holding the file.
    EXPECT_EQ(opened == INVALID_HANDLE_VALUE, running);
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    // The log is opened once by name and once by path. The name is lower case though the key says
    // Application, so the lookup must ignore case. The path works even while the service holds the
    // file against CreateFileW.
    for (const bool byFile : {false, true}) {
      const HANDLE log =
          byFile ? OpenBackupEventLogW(nullptr, live) : OpenEventLogW(nullptr, u"application");
      ASSERT_NE(log, nullptr);
      const std::u16string copy = byFile ? u"C:\\Windows\\byfile.evt" : u"C:\\Windows\\byname.evt";
      EXPECT_TRUE(BackupEventLogW(log, copy.c_str()));
      // A second backup to the same path is refused, so an existing copy is never overwritten.
      EXPECT_FALSE(BackupEventLogW(log, copy.c_str()));
      EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
      EXPECT_TRUE(CloseEventLog(log));
      EXPECT_EQ(HostBytes(byFile ? "Windows/byfile.evt" : "Windows/byname.evt"), "records");
    }
    EXPECT_EQ(OpenBackupEventLogW(nullptr, u"C:\\Windows\\none.evt"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Both copies are deleted after closing, or the first backups of the second pass would fail
    // with ERROR_ALREADY_EXISTS.
    W32SimCloseWorld();
    fs::remove(directory_ + "/c/Windows/byfile.evt");
    fs::remove(directory_ + "/c/Windows/byname.evt");
  }
}

}  // namespace
