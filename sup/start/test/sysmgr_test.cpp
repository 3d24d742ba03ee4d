// Tests of the system manager: the node identity and directories a start takes from the
// system profile (and writes back), the catalogs it holds while it runs, the version
// overrides, wildcard matching of names and the answers about the operating system.
#include "sup/sysmgr.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocked_thread.h"
#include "datetime_int.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "install_fixture.h"
#include "kernel_int.h"
#include "kernel_stop.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/environment.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/guid.h"
#include "sup/identity.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "sysmgr_int.h"
#include "trace_int.h"

namespace {

namespace fs = std::filesystem;
using handle_fixture::TraceLine;
using handle_fixture::TraceLines;

// Start and Stop share these flags, so that a stop gives back both managers its start took.
constexpr uint32_t kStartFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;
// A support text without placeholders, to see whether the support catalog is loaded.
constexpr uint32_t kPlainText = 0x28007F;
constexpr char kPlainTextValue[] = "System";
// A service no one registered: a command for it is only built, never sent.
constexpr uint32_t kUnservedService = 0x7E000002;

// The data belongs to the process and outlives a fixture: what a test changes here has to be
// undone in TearDown or set anew in SetUp.
_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

// An unset map comes back as a readable marker, so a failed comparison shows the cause and not the
// contents of an unwritten buffer.
std::string PathMap(PATH_MAP map) {
  char text[SVC_PATH_BYTES];
  if (SvcGetPathMap(map, sizeof text, text) != SVC_OK) return "<unset>";
  return text;
}

// A file that can't be opened gives an empty string, not a failure.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the form the profile uses: each word as eight uppercase hexadecimal digits, so 0x1001
// becomes 00001001. Braces, dashes and digits come to 37 characters, well within the buffer.
std::string GuidText(const SVC_GUID& guid) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08X-%08X-%08X-%08X}", guid.data[0], guid.data[1],
                guid.data[2], guid.data[3]);
  return text;
}

// ---- Start and stop from an install tree ----

class SystemManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_fixture::PrepareInstallTree(tree_.path()));
    WriteProfile("[debug]\ndebugOutput=\n");
    // Empties the name in the global data, so that one left by an earlier test can't pass for the
    // name this start finds.
    Global().nodeName[0] = 0;
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
  }

  void TearDown() override {
    // The kernel stops first, while the trace sink still stands. The sink points into this fixture
    // and must be taken away before trace_ is destroyed.
    kernel_stop::StopKernelFully();
    Global().noCreateDirectories.store(0);
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
    PrvSetTraceSink(nullptr, nullptr);
  }

  // Replaces the whole profile, including a name and GUID that an earlier start wrote back.
  void WriteProfile(const std::string& text) {
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << text;
  }

  std::string Profile() { return ReadText(tree_.path() / "config" / "krconfig.ini"); }

  // Hands the status back instead of asserting it, because some tests expect the start to fail.
  // The program path places the program directory inside the test's tree.
  uint32_t Start(uint32_t flags = kStartFlags) {
    const char* arguments[] = {program_.c_str()};
    return SvcInitialize(flags, 1, arguments);
  }

  void Stop() { ASSERT_EQ(SvcDeinitialize(kStartFlags), SVC_OK); }

  std::string Path(const std::string& leaf) { return tree_ / leaf; }

  osux_fixture::TempDir tree_;
  // Reads tree_ while it is initialized, so it must be declared after it.
  std::string program_ = tree_ / "lin/x86_64/sysmgr_test";
  TraceLines trace_;
};

TEST_F(SystemManagerTest, AProfileWithoutIdentityGetsNameAndGuidWrittenBackAndKeepsThem) {
  ASSERT_EQ(Start(), SVC_OK);
  char name[GLOBAL_NAME_BYTES];
  ASSERT_EQ(SvcGetNodeName(sizeof name, name), SVC_OK);
  SVC_GUID guid{};
  ASSERT_EQ(SvcGetNodeGuid(&guid), SVC_OK);
  EXPECT_NE(name[0], 0);
  EXPECT_EQ(guid.data[0], 0x1001u);
  std::string written = Profile();
  // The search text is built from the name the kernel reports, so the profile and the running node
  // must agree.
  EXPECT_NE(written.find("nodeName=" + std::string(name)), std::string::npos) << written;
  EXPECT_NE(written.find("nodeGuid=" + GuidText(guid)), std::string::npos) << written;
  Stop();

  ASSERT_EQ(Start(), SVC_OK);
  SVC_GUID again{};
  ASSERT_EQ(SvcGetNodeGuid(&again), SVC_OK);
  EXPECT_EQ(GuidText(again), GuidText(guid));
  // The second start must take the identity as it stands: the whole profile is compared, so even a
  // rewrite in another layout would fail.
  EXPECT_EQ(Profile(), written);
}

TEST_F(SystemManagerTest, IdentityAndDomainComeFromTheProfile) {
  WriteProfile(
      "[configuration]\nnodeName=alpha\nnodeGuid={00001001-00000002-00000003-00000004}\n"
      "isDatabaseServer=yes\ndatabaseServerName=cat-$nodename$\n"
      "[statistics]\nserver=stats.example:81\n");
  ASSERT_EQ(Start(), SVC_OK);
  char text[GLOBAL_NAME_BYTES];
  ASSERT_EQ(SvcGetNodeName(sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "alpha");
  SVC_GUID guid{};
  ASSERT_EQ(SvcGetNodeGuid(&guid), SVC_OK);
  EXPECT_EQ(GuidText(guid), "{00001001-00000002-00000003-00000004}");
  EXPECT_EQ(SvcIsDatabaseServer(), 1u);
  ASSERT_EQ(SvcGetDomainName(sizeof text, text), SVC_OK);
  // The configured "cat-$nodename$" has become "cat-alpha", so the node's name must be known
  // before the domain name is expanded.
  EXPECT_STREQ(text, "cat-alpha");
  EXPECT_STREQ(Global().statisticsServer, "stats.example:81");
  // The profile says isDatabaseServer=yes, and with that the start creates the database folder;
  // the test after this one shows that it is absent otherwise.
  EXPECT_TRUE(fs::is_directory(Path("database")));
  // A name cut to the caller's buffer.
  ASSERT_EQ(SvcGetNodeName(3, text), SVC_OK);
  EXPECT_STREQ(text, "al");
  EXPECT_FALSE(trace_.Matching("     Node Name    : alpha").empty());
}

// The default catalog domain is the support text of the node's name, taken when the catalog
// is loaded: on a first start, the machine's name.
TEST_F(SystemManagerTest, TheDefaultDomainIsTheMachinesNameAndNotACatalogServer) {
  ASSERT_EQ(Start(), SVC_OK);
  char machine[GLOBAL_NAME_BYTES];
  ASSERT_EQ(OsdGetLocalMachineName(sizeof machine, machine), SVC_OK);
  char text[GLOBAL_NAME_BYTES];
  ASSERT_EQ(SvcGetDomainName(sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, machine);
  EXPECT_EQ(SvcIsDatabaseServer(), 0u);
  EXPECT_FALSE(fs::exists(Path("database")));
  // Without a [statistics] section the server comes from the product's built-in data.
  EXPECT_STREQ(Global().statisticsServer, PrvGetOEMData()->statisticsServerDefault);
}

TEST_F(SystemManagerTest, DirectoriesAreSetAndTheWorkingOnesCreated) {
  // Two folders are named by the profile, and the others fall back to their places in the install
  // tree.
  WriteProfile("[configuration]\nnodeName=n\ndatabasePath=" + Path("db") +
               "\nhelpPath=" + Path("manuals") + "\n");
  ASSERT_EQ(Start(), SVC_OK);
  const struct {
    PATH_MAP map;
    const char* leaf;
    // Whether the folder exists after the start. The paths are set in each row, but the
    // documentation folders are not created, nor is the database folder on a node that is no
    // catalog server.
    bool created;
  } cases[] = {
      {PATH_MAP_TEMP, "temp", true},
      {PATH_MAP_DATABASE, "db", false},
      {PATH_MAP_DOC, "doc", false},
      {PATH_MAP_DOC_ADDENDUM, "doc/Document Addendum", false},
      {PATH_MAP_INSTALLATION_GUIDES, "doc/Installation Guides", false},
      {PATH_MAP_TUTORIALS, "doc/Getting Started Tutorials", false},
      {PATH_MAP_USER_GUIDES, "doc/User Guides", false},
      {PATH_MAP_HELP, "manuals", false},
      {PATH_MAP_VIRTUAL_DEVICES, "d2d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(PathMap(c.map), Path(c.leaf));
    EXPECT_EQ(fs::is_directory(Path(c.leaf)), c.created);
  }
  // Where the log folder lies is not fixed here, so the path is asked from the map.
  EXPECT_TRUE(fs::is_directory(PathMap(PATH_MAP_LOG)));
}

TEST_F(SystemManagerTest, ProgramsThatMustNotWriteGetNoDirectories) {
  WriteProfile("[configuration]\nnodeName=n\nisDatabaseServer=yes\n");
  // Has to be set before the start, which is when the folders are made. The profile makes this
  // node a catalog server, so the database folder would otherwise appear too.
  Global().noCreateDirectories.store(1);
  ASSERT_EQ(Start(), SVC_OK);
  // The path is still set; it is the creation that is left out.
  EXPECT_EQ(PathMap(PATH_MAP_TEMP), Path("temp"));
  for (const char* leaf : {"temp", "d2d", "database"}) {
    EXPECT_FALSE(fs::exists(Path(leaf))) << leaf;
  }
}

TEST_F(SystemManagerTest, CatalogsAreHeldWhileRunningAndGivenBackAtStop) {
  ASSERT_EQ(Start(), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), kPlainTextValue);
  // With the error catalog loaded, a known status has a text of its own that differs from the
  // answer for 0xFFFF. Once the catalog is gone, both get the same answer.
  EXPECT_STRNE(SvcGetErrorMessage(SVC_NO_MATCH), SvcGetErrorMessage(0xFFFFu));
  // Stops the system manager alone. The basic services keep running, as the count checked next
  // shows, so what changes is due to the catalogs.
  ASSERT_EQ(SvcDeinitialize(SVC_START_SYSTEM), SVC_OK);
  ASSERT_EQ(Global().managerCount[0], 1u);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
  EXPECT_STREQ(SvcGetErrorMessage(SVC_NO_MATCH), SvcGetErrorMessage(0xFFFFu));
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
}

// A release handed to the work pool traces its hang-up with an error text. A program that
// uses local connections without starting the connection manager has only the system
// manager's stop to wait for it: the catalogs stay until the release has ended.
TEST_F(SystemManagerTest, TheCatalogsStayUntilAReleaseInTheWorkPoolHasEnded) {
  ASSERT_EQ(Start(), SVC_OK);
  // Switches network support off for this test. The destructor switches it on again even when a
  // fatal assertion leaves the test early.
  struct NetworkOff {
    NetworkOff() { PrvSetNetworkSupport(0); }
    ~NetworkOff() { PrvSetNetworkSupport(1); }
  } networkOff;
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "held release", 0, &connection), SVC_OK);
  // The exchange in hand holds the release in the work pool until the command is given back.
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, kUnservedService, 0, SVC_PACKET_HEADER_BYTES, &packet),
            SVC_OK);
  // A local connection has no socket to send its hang-up on, and says so with this text.
  const std::string text = SvcGetErrorMessage(SVC_BAD_ARGUMENT);
  // Returns at once although the release can't finish yet: the command allocated above is still
  // out.
  ASSERT_EQ(SvcReleaseConnection(connection), SVC_OK);
  // The stop needs a thread of its own. It waits for the release, the release waits for the
  // command, and this thread is the one that gives the command back.
  blocked_thread::Call stop([] { return SvcDeinitialize(kStartFlags); });
  // The stop waits for the release.
  EXPECT_TRUE(stop.WaitUntilBlocked());
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), kPlainTextValue)
      << "the catalogs went before the release ended";
  // Together with the text check before it this fixes the order: the stop is still waiting and the
  // catalogs are still loaded.
  EXPECT_FALSE(stop.Ended());
  // Gives back the command; the release can now finish, and after it the stop.
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(stop.Result(), SVC_OK);
  const std::vector<TraceLine> hangUps = trace_.Matching("Socket error sending HUP");
  ASSERT_EQ(hangUps.size(), 1u);
  // The trace line carries the real error text, which it could not have if the catalog had gone
  // before the hang-up was traced.
  EXPECT_NE(hangUps[0].text.find(": " + text + ")"), std::string::npos) << hangUps[0].text;
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
}

TEST_F(SystemManagerTest, AMissingCatalogFailsTheStartAndLeavesNothingRunning) {
  // One missing catalog file is enough to fail the start.
  fs::remove(tree_.path() / "lin/x86_64/resource/krxxxerr.msg");
  EXPECT_EQ(Start(), SVC_CATALOG_OPEN);
  EXPECT_EQ(Global().managerCount[1], 0u);
  // The basic services were requested in the same call and must be taken back with the failed
  // manager, so both counts are 0.
  EXPECT_EQ(Global().managerCount[0], 0u);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
}

TEST_F(SystemManagerTest, TheResourceDirectoryCanMoveAndTakesTheCatalogsAlong) {
  ASSERT_EQ(Start(), SVC_OK);
  fs::create_directories(Path("empty"));
  // The folder exists but holds no catalogs. The old ones are not kept when the new ones can't be
  // opened, so the next lookup finds no text at all.
  EXPECT_EQ(SvcSetResourceDirPath(Path("empty").c_str()), SVC_CATALOG_OPEN);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
  // A failed move is not final: naming the full folder loads the catalogs again without a restart.
  EXPECT_EQ(SvcSetResourceDirPath(Path("lin/x86_64/resource").c_str()), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), kPlainTextValue);
  // SVC_PATH_BYTES characters leave no room for the terminating zero, so the path is refused
  // instead of cut.
  EXPECT_EQ(SvcSetResourceDirPath(std::string(SVC_PATH_BYTES, 'a').c_str()), SVC_BAD_ARGUMENT);
  Stop();
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), MSG_MARKER_BAD_GROUP);
}

TEST_F(SystemManagerTest, EmbeddedProgramsGetTheCatalogsOnly) {
  // This start is told directly where the catalogs lie; TearDown clears the setting again for the
  // next test.
  PrvSetResourceDirectory(Path("lin/x86_64/resource").c_str());
  ASSERT_EQ(Start(kStartFlags | SVC_START_EMBEDDED), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(kPlainText), kPlainTextValue);
  EXPECT_FALSE(fs::exists(Path("temp")));
  // The identity is not written back either: the profile stays without a GUID.
  EXPECT_EQ(Profile().find("nodeGuid"), std::string::npos);
}

TEST_F(SystemManagerTest, DatePatternsAreCutToTheirSlotsAndOthersReturnToDefaults) {
  // Longer than a pattern slot: of the 40 characters the first 31 are kept.
  const std::string forty(40, 'x');
  WriteProfile("[configuration]\nnodeName=n\n[international]\ndateLong=" + forty +
               "\ntimeFixed=%h\n");
  ASSERT_EQ(Start(), SVC_OK);
  char pattern[kPatternSlotBytes];
  PrvGetDateTimePattern(DATE_LONG, pattern);
  EXPECT_EQ(std::string(pattern), forty.substr(0, 31));
  PrvGetDateTimePattern(TIME_FIXED, pattern);
  EXPECT_STREQ(pattern, "%h");
  Stop();

  // Without the [international] section both patterns must return to their defaults, so a start
  // may not build on the values of the one before it.
  WriteProfile("[configuration]\nnodeName=n\n");
  ASSERT_EQ(Start(), SVC_OK);
  PrvGetDateTimePattern(DATE_LONG, pattern);
  EXPECT_STREQ(pattern, "%2d %2m %6d, %y");
  PrvGetDateTimePattern(TIME_FIXED, pattern);
  EXPECT_STREQ(pattern, "%h:%n:%s");
}

TEST_F(SystemManagerTest, TheBannerNamesTheProgramAndItsNode) {
  WriteProfile("[configuration]\nnodeName=gamma\n");
  ASSERT_EQ(Start(), SVC_OK);
  // Expands the placeholders as the banner does, so the expected line follows the product's name
  // and version. This has to come after the start, which may still change the version.
  char expected[GLOBAL_NAME_BYTES] = "Sup: $product$ $verinfowithbuild$ started";
  ASSERT_EQ(SvcExpandString(sizeof expected, expected), SVC_OK);
  std::vector<TraceLine> banner = trace_.Matching(expected);
  ASSERT_EQ(banner.size(), 1u);
  // The first banner line has the sign-on class alone; the lines that follow it also carry the
  // continuation flag.
  EXPECT_EQ(banner[0].traceClass, TRACE_SIGNON_MAIN);
  std::vector<TraceLine> node = trace_.Matching("     Node Name    : gamma");
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0].traceClass, TRACE_SIGNON_MAIN | TRACE_CONTINUATION);
  EXPECT_EQ(trace_.Matching("     Command Line : " + program_).size(), 1u);
}

// The reader in the program directory answers when the system has none of its own.
struct ModelBannerCase {
  // Becomes the suffix of the test's name, so it may hold letters, digits and underscores but no
  // spaces.
  const char* name;
  const char* reader;  // script body of the program directory's dmidecode; null: none
  // The expected banner lines, manufacturer before model; empty if the banner shows neither.
  std::vector<std::string> lines;
};

class ModelBannerTest : public SystemManagerTest,
                        public ::testing::WithParamInterface<ModelBannerCase> {};

TEST_P(ModelBannerTest, TheStartProbesTheModelAndTheBannerShowsIt) {
  // A reader installed in the system is used first and would report the real machine, so the test
  // can't run there.
  for (const char* system : {"/sbin/dmidecode", "/usr/sbin/dmidecode"}) {
    if (fs::exists(system)) GTEST_SKIP() << system << " would answer before the stand-in";
  }
  const ModelBannerCase& c = GetParam();
  if (c.reader != nullptr) {
    const fs::path reader = tree_.path() / "lin/x86_64/dmidecode";
    // The stream closes at the end of this statement. That matters because Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(reader) << "#!/bin/sh\n" << c.reader;
    fs::permissions(reader, fs::perms::owner_all);
  }
  ASSERT_EQ(Start(), SVC_OK);
  std::vector<std::string> shown;
  // Collected by label, so the result has the manufacturer first wherever the lines stand in the
  // trace.
  for (const char* label : {"     Manufacturer : ", "     Model        : "}) {
    for (const TraceLine& line : trace_.Matching(label)) {
      EXPECT_EQ(line.traceClass, TRACE_SIGNON_MAIN | TRACE_CONTINUATION);
      shown.push_back(line.text);
    }
  }
  EXPECT_EQ(shown, c.lines);
  EXPECT_TRUE(trace_.Matching("Osd: Executing command").empty()) << "a missing reader is no fault";
  Stop();
}

// The doubled backslashes reach the script as \n and \t, and its printf turns them into line ends
// and tabs. The second case shows that a missing manufacturer doesn't suppress the model.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelBannerTest,
    ::testing::Values(ModelBannerCase{"Both",
                                      "printf 'System Information\\n\\tManufacturer: Acme\\n"
                                      "\\tProduct Name: Box 9\\n'\n",
                                      {"     Manufacturer : Acme", "     Model        : Box 9"}},
                      ModelBannerCase{"ModelOnly",
                                      "printf 'System Information\\n\\tProduct Name: Box 9\\n'\n",
                                      {"     Model        : Box 9"}},
                      ModelBannerCase{"NoReader", nullptr, {}}),
    [](const ::testing::TestParamInfo<ModelBannerCase>& info) { return info.param.name; });

// ---- Version overrides ----

class VersionOverrideTest : public SystemManagerTest {
 protected:
  void SetUp() override {
    SystemManagerTest::SetUp();
    // A copy by value, taken before a start can apply overrides; the expected versions are
    // computed from it.
    saved_ = *PrvGetOEMData();
  }
  void TearDown() override {
    PrvDeinitVersionManager();
    // The product data belongs to the process, so an overridden version would show up in later
    // tests unless its three fields are put back.
    _tagOEMDATA* identity = PrvGetOEMData();
    identity->vermajor = saved_.vermajor;
    identity->verminor = saved_.verminor;
    identity->buildnumber = saved_.buildnumber;
    SystemManagerTest::TearDown();
  }

  // Repeats the event that ends a start, with the given start flags as its number. SVC_NOT_HANDLED
  // is the expected answer: the override is applied without the event being claimed.
  void RaiseStartupComplete(uint32_t flags) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_NUMBER;
    argument.value.u32 = flags;
    EXPECT_EQ(SvcRaiseEvent(SVC_EVENT_STARTUP_COMPLETE, &argument), SVC_NOT_HANDLED);
  }

  _tagOEMDATA saved_{};
};

TEST_F(VersionOverrideTest, TheProfileOverridesTheVersionOnceTheStartCompletes) {
  struct Case {
    const char* name;
    std::string section;
    uint32_t flags;
    uint32_t major, minor, build;
  };
  const uint32_t major = saved_.vermajor;
  const uint32_t minor = saved_.verminor;
  const uint32_t build = saved_.buildnumber;
  // The minor version holds two numbers, minor * 100 + revision: minor=3 with revision=9 gives
  // 309. A key that stands alone replaces its own part: from 207, minor=5 would give 507 and
  // revision=4 would give 204.
  const Case cases[] = {
      {"every key", "major=7\nminor=3\nrevision=9\nbuildId=4242\n", kStartFlags, 7, 309, 4242},
      {"minor alone keeps the revision", "minor=5\n", kStartFlags, major, 500 + minor % 100, build},
      {"revision alone keeps the minor", "revision=4\n", kStartFlags, major, minor / 100 * 100 + 4,
       build},
      {"no basic services, no override", "major=7\n", SVC_START_SYSTEM, major, minor, build},
  };
  // The kernel start runs the version manager; each case raises the completion again.
  ASSERT_EQ(Start(), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the unchanged version before each case, or the result of one would be the base of
    // the next.
    _tagOEMDATA* identity = PrvGetOEMData();
    identity->vermajor = major;
    identity->verminor = minor;
    identity->buildnumber = build;
    WriteProfile("[configuration]\nnodeName=n\n[versionOverrides]\n" + c.section);
    // The flags travel in the event, so the case without basic services needs no start of its own.
    RaiseStartupComplete(c.flags);
    EXPECT_EQ(identity->vermajor, c.major);
    EXPECT_EQ(identity->verminor, c.minor);
    EXPECT_EQ(identity->buildnumber, c.build);
    uint32_t stored = 0;
    // The build number comes back both as the result and through the pointer, and the two must
    // agree.
    EXPECT_EQ(SvcGetBuildVersion(&stored), c.build);
    EXPECT_EQ(stored, c.build);
  }
}

TEST_F(VersionOverrideTest, TheVersionPlaceholderShowsTheOverride) {
  // If the product's version were already 42, the test would pass without an override.
  ASSERT_NE(saved_.vermajor, 42u);
  WriteProfile("[configuration]\nnodeName=n\n[versionOverrides]\nmajor=42\nminor=0\nrevision=0\n");
  // The completed start applies the override before the placeholder is expanded.
  ASSERT_EQ(Start(), SVC_OK);
  char after[128] = "$verinfo$";
  ASSERT_EQ(SvcExpandString(sizeof after, after), SVC_OK);
  // rfind with position 0 looks at the start of the text alone: the result is 0 if the text begins
  // with 42.
  EXPECT_EQ(std::string(after).rfind("42", 0), 0u) << after;
}

// ---- Wildcard matching ----

struct MatchCase {
  uint32_t mode;
  // One or more patterns separated by semicolons; a name matches if one of them does.
  const char* patterns;
  const char* name;
  uint32_t status;
};

// In mode 1 "READ*" becomes "READ*.*" and "readme" becomes "readme.", so they match, while "*.TXT"
// finds no TXT after the added dot. In mode 0 the text a\\* loses one backslash when the list is
// split; the other makes the star literal, so "a*" matches and "ab" does not. In mode 5 "*" stops
// at a dot, "?" may stand for nothing at the end of a name, and an empty item matches an empty
// name. A set without its closing bracket matches nothing.
const MatchCase kMatchCases[] = {
    // Short names: without case, "." added to the name, ".*" to items without a dot.
    {1, "*.TXT;*.DOC", "readme.txt", SVC_OK},
    {1, "READ*", "readme", SVC_OK},
    {1, "READ*", "readme.txt", SVC_OK},
    {1, "*.TXT", "readme", SVC_NO_MATCH},
    {1, "a/;b", "a;b", SVC_OK},
    {1, "a/;b", "a", SVC_NO_MATCH},
    {1, "a/;b", "b", SVC_NO_MATCH},
    {1, "A?C", "ab.c", SVC_NO_MATCH},
    {1, "*", "x.y", SVC_OK},
    // Exact names: case counts, "\" escapes, "*" and "?" cross dots.
    {0, "a?c", "abc", SVC_OK},
    {0, "a?c", "ABC", SVC_NO_MATCH},
    {0, "a?c", "a.c", SVC_OK},
    {0, "ab?", "ab", SVC_NO_MATCH},
    {0, "a*c", "ab.xc", SVC_OK},
    {0, "a\\;b", "a;b", SVC_OK},
    {0, "a/;b", "a/", SVC_OK},
    {0, "a/;b", "b", SVC_OK},
    {0, "a\\\\*", "a*", SVC_OK},
    {0, "a\\\\*", "ab", SVC_NO_MATCH},
    {0, "[a-c]x", "bx", SVC_OK},
    {0, "[!a-c]x", "bx", SVC_NO_MATCH},
    {0, "[a-c", "a", SVC_NO_MATCH},
    {0, "Same", "Same", SVC_OK},
    {0, "Same", "same", SVC_NO_MATCH},
    {7, "a?c", "ABC", SVC_NO_MATCH},
    // Names without case: dot mode without the short-name additions.
    {5, "a?c", "ABC", SVC_OK},
    {5, "*.log", "trace.LOG", SVC_OK},
    {5, "*", "a.b", SVC_NO_MATCH},
    {5, "a*", "a.b", SVC_NO_MATCH},
    {5, "ab?", "ab", SVC_OK},
    {5, "[^x]Y", "zy", SVC_OK},
    // The split takes one escape away; a second one makes "?" literal for the match.
    {5, "ab/?c", "abxc", SVC_OK},
    {5, "ab//?c", "AB?C", SVC_OK},
    {5, "ab//?c", "abxc", SVC_NO_MATCH},
    {5, "[b-", "b", SVC_NO_MATCH},
    {5, "*.*", "x.y", SVC_OK},
    {5, "x*;*y", "xy", SVC_OK},
    {5, "", "", SVC_OK},
    {5, "x;;y", "", SVC_OK},
};

class CheckMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CheckMatchTest, GivesTheDocumentedAnswer) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(SvcCheckMatch(c.mode, c.patterns, c.name), c.status)
      << "mode " << c.mode << ": " << c.name << " ~ " << c.patterns;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMatchTest, ::testing::ValuesIn(kMatchCases));

TEST(CheckMatch, LongNamesAndItemsAreCutNotOverrun) {
  // Longer than what is kept of a name, so the rows below work on its first part.
  const std::string longName(600, 'a');
  // In the third row 256 letters of the pattern meet 258 of the name with no star left, so they
  // differ in length. In the last row the final "b" of the pattern is cut off, which is why a name
  // ending in "c" matches.
  const struct {
    uint32_t mode;
    std::string patterns;
    std::string name;
    uint32_t status;
  } cases[] = {
      {MATCH_MODE_EXACT, "a*", longName, SVC_OK},
      {MATCH_MODE_EXACT, "b*", longName, SVC_NO_MATCH},
      // The item keeps 256 bytes, so the "*" after them is lost; the name keeps 258.
      {MATCH_MODE_EXACT, std::string(300, 'a') + "*", longName, SVC_NO_MATCH},
      // A full-length name still gets its ".", a full-length item its ".*".
      {MATCH_MODE_SHORT_NAME, "*", longName, SVC_OK},
      {MATCH_MODE_SHORT_NAME, std::string(300, 'a'), std::string(256, 'a'), SVC_OK},
      // 256 stars remain and take the whole name, in bounded time.
      {MATCH_MODE_NO_CASE, std::string(300, '*') + "b", longName + "c", SVC_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcCheckMatch(c.mode, c.patterns.c_str(), c.name.c_str()), c.status)
        << c.mode << ": " << c.patterns.size() << " ~ " << c.name.size();
  }
  // A null pattern or name is answered like a name that doesn't match, not with an argument error.
  EXPECT_EQ(SvcCheckMatch(MATCH_MODE_EXACT, nullptr, "a"), SVC_NO_MATCH);
  EXPECT_EQ(SvcCheckMatch(MATCH_MODE_EXACT, "a", nullptr), SVC_NO_MATCH);
}

// ---- Operating system ----

TEST(OsInformation, ClassesPrefixesAndServerKinds) {
  // The last row is a type outside the known numbers: it is treated as a Windows client and not
  // refused.
  const struct {
    int32_t type;
    uint32_t osClass;
    uint32_t server;
  } cases[] = {
      {1, OS_CLASS_DOS, 0},      {2, OS_CLASS_WINDOWS, 1}, {3, OS_CLASS_WINDOWS, 0},
      {4, OS_CLASS_WINDOWS, 1},  {5, OS_CLASS_WINDOWS, 0}, {6, OS_CLASS_NETWORK, 1},
      {7, OS_CLASS_NETWORK, 1},  {8, OS_CLASS_LINUX, 1},   {9, OS_CLASS_WINDOWS, 0},
      {10, OS_CLASS_UNIX, 1},    {13, OS_CLASS_UNIX, 1},   {14, OS_CLASS_MAC, 0},
      {99, OS_CLASS_WINDOWS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(SvcGetOSClassEx(c.type), c.osClass);
    EXPECT_EQ(SvcIsServerOSEx(c.type), c.server);
    // Client is the exact opposite of server, so a type is one or the other.
    EXPECT_EQ(SvcIsClientOSEx(c.type), 1 - c.server);
  }
  const struct {
    uint32_t osClass;
    uint32_t status;
    const char* prefix;
  } prefixes[] = {{0, SVC_OK, "dos"},        {1, SVC_OK, "win"}, {2, SVC_OK, "net"},
                  {3, SVC_OK, "lin"},        {4, SVC_OK, "unx"}, {5, SVC_NO_OS_PREFIX, "?"},
                  {6, SVC_NO_OS_PREFIX, "?"}};
  for (const auto& p : prefixes) {
    // The preset "?" shows that a class without a prefix leaves the caller's buffer as it was.
    char text[8] = "?";
    EXPECT_EQ(SvcGetOSClassPrefix(p.osClass, sizeof text, text), p.status) << p.osClass;
    EXPECT_STREQ(text, p.prefix);
  }
  // Room for two characters and the terminating zero: "unx" is cut to "un" and the call still
  // succeeds.
  char cut[3];
  EXPECT_EQ(SvcGetOSClassPrefix(OS_CLASS_UNIX, sizeof cut, cut), SVC_OK);
  EXPECT_STREQ(cut, "un");
}

TEST(OsInformation, SymbolsComeInTheirOrderAfterTheRecordIsCleared) {
  // The symbols run from the general to the particular, as in win, wnt, wsb, wns for type 4. Types
  // 9 and 15 have none, which is a success with a count of 0.
  const struct {
    int32_t type;
    std::vector<std::string> symbols;
  } cases[] = {
      {4, {"win", "wnt", "wsb", "wns"}}, {5, {"win", "w9x"}}, {8, {"lin"}}, {9, {}}, {15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    _tagOSSYMBOLS record;
    // Fills the record with a pattern that is neither null nor a usable pointer, so a slot the
    // call forgot to clear is noticed.
    std::memset(&record, 0xA5, sizeof record);
    ASSERT_EQ(SvcGetOSSymbolsEx(c.type, &record), SVC_OK);
    ASSERT_EQ(record.count, c.symbols.size());
    for (size_t index = 0; index < c.symbols.size(); ++index) {
      EXPECT_EQ(record.symbols[index], c.symbols[index]);
    }
    // The bound is inclusive: there is one slot more than OS_SYMBOLS_MAX, so a null pointer ends
    // even a full list.
    for (size_t index = c.symbols.size(); index <= OS_SYMBOLS_MAX; ++index) {
      EXPECT_EQ(record.symbols[index], nullptr);
    }
  }
  // Null outputs are refused by these getters without a started kernel, since this test uses no
  // fixture.
  EXPECT_EQ(SvcGetOSSymbolsEx(8, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetOSClassPrefix(OS_CLASS_LINUX, 4, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetNodeName(4, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetDomainName(4, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetNodeGuid(nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetDomainGuid(nullptr), SVC_BAD_ARGUMENT);
}

// This machine, from a running kernel: Linux, its kernel release, its processor.
TEST_F(SystemManagerTest, ThisMachineIsLinuxWithItsKernelRelease) {
  ASSERT_EQ(Start(), SVC_OK);
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  unsigned major = 0;
  unsigned minor = 0;
  // Reads the two leading numbers and ignores the rest of the release, such as a patch level or a
  // distribution's suffix.
  ASSERT_EQ(std::sscanf(system.release, "%u.%u", &major, &minor), 2);
  EXPECT_EQ(SvcGetOSType(), 8u);
  // The major number stands above the low eight bits: release 5.15 gives 0x050F, which is 1295.
  EXPECT_EQ(SvcGetOSVersion(), major << 8 | minor);
  EXPECT_EQ(SvcGetOSClass(), OS_CLASS_LINUX);
  EXPECT_EQ(SvcIsServerOS(), 1u);
  EXPECT_EQ(SvcIsClientOS(), 0u);
  // The 64-bit answer is compared with the machine name the kernel reports, so the test holds on
  // other processors as well.
  EXPECT_EQ(SvcIsOS64(), std::strcmp(system.machine, "x86_64") == 0 ? 1u : 0u);
  _tagOSSYMBOLS record{};
  ASSERT_EQ(SvcGetOSSymbols(&record), SVC_OK);
  ASSERT_EQ(record.count, 1u);
  EXPECT_STREQ(record.symbols[0], "lin");
}

// ---- Random values ----

TEST(RandomValue, DrawsVaryAndANullOutputIsRefused) {
  EXPECT_EQ(SvcGetRandomValue(nullptr), SVC_BAD_ARGUMENT);
  uint32_t first = 0;
  ASSERT_EQ(SvcGetRandomValue(&first), SVC_OK);
  // A single repeat is possible by chance and must not fail the test, so up to eight further draws
  // are compared with the first and the loop ends at the first difference.
  bool varied = false;
  for (int draw = 0; draw < 8 && !varied; ++draw) {
    uint32_t next = 0;
    ASSERT_EQ(SvcGetRandomValue(&next), SVC_OK);
    varied = next != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace

// ---- Catalog id ----

TEST(CatalogId, WhatIsPublishedIsReadBackAndANullIdClearsIt) {
  const SVC_GUID published{{0x1001, 0x5F00AA11, 0, 1}};
  EXPECT_EQ(SvcSetCatalogId(&published), SVC_OK);
  SVC_GUID read{};
  ASSERT_EQ(SvcGetCatalogId(&read), SVC_OK);
  // Compares the full 16 bytes, so a word that was lost or swapped on the way would show.
  EXPECT_EQ(std::memcmp(&read, &published, sizeof read), 0);
  // Clearing also leaves the process without a published id for the tests that follow.
  EXPECT_EQ(SvcSetCatalogId(nullptr), SVC_OK);
  // Reading after the clear still succeeds: the absence of an id is told by a null GUID and not by
  // the status.
  ASSERT_EQ(SvcGetCatalogId(&read), SVC_OK);
  EXPECT_EQ(SvcIsNullGuid(&read), 1u);
  EXPECT_EQ(SvcGetCatalogId(nullptr), SVC_BAD_ARGUMENT);
}
