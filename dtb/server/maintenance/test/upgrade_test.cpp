// The client upgrade manager: which clients are upgraded, the entries they are told to copy,
// the download slots with their limit, their end with the connection or their time, and the
// marker file "version.dat" that shows downloads under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "datetime_fixture.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dbsxupg_int.h"
#include "dtb/records.h"
#include "rfile_int.h"
#include "server_fixture.h"
#include "sup/connection.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

namespace fs = std::filesystem;
using server_fixture::Get32;
using server_fixture::kHeader;
using server_fixture::Put32;
using server_fixture::Reply;
using server_fixture::ServerTest;

constexpr uint32_t kGetUpgradeInfo = 53;
constexpr uint32_t kBeginDownload = 54;
constexpr uint32_t kLinux = 3;
// Entries start directly after the fixed reply header, so this is both the size of a reply without
// entries and the offset of entry 0 in the body.
constexpr uint32_t kEntries = DTB_UPGRADE_HEADER_BYTES;

// One decoded record of the upgrade listing. The defaulted comparison lets a test match kind, map
// and text together.
struct Entry {
  uint32_t kind;
  uint32_t map;
  std::string text;
  bool operator==(const Entry&) const = default;
};

class UpgradeTest : public ServerTest {
 protected:
  // Builds the files before the catalog starts, because the platform folders are found at start. A
  // test that adds a platform folder later must stop and start the catalog again.
  void SetUp() override {
    datetime_test::TestClock::local = 1800000000u;
    // Seeded before Install from the clock in place until then. Tests move time on by adding to
    // this value.
    datetime_test::TestClock::milliseconds = PrvGetKernelMilliseconds();
    datetime_test::TestClock::Install();
    // The timeout is in seconds while the test clock counts milliseconds: 60 here is the 60'000
    // that the expiry tests step through.
    SetUpNode(true, "upgradeDownloadTimeout=60\n");
    // A fatal assertion inside SetUpNode leaves only that function, so SetUp has to stop itself
    // before it uses the tree.
    if (HasFatalFailure()) return;
    root_ = tree_.path();
    // The Linux x86_64 client folder with two files, the setup program among them, and a
    // file of the install root that Linux clients copy.
    fs::create_directories(root_ / "lin" / "x86_64");
    std::ofstream(root_ / "lin" / "x86_64" / "krlincin") << "setup";
    std::ofstream(root_ / "lin" / "x86_64" / "libkrlinsup.so") << "library";
    std::ofstream(root_ / "lin" / "x86_64" / "krlin.tar.gz") << "archive";
    std::ofstream(root_ / "install") << "installer";
    std::ofstream(root_ / "readme.txt") << "readme";
    ASSERT_EQ(StartCatalog(), SVC_OK);
    serverBuild_ = SvcGetBuildVersion(nullptr);
  }
  // Connections go first, while the node still runs, and the test clock goes last, so the base
  // class still tears down on the test's time.
  void TearDown() override {
    for (SVC_HANDLE connection : connections_) SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
    ServerTest::TearDown();
    datetime_test::TestClock::Remove();
  }

  // Each connection is remembered for TearDown, so a test may leave it open. The check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value.
  SVC_HANDLE Client() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  void EndClient(SVC_HANDLE connection) {
    // Forgotten before the release, so that TearDown does not release the same handle a second
    // time.
    std::erase(connections_, connection);
    EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
  }

  // Stores the upgrade settings as three words at 0, 4 and 8; the last four bytes stay zero. Tests
  // change them between requests without a restart, so they rely on the manager using the stored
  // value at each request.
  void Settings(uint32_t enabled, uint32_t anyDifference, uint32_t most) {
    uint8_t settings[16] = {};
    Put32(settings, enabled);
    Put32(settings + 4, anyDifference);
    Put32(settings + 8, most);
    PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&DtbGlobals().globalRequest, &DtbWellKnownIds().root,
                                DTB_ROOT_UPGRADE, sizeof settings, 0, settings),
              SVC_OK);
  }

  // The request body is 24 bytes: a 16-byte architecture name, the system class at 16 and the
  // client's build at 20.
  Reply Ask(SVC_HANDLE connection, uint32_t build, const char* architecture = "x86_64",
            uint32_t osClass = kLinux) {
    std::vector<uint8_t> body(24);
    // The terminator is copied too, so a name may have at most 15 characters: "x86_64" takes 7 of
    // the 16 bytes. The words written next would overwrite the end of a longer one.
    std::memcpy(body.data(), architecture, std::strlen(architecture) + 1);
    Put32(body.data() + 16, osClass);
    Put32(body.data() + 20, build);
    return Request(connection, kGetUpgradeInfo, body);
  }

  // Decodes the listing: the count is at 64 in the header, and each entry holds its kind at 0, its
  // map at 4 and its terminated text at 8.
  static std::vector<Entry> Entries(const Reply& reply) {
    std::vector<Entry> entries;
    if (reply.body.size() < kEntries) return entries;
    const uint32_t count = Get32(reply.body.data() + 64);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* at = reply.body.data() + kEntries + i * DTB_UPGRADE_ENTRY_BYTES;
      // A count larger than the body gives fewer entries instead of a read past the end. Tests
      // that compare the reply's length with the number of entries then notice the difference.
      if (at + DTB_UPGRADE_ENTRY_BYTES > reply.body.data() + reply.body.size()) break;
      entries.push_back({Get32(at), Get32(at + 4), reinterpret_cast<const char*>(at + 8)});
    }
    return entries;
  }

  // A client connection as the master socket makes it for a node at 10.0.0.7, port `port`.
  SVC_HANDLE ClientAt(uint32_t port) {
    // Made through Client, so TearDown or EndClient releases it like the others; the pin on its
    // record lasts only until this function returns.
    const SVC_HANDLE connection = Client();
    PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> record(connection);
    EXPECT_EQ(record.status(), SVC_OK);
    if (record.status() == SVC_OK) record->peerAddress = Host(port);
    return connection;
  }
  // Used both for the registered recovery manager and for the client's connection, so the two
  // differ in nothing but the port. The bytes after the four octets stay zero.
  static _tagSYSADR Host(uint32_t port) {
    _tagSYSADR address{};
    address.family = SYSADR_FAMILY_IPV4;
    const uint8_t octets[] = {10, 0, 0, 7};
    std::memcpy(address.address, octets, sizeof octets);
    address.port = port;
    return address;
  }

  // The host's recovery manager as its registration leaves it in the catalog.
  void RegisterRecoveryManager(uint32_t peFilesPresent) {
    PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE handle = 0;
    ASSERT_EQ(LclRegAllocateEntry(nullptr, &handle), SVC_OK);
    DTB_REG_ENTRY* entry = nullptr;
    // The entry is filled in place through this pointer, which has to be put back afterwards. The
    // registration itself stays until the catalog stops.
    ASSERT_EQ(PrvRegGetPointerEx(nullptr, 0, handle, &entry), SVC_OK);
    Utf8ncpy(entry->driverName, "dr6", sizeof entry->driverName);
    entry->address = Host(3817);
    entry->words[DTB_REG_WORD_PE_FILES] = peFilesPresent;
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  }

  // Writes the first `count` of the seven files: 6 leaves out ssshim.dll, 0 leaves an empty
  // folder, and a count above seven writes seven.
  void ServerPeFiles(size_t count) {
    const fs::path folder = root_ / "win" / "x86_64";
    fs::create_directories(folder);
    const char* names[] = {"winpeiso.wim", "oscdimg.exe", "wimfltr.inf", "wimfltr.sys",
                           "wimgapi.dll",  "peimg.exe",   "ssshim.dll"};
    for (size_t i = 0; i < count && i < std::size(names); ++i)
      std::ofstream(folder / names[i]) << "pe";
  }

  bool MarkerExists() const { return fs::exists(root_ / "version.dat"); }

  fs::path root_;
  uint32_t serverBuild_ = 0;
  // Connections still open, which TearDown has to release.
  std::vector<SVC_HANDLE> connections_;
};

TEST_F(UpgradeTest, WhichClientIsUpgraded) {
  struct Case {
    const char* name;
    uint32_t enabled, anyDifference, most;
    int64_t buildOffset;  // the client's build against the server's
    const char* architecture;
    uint32_t osClass;
    uint32_t status;
  };
  // The second to last columns matter together: an equal build is no difference even when any
  // difference counts, and a limit of 0 refuses a client that is otherwise due for an upgrade.
  const Case cases[] = {
      {"older client", 1, 0, 5, -1, "x86_64", kLinux, SVC_OK},
      {"same build", 1, 0, 5, 0, "x86_64", kLinux, DTB_STATUS_NO_UPGRADE},
      {"newer client, older only", 1, 0, 5, 1, "x86_64", kLinux, DTB_STATUS_NO_UPGRADE},
      {"newer client set back", 1, 1, 5, 1, "x86_64", kLinux, SVC_OK},
      {"same build, any difference", 1, 1, 5, 0, "x86_64", kLinux, DTB_STATUS_NO_UPGRADE},
      {"switched off", 0, 0, 5, -1, "x86_64", kLinux, DTB_STATUS_NO_UPGRADE},
      {"architecture in any case", 1, 0, 5, -1, "X86_64", kLinux, SVC_OK},
      {"no folder for the platform", 1, 0, 5, -1, "x86", kLinux, DTB_STATUS_NO_UPGRADE},
      {"another system", 1, 0, 5, -1, "x86_64", 1, DTB_STATUS_NO_UPGRADE},
      {"no slots at all", 1, 0, 0, -1, "x86_64", kLinux, DTB_STATUS_TOO_MANY_UPGRADES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.enabled, c.anyDifference, c.most);
    const SVC_HANDLE client = Client();
    const Reply reply =
        Ask(client, static_cast<uint32_t>(serverBuild_ + c.buildOffset), c.architecture, c.osClass);
    EXPECT_EQ(reply.status, c.status);
    // A refusal still carries the whole header, with no entries after it. For a granted request
    // the length must match the decoded entries exactly, so stray bytes at the end fail here.
    ASSERT_EQ(reply.length, kHeader + kEntries + DTB_UPGRADE_ENTRY_BYTES * Entries(reply).size());
    EXPECT_EQ(Entries(reply).empty(), c.status != SVC_OK);
    // Only a granted request takes a slot; a refusal of either kind leaves the count at zero.
    EXPECT_EQ(PrvGetUpgradeDownloadCount(), c.status == SVC_OK ? 1u : 0u);
    // Ending the connection frees its slot, so each case starts from zero and its expected count
    // of 1 holds.
    EndClient(client);
    EXPECT_EQ(PrvGetUpgradeDownloadCount(), 0u);
  }
}

TEST_F(UpgradeTest, AHostWhoseRecoveryManagerLacksThePreInstallationFilesIsUpgradedAtAnyBuild) {
  struct Case {
    const char* name;
    bool recoveryManager;
    uint32_t peFilesReported;
    size_t serverPeFiles;
    uint32_t status;
  };
  const Case cases[] = {
      {"no recovery manager", false, 0, 7, DTB_STATUS_NO_UPGRADE},
      {"files missing on the host, all on the server", true, 0, 7, SVC_OK},
      {"files present on the host", true, 1, 7, DTB_STATUS_NO_UPGRADE},
      {"one file missing on the server", true, 0, 6, DTB_STATUS_NO_UPGRADE},
  };
  // Only older clients are upgraded, and every client below asks with the server's own build. A
  // granted request can therefore come only from the missing pre-installation files.
  Settings(1, 0, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case; otherwise the seventh file of an earlier case would
    // still be there when the last case wants six.
    fs::remove_all(root_ / "win");
    ServerPeFiles(c.serverPeFiles);
    if (c.recoveryManager) RegisterRecoveryManager(c.peFilesReported);
    // The client's connection comes from another port than the one its node registered.
    const SVC_HANDLE client = ClientAt(40000);
    EXPECT_EQ(Ask(client, serverBuild_).status, c.status);
    EndClient(client);
    // Without the restart, a recovery manager registered by one case would still be known in the
    // next.
    ASSERT_EQ(StopCatalog(), SVC_OK) << "the stop drops the registrations";
    ASSERT_EQ(StartCatalog(), SVC_OK);
  }
}

TEST_F(UpgradeTest, PreInstallationFilesGoOnlyToAHostWithTheRecoveryManager) {
  Settings(1, 0, 5);
  ServerPeFiles(7);
  // An ordinary library gives the listing one file that does not depend on the recovery manager.
  std::ofstream(root_ / "win" / "x86_64" / "krwinsup.dll") << "library";
  ASSERT_EQ(StopCatalog(), SVC_OK);  // the platform folders are found at start
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The round without the recovery manager has to come first, since nothing in the loop removes
  // the registration again.
  for (bool recoveryManager : {false, true}) {
    SCOPED_TRACE(recoveryManager);
    if (recoveryManager) RegisterRecoveryManager(1);
    const SVC_HANDLE client = ClientAt(40000);
    // The client is one build behind, so both rounds are granted for the build alone and differ
    // only in what is listed.
    const Reply reply = Ask(client, serverBuild_ - 1, "x86_64", 1);
    ASSERT_EQ(reply.status, SVC_OK);
    std::vector<std::string> files;
    for (const Entry& entry : Entries(reply)) {
      if (entry.kind == DTB_UPGRADE_FILE && entry.map == 34) files.push_back(entry.text);
    }
    EXPECT_EQ(std::count(files.begin(), files.end(), "krwinsup.dll"), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), "winpeiso.wim"), recoveryManager ? 1 : 0);
    // With the recovery manager the seven pre-installation files join krwinsup.dll, which makes 8;
    // without it the library stands alone.
    EXPECT_EQ(files.size(), recoveryManager ? 8u : 1u);
    EXPECT_EQ(Entries(reply).back(), (Entry{DTB_UPGRADE_SETUP, 34, "krwingin.exe"}));
    EndClient(client);
  }
}

TEST_F(UpgradeTest, TheReplyListsEachDirectoryBeforeItsFilesAndEndsWithTheSetup) {
  Settings(1, 0, 5);
  const Reply reply = Ask(Client(), serverBuild_ - 1);
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(Get32(reply.body.data()), serverBuild_);
  // The header names the server's system as a bit, not a number: class 3 gives 1 << 3, which is 8.
  EXPECT_EQ(Get32(reply.body.data() + 60), 1u << SvcGetOSClassEx(-1));
  const std::vector<Entry> entries = Entries(reply);
  // Fatal, because the checks below use the first and last entries without testing for an empty
  // list.
  ASSERT_GE(entries.size(), 6u);
  // The platform folder, relative to the install root, then its files in any order.
  EXPECT_EQ(entries[0], (Entry{DTB_UPGRADE_DIRECTORY, 36, "lin/x86_64"}));
  std::vector<std::string> folderFiles;
  for (const Entry& entry : entries) {
    if (entry.kind == DTB_UPGRADE_FILE && entry.map == 36) folderFiles.push_back(entry.text);
  }
  std::sort(folderFiles.begin(), folderFiles.end());
  // The folder is also the node's own program directory, which holds the modules the node
  // loads: every file in it is listed, the three written above among them.
  std::vector<std::string> present;
  for (const fs::directory_entry& file : fs::directory_iterator(root_ / "lin" / "x86_64")) {
    if (file.is_regular_file()) present.push_back(file.path().filename().string());
  }
  // Neither the listing nor the directory iterator promises an order, so both lists are sorted
  // before they are compared.
  std::sort(present.begin(), present.end());
  EXPECT_EQ(folderFiles, present);
  for (const char* file : {"krlin.tar.gz", "krlincin", "libkrlinsup.so"}) {
    EXPECT_EQ(std::count(folderFiles.begin(), folderFiles.end(), file), 1) << file;
  }
  // Every file's directory comes before it.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == DTB_UPGRADE_DIRECTORY) continue;
    bool directoryFirst = false;
    // Looks only at earlier entries for a directory with the same map. The setup entry is tested
    // as well, since just the directories themselves are skipped.
    for (size_t j = 0; j < i; ++j) {
      directoryFirst |=
          entries[j].kind == DTB_UPGRADE_DIRECTORY && entries[j].map == entries[i].map;
    }
    EXPECT_TRUE(directoryFirst) << entries[i].text;
  }
  auto has = [&](const Entry& wanted) {
    return std::find(entries.begin(), entries.end(), wanted) != entries.end();
  };
  EXPECT_TRUE(has({DTB_UPGRADE_FILE, PATH_MAP_INSTALL, "readme.txt"}));
  EXPECT_TRUE(has({DTB_UPGRADE_FILE, PATH_MAP_INSTALL, "version.dat"}));
  EXPECT_TRUE(has({DTB_UPGRADE_FILE, PATH_MAP_INSTALL, "install"}));
  EXPECT_FALSE(has({DTB_UPGRADE_FILE, PATH_MAP_INSTALL, "readme.htm"})) << "not on the server";
  // The setup program appears twice: among the folder's files, as checked above, and again as the
  // closing entry of its own kind.
  EXPECT_EQ(entries.back(), (Entry{DTB_UPGRADE_SETUP, 36, "krlincin"}));
}

// With a limit of 2 the count goes 1 for the first client however often it asks, 2 with the
// second, then 1 and 2 again as the first ends and the third takes its place.
TEST_F(UpgradeTest, SlotsAreCountedOncePerConnectionAndFreedWhenItEnds) {
  Settings(1, 0, 2);
  const SVC_HANDLE first = Client();
  const SVC_HANDLE second = Client();
  const SVC_HANDLE third = Client();
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(Ask(first, serverBuild_ - 1).status, SVC_OK);
  EXPECT_TRUE(MarkerExists()) << "the first download makes the marker";
  EXPECT_EQ(Ask(first, serverBuild_ - 1).status, SVC_OK) << "asked twice, counted once";
  EXPECT_EQ(Request(first, kBeginDownload, {}).status, SVC_OK);
  EXPECT_EQ(PrvGetUpgradeDownloadCount(), 1u);
  // This client never asked for the listing: beginning a download takes a slot by itself.
  EXPECT_EQ(Request(second, kBeginDownload, {}).status, SVC_OK);
  EXPECT_EQ(Ask(third, serverBuild_ - 1).status, uint32_t{DTB_STATUS_TOO_MANY_UPGRADES});
  EXPECT_EQ(Request(third, kBeginDownload, {}).status, uint32_t{DTB_STATUS_TOO_MANY_UPGRADES});
  EndClient(first);
  EXPECT_TRUE(MarkerExists()) << "one download is still under way";
  EXPECT_EQ(Ask(third, serverBuild_ - 1).status, SVC_OK) << "the slot went with its connection";
  EndClient(second);
  EndClient(third);
  EXPECT_EQ(PrvGetUpgradeDownloadCount(), 0u);
  EXPECT_FALSE(MarkerExists()) << "the last download's end removes the marker";
  EXPECT_EQ(Request(Client(), kBeginDownload, {}).status, SVC_OK);
  EXPECT_TRUE(MarkerExists()) << "a new first download makes it again";
}

TEST_F(UpgradeTest, ASlotHeldPastItsTimeGoesToTheNextClient) {
  Settings(1, 0, 1);
  const SVC_HANDLE holder = Client();
  ASSERT_EQ(Request(holder, kBeginDownload, {}).status, SVC_OK);
  const SVC_HANDLE waiting = Client();
  // At 59'000 ms the slot is still held. One more second makes exactly 60'000, and the limit
  // counts as reached at that value, not only beyond it.
  datetime_test::TestClock::milliseconds += 59'000;
  EXPECT_EQ(Request(waiting, kBeginDownload, {}).status, uint32_t{DTB_STATUS_TOO_MANY_UPGRADES});
  datetime_test::TestClock::milliseconds += 1'000;
  EXPECT_EQ(Request(waiting, kBeginDownload, {}).status, SVC_OK);
  // The expired slot was replaced, not added to, although the first holder's connection is still
  // open.
  EXPECT_EQ(PrvGetUpgradeDownloadCount(), 1u);
  EXPECT_TRUE(MarkerExists());
}

TEST_F(UpgradeTest, AShortOrUnterminatedRequestIsRefusedWithoutTakingASlot) {
  Settings(1, 0, 5);
  const SVC_HANDLE client = Client();
  // One byte short of the 24 that the request needs.
  EXPECT_EQ(Request(client, kGetUpgradeInfo, std::vector<uint8_t>(23)).status, SVC_BAD_ARGUMENT);
  // The two words written next cover bytes 16 to 23, so the 16-byte architecture field is left
  // full of 'x' with no terminator.
  std::vector<uint8_t> body(24, 'x');
  Put32(body.data() + 16, kLinux);
  Put32(body.data() + 20, serverBuild_ - 1);
  const Reply reply = Request(client, kGetUpgradeInfo, body);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.length, kHeader + kEntries);
  EXPECT_EQ(PrvGetUpgradeDownloadCount(), 0u);
}

// The support service's plain open of a file, as a client without a ticket sends it.
uint32_t PlainOpen(SVC_HANDLE connection, uint32_t map, const std::string& name) {
  // The body is the map and then a path field of fixed size. Its zero fill terminates the name, so
  // the name must be shorter than the field.
  std::vector<uint8_t> body(4 + RFI_PATH_FIELD_BYTES, 0);
  Put32(body.data(), map);
  std::memcpy(body.data() + 4, name.data(), name.size());
  return server_fixture::CallHandler(PrvRpl_SYS_OPEN_FILE, connection, body).status;
}

TEST_F(UpgradeTest, ASlotsHolderReadsExactlyItsListedFilesWithoutATicketWhileItHoldsTheSlot) {
  // One slot only, so that the other client can begin its download at the end just by taking over
  // the expired slot.
  Settings(1, 0, 1);
  const SVC_HANDLE client = Client();
  const SVC_HANDLE other = Client();
  EXPECT_EQ(PlainOpen(client, 36, "krlincin"), uint32_t{SVC_ACCESS_DENIED}) << "before a listing";
  ASSERT_EQ(Ask(client, serverBuild_ - 1).status, SVC_OK);
  // Written after the listing was sent, so it lies in a listed folder without being listed: the
  // allowance covers the files named, not the folder.
  std::ofstream(root_ / "lin" / "x86_64" / "later.so") << "not listed";
  struct Case {
    const char* name;
    SVC_HANDLE connection;
    uint32_t map;
    const char* file;
    uint32_t status;
  };
  const Case cases[] = {
      {"a listed file of the platform folder", client, 36, "krlincin", SVC_OK},
      {"a listed file of the install root", client, PATH_MAP_INSTALL, "readme.txt", SVC_OK},
      {"an unlisted file of the same folder", client, 36, "later.so", SVC_ACCESS_DENIED},
      {"a listed name under another map", client, PATH_MAP_INSTALL, "krlincin", SVC_ACCESS_DENIED},
      {"another connection", other, 36, "krlincin", SVC_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainOpen(c.connection, c.map, c.file), c.status);
  }
  // The slot runs out and goes to the next client: its holder's allowance goes with it.
  datetime_test::TestClock::milliseconds += 60'000;
  // The allowance is checked after another client has taken the slot; the test says nothing about
  // the time between expiry and that moment.
  EXPECT_EQ(Request(other, kBeginDownload, {}).status, SVC_OK);
  EXPECT_EQ(PlainOpen(client, 36, "krlincin"), uint32_t{SVC_ACCESS_DENIED});
}

TEST_F(UpgradeTest, AStartRemovesUpgradeFoldersLeftInTheTempDirectory) {
  char temp[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(PATH_MAP_TEMP, sizeof temp, temp), SVC_OK);
  // The inner folder shows that the start removes a whole tree, not just empty folders. The
  // neighbour "keep-me" shows that it does not clear everything.
  fs::create_directories(fs::path(temp) / "upgrade-1234" / "lin");
  fs::create_directories(fs::path(temp) / "keep-me");
  ASSERT_EQ(StopCatalog(), SVC_OK);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_FALSE(fs::exists(fs::path(temp) / "upgrade-1234"));
  EXPECT_TRUE(fs::exists(fs::path(temp) / "keep-me"));
}

}  // namespace
