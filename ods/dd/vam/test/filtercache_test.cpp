// The object filter cache's document and file: the golden document and its reading back, what a
// damaged document leaves of a filter, the version, the day's age on the kernel's clock, files
// that are missing, oversized or no document, and saves failing at each of their steps.
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kfilter.h"
#include "kfiltercache.h"
#include "sup/datetime.h"
#include "sup/trace.h"
#include "thread_int.h"
#include "vam_fixture.h"
#include "vam_trace.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kVolumeA[] = "\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\";
constexpr char kVolumeB[] = "\\\\?\\Volume{b0000000-0000-0000-0000-00000000000b}\\";
// {1, 0x1_0000_0005}, 8 bytes each, least significant first.
constexpr char kTwoIds[] = "AQAAAAAAAAAFAAAAAQAAAA==";

// Two objects: one with ids {1, 0x1_0000_0005} on volume A and none on volume B (volumes sort
// by descending name), one without volumes.
constexpr char kGolden[] =
    "<?xml version=\"1.2\" encoding=\"utf-8\" ?>\n"
    "<volumeFilters timeStamp=\"1700000000\" version=\"1.2\">\n"
    "    <objectFilter objectName=\"System State\\Registry\" time=\"1699990000\" "
    "size=\"4096\">\n"
    "        <volumeFilter guidPath=\"\\\\?\\Volume{b0000000-0000-0000-0000-00000000000b}\\\" "
    "inodes=\"\" count=\"0\" />\n"
    "        <volumeFilter guidPath=\"\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\\" "
    "inodes=\"AQAAAAAAAAAFAAAAAQAAAA==\" count=\"2\" />\n"
    "    </objectFilter>\n"
    "    <objectFilter objectName=\"System State\\Writer &amp; Co\" time=\"-5\" "
    "size=\"18446744073709551615\" />\n"
    "</volumeFilters>\n";

// The attributes of one volumeFilter element as text. A null pointer leaves the attribute out,
// while an empty string writes it with no content, so the two cases can be tested apart.
struct VolumeText {
  char const* guidPath;
  char const* inodes;
  char const* count;
};

// A filter as an element of those attributes reads.
std::shared_ptr<vam::KFilter> FilterOf(char const* time, char const* size,
                                       std::vector<VolumeText> const& volumes) {
  // Builds the element in memory instead of parsing text, so attribute values that would need
  // escaping, or that are malformed as numbers, reach LoadFromXml unchanged.
  TiXmlElement element("objectFilter");
  if (time != nullptr) element.SetAttribute("time", time);
  if (size != nullptr) element.SetAttribute("size", size);
  for (auto const& volume : volumes) {
    auto* child = new TiXmlElement("volumeFilter");
    if (volume.guidPath != nullptr) child->SetAttribute("guidPath", volume.guidPath);
    if (volume.inodes != nullptr) child->SetAttribute("inodes", volume.inodes);
    if (volume.count != nullptr) child->SetAttribute("count", volume.count);
    // The parent element takes ownership of the child and deletes it with itself, which is why the
    // child is allocated with new and not freed here.
    element.LinkEndChild(child);
  }
  auto filter = std::make_shared<vam::KFilter>();
  filter->LoadFromXml(element);
  return filter;
}

// Fills in the GUID path alone. Lookups in the tests build their volume this way, so they depend
// on the path that was stored in the document and not on a drive letter.
KB::KVolume VolumeOf(char const* guidPath) {
  KB::KVolume::_tagVOL_INFO info;
  info.guid = KB::KString(guidPath);
  return KB::KVolume(info);
}

// A filter of ids 1 to `count` on volume A.
std::shared_ptr<vam::KFilter> ManyIds(uint64_t count) {
  std::string bytes;
  for (uint64_t id = 1; id <= count; ++id) {
    // Writes the id least significant byte first, the order the document uses: id 258, which is
    // 0x102, becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(id >> (8 * i)));
  }
  const std::string inodes = KB::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                               static_cast<unsigned int>(bytes.size()));
  // The count attribute has to equal the number of ids, or the load would drop them. The size of 2
  // is unrelated to the ids; the tests using this filter need its bulk, not its total.
  return FilterOf("1", "2", {{kVolumeA, inodes.c_str(), std::to_string(count).c_str()}});
}

// The UTC seconds of a time of the process clock, which is local time.
int64_t UtcOf(int64_t local) {
  // The bias is in minutes and is added to local time to reach UTC: a bias of 60 turns 1700000000
  // into 1700003600. Expected values go through this conversion so that the tests hold in whatever
  // time zone they run.
  int32_t minutes = 0;
  EXPECT_EQ(SvcGetUtcBiasTime(&minutes), SVC_OK);
  return local + int64_t{minutes} * 60;
}

// Volume A is loaded before volume B although the golden text lists B first, so the order in the
// document comes from the filter's own sorting and not from the order of loading.
vam::CachedFilters GoldenFilters() {
  vam::CachedFilters filters;
  filters[KB::KString("System State\\Registry")] =
      FilterOf("1699990000", "4096", {{kVolumeA, kTwoIds, "2"}, {kVolumeB, "", "0"}});
  filters[KB::KString("System State\\Writer & Co")] = FilterOf("-5", "18446744073709551615", {});
  return filters;
}

// The kernel's clock stands still, so a set time does not move while a test looks at it.
uint64_t ReadStillClock(void*) {
  return 9000000;
}

class FilterCacheTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize));
    // With the kernel clock held, a time given to SvcSetTime is still the same when a later call
    // stamps an entry or a document, so the tests can compare times exactly.
    PrvSetKernelClock(ReadStillClock, nullptr);
    temp_ = fs::path(fresh_world::Environment::Folder()) / "c" / "Temp";
    fs::create_directories(temp_);
  }
  // The set time and the clock hook outlive the fixture object, so both are put back before the
  // base class tears down.
  void TearDown() override {
    EXPECT_EQ(SvcSetTime(0), SVC_OK);
    PrvSetKernelClock(nullptr, nullptr);
    VamTest::TearDown();
  }
  // The same file as WorldFile, seen from the host. The cache under test uses the C:\Temp path,
  // while the tests write, read and resize the file through this one; the two must keep naming the
  // same file.
  fs::path HostFile() const { return temp_ / vam::kFilterCacheName; }
  static KB::KString WorldFile() { return KB::KString("C:\\Temp\\vamvolumefilter.xml"); }
  // Binary mode keeps line ends as they are, which the byte for byte comparisons with the golden
  // text need. The temporary stream closes at the end of the statement, so the text is on disk
  // before a Load follows.
  void Put(std::string const& text) const { std::ofstream(HostFile(), std::ios::binary) << text; }
  std::string Get() const {
    std::ifstream in(HostFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts whatever is in the folder besides the cache file, so it needs no knowledge of how the
  // temporary file is named. A test that put another file in this folder would make it report
  // true.
  bool TemporaryLeft() const {
    for (auto const& entry : fs::directory_iterator(temp_)) {
      if (entry.path().filename() != vam::kFilterCacheName) return true;
    }
    return false;
  }

  fs::path temp_;
};

TEST_F(FilterCacheTest, GoldenDocumentAndItsReadingBack) {
  const std::string text = vam::EncodeFilterCache(GoldenFilters(), 1700000000);
  EXPECT_EQ(text, kGolden);

  vam::CachedFilters read;
  ASSERT_TRUE(vam::DecodeFilterCache(kGolden, read));
  ASSERT_EQ(read.size(), 2u);
  auto const& registry = read.at(KB::KString("System State\\Registry"));
  EXPECT_EQ(registry->GetTime(), 1699990000);
  EXPECT_EQ(registry->GetSize().GetDword64(), 4096u);
  EXPECT_EQ(registry->GetFileCount(), 2u);
  EXPECT_TRUE(registry->Contains(VolumeOf(kVolumeA), 1));
  // The second id needs more than 32 bits. A reader that kept the low half alone would hold 5 and
  // fail here.
  EXPECT_TRUE(registry->Contains(VolumeOf(kVolumeA), 0x100000005ull));
  EXPECT_EQ(registry->GetVolumes().size(), 2u);
  auto const& writer = read.at(KB::KString("System State\\Writer & Co"));
  EXPECT_EQ(writer->GetTime(), -5);
  EXPECT_EQ(writer->GetSize().GetDword64(), 18446744073709551615ull);
  EXPECT_TRUE(writer->GetVolumes().empty());
  // Encoding what was read must give the golden text again, which covers the fields not looked at
  // one by one above.
  EXPECT_EQ(vam::EncodeFilterCache(read, 1700000000), kGolden);
}

TEST_F(FilterCacheTest, KeysSortByteWise) {
  vam::CachedFilters filters;
  // Bytes compare as unsigned values: "B" (0x42) comes before "a" (0x61), and "a" followed by 0xC3
  // comes after "ab", since 0xC3 is above 0x62. A signed comparison would put it before "ab", and
  // one that ignores case would move "B".
  for (char const* key : {"b", "B", "a\xc3\xa9", "a", "ab"}) {
    filters[KB::KString(key)] = std::make_shared<vam::KFilter>();
  }
  std::vector<std::string> order;
  for (auto const& [key, filter] : filters) order.emplace_back(static_cast<char const*>(key));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "a\xc3\xa9", "b"}));
}

// Two kinds of damage have different results. A volume path that is not a plain GUID path drops
// the whole entry, while ids that do not fit their count leave the volume in the filter with no
// ids at all, not with those that could be read.
TEST_F(FilterCacheTest, DamagedVolumeEntries) {
  constexpr char kNoSeparator[] = "\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}";
  constexpr char kNotHex[] = "\\\\?\\Volume{g0000000-0000-0000-0000-00000000000a}\\";
  constexpr char kBelow[] = "\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\x";
  struct Case {
    char const* what;
    VolumeText volume;
    size_t volumes;    // kept in the filter
    uint64_t ids;      // kept in the filter
    // The first number is the count as read from the attribute, the second the distinct ids found.
    // One id given twice with a count of 2 reads "2 1"; a count of 2 to the power of 64 does not
    // fit and reads as 0, giving "0 2". The extra byte case reads "2 2", since a remainder that is
    // no whole id is refused even when the numbers agree.
    char const* line;  // the CRITICAL line of a count that does not match
  } const cases[] = {
      {"two ids for three", {kVolumeA, kTwoIds, "3"}, 1, 0, "Filter count doesn't match 3 2"},
      {"two ids for one", {kVolumeA, kTwoIds, "1"}, 1, 0, "Filter count doesn't match 1 2"},
      {"a byte beyond the ids",
       {kVolumeA, "AQAAAAAAAAAFAAAAAQAAAAc=", "2"},
       1,
       0,
       "Filter count doesn't match 2 2"},
      {"one id twice",
       {kVolumeA, "AQAAAAAAAAABAAAAAAAAAA==", "2"},
       1,
       0,
       "Filter count doesn't match 2 1"},
      {"count out of range",
       {kVolumeA, kTwoIds, "18446744073709551616"},
       1,
       0,
       "Filter count doesn't match 0 2"},
      {"count not a number", {kVolumeA, kTwoIds, "2x"}, 1, 0, "Filter count doesn't match 0 2"},
      {"no inodes", {kVolumeA, nullptr, "0"}, 1, 0, nullptr},
      {"no inodes for two", {kVolumeA, nullptr, "2"}, 1, 0, "Filter count doesn't match 2 0"},
      {"matching", {kVolumeA, kTwoIds, "2"}, 1, 2, nullptr},
      {"drive letter", {"C:\\", kTwoIds, "2"}, 0, 0, nullptr},
      {"no separator", {kNoSeparator, kTwoIds, "2"}, 0, 0, nullptr},
      {"not hex", {kNotHex, kTwoIds, "2"}, 0, 0, nullptr},
      {"below the volume", {kBelow, kTwoIds, "2"}, 0, 0, nullptr},
      {"no guid path", {nullptr, kTwoIds, "2"}, 0, 0, nullptr},
  };
  for (auto const& c : cases) {
    TraceWatch lines;
    const auto filter = FilterOf("1", "2", {c.volume});
    EXPECT_EQ(filter->GetVolumes().size(), c.volumes) << c.what;
    EXPECT_EQ(filter->GetFileCount(), c.ids) << c.what;
    EXPECT_EQ(filter->GetTime(), 1) << c.what;
    // The first check counts mismatch lines whatever their numbers, so an unexpected or repeated
    // one fails; the second looks for the exact numbers.
    EXPECT_EQ(lines.Count("KFilter Filter count doesn't match", vam::kTraceCritical),
              c.line != nullptr ? 1u : 0u)
        << c.what;
    if (c.line != nullptr) {
      EXPECT_EQ(lines.Count(std::string("KFilter ") + c.line, vam::kTraceCritical), 1u) << c.what;
    }
  }
}

// A value that does not fit is replaced by 0, not clamped to the nearest limit:
// 9223372036854775808 is one above the largest signed time and gives 0. Trailing letters, a hex
// prefix and a leading blank also give 0. "-1" is a valid time but not a valid size, as sizes are
// unsigned.
TEST_F(FilterCacheTest, NumbersOutOfRangeReadAsZero) {
  struct Case {
    char const* time;
    char const* size;
    int64_t wantTime;
    uint64_t wantSize;
  } const cases[] = {
      {"-9223372036854775808", "18446744073709551615", INT64_MIN, UINT64_MAX},
      {"9223372036854775808", "18446744073709551616", 0, 0},
      {"-1", "-1", -1, 0},
      {"12x", "0x10", 0, 0},
      {"", " 5", 0, 0},
      {nullptr, nullptr, 0, 0},
  };
  for (auto const& c : cases) {
    const auto filter = FilterOf(c.time, c.size, {});
    EXPECT_EQ(filter->GetTime(), c.wantTime) << (c.time ? c.time : "none");
    EXPECT_EQ(filter->GetSize().GetDword64(), c.wantSize) << (c.size ? c.size : "none");
  }
}

TEST_F(FilterCacheTest, OtherVersionLoadsNothingAndIsRewritten) {
  std::string old = kGolden;
  // The searched text is 14 characters long and ends in ">", so it matches the root element and
  // not the XML declaration, whose version is followed by a blank.
  old.replace(old.find("version=\"1.2\">"), 14, "version=\"1.0\">");
  Put(old);
  vam::KFilterCache cache;
  cache.Load(WorldFile());
  EXPECT_TRUE(cache.Entries().empty());
  ASSERT_TRUE(cache.Save(WorldFile()));
  vam::CachedFilters read;
  ASSERT_TRUE(vam::DecodeFilterCache(Get(), read));
  EXPECT_TRUE(read.empty());
  EXPECT_NE(Get().find("<volumeFilters timeStamp=\""), std::string::npos);
  // With no entries the root closes itself. The time stamp between the two searched pieces is left
  // unchecked, because this test sets no time.
  EXPECT_NE(Get().find("\" version=\"1.2\" />"), std::string::npos) << Get();
}

TEST_F(FilterCacheTest, SavedCacheLoadsBackAfterARestart) {
  ASSERT_EQ(SvcSetTime(1700000000), SVC_OK);
  {
    vam::KFilterCache cache;
    // Update replaces the time each filter came with, here 1699990000 and -5, by the current one.
    // That is why the time has to be set before this loop.
    for (auto const& [key, filter] : GoldenFilters()) cache.Update(key, filter);
    ASSERT_TRUE(cache.Save(WorldFile()));
  }
  EXPECT_FALSE(TemporaryLeft());
  TraceWatch lines;
  // A second cache object that shares nothing with the first but the file stands in for the
  // restart.
  vam::KFilterCache cache;
  cache.Load(WorldFile());
  EXPECT_EQ(lines.Count("KObjectFilterManager Loaded filter cache C:\\Temp\\vamvolumefilter.xml",
                        vam::kTraceVamSize),
            1u);
  const auto entries = cache.Entries();
  ASSERT_EQ(entries.size(), 2u);
  auto filters = GoldenFilters();
  // Gives the expected filters the stamp Update put on the saved ones.
  for (auto& [key, filter] : filters) filter->SetTime(UtcOf(1700000000));
  // Encoding both sides with the same arbitrary time stamp compares names, times, sizes, volumes
  // and ids in one step.
  EXPECT_EQ(vam::EncodeFilterCache(entries, 1), vam::EncodeFilterCache(filters, 1));
}

TEST_F(FilterCacheTest, FilesThatLoadNothing) {
  struct Case {
    char const* what;
    std::function<void(fs::path const&)> make;
    char const* line;
  } const cases[] = {
      {"missing", [](fs::path const&) {}, "Filter cache not found C:\\Temp\\vamvolumefilter.xml"},
      {"not a document", [](fs::path const& file) { std::ofstream(file) << "<volumeFilters"; },
       "Failed to load filter cache C:\\Temp\\vamvolumefilter.xml"},
      {"no root", [](fs::path const& file) { std::ofstream(file) << "<?xml version=\"1.0\"?>"; },
       "Failed to load filter cache C:\\Temp\\vamvolumefilter.xml"},
      // A lead byte whose character is cut by the end would carry the parser past it.
      {"a cut character at the end",
       [](fs::path const& file) { std::ofstream(file) << kGolden << "\xEA"; },
       "Failed to load filter cache C:\\Temp\\vamvolumefilter.xml"},
      {"nested deeper than a cache",
       [](fs::path const& file) {
         std::ofstream out(file);
         // Leaves 17 elements open, one inside the other, each with the accepted version, so the
         // version cannot be the reason for refusal.
         for (int level = 0; level < 17; ++level) out << "<volumeFilters version=\"1.2\">";
       },
       "Failed to load filter cache C:\\Temp\\vamvolumefilter.xml"},
      {"above 256 MiB",
       [](fs::path const& file) {
         std::ofstream(file) << kGolden;
         // Extends the valid document with zeros to one byte over the limit. The content would
         // load, so the size alone decides.
         fs::resize_file(file, vam::kFilterCacheMaxBytes + 1);
       },
       "Failed to load filter cache C:\\Temp\\vamvolumefilter.xml"},
  };
  for (auto const& c : cases) {
    std::error_code ignored;
    // Clears what the previous row left; the "missing" row depends on it. The error code overload
    // keeps an absent file from throwing.
    fs::remove(HostFile(), ignored);
    c.make(HostFile());
    TraceWatch lines;
    vam::KFilterCache cache;
    cache.Load(WorldFile());
    EXPECT_TRUE(cache.Entries().empty()) << c.what;
    EXPECT_EQ(lines.Count(c.line, vam::kTraceVamSize), 1u) << c.what;
    EXPECT_EQ(lines.Count("Loaded filter cache", vam::kTraceVamSize), 0u) << c.what;
  }
  std::error_code ignored;
  fs::remove(HostFile(), ignored);
  // At the limit the file is read (and here, with trailing zeros, parsed as far as the zero).
  { std::ofstream(HostFile()) << kGolden; }
  // The braces above close the stream first, so the text is on disk before the file is grown.
  // Exactly at the limit, the same content that was refused one byte later has to load both
  // entries.
  fs::resize_file(HostFile(), vam::kFilterCacheMaxBytes);
  vam::KFilterCache cache;
  cache.Load(WorldFile());
  EXPECT_EQ(cache.Entries().size(), 2u);
  fs::remove(HostFile(), ignored);
}

TEST_F(FilterCacheTest, ReadyOnceOlderThanADay) {
  const int64_t start = 1700000000;
  ASSERT_EQ(SvcSetTime(static_cast<uint32_t>(start)), SVC_OK);
  vam::KFilterCache cache;
  const KB::KString key("System State\\Registry");
  // A key without an entry counts as ready.
  EXPECT_TRUE(cache.IsReady(key));
  cache.Update(key, std::make_shared<vam::KFilter>());
  EXPECT_EQ(cache.Find(key)->GetTime(), UtcOf(start));
  struct Case {
    int64_t age;
    bool ready;
  } const cases[] = {{0, false}, {86400, false}, {86401, true}, {200000, true}};
  // Moves the time while the entry keeps its stamp. The limit is strict: at 86400 seconds the
  // entry is not ready, at 86401 it is.
  for (auto const& c : cases) {
    ASSERT_EQ(SvcSetTime(static_cast<uint32_t>(start + c.age)), SVC_OK);
    EXPECT_EQ(cache.IsReady(key), c.ready) << c.age;
  }
}

TEST_F(FilterCacheTest, TotalsAndTheMergeOfAllEntries) {
  vam::KFilterCache cache;
  EXPECT_EQ(cache.GetFilterTotals().GetDword64(), 0u);
  EXPECT_EQ(cache.GetFilterFileCount(), 0u);
  constexpr char kOneAndThree[] = "AQAAAAAAAAADAAAAAAAAAA==";  // {1, 3}
  cache.Update(KB::KString("a"), FilterOf("1", "100", {{kVolumeA, kTwoIds, "2"}}));
  cache.Update(KB::KString("b"),
               FilterOf("1", "23", {{kVolumeA, kOneAndThree, "2"}, {kVolumeB, kTwoIds, "2"}}));
  EXPECT_EQ(cache.GetFilterTotals().GetDword64(), 123u);
  // Ids are counted per entry, an id two entries share twice.
  EXPECT_EQ(cache.GetFilterFileCount(), 6u);
  vam::KFilter target;
  cache.MergeAll(target);
  // Volume A ends with three ids, as 1 is in both entries, and volume B with two, making 5 where
  // the per-entry count gives 6.
  EXPECT_EQ(target.GetFileCount(), 5u);
  for (uint64_t id : {uint64_t{1}, uint64_t{3}, uint64_t{0x100000005}}) {
    EXPECT_TRUE(target.Contains(VolumeOf(kVolumeA), id)) << id;
  }
  EXPECT_TRUE(target.Contains(VolumeOf(kVolumeB), 0x100000005ull));
  // Ids belong to their volume: 3 was given for volume A alone.
  EXPECT_FALSE(target.Contains(VolumeOf(kVolumeB), 3));
  // A merge carries over ids but not byte totals, so the target stays at 0 although the entries
  // add up to 123.
  EXPECT_EQ(target.GetSize().GetDword64(), 0u);
}

// Every step of a save failing in turn leaves the previous file whole and no temporary file;
// a save that gets through leaves the new file.
TEST_F(FilterCacheTest, FailedSaveKeepsThePreviousFile) {
  ASSERT_EQ(SvcSetTime(1700000000), SVC_OK);
  Put(kGolden);
  vam::KFilterCache cache;
  // Ids enough for the text to take more than one write.
  cache.Update(KB::KString("big"), ManyIds(200000));
  const std::string fresh = vam::EncodeFilterCache(cache.Entries(), UtcOf(1700000000));
  // 200000 ids of 8 bytes are 1600000 bytes, or 2133336 characters in base64, just above 2 MiB.
  // The steps below let two writes pass and fail the third, so a text that fitted into fewer
  // writes would never reach that failure.
  ASSERT_GT(fresh.size(), 2u << 20);

  struct Step {
    char const* call;
    // How many calls succeed before the failing one; 1 with WriteFile fails the second write, when
    // part of the text is already in the temporary file.
    uint64_t passing;
    DWORD error;
  } const steps[] = {
      {"CreateFileW", 0, ERROR_ACCESS_DENIED},  {"WriteFile", 0, ERROR_DISK_FULL},
      {"WriteFile", 1, ERROR_DISK_FULL},        {"WriteFile", 2, W32SIM_FAIL_WITHOUT_ERROR},
      {"FlushFileBuffers", 0, ERROR_DISK_FULL}, {"MoveFileExW", 0, ERROR_ACCESS_DENIED},
  };
  for (auto const& step : steps) {
    TraceWatch lines;
    W32SimFailCallAfter(step.call, step.passing, step.error);
    EXPECT_FALSE(cache.Save(WorldFile())) << step.call << " " << step.passing;
    // Disarms the failure before the next step arms its own.
    W32SimFailCalls(step.call, 0, 0);
    EXPECT_EQ(Get(), kGolden) << step.call << " " << step.passing;
    EXPECT_FALSE(TemporaryLeft()) << step.call;
    EXPECT_EQ(lines.Count("KObjectFilterManager Failed to save filter inode cache "
                          "C:\\Temp\\vamvolumefilter.xml",
                          vam::kTraceCritical),
              1u)
        << step.call;
  }
  // The same cache object has been through six failed saves, so this also shows that a failure
  // leaves its entries intact.
  ASSERT_TRUE(cache.Save(WorldFile()));
  EXPECT_EQ(Get(), fresh);
  EXPECT_FALSE(TemporaryLeft());
}

// A countdown over each call a save makes (the temporary file's creation, every write, the
// flush and the rename): whichever one fails, the file is the previous one or the new one,
// whole, no temporary file is left, and the save says which.
TEST_F(FilterCacheTest, CountdownLeavesTheOldOrTheNewFile) {
  ASSERT_EQ(SvcSetTime(1700000000), SVC_OK);
  vam::KFilterCache cache;
  for (auto const& [key, filter] : GoldenFilters()) cache.Update(key, filter);
  cache.Update(KB::KString("big"), ManyIds(300000));
  const std::string fresh = vam::EncodeFilterCache(cache.Entries(), UtcOf(1700000000));
  // 300000 ids give 3200000 base64 characters, above the 3145728 of 3 MiB.
  ASSERT_GT(fresh.size(), 3u << 20);
  for (char const* call : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    uint64_t passing = 0;
    for (; passing < 100; ++passing) {
      // Puts the old file back each round, so the comparison below can tell a kept file from a
      // replaced one.
      Put(kGolden);
      const uint64_t before = W32SimCallCount(call);
      W32SimFailCallAfter(call, passing, ERROR_DISK_FULL);
      const bool saved = cache.Save(WorldFile());
      // True if the save made more calls than were let through, meaning the failure was hit. With
      // a single flush, round 0 gives 1 > 0 and the save must fail; round 1 gives 1 > 1, so the
      // save must succeed and the loop ends with passing at 1.
      const bool reached = W32SimCallCount(call) - before > passing;
      W32SimFailCalls(call, 0, 0);
      EXPECT_EQ(saved, !reached) << call << " " << passing;
      EXPECT_EQ(Get(), saved ? fresh : std::string(kGolden)) << call << " " << passing;
      EXPECT_FALSE(TemporaryLeft()) << call << " " << passing;
      if (!reached) break;
    }
    // A value of 0 would mean that a save makes no such call and nothing was tested; 100 would
    // mean that no save ever got through.
    EXPECT_GT(passing, 0u) << call;
    EXPECT_LT(passing, 100u) << call;
  }
}

}  // namespace
