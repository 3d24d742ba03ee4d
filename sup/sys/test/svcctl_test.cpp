// Service control in a fixture root: the installed links, the older /etc/inittab entries, the
// control block's states as a query reads them, and the start and stop waits, with stand-ins
// for the system's tools.
#include "sup/svcctl.h"

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fault_points.h"
#include "kernel_services.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/errtext.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "svcblock_fixture.h"
#include "svcctl_int.h"

namespace {

using namespace osux_fixture;

constexpr char kService[] = "ZqService";
constexpr char kProgramLink[] = "/opt/zq/bin/krservice";
constexpr char kOtherService[] = "ZqOther";
constexpr char kOtherProgram[] = "/opt/other/bin/krservice";

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Reads the link itself and not what it points to, so a dangling link still gives its target. A
// missing path or a plain file gives an empty string, which the tests use as "no link here".
std::string LinkTarget(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// Only text closed by a line feed counts: "a\nb" gives just "a", and an empty text gives an empty
// list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class ServiceTest : public OsRootTest {
 protected:
  void SetUp() override {
    KernelServices::Start();
    fs::create_directories(root_.path() / "etc/init.d");
    fs::create_directories(root_.path() / "var/run");
    fs::create_directories(root_.path() / "var/lock/subsys");
    program_ = temp_ / "bin/krservice";
    // The program has to exist, because an init link whose target is gone does not count as an
    // installed service.
    WriteScript(program_, "exit 0\n");
    SetRoot(root_.path());
  }
  void TearDown() override {
    // System V segments outlive the process that made them, so they are removed here while the
    // fixture's var/run still exists. The status is ignored because many tests hold no block at
    // this point.
    SUP_IGNORE_STATUS(SvcExtReleaseServiceControl());
    // Blocks this process made for another tree and no longer holds as its own.
    svcblock_fixture::RemoveBlocks(root_.path() / "var/run");
    // Some tests set these wait values to 1000; setting them back keeps one test's value from
    // reaching the next.
    fault_points::SetValue(kPrvServiceStartWaitPoint, 0);
    fault_points::SetValue(kPrvServiceStopWaitPoint, 0);
    OsRootTest::TearDown();
    KernelServices::Stop();
  }

  // With true the directories are etc/rc.d/rc2.d and so on, with false etc/rc2.d. Levels 1 and 4
  // get none, and the install test expects no links there.
  void MakeRunLevelDirectories(bool rcDirectory) {
    for (int level : {0, 2, 3, 5, 6}) {
      std::string name = "rc" + std::to_string(level) + ".d";
      fs::create_directories(root_.path() / (rcDirectory ? "etc/rc.d/" + name : "etc/" + name));
    }
  }

  // The calling process stands in for the service program of a tree: its block names `self`,
  // which the fixture's /proc shows as this process's program, and its process id runs
  // `exeOfPid`.
  void PublishBlock(const std::string& exeOfPid, const std::string& self = kProgramLink) {
    // A test may publish more than once to change the tree it stands for. The old link and the old
    // process entry are removed first, since a symbolic link cannot be created over an existing
    // one.
    fs::create_directories(root_.path() / "proc/self");
    fs::remove(root_.path() / "proc/self/exe");
    fs::create_symlink(self, root_.path() / "proc/self/exe");
    fs::remove_all(root_.path() / "proc" / std::to_string(getpid()));
    AddFakeProcess(root_.path(), {static_cast<uint32_t>(getpid()), exeOfPid, 0, ""});
    // A failed assertion here leaves only this helper, not the test that called it. A caller that
    // must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(SvcExtAllocateServiceControl(), SVC_OK);
  }

  // Reads the blocks that belong to the fixture's var/run, keyed by program path, so a test can
  // look at a block that is not its own current one.
  std::map<std::string, SERVICE_CONTROL_BLOCK> Blocks() const {
    return svcblock_fixture::Blocks(root_.path() / "var/run");
  }

  TempDir root_;
  TempDir temp_;
  fs::path program_;
};

// The base is completed with the level and ".d": "etc/rc.d/rc" and 2 give etc/rc.d/rc2.d. It has
// to agree with rcDirectory, which decides where the directories are made.
struct LayoutCase {
  bool rcDirectory;
  const char* base;
};

class InstallLayoutTest : public ServiceTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(InstallLayoutTest, CreatesInitAndRunLevelLinksAndRunsInsserv) {
  const LayoutCase c = GetParam();
  MakeRunLevelDirectories(c.rcDirectory);
  WriteScript(root_.path() / "sbin/insserv", "echo \"$#\" >>\"" + (temp_ / "insserv") + "\"\n");

  ASSERT_EQ(SvcCreateService(nullptr, kService, "Display", "Text", program_.c_str()), SVC_OK);

  EXPECT_EQ(LinkTarget(root_.path() / "etc/init.d" / kService), program_.string());
  // Run-level links hold the path as the system sees it, without the fixture root in front.
  const std::string init = std::string("/etc/init.d/") + kService;
  struct Expected {
    int level;
    bool start;
  } levels[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {5, true}, {6, false}};
  for (const Expected& level : levels) {
    fs::path dir = root_.path() / (std::string(c.base) + std::to_string(level.level) + ".d");
    // Every level that starts the service also gets a kill link, and levels 0 and 6 get only the
    // kill link. So level 2 has both S99 and K10, level 0 has K10 alone and level 1 has neither.
    bool kill = level.level == 0 || level.start || level.level == 6;
    EXPECT_EQ(LinkTarget(dir / (std::string("S99") + kService)), level.start ? init : "")
        << level.level;
    EXPECT_EQ(LinkTarget(dir / (std::string("K10") + kService)), kill ? init : "") << level.level;
  }
  EXPECT_EQ(ReadFile(temp_ / "insserv"), "0\n");
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);
  uint32_t type = 0;
  ASSERT_EQ(SvcGetServiceStartType(nullptr, kService, &type), SVC_OK);
  EXPECT_EQ(type, uint32_t{SVC_SERVICE_AUTO_START});

  ASSERT_EQ(SvcDeleteService(nullptr, kService), SVC_OK);
  EXPECT_FALSE(fs::is_symlink(root_.path() / "etc/init.d" / kService));
  for (const Expected& level : levels) {
    fs::path dir = root_.path() / (std::string(c.base) + std::to_string(level.level) + ".d");
    EXPECT_FALSE(fs::is_symlink(dir / (std::string("S99") + kService))) << level.level;
    EXPECT_FALSE(fs::is_symlink(dir / (std::string("K10") + kService))) << level.level;
  }
  EXPECT_EQ(ReadFile(temp_ / "insserv"), "0\n0\n");
  // Asking for the start type of a service that is not there succeeds; the absence is told by the
  // type and not by the status.
  ASSERT_EQ(SvcGetServiceStartType(nullptr, kService, &type), SVC_OK);
  EXPECT_EQ(type, uint32_t{SVC_SERVICE_NOT_INSTALLED});
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallLayoutTest,
                         ::testing::Values(LayoutCase{true, "etc/rc.d/rc"},
                                           LayoutCase{false, "etc/rc"}));

TEST_F(ServiceTest, InstallingAnInstalledServiceChangesNothing) {
  MakeRunLevelDirectories(false);
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  fs::path start = root_.path() / "etc/rc2.d" / (std::string("S99") + kService);
  // One start link is taken away by hand and the second install names another program. The link
  // stays missing and the init link keeps its first target, so an installed service is neither
  // repaired nor redirected.
  fs::remove(start);
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, "/elsewhere/krservice"), SVC_OK);
  EXPECT_FALSE(fs::is_symlink(start));
  EXPECT_EQ(LinkTarget(root_.path() / "etc/init.d" / kService), program_.string());
}

TEST_F(ServiceTest, ALinkWhoseProgramIsGoneIsNotInstalled) {
  // The target was never created, so this link dangles from the start.
  fs::create_symlink(temp_ / "gone", root_.path() / "etc/init.d" / kService);
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 0u);
  // Not installed: deleting touches nothing.
  ASSERT_EQ(SvcDeleteService(nullptr, kService), SVC_OK);
  EXPECT_TRUE(fs::is_symlink(root_.path() / "etc/init.d" / kService));
}

TEST_F(ServiceTest, NamesThatLeaveTheSystemDirectoriesAreRefused) {
  // The service name becomes a file name below etc/init.d, so empty names, dot names and names
  // with a slash are refused. From there "../../outside" would lead to "outside" in the fixture
  // root, which is checked after the loop.
  for (const char* name : {"", ".", "..", "../../outside", "a/b"}) {
    EXPECT_EQ(SvcCreateService(nullptr, name, nullptr, nullptr, program_.c_str()), SVC_BAD_ARGUMENT)
        << name;
    EXPECT_EQ(SvcIsServiceInstalled(nullptr, name), 0u) << name;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "outside"));
}

TEST_F(ServiceTest, RunLevelLinksThatFailAreSkippedButTheInitLinkIsNeeded) {
  // Without run-level directories only the init link can be made; that is enough.
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);
  ASSERT_EQ(SvcDeleteService(nullptr, kService), SVC_OK);
  // Now the run-level directories exist and the one for the init links does not. The install must
  // fail and must not leave run-level links that point to nothing.
  fs::remove_all(root_.path() / "etc/init.d");
  MakeRunLevelDirectories(false);
  EXPECT_NE(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 0u);
  EXPECT_FALSE(fs::is_symlink(root_.path() / "etc/rc2.d" / (std::string("S99") + kService)));
}

// A code as the service program writes it into its block, and the public state a query must make
// of it.
struct QueryCase {
  uint32_t code;
  uint32_t state;
};

class QueryTest : public ServiceTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, MapsTheBlocksStateCode) {
  PublishBlock(kProgramLink);
  // Code 0 is not reported, because a new block already holds it; that row tests a block that was
  // made and never given a state.
  if (GetParam().code != 0) {
    ASSERT_EQ(SvcExtReportServiceStatus(GetParam().code), SVC_OK);
  }
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, GetParam().state);
  // Only the running state counts as running: the pending states and the paused one answer 0.
  EXPECT_EQ(SvcIsServiceRunning(nullptr, kService), GetParam().state == SVC_SERVICE_STATE_RUNNING);
}

// Codes 0, 2, 4 and 99 all read as stopped. The last lies beyond the codes that have a state of
// their own, so an unexpected value in the block is not taken for a live service.
INSTANTIATE_TEST_SUITE_P(Codes, QueryTest,
                         ::testing::Values(QueryCase{0, SVC_SERVICE_STATE_STOPPED},
                                           QueryCase{1, SVC_SERVICE_STATE_RUNNING},
                                           QueryCase{2, SVC_SERVICE_STATE_STOPPED},
                                           QueryCase{3, SVC_SERVICE_STATE_STOP_PENDING},
                                           QueryCase{4, SVC_SERVICE_STATE_STOPPED},
                                           QueryCase{5, SVC_SERVICE_STATE_START_PENDING},
                                           QueryCase{6, SVC_SERVICE_STATE_CONTINUE_PENDING},
                                           QueryCase{7, SVC_SERVICE_STATE_PAUSE_PENDING},
                                           QueryCase{8, SVC_SERVICE_STATE_PAUSED},
                                           QueryCase{99, SVC_SERVICE_STATE_STOPPED}));

TEST_F(ServiceTest, ABlockWhoseProcessRunsAnotherProgramReadsAsStopped) {
  // The block names the service program and says running, but its process id belongs to another
  // program, as can happen when the system gives an ended service's id to a new process. The code
  // alone is therefore not believed.
  PublishBlock("/usr/bin/other");
  ASSERT_EQ(SvcExtReportServiceStatus(SERVICE_CODE_RUNNING), SVC_OK);
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_STOPPED});
}

TEST_F(ServiceTest, WithoutABlockTheServiceReadsAsStoppedAndCannotBeStopped) {
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_STOPPED});
  // Reading the state without a block is no error, but a stop has no block to leave its request in
  // and must report a failure.
  EXPECT_NE(SvcStopService(nullptr, kService), SVC_OK);
}

TEST_F(ServiceTest, TheBlockIsPrivateAndHoldsTheProgram) {
  PublishBlock(kProgramLink);
  std::vector<fs::path> keys;
  for (const auto& entry : fs::directory_iterator(root_.path() / "var/run")) {
    keys.push_back(entry.path());
  }
  ASSERT_EQ(keys.size(), 1u);
  // The tree's own key file: the service name, then the digest of the program's folder.
  char name[256] = "$prefix$service-";
  // The text is expanded in place, so the buffer needs room for the result and not only for the
  // pattern.
  ASSERT_EQ(SvcExpandString(sizeof name, name), SVC_OK);
  EXPECT_TRUE(keys[0].filename().string().starts_with(name)) << keys[0];
  EXPECT_TRUE(keys[0].filename().string().ends_with(".key")) << keys[0];
  // After the expanded beginning come 16 characters of digest and the four of ".key".
  EXPECT_EQ(keys[0].filename().string().size(), std::strlen(name) + 16 + 4) << keys[0];
  // The key is built from the key file and the same project number as the service's own. Size 0
  // without IPC_CREAT only looks up an existing segment, so this cannot make one by accident.
  int segment = shmget(ftok(keys[0].c_str(), 35), 0, 0);
  ASSERT_NE(segment, -1);
  struct shmid_ds info {};
  ASSERT_EQ(shmctl(segment, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, size_t{SERVICE_CONTROL_BYTES});
  // The mode field can also carry status flags of the segment, so only the permission bits are
  // compared. 0600 lets no other user's ordinary process read the state or write a command.
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);

  SERVICE_CONTROL_BLOCK block{};
  ASSERT_EQ(SvcExtGetServiceControl(&block), SVC_OK);
  EXPECT_STREQ(block.programPath, kProgramLink);
  EXPECT_EQ(block.processId, static_cast<uint32_t>(getpid()));
  // A new block starts with state 0, before the service has reported anything.
  EXPECT_EQ(block.state, 0u);
  ASSERT_EQ(SvcExtReportServiceCommand(SERVICE_COMMAND_STOP, 0), SVC_OK);
  ASSERT_EQ(SvcExtGetServiceControl(&block), SVC_OK);
  EXPECT_EQ(block.command, uint32_t{SERVICE_COMMAND_STOP});
  ASSERT_EQ(SvcExtReleaseServiceControl(), SVC_OK);
  // After the release the process holds no block, and reading must fail instead of returning the
  // old content.
  EXPECT_NE(SvcExtGetServiceControl(&block), SVC_OK);
}

// Deleting a stopped service removes its tree's key file, so that a removed product leaves
// nothing in /var/run; a running service keeps the file its block is reached by.
TEST_F(ServiceTest, DeletingAStoppedServiceRemovesItsTreesKeyFile) {
  // The running pass comes first and ends by releasing its block, so the stopped pass can install
  // and publish afresh in the same root.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
    // Process and block both name the installed program, so that service control finds this block
    // through the init link's target.
    ASSERT_NO_FATAL_FAILURE(PublishBlock(program_.string(), program_.string()));
    ASSERT_EQ(SvcExtReportServiceStatus(SERVICE_CODE_RUNNING), SVC_OK);
    if (!running) {
      ASSERT_EQ(SvcExtReleaseServiceControl(), SVC_OK);
    }
    uint32_t state = 0;
    ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
    ASSERT_EQ(state,
              running ? uint32_t{SVC_SERVICE_STATE_RUNNING} : uint32_t{SVC_SERVICE_STATE_STOPPED});
    // In the stopped pass the block has been released by now, yet the key file is still there. It
    // is the delete that has to remove it, not the release.
    ASSERT_FALSE(fs::is_empty(root_.path() / "var/run"));

    ASSERT_EQ(SvcDeleteService(nullptr, kService), SVC_OK);
    EXPECT_FALSE(fs::is_symlink(root_.path() / "etc/init.d" / kService));
    EXPECT_EQ(fs::is_empty(root_.path() / "var/run"), !running);
    SUP_IGNORE_STATUS(SvcExtReleaseServiceControl());
  }
}

// A segment made by a program that has ended, as a service program killed in its run leaves
// its block: its id, or -1.
int SegmentOfAnEndedProgram() {
  // ipcmk makes the segment in a process of its own, so the recorded creator is a program that
  // ends at once and not this test.
  std::FILE* made = popen("ipcmk -M 4108 -p 0600", "r");
  if (made == nullptr) return -1;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, made) != nullptr;
  // Closing waits for the command to end, so its process is gone before the id is returned. A
  // missing tool makes the shell end with an error, which gives -1 below.
  const int ended = pclose(made);
  // The id follows the last colon of the printed line; the conversion skips the blank before it,
  // so a line ending in ": 32769" gives 32769.
  const char* id = read ? std::strrchr(line, ':') : nullptr;
  return ended == 0 && id != nullptr ? std::atoi(id + 1) : -1;
}

// A start removes the blocks of service programs that are gone (killed, their trees deleted
// with the key files, so that nothing else would ever reach them again), and only those: a
// block whose program runs, another program's, one still attached and one whose creator runs
// stay.
TEST_F(ServiceTest, AStartRemovesTheBlocksOfServiceProgramsThatAreGone) {
  char name[256] = "/gone/tree/lin/x86_64/";
  std::strcat(name, kServiceProgramName);
  ASSERT_EQ(SvcExpandString(sizeof name, name), SVC_OK);
  // The segments the cases make, removed at the end whatever the start left.
  struct Segments {
    // Detaching comes first, because a removed segment lives on until its last user has detached.
    // Removing a segment that the start already took away merely fails.
    ~Segments() {
      for (void* address : attached) shmdt(address);
      for (int segment : made) shmctl(segment, IPC_RMID, nullptr);
    }
    std::vector<int> made;
    std::vector<void*> attached;
  } segments;
  // The system records the creator when the segment is made, and later attaches do not change it.
  // An unreadable segment gives 0, which is checked below before the id is used.
  const auto creatorOf = [](int segment) {
    struct shmid_ds info {};
    return shmctl(segment, IPC_STAT, &info) == 0 ? static_cast<uint32_t>(info.shm_cpid) : 0u;
  };
  // A process that has ended: the maker of a segment of its own.
  const int probe = SegmentOfAnEndedProgram();
  ASSERT_NE(probe, -1);
  segments.made.push_back(probe);
  const uint32_t ended = creatorOf(probe);
  ASSERT_NE(ended, 0u);
  // Signal 0 sends nothing and only asks whether the process can be reached. If the id were in use
  // again, the rows that count on an ended process would prove nothing.
  ASSERT_NE(kill(static_cast<pid_t>(ended), 0), 0);

  // Describes a segment to prepare and whether the start must remove it. The creator of the
  // segment and the process named in the block are set apart from each other, since either one can
  // still run without the other.
  struct Case {
    const char* what;
    bool madeHere;  // this process makes the segment, else a program that has ended
    const char* program;
    bool running;   // the block names this process, else the ended one
    bool attached;  // this process holds the block attached
    bool removed;
  };
  // Only the first row meets every condition for removal. Each later row changes exactly one thing
  // about it, so a wrongly removed segment points at the one condition that was not checked.
  const Case cases[] = {
      {"a killed service's", false, name, false, false, true},
      {"a running service's", false, name, true, false, false},
      {"another program's", false, "/usr/bin/other", false, false, false},
      {"an attached one", false, name, false, true, false},
      {"one whose creator runs", true, name, false, false, false},
  };
  std::vector<int> blocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int segment =
        c.madeHere ? shmget(IPC_PRIVATE, SERVICE_CONTROL_BYTES, 0600) : SegmentOfAnEndedProgram();
    ASSERT_NE(segment, -1);
    segments.made.push_back(segment);
    blocks.push_back(segment);
    // Comparing for inequality with the negated flag demands that the two agree: the creator is
    // this process exactly when the row says so.
    ASSERT_NE(creatorOf(segment) == static_cast<uint32_t>(getpid()), !c.madeHere);
    // Attaching is needed to fill in the block. On failure shmat returns the address -1 and not
    // null, which is why the next check compares with that.
    auto* block = static_cast<SERVICE_CONTROL_BLOCK*>(shmat(segment, nullptr, 0));
    ASSERT_NE(block, reinterpret_cast<void*>(-1));
    std::memset(block, 0, sizeof *block);
    std::snprintf(block->programPath, sizeof block->programPath, "%s", c.program);
    // A row that is not running names the ended process, the same one for all of them, whichever
    // process made the segment.
    block->processId = c.running ? static_cast<uint32_t>(getpid()) : ended;
    // A block left attached keeps its user count above zero through the start; the others are
    // detached so that the count is no reason to keep them.
    if (c.attached) {
      segments.attached.push_back(block);
    } else {
      shmdt(block);
    }
  }
  // This is the start under test: publishing allocates this process's own block, and the removal
  // of the old ones has to happen on the way.
  PublishBlock(kProgramLink);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    struct shmid_ds info {};
    // Asking for the status of a segment fails once it has been removed, so -1 stands for "gone".
    EXPECT_EQ(shmctl(blocks[i], IPC_STAT, &info) == -1, cases[i].removed);
  }
  // The start made its own block all the same.
  SERVICE_CONTROL_BLOCK own{};
  ASSERT_EQ(SvcExtGetServiceControl(&own), SVC_OK);
  EXPECT_STREQ(own.programPath, kProgramLink);
}

// Keys are made of the key file's inode, and two trees' key files can make one key. A start
// that finds another tree's running service in its key's block leaves that block as it was
// and takes a key file of its own, through which the tree's commands reach the new block.
TEST_F(ServiceTest, AStartWhoseKeyHoldsAnotherTreesRunningBlockTakesAKeyOfItsOwn) {
  // The first start serves only to create the tree's key file. Its block is released again, which
  // leaves the key free for the other tree's segment.
  PublishBlock(kProgramLink);
  ASSERT_EQ(SvcExtReleaseServiceControl(), SVC_OK);
  std::vector<fs::path> keys;
  for (const auto& entry : fs::directory_iterator(root_.path() / "var/run")) {
    keys.push_back(entry.path());
  }
  ASSERT_EQ(keys.size(), 1u);
  const key_t shared = ftok(keys[0].c_str(), 35);
  ASSERT_NE(shared, -1);
  // The guard removes the foreign segment even when an assertion leaves the test early. IPC_EXCL
  // makes its creation fail if a segment still existed under the key, so the test cannot go on
  // with the tree's old block by mistake.
  struct Segment {
    ~Segment() {
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    int id;
  } other{shmget(shared, SERVICE_CONTROL_BYTES, IPC_CREAT | IPC_EXCL | 0600)};
  ASSERT_NE(other.id, -1);
  auto* block = static_cast<SERVICE_CONTROL_BLOCK*>(shmat(other.id, nullptr, 0));
  ASSERT_NE(block, reinterpret_cast<void*>(-1));
  std::memset(block, 0, sizeof *block);
  std::snprintf(block->programPath, sizeof block->programPath, "%s", kOtherProgram);
  // The foreign block names a process that exists, this one, and the running state, so it is not
  // one that a start may clear away as left over.
  block->processId = static_cast<uint32_t>(getpid());
  block->state = SERVICE_CODE_RUNNING;
  shmdt(block);

  // The second start finds the key taken and has to get its block some other way.
  PublishBlock(kProgramLink);
  // Attached for reading only, so that the check itself cannot alter the block it compares.
  block = static_cast<SERVICE_CONTROL_BLOCK*>(shmat(other.id, nullptr, SHM_RDONLY));
  ASSERT_NE(block, reinterpret_cast<void*>(-1));
  EXPECT_STREQ(block->programPath, kOtherProgram);
  EXPECT_EQ(block->state, uint32_t{SERVICE_CODE_RUNNING});
  shmdt(block);
  // The key file has the same path but now gives another key, so it was replaced. No ".new" file
  // may remain beside it.
  EXPECT_NE(ftok(keys[0].c_str(), 35), shared);
  EXPECT_FALSE(fs::exists(keys[0].string() + ".new"));
  SERVICE_CONTROL_BLOCK own{};
  ASSERT_EQ(SvcExtGetServiceControl(&own), SVC_OK);
  EXPECT_STREQ(own.programPath, kProgramLink);
  ASSERT_EQ(SvcExtReportServiceStatus(SERVICE_CODE_RUNNING), SVC_OK);
  const std::map<std::string, SERVICE_CONTROL_BLOCK> blocks = Blocks();
  // Searching from var/run finds the tree's new block alone: the foreign one can no longer be
  // reached through this tree's key file.
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks.count(kProgramLink), 1u);
  EXPECT_EQ(blocks.at(kProgramLink).state, uint32_t{SERVICE_CODE_RUNNING});
}

// Two install trees on one machine: each tree's service program has a block of its own, so the
// start of the second neither resets the first's block nor does its stop remove it, and the
// service control of each tree's service reaches that tree's block only.
TEST_F(ServiceTest, EachTreeReportsAndIsStoppedThroughABlockOfItsOwn) {
  // Nothing in this test answers a stop request, so the stop below runs until its wait is over;
  // this value sets that wait.
  fault_points::SetValue(kPrvServiceStopWaitPoint, 1000);
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, kProgramLink), SVC_OK);
  ASSERT_EQ(SvcCreateService(nullptr, kOtherService, nullptr, nullptr, kOtherProgram), SVC_OK);
  // EXPECT is used here because a failed ASSERT returns without a value, which a lambda with a
  // result does not allow.
  const auto stateOf = [](const char* service) {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, service, &state), SVC_OK);
    return state;
  };
  PublishBlock(kProgramLink);
  ASSERT_EQ(SvcExtReportServiceStatus(SERVICE_CODE_RUNNING), SVC_OK);
  EXPECT_EQ(stateOf(kOtherService), uint32_t{SVC_SERVICE_STATE_STOPPED}) << "no block of its tree";
  EXPECT_NE(SvcStopService(nullptr, kOtherService), SVC_OK) << "no block of its tree";

  // The other tree's service starts (this process stands in for it) and runs.
  PublishBlock(kOtherProgram, kOtherProgram);
  ASSERT_EQ(SvcExtReportServiceStatus(SERVICE_CODE_RUNNING), SVC_OK);
  // The first tree's state is read from its block and not through a query. This process now
  // appears as the other program, and a block whose process runs another program would read as
  // stopped.
  std::map<std::string, SERVICE_CONTROL_BLOCK> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[kProgramLink].state, uint32_t{SERVICE_CODE_RUNNING}) << "the first one's";
  EXPECT_EQ(blocks[kOtherProgram].state, uint32_t{SERVICE_CODE_RUNNING});
  EXPECT_EQ(stateOf(kOtherService), uint32_t{SVC_SERVICE_STATE_RUNNING});

  // The other tree's stop asks only its own service.
  EXPECT_EQ(SvcStopService(nullptr, kOtherService), SVC_TIMEOUT) << "nobody ends it here";
  blocks = Blocks();
  // The request must be in the second block only. A command in the first one would stop a service
  // that nobody asked to stop.
  EXPECT_EQ(blocks[kOtherProgram].command, uint32_t{SERVICE_COMMAND_STOP});
  EXPECT_EQ(blocks[kProgramLink].command, 0u);
  EXPECT_EQ(blocks[kProgramLink].state, uint32_t{SERVICE_CODE_RUNNING});

  // The other service ends and removes its block; the first one's stays.
  ASSERT_EQ(SvcExtReleaseServiceControl(), SVC_OK);
  blocks = Blocks();
  EXPECT_EQ(blocks.count(kOtherProgram), 0u);
  // Asserted before the lookup, because the map's index operator would otherwise insert an empty
  // block for a missing key.
  ASSERT_EQ(blocks.count(kProgramLink), 1u);
  EXPECT_EQ(blocks[kProgramLink].state, uint32_t{SERVICE_CODE_RUNNING});
}

// The state the service is in, the status the stop must return and the command found in the block
// afterwards.
struct StopCase {
  uint32_t code;
  uint32_t status;
  uint32_t command;  // left in the block
};

class StopTest : public ServiceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AsksARunningServiceAndWaitsWithABound) {
  fault_points::SetValue(kPrvServiceStopWaitPoint, 1000);
  PublishBlock(kProgramLink);
  ASSERT_EQ(SvcExtReportServiceStatus(GetParam().code), SVC_OK);
  fs::path lock = root_.path() / "var/lock/subsys" / kService;
  // The lock file is there before the stop and must be gone after it in every row, also when the
  // stop times out or is refused.
  WriteFile(lock, "");
  EXPECT_EQ(SvcStopService(nullptr, kService), GetParam().status);
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_EQ(SvcExtGetServiceControl(&block), SVC_OK);
  EXPECT_EQ(block.command, GetParam().command);
  EXPECT_FALSE(fs::exists(lock));
}

// A stopped service needs no request. A running one gets the command, and the wait then times out
// because nobody obeys. One already stopping is waited for without a second request, and a paused
// one is refused with its block untouched.
INSTANTIATE_TEST_SUITE_P(States, StopTest,
                         ::testing::Values(StopCase{SERVICE_CODE_STOPPED, SVC_OK, 0},
                                           StopCase{SERVICE_CODE_RUNNING, SVC_TIMEOUT,
                                                    SERVICE_COMMAND_STOP},
                                           StopCase{SERVICE_CODE_STOPPING, SVC_TIMEOUT, 0},
                                           StopCase{SERVICE_CODE_PAUSED, SVC_SERVICE_STATE, 0}));

// The state before the start, the status expected and whether the system's tool must have been
// called.
struct StartCase {
  uint32_t code;
  uint32_t status;
  bool issued;
};

class StartTest : public ServiceTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, IssuesTheStartOnceAndWaitsWithABound) {
  fault_points::SetValue(kPrvServiceStartWaitPoint, 1000);
  MakeRunLevelDirectories(false);
  const fs::path calls = temp_ / "setsid";
  WriteScript(root_.path() / "usr/bin/setsid",
              "for a in \"$@\"; do echo \"$a\" >>\"" + calls.string() + "\"; done\n");
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  // The block is published for the installed program, since the start reads the state of that
  // service's tree.
  PublishBlock(program_.string(), program_.string());
  ASSERT_EQ(SvcExtReportServiceStatus(GetParam().code), SVC_OK);

  EXPECT_EQ(SvcStartService(nullptr, kService), GetParam().status);

  char name[256] = "$prefix$$os$sdr";
  ASSERT_EQ(SvcExpandString(sizeof name, name), SVC_OK);
  // What is launched is not the init link but a program in the folder of the link's target. The
  // two lines also prove a single call, because a second one would append two more.
  const std::vector<std::string> expected = {"--fork", (program_.parent_path() / name).string()};
  EXPECT_EQ(Lines(ReadFile(calls)), GetParam().issued ? expected : std::vector<std::string>{});
  // The lock file is expected in every row, also where the service did not come up.
  EXPECT_TRUE(fs::exists(root_.path() / "var/lock/subsys" / kService));
}

// Only the stopped state leads to a launch. A running service is an immediate success, a starting
// one is waited for without being launched again, and a paused one is reported as not running.
INSTANTIATE_TEST_SUITE_P(
    States, StartTest,
    ::testing::Values(StartCase{SERVICE_CODE_RUNNING, SVC_OK, false},
                      StartCase{SERVICE_CODE_STOPPED, SVC_SERVICE_NOT_RUNNING, true},
                      StartCase{SERVICE_CODE_STARTING, SVC_SERVICE_NOT_RUNNING, false},
                      StartCase{SERVICE_CODE_PAUSED, SVC_SERVICE_NOT_RUNNING, false}));

TEST_F(ServiceTest, StartingAServiceThatIsNotInstalledGives59) {
  // The missing service is noticed before the lock file is written, so a refused start leaves no
  // trace in the root.
  EXPECT_EQ(SvcStartService(nullptr, kService), SVC_NO_SERVICE);
  EXPECT_FALSE(fs::exists(root_.path() / "var/lock/subsys" / kService));
}

// ---- Older /etc/inittab entries ----

// The entry tag comes from the support catalog, so these tests load it.
class LegacyServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    // The directory is set before the load, which looks for the catalog there.
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
    // Set only after a successful load: the tear-down also runs when the set-up failed, and must
    // then not unload a catalog that was never loaded.
    loaded_ = true;
  }
  void TearDown() override {
    if (loaded_) SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    PrvSetResourceDirectory(nullptr);
    ServiceTest::TearDown();
  }

  fs::path Inittab() const { return root_.path() / "etc/inittab"; }

  // The default mode 0604 differs from what a new file gets under the usual umask of 022, which is
  // 0644. A rewrite that forgets to carry the mode over is therefore noticed.
  void WriteInittab(const std::string& content, fs::perms mode = fs::perms(0604)) {
    WriteFile(Inittab(), content);
    fs::permissions(Inittab(), mode);
  }

  fs::perms Mode() const { return fs::status(Inittab()).permissions(); }

  // A file put in place of the old one has another inode, so an equal number shows that the file
  // was not replaced. A missing file gives 0.
  ino_t Inode() const {
    struct stat info {};
    return stat(Inittab().c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // Names in the fixture's /etc, so a left-over temporary file shows.
  std::set<std::string> EtcNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path() / "etc")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  bool loaded_ = false;
};

// Longer than any line buffer, with the tag and colon past its first kilobyte.
std::string LongLine() {
  // The first part has 21 characters, so "kr:" begins at offset 1041 of the line. Code that looks
  // for the tag anywhere but at a true line start would take this line for an entry.
  return "x1:2345:respawn:/bin/" + std::string(1020, 'a') + "kr:" + std::string(1000, 'b') + "\n";
}

// The content of an inittab and the answer expected for it, 1 or 0.
struct CheckCase {
  const char* name;
  std::string content;
  uint32_t installed;
};

// GoogleTest finds this function through the parameter's namespace and shows the short name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << c.name;
}

class LegacyCheckTest : public LegacyServiceTest,
                        public ::testing::WithParamInterface<CheckCase> {};

TEST_P(LegacyCheckTest, OnlyALineStartingWithTheTagAndColonCounts) {
  WriteInittab(GetParam().content);
  EXPECT_EQ(SvcExtIsLegacyServiceInstalled(nullptr, kService), GetParam().installed);
  // Without an init link the legacy entry alone decides the public answers.
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), GetParam().installed);
  uint32_t type = 0;
  ASSERT_EQ(SvcGetServiceStartType(nullptr, kService, &type), SVC_OK);
  EXPECT_EQ(type, GetParam().installed != 0 ? uint32_t{SVC_SERVICE_AUTO_START}
                                            : uint32_t{SVC_SERVICE_NOT_INSTALLED});
}

// An entry needs the exact tag, followed by a colon, at the very start of a line. A leading blank,
// another case, "krx:" or a final "kr" without its colon all give 0, while a last line without a
// line end still counts.
INSTANTIATE_TEST_SUITE_P(
    Inittabs, LegacyCheckTest,
    ::testing::Values(
        CheckCase{"AmongOthers",
                  "id:3:initdefault:\nkr:2345:respawn:/opt/kr/bin/krlinsdr\n"
                  "ca::ctrlaltdel:/sbin/shutdown -r now\n",
                  1},
        CheckCase{"AfterCrLfLines", "id:3:initdefault:\r\nkr:2345:respawn:a\r\n", 1},
        CheckCase{"LastLineWithoutLineEnd", "id:3:initdefault:\nkr:2345:respawn:a", 1},
        CheckCase{"AfterALongLine", LongLine() + "kr:2345:respawn:a\n", 1},
        CheckCase{"OnlyLaterInLines",
                  "id:3:initdefault:\nx1:2345:respawn:/bin/kr:\n kr:2345:respawn:a\n" + LongLine(),
                  0},
        CheckCase{"OnlyTheFirstLetter", "k:\nk1:2345:respawn:a\nkrx:2:a\nKR:2:a\nkr", 0},
        CheckCase{"Empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyServiceTest, AMissingInittabIsNoEntryAndNothingToDelete) {
  EXPECT_EQ(SvcExtIsLegacyServiceInstalled(nullptr, kService), 0u);
  EXPECT_EQ(SvcExtDeleteLegacyService(nullptr, kService), SVC_OK);
  // The delete must not create an empty inittab where there was none.
  EXPECT_EQ(EtcNames(), (std::set<std::string>{"init.d"}));
}

TEST_F(ServiceTest, WithoutTheSupportCatalogNoLineIsALegacyEntry) {
  // A missing text reads as a marker such as "*BADGRP*"; its first letters are no tag.
  const std::string inittab = "*B:2345:respawn:a\nkr:2345:respawn:b\n";
  WriteFile(root_.path() / "etc/inittab", inittab);
  EXPECT_EQ(SvcExtIsLegacyServiceInstalled(nullptr, kService), 0u);
  EXPECT_EQ(SvcExtDeleteLegacyService(nullptr, kService), SVC_OK);
  EXPECT_EQ(ReadFile(root_.path() / "etc/inittab"), inittab);
}

struct DeleteCase {
  const char* name;
  std::string before;
  std::string after;
};

void PrintTo(const DeleteCase& c, std::ostream* out) {
  *out << c.name;
}

class LegacyDeleteTest : public LegacyServiceTest,
                         public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(LegacyDeleteTest, RemovesExactlyTheEntriesAndKeepsTheRestAndTheMode) {
  WriteInittab(GetParam().before);
  // Taken before the delete, for the cases in which nothing may be written.
  const ino_t inode = Inode();

  ASSERT_EQ(SvcExtDeleteLegacyService(nullptr, kService), SVC_OK);

  EXPECT_EQ(ReadFile(Inittab()), GetParam().after);
  EXPECT_EQ(Mode(), fs::perms(0604));
  // A temporary file left over from the rewrite would show up as a third name.
  EXPECT_EQ(EtcNames(), (std::set<std::string>{"init.d", "inittab"}));
  EXPECT_EQ(SvcExtIsLegacyServiceInstalled(nullptr, kService), 0u);
  if (GetParam().before == GetParam().after) {
    // Without an entry the file is left alone, not written again.
    EXPECT_EQ(Inode(), inode);
  }
}

// Every kept line stays byte for byte, with its own kind of line end, and a last line without one
// does not gain one. A lone carriage return ends a line too. Comments that mention the tag stay,
// and a file of entries only becomes empty but is not deleted.
INSTANTIATE_TEST_SUITE_P(
    Inittabs, LegacyDeleteTest,
    ::testing::Values(
        DeleteCase{"LineFeedLines",
                   "id:3:initdefault:\nkr:2345:respawn:a\nsi::sysinit:/etc/rc.sysinit\n"
                   "kr:6:wait:b\n# kr: old service\n\n",
                   "id:3:initdefault:\nsi::sysinit:/etc/rc.sysinit\n# kr: old service\n\n"},
        DeleteCase{"CrLfLines", "id:3:initdefault:\r\nkr:2345:respawn:a\r\nsi::sysinit:b\r\n",
                   "id:3:initdefault:\r\nsi::sysinit:b\r\n"},
        DeleteCase{"CarriageReturnLines", "ab:1:x\rkr:2:y\rcd:3:z\n", "ab:1:x\rcd:3:z\n"},
        DeleteCase{"KeptLastLineWithoutLineEnd", "kr:2:a\nca::ctrlaltdel:/sbin/shutdown -r now",
                   "ca::ctrlaltdel:/sbin/shutdown -r now"},
        DeleteCase{"EntryLastWithoutLineEnd", "id:3:initdefault:\r\nkr:2:a",
                   "id:3:initdefault:\r\n"},
        DeleteCase{"LongLinesKeptWhole", LongLine() + "kr:2:a\n" + LongLine(),
                   LongLine() + LongLine()},
        DeleteCase{"OnlyEntries", "kr:1:a\nkr:2:b\r\n", ""},
        DeleteCase{"NoEntry", "id:3:initdefault:\nk1:2:a\nkrx:3:b",
                   "id:3:initdefault:\nk1:2:a\nkrx:3:b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyServiceTest, InstallingOverALegacyEntryChangesNothing) {
  MakeRunLevelDirectories(false);
  const std::string inittab = "id:3:initdefault:\nkr:2345:respawn:a\n";
  WriteInittab(inittab);
  // The legacy entry already counts as an installed service, so the call succeeds without making
  // any link.
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  EXPECT_FALSE(fs::is_symlink(root_.path() / "etc/init.d" / kService));
  EXPECT_FALSE(fs::is_symlink(root_.path() / "etc/rc2.d" / (std::string("S99") + kService)));
  EXPECT_EQ(ReadFile(Inittab()), inittab);
}

// One public way to remove a service, as a plain function pointer; the lambdas below convert to it
// because they capture nothing.
struct RemoveCase {
  const char* name;
  uint32_t (*remove)(const char* service);
};

class LegacyRemoveTest : public LegacyServiceTest,
                         public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(LegacyRemoveTest, RemovesOnlyTheLegacyEntryWhileOneIsThere) {
  MakeRunLevelDirectories(false);
  WriteScript(root_.path() / "sbin/insserv", "echo run >>\"" + (temp_ / "insserv") + "\"\n");
  // The links are made before the inittab is written. The other way round the entry would count as
  // installed and no links would be created.
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program_.c_str()), SVC_OK);
  ASSERT_EQ(ReadFile(temp_ / "insserv"), "run\n");
  WriteInittab("id:3:initdefault:\nkr:2345:respawn:a\n");
  const fs::path init = root_.path() / "etc/init.d" / kService;
  const fs::path start = root_.path() / "etc/rc2.d" / (std::string("S99") + kService);

  ASSERT_EQ(GetParam().remove(kService), SVC_OK);
  EXPECT_EQ(ReadFile(Inittab()), "id:3:initdefault:\n");
  EXPECT_TRUE(fs::is_symlink(init));
  EXPECT_TRUE(fs::is_symlink(start));
  // The log still holds the one run from the install: removing a legacy entry changes no links, so
  // the tool is not needed.
  EXPECT_EQ(ReadFile(temp_ / "insserv"), "run\n");
  // The service still counts as installed, now through its init link alone.
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);

  // With the entry gone the next removal takes the links.
  ASSERT_EQ(GetParam().remove(kService), SVC_OK);
  EXPECT_FALSE(fs::is_symlink(init));
  EXPECT_FALSE(fs::is_symlink(start));
  EXPECT_EQ(ReadFile(temp_ / "insserv"), "run\nrun\n");
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 0u);
}

// Deleting a service and setting its start type to "not installed" have to behave alike, first
// with the legacy entry and then with the links.
INSTANTIATE_TEST_SUITE_P(Callers, LegacyRemoveTest,
                         ::testing::Values(RemoveCase{"DeleteService",
                                                      [](const char* service) {
                                                        return SvcDeleteService(nullptr, service);
                                                      }},
                                           RemoveCase{"SetServiceStartTypeNotInstalled",
                                                      [](const char* service) {
                                                        return SvcSetServiceStartType(
                                                            nullptr, service,
                                                            SVC_SERVICE_NOT_INSTALLED);
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ways to make the rewrite of /etc/inittab fail after the old file was read.
enum class RewriteFault { kFileSizeLimit, kReadOnlyEtc };

// Holds the process's file size limit below the kept lines (writes past it fail with EFBIG
// instead of raising SIGXFSZ); this works for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit drops, because its default action would end the test
    // process at the first write that is too long.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays, so that the destructor may raise the
    // soft one again without special rights.
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal handling does, so that at no time a low limit meets
    // the default action.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would restore the limit and the handler a second time, possibly while the original is
  // still meant to hold them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

class LegacyRewriteFaultTest : public LegacyServiceTest,
                               public ::testing::WithParamInterface<RewriteFault> {
 protected:
  void TearDown() override {
    std::error_code ignored;
    // Runs however the test ended, also after a skip or a failed assertion, since the folder must
    // be writable again before its files can be removed. Errors are ignored so that the rest of
    // the tear-down still happens.
    fs::permissions(root_.path() / "etc", fs::perms::owner_all, fs::perm_options::add, ignored);
    LegacyServiceTest::TearDown();
  }
};

TEST_P(LegacyRewriteFaultTest, AFailedRewriteReportsItAndKeepsTheOldFileWhole) {
  const std::string inittab = "id:3:initdefault:\nkr:2345:respawn:a\n" + LongLine();
  WriteInittab(inittab);
  uint32_t status = SVC_OK;
  if (GetParam() == RewriteFault::kFileSizeLimit) {
    // The lines to keep come to 18 and 2045 bytes, far more than 64, so writing them fails part
    // way. The limit ends with this block, before the results are checked.
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    status = SvcDeleteService(nullptr, kService);
  } else {
    // Without write permission on the folder no new file can be created in it and none renamed,
    // even though the old inittab itself can still be read.
    fs::permissions(root_.path() / "etc", fs::perms(0555));
    const fs::path probe = root_.path() / "etc/probe";
    WriteFile(probe, "");
    // Root may write in spite of the mode, and then the fault would not occur; the probe finds
    // this out by trying.
    if (fs::exists(probe)) {
      GTEST_SKIP() << "the test user may write into a read-only folder (running as root); the "
                      "file size limit case covers the failed rewrite";
    }
    status = SvcDeleteService(nullptr, kService);
    fs::permissions(root_.path() / "etc", fs::perms::owner_all, fs::perm_options::add);
  }
  EXPECT_NE(status, SVC_OK);
  // The old file must survive with every byte, the entry included, and the service therefore still
  // counts as installed. A half-written inittab could keep the machine from starting properly.
  EXPECT_EQ(ReadFile(Inittab()), inittab);
  EXPECT_EQ(Mode(), fs::perms(0604));
  EXPECT_EQ(EtcNames(), (std::set<std::string>{"init.d", "inittab"}));
  EXPECT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, LegacyRewriteFaultTest,
                         ::testing::Values(RewriteFault::kFileSizeLimit,
                                           RewriteFault::kReadOnlyEtc),
                         [](const auto& info) {
                           // The names become part of the test names, where GoogleTest allows no
                           // blanks or hyphens.
                           return std::string(info.param == RewriteFault::kFileSizeLimit
                                                  ? "FileSizeLimit"
                                                  : "ReadOnlyEtc");
                         });

}  // namespace
