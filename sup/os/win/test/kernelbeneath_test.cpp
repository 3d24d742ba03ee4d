// The kernel's calls in the Windows build on this machine's paths through a link on a volume,
// which never reach the place the link leads to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of a tree as it stands, links not followed: kind, mode, size, times, bytes and
// link targets, so that any change to it shows.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat record {};
    EXPECT_EQ(lstat(entry.path().c_str(), &record), 0) << entry.path();
    std::ostringstream line;
    line << std::oct << record.st_mode << std::dec << " " << record.st_size << " "
         << record.st_mtim.tv_sec << "." << record.st_mtim.tv_nsec;
    if (S_ISLNK(record.st_mode)) line << " to " << fs::read_symlink(entry.path()).string();
    if (S_ISREG(record.st_mode)) line << " " << Bytes(entry.path());
    entries[entry.path().lexically_relative(root).string()] = line.str();
  }
  return entries;
}

uint32_t WriteText(void* context, const char*, uint64_t, uint32_t, const void** data,
                   uint64_t* size) {
  const auto* text = static_cast<const std::string*>(context);
  *data = text->data();
  *size = text->size();
  return SVC_OK;
}

// Volume C holds the folder "maps"; "elsewhere" lies beneath no volume, with files, a folder
// and a link of its own, and "maps/away" leads to it.
class KernelBeneathTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(OnVolume("maps/inside/sub"));
    fs::create_directories(OnVolume("outside/empty"));
    fs::create_directories(Elsewhere("empty"));
    fs::create_directories(Elsewhere("tree/deep"));
    Open({{"drives", "[drives]\nC=c\n"}});
    Put(OnVolume("maps/inside/file"), "inside");
    Put(Elsewhere("kept"), "outside");
    Put(Elsewhere("tree/deep/file"), "deep");
    fs::create_symlink("kept", Elsewhere("link"));
    Put(OnVolume("outside/secret"), "secret");
    // Links out of the folder, to this volume and to no volume, and one that stays inside.
    fs::create_directory_symlink(Elsewhere(""), OnVolume("maps/away"));
    fs::create_directory_symlink("../outside", OnVolume("maps/out"));
    fs::create_symlink("../outside/secret", OnVolume("maps/secretlink"));
    fs::create_symlink("inside/file", OnVolume("maps/innerlink"));
    before_ = Snapshot(directory_ + "/elsewhere");
    outsideBefore_ = Snapshot(OnVolume("outside"));
  }
  void TearDown() override {
    EXPECT_EQ(Snapshot(directory_ + "/elsewhere"), before_) << "the tree beneath no volume changed";
    EXPECT_EQ(Snapshot(OnVolume("outside")), outsideBefore_) << "the volume's other folder changed";
    WorldFixture::TearDown();
  }
  std::string OnVolume(const std::string& relative) const { return directory_ + "/c/" + relative; }
  std::string Elsewhere(const std::string& relative) const {
    return directory_ + "/elsewhere/" + relative;
  }

  std::map<std::string, std::string> before_;
  std::map<std::string, std::string> outsideBefore_;
};

// This machine's path through a link on a volume names the link's place there, which Windows
// does not follow on the way: no call through it makes, changes or deletes anything where the
// link leads, out of every volume.
TEST_F(KernelBeneathTest, APathThroughALinkOnAVolumeNeverReachesWhereItLeads) {
  const std::string away = OnVolume("maps/away/");
  const std::string text = "[new]\nkey=1\n";
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"new file",
       [&] {
         int32_t descriptor = 0;
         uint32_t locked = 0;
         return OsdOpenFile((away + "new").c_str(), kCreate, &descriptor, &locked);
       }},
      {"truncated file",
       [&] {
         int32_t descriptor = 0;
         uint32_t locked = 0;
         return OsdOpenFile((away + "kept").c_str(), kCreate | SVC_OPEN_CREATE_TRUNCATE,
                            &descriptor, &locked);
       }},
      {"delete", [&] { return OsdDeleteFile((away + "kept").c_str()); }},
      {"delete a link", [&] { return OsdDeleteFile((away + "link").c_str()); }},
      {"new folder", [&] { return OsdCreateDirectory((away + "made").c_str()); }},
      {"folder removed", [&] { return OsdRemoveDirectory((away + "empty").c_str()); }},
      {"rename", [&] { return OsdRenameEntry((away + "kept").c_str(), (away + "moved").c_str()); }},
      {"rename in",
       [&] {
         return OsdRenameEntry(OnVolume("maps/inside/file").c_str(), (away + "planted").c_str());
       }},
      {"attributes",
       [&] { return OsdSetEntryAttributes((away + "kept").c_str(), SVC_ATTRIBUTE_READ_ONLY); }},
      {"times", [&] { return OsdSetEntryTimes((away + "kept").c_str(), 1000000000, 1000000000); }},
      {"replaced",
       [&] {
         const OSD_REPLACE_OPTIONS options{0, 0, 0, nullptr};
         return OsdReplaceFile((away + "kept").c_str(), "new", 3, &options);
       }},
      {"profile",
       [&] {
         return OsdMergeProfileFile((away + "kept").c_str(), 0, &WriteText,
                                    const_cast<std::string*>(&text));
       }},
  };
  for (const Case& c : cases) EXPECT_NE(c.call(), SVC_OK) << c.name;
  EXPECT_EQ(Bytes(OnVolume("maps/inside/file")), "inside");
}

}  // namespace
