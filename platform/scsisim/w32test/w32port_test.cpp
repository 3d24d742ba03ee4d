// Simulated targets behind the Windows stand-in's SCSI ports: a tape drive reached through its
// device name, its blocks written and read back through the pass-through, its sense as the
// port hands it out, the port's inquiry data from the targets themselves, and a device taken
// away.
#include "w32port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "world_fixture.h"

namespace {

struct Request {
  SCSI_PASS_THROUGH_DIRECT record;
  BYTE sense[64];
};

DWORD Send(HANDLE device, std::vector<BYTE> cdb, BYTE direction, void* data, DWORD length,
           Request* request) {
  *request = Request{};
  request->record.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  request->record.CdbLength = static_cast<UCHAR>(cdb.size());
  request->record.SenseInfoLength = sizeof request->sense;
  request->record.DataIn = direction;
  request->record.DataTransferLength = length;
  request->record.TimeOutValue = 60;
  request->record.DataBuffer = data;
  request->record.SenseInfoOffset = offsetof(Request, sense);
  std::copy(cdb.begin(), cdb.end(), request->record.Cdb);
  DWORD returned = 0;
  return DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, sizeof *request, request,
                         sizeof *request, &returned, nullptr)
             ? ERROR_SUCCESS
             : GetLastError();
}

class W32PortTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"scsi", "[2.0.3.0]\nname=Tape0\nclaimed=1\n"}});
    tape_.Insert(scsisim::Tape::Medium{});
    ports_.Add(2, 0, 3, 0, &tape_);
    ports_.Attach();
  }
  void TearDown() override {
    ports_.Detach();
    WorldFixture::TearDown();
  }

  scsisim::Tape tape_{"KRSIM", "TAPE-1", "T0001"};
  scsisim::W32Ports ports_;
};

TEST_F(W32PortTest, ATapesBlocksGoThroughThePassThroughAndComeBack) {
  const HANDLE tape = CreateFileW(u"\\\\.\\Tape0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(tape, INVALID_HANDLE_VALUE);
  Request request;
  // A unit attention may come first from a cartridge just inserted; the next one is ready.
  if (Send(tape, {0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, &request) ==
          ERROR_SUCCESS &&
      request.record.ScsiStatus != 0) {
    ASSERT_EQ(Send(tape, {0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, &request),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(request.record.ScsiStatus, 0);

  // WRITE(6) of two variable blocks' worth in one fixed-length-free record, then REWIND and READ.
  std::vector<BYTE> out(65536);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(Send(tape, {0x0A, 0, 0x01, 0x00, 0x00, 0}, SCSI_IOCTL_DATA_OUT, out.data(),
                 static_cast<DWORD>(out.size()), &request),
            ERROR_SUCCESS);
  ASSERT_EQ(request.record.ScsiStatus, 0);
  ASSERT_EQ(Send(tape, {0x01, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, &request),
            ERROR_SUCCESS);
  std::vector<BYTE> in(65536);
  ASSERT_EQ(Send(tape, {0x08, 0, 0x01, 0x00, 0x00, 0}, SCSI_IOCTL_DATA_IN, in.data(),
                 static_cast<DWORD>(in.size()), &request),
            ERROR_SUCCESS);
  EXPECT_EQ(request.record.ScsiStatus, 0);
  EXPECT_EQ(request.record.DataTransferLength, in.size());
  EXPECT_EQ(in, out);

  // Reading on past the one block meets the end of data: CHECK CONDITION with its sense.
  ASSERT_EQ(Send(tape, {0x08, 0, 0x01, 0x00, 0x00, 0}, SCSI_IOCTL_DATA_IN, in.data(),
                 static_cast<DWORD>(in.size()), &request),
            ERROR_SUCCESS);
  EXPECT_EQ(request.record.ScsiStatus, 2);
  EXPECT_EQ(request.record.SenseInfoLength, 18);
  EXPECT_EQ(request.sense[0] & 0x7F, 0x70);

  ports_.Remove(2, 0, 3, 0);
  EXPECT_EQ(Send(tape, {0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, &request),
            ERROR_DEV_NOT_EXIST);
  EXPECT_TRUE(CloseHandle(tape));
}

TEST_F(W32PortTest, ThePortsInquiryDataComesFromTheTargets) {
  const HANDLE port = CreateFileW(u"\\\\.\\SCSI2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::vector<BYTE> buffer(1024);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(port, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buffer.data());
  ASSERT_EQ(info->NumberOfBuses, 1);
  ASSERT_EQ(info->BusData[0].NumberOfLogicalUnits, 1);
  const auto* unit = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buffer.data() +
                                                                info->BusData[0].InquiryDataOffset);
  EXPECT_EQ(unit->TargetId, 3);
  EXPECT_EQ(unit->DeviceClaimed, 1);
  EXPECT_EQ(unit->InquiryData[0] & 0x1F, 1);  // sequential access
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(unit->InquiryData) + 8, 5), "KRSIM");
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
