// Volumes of a stand-in machine: C: with folders where E: (also at its letter) and F: (only
// there) are mounted, a volume G without any mount path and one H mounted at many folders.
// Mount paths and their volumes, the mapping of paths under unique names, the lookups, records
// that never ask the system, comparison and the type texts; and the plexes' refusals.
#include "sup++/win/kvolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "osd_int.h"
#include "oswin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kvolumeplex.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "system_modules.h"
#include "w32sim/volume.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

// The unique names are kept as the volume answers them, with the closing backslash, so a test
// appends a relative path directly: kF + "dir" is a path on F. The GUIDs in braces must match the
// section names SetUp writes to the volumeset file.
const std::string kC = "\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\";
const std::string kE = "\\\\?\\Volume{e0000000-0000-0000-0000-00000000000e}\\";
const std::string kF = "\\\\?\\Volume{f0000000-0000-0000-0000-00000000000f}\\";
const std::string kG = "\\\\?\\Volume{90000000-0000-0000-0000-000000000009}\\";
const std::string kH = "\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\";
// H's folders: together longer than the first request's 256 units.
constexpr int kHFolders = 12;

// With i from 0 to 9 a folder name has 35 characters and with 10 or 11 it has 36, so the twelve
// take 10 * 35 + 2 * 36 = 422 units even before their terminators. Shortening the text or lowering
// kHFolders can bring H back under 256 units, and the test of the larger request would then prove
// nothing.
std::string HFolder(int i) {
  return "C:\\mounts\\h-volume-folder-number-" + std::to_string(i) + "\\";
}

// A text as a value of a world file, its backslashes escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

// Copies into a std::string so that the EXPECT macros compare contents; two char pointers would be
// compared by address.
std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// The fixture describes the machine in world files, opens it and starts the layers below the class
// under test. The tests depend on exact values of this description, such as E's drive type, G's
// lack of keys and the order of the volumes, so a change here must be checked against each of
// them.
class VolumeTest : public WorldClassLayerTest {
 protected:
  // The order matters: the world files are written before the world is opened, and the environment
  // manager starts before the global service layer. A fatal failure in the base leaves at once,
  // because an ASSERT in the called function ends only that function, not this one.
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* folder : {"c/mnt/e", "c/mnt/f", "c/plain", "e/dir", "f/dir", "g", "h"})
      fs::create_directories(world_ / folder);
    // H gets one mount line per folder, all in the same section, so the key repeats twelve times.
    // The folders themselves are created under c, since their paths begin with C:.
    std::string hMounts;
    for (int i = 0; i < kHFolders; ++i) {
      fs::create_directories(world_ / "c" / "mounts" /
                             ("h-volume-folder-number-" + std::to_string(i)));
      hMounts += "mount=" + Escaped(HFolder(i)) + "\n";
    }
    Write("drives", "[drives]\nC=c\nE=e\nF=f\n");
    Write("modules",
          Modules({}, {}) +
              "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n");
    // E has a letter, a folder and drive=2, which is DRIVE_REMOVABLE; F has a folder but no
    // letter; G's section is empty, which gives it neither. H comes last so that its mount lines
    // can simply be appended.
    Write("volumeset",
          "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nlabel=System\n"
          "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\nmount=" +
              Escaped("C:\\mnt\\e\\") +
              "\ndrive=2\nlabel=Stick\n[{f0000000-0000-0000-0000-00000000000f}]\nmount=" +
              Escaped("C:\\mnt\\f\\") +
              "\nlabel=Data\nfilesystem=ReFS\n"
              "[{90000000-0000-0000-0000-000000000009}]\n"
              "[{a0000000-0000-0000-0000-00000000000a}]\n" +
              hMounts);
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    // Set only after every step above has succeeded, since an ASSERT that fails returns from SetUp
    // before reaching it.
    started_ = true;
  }
  // Undoes SetUp in reverse: the service layer goes first, then the tracker is started again, then
  // the environment manager ends and the system imports are unbound. These steps use EXPECT, so
  // one that fails does not keep the later ones or the base's TearDown from running.
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
      EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    }
    WorldClassLayerTest::TearDown();
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // out before the caller opens the world. Binary mode keeps the line ends as given.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(world_ / name, std::ios::binary) << bytes;
  }
  // Returns a set, so callers compare the paths whatever their order; a path listed twice would be
  // folded into one, which only a check of the count can show. Each path must also carry the
  // expected volume name, and the path is printed when it does not.
  static std::set<std::string> MountPaths(KB::KVolume const& volume, const std::string& guid) {
    std::set<std::string> paths;
    for (unsigned long i = 0; i < volume.GetMountPathCount(); ++i) {
      const KB::KVolume::MountPath path = volume.GetMountPath(i);
      EXPECT_EQ(Text(path.second), guid) << Text(path.first);
      paths.insert(Text(path.first));
    }
    return paths;
  }

  bool started_ = false;
};

// The volume is built from a folder below the root, so the constructor has to find the volume that
// holds it. E has two mount paths, at indexes 0 and 1, which makes 2 the first index to be
// refused.
TEST_F(VolumeTest, MountPathsPairEachPathWithTheVolumesOwnName) {
  const KB::KVolume e{KB::KString("E:\\dir")};
  EXPECT_EQ(Text(e.GetGuidPath()), kE);
  EXPECT_EQ(e.GetDriveTypeW(), DRIVE_REMOVABLE);
  EXPECT_EQ(MountPaths(e, kE), (std::set<std::string>{"E:\\", "C:\\mnt\\e\\"}));
  EXPECT_EQ(Text(e.GetDriveLetterPath()), "E:\\");
  ExpectError(Thrown([&] { (void)e.GetMountPath(2); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);

  // A volume whose names need more than the first request's 256 units gets them all.
  const KB::KVolume h{KB::KString(kH)};
  std::set<std::string> expected;
  for (int i = 0; i < kHFolders; ++i) expected.insert(HFolder(i));
  EXPECT_EQ(MountPaths(h, kH), expected);
}

// Here the volume is built from a path under its unique name, and the dir part must not show up in
// GetGuidPath. Having a mount path is not enough for GetDriveLetterPath: F has one, yet the call
// raises SVC_NOT_FOUND.
TEST_F(VolumeTest, AFolderOnlyVolumeHasNoDriveLetterPathAndMapsBelowItsFolder) {
  const KB::KVolume f{KB::KString(kF + "dir")};
  EXPECT_EQ(Text(f.GetGuidPath()), kF);
  EXPECT_EQ(MountPaths(f, kF), std::set<std::string>{"C:\\mnt\\f\\"});
  ExpectError(Thrown([&] { (void)f.GetDriveLetterPath(); }), KB::TRACE_CRITICAL, SVC_NOT_FOUND,
              KB::KErrorBase::KB_ERROR);
  // The flag matters only when no mount path exists, so both values must give the same mapping
  // here: the unique name is replaced by the mount folder and the rest, dir\file, is kept.
  for (const bool mustMap : {false, true}) {
    EXPECT_EQ(Text(KB::KVolume::GetPathForUniqueVolumeName(KB::KString(kF + "dir\\file"), mustMap)),
              "C:\\mnt\\f\\dir\\file");
  }
  // E could be mapped to its letter or to C:\mnt\e\; the letter is the one expected.
  EXPECT_EQ(Text(KB::KVolume::GetPathForUniqueVolumeName(KB::KString(kE + "dir\\x"), true)),
            "E:\\dir\\x");
}

// Without mustMap the path comes back unchanged; with it the call raises SVC_NOT_FOUND under
// TRACE_SUP_EXC, not under the TRACE_CRITICAL that GetDriveLetterPath uses for the same code. The
// volume object itself can still be built and simply has no mount paths.
TEST_F(VolumeTest, AVolumeWithoutMountPathsKeepsThePathOrRefusesWith64) {
  const KB::KString path(kG + "x");
  EXPECT_EQ(Text(KB::KVolume::GetPathForUniqueVolumeName(path, false)), kG + "x");
  ExpectError(Thrown([&] { (void)KB::KVolume::GetPathForUniqueVolumeName(path, true); }),
              KB::TRACE_SUP_EXC, SVC_NOT_FOUND, KB::KErrorBase::KB_ERROR);
  const KB::KVolume g{path};
  EXPECT_EQ(g.GetMountPathCount(), 0u);
  ExpectError(Thrown([&] { (void)g.GetDriveLetterPath(); }), KB::TRACE_CRITICAL, SVC_NOT_FOUND,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(VolumeTest, TheMachinesVolumesComeWithTheirMountPaths) {
  std::vector<KB::KVolume> volumes(1);  // appended to, not cleared
  KB::KVolume::BuildVolumeList(volumes);
  // One element was there before and the machine has five volumes, C, E, F, G and H, which makes
  // six. The loop below therefore starts at 1.
  ASSERT_EQ(volumes.size(), 6u);
  std::set<std::string> names;
  for (size_t i = 1; i < volumes.size(); ++i) names.insert(Text(volumes[i].GetGuidPath()));
  EXPECT_EQ(names, (std::set<std::string>{kC, kE, kF, kG, kH}));
  // The search starts at element 0, the default-constructed volume, so GetGuidPath has to answer
  // for that one too instead of raising an error.
  const auto e = std::find_if(volumes.begin(), volumes.end(),
                              [](KB::KVolume const& v) { return Text(v.GetGuidPath()) == kE; });
  ASSERT_NE(e, volumes.end());
  EXPECT_EQ(e->GetMountPathCount(), 2u);
  // The mount manager's points, appended: each volume's GUID name and drive letter, in the
  // machine's order, one id per volume.
  std::vector<KB::KVolume::_tagKERNEL_PATH> kernel(1);
  KB::KVolume::BuildKernelPathList(kernel);
  // The element already there plus two points each for C and E make five, which covers every index
  // read below. Index 3, between C's letter and E's letter, is not checked.
  ASSERT_GE(kernel.size(), 5u);
  EXPECT_EQ(Text(kernel[0].symbolicName), "");
  EXPECT_EQ(Text(kernel[1].symbolicName), "\\??\\Volume{c0000000-0000-0000-0000-00000000000c}");
  EXPECT_EQ(Text(kernel[1].deviceName), "\\Device\\HarddiskVolume1");
  EXPECT_EQ(Text(kernel[2].symbolicName), "\\DosDevices\\C:");
  EXPECT_EQ(Text(kernel[2].identifier), Text(kernel[1].identifier));
  EXPECT_EQ(Text(kernel[4].symbolicName), "\\DosDevices\\E:");
  EXPECT_EQ(Text(kernel[4].deviceName), "\\Device\\HarddiskVolume2");
  EXPECT_NE(Text(kernel[4].identifier), Text(kernel[1].identifier));
}

// The lookups take paths with and without a closing backslash, for a root as for a mount folder.
// GetVolumePath stops at the innermost mount point: C:\mnt\e\dir belongs to C:\mnt\e\, not to C:\.
TEST_F(VolumeTest, PathLookups) {
  EXPECT_EQ(Text(KB::KVolume::GetUniqueVolumeNameForPath("E:")), kE);
  EXPECT_EQ(Text(KB::KVolume::GetUniqueVolumeNameForPath("E:\\")), kE);
  // A file that is not there on a volume that is still resolves; a missing drive does not.
  EXPECT_EQ(Text(KB::KVolume::GetUniqueVolumeNameForPath("E:\\dir\\missing")), kE);
  ExpectError(Thrown([] { (void)KB::KVolume::GetUniqueVolumeNameForPath("Q:\\x"); }),
              KB::TRACE_CRITICAL, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(Text(KB::KVolume::GetVolumePath("C:\\plain")), "C:\\");
  EXPECT_EQ(Text(KB::KVolume::GetVolumePath("C:\\mnt\\e\\dir")), "C:\\mnt\\e\\");
  EXPECT_EQ(Text(KB::KVolume::GetMountPathDestination("C:\\mnt\\f")), kF);
  EXPECT_EQ(Text(KB::KVolume::GetMountPathDestination("E:\\")), kE);
  // A plain folder is no mount point. Only the mask, the type and a code other than zero are
  // fixed, so the exact original code may change without breaking the test.
  const KB::KError none = Thrown([] { (void)KB::KVolume::GetMountPathDestination("C:\\plain"); });
  ASSERT_TRUE(none.IsErrorSet());
  EXPECT_EQ(none.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_EQ(none.GetType(), KB::KErrorBase::KB_ERROR);
  EXPECT_NE(none.GetOriginalCcode(), 0u);

  struct Case {
    const char* path;
    bool driveLetter;
  };
  // True needs a letter, a colon and at most one backslash, in either case of the letter. Anything
  // below the root, a digit in place of the letter, a colon alone and the empty text are all
  // false.
  const Case cases[] = {{"C:", true},       {"c:\\", true},
                        {"E:\\dir", false}, {"\\\\?\\Volume{e0000000-0000}\\", false},
                        {"1:\\", false},    {":", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KB::KVolume::IsPathDriveLetter(c.path), c.driveLetter);
  }
}

TEST_F(VolumeTest, KernelPathsAndPlexesOfTheSystemAreNoneAndRecordsNeverAsk) {
  const KB::KVolume c{KB::KString("C:\\")};
  // With both counts at zero, index 0 is already out of range and must be refused, as the calls
  // below show.
  EXPECT_EQ(c.GetKernelPathCount(), 0u);
  EXPECT_EQ(c.GetPlexCount(), 0u);
  ExpectError(Thrown([&] { (void)c.GetPlex(0); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)c.GetKernelPath(0); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);

  // A record names a volume this machine lacks: nothing is asked of the system.
  KB::KVolume::_tagVOL_INFO info;
  info.guid = "\\\\?\\Volume{dead0000-0000-0000-0000-00000000beef}\\";
  info.driveType = DRIVE_FIXED;
  info.volumeType = 13;
  KB::KVolume rebuilt(info);
  EXPECT_TRUE(rebuilt.IsInitialized());
  EXPECT_EQ(rebuilt.GetMountPathCount(), 0u);
  EXPECT_EQ(rebuilt.GetKernelPathCount(), 0u);
  EXPECT_EQ(rebuilt.GetPlexCount(), 0u);
  // The lists of a rebuilt volume are filled by the caller alone. GetDriveLetterPath then works
  // from the added pair, although the machine has no drive D.
  rebuilt.AddMountPath({"D:\\", info.guid});
  rebuilt.AddKernelPath({"\\Device\\HarddiskVolume9", "\\DosDevices\\D:", "id"});
  KB::KVolumePlex plex(KB::KVolumePlex::_tagPLEX_INFO{1u << 30, 65536});
  // An extent is given as disk index, a second number, offset and size, so the 1024 here is the
  // offset read back further down.
  plex.AddExtent({1, 2, 1024, 4096});
  rebuilt.AddPlex(plex);
  // A plex with neither size nor extents is accepted and counted like any other, so the two plexes
  // have indexes 0 and 1 and index 2 is refused.
  rebuilt.AddPlex(KB::KVolumePlex());
  EXPECT_EQ(rebuilt.GetMountPathCount(), 1u);
  EXPECT_EQ(Text(rebuilt.GetDriveLetterPath()), "D:\\");
  EXPECT_EQ(rebuilt.GetKernelPathCount(), 1u);
  EXPECT_EQ(Text(rebuilt.GetKernelPath(0).symbolicName), "\\DosDevices\\D:");
  ASSERT_EQ(rebuilt.GetPlexCount(), 2u);
  EXPECT_EQ(rebuilt.GetPlex(0).GetSize(), 1u << 30);
  EXPECT_EQ(rebuilt.GetPlex(0).GetExtent(0).offset, 1024u);
  ExpectError(Thrown([&] { (void)rebuilt.GetPlex(2); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)rebuilt.GetKernelPath(1); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  // A copy carries the lists.
  const KB::KVolume copy(rebuilt);
  EXPECT_EQ(copy.GetMountPathCount(), 1u);
  EXPECT_EQ(copy.GetPlexCount(), 2u);
  EXPECT_EQ(copy.GetKernelPathCount(), 1u);

  // What needs an initialised volume refuses a cleared one.
  KB::KVolume cleared;
  // The refusal covers loading from the system, adding a record by hand and reading a value alike.
  // Each call is wrapped so that one loop can check all five for the same error.
  const std::function<void()> calls[] = {
      [&] { cleared.LoadMountPaths(); },      [&] { cleared.LoadKernelPaths(); },
      [&] { cleared.LoadPlexes(); },          [&] { cleared.AddKernelPath({}); },
      [&] { (void)cleared.GetDriveTypeW(); },
  };
  for (const auto& call : calls) {
    ExpectError(Thrown(call), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  }
}

// The less-than operator is turned round, so the greater name comes first. Names that differ only
// in case must be equal and neither may be less than the other; otherwise a std::set would hold
// the same volume twice.
TEST_F(VolumeTest, VolumesCompareByNameWhateverTheCaseAndSortDescending) {
  auto record = [](const char* guid) {
    KB::KVolume::_tagVOL_INFO info;
    info.guid = guid;
    return KB::KVolume(info);
  };
  const KB::KVolume lower = record("\\\\?\\Volume{abc}\\");
  const KB::KVolume upper = record("\\\\?\\VOLUME{ABC}\\");
  const KB::KVolume b = record("\\\\?\\Volume{b}\\");
  const KB::KVolume bigA = record("\\\\?\\Volume{A}\\");
  EXPECT_TRUE(lower == upper);
  EXPECT_FALSE(lower != upper);
  EXPECT_FALSE(lower < upper);
  EXPECT_FALSE(upper < lower);
  EXPECT_TRUE(b != bigA);
  // "b" sorts after "A" once case is ignored (in byte order 'A' < 'b' too, but not 'B' < 'a').
  EXPECT_TRUE(b < bigA);
  EXPECT_FALSE(bigA < b);
  // This pair tells the two rules apart: 'B' is 66 and 'a' is 97, so a descending byte order would
  // put a first, while without case b is greater than a and B comes first.
  const KB::KVolume bigB = record("\\\\?\\Volume{B}\\");
  const KB::KVolume a = record("\\\\?\\Volume{a}\\");
  EXPECT_TRUE(bigB < a) << "case must be ignored: 'B' is below 'a' in byte order";
  std::set<KB::KVolume> ordered{a, bigB, lower};
  std::vector<std::string> names;
  for (KB::KVolume const& v : ordered) names.push_back(Text(v.GetGuidPath()));
  // The closing brace takes part in the comparison: after the shared "{a" stands '}' (125) in one
  // name and 'b' (98) in the other, so {a} is the greater and precedes {abc} in descending order.
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\?\\Volume{B}\\", "\\\\?\\Volume{a}\\",
                                             "\\\\?\\Volume{abc}\\"}));
}

TEST_F(VolumeTest, AFixedVolumeLoadsItsFileSystemInformationOnce) {
  fs::create_directories(world_ / "c" / "Windows");
  // The Windows directory's path map, as the kernel's start sets it.
  ASSERT_EQ(OsdSetSystemPathMaps(), SVC_OK);
  // The destructor runs when the test body ends, also when a later ASSERT leaves it early, and so
  // before TearDown closes the service layer that holds the maps. Being declared ahead of the
  // volumes, it runs after they are destroyed.
  struct ClearMaps {
    ~ClearMaps() {
      for (const unsigned int map : {12u, 14u, 18u}) {
        EXPECT_EQ(SvcSetPathMap(static_cast<PATH_MAP>(map), nullptr), SVC_OK);
      }
    }
  } clearMaps;
  const KB::KVolume c{KB::KString("C:\\Windows")};
  EXPECT_EQ(Text(c.GetLabel()), "System");
  EXPECT_EQ(Text(c.GetFsType()), "NTFS");
  EXPECT_GT(c.GetClusterSize(), 0u);
  EXPECT_TRUE(c.IsSystem());
  EXPECT_FALSE(c.IsCompressed());
  // A basic volume, which no dynamic pack holds, is a simple one to the disk service.
  EXPECT_EQ(c.GetVolumeType(), 10u);
  EXPECT_EQ(c.GetVolumeSize(), 0u);  // no plex
  // The count is taken after the getters above have already caused the load, so any further call
  // to Windows by GetVolumeInfo would show as a difference.
  const uint64_t calls = W32SimCallCount("GetVolumeInformationW");
  EXPECT_EQ(Text(c.GetVolumeInfo().label), "System");
  EXPECT_EQ(W32SimCallCount("GetVolumeInformationW"), calls);  // loaded once

  const KB::KVolume f{KB::KString(kF)};
  EXPECT_EQ(Text(f.GetLabel()), "Data");
  EXPECT_EQ(Text(f.GetFsType()), "ReFS");
  EXPECT_FALSE(f.IsSystem());
  // A removable volume reads nothing.
  const KB::KVolume e{KB::KString("E:\\")};
  // The world labels this volume Stick, so an empty label shows that nothing was read, not that
  // there was nothing to read.
  EXPECT_EQ(Text(e.GetLabel()), "");
  EXPECT_EQ(e.GetClusterSize(), 0u);
  // A fixed volume whose information Windows cannot give loads empty and goes on.
  Mark();
  const KB::KVolume g{KB::KString(kG)};
  EXPECT_EQ(Text(g.GetLabel()), "");
  EXPECT_EQ(Text(g.GetFsType()), "");
  EXPECT_EQ(g.GetClusterSize(), 0u);
  EXPECT_FALSE(g.IsSystem());
  // Four getters ran on g, yet one message is expected: a failed load also counts as done and is
  // not tried again by the next getter.
  EXPECT_EQ(Lines("Failed to get volume information").size(), 1u);
  // A record answers from itself.
  KB::KVolume::_tagVOL_INFO info;
  info.guid = "\\\\?\\Volume{dead}\\";
  info.label = "Old";
  info.driveType = DRIVE_FIXED;
  info.compressed = true;
  KB::KVolume rebuilt(info);
  EXPECT_EQ(Text(rebuilt.GetLabel()), "Old");
  EXPECT_TRUE(rebuilt.IsCompressed());
  KB::KVolumePlex mirror(KB::KVolumePlex::_tagPLEX_INFO{300, 0});
  mirror.AddExtent({0, 1, 0, 100});
  mirror.AddExtent({1, 1, 0, 200});
  rebuilt.AddPlex(mirror);
  rebuilt.AddPlex(mirror);
  // Each plex has 300 bytes, by its own size and by its extents 100 + 200. Adding up both copies
  // would give 600, but a mirror's second plex holds no further room.
  EXPECT_EQ(rebuilt.GetVolumeSize(), 300u);  // the first plex only
  ExpectError(Thrown([] { (void)KB::KVolume().GetLabel(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
}

// The two texts come from different calls and differ for 14: GetVolumeTypeString names it, while
// GetVolumeTypeDescription answers Unknown. The values 0 and 15 lie outside the named range 10 to
// 14 and give Unknown in both.
TEST_F(VolumeTest, VolumeTypeTexts) {
  struct Case {
    uint32_t type;
    const char* text;
    const char* description;
  };
  const Case cases[] = {{10, "Simple", "Simple"},
                        {11, "Spanned", "Spanned"},
                        {12, "Striped", "Striped"},
                        {13, "Mirrored", "Mirrored"},
                        {14, "Striped with parity", "Unknown"},
                        {0, "Unknown", "Unknown"},
                        {15, "Unknown", "Unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    KB::KVolume::_tagVOL_INFO info;
    info.guid = "\\\\?\\Volume{1}\\";
    info.volumeType = c.type;
    EXPECT_EQ(Text(KB::KVolume(info).GetVolumeTypeString()), c.text);
    EXPECT_EQ(Text(KB::KVolume::GetVolumeTypeDescription(c.type)), c.description);
  }
}

class VolumePlexTest : public WorldClassLayerTest {};

// A plex tracks its sizes and its extents separately: a record supplies the sizes but leaves the
// extents unset, and adding an extent does not supply the sizes. Reading the part that is unset
// raises SVC_BAD_ARGUMENT, and this includes the extent count, which does not answer zero.
TEST_F(VolumePlexTest, SizeAndExtentsAnswerOnlyOnceSet) {
  KB::KVolumePlex fromRecord(KB::KVolumePlex::_tagPLEX_INFO{1073741824, 65536});
  EXPECT_EQ(fromRecord.GetSize(), 1073741824u);
  EXPECT_EQ(fromRecord.GetStripeSize(), 65536u);
  ExpectError(Thrown([&] { (void)fromRecord.GetExtentCount(); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  fromRecord.AddExtent({0, 1, 512, 1024});
  EXPECT_EQ(fromRecord.GetExtentCount(), 1u);

  KB::KVolumePlex bare;
  const std::function<void()> refused[] = {
      [&] { (void)bare.GetExtentCount(); },
      [&] { (void)bare.GetExtent(0); },
      [&] { (void)bare.GetSize(); },
      [&] { (void)bare.GetStripeSize(); },
  };
  for (const auto& call : refused) {
    ExpectError(Thrown(call), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  }
  bare.AddExtent({3, 1, 0, 100});
  bare.AddExtent({4, 1, 200, 300});
  EXPECT_EQ(bare.GetExtentCount(), 2u);
  // The extents hold 100 + 300 = 400, but GetSize does not fall back on their sum; it still
  // refuses because no size was set.
  ExpectError(Thrown([&] { (void)bare.GetSize(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)bare.GetExtent(2); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);

  KB::KVolumePlex copy(bare);
  ASSERT_EQ(copy.GetExtentCount(), 2u);
  EXPECT_EQ(copy.GetExtent(0).diskIndex, 3u);
  EXPECT_EQ(copy.GetExtent(1).diskIndex, 4u);
  EXPECT_EQ(copy.GetExtent(1).size, 300u);
  // The copy takes over what is unset as well: it has both extents and still refuses its size.
  ExpectError(Thrown([&] { (void)copy.GetSize(); }), KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT,
              KB::KErrorBase::KB_ERROR);
  // Assignment replaces the whole state: the two extents give way to the single one of fromRecord,
  // and the size that was refused before now answers.
  copy = fromRecord;
  EXPECT_EQ(copy.GetSize(), 1073741824u);
  EXPECT_EQ(copy.GetExtentCount(), 1u);
}

}  // namespace
