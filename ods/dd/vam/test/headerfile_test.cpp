// The header manager over a file opened in a snapshot of the stand-in world: its descriptor
// names the file by its live path with its short path and hard links, its data goes out chunk by
// chunk straight from the backup file's buffer, and the reader gets both back.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

const char kCVolume[] = "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

class HeaderFileTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", kCVolume}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    fs::path data = fs::path(fresh_world::Environment::Folder()) / "c" / "Data";
    fs::create_directories(data);
    content_ = std::string(3000, 'x') + "tail";
    std::ofstream(data / "a.txt", std::ios::binary) << content_;
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    context_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    context_->InitializeForBackup({});
    context_->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    context_->CreateSnapshot();
    ASSERT_EQ(context_->GetSnappedVolumeCount(), 1u);
  }
  void TearDown() override {
    context_.reset();
    VamTest::TearDown();
  }

  std::string content_;
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> context_;
};

TEST_F(HeaderFileTest, AFileInTheSnapshotIsDescribedByItsLivePathAndItsDataFollows) {
  vam::KFileDescriptor descriptor;
  descriptor.Set(Text("C:\\Data"), Text("*"), false);
  std::string folder = static_cast<char const*>(context_->GetSnapPath(descriptor));
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  KB::KString snapPath = Text(folder + "a.txt");
  KB::KBackupFile file(KB::KBackupFile::OPEN_READ, snapPath, KB::KBackupFile::OPT_NONE, nullptr);

  auto* io = new vam_memory_io::MemoryIo;
  vam::KHeaderManager manager(io, "KHeaderManager");
  manager.Initialize(nullptr, 0);
  manager.WriteFileHeader(2, descriptor, file, *context_);
  std::string backedUp;
  for (;;) {
    file.Read();
    manager.WriteFileData(2, file);
    if (file.GetDataSize() == 0) break;
    backedUp.append(reinterpret_cast<char const*>(file.GetDataPtr()), file.GetDataSize());
  }
  EXPECT_NE(backedUp.find(content_), std::string::npos);

  auto* readIo = new vam_memory_io::MemoryIo;
  readIo->stream = io->stream;
  vam::KHeaderManager reader(readIo, "KHeaderManager");
  reader.Initialize(nullptr, 0);
  ASSERT_TRUE(reader.ReadHeader());
  ASSERT_EQ(reader.GetCurrentType(), ODS::VamFormat::FILE_DESCRIPTOR);
  std::span<uint8_t const> header = reader.GetHeader().Bytes();
  std::vector<ODS::VamPathEntry> entries = ODS::VamRecord::GetFilePathsV1(header);
  ASSERT_EQ(entries.size(), file.GetShortPathCount());
  EXPECT_EQ(
      static_cast<std::string>(static_cast<char const*>(ODS::VamFromUtf16(entries[0].longPath))),
      "C:\\Data\\a.txt");
  ODS::VamFileFields fields = ODS::VamRecord::GetFileFieldsV1(header);
  EXPECT_EQ(fields.fileSize, content_.size());
  EXPECT_EQ(fields.lastWriteTime, file.GetLastWriteTime().GetDword64());
  EXPECT_EQ(fields.attributes, file.GetAttributes());
  std::string restored;
  for (;;) {
    ASSERT_TRUE(reader.ReadHeader());
    ASSERT_EQ(reader.GetCurrentType(), ODS::VamFormat::FILE_DATA);
    std::span<uint8_t const> data = ODS::VamRecord::GetFileData(reader.GetHeader().Bytes());
    EXPECT_EQ(reader.GetHeader().GetBundleHeader().streamId, 2u);
    if (data.empty()) break;
    restored.append(data.begin(), data.end());
  }
  EXPECT_EQ(restored, backedUp);
  EXPECT_EQ(readIo->readAt, io->stream.size());
}

}  // namespace
