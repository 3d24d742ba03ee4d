// The short-name lists of restored files on a world with a short-name table: what is recorded,
// what the data stream's task events set or forget (only the key they name), the order of two
// names for one file, Windows before XP, and one list appended to another.
#include "sup++/kshortpathmanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kglobal.h"
#include "sup++/kglobalapi.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "system_modules.h"
#include "world_kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTaskPhase = 0x70001;
constexpr uint32_t kTaskRelease = 0x70002;
constexpr uint32_t kEndRestore = 0x6000010;
constexpr uint32_t kBeginBackup = 0x6000001;
void* const kNone = reinterpret_cast<void*>(~uintptr_t{0});
// What a raise answers when no handler claimed the event.
constexpr uint32_t kGoesOn = 3;

class ShortPathTest : public WorldKernelTest {
 protected:
  void SetUp() override {
    WorldKernelTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(world_ / "c" / "dir");
    for (const char* name : {"longfilename.txt", "another long name.txt"}) {
      std::ofstream(world_ / "c" / "dir" / name) << "x";
    }
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "shortnames") << "[C]\ndir/longfilename.txt=LONGFI~1.TXT\n";
  }
  void TearDown() override {
    if (global_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    WorldKernelTest::TearDown();
  }
  // Opens the world as the Windows of that version, with the kernel's events.
  void Start(const char* version) {
    std::ofstream(world_ / "version") << "[version]\nplatform=2\n" << version;
    // The system's DLLs, kernel32.dll with the call that sets a short name.
    std::string modules = Modules({}, {});
    const std::string kernel32 = "[C:\\Windows\\System32\\kernel32.dll]\n";
    const size_t at = modules.find(kernel32);
    ASSERT_NE(at, std::string::npos);
    modules.insert(at + kernel32.size(), "export=SetFileShortNameW\n");
    std::ofstream(world_ / "modules")
        << modules << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
    // Setting a short name takes the restore privilege.
    std::ofstream(world_ / "token")
        << "[token]\nprivilege=SeRestorePrivilege\nenabled=SeRestorePrivilege\n";
    StartKernel(EVENTS);
    if (HasFatalFailure()) return;
    // Short names are set through the global object's binding of the newer Windows calls.
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    global_ = true;
  }
  static void Raise(uint32_t event, uint64_t task, uint32_t command) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_HANDLE;
    arguments[0].value.handle = task;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = command;
    // Every list lets the event go on to the next handler.
    EXPECT_EQ(SvcRaiseEvent(event, arguments), kGoesOn);
  }
  // The file's short name as a search reports it.
  static std::u16string ShortName(const char16_t* path) {
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileW(path, &found);
    EXPECT_NE(find, INVALID_HANDLE_VALUE);
    if (find == INVALID_HANDLE_VALUE) return u"?";
    EXPECT_TRUE(FindClose(find));
    return found.cAlternateFileName;
  }

  bool global_ = false;
};

constexpr char16_t kLong[] = u"C:\\dir\\longfilename.txt";
constexpr char kLongPath[] = "C:\\dir\\longfilename.txt";
constexpr char16_t kOther[] = u"C:\\dir\\another long name.txt";
constexpr char kOtherPath[] = "C:\\dir\\another long name.txt";

TEST_F(ShortPathTest, TheEndOfItsRestoreSetsATasksNamesAndOnlyThose) {
  Start("major=6\nminor=1\n");
  KB::KShortPathManager list;
  list.AddShortPath(kLongPath, "LONGFI~1.TXT", 7, kNone);  // the name it has: not needed
  list.AddShortPath(kOtherPath, "", 7, kNone);             // none wanted
  list.AddShortPath(kLongPath, "FIRST.TXT", 7, kNone);
  list.AddShortPath(kLongPath, "LFN.TXT", 7, kNone);  // the later one wins
  list.AddShortPath(kOtherPath, "OTHER.TXT", 8, kNone);
  Raise(kTaskPhase, 7, kBeginBackup);  // another phase
  Raise(kTaskPhase, 9, kEndRestore);   // another task
  EXPECT_EQ(ShortName(kLong), u"LONGFI~1.TXT");
  EXPECT_EQ(ShortName(kOther), u"");
  Raise(kTaskPhase, 7, kEndRestore);
  EXPECT_EQ(ShortName(kLong), u"LFN.TXT");
  EXPECT_EQ(ShortName(kOther), u"");  // task 8's name waits for its own end
  // Forgotten once set: a later end of the same task sets nothing again.
  ASSERT_TRUE(SetFileAttributesW(kLong, FILE_ATTRIBUTE_NORMAL));
  list.AddShortPath(kOtherPath, "SECOND.TXT", 8, kNone);
  Raise(kTaskRelease, 8, 0);  // released: its names are dropped
  Raise(kTaskPhase, 8, kEndRestore);
  EXPECT_EQ(ShortName(kOther), u"");
  // A file that is not there cannot be read, and nothing is recorded.
  const KB::KError missing =
      Thrown([&] { list.AddShortPath("C:\\dir\\missing.txt", "M.TXT", 10, kNone); });
  ASSERT_TRUE(missing.IsErrorSet());
  EXPECT_EQ(missing.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ShortPathTest, WindowsBeforeXpRecordsNothing) {
  Start("major=5\nminor=0\n");
  KB::KShortPathManager list;
  list.AddShortPath(kLongPath, "LFN.TXT", 7, kNone);
  list.Commit(7, false);
  EXPECT_EQ(ShortName(kLong), u"LONGFI~1.TXT");
}

TEST_F(ShortPathTest, AnAppendedListAddsItsRecordsAfterThisOnes) {
  Start("major=6\nminor=1\n");
  KB::KShortPathManager list("KShortPathManager one");
  KB::KShortPathManager other("KShortPathManager two");
  list.AddShortPath(kLongPath, "MINE.TXT", 2, kNone);
  other.AddShortPath(kOtherPath, "THEIRS.TXT", 2, kNone);  // the same task's other stream
  other.AddShortPath(kOtherPath, "COPIED.TXT", 1, kNone);
  list += list;  // nothing
  list += other;
  list.Commit(2, false);
  // Both streams' names of task 2 are set, not only the receiving list's.
  EXPECT_EQ(ShortName(kLong), u"MINE.TXT");
  EXPECT_EQ(ShortName(kOther), u"THEIRS.TXT");
  list.Commit(1, false);
  EXPECT_EQ(ShortName(kOther), u"COPIED.TXT");
  // The other way round too (the locks go in one order); for one file the appended record,
  // the later one, wins.
  list.AddShortPath(kLongPath, "EARLIER.TXT", 3, kNone);
  other.AddShortPath(kLongPath, "LATER.TXT", 3, kNone);
  other += list;
  other.Commit(3, false);
  EXPECT_EQ(ShortName(kLong), u"EARLIER.TXT");
  list.Commit(3, false);
  EXPECT_EQ(ShortName(kLong), u"EARLIER.TXT");
  Raise(kTaskRelease, 1, 0);
  Raise(kTaskRelease, 2, 0);
  Raise(kTaskRelease, 3, 0);
  // The global object's list takes the agents' lists too, and hears the events.
  KB::KShortPathManager& global = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetShortPathManager();
  // Only the global object's list holds task 5: its end reaches that list.
  {
    KB::KShortPathManager restored("KShortPathManager three");
    restored.AddShortPath(kOtherPath, "GLOBAL.TXT", 5, kNone);
    global += restored;
  }
  Raise(kTaskPhase, 5, kEndRestore);
  EXPECT_EQ(ShortName(kOther), u"GLOBAL.TXT");
}

}  // namespace
