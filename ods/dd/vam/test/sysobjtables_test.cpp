// The system-state objects' constant tables: the fixed registry entries a restore keeps live, in
// their order, the extra system files with their folders expanded once when the manager is made,
// and the failure lines built from the entries.
#include <string>
#include <vector>

#include "ksysobjtables.h"
#include "vam_fixture.h"
#include "w32sim/win32.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

class SysObjTablesTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    // ProgramData is not set: its row keeps the variable, as the system leaves it.
    return {{"environment", "[variables]\nwindir=C:\\\\Windows\nSystemRoot=C:\\\\WinRoot\n"}};
  }
};

TEST(SysObjTables, TheFixedKeysComeInTheirOrderUnderTheMachineAndTheSystemHive) {
  struct Row {
    char const* path;
    uint32_t kind;
    char const* keyPath;
    char const* valueName;
  };
  const Row rows[] = {
      {"CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations", vam::kKeepValue,
       "CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations"},
      {"MountedDevices\\", vam::kKeepKey, "MountedDevices", ""},
      {"CurrentControlSet\\Services\\", vam::kKeepKeyTree, "CurrentControlSet\\Services", ""},
  };
  const std::vector<vam::KKeyNotToRestore> fixed = vam::FixedKeysNotToRestore();
  ASSERT_EQ(fixed.size(), std::size(rows));
  for (size_t i = 0; i < fixed.size(); ++i) {
    EXPECT_EQ(fixed[i].root, HKEY_LOCAL_MACHINE) << i;
    EXPECT_EQ(Text(fixed[i].path), rows[i].path) << i;
    EXPECT_EQ(fixed[i].kind, rows[i].kind) << i;
    EXPECT_EQ(Text(fixed[i].hive), "system") << i;
    EXPECT_EQ(Text(vam::ValueKeyPath(fixed[i])), rows[i].keyPath) << i;
    EXPECT_EQ(Text(vam::ValueName(fixed[i])), rows[i].valueName) << i;
  }
}

TEST(SysObjTables, AValueEntryWithoutAKeyIsAValueOfTheHivesRoot) {
  const vam::KKeyNotToRestore entry{HKEY_LOCAL_MACHINE, KB::KString("Lonely"), vam::kKeepValue,
                                    KB::KString("system")};
  EXPECT_EQ(Text(vam::ValueKeyPath(entry)), "");
  EXPECT_EQ(Text(vam::ValueName(entry)), "Lonely");
}

TEST(SysObjTables, TheFailureLinesNameTheValueAfterItsEntryAndTheComponentRecord) {
  const vam::KKeyNotToRestore pending = vam::FixedKeysNotToRestore()[0];
  EXPECT_EQ(Text(vam::ExcludedValueText(pending)),
            "Failed to process excluded value CurrentControlSet\\Control\\Session "
            "Manager\\PendingFileRenameOperations\\PendingFileRenameOperations");
  EXPECT_EQ(Text(vam::ExchangeObjectText(true)),
            "Cannot instantiate Exchange Objecttrue\nDue to error: ");
  EXPECT_EQ(Text(vam::ExchangeObjectText(false)),
            "Cannot instantiate Exchange Objectfalse\nDue to error: ");
}

TEST_F(SysObjTablesTest, TheExtraFilesAreExpandedOnceWhenTheManagerIsMade) {
  struct Row {
    char const* directory;
    char const* specification;
    bool subdirectories;
  };
  const Row rows[] = {
      {"C:\\Windows\\system32", "Perf*.dat", false},
      {"C:\\Windows\\system32", "Prf*.dat", false},
      {"C:\\Windows\\system32", "*.C7483456-A289-439d-8115-601632D005A0", false},
      {"%ProgramData%\\Microsoft\\Crypto\\RSA\\MachineKeys", "*", true},
      {"C:\\WinRoot\\System32\\Microsoft\\Protect", "*", true},
      {"C:\\Windows\\Microsoft.Net\\Framework", "*", true},
      {"C:\\Windows\\Microsoft.Net\\Framework64", "*", true},
      {"C:\\Windows\\assembly", "*", true},
      {"C:\\Windows\\system32\\tasks", "*", true},
      {"C:\\Windows\\tasks", "*", false},
  };
  vam::KManager manager;
  // A change after the load does not reach the tables.
  ASSERT_TRUE(SetEnvironmentVariableW(u"windir", u"D:\\Moved"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData"));
  const std::vector<vam::KExtraFile>& files = manager.Tables().ExtraFiles();
  ASSERT_EQ(files.size(), std::size(rows));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(Text(files[i].directory), rows[i].directory) << i;
    EXPECT_EQ(Text(files[i].specification), rows[i].specification) << i;
    EXPECT_EQ(files[i].subdirectories, rows[i].subdirectories) << i;
  }
  // A table made after the change takes the new values.
  const vam::KSysObjTables later;
  EXPECT_EQ(Text(later.ExtraFiles()[0].directory), "D:\\Moved\\system32");
  EXPECT_EQ(Text(later.ExtraFiles()[3].directory),
            "C:\\ProgramData\\Microsoft\\Crypto\\RSA\\MachineKeys");
}

}  // namespace
