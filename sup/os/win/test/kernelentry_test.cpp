// The kernel's entry calls in the Windows build on the world's volumes: opens and profile
// commits beneath a folder that no link or ".." leads out of, an entry's status, times and
// identity, directory flushes and link checks; a place beneath no volume keeps this machine's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_int.h"
#include "replace_int.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCreate = SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint32_t WriteText(void* context, const char*, uint64_t, uint32_t, const void** data,
                   uint64_t* size) {
  const auto* text = static_cast<const std::string*>(context);
  *data = text->data();
  *size = text->size();
  return SVC_OK;
}

class KernelEntryTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/maps/inside");
    fs::create_directories(directory_ + "/c/outside");
    fs::create_directories(directory_ + "/elsewhere");
    Open({{"drives", "[drives]\nC=c\n"}});
    Put(OnVolume("outside/secret"), "secret");
    Put(OnVolume("maps/inside/file"), "inside");
    // Links that lead out of the folder, and one that stays inside it.
    fs::create_directory_symlink("../outside", OnVolume("maps/out"));
    fs::create_symlink("../outside/secret", OnVolume("maps/secretlink"));
    fs::create_symlink("inside/file", OnVolume("maps/innerlink"));
  }
  std::string OnVolume(const std::string& relative) const { return directory_ + "/c/" + relative; }
  void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// Every path that is not plainly beneath the folder, or meets a link on the way, is refused
// before anything is opened or made; the folder is taken in either form.
TEST_F(KernelEntryTest, OpensBeneathAFolderNeverLeadOut) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t flags;
    uint32_t links;
    uint32_t status;
  };
  const Case cases[] = {
      {"file inside", "inside/file", SVC_OPEN_READ, 0, SVC_OK},
      {"new file inside", "inside/new", kCreate, 0, SVC_OK},
      {"Windows separators", "inside\\file", SVC_OPEN_READ, 0, SVC_OK},
      {"empty path", "", SVC_OPEN_READ, 0, SVC_BAD_ARGUMENT},
      {"absolute path", "/outside/secret", SVC_OPEN_READ, 0, SVC_BAD_ARGUMENT},
      {"drive path", "C:\\outside\\secret", SVC_OPEN_READ, 0, SVC_BAD_ARGUMENT},
      {"entry ..", "../outside/secret", SVC_OPEN_READ, 1, SVC_BAD_ARGUMENT},
      {"entry .. inside", "inside/../inside/file", SVC_OPEN_READ, 1, SVC_BAD_ARGUMENT},
      {"folder link leading out", "out/secret", SVC_OPEN_READ, 1, SVC_BAD_ARGUMENT},
      {"new file through a folder link", "out/planted", kCreate, 1, SVC_BAD_ARGUMENT},
      {"file link leading out", "secretlink", SVC_OPEN_READ, 1, SVC_BAD_ARGUMENT},
      {"truncating through a file link", "secretlink", kCreate | SVC_OPEN_CREATE_TRUNCATE, 1,
       SVC_BAD_ARGUMENT},
      // Stricter than a resolution that would allow it: no link is followed at all.
      {"link staying inside", "innerlink", SVC_OPEN_READ, 1, SVC_BAD_ARGUMENT},
  };
  const std::string hostFolder = OnVolume("maps");
  for (const char* folder : {"C:\\maps", hostFolder.c_str()}) {
    for (const Case& c : cases) {
      int32_t descriptor = 7;
      uint32_t locked = 7;
      const uint64_t opens = W32SimCallCount("CreateFileW");
      EXPECT_EQ(OsdOpenFileBeneath(folder, c.path, c.flags, c.links, &descriptor, &locked),
                c.status)
          << folder << ": " << c.name;
      EXPECT_EQ(locked, 0u) << c.name;
      if (c.status != SVC_OK) {
        EXPECT_EQ(descriptor, 0) << c.name;
        continue;
      }
      EXPECT_GT(W32SimCallCount("CreateFileW"), opens) << c.name;
      EXPECT_NE(descriptor, 0) << c.name;
      EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK) << c.name;
    }
  }
  EXPECT_EQ(Bytes(OnVolume("outside/secret")), "secret");
  EXPECT_FALSE(fs::exists(OnVolume("outside/planted")));
  EXPECT_TRUE(fs::exists(OnVolume("maps/inside/new")));
}

// A folder swapped for a link after a check of it is not followed by the open that comes next.
TEST_F(KernelEntryTest, AFolderSwappedForALinkLeadsNowhere) {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFileBeneath("C:\\maps", "inside/file", SVC_OPEN_READ, 1, &descriptor, &locked),
            SVC_OK);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
  fs::rename(OnVolume("maps/inside"), OnVolume("maps/moved"));
  fs::create_directory_symlink("../outside", OnVolume("maps/inside"));
  Put(OnVolume("outside/file"), "outside");
  EXPECT_EQ(OsdOpenFileBeneath("C:\\maps", "inside/file", kCreate, 1, &descriptor, &locked),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(descriptor, 0);
  EXPECT_EQ(Bytes(OnVolume("outside/file")), "outside");
}

// A folder beneath no volume keeps this machine's resolution, with its own refusals.
TEST_F(KernelEntryTest, AFolderBeneathNoVolumeOpensThroughThisMachine) {
  const std::string folder = directory_ + "/elsewhere";
  fs::create_directory_symlink(OnVolume("outside"), folder + "/out");
  const uint64_t opens = W32SimCallCount("CreateFileW");
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFileBeneath(folder.c_str(), "new", kCreate, 0, &descriptor, &locked), SVC_OK);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
  EXPECT_EQ(
      OsdOpenFileBeneath(folder.c_str(), "out/secret", SVC_OPEN_READ, 1, &descriptor, &locked),
      SVC_BAD_ARGUMENT);
  EXPECT_EQ(W32SimCallCount("CreateFileW"), opens);
  EXPECT_TRUE(fs::exists(folder + "/new"));
}

// A commit beneath a folder lands inside it and never through a link leading out; a profile
// only its owner may read is committed through Windows too, beneath either form of the folder,
// and made so.
TEST_F(KernelEntryTest, ProfileCommitsBeneathAFolderStayInside) {
  const std::string text = "[new]\nkey=1\n";
  auto* merge = &WriteText;
  void* context = const_cast<std::string*>(&text);
  EXPECT_EQ(OsdMergeProfileFileBeneath("C:\\maps", "inside/krconfig.ini", 0, merge, context),
            SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("maps/inside/krconfig.ini")), text);
  EXPECT_FALSE(fs::exists(OnVolume("maps/inside/krconfig.ini.tmp")));
  const uint64_t moves = W32SimCallCount("MoveFileExW");
  EXPECT_EQ(OsdMergeProfileFileBeneath(OnVolume("maps").c_str(), "inside/krconfig.ini", 0, merge,
                                       context),
            SVC_OK);
  EXPECT_EQ(W32SimCallCount("MoveFileExW"), moves + 1);
  for (const char* path :
       {"out/krconfig.ini", "../outside/krconfig.ini", "/outside/krconfig.ini", "secretlink"}) {
    EXPECT_EQ(OsdMergeProfileFileBeneath("C:\\maps", path, 0, merge, context), SVC_BAD_ARGUMENT)
        << path;
  }
  EXPECT_FALSE(fs::exists(OnVolume("outside/krconfig.ini")));
  EXPECT_EQ(Bytes(OnVolume("outside/secret")), "secret");
  EXPECT_TRUE(fs::is_symlink(OnVolume("maps/secretlink")));

  const std::string host = OnVolume("maps");
  for (const char* folder : {host.c_str(), "C:\\maps"}) {
    fs::remove(OnVolume("maps/inside/secret.ini"));
    const uint64_t before = W32SimCallCount("MoveFileExW");
    EXPECT_EQ(OsdMergeProfileFileBeneath(folder, "inside/secret.ini", 1, merge, context), SVC_OK)
        << folder;
    EXPECT_EQ(fs::status(OnVolume("maps/inside/secret.ini")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << folder;
    EXPECT_EQ(Bytes(OnVolume("maps/inside/secret.ini")), text) << folder;
    EXPECT_EQ(W32SimCallCount("MoveFileExW"), before + 1) << folder;
  }
  EXPECT_EQ(OsdMergeProfileFileBeneath("C:\\maps", "secretlink", 1, merge, context),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(Bytes(OnVolume("outside/secret")), "secret");
}

// Status and times through Windows: kinds of entries, a link taken itself, times set and read
// back to the 100 ns Windows keeps, a kept time left alone, missing entries refused.
TEST_F(KernelEntryTest, EntryStatusAndTimesGoThroughWindows) {
  Put(OnVolume("maps/inside/sized"), std::string(5000, 's'));
  struct Case {
    const char* name;
    const char* path;
    uint32_t kind;
    uint64_t size;
  };
  const Case cases[] = {
      {"file", "C:\\maps\\inside\\sized", SVC_ENTRY_FILE, 5000},
      {"directory", "C:\\maps\\inside", SVC_ENTRY_DIRECTORY, 0},
      {"link itself", "C:\\maps\\secretlink", SVC_ENTRY_LINK, 0},
  };
  const uint64_t access = 1700000000123456700ull;
  const uint64_t modify = 1600000000987654300ull;
  for (const Case& c : cases) {
    OSD_ENTRY_STATUS status{};
    const uint64_t opens = W32SimCallCount("CreateFileW");
    ASSERT_EQ(OsdGetEntryStatus(c.path, &status), SVC_OK) << c.name;
    EXPECT_GT(W32SimCallCount("CreateFileW"), opens) << c.name;
    EXPECT_EQ(status.kind, c.kind) << c.name;
    if (c.kind == SVC_ENTRY_FILE) {
      EXPECT_EQ(status.size, c.size) << c.name;
    }
    EXPECT_NE(status.changeTime, 0u) << c.name;
    if (c.kind == SVC_ENTRY_LINK) continue;
    ASSERT_EQ(OsdSetEntryTimes(c.path, access, modify), SVC_OK) << c.name;
    ASSERT_EQ(OsdGetEntryStatus(c.path, &status), SVC_OK) << c.name;
    EXPECT_EQ(status.accessTime, access) << c.name;
    EXPECT_EQ(status.modifyTime, modify) << c.name;
    ASSERT_EQ(OsdSetEntryTimes(c.path, SVC_ENTRY_TIME_KEEP, modify + 100), SVC_OK) << c.name;
    ASSERT_EQ(OsdGetEntryStatus(c.path, &status), SVC_OK) << c.name;
    EXPECT_EQ(status.accessTime, access) << c.name;
    EXPECT_EQ(status.modifyTime, modify + 100) << c.name;
  }
  // What this machine sees is what was set, so the time reached the volume.
  struct stat record {};
  ASSERT_EQ(stat(OnVolume("maps/inside/sized").c_str(), &record), 0);
  EXPECT_EQ(static_cast<uint64_t>(record.st_mtim.tv_sec) * 1000000000u + record.st_mtim.tv_nsec,
            modify + 100);
  // A link's target keeps its times when the link's are set.
  ASSERT_EQ(stat(OnVolume("outside/secret").c_str(), &record), 0);
  const auto before = record.st_mtim;
  EXPECT_EQ(OsdSetEntryTimes("C:\\maps\\secretlink", access, modify), SVC_OK);
  ASSERT_EQ(stat(OnVolume("outside/secret").c_str(), &record), 0);
  EXPECT_EQ(record.st_mtim.tv_sec, before.tv_sec);
  EXPECT_EQ(record.st_mtim.tv_nsec, before.tv_nsec);

  OSD_ENTRY_STATUS status{7, 7, 7, 7, 7};
  EXPECT_NE(OsdGetEntryStatus("C:\\maps\\missing", &status), SVC_OK);
  EXPECT_EQ(status.kind, 0u);
  EXPECT_EQ(status.size, 0u);
  EXPECT_NE(OsdSetEntryTimes("C:\\maps\\missing", access, modify), SVC_OK);
  W32SimFailCalls("SetFileTime", 1, ERROR_ACCESS_DENIED);
  EXPECT_NE(OsdSetEntryTimes("C:\\maps\\inside\\sized", access, modify), SVC_OK);
}

// One entry gives one identity by every path to it; another entry another; a missing one none.
TEST_F(KernelEntryTest, IdentitiesNameOneEntry) {
  fs::create_hard_link(OnVolume("maps/inside/file"), OnVolume("maps/hard"));
  uint64_t device = 0;
  uint64_t inode = 0;
  ASSERT_EQ(OsdGetEntryIdentity("C:\\maps\\inside\\file", &device, &inode), SVC_OK);
  EXPECT_NE(inode, 0u);
  struct Case {
    std::string path;
    bool same;
  };
  const Case cases[] = {
      {OnVolume("maps/inside/file"), true},
      {"c:\\MAPS\\inside\\FILE", true},
      {"C:\\maps\\hard", true},
      {"C:\\outside\\secret", false},
      {"C:\\maps\\inside", false},
  };
  for (const Case& c : cases) {
    uint64_t otherDevice = 0;
    uint64_t otherInode = 0;
    ASSERT_EQ(OsdGetEntryIdentity(c.path.c_str(), &otherDevice, &otherInode), SVC_OK) << c.path;
    EXPECT_EQ(otherDevice, device) << c.path;
    EXPECT_EQ(otherInode == inode, c.same) << c.path;
  }
  for (const char* path : {"C:\\maps\\missing", "C:\\maps\\out\\secret"}) {
    uint64_t otherDevice = 7;
    uint64_t otherInode = 7;
    EXPECT_NE(OsdGetEntryIdentity(path, &otherDevice, &otherInode), SVC_OK) << path;
    EXPECT_EQ(otherDevice, 0u) << path;
    EXPECT_EQ(otherInode, 0u) << path;
  }
}

TEST_F(KernelEntryTest, DirectoryFlushesReportTheirFailures) {
  const uint64_t flushes = W32SimCallCount("FlushFileBuffers");
  EXPECT_EQ(OsdFlushDirectory("C:\\maps\\inside"), SVC_OK);
  EXPECT_EQ(OsdFlushDirectory(OnVolume("maps").c_str()), SVC_OK);
  EXPECT_EQ(W32SimCallCount("FlushFileBuffers"), flushes + 2);
  for (const DWORD error : {ERROR_DISK_FULL, W32SIM_FAIL_WITHOUT_ERROR}) {
    W32SimFailCalls("FlushFileBuffers", 1, error);
    EXPECT_NE(OsdFlushDirectory("C:\\maps\\inside"), SVC_OK) << error;
  }
  EXPECT_NE(OsdFlushDirectory("C:\\maps\\missing"), SVC_OK);
  EXPECT_EQ(OsdFlushDirectory((directory_ + "/elsewhere").c_str()), SVC_OK);
  EXPECT_EQ(W32SimCallCount("FlushFileBuffers"), flushes + 4);
}

TEST_F(KernelEntryTest, LinksAreToldFromWhatTheyLeadTo) {
  fs::create_symlink(OnVolume("outside/secret"), directory_ + "/elsewhere/link");
  const struct {
    std::string path;
    bool link;
  } cases[] = {
      {"C:\\maps\\secretlink", true},
      {"C:\\maps\\out", true},
      {OnVolume("maps/innerlink"), true},
      {"C:\\maps\\inside\\file", false},
      {"C:\\maps\\inside", false},
      {"C:\\maps\\missing", false},
      {directory_ + "/elsewhere/link", true},
      {directory_ + "/elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OsdIsSymbolicLink(c.path.c_str()), c.link) << c.path;
  // A link named by this machine's path on the volume is the link: its delete leaves its target.
  EXPECT_EQ(OsdDeleteFile(OnVolume("maps/secretlink").c_str()), SVC_OK);
  EXPECT_FALSE(fs::is_symlink(OnVolume("maps/secretlink")));
  EXPECT_EQ(Bytes(OnVolume("outside/secret")), "secret");
  OSD_ENTRY_STATUS status{};
  ASSERT_EQ(OsdGetEntryStatus(OnVolume("maps/innerlink").c_str(), &status), SVC_OK);
  EXPECT_EQ(status.kind, SVC_ENTRY_LINK);
}

}  // namespace
