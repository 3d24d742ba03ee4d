// Tests of the backup list's streams: the runner's stream table, where a host's walk cuts new
// streams (machines, file systems, volumes, count and size thresholds), how the walk's enter
// and leave events nest them, and the consolidation of a host's streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbsxbkp_int.h"
#include "dbsxload_int.h"
#include "dbsxobj_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "image_fixture.h"
#include "sup/variant.h"

namespace {

using namespace image_fixture;

constexpr uint32_t kDirectory = 0x602;
// The 64-bit type makes products such as 600 * kMiB 64-bit as well.
constexpr uint64_t kMiB = 1 << 20;

// The fixture plays the part of the walk over one host. Tests make objects, hand them to Process
// or Opened, and call Enter and Leave where the walk would go into or come out of an object. The
// second host is there to show that the operations on one host leave the other's streams alone.
class BackupListTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    if (HasFatalFailure()) return;
    machine_ = Add(root_, CNT_DRV_MACHINE, "alpha");
    host_ = AddHost(machine_, "alpha");
    other_ = AddHost(Add(root_, CNT_DRV_MACHINE, "beta"), "beta");
    context_.runner = runner_.get();
    context_.host = host_;
    // The enter and leave callback receives its context through a variant. It points at the same
    // context_ that Process uses, so both work on one current stream.
    monitor_.type = SVC_VT_POINTER;
    monitor_.value.pointer = &context_;
  }

  // A catalog object below the machine as the walk meets it: selected, with the size given.
  _tagDTBOBJECT Object(uint32_t classId, const std::string& name, uint64_t size = 0,
                       bool selected = true, uint32_t groupWord = 0) {
    const SVC_GUID id = Add(machine_, classId, name.c_str());
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    }
    // The flag, the size and the grouping word are set on the local copy only. The catalog object
    // keeps its own values, which is why code that reads the catalog again needs Volume instead.
    if (selected) object.flags |= DTB_IMAGE_SELECTED;
    // The size is split into two words: 1 << 40 has a low word of 0 and a high word of 0x100.
    object.dataSizeLow = static_cast<uint32_t>(size);
    object.dataSizeHigh = static_cast<uint32_t>(size >> 32);
    object.otherInfo[DTB_VOLUME_GROUP_INFO] = groupWord;
    return object;
  }
  // Fork points are read from the catalog: the volume's grouping word must be stored there.
  _tagDTBOBJECT Volume(const std::string& name, uint32_t groupWord, uint64_t size = 10) {
    _tagDTBOBJECT object = Object(CNT_VOLUME, name, size, true, groupWord);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsUpdateObjectInfo(&engine_, &object.objectId, DTB_VOLUME_GROUP_INFO, groupWord),
          SVC_OK);
    }
    return object;
  }

  uint32_t Process(_tagDTBOBJECT& object) {
    uint32_t status = 0;
    {
      // The stream functions are called with the task locked here and in the other helpers. The
      // guard sits in an inner scope, so it's released before the test goes on to catalog calls.
      const PrvTaskGuard lock(&task_);
      status = PrvTaskStreamProcessObject(&context_, &object);
    }
    return status;
  }
  // The reason of the stream the object opened, 0 when it opened none.
  uint32_t Opened(_tagDTBOBJECT& object) {
    // A new stream shows as a step of the runner's counter. Comparing the current stream pointer
    // wouldn't do, because Enter and Leave can change it without opening anything.
    const uint32_t before = runner_->streamCounter;
    EXPECT_EQ(Process(object), SVC_OK) << object.name;
    if (runner_->streamCounter == before) return 0;
    // The last word of a stream's id is its number, so this checks that the stream just opened has
    // also become the current one.
    EXPECT_EQ(context_.current->head.item.tag.data[3], runner_->streamCounter);
    return context_.current->reason;
  }
  void Enter() { EXPECT_EQ(PrvTaskStreamPushPopCallback(DTB_CURSOR_ENTER, &monitor_), SVC_OK); }
  void Leave() { EXPECT_EQ(PrvTaskStreamPushPopCallback(DTB_CURSOR_LEAVE, &monitor_), SVC_OK); }

  uint32_t Consolidate() {
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(&task_);
      status = PrvTaskStreamConsolodateStreams(&context_);
    }
    return status;
  }

  // Gives the host's streams in table order, which the tests rely on when they compare whole
  // lists. The cast needs the list item to be the first thing in a DTBTSK_STREAM.
  std::vector<DTBTSK_STREAM*> Streams(const DTBTSK_HOST* host) {
    std::vector<DTBTSK_STREAM*> streams;
    for (SVC_LIST_ITEM* at = runner_->streams.list.first; at != nullptr; at = at->next) {
      auto* stream = reinterpret_cast<DTBTSK_STREAM*>(at);
      if (store_fixture::Same(stream->host, host->head.item.tag)) streams.push_back(stream);
    }
    return streams;
  }
  // Each stream of the host as the names of its fork points, in order, without the "n:" prefix
  // that keeps the names of a case's objects apart from an earlier case's.
  std::vector<std::vector<std::string>> Forks() {
    std::vector<std::vector<std::string>> forks;
    for (const DTBTSK_STREAM* stream : Streams(host_)) {
      forks.emplace_back();
      for (uint32_t i = 0; i < stream->forkCount; ++i) {
        const std::string name = stream->forkPoints[i].name;
        // "2:v0 7" becomes "v0 7". For a name without a colon, find gives npos and adding 1 wraps
        // to 0, so the whole name is kept.
        forks.back().push_back(name.substr(name.find(':') + 1));
      }
    }
    return forks;
  }
  // Starts a case: no streams on the host, none current, a fresh prefix for object names.
  std::string NextCase() {
    {
      const PrvTaskGuard lock(&task_);
      SUP_IGNORE_STATUS(PrvBVRReleaseAllUnboundStreamsOnHost(runner_.get(), host_));
    }
    // The current stream may be one of those just released, so the pointer must be dropped before
    // the next object is processed. The first object of a case then has to open a stream itself.
    context_.current = nullptr;
    return std::to_string(++case_) + ":";
  }

  // Puts a stream into the table without a walk, for tests of the table itself. A nonzero claimed
  // value makes a stream that the release of unbound streams passes over. The result is null if
  // the allocation failed.
  DTBTSK_STREAM* Allocate(DTBTSK_HOST* host, std::vector<SVC_GUID> forks, uint32_t claimed = 0) {
    DTBTSK_STREAM* stream = nullptr;
    {
      const PrvTaskGuard lock(&task_);
      EXPECT_EQ(PrvBVRAllocateStream(runner_.get(), host, claimed, 0,
                                     static_cast<uint32_t>(forks.size()), forks.data(), 1, &stream),
                SVC_OK);
    }
    return stream;
  }

  SVC_GUID machine_{};
  DTBTSK_HOST* host_ = nullptr;
  DTBTSK_HOST* other_ = nullptr;
  DTB_IMAGE_CONTEXT context_{};
  SVC_VARIANT monitor_{};
  uint32_t case_ = 0;
};

// ---- Where streams begin ----

struct CountCase {
  const char* name;
  uint32_t threshold;
  std::vector<uint32_t> newAtFile;  // 1-based positions among the 13 files
};

class CountThresholdTest : public BackupListTest, public testing::WithParamInterface<CountCase> {};

// Openings come at every (threshold + 2)th file. A threshold of 2 gives files 4, 8 and 12. A
// threshold of 5 gives file 7, and the next would be 14, beyond the 13 files. A threshold of 0
// switches the count off.
TEST_P(CountThresholdTest, PlainFilesOpenAStreamPastTheCount) {
  const CountCase& c = GetParam();
  context_.performance[DTB_PERFORMANCE_COUNT_THRESHOLD] = c.threshold;
  // The machine and the file system are passed as not selected. They open streams because of their
  // class, which doesn't depend on being selected.
  _tagDTBOBJECT machine = Object(CNT_DRV_MACHINE, "machine", 0, false);
  EXPECT_EQ(Opened(machine), uint32_t{DTB_STREAM_REASON_MACHINE});
  Enter();
  _tagDTBOBJECT fileSystem = Object(DTB_CLASS_FILE_SYSTEM, "fs", 0, false);
  EXPECT_EQ(Opened(fileSystem), uint32_t{DTB_STREAM_REASON_FILE_SYSTEM});
  Enter();
  for (uint32_t n = 1; n <= 13; ++n) {
    if (n == 3) {
      // A stream opened for another reason leaves the count as it is.
      _tagDTBOBJECT volume = Object(CNT_VOLUME, "volume");
      EXPECT_EQ(Opened(volume), uint32_t{DTB_STREAM_REASON_VOLUME});
      // The directory isn't counted as a file: files 1 to 3 pass before file 4 opens a stream,
      // just as 5 to 7 pass before file 8 with no directory among them.
      _tagDTBOBJECT directory = Object(kDirectory, "directory");
      EXPECT_EQ(Opened(directory), 0u);
    }
    _tagDTBOBJECT file = Object(DTB_CLASS_FILE, "file " + std::to_string(n), 1);
    const bool opens = std::find(c.newAtFile.begin(), c.newAtFile.end(), n) != c.newAtFile.end();
    EXPECT_EQ(Opened(file), opens ? uint32_t{DTB_STREAM_REASON_FILE_COUNT} : 0u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CountThresholdTest,
                         testing::Values(CountCase{"Two", 2, {4, 8, 12}}, CountCase{"Five", 5, {7}},
                                         CountCase{"Off", 0, {}}),
                         [](const testing::TestParamInfo<CountCase>& info) {
                           // The case name becomes part of the test's name, where the framework
                           // allows only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The file system comes first because a file that opens no stream needs a current one to join;
// otherwise processing it fails.
TEST_F(BackupListTest, AFileAboveTheSizeThresholdOpensItsOwnStream) {
  context_.performance[DTB_PERFORMANCE_SIZE_THRESHOLD] = 100;
  _tagDTBOBJECT fileSystem = Object(DTB_CLASS_FILE_SYSTEM, "fs", 0, false);
  ASSERT_EQ(Opened(fileSystem), uint32_t{DTB_STREAM_REASON_FILE_SYSTEM});
  // The size is cut down to whole MiB and must then exceed 100. One byte short of 101 MiB counts
  // as 100 and opens nothing, while 101 MiB does. The empty file after it checks that a small file
  // goes back to opening none. In the last size the low word is zero, so the high word must be
  // taken into account.
  const struct {
    uint64_t size;
    uint32_t reason;
  } cases[] = {{100 * kMiB, 0},
               {101 * kMiB - 1, 0},  // counts in whole MiB
               {101 * kMiB, DTB_STREAM_REASON_FILE_SIZE},
               {0, 0},
               {uint64_t{1} << 40, DTB_STREAM_REASON_FILE_SIZE}};
  for (const auto& c : cases) {
    _tagDTBOBJECT file = Object(DTB_CLASS_FILE, "file " + std::to_string(c.size), c.size);
    EXPECT_EQ(Opened(file), c.reason) << c.size;
  }
  // Off, nothing is too large.
  context_.performance[DTB_PERFORMANCE_SIZE_THRESHOLD] = 0;
  _tagDTBOBJECT large = Object(DTB_CLASS_FILE, "large", uint64_t{1} << 40);
  EXPECT_EQ(Opened(large), 0u);
}

// The data stream walks a stream's roots through the job's view: an object below a root that
// opened a stream of its own shows that there, so the walk leaves it to its own stream.
TEST_F(BackupListTest, AnObjectThatOpenedAStreamShowsItThroughTheJobsViewOnly) {
  // A view of its own stands in for the job's, so that what is marked through the job can be told
  // apart from what engine_ sees.
  SVC_HANDLE view = 0;
  _tagDTBRQU request{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateView(0, 1, &view), SVC_OK);
    ASSERT_EQ(DtbClsGetRequest(0, view, &request), SVC_OK);
  }
  // The switch comes before any object is processed, so the marks are made while the runner works
  // through the new view.
  runner_->request = request;
  // A threshold of 1 MiB makes the 3 MiB file open its own stream, while the 10-byte file joins
  // the current one.
  context_.performance[DTB_PERFORMANCE_SIZE_THRESHOLD] = 1;
  _tagDTBOBJECT fileSystem = Object(DTB_CLASS_FILE_SYSTEM, "fs", 0, false);
  ASSERT_EQ(Opened(fileSystem), uint32_t{DTB_STREAM_REASON_FILE_SYSTEM});
  Enter();
  _tagDTBOBJECT large = Object(DTB_CLASS_FILE, "large", 3 * kMiB);
  ASSERT_EQ(Opened(large), uint32_t{DTB_STREAM_REASON_FILE_SIZE});
  _tagDTBOBJECT small = Object(DTB_CLASS_FILE, "small", 10);
  ASSERT_EQ(Opened(small), 0u);
  const struct {
    const _tagDTBOBJECT* object;
    uint32_t throughJob;
  } cases[] = {{&fileSystem, DTB_IMAGE_WORD_OPENED_STREAM},
               {&large, DTB_IMAGE_WORD_OPENED_STREAM},
               {&small, 0}};
  // The database guard is taken only now because the object helper above takes it for itself. From
  // here it is held to the end, over the reads as well as the release of the request and the view.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object->name);
    _tagDTBOBJECT read{};
    EXPECT_EQ(DtbClsGetObject(&request, &c.object->objectId, 0, &read), SVC_OK);
    EXPECT_EQ(read.imageFlags & DTB_IMAGE_WORD_OPENED_STREAM, c.throughJob);
    // Another view knows nothing of the job's streams.
    EXPECT_EQ(DtbClsGetObject(&engine_, &c.object->objectId, 0, &read), SVC_OK);
    EXPECT_EQ(read.imageFlags & DTB_IMAGE_WORD_OPENED_STREAM, 0u);
  }
  // The runner gets its usual request back before the view goes away, so that it isn't left with a
  // request on a released view. The request is returned first, then the view it belongs to.
  runner_->request = engine_;
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
  EXPECT_EQ(DtbClsReleaseView(view), SVC_OK);
}

TEST_F(BackupListTest, ObjectsFlaggedOrOfACuttingClassOpenStreams) {
  // The order matters: the first row opens a stream, so that the last two, which open none, have
  // one to join. The directory class is listed with and without the flag to show that the flag
  // alone makes the difference.
  const struct {
    uint32_t classId;
    uint32_t flags;
    uint32_t reason;
  } cases[] = {{CNT_DRV_MACHINE, 0, DTB_STREAM_REASON_MACHINE},
               {DTB_CLASS_FILE_SYSTEM, 0, DTB_STREAM_REASON_FILE_SYSTEM},
               {kDirectory, DTB_OBJECT_FLAG_OWN_STREAM, DTB_STREAM_REASON_FLAGGED},
               {CNT_VOLUME, 0, DTB_STREAM_REASON_VOLUME},
               {DTB_CLASS_MOUNT_POINT, 0, DTB_STREAM_REASON_VOLUME},
               {DTB_CLASS_UNIX_MOUNT, 0, DTB_STREAM_REASON_VOLUME},
               {kDirectory, 0, 0},
               {DTB_CLASS_FILE, 0, 0}};
  // The number keeps the object names apart, as several rows share a class.
  uint32_t n = 0;
  for (const auto& c : cases) {
    _tagDTBOBJECT object = Object(c.classId, "object " + std::to_string(++n));
    object.flags |= c.flags;
    EXPECT_EQ(Opened(object), c.reason) << std::hex << c.classId << " " << c.flags;
  }
}

TEST_F(BackupListTest, AFileSystemStreamNestsInTheMachineStream) {
  _tagDTBOBJECT machine = Object(CNT_DRV_MACHINE, "machine", 0, false);
  ASSERT_EQ(Opened(machine), uint32_t{DTB_STREAM_REASON_MACHINE});
  // The pointer is kept because the file system's stream is about to replace it as the current
  // one, and Leave must bring exactly this stream back.
  DTBTSK_STREAM* machineStream = context_.current;
  Enter();
  _tagDTBOBJECT fileSystem = Object(DTB_CLASS_FILE_SYSTEM, "fs", 0, false);
  ASSERT_EQ(Opened(fileSystem), uint32_t{DTB_STREAM_REASON_FILE_SYSTEM});
  DTBTSK_STREAM* fileSystemStream = context_.current;
  EXPECT_EQ(fileSystemStream->parent, machineStream);
  Enter();
  // This file is met between Enter and Leave, so its 10 bytes belong to the file system's stream.
  // The file after Leave adds its 20 bytes to the machine's stream. The two opening objects
  // weren't selected and so don't count.
  _tagDTBOBJECT inside = Object(DTB_CLASS_FILE, "inside", 10);
  ASSERT_EQ(Opened(inside), 0u);
  Leave();
  EXPECT_EQ(context_.current, machineStream);
  _tagDTBOBJECT beside = Object(DTB_CLASS_FILE, "beside", 20);
  ASSERT_EQ(Opened(beside), 0u);
  EXPECT_EQ(fileSystemStream->selectedCount, 1u);
  EXPECT_EQ(fileSystemStream->selectedBytes, 10u);
  EXPECT_EQ(machineStream->selectedCount, 1u);
  EXPECT_EQ(machineStream->selectedBytes, 20u);
  // The opening object is marked in its image record.
  DTB_IMAGE_RECORD record{};
  ASSERT_EQ(PrvReadTaskImageRecordEx(&Image(), &task_, &fileSystem.objectId, 1, &record), SVC_OK);
  EXPECT_EQ(record.word & DTB_IMAGE_WORD_OPENED_STREAM, uint32_t{DTB_IMAGE_WORD_OPENED_STREAM});
  // Leaving the machine leaves every stream; an object met then belongs to none.
  Leave();
  EXPECT_EQ(context_.current, nullptr);
  _tagDTBOBJECT after = Object(DTB_CLASS_FILE, "after", 1);
  EXPECT_EQ(Process(after), uint32_t{DTB_STATUS_NO_CURRENT_STREAM});
  // Leaving a stream only takes it off the walk's nesting. Both streams stay in the table and stay
  // counted for the task and the host.
  EXPECT_EQ(task_.streams, 2u);
  EXPECT_EQ(host_->streamsBound, 2u);
}

TEST_F(BackupListTest, AHostWhoseFirstObjectOpensNoStreamFails) {
  _tagDTBOBJECT file = Object(DTB_CLASS_FILE, "file", 1);
  // With no stream opened yet, the file has nowhere to go. The call must fail and must not make a
  // stream for it.
  EXPECT_EQ(Process(file), uint32_t{DTB_STATUS_NO_CURRENT_STREAM});
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  // A restore cuts no streams at all.
  task_.jobClass = DTB_CLASS_RESTORE_JOB;
  // The same object and the same empty table now give success, so the job class decides before a
  // current stream is looked for.
  EXPECT_EQ(Process(file), SVC_OK);
}

TEST_F(BackupListTest, AnUnselectedHostBuildsNothing) {
  // Nothing on the host was marked as selected. The build still succeeds, and it leaves neither a
  // stream nor an image page behind.
  EXPECT_EQ(PrvBuildBackupImage(runner_.get(), host_), SVC_OK);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  EXPECT_EQ(Image().pageCount, 0u);
}

// ---- Consolidation ----

TEST_F(BackupListTest, VolumeStreamsBecomeOneOrOnePerGroupingWord) {
  // With default streams off, the volumes end up in one stream whatever their words. Otherwise
  // volumes with equal words share a stream: for 7, 9, 7 the third joins the first and the second
  // stays alone. A joining stream's fork points go in front, hence v2 before v0.
  const struct {
    uint32_t defaultStreamsOff;
    std::vector<uint32_t> words;
    std::vector<std::vector<std::string>> forks;
  } cases[] = {
      {1, {7, 9}, {{"v1 9", "v0 7"}}},
      {0, {7, 9, 7}, {{"v2 7", "v0 7"}, {"v1 9"}}},
      {0, {7, 9}, {{"v0 7"}, {"v1 9"}}},
  };
  for (const auto& c : cases) {
    const std::string prefix = NextCase();
    host_->defaultStreamsOff = c.defaultStreamsOff;
    for (size_t i = 0; i < c.words.size(); ++i) {
      // The volume is made with its grouping word stored in the catalog, since consolidation works
      // from fork points that are read from there.
      _tagDTBOBJECT volume =
          Volume(prefix + "v" + std::to_string(i) + " " + std::to_string(c.words[i]), c.words[i]);
      ASSERT_EQ(Opened(volume), uint32_t{DTB_STREAM_REASON_VOLUME});
    }
    EXPECT_EQ(Consolidate(), SVC_OK);
    EXPECT_EQ(Forks(), c.forks) << c.defaultStreamsOff << " " << c.words.size();
  }
}

TEST_F(BackupListTest, LargeFileStreamsGatherWhenTheGroupFlagIsSet) {
  context_.performance[DTB_PERFORMANCE_SIZE_THRESHOLD] = 100;
  // The files of 200 MiB each exceed the threshold of 100, so both passes begin with three
  // streams. The flag changes only what consolidation makes of them.
  for (uint32_t group : {0u, 1u}) {
    const std::string prefix = NextCase();
    context_.performance[DTB_PERFORMANCE_GROUP_LARGE] = group;
    for (const char* name : {"big 1", "big 2", "big 3"}) {
      _tagDTBOBJECT file = Object(DTB_CLASS_FILE, prefix + name, 200 * kMiB);
      ASSERT_EQ(Opened(file), uint32_t{DTB_STREAM_REASON_FILE_SIZE});
    }
    EXPECT_EQ(Consolidate(), SVC_OK);
    if (group == 0) {
      EXPECT_EQ(Forks(), (std::vector<std::vector<std::string>>{{"big 1"}, {"big 2"}, {"big 3"}}));
    } else {
      // The later streams are merged into the first one by one, each placing its fork point in
      // front, so the order comes out reversed.
      EXPECT_EQ(Forks(), (std::vector<std::vector<std::string>>{{"big 3", "big 2", "big 1"}}));
      ASSERT_EQ(Streams(host_).size(), 1u);
      EXPECT_EQ(Streams(host_)[0]->selectedCount, 3u);
      // The totals are added up in the merge: three files of 200 MiB make 600 MiB.
      EXPECT_EQ(Streams(host_)[0]->selectedBytes, 600 * kMiB);
    }
  }
}

TEST_F(BackupListTest, ZeroByteStreamsJoinTheFirstStreamWithData) {
  // In the first case the stream with data is the second one, so the empty stream before it moves
  // as well: "fs" goes in front of "full", then "empty b" in front of both. Without any data there
  // is no stream to join.
  const struct {
    uint64_t dataSize;  // of the second volume; the others hold nothing
    std::vector<std::vector<std::string>> forks;
  } cases[] = {{10, {{"empty b", "fs", "full"}}},
               {0, {{"fs"}, {"full"}, {"empty b"}}}};  // none has data: all are kept
  for (const auto& c : cases) {
    const std::string prefix = NextCase();
    _tagDTBOBJECT fileSystem = Object(DTB_CLASS_FILE_SYSTEM, prefix + "fs", 0, false);
    ASSERT_EQ(Opened(fileSystem), uint32_t{DTB_STREAM_REASON_FILE_SYSTEM});
    _tagDTBOBJECT full = Volume(prefix + "full", 1, c.dataSize);
    ASSERT_EQ(Opened(full), uint32_t{DTB_STREAM_REASON_VOLUME});
    // The two volumes have different grouping words, 1 and 2, so grouping by word can't be what
    // brings them together.
    _tagDTBOBJECT empty = Volume(prefix + "empty b", 2, 0);
    ASSERT_EQ(Opened(empty), uint32_t{DTB_STREAM_REASON_VOLUME});
    EXPECT_EQ(Consolidate(), SVC_OK);
    EXPECT_EQ(Forks(), c.forks) << c.dataSize;
  }
}

// ---- The stream table ----

TEST_F(BackupListTest, AMergedSourceLeadsTheTargetsForkPoints) {
  const SVC_GUID first = Add(machine_, DTB_CLASS_FILE, "first");
  const SVC_GUID second = Add(machine_, DTB_CLASS_FILE, "second");
  const SVC_GUID third = Add(machine_, DTB_CLASS_FILE, "third");
  DTBTSK_STREAM* target = Allocate(host_, {third});
  DTBTSK_STREAM* source = Allocate(host_, {first, second});
  ASSERT_NE(target, nullptr);
  ASSERT_NE(source, nullptr);
  // The counts are set by hand because Allocate goes round the walk that would add them up.
  // Different values for the two streams make the sums 3 and 12 unambiguous.
  target->selectedCount = 1;
  target->selectedBytes = 5;
  source->selectedCount = 2;
  source->selectedBytes = 7;
  // The id is copied now because the merge releases the source, and its item can't be read
  // afterwards.
  const SVC_GUID sourceId = source->head.item.tag;
  {
    const PrvTaskGuard lock(&task_);
    // The source is passed by the address of its pointer, which the merge sets to null so that the
    // caller keeps no pointer to a released stream.
    EXPECT_EQ(PrvBVRConsolodateStream(runner_.get(), host_, target, &source), SVC_OK);
  }
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(Forks(), (std::vector<std::vector<std::string>>{{"first", "second", "third"}}));
  EXPECT_EQ(target->selectedCount, 3u);
  EXPECT_EQ(target->selectedBytes, 12u);
  DTBTSK_STREAM* found = nullptr;
  EXPECT_NE(PrvBVRFindStream(runner_.get(), &sourceId, &found), SVC_OK);
  EXPECT_EQ(task_.streams, 1u);
  EXPECT_EQ(host_->streamsBound, 1u);
  // The number of allocated streams isn't reduced by the merge and stays at 2, while the bound
  // count and the task's count drop to 1.
  EXPECT_EQ(host_->streamsAllocated, 2u);
}

TEST_F(BackupListTest, StreamsAreNumberedAndWalkedPerHost) {
  const SVC_GUID fork = Add(machine_, DTB_CLASS_FILE, "fork");
  // Numbers run through the runner's whole table, not per host: the first host gets 1 and 3, the
  // other gets 2. The third stream is made as claimed, which matters for the release at the end.
  DTBTSK_STREAM* a = Allocate(host_, {fork});
  DTBTSK_STREAM* b = Allocate(other_, {});
  DTBTSK_STREAM* c = Allocate(host_, {fork}, 1);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_TRUE(store_fixture::Same(a->head.item.tag, SVC_GUID{{DTB_CATALOG_ID_KIND, 0, 0, 1}}));
  EXPECT_EQ(b->head.item.tag.data[3], 2u);
  EXPECT_EQ(c->head.item.tag.data[3], 3u);
  EXPECT_EQ(a->slot, -1);
  EXPECT_EQ(task_.streams, 3u);
  // The host's next stream after each id, then 64.
  SVC_GUID cursor{};
  DTBTSK_STREAM* next = nullptr;
  {
    const PrvTaskGuard lock(&task_);
    const SVC_GUID hostId = host_->head.item.tag;
    // A zero cursor starts at the host's first stream. Each call moves the cursor on, so the same
    // variable is passed again, and stream 2 is skipped because it belongs to the other host.
    EXPECT_EQ(PrvBVRGetNextStream(runner_.get(), &hostId, &cursor, &next), SVC_OK);
    EXPECT_EQ(next, a);
    EXPECT_EQ(PrvBVRGetNextStream(runner_.get(), &hostId, &cursor, &next), SVC_OK);
    EXPECT_EQ(next, c);
    EXPECT_EQ(PrvBVRGetNextStream(runner_.get(), &hostId, &cursor, &next), SVC_NOT_FOUND);
    // Another host's stream is neither released nor counted through this host.
    const SVC_GUID bId = b->head.item.tag;
    // The id exists, but the host given isn't its owner, and the release is refused. The selection
    // call below makes the same check and leaves the counts at 0 when it refuses.
    EXPECT_EQ(PrvBVRReleaseStream(runner_.get(), host_, &bId), SVC_BAD_ARGUMENT);
    _tagDTBOBJECT object{};
    object.dataSizeLow = 5;
    EXPECT_EQ(PrvBVRAddStreamSelection(runner_.get(), host_, b, &object), SVC_BAD_ARGUMENT);
    EXPECT_EQ(b->selectedCount, 0u);
    EXPECT_EQ(PrvBVRAddStreamSelection(runner_.get(), other_, b, &object), SVC_OK);
    EXPECT_EQ(b->selectedBytes, 5u);
    const SVC_GUID unknown{{DTB_CATALOG_ID_KIND, 0, 0, 99}};
    // A null host is passed here, so the failure comes from the unknown id and not from an owner
    // that doesn't match.
    EXPECT_NE(PrvBVRReleaseStream(runner_.get(), nullptr, &unknown), SVC_OK);
    // Releasing the host's unclaimed streams leaves the claimed one and the other host's.
    EXPECT_EQ(PrvBVRReleaseAllUnboundStreamsOnHost(runner_.get(), host_), SVC_OK);
  }
  EXPECT_EQ(Streams(host_), (std::vector<DTBTSK_STREAM*>{c}));
  EXPECT_EQ(Streams(other_), (std::vector<DTBTSK_STREAM*>{b}));
  // One of the three streams was released, the first host's unclaimed one, and the task's count
  // follows.
  EXPECT_EQ(task_.streams, 2u);
  EXPECT_EQ(host_->streamsBound, 1u);
}

// The data stream holds a stream with the wait-for-last flag back until it is the task's one
// active stream: only the catalog database's may carry it, or a machine backed up with the
// catalog waits for it while it waits for the machine.
TEST_F(BackupListTest, OnlyTheCatalogDatabasesStreamWaitsForTheOthers) {
  _tagDTBOBJECT machine = Object(CNT_DRV_MACHINE, "machine", 0, false);
  ASSERT_EQ(Opened(machine), uint32_t{DTB_STREAM_REASON_MACHINE});
  Enter();
  _tagDTBOBJECT catalog = Object(DTB_CLASS_CATALOG_DATABASE, "catalog", 10);
  ASSERT_EQ(Opened(catalog), uint32_t{DTB_STREAM_REASON_DATABASE});
  Leave();
  // The data stream's walk reaches the runner's table through these two task fields. Both are
  // cleared again after the loop, so the task isn't left pointing at the runner.
  task_.runnerData = runner_.get();
  task_.streamAt = PrvBVRStreamAt;
  // The host's streams as the data stream's walk of the table gets them.
  std::vector<SVC_GUID> forks;
  std::vector<uint32_t> words;
  SVC_GUID cursor{};
  {
    const PrvTaskGuard lock(&task_);
    // The walk passes each stream's id back as the cursor to get the next. Two streams are
    // expected, and the limit of three ends the loop even if the walk fails to advance, while
    // still showing one stream too many.
    for (DTBTSK_PREALLOCATED_STREAM stream{};
         words.size() < 3 &&
         PrvNextPreallocatedStream(&task_, host_->head.item.tag, cursor, &stream) == SVC_OK;
         cursor = stream.id) {
      // A stream without fork points is noted as the zero id, so both vectors keep one entry per
      // stream.
      forks.push_back(stream.forkCount != 0 ? stream.forkPoints[0] : SVC_GUID{});
      words.push_back(stream.word);
    }
  }
  task_.streamAt = nullptr;
  task_.runnerData = nullptr;
  ASSERT_EQ(words.size(), 2u);
  EXPECT_TRUE(store_fixture::Same(forks[0], machine.objectId));
  EXPECT_TRUE(store_fixture::Same(forks[1], catalog.objectId));
  // The machine's stream has no flag in its word and the catalog database's has 1, though the
  // latter was opened inside the former.
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 1}));
}

TEST_F(BackupListTest, AForkPointThatCannotBeReadAllocatesNothing) {
  // An id of the object kind that this test gives to no object, so reading the fork point fails in
  // the course of the allocation.
  const SVC_GUID missing{{DTB_ID_KIND_OBJECT, 0, 1, 4000}};
  DTBTSK_STREAM* stream = nullptr;
  {
    const PrvTaskGuard lock(&task_);
    EXPECT_NE(PrvBVRAllocateStream(runner_.get(), host_, 0, 0, 1, &missing, 1, &stream), SVC_OK);
  }
  // The failure must leave nothing half done: no stream handed out, none in the table, and both
  // counts still at zero.
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  EXPECT_EQ(task_.streams, 0u);
  EXPECT_EQ(host_->streamsBound, 0u);
}

}  // namespace
