// The removable disk and older disk format drivers in this process over the device
// controller's classes: started from their profile sections, driven by device commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "dsk_int.h"
#include "memdrive.h"
#include "rmd_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

namespace fs = std::filesystem;

class DiskDriverTest : public crs_fixture::KernelTest {
 protected:
  std::string ProfileSections() const override {
    return "[Rmd Test]\nvolumePath=" + Volume().string() + "\nnumWritesCommitCtrlFile=2\n" +
           "[Dsk Test]\nvolumePath=" + Legacy().string() + "\n" +
           "[Rmd Small]\nvolumePath=" + Volume().string() + "\n" +
           "[Rmd Large]\nvolumePath=" + Volume().string() + "\n";
  }
  fs::path Volume() const { return tree_.path() / "volume"; }
  fs::path Legacy() const { return tree_.path() / "legacy"; }

  void SetUp() override {
    fs::create_directories(Volume());
    fs::create_directories(Legacy());
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    for (const char* catalog : {"krxxxdcs.msg", "krxxxrmd.msg", "krxxxdsk.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
    }
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini") << "";
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvRmdModule()->descriptor), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvDskModule()->descriptor), SVC_OK);
  }
  void TearDown() override {
    for (SVC_HANDLE h : instances_) SUP_IGNORE_STATUS(SvcReleaseInstance(h));
    for (DRV_MODULE* m : {PrvRmdModule(), PrvDskModule()}) {
      if (m->descriptor.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&m->descriptor));
    }
    KernelTest::TearDown();
  }
  uint32_t Start(const char* module, const char* name, SVC_HANDLE* instance) {
    EXPECT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, module, name, instance), SVC_OK);
    instances_.push_back(*instance);
    return SvcStartInstance(*instance, 0);
  }
  uint32_t Send(SVC_HANDLE instance, DCS_IOPB* iopb) {
    SVC_VARIANT v[1] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = iopb;
    return SvcCallDriverByHandle(instance, DcsIopbCode(iopb), v);
  }
  uint32_t Command(SVC_HANDLE instance, uint32_t code, uint32_t word0 = 0, uint32_t word1 = 0,
                   uint32_t* out = nullptr) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, word0);
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT + 4, word1);
    const uint32_t status = Send(instance, &iopb);
    if (out != nullptr) *out = DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT);
    return status;
  }
  uint32_t Transfer(SVC_HANDLE instance, uint32_t code, uint32_t blocks, uint8_t* data,
                    uint32_t space, DCS_IOPB_TRANSFER* back) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    const DCS_IOPB_TRANSFER t{0, 0, 4096, blocks, space, data};
    EXPECT_EQ(DcsClsPutIopbTransfer(&t, &iopb), SVC_OK);
    const uint32_t status = Send(instance, &iopb);
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, back), SVC_OK);
    return status;
  }
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(DiskDriverTest, RemovableDiskWritesAndReadsItsMediaFolder) {
  SVC_HANDLE rmd = 0;
  ASSERT_EQ(Start("rmd", "Rmd Test", &rmd), SVC_OK);
  ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_OPEN, RMD_OPEN_OVERWRITE), SVC_OK);
  std::vector<uint8_t> data(6 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  DCS_IOPB_TRANSFER back{};
  ASSERT_EQ(Transfer(rmd, DCS_IOCMD_PHY_WRITE, 6, data.data(), 0, &back), SVC_OK);
  EXPECT_EQ(back.blocks, 6u);
  ASSERT_EQ(Command(rmd, DCS_IOCMD_WRITE_MARKS, 2, 1), SVC_OK);
  uint32_t position = 0;
  ASSERT_EQ(Command(rmd, DCS_IOCMD_GET_POSITION, 0, 0, &position), SVC_OK);
  EXPECT_EQ(position, 6u);
  ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_CLOSE), SVC_OK);
  const fs::path folder = Volume() / RMD_FOLDER_NAME;
  EXPECT_TRUE(fs::exists(folder / "$rmdct.dat"));
  EXPECT_EQ(fs::file_size(folder / "0000$rmd.dat"), data.size());

  ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_OPEN, RMD_OPEN_READ), SVC_OK);
  std::vector<uint8_t> read(65536, 0xEE);
  EXPECT_EQ(Transfer(rmd, DCS_IOCMD_PHY_READ, 1, read.data(), 65536, &back), SVC_OK);
  EXPECT_EQ(back.blocks, 6u);
  read.resize(data.size());
  EXPECT_EQ(read, data);
  EXPECT_EQ(Transfer(rmd, DCS_IOCMD_PHY_READ, 1, read.data(), 4096, &back), 4004u);
  uint32_t protectedFlag = 9;
  ASSERT_EQ(Command(rmd, DCS_IOCMD_WRITE_PROTECTED, 0, 0, &protectedFlag), SVC_OK);
  EXPECT_EQ(protectedFlag, 0u);
  EXPECT_EQ(Command(rmd, DCS_IOCMD_LOAD, 0), SVC_NOT_SUPPORTED) << "no cartridge to eject";
  ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_CLOSE), SVC_OK);
}

// A controller that finds a volume starts the disk with the volume's command line in the
// profile it hands the start; the instance has no section of its own. Its usable path, else
// its volume path, holds the media folder, and its cartridge flag is written "Yes" or "No".
TEST_F(DiskDriverTest, RemovableDiskStartsFromTheCommandLineItsStartIsHanded) {
  const fs::path usable = tree_.path() / "usable";
  fs::create_directories(usable);
  struct Row {
    const char* name;
    std::string commandLine;
    uint32_t status;
    fs::path folder;  // where an overwrite makes the media folder
    const char* mediaText;
  };
  const Row rows[] = {
      {"Rmd Handed Usable",
       "-bind='rmc' -diskIndex='1' -volumePath='" + Volume().string() + "' -usablePath='" +
           usable.string() + "' -hasRemovableCartridge='Yes'",
       SVC_OK, usable, "Removable Cartridge"},
      {"Rmd Handed Volume", "-bind='rmc' -volumePath='" + Volume().string() + "'", SVC_OK, Volume(),
       "Removable Disk"},
      {"Rmd Handed None", "-bind='rmc' -hasRemovableCartridge='No'", SVC_BAD_ARGUMENT, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(SvcPutCommandLineInProfile(profile, row.commandLine.c_str()), SVC_OK);
    SVC_HANDLE rmd = 0;
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "rmd", row.name, &rmd), SVC_OK);
    instances_.push_back(rmd);
    const uint32_t status = SvcStartInstance(rmd, profile);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    ASSERT_EQ(status, row.status);
    if (status != SVC_OK) continue;
    DCSMED media{};
    DCS_IOPB iopb;
    ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
    bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
    ASSERT_EQ(Send(rmd, &iopb), SVC_OK);
    EXPECT_STREQ(media.mediaTypeText, row.mediaText);
    ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_OPEN, RMD_OPEN_OVERWRITE), SVC_OK);
    ASSERT_EQ(Command(rmd, DCS_IOCMD_PHY_CLOSE), SVC_OK);
    EXPECT_TRUE(fs::exists(row.folder / RMD_FOLDER_NAME / "$rmdct.dat"));
    fs::remove_all(row.folder / RMD_FOLDER_NAME);
    EXPECT_EQ(SvcStopInstance(rmd), SVC_OK);
  }
}

// The disk takes transfers of 1 MiB unless its "maximumTransferSize" (KiB) says otherwise, and
// that setting is still clamped to the device class's range.
TEST_F(DiskDriverTest, TheRemovableDiskTransfersUpToOneMiBUnlessItsSettingSaysOtherwise) {
  std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini")
      << "[Rmd Small]\nmaximumTransferSize=256\n[Rmd Large]\nmaximumTransferSize=4096\n";
  struct Row {
    const char* name;
    uint32_t bytes;
  };
  for (const Row& row :
       {Row{"Rmd Test", 0x100000}, Row{"Rmd Small", 256 * 1024}, Row{"Rmd Large", 0x100000}}) {
    SCOPED_TRACE(row.name);
    SVC_HANDLE rmd = 0;
    ASSERT_EQ(Start("rmd", row.name, &rmd), SVC_OK);
    // No device controller owns the instance here: its device record is read from its data.
    void* object = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, rmd, &object), SVC_OK);
    SVC_INSTANCE_FACTS facts{};
    EXPECT_EQ(SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts), SVC_OK);
    const bool whole = facts.data != nullptr && facts.dataBytes >= sizeof(_tagDCSDEV);
    const uint32_t bytes =
        whole ? static_cast<const _tagDCSDEV*>(facts.data)->maximumTransferSize : 0;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, rmd, &object));
    EXPECT_TRUE(whole) << facts.dataBytes;
    EXPECT_EQ(bytes, row.bytes);
  }
}

// A fresh volume has no media folder until the first write; its free space is the volume's,
// so the medium can be locked and formatted before anything is on it.
TEST_F(DiskDriverTest, RemovableDiskAnswersMediaParametersBeforeItsFolderExists) {
  SVC_HANDLE rmd = 0;
  ASSERT_EQ(Start("rmd", "Rmd Test", &rmd), SVC_OK);
  ASSERT_FALSE(fs::exists(Volume() / RMD_FOLDER_NAME));
  DCSMED media{};
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
  bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
  ASSERT_EQ(Send(rmd, &iopb), SVC_OK);
  EXPECT_GT(media.capacity, 0u);
  EXPECT_STREQ(media.mediaTypeText, "Removable Disk");
  EXPECT_TRUE(fs::is_empty(Volume())) << "asking creates nothing";
}

TEST_F(DiskDriverTest, LegacyDiskStartsOnlyOnAMediumAndIsWriteProtected) {
  SVC_HANDLE dsk = 0;
  EXPECT_NE(Start("dsk", "Dsk Test", &dsk), SVC_OK) << "no control file";
  EXPECT_TRUE(fs::is_empty(Legacy())) << "the start creates nothing";

  RMD_RECORD r{};
  r.blockSize = 4096;
  r.markCapacity = RMD_MARK_CAPACITY;
  r.blockCount = 2;
  std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
  RmdPutRecord(r, bytes.data());
  std::ofstream(Legacy() / DSK_CONTROL_NAME, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::vector<uint8_t> data(2 * 4096, 0x5A);
  std::ofstream(Legacy() / "0000$dsk.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_EQ(SvcStartInstance(dsk, 0), SVC_OK);
  EXPECT_EQ(Command(dsk, DCS_IOCMD_PHY_OPEN, RMD_OPEN_APPEND), 4041u);
  uint32_t protectedFlag = 0;
  ASSERT_EQ(Command(dsk, DCS_IOCMD_WRITE_PROTECTED, 0, 0, &protectedFlag), SVC_OK);
  EXPECT_EQ(protectedFlag, 1u);
  ASSERT_EQ(Command(dsk, DCS_IOCMD_PHY_OPEN, RMD_OPEN_READ), SVC_OK);
  DCS_IOPB_TRANSFER back{};
  std::vector<uint8_t> read(65536, 0);
  EXPECT_EQ(Transfer(dsk, DCS_IOCMD_PHY_READ, 1, read.data(), 65536, &back), SVC_OK);
  EXPECT_EQ(back.blocks, 2u);
  EXPECT_EQ(read[8191], 0x5A);
  EXPECT_EQ(Transfer(dsk, DCS_IOCMD_PHY_WRITE, 1, data.data(), 0, &back), 4041u);
  EXPECT_EQ(Command(dsk, DCS_IOCMD_ERASE, 0), 4041u);
  ASSERT_EQ(Command(dsk, DCS_IOCMD_PHY_CLOSE), SVC_OK);
  EXPECT_EQ(fs::file_size(Legacy() / "0000$dsk.dat"), data.size());
}

}  // namespace

namespace {

// The instance the platform's boot preparation was called for, and what it answers.
_tagSYSINS* g_preparedFor = nullptr;
constexpr uint32_t kPrepared = 4321;

uint32_t RecordPreparation(_tagSYSINS* instance) {
  g_preparedFor = instance;
  return kPrepared;
}

// The make-bootable command goes to the platform's preparation where one is set, never for the
// older disk format; a medium offers the driver's own boot-image kind only on Windows.
TEST_F(DiskDriverTest, MakingTheMediumBootableIsThePlatformsPreparation) {
  SVC_HANDLE rmd = 0;
  ASSERT_EQ(Start("rmd", "Rmd Test", &rmd), SVC_OK);
  const auto mediaType = [&] {
    DCSMED media{};
    media.mediaType = 99;
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
    bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
    EXPECT_EQ(Send(rmd, &iopb), SVC_OK);
    return media.mediaType;
  };
  g_preparedFor = nullptr;
  EXPECT_NE(Command(rmd, DCS_IOCMD_MAKE_BOOTABLE), kPrepared);
  EXPECT_EQ(g_preparedFor, nullptr);
  EXPECT_EQ(mediaType(), 0u);

  PrvRmdSetMakeBootable(RecordPreparation);
  EXPECT_EQ(Command(rmd, DCS_IOCMD_MAKE_BOOTABLE), kPrepared);
  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, rmd, &object), SVC_OK);
  EXPECT_EQ(g_preparedFor, static_cast<_tagSYSINS*>(object));
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, rmd, &object));
  // The Linux build's kernel reports no Windows: no boot-image kind of the driver's.
  ASSERT_EQ(SvcGetOSClass(), OS_CLASS_LINUX);
  EXPECT_EQ(mediaType(), 0u);

  // The older format's disk is only read: it prepares nothing.
  RMD_RECORD r{};
  r.blockSize = 4096;
  r.markCapacity = RMD_MARK_CAPACITY;
  std::vector<uint8_t> bytes(RMD_RECORD_BYTES);
  RmdPutRecord(r, bytes.data());
  std::ofstream(Legacy() / DSK_CONTROL_NAME, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  SVC_HANDLE dsk = 0;
  ASSERT_EQ(Start("dsk", "Dsk Test", &dsk), SVC_OK);
  g_preparedFor = nullptr;
  EXPECT_NE(Command(dsk, DCS_IOCMD_MAKE_BOOTABLE), kPrepared);
  EXPECT_EQ(g_preparedFor, nullptr);
  PrvRmdSetMakeBootable(nullptr);
}

}  // namespace
