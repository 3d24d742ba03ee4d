// The restart-time rename list on a world with a Session Manager key: the bytes a commit
// writes, the pairs of others kept in front, rollbacks, value types refused, and RemovePath
// taking only the pairs of a path and of what lies beneath it.
#include "sup++/kpendingrename.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "kglobal.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The Session Manager key of another system's hive loaded under HKEY_LOCAL_MACHINE.
constexpr char16_t kOther[] = u"RESTORED\\ControlSet001\\Control\\Session Manager";
constexpr char kSessionManagerKey[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
    "Manager\n";

// Hex bytes of a value as the world's registry file holds them.
std::string Hex(const std::u16string& units) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char16_t unit : units) {
    for (const int byte : {unit & 0xFF, unit >> 8}) {
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

class PendingRenameTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(world_ / "c" / "dir");
    std::ofstream(world_ / "c" / "dir" / "a") << "x";
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    WorldClassLayerTest::TearDown();
  }
  // Opens the world with the Session Manager key and these entries of it, and makes the
  // global object, whose section the commits take.
  void Start(const std::string& entries = {}) { Open(kSessionManagerKey + entries); }
  // The same with the registry file as given.
  void Open(const std::string& registry) {
    std::ofstream(world_ / "registry") << registry;
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    started_ = true;
  }
  // Whether another thread takes the global object's second section within ten seconds.
  static bool AnotherThreadTakesTheSection() {
    KB::KCriticalSection& section =
        static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinCriticalSection();
    auto taken = std::async(std::launch::async, [&section] {
      const KB::KCritSecScopeLock lock(section, "KCritSecScopeLock");
    });
    return taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  bool started_ = false;
  // The value's type and bytes as UTF-16 units; type 0 where it does not exist.
  static std::pair<DWORD, std::u16string> Value(const char16_t* name,
                                                const char16_t* keyPath = kSessionManager) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    std::u16string units;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      units.resize(size / 2);
      EXPECT_EQ(
          RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(units.data()), &size),
          ERROR_SUCCESS);
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return {type, units};
  }
};

using namespace std::string_literals;

TEST_F(PendingRenameTest, CommitWritesNtPairsAndRemovePathTakesOnlyWhatLiesBeneath) {
  Start();
  ASSERT_TRUE(SetFileAttributesW(u"C:\\dir\\a", FILE_ATTRIBUTE_READONLY));
  KB::KPendingRename list;
  list += KB::KString("C:\\dir\\a");
  list += std::pair<KB::KString, KB::KString>("C:\\directory\\b", "C:\\y");
  list += std::pair<KB::KString, KB::KString>("\\\\?\\Volume{1234}\\x", "\\\\?\\Volume{5678}\\z");
  EXPECT_EQ(list.GetPendingRenameCount(), 3u);
  list.Commit();
  EXPECT_EQ(list.GetPendingRenameCount(), 0u);
  EXPECT_EQ(list.GetLastCommittedCount(), 3u);
  const std::u16string committed =
      u"\\??\\C:\\dir\\a\0\0"
      u"\\??\\C:\\directory\\b\0!\\??\\C:\\y\0"
      u"\\??\\Volume{1234}\\x\0!\\??\\Volume{5678}\\z\0\0"s;
  EXPECT_EQ(Value(u"PendingFileRenameOperations"), std::make_pair(REG_MULTI_SZ, committed));
  EXPECT_EQ(Value(u"AllowProtectedRenames"), std::make_pair(REG_DWORD, u"\x0001\0"s));
  // The file to be deleted lost its read-only bit, so that the deletion at restart succeeds.
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\a"), FILE_ATTRIBUTE_NORMAL);

  // C:\dir takes its own pair, not those of C:\directory; the numbered values are missing.
  const KB::KError error = Thrown([] { KB::KPendingRename::RemovePath(KB::KString("c:\\DIR\\")); });
  EXPECT_EQ(error.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
  const std::u16string kept =
      u"\\??\\C:\\directory\\b\0!\\??\\C:\\y\0"
      u"\\??\\Volume{1234}\\x\0!\\??\\Volume{5678}\\z\0\0"s;
  EXPECT_EQ(Value(u"PendingFileRenameOperations"), std::make_pair(REG_MULTI_SZ, kept));
  (void)Thrown([] { KB::KPendingRename::RemovePath(KB::KString("\\\\?\\Volume{5678}")); });
  EXPECT_EQ(Value(u"PendingFileRenameOperations"),
            std::make_pair(REG_MULTI_SZ, u"\\??\\C:\\directory\\b\0!\\??\\C:\\y\0\0"s));
}

TEST_F(PendingRenameTest, OthersPairsStayInFrontAndRollbackPutsTheValuesBack) {
  const std::u16string theirs = u"\\??\\C:\\other\0\0\0"s;
  Start("value=7\t" + Hex(theirs) + "\tPendingFileRenameOperations\n");
  KB::KPendingRename list;
  list += std::vector<KB::KString>{"C:\\one", "C:\\two"};
  list.Commit();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second,
            u"\\??\\C:\\other\0\0\\??\\C:\\one\0\0\\??\\C:\\two\0\0\0"s);
  list.Rollback();
  EXPECT_EQ(Value(u"PendingFileRenameOperations"), std::make_pair(REG_MULTI_SZ, theirs));
  // A second rollback writes the same again; a commit without pairs writes no value.
  list.Rollback();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second, theirs);
  list.Commit();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second, theirs);
  EXPECT_EQ(list.GetLastCommittedCount(), 2u);
}

TEST_F(PendingRenameTest, AValueMissingBeforeTheCommitComesBackEmpty) {
  Start();
  KB::KPendingRename list;
  list.Commit();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").first, 0u);
  EXPECT_EQ(Value(u"AllowProtectedRenames").first, REG_DWORD);
  EXPECT_EQ(list.GetLastCommittedCount(), 0u);
  list += KB::KString("C:\\one");
  list.Commit();
  list.Rollback();
  EXPECT_EQ(Value(u"PendingFileRenameOperations"), std::make_pair(REG_MULTI_SZ, u"\0"s));
}

TEST_F(PendingRenameTest, AValueOfAnotherTypeFailsTheCommitAndStaysAsItWas) {
  struct Case {
    DWORD type;
    std::string hex;
  };
  const Case cases[] = {
      {REG_SZ, Hex(u"text\0"s)}, {REG_DWORD, "24000000"},  // 36
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Start("value=" + std::to_string(c.type) + "\t" + c.hex + "\tPendingFileRenameOperations\n");
    const std::pair<DWORD, std::u16string> before = Value(u"PendingFileRenameOperations");
    ASSERT_EQ(before.first, c.type);
    KB::KPendingRename list;
    list += KB::KString("C:\\one");
    const KB::KError error = Thrown([&list] { list.Commit(); });
    ASSERT_TRUE(error.IsErrorSet());
    EXPECT_EQ(error.GetOriginalCcode(), SVC_BAD_ARGUMENT);
    EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SUP_EXC);
    EXPECT_EQ(Value(u"PendingFileRenameOperations"), before);
    EXPECT_EQ(list.GetPendingRenameCount(), 1u);  // may be committed again
    EXPECT_EQ(list.GetLastCommittedCount(), 0u);
    EXPECT_TRUE(AnotherThreadTakesTheSection());
    EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
    StartTracker(false);
    started_ = false;
    W32SimCloseWorld();
  }
}

TEST_F(PendingRenameTest, ADeletionAndAVolumeRenameFollowAnotherProgramsPairs) {
  const std::u16string theirs = u"\\??\\D:\\theirs\0!\\??\\D:\\new\0\0"s;
  Start("value=7\t" + Hex(theirs) + "\tPendingFileRenameOperations\n");
  KB::KPendingRename list;
  list += KB::KString("C:\\a\\b.txt");
  list += std::pair<KB::KString, KB::KString>(
      "\\\\?\\Volume{0b5e1a7c-2f44-4a01-9e1d-3c5a7f00e1a2}\\x", "C:\\y");
  list.Commit();
  EXPECT_EQ(
      Value(u"PendingFileRenameOperations"),
      std::make_pair(REG_MULTI_SZ,
                     u"\\??\\D:\\theirs\0!\\??\\D:\\new\0"
                     u"\\??\\C:\\a\\b.txt\0\0"
                     u"\\??\\Volume{0b5e1a7c-2f44-4a01-9e1d-3c5a7f00e1a2}\\x\0!\\??\\C:\\y\0\0"s));
}

TEST_F(PendingRenameTest, AValueReadsUpToItsLastWholeString) {
  // Another program's value with a torn tail: a string without its zero unit, then an odd byte.
  const std::u16string whole = u"\\??\\D:\\kept\0\0"s;
  Start("value=7\t" + Hex(whole + u"\\??\\D:\\torn"s) + "41\tPendingFileRenameOperations\n");
  KB::KPendingRename list;
  list += std::pair<KB::KString, KB::KString>("C:\\from", "C:\\to");
  list.Commit();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second,
            whole + u"\\??\\C:\\from\0!\\??\\C:\\to\0\0"s);
  // The walk of RemovePath keeps the whole pairs and drops the torn string as well.
  std::ofstream(world_ / "registry")
      << kSessionManagerKey << "value=7\t" << Hex(whole + u"\\??\\C:\\x\0"s)
      << "\tPendingFileRenameOperations\n";
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  (void)Thrown([] { KB::KPendingRename::RemovePath(KB::KString("C:\\elsewhere")); });
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second, whole + u"\0"s);
}

TEST_F(PendingRenameTest, AFailedAllowProtectedRenamesKeepsThePairsAndASecondCommitWritesThemOnce) {
  // The pairs go into another system's hive; the default key, whose AllowProtectedRenames the
  // commit sets, is missing at first.
  Open(
      "[key]\npath=HKEY_LOCAL_MACHINE\\\\RESTORED\\\\ControlSet001\\\\Control\\\\Session "
      "Manager\n");
  const KB::KString other(reinterpret_cast<unsigned short const*>(kOther));
  auto otherValue = [] { return Value(u"PendingFileRenameOperations", kOther); };
  KB::KPendingRename list;
  list += std::pair<KB::KString, KB::KString>("C:\\tmp1", "C:\\file");
  const KB::KError error = Thrown([&] { list.Commit(other); });
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(list.GetPendingRenameCount(), 1u);
  EXPECT_EQ(list.GetLastCommittedCount(), 0u);
  // The value the commit had written was put back as it was before: missing, so empty.
  EXPECT_EQ(otherValue(), std::make_pair(REG_MULTI_SZ, u"\0"s));

  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &created, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(created), ERROR_SUCCESS);
  list.Commit(other);
  EXPECT_EQ(otherValue(), std::make_pair(REG_MULTI_SZ, u"\\??\\C:\\tmp1\0!\\??\\C:\\file\0\0"s));
  EXPECT_EQ(list.GetPendingRenameCount(), 0u);
  EXPECT_EQ(list.GetLastCommittedCount(), 1u);
  EXPECT_EQ(Value(u"AllowProtectedRenames"), std::make_pair(REG_DWORD, u"\x0001\0"s));
  // A commit without pairs that fails puts back no value of the commit before.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSessionManager), ERROR_SUCCESS);
  (void)Thrown([&] { list.Commit(other); });
  EXPECT_EQ(otherValue().second, u"\\??\\C:\\tmp1\0!\\??\\C:\\file\0\0"s);
}

TEST_F(PendingRenameTest, PairsBeyondAMebibyteGoOnInTheNumberedValues) {
  Start();
  KB::KPendingRename list;
  std::vector<std::u16string> expected;
  // 300 renames of about 8 KB each: three values' worth.
  const std::string folder(3990, 'f');
  for (int i = 0; i < 300; ++i) {
    const std::string source = "C:\\" + folder + "\\" + std::to_string(i);
    list += std::pair<KB::KString, KB::KString>(KB::KString(source), "C:\\t");
    std::u16string wide(u"\\??\\");
    for (const char c : source) wide.push_back(static_cast<char16_t>(c));
    expected.push_back(wide);
    expected.push_back(u"!\\??\\C:\\t"s);
  }
  list.Commit();
  EXPECT_EQ(list.GetLastCommittedCount(), 300u);
  std::vector<std::u16string> written;
  const char16_t* names[] = {u"PendingFileRenameOperations", u"PendingFileRenameOperations2",
                             u"PendingFileRenameOperations3"};
  for (const char16_t* name : names) {
    const auto [type, units] = Value(name);
    ASSERT_EQ(type, REG_MULTI_SZ);
    EXPECT_LE(units.size() * 2, size_t{1} << 20);
    ASSERT_GE(units.size(), 2u);
    ASSERT_EQ(units.substr(units.size() - 2), u"\0\0"s);
    size_t count = 0;
    for (size_t start = 0; start + 1 < units.size(); ++count) {
      const size_t end = units.find(u'\0', start);
      written.push_back(units.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(count % 2, 0u);  // every value ends on a whole pair
  }
  EXPECT_EQ(Value(u"PendingFileRenameOperations4").first, 0u);
  EXPECT_EQ(written, expected);
}

TEST_F(PendingRenameTest, TheCallsTakeTheGlobalSectionTheCallerMayAlreadyHold) {
  Start();
  {
    const KB::KCritSecScopeLock held(
        static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinCriticalSection(), "KCritSecScopeLock");
    KB::KPendingRename list;
    list += KB::KString("C:\\dir\\a");
    list.Commit();
    EXPECT_EQ(list.GetLastCommittedCount(), 1u);
    list.Rollback();
    // Numbered values this world lacks are reported once all were tried.
    const KB::KError removal =
        Thrown([] { KB::KPendingRename::RemovePath(KB::KString("C:\\dir")); });
    EXPECT_EQ(removal.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_TRUE(AnotherThreadTakesTheSection());
}

TEST_F(PendingRenameTest, WithoutTheGlobalObjectTheCallsAreRefused) {
  std::ofstream(world_ / "registry") << kSessionManagerKey;
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  KB::KPendingRename list;
  list += KB::KString("C:\\dir\\a");
  const std::function<void()> calls[] = {
      [&list] { list.Commit(); },
      [&list] { list.Rollback(); },
      [] { KB::KPendingRename::RemovePath(KB::KString("C:\\dir")); },
  };
  for (const auto& call : calls) {
    const KB::KError error = Thrown(call);
    ASSERT_TRUE(error.IsErrorSet());
    EXPECT_EQ(error.GetOriginalCcode(), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(list.GetPendingRenameCount(), 1u);
  EXPECT_EQ(Value(u"PendingFileRenameOperations").first, DWORD{0});
}

TEST_F(PendingRenameTest, ListsAppendInOrderAndAListToItselfOnce) {
  Start();
  KB::KPendingRename list;
  list += KB::KString("C:\\a");
  list += std::pair<KB::KString, KB::KString>("C:\\b", "C:\\c");
  list += list;
  EXPECT_EQ(list.GetPendingRenameCount(), 4u);
  KB::KPendingRename copy(list);
  copy += KB::KString("C:\\d");
  EXPECT_EQ(list.GetPendingRenameCount(), 4u);  // the copy's lists are its own
  EXPECT_EQ(copy.GetPendingRenameCount(), 5u);
  copy.Commit();
  EXPECT_EQ(Value(u"PendingFileRenameOperations").second,
            u"\\??\\C:\\a\0\0\\??\\C:\\b\0!\\??\\C:\\c\0"
            u"\\??\\C:\\a\0\0\\??\\C:\\b\0!\\??\\C:\\c\0\\??\\C:\\d\0\0\0"s);
  EXPECT_EQ(list.GetPendingRenameCount(), 4u);
}

}  // namespace
