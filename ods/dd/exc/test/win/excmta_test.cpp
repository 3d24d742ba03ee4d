// The message transfer agent's files on a stand-in world of a Windows 2003 server with Exchange:
// the folders from the registry, their size in 64 bits, the service stopped and started with
// its polls bounded on the kernel clock, the backup's records and entries, and the restore that
// writes only beneath this machine's MTA folders, each file through a temporary.
#include "excmta.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "excfile.h"
#include "registry_text.h"
#include "thread_int.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

// A stream in memory: the sink's writes, each kept apart, and the source over their bytes.
class MemoryStream : public ExcSink, public ExcSource {
 public:
  EXC_RESULT Write(const uint8_t* from, uint32_t size) override {
    // The size of each call is kept because the bytes alone cannot show where one write ended and
    // the next began, which the backup tests check.
    writes.push_back(size);
    bytes.insert(bytes.end(), from, from + size);
    return {};
  }
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    // A read is all or nothing: a request for more than is left copies no byte and leaves the
    // position where it was. The unsigned subtraction relies on the position never passing the
    // end.
    if (size > bytes.size() - at) return ExcStatus(18);
    std::copy(bytes.begin() + at, bytes.begin() + at + size, to);
    at += size;
    return {};
  }
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> writes;
  // The read position is separate from writing, which appends at the end. A test sets it to 0 to
  // replay the stream or to an offset to skip headers.
  size_t at = 0;
};

// The kernel clock and the stand-in's, moved on by every sleep instead of sleeping.
struct TestClock {
  static uint64_t Now(void* context) { return static_cast<TestClock*>(context)->now; }
  static void Sleep(uint32_t milliseconds, void* context) {
    static_cast<TestClock*>(context)->now += milliseconds;
    // The count lets a test bound the number of polls, not just the time they cover.
    ++static_cast<TestClock*>(context)->sleeps;
  }
  uint64_t now = 1000000;
  uint32_t sleeps = 0;
};

constexpr char16_t kServer[] = u"EXCH1";
constexpr char16_t kService[] = u"MSExchangeMTA";

class ExcMtaTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the result is
    // then the world's own folder.
    std::string pattern = (fs::temp_directory_path() / "excmtaXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
    fs::create_directories(world_ / "c" / "Exchsrvr" / "mtadata");
    fs::create_directories(world_ / "c" / "Exchsrvr" / "mtarun");
    fs::create_directories(world_ / "c" / "temp");
    fs::create_directories(world_ / "c" / "WINDOWS" / "system32");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
    std::ofstream(world_ / "version")
        << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
    std::ofstream(world_ / "identity") << "[machine]\nname=EXCH1\nsystemRoot=C:\\\\WINDOWS\n";
    std::ofstream(world_ / "environment")
        << "[variables]\nTEMP=C:\\\\temp\nTMP=C:\\\\temp\nSystemRoot=C:\\\\WINDOWS\n";
    std::ofstream(world_ / "modules")
        << "[C:\\WINDOWS\\System32\\ntdll.dll]\n[C:\\WINDOWS\\System32\\fmifs.dll]\n"
        << "[C:\\WINDOWS\\System32\\kernel32.dll]\nexport=GetVersionExA\nexport=GetProductInfo\n";
    WriteServices("running", 0);
    std::ofstream(world_ / "registry") << registry_text::Key(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeMTA\\Parameters",
        {registry_text::Text("MTA database path", u"C:\\Exchsrvr\\mtadata"),
         registry_text::Text("MTA Run Directory", u"C:\\Exchsrvr\\mtarun")});
    // The world's files are written before it is opened, and it is opened before the base fixture
    // and the modules start on top of it.
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    DriverTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be asked
    // for here before the modules are started.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartModules());
  }
  void TearDown() override {
    // The hooks may point at clock_, a member of this fixture, so they are taken out before it is
    // destroyed. The remaining steps undo SetUp in reverse, and the folder goes last, once the
    // world is closed.
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetKernelSleep(nullptr, nullptr);
    W32SimSetClock(nullptr, nullptr);
    DriverTest::TearDown();
    W32SimCloseWorld();
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(world_, ignored);
  }

  void WriteServices(const char* state, uint64_t pendingMs) {
    std::ofstream out(world_ / "services");
    out << "[MSExchangeMTA]\ndisplay=Microsoft Exchange MTA Stacks\nstart=2\nstate=" << state
        << "\n";
    // With zero the line is left out, which gives a service without a pending period.
    if (pendingMs != 0) out << "pending=" << pendingMs << "\n";
  }
  // The world opened again after its files changed.
  void Reopen() {
    W32SimCloseWorld();
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void UseTestClock() {
    PrvSetKernelClock(&TestClock::Now, &clock_);
    PrvSetKernelSleep(&TestClock::Sleep, &clock_);
    W32SimSetClock(&TestClock::Now, &clock_);
  }
  uint32_t State() {
    uint32_t state = 0;
    // A failed query adds a test failure and the helper returns 0, which is none of the service
    // states.
    EXPECT_EQ(ExcQueryService(kServer, kService, &state), 0u);
    return state;
  }
  fs::path C(const std::string& relative) const { return world_ / "c" / relative; }
  static void Put(const fs::path& path, const std::string& bytes) {
    // The parents are created as well, so a file can be put back after a test has removed the
    // whole folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const fs::path& path) {
    // A missing file reads as an empty string, so comparing with non-empty text also proves that
    // the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXC_MTA_PATHS Paths() {
    EXC_MTA_PATHS paths;
    EXPECT_EQ(ExcReadMtaPaths(&paths), 0u);
    return paths;
  }
  // The usual MTA tree: a queue folder with two files, a file at the top, a run log.
  void PutTree() {
    // The size is chosen to exceed 0x80000, or 524,288 bytes, so that this one file needs two
    // writes while the others need one.
    Put(C("Exchsrvr/mtadata/queue/q1.dat"), std::string(700000, 'q'));
    Put(C("Exchsrvr/mtadata/queue/q2.dat"), "second");
    Put(C("Exchsrvr/mtadata/mta.cfg"), "config");
    Put(C("Exchsrvr/mtarun/run.log"), "run");
  }

  fs::path world_;
  TestClock clock_;
};

TEST_F(ExcMtaTest, FoldersComeFromTheRegistryWithASeparator) {
  const EXC_MTA_PATHS paths = Paths();
  EXPECT_EQ(paths.database, u"C:\\Exchsrvr\\mtadata\\");
  EXPECT_EQ(paths.run, u"C:\\Exchsrvr\\mtarun\\");
  std::ofstream(world_ / "registry") << registry_text::Key(
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeMTA\\Parameters",
      {registry_text::Text("MTA database path", u"C:\\Exchsrvr\\mtadata")});
  Reopen();
  EXC_MTA_PATHS missing;
  // The database value is present in the registry and the run value is not. The marker shows that
  // a half-successful read hands nothing to the caller.
  missing.database = u"kept";
  EXPECT_NE(ExcReadMtaPaths(&missing), 0u);
  EXPECT_EQ(missing.database, u"kept");
}

TEST_F(ExcMtaTest, TheSizeCountsEveryFileBeneathBothFoldersIn64Bits) {
  PutTree();
  // The terms are q1.dat, "second", "config" and "run", 700,015 bytes together. Folders add
  // nothing.
  EXPECT_EQ(ExcMtaSize(Paths()), 700000u + 6 + 6 + 3);
  // A sparse file of 5 GiB: the sum does not wrap at 32 bits.
  {
    std::ofstream big(C("Exchsrvr/mtadata/big.dat"), std::ios::binary);
    // Seeking to the last byte and writing it gives the full length without filling the disk. Cut
    // to 32 bits, 5 GiB would count as 1 GiB.
    big.seekp((5ull << 30) - 1);
    big.put('x');
  }
  EXPECT_EQ(ExcMtaSize(Paths()), (5ull << 30) + 700000u + 6 + 6 + 3);
  // The run folder equal to the database folder is counted once.
  EXC_MTA_PATHS same = Paths();
  same.run = same.database;
  // The 3 bytes of the run log drop out, and the database files are not added a second time.
  EXPECT_EQ(ExcMtaSize(same), (5ull << 30) + 700000u + 6 + 6);
}

TEST_F(ExcMtaTest, StopAndStartChangeTheServiceAndKeepItsStateOtherwise) {
  UseTestClock();
  EXPECT_EQ(State(), uint32_t{SERVICE_RUNNING});
  EXPECT_EQ(ExcStopService(kServer, kService), 0u);
  EXPECT_EQ(State(), uint32_t{SERVICE_STOPPED});
  EXPECT_EQ(ExcStopService(kServer, kService), 0u);  // already stopped
  EXPECT_EQ(ExcStartService(kServer, kService), 0u);
  EXPECT_EQ(State(), uint32_t{SERVICE_RUNNING});
  EXPECT_EQ(ExcStartService(kServer, kService), 0u);  // already running
  // Each handle opened on the way must be closed again, also when the service was already in the
  // wanted state. The same count is checked below after the failing calls.
  EXPECT_EQ(W32SimOpenServiceHandleCount(), 0u);

  struct Case {
    const char16_t* server;
    const char16_t* service;
    uint32_t status;
  };
  // The two cases fail at different steps, the manager of another machine and then the service on
  // the right one, and each step has its own status.
  const Case cases[] = {
      {u"OTHER", kService, EXC_STATUS_MANAGER_NOT_OPENED},
      {kServer, u"NoSuchService", EXC_STATUS_SERVICE_NOT_OPENED},
  };
  for (const Case& c : cases) {
    // 99 is no service state, so finding it afterwards shows that a failed query does not touch
    // the output.
    uint32_t state = 99;
    EXPECT_EQ(ExcQueryService(c.server, c.service, &state), c.status);
    EXPECT_EQ(state, 99u);
    EXPECT_EQ(ExcStopService(c.server, c.service), c.status);
    EXPECT_EQ(ExcStartService(c.server, c.service), c.status);
  }
  EXPECT_EQ(W32SimOpenServiceHandleCount(), 0u);
}

TEST_F(ExcMtaTest, PendingPollsEndAfter600StepsOf250MillisecondsOnTheKernelClock) {
  struct Case {
    const char* what;
    uint64_t pendingMs;
    uint32_t status;
  };
  // The bound is 600 times 250, or 150,000 milliseconds. A second of pending takes a few polls,
  // exactly 150,000 still succeeds, and 151,000 runs into the bound.
  const Case cases[] = {
      {"pending a second", 1000, 0},
      {"pending just inside the bound", 600 * 250, 0},
      {"pending past the bound", 600 * 250 + 1000, EXC_STATUS_SERVICE_STATUS},
  };
  for (const Case& c : cases) {
    // The services file is read through a newly opened world, so the state has to be written first
    // and the world reopened after it.
    WriteServices("running", c.pendingMs);
    Reopen();
    UseTestClock();
    clock_.sleeps = 0;
    EXPECT_EQ(ExcStopService(kServer, kService), c.status) << c.what;
    EXPECT_LE(clock_.sleeps, 601u) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(State(), uint32_t{SERVICE_STOPPED}) << c.what;
    } else {
      // Giving up takes exactly 601 sleeps. At 250 milliseconds each that is 150,250, still short
      // of the 151,000 the service needs, so the loop ended by its bound and not by the service.
      EXPECT_EQ(clock_.sleeps, 601u) << c.what;
    }
    // The start is polled under the same bound, now from a stopped service with the same pending
    // time.
    WriteServices("stopped", c.pendingMs);
    Reopen();
    clock_.sleeps = 0;
    EXPECT_EQ(ExcStartService(kServer, kService), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(State(), uint32_t{SERVICE_RUNNING}) << c.what;
    }
  }
}

TEST_F(ExcMtaTest, StateNames) {
  // The names cover the states 1 to 7; 0 and 8 lie just outside and share the fallback text.
  const std::pair<uint32_t, const char*> names[] = {
      {1, "service is stopped"},          {2, "service is start pending"},
      {3, "service is stop pending"},     {4, "service is running"},
      {5, "service is continue pending"}, {6, "service is pause pending"},
      {7, "service is paused"},           {0, "service state is unknown"},
      {8, "service state is unknown"},
  };
  for (const auto& [state, name] : names) EXPECT_STREQ(ExcServiceStateName(state), name);
}

TEST_F(ExcMtaTest, ServicePackCompatibility) {
  struct Case {
    uint32_t tape, installed;
    bool compatible;
  };
  // Builds fall into two groups. A tape of 4417 or 4712 goes onto an installed build up to 4712,
  // so 4713 is refused; a tape of 5762 or 6249 needs 5762 or later, so 5761 is refused and 7000
  // accepted. Within a group the direction does not matter. A tape build that is not known, such
  // as 1234, is let through.
  const Case cases[] = {
      {4417, 4712, true},  {4712, 4417, true},  {4712, 5762, false}, {4712, 6249, false},
      {4417, 4700, true},  {4417, 4713, false}, {5762, 6249, true},  {6249, 5762, true},
      {5762, 4417, false}, {6249, 4712, false}, {5762, 5761, false}, {5762, 7000, true},
      {1234, 4417, true},  {1234, 6249, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExcServicePacksCompatible(c.tape, c.installed), c.compatible)
        << c.tape << " on " << c.installed;
    EXPECT_EQ(ExcCheckServicePack(c.tape, true, c.installed).code,
              c.compatible ? 0u : uint32_t{EXC_STATUS_SERVICE_PACK});
    // With the flag false the check is switched off, and even a refused pair such as 4712 on 5762
    // passes.
    EXPECT_TRUE(ExcCheckServicePack(c.tape, false, c.installed).Ok());
  }
  EXPECT_STREQ(ExcServicePackName(4417), "service pack not installed");
  EXPECT_STREQ(ExcServicePackName(4712), "service pack 1");
  EXPECT_STREQ(ExcServicePackName(5762), "service pack 2");
  EXPECT_STREQ(ExcServicePackName(6249), "service pack 3");
  EXPECT_STREQ(ExcServicePackName(1), "service pack Unknown");
}

TEST_F(ExcMtaTest, ABackupWritesItsRecordsInOrderEachInWritesOfItsOwn) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 6249).Ok());
  // Count header, MTA header, then per entry its header, its name and its data.
  ASSERT_GE(stream.writes.size(), 2u);
  // The two headers have fixed sizes, so the file records start at 32 + 33,856 = 33,888, the
  // offset used throughout these tests.
  EXPECT_EQ(stream.writes[0], 32u);
  EXPECT_EQ(stream.writes[1], 33856u);
  EXC_COUNT_HEADER count;
  ASSERT_EQ(ExcDecodeCountHeader(stream.bytes.data(), 32, &count), 0u);
  EXPECT_EQ(count.build, 6249u);
  EXPECT_EQ(count.count, 1u);
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(stream.bytes.data() + 32, 33856, false, &header), 0u);
  EXPECT_EQ(header.databasePath, u"C:\\Exchsrvr\\mtadata\\");
  EXPECT_EQ(header.runDirectory, u"C:\\Exchsrvr\\mtarun\\");
  // A folder search promises no order, so the names are compared on a sorted copy while the header
  // keeps the order it was written in, which the next check needs.
  std::vector<std::u16string> database = header.databaseList;
  std::sort(database.begin(), database.end());
  EXPECT_EQ(database, (std::vector<std::u16string>{u"mta.cfg", u"queue", u"queue\\q1.dat",
                                                   u"queue\\q2.dat"}));
  // A folder comes before its contents.
  const auto at = [&](const std::u16string& name) {
    return std::find(header.databaseList.begin(), header.databaseList.end(), name) -
           header.databaseList.begin();
  };
  // A restore works through the list from front to back, so the folder must exist before the files
  // in it are written.
  EXPECT_LT(at(u"queue"), at(u"queue\\q1.dat"));
  EXPECT_EQ(header.runList, std::vector<std::u16string>{u"run.log"});
  // The records that follow, read back as a restore reads them.
  stream.at = 32 + 33856;
  uint32_t files = 0;
  // The records follow the lists exactly, the database folder's first and then the run folder's,
  // with nothing between them to mark the change.
  for (const auto& [folder, list] : {std::pair{header.databasePath, header.databaseList},
                                     {header.runDirectory, header.runList}}) {
    for (const std::u16string& entry : list) {
      EXC_FILE_HEADER file;
      std::u16string name;
      ASSERT_TRUE(ExcReadFileHeader16(stream, &file, &name).Ok());
      EXPECT_EQ(name, folder + entry);
      // The length counts UTF-16 bytes with the terminator. "C:\Exchsrvr\mtarun\run.log" has 26
      // characters, so its record says (26 + 1) * 2 = 54.
      EXPECT_EQ(file.nameBytes, (name.size() + 1) * 2);
      // A folder's record has no data, so the next record header follows at once. Reading data
      // here would put the rest of the stream out of step.
      if (file.directory) continue;
      std::vector<uint8_t> data(file.size);
      ASSERT_TRUE(stream.Read(data.data(), static_cast<uint32_t>(data.size())).Ok());
      ++files;
    }
  }
  EXPECT_EQ(files, 4u);
  // Ending exactly at the last byte shows that the records hold nothing beyond what the lists
  // announce.
  EXPECT_EQ(stream.at, stream.bytes.size());
  // 700,000 bytes of one file in writes of at most 512 KiB.
  EXPECT_NE(std::find(stream.writes.begin(), stream.writes.end(), 0x80000u), stream.writes.end());
  // The rest of the large file is 700,000 - 524,288 = 175,712 bytes, written on its own and not
  // joined with the next record.
  EXPECT_NE(std::find(stream.writes.begin(), stream.writes.end(), 700000u - 0x80000u),
            stream.writes.end());
}

TEST_F(ExcMtaTest, ARunFolderEqualToTheDatabaseFolderIsBackedUpOnce) {
  PutTree();
  EXC_MTA_PATHS same = Paths();
  same.run = same.database;
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, same, 0).Ok());
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(stream.bytes.data() + 32, 33856, false, &header), 0u);
  // The run list is empty rather than a copy, so a restore does not meet the same files twice. The
  // four database entries are the queue folder, its two files and mta.cfg.
  EXPECT_TRUE(header.runList.empty());
  EXPECT_EQ(header.databaseList.size(), 4u);
}

TEST_F(ExcMtaTest, ListsCutAt8192CharactersAndTheBackupStillSucceeds) {
  // 40 files of 200-character names: 201 each with the terminator, 40 fit in 8,192.
  for (int at = 0; at < 45; ++at) {
    // 196 letters and a four-digit number give 200 characters, and the number keeps the names
    // distinct. Forty names take 40 * 201 = 8,040 characters; one more would make 8,241, so five
    // of the 45 files are left out.
    std::string name = std::string(196, 'a' + at % 26) + std::to_string(1000 + at);
    Put(C("Exchsrvr/mtadata/" + name), "x");
  }
  std::vector<std::u16string> list;
  // The cut list is returned with status 0, so the status alone does not tell a caller that names
  // were dropped.
  ASSERT_EQ(ExcCollectMtaList(u"C:\\Exchsrvr\\mtadata\\", &list), 0u);
  EXPECT_EQ(list.size(), 40u);
  MemoryStream stream;
  EXPECT_TRUE(ExcBackupMta(stream, Paths(), 0).Ok());
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(stream.bytes.data() + 32, 33856, false, &header), 0u);
  EXPECT_EQ(header.databaseList.size(), 40u);
  // A top folder that cannot be searched fails the backup with its error.
  EXPECT_NE(ExcCollectMtaList(u"C:\\Exchsrvr\\missing\\", &list), 0u);
  EXC_MTA_PATHS missing = Paths();
  // The database folder is still readable here; one missing folder is enough to fail the whole
  // backup.
  missing.run = u"C:\\Exchsrvr\\missing\\";
  EXPECT_FALSE(ExcBackupMta(stream, missing, 0).Ok());
}

TEST_F(ExcMtaTest, ARestoreBringsEveryEntryBackBeneathTheMachinesFolders) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 6249).Ok());
  // With both folders gone, the restore has to create them itself before it can write the first
  // entry.
  fs::remove_all(C("Exchsrvr/mtadata"));
  fs::remove_all(C("Exchsrvr/mtarun"));
  const EXC_RESULT result = ExcRestoreMta(stream, Paths(), true, 6249);
  ASSERT_TRUE(result.Ok()) << result.code;
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/queue/q1.dat")), std::string(700000, 'q'));
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/queue/q2.dat")), "second");
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/mta.cfg")), "config");
  EXPECT_EQ(Get(C("Exchsrvr/mtarun/run.log")), "run");
  // The temporary carries the target's name with .exrst added, and it must be gone once the file
  // has its final name.
  EXPECT_FALSE(fs::exists(C("Exchsrvr/mtadata/mta.cfg.exrst")));
  // An older build on the tape than this one allows: 3203 before anything is written.
  stream.at = 0;
  Put(C("Exchsrvr/mtadata/mta.cfg"), "changed");
  // The stream says 6249 and the installed build is given as 4712, a pair from different groups.
  // The altered mta.cfg shows that the check comes before the first write.
  EXPECT_EQ(ExcRestoreMta(stream, Paths(), true, 4712).code, uint32_t{EXC_STATUS_SERVICE_PACK});
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/mta.cfg")), "changed");
}

TEST_F(ExcMtaTest, AStreamNamingOtherFoldersOrEntriesLeadingOutIsRefusedBeforeAnyWrite) {
  PutTree();
  MemoryStream good;
  ASSERT_TRUE(ExcBackupMta(good, Paths(), 0).Ok());
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(good.bytes.data() + 32, 33856, false, &header), 0u);
  struct Case {
    const char* what;
    // The edits capture nothing, so the lambdas convert to this plain function pointer.
    void (*edit)(EXC_MTA_HEADER&);
  };
  const Case cases[] = {
      {"another database folder", [](EXC_MTA_HEADER& h) { h.databasePath = u"C:\\WINDOWS\\"; }},
      {"another run folder", [](EXC_MTA_HEADER& h) { h.runDirectory = u"C:\\"; }},
      {"an entry with ..", [](EXC_MTA_HEADER& h) { h.databaseList[0] = u"..\\..\\boot.ini"; }},
      {"an absolute entry", [](EXC_MTA_HEADER& h) { h.runList[0] = u"C:\\boot.ini"; }},
      {"an entry with a stream colon", [](EXC_MTA_HEADER& h) { h.runList[0] = u"run.log:x"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the decoded header, so one edit does not leak into the
    // next.
    EXC_MTA_HEADER edited = header;
    c.edit(edited);
    MemoryStream stream;
    stream.bytes.assign(good.bytes.begin(), good.bytes.begin() + 32);
    std::vector<uint8_t> bytes(33856);
    ASSERT_EQ(ExcEncodeMtaHeader(edited, bytes.data()), 0u) << c.what;
    stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
    // The count header and the file records are those of the good backup. The MTA header alone
    // differs, so a refusal can come from nothing else.
    stream.bytes.insert(stream.bytes.end(), good.bytes.begin() + 32 + 33856, good.bytes.end());
    Put(C("Exchsrvr/mtadata/mta.cfg"), "live");
    // Two traces would betray an early write: mta.cfg turning from "live" to "config", or the
    // removed run folder coming back.
    fs::remove_all(C("Exchsrvr/mtarun"));
    EXPECT_EQ(ExcRestoreMta(stream, Paths(), false, 0).code, uint32_t{EXC_STATUS_BAD_STREAM})
        << c.what;
    EXPECT_EQ(Get(C("Exchsrvr/mtadata/mta.cfg")), "live") << c.what;
    EXPECT_FALSE(fs::exists(C("Exchsrvr/mtarun"))) << c.what;
  }
}

TEST_F(ExcMtaTest, AFileOutOfOrderStopsTheRestoreAndTheFilesBeforeItStay) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 0).Ok());
  EXC_MTA_HEADER header;
  ASSERT_EQ(ExcDecodeMtaHeader(stream.bytes.data() + 32, 33856, false, &header), 0u);
  // The run list's one name changed in its file record: "run.log" to "rux.log".
  const std::u16string from = u"C:\\Exchsrvr\\mtarun\\run.log";
  std::vector<uint8_t> pattern;
  for (char16_t unit : from) {
    // The stream holds names as UTF-16 with the low byte first, so the search pattern is built in
    // the same order.
    pattern.push_back(static_cast<uint8_t>(unit));
    pattern.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // Starting after the two headers leaves the run list in the MTA header unchanged, so the list
  // and the record disagree.
  auto found = std::search(stream.bytes.begin() + 32 + 33856, stream.bytes.end(), pattern.begin(),
                           pattern.end());
  ASSERT_NE(found, stream.bytes.end());
  // The path has 26 characters, so character 21 is the "n" of "run" and its low byte lies at 42.
  // The name keeps its length, and the record can still be parsed.
  found[2 * (from.size() - 5)] = 'x';
  fs::remove_all(C("Exchsrvr/mtadata"));
  EXPECT_EQ(ExcRestoreMta(stream, Paths(), false, 0).code, uint32_t{EXC_STATUS_BAD_STREAM});
  // The run folder comes last, so the database files were already finished when the mismatch was
  // found. They stay; the restore does not roll back files it has completed.
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/mta.cfg")), "config");
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/queue/q2.dat")), "second");
}

TEST_F(ExcMtaTest, AWriteFailingMidFileLeavesThePreviousFile) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 0).Ok());
  Put(C("Exchsrvr/mtadata/queue/q1.dat"), "previous");
  // The second write of the 700,000-byte file fails: the first 512 KiB went to the temporary.
  const uint64_t before = W32SimCallCount("WriteFile");
  // The count is the number of calls let through first: with 1, the first WriteFile succeeds and
  // the second reports a full disk.
  W32SimFailCallAfter("WriteFile", 1, ERROR_DISK_FULL);
  const EXC_RESULT result = ExcRestoreMta(stream, Paths(), false, 0);
  W32SimFailCallAfter("WriteFile", 0, 0);
  EXPECT_EQ(result.code, uint32_t{ERROR_DISK_FULL});
  // At least two calls prove that the failure came after some data had been written, not at the
  // first attempt.
  EXPECT_GE(W32SimCallCount("WriteFile"), before + 2);
  // The target is replaced only by a finished temporary, so the old content survives, and the
  // partial temporary is removed.
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/queue/q1.dat")), "previous");
  EXPECT_FALSE(fs::exists(C("Exchsrvr/mtadata/queue/q1.dat.exrst")));
}

TEST_F(ExcMtaTest, EveryCutOfTheStreamFailsAndLeavesNoTemporary) {
  PutTree();
  MemoryStream whole;
  ASSERT_TRUE(ExcBackupMta(whole, Paths(), 0).Ok());
  // The step is just over a 23rd of the stream, which gives at most 23 cuts. They start with the
  // empty stream and stop short of the whole one, so each restore has to fail.
  for (size_t cut = 0; cut < whole.bytes.size(); cut += whole.bytes.size() / 23 + 1) {
    MemoryStream stream;
    stream.bytes.assign(whole.bytes.begin(), whole.bytes.begin() + cut);
    EXPECT_FALSE(ExcRestoreMta(stream, Paths(), false, 0).Ok()) << cut;
    // The search goes through the subfolders too, since a temporary lies beside its target, for
    // instance in the queue folder.
    for (const auto& entry : fs::recursive_directory_iterator(C("Exchsrvr"))) {
      EXPECT_NE(entry.path().extension(), ".exrst") << cut << " " << entry.path();
    }
  }
}

}  // namespace

namespace {

TEST_F(ExcMtaTest, ACountdownOverTheFileCallsLeavesEachFileWholeOldOrWholeNew) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 0).Ok());
  const std::vector<std::pair<std::string, std::string>> restored = {
      {"Exchsrvr/mtadata/queue/q1.dat", std::string(700000, 'q')},
      {"Exchsrvr/mtadata/queue/q2.dat", "second"},
      {"Exchsrvr/mtadata/mta.cfg", "config"},
      {"Exchsrvr/mtarun/run.log", "run"},
  };
  const EXC_MTA_PATHS paths = Paths();
  // Each family of the calls that create, write, flush and move files and folders, failed in
  // turn at its first call, its second, ... until a restore makes them all.
  for (const char* family : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW",
                             "CreateDirectoryW", "GetFileAttributesW"}) {
    bool passed = false;
    // The limit of 100 keeps the loop finite if a family never runs through without a failure; the
    // check after the loop then reports it.
    for (uint64_t passing = 0; !passed && passing < 100; ++passing) {
      // The old content names its own file, so a file holding another file's old bytes would be
      // noticed as well.
      for (const auto& [file, bytes] : restored) Put(C(file), "previous " + file);
      stream.at = 0;
      W32SimFailCallsAfter(family, passing, ERROR_DISK_FULL);
      const EXC_RESULT result = ExcRestoreMta(stream, paths, false, 0);
      // A countdown no longer armed has fired, so a call did fail. This must be read before the
      // next line clears the countdown.
      const bool failedOne = W32SimCountdownArmed() == FALSE;
      W32SimFailCallsAfter(nullptr, 0, 0);
      passed = !failedOne;
      if (passed) {
        EXPECT_TRUE(result.Ok()) << family << " " << passing << " " << result.code;
      }
      for (const auto& [file, bytes] : restored) {
        const std::string now = Get(C(file));
        // A failed restore may leave some files new and others old, but a mixture or a shortened
        // file matches neither text.
        EXPECT_TRUE(now == bytes || now == "previous " + file) << family << passing << file;
        // Success is held to more: once the restore reports it, even after a failed call, no old
        // file may remain.
        if (result.Ok()) {
          EXPECT_EQ(now, bytes) << family << " " << passing << " " << file;
        }
        EXPECT_FALSE(fs::exists(C(file + ".exrst"))) << family << " " << passing << " " << file;
      }
    }
    EXPECT_TRUE(passed) << family;
  }
}

}  // namespace

namespace {

TEST_F(ExcMtaTest, AnEntryThroughALinkBeneathTheFoldersIsRefusedBeforeAnyWrite) {
  PutTree();
  MemoryStream stream;
  ASSERT_TRUE(ExcBackupMta(stream, Paths(), 0).Ok());
  // The queue folder swapped for a link to the system folder.
  fs::remove_all(C("Exchsrvr/mtadata/queue"));
  // The entry "queue\q1.dat" is a plain relative name and passes any test of its text. Only a look
  // at the folders on disk shows that it would end up in WINDOWS.
  fs::create_directory_symlink(C("WINDOWS"), C("Exchsrvr/mtadata/queue"));
  Put(C("Exchsrvr/mtadata/mta.cfg"), "live");
  EXPECT_EQ(ExcRestoreMta(stream, Paths(), false, 0).code, uint32_t{EXC_STATUS_BAD_STREAM});
  EXPECT_FALSE(fs::exists(C("WINDOWS/q1.dat")));
  // mta.cfg does not pass through the link, yet it stays "live" too, so the links are checked
  // before the first file is written.
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/mta.cfg")), "live");
  // Without the link the same stream restores.
  fs::remove(C("Exchsrvr/mtadata/queue"));
  stream.at = 0;
  EXPECT_TRUE(ExcRestoreMta(stream, Paths(), false, 0).Ok());
  EXPECT_EQ(Get(C("Exchsrvr/mtadata/queue/q2.dat")), "second");
}

}  // namespace
