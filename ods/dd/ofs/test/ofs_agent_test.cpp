// The file-system agent in the data stream's process: a symbolic link backed up through the
// object requests carries its text in tag 21 and comes back as the same link, with no
// temporary of the restore left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "obj_fixture.h"
#include "ofs_int.h"
#include "sup/attribute.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using obj_fixture::Buffer;

class OfsAgentTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    _tagSYSMOD* module = &PrvOfsModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(ofs_, 0), SVC_OK);
    connection_ = Remote();
    folder_ = fs::canonical(tree_.path()) / "files";
    fs::create_directories(folder_);
  }

  void TearDown() override {
    if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
    if (ofs_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(ofs_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvOfsModule()->descriptor));
    OdsTest::TearDown();
  }

  // The catalog path of an entry of the folder: the machine, "File Systems", the volume of the
  // mount that holds the folder, and the names beneath its mount point.
  _tagDTBPATH PathOf(uint32_t classId, const std::string& name) {
    std::vector<ofs::Mount> mounts;
    EXPECT_EQ(ofs::ListMounts(&mounts), SVC_OK);
    const ofs::Mount* holder = nullptr;
    const std::string entry = (folder_ / name).string();
    for (const ofs::Mount& mount : mounts) {
      const std::string prefix = mount.point == "/" ? "/" : mount.point + "/";
      if (entry.rfind(prefix, 0) == 0 &&
          (holder == nullptr || mount.point.size() > holder->point.size()))
        holder = &mount;
    }
    EXPECT_NE(holder, nullptr);
    std::vector<std::pair<uint32_t, std::string>> components = {
        {OFS_CLASS_MACHINE, "host"},
        {OFS_CLASS_FILESYSTEM, OfsRootName},
        {OFS_CLASS_VOLUME, holder != nullptr ? holder->name : ""}};
    const fs::path below =
        fs::path(entry).lexically_relative(holder != nullptr ? holder->point : "/");
    for (auto at = below.begin(); at != below.end(); ++at) {
      components.emplace_back(std::next(at) == below.end() ? classId : OFS_CLASS_DIRECTORY,
                              at->string());
    }
    _tagDTBPATH path{};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::snprintf(component.name, sizeof component.name, "%s", text.c_str());
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  std::vector<Buffer> Backup(uint32_t classId, const std::string& name, std::string* tags) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    EXPECT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, PathOf(classId, name)), SVC_OK);
    uint32_t end = 0;
    std::vector<Buffer> buffers = ReadAll(connection_, object, &end);
    EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    if (tags != nullptr) *tags = AttributesOf(object);
    EXPECT_EQ(Close(connection_, object), SVC_OK);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  // Writes the buffers as a restore of the entry and closes it with `flags`: the first failure.
  uint32_t Restore(uint32_t classId, const std::string& name, const std::vector<Buffer>& buffers,
                   uint32_t flags) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    EXPECT_EQ(Open(connection_, object, ODS_OPEN_RESTORE, PathOf(classId, name)), SVC_OK);
    uint32_t written = SVC_OK;
    for (const Buffer& buffer : buffers) {
      if (written != SVC_OK) break;
      written = Write(connection_, object, buffer.header, buffer.data);
    }
    const uint32_t closed = Close(connection_, object, flags);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".ofs-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  SVC_HANDLE ofs_ = 0;
  SVC_HANDLE connection_ = 0;
  fs::path folder_;
};

TEST_F(OfsAgentTest, ALinksTextTravelsInItsTagAndComesBackAsTheLink) {
  fs::create_symlink("../somewhere/else", folder_ / "link");
  std::string tags;
  const std::vector<Buffer> buffers = Backup(OFS_CLASS_SYMLINK, "link", &tags);
  EXPECT_NE(tags.find("../somewhere/else"), std::string::npos);
  const std::vector<uint32_t> ids = TagsOf(tags);
  EXPECT_NE(std::find(ids.begin(), ids.end(), uint32_t{OFS_TAG_LINK_TEXT}), ids.end());
  fs::remove(folder_ / "link");
  ASSERT_EQ(Restore(OFS_CLASS_SYMLINK, "link", buffers, OFS_CLOSE_RST_COMPLETED), SVC_OK);
  EXPECT_EQ(fs::read_symlink(folder_ / "link"), "../somewhere/else");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
