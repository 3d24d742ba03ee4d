// Tests of remote files: the request decoders against what was received, the plain open's
// limits, reads and writes on the serving side with their reply layouts, ownership, escapes
// from a path map refused, and the files of a connection closed when it ends.
#include "sup/rfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "node_fixture.h"
#include "rfile_int.h"
#include "sup/file.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"

namespace {

namespace fs = std::filesystem;
using namespace node_fixture;

std::vector<uint8_t> OpenBody(uint32_t map, const std::string& path) {
  std::vector<uint8_t> body(4 + RFI_PATH_FIELD_BYTES, 0);
  Put32(body.data(), map);
  std::memcpy(&body[4], path.data(), path.size());
  return body;
}

std::vector<uint8_t> OpenExBody(uint32_t map, const _tagDTBTKT& ticket, uint32_t flags,
                                const std::string& path) {
  std::vector<uint8_t> body(24 + RFI_PATH_FIELD_BYTES, 0);
  Put32(body.data(), map);
  DtbEncodeTicket(ticket, &body[4]);
  Put32(&body[20], flags);
  std::memcpy(&body[24], path.data(), path.size());
  return body;
}

std::vector<uint8_t> TransferBody(uint32_t handle, uint64_t offset, uint32_t count,
                                  const std::string& data = "") {
  std::vector<uint8_t> body(16, 0);
  Put32(&body[0], handle);
  Put32(&body[4], static_cast<uint32_t>(offset));
  Put32(&body[8], static_cast<uint32_t>(offset >> 32));
  Put32(&body[12], count);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

std::vector<uint8_t> HandleBody(uint32_t handle) {
  std::vector<uint8_t> body(4);
  Put32(body.data(), handle);
  return body;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Decoders ----

TEST(RfiDecodeTest, OpenPathMustEndInsideItsFieldAndThePacket) {
  std::vector<uint8_t> packet(20 + 24 + RFI_PATH_FIELD_BYTES, 'a');
  struct Case {
    const char* name;
    bool withTicket;
    uint32_t length;
    int terminatorAt;  // from the packet's start; -1 for none
    uint32_t status;
  };
  const Case cases[] = {
      {"plain, full field", false, RFI_OPEN_LENGTH, 24 + 10, SVC_OK},
      {"plain, last byte of the field", false, RFI_OPEN_LENGTH, 24 + 4095, SVC_OK},
      {"plain, no terminator in the field", false, RFI_OPEN_LENGTH + 10, 24 + 4096,
       SVC_BAD_ARGUMENT},
      {"plain, terminator beyond the bytes received", false, 30, 31, SVC_BAD_ARGUMENT},
      {"plain, no path at all", false, 24, 24, SVC_BAD_ARGUMENT},
      {"ticket, full field", true, RFI_OPEN_EX_LENGTH, 44 + 1, SVC_OK},
      {"ticket, header fields only", true, 44, 44, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(packet.begin(), packet.end(), 'a');
    if (c.terminatorAt >= 0) {
      packet[c.terminatorAt] = 0;
    }
    PRV_RFI_OPEN request{};
    EXPECT_EQ(PrvDecodeRfiOpen(packet.data(), c.length, c.withTicket, &request), c.status);
  }
}

TEST(RfiDecodeTest, WriteDataMustHaveArrived) {
  std::vector<uint8_t> packet(36 + 8, 0);
  Put32(&packet[20 + 12], 8);
  PRV_RFI_TRANSFER request{};
  EXPECT_EQ(PrvDecodeRfiTransfer(packet.data(), 44, true, &request), SVC_OK);
  EXPECT_EQ(request.count, 8u);
  EXPECT_EQ(PrvDecodeRfiTransfer(packet.data(), 43, true, &request), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvDecodeRfiTransfer(packet.data(), 35, false, &request), SVC_BAD_ARGUMENT);
  // A read's count is what is asked for, not what came.
  Put32(&packet[20 + 12], 100000);
  EXPECT_EQ(PrvDecodeRfiTransfer(packet.data(), 36, false, &request), SVC_OK);
  uint32_t handle = 0;
  EXPECT_EQ(PrvDecodeRfiHandle(packet.data(), 23, &handle), SVC_BAD_ARGUMENT);
}

// ---- Serving ----

class RfileTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    logs_ = tree_.path() / "logs";
    data_ = tree_.path() / "data";
    temp_ = tree_.path() / "temp";
    fs::create_directories(logs_);
    fs::create_directories(data_);
    fs::create_directories(temp_);
    std::ofstream(logs_ / "node.log") << content_;
    std::ofstream(tree_.path() / "outside.txt") << "secret";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_LOG, logs_.c_str()), SVC_OK);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, data_.c_str()), SVC_OK);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temp_.c_str()), SVC_OK);
  }

  uint32_t OpenLog(SVC_HANDLE connection) {
    Reply opened =
        Call(PrvRpl_SYS_OPEN_FILE, connection, SYS_OPEN_FILE, OpenBody(PATH_MAP_LOG, "node.log"));
    EXPECT_EQ(opened.status, SVC_OK);
    EXPECT_EQ(opened.length, 24u);
    return opened.Word(0);
  }

  fs::path logs_;
  fs::path data_;
  fs::path temp_;
  const std::string content_ = std::string(100, 'L') + "the tail of the log, 40 bytes long......";
};

TEST_F(RfileTest, PlainOpenKeepsToItsDirectories) {
  // A link in the configuration map would hide the system profile's name from the check.
  const fs::path config = tree_.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "krconfig.ini") << "[secrets]";
  fs::create_symlink("krconfig.ini", config / "alias");
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()), SVC_OK);
  struct Case {
    uint32_t map;
    const char* path;
    uint32_t status;
  };
  const Case cases[] = {
      {PATH_MAP_FILE_SYSTEM_ROOT, "etc/passwd", SVC_DIR_NOT_SERVED},
      {40, "x", SVC_DIR_NOT_SERVED},
      {PATH_MAP_DATABASE, "../outside.txt", SVC_BAD_ARGUMENT},
      {PATH_MAP_DATABASE, "a\\..\\..\\outside.txt", SVC_BAD_ARGUMENT},
      {PATH_MAP_CONFIG, "KRCONFIG.INI", SVC_BAD_ARGUMENT},
      {PATH_MAP_CONFIG, "alias", SVC_BAD_ARGUMENT},
      {PATH_MAP_LOG, "/etc/passwd", SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = Call(PrvRpl_SYS_OPEN_FILE, local_, SYS_OPEN_FILE, OpenBody(c.map, c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.length, 24u);
    EXPECT_EQ(reply.Word(0), 0u);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

TEST_F(RfileTest, ReadsDeliverTheFileAndStopAtItsEnd) {
  const uint32_t file = OpenLog(local_);
  ASSERT_NE(file, 0u);
  Reply whole = Call(PrvRpl_SYS_READ_FILE, local_, SYS_READ_FILE,
                     TransferBody(file, 0, static_cast<uint32_t>(content_.size())));
  EXPECT_EQ(whole.status, SVC_OK);
  EXPECT_EQ(whole.Word(0), content_.size());
  EXPECT_EQ(std::string(whole.body.begin() + 4, whole.body.end()), content_);
  Reply tail = Call(PrvRpl_SYS_READ_FILE, local_, SYS_READ_FILE,
                    TransferBody(file, content_.size() - 40, 100));
  EXPECT_EQ(tail.status, SVC_OK);
  EXPECT_EQ(tail.Word(0), 40u);
  EXPECT_EQ(tail.length, 64u);
  // A count the reply could never carry is refused before any buffer grows.
  Reply huge = Call(PrvRpl_SYS_READ_FILE, local_, SYS_READ_FILE, TransferBody(file, 0, 0xFFFFFFF0));
  EXPECT_EQ(huge.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(huge.length, 24u);
  EXPECT_EQ(huge.Word(0), 0u);
  Reply closed = Call(PrvRpl_SYS_CLOSE_FILE, local_, SYS_CLOSE_FILE, HandleBody(file));
  EXPECT_EQ(closed.status, SVC_OK);
  EXPECT_EQ(closed.length, 20u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

TEST_F(RfileTest, AnotherConnectionCannotTouchTheFile) {
  const uint32_t file = OpenLog(local_);
  ASSERT_NE(file, 0u);
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other), SVC_OK);
  Reply read = Call(PrvRpl_SYS_READ_FILE, other, SYS_READ_FILE, TransferBody(file, 0, 10));
  EXPECT_EQ(read.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(read.length, 24u);
  EXPECT_EQ(read.Word(0), 0u);
  Reply write =
      Call(PrvRpl_SYS_WRITE_FILE, other, SYS_WRITE_FILE, TransferBody(file, 0, 4, "XXXX"));
  EXPECT_EQ(write.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(write.length, 32u);
  Reply close = Call(PrvRpl_SYS_CLOSE_FILE, other, SYS_CLOSE_FILE, HandleBody(file));
  EXPECT_EQ(close.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(close.length, 20u);
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
  EXPECT_EQ(Slurp(logs_ / "node.log"), content_);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 1u);
}

TEST_F(RfileTest, TicketOpenWritesBeneathTheTemporaryMapOnly) {
  const uint32_t flags = uint32_t{SVC_OPEN_READ} | SVC_OPEN_WRITE | SVC_OPEN_CREATE;
  struct Case {
    const char* path;
    uint32_t status;
  };
  fs::create_symlink(tree_.path() / "outside.txt", temp_ / "link");
  // Writes follow no link, not even one that stays beneath.
  std::ofstream(temp_ / "target.dat") << "kept";
  fs::create_symlink("target.dat", temp_ / "near");
  const Case refused[] = {
      {"/etc/passwd", SVC_BAD_ARGUMENT},
      {"../outside.txt", SVC_BAD_ARGUMENT},
      {"sub/../../outside.txt", SVC_BAD_ARGUMENT},
      {"link", SVC_BAD_ARGUMENT},
      {"near", SVC_BAD_ARGUMENT},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    Reply reply = Call(PrvRpl_SYS_OPEN_FILE_EX, local_, SYS_OPEN_FILE_EX,
                       OpenExBody(PATH_MAP_TEMP, kBadTicket, flags, c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Word(0), 0u);
  }
  EXPECT_EQ(Slurp(tree_.path() / "outside.txt"), "secret");
  EXPECT_EQ(Slurp(temp_ / "target.dat"), "kept");
  Reply opened = Call(PrvRpl_SYS_OPEN_FILE_EX, local_, SYS_OPEN_FILE_EX,
                      OpenExBody(PATH_MAP_TEMP, kBadTicket, flags, "new.dat"));
  ASSERT_EQ(opened.status, SVC_OK);
  const uint32_t file = opened.Word(0);
  Reply written = Call(PrvRpl_SYS_WRITE_FILE, local_, SYS_WRITE_FILE,
                       TransferBody(file, 0x100000002ull, 5, "hello"));
  EXPECT_EQ(written.status, SVC_OK);
  EXPECT_EQ(written.length, 32u);
  EXPECT_EQ(written.Word(0), 5u);
  EXPECT_EQ(written.Word(4), 2u);
  EXPECT_EQ(written.Word(8), 1u);
  Reply short_ =
      Call(PrvRpl_SYS_WRITE_FILE, local_, SYS_WRITE_FILE, TransferBody(file, 0, 9, "hello"));
  EXPECT_EQ(short_.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(short_.Word(0), 0u);
  Reply atStart =
      Call(PrvRpl_SYS_WRITE_FILE, local_, SYS_WRITE_FILE, TransferBody(file, 0, 3, "abc"));
  EXPECT_EQ(atStart.status, SVC_OK);
  EXPECT_EQ(Call(PrvRpl_SYS_CLOSE_FILE, local_, SYS_CLOSE_FILE, HandleBody(file)).status, SVC_OK);
  // The 64-bit offset arrived whole: the file is sparse up to it.
  ASSERT_EQ(fs::file_size(temp_ / "new.dat"), 0x100000002ull + 5);
  std::ifstream in(temp_ / "new.dat", std::ios::binary);
  char head[3] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), "abc");
  in.seekg(0x100000002ll);
  char tail[5] = {};
  in.read(tail, sizeof tail);
  EXPECT_EQ(std::string(tail, sizeof tail), "hello");
}

// Only the temporary files' map takes writes from the wire; the others answer the refusal of
// a directory not served, make and change nothing, and a read there drops the lock it asked for.
TEST_F(RfileTest, TicketOpenTakesOnlyTheFlagsItsMapAllows) {
  std::ofstream(data_ / "catalog.dat") << "catalog";
  const fs::path config = tree_.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "node.ini") << "node";
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()), SVC_OK);
  struct Case {
    PATH_MAP map;
    const char* path;
    uint32_t flags;
  };
  const uint32_t read = SVC_OPEN_READ;
  const Case cases[] = {
      {PATH_MAP_DATABASE, "catalog.dat", SVC_OPEN_WRITE},
      {PATH_MAP_DATABASE, "catalog.dat", read | SVC_OPEN_WRITE},
      {PATH_MAP_DATABASE, "catalog.dat", 0},
      {PATH_MAP_DATABASE, "catalog.dat", SVC_OPEN_NO_DATA_ACCESS},
      {PATH_MAP_DATABASE, "catalog.dat", read | SVC_OPEN_CREATE_TRUNCATE},
      {PATH_MAP_DATABASE, "catalog.dat", read | SVC_OPEN_DELETE_ON_CLOSE},
      {PATH_MAP_DATABASE, "made.dat", read | SVC_OPEN_CREATE},
      {PATH_MAP_DATABASE, "made.dat", read | SVC_OPEN_CREATE_NEW},
      {PATH_MAP_CONFIG, "node.ini", read | SVC_OPEN_WRITE},
      {PATH_MAP_CONFIG, "made.ini", read | SVC_OPEN_CREATE},
      {PATH_MAP_LOG, "node.log", SVC_OPEN_WRITE},
      {PATH_MAP_SCRIPTS, "run.sh", read | SVC_OPEN_CREATE},
      {PATH_MAP_PROGRAM, "krlinsdr", SVC_OPEN_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.map) + " " + c.path + " " + std::to_string(c.flags));
    Reply reply = Call(PrvRpl_SYS_OPEN_FILE_EX, local_, SYS_OPEN_FILE_EX,
                       OpenExBody(c.map, kBadTicket, c.flags, c.path));
    EXPECT_EQ(reply.status, SVC_DIR_NOT_SERVED);
    EXPECT_EQ(reply.length, 24u);
    EXPECT_EQ(reply.Word(0), 0u);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
  EXPECT_EQ(Slurp(data_ / "catalog.dat"), "catalog");
  EXPECT_EQ(Slurp(config / "node.ini"), "node");
  EXPECT_EQ(Slurp(logs_ / "node.log"), content_);
  EXPECT_FALSE(fs::exists(data_ / "made.dat"));
  EXPECT_FALSE(fs::exists(config / "made.ini"));

  Reply opened =
      Call(PrvRpl_SYS_OPEN_FILE_EX, local_, SYS_OPEN_FILE_EX,
           OpenExBody(PATH_MAP_DATABASE, kBadTicket, read | SVC_OPEN_LOCK, "catalog.dat"));
  ASSERT_EQ(opened.status, SVC_OK);
  int32_t descriptor = 0;
  uint32_t locked = 0;
  EXPECT_EQ(
      OsdOpenFile((data_ / "catalog.dat").c_str(),
                  uint32_t{SVC_OPEN_READ} | SVC_OPEN_WRITE | SVC_OPEN_LOCK, &descriptor, &locked),
      SVC_OK);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
  Reply read_ =
      Call(PrvRpl_SYS_READ_FILE, local_, SYS_READ_FILE, TransferBody(opened.Word(0), 0, 7));
  EXPECT_EQ(read_.status, SVC_OK);
  EXPECT_EQ(std::string(read_.body.begin() + 4, read_.body.end()), "catalog");
  Reply written = Call(PrvRpl_SYS_WRITE_FILE, local_, SYS_WRITE_FILE,
                       TransferBody(opened.Word(0), 0, 4, "XXXX"));
  EXPECT_NE(written.status, SVC_OK);
  EXPECT_EQ(Slurp(data_ / "catalog.dat"), "catalog");
}

// The open checks the path and then opens it: a link turned between a file of the map and one
// outside, 10,000 times while opens run, never lets an open deliver the file outside.
TEST_F(RfileTest, ALinkFlippedBetweenTheCheckAndTheOpenNeverLeadsOut) {
  std::ofstream(data_ / "inside.dat") << "inside";
  fs::create_symlink("inside.dat", data_ / "flip");
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!started.load()) std::this_thread::yield();
    for (int i = 0; i < 10000; ++i) {
      std::error_code ignored;
      fs::remove(data_ / "flip.next", ignored);
      fs::create_symlink(i % 2 == 0 ? tree_.path() / "outside.txt" : fs::path("inside.dat"),
                         data_ / "flip.next");
      fs::rename(data_ / "flip.next", data_ / "flip");
    }
    done.store(true);
  });
  uint64_t opened = 0;
  uint64_t leaked = 0;
  started.store(true);
  while (!done.load()) {
    Reply reply = Call(PrvRpl_SYS_OPEN_FILE_EX, local_, SYS_OPEN_FILE_EX,
                       OpenExBody(PATH_MAP_DATABASE, kBadTicket, SVC_OPEN_READ, "flip"));
    if (reply.status != SVC_OK) continue;
    ++opened;
    const uint32_t file = reply.Word(0);
    Reply read = Call(PrvRpl_SYS_READ_FILE, local_, SYS_READ_FILE, TransferBody(file, 0, 16));
    if (std::string(read.body.begin() + 4, read.body.end()) != "inside") ++leaked;
    EXPECT_EQ(Call(PrvRpl_SYS_CLOSE_FILE, local_, SYS_CLOSE_FILE, HandleBody(file)).status, SVC_OK);
  }
  flipper.join();
  EXPECT_EQ(leaked, 0u) << "of " << opened << " opens";
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

TEST_F(RfileTest, RemoteCallerIsRefusedWithoutAnAcceptedTicket) {
  Reply plain =
      Call(PrvRpl_SYS_OPEN_FILE, remote_, SYS_OPEN_FILE, OpenBody(PATH_MAP_LOG, "node.log"));
  EXPECT_EQ(plain.status, SVC_ACCESS_DENIED);
  EXPECT_EQ(plain.Word(0), 0u);
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  Reply ticket = Call(PrvRpl_SYS_OPEN_FILE_EX, remote_, SYS_OPEN_FILE_EX,
                      OpenExBody(PATH_MAP_LOG, kBadTicket, SVC_OPEN_READ, "node.log"));
  EXPECT_NE(ticket.status, SVC_OK);
  EXPECT_EQ(ticket.length, 24u);
  EXPECT_EQ(ticket.Word(0), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

TEST_F(RfileTest, AcceptedTicketOpensForARemoteCallerAndAuthenticatesItsConnection) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  Reply opened = Call(PrvRpl_SYS_OPEN_FILE_EX, remote_, SYS_OPEN_FILE_EX,
                      OpenExBody(PATH_MAP_LOG, kGoodTicket, SVC_OPEN_READ, "node.log"));
  ASSERT_EQ(opened.status, SVC_OK);
  EXPECT_EQ(opened.length, 24u);
  const uint32_t file = opened.Word(0);
  ASSERT_NE(file, 0u);
  Reply read = Call(PrvRpl_SYS_READ_FILE, remote_, SYS_READ_FILE,
                    TransferBody(file, 0, static_cast<uint32_t>(content_.size())));
  EXPECT_EQ(read.status, SVC_OK);
  EXPECT_EQ(std::string(read.body.begin() + 4, read.body.end()), content_);
  // The plain open needs no ticket now on this connection, and keeps to its limits.
  const uint32_t plain = OpenLog(remote_);
  EXPECT_NE(plain, 0u);
  Reply profile =
      Call(PrvRpl_SYS_OPEN_FILE, remote_, SYS_OPEN_FILE, OpenBody(PATH_MAP_CONFIG, "krconfig.ini"));
  EXPECT_EQ(profile.status, SVC_BAD_ARGUMENT);
  // Another remote connection has shown nothing.
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &other), SVC_OK);
  Reply refused =
      Call(PrvRpl_SYS_OPEN_FILE, other, SYS_OPEN_FILE, OpenBody(PATH_MAP_LOG, "node.log"));
  EXPECT_EQ(refused.status, SVC_ACCESS_DENIED);
  EXPECT_EQ(refused.Word(0), 0u);
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 2u);
}

TEST_F(RfileTest, RefusedTicketLeavesTheConnectionUnauthenticated) {
  ASSERT_NO_FATAL_FAILURE(StartCatalog());
  struct Case {
    const char* name;
    _tagDTBTKT ticket;
    const char* rights;
  };
  const Case cases[] = {
      {"unknown ticket", kBadTicket, "0x40"},
      {"without the node-control right", kGoodTicket, "0x3F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(GrantRights(c.rights));
    Reply ticket = Call(PrvRpl_SYS_OPEN_FILE_EX, remote_, SYS_OPEN_FILE_EX,
                        OpenExBody(PATH_MAP_LOG, c.ticket, SVC_OPEN_READ, "node.log"));
    EXPECT_NE(ticket.status, SVC_OK);
    EXPECT_EQ(ticket.Word(0), 0u);
    Reply plain =
        Call(PrvRpl_SYS_OPEN_FILE, remote_, SYS_OPEN_FILE, OpenBody(PATH_MAP_LOG, "node.log"));
    EXPECT_EQ(plain.status, SVC_ACCESS_DENIED);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

// The file manager's start put the connection-end handler in place.
TEST_F(RfileTest, EndOfTheConnectionClosesItsFiles) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(OpenLog(local_), 0u);
  SVC_HANDLE other = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other), SVC_OK);
  ASSERT_NE(OpenLog(other), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 4u);
  EXPECT_EQ(PrvReleaseConnection(local_), SVC_OK);
  local_ = 0;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 1u);
  EXPECT_EQ(PrvReleaseConnection(other), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

}  // namespace
