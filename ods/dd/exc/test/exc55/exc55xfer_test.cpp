// The Exchange 5.5 agent's transfers on an Exchange 5.5 stand-in world: backups of the two
// databases through the pipe in their records, the methods and the full fall-back, restores
// byte-equal with their services stopped, and streams that are refused before anything is
// stopped or written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exc55_int.h"
#include "exc55_world.h"
#include "excstream.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "thread_int.h"
#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using exc55_world::Exc55WorldTest;
using obj_fixture::Buffer;
namespace fs = std::filesystem;

constexpr char16_t kStore[] = u"Information Store";
constexpr char16_t kPrivate[] = u"Private Information Store";
constexpr char16_t kPublic[] = u"Public Information Store";
constexpr char16_t kDirectory[] = u"Directory";
// The method bits a backup job passes to Open. The bit values are not the ones the object is
// recorded with: 0x400 (1024) comes back as level 1024, but 0x800 (2048) comes back as 512.
constexpr uint32_t kIncremental = 0x400;
constexpr uint32_t kDifferential = 0x800;
// Has the same value as kIncremental, but Restore passes it to Close, where the bit is read as a
// close flag.
constexpr uint32_t kComplete = 0x400;

// Stands in for the kernel sleep from SetUp to TearDown, so waits in the code under test take no
// real time.
void NoSleep(uint32_t, void*) {}

// A kernel clock that runs 100 s further at every reading.
std::atomic<uint64_t> g_readings{0};
// Gives milliseconds. The counter adds 100,000 ms for each reading made before this one, so the
// third reading is 200 s ahead of real time, and any wait that polls the clock passes 180 s within
// a few readings. The counter is atomic because more than one thread may read the clock.
uint64_t FastClock(void*) {
  const auto real = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(real).count()) +
         g_readings.fetch_add(1) * 100000;
}

// Holds a call of the stand-in until the test opens it (bounded).
struct Gate {
  std::mutex mutex;
  // Carries the change of `open` to the held thread. A gate lives on the test's stack, so the held
  // call has to be over before the test returns.
  std::condition_variable changed;
  bool open = false;
  // Static so that it can be handed over as a plain callback with the gate as its context. The
  // predicate covers a gate opened before the call arrives, and also spurious wake-ups. After 60 s
  // the call goes on even if nobody opened the gate, so a broken test ends instead of hanging.
  static void Hold(void* context) {
    auto* gate = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> hold(gate->mutex);
    gate->changed.wait_for(hold, std::chrono::seconds(60), [gate] { return gate->open; });
  }
  void Open() {
    {
      // The flag is set under the mutex so that Hold cannot miss it between testing the predicate
      // and going to sleep. The lock is given up before the notify, so the woken thread does not
      // run straight into it.
      const std::lock_guard<std::mutex> hold(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// One parsed backup stream: its header, files (type, name, bytes) and logs.
struct Parsed {
  EXC5_BACKUP_HEADER header;
  struct File {
    uint8_t type;
    std::string name;
    std::string bytes;
  };
  std::vector<File> databases;
  std::vector<File> logs;
  // Offset just past the last log, set only when the whole stream parsed. Comparing it with the
  // stream's size shows whether anything follows.
  size_t used = 0;
};

// Reads one record at `*at`: a 20-byte header, the name with its terminating zero, then the data.
// `*at` moves past the record on success. On failure it may already stand behind the header, so a
// caller must give up rather than try again from there.
bool ParseFile(const std::string& stream, size_t* at, Parsed::File* file) {
  if (stream.size() - *at < 20) return false;
  EXC5_FILE_HEADER header;
  if (Exc5DecodeFileHeader(reinterpret_cast<const uint8_t*>(stream.data()) + *at, 20, &header) != 0)
    return false;
  *at += 20;
  // Name and data are checked together before either is taken, because substr would quietly return
  // a shorter string from a stream that was cut.
  if (stream.size() - *at < header.nameBytes + header.size) return false;
  file->type = header.type;
  // nameBytes counts the terminating zero, which is left out here: "DIR.EDB" is 7 characters and
  // is recorded with 8 bytes.
  file->name = stream.substr(*at, header.nameBytes - 1);
  *at += header.nameBytes;
  file->bytes = stream.substr(*at, header.size);
  *at += header.size;
  return true;
}

// Walks the stream in its fixed order: backup header, location block, as many database records as
// the header says, an 8-byte log header with the number of logs, then the log records. It returns
// false at the first record that does not decode, leaving the lists filled up to there and `used`
// at 0.
bool Parse(const std::string& stream, Parsed* parsed) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  if (stream.size() < 20 || Exc5DecodeBackupHeader(bytes, 20, &parsed->header) != 0) return false;
  // The location block is stepped over, not decoded. The streams parsed in these tests come
  // straight from a backup, and the full backup test expects the block to be empty.
  size_t at = 20 + parsed->header.locationBytes;
  for (uint32_t i = 0; i < parsed->header.fileCount; ++i) {
    Parsed::File file;
    if (!ParseFile(stream, &at, &file)) return false;
    parsed->databases.push_back(file);
  }
  uint32_t logs = 0;
  if (stream.size() - at < 8 || Exc5DecodeLogHeader(bytes + at, 8, &logs) != 0) return false;
  at += 8;
  for (uint32_t i = 0; i < logs; ++i) {
    Parsed::File file;
    if (!ParseFile(stream, &at, &file)) return false;
    parsed->logs.push_back(file);
  }
  parsed->used = at;
  return true;
}

// The four bytes of a number as bytes::PutU32 lays them out, for overwriting a header field
// through Edited.
std::string U32(uint32_t value) {
  std::string out(4, '\0');
  bytes::PutU32(reinterpret_cast<uint8_t*>(out.data()), value);
  return out;
}

// `stream` with the bytes at `at` replaced.
std::string Edited(std::string stream, size_t at, const std::string& bytes) {
  // As many bytes are taken out as are put in, so all later offsets stay valid, provided the new
  // bytes fit before the end of the stream. An `at` beyond the end makes replace throw.
  stream.replace(at, bytes.size(), bytes);
  return stream;
}

// Sets up a server with two database engines, the information store with a private and a public
// database and the directory with one, and runs an agent instance against it. The tests go through
// Backup and Restore, which take one object through its whole life from Allocate to Release.
// Derived fixtures change the store's behaviour through StoreFlags.
class Exc55XferTest : public Exc55WorldTest {
 protected:
  void SetUp() override {
    Exc55WorldTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be asked for
    // here before building on a world that is not there.
    if (HasFatalFailure()) return;
    PrvSetKernelSleep(NoSleep, nullptr);
    // StoreFlags is virtual and is called here rather than in a constructor, so a derived
    // fixture's override takes part.
    ASSERT_EQ(W32SimAddEseInstance(kStore, u"C:\\exchsrvr\\MDBDATA", nullptr,
                                   W32SIM_ESE_STORE55 | StoreFlags()),
              ERROR_SUCCESS);
    constexpr GUID kPrivateGuid = {0x55, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
    constexpr GUID kPublicGuid = {0x55, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
    constexpr GUID kDirectoryGuid = {0x55, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
    // The added zero and the one c_str() supplies make two, which ends the value as a list of
    // strings holding one path. The other two databases get their paths the same way.
    const std::u16string priv = std::u16string(u"C:\\exchsrvr\\MDBDATA\\PRIV.EDB") + u'\0';
    const std::u16string pub = std::u16string(u"C:\\exchsrvr\\MDBDATA\\PUB.EDB") + u'\0';
    ASSERT_EQ(W32SimAddEseDatabase(kStore, kPrivate, &kPrivateGuid, priv.c_str(), TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimAddEseDatabase(kStore, kPublic, &kPublicGuid, pub.c_str(), TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(
        W32SimAddEseInstance(kDirectory, u"C:\\exchsrvr\\DSADATA", nullptr, W32SIM_ESE_DIRECTORY55),
        ERROR_SUCCESS);
    const std::u16string dir = std::u16string(u"C:\\exchsrvr\\DSADATA\\DIR.EDB") + u'\0';
    ASSERT_EQ(W32SimAddEseDatabase(kDirectory, kDirectory, &kDirectoryGuid, dir.c_str(), TRUE),
              ERROR_SUCCESS);
    // 300,000 bytes is six times Restore's default piece of 50,000, so this database crosses
    // several writes, while the public one fits easily into one.
    Change(kStore, kPrivate, 0, 0, obj_fixture::Random(300000, 1));
    Change(kStore, kPublic, 0, 0, "public folders");
    Change(kDirectory, kDirectory, 0, 0, obj_fixture::Random(5000, 2));
    _tagSYSMOD* module = &PrvExc55Module()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    // The module's handle is made ready after registration and before an instance of it is
    // allocated and started. TearDown undoes these steps in the opposite order.
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "exc", "exc1", &instance_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  }

  void TearDown() override {
    // googletest runs TearDown even when SetUp stopped at a failed ASSERT, so there may be no
    // instance yet. For the same reason the status of the deregistration below is ignored.
    if (instance_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    }
    instance_ = 0;
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvExc55Module()->descriptor));
    PrvSetKernelSleep(nullptr, nullptr);
    Exc55WorldTest::TearDown();
  }

  // Extra flags for the store's engine, combined with W32SIM_ESE_STORE55. The directory's engine
  // does not get them.
  virtual uint32_t StoreFlags() const { return 0; }

  static std::string NameOf(uint32_t classId) {
    // Every class other than 1618 gets the directory's name; the tests pass only 1618 and 1619.
    return classId == 1618 ? "Information Store" : "Directory Service";
  }

  // Builds the object's path from the outside in: host, the Exchange component, then the component
  // whose class and name select the store or the directory. The components must be appended in
  // that order.
  _tagDTBPATH Path(uint32_t classId) const {
    _tagDTBPATH path{};
    const std::pair<uint32_t, std::string> components[] = {
        {1027, "host"}, {1617, "Microsoft Exchange"}, {classId, NameOf(classId)}};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::snprintf(component.name, sizeof component.name, "%s", text.c_str());
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  // What one backup left behind: the statuses of the open, of the read that ended the data, and of
  // the close, and the data split by its stream number. If the open failed, everything but `open`
  // keeps its initial value.
  struct Backed {
    uint32_t open = 0;
    uint32_t end = 0;
    uint32_t close = 0;
    std::vector<Buffer> attributes;
    std::string stream;
    uint64_t total = 0;
    uint32_t info[ODS_OBJECT_INFO_WORDS] = {};
  };

  Backed Backup(uint32_t classId, uint32_t flags = 0) {
    Backed backed;
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    backed.open = Open(connection_, object, ODS_OPEN_BACKUP, Path(classId), 0, flags);
    if (backed.open == SVC_OK) {
      for (const Buffer& buffer : ReadAll(connection_, object, &backed.end)) {
        // Stream 0 carries the attribute records, kept as whole buffers because Restore has to
        // write them back with their own headers. Stream 1 is the backup data, joined to one
        // string in the order it was read.
        if (buffer.header.logStrId == 0) backed.attributes.push_back(buffer);
        if (buffer.header.logStrId == 1) backed.stream += buffer.data;
      }
      backed.close = Close(connection_, object, ODS_CLOSE_READ_TO_END);
      // The words are fetched after the close and before the release, while the object still
      // exists and its totals are final.
      EXPECT_EQ(PrvGetObjectInfo(object, backed.info), SVC_OK);
      // The byte count is split over two words, low half in word 5 and high half in word 6. Words
      // 6 = 1 and 5 = 0 would mean 4,294,967,296 bytes.
      backed.total = (uint64_t{backed.info[6]} << 32) | backed.info[5];
    }
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return backed;
  }

  // The stream restored after the backup's attribute record, in pieces, closed complete, the
  // job's mode word `mode`: the first failure.
  uint32_t Restore(uint32_t classId, const std::vector<Buffer>& attributes,
                   const std::string& stream, size_t piece = 50000, uint32_t mode = 0) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    // The mode word is set on the object before the open, so that the restore starts with it.
    SetJobMode(object, mode);
    uint32_t written = Open(connection_, object, ODS_OPEN_RESTORE, Path(classId));
    // The attribute records go first, as they came from the backup. `written` keeps the first
    // status that is not SVC_OK, and nothing more is written after it.
    for (const Buffer& buffer : attributes) {
      if (written == SVC_OK) written = Write(connection_, object, buffer.header, buffer.data);
    }
    // `at` is both the read position and the offset given in the buffer's header. A stream of
    // 120,000 bytes goes out as 50,000, 50,000 and 20,000, since substr shortens the last piece.
    for (size_t at = 0; written == SVC_OK && at < stream.size(); at += piece) {
      const std::string data = stream.substr(at, piece);
      written = Write(connection_, object, Header(1, at, data), data);
    }
    // Closed even when a write failed, because a failure on the restoring thread may show in
    // detail only here. closed_ keeps that status for tests that need it apart from the returned
    // one.
    const uint32_t closed = Close(connection_, object, kComplete);
    closed_ = closed;
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    // ODS_STATUS_END_OF_OBJECT from a write is not a failure: it stops the loop above, and the
    // close then decides the result.
    return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
  }

  // The service brought to that state unless it is there already.
  void Ensure(const std::u16string& name, bool running) {
    const bool is = ServiceState(name) == SERVICE_RUNNING;
    // Setting the state only when it differs lets tests call this in every round, whatever the
    // round before left behind.
    if (is != running) SetServiceRunning(name, running);
  }
  // The services of a running 5.5 server, started in their order.
  void AllRunning() {
    // MSExchangeSA is not in the list: the restore test expects it to keep running throughout, so
    // it needs no restart.
    for (const char16_t* name : {u"MSExchangeDS", u"MSExchangeIS", u"MSExchangeMTA"})
      Ensure(name, true);
  }

  uint32_t closed_ = 0;  // the last restore's close

  std::string Host(const std::string& relative) { return ex2_world::ReadHost(C(relative)); }
  bool Exists(const std::string& relative) { return fs::exists(C(relative)); }
};

class Exc55CircularTest : public Exc55XferTest {
 protected:
  // Has the simulated store report circular logging, in which old logs are reused and an
  // incremental backup cannot rely on them.
  uint32_t StoreFlags() const override { return W32SIM_ESE_CIRCULAR; }
};

TEST_F(Exc55XferTest, AFullBackupCarriesEachDatabaseAndItsLogsInTheirRecords) {
  const struct {
    uint32_t classId;
    std::vector<std::string> files;
    std::vector<std::string> hostFiles;
  } kCases[] = {
      {1618,
       {"\\\\EXCH1\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB", "\\\\EXCH1\\C$\\exchsrvr\\MDBDATA\\PUB.EDB"},
       {"exchsrvr/MDBDATA/PRIV.EDB", "exchsrvr/MDBDATA/PUB.EDB"}},
      {1619, {"\\\\EXCH1\\C$\\exchsrvr\\DSADATA\\DIR.EDB"}, {"exchsrvr/DSADATA/DIR.EDB"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.classId);
    const Backed backed = Backup(c.classId);
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, 3085u);
    EXPECT_EQ(backed.close, SVC_OK);
    EXPECT_FALSE(trace_.Matching("EX5: Object name [" + NameOf(c.classId) + "]").empty());
    Parsed parsed;
    ASSERT_TRUE(Parse(backed.stream, &parsed));
    // Parse does not object to trailing bytes, so they are checked for here.
    EXPECT_EQ(parsed.used, backed.stream.size()) << "nothing after the last log";
    EXPECT_EQ(parsed.header.version, 2u);
    EXPECT_EQ(parsed.header.classId, c.classId);
    EXPECT_EQ(parsed.header.locationBytes, 0u);
    ASSERT_EQ(parsed.databases.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      // The type counts up with the file's position: PRIV.EDB is 0x41, PUB.EDB is 0x42, and
      // DIR.EDB, the only file of its backup, is 0x41 again.
      EXPECT_EQ(parsed.databases[i].type, 0x41 + i);
      // SetUp registered the files with drive paths, but the records name them through the
      // machine's drive share, as in \\EXCH1\C$.
      EXPECT_EQ(parsed.databases[i].name, c.files[i]);
      EXPECT_EQ(parsed.databases[i].bytes, Host(c.hostFiles[i]));
    }
    ASSERT_FALSE(parsed.logs.empty());
    for (const Parsed::File& log : parsed.logs) {
      EXPECT_EQ(log.type, 0x20);
      // A full backup truncates the logs it saved.
      const std::string base = log.name.substr(log.name.find_last_of('\\') + 1);
      const std::string folder = c.classId == 1618 ? "exchsrvr/MDBDATA/" : "exchsrvr/DSADATA/";
      EXPECT_FALSE(Exists(folder + base)) << base;
    }
    // The object's total counts only the data of stream 1, not the attribute records.
    EXPECT_EQ(backed.total, backed.stream.size());
  }
}

// Each case sets the agent's mode page, asks for a method and checks which one ran, by the files
// carried, the logs left on disk and the words recorded on the object. A method whose entry on the
// page is 0 is switched off, and the backup then runs in full: kIncremental with a first entry of
// 0 carries both databases and truncates the logs.
TEST_F(Exc55XferTest, TheMethodFollowsTheJobAndTheAgentsModes) {
  const struct {
    const char* what;
    uint32_t flags;
    std::vector<uint8_t> page;  // incremental, differential, full; empty: the defaults
    bool databases;
    bool truncated;
  } kCases[] = {
      {"full", 0, {}, true, true},
      {"incremental", kIncremental, {}, false, true},
      {"differential", kDifferential, {}, false, false},
      {"incremental switched off", kIncremental, {0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0}, true, true},
      {"differential switched off",
       kDifferential,
       {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> page =
        c.page.empty() ? std::vector<uint8_t>{16, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0} : c.page;
    ASSERT_EQ(Configure(2, 0, &page, "Information Store"), SVC_OK);
    // An earlier case may have truncated the logs, so each case rolls the log and makes a new
    // change. That gives every method, the logs-only ones included, something to carry.
    ASSERT_EQ(W32SimEseRollLog(kStore), ERROR_SUCCESS);
    Change(kStore, kPrivate, 0, 10, c.what);
    W32SIM_ESE_STATE before{};
    ASSERT_EQ(W32SimEseState(kStore, nullptr, &before), ERROR_SUCCESS);
    const Backed backed = Backup(1618, c.flags);
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.close, SVC_OK);
    Parsed parsed;
    ASSERT_TRUE(Parse(backed.stream, &parsed));
    EXPECT_EQ(parsed.header.fileCount, c.databases ? 2u : 0u);
    EXPECT_FALSE(parsed.logs.empty());
    // The object's words: data format (20), level (45) and version (44).
    const bool full = c.databases;
    // The levels are 256 for full, 1024 for incremental and 512 for differential, each with 16
    // added in the check below. An incremental is therefore expected as 1040.
    const uint32_t level = full ? 256 : (c.flags == kIncremental ? 1024 : 512);
    EXPECT_EQ(backed.info[0], full ? 4u : 5u) << "data format";
    EXPECT_EQ(backed.info[2], level | 16) << "level";
    EXPECT_EQ(backed.info[3], full ? 15000u : 15001u) << "version";
    const std::string first = parsed.logs.front().name;
    const std::string base = first.substr(first.find_last_of('\\') + 1);
    // The differential is the one case that must leave the log on disk, as a later differential
    // has to carry it again.
    EXPECT_EQ(Exists("exchsrvr/MDBDATA/" + base), !c.truncated) << base;
  }
}

TEST_F(Exc55CircularTest, AnIncrementalWithCircularLoggingBacksUpInFull) {
  const Backed backed = Backup(1618, kIncremental);
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.close, SVC_OK);
  Parsed parsed;
  ASSERT_TRUE(Parse(backed.stream, &parsed));
  EXPECT_EQ(parsed.header.fileCount, 2u);
  EXPECT_EQ(parsed.databases.size(), 2u);
  // The level must show the method that ran. Were the 1024 of the request recorded, a logs-only
  // set would be expected where both databases are.
  EXPECT_EQ(backed.info[2], 256u | 16) << "recorded as the full backup it is";
  EXPECT_EQ(backed.info[3], 15000u);
  // The message is split over three trace lines, and each must appear exactly once.
  for (const char* line : {"Edb: Database Exchange MDB Database can only be backed up in full mode",
                           "Edb: because circular logging is enabled. The backup",
                           "Edb: will proceed in full backup mode."}) {
    EXPECT_EQ(trace_.Matching(line).size(), 1u) << line;
  }
}

TEST_F(Exc55XferTest, APrepareThatFailsFailsTheOpen) {
  // With the service stopped the store cannot be prepared. The failure must already come out of
  // the open, so Backup neither reads nor closes and only releases the object.
  SetServiceRunning(u"MSExchangeIS", false);
  const Backed backed = Backup(1618);
  EXPECT_EQ(backed.open, 3130u);
  EXPECT_EQ(trace_.Matching("Edb: Unable to prepare database for backup").size(), 1u);
}

TEST_F(Exc55XferTest, BothStoresRestoreByteEqualWithTheirServicesLeftStopped) {
  const struct {
    uint32_t classId;
    const char16_t* instance;
    const char16_t* database;
    std::vector<std::string> files;
    const char16_t* service;
  } kCases[] = {
      {1618,
       kStore,
       kPrivate,
       {"exchsrvr/MDBDATA/PRIV.EDB", "exchsrvr/MDBDATA/PUB.EDB"},
       u"MSExchangeIS"},
      {1619, kDirectory, kDirectory, {"exchsrvr/DSADATA/DIR.EDB"}, u"MSExchangeDS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.classId);
    const Backed backed = Backup(c.classId);
    ASSERT_EQ(backed.close, SVC_OK);
    std::vector<std::string> saved;
    for (const std::string& file : c.files) saved.push_back(Host(file));
    // Without a change the files would equal the saved ones even if the restore wrote nothing; the
    // assertion below confirms that the change reached the disk.
    Change(c.instance, c.database, 0, 0, "changed after the backup");
    ASSERT_NE(Host(c.files[0]), saved[0]);
    ASSERT_EQ(Restore(c.classId, backed.attributes, backed.stream), SVC_OK);
    for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(Host(c.files[i]), saved[i]) << i;
    EXPECT_EQ(ServiceState(c.service), uint32_t{SERVICE_STOPPED});
    EXPECT_EQ(ServiceState(u"MSExchangeSA"), uint32_t{SERVICE_RUNNING});
    EXPECT_FALSE(Exists(c.files[0] + ".exrst")) << "no temporary left";
    // The services run again for the next case's backup.
    AllRunning();
  }
}

// A full set restored left not recovered, then the logs-only incremental set: the full set's
// databases come back as the full backup took them and unrecovered, and the incremental's logs
// then replay onto them, so each database is as at the incremental. An incremental set restored
// alone has no database to replay onto and leaves the files as they were.
TEST_F(Exc55XferTest, AFullSetLeftNotRecoveredThenTheIncrementalComesBackAsAtTheIncremental) {
  const struct {
    uint32_t classId;
    const char16_t* instance;
    const char16_t* database;
    std::vector<std::string> files;
  } kCases[] = {
      {1618, kStore, kPrivate, {"exchsrvr/MDBDATA/PRIV.EDB", "exchsrvr/MDBDATA/PUB.EDB"}},
      {1619, kDirectory, kDirectory, {"exchsrvr/DSADATA/DIR.EDB"}},
  };
  // Reads all files of a case, so that one comparison covers every database in the set.
  auto contents = [this](const std::vector<std::string>& files) {
    std::vector<std::string> all;
    for (const std::string& file : files) all.push_back(Host(file));
    return all;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.classId);
    // Restores leave the case's service stopped, and a backup needs it running.
    AllRunning();
    const Backed full = Backup(c.classId);
    ASSERT_EQ(full.close, SVC_OK);
    const std::vector<std::string> atFull = contents(c.files);
    Change(c.instance, c.database, 0, 0, "changed after the full backup");
    const Backed incremental = Backup(c.classId, kIncremental);
    ASSERT_EQ(incremental.close, SVC_OK);
    Parsed parsed;
    ASSERT_TRUE(Parse(incremental.stream, &parsed));
    // If this set carried databases it could be restored by itself, and the steps below would no
    // longer show that the logs depend on the full set.
    ASSERT_EQ(parsed.header.fileCount, 0u) << "a logs-only set";
    const std::vector<std::string> atIncremental = contents(c.files);
    // Comparing inside ASSERT_FALSE keeps googletest from printing the contents of whole databases
    // on a failure, which ASSERT_NE would do.
    ASSERT_FALSE(atIncremental[0] == atFull[0]);
    // This third state differs from both backups, so each later comparison can tell exactly which
    // state the files are in.
    Change(c.instance, c.database, 0, 0, "changed after the incremental backup");
    const std::vector<std::string> later = contents(c.files);

    // Alone, the incremental set finds nothing left for it: the databases stay as they were.
    ASSERT_EQ(Restore(c.classId, incremental.attributes, incremental.stream), SVC_OK);
    EXPECT_TRUE(contents(c.files) == later);

    auto count = [this](const char* line) { return trace_.Matching(line).size(); };
    // The trace keeps the lines of earlier restores and cases, so the checks look at how far the
    // counts rise rather than at totals.
    const size_t left = count("EX5: Restore left not recovered for a later set");
    const size_t completing = count("EX5: Completing restore");
    // The last argument is the job's mode word. With it the restore must report that the set is
    // left for a later one and must not complete; the incremental that follows uses the default of
    // 0 and completes the chain.
    ASSERT_EQ(Restore(c.classId, full.attributes, full.stream, 50000, 0x1000000), SVC_OK);
    EXPECT_EQ(count("EX5: Restore left not recovered for a later set"), left + 1);
    EXPECT_EQ(count("EX5: Completing restore"), completing);
    EXPECT_TRUE(contents(c.files) == atFull) << "the full set, unrecovered";
    ASSERT_EQ(Restore(c.classId, incremental.attributes, incremental.stream), SVC_OK);
    EXPECT_EQ(count("EX5: Completing restore"), completing + 1);
    EXPECT_TRUE(contents(c.files) == atIncremental);
    // The chain was carried out: the incremental again, alone, changes nothing more.
    ASSERT_EQ(Restore(c.classId, incremental.attributes, incremental.stream), SVC_OK);
    EXPECT_TRUE(contents(c.files) == atIncremental);
  }
}

// Each case changes one field of the 20-byte backup header, or cuts the header short. The header
// must be checked before the service is stopped, so the service is still running after every case
// and needs no restart between them.
TEST_F(Exc55XferTest, StreamsThatDoNotHoldUpAreRefusedBeforeAnyServiceStops) {
  const Backed backed = Backup(1618);
  ASSERT_EQ(backed.close, SVC_OK);
  const std::string good = backed.stream;
  // Always edits a copy of the good stream, so each case carries exactly one defect. In the
  // header, offset 0 is the signature, 8 the number of files, 12 the class and 16 the size of the
  // location block.
  auto with = [&good](size_t at, const std::string& bytes) { return Edited(good, at, bytes); };
  const struct {
    const char* what;
    std::string stream;
    uint32_t status;
  } kCases[] = {
      {"bad signature", with(0, U32(0x4B4142FE)), 3005},
      {"1,001 database files", with(8, U32(1001)), 3005},
      {"location block over 65,536 bytes", with(16, U32(65537)), 3005},
      {"another database's backup", with(12, U32(1619)), 3005},
      {"only part of the header", good.substr(0, 12), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Restore(1618, backed.attributes, c.stream), SVC_OK);
    // The close gives the thread's own status.
    EXPECT_NE(closed_, SVC_OK);
    // A status of 0 in the table means that any failure will do, as for the header cut after 12 of
    // its 20 bytes.
    if (c.status != 0) {
      EXPECT_EQ(closed_, c.status);
    }
    EXPECT_EQ(ServiceState(u"MSExchangeIS"), uint32_t{SERVICE_RUNNING});
  }
  EXPECT_FALSE(trace_.Matching("EX5: Error: Invalid backup signature").empty());
  EXPECT_FALSE(trace_.Matching("Edb: Error 3005: ").empty()) << "the close explains the status";
}

TEST_F(Exc55XferTest, AStreamCutOrDamagedInsideLeavesThePreviousFiles) {
  const Backed backed = Backup(1618);
  ASSERT_EQ(backed.close, SVC_OK);
  Parsed parsed;
  ASSERT_TRUE(Parse(backed.stream, &parsed));
  const std::string good = backed.stream;
  // The first file record follows the backup header directly, as these backups record no
  // locations.
  const size_t firstFile = 20;
  // Skips the record's header and the name with its terminating zero. The name
  // \\EXCH1\C$\exchsrvr\MDBDATA\PRIV.EDB has 36 characters, so the data starts at 20 + 20 + 36 + 1
  // = 77. The cut at firstFile + 25 leaves 5 characters of the name, firstFile + 16 is the
  // record's nameBytes field, and firstData - 1 is the terminating zero.
  const size_t firstData = firstFile + 20 + parsed.databases[0].name.size() + 1;
  auto with = [&good](size_t at, const std::string& bytes) { return Edited(good, at, bytes); };
  const struct {
    const char* what;
    std::string stream;
  } kCases[] = {
      {"cut in the first file's data", good.substr(0, firstData + 1000)},
      {"cut in the first file's name", good.substr(0, firstFile + 25)},
      {"a file record's signature", with(firstFile, U32(0x4C4946FE))},
      {"a name of one byte", with(firstFile + 16, U32(1))},
      {"a name of 4,097 bytes", with(firstFile + 16, U32(4097))},
      {"a name not terminated", with(firstData - 1, "X")},
      {"cut before the log header", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string previous = "the previous database";
    // The known contents are written beside the database first and copied over it only after the
    // services have stopped, the MTA before the store.
    ex2_world::WriteHost(C("exchsrvr/MDBDATA/PRIV.EDB.keep"), previous);
    Ensure(u"MSExchangeMTA", false);
    Ensure(u"MSExchangeIS", false);
    fs::copy_file(C("exchsrvr/MDBDATA/PRIV.EDB.keep"), C("exchsrvr/MDBDATA/PRIV.EDB"),
                  fs::copy_options::overwrite_existing);
    EXPECT_NE(Restore(1618, backed.attributes, c.stream), SVC_OK);
    // These cases fail within the first file, so PRIV.EDB must be untouched. The last case loses
    // only the stream's final byte, when the databases have already arrived whole, so the old
    // contents are not demanded there.
    if (std::string(c.what).rfind("cut in the first", 0) == 0 ||
        std::string(c.what).find("name") != std::string::npos ||
        std::string(c.what).find("signature") != std::string::npos) {
      EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), previous);
    }
    // The temporary file must be gone after every case, including those that fail midway through
    // the data.
    EXPECT_FALSE(Exists("exchsrvr/MDBDATA/PRIV.EDB.exrst"));
  }
}

TEST_F(Exc55XferTest, AWaitForTheThreadIsReportedEvery180SecondsAndGoesOn) {
  constexpr char kLine[] = "EX5: Still waiting for the backup to be prepared";
  Gate gate;
  // Holds the first prepare call, so that the open has to wait for its thread until the gate is
  // opened.
  W32SimActAtCall("HrBackupPrepareA", 0, Gate::Hold, &gate);
  PrvSetKernelClock(FastClock, nullptr);
  // Backup blocks this thread inside the open, so a second thread must watch the trace and open
  // the gate. It takes the fast clock out first, so the rest of the backup runs on normal time.
  // The gate is opened whether or not the line appeared, and only then is the result checked.
  std::thread releaser([&] {
    const bool reported = trace_.WaitFor(kLine);
    PrvSetKernelClock(nullptr, nullptr);
    gate.Open();
    EXPECT_TRUE(reported);
  });
  const Backed backed = Backup(1618);
  releaser.join();
  EXPECT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.close, SVC_OK);
  Parsed parsed;
  EXPECT_TRUE(Parse(backed.stream, &parsed));
  EXPECT_EQ(trace_.Matching(kLine)[0].traceClass, 1952u);
}

TEST_F(Exc55XferTest, AWriteFailingAtAnyStepLeavesThePreviousDatabaseOrTheWholeNewOne) {
  const Backed backed = Backup(1618);
  ASSERT_EQ(backed.close, SVC_OK);
  const std::string saved = Host("exchsrvr/MDBDATA/PRIV.EDB");
  const std::string previous = "the previous database";
  // A restore that makes fewer writes than `passing` allows never meets the failure and succeeds.
  // This flag makes sure that at least one round really failed.
  bool failed = false;
  // Every write of the restore (the pipe's, the files', the trace's) fails in its turn.
  for (uint64_t passing = 0; passing < 40; ++passing) {
    SCOPED_TRACE(passing);
    AllRunning();
    // The services are stopped before the old contents are put in place, the MTA ahead of the
    // store. AllRunning above gives every round the same start, whatever the last restore left.
    Ensure(u"MSExchangeMTA", false);
    Ensure(u"MSExchangeIS", false);
    ex2_world::WriteHost(C("exchsrvr/MDBDATA/PRIV.EDB"), previous);
    // Lets `passing` writes through and fails the next: 0 fails the very first write, 5 the sixth.
    W32SimFailCallAfter("WriteFile", passing, ERROR_DISK_FULL);
    const uint32_t status = Restore(1618, backed.attributes, backed.stream);
    // Taken back at once, so that a failure not yet used up cannot hit the next round's
    // preparation.
    W32SimFailCallAfter("WriteFile", 0, 0);
    const std::string now = Host("exchsrvr/MDBDATA/PRIV.EDB");
    // Either whole file is allowed, since the failing write may come before or after the database
    // was put in its place; a mixture of the two is not.
    EXPECT_TRUE(now == previous || now == saved) << "a part-written database";
    // A file already whole before the failing write stays in place; the restore fails.
    if (status != SVC_OK) failed = true;
    EXPECT_FALSE(Exists("exchsrvr/MDBDATA/PRIV.EDB.exrst"));
  }
  EXPECT_TRUE(failed) << "no step failed the restore";
}

// A verify open goes through the same calls as a backup, and its reads end with the same status,
// but no buffer of stream 1 may appear among them.
TEST_F(Exc55XferTest, AVerifyOpenReadsNoData) {
  SVC_HANDLE object = 0;
  ASSERT_EQ(Allocate(connection_, &object), SVC_OK);
  ASSERT_EQ(Open(connection_, object, ODS_OPEN_VERIFY, Path(1618), 0, 0), SVC_OK);
  uint32_t end = 0;
  for (const Buffer& buffer : ReadAll(connection_, object, &end))
    EXPECT_NE(buffer.header.logStrId, 1u);
  EXPECT_EQ(end, 3085u);
  EXPECT_EQ(Close(connection_, object, 0), SVC_OK);
  EXPECT_EQ(Release(connection_, object), SVC_OK);
}

TEST_F(Exc55XferTest, ABackupClosedEarlyEndsItsThread) {
  SVC_HANDLE object = 0;
  ASSERT_EQ(Allocate(connection_, &object), SVC_OK);
  ASSERT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, Path(1618), 0, 0), SVC_OK);
  // Reads one buffer only, leaving most of the 300,000-byte private database unread when the
  // object is closed.
  const Buffer first = Read(connection_, object);
  EXPECT_EQ(first.status, SVC_OK);
  // The thread still writes into the full pipe; the close ends it with the broken pipe.
  EXPECT_NE(Close(connection_, object, 0), SVC_OK);
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  // The store is not left in a backup: the next one runs.
  const Backed again = Backup(1618);
  EXPECT_EQ(again.close, SVC_OK);
}

// A server whose restore lists no locations: the restore takes those the backup recorded,
// and only where this machine's store lies (beneath the setup key's "Services" folder).
class Exc55RecordedTest : public Exc55XferTest {
 protected:
  // Makes the server's restore list no locations, so that the locations recorded in the stream
  // come into use.
  uint32_t StoreFlags() const override { return W32SIM_ESE_NO_RESTORE_LOCATIONS; }

  void SetUp() override {
    Exc55XferTest::SetUp();
    if (HasFatalFailure()) return;
    // Set after the base SetUp, once the world and its registry exist.
    SetServices(u"C:\\Exchsrvr");
  }

  // Returns void because ASSERT needs it. After the key is open only EXPECT is used, so a failed
  // write still reaches RegCloseKey.
  static void SetServices(const std::u16string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(key, u"Services", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The backup's stream with `locations` recorded after its header.
  static std::string Recorded(const std::string& stream,
                              const std::vector<EXC5_LOCATION>& locations) {
    // Puts the encoded block between the 20-byte header and the first file record, and writes its
    // size into the header field at offset 16. The given stream must have no block of its own, or
    // the old one would be read as file records.
    std::vector<uint8_t> block;
    EXPECT_EQ(Exc5EncodeLocations(locations, &block), 0u);
    std::string out = Edited(stream.substr(0, 20), 16, U32(static_cast<uint32_t>(block.size())));
    out.append(block.begin(), block.end());
    return out + stream.substr(20);
  }
};

TEST_F(Exc55RecordedTest, RecordedLocationsAreTakenOnlyInsideThisMachinesStore) {
  const Backed backed = Backup(1618);
  ASSERT_EQ(backed.close, SVC_OK);
  Parsed parsed;
  ASSERT_TRUE(Parse(backed.stream, &parsed));
  ASSERT_EQ(parsed.databases.size(), 2u);
  const std::string saved = Host("exchsrvr/MDBDATA/PRIV.EDB");
  Change(kStore, kPrivate, 0, 0, "changed after the backup");
  const std::string live = Host("exchsrvr/MDBDATA/PRIV.EDB");
  ASSERT_FALSE(live == saved);

  // What the server's own restore would have listed.
  const std::string folder = "\\\\EXCH1\\C$\\exchsrvr\\MDBDATA";
  // The two databases keep the types and names of their records, so that each file finds its
  // target. Type 130 gives the log folder and 131 the checkpoint folder.
  const std::vector<EXC5_LOCATION> own = {{parsed.databases[0].type, parsed.databases[0].name},
                                          {parsed.databases[1].type, parsed.databases[1].name},
                                          {130, folder},
                                          {131, folder}};
  // Swaps one path and leaves the other three valid, so a refusal can only come from that path.
  // The index is the position in `own`: 0 and 1 the databases, 2 the log folder, 3 the checkpoint
  // folder.
  auto with = [&own](size_t at, const std::string& path) {
    std::vector<EXC5_LOCATION> changed = own;
    changed[at].path = path;
    return changed;
  };
  // The paths test how the location is compared with the store's folder.
  // C:\exchsrvr\MDBDATA\..\..\WINNT comes out as C:\WINNT, and C:\exchsrvrX shares the store's
  // first characters without lying beneath it, so neither the raw text nor a bare prefix is enough
  // to accept a path.
  const struct {
    const char* what;
    std::vector<EXC5_LOCATION> locations;
  } kRefused[] = {
      {"a database in another folder", with(0, "C:\\WINNT\\PRIV.EDB")},
      {"a way up out of the store", with(0, "C:\\exchsrvr\\MDBDATA\\..\\..\\WINNT\\PRIV.EDB")},
      {"a folder that only begins like the store", with(0, "C:\\exchsrvrX\\PRIV.EDB")},
      {"a relative path", with(0, "exchsrvr\\MDBDATA\\PRIV.EDB")},
      {"another share than a drive's", with(0, "\\\\EXCH1\\share\\PRIV.EDB")},
      {"a database that is the store's folder", with(1, "C:\\exchsrvr\\MDBDATA")},
      {"the log folder on another drive", with(2, "\\\\EXCH1\\D$\\logs")},
      {"a file as the checkpoint folder", with(3, "C:\\exchsrvr\\MDBDATA\\PRIV.EDB")},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Restore(1618, backed.attributes, Recorded(backed.stream, c.locations)), SVC_OK);
    EXPECT_EQ(closed_, 3005u);
    EXPECT_TRUE(Host("exchsrvr/MDBDATA/PRIV.EDB") == live) << "nothing written";
    // Looks at the places the refused paths point to, as a restore could leave PRIV.EDB alone and
    // still write elsewhere.
    EXPECT_FALSE(Exists("WINNT/PRIV.EDB"));
    EXPECT_FALSE(Exists("exchsrvrX"));
    EXPECT_FALSE(Exists("exchsrvr/MDBDATA/PRIV.EDB.exrst"));
  }
  EXPECT_FALSE(trace_.Matching("is not a folder of this machine's store").empty());

  // No locations recorded and none listed: no file has a target.
  EXPECT_NE(Restore(1618, backed.attributes, backed.stream), SVC_OK);
  EXPECT_TRUE(Host("exchsrvr/MDBDATA/PRIV.EDB") == live);

  // The server's own locations (the setup key spells the folder in another case).
  ASSERT_EQ(Restore(1618, backed.attributes, Recorded(backed.stream, own)), SVC_OK);
  EXPECT_TRUE(Host("exchsrvr/MDBDATA/PRIV.EDB") == saved);
}

// Uses the locations that the test before accepts and changes only the "Services" value, so each
// refusal comes from the setup key alone.
TEST_F(Exc55RecordedTest, WithoutAnExchangeFolderNoRecordedLocationIsTaken) {
  const Backed backed = Backup(1618);
  ASSERT_EQ(backed.close, SVC_OK);
  Parsed parsed;
  ASSERT_TRUE(Parse(backed.stream, &parsed));
  const std::string folder = "\\\\EXCH1\\C$\\exchsrvr\\MDBDATA";
  const std::vector<EXC5_LOCATION> own = {{parsed.databases[0].type, parsed.databases[0].name},
                                          {parsed.databases[1].type, parsed.databases[1].name},
                                          {130, folder},
                                          {131, folder}};
  Change(kStore, kPrivate, 0, 0, "changed after the backup");
  const std::string live = Host("exchsrvr/MDBDATA/PRIV.EDB");
  // One value is a relative path and the other the root of a drive, beneath which every path on C:
  // would lie. Neither may count as the store's folder.
  for (const std::u16string& services : {std::u16string(u"exchsrvr"), std::u16string(u"C:\\")}) {
    SetServices(services);
    EXPECT_NE(Restore(1618, backed.attributes, Recorded(backed.stream, own)), SVC_OK);
    EXPECT_EQ(closed_, 3005u);
    EXPECT_TRUE(Host("exchsrvr/MDBDATA/PRIV.EDB") == live);
  }
  // Done after the loop, because SetServices would write the value again. A missing value must
  // refuse the locations just like an unusable one.
  DeleteSetupValue("Services");
  EXPECT_NE(Restore(1618, backed.attributes, Recorded(backed.stream, own)), SVC_OK);
  EXPECT_EQ(closed_, 3005u);
  EXPECT_TRUE(Host("exchsrvr/MDBDATA/PRIV.EDB") == live);
}

}  // namespace
