// The server upgrade manager against an update service of the test's own: a signed pack is
// downloaded, checked and extracted; a pack signed with another key, or larger than announced,
// leaves no folder; a kind that is not offered starts nothing; a cancel ends a download that is
// under way; a downloaded folder removed by others reads as idle again.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dbsxsupg_int.h"
#include "dtb/status.h"
#include "script_server.h"
#include "server_fixture.h"
#include "sup/identity.h"
#include "sup/pack.h"
#include "sup/pathmap.h"
#include "sup/sysmgr.h"

namespace {

namespace fs = std::filesystem;
using server_fixture::Get32;
using server_fixture::kHeader;
using server_fixture::Put32;
using server_fixture::Reply;
using server_fixture::ServerTest;

constexpr uint32_t kGetInfo = 65;
constexpr uint32_t kStart = 66;
constexpr uint32_t kCancel = 67;
constexpr uint32_t kStatus = 68;
constexpr uint32_t kUpdate = 1;
constexpr uint32_t kBeta = 0;
// Slot fields of the status record; the update's slot at 0, the beta's at 24.
constexpr uint32_t kWork = 0, kReceived = 8, kSize = 12, kState = 16, kResult = 20;

struct Key {
  EVP_PKEY* key = nullptr;
  Key() { key = EVP_RSA_gen(2048); }
  ~Key() { EVP_PKEY_free(key); }
  std::vector<uint8_t> PublicDer() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::vector<uint8_t> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      signature.resize(length);
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
      signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    return signature;
  }
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// An update service answering by path. A path marked slow sends its first `slowFirst` bytes,
// then the rest only once the test lets it go on.
class UpdateService {
 public:
  UpdateService()
      : server_(
            64, [this](script_server::Connection& connection, size_t) { Serve(connection); },
            true) {}

  std::string address() const { return server_.address(); }
  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> hold(mutex_);
    bodies_[path] = std::move(body);
  }
  void Slow(const std::string& path, size_t first) {
    std::lock_guard<std::mutex> hold(mutex_);
    slow_ = path;
    slowFirst_ = first;
  }
  void GoOn() {
    std::lock_guard<std::mutex> hold(mutex_);
    goOn_ = true;
    changed_.notify_all();
  }
  void Stop() {
    GoOn();
    server_.Stop();
  }

 private:
  void Serve(script_server::Connection& connection) {
    std::string request;
    if (!connection.ReadUntil("\r\n\r\n", &request)) return;
    const size_t space = request.find(' ');
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::unique_lock<std::mutex> hold(mutex_);
    auto found = bodies_.find(path);
    if (found == bodies_.end()) {
      hold.unlock();
      connection.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const std::string body = found->second;
    const bool slow = path == slow_;
    const size_t first = slowFirst_;
    hold.unlock();
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!slow) {
      connection.Send(head + body);
      return;
    }
    connection.Send(head + body.substr(0, first));
    hold.lock();
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return goOn_; });
    hold.unlock();
    connection.Send(body.substr(first));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> bodies_;
  std::string slow_;
  size_t slowFirst_ = 0;
  bool goOn_ = false;
  script_server::Server server_;
};

class ServerUpgradeTest : public ServerTest {
 protected:
  void SetUp() override {
    SetUpNode(true, Sections());
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &client_), SVC_OK);
    LogIn(client_, DTB_RIGHT_SUPERVISOR);
    const Reply view = Request(client_, 2, ViewBody(0, 0, 1));
    ASSERT_EQ(view.status, SVC_OK);
    ASSERT_GE(view.body.size(), 8u);
    view_ = server_fixture::Get64(view.body.data());
    char temp[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_TEMP, sizeof temp, temp), SVC_OK);
    temp_ = temp;
    const _tagOEMDATA* identity = SvcGetOEMDataEx();
    newer_ = std::to_string(identity->vermajor + 1) + ".0.00." +
             std::to_string(SvcGetBuildVersion(nullptr));
  }
  virtual std::string Sections() {
    return "updateServer=" + service_.address() + "\nupdatePublicKey=" + Hex(key_.PublicDer()) +
           "\n";
  }
  void TearDown() override {
    service_.Stop();
    if (client_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(client_), SVC_OK);
    }
    ServerTest::TearDown();
  }

  // A pack holding one file, signed as the update service hands it out.
  std::string Pack(const std::string& content, const std::vector<uint8_t>& packKey) {
    const fs::path source = temp_ / "payload.txt";
    std::ofstream(source) << content;
    SVC_HANDLE archive = 0;
    EXPECT_EQ(SvcPack2Open(PATH_MAP_TEMP, "built.pak", 1, static_cast<uint32_t>(packKey.size()),
                           packKey.data(), &archive),
              SVC_OK);
    EXPECT_EQ(SvcPack2AddFileEx(archive, PATH_MAP_TEMP, "payload.txt", "payload.txt", 1), SVC_OK);
    EXPECT_EQ(SvcPack2Finalize(archive), SVC_OK);
    EXPECT_EQ(SvcPack2Close(archive), SVC_OK);
    std::ifstream in(temp_ / "built.pak", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(temp_ / "built.pak");
    fs::remove(source);
    return bytes;
  }

  void Offer(const std::string& version, const std::string& pack, const std::string& signature,
             size_t announced) {
    service_.Put("/update/info", "update.version=" + version +
                                     "\nupdate.size=" + std::to_string(announced) +
                                     "\nupdate.pack=/packs/u.pak\nupdate.signature=/packs/u.sig\n");
    service_.Put("/packs/u.pak", pack);
    service_.Put("/packs/u.sig", signature);
  }

  std::vector<uint8_t> FlagBody(uint32_t flag) {
    std::vector<uint8_t> body(12);
    server_fixture::Put64(body.data(), view_);
    Put32(body.data() + 8, flag);
    return body;
  }

  Reply Status() {
    std::vector<uint8_t> body(8);
    server_fixture::Put64(body.data(), view_);
    return Request(client_, kStatus, body);
  }
  static uint64_t Work(const Reply& reply, uint32_t kind) {
    return server_fixture::Get64(reply.body.data() + (kind == kUpdate ? 0 : 24) + kWork);
  }
  uint32_t Slot(const Reply& reply, uint32_t kind, uint32_t field) {
    return Get32(reply.body.data() + (kind == kUpdate ? 0 : 24) + field);
  }

  // Polls the status as an administrator program does until the slot leaves `state` and its
  // work item has been given up.
  Reply WaitWhile(uint32_t kind, uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Reply reply = Status();
    while ((Slot(reply, kind, kState) == state || Work(reply, kind) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      reply = Status();
    }
    return reply;
  }

  fs::path Folder() const { return temp_ / ("update-" + newer_); }

  Key key_;
  UpdateService service_;
  SVC_HANDLE client_ = 0;
  uint64_t view_ = 0;
  fs::path temp_;
  std::string newer_;
};

TEST_F(ServerUpgradeTest, ASignedPackIsDownloadedCheckedAndExtracted) {
  const std::string pack = Pack("new program", key_.PublicDer());
  Offer(newer_, pack, key_.Sign(pack), pack.size());
  EXPECT_EQ(Request(client_, kStart, FlagBody(kUpdate)).status, SVC_OK);
  const Reply done = WaitWhile(kUpdate, 1);
  EXPECT_EQ(Slot(done, kUpdate, kState), 3u);
  EXPECT_EQ(Slot(done, kUpdate, kResult), 0u);
  EXPECT_EQ(Slot(done, kUpdate, kReceived), pack.size());
  EXPECT_EQ(Slot(done, kUpdate, kSize), pack.size());
  EXPECT_EQ(Work(done, kUpdate), 0u) << "the finished work item is given up";
  std::ifstream in(Folder() / "payload.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "new program");
  EXPECT_FALSE(fs::exists(temp_ / ("update-" + newer_ + ".pak"))) << "the download file goes";
  // The information the download started from reads back.
  const Reply info = Request(client_, kGetInfo, FlagBody(kBeta));
  ASSERT_EQ(info.status, SVC_OK);
  ASSERT_EQ(info.length, kHeader + DTB_SERVER_UPGRADE_INFO_BYTES);
  EXPECT_EQ(Get32(info.body.data() + 20), SvcGetOEMDataEx()->vermajor + 1);
  EXPECT_EQ(Get32(info.body.data() + 40), pack.size());
  // Once another program removes the folder the slot reads idle again.
  fs::remove_all(Folder());
  EXPECT_EQ(Slot(Status(), kUpdate, kState), 0u);
}

TEST_F(ServerUpgradeTest, APackThatDoesNotCheckLeavesNoFolder) {
  Key other;
  const std::string pack = Pack("new program", key_.PublicDer());
  struct Case {
    const char* name;
    std::string signature;
    size_t announced;
    uint32_t result;
  };
  const Case cases[] = {
      {"signed with another key", other.Sign(pack), pack.size(), DTB_STATUS_UPGRADE_BAD_PACK},
      {"one byte of the signature changed",
       [&] {
         std::string s = key_.Sign(pack);
         s[10] ^= 1;
         return s;
       }(),
       pack.size(), DTB_STATUS_UPGRADE_BAD_PACK},
      {"larger than announced", key_.Sign(pack), pack.size() - 1, DTB_STATUS_UPGRADE_NO_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(newer_, pack, c.signature, c.announced);
    ASSERT_EQ(Request(client_, kStart, FlagBody(kUpdate)).status, SVC_OK);
    const Reply done = WaitWhile(kUpdate, 1);
    EXPECT_EQ(Slot(done, kUpdate, kState), 5u);
    EXPECT_EQ(Slot(done, kUpdate, kResult), c.result);
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_FALSE(fs::exists(temp_ / ("update-" + newer_ + ".pak")));
  }
}

TEST_F(ServerUpgradeTest, AKindThatIsNotOfferedStartsNothing) {
  const std::string pack = Pack("old program", key_.PublicDer());
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  // The running version itself is not newer; neither is a beta the service does not list.
  const std::string same =
      std::to_string(identity->vermajor) + "." + std::to_string(identity->verminor / 100) + "." +
      std::to_string(identity->verminor % 100) + "." + std::to_string(SvcGetBuildVersion(nullptr));
  Offer(same, pack, key_.Sign(pack), pack.size());
  for (uint32_t kind : {kUpdate, kBeta}) {
    SCOPED_TRACE(kind);
    const Reply start = Request(client_, kStart, FlagBody(kind));
    EXPECT_EQ(start.status, SVC_NOT_FOUND);
    EXPECT_EQ(start.length, kHeader);
    const Reply status = Status();
    EXPECT_EQ(Slot(status, kind, kState), 0u) << "idle, not shown as downloading";
    EXPECT_EQ(Work(status, kind), 0u);
  }
  // Nothing started: cancelling changes nothing.
  EXPECT_EQ(Request(client_, kCancel, FlagBody(kUpdate)).status, SVC_OK);
  EXPECT_EQ(Slot(Status(), kUpdate, kState), 0u);
}

TEST_F(ServerUpgradeTest, ACancelEndsADownloadUnderWayAndASecondStartDoesNotStartAnother) {
  const std::string pack = Pack(std::string(200000, 'p'), key_.PublicDer());
  Offer(newer_, pack, key_.Sign(pack), pack.size());
  service_.Slow("/packs/u.pak", 4096);
  ASSERT_EQ(Request(client_, kStart, FlagBody(kUpdate)).status, SVC_OK);
  // Under way: the first bytes have arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Reply status = Status();
  while (Slot(status, kUpdate, kReceived) < 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    status = Status();
  }
  ASSERT_EQ(Slot(status, kUpdate, kReceived), 4096u);
  const uint64_t work =
      server_fixture::Get32(status.body.data()) | uint64_t{Get32(status.body.data() + 4)} << 32;
  ASSERT_NE(work, 0u);
  EXPECT_EQ(Request(client_, kStart, FlagBody(kUpdate)).status, SVC_OK);
  const Reply again = Status();
  EXPECT_EQ(Work(again, kUpdate), work) << "the same download goes on";
  // The service goes on sending once the cancel is asked for; the worker stops at its next piece.
  std::thread release([this] { service_.GoOn(); });
  EXPECT_EQ(Request(client_, kCancel, FlagBody(kUpdate)).status, SVC_OK);
  release.join();
  const Reply cancelled = Status();
  EXPECT_EQ(Slot(cancelled, kUpdate, kState), 4u);
  EXPECT_EQ(Slot(cancelled, kUpdate, kResult), uint32_t{SVC_STOP_REQUESTED});
  EXPECT_EQ(Slot(cancelled, kUpdate, kReceived), 0u);
  EXPECT_FALSE(fs::exists(Folder()));
}

// The node has no update service configured.
class NoUpdateServiceTest : public ServerUpgradeTest {
 protected:
  std::string Sections() override { return ""; }
};

TEST_F(NoUpdateServiceTest, NothingStartsAndBothSlotsStayIdle) {
  const Reply start = Request(client_, kStart, FlagBody(kUpdate));
  EXPECT_EQ(start.status, SVC_NOT_HANDLED);
  const Reply status = Status();
  ASSERT_EQ(status.length, kHeader + DTB_SERVER_UPGRADE_STATUS_BYTES);
  for (uint32_t field : {kReceived, kSize, kState, kResult}) {
    EXPECT_EQ(Slot(status, kUpdate, field), 0u);
    EXPECT_EQ(Slot(status, kBeta, field), 0u);
  }
}

TEST_F(ServerUpgradeTest, AServiceThatOffersNothingStartsNothing) {
  const Reply start = Request(client_, kStart, FlagBody(kUpdate));
  EXPECT_EQ(start.status, SVC_NOT_FOUND);
  EXPECT_EQ(Slot(Status(), kUpdate, kState), 0u);
}

TEST_F(ServerUpgradeTest, OnlyASupervisorMayStartOrCancel) {
  LogIn(client_, 0);
  EXPECT_EQ(Request(client_, kStart, FlagBody(kUpdate)).status, uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(Request(client_, kCancel, FlagBody(kUpdate)).status, uint32_t{DTB_STATUS_NO_RIGHTS});
}

}  // namespace
