// Tests of remote files and remote shell commands over an in-process connection served by the
// node's support service: reads and writes at offsets and at the position, the transfer buffer
// of reads without a destination, refused opens, and commands started, asked, killed,
// detached and released.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "node_fixture.h"
#include "sup++/kfilebase.h"
#include "sup++/kremotefile.h"
#include "sup++/kremoteshellcommand.h"
#include "sup/pathmap.h"
#include "sup/shell.h"

namespace {

namespace fs = std::filesystem;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using node_fixture::Eventually;
using node_fixture::kBadTicket;

constexpr uint32_t kFileBytes = 100;

class KRemoteTest : public node_fixture::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Served());
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, Served().c_str()), SVC_OK);
    std::vector<char> data(kFileBytes);
    for (uint32_t i = 0; i < kFileBytes; ++i) data[i] = static_cast<char>(i);
    std::ofstream(Served() / "data.bin", std::ios::binary).write(data.data(), data.size());
  }

  fs::path Served() const { return tree_.path() / "served"; }

  // Reads without a destination: the count and what the object's buffer then holds.
  static std::vector<uint8_t> Buffered(KB::KFileBase const& file) {
    KB::KHeapPtr<unsigned char> const& buffer = file.GetBuffer();
    auto const* bytes = static_cast<uint8_t const*>(buffer.GetVoidPtr());
    return std::vector<uint8_t>(bytes, bytes + buffer.Size());
  }

  static std::vector<uint8_t> Series(uint32_t from, uint32_t count) {
    std::vector<uint8_t> series(count);
    for (uint32_t i = 0; i < count; ++i) series[i] = static_cast<uint8_t>(from + i);
    return series;
  }
};

TEST_F(KRemoteTest, AReadWithoutADestinationLeavesExactlyTheBytesReadInTheBuffer) {
  const struct {
    uint64_t offset;
    uint32_t count;
    uint32_t read;
  } cases[] = {
      {0, 40, 40}, {60, 100, 40}, {99, 1, 1}, {kFileBytes, 16384, 0}, {500, 10, 0}, {0, 0, 0},
  };
  KB::KRemoteFile file(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_FOR_READ, "data.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    EXPECT_EQ(file.ReadEx(KB::KQword(c.offset), c.count, nullptr), c.read);
    EXPECT_EQ(Buffered(file), Series(static_cast<uint32_t>(c.offset), c.read));
  }
}

TEST_F(KRemoteTest, OffsetFormsKeepThePositionAndTheOthersAdvanceIt) {
  KB::KRemoteFile file(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_FOR_READ, "data.bin");
  uint8_t block[30] = {};
  EXPECT_EQ(file.ReadEx(KB::KQword(50ull), 30, block), 30u);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 30), Series(50, 30));
  EXPECT_EQ(KB::KQword(file.Offset()).GetDword64(), 0u);
  EXPECT_EQ(file.ReadEx(30, block), 30u);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 30), Series(0, 30));
  EXPECT_EQ(file.ReadEx(80, nullptr), 70u);
  EXPECT_EQ(Buffered(file), Series(30, 70));
  EXPECT_EQ(KB::KQword(file.Offset()).GetDword64(), 100u);
  // The exact-length form goes to the remote node too; a short read leaves the buffer.
  Raised shortRead = RaisedBy([&] { file.Read(KB::KQword(90ull), 20, nullptr); });
  EXPECT_EQ(shortRead.code, uint32_t{SVC_SHORT_READ});
  EXPECT_EQ(Buffered(file), Series(30, 70));
  file.Read(KB::KQword(10ull), 5, nullptr);
  EXPECT_EQ(Buffered(file), Series(10, 5));
}

TEST_F(KRemoteTest, WritesLandAtTheOffsetOrThePosition) {
  {
    KB::KRemoteFile file(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_CREATE, "out.bin");
    EXPECT_EQ(file.WriteEx(4, "abcd"), 4u);
    EXPECT_EQ(file.WriteEx(KB::KQword(10ull), 3, "xyz"), 3u);
    EXPECT_EQ(KB::KQword(file.Offset()).GetDword64(), 4u);
    EXPECT_EQ(file.WriteEx(2, "ef"), 2u);
    file.Write(KB::KQword(6ull), 2, "gh");
  }
  std::ifstream in(Served() / "out.bin", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::string("abcdefgh\0\0xyz", 13));
}

TEST_F(KRemoteTest, ARefusedOpenLeavesTheFileClosed) {
  const struct {
    const char* path;
    unsigned int flags;
  } cases[] = {
      {"../escape.bin", KB::KFileBase::OPEN_CREATE},
      {"/etc/passwd", KB::KFileBase::OPEN_FOR_READ},
      {"missing.bin", KB::KFileBase::OPEN_FOR_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    KB::KRemoteFile file;
    Raised raised =
        RaisedBy([&] { file.Open(local_, kBadTicket, PATH_MAP_TEMP, c.flags, c.path); });
    EXPECT_NE(raised.code, 0u);
    EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_SUP_EXC});
    EXPECT_EQ(static_cast<unsigned long long>(file), 0u);
  }
  EXPECT_FALSE(fs::exists(tree_.path() / "escape.bin"));
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

TEST_F(KRemoteTest, CloseAndDestructionGiveTheRemoteFileBack) {
  {
    KB::KRemoteFile file(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_FOR_READ,
                         "data.bin");
    EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 1u);
    // Opening again gives back the file held before.
    file.Open(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_FOR_READ, "data.bin");
    EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 1u);
    file.Close();
    EXPECT_EQ(static_cast<unsigned long long>(file), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
    file.Open(local_, kBadTicket, PATH_MAP_TEMP, KB::KFileBase::OPEN_FOR_READ, "data.bin");
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), 0u);
}

// ---- Remote shell commands ----

class KRemoteShellTest : public KRemoteTest {
 protected:
  // Once the run has ended, asking reports its status: a run that failed raises it.
  bool Completes(KB::KRemoteShellCommand const& command) {
    return Eventually([&] {
      bool completed = false;
      Raised raised = RaisedBy([&] { completed = command.HasCompleted(); });
      return completed || raised.code != 0;
    });
  }
};

TEST_F(KRemoteShellTest, ACommandsExitCodeIsItsReturnCode) {
  for (unsigned int code : {0u, 3u, 42u}) {
    SCOPED_TRACE(code);
    KB::KRemoteShellCommand command(local_, kBadTicket, 0, ("exit " + std::to_string(code)).c_str(),
                                    SVC_SHELL_WAIT_FOREVER, 0, false);
    ASSERT_TRUE(Completes(command));
    EXPECT_EQ(command.GetReturnCode(), code);
    command.Release();
    EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 0u);
  }
}

TEST_F(KRemoteShellTest, AKilledCommandEndsAndReportsTheKill) {
  const fs::path pidFile = Served() / "pid";
  KB::KRemoteShellCommand command(local_, kBadTicket, 0,
                                  ("echo $$ > '" + pidFile.string() + "'; exec sleep 60").c_str(),
                                  SVC_SHELL_WAIT_FOREVER, 0, false);
  // The kernel loses a kill that comes before the run has begun.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) != 0; }));
  EXPECT_FALSE(command.HasCompleted());
  command.Kill();
  ASSERT_TRUE(Completes(command));
  EXPECT_EQ(RaisedBy([&] { command.HasCompleted(); }).code, uint32_t{SVC_COMMAND_KILLED});
  Raised raised = RaisedBy([&] { command.GetReturnCode(); });
  EXPECT_EQ(raised.code, uint32_t{SVC_COMMAND_KILLED});
  EXPECT_EQ(raised.mask, uint32_t{KB::TRACE_SUP_EXC});
}

TEST_F(KRemoteShellTest, ReleaseWithoutACommandSendsNothingAndADestructorDropsFailures) {
  // Connection 0 would fail any request that was sent.
  KB::KRemoteShellCommand none;
  EXPECT_EQ(RaisedBy([&] { none.Release(); }).code, 0u);
  const fs::path done = Served() / "done";
  {
    KB::KRemoteShellCommand detached(local_, kBadTicket, 0,
                                     ("echo x > '" + done.string() + "'").c_str(), 0, 0, true);
    EXPECT_EQ(RaisedBy([&] { detached.Release(); }).code, 0u);
  }
  EXPECT_TRUE(Eventually([&] { return fs::exists(done); }));
  // The detached record goes once its child is started, which may be after the child wrote.
  EXPECT_TRUE(Eventually([&] { return HandleCount(HANDLE_TYPE_SHELL_COMMAND) == 0; }));
  // A command whose connection went away cannot be released; the destructor stays quiet.
  SVC_HANDLE second = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &second), SVC_OK);
  auto command = std::make_unique<KB::KRemoteShellCommand>(second, kBadTicket, 0, "sleep 60",
                                                           SVC_SHELL_WAIT_FOREVER, 0, false);
  ASSERT_EQ(PrvReleaseConnection(second), SVC_OK);
  EXPECT_NE(RaisedBy([&] { command->Release(); }).code, 0u);
  EXPECT_NO_THROW(command.reset());
}

TEST_F(KRemoteShellTest, StartingAgainReleasesTheCommandHeldBefore) {
  KB::KRemoteShellCommand command(local_, kBadTicket, 0, "sleep 60", SVC_SHELL_WAIT_FOREVER, 0,
                                  false);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 1u);
  command.StartShellCommand(local_, kBadTicket, 0, "exit 5", SVC_SHELL_WAIT_FOREVER, 0, false);
  ASSERT_TRUE(Completes(command));
  EXPECT_EQ(command.GetReturnCode(), 5u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_SHELL_COMMAND), 1u);
}

}  // namespace
