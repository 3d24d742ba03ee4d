// Filters: texts to filters, the path rule at and below its depth, includes after excludes,
// a task's lists against the global ones, removal by owner, and the profile's sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ods_fixture.h"
#include "odsxflt_int.h"
#include "odsxtask_int.h"

namespace {

using ods_fixture::OdsTest;

// Checks which names the exclude and include lists reject, by adding filters through
// OdsClsAddFilter and asking OdsClsCheckPathFilter about a file under a made-up parent path. Each
// test starts from freshly initialised global lists, and SetUp records how many excludes are
// present so that later counts are compared with that baseline. Tests that pass no task use the
// global lists alone, while one test adds lists of a task's own. The profile test initialises the
// filters a second time, from a profile text.
_tagDTBPATH PathOf(const std::vector<std::pair<uint32_t, std::string>>& components) {
  _tagDTBPATH path{};
  for (const auto& [classId, name] : components) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
    EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  }
  return path;
}

// A file below the anchor (class 1536) through the given directories.
_tagDTBPATH Below(const std::vector<std::string>& directories) {
  std::vector<std::pair<uint32_t, std::string>> components{{0x180, "host"}, {1536, "root"}};
  for (const std::string& directory : directories) components.push_back({0x602, directory});
  return PathOf(components);
}

class FilterTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the filters are touched.
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitFilters(0), SVC_OK);
    // On the catalog server the database directory is excluded from the start.
    baseline_ = Count(*OdsClsGetGlobalExcludeList());
  }
  void TearDown() override {
    // Filters go before the base fixture is taken down, the reverse of SetUp.
    SUP_IGNORE_STATUS(PrvDeinitFilters());
    OdsTest::TearDown();
  }
  // Returns 1 for an excluded name and 0 otherwise; without a task only the global lists are
  // consulted.
  uint32_t Excluded(const std::vector<std::string>& directories, const char* name,
                    _tagODSTSK* task = nullptr) {
    const _tagDTBPATH parent = Below(directories);
    return OdsClsCheckPathFilter(task, &parent, name, 0x603);
  }
  static uint32_t Count(const ODS_FILTER_LIST& list) {
    uint32_t count = 0;
    for (const ODS_FILTER* at = list.first; at != nullptr; at = at->next) ++count;
    return count;
  }
  static const ODS_FILTER* Last() { return OdsClsGetGlobalExcludeList()->last; }
  uint32_t baseline_ = 0;
};

TEST_F(FilterTest, RecursivePathExcludesAtAndBelowItsDepth) {
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_RECURSIVE_EXCLUDE, "/tmp/*.log", 0), SVC_OK);
  // Relies on a new filter being appended at the tail, behind the entries counted in baseline_.
  const ODS_FILTER* filter = Last();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->type, ODS_FILTER_RECURSIVE_EXCLUDE);
  EXPECT_EQ(filter->path.count, 2u);
  // The filter has two components. tmp/x/y/a.log matches because its first directory is tmp and
  // its name fits *.log, whatever lies between. A.LOG shows that case is ignored, a.log alone is
  // too shallow, and var/tmp fails because matching starts at the root.
  const struct {
    std::vector<std::string> directories;
    const char* name;
    uint32_t excluded;
  } cases[] = {
      {{"tmp", "x", "y"}, "a.log", 1}, {{"tmp", "x", "y"}, "a.txt", 0},
      {{"tmp"}, "A.LOG", 1},           {{}, "a.log", 0},
      {{"var", "tmp"}, "a.log", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded(c.directories, c.name), c.excluded) << c.name << " " << c.directories.size();
  }
}

TEST_F(FilterTest, ExactPathExcludesOnlyAtItsDepth) {
  // A backslash separates like a slash, and the leading separator may be left out.
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_PATH_EXCLUDE, "tmp\\*.log", 0), SVC_OK);
  EXPECT_EQ(Excluded({"tmp"}, "a.log"), 1u);
  EXPECT_EQ(Excluded({"tmp", "x"}, "a.log"), 0u);
}

TEST_F(FilterTest, ObjectFilterMatchesTheName) {
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_OBJECT_EXCLUDE, "*.tmp", 0), SVC_OK);
  EXPECT_EQ(Excluded({"a", "b"}, "x.tmp"), 1u);
  EXPECT_EQ(Excluded({}, "X.TMP"), 1u);
  // The pattern must cover the whole name, so text after .tmp prevents a match.
  EXPECT_EQ(Excluded({}, "x.tmp.keep"), 0u);
}

TEST_F(FilterTest, IncludeAfterExcludeWinsAndAloneDoesNothing) {
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_OBJECT_INCLUDE, "keep.*", 0), SVC_OK);
  EXPECT_EQ(Excluded({}, "keep.tmp"), 0u);
  // The include was added first and still wins, so the order of adding does not matter.
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_OBJECT_EXCLUDE, "*.tmp", 0), SVC_OK);
  EXPECT_EQ(Excluded({}, "keep.tmp"), 0u);
  EXPECT_EQ(Excluded({}, "drop.tmp"), 1u);
}

TEST_F(FilterTest, TextsWithoutAComponentAndUnknownTypesAreRefusedOrIgnored) {
  // The last text is a run of separators only, which leaves no component, just like the empty one.
  for (const char* text : {"/", "", "\\//\\"}) {
    EXPECT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_PATH_EXCLUDE, text, 0), SVC_BAD_ARGUMENT) << text;
  }
  // An unknown type is answered with SVC_OK but adds nothing, which the count below confirms.
  EXPECT_EQ(OdsClsAddFilter(nullptr, 5, "a", 0), SVC_OK);
  EXPECT_EQ(Count(*OdsClsGetGlobalExcludeList()), baseline_);
}

TEST_F(FilterTest, SameFilterTwiceIsListedOnceAndRemovalFindsIt) {
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_PATH_EXCLUDE, "a/b", 0), SVC_OK);
  // Leading and trailing separators do not make a different filter, so this equals "a/b".
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_PATH_EXCLUDE, "/a/b/", 0), SVC_OK);
  EXPECT_EQ(Count(*OdsClsGetGlobalExcludeList()), baseline_ + 1);
  EXPECT_EQ(OdsClsRemoveFilter(nullptr, ODS_FILTER_PATH_EXCLUDE, "a/b", 0), SVC_NOT_FOUND);
  EXPECT_EQ(Count(*OdsClsGetGlobalExcludeList()), baseline_);
  EXPECT_EQ(Excluded({"a"}, "b"), 0u);
}

TEST_F(FilterTest, RemovalByOwnerWithoutOwnerIsRefused) {
  EXPECT_EQ(OdsClsRemoveFilter(nullptr, ODS_FILTER_ALL_OF_OWNER, nullptr, 0),
            ODS_STATUS_BAD_HANDLE);
}

TEST_F(FilterTest, TaskListsOverrideTheGlobalAnswerOnlyWhenTheyMatch) {
  // Value-initialised, so both of its lists start empty and the global answer stands at first.
  _tagODSTSK* task = new _tagODSTSK{};
  ASSERT_EQ(OdsClsAddFilter(nullptr, ODS_FILTER_OBJECT_EXCLUDE, "*.tmp", 0), SVC_OK);
  EXPECT_EQ(Excluded({}, "a.tmp", task), 1u);
  ASSERT_EQ(OdsClsAddFilter(task, ODS_FILTER_OBJECT_INCLUDE, "a.tmp", 0), SVC_OK);
  // The task's include overrides the global *.tmp for a.tmp only; b.tmp matches neither task list
  // and stays excluded.
  EXPECT_EQ(Excluded({}, "a.tmp", task), 0u);
  EXPECT_EQ(Excluded({}, "b.tmp", task), 1u);
  EXPECT_EQ(Excluded({}, "a.tmp"), 1u);
  ASSERT_EQ(OdsClsAddFilter(task, ODS_FILTER_OBJECT_EXCLUDE, "*.doc", 0), SVC_OK);
  EXPECT_EQ(Excluded({}, "x.doc", task), 1u);
  EXPECT_EQ(Excluded({}, "x.doc"), 0u);
  // The filters added for the task hang on these two lists, so they are released while the record
  // still exists.
  PrvOdsReleaseFilterList(&task->exclude);
  PrvOdsReleaseFilterList(&task->include);
  delete task;
}

class ProfileFilterTest : public FilterTest {
 protected:
  std::string Profile() override {
    return "[exclude.all]\nobject=*.tmp\nPATH=/tmp/*.log /S\nother=ignored\n";
  }
};

TEST_F(ProfileFilterTest, SectionKeysBecomeFiltersWithTheRecursiveEnding) {
  // SetUp initialised the filters with 0, so they are dropped and built again from profile_.
  SUP_IGNORE_STATUS(PrvDeinitFilters());
  ASSERT_EQ(PrvInitFilters(profile_), SVC_OK);
  EXPECT_EQ(Excluded({}, "x.tmp"), 1u);
  EXPECT_EQ(Excluded({"tmp", "x", "y"}, "a.log"), 1u);
  EXPECT_EQ(Excluded({"tmp", "x", "y"}, "a.txt"), 0u);
  // Two more than the baseline: object and PATH each give one filter, and the key "other" gives
  // none.
  EXPECT_EQ(Count(*OdsClsGetGlobalExcludeList()), baseline_ + 2);
}

}  // namespace
