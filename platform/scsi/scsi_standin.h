// A stand-in for a SCSI controller port and the device behind it: each command a device's
// record carries is answered from a table of replies, and every command sent is kept with its
// CDB and data, so that callers can be checked byte for byte.
#pragma once

#include <cstdint>
#include <vector>

#include "dcs/scsi.h"

namespace scsistandin {

constexpr int kAnyOpcode = -1;
constexpr uint32_t kAllData = 0xFFFFFFFF;

// One reply: for the commands of `opcode` (or any), given `times` times (0: for ever) before
// the next reply of the same opcode takes over.
struct Reply {
  int opcode = kAnyOpcode;
  uint32_t times = 1;
  uint32_t transport = 0;  // the controller's status; 0 when the command reached the device
  uint8_t statusByte = 0;  // SCSI status
  uint8_t senseKey = 0;    // sense, used with CHECK CONDITION
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint8_t senseFlags = 0;  // FILEMARK 0x80, EOM 0x40, ILI 0x20
  bool informationValid = false;
  uint32_t information = 0;
  std::vector<uint8_t> data;        // the data-in reply
  uint32_t transferred = kAllData;  // the count reported; kAllData: what was copied
};

// A command as the controller received it.
struct Sent {
  std::vector<uint8_t> cdb;  // as many bytes as the record's CDB length
  uint32_t direction = 0;
  uint32_t length = 0;
  uint32_t timeout = 0;
  uint32_t retry = 0;
  std::vector<uint8_t> dataOut;
};

// How the port answers device access, and what it was asked.
struct Access {
  uint32_t startStatus = 0;           // the status of every start
  uint32_t stopStatus = 0;            // the status of every stop
  uint64_t token = 0;                 // handed out as a handle variant by a start
  uint32_t maximumTransfer = 0;       // handed out by a start
  std::vector<uint32_t> modes;        // of each start
  std::vector<uint32_t> address;      // of the last start
  std::vector<SVC_VARIANT> returned;  // the token of each stop
};

class Controller {
 public:
  Access access;
  // Makes this the device's driver: execute and decode sense come here.
  void Attach(SCS_DEVICE* device);
  void Add(const Reply& reply) { replies_.push_back(Entry{reply, 0}); }
  const std::vector<Sent>& sent() const { return sent_; }
  size_t CountOf(uint8_t opcode) const;
  void Clear() {
    sent_.clear();
    replies_.clear();
  }

 private:
  struct Entry {
    Reply reply;
    uint32_t used;
  };
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments);
  uint32_t Execute(DCS_IOPB* record);
  uint32_t StartAccess(SVC_VARIANT* arguments);
  const Reply* Take(uint8_t opcode);

  SCS_DEVICE* device_ = nullptr;
  std::vector<Entry> replies_;
  std::vector<Sent> sent_;
};

}  // namespace scsistandin
