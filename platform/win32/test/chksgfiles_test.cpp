// The stand-in's database checker: loaded only where the world lists it, its answers taken from
// the entry its initialisation matched (a snapshot's path meeting its live folder's entry), the
// calls out of order refused, and every call recorded.
#include "w32sim/chksgfiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "w32sim/loader.h"
#include "world_fixture.h"

namespace {

// DB1's checks pass but for its logs, which fail only for logs not needed; DB2's end answers
// -106 and its header check 0x20.
const char kTable[] =
    "[database]\nlogFolder=C:\\\\ExchDB\\\\DB1\\\\Logs\nedb=DB1.edb\nlogs=-1216\nunneededLogs=yes\n"
    "[database]\nlogFolder=D:\\\\DB2\nedb=DB2.edb\nheaders=0x20\nend=-106\n";

// Opens a world that has the checker's table from the start but not the library, which Load adds.
// A test can therefore look at the time before the library is listed, and afterwards make and drop
// checkers through the two exported functions.
class DatabaseCheckerTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"chksgfiles", kTable}});
  }
  // The module is given back while the world is still open. It stays null where Load was not
  // called or did not get that far.
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
    WorldFixture::TearDown();
  }
  // The assertions leave only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would go on to call a null make_.
  void Load() {
    ASSERT_EQ(W32SimAddDatabaseChecker(), ERROR_SUCCESS);
    module_ = LoadLibraryW(u"CHKSGFILES.dll");
    ASSERT_NE(module_, nullptr);
    make_ = Export<CCheckSGFilesNewProc>(W32SIM_CHECKER_NEW);
    drop_ = Export<CCheckSGFilesDeleteProc>(W32SIM_CHECKER_DELETE);
    ASSERT_NE(make_, nullptr);
    ASSERT_NE(drop_, nullptr);
  }
  template <typename Proc>
  Proc Export(const char* name) const {
    // The step through void (*)() is the usual way to cast between function types without a
    // compiler warning.
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }
  // The first call, without a buffer, gives the size to allocate. Only text that ends in a newline
  // becomes a line, so whatever follows the last newline is dropped: "a\nb\n" gives "a" and "b".
  static std::vector<std::string> Record() {
    std::string text(W32SimDatabaseCheckerRecord(nullptr, 0), '\0');
    W32SimDatabaseCheckerRecord(text.data(), static_cast<DWORD>(text.size()));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  HMODULE module_ = nullptr;
  // Both pointers lead into module_ and are good only while it is loaded.
  CCheckSGFilesNewProc make_ = nullptr;
  CCheckSGFilesDeleteProc drop_ = nullptr;
};

TEST_F(DatabaseCheckerTest, TheLibraryLoadsOnlyWhereTheWorldListsIt) {
  EXPECT_EQ(LoadLibraryW(u"CHKSGFILES.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  ASSERT_NO_FATAL_FAILURE(Load());
}

TEST_F(DatabaseCheckerTest, EachCallAnswersFromTheMatchedEntry) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // The first two rows reach DB1's entry through a snapshot device path with a trailing backslash
  // and through other letter case. The third gives no database and is matched by its folder alone,
  // which leaves the header check out of order while the logs and the end still answer.
  const struct {
    const char16_t* database;  // null: no database given
    const char16_t* logFolder;
    int32_t initialise, headers, logs;
    BOOL unneeded;
    int32_t end;
  } cases[] = {
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\ExchDB\\DB1\\DB1.edb",
       u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\ExchDB\\DB1\\Logs\\", 0, 0, -1216,
       TRUE, 0},
      {u"c:\\exchdb\\db1\\db1.EDB", u"C:\\ExchDB\\DB1\\Logs", 0, 0, -1216, TRUE, 0},
      {nullptr, u"\\\\?\\Volume{0d000000-0000-0000-0000-00000000000d}\\DB2", 0,
       W32SIM_CHECKER_OUT_OF_ORDER, 0, FALSE, -106},
      {u"D:\\DB2\\DB2.edb", u"D:\\DB2", 0, 0x20, 0, FALSE, -106},
      // Another file in a known folder, and an unknown folder.
      {u"D:\\DB2\\Other.edb", u"D:\\DB2", ERROR_FILE_NOT_FOUND, W32SIM_CHECKER_OUT_OF_ORDER,
       W32SIM_CHECKER_OUT_OF_ORDER, FALSE, W32SIM_CHECKER_OUT_OF_ORDER},
      {nullptr, u"C:\\ExchDB\\DB1", ERROR_FILE_NOT_FOUND, W32SIM_CHECKER_OUT_OF_ORDER,
       W32SIM_CHECKER_OUT_OF_ORDER, FALSE, W32SIM_CHECKER_OUT_OF_ORDER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::u16string(c.logFolder).size());
    CCheckSGFiles* checker = make_();
    ASSERT_NE(checker, nullptr);
    LPCWSTR databases[] = {c.database};
    // Without a database the array is null and the count 0; a null array with a count of 1 is
    // refused, as the next test shows.
    const bool one = c.database != nullptr;
    EXPECT_EQ(checker->Initialise(one ? databases : nullptr, one ? 1 : 0, c.logFolder, u"E00", 0),
              c.initialise);
    // The sevens must all be overwritten with zero, even where the check itself is refused.
    uint32_t first = 7, second = 7, third = 7;
    EXPECT_EQ(checker->CheckDatabaseHeaders(&first, &second, &third, 0), c.headers);
    EXPECT_EQ(first + second + third, 0u);
    BOOL unneeded = 7;
    EXPECT_EQ(checker->CheckLogs(&unneeded, 0), c.logs);
    // Written in every case too: TRUE only beside DB1's failing logs, FALSE for passing logs and
    // for a refused call.
    EXPECT_EQ(unneeded, c.unneeded);
    EXPECT_EQ(checker->End(nullptr), c.end);
    drop_(checker);
  }
}

TEST_F(DatabaseCheckerTest, AMisshapenInitialisationIsRefusedAndEveryCallRecorded) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // Only the lines added from here on are compared, so anything recorded earlier does not matter.
  const size_t before = Record().size();
  CCheckSGFiles* checker = make_();
  EXPECT_EQ(checker->Initialise(nullptr, 1, u"D:\\DB2", u"E01", 0), ERROR_INVALID_PARAMETER);
  // A refused initialisation leaves nothing to end, yet the same object can be initialised
  // properly afterwards.
  EXPECT_EQ(checker->End(nullptr), W32SIM_CHECKER_OUT_OF_ORDER);
  LPCWSTR databases[] = {u"D:\\DB2\\DB2.edb"};
  EXPECT_EQ(checker->Initialise(databases, 1, u"D:\\DB2", u"E01", 0), 0);
  EXPECT_EQ(checker->End(nullptr), -106);
  // Ended, the checker answers nothing more until initialised again.
  EXPECT_EQ(checker->End(nullptr), W32SIM_CHECKER_OUT_OF_ORDER);
  drop_(checker);
  // A checker the library did not make is left alone.
  drop_(nullptr);
  const std::vector<std::string> lines = Record();
  const std::vector<std::string> mine(lines.begin() + static_cast<ptrdiff_t>(before), lines.end());
  // Refused calls are recorded like the others: three ends, of which one succeeded, and two
  // deletes, of which one was given null.
  EXPECT_EQ(mine, (std::vector<std::string>{"initialise\tD:\\DB2\tE01\t1", "end",
                                            "initialise\tD:\\DB2\\DB2.edb\tD:\\DB2\tE01\t1", "end",
                                            "end", "delete", "delete"}));
}

}  // namespace
