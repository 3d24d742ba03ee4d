// The kernel's own file calls in the Windows build: a place on the world's volumes reached
// through the stand-in's file calls, any other through this machine's; the statuses, lengths
// and transfers of files opened through Windows; and whole-file commits that leave the old or
// the new file whole, whatever call fails or is the last before a kill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_int.h"
#include "free_port.h"
#include "kernel_start.h"
#include "replace_int.h"
#include "run_child.h"
#include "sup/file.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kReadWrite = SVC_OPEN_READ | SVC_OPEN_WRITE;
constexpr uint32_t kCreate = kReadWrite | SVC_OPEN_CREATE;

SVC_QWORD At(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

uint64_t Value(const SVC_QWORD& value) {
  return (static_cast<uint64_t>(value.high) << 32) | value.low;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class KernelFileTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/dir");
    fs::create_directories(directory_ + "/elsewhere");
    Open({{"drives", "[drives]\nC=c\n"}});
  }
  std::string OnVolume(const std::string& relative) const { return directory_ + "/c/" + relative; }

  void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string ReadThrough(int32_t descriptor, uint64_t offset, uint32_t size) {
    std::string bytes(size, '\0');
    const SVC_QWORD at = At(offset);
    uint32_t count = size;
    EXPECT_EQ(OsdReadFileAt(descriptor, &at, bytes.data(), &count), SVC_OK);
    bytes.resize(count);
    return bytes;
  }
  void WriteThrough(int32_t descriptor, uint64_t offset, const std::string& bytes) {
    const SVC_QWORD at = At(offset);
    uint32_t count = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(OsdWriteFileAt(descriptor, &at, bytes.data(), &count), SVC_OK);
    EXPECT_EQ(count, bytes.size());
  }
};

// Each place is reached the one way, and files of both ways open at once stay apart.
TEST_F(KernelFileTest, APlaceOnAVolumeGoesThroughWindowsAndAnyOtherThroughThisMachine) {
  struct Place {
    const char* name;
    std::string path;
    std::string host;
    bool throughWindows;
  };
  const std::vector<Place> places = {
      {"Windows path", "C:\\dir\\windows.txt", OnVolume("dir/windows.txt"), true},
      {"path beneath the volume", OnVolume("dir/beneath.txt"), OnVolume("dir/beneath.txt"), true},
      {"path beneath no volume", directory_ + "/elsewhere/other.txt",
       directory_ + "/elsewhere/other.txt", false},
  };
  std::vector<int32_t> descriptors;
  for (const Place& place : places) {
    const uint64_t opens = W32SimCallCount("CreateFileW");
    int32_t descriptor = 0;
    uint32_t locked = 1;
    ASSERT_EQ(OsdOpenFile(place.path.c_str(), kCreate, &descriptor, &locked), SVC_OK) << place.name;
    EXPECT_NE(descriptor, 0) << place.name;
    EXPECT_EQ(locked, 0u) << place.name;
    EXPECT_EQ(W32SimCallCount("CreateFileW") > opens, place.throughWindows) << place.name;
    descriptors.push_back(descriptor);
  }
  for (size_t i = 0; i < places.size(); ++i) WriteThrough(descriptors[i], 0, places[i].name);
  for (size_t i = 0; i < places.size(); ++i) {
    const std::string name = places[i].name;
    EXPECT_EQ(ReadThrough(descriptors[i], 1, 100), name.substr(1)) << name;
    SVC_QWORD length{};
    EXPECT_EQ(OsdGetFileLength(descriptors[i], &length), SVC_OK) << name;
    EXPECT_EQ(Value(length), name.size()) << name;
    EXPECT_EQ(OsdFlushFile(descriptors[i]), SVC_OK) << name;
    EXPECT_EQ(OsdCloseFile(descriptors[i], 0), SVC_OK) << name;
    EXPECT_EQ(Bytes(places[i].host), name) << name;
  }
}

TEST_F(KernelFileTest, OpensThroughWindowsGiveTheKernelsStatuses) {
  Put(OnVolume("dir/there"), "x");
  int32_t held = 0;
  uint32_t heldLock = 0;
  ASSERT_EQ(OsdOpenFile("C:\\dir\\held", kCreate | SVC_OPEN_LOCK, &held, &heldLock), SVC_OK);
  EXPECT_EQ(heldLock, 1u);
  struct Case {
    const char* name;
    const char* path;
    uint32_t flags;
    uint32_t status;
  };
  const Case cases[] = {
      {"missing file", "C:\\dir\\missing", SVC_OPEN_READ, SVC_NO_ENTRY},
      {"missing folder", "C:\\none\\file", kCreate, SVC_BAD_PATH},
      {"new file where one is", "C:\\dir\\there", kReadWrite | SVC_OPEN_CREATE_NEW, SVC_OS_EXISTS},
      {"lock of a locked file", "C:\\dir\\held", kReadWrite | SVC_OPEN_LOCK, SVC_ACCESS_DENIED},
      {"writer of a locked file", "C:\\dir\\held", SVC_OPEN_WRITE, SVC_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    int32_t descriptor = 7;
    uint32_t locked = 7;
    EXPECT_EQ(OsdOpenFile(c.path, c.flags, &descriptor, &locked), c.status) << c.name;
    EXPECT_EQ(descriptor, 0) << c.name;
    EXPECT_EQ(locked, 0u) << c.name;
  }
  // Readers pass a lock, as they pass this machine's.
  int32_t reader = 0;
  uint32_t readerLock = 0;
  ASSERT_EQ(OsdOpenFile("C:\\dir\\held", SVC_OPEN_READ, &reader, &readerLock), SVC_OK);
  EXPECT_EQ(OsdCloseFile(reader, readerLock), SVC_OK);
  EXPECT_EQ(OsdCloseFile(held, heldLock), SVC_OK);
  // Its lock goes with its close.
  ASSERT_EQ(OsdOpenFile("C:\\dir\\held", kReadWrite | SVC_OPEN_LOCK, &held, &heldLock), SVC_OK);
  EXPECT_EQ(OsdCloseFile(held, heldLock), SVC_OK);
  // Creating replaces the bytes of a file that is there.
  ASSERT_EQ(OsdOpenFile("C:\\dir\\there", kCreate | SVC_OPEN_CREATE_TRUNCATE, &held, &heldLock),
            SVC_OK);
  EXPECT_EQ(OsdCloseFile(held, heldLock), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("dir/there")), "");
}

// 5 GiB is an end of file, 4 GiB less one a length, and a read far past the end reads nothing.
TEST_F(KernelFileTest, LengthsAndEndsOfFilesTakeAllSixtyFourBits) {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFile("C:\\dir\\big", kCreate, &descriptor, &locked), SVC_OK);
  for (const uint64_t size : {5ull << 30, (4ull << 30) - 1, 0ull, 3ull}) {
    const SVC_QWORD end = At(size);
    ASSERT_EQ(OsdSetEndOfFile(descriptor, &end), SVC_OK) << size;
    SVC_QWORD length{1, 1};
    EXPECT_EQ(OsdGetFileLength(descriptor, &length), SVC_OK) << size;
    EXPECT_EQ(Value(length), size);
    EXPECT_EQ(fs::file_size(OnVolume("dir/big")), size);
  }
  EXPECT_EQ(ReadThrough(descriptor, 1ull << 32, 16), "");
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
}

// The write-through that a synchronous open asks for takes writes of any size at any offset.
TEST_F(KernelFileTest, SynchronousOpensTakeUnalignedWrites) {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFile("C:\\dir\\sync", kCreate | SVC_OPEN_UNBUFFERED, &descriptor, &locked),
            SVC_OK);
  WriteThrough(descriptor, 0, "abcdef");
  WriteThrough(descriptor, 1, "XYZ");
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("dir/sync")), "aXYZef");
}

TEST_F(KernelFileTest, AFailedFlushIsReported) {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  ASSERT_EQ(OsdOpenFile("C:\\dir\\flushed", kCreate, &descriptor, &locked), SVC_OK);
  WriteThrough(descriptor, 0, "data");
  for (const DWORD error : {ERROR_DISK_FULL, W32SIM_FAIL_WITHOUT_ERROR}) {
    W32SimFailCalls("FlushFileBuffers", 1, error);
    EXPECT_NE(OsdFlushFile(descriptor), SVC_OK) << error;
  }
  EXPECT_EQ(OsdFlushFile(descriptor), SVC_OK);
  EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
}

TEST_F(KernelFileTest, EntriesOnAVolumeChangeThroughWindows) {
  Put(OnVolume("dir/old"), "old");
  Put(OnVolume("dir/taken"), "taken");
  // A rename onto a name that is taken fails and leaves both.
  EXPECT_NE(OsdRenameEntry("C:\\dir\\old", OnVolume("dir/taken").c_str()), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("dir/old")), "old");
  EXPECT_EQ(Bytes(OnVolume("dir/taken")), "taken");
  EXPECT_EQ(OsdRenameEntry("C:\\dir\\old", "C:\\dir\\new"), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("dir/new")), "old");
  EXPECT_FALSE(fs::exists(OnVolume("dir/old")));
  // No rename leads off the world's volumes.
  EXPECT_NE(OsdRenameEntry("C:\\dir\\new", (directory_ + "/elsewhere/new").c_str()), SVC_OK);
  EXPECT_EQ(Bytes(OnVolume("dir/new")), "old");

  EXPECT_EQ(OsdCreateDirectory("C:\\dir\\sub"), SVC_OK);
  EXPECT_NE(OsdCreateDirectory("C:\\dir\\sub"), SVC_OK);
  uint32_t attributes = 0;
  EXPECT_EQ(OsdGetEntryAttributes("C:\\dir\\sub", &attributes), SVC_OK);
  EXPECT_NE(attributes & SVC_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(OsdSetEntryAttributes("C:\\dir\\new", SVC_ATTRIBUTE_READ_ONLY), SVC_OK);
  EXPECT_EQ(OsdGetEntryAttributes(OnVolume("dir/new").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes & (SVC_ATTRIBUTE_READ_ONLY | SVC_ATTRIBUTE_DIRECTORY),
            SVC_ATTRIBUTE_READ_ONLY);
  attributes = 7;
  EXPECT_EQ(OsdGetEntryAttributes("C:\\dir\\missing", &attributes), SVC_NO_ENTRY);
  EXPECT_EQ(attributes, 0u);

  EXPECT_EQ(OsdRemoveDirectory("C:\\dir\\sub"), SVC_OK);
  EXPECT_FALSE(fs::exists(OnVolume("dir/sub")));
  EXPECT_EQ(OsdSetEntryAttributes("C:\\dir\\new", 0), SVC_OK);
  EXPECT_EQ(OsdDeleteFile("C:\\dir\\new"), SVC_OK);
  EXPECT_FALSE(fs::exists(OnVolume("dir/new")));
  EXPECT_NE(OsdDeleteFile("C:\\dir\\new"), SVC_OK);
}

// Every entry but "." and ".." read from a search, sorted: "name:attributes:size" by
// OsdReadDirectory, or "name:kind" by OsdReadDirectoryEntry; and the status that ended it.
std::vector<std::string> ReadAll(const std::string& path, bool entries, uint32_t* ended) {
  void* stream = nullptr;
  *ended = OsdOpenDirectory(path.c_str(), &stream);
  std::vector<std::string> names;
  if (*ended != SVC_OK) return names;
  for (;;) {
    char name[64] = "";
    uint32_t attributes = 0;
    SVC_QWORD size{};
    *ended = entries ? OsdReadDirectoryEntry(stream, sizeof name, name, &attributes)
                     : OsdReadDirectory(stream, sizeof name, name, &attributes, &size);
    if (*ended != SVC_OK) break;
    names.push_back(std::string(name) + ":" + std::to_string(attributes) +
                    (entries ? "" : ":" + std::to_string(Value(size))));
  }
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(KernelFileTest, SearchesOfAVolumesDirectoriesGoThroughWindows) {
  fs::create_directories(OnVolume("dir/tree/sub"));
  fs::create_directories(OnVolume("dir/empty"));
  Put(OnVolume("dir/tree/three"), "abc");
  Put(directory_ + "/elsewhere/other", "12");
  fs::create_directories(directory_ + "/elsewhere/below");
  struct Case {
    const char* name;
    std::string path;
    bool entries;
    std::vector<std::string> found;
    bool throughWindows;
  };
  const std::vector<Case> cases = {
      {"Windows path", "C:\\dir\\tree", false, {"sub:16:0", "three:0:3"}, true},
      {"path beneath the volume", OnVolume("dir/tree"), true, {"sub:2", "three:1"}, true},
      {"only dots", "C:\\dir\\empty\\", false, {}, true},
      {"beneath no volume", directory_ + "/elsewhere", false, {"below:16:0", "other:0:2"}, false},
  };
  for (const Case& c : cases) {
    const uint64_t searches = W32SimCallCount("FindFirstFileW");
    uint32_t ended = 0;
    EXPECT_EQ(ReadAll(c.path, c.entries, &ended), c.found) << c.name;
    // The end of the walk, also where there is nothing but the dots.
    EXPECT_EQ(ended, SVC_NOT_FOUND) << c.name;
    EXPECT_EQ(W32SimCallCount("FindFirstFileW") > searches, c.throughWindows) << c.name;
  }
  uint32_t ended = 0;
  EXPECT_TRUE(ReadAll("C:\\dir\\missing", false, &ended).empty());
  EXPECT_NE(ended, SVC_OK);
  // A name that does not fit the entry's buffer is refused whole, and the walk goes on.
  const std::string longName(80, 'n');
  Put(OnVolume("dir/empty/" + longName), "");
  void* stream = nullptr;
  ASSERT_EQ(OsdOpenDirectory("C:\\dir\\empty", &stream), SVC_OK);
  char name[64] = "x";
  uint32_t kind = 9;
  EXPECT_EQ(OsdReadDirectoryEntry(stream, sizeof name, name, &kind), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(OsdReadDirectoryEntry(stream, sizeof name, name, &kind), SVC_NOT_FOUND);
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  // Every search's handle is closed: the volume can be taken away.
  EXPECT_EQ(W32SimCallCount("FindClose"), W32SimCallCount("FindFirstFileW") - 1);
}

// A copy lands over its destination, a file or an empty directory there, on a volume as
// beneath none; on a volume a rename by the kernel's own call still refuses a taken name.
TEST_F(KernelFileTest, ACopysNewFileReplacesItsDestination) {
  struct Case {
    const char* name;
    std::string folder;
    bool directory;
    bool onVolume;
  };
  const Case cases[] = {
      {"file on the volume", OnVolume("dir"), false, true},
      {"directory on the volume", OnVolume("dir"), true, true},
      {"file beneath no volume", directory_ + "/elsewhere", false, false},
  };
  for (const Case& c : cases) {
    const std::string destination = c.folder + "/target";
    const std::string temporary = c.folder + "/target.new";
    fs::remove_all(destination);
    if (c.directory) {
      fs::create_directory(destination);
    } else {
      Put(destination, "old");
    }
    Put(temporary, "new");
    if (c.onVolume) {
      EXPECT_NE(OsdRenameEntry(temporary.c_str(), destination.c_str()), SVC_OK) << c.name;
    }
    EXPECT_EQ(PrvPlaceFile(temporary.c_str(), destination.c_str()), SVC_OK) << c.name;
    EXPECT_EQ(Bytes(destination), "new") << c.name;
    EXPECT_FALSE(fs::exists(temporary)) << c.name;
  }
  EXPECT_EQ(W32SimCallCount("MoveFileExW"), 2u);
}

uint32_t ReplaceWith(void* context, const char* current, uint64_t size, uint32_t exists,
                     const void** data, uint64_t* newSize) {
  auto* texts = static_cast<std::vector<std::string>*>(context);
  texts->push_back(exists != 0 ? std::string(current, size) : "(none)");
  *data = texts->front().data();
  *newSize = texts->front().size();
  return SVC_OK;
}

uint32_t Refuse(void*, const char*, uint64_t, uint32_t, const void**, uint64_t*) {
  return SVC_BAD_ARGUMENT;
}

// A commit hands the current bytes to its merge and lands the new ones by one replacing
// rename; a failure at any call before the rename leaves the old file and no temporary.
TEST_F(KernelFileTest, ACommitLandsWholeOrLeavesTheOldFile) {
  const std::string profile = OnVolume("dir/krconfig.ini");
  std::vector<std::string> texts = {"[new]\nkey=2\n"};
  EXPECT_EQ(OsdMergeProfileFile("C:\\dir\\krconfig.ini", 0, &ReplaceWith, &texts), SVC_OK);
  EXPECT_EQ(Bytes(profile), "[new]\nkey=2\n");
  Put(profile, "[old]\nkey=1\n");
  EXPECT_EQ(OsdMergeProfileFile(profile.c_str(), 0, &ReplaceWith, &texts), SVC_OK);
  EXPECT_EQ(texts, (std::vector<std::string>{"[new]\nkey=2\n", "(none)", "[old]\nkey=1\n"}));
  EXPECT_EQ(Bytes(profile), "[new]\nkey=2\n");
  EXPECT_FALSE(fs::exists(profile + ".tmp"));
  EXPECT_GE(W32SimCallCount("MoveFileExW"), 2u);

  const std::string big(3u << 20, 'b');
  const OSD_REPLACE_OPTIONS options{1, 0, 0, nullptr};
  for (const char* call : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    Put(profile, "[old]\nkey=1\n");
    // The second write of the three a 3 MiB file takes.
    W32SimFailCallAfter(call, std::string(call) == "WriteFile" ? 1 : 0, ERROR_DISK_FULL);
    EXPECT_NE(OsdReplaceFile("C:\\dir\\krconfig.ini", big.data(), big.size(), &options), SVC_OK)
        << call;
    W32SimFailCalls(call, 0, 0);
    EXPECT_EQ(Bytes(profile), "[old]\nkey=1\n") << call;
    EXPECT_FALSE(fs::exists(profile + ".tmp")) << call;
  }
  EXPECT_EQ(OsdMergeProfileFile(profile.c_str(), 0, &Refuse, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Bytes(profile), "[old]\nkey=1\n");
  EXPECT_FALSE(fs::exists(profile + ".tmp"));
  EXPECT_EQ(OsdReplaceFile(profile.c_str(), big.data(), big.size(), &options), SVC_OK);
  EXPECT_EQ(Bytes(profile), big);

  // A file only its owner may read is made so, however it is committed.
  const std::string key = OnVolume("dir/node.key");
  const OSD_REPLACE_OPTIONS ownerOnly{0, 0, 1, nullptr};
  EXPECT_EQ(OsdReplaceFile(key.c_str(), "key", 3, &ownerOnly), SVC_OK);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Bytes(key), "key");
  const std::string secret = OnVolume("dir/secret.ini");
  EXPECT_EQ(OsdMergeProfileFile(secret.c_str(), 1, &ReplaceWith, &texts), SVC_OK);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A reader of a file that commits keep replacing always gets the old or the new file: the
// moment after a commit's rename, while it still holds its temporary, refused every reader
// (the manager's profile read at a node's start, with its registration committing the
// profile, found no connectors).
TEST_F(KernelFileTest, AReaderOpensAFileWhileCommitsReplaceIt) {
  const std::string profile = OnVolume("dir/krconfig.ini");
  Put(profile, "[old]\nkey=1\n");
  const std::string text(4096, 'p');
  const OSD_REPLACE_OPTIONS options{1, 0, 0, nullptr};
  std::atomic<bool> done{false};
  uint32_t refused = 0;
  uint32_t opened = 0;
  std::thread reader([&] {
    while (!done.load()) {
      int32_t descriptor = 0;
      uint32_t locked = 0;
      if (OsdOpenFile(profile.c_str(), SVC_OPEN_READ, &descriptor, &locked) != SVC_OK) {
        ++refused;
        continue;
      }
      ++opened;
      EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);
    }
  });
  for (int commit = 0; commit < 300; ++commit) {
    ASSERT_EQ(OsdReplaceFile(profile.c_str(), text.data(), text.size(), &options), SVC_OK);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(opened, 0u);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(Bytes(profile), text);
}

// Files only their owner may read go through Windows, are made so from their temporary on
// (one left by an earlier commit included), and read back through Windows; with a token that
// names the process's user and without one.
TEST_F(KernelFileTest, OwnerOnlyFilesAreTheOwnersAloneThroughWindows) {
  const OSD_REPLACE_OPTIONS ownerOnly{0, 0, 1, nullptr};
  std::vector<std::string> texts = {"[secret]\nkey=2\n"};
  for (const char* token : {"", "[token]\nuser=S-1-5-21-7-1000\n"}) {
    W32SimCloseWorld();
    Open({{"token", token}});
    fs::remove_all(directory_ + "/c/dir");
    fs::create_directories(directory_ + "/c/dir");
    const std::string key = OnVolume("dir/node.key");
    Put(key + ".tmp", "stale");
    fs::permissions(key + ".tmp", static_cast<fs::perms>(0644));
    const uint64_t moves = W32SimCallCount("MoveFileExW");
    ASSERT_EQ(OsdReplaceFile("C:\\dir\\node.key", "key", 3, &ownerOnly), SVC_OK) << token;
    EXPECT_EQ(W32SimCallCount("MoveFileExW"), moves + 1) << token;
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << token;
    EXPECT_FALSE(fs::exists(key + ".tmp")) << token;
    int32_t descriptor = 0;
    uint32_t locked = 0;
    ASSERT_EQ(OsdOpenFile(key.c_str(), SVC_OPEN_READ, &descriptor, &locked), SVC_OK) << token;
    EXPECT_EQ(ReadThrough(descriptor, 0, 16), "key") << token;
    EXPECT_EQ(OsdCloseFile(descriptor, locked), SVC_OK);

    const std::string profile = OnVolume("dir/secret.ini");
    Put(profile, "[old]\n");
    fs::permissions(profile, static_cast<fs::perms>(0644));
    EXPECT_EQ(OsdMergeProfileFile(profile.c_str(), 1, &ReplaceWith, &texts), SVC_OK) << token;
    EXPECT_EQ(W32SimCallCount("MoveFileExW"), moves + 2) << token;
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << token;
    EXPECT_EQ(Bytes(profile), "[secret]\nkey=2\n") << token;
  }
}

// A commit that is not owner-only keeps who may read the file it replaces, as this machine's
// replacement does: a file only its owner may read stays so; a new one takes the default.
TEST_F(KernelFileTest, ACommitKeepsThePermissionsOfTheFileItReplaces) {
  const OSD_REPLACE_OPTIONS shared{1, 0, 0, nullptr};
  std::vector<std::string> texts = {"[new]\n"};
  struct Case {
    const char* what;
    int before;  // -1: no file
    bool merge;
    unsigned after;
  };
  const Case cases[] = {
      {"an owner's file replaced", 0600, false, 0600},
      {"a group's file merged", 0640, true, 0640},
      {"an owner's file merged", 0600, true, 0600},
      {"a new file", -1, false, 0644},
  };
  // A new file's default mode is what this process's mask leaves of it.
  const mode_t mask = umask(022);
  umask(mask);
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = OnVolume("dir/kept" + std::to_string(index++) + ".ini");
    if (c.before >= 0) {
      Put(path, "[old]\n");
      fs::permissions(path, static_cast<fs::perms>(c.before));
    }
    const uint64_t moves = W32SimCallCount("MoveFileExW");
    if (c.merge) {
      texts.resize(1);
      EXPECT_EQ(OsdMergeProfileFile(path.c_str(), 0, &ReplaceWith, &texts), SVC_OK) << c.what;
    } else {
      EXPECT_EQ(OsdReplaceFile(path.c_str(), "[new]\n", 6, &shared), SVC_OK) << c.what;
    }
    EXPECT_EQ(W32SimCallCount("MoveFileExW"), moves + 1) << c.what;
    EXPECT_EQ(Bytes(path), "[new]\n") << c.what;
    const unsigned after = c.before >= 0 ? c.after : c.after & ~static_cast<unsigned>(mask);
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all), after)
        << c.what;
  }
}

// A unique file is new, beside its path, opened through Windows, and takes the permissions of
// the file it replaces, else of the regular file it is made from, else its owner's alone,
// whatever this process's mask; a name that does not fit or a failed create leaves nothing.
TEST_F(KernelFileTest, UniqueFilesAreNewAndTakeThePermissionsTheyFollow) {
  const mode_t mask = umask(027);
  Put(OnVolume("dir/program"), "run");
  fs::permissions(OnVolume("dir/program"), static_cast<fs::perms>(0755));
  fs::create_directories(OnVolume("dir/folder"));
  struct Case {
    const char* what;
    bool windowsForm;
    int existing;  // the mode of a file at the path; -1: none
    const char* modeFrom;
    unsigned mode;
  };
  const Case cases[] = {
      {"a first file", true, -1, nullptr, 0600},
      {"a first file by its host path", false, -1, nullptr, 0600},
      {"a replacement", true, 0640, nullptr, 0640},
      {"a replacement made from a program", false, 0640, "C:\\dir\\program", 0640},
      {"a first file made from a program", true, -1, "C:\\dir\\program", 0755},
      {"a first file made from a folder", true, -1, "C:\\dir\\folder", 0600},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string entry = "unique" + std::to_string(index++);
    const std::string host = OnVolume("dir/" + entry);
    const std::string path = c.windowsForm ? "C:\\dir\\" + entry : host;
    if (c.existing >= 0) {
      Put(host, "old");
      fs::permissions(host, static_cast<fs::perms>(c.existing));
    }
    const uint64_t opens = W32SimCallCount("CreateFileW");
    char name[SVC_PATH_BYTES] = "";
    int32_t descriptor = 0;
    ASSERT_EQ(OsdCreateUniqueFile(path.c_str(), sizeof name, name, &descriptor, c.modeFrom), SVC_OK)
        << c.what;
    EXPECT_GT(W32SimCallCount("CreateFileW"), opens) << c.what;
    const std::string made = name;
    ASSERT_EQ(made.size(), path.size() + 7) << c.what;
    EXPECT_EQ(made.substr(0, path.size() + 1), path + ".") << c.what;
    const std::string suffix = made.substr(path.size());
    EXPECT_EQ(
        suffix.find_first_not_of(".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos)
        << c.what;
    WriteThrough(descriptor, 0, "new");
    EXPECT_EQ(OsdCloseFile(descriptor, 0), SVC_OK);
    EXPECT_EQ(Bytes(host + suffix), "new") << c.what;
    EXPECT_EQ(static_cast<unsigned>(fs::status(host + suffix).permissions() & fs::perms::all),
              c.mode)
        << c.what;
    if (c.existing >= 0) {
      EXPECT_EQ(Bytes(host), "old") << c.what;
    }
  }
  umask(mask);

  const auto entries = [&] {
    return std::distance(fs::directory_iterator(OnVolume("dir")), fs::directory_iterator());
  };
  char first[SVC_PATH_BYTES] = "";
  char second[SVC_PATH_BYTES] = "";
  int32_t one = 0;
  int32_t other = 0;
  ASSERT_EQ(OsdCreateUniqueFile("C:\\dir\\same", sizeof first, first, &one), SVC_OK);
  ASSERT_EQ(OsdCreateUniqueFile("C:\\dir\\same", sizeof second, second, &other), SVC_OK);
  EXPECT_STRNE(first, second);
  EXPECT_EQ(OsdCloseFile(one, 0), SVC_OK);
  EXPECT_EQ(OsdCloseFile(other, 0), SVC_OK);
  const auto before = entries();
  char small[16] = "";
  int32_t descriptor = 1;
  EXPECT_EQ(OsdCreateUniqueFile("C:\\dir\\too-long", sizeof small, small, &descriptor),
            SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptor, 0);
  W32SimFailCalls("CreateFileW", 1, ERROR_DISK_FULL);
  EXPECT_NE(OsdCreateUniqueFile("C:\\dir\\full", sizeof first, first, &descriptor), SVC_OK);
  W32SimFailCalls("CreateFileW", 0, 0);
  EXPECT_EQ(entries(), before);
}

// The kernel's replacement files on a volume, through a started kernel: a commit lands the new
// bytes with the permissions of the file replaced or of the model, else its owner's alone; a
// replacement closed without its commit leaves no file behind.
TEST_F(KernelFileTest, ReplacementFilesOnAVolumeCommitOrLeaveNothing) {
  Put(directory_ + "/version", "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n");
  Put(directory_ + "/modules",
      "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
  W32SimCloseWorld();
  Open({});
  const uint32_t port = kernel_tree::FreePort();
  ASSERT_NE(port, 0u);
  kernel_start::Kernel kernel(fs::path(directory_) / "tree", port);
  ASSERT_EQ(kernel.Start(), SVC_OK);
  Put(OnVolume("dir/program"), "old");
  fs::permissions(OnVolume("dir/program"), static_cast<fs::perms>(0750));
  Put(OnVolume("dir/model"), "model");
  fs::permissions(OnVolume("dir/model"), static_cast<fs::perms>(0755));
  struct Case {
    const char* path;
    const char* modeFrom;
    const char* host;
    unsigned mode;
  };
  const Case cases[] = {
      {"C:\\dir\\program", nullptr, "dir/program", 0750},
      {"C:\\dir\\copied", "C:\\dir\\model", "dir/copied", 0755},
      {"C:\\dir\\secret", nullptr, "dir/secret", 0600},
  };
  for (const Case& c : cases) {
    SVC_HANDLE file = 0;
    ASSERT_EQ(SvcOpenReplacementFile(PATH_MAP_NONE, c.path, c.modeFrom, &file), SVC_OK) << c.path;
    const SVC_QWORD at = At(0);
    ASSERT_EQ(SvcWriteFile64(file, &at, 3, "new"), SVC_OK) << c.path;
    ASSERT_EQ(SvcCommitReplacementFile(file, PATH_MAP_NONE, c.path), SVC_OK) << c.path;
    EXPECT_EQ(Bytes(OnVolume(c.host)), "new") << c.path;
    EXPECT_EQ(static_cast<unsigned>(fs::status(OnVolume(c.host)).permissions() & fs::perms::all),
              c.mode)
        << c.path;
  }
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(OnVolume("dir")), fs::directory_iterator());
  };
  const auto before = entries();
  SVC_HANDLE abandoned = 0;
  ASSERT_EQ(SvcOpenReplacementFile(PATH_MAP_NONE, "C:\\dir\\program", nullptr, &abandoned), SVC_OK);
  EXPECT_EQ(entries(), before + 1);
  EXPECT_EQ(SvcCloseFile(abandoned), SVC_OK);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(Bytes(OnVolume("dir/program")), "new");
}

// A commit killed at each call of the stand-in's file calls it makes, one after another,
// leaves the old profile or the new one, whole; the next commit after a kill lands.
TEST_F(KernelFileTest, ACommitKilledAtAnyCallLeavesTheOldOrTheNewProfile) {
  const std::string profile = OnVolume("dir/krconfig.ini");
  const std::string before = "[old]\n" + std::string(2u << 20, 'o') + "\n";
  const std::string after = "[new]\n" + std::string(3u << 20, 'n') + "\n";
  const std::string output = directory_ + "/elsewhere/child.out";
  const std::string source = directory_ + "/elsewhere/new.ini";
  Put(source, after);
  // The calls an undisturbed commit makes, and how many of each.
  Put(profile, before);
  ASSERT_EQ(RunChild(KR_WIN_COMMIT_CHILD, {profile, source, "", "0"}, directory_, output), 0);
  ASSERT_EQ(Bytes(profile), after);
  std::vector<std::pair<std::string, uint64_t>> calls;
  std::istringstream counts(Bytes(output));
  std::string call;
  uint64_t count = 0;
  while (counts >> call >> count) {
    if (count != 0) calls.emplace_back(call, count);
  }
  for (const char* made : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
      return c.first == made;
    })) << made;
  }
  for (const auto& [name, made] : calls) {
    for (uint64_t passing = 0; passing < made; ++passing) {
      Put(profile, before);
      const int status =
          RunChildWaitStatus(KR_WIN_COMMIT_CHILD, {profile, source, name, std::to_string(passing)},
                             directory_, output);
      ASSERT_NE(status, -1) << name << " " << passing;
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << " " << passing;
      const std::string left = Bytes(profile);
      EXPECT_TRUE(left == before || left == after)
          << name << " " << passing << ": " << left.size() << " bytes";
    }
  }
  std::vector<std::string> texts = {"[last]\n"};
  EXPECT_EQ(OsdMergeProfileFile(profile.c_str(), 0, &ReplaceWith, &texts), SVC_OK);
  EXPECT_EQ(Bytes(profile), "[last]\n");
  EXPECT_FALSE(fs::exists(profile + ".tmp"));
}

}  // namespace
