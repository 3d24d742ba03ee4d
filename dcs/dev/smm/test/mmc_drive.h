// A scripted MMC drive behind an optical device record: each command takes the next reply
// (status or sense, data in, bytes moved); the CDBs, time-outs, retry flags and data out are
// kept for the tests to compare. A test clock moves only by the driver's waits.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/scsi.h"
#include "smm_mmc.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace mmc_test {

struct Reply {
  uint32_t status = SVC_OK;
  std::vector<uint8_t> data;   // data in
  int32_t moved = -1;          // bytes reported moved, -1 for what was copied
  std::vector<uint8_t> sense;  // when set, CHECK CONDITION and `status` from its decoding
};

struct Sent {
  std::array<uint8_t, SCS_CDB_BYTES> cdb{};
  uint32_t cdbLength = 0;
  uint32_t timeout = 0;
  uint32_t retry = 0;
  uint32_t direction = 0;
  uint32_t length = 0;
  std::vector<uint8_t> out;
};

class Drive {
 public:
  Drive() : device_(std::make_unique<_tagSmmDevice>()) {
    ScsInitDevice(&device_->scsi, DCS_CLASS_PHY_OPTICAL, "Optical 0");
    SmmInitDevice(device_.get());
    device_->scsi.driver = Call;
    device_->scsi.driverContext = this;
    buffer_.resize(SMM_CONFIG_BYTES);
    device_->ioBuffer = buffer_.data();
    device_->ioBufferBytes = static_cast<uint32_t>(buffer_.size());
  }
  // The record points back at this drive: it stays where it was made.
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  // A new medium's history: no script, nothing sent.
  void Reset() {
    replies_.clear();
    sent_.clear();
  }
  _tagSmmDevice* device() { return device_.get(); }
  void Script(Reply reply) { replies_.push_back(std::move(reply)); }
  // Answers commands by what they ask before the script is consulted: true when it answered.
  std::function<bool(const Sent&, Reply*)> responder;
  void Script(uint32_t status, uint32_t times) {
    for (uint32_t i = 0; i < times; ++i) Script(Reply{status, {}, -1, {}});
  }
  const std::vector<Sent>& sent() const { return sent_; }
  size_t Left() const { return replies_.size(); }

 private:
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments) {
    auto* self = static_cast<Drive*>(context);
    auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
    if (command == DCS_IOCMD_DECODE_SENSE) return self->decoded_;
    if (command != DCS_IOCMD_EXECUTE_SCSI) return SVC_NOT_HANDLED;
    return self->Execute(record);
  }
  uint32_t Execute(DCS_IOPB* record) {
    Sent sent;
    std::memcpy(sent.cdb.data(), record->bytes + SCS_CMD_CDB, SCS_CDB_BYTES);
    sent.cdbLength = bytes::GetU32(record->bytes + SCS_CMD_CDB_LENGTH);
    sent.timeout = bytes::GetU32(record->bytes + SCS_CMD_TIMEOUT);
    sent.retry = bytes::GetU32(record->bytes + SCS_CMD_RETRY);
    sent.direction = bytes::GetU32(record->bytes + SCS_CMD_DIRECTION);
    sent.length = bytes::GetU32(record->bytes + SCS_CMD_LENGTH);
    auto* buffer = reinterpret_cast<uint8_t*>(
        static_cast<uintptr_t>(bytes::GetU64(record->bytes + SCS_CMD_BUFFER)));
    if (sent.direction == SCS_DIR_OUT && buffer != nullptr) {
      sent.out.assign(buffer, buffer + sent.length);
    }
    sent_.push_back(sent);
    Reply reply;
    const bool answered = responder && responder(sent, &reply);
    if (!answered && !replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    uint32_t copied = 0;
    if (sent.direction == SCS_DIR_IN && buffer != nullptr) {
      copied = static_cast<uint32_t>(std::min<size_t>(reply.data.size(), sent.length));
      if (copied != 0) std::memcpy(buffer, reply.data.data(), copied);
    }
    bytes::PutU32(record->bytes + SCS_CMD_LENGTH,
                  reply.moved < 0 ? copied : static_cast<uint32_t>(reply.moved));
    record->bytes[SCS_CMD_STATUS] = 0;
    if (!reply.sense.empty()) {
      record->bytes[SCS_CMD_STATUS] = SCS_STATUS_CHECK_CONDITION;
      std::memcpy(record->bytes + SCS_CMD_SENSE, reply.sense.data(),
                  std::min<size_t>(reply.sense.size(), SCS_SENSE_BYTES));
      decoded_ = reply.status;
      return SVC_OK;
    }
    return reply.status;
  }

  std::unique_ptr<_tagSmmDevice> device_;
  std::vector<uint8_t> buffer_;
  std::deque<Reply> replies_;
  std::vector<Sent> sent_;
  uint32_t decoded_ = SVC_OK;
};

// A write of `blocks` blocks of `blockSize` bytes through a media object's write record; the
// blocks it reports written come back.
template <typename MediaObject>
uint32_t WriteThrough(MediaObject& media, uint32_t blockSize, uint32_t blocks, uint8_t* data,
                      uint32_t* written) {
  DCS_IOPB iopb{};
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_WRITE));
  const DCS_IOPB_TRANSFER transfer{0, 0, blockSize, blocks, 0, data};
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, &iopb));
  const uint32_t status = media.Write(&iopb);
  DCS_IOPB_TRANSFER result{};
  SUP_IGNORE_STATUS(DcsClsGetIopbTransfer(&iopb, &result));
  *written = result.blocks;
  return status;
}

// Fixed-format sense with the information field valid.
inline std::vector<uint8_t> SenseWithInformation(uint32_t information) {
  std::vector<uint8_t> sense(18, 0);
  sense[0] = 0xF0;
  sense[2] = 0x03;
  sense[3] = static_cast<uint8_t>(information >> 24);
  sense[4] = static_cast<uint8_t>(information >> 16);
  sense[5] = static_cast<uint8_t>(information >> 8);
  sense[6] = static_cast<uint8_t>(information);
  sense[7] = 10;
  return sense;
}

// Big-endian helpers for building answers.
inline void Put2(std::vector<uint8_t>& to, size_t at, uint32_t value) {
  to[at] = static_cast<uint8_t>(value >> 8);
  to[at + 1] = static_cast<uint8_t>(value);
}
inline void Put4(std::vector<uint8_t>& to, size_t at, uint32_t value) {
  Put2(to, at, value >> 16);
  Put2(to, at + 2, value & 0xFFFF);
}

// A GET CONFIGURATION answer: the header with the current profile and the descriptors; a
// 20-byte filler feature last, so the walk (which stops under 20 bytes left) takes them all.
struct Feature {
  uint32_t code;
  bool current;
  std::vector<uint8_t> body;  // the bytes after the 4-byte descriptor header
};
inline std::vector<uint8_t> Configuration(uint32_t currentProfile,
                                          const std::vector<Feature>& features) {
  std::vector<uint8_t> answer(8, 0);
  Put2(answer, 6, currentProfile);
  auto add = [&](const Feature& f) {
    const size_t at = answer.size();
    answer.resize(at + 4 + f.body.size(), 0);
    Put2(answer, at, f.code);
    answer[at + 2] = f.current ? 0x01 : 0x00;
    answer[at + 3] = static_cast<uint8_t>(f.body.size());
    std::copy(f.body.begin(), f.body.end(), answer.begin() + static_cast<long>(at) + 4);
  };
  for (const Feature& f : features) add(f);
  add(Feature{0x0107, false, std::vector<uint8_t>(16, 0)});
  Put4(answer, 0, static_cast<uint32_t>(answer.size()));
  return answer;
}
// A profile list feature: each profile with its current bit.
inline Feature Profiles(const std::vector<std::pair<uint32_t, bool>>& profiles) {
  Feature f{0x0000, true, {}};
  for (const auto& [profile, current] : profiles) {
    f.body.push_back(static_cast<uint8_t>(profile >> 8));
    f.body.push_back(static_cast<uint8_t>(profile));
    f.body.push_back(current ? 1 : 0);
    f.body.push_back(0);
  }
  return f;
}

}  // namespace mmc_test
