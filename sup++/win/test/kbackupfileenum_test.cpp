// The threaded enumerator over a world folder: depth-first order with each folder before its
// contents, the pattern and the two flags, the search failures the walk lives with and those
// that end it, a bounded read-ahead over a
// large tree, and stops that leave no search open.
#include "sup++/win/kbackupfileenum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sup/status.h"
#include "system_modules.h"
#include "trace_int.h"
#include "w32sim/file.h"
#include "world_kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

// Index into g_traceMask, switched on in SetUp and off again in TearDown, so that the trace lines
// the tests look for are written during a test.
constexpr uint32_t kBackupFileTrace = 28;

// Each test builds its tree with Make, walks it and compares paths, trace lines or search counts.
// The helpers run on the caller's thread, while the walk's own worker reads ahead of them.
class BackupFileEnumTest : public WorldKernelTest {
 protected:
  // The order matters: the base sets up world_, this may move it, and the drives and modules files
  // are written into its final place before StartKernel runs.
  void SetUp() override {
    WorldKernelTest::SetUp();
    // A fatal assertion in the base returns from the base's function alone, so without this check
    // the setup would go on with a half-made world.
    if (HasFatalFailure()) return;
    // The world goes into memory where the machine offers it: making and removing the large
    // tree's 150,000 files on a disk costs far more than walking them.
    const fs::path shared = "/dev/shm";
    if (fs::is_directory(shared) && access(shared.c_str(), W_OK) == 0) {
      // mkdtemp replaces the six X's in place, so after the call the string holds the real folder
      // name, which then becomes world_. The folder made by the base is removed first, since
      // nothing would point to it any more.
      std::string pattern = (shared / "w32sim-enum-XXXXXX").string();
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      fs::remove_all(world_);
      world_ = pattern;
    }
    fs::create_directories(world_ / "c");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "modules") << Modules({}, {});
    StartKernel(WORK);
    g_traceMask[kBackupFileTrace].store(1);
  }
  void TearDown() override {
    // The mask is global and outlives the fixture, so it is cleared here rather than left set for
    // the next test.
    g_traceMask[kBackupFileTrace].store(0);
    WorldKernelTest::TearDown();
  }
  // Makes the files (a trailing "/" makes a folder) beneath the world's C:.
  void Make(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      const fs::path path = world_ / "c" / entry;
      // An entry must not be empty, because back() on an empty string is undefined.
      if (entry.back() == '/') {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        // A file's content is its own entry text, which fixes its size: "R/small" gives 7 bytes.
        std::ofstream(path) << entry;
      }
    }
  }
  // Every entry of a walk, as paths.
  static std::vector<std::string> Walk(KB::KBackupFileEnum& walk) {
    // Enum moves to the next entry and GetFilePath reads the current one, so each path is copied
    // before the next Enum.
    std::vector<std::string> paths;
    while (walk.Enum()) paths.emplace_back(static_cast<char const*>(walk.GetFilePath()));
    return paths;
  }
  static std::vector<std::string> Walk(const char* root, const char* pattern, bool recurse,
                                       bool includeFolders) {
    KB::KBackupFileEnum walk(root, pattern, recurse, includeFolders);
    return Walk(walk);
  }
  // Whether every folder of the walk comes before its contents and they follow it at once.
  static bool DepthFirst(const std::vector<std::string>& paths) {
    // For each entry, j passes over the run of paths directly beneath it; a path beneath it that
    // turns up after that run fails the check. With P, P\a, Q, P\b the run for P ends at Q, and
    // P\b then gives false. The added backslash keeps a sibling such as P2 from counting as inside
    // P.
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string inside = paths[i] + "\\";
      size_t j = i + 1;
      while (j < paths.size() && paths[j].starts_with(inside)) ++j;
      for (size_t k = j; k < paths.size(); ++k) {
        if (paths[k].starts_with(inside)) return false;
      }
    }
    return true;
  }
  // Drops order and duplicates, so a caller that cares about repeats must also compare the sizes.
  static std::set<std::string> Set(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
  }
  // Searches begun and closed since the world opened.
  static int64_t OpenSearches() {
    // Both counts are made signed before the subtraction, so more closes than opens shows as a
    // negative number and not as a huge one.
    return static_cast<int64_t>(W32SimCallCount("FindFirstFileW")) -
           static_cast<int64_t>(W32SimCallCount("FindClose"));
  }
};

TEST_F(BackupFileEnumTest, TheFlagsAndThePatternChooseWhatIsReported) {
  // x.txt is a folder named like a text file. It tells apart a pattern applied to names from one
  // applied to files, and shows whether a folder is entered whatever its name.
  Make({"R/r1.txt", "R/r2.dat", "R/P/p1.txt", "R/P/Q/q1.txt", "R/P/Q/q2.dat", "R/P/p2.dat", "R/E/",
        "R/x.txt/inner.dat"});
  struct Case {
    const char* pattern;
    bool recurse;
    bool includeFolders;
    std::set<std::string> expected;
  };
  // The pattern selects what is reported, not what is entered: "*.txt" with recursion finds q1.txt
  // although neither P nor Q matches. With folders included, the pattern applies to them too, so
  // "*.txt" reports x.txt but not P or E. "*.DAT" finds r2.dat, so case is ignored.
  const Case cases[] = {
      {"*",
       true,
       true,
       {"C:\\R\\r1.txt", "C:\\R\\r2.dat", "C:\\R\\P", "C:\\R\\P\\p1.txt", "C:\\R\\P\\Q",
        "C:\\R\\P\\Q\\q1.txt", "C:\\R\\P\\Q\\q2.dat", "C:\\R\\P\\p2.dat", "C:\\R\\E",
        "C:\\R\\x.txt", "C:\\R\\x.txt\\inner.dat"}},
      // Folders are never reported without the flag, their contents still walked, even where
      // the folder's own name matches.
      {"*.txt", true, false, {"C:\\R\\r1.txt", "C:\\R\\P\\p1.txt", "C:\\R\\P\\Q\\q1.txt"}},
      {"*.DAT",
       true,
       false,
       {"C:\\R\\r2.dat", "C:\\R\\P\\Q\\q2.dat", "C:\\R\\P\\p2.dat", "C:\\R\\x.txt\\inner.dat"}},
      {"*",
       false,
       true,
       {"C:\\R\\r1.txt", "C:\\R\\r2.dat", "C:\\R\\P", "C:\\R\\E", "C:\\R\\x.txt"}},
      {"*", false, false, {"C:\\R\\r1.txt", "C:\\R\\r2.dat"}},
      {"*.txt", false, true, {"C:\\R\\r1.txt", "C:\\R\\x.txt"}},
      {"r?.*", false, false, {"C:\\R\\r1.txt", "C:\\R\\r2.dat"}},
      {"none*", false, false, {}},
      {"none*", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.recurse ? " recurse" : "") +
                 (c.includeFolders ? " folders" : ""));
    Mark();
    const std::vector<std::string> paths = Walk("C:\\R", c.pattern, c.recurse, c.includeFolders);
    EXPECT_EQ(Set(paths), c.expected);
    // The set comparison alone would accept an entry delivered twice.
    EXPECT_EQ(paths.size(), c.expected.size());  // each once
    EXPECT_TRUE(DepthFirst(paths));
    EXPECT_TRUE(Lines("Failed").empty());  // a pattern matching nothing is no failure
  }
}

TEST_F(BackupFileEnumTest, TheCurrentEntryCarriesItsFindDataAndSize) {
  Make({"R/small"});
  {
    // Writing one byte at offset 5 GiB - 1 gives a length of exactly 5 GiB without writing the
    // rest. That is 1 in the high 32 bits and 1073741824 in the low ones, so a size that lost its
    // high half would show.
    std::ofstream big(world_ / "c" / "R" / "big");
    big.seekp((int64_t{5} << 30) - 1);
    big.put('x');
  }
  // The root ends in a backslash here, and the paths expected below still have a single separator.
  KB::KBackupFileEnum walk("C:\\R\\", "*", false, true);
  // A getter before the first entry, like one after the last, has no entry to read.
  std::map<std::string, uint64_t> sizes;
  while (walk.Enum()) {
    const std::string path = static_cast<char const*>(walk.GetFilePath());
    sizes[path] = walk.GetFileSize().GetDword64();
    const WIN32_FIND_DATAW& found = walk.GetWin32FindData();
    // The name is narrowed one char16_t at a time, which suits these ASCII names but not others.
    EXPECT_TRUE(path.ends_with(std::string(
        found.cFileName, found.cFileName + std::char_traits<char16_t>::length(found.cFileName))));
    EXPECT_EQ(walk.GetReparseType(), 0u);
    EXPECT_TRUE(walk.GetReparsePath().IsEmpty());
  }
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"C:\\R\\small", 7},
                                                    {"C:\\R\\big", uint64_t{5} << 30}}));
  const std::function<void()> getters[] = {
      [&] { (void)walk.GetFilePath(); },      [&] { (void)walk.GetFileSize(); },
      [&] { (void)walk.GetWin32FindData(); }, [&] { (void)walk.GetReparsePath(); },
      [&] { (void)walk.GetReparseType(); },
  };
  // The loop above has run Enum to its end, so there is no current entry and each getter must
  // throw instead of returning the last one.
  for (const auto& getter : getters) {
    ExpectError(Thrown(getter), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  }
  EXPECT_FALSE(walk.Enum());  // and again
  // An enumerator that was never begun behaves like a finished one: Enum gives false and a getter
  // throws.
  KB::KBackupFileEnum idle;
  EXPECT_FALSE(idle.Enum());
  ExpectError(Thrown([&] { (void)idle.GetFilePath(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(BackupFileEnumTest, AnEmptyFolderAndAMissingRootGiveEmptyWalks) {
  Make({"Empty/"});
  Mark();
  EXPECT_TRUE(Walk("C:\\Empty", "*", true, true).empty());
  EXPECT_TRUE(Lines("Failed").empty());
  // A missing root also gives an empty walk, but leaves one trace line, where the empty folder
  // left none.
  EXPECT_TRUE(Walk("C:\\Missing", "*", true, true).empty());
  const std::vector<handle_fixture::TraceLine> lines = Lines("Failed to enumerate into path");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("C:\\Missing\\ spec * non-fatal Error: 3"), std::string::npos)
      << lines[0].text;
  // An empty root is refused by the walk, and told by Enum.
  KB::KBackupFileEnum walk("", "*", true, true);
  // The error is thrown by one Enum call; the next returns false and does not throw it again.
  ExpectError(Thrown([&] { (void)walk.Enum(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  EXPECT_FALSE(walk.Enum());
}

TEST_F(BackupFileEnumTest, SearchStartFailuresAreSilentNonFatalOrFatalByTheirError) {
  Make({"R/a"});
  struct Case {
    DWORD error;
    const char* line;  // null: none; the walk is empty unless it throws
    bool fatal;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, nullptr, false},
      {ERROR_NO_MORE_FILES, nullptr, false},
      {ERROR_PATH_NOT_FOUND, "non-fatal Error: 3", false},
      {ERROR_ACCESS_DENIED, "non-fatal Error: 5", false},
      {ERROR_INVALID_NAME, "non-fatal Error: 123", false},
      {1920, "non-fatal Error: 1920", false},
      {ERROR_INVALID_HANDLE, "fatal Error: 6", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Mark();
    // Armed before the constructor, because that already starts the worker and its first search.
    // The count of 1 is used up by that search, so the later Begin on the same object succeeds.
    W32SimFailCalls("FindFirstFileW", 1, c.error);
    KB::KBackupFileEnum walk("C:\\R", "*", true, true);
    // If Enum throws, the inner expectation is not reached and Thrown hands back the error;
    // otherwise the error is unset and Enum must have given false.
    const KB::KError error = Thrown([&] { EXPECT_FALSE(walk.Enum()); });
    const std::vector<handle_fixture::TraceLine> lines =
        Lines("Failed to enumerate into path C:\\R\\ spec * ");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << lines[0].text;
    }
    if (c.fatal) {
      ExpectError(error, KB::TRACE_SUP_EXC, c.error, KB::KErrorBase::WIN32_ERROR);
    } else {
      EXPECT_FALSE(error.IsErrorSet()) << error.GetSummary();
    }
    // The walk is over either way, and the next one starts clean.
    EXPECT_FALSE(walk.Enum());
    walk.Begin("C:\\R", "*", true, true);
    EXPECT_EQ(Walk(walk), std::vector<std::string>{"C:\\R\\a"});
  }
}

TEST_F(BackupFileEnumTest, ASearchContinuationEndsTheFolderOrTheWalkByItsError) {
  Make({"R/a", "R/b", "R/c"});
  struct Case {
    DWORD error;
    bool endsTheWalk;
  };
  const Case cases[] = {{ERROR_NO_MORE_FILES, false},
                        {ERROR_PATH_NOT_FOUND, false},  // the folder went meanwhile
                        {1232, true},                   // the connection went
                        {ERROR_ACCESS_DENIED, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The call counts run on from case to case, so each case compares with its own starting
    // difference.
    const int64_t before = OpenSearches();
    W32SimFailCalls("FindNextFileW", 1, c.error);
    // Without recursion there is one folder and one search, so the failing continuation is certain
    // to belong to R.
    KB::KBackupFileEnum walk("C:\\R", "*", false, false);
    // Declared outside the lambda to be readable afterwards; if Walk throws, the assignment does
    // not happen and it stays empty.
    std::vector<std::string> paths;
    const KB::KError error = Thrown([&] { paths = Walk(walk); });
    if (c.endsTheWalk) {
      ExpectError(error, KB::TRACE_CRITICAL, c.error, KB::KErrorBase::WIN32_ERROR);
    } else {
      EXPECT_FALSE(error.IsErrorSet()) << error.GetSummary();
      // The folder ended there: not all of its three names came.
      EXPECT_LT(paths.size(), 3u);
    }
    // Checked while the walk object still exists, so the search must have been closed when the
    // folder or walk ended and not by the destructor.
    EXPECT_EQ(OpenSearches(), before);
  }
}

TEST_F(BackupFileEnumTest, LinksAndJunctionsAreReportedButNeverEntered) {
  Make({"R/real/inside.txt", "R/file.txt"});
  fs::create_directory_symlink("real", world_ / "c" / "R" / "dirlink");
  // On disk this is a directory symlink like dirlink; its line in the junctions file is what makes
  // the world present it as a junction.
  fs::create_directory_symlink("real", world_ / "c" / "R" / "junc");
  fs::create_symlink("file.txt", world_ / "c" / "R" / "filelink");
  std::ofstream(world_ / "junctions") << "[C]\nR/junc=yes\n";
  // The world is closed and opened again so that the junctions file, written after SetUp, takes
  // effect.
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  Mark();
  KB::KBackupFileEnum walk("C:\\R", "*", true, true);
  std::map<std::string, std::pair<unsigned long, std::string>> reparse;
  std::vector<std::string> paths;
  while (walk.Enum()) {
    const std::string path = static_cast<char const*>(walk.GetFilePath());
    paths.push_back(path);
    reparse[path] = {walk.GetReparseType(), static_cast<char const*>(walk.GetReparsePath())};
  }
  // inside.txt appears once, beneath real; entering dirlink or junc would add it again under their
  // paths.
  EXPECT_EQ(Set(paths),
            (std::set<std::string>{"C:\\R\\real", "C:\\R\\real\\inside.txt", "C:\\R\\file.txt",
                                   "C:\\R\\dirlink", "C:\\R\\junc", "C:\\R\\filelink"}));
  EXPECT_EQ(reparse["C:\\R\\real"], std::make_pair(0ul, std::string()));
  EXPECT_EQ(reparse["C:\\R\\dirlink"], std::make_pair(0xA000000Cul, std::string("real")));
  EXPECT_EQ(reparse["C:\\R\\filelink"], std::make_pair(0xA000000Cul, std::string("file.txt")));
  EXPECT_EQ(reparse["C:\\R\\junc"].first, 0xA0000003ul);
  EXPECT_TRUE(reparse["C:\\R\\junc"].second.ends_with("real")) << reparse["C:\\R\\junc"].second;
  EXPECT_EQ(Lines("Skipping pre-walked folder C:\\R\\junc").size(), 1u);
  // One line each for dirlink, junc and filelink; real is a plain folder.
  EXPECT_EQ(Lines("Discovered reparse point ").size(), 3u);
}

TEST_F(BackupFileEnumTest, ALargeTreeIsReadAheadByAtMostTheQueue) {
  constexpr int kFolders = 150;
  constexpr int kFiles = 1000;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = world_ / "c" / "T" / std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / std::to_string(i));
  }
  KB::KBackupFileEnum walk("C:\\T", "*", true, false);
  // While the caller takes nothing, the worker fills the queue's entries and waits for one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline turns a worker that never blocks into a failed assertion instead of a hang.
  while (walk.GetFreeWaitCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(walk.GetFreeWaitCount(), 1u);
  EXPECT_EQ(walk.GetUsedEntryCount(), KB::KBackupFileEnum::QUEUE_ENTRIES);
  size_t count = 0;
  std::set<std::string> seen;
  while (walk.Enum()) {
    ++count;
    // Keeping each 997th path samples the walk cheaply: 150,000 entries give 150 samples, and a
    // repeat among them would make the set smaller.
    if (count % 997 == 0) seen.insert(static_cast<char const*>(walk.GetFilePath()));
    EXPECT_LE(walk.GetUsedEntryCount(), KB::KBackupFileEnum::QUEUE_ENTRIES);
  }
  EXPECT_EQ(count, size_t{kFolders} * kFiles);
  // The total equals the queue's bound after the whole walk, so entries were reused and not added
  // for the 150,000 files.
  EXPECT_EQ(walk.GetTotalEntryCount(), KB::KBackupFileEnum::QUEUE_ENTRIES);
  EXPECT_EQ(seen.size(), count / 997);
  EXPECT_EQ(OpenSearches(), 0);
}

TEST_F(BackupFileEnumTest, EndOrBeginMidWalkLeavesNoSearchOpen) {
  Make({"R/A/B/C/c1", "R/A/B/C/c2", "R/A/B/b1", "R/A/a1", "R/r1", "S/s1", "S/s2"});
  // With these the tree under R has 308 entries, so the five taken below leave most of the walk
  // undelivered when it is stopped.
  for (int i = 0; i < 300; ++i) Make({"R/A/B/C/many" + std::to_string(i)});
  const std::function<void(KB::KBackupFileEnum&)> stops[] = {
      [](KB::KBackupFileEnum& walk) { walk.End(); },
      [](KB::KBackupFileEnum& walk) {
        walk.Begin("C:\\S", "*", true, true);
        // The first walk's entries are never delivered: the second starts from its root.
        EXPECT_EQ(Set(Walk(walk)), (std::set<std::string>{"C:\\S\\s1", "C:\\S\\s2"}));
      },
  };
  for (const auto& stop : stops) {
    KB::KBackupFileEnum walk("C:\\R", "*", true, true);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(walk.Enum());
    stop(walk);
    // The walk object is still alive, so End, or Begin followed by a full second walk, must itself
    // have closed the searches.
    EXPECT_EQ(OpenSearches(), 0);
    EXPECT_FALSE(walk.Enum());
    ExpectError(Thrown([&] { (void)walk.GetFilePath(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
                KB::KErrorBase::KB_ERROR);
  }
  // Destroyed mid-walk.
  {
    // The inner scope runs the destructor before the count is checked, with one entry taken and
    // the rest pending.
    KB::KBackupFileEnum walk("C:\\R", "*", true, true);
    ASSERT_TRUE(walk.Enum());
  }
  EXPECT_EQ(OpenSearches(), 0);
}

}  // namespace
