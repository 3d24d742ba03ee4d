// The file filters over the stand-in world: the sets of file ids per volume, the worker threads
// that walk a writer's file descriptors in the snapshot, the counts they report to the catalog
// on the kernel clock, cancellation, files that cannot be opened, and an object's two filtering
// steps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "kfilter.h"
#include "thread_int.h"
#include "timer_int.h"
#include "trace_int.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

uint32_t StatusOf(auto&& body) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetOriginalCcode();
  }
}

const char kCVolume[] = "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// A volume the world does not have.
KB::KVolume Elsewhere() {
  KB::KVolume::_tagVOL_INFO info;
  info.guid = KB::KString("\\\\?\\Volume{dead0000-0000-0000-0000-00000000beef}\\");
  return KB::KVolume(info);
}

uint64_t IdOf(std::string const& path) {
  const KB::KBackupFile file(KB::KBackupFile::OPEN_STAT, Text(path), KB::KBackupFile::OPT_NONE,
                             nullptr);
  return file.GetInode().GetDword64();
}

class FilterTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", kCVolume}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    // C:\Data: a.txt (3 bytes), b.txt (5), c.log (7), sub\x.txt (11), sub\y.log (13).
    data_ = fs::path(fresh_world::Environment::Folder()) / "c" / "Data";
    fs::create_directories(data_ / "sub");
    Write("a.txt", 3);
    Write("b.txt", 5);
    Write("c.log", 7);
    Write("sub/x.txt", 11);
    Write("sub/y.log", 13);
  }
  void Write(std::string const& name, size_t bytes) {
    std::ofstream(data_ / name) << std::string(bytes, 'f');
  }
  fs::path data_;
};

// ---- The filter ----

TEST_F(FilterTest, AFileIsHeldOnceOnItsVolumeAndCountedOnce) {
  vam::KFilter filter;
  EXPECT_EQ(filter.GetTime(), 0);
  const KB::KVolume c(Text("C:\\"));
  EXPECT_TRUE(filter.AddPath(Text("C:\\Data\\a.txt")));
  EXPECT_FALSE(filter.AddPath(Text("C:\\Data\\a.txt")));
  EXPECT_TRUE(filter.AddPath(Text("C:\\Data\\sub\\x.txt")));
  EXPECT_EQ(filter.GetSize().GetDword64(), 3u + 11u);
  EXPECT_EQ(filter.GetFileCount(), 2u);
  EXPECT_TRUE(filter.Contains(c, IdOf("C:\\Data\\a.txt")));
  EXPECT_TRUE(filter.ContainsPath(c, Text("C:\\Data\\sub\\x.txt")));
  EXPECT_FALSE(filter.ContainsPath(c, Text("C:\\Data\\b.txt")));
  // The same id on a volume that never received a file.
  EXPECT_FALSE(filter.Contains(Elsewhere(), IdOf("C:\\Data\\a.txt")));
  filter.Clear();
  EXPECT_FALSE(filter.Contains(c, IdOf("C:\\Data\\a.txt")));
  EXPECT_EQ(filter.GetSize().GetDword64(), 0u);
  EXPECT_EQ(filter.GetFileCount(), 0u);
}

TEST_F(FilterTest, AMergeAddsTheOthersIdsAndKeepsTheDestinationsTotal) {
  const KB::KVolume c(Text("C:\\"));
  vam::KFilter into;
  ASSERT_TRUE(into.AddPath(Text("C:\\Data\\a.txt")));
  vam::KFilter other;
  ASSERT_TRUE(other.AddPath(Text("C:\\Data\\a.txt")));
  ASSERT_TRUE(other.AddPath(Text("C:\\Data\\c.log")));
  into.Merge(other);
  EXPECT_EQ(into.GetSize().GetDword64(), 3u);
  EXPECT_EQ(into.GetFileCount(), 2u);
  EXPECT_TRUE(into.ContainsPath(c, Text("C:\\Data\\c.log")));
  EXPECT_EQ(other.GetFileCount(), 2u);
  // Into itself: nothing changes.
  into.Merge(into);
  EXPECT_EQ(into.GetFileCount(), 2u);
  EXPECT_EQ(into.GetSize().GetDword64(), 3u);
  into.SetTime(1700000000);
  EXPECT_EQ(into.GetTime(), 1700000000);
}

// A merge copies its source under the source's lock alone, so two filters merged into each other
// from two threads while a third fills one of them never deadlock and lose nothing.
TEST_F(FilterTest, MergesBothWaysWhileOneIsFilledEndWithEveryId) {
  const KB::KVolume c(Text("C:\\"));
  vam::KFilter first;
  vam::KFilter second;
  ASSERT_TRUE(second.AddPath(Text("C:\\Data\\b.txt")));
  const KB::KBackupFile a(KB::KBackupFile::OPEN_STAT, Text("C:\\Data\\a.txt"),
                          KB::KBackupFile::OPT_NONE, nullptr);
  std::atomic<bool> go{false};
  auto merge = [&](vam::KFilter* into, vam::KFilter* from) {
    while (!go.load()) {
    }
    for (int i = 0; i < 2000; ++i) into->Merge(*from);
  };
  std::thread one(merge, &first, &second);
  std::thread two(merge, &second, &first);
  go.store(true);
  for (int i = 0; i < 2000; ++i) first.AddFile(c, a);
  one.join();
  two.join();
  first.Merge(second);
  second.Merge(first);
  EXPECT_TRUE(first.ContainsPath(c, Text("C:\\Data\\b.txt")));
  EXPECT_TRUE(second.ContainsPath(c, Text("C:\\Data\\a.txt")));
  EXPECT_EQ(first.GetSize().GetDword64(), 3u);
}

}  // namespace
