// The Windows file-system agent's mount points over the stand-in world's volumes: the walk lists
// folder mount points and junctions by their kind and enters each mounted volume once (a volume
// that has its letter is walked under it, one mounted in two folders under the first reached, the
// same mount point again lists its entries, a stale entry gives way), a filtered volume lists
// nothing beneath its mount point, and with enumerate-once off every mount point is a directory;
// a restore over a mount point takes it away first (not a junction, not where the job keeps mount
// points), and fails with 59 where the system has no call to do it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "osd_int.h"
#include "sup/bytes.h"
#include "utl.h"
#include "w32sim/backup.h"
#include "w32sim/system.h"
#include "w32sim/world.h"
#include "wofs_fixture.h"
#include "wofs_int.h"

namespace {

using namespace wofs_fixture;

constexpr char16_t kVolumeD[] = u"\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\";
constexpr char16_t kVolumeE[] = u"\\\\?\\Volume{e0000000-0000-0000-0000-00000000000e}\\";
constexpr char kModuleExport[] = "export=DeleteVolumeMountPointW\n";
constexpr char kKernel32Section[] = "[C:\\Windows\\System32\\kernel32.dll]\n";

// C:\mnt holds D: mounted at "d", E: (its letter taken away) at "e1" and "e2", and a junction
// "jn" to C:\data; each folder with an entry of its own.
class WofsMountTest : public WofsTest {
 protected:
  // Without the system's call that takes a mount point away: the world opened again with a
  // kernel32.dll that lacks it, before the agent binds its calls.
  virtual bool WithDeleteCall() const { return true; }

  void SetUp() override {
    if (!WithDeleteCall()) ReopenWorld(false);
    WofsTest::SetUp();
    if (HasFatalFailure()) return;
    mnt_ = Folder("c", "mnt");
    data_ = Folder("c", "data");
    for (const char* folder : {"d", "e1", "e2", "jn", "src"}) fs::create_directories(mnt_ / folder);
    std::ofstream(mnt_ / "d" / "dd") << "d";
    std::ofstream(mnt_ / "e1" / "one") << "1";
    std::ofstream(mnt_ / "e2" / "two") << "2";
    std::ofstream(data_ / "in data") << "x";
    ASSERT_TRUE(SetVolumeMountPointW(u"C:\\mnt\\d\\", kVolumeD));
    ASSERT_TRUE(DeleteVolumeMountPointW(u"E:\\"));
    lettered_ = false;
    ASSERT_TRUE(SetVolumeMountPointW(u"C:\\mnt\\e1\\", kVolumeE));
    ASSERT_TRUE(SetVolumeMountPointW(u"C:\\mnt\\e2\\", kVolumeE));
    MakeJunction(u"C:\\mnt\\jn", u"C:\\data");
  }

  void TearDown() override {
    for (const char16_t* point : {u"C:\\mnt\\d\\", u"C:\\mnt\\e1\\", u"C:\\mnt\\e2\\"}) {
      DeleteVolumeMountPointW(point);
    }
    if (!lettered_) {
      EXPECT_TRUE(SetVolumeMountPointW(u"E:\\", kVolumeE));
    }
    WofsTest::TearDown();
    if (!WithDeleteCall()) ReopenWorld(true);
  }

  static void ReopenWorld(bool withDelete) {
    W32SimCloseWorld();
    const fs::path modules = WorldEnvironment::Folder() / "modules";
    std::ifstream in(modules);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const size_t at = text.find(kModuleExport);
    if (!withDelete && at != std::string::npos) text.erase(at, std::strlen(kModuleExport));
    // Back under kernel32.dll's own section: the end of the file is another library's.
    if (withDelete && at == std::string::npos) {
      const size_t section = text.find(kKernel32Section);
      ASSERT_NE(section, std::string::npos);
      text.insert(section + std::strlen(kKernel32Section), kModuleExport);
    }
    std::ofstream(modules, std::ios::trunc) << text;
    ASSERT_EQ(W32SimOpenWorld(WorldEnvironment::Folder().c_str()), ERROR_SUCCESS);
  }

  // A junction made as a restore makes one: the mount-point reparse data written over an empty
  // directory through the backup stream.
  static void MakeJunction(const std::u16string& path, const std::u16string& target) {
    const std::u16string substitute = u"\\??\\" + target;
    std::string names;
    for (const std::u16string* name : {&substitute, &target}) {
      for (char16_t unit : *name) names += {static_cast<char>(unit), static_cast<char>(unit >> 8)};
      names += std::string(2, '\0');
    }
    std::string record(16, '\0');
    auto* at = reinterpret_cast<uint8_t*>(record.data());
    bytes::PutU32(at, IO_REPARSE_TAG_MOUNT_POINT);
    bytes::PutU16(at + 4, static_cast<uint16_t>(8 + names.size()));
    bytes::PutU16(at + 10, static_cast<uint16_t>(substitute.size() * 2));
    bytes::PutU16(at + 12, static_cast<uint16_t>(substitute.size() * 2 + 2));
    bytes::PutU16(at + 14, static_cast<uint16_t>(target.size() * 2));
    record += names;
    std::string stream(W32SIM_STREAM_HEADER_SIZE, '\0');
    bytes::PutU32(reinterpret_cast<uint8_t*>(stream.data()), BACKUP_REPARSE_DATA);
    bytes::PutU64(reinterpret_cast<uint8_t*>(stream.data()) + 8, record.size());
    stream += record;
    const HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    void* context = nullptr;
    EXPECT_TRUE(BackupWrite(file, reinterpret_cast<BYTE*>(stream.data()),
                            static_cast<DWORD>(stream.size()), &written, FALSE, FALSE, &context));
    BackupWrite(file, nullptr, 0, nullptr, TRUE, FALSE, &context);
    CloseHandle(file);
  }

  static _tagDTBPATH InMnt(std::vector<std::pair<uint32_t, std::string>> below) {
    below.insert(below.begin(), {wofs::kClassDirectory, "mnt"});
    below.insert(below.begin(), {wofs::kClassVolume, "C:"});
    below.insert(below.begin(), {wofs::kClassFileSystem, "File System"});
    return PathOf(below);
  }

  std::vector<std::string> Entries(uint32_t classId, const std::string& name) {
    uint32_t end = 0;
    const std::vector<Listed> listed = Scan(InMnt({{classId, name}}), &end);
    EXPECT_EQ(end, uint32_t{SVC_NO_MORE});
    return Names(listed);
  }

  // The buffers of a backup of C:\mnt\<name>, by default the plain one of a directory.
  std::vector<obj_fixture::Buffer> Source(uint32_t classId = wofs::kClassDirectory,
                                          const std::string& name = "src",
                                          uint32_t jobOptions = wofs::kJobNoNativeData) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobOptions(object, jobOptions);
    std::vector<obj_fixture::Buffer> buffers;
    uint32_t end = 0;
    EXPECT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, InMnt({{classId, name}})), SVC_OK);
    buffers = ReadAll(connection_, object, &end);
    EXPECT_EQ(Close(connection_, object, 0x100), SVC_OK);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return buffers;
  }

  // Those buffers (by default the directory's) restored at C:\mnt\<name> under the job options
  // word.
  uint32_t RestoreAt(const std::string& name, uint32_t jobOptions,
                     std::vector<obj_fixture::Buffer> buffers = {},
                     uint32_t classId = wofs::kClassDirectory) {
    if (buffers.empty()) buffers = Source();
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobOptions(object, jobOptions);
    uint32_t status = Open(connection_, object, ODS_OPEN_RESTORE, InMnt({{classId, name}}));
    for (const obj_fixture::Buffer& buffer : buffers) {
      if (status == SVC_OK) status = Write(connection_, object, buffer.header, buffer.data);
    }
    const uint32_t closed = Close(connection_, object, 0x400);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return status != SVC_OK ? status : closed;
  }

  static void SetJobOptions(SVC_HANDLE object, uint32_t word) {
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    bytes::PutU32(static_cast<_tagODSOBJECT*>(record)->task->jobOptions + 24, word);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  }

  static bool Mounted(const char16_t* point) {
    WCHAR name[64] = {};
    return GetVolumeNameForVolumeMountPointW(point, name, 64) != FALSE;
  }

  fs::path mnt_;
  fs::path data_;
  bool lettered_ = true;
};

TEST_F(WofsMountTest, MountPointsAndJunctionsAreListedByTheirKind) {
  SetFlags({{wofs::kPageEnumerateOnce, 1}, {wofs::kPageCdrom, 1}, {wofs::kPageRemovable, 1}});
  uint32_t end = 0;
  const std::vector<Listed> listed = Scan(InMnt({}), &end);
  std::map<std::string, uint32_t> classes;
  for (const Listed& one : listed) {
    classes[one.name] = one.record.classId;
    EXPECT_EQ(one.record.flags, wofs::kContainerFlags) << one.name;
  }
  const std::map<std::string, uint32_t> expected = {{"d", wofs::kClassMountPoint},
                                                    {"e1", wofs::kClassMountPoint},
                                                    {"e2", wofs::kClassMountPoint},
                                                    {"jn", wofs::kClassJunction},
                                                    {"src", wofs::kClassDirectory}};
  EXPECT_EQ(classes, expected);
}

TEST_F(WofsMountTest, EachMountedVolumeIsWalkedOnce) {
  using Names = std::vector<std::string>;
  struct Step {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> page;
    uint32_t classId;
    const char* name;
    Names entries;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> once = {
      {wofs::kPageEnumerateOnce, 1}, {wofs::kPageCdrom, 1}, {wofs::kPageRemovable, 1}};
  const std::vector<std::pair<uint32_t, uint32_t>> filtered = {{wofs::kPageEnumerateOnce, 1},
                                                               {wofs::kPageCdrom, 1}};
  const std::vector<std::pair<uint32_t, uint32_t>> every = {};
  const std::vector<Step> steps = {
      {"a volume with its letter, walked under D:", once, wofs::kClassMountPoint, "d", {}},
      {"the first of two mount points", once, wofs::kClassMountPoint, "e1", {"one"}},
      {"the second of them", once, wofs::kClassMountPoint, "e2", {}},
      {"the first again", once, wofs::kClassMountPoint, "e1", {"one"}},
      {"a junction, not descended", once, wofs::kClassJunction, "jn", {}},
      {"a filtered volume", filtered, wofs::kClassMountPoint, "e1", {}},
      {"enumerate-once off: a volume with its letter", every, wofs::kClassMountPoint, "d", {"dd"}},
      {"enumerate-once off: the second mount point", every, wofs::kClassMountPoint, "e2", {"two"}},
      {"enumerate-once off: a filtered volume", every, wofs::kClassMountPoint, "e1", {"one"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SetFlags(step.page);
    EXPECT_EQ(Entries(step.classId, step.name), step.entries);
  }
  // The first mount point taken away: its entry is stale, and the second walks the volume.
  SetFlags(once);
  ASSERT_TRUE(DeleteVolumeMountPointW(u"C:\\mnt\\e1\\"));
  EXPECT_EQ(Entries(wofs::kClassMountPoint, "e2"), Names{"two"});
  EXPECT_EQ(Entries(wofs::kClassMountPoint, "e1"), Names{"one"});  // a directory now
  EXPECT_EQ(Entries(wofs::kClassMountPoint, "e2"), Names{"two"});
}

TEST_F(WofsMountTest, ARestoreOverAMountPointTakesItAwayFirst) {
  StartJob();
  // Kept where the job keeps mount points.
  EXPECT_EQ(RestoreAt("e2", wofs::kJobNoReparseMount), SVC_OK);
  EXPECT_TRUE(Mounted(u"C:\\mnt\\e2\\"));
  // A junction stays what it is.
  EXPECT_EQ(RestoreAt("jn", 0), SVC_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\mnt\\jn"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(fs::is_symlink(mnt_ / "jn"));
  // A mount point goes, and the directory comes back in its folder.
  EXPECT_EQ(RestoreAt("e1", 0), SVC_OK);
  EXPECT_FALSE(Mounted(u"C:\\mnt\\e1\\"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\mnt\\e1") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_TRUE(Mounted(u"C:\\mnt\\e2\\"));
  // A failure to take it away fails the restore and leaves it.
  W32SimFailCalls("DeleteVolumeMountPointW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RestoreAt("d", 0), UtlMapOsError(ERROR_ACCESS_DENIED, 0));
  EXPECT_TRUE(Mounted(u"C:\\mnt\\d\\"));
}

// A mount point the job follows (noReparseMount: its reparse bit not recorded) counts as the
// root of the volume it names (kind flag 0x10); saved as a mount point it does not, nor does a
// directory.
TEST_F(WofsMountTest, AFollowedMountPointCountsAsAVolumeRoot) {
  StartJob();
  struct Case {
    const char* what;
    uint32_t classId;
    const char* name;
    uint32_t jobOptions;
    uint32_t kind;
  };
  const std::vector<Case> cases = {
      {"a mount point saved as such", wofs::kClassMountPoint, "e1", 0, 0},
      {"a mount point followed", wofs::kClassMountPoint, "e1", wofs::kJobNoReparseMount, 0x10},
      {"a directory", wofs::kClassDirectory, "src", wofs::kJobNoReparseMount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    SetJobOptions(object, c.jobOptions);
    ASSERT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, InMnt({{c.classId, c.name}})), SVC_OK);
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    EXPECT_EQ(static_cast<_tagODSOBJECT*>(record)->value45, c.kind);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
    uint32_t end = 0;
    ReadAll(connection_, object, &end);
    EXPECT_EQ(end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    EXPECT_EQ(Close(connection_, object, 0x100), SVC_OK);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
  }
}

// In the native format a mount point comes back as one, from the reparse data of its backup
// stream: over itself (taken away first, then mounted again on its folder, empty as a folder
// mount point is once its volume is gone) and in a new folder.
TEST_F(WofsMountTest, ANativeMountPointComesBackMounted) {
  StartJob();
  fs::create_directories(mnt_ / "e3");
  ASSERT_TRUE(SetVolumeMountPointW(u"C:\\mnt\\e3\\", kVolumeE));
  const std::vector<obj_fixture::Buffer> buffers = Source(wofs::kClassMountPoint, "e3", 0);
  ASSERT_FALSE(buffers.empty());
  EXPECT_EQ(RestoreAt("e3", 0, buffers, wofs::kClassMountPoint), SVC_OK);
  EXPECT_TRUE(Mounted(u"C:\\mnt\\e3\\"));
  EXPECT_EQ(RestoreAt("fresh", 0, buffers, wofs::kClassMountPoint), SVC_OK);
  WCHAR name[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\mnt\\fresh\\", name, 64));
  EXPECT_EQ(std::u16string(name), kVolumeE);
  // The recorded attributes, the archive bit among them.
  EXPECT_EQ(GetFileAttributesW(u"C:\\mnt\\fresh"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(DeleteVolumeMountPointW(u"C:\\mnt\\fresh\\"));
  EXPECT_TRUE(DeleteVolumeMountPointW(u"C:\\mnt\\e3\\"));
}

class WofsMountWithoutDeleteTest : public WofsMountTest {
 protected:
  bool WithDeleteCall() const override { return false; }
};

TEST_F(WofsMountWithoutDeleteTest, ARestoreOverAMountPointFailsWith59) {
  StartJob();
  EXPECT_EQ(RestoreAt("e1", 0), 59u);
  EXPECT_TRUE(Mounted(u"C:\\mnt\\e1\\"));
  // Where the job keeps mount points, nothing needs the call.
  EXPECT_EQ(RestoreAt("e2", wofs::kJobNoReparseMount), SVC_OK);
}

}  // namespace

namespace {

// The world's version as the agent reads it, set for a scope and put back after.
class WorldVersion {
 public:
  WorldVersion(uint32_t major, uint32_t minor)
      : identity_(const_cast<_tagSVCOSIDENTITY*>(PrvGetOsIdentity())), saved_(*identity_) {
    identity_->osMajorVersion = major;
    identity_->osMinorVersion = minor;
  }
  ~WorldVersion() { *identity_ = saved_; }
  WorldVersion(const WorldVersion&) = delete;
  WorldVersion& operator=(const WorldVersion&) = delete;

 private:
  _tagSVCOSIDENTITY* identity_;
  const _tagSVCOSIDENTITY saved_;
};

// The targets read from the disk on a world older than links' final paths: a junction's print
// name, a folder mount point's volume name, a link's print name, and their flags; another tag
// answers 3020, an entry that is no reparse point its mapped error.
TEST_F(WofsMountTest, TargetsAreReadFromTheReparseDataOfTheirKind) {
  const WorldVersion older(5, 2);
  std::ofstream(mnt_ / "src" / "f") << "f";
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\mnt\\fl", u"src\\f", 0));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\mnt\\dl", u"C:\\data", SYMBOLIC_LINK_FLAG_DIRECTORY));
  struct Case {
    const char* what;
    uint32_t classId;
    std::string name;
    uint32_t tag;
    uint32_t status;
    std::string target;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"a junction", wofs::kClassJunction, "jn", IO_REPARSE_TAG_MOUNT_POINT, SVC_OK, "C:\\data",
       0x80001001},
      {"a folder mount point", wofs::kClassMountPoint, "e1", IO_REPARSE_TAG_MOUNT_POINT, SVC_OK,
       "\\\\?\\Volume{e0000000-0000-0000-0000-00000000000e}\\", 0xC0001000},
      {"a relative file link", wofs::kClassFileLink, "fl", IO_REPARSE_TAG_SYMLINK, SVC_OK, "src\\f",
       0x1000},
      {"a directory link", wofs::kClassDirectoryLink, "dl", IO_REPARSE_TAG_SYMLINK, SVC_OK,
       "C:\\data", 0x80001000},
      {"another tag", wofs::kClassDirectory, "src", 0x8000001D, 3020, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "\\\\?\\C:\\mnt\\" + c.name;
    std::string target = "untouched";
    EXPECT_EQ(wofs::ReparseTargetOf(path, c.tag, &target), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(target, "untouched");
      continue;
    }
    EXPECT_EQ(target, c.target);
    uint32_t flags = 0;
    target.clear();
    EXPECT_EQ(wofs::ResolveLink(c.classId, path, true, &target, &flags), SVC_OK);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(flags, c.flags);
  }
  // A directory that is no reparse point: the reparse data cannot be read.
  std::string target;
  EXPECT_EQ(wofs::ReparseTargetOf("\\\\?\\C:\\mnt\\src", IO_REPARSE_TAG_MOUNT_POINT, &target),
            UtlMapOsError(ERROR_NOT_A_REPARSE_POINT, 0));
}

// A link's target on a world at the links version is its final path, the link followed; one
// that leads to nothing falls back on its reparse data, as every link does on an older world.
TEST_F(WofsMountTest, LinkTargetsAreFinalPathsWhereTheWorldHasThem) {
  std::ofstream(mnt_ / "src" / "f") << "f";
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\mnt\\fl", u"src\\f", 0));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\mnt\\dl", u"C:\\data", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\mnt\\gone", u"src\\missing", 0));
  struct Case {
    const char* what;
    uint32_t major, minor;
    uint32_t classId;
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a file link, links version", 6, 0, wofs::kClassFileLink, "fl", "\\\\?\\C:\\mnt\\src\\f"},
      {"a directory link, links version", 6, 1, wofs::kClassDirectoryLink, "dl", "\\\\?\\C:\\data"},
      {"a dangling link, links version", 6, 1, wofs::kClassFileLink, "gone", "src\\missing"},
      {"a file link, older", 5, 2, wofs::kClassFileLink, "fl", "src\\f"},
      {"a directory link, older", 5, 2, wofs::kClassDirectoryLink, "dl", "C:\\data"},
      {"a dangling link, older", 5, 2, wofs::kClassFileLink, "gone", "src\\missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WorldVersion version(c.major, c.minor);
    const std::string path = "\\\\?\\C:\\mnt\\" + c.name;
    std::string target = "untouched";
    EXPECT_EQ(wofs::ReparseTargetOf(path, IO_REPARSE_TAG_SYMLINK, &target), SVC_OK);
    EXPECT_EQ(target, c.target);
    uint32_t flags = 0;
    target.clear();
    EXPECT_EQ(wofs::ResolveLink(c.classId, path, true, &target, &flags), SVC_OK);
    EXPECT_EQ(target, c.target);
  }
}

}  // namespace
