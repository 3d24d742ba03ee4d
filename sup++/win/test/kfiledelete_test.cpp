// The Windows file utilities' ownership and deletion on a world with one volume: ownership and
// a full-access grant for the process's account by its SID, files of another owner and with
// every attribute deleted, failures before a removal that succeeded, and links removed as
// themselves whatever they name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "w32sim/security.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

void* const kNoTransaction = INVALID_HANDLE_VALUE;

class FileDeleteTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_);
    std::string pattern = (fs::temp_directory_path() / "kfiledelete-outside-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    outside_ = pattern;
    std::ofstream(outside_ / "kept") << "kept";
    fs::permissions(outside_, static_cast<fs::perms>(0755));
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "token") << "[token]\nuser=S-1-22-1-" << getuid() << "\n";
    std::ofstream(world_ / "junctions") << "[C]\njunction=yes\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(outside_, ignored);
    WorldClassLayerTest::TearDown();
  }
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }
  // Gives an entry to another account where this process may (it runs as root), and takes
  // every right from it.
  void GiveAway(const std::string& name) {
    if (getuid() == 0) {
      ASSERT_EQ(lchown((volume_ / name).c_str(), 4242, 4242), 0);
    }
    fs::permissions(volume_ / name, fs::perms::none);
  }
  static KB::KString Text(const char* text) { return KB::KString(text); }

  fs::path volume_;
  fs::path outside_;
};

TEST_F(FileDeleteTest, OwnershipGoesToTheProcessAccountWithAFullGrantFirst) {
  Put("f");
  fs::permissions(volume_ / "f", static_cast<fs::perms>(0044));
  GiveAway("f");
  fs::permissions(volume_ / "f", static_cast<fs::perms>(0044));
  KB::KFileUtil::TakeOwnershipAndGrantFullRights(Text("C:\\f"), kNoTransaction);
  struct stat status {};
  ASSERT_EQ(stat((volume_ / "f").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, getuid());
  // The grant gives the owner everything; the other entries stay as they were.
  EXPECT_EQ(status.st_mode & 07777, 0744u);

  // Each step's failure is thrown under CRITICAL and stops the rest.
  struct Case {
    const char* call;
    DWORD error;
  };
  for (const Case c : {Case{"GetNamedSecurityInfoW", ERROR_ACCESS_DENIED},
                       Case{"OpenProcessToken", ERROR_NOT_ENOUGH_MEMORY}}) {
    SCOPED_TRACE(c.call);
    fs::permissions(volume_ / "f", static_cast<fs::perms>(0400));
    W32SimFailCalls(c.call, 1, c.error);
    ExpectError(Thrown([] {
                  KB::KFileUtil::TakeOwnershipAndGrantFullRights(Text("C:\\f"), kNoTransaction);
                }),
                KB::TRACE_CRITICAL, c.error, KB::KErrorBase::WIN32_ERROR);
    W32SimFailCalls(c.call, 0, 0);
    ASSERT_EQ(stat((volume_ / "f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0400u);
  }
  // A SID no account of this machine stands for cannot own anything.
  std::ofstream(world_ / "token") << "[token]\nuser=S-1-5-21-9-9-9-1000\n";
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  ExpectError(Thrown([] {
                KB::KFileUtil::TakeOwnershipAndGrantFullRights(Text("C:\\f"), kNoTransaction);
              }),
              KB::TRACE_CRITICAL, ERROR_INVALID_OWNER, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(FileDeleteTest, DeletionRemovesWhatItCanAndThrowsOnlyForWhatStays) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    const char* faultCall;  // fails once with ERROR_ACCESS_DENIED
    bool throws;
    KB::TRACE_MESSAGE mask;
    unsigned int code;
    bool remains;
  };
  const Case cases[] = {
      {"a read-only, hidden and system file of another owner",
       [this] {
         Put("f");
         GiveAway("f");
         ASSERT_TRUE(SetFileAttributesW(
             u"C:\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
       },
       "C:\\f", nullptr, false, KB::TRACE_SUP_EXC, 0, false},
      {"ownership refused, removal done",
       [this] {
         Put("f");
         ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_READONLY));
       },
       "C:\\f", "GetNamedSecurityInfoW", false, KB::TRACE_SUP_EXC, 0, false},
      {"ownership refused, removal refused: the removal's error",
       [this] { Put("f/child"); }, "C:\\f", "GetNamedSecurityInfoW", true, KB::TRACE_SUP_EXC,
       ERROR_DIR_NOT_EMPTY, true},
      {"removal refused", [this] { Put("f"); }, "C:\\f", "DeleteFileW", true, KB::TRACE_SUP_EXC,
       ERROR_ACCESS_DENIED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    if (c.faultCall != nullptr) W32SimFailCalls(c.faultCall, 1, ERROR_ACCESS_DENIED);
    const KB::KError error =
        Thrown([&c] { KB::KFileUtil::DeleteFileW(KB::KString(c.path), kNoTransaction); });
    if (c.throws) {
      ExpectError(error, c.mask, c.code, KB::KErrorBase::WIN32_ERROR);
    } else {
      EXPECT_FALSE(error.IsErrorSet()) << static_cast<char const*>(error.GetSummary());
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(volume_ / "f")), c.remains);
    if (c.faultCall != nullptr) W32SimFailCalls(c.faultCall, 0, 0);
    fs::remove_all(volume_ / "f");
  }
}

TEST_F(FileDeleteTest, LinksGoAsThemselvesAndWhatTheyNameStays) {
  fs::create_symlink(outside_, volume_ / "link");
  fs::create_symlink(outside_, volume_ / "junction");
  fs::create_symlink(outside_ / "kept", volume_ / "file");
  const fs::perms before = fs::status(outside_ / "kept").permissions();
  for (const char* path : {"C:\\link", "C:\\junction", "C:\\file"}) {
    SCOPED_TRACE(path);
    KB::KFileUtil::DeleteFileW(Text(path), kNoTransaction);
  }
  EXPECT_TRUE(fs::is_empty(volume_));
  std::ifstream in(outside_ / "kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_EQ(fs::status(outside_).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(outside_ / "kept").permissions(), before);
}

}  // namespace
