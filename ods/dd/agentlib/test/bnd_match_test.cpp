// Filter matches, the counting walks and the match walks of a small tree: what a count takes is
// what the bundle written after it holds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bnd_fixture.h"
#include "bndmatch.h"
#include "sup/bytes.h"

namespace {

using bnd_fixture::Pattern;
using bnd_fixture::Tree;
using bnd_fixture::WriteBytes;
namespace fs = std::filesystem;

// A multi-string of filter entries.
std::string FilterList(const std::vector<std::string>& entries) {
  // Each entry keeps its own null and one more null ends the list, so {"a", "b"} becomes a, null,
  // b, null, null. An empty vector gives a single null, which is an empty list.
  std::string list;
  for (const std::string& entry : entries) list += entry + '\0';
  return list + '\0';
}

// The expected status is 0 for a match and 28 for none. The scope decides how the depth of entry
// and path compare: 1 wants equally many components, while 6 and 7 also accept a deeper path.
struct EntryCase {
  uint32_t scope;
  const char* entry;
  const char* path;
  uint32_t expected;
};

TEST(BundleFilterTest, AnEntryMatchesComponentByComponentWithoutCase) {
  const EntryCase cases[] = {
      {1, "/db/*.log", "/db/a.log", 0},
      {1, "/db/*.log", "/db/a.dat", 28},
      {1, "/DB/*.LOG", "/db/a.log", 0},
      {1, "\\db\\*.log", "/db/a.log", 0},
      {1, "/db/*.log", "/db/sub/a.log", 28},  // one scope: as many components
      {6, "/db/*.log", "/db/sub/a.log", 0},   // below: the path may be deeper
      {7, "/db/*.log", "/db/sub/a.log", 0},
      {6, "/db/sub/x/*.log", "/db/a.log", 28},  // but never shallower
      {1, "/other/*.log", "/db/a.log", 28},
      {1, "/db/a?.log", "/db/ab.log", 0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.path);
    // The match call takes the last component beside the whole path, here "a.log" for
    // "/db/sub/a.log". Each path in the table must hold a slash, because strrchr gives null
    // without one.
    const char* name = std::strrchr(c.path, '/') + 1;
    EXPECT_EQ(BndMatchFilterEntry(c.scope, c.entry, c.path, name), c.expected);
  }
}

TEST(BundleFilterTest, AListMatchesAtItsFirstMatchingEntry) {
  // For "/db/a.log" the first entry fails on its directory and the second one matches, so a miss
  // must not end the search.
  const std::string list = FilterList({"/tmp/*.tmp", "/db/*.log"});
  // The suffix " /S" lets an entry reach into directories below its own, in either case of the
  // letter. With it "/db/sub/a.log" matches, and without it the same path gives 28.
  const std::string below = FilterList({"/db/*.log /S"});
  // An entry without a directory matches on the name alone, so "/x/y/z.log" is found two levels
  // down.
  const std::string anywhere = FilterList({"*.log /s"});
  struct ListCase {
    const char* path;
    const char* list;
    uint32_t expected;
  } cases[] = {
      {"/db/a.log", list.c_str(), 0},
      {"/tmp/x.tmp", list.c_str(), 0},
      {"/db/a.dat", list.c_str(), 28},
      {"/db/sub/a.log", list.c_str(), 28},
      {"/db/sub/a.log", below.c_str(), 0},
      {"/x/y/z.log", anywhere.c_str(), 0},
      {"/db/a.log", "", 28},
      {"/db/a.log", nullptr, 28},
  };
  // A null list and an empty one both match nothing and give 28, so callers may pass either for
  // "no filter".
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BndMatchFilterList(c.path, c.list), c.expected);
  }
}

// The tree whose totals the cases below rely on. Directly in db lie 100 + 50 + 7 + 5 = 162 bytes
// in four files, and sub adds 20 + 3, which makes 185. Changing a size or adding a file here
// changes the expected numbers of several tests.
class BundleCountTest : public bnd_fixture::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    db_ = Path("db");
    WriteBytes(db_ + "/a.dat", Pattern(100, 1));
    WriteBytes(db_ + "/b.dat", Pattern(50, 2));
    WriteBytes(db_ + "/c.log", Pattern(7, 3));
    WriteBytes(db_ + "/noext", Pattern(5, 4));
    WriteBytes(db_ + "/sub/d.dat", Pattern(20, 5));
    WriteBytes(db_ + "/sub/e.log", Pattern(3, 6));
    // Without the " /s" suffix this list covers c.log but not sub/e.log.
    logs_ = FilterList({db_ + "/*.log"});
  }

  // One section of the match walk's files, written as the catalog agent writes it: the count
  // first, then the files.
  void WriteSection(uint32_t count, const BND_MATCH_LIST* listing, uint32_t* added) {
    // One offset runs through all the calls, each adding what it wrote. The section header states
    // the count before any file is written, so the caller must have it from an earlier walk, while
    // added reports what the match walk really wrote.
    uint64_t offset = 0;
    ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
    ASSERT_EQ(PrvWriteBundleHeader(&ctx_, 0x262, count, 0, 0, db_.c_str(), "", &offset), 0u);
    ASSERT_EQ(
        PrvBackupMatchToBundle(&ctx_, db_.c_str(), "*.*", logs_.c_str(), added, &offset, listing),
        0u);
    // The section is closed with the same type value that its header was given.
    ASSERT_EQ(BndEndSection(&ctx_, 0x262, 0, &offset), 0u);
    ASSERT_EQ(BndFinish(&ctx_), 0u);
  }

  // The filter list of the entries, "@" standing for the directory; empty for none.
  std::string ListOf(const std::vector<std::string>& entries) {
    std::vector<std::string> filters;
    for (std::string filter : entries) {
      if (filter[0] == '@') filter = db_ + filter.substr(1);
      filters.push_back(filter);
    }
    return filters.empty() ? std::string() : FilterList(filters);
  }

  std::string db_;
  std::string logs_;
};

// The count includes the directory itself, which adds no bytes.
struct CountCase {
  const char* name;
  uint32_t flags;
  std::vector<std::string> filters;  // "@" stands for the directory
  uint32_t count;
  uint64_t bytes;
};

TEST_F(BundleCountTest, CountsFollowTheWalksOfTheDirectoryBackup) {
  // Leaving out both logs takes the tree from 8 entries and 185 bytes to 6 and 185 - 7 - 3 = 175.
  // With only matching entries, sub does not match "*.log", so e.log below it is not reached and
  // the directory and c.log remain: 2 entries, 7 bytes.
  const CountCase cases[] = {
      {"one level: the directory, four files and sub", 0, {}, 6, 162},
      {"the tree", BND_DIRECTORY_TREE, {}, 8, 185},
      {"the tree without logs below", BND_DIRECTORY_TREE, {"@/*.log /s"}, 6, 175},
      {"only matching entries", BND_DIRECTORY_RECURSE | 0x2, {"*.log /s"}, 2, 7},
      {"a filter that leaves out everything", 0x4, {"@/* /s", "@/*.* /s"}, 1, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = ListOf(c.filters);
    // Both totals start at 1, so a walk that added to the caller's values instead of setting them
    // would be off by one; the case expecting 0 bytes would show 1.
    uint64_t bytes = 1;
    uint32_t count = 1;
    const uint32_t status = BndCountDirectory(
        db_.c_str(), c.flags, c.filters.empty() ? nullptr : list.c_str(), &bytes, &count);
    // A walk that finds nothing beside the directory itself answers 16 but still sets its totals,
    // here to 1 entry and 0 bytes.
    EXPECT_EQ(status, c.count > 1 ? 0u : 16u);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bytes, c.bytes);
  }
  uint64_t bytes = 0;
  uint32_t count = 0;
  // The tree call without a filter must agree with BND_DIRECTORY_TREE in the table above, which
  // also counts 8.
  EXPECT_EQ(BndCountDirectoryTree(db_.c_str(), nullptr, &bytes, &count), 0u);
  EXPECT_EQ(count, 8u);
  // A plain file is refused in the same way as a path that does not exist.
  EXPECT_EQ(BndCountDirectory((db_ + "/a.dat").c_str(), 0, nullptr, &bytes, &count),
            BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndCountDirectory(Path("missing").c_str(), 0, nullptr, &bytes, &count),
            BND_STATUS_BAD_ARGUMENT);
}

TEST_F(BundleCountTest, AMatchTakesTheDirectorysFilesByWildcardAndFilter) {
  // Unlike the directory count, a match counts files only, not the directory. The filter takes
  // names away from what the wildcard selects: "*.*" gives 100 + 50 + 5 = 155 bytes without c.log,
  // and "*.log" selects nothing else, so it gives zero.
  struct MatchCase {
    const char* wildcard;
    uint32_t count;
    uint64_t bytes;
  } cases[] = {
      {"*.*", 3, 155},  // every name, a name without extension too; logs and sub left out
      {"*.dat", 2, 150},
      {"*.log", 0, 0},
      {"n*", 1, 5},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.wildcard);
    uint64_t bytes = 0;
    uint32_t count = 0;
    // A match that finds no file is still a success with zero totals, where BndCountDirectory
    // answers 16 for an empty result.
    EXPECT_EQ(PrvGetMatchSize(db_.c_str(), c.wildcard, logs_.c_str(), &bytes, &count), 0u);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bytes, c.bytes);
  }
  uint64_t bytes = 0;
  uint32_t count = 0;
  EXPECT_EQ(PrvGetMatchSize(nullptr, "*.*", nullptr, &bytes, &count), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(PrvGetMatchSize(db_.c_str(), nullptr, nullptr, &bytes, &count),
            BND_STATUS_BAD_ARGUMENT);
}

TEST_F(BundleCountTest, AFileAddedAfterTheCountStaysOutOfTheBundleThatSharesItsListing) {
  BND_MATCH_LIST listing;
  uint64_t bytes = 0;
  uint32_t count = 0;
  // The same walk that counts also fills the listing, which fixes the set of names for the later
  // write.
  ASSERT_EQ(PrvGetMatchSize(db_.c_str(), "*.*", logs_.c_str(), &bytes, &count, &listing), 0u);
  ASSERT_EQ(count, 3u);
  // The new file fits "*.*" and is no log, so a fresh walk would take it as a fourth file. The
  // section would then hold more files than its header states.
  WriteBytes(db_ + "/late.dat", Pattern(9, 7));
  // The snapshot holds late.dat and sub as well, so the restored files are compared by name below
  // and not map against map.
  const auto backup = Tree(db_);

  uint32_t added = 0;
  WriteSection(count, &listing, &added);
  EXPECT_EQ(added, count);

  // The restore reads exactly the counted files, then the closing record.
  const std::string target = Path("target");
  fs::create_directories(target);
  ReadFrom(stream_.bytes, target);
  uint64_t offset = 0;
  ASSERT_EQ(PrvRestoreBundle(&ctx_, nullptr, BND_RESTORE_OVERWRITE, &offset), 0u);
  const auto restored = Tree(target);
  // A match records files only, so the target has three entries and none for a directory.
  EXPECT_EQ(restored.size(), 3u);
  for (const char* name : {"a.dat", "b.dat", "noext"}) {
    ASSERT_TRUE(restored.count(name)) << name;
    EXPECT_TRUE(restored.at(name) == backup.at(name)) << name;
  }
  EXPECT_FALSE(restored.count("late.dat"));
}

TEST_F(BundleCountTest, AListedFileThatWentIsLeftOutAndTheCountFallsShort) {
  BND_MATCH_LIST listing;
  uint64_t bytes = 0;
  uint32_t count = 0;
  ASSERT_EQ(PrvGetMatchSize(db_.c_str(), "*.*", logs_.c_str(), &bytes, &count, &listing), 0u);
  // The name stays in the listing although its file is gone. The walk has to pass over it and
  // still return 0, which WriteSection asserts.
  fs::remove(db_ + "/b.dat");
  uint32_t added = 0;
  WriteSection(count, &listing, &added);
  EXPECT_EQ(added, 2u);
  // The header already written says 3 while 2 files follow, so a caller must compare added with
  // its count to notice the gap.
  EXPECT_LT(added, count);

  // Without a listing the walk lists the directory as it is now.
  stream_ = bnd_fixture::MemoryStream{};
  BndCloseContext(&ctx_);
  BndInitContext(&ctx_, &stream_, bnd_fixture::MemoryStream::Calls());
  WriteBytes(db_ + "/late.dat", Pattern(9, 7));
  uint64_t offset = 0;
  ASSERT_EQ(PrvBackupMatchToBundle(&ctx_, db_.c_str(), "*.*", logs_.c_str(), &added, &offset), 0u);
  // The three are a.dat, noext and late.dat; b.dat is gone and c.log is filtered.
  EXPECT_EQ(added, 3u);
}

// The files a bundle records, relative to the directory, with their stub flags; the walk
// follows each record's length and a part's data, so a stub followed by data would misparse.
std::set<std::pair<std::string, uint32_t>> Recorded(const std::vector<uint8_t>& bundle,
                                                    const std::string& dir) {
  // A set would hide a file recorded twice, but the caller also compares the walk's own count with
  // the number of expected files.
  std::set<std::pair<std::string, uint32_t>> files;
  // Records start behind the begin record, so the bundle must open with PrvWriteBundleCountHeader.
  size_t at = bnd::kBeginBytes;
  // A record is read only while a whole header is left. The fields lie at fixed offsets: type at
  // 2, value at 4 and length at 8, and in a file record the stub flag at 60 and the path at 80,
  // ended by its null.
  while (at + bnd::kHeaderBytes <= bundle.size()) {
    const uint16_t type = bytes::GetU16(bundle.data() + at + 2);
    const uint32_t value = bytes::GetU32(bundle.data() + at + 4);
    const uint32_t length = bytes::GetU32(bundle.data() + at + 8);
    // A length of 0 would keep the loop on the same record for ever. After the break the check at
    // the end fails, because the position is short of the bundle's size.
    if (length < bnd::kHeaderBytes) break;
    if (type == bnd::kTypeFile) {
      const std::string path(reinterpret_cast<const char*>(bundle.data() + at + 80));
      // The directory's own record is shown as "."; the others are named relative to it, such as
      // "sub/d.dat".
      files.emplace(path == dir ? "." : fs::relative(path, dir).string(),
                    bytes::GetU32(bundle.data() + at + 60));
    }
    // A part's length covers only its record, and its value gives the number of data bytes behind
    // it. Other types carry no data, and their value means something else, so it must not be
    // added.
    at += length + (type == bnd::kTypePart ? value : 0);
  }
  EXPECT_EQ(at, bundle.size()) << "records end with the bundle";
  return files;
}

// Each recorded pair is a name and its stub flag: 0 for an entry taken, 1 for one recorded as a
// stub.
struct WalkCase {
  const char* name;
  uint32_t flags;
  std::vector<std::string> filters;  // "@" stands for the directory
  std::set<std::pair<std::string, uint32_t>> recorded;
};

// What a directory backup writes under each flag and filter list: matching entries are left
// out with bit 2, taken alone with bit 1, else recorded as stubs; the count is what it wrote
// and equals the counting walk's.
TEST_F(BundleCountTest, TheDirectoryBackupTakesAndStubsByFlagsAndFilterList) {
  // Flags of 0 record sub but do not enter it, so d.dat and e.log appear only with the tree or
  // recurse flags. An entry naming just the directory stubs its record alone; the files in it are
  // still taken.
  const WalkCase cases[] = {
      {"no list",
       0,
       {},
       {{".", 0}, {"a.dat", 0}, {"b.dat", 0}, {"c.log", 0}, {"noext", 0}, {"sub", 0}}},
      {"the tree without logs",
       BND_DIRECTORY_TREE,
       {"@/*.log /s"},
       {{".", 0}, {"a.dat", 0}, {"b.dat", 0}, {"noext", 0}, {"sub", 0}, {"sub/d.dat", 0}}},
      {"logs kept as stubs",
       BND_DIRECTORY_RECURSE,
       {"@/*.log /s"},
       {{".", 0},
        {"a.dat", 0},
        {"b.dat", 0},
        {"c.log", 1},
        {"noext", 0},
        {"sub", 0},
        {"sub/d.dat", 0},
        {"sub/e.log", 1}}},
      {"only matching entries",
       BND_DIRECTORY_RECURSE | BND_DIRECTORY_ONLY,
       {"*.log /s"},
       {{".", 0}, {"c.log", 1}}},
      {"a list that leaves out everything",
       BND_DIRECTORY_LEAVE_OUT,
       {"@/* /s", "@/*.* /s"},
       {{".", 0}}},
      {"the directory itself named",
       0,
       {"@"},
       {{".", 1}, {"a.dat", 0}, {"b.dat", 0}, {"c.log", 0}, {"noext", 0}, {"sub", 0}}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = ListOf(c.filters);
    const char* listText = c.filters.empty() ? nullptr : list.c_str();
    // Each case starts on an empty stream, since Recorded reads from the first byte and the offset
    // is compared with the stream's whole size.
    ReadFrom({}, "");
    uint64_t offset = 0;
    ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
    uint32_t count = 0;
    ASSERT_EQ(BndAddDirectory(&ctx_, c.flags, db_.c_str(), listText, &count, &offset), 0u);
    EXPECT_EQ(offset, stream_.bytes.size());
    EXPECT_EQ(Recorded(stream_.bytes, db_), c.recorded);
    EXPECT_EQ(count, c.recorded.size());
    uint64_t bytes = 0;
    uint32_t counted = 0;
    // The status is of no use here: the list that leaves out everything makes the count answer 16
    // although its total of 1 is right.
    SUP_IGNORE_STATUS(BndCountDirectory(db_.c_str(), c.flags, listText, &bytes, &counted));
    EXPECT_EQ(counted, count);
  }
  // A directory that is not there writes nothing.
  ReadFrom({}, "");
  uint64_t offset = 0;
  // The count starts at 5 to show that a failed walk sets it to 0 and does not leave the caller's
  // old value.
  uint32_t count = 5;
  EXPECT_NE(BndAddDirectory(&ctx_, 0, Path("missing").c_str(), nullptr, &count, &offset), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(offset, 0u);
  EXPECT_TRUE(stream_.bytes.empty());
}

// A stub is its record alone, and a restore passes over it to the next file.
TEST_F(BundleCountTest, AStubIsARecordWithoutDataThatARestorePassesOver) {
  const std::string list = FilterList({db_ + "/*.log /s"});
  uint64_t offset = 0;
  ASSERT_EQ(BndAddFile(&ctx_, (db_ + "/c.log").c_str(), nullptr, list.c_str(), &offset), 0u);
  // The file matches the list, so only its record is written: neither data nor a last part
  // follows.
  EXPECT_EQ(offset, bnd::kFileBytes) << "no part records";
  EXPECT_EQ(stream_.bytes.size(), bnd::kFileBytes);

  ReadFrom({}, "");
  offset = 0;
  uint32_t count = 0;
  ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
  // The section comes before the walk that finds its files, so its count is given as unknown and
  // the restore goes by the closing record.
  ASSERT_EQ(PrvWriteBundleHeader(&ctx_, 0x262, bnd::kCountUnknown, 0, 0, db_.c_str(), "", &offset),
            0u);
  ASSERT_EQ(
      BndAddDirectory(&ctx_, BND_DIRECTORY_RECURSE, db_.c_str(), list.c_str(), &count, &offset),
      0u);
  ASSERT_EQ(BndEndSection(&ctx_, 0x262, 0, &offset), 0u);
  ASSERT_EQ(BndFinish(&ctx_), 0u);
  // What the restore should make is the source tree less the two stubbed logs. The directory sub
  // stays, since d.dat is still in it.
  auto backup = Tree(db_);
  backup.erase("c.log");
  backup.erase("sub/e.log");

  const std::string target = Path("target");
  fs::create_directories(target);
  ReadFrom(stream_.bytes, target);
  offset = 0;
  ASSERT_EQ(PrvRestoreBundle(&ctx_, nullptr, BND_RESTORE_OVERWRITE, &offset), 0u);
  EXPECT_EQ(offset, stream_.bytes.size());
  EXPECT_EQ(Tree(target), backup) << "the stubbed logs are not made";
}

}  // namespace
