// A client node one build older than its catalog server: its registration asks for an
// upgrade, copies the platform folder's files over TCP without a ticket, checks them against
// the signed manifest and starts the stand-in setup; when its upgrade connection goes, the
// server's download list empties and "version.dat" goes with it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_service.h"
#include "kernel_tree.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

// The server takes this build through the override in the fixture's constructor, and the client's
// profile gets one less, 4999 against 5000. The manifest's build line and the "upgrade-5000"
// folder the test looks in are made from the same constant, so one edit moves them all.
constexpr uint32_t kServerBuild = 5000;
constexpr auto kBound = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(50);

// Two lowercase digits per byte, high half first: 0xa5 gives "a5". Empty input gives an empty
// string.
std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : data) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// A file that can't be opened reads as empty, the same as a file of no bytes, so a comparison of
// two reads only means something when one side is known to hold data.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Polls until the condition holds or the bound has passed. The condition runs again on every poll,
// so it must be cheap and free of side effects.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// The release's signing key, made for this test only.
class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  // The destructor frees the key, so a copy would free it a second time.
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;
  bool valid() const { return key_ != nullptr; }
  std::string PublicHex() const {
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, which is why it is
    // released with OPENSSL_free below. A negative length means failure and yields an empty
    // string.
    const int length = i2d_PUBKEY(key_, &der);
    const std::string hex = Hex(std::vector<uint8_t>(der, der + (length > 0 ? length : 0)));
    OPENSSL_free(der);
    return hex;
  }
  // Signs with SHA-256 and returns an empty vector on any failure, which WriteManifest asserts
  // against.
  std::vector<uint8_t> Sign(const std::string& text) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::vector<uint8_t> signature;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(context, nullptr, &length, data, text.size()) == 1) {
      // The first call, without a buffer, reports only the largest size. An ECDSA signature in DER
      // varies in length, for P-256 at most 72 bytes and often 70 or 71, so the second call's
      // length trims the vector; otherwise stray zero bytes would end up in the signature file.
      signature.resize(length);
      if (EVP_DigestSign(context, signature.data(), &length, data, text.size()) == 1)
        signature.resize(length);
      else
        signature.clear();
    }
    EVP_MD_CTX_free(context);
    return signature;
  }

 private:
  EVP_PKEY* key_;
};

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return Hex(digest);
}

// Members are destroyed in reverse order, so the client's tree goes before the catalog it was
// given the port of. The tree is made in SetUp rather than in the constructor, and everything that
// needs its path has to follow that.
class UpgradeSystemTest : public testing::Test {
 protected:
  UpgradeSystemTest()
      : catalog_("[versionOverrides]\nbuildId=" + std::to_string(kServerBuild) + "\n") {}

  void SetUp() override {
    ASSERT_TRUE(key_.valid());
    const fs::path root = catalog_.tree().Path();
    platform_ = root / "lin" / "x86_64";
    fs::create_directories(platform_);
    for (const char* folder : {"help", "doc", "scripts"}) fs::create_directories(root / folder);
    // Made before the setup script, because the script's text contains the path of the record file
    // inside this tree.
    client_ = std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{"krlinsdr"});
    record_ = client_->Path() / "setup-argv.txt";
    // The script writes its own path as it was started, then each argument, one per line. The test
    // reads the first line to learn which copy ran.
    std::ofstream(platform_ / "krlincin")
        << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
        << record_.string() << "'\n";
    std::ofstream(platform_ / "payload.so") << "new library";
    std::ofstream(root / "install") << "installer";
    ASSERT_NO_FATAL_FAILURE(catalog_.Start(&server_));
    // After the start, which makes some of the configuration files the server hands out.
    ASSERT_NO_FATAL_FAILURE(WriteManifest());
  }

  void TearDown() override { catalog_.Stop(&server_); }

  // Every file the server lists for a Linux x86_64 client, with the folders' path maps.
  void WriteManifest() {
    const fs::path root = catalog_.tree().Path();
    std::ostringstream text;
    text << "upgrade-manifest 1\nbuild " << kServerBuild << "\n";
    auto add = [&](uint32_t map, const fs::path& folder) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        // A prefix match at position 0 leaves out both the manifest and its ".sig", so a manifest
        // never lists itself.
        if (name.rfind("upgrade.manifest", 0) == 0) continue;
        const std::vector<uint8_t> data = ReadAll(entry.path());
        // For example, payload.so with its 11 bytes becomes "file 36 11", the 64-digit hash and
        // the name.
        text << "file " << map << " " << data.size() << " " << Sha256Hex(data) << " " << name
             << "\n";
      }
    };
    add(36, platform_);
    if (fs::exists(root / "resource")) add(4, root / "resource");
    for (const char* name : {"krlindrm.ini", "krdevice.ini", "krdetect.ini", "krfilter.ini",
                             "krweblinks.xml", "krhelp.xml"}) {
      if (!fs::exists(root / "config" / name)) continue;
      const std::vector<uint8_t> data = ReadAll(root / "config" / name);
      text << "file 6 " << data.size() << " " << Sha256Hex(data) << " " << name << "\n";
    }
    // The marker the server makes empty when the download begins, and the Linux installer.
    text << "file 2 0 " << Sha256Hex({}) << " version.dat\n";
    const std::vector<uint8_t> installer = ReadAll(root / "install");
    text << "file 2 " << installer.size() << " " << Sha256Hex(installer) << " install\n";
    // The signature covers exactly these bytes, so the same string is both written, in binary
    // mode, and signed. Any change to the file afterwards would need a new signature.
    const std::string manifest = text.str();
    std::ofstream(platform_ / "upgrade.manifest", std::ios::binary) << manifest;
    const std::vector<uint8_t> signature = key_.Sign(manifest);
    ASSERT_FALSE(signature.empty());
    std::ofstream(platform_ / "upgrade.manifest.sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()),
               static_cast<std::streamsize>(signature.size()));
  }

  void StartClient(Process* process) {
    const uint32_t port = kernel_tree::FreePort();
    // Opening the stream this way replaces whatever the profile held. The temporary closes at the
    // end of the statement, so the text is complete before the process starts. The public key
    // belongs to the pair that signs the manifest.
    std::ofstream(client_->Profile())
        << "[configuration]\nport=" << port << "\nbindTo=localhost\nisDatabaseServer=no\n"
        << "databaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\nnodeName=older-node\nupdatePublicKey=" << key_.PublicHex()
        << "\n[versionOverrides]\nbuildId=" << (kServerBuild - 1)
        << "\n[debug]\ndebugOutput=REGISTRAR,UPGRADE\n";
    ASSERT_TRUE(process->Start(client_->Bin() / "krlinsdr", {}));
    ASSERT_EQ(process->WaitForLine("krlinsdr:"), "krlinsdr: running")
        << testing::PrintToString(process->Seen());
  }

  // Searches every file below the log folder and returns each matching line from the match onward,
  // cutting what stands before it. Without a log folder the result is empty, just as when nothing
  // matches.
  std::vector<std::string> ClientLines(const std::string& text) const {
    std::vector<std::string> found;
    const fs::path folder = client_->Path() / "log";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find(text)));
    }
    return found;
  }

  catalog_service::CatalogService catalog_;
  Process server_;
  ReleaseKey key_;
  std::unique_ptr<InstallTree> client_;
  fs::path platform_, record_;
};

TEST_F(UpgradeSystemTest, AnOlderClientFetchesChecksAndStartsItsUpgradeOverTcp) {
  Process client;
  ASSERT_NO_FATAL_FAILURE(StartClient(&client));
  const fs::path copy = client_->Path() / "temp" / ("upgrade-" + std::to_string(kServerBuild));
  const fs::path marker = catalog_.tree().Path() / "version.dat";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record_); }))
      << testing::PrintToString(ClientLines("Upg:")) << testing::PrintToString(ClientLines("Reg:"));
  std::ifstream in(record_);
  std::string program;
  std::getline(in, program);
  EXPECT_EQ(program, (copy / "lin" / "x86_64" / "krlincin").string());
  // The platform's file is known to hold text, so a copy that is missing or cut short fails here.
  EXPECT_EQ(ReadAll(copy / "lin" / "x86_64" / "payload.so"), ReadAll(platform_ / "payload.so"));
  // The upgrade's connection ends once the setup is started: the slot goes with it.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(marker); })) << "the slot went with the client";
  EXPECT_TRUE(ClientLines("Upg: Failed").empty()) << testing::PrintToString(ClientLines("Upg:"));

  client.Terminate();
  client.ReadToEnd();
  // The client must end with status 0 after being told to terminate, so an upgrade that leaves it
  // unable to shut down in order fails the test.
  EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
}

}  // namespace
