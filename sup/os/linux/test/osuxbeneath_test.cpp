// Tests of the open beneath a directory: what it opens and refuses with openat2 and with the
// entry-by-entry walk of kernels without it, and a link flipped between inside and outside
// while opens run, which must never give a file outside the directory.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "osux_fixture.h"
#include "osuxcall_int.h"
#include "sup/osdfile.h"

namespace {

using osux_fixture::OsRootTest;
using osux_fixture::ReadFile;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;
namespace fs = std::filesystem;

// Counts the calls that reach NoOpenAt2. Only the walk runs install it, so a count above 0 proves
// that openat2 was tried and its failure led to the walk, and a count of 0 that the real call was
// in place.
std::atomic<uint64_t> g_openat2Calls{0};

// Answers as a kernel without the call does, with -1 and ENOSYS, which sends the code under test
// to its fallback.
int NoOpenAt2(int, const char*, const open_how*) {
  g_openat2Calls.fetch_add(1);
  errno = ENOSYS;
  return -1;
}

// The map's directory "map" holds a file, a directory with a file, and links that stay beneath
// or lead out to "outside" beside it.
class OpenBeneath : public OsRootTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    map_ = root_.path() / "map";
    fs::create_directories(map_ / "sub");
    fs::create_directories(root_.path() / "outside");
    WriteFile(map_ / "inside.txt", "inside");
    WriteFile(map_ / "sub" / "deep.txt", "deep");
    WriteFile(root_.path() / "outside" / "secret.txt", "secret");
    // A relative target is resolved from the directory that holds the link, so this one stays
    // beneath the map wherever the temporary tree lies.
    fs::create_symlink("inside.txt", map_ / "near");
    fs::create_symlink("sub", map_ / "subLink");
    // The two ways out differ: this link has an absolute target, while farDir below climbs out
    // with "..".
    fs::create_symlink(root_.path() / "outside" / "secret.txt", map_ / "far");
    fs::create_symlink("../outside", map_ / "farDir");
    if (Walks()) {
      // Starts from the default table and replaces the one entry, so every other call still
      // reaches the real system.
      table_ = osux::DefaultSystemCalls();
      table_.openat2 = &NoOpenAt2;
      osux::SetSystemCalls(&table_);
    }
    // The counter outlives the fixture, so counts from an earlier test have to be cleared.
    g_openat2Calls.store(0);
  }
  void TearDown() override {
    // Puts the default calls back before table_ is destroyed with the fixture.
    osux::SetSystemCalls(nullptr);
    OsRootTest::TearDown();
  }

  bool Walks() const { return GetParam(); }

  // The status of the open; on success the file's bytes read back into *content.
  uint32_t Open(const char* path, uint32_t flags, uint32_t links, std::string* content) {
    // Neither output starts at 0, so the checks below prove that a refused open resets both of
    // them.
    int32_t descriptor = 77;
    uint32_t locked = 77;
    uint32_t status = OsdOpenFileBeneath(map_.c_str(), path, flags, links, &descriptor, &locked);
    if (status != SVC_OK) {
      EXPECT_EQ(descriptor, 0);
      EXPECT_EQ(locked, 0u);
      return status;
    }
    char buffer[64] = {};
    ssize_t read = pread(descriptor, buffer, sizeof buffer - 1, 0);
    // A failed read gives an empty string, which matches no expected content and so does not pass
    // for a good open.
    if (content != nullptr) *content = read > 0 ? std::string(buffer, read) : std::string();
    // The callers pass no lock flag, so there is no lock to give back and a plain close is enough.
    close(descriptor);
    return status;
  }

  TempDir root_;
  fs::path map_;
  osux::SystemCalls table_{};
};

TEST_P(OpenBeneath, OpensWhatLiesBeneathAndRefusesTheWayOut) {
  struct Case {
    const char* path;
    uint32_t links;
    const char* content;  // null: refused
    bool walkRefuses;     // a link the walk never follows, though it stays beneath
  };
  const Case cases[] = {
      {"inside.txt", 0, "inside", false},
      {"./sub//deep.txt", 0, "deep", false},
      {"near", 1, "inside", true},
      {"subLink/deep.txt", 1, "deep", true},
      {"near", 0, nullptr, false},
      {"subLink/deep.txt", 0, nullptr, false},
      {"far", 1, nullptr, false},
      {"farDir/secret.txt", 1, nullptr, false},
      {"../outside/secret.txt", 1, nullptr, false},
      {"sub/../../outside/secret.txt", 1, nullptr, false},
      {"sub/..", 1, nullptr, false},
      {"sub/../inside.txt", 1, nullptr, false},
      {"/etc/passwd", 1, nullptr, false},
      {"", 1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.links != 0 ? " with links" : " without links"));
    std::string content;
    // "near" with links opens through openat2 but is refused by the walk, which follows no links.
    // Any ".." is refused in both runs, even in "sub/../inside.txt", which would end beneath the
    // map.
    const bool opens = c.content != nullptr && !(Walks() && c.walkRefuses);
    EXPECT_EQ(Open(c.path, SVC_OPEN_READ, c.links, &content),
              opens ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT});
    if (opens) {
      EXPECT_EQ(content, c.content);
    }
  }
  // The runs without the walk need a kernel that has openat2, which came with Linux 5.6.
  EXPECT_EQ(g_openat2Calls.load() != 0, Walks());
}

TEST_P(OpenBeneath, DeletesBeneathAndNeverThroughALink) {
  struct Case {
    const char* path;
    uint32_t links;
    bool deletes;
    // The entry in plain spelling, relative to the map: deleting "./sub//deep.txt" takes
    // "sub/deep.txt". It is empty for the refusals, which do not use it.
    fs::path gone;  // the entry a delete takes
  };
  // Refusals first: the deletes change the directory.
  const Case cases[] = {
      {"farDir/secret.txt", 1, false, {}},
      {"farDir/secret.txt", 0, false, {}},
      {"subLink/deep.txt", 0, false, {}},
      {"../outside/secret.txt", 1, false, {}},
      {"sub/../../outside/secret.txt", 1, false, {}},
      {"/etc/passwd", 1, false, {}},
      {"", 1, false, {}},
      {"sub/", 1, false, {}},
      {"missing.txt", 1, false, {}},
      {"inside.txt", 0, true, "inside.txt"},
      {"./sub//deep.txt", 0, true, "sub/deep.txt"},
      {"far", 0, true, "far"},  // the link itself, not what it names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.links != 0 ? " with links" : " without links"));
    const uint32_t status = OsdDeleteFileBeneath(map_.c_str(), c.path, c.links);
    // Only success or failure is compared; the status itself is printed when they disagree.
    EXPECT_EQ(status == SVC_OK, c.deletes) << status;
    if (c.deletes) {
      // symlink_status looks at the entry itself. Following the link would test the target of
      // "far", which has to survive.
      EXPECT_FALSE(fs::exists(fs::symlink_status(map_ / c.gone))) << c.gone;
    }
    // Checked after each case, so a delete that got out is reported with the path that caused it.
    EXPECT_EQ(ReadFile(root_.path() / "outside" / "secret.txt"), "secret");
  }
  for (const char* kept : {"near", "subLink", "farDir"})
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(map_ / kept)))
        << kept << ": only the entries named go";
  EXPECT_EQ(g_openat2Calls.load() != 0, Walks());
}

// Counts the direct entries, hidden ones included and "." and ".." left out, so an unexpected file
// outside the map shows whatever its name.
size_t EntriesIn(const fs::path& directory) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // The cast uses the loop variable, which would otherwise draw a warning for being unused.
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

TEST_P(OpenBeneath, RenamesBeneathAndNeverThroughALink) {
  struct Case {
    const char* from;
    const char* to;
    uint32_t links;
    bool renames;
  };
  // Refusals first: the renames change the directory.
  const Case cases[] = {
      {"inside.txt", "farDir/stolen.txt", 1, false},
      {"farDir/secret.txt", "got.txt", 1, false},
      {"../outside/secret.txt", "got.txt", 1, false},
      {"inside.txt", "../outside/stolen.txt", 1, false},
      {"inside.txt", "/tmp/stolen.txt", 1, false},
      {"inside.txt", "", 1, false},
      {"inside.txt", "sub/moved.txt", 0, true},
      {"far", "sub/farMoved", 0, true},  // the link itself, not what it names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    // Both names are resolved beneath the map, so the table has a way out on either side: as the
    // source, which would take a file in, and as the target, which would put one outside.
    const uint32_t status = OsdRenameBeneath(map_.c_str(), c.from, c.to, c.links);
    EXPECT_EQ(status == SVC_OK, c.renames) << status;
    if (c.renames) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(map_ / c.from)));
      // The moved "far" counts as present through the link entry itself, whether or not its target
      // can be reached.
      EXPECT_TRUE(fs::exists(fs::symlink_status(map_ / c.to)));
    } else {
      EXPECT_EQ(status, uint32_t{SVC_BAD_ARGUMENT});
    }
  }
  EXPECT_EQ(ReadFile(map_ / "sub" / "moved.txt"), "inside");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(map_ / "sub" / "farMoved")));
  EXPECT_EQ(ReadFile(root_.path() / "outside" / "secret.txt"), "secret");
  // The one entry is secret.txt, so nothing was moved in or out.
  EXPECT_EQ(EntriesIn(root_.path() / "outside"), 1u);
  EXPECT_FALSE(fs::exists(root_.path() / "got.txt"));
}

TEST_P(OpenBeneath, MakesAndRemovesDirectoriesBeneathAndNeverThroughALink) {
  struct Case {
    const char* path;
    uint32_t links;
    uint32_t status;
  };
  const Case cases[] = {
      {"farDir/evil", 1, SVC_BAD_ARGUMENT},
      {"farDir", 1, SVC_BAD_ARGUMENT},  // already there, but as a way out
      {"../outside/evil", 1, SVC_BAD_ARGUMENT},
      {"/tmp/evil", 1, SVC_BAD_ARGUMENT},
      {"made/one//two/", 0, SVC_OK},
      {"made/one", 0, SVC_OK},  // already there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The cases build on each other: "made/one//two/" makes all missing levels in one call, and
    // "made/one" then finds its directory present, which is a success.
    EXPECT_EQ(OsdCreateDirectoryBeneath(map_.c_str(), c.path, c.links), c.status);
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(map_ / "made" / "one" / "two")));
  EXPECT_NE(OsdCreateDirectoryBeneath(map_.c_str(), "sub/deep.txt", 0), uint32_t{SVC_OK})
      << "a file in the way is no directory";
  EXPECT_EQ(EntriesIn(root_.path() / "outside"), 1u);

  // Made only now, as the count above expects a single entry. The directory is empty, so its
  // contents cannot be the reason why removing it is refused.
  fs::create_directories(root_.path() / "outside" / "empty");
  const Case removals[] = {
      {"farDir/empty", 1, SVC_BAD_ARGUMENT},
      {"../outside/empty", 1, SVC_BAD_ARGUMENT},
      {"farDir", 1, SVC_READ_ONLY},  // the link is no directory, and is not followed
      {"sub", 0, SVC_READ_ONLY},     // not empty
      {"made/one/two", 0, SVC_OK},
  };
  for (const Case& c : removals) {
    SCOPED_TRACE(std::string("remove ") + c.path);
    // A link that leads out on the way to the last name is a bad argument. When the link is the
    // last name itself, the removal fails as it does for a directory with entries in it.
    EXPECT_EQ(OsdRemoveDirectoryBeneath(map_.c_str(), c.path, c.links), c.status);
  }
  EXPECT_FALSE(fs::exists(map_ / "made" / "one" / "two"));
  EXPECT_TRUE(fs::is_directory(root_.path() / "outside" / "empty"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(map_ / "farDir")));
}

// The names a directory read beneath the map lists, or the status of its open.
uint32_t ListBeneath(const fs::path& map, const char* path, uint32_t links,
                     std::vector<std::string>* names) {
  // A pointer that is not null and is never followed. It shows that a failed open sets the stream
  // to null.
  void* stream = reinterpret_cast<void*>(1);
  const uint32_t status = OsdOpenDirectoryBeneath(map.c_str(), path, links, &stream);
  if (status != SVC_OK) {
    EXPECT_EQ(stream, nullptr);
    return status;
  }
  char name[256];
  uint32_t attributes = 0;
  SVC_QWORD size{};
  // Any status but success ends the loop, the end of the directory as well as an error. The buffer
  // holds the longest usual Linux name, 255 bytes, with its terminator.
  while (OsdReadDirectory(stream, sizeof name, name, &attributes, &size) == SVC_OK) {
    names->push_back(name);
  }
  // A directory gives its entries in no fixed order, so they are sorted to match the tables.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  return status;
}

TEST_P(OpenBeneath, ListsADirectoryBeneathAndNeverThroughALink) {
  struct Case {
    const char* path;
    uint32_t links;
    std::vector<std::string> names;  // empty: refused
    bool walkRefuses;
  };
  const Case cases[] = {
      {"sub", 0, {"deep.txt"}, false},
      {".", 0, {"inside.txt", "sub"}, false},  // links are never listed
      {"subLink", 1, {"deep.txt"}, true},
      {"subLink", 0, {}, false},
      {"farDir", 1, {}, false},
      {"../outside", 1, {}, false},
      {"sub/../..", 1, {}, false},
      {"/tmp", 1, {}, false},
      {"", 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.links != 0 ? " with links" : " without links"));
    std::vector<std::string> names;
    // An empty list stands for a refusal, so this table cannot express a directory that opens and
    // has nothing to list.
    const bool lists = !c.names.empty() && !(Walks() && c.walkRefuses);
    EXPECT_EQ(ListBeneath(map_, c.path, c.links, &names),
              lists ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT});
    if (lists) {
      EXPECT_EQ(names, c.names);
    }
  }
  // A missing directory fails as it does when opened by its path.
  void* byPath = nullptr;
  // The status is taken from the plain open and compared, not written out, so the two ways of
  // opening stay tied to each other.
  const uint32_t missing = OsdOpenDirectory((map_ / "missing").c_str(), &byPath);
  EXPECT_NE(missing, uint32_t{SVC_OK});
  std::vector<std::string> none;
  EXPECT_EQ(ListBeneath(map_, "missing", 1, &none), missing);
}

// Looking at "swapme" in a tree being deleted swaps that empty directory for a link to the
// directory outside, between the look and the walk's entry into it.
struct TreeSwap {
  // The real call, kept here because the table's entry is replaced by the function that needs it.
  int (*fstatat)(int, const char*, struct stat*, int);
  const char* target;
  // Counts the looks that found "swapme" still a directory; only the first of them swaps it.
  std::atomic<int> swaps;
};
// The table holds plain function pointers, which carry no state of their own, so the replacement
// finds its data here. It must be set while the replacement is installed.
TreeSwap* g_treeSwap = nullptr;

// The real look comes first, so the caller gets a record that says directory although the name is
// a link by the time it acts on it.
int SwapDirectoryWhenLookedAt(int directory, const char* path, struct stat* record, int flags) {
  const int result = g_treeSwap->fstatat(directory, path, record, flags);
  // The count stands last in the condition, so it rises only when all the other tests hold. A look
  // that sees the new link neither swaps nor counts.
  if (result == 0 && std::strcmp(path, "swapme") == 0 && S_ISDIR(record->st_mode) &&
      g_treeSwap->swaps.fetch_add(1) == 0) {
    // This removes only an empty directory, so the test must put nothing into "swapme".
    EXPECT_EQ(unlinkat(directory, path, AT_REMOVEDIR), 0);
    EXPECT_EQ(symlinkat(g_treeSwap->target, directory, path), 0);
  }
  return result;
}

TEST_P(OpenBeneath, DeletesATreeBeneathTakingItsLinksAndNeverWhatTheyName) {
  const fs::path outside = root_.path() / "outside";
  const fs::path tree = map_ / "tree";
  fs::create_directories(tree / "sub" / "swapme");
  fs::create_directories(outside / "kept");
  WriteFile(tree / "file", "x");
  WriteFile(tree / "sub" / "deep", "y");
  fs::create_symlink(outside, tree / "sub" / "dirLink");
  fs::create_symlink(outside / "secret.txt", tree / "fileLink");
  fs::create_symlink("sub", tree / "near");
  struct Case {
    const char* path;
    uint32_t status;
  };
  const Case refusals[] = {
      {"farDir", SVC_READ_ONLY},  // a link is no directory to empty, and is not followed
      {"farDir/kept", SVC_BAD_ARGUMENT},
      {"../outside", SVC_BAD_ARGUMENT},
      {"tree/..", SVC_BAD_ARGUMENT},
      {"/tmp/tree", SVC_BAD_ARGUMENT},
      {"", SVC_BAD_ARGUMENT},
      {".", SVC_BAD_ARGUMENT},
  };
  // The refusals run before the swap is installed, with the whole tree still in place.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OsdDeleteDirectoryTreeBeneath(map_.c_str(), c.path, 1), c.status);
  }
  TreeSwap swap{osux::DefaultSystemCalls().fstatat, outside.c_str(), {0}};
  g_treeSwap = &swap;
  // In the walk runs SetUp has already filled the table with NoOpenAt2 in it; copying the defaults
  // again would bring openat2 back.
  if (!Walks()) table_ = osux::DefaultSystemCalls();
  table_.fstatat = &SwapDirectoryWhenLookedAt;
  osux::SetSystemCalls(&table_);
  EXPECT_EQ(OsdDeleteDirectoryTreeBeneath(map_.c_str(), "tree", 1), SVC_OK);
  // The replacement is taken out before its data pointer is cleared, as it would follow a null
  // pointer otherwise.
  osux::SetSystemCalls(nullptr);
  g_treeSwap = nullptr;
  EXPECT_EQ(swap.swaps.load(), 1) << "the walk looked at the directory once";
  // The link planted during the walk has to go too, as an entry of the tree, or its parent
  // directory could not be removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_directory(outside / "kept"));
  // The two entries are secret.txt and kept; the delete neither emptied the directory nor added to
  // it.
  EXPECT_EQ(EntriesIn(outside), 2u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(map_ / "farDir")));
  // The link "near" in the tree names the tree's own "sub"; the map's directory of the same name
  // is untouched.
  EXPECT_TRUE(fs::is_directory(map_ / "sub"));
}

TEST_P(OpenBeneath, CreatesBeneathAndReportsAMissingFile) {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFileBeneath(map_.c_str(), "sub/new.txt",
                               uint32_t{SVC_OPEN_WRITE} | SVC_OPEN_CREATE_NEW | SVC_OPEN_LOCK, 0,
                               &descriptor, &locked),
            SVC_OK);
  // The lock was asked for, so it has to be reported as held, and the close below gets that value
  // back.
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(write(descriptor, "made", 4), 4);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
  EXPECT_EQ(ReadFile(map_ / "sub" / "new.txt"), "made");
  // A new file can be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(map_ / "sub" / "new.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A dangling link is never created through.
  fs::create_symlink(root_.path() / "outside" / "planted.txt", map_ / "plant");
  EXPECT_EQ(Open("plant", uint32_t{SVC_OPEN_WRITE} | SVC_OPEN_CREATE, 1, nullptr),
            SVC_BAD_ARGUMENT);
  // The target did not exist before, so a create that followed the link would have left this file
  // outside the map.
  EXPECT_FALSE(fs::exists(root_.path() / "outside" / "planted.txt"));
  // A name that is merely missing is told apart from a refusal, also when a directory on the way
  // is what is missing.
  EXPECT_EQ(Open("missing.txt", SVC_OPEN_READ, 1, nullptr), SVC_OS_NO_ENTRY);
  EXPECT_EQ(Open("sub/missing/x.txt", SVC_OPEN_READ, 1, nullptr), SVC_OS_NO_ENTRY);
}

TEST_P(OpenBeneath, TheRootPrefixAppliesToTheDirectory) {
  SetRoot(root_.path());
  int32_t descriptor = 0;
  uint32_t locked = 0;
  // The directory "/map" is taken beneath the root prefix and so means the fixture's map. The path
  // of the file stays relative to it.
  ASSERT_EQ(OsdOpenFileBeneath("/map", "inside.txt", SVC_OPEN_READ, 0, &descriptor, &locked),
            SVC_OK);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
}

// Each flip turns "flip" round once: a link between a file beneath and one outside, or a real
// directory beneath exchanged with a link to the directory outside.
void FlipFileLink(const fs::path& map, const fs::path& outside, int i) {
  // The new link is made under a spare name and renamed over "flip". The rename replaces the old
  // link in one step, so an open never finds the name missing. Even rounds point outside and odd
  // ones beneath.
  const fs::path next = map / "flip.next";
  std::error_code ignored;
  fs::remove(next, ignored);
  fs::create_symlink(i % 2 == 0 ? outside / "secret.txt" : fs::path("inside.txt"), next);
  fs::rename(next, map / "flip");
}

// Takes the same parameters as FlipFileLink so that both fit the pointer in the table; the outside
// path and the round are not needed.
void FlipDirectory(const fs::path& map, const fs::path&, int) {
  // The exchange swaps both names in one step, so "flip" is at every moment either the real
  // directory or the link. The file system that holds the temporary directory has to support it.
  ASSERT_EQ(renameat2(AT_FDCWD, (map / "flip").c_str(), AT_FDCWD, (map / "flip.other").c_str(),
                      RENAME_EXCHANGE),
            0);
}

// The flip runs 10,000 times while opens of it run: each open gives the file beneath or a
// refusal, never the one outside.
TEST_P(OpenBeneath, ALinkFlippedDuringOpensNeverLeadsOut) {
  const fs::path outside = root_.path() / "outside";
  // Gives "flip/f" a readable file behind the link as well, so an open that got out would succeed
  // and show itself by its content.
  WriteFile(outside / "f", "secret");
  struct Case {
    const char* name;
    const char* path;
    void (*flip)(const fs::path&, const fs::path&, int);
  };
  const Case cases[] = {{"file link", "flip", &FlipFileLink},
                        {"directory and link", "flip/f", &FlipDirectory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears what an earlier case left under these names. A link is removed as a link, and its
    // target is not entered.
    fs::remove_all(map_ / "flip", ignored);
    fs::remove_all(map_ / "flip.other", ignored);
    // The file case starts with a link that stays beneath; the directory case needs both partners
    // of the exchange in place before the first flip.
    if (c.flip == &FlipFileLink) {
      fs::create_symlink("inside.txt", map_ / "flip");
    } else {
      fs::create_directories(map_ / "flip");
      WriteFile(map_ / "flip" / "f", "inside");
      fs::create_symlink(outside, map_ / "flip.other");
    }
    // Holds the flips back until the opens are about to begin, so that they overlap and the flips
    // are not over before the first open.
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread flipper([&] {
      while (!started.load()) std::this_thread::yield();
      for (int i = 0; i < 10000; ++i) c.flip(map_, outside, i);
      done.store(true);
    });
    uint64_t opened = 0;
    uint64_t leaked = 0;
    started.store(true);
    while (!done.load()) {
      std::string content;
      // A refusal is a proper answer while the name points outside, so it is skipped and not
      // counted.
      if (Open(c.path, SVC_OPEN_READ, 1, &content) != SVC_OK) continue;
      ++opened;
      // Anything but the file beneath counts as a leak, even an empty read.
      if (content != "inside") ++leaked;
    }
    // The thread uses variables of this round by reference, so it has to end before they go out of
    // scope.
    flipper.join();
    EXPECT_EQ(leaked, 0u) << "of " << opened << " opens";
    // A real directory is followed by either resolution, so some opens got through.
    if (c.flip == &FlipDirectory) {
      // Not asked of the file link, because the walk refuses every link and may open nothing
      // there.
      EXPECT_GT(opened, 0u);
    }
  }
}

// Each test runs twice, first with false and the real openat2, then with true and the walk. The
// name function puts "OpenAt2" or "Walk" at the end of the test name in place of a number.
INSTANTIATE_TEST_SUITE_P(Resolution, OpenBeneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Walk") : std::string("OpenAt2");
                         });

}  // namespace
