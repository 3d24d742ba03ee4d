// The restore side of the bundle stream manager and the restore streams, over bundles that a
// header manager writes into memory from files of the stand-in world: each header goes to the
// stream of its id (made on demand, those below it too), each stream restores its own files in
// the order it was given them, whatever is interleaved with them; a file is complete only at its
// empty data header, so a failure, a cut stream or a next descriptor leaves the old file in
// place; names that leave their volume or the alternate folder are refused before anything is
// made; in disaster-recovery mode a failed file is traced and the restore goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kheadermanager.h"
#include "krestoretarget.h"
#include "ksysobjctx.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// Bytes whose pattern shows a block out of place.
std::string Pattern(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed + i / 997) & 0xFF);
  return bytes;
}

using vam_bundle::BundleWriter;
using vam_bundle::Saved;

class BundleRestoreTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"registry",
             "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session "
             "Manager\n"}};
  }

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
    client_->InitializeForRestore_Stage1({});
    ASSERT_EQ(client_->GetKind(), vam::kContextRestore);
    objectCtx_ = std::make_unique<vam::KSysObjCtx>(client_.get(), nullptr);
    bundle_ = std::make_unique<vam::KBundleManager>();
    for (uint32_t traceClass : {uint32_t{vam::kTraceVam}, uint32_t{vam::kTraceVamStream}}) {
      SvcEnableMessage(static_cast<TRACE_MESSAGE>(traceClass));
    }
  }

  void TearDown() override {
    SvcGetGlobalDataEx()->startFlags.store(SvcGetGlobalDataEx()->startFlags.load() &
                                           ~uint32_t{SVC_START_DR_MODE});
    bundle_.reset();
    objectCtx_.reset();
    client_.reset();
    VamTest::TearDown();
  }

  static fs::path Host(std::string const& relative) {
    return fresh_world::Environment::Folder() / "c" / relative;
  }
  static void Put(std::string const& relative, std::string const& bytes) {
    fs::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative), std::ios::binary) << bytes;
  }
  static std::string Get(std::string const& relative) {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> Tree(std::string const& relative) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto const& entry : fs::recursive_directory_iterator(Host(relative), ignored)) {
      names.push_back(fs::relative(entry.path(), Host(relative)).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Backs a file of the world up as a backup stream would.
  static Saved BackUp(std::string const& relative, std::string const& bytes) {
    Put(relative, bytes);
    std::string path = "C:\\" + relative;
    std::replace(path.begin(), path.end(), '/', '\\');
    return vam_bundle::SaveFile(Text(path));
  }

  // The object's restore loop: every descriptor and data header queued for its stream, the
  // streams' errors at the end; the manager closed on every path.
  uint32_t Restore(std::vector<uint8_t> const& bytes, uint32_t mode = 0,
                   std::string const& alternate = "", uint32_t option = 1) {
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = bytes;
    auto* reader = new vam::KHeaderManager(io, "KHeaderManager");
    const KB::KString alternatePath = Text(alternate);
    const uint32_t status = StatusOf([&] {
      bundle_->OpenStream(objectCtx_.get(), nullptr, 0, reader, false, false);
      for (;;) {
        (void)reader->ReadHeader();
        const uint32_t type = reader->GetCurrentType();
        if (type == ODS::VamFormat::FILE_DESCRIPTOR) {
          bundle_->SubmitFileBegin(mode, option, alternate.empty() ? nullptr : &alternatePath,
                                   vam::KBundleRestoreEntry::NoTransaction());
        } else if (type == ODS::VamFormat::FILE_DATA) {
          bundle_->SubmitFileData();
        } else if (type == ODS::VamFormat::BUNDLE_END) {
          bundle_->GetStreamManager().ReportStreamErrors();
          return;
        }
      }
    });
    streamsMade_ = bundle_->GetStreamManager().GetStreamCount();
    const uint32_t closed = StatusOf([&] { bundle_->Deinitialize(); });
    return status != SVC_OK ? status : closed;
  }

  // The sequence ids each stream processed, in its order.
  std::map<uint32_t, std::vector<uint32_t>> Processed() {
    std::map<uint32_t, std::vector<uint32_t>> processed;
    const std::regex line(R"(Restore stream \[(\d+)\] processing entry [^]*sequence (\d+))");
    for (std::string const& text : Lines(" processing entry ")) {
      std::smatch match;
      if (!std::regex_search(text, match, line)) continue;
      processed[std::stoul(match[1])].push_back(static_cast<uint32_t>(std::stoul(match[2])));
    }
    return processed;
  }

  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
  std::unique_ptr<vam::KBundleManager> bundle_;
  size_t streamsMade_ = 0;
};

// Streams 0 and 2 in the headers: three streams, the one in between never given an entry.
TEST_F(BundleRestoreTest, HeadersOfStreamsZeroAndTwoMakeThreeStreamsTheMiddleOneIdle) {
  const Saved a = BackUp("src/a.bin", Pattern(70000, 1));
  const Saved b = BackUp("src/b.bin", Pattern(5000, 2));
  BundleWriter writer;
  writer.File(0, a, "C:\\src\\a.bin");
  writer.File(2, b, "C:\\src\\b.bin");
  ASSERT_EQ(Restore(writer.End(), 0, "C:\\out"), SVC_OK);
  EXPECT_EQ(streamsMade_, 3u);
  EXPECT_EQ(Get("out/src/a.bin"), Pattern(70000, 1));
  EXPECT_EQ(Get("out/src/b.bin"), Pattern(5000, 2));
  const auto processed = Processed();
  EXPECT_EQ(processed.count(1), 0u);
  // The descriptor, the data chunks and the empty data header of each file.
  EXPECT_EQ(processed.at(0).size(), 1u + (a.stream.size() + 4095) / 4096 + 1);
  EXPECT_EQ(processed.at(2).size(), 1u + (b.stream.size() + 4095) / 4096 + 1);
  // Every entry went back to the pool.
  EXPECT_FALSE(bundle_->IsOpen());
}

// Two streams' headers interleaved chunk by chunk: each stream takes its own in the order they
// were read, and every file comes back whole.
TEST_F(BundleRestoreTest, InterleavedStreamsRestoreEachInItsOwnOrder) {
  std::vector<Saved> saved;
  for (int file = 0; file < 6; ++file) {
    saved.push_back(BackUp("src/f" + std::to_string(file), Pattern(3000 + file * 2500, file)));
  }
  BundleWriter writer;
  // Files 0, 2, 4 on stream 0 and 1, 3, 5 on stream 1, a pair at a time, chunks alternating.
  for (int pair = 0; pair < 3; ++pair) {
    const int first = 2 * pair;
    const int second = first + 1;
    writer.Descriptor(0, saved[first], {{"C:\\src\\f" + std::to_string(first), ""}});
    writer.Descriptor(1, saved[second], {{"C:\\src\\f" + std::to_string(second), ""}});
    const std::string& one = saved[first].stream;
    const std::string& two = saved[second].stream;
    for (size_t at = 0; at < std::max(one.size(), two.size()); at += 1000) {
      if (at < one.size()) writer.DataChunk(0, one.substr(at, 1000));
      if (at < two.size()) writer.DataChunk(1, two.substr(at, 1000));
    }
    writer.DataChunk(0, "");
    writer.DataChunk(1, "");
  }
  ASSERT_EQ(Restore(writer.End(), 0, "C:\\out"), SVC_OK);
  EXPECT_EQ(streamsMade_, 2u);
  for (int file = 0; file < 6; ++file) {
    EXPECT_EQ(Get("out/src/f" + std::to_string(file)), Pattern(3000 + file * 2500, file)) << file;
  }
  const auto processed = Processed();
  ASSERT_EQ(processed.size(), 2u);
  for (auto const& [stream, sequences] : processed) {
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end())) << stream;
    EXPECT_GT(sequences.size(), 6u) << stream;
  }
}

// A write that fails: the restore ends with it and the file is not left half written, or, in
// disaster-recovery mode, the failure is traced and the next file is restored.
TEST_F(BundleRestoreTest, AFailedFileEndsTheRestoreOrInRecoveryModeIsTracedAndPassed) {
  const Saved a = BackUp("src/a", Pattern(20000, 3));
  const Saved b = BackUp("src/b", Pattern(9000, 4));
  BundleWriter writer;
  writer.File(0, a, "C:\\src\\a");
  writer.File(0, b, "C:\\src\\b");
  const std::vector<uint8_t> bundle = writer.End();
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery);
    fs::remove_all(Host("out"));
    const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load() & ~uint32_t{SVC_START_DR_MODE};
    SvcGetGlobalDataEx()->startFlags.store(recovery ? flags | SVC_START_DR_MODE : flags);
    const size_t traced = Lines(" failed to restore file ").size();
    W32SimFailCalls("BackupWrite", 1, ERROR_DISK_FULL);
    const uint32_t status = Restore(bundle, 0, "C:\\out");
    W32SimFailCalls("BackupWrite", 0, 0);
    EXPECT_EQ(Lines(" failed to restore file ").size(), traced + 1);
    EXPECT_FALSE(fs::exists(Host("out/src/a")));
    if (recovery) {
      EXPECT_EQ(status, SVC_OK);
      EXPECT_EQ(Get("out/src/b"), Pattern(9000, 4));
      EXPECT_EQ(Tree("out/src"), std::vector<std::string>{"b"});
    } else {
      EXPECT_NE(status, SVC_OK);
      EXPECT_FALSE(fs::exists(Host("out/src/b")));
    }
  }
}

// Names that are no plain names below their volume, links on another volume, a stream id a
// backup never writes and a path count the list does not hold: 4055, and nothing is made.
TEST_F(BundleRestoreTest, RefusedDescriptorsGive4055AndWriteNothing) {
  const Saved a = BackUp("src/a", "content");
  struct Case {
    char const* name;
    uint32_t stream;
    std::vector<std::pair<std::string, std::string>> names;
  };
  const Case cases[] = {
      {"dot dot", 0, {{"C:\\src\\..\\..\\a", ""}}},
      {"relative", 0, {{"src\\a", ""}}},
      {"link on another volume", 0, {{"C:\\src\\a", "A"}, {"D:\\src\\a2", ""}}},
      {"short name with a separator", 0, {{"C:\\src\\a", "x\\y"}}},
      {"stream 3", 3, {{"C:\\src\\a", ""}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("out"));
    BundleWriter writer;
    writer.Descriptor(c.stream, a, c.names);
    writer.Data(c.stream, a.stream);
    EXPECT_EQ(Restore(writer.End(), 0, "C:\\out"), vam::kStatusCorruptRecord);
    EXPECT_FALSE(fs::exists(Host("out")));
    EXPECT_LE(streamsMade_, 1u);
  }
  // A count of two paths with one in the list.
  BundleWriter writer;
  writer.Descriptor(0, a, {{"C:\\src\\a", ""}});
  writer.Data(0, a.stream);
  std::vector<uint8_t> bundle = writer.End();
  const size_t descriptor = writer.Boundaries()[0];
  bundle[descriptor + ODS::VamFormat::OFF_V1_PATH_COUNT] = 2;
  const size_t before = Lines("Failed to detect all reported paths, reported 2 detected 1").size();
  EXPECT_EQ(Restore(bundle, 0, "C:\\out"), vam::kStatusCorruptRecord);
  EXPECT_EQ(Lines("Failed to detect all reported paths, reported 2 detected 1").size(), before + 1);
  EXPECT_FALSE(fs::exists(Host("out")));
}

// Alternate mode 1: the file itself directly in the alternate folder, its links keeping their
// folders below it.
TEST_F(BundleRestoreTest, ModeOnePutsTheFileInTheAlternateFolderAndItsLinksBelowIt) {
  const Saved f = BackUp("a/b/f.txt", Pattern(12000, 5));
  BundleWriter writer;
  writer.Descriptor(0, f, {{"C:\\a\\b\\f.txt", ""}, {"C:\\a\\c\\g.txt", ""}});
  writer.Data(0, f.stream);
  ASSERT_EQ(Restore(writer.End(), vam::kAlternateModeFileName, "C:\\alt"), SVC_OK);
  EXPECT_EQ(Tree("alt"), (std::vector<std::string>{"a", "a/c", "a/c/g.txt", "f.txt"}));
  EXPECT_EQ(Get("alt/f.txt"), Pattern(12000, 5));
  EXPECT_EQ(fs::hard_link_count(Host("alt/f.txt")), 2u);
  EXPECT_TRUE(fs::equivalent(Host("alt/f.txt"), Host("alt/a/c/g.txt")));
}

// Restores written beside their targets leave one temporary folder per stream and one restart
// move per file in the object context, once, though the streams are stopped twice.
TEST_F(BundleRestoreTest, TemporaryFoldersAndRestartMovesReachTheObjectContextOnce) {
  std::vector<Saved> saved;
  BundleWriter writer;
  for (int file = 0; file < 4; ++file) {
    const std::string name = "live/f" + std::to_string(file);
    saved.push_back(BackUp(name, Pattern(2000, 10 + file)));
    Put(name, "in use");
    writer.File(file % 2, saved.back(), "C:\\live\\f" + std::to_string(file));
  }
  ASSERT_EQ(Restore(writer.End(), 0, "", KB::KBackupFile::OPT_MOVE_ON_REBOOT_ALWAYS), SVC_OK);
  EXPECT_EQ(objectCtx_->GetTempPaths().size(), 2u);
  EXPECT_EQ(objectCtx_->GetPendingRenames().GetPendingRenameCount(), 4u);
  // The bundle manager's destruction stops the streams once more.
  bundle_.reset();
  EXPECT_EQ(objectCtx_->GetTempPaths().size(), 2u);
  EXPECT_EQ(objectCtx_->GetPendingRenames().GetPendingRenameCount(), 4u);
  for (int file = 0; file < 4; ++file) EXPECT_EQ(Get("live/f" + std::to_string(file)), "in use");
}

// A stream that died holds its queued entries: the reader that goes on queueing for it hears
// the stream's error instead of waiting for a free entry for ever.
TEST_F(BundleRestoreTest, EntriesQueuedForADeadStreamDoNotHoldTheReader) {
  const Saved a = BackUp("src/a", Pattern(100, 6));
  BundleWriter writer;
  writer.Descriptor(1, a, {{"C:\\src\\..\\a", ""}});
  for (uint32_t chunk = 0; chunk < 3 * vam::kRestoreEntryCount; ++chunk) writer.DataChunk(1, "x");
  writer.DataChunk(1, "");
  writer.File(0, a, "C:\\src\\b");
  EXPECT_EQ(Restore(writer.End(), 0, "C:\\out"), vam::kStatusCorruptRecord);
  EXPECT_FALSE(fs::exists(Host("out/src/a")));
}

// A restore over existing files with each write, flush, rename and setting of the stand-in
// failing in turn, and the bundle cut at every header boundary: each target is the old file or
// the new one, whole, and nothing else is left beside them.
TEST_F(BundleRestoreTest, FaultsAndCutsLeaveEachTargetOldOrNewAndWhole) {
  std::vector<Saved> saved;
  BundleWriter writer;
  const int files = 3;
  for (int file = 0; file < files; ++file) {
    saved.push_back(BackUp("src/f" + std::to_string(file), Pattern(9000 + 4000 * file, file)));
    writer.File(file % 2, saved.back(), "C:\\dst\\f" + std::to_string(file));
  }
  const std::vector<uint8_t> bundle = writer.End();
  // Beside the targets only what waits for deletion at the restart.
  auto check = [&](uint32_t status, size_t queued) {
    std::vector<std::string> expected;
    for (int file = 0; file < files; ++file) {
      const std::string name = "f" + std::to_string(file);
      expected.push_back(name);
      const std::string now = Get("dst/" + name);
      const bool old = now == "old " + name;
      EXPECT_TRUE(old || now == Pattern(9000 + 4000 * file, file)) << name;
      if (status == SVC_OK) {
        EXPECT_FALSE(old) << name;
      }
    }
    std::vector<std::string> left = Tree("dst");
    EXPECT_EQ(left.size(), expected.size() + queued);
    for (std::string const& name : expected) {
      EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
    }
  };
  auto reset = [&] {
    fs::remove_all(Host("dst"));
    for (int file = 0; file < files; ++file) {
      Put("dst/f" + std::to_string(file), "old f" + std::to_string(file));
    }
  };
  for (char const* call : {"BackupWrite", "FlushFileBuffers", "MoveFileW", "DeleteFileW",
                           "SetFileTime", "SetFileAttributesW"}) {
    bool fired = true;
    for (uint64_t passing = 0; fired && passing < 100; ++passing) {
      SCOPED_TRACE(std::string(call) + " after " + std::to_string(passing));
      reset();
      const unsigned long pending = objectCtx_->GetPendingRenames().GetPendingRenameCount();
      const uint64_t before = W32SimCallCount(call);
      W32SimFailCallAfter(call, passing, ERROR_ACCESS_DENIED);
      const uint32_t status = Restore(bundle);
      fired = W32SimCallCount(call) > before + passing;
      W32SimFailCalls(call, 0, 0);
      // A replaced file that cannot be deleted is queued for deletion at the restart.
      check(status, objectCtx_->GetPendingRenames().GetPendingRenameCount() - pending);
    }
    EXPECT_FALSE(fired) << call;
  }
  const std::vector<size_t>& cuts = writer.Boundaries();
  for (size_t cut = 0; cut + 1 < cuts.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cuts[cut]) + " bytes");
    reset();
    const std::vector<uint8_t> part(bundle.begin(), bundle.begin() + static_cast<long>(cuts[cut]));
    EXPECT_NE(Restore(part), SVC_OK);
    check(SVC_BAD_ARGUMENT, 0);
  }
}

// A folder that is a reparse point: a folder already there is left alone (its data headers,
// which then find no open file, are ignored); a file in its place is replaced by the folder.
TEST_F(BundleRestoreTest, AReparseFolderLeavesAFolderThereAndReplacesAFile) {
  Saved folder;
  folder.fields.attributes = 0x10 | 0x400;
  folder.fields.reparseType = 0xA0000003;
  for (bool wasFolder : {true, false}) {
    SCOPED_TRACE(wasFolder);
    fs::remove_all(Host("out"));
    if (wasFolder) {
      Put("out/r/inner", "inside");
    } else {
      Put("out/r", "a file");
    }
    BundleWriter writer;
    writer.Descriptor(0, folder, {{"C:\\out\\r", ""}});
    if (wasFolder) writer.DataChunk(0, "not a backup stream");
    writer.DataChunk(0, "");
    ASSERT_EQ(Restore(writer.End()), SVC_OK);
    EXPECT_TRUE(fs::is_directory(Host("out/r")));
    EXPECT_EQ(Tree("out/r"),
              wasFolder ? std::vector<std::string>{"inner"} : std::vector<std::string>{});
  }
}

// A failed encrypted folder is traced and passed; the file after it is judged by its own
// attributes, so a refused name there still ends the restore.
TEST_F(BundleRestoreTest, OnlyAnEncryptedFoldersOwnFailureIsPassed) {
  Saved folder;
  folder.fields.attributes = 0x10 | 0x4000;
  const Saved a = BackUp("src/a", "content");
  BundleWriter writer;
  writer.Descriptor(0, folder, {{"C:\\out\\secret", ""}});
  writer.DataChunk(0, "not an encrypted folder's stream");
  writer.DataChunk(0, "");
  writer.Descriptor(0, a, {{"C:\\out\\..\\..\\a", ""}});
  writer.Data(0, a.stream);
  const size_t passed = Lines(" failed to restore encrypted directory ").size();
  EXPECT_EQ(Restore(writer.End()), vam::kStatusCorruptRecord);
  EXPECT_EQ(Lines(" failed to restore encrypted directory ").size(), passed + 1);
  EXPECT_FALSE(fs::exists(Host("a")));
}

// Before an open there is no reader whose header could be queued.
TEST_F(BundleRestoreTest, AHeaderIsQueuedOnlyWhileTheManagerIsOpen) {
  EXPECT_EQ(StatusOf([&] { bundle_->SubmitFileData(); }), SVC_BAD_ARGUMENT);
  EXPECT_EQ(StatusOf([&] {
              bundle_->SubmitFileBegin(0, 1, nullptr, vam::KBundleRestoreEntry::NoTransaction());
            }),
            SVC_BAD_ARGUMENT);
  BundleWriter writer;
  ASSERT_EQ(Restore(writer.End()), SVC_OK);
  EXPECT_EQ(StatusOf([&] { bundle_->SubmitFileData(); }), SVC_BAD_ARGUMENT);
  EXPECT_EQ(bundle_->GetStreamManager().GetStreamCount(), 0u);
}

}  // namespace
