// Encrypted files of the Windows file-system agent over the stand-in world: an encrypted file's
// raw form as stream 5 in the native format (its data in the plain one), read once and whole
// and brought back encrypted; an encrypted directory encrypted before its files; a plain file
// restored over an encrypted one that is deleted first; an import refusing buffers of another
// stream; a cancel in the middle of an export; and plain data where the engine is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "wofs_fixture.h"
#include "wofs_int.h"
#include "wofs_objects.h"

namespace {

using namespace wofs_fixture;

constexpr uint32_t kEncrypted = FILE_ATTRIBUTE_ENCRYPTED;

DWORD Collect(BYTE* data, void* context, ULONG length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<char*>(data), length);
  return ERROR_SUCCESS;
}

LPCWSTR W(const std::u16string& path) {
  return reinterpret_cast<LPCWSTR>(path.c_str());
}

class WofsEfsTest : public WofsObjectTest {
 protected:
  // A file of C:\bk with `bytes`, marked encrypted.
  std::u16string Secret(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    const std::u16string path = WindowsPath(name);
    EXPECT_TRUE(EncryptFileW(W(path))) << GetLastError();
    return path;
  }

  // The world's raw form of an encrypted file, as its own export gives it.
  static std::string RawForm(const std::u16string& path) {
    void* context = nullptr;
    EXPECT_EQ(OpenEncryptedFileRawW(W(path), 0, &context), ERROR_SUCCESS);
    std::string raw;
    EXPECT_EQ(ReadEncryptedFileRaw(Collect, &raw, context), ERROR_SUCCESS);
    CloseEncryptedFileRaw(context);
    return raw;
  }

  static std::string StreamOf(const Backed& backed, uint32_t stream) {
    std::string bytes;
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId == stream) bytes += buffer.data;
    }
    return bytes;
  }

  static std::string Content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A path beneath C:\rs, which the test makes.
  _tagDTBPATH InRs(std::vector<std::pair<uint32_t, std::string>> below) {
    below.insert(below.begin(), {wofs::kClassDirectory, "rs"});
    return OnC(below);
  }
};

TEST_F(WofsEfsTest, AnEncryptedFileTravelsRawInTheNativeFormatAndAsDataInThePlainOne) {
  StartJob();
  const fs::path rs = Folder("c", "rs");
  const std::string bytes = obj_fixture::Random((3 << 20) + 777, 5);
  const std::u16string secret = Secret("secret", bytes);
  const std::u16string empty = Secret("empty", "");
  struct Case {
    const char* what;
    const char* source;
    uint32_t options;
    std::vector<uint32_t> streams;
    const char* restoredAs;
    bool restoredEncrypted;
  };
  const Case cases[] = {
      {"a native backup", "secret", 0, {5}, "n", true},
      {"a native backup of an empty file", "empty", 0, {5}, "ne", true},
      {"a plain backup", "secret", wofs::kJobNoNativeData, {1}, "p", false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    const std::u16string source = WindowsPath(one.source);
    const std::string raw = RawForm(source);
    const uint64_t exports = W32SimCallCount("ReadEncryptedFileRaw");
    const Backed backed = Backup(InBk(wofs::kClassFile, one.source), one.options);
    ASSERT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, uint32_t{ODS_STATUS_END_OF_OBJECT});
    EXPECT_EQ(backed.close, SVC_OK);
    EXPECT_EQ(backed.streams, one.streams);
    const uint32_t recorded = Word(backed.tags.at(wofs::kTagWindowsAttributes));
    if (one.options == 0) {
      // The export ran once, every byte of it in stream 5 once, each buffer at offset 0.
      EXPECT_EQ(W32SimCallCount("ReadEncryptedFileRaw") - exports, 1u);
      EXPECT_TRUE(StreamOf(backed, 5) == raw);
      EXPECT_EQ(StreamOf(backed, 5).size(),
                W32SIM_RAW_HEADER_SIZE + Content(root_ / one.source).size());
      for (const obj_fixture::Buffer& buffer : backed.buffers) {
        if (buffer.header.logStrId == 5) {
          EXPECT_EQ(buffer.header.offset, 0u);
        }
      }
      EXPECT_EQ(recorded & kEncrypted, kEncrypted);
    } else {
      EXPECT_EQ(W32SimCallCount("ReadEncryptedFileRaw"), exports);
      EXPECT_TRUE(backed.data == bytes);
      EXPECT_EQ(recorded & kEncrypted, 0u);
    }
    ASSERT_EQ(Restore(InRs({{wofs::kClassFile, one.restoredAs}}), backed.buffers), SVC_OK);
    EXPECT_TRUE(Content(rs / one.restoredAs) == Content(root_ / one.source));
    const std::u16string restored =
        u"C:\\rs\\" + std::u16string(one.restoredAs, one.restoredAs + strlen(one.restoredAs));
    EXPECT_EQ((GetFileAttributesW(W(restored)) & kEncrypted) != 0, one.restoredEncrypted);
  }
  // The empty file's stream 5 is the world's raw form of it: its header alone.
  EXPECT_EQ(RawForm(empty).size(), W32SIM_RAW_HEADER_SIZE);
  EXPECT_EQ(GetFileAttributesW(W(secret)) & kEncrypted, kEncrypted);
}

TEST_F(WofsEfsTest, AnEncryptedDirectoryIsEncryptedBeforeItsFiles) {
  StartJob();
  const fs::path rs = Folder("c", "rs");
  fs::create_directories(root_ / "vault");
  std::ofstream(root_ / "vault" / "f") << "inside";
  ASSERT_TRUE(EncryptFileW(u"C:\\bk\\vault"));
  ASSERT_TRUE(EncryptFileW(u"C:\\bk\\vault\\f"));
  const Backed directory = Backup(InBk(wofs::kClassDirectory, "vault"));
  ASSERT_EQ(directory.open, SVC_OK);
  // A directory has no raw form of its own: its backup stream, its encryption recorded.
  EXPECT_EQ(directory.streams, (std::vector<uint32_t>{1}));
  EXPECT_EQ(Word(directory.tags.at(wofs::kTagWindowsAttributes)) & kEncrypted, kEncrypted);
  const Backed file = Backup(OnC(
      {{wofs::kClassDirectory, "bk"}, {wofs::kClassDirectory, "vault"}, {wofs::kClassFile, "f"}}));
  ASSERT_EQ(file.streams, (std::vector<uint32_t>{5}));

  const uint64_t encrypts = W32SimCallCount("EncryptFileW");
  ASSERT_EQ(Restore(InRs({{wofs::kClassDirectory, "vault"}}), directory.buffers), SVC_OK);
  EXPECT_EQ(W32SimCallCount("EncryptFileW") - encrypts, 1u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\rs\\vault") & (FILE_ATTRIBUTE_DIRECTORY | kEncrypted),
            FILE_ATTRIBUTE_DIRECTORY | kEncrypted);
  ASSERT_EQ(
      Restore(InRs({{wofs::kClassDirectory, "vault"}, {wofs::kClassFile, "f"}}), file.buffers),
      SVC_OK);
  EXPECT_EQ(Content(rs / "vault" / "f"), "inside");
  EXPECT_EQ(GetFileAttributesW(u"C:\\rs\\vault\\f") & kEncrypted, kEncrypted);
  // The same directory from a plain backup is restored unencrypted over it.
  const Backed plain = Backup(InBk(wofs::kClassDirectory, "vault"), wofs::kJobNoNativeData);
  ASSERT_EQ(Restore(InRs({{wofs::kClassDirectory, "vault"}}), plain.buffers), SVC_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\rs\\vault") & kEncrypted, 0u);
}

TEST_F(WofsEfsTest, APlainFileRestoredOverAnEncryptedOneDeletesItFirstOr3013WhenItIsInUse) {
  StartJob();
  const fs::path rs = Folder("c", "rs");
  std::ofstream(root_ / "p") << "new and plain";
  const Backed backed = Backup(InBk(wofs::kClassFile, "p"));
  ASSERT_EQ(backed.streams, (std::vector<uint32_t>{1}));
  for (const char* name : {"x", "y"}) {
    std::ofstream(rs / name) << "old and encrypted";
    const std::u16string path = u"C:\\rs\\" + std::u16string(1, static_cast<char16_t>(name[0]));
    ASSERT_TRUE(EncryptFileW(W(path)));
  }
  // Deleted first, the file is written anew in its place rather than beside it.
  const uint64_t moves = W32SimCallCount("MoveFileExW");
  ASSERT_EQ(Restore(InRs({{wofs::kClassFile, "x"}}), backed.buffers), SVC_OK);
  EXPECT_EQ(W32SimCallCount("MoveFileExW"), moves);
  EXPECT_EQ(Content(rs / "x"), "new and plain");
  EXPECT_EQ(GetFileAttributesW(u"C:\\rs\\x") & kEncrypted, 0u);
  // Held open by another without delete sharing, it stays as it was, even where the job lets
  // files in use be restored beside them.
  const HANDLE held = CreateFileW(u"C:\\rs\\y", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  constexpr uint32_t kRestoreInUse = 0x10000;
  EXPECT_EQ(Restore(InRs({{wofs::kClassFile, "y"}}), backed.buffers, kRestoredWhole, SIZE_MAX,
                    kRestoreInUse),
            3013u);
  CloseHandle(held);
  EXPECT_EQ(Content(rs / "y"), "old and encrypted");
  EXPECT_EQ(GetFileAttributesW(u"C:\\rs\\y") & kEncrypted, kEncrypted);
}

TEST_F(WofsEfsTest, TheImportTakesOnlyBuffersOfStream5) {
  StartJob();
  const fs::path rs = Folder("c", "rs");
  Secret("secret", obj_fixture::Random((2 << 20) + 5, 3));
  const Backed backed = Backup(InBk(wofs::kClassFile, "secret"));
  ASSERT_EQ(backed.streams, (std::vector<uint32_t>{5}));
  // A buffer of stream 1 after the first of stream 5: the import ends with 3136 and the file it
  // was making does not stay.
  std::vector<obj_fixture::Buffer> mixed;
  for (const obj_fixture::Buffer& buffer : backed.buffers) {
    mixed.push_back(buffer);
    if (buffer.header.logStrId == 5 && mixed.size() == 2) {
      mixed.push_back({SVC_OK, Header(1, 0, "plain"), "plain"});
    }
  }
  ASSERT_GT(mixed.size(), backed.buffers.size());
  EXPECT_EQ(Restore(InRs({{wofs::kClassFile, "m"}}), mixed), 3136u);
  EXPECT_FALSE(fs::exists(rs / "m"));
  // The same buffers without it restore whole.
  ASSERT_EQ(Restore(InRs({{wofs::kClassFile, "w"}}), backed.buffers), SVC_OK);
  EXPECT_TRUE(Content(rs / "w") == Content(root_ / "secret"));
}

TEST_F(WofsEfsTest, ACancelInTheMiddleOfAnExportStopsTheCopyAndTheObjectCloses) {
  StartJob();
  const std::string bytes = obj_fixture::Random(16 << 20, 11);
  const std::u16string secret = Secret("big", bytes);
  std::ofstream(root_ / "plain", std::ios::binary) << bytes;
  // Opens the object, reads until the first buffer of `stream` is here (the export or the read
  // then waits for free buffers to fill) and closes it: the close's status and the bytes of
  // the stream that came.
  auto closeInTheMiddle = [&](const char* name, uint32_t stream, size_t* came) {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object, job_), SVC_OK);
    EXPECT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, InBk(wofs::kClassFile, name)), SVC_OK);
    *came = 0;
    for (int guard = 0; guard < 100 && *came == 0; ++guard) {
      const obj_fixture::Buffer buffer = Read(connection_, object);
      EXPECT_EQ(buffer.status, SVC_OK);
      if (buffer.status != SVC_OK) break;
      if (buffer.header.logStrId == stream) *came += buffer.data.size();
    }
    const uint32_t closed = Close(connection_, object, 0);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return closed;
  };
  const uint64_t opened = W32SimCallCount("OpenEncryptedFileRawW");
  const uint64_t exported = W32SimCallCount("ReadEncryptedFileRaw");
  const uint64_t closed = W32SimCallCount("CloseEncryptedFileRaw");
  size_t raw = 0;
  const uint32_t status = closeInTheMiddle("big", 5, &raw);
  EXPECT_GT(raw, 0u);
  EXPECT_LT(raw, bytes.size());
  EXPECT_EQ(W32SimCallCount("OpenEncryptedFileRawW") - opened, 1u);
  EXPECT_EQ(W32SimCallCount("ReadEncryptedFileRaw") - exported, 1u);
  EXPECT_EQ(W32SimCallCount("CloseEncryptedFileRaw") - closed, 1u);
  // It closes as a file of plain data closed in the middle of its read does.
  size_t data = 0;
  EXPECT_EQ(status, closeInTheMiddle("plain", 1, &data));
  EXPECT_GT(data, 0u);
  // Not read whole: the source keeps its archive bit and its encryption.
  EXPECT_EQ(GetFileAttributesW(W(secret)), FILE_ATTRIBUTE_ARCHIVE | kEncrypted);
}

TEST_F(WofsEfsTest, WithoutTheEngineAnEncryptedFileIsReadAsPlainData) {
  StartJob();
  const std::string bytes = "plain to whoever reads it";
  Secret("secret", bytes);
  // A start that cannot load advapi32.dll finds no engine.
  ASSERT_EQ(SvcStopInstance(ofs_), SVC_OK);
  W32SimFailCalls("LoadLibraryExW", 1000, ERROR_MOD_NOT_FOUND);
  const uint32_t started = SvcStartInstance(ofs_, 0);
  W32SimFailCalls("LoadLibraryExW", 0, ERROR_SUCCESS);
  ASSERT_EQ(started, SVC_OK);
  EXPECT_FALSE(wofs::EncryptionEngine());
  const uint64_t opened = W32SimCallCount("OpenEncryptedFileRawW");
  const Backed backed = Backup(InBk(wofs::kClassFile, "secret"));
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.streams, (std::vector<uint32_t>{1}));
  EXPECT_EQ(W32SimCallCount("OpenEncryptedFileRawW"), opened);
  const std::vector<Piece> pieces = PiecesOf(backed.data);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back().id, BACKUP_DATA);
  EXPECT_EQ(pieces.back().data, bytes);
}

}  // namespace
