// The client's upgrade check against the catalog service in this process: the files it copies
// land under "upgrade-<build>" in lower case and are checked against the signed manifest
// before the setup starts; every fault of the copy stops the upgrade and removes it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbcxupg_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dbsxupg_int.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "server_fixture.h"
#include "sup/connection.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/sysmgr.h"

namespace {

namespace fs = std::filesystem;
using server_fixture::Get32;
using server_fixture::kHeader;
using server_fixture::Put32;
using server_fixture::ServerTest;

constexpr uint32_t kGetUpgradeInfo = 53;
constexpr uint32_t kSetupWaitMs = 30000;

// Requests 53 seen by the catalog; each has its client build lowered by one, so this process
// asks as a client one build older than its server.
std::atomic<uint32_t> gAsked{0};

// Runs in front of PrvDtbIoCommand and edits the packet in place, so the service reads the lowered
// build as if the client had sent it. Every command is passed on, changed or not.
uint32_t OlderClient(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  // The length test makes sure the word at body offset 20 to 23 lies inside the packet before it
  // is read and written. A shorter request goes through unchanged and uncounted.
  if (command == SVC_IOCMD_SERVICE_REQUEST &&
      arguments[SVC_REQUEST_ARG_COMMAND].value.u32 == kGetUpgradeInfo &&
      arguments[SVC_REQUEST_ARG_LENGTH].value.u32 >= kHeader + 24) {
    auto* packet = static_cast<uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
    // Body offset 20 is the client's build, the same place where Listed puts serverBuild_ - 1.
    Put32(packet + kHeader + 20, Get32(packet + kHeader + 20) - 1);
    gAsked.fetch_add(1);
  }
  return PrvDtbIoCommand(instance, command, arguments);
}

// Writes the high half of each byte first and in lower case, so 0xAB becomes "ab". The case
// matters for manifest digests: the parser test below expects a digest of capital letters to be
// refused.
std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : data) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Reads in binary so that sizes and digests match the bytes on disk. A file that cannot be opened
// gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The vector has its full 32 bytes, the size of a SHA-256 digest, before the call, because
// EVP_Digest writes through the bare pointer.
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// A key pair of this test only; the node verifies with its public half from the setting.
struct KeyPair {
  // EVP_PKEY_Q_keygen returns null on failure; SetUp tests for that before the key is used.
  KeyPair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  // The pair owns key. EVP_PKEY_free accepts null, so a failed generation needs no special case
  // here.
  ~KeyPair() { EVP_PKEY_free(key); }
  std::vector<uint8_t> PublicDer() const {
    // With der null, i2d_PUBKEY allocates the buffer itself and returns its length. The bytes are
    // copied out before the buffer is freed, and a length of zero or less gives an empty vector.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::vector<uint8_t> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
  }
  // Signs in two passes: the first call, without a buffer, gives the largest possible length, and
  // the second gives the real one. A DER-coded ECDSA signature varies in length, hence the second
  // resize. Any failure returns an empty vector, which WriteManifest asserts against.
  std::vector<uint8_t> Sign(const std::vector<uint8_t>& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::vector<uint8_t> signature;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1) {
      signature.resize(length);
      if (EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) == 1)
        signature.resize(length);
      else
        signature.clear();
    }
    EVP_MD_CTX_free(context);
    return signature;
  }
  EVP_PKEY* key;
};

class ClientUpgradeTest : public ServerTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() override { return OlderClient; }

  void SetUp() override {
    // The counter is global to the process, and tests compare it with exact numbers, so each one
    // starts from zero.
    gAsked = 0;
    ASSERT_NE(keys_.key, nullptr);
    SetUpNode(true, "updatePublicKey=" + Hex(keys_.PublicDer()) +
                        "\ndatabaseServerAddress=catalog.test:4100\n"
                        "[domainList]\ncatalog.test:4100=\nother.test:4100=\n");
    // A fatal assertion inside SetUpNode returns only from that function, so SetUp has to stop
    // itself here.
    if (HasFatalFailure()) return;
    root_ = tree_.path();
    temp_ = root_ / "temp";
    fs::create_directories(temp_);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temp_.c_str()), SVC_OK);
    // Folders of the files every client copies, one of them named in capitals.
    for (uint32_t map : {4u, 7u, 8u, 10u, 11u, 25u}) {
      // Map 25 gets "Docs"; the others get names such as "share4" for map 4.
      const fs::path folder = root_ / (map == 25 ? "Docs" : "share" + std::to_string(map));
      fs::create_directories(folder);
      ASSERT_EQ(SvcSetPathMap(map, folder.c_str()), SVC_OK);
    }
    // The capital in the file name is deliberate too: the first test expects docs/Guide.txt, with
    // the folder lowered and the file name kept.
    std::ofstream(root_ / "Docs" / "Guide.txt") << "guide";
    config_ = root_ / "config";
    fs::create_directories(config_);
    // The last part of this path is also the name of the folder in which the configuration test
    // looks for the copied profiles.
    ASSERT_EQ(SvcSetPathMap(6, config_.c_str()), SVC_OK);
    platform_ = root_ / "lin" / "x86_64";
    fs::create_directories(platform_);
    record_ = root_ / "argv.txt";
    // A shell script stands in for the setup: it writes its own path and then each argument to
    // record_, one a line. Tests also take the existence of record_ as the sign that the setup
    // started. No execute permission is set here, although the copy is expected to have it.
    std::ofstream(platform_ / "krlincin")
        << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
        << record_.string() << "'\n";
    std::ofstream(platform_ / "libkrlinsup.so") << "library";
    // Both files exist from the start, empty; WriteManifest later fills them with real content.
    std::ofstream(platform_ / "upgrade.manifest") << "";
    std::ofstream(platform_ / "upgrade.manifest.sig") << "";
    std::ofstream(root_ / "install") << "installer";
    ASSERT_EQ(StartCatalog(), SVC_OK);
    // Puts an upgrade on offer; a test that wants none calls Settings(0) afterwards.
    Settings(1);
    serverBuild_ = SvcGetBuildVersion(nullptr);
    // The folder carries the server's build, not the lowered one the client reports.
    folder_ = temp_ / ("upgrade-" + std::to_string(serverBuild_));
  }

  void TearDown() override {
    // The connection is released before the base fixture is taken down. It is still 0 in tests
    // that never call Check.
    if (connection_ != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection_));
    ServerTest::TearDown();
  }

  // Writes the upgrade property of the root object directly through the class layer, not by a
  // request, and so holds the database guard for the write. The first word is the switch: 1 offers
  // the upgrade, 0 withholds it.
  void Settings(uint32_t enabled) {
    uint8_t settings[16] = {};
    Put32(settings, enabled);
    Put32(settings + 8, 5);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&DtbGlobals().globalRequest, &DtbWellKnownIds().root,
                                DTB_ROOT_UPGRADE, sizeof settings, 0, settings),
              SVC_OK);
  }

  // The files the server lists for this client, as (path map, name).
  std::vector<std::pair<uint32_t, std::string>> Listed() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    std::vector<uint8_t> body(24);
    // Seven bytes are the six characters of the name and its closing zero.
    std::memcpy(body.data(), "x86_64", 7);
    Put32(body.data() + 16, 3);
    // One below the server's build, so the list is the one that Check's request gets after
    // OlderClient has lowered its build.
    Put32(body.data() + 20, serverBuild_ - 1);
    const server_fixture::Reply reply = Request(connection, kGetUpgradeInfo, body);
    EXPECT_EQ(reply.status, SVC_OK);
    std::vector<std::pair<uint32_t, std::string>> files;
    // The count sits at offset 64 and the entries follow from 68. A reply too short to hold the
    // count is taken as no files.
    const uint32_t count = reply.body.size() >= 68 ? Get32(reply.body.data() + 64) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      // An entry begins with its type, followed by the path map at offset 4 and the
      // zero-terminated name at offset 8. Entries that are not files are passed over.
      const uint8_t* at = reply.body.data() + 68 + i * DTB_UPGRADE_ENTRY_BYTES;
      if (Get32(at) == DTB_UPGRADE_FILE)
        files.emplace_back(Get32(at + 4), reinterpret_cast<const char*>(at + 8));
    }
    EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    return files;
  }

  static fs::path MapPath(uint32_t map, const std::string& name) {
    char folder[SVC_PATH_BYTES] = {};
    EXPECT_EQ(SvcGetPathMap(map, sizeof folder, folder), SVC_OK);
    return fs::path(folder) / name;
  }

  // The release's manifest over every listed file, signed with the test key.
  void WriteManifest(uint32_t build, const std::string& extra = "") {
    std::ostringstream text;
    text << "upgrade-manifest 1\nbuild " << build << "\n";
    for (const auto& [map, name] : Listed()) {
      // The manifest cannot list itself or its signature: its own digest would change the text
      // being digested, and the signature is made only once the text is final.
      if (name == "upgrade.manifest" || name == "upgrade.manifest.sig") continue;
      const std::vector<uint8_t> data = ReadAll(MapPath(map, name));
      // The name comes last on the line, which lets it contain blanks, as "lib name.so" does in
      // the parser test.
      text << "file " << map << " " << data.size() << " " << Hex(Sha256(data)) << " " << name
           << "\n";
    }
    // The extra lines are added before signing, so the signature covers them and a case that uses
    // them fails on their content, not on the signature.
    text << extra;
    const std::string manifest = text.str();
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function goes on. The same bytes are signed below.
    std::ofstream(platform_ / "upgrade.manifest", std::ios::binary) << manifest;
    const std::vector<uint8_t> signature =
        keys_.Sign(std::vector<uint8_t>(manifest.begin(), manifest.end()));
    ASSERT_FALSE(signature.empty());
    std::ofstream(platform_ / "upgrade.manifest.sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()),
               static_cast<std::streamsize>(signature.size()));
  }

  // Allocates the connection on the first call and keeps it for later calls of the same test. It
  // goes to PrvUpgradeOverConnection directly because this node is itself the catalog server,
  // where EntUpgrade asks nothing, as the last test shows.
  uint32_t Check(uint32_t* processed) {
    if (connection_ == 0) {
      EXPECT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Upgrade", SVC_CONNECT_LOCAL, &connection_),
                SVC_OK);
    }
    return PrvUpgradeOverConnection(connection_, kSetupWaitMs, processed);
  }

  // A missing file gives an empty string, so the searches in it fail and are reported with the
  // file's name.
  static std::string Profile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  KeyPair keys_;
  fs::path root_, temp_, config_, platform_, record_, folder_;
  uint32_t serverBuild_ = 0;
  SVC_HANDLE connection_ = 0;
};

TEST_F(ClientUpgradeTest, ACheckedUpgradeLandsInLowerCaseAndStartsTheSetupWithItsArguments) {
  ASSERT_NO_FATAL_FAILURE(WriteManifest(serverBuild_));
  uint32_t processed = 0;
  ASSERT_EQ(Check(&processed), SVC_OK);
  EXPECT_EQ(processed, 1u);
  EXPECT_TRUE(fs::exists(folder_ / "lin" / "x86_64" / "libkrlinsup.so"));
  EXPECT_TRUE(fs::exists(folder_ / "docs" / "Guide.txt")) << "the folder in lower case";

  EXPECT_FALSE(fs::exists(folder_ / "Docs"));
  EXPECT_TRUE(fs::exists(folder_ / "install"));
  struct stat record {};
  ASSERT_EQ(stat((folder_ / "lin" / "x86_64" / "krlincin").c_str(), &record), 0);
  // The mask leaves only the permission bits; 0755 lets everyone run the file and only its owner
  // change it.
  EXPECT_EQ(record.st_mode & 0777, 0755u);
  // The stand-in setup wrote the argument vector it was given, one a line: no shell re-split
  // or quoted anything.
  std::ifstream in(record_);
  // The record is read right after Check returns, so this test depends on the script having
  // written it by then.
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  char installRoot[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(PATH_MAP_INSTALL, sizeof installRoot, installRoot), SVC_OK);
  // The first item is the program's own path. The single quotes in the last one are part of the
  // argument; a shell would have removed them.
  const std::vector<std::string> expected = {
      (folder_ / "lin" / "x86_64" / "krlincin").string(),
      "-install.silent=Yes",
      "-install.upgrade=Yes",
      "-install.forceClose=Yes",
      std::string("-install.upgPath='") + installRoot + "'",
  };
  EXPECT_EQ(argv, expected);
}

TEST_F(ClientUpgradeTest, TheCopysConfigurationKeepsThisNodesServerAndDomains) {
  ASSERT_NO_FATAL_FAILURE(WriteManifest(serverBuild_));
  uint32_t processed = 0;
  ASSERT_EQ(Check(&processed), SVC_OK);
  const fs::path copied = folder_ / config_.filename();
  for (const fs::path& file : {copied / "krconfig.ini", copied / "xxconfig.ini"}) {
    SCOPED_TRACE(file.string());
    const std::string text = Profile(file);
    EXPECT_NE(text.find("isDatabaseServer=No"), std::string::npos) << text;
    EXPECT_NE(text.find("databaseServerAddress=catalog.test:4100"), std::string::npos) << text;
    EXPECT_NE(text.find("[domainList]"), std::string::npos) << text;
    // The address also stands in databaseServerAddress, so a search from the start would find it
    // even with an empty domain list. Searching from the section header avoids that, and a missing
    // header makes both searches fail.
    const size_t domains = text.find("[domainList]");
    EXPECT_NE(text.find("other.test:4100", domains), std::string::npos) << text;
    EXPECT_NE(text.find("catalog.test:4100", domains), std::string::npos) << text;
    EXPECT_NE(text.find("lastUser=Admin"), std::string::npos) << text;
  }
}

TEST_F(ClientUpgradeTest, EveryFaultOfTheCopyStopsTheUpgradeBeforeAnythingStarts) {
  struct Case {
    const char* name;
    uint32_t buildOffset;  // of the manifest against the server's build
    std::string extra;     // manifest lines after the real ones
    // A plain function pointer, so the lambdas capture nothing and get the folder as their
    // argument.
    void (*spoil)(const fs::path& platform);
    uint32_t status;
  };
  const Case cases[] = {
      {"one changed byte", 0, "",
       [](const fs::path& platform) {
         // Opening for both reading and writing keeps the content. The put turns "library" into
         // "liBrary": the size stays the same and only the digest can tell.
         std::fstream file(platform / "libkrlinsup.so", std::ios::in | std::ios::out);
         file.seekp(2);
         file.put('B');
       },
       DTB_STATUS_UPGRADE_BAD_PACK},
      {"a file the manifest does not list", 0, "",
       [](const fs::path& platform) { std::ofstream(platform / "extra.so") << "x"; },
       DTB_STATUS_UPGRADE_BAD_PACK},
      {"a listed file the server does not hold", 0,
       "file 36 1 " + std::string(64, '0') + " gone.so\n", [](const fs::path&) {},
       DTB_STATUS_UPGRADE_BAD_PACK},
      {"a signature that does not match", 0, "",
       [](const fs::path& platform) {
         // Changes the first letter after signing, so the signature file no longer fits the
         // manifest text.
         std::fstream file(platform / "upgrade.manifest", std::ios::in | std::ios::out);
         file.seekp(0);
         file.put('U');
       },
       DTB_STATUS_UPGRADE_BAD_PACK},
      {"a manifest of another build", 1, "", [](const fs::path&) {}, DTB_STATUS_UPGRADE_BAD_PACK},
      {"no manifest", 0, "",
       [](const fs::path& platform) { fs::remove(platform / "upgrade.manifest.sig"); },
       DTB_STATUS_UPGRADE_BAD_PACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's damage before the new manifest is written; otherwise the manifest
    // would list extra.so or take the digest of the changed library.
    fs::remove(platform_ / "extra.so");
    std::ofstream(platform_ / "libkrlinsup.so") << "library";
    std::ofstream(platform_ / "upgrade.manifest.sig") << "";
    // Signing comes before the spoiling, so each fault is a difference between a signed release
    // and what the server then holds.
    ASSERT_NO_FATAL_FAILURE(WriteManifest(serverBuild_ + c.buildOffset, c.extra));
    c.spoil(platform_);
    fs::remove(record_);
    uint32_t processed = 0;
    EXPECT_EQ(Check(&processed), c.status);
    EXPECT_EQ(processed, 0u);
    EXPECT_FALSE(fs::exists(folder_)) << "the copy is removed";
    EXPECT_FALSE(fs::exists(record_)) << "the setup did not start";
  }
}

TEST_F(ClientUpgradeTest, ANameThatWouldLeaveTheFolderStopsTheUpgradeBeforeAnythingIsMade) {
  // A folder of the install outside the install root reaches the client as an absolute path,
  // also one whose name merely begins with the root's.
  const fs::path outside = tree_.path().parent_path() / (tree_.path().filename().string() + "-out");
  fs::create_directories(outside);
  // Moves map 11, which SetUp had placed under the root, to a sibling folder. With a root of
  // /tmp/x that is /tmp/x-out, which a bare comparison of leading characters would take for a
  // folder inside the root.
  ASSERT_EQ(SvcSetPathMap(11, outside.c_str()), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(WriteManifest(serverBuild_));
  uint32_t processed = 0;
  // The manifest is properly signed here, so the status is that of the path and not
  // DTB_STATUS_UPGRADE_BAD_PACK.
  EXPECT_EQ(Check(&processed), SVC_BAD_PATH);
  EXPECT_EQ(processed, 0u);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(record_));
  // The folder lies beside the fixture's tree, not in it, so the test removes it itself.
  fs::remove_all(outside);
}

TEST(UpgradeNames, OnlyPlainNamesAndRelativePathsPass) {
  struct Case {
    const char* name;
    // True checks the text as a relative path, where single slashes may separate parts; false
    // checks it as one name, where no slash may appear. Empty text passes only as a path.
    bool path;
    bool safe;
  };
  const Case cases[] = {
      {"krlincin", false, true},  {"lib.so.1", false, true},   {"", false, false},
      {".", false, false},        {"..", false, false},        {"a/b", false, false},
      {"a\\b", false, false},     {"c:evil", false, false},    {"/etc/passwd", false, false},
      {"", true, true},           {"lin/x86_64", true, true},  {"/lin", true, false},
      {"lin/../..", true, false}, {"lin//x86", true, false},   {"lin/", true, false},
      {"C:/win", true, false},    {"lin\\x86", true, false},   {"..", true, false},
      {"a/./b", true, false},     {"tab\there", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrvIsSafeUpgradeName(c.name, c.path), c.safe) << c.name << " " << c.path;
  }
}

TEST(UpgradeManifest, ReadsItsRecordsAndRefusesAnythingElse) {
  const std::string digest(64, 'a');
  // The two records cover a name with a blank in it and a file of size zero.
  const std::string good = "upgrade-manifest 1\nbuild 12\nfile 36 7 " + digest +
                           " lib name.so\nfile 2 0 " + digest + " version.dat\n";
  PRV_UPGRADE_MANIFEST manifest{};
  ASSERT_EQ(PrvParseUpgradeManifest(good.data(), good.size(), &manifest), SVC_OK);
  EXPECT_EQ(manifest.build, 12u);
  ASSERT_EQ(manifest.files.size(), 2u);
  EXPECT_EQ(manifest.files[0].pathMap, 36u);
  EXPECT_EQ(manifest.files[0].size, 7u);
  EXPECT_EQ(manifest.files[0].name, "lib name.so");
  EXPECT_EQ(manifest.files[0].digest[0], 0xAA);
  // Among the refused numbers, 4294967296 is one more than 32 bits can hold. Other rows break the
  // header, the digest's length or case, or the name, or list the same file twice.
  const std::string bad[] = {
      "",
      "upgrade-manifest 2\nbuild 12\n",
      "upgrade-manifest 1\n",
      "upgrade-manifest 1\nbuild 12",
      "upgrade-manifest 1\nbuild x\n",
      "upgrade-manifest 1\nbuild 4294967296\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + digest + " ../up\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + digest + " a/b\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + digest.substr(1) + " a\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + std::string(64, 'A') + " a\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 -7 " + digest + " a\n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + digest + " \n",
      "upgrade-manifest 1\nbuild 1\nfile 36 7 " + digest + " a\nfile 36 7 " + digest + " a\n",
      "upgrade-manifest 1\nbuild 1\nfolder 36 7 " + digest + " a\n",
      std::string("upgrade-manifest 1\nbuild 1\nfile 36 7 ") + digest + " a\0b\n",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PrvParseUpgradeManifest(text.data(), text.size(), &manifest), SVC_DAMAGED);
  }
  // Every truncation of a good manifest that does not end on a line end is refused.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    // The first two lines take 19 and 9 characters, so this is 28. From there on, a cut after a
    // line end leaves a shorter but whole manifest and is skipped. A cut at 19 also ends a line
    // but has no build, so it must still be refused.
    const size_t secondLineEnd = good.find('\n', good.find('\n') + 1) + 1;
    if (cut >= secondLineEnd && good[cut - 1] == '\n') continue;
    EXPECT_EQ(PrvParseUpgradeManifest(good.data(), cut, &manifest), SVC_DAMAGED) << cut;
  }
}

TEST_F(ClientUpgradeTest, NoUpgradeOnOfferLeavesNoFolderAndTheFlagClear) {
  Settings(0);
  uint32_t processed = 0;
  EXPECT_EQ(Check(&processed), SVC_OK);
  EXPECT_EQ(processed, 0u);
  // The one request shows that the catalog was asked and had nothing to offer, rather than the
  // check ending early.
  EXPECT_EQ(gAsked.load(), 1u);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(PrvGetUpgradeDownloadCount(), 0u);
}

TEST_F(ClientUpgradeTest, OnTheCatalogServersOwnNodeNothingIsAskedAndTheFlagIsSet) {
  // The test rests on this node being the catalog server, so that is asserted first.
  ASSERT_NE(SvcIsDatabaseServer(), 0u);
  uint32_t processed = 0;
  EXPECT_EQ(EntUpgrade(&processed), SVC_OK);
  // The flag is set here without any copy or setup, so a caller cannot read it as proof that a
  // setup was started.
  EXPECT_EQ(processed, 1u);
  EXPECT_EQ(gAsked.load(), 0u);
  EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
