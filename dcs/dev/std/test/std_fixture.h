// A tape driver's drive against the simulated tape drive in this process: the drive's SCSI
// part is attached to a recorder that keeps every command's CDB and data before the drive
// carries it out, and decodes sense as the driver's handler does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsisim.h"
#include "std_int.h"
#include "thread_int.h"

namespace stdtest {

// Takes the place of the kernel's sleep, so waits in the driver cost a test no time.
inline void NoDelay(uint32_t, void*) {}

// Both vectors are copies, so a test can examine them after the caller's buffers are gone. The
// data stays empty for a command that sends none.
struct Sent {
  std::vector<uint8_t> cdb;
  std::vector<uint8_t> data;  // what went out
};

// Sits where the controller port would and passes every command to the drive.
class Recorder {
 public:
  explicit Recorder(scsisim::Target* target) : target_(target) {}
  // The device keeps a plain pointer to this recorder, which must therefore stay at its address
  // for as long as the device sends commands.
  void Attach(SCS_DEVICE* device) {
    device_ = device;
    device->driver = &Recorder::Call;
    device->driverContext = this;
  }
  std::vector<Sent> sent;
  void Clear() { sent.clear(); }
  std::vector<Sent> Of(uint8_t opcode) const {
    std::vector<Sent> found;
    for (const Sent& s : sent) {
      // Commands without a CDB are skipped, since the opcode is its first byte. Matches keep the
      // order in which they were sent.
      if (!s.cdb.empty() && s.cdb[0] == opcode) found.push_back(s);
    }
    return found;
  }

 private:
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments) {
    auto* self = static_cast<Recorder*>(context);
    if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
    auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
    if (command == DCS_IOCMD_DECODE_SENSE) {
      // Decoding follows the order of the module's Serve: the driver's codes first, then the
      // general ones. These requests are not recorded.
      const uint32_t own = StdDecodeSense(record->bytes + SCS_CMD_SENSE, SCS_SENSE_BYTES);
      return own != SVC_NOT_HANDLED ? own : PrvDecodeSense(self->device_, record);
    }
    if (command != DCS_IOCMD_EXECUTE_SCSI) return SVC_NOT_HANDLED;
    const uint8_t* bytes = record->bytes;
    Sent sent;
    const uint32_t cdbLength = bytes::GetU32(bytes + SCS_CMD_CDB_LENGTH);
    sent.cdb.assign(bytes + SCS_CMD_CDB, bytes + SCS_CMD_CDB + cdbLength);
    const auto* data = reinterpret_cast<const uint8_t*>(
        static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
    if (bytes::GetU32(bytes + SCS_CMD_DIRECTION) == SCS_DIR_OUT && data != nullptr) {
      sent.data.assign(data, data + bytes::GetU32(bytes + SCS_CMD_LENGTH));
    }
    // Recorded before the drive runs it, so a command that fails is in the list as well.
    self->sent.push_back(std::move(sent));
    return self->target_->Execute(record);
  }

  scsisim::Target* target_;
  SCS_DEVICE* device_ = nullptr;
};

// SetUp resets this count but not the key byte below, which runs on from test to test. A test that
// needs an earlier key again sets the byte back itself.
inline uint32_t g_keysAsked = 0;
inline uint8_t g_keyByte = 0x40;

// A fresh key each time: bytes of one value, the next value the next time.
inline uint32_t TestKey(STD_DRIVE*, uint32_t size, uint8_t* key) {
  ++g_keysAsked;
  // The byte is raised before use, so the first key is filled with 0x41 and the next with 0x42;
  // after 0xFF it wraps to 0.
  std::memset(key, ++g_keyByte, size);
  return SVC_OK;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    g_keysAsked = 0;
    record_ = std::make_unique<_tagDCSDEV>();
    record_->blockSize = 65536;
    record_->logicalBlockSize = 4096;
    record_->minimumBlockSize = 512;
    record_->maximumBlockSize = 1u << 20;
    record_->maximumTransferSize = 1u << 20;
    drive_ = std::make_unique<STD_DRIVE>();
    ScsInitDevice(&drive_->scsi, DCS_CLASS_PHY_TAPE, "Tape 0");
    drive_->scsi.options[SCS_OPT_DISABLE_IMMEDIATE_MOTION] = 1;
    drive_->record = record_.get();
    // Of the hooks that the module's Setup fills, only the key source is set here.
    drive_->nextKey = TestKey;
    // Must come before the identification, which already sends its commands through the device's
    // driver.
    recorder_.Attach(&drive_->scsi);
    ASSERT_EQ(ScsIdentifyDevice(0, &drive_->scsi), SVC_OK);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  void Load(const scsisim::Tape::Medium& medium = {}) {
    tape_.Insert(medium);
    // The first command after a medium change reports unit attention. It is used up here, and the
    // record cleared, so a test sees only its own commands. A failed assertion leaves just this
    // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ScsTestUnitReady(&drive_->scsi), SCS_ST_UNIT_ATTENTION);
    recorder_.Clear();
  }
  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    // Seed 1 gives 1, 8, 15 and so on modulo 256.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
    return data;
  }
  uint32_t Write(uint32_t blockSize, std::vector<uint8_t>& data, uint32_t options = 0,
                 uint32_t* written = nullptr) {
    uint32_t position = 0;
    SUP_IGNORE_STATUS(StdGetPosition(*drive_, &position));
    // Only whole blocks are sent: 8192 bytes at 4096 make 2, and a remainder is dropped. The block
    // size must not be 0.
    DCS_IOPB_TRANSFER t{options,   position,
                        blockSize, static_cast<uint32_t>(data.size() / blockSize),
                        0,         data.data()};
    const uint32_t status = StdWrite(*drive_, t);
    // Filled in on failure too, so a test can check that nothing was written.
    if (written != nullptr) *written = t.blocks;
    return status;
  }
  // Asks for no block count and lets the buffer's size set the limit. Block size 0 leaves the
  // driver to find the size by trial.
  uint32_t Read(uint32_t blockSize, std::vector<uint8_t>& buffer, DCS_IOPB_TRANSFER* result) {
    uint32_t position = 0;
    SUP_IGNORE_STATUS(StdGetPosition(*drive_, &position));
    *result = DCS_IOPB_TRANSFER{
        0, position, blockSize, 0, static_cast<uint32_t>(buffer.size()), buffer.data()};
    return StdRead(*drive_, *result);
  }

  // Declared first because the recorder takes its address. Members are destroyed in reverse order,
  // so the drive goes before the recorder and the tape it points to.
  scsisim::Tape tape_{"ACME", "T100", "HU1234"};
  Recorder recorder_{&tape_};
  std::unique_ptr<_tagDCSDEV> record_;
  std::unique_ptr<STD_DRIVE> drive_;
};

}  // namespace stdtest
