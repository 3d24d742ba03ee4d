// The file-system agent in the data stream's process: a symbolic link backed up through the
// object requests carries its text in tag 21 and comes back as the same link, with no
// temporary of the restore left beside it; a restore over a file that fails at any of its
// writes, flushes or renames leaves the old file whole; a file that grows or shrinks while it
// is read fails its backup; the mount table is read again only once it changed; a file of two
// names is sent once with its data and comes back as two names of one file; and a restore
// that is not root fills a directory whose mode denies the owner write, which gets its mode
// back; a mount made and taken away while the agent runs is seen and its end too; owners come
// back by their names where this machine knows them, by their ids else.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fault_points.h"
#include "obj_fixture.h"
#include "odsxtask_int.h"
#include "ofs_int.h"
#include "osux_fixture.h"
#include "program_tree.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "testagent.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using obj_fixture::Buffer;

class OfsAgentTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's own agent serves the directory and file classes: the agent takes them.
    testagent::Stop(agent_);
    agent_ = 0;
    _tagSYSMOD* module = &PrvOfsModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "ofs", "ofs1", &ofs_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(ofs_, 0), SVC_OK);
    connection_ = Remote();
    // The objects of a job share its task, whose catalog side grants every ticket.
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    const _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateDummyOdsTask(0, task_catalog::kTaskView, &ticket, &task_), SVC_OK);
    folder_ = fs::canonical(tree_.path()) / "files";
    fs::create_directories(folder_);
    // The mount that holds the folder, found before any test point stands in the table's way.
    std::vector<ofs::Mount> mounts;
    ASSERT_EQ(ofs::ListMounts(&mounts), SVC_OK);
    const std::string entry = folder_.string() + "/";
    for (const ofs::Mount& mount : mounts) {
      const std::string prefix = mount.point == "/" ? "/" : mount.point + "/";
      if (entry.rfind(prefix, 0) == 0 &&
          (holder_.point.empty() || mount.point.size() > holder_.point.size()))
        holder_ = mount;
    }
    ASSERT_FALSE(holder_.point.empty());
  }

  void TearDown() override {
    if (task_ != 0) SUP_IGNORE_STATUS(PrvReleaseDummyOdsTask(task_));
    PrvOdsSetCatalogCalls(nullptr);
    if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
    if (ofs_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(ofs_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvOfsModule()->descriptor));
    OdsTest::TearDown();
  }

  // The catalog path of an entry of the folder: the machine, "File Systems", the volume of the
  // mount that holds the folder, and the names beneath its mount point.
  _tagDTBPATH PathOf(uint32_t classId, const std::string& name) {
    std::vector<std::pair<uint32_t, std::string>> components = {{OFS_CLASS_MACHINE, "host"},
                                                                {OFS_CLASS_FILESYSTEM, OfsRootName},
                                                                {OFS_CLASS_VOLUME, holder_.name}};
    const fs::path below = (folder_ / name).lexically_relative(holder_.point);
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

  // The object's buffers; its read ends with `end`.
  std::vector<Buffer> Backup(uint32_t classId, const std::string& name, std::string* tags,
                             uint32_t end = ODS_STATUS_END_OF_OBJECT) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, task_), SVC_OK);
    EXPECT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, PathOf(classId, name)), SVC_OK);
    uint32_t ended = 0;
    std::vector<Buffer> buffers = ReadAll(connection_, object, &ended);
    EXPECT_EQ(ended, end) << name;
    if (tags != nullptr) *tags = AttributesOf(object);
    // The close tells the read's failure again.
    EXPECT_EQ(Close(connection_, object), end == ODS_STATUS_END_OF_OBJECT ? SVC_OK : end) << name;
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  // Writes the buffers as a restore of the entry and closes it with `flags`: the first failure.
  uint32_t Restore(uint32_t classId, const std::string& name, const std::vector<Buffer>& buffers,
                   uint32_t flags) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, task_), SVC_OK);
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

  // Where the data of the first attribute of `tag` begins in an attribute block, and its
  // length; npos when it has none.
  static std::pair<size_t, size_t> TagAt(const std::string& block, uint32_t tag) {
    size_t at = 0;
    while (at + ATTRIBUTE_HEADER_BYTES <= block.size()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data()) + at;
      const uint32_t length = bytes::GetU32(bytes + 4);
      if (bytes::GetU32(bytes) == tag) return {at + ATTRIBUTE_HEADER_BYTES, length};
      at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~size_t{3});
    }
    return {std::string::npos, 0};
  }

  // The data of the first attribute of `tag` in an attribute block; empty when it has none.
  static std::string TagData(const std::string& block, uint32_t tag) {
    const auto [at, length] = TagAt(block, tag);
    return at == std::string::npos ? std::string() : block.substr(at, length);
  }

  // The backup of an entry as another machine made it, where its owner and group had the ids
  // given and the names given (as many bytes as those recorded here): its attribute record
  // and entry record say so, and its data carries the digest of the metadata it now has.
  std::vector<Buffer> AsFromAnotherMachine(std::vector<Buffer> buffers, std::string block,
                                           const std::string& owner, const std::string& group,
                                           uint32_t ownerId, uint32_t groupId) {
    for (const auto& [tag, name] :
         {std::pair{ofs::kTagOwnerName, owner}, {ofs::kTagGroupName, group}}) {
      const auto [at, length] = TagAt(block, tag);
      EXPECT_NE(at, std::string::npos) << tag;
      EXPECT_EQ(length, name.size() + 1) << tag;
      if (at != std::string::npos && length == name.size() + 1)
        block.replace(at, name.size(), name);
    }
    SVC_ATTRIBUTE_BUFFER* attributes = nullptr;
    EXPECT_EQ(SvcAllocateAttributeBuffer(&attributes), SVC_OK);
    EXPECT_EQ(SvcRawWriteToAttributeBuffer(&attributes, 0, static_cast<uint32_t>(block.size()),
                                           block.data()),
              SVC_OK);
    ofs::Metadata metadata;
    EXPECT_EQ(ofs::GetMetadata(attributes, &metadata), SVC_OK);
    SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(attributes));
    char digest[ofs::kDigestBytes];
    EXPECT_EQ(ofs::MetadataDigest(metadata, digest), SVC_OK);
    bool entry = false;
    for (Buffer& buffer : buffers) {
      if (buffer.header.logStrId == 0) {
        // A piece of the attribute block, from its offset.
        for (size_t at = 0; at < buffer.data.size() && buffer.header.offset + at < block.size();
             ++at) {
          buffer.data[at] = block[buffer.header.offset + at];
        }
      } else if (!entry && buffer.data.size() >= ofs::kRecordBytes + ofs::kDigestBytes &&
                 bytes::GetU32(reinterpret_cast<const uint8_t*>(buffer.data.data())) ==
                     ofs::kRecordSignature) {
        auto* record = reinterpret_cast<uint8_t*>(buffer.data.data());
        bytes::PutU32(record + 16, ownerId);
        bytes::PutU32(record + 20, groupId);
        buffer.data.replace(ofs::kRecordBytes, sizeof digest, digest, sizeof digest);
        entry = true;
      }
    }
    EXPECT_TRUE(entry) << "no entry record";
    return buffers;
  }

  static size_t DataBytes(const std::vector<Buffer>& buffers) {
    size_t bytes = 0;
    for (const Buffer& buffer : buffers) bytes += buffer.data.size();
    return bytes;
  }

  std::vector<std::string> Leftovers(const fs::path& where = {}) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(where.empty() ? folder_ : where)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".ofs-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  ofs::Mount holder_;
  SVC_HANDLE ofs_ = 0;
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE task_ = 0;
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

TEST_F(OfsAgentTest, AFileOfTwoNamesIsSentOnceWithItsDataAndComesBackAsTwoNamesOfOneFile) {
  const std::string data = obj_fixture::Text(200000);
  fs::create_directory(folder_ / "dir");
  std::ofstream(folder_ / "first", std::ios::binary) << data;
  ASSERT_EQ(setxattr((folder_ / "first").c_str(), "user.note", "kept", 4, 0), 0);
  fs::create_hard_link(folder_ / "first", folder_ / "dir" / "second");
  std::string firstTags;
  std::string secondTags;
  const std::vector<Buffer> first = Backup(OFS_CLASS_FILE, "first", &firstTags);
  const std::vector<Buffer> second = Backup(OFS_CLASS_FILE, "dir/second", &secondTags);
  // The first name carries the data, the later one only its record and attributes.
  const std::string firstLink = TagData(firstTags, ofs::kTagHardLink);
  const std::string secondLink = TagData(secondTags, ofs::kTagHardLink);
  ASSERT_EQ(firstLink.size(), size_t{ofs::kHardLinkBytes});
  ASSERT_EQ(secondLink.size(), size_t{ofs::kHardLinkBytes});
  EXPECT_EQ(firstLink.substr(0, 16), secondLink.substr(0, 16)) << "one device and inode";
  EXPECT_EQ(firstLink[16], 0);
  EXPECT_EQ(secondLink[16], 1);
  EXPECT_GE(DataBytes(first), data.size());
  EXPECT_LT(DataBytes(second), size_t{1024});
  EXPECT_NE(firstTags.find("user.note"), std::string::npos);

  fs::remove(folder_ / "first");
  fs::remove(folder_ / "dir" / "second");
  ASSERT_EQ(Restore(OFS_CLASS_FILE, "first", first, OFS_CLOSE_RST_COMPLETED), SVC_OK);
  ASSERT_EQ(Restore(OFS_CLASS_FILE, "dir/second", second, OFS_CLOSE_RST_COMPLETED), SVC_OK);
  struct stat one {};
  struct stat two {};
  ASSERT_EQ(lstat((folder_ / "first").c_str(), &one), 0);
  ASSERT_EQ(lstat((folder_ / "dir" / "second").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_nlink, 2u);
  EXPECT_EQ(osux_fixture::ReadFile(folder_ / "dir" / "second"), data);
  char value[8] = {};
  EXPECT_EQ(getxattr((folder_ / "dir" / "second").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OfsAgentTest, MetadataThatIsNotTheOneBackedUpWithTheDataFailsTheRestore) {
  std::ofstream(folder_ / "noted") << "data";
  ASSERT_EQ(setxattr((folder_ / "noted").c_str(), "user.note", "blue", 4, 0), 0);
  std::vector<Buffer> buffers = Backup(OFS_CLASS_FILE, "noted", nullptr);
  // The attribute record says another value than the one the data's digest was made of.
  bool edited = false;
  for (Buffer& buffer : buffers) {
    const size_t at = buffer.header.logStrId == 0 ? buffer.data.find("user.noteblue") : 0;
    if (buffer.header.logStrId != 0 || at == std::string::npos) continue;
    buffer.data[at + 12] = 'f';
    edited = true;
  }
  ASSERT_TRUE(edited);
  fs::remove(folder_ / "noted");
  EXPECT_EQ(Restore(OFS_CLASS_FILE, "noted", buffers, OFS_CLOSE_RST_COMPLETED),
            uint32_t{ofs::kStatusBadRecord});
  EXPECT_FALSE(fs::exists(folder_ / "noted"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OfsAgentTest, OwnersComeBackByTheirNamesWhereThisMachineKnowsThemAndByTheirIdsElse) {
  if (geteuid() != 0) GTEST_SKIP() << "owners are set only as root";
  constexpr uint32_t kOwner = 4242;
  constexpr uint32_t kGroup = 4243;
  const std::string unknown = "zq9x";
  if (getpwuid(kOwner) != nullptr || getgrgid(kGroup) != nullptr ||
      getpwnam(unknown.c_str()) != nullptr || getgrnam(unknown.c_str()) != nullptr) {
    GTEST_SKIP() << "this machine names the ids or knows the name the test takes as unknown";
  }
  // A file of root's records root's names beside its ids.
  std::ofstream(folder_ / "named") << "named";
  ASSERT_EQ(chown((folder_ / "named").c_str(), 0, 0), 0);
  std::string namedTags;
  const std::vector<Buffer> named = Backup(OFS_CLASS_FILE, "named", &namedTags);
  EXPECT_EQ(TagData(namedTags, ofs::kTagOwnerName), std::string("root\0", 5));
  EXPECT_EQ(TagData(namedTags, ofs::kTagGroupName), std::string("root\0", 5));
  // Ids that have no names here are recorded by their ids alone.
  std::ofstream(folder_ / "numeric") << "numeric";
  ASSERT_EQ(chown((folder_ / "numeric").c_str(), kOwner, kGroup), 0);
  std::string numericTags;
  const std::vector<Buffer> numeric = Backup(OFS_CLASS_FILE, "numeric", &numericTags);
  const std::vector<uint32_t> ids = TagsOf(numericTags);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ofs::kTagOwnerName), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ofs::kTagGroupName), 0);

  struct Case {
    const char* what;
    std::vector<Buffer> buffers;
    uint32_t owner;
    uint32_t group;
  };
  const Case cases[] = {
      {"names known here take their ids here",
       AsFromAnotherMachine(named, namedTags, "root", "root", kOwner, kGroup), 0, 0},
      {"names unknown here fall back to the recorded ids",
       AsFromAnotherMachine(named, namedTags, unknown, unknown, kOwner, kGroup), kOwner, kGroup},
      {"a known owner beside an unknown group",
       AsFromAnotherMachine(named, namedTags, "root", unknown, kOwner, kGroup), 0, kGroup},
      {"an unknown owner beside a known group",
       AsFromAnotherMachine(named, namedTags, unknown, "root", kOwner, kGroup), kOwner, 0},
      {"ids recorded without names", numeric, kOwner, kGroup},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "restored" + std::to_string(index++);
    ASSERT_EQ(Restore(OFS_CLASS_FILE, name, c.buffers, OFS_CLOSE_RST_COMPLETED), SVC_OK) << c.what;
    struct stat info {};
    ASSERT_EQ(lstat((folder_ / name).c_str(), &info), 0) << c.what;
    EXPECT_EQ(info.st_uid, c.owner) << c.what;
    EXPECT_EQ(info.st_gid, c.group) << c.what;
  }
}

TEST_F(OfsAgentTest, ALaterNameWhoseFileWasNotRestoredFailsAndLeavesNothing) {
  std::ofstream(folder_ / "first") << "data";
  fs::create_hard_link(folder_ / "first", folder_ / "second");
  const std::vector<Buffer> first = Backup(OFS_CLASS_FILE, "first", nullptr);
  const std::vector<Buffer> second = Backup(OFS_CLASS_FILE, "second", nullptr);
  fs::remove(folder_ / "first");
  fs::remove(folder_ / "second");
  EXPECT_EQ(Restore(OFS_CLASS_FILE, "second", second, OFS_CLOSE_RST_COMPLETED),
            uint32_t{OFS_STATUS_NOT_FOUND});
  EXPECT_FALSE(fs::exists(folder_ / "second"));
  // An incomplete first name registers nothing a later name could be linked to.
  EXPECT_EQ(Restore(OFS_CLASS_FILE, "first", first, 0), SVC_OK);
  EXPECT_EQ(Restore(OFS_CLASS_FILE, "second", second, OFS_CLOSE_RST_COMPLETED),
            uint32_t{OFS_STATUS_NOT_FOUND});
  EXPECT_FALSE(fs::exists(folder_ / "first"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OfsAgentTest, ARestoreThatIsNotRootFillsADirectoryWithoutOwnerWriteAndSetsItsModeLast) {
  if (geteuid() != 0) GTEST_SKIP() << "the folder is given to another user";
  // The restore's user reaches the folder and owns it.
  for (fs::path at = folder_; at != at.root_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_exec, fs::perm_options::add);
  }
  ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
  fs::create_directories(folder_ / "ro" / "inner");
  std::ofstream(folder_ / "ro" / "inner" / "file") << "inside";
  fs::permissions(folder_ / "ro" / "inner", static_cast<fs::perms>(0500));
  fs::permissions(folder_ / "ro", static_cast<fs::perms>(0555));
  const std::vector<Buffer> ro = Backup(OFS_CLASS_DIRECTORY, "ro", nullptr);
  const std::vector<Buffer> inner = Backup(OFS_CLASS_DIRECTORY, "ro/inner", nullptr);
  const std::vector<Buffer> file = Backup(OFS_CLASS_FILE, "ro/inner/file", nullptr);
  fs::permissions(folder_ / "ro", fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(folder_ / "ro" / "inner", fs::perms::owner_all, fs::perm_options::add);
  fs::remove_all(folder_ / "ro");
  {
    Unprivileged user;
    EXPECT_EQ(Restore(OFS_CLASS_DIRECTORY, "ro", ro, OFS_CLOSE_RST_COMPLETED), SVC_OK);
    EXPECT_EQ(Restore(OFS_CLASS_DIRECTORY, "ro/inner", inner, OFS_CLOSE_RST_COMPLETED), SVC_OK);
    EXPECT_EQ(Restore(OFS_CLASS_FILE, "ro/inner/file", file, OFS_CLOSE_RST_COMPLETED), SVC_OK);
  }
  EXPECT_EQ(osux_fixture::ReadFile(folder_ / "ro" / "inner" / "file"), "inside");
  struct stat info {};
  ASSERT_EQ(stat((folder_ / "ro").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0555u);
  EXPECT_EQ(info.st_uid, 65534u);
  ASSERT_EQ(stat((folder_ / "ro" / "inner").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0500u);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace

namespace {

constexpr uint32_t kFault = 122;

std::string Random(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OfsAgentTest, ARestoreOverAFileFailingAtAnyStepLeavesTheOldFileWhole) {
  // Several blocks, so that the restore writes more than once.
  const std::string fresh = Random(300000, 1);
  const std::string old = Random(100000, 2);
  std::ofstream(folder_ / "target", std::ios::binary) << fresh;
  const std::vector<Buffer> buffers = Backup(OFS_CLASS_FILE, "target", nullptr);
  fault_points::Guard faults;
  uint64_t step = 1;
  for (; step < 64; ++step) {
    std::ofstream(folder_ / "target", std::ios::binary | std::ios::trunc) << old;
    faults.FailNth(kOfsRestoreStepFault, step, kFault);
    const uint32_t status = Restore(OFS_CLASS_FILE, "target", buffers, OFS_CLOSE_RST_COMPLETED);
    faults.Clear(kOfsRestoreStepFault);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "step " << step;
    if (status == SVC_OK) break;
    // The failure is told, and the file under the name is the old one.
    EXPECT_EQ(status, kFault) << "step " << step;
    EXPECT_TRUE(Contents(folder_ / "target") == old) << "step " << step;
  }
  EXPECT_TRUE(Contents(folder_ / "target") == fresh) << "after " << step << " steps";
  // Writes of its blocks, the flush and the rename.
  EXPECT_GE(step, 4u);
}

// A change made to the file being read once its first block was read.
struct Growth {
  const char* name;
  std::function<void(const fs::path&)> change;
  uint32_t end;
};

uint64_t ChangeOnce(void* context, uint64_t, uint64_t, uint64_t value) {
  auto* pending = static_cast<std::function<void()>*>(context);
  if (*pending) std::exchange(*pending, nullptr)();
  return value;
}

TEST_F(OfsAgentTest, AFileThatGrowsOrShrinksWhileItIsReadFailsItsBackup) {
  const Growth cases[] = {
      {"stays", [](const fs::path&) {}, ODS_STATUS_END_OF_OBJECT},
      {"grows", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; },
       OFS_STATUS_CHANGED},
      {"shrinks", [](const fs::path& file) { fs::resize_file(file, 1000); }, OFS_STATUS_CHANGED},
      {"empties", [](const fs::path& file) { fs::resize_file(file, 0); }, OFS_STATUS_CHANGED},
  };
  for (const Growth& c : cases) {
    const fs::path file = folder_ / c.name;
    std::ofstream(file, std::ios::binary) << Random(200000, 3);
    std::function<void()> pending = [&c, &file] { c.change(file); };
    fault_points::Guard faults;
    faults.Probe(kOfsBackupReadProbe, ChangeOnce, &pending);
    Backup(OFS_CLASS_FILE, c.name, nullptr, c.end);
    EXPECT_FALSE(pending) << c.name << ": the probe was never reached";
  }
}

TEST_F(OfsAgentTest, TheMountTableIsReadAgainOnlyOnceItChanged) {
  std::ofstream(folder_ / "one") << "1";
  std::ofstream(folder_ / "two") << "2";
  fault_points::Guard faults;
  // The first look reads the table, and a failed read is not kept.
  faults.Fail(kOfsMountTableFault, kPrvAnyFaultKey, kFault);
  Backup(OFS_CLASS_FILE, "one", nullptr, kFault);
  faults.Clear(kOfsMountTableFault);
  Backup(OFS_CLASS_FILE, "one", nullptr);
  // Every later object finds its mount in the table as read: the read is not met again.
  faults.Fail(kOfsMountTableFault, kPrvAnyFaultKey, kFault);
  Backup(OFS_CLASS_FILE, "two", nullptr);
  const std::vector<Buffer> buffers = Backup(OFS_CLASS_FILE, "one", nullptr);
  fs::remove(folder_ / "one");
  EXPECT_EQ(Restore(OFS_CLASS_FILE, "one", buffers, OFS_CLOSE_RST_COMPLETED), SVC_OK);
  EXPECT_EQ(Contents(folder_ / "one"), "1");
}

}  // namespace

namespace {

// Set in the test's own child that runs in a mount name space of its own.
constexpr char kPrivateMounts[] = "KR_OFS_PRIVATE_MOUNTS";

bool Said(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// The test runs again as a child of `unshare`, in a private copy of the mount table: what the
// child mounts reaches no other process and ends with it, so the machine's mounts stay as
// they are. There it mounts a file system of its own beside the agent and takes it away.
TEST_F(OfsAgentTest, TheAgentSeesAMountMadeInItsProcessAndItsRemoval) {
  if (std::getenv(kPrivateMounts) == nullptr) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes a mount name space and mounts";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    program_tree::Process child;
    ASSERT_TRUE(child.Start(
        program_tree::Launch{"/usr/bin/unshare", {}, {}, true},
        {"--mount", "--propagation", "private", "/usr/bin/env", std::string(kPrivateMounts) + "=1",
         self.string(), "--gtest_filter=OfsAgentTest." + name}));
    child.CloseInput();
    child.ReadToEnd();
    const int exitCode = child.WaitForExit();
    const std::vector<std::string>& seen = child.Seen();
    if (exitCode != 0 && Said(seen, "unshare failed")) {
      GTEST_SKIP() << "no mount name space here: " << testing::PrintToString(seen);
    }
    ASSERT_EQ(exitCode, 0) << testing::PrintToString(seen);
    if (Said(seen, "[  SKIPPED ]")) GTEST_SKIP() << testing::PrintToString(seen);
    EXPECT_TRUE(Said(seen, "[  PASSED  ] 1 test")) << testing::PrintToString(seen);
    return;
  }

  const fs::path point = folder_ / "mounted";
  fs::create_directory(point);
  std::ofstream(folder_ / "before") << "before";
  // The agent's first look reads the table, before the mount.
  Backup(OFS_CLASS_FILE, "before", nullptr);
  if (mount("ofs-test", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no mount in the name space: " << std::strerror(errno);
  }
  std::ofstream(point / "inside") << "on the mounted file system";
  // Paths of the test now lead through the new mount's volume.
  const ofs::Mount around = holder_;
  holder_ = ofs::Mount{point.string(), ofs::VolumeName(point.string())};
  const std::vector<Buffer> inside = Backup(OFS_CLASS_FILE, "mounted/inside", nullptr);
  std::string data;
  for (const Buffer& buffer : inside) {
    if (buffer.header.logStrId != 0) data += buffer.data;
  }
  EXPECT_NE(data.find("on the mounted file system"), std::string::npos);

  ASSERT_EQ(umount(point.c_str()), 0) << std::strerror(errno);
  // The directory beneath the mount holds an entry of that name too, so only the volume's
  // removal from the table fails the backup.
  std::ofstream(point / "inside") << "beneath the mount";
  Backup(OFS_CLASS_FILE, "mounted/inside", nullptr, OFS_STATUS_NOT_FOUND);
  holder_ = around;
  Backup(OFS_CLASS_FILE, "mounted/inside", nullptr);
}

}  // namespace
