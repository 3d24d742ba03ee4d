// A simulated SCSI target behind the same driver call as a controller port: each command of a
// device's record is decoded and carried out on an in-process model of the device, which
// answers with fixed-format sense as the device would. The common part knows INQUIRY (with the
// unit serial number page), TEST UNIT READY, REQUEST SENSE, reservations, PREVENT/ALLOW,
// MODE SENSE/SELECT 6 and 10 with a block descriptor, unit attentions and injected faults; a
// personality adds the commands of its device type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dcs/scsi.h"

namespace scsisim {

constexpr int kAnyOpcode = -1;

// Fixed-format sense of a CHECK CONDITION.
struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint8_t flags = 0;  // FILEMARK 0x80, EOM 0x40, ILI 0x20
  bool informationValid = false;
  int32_t information = 0;
};

// A fault for the next `times` commands of the opcode (or any): a transport status of the port,
// a SCSI status byte other than CHECK CONDITION, or a CHECK CONDITION with the sense.
struct Fault {
  int opcode = kAnyOpcode;
  uint32_t times = 1;
  uint32_t transport = 0;
  uint8_t statusByte = SCS_STATUS_CHECK_CONDITION;
  Sense sense;
};

class Target {
 public:
  Target(std::string vendor, std::string product, std::string serial, uint8_t deviceType);
  virtual ~Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Makes this target the device's controller side: execute, sense decoding and access.
  void Attach(SCS_DEVICE* device);
  // One command of a record, as the port would carry it; returns the transport status.
  uint32_t Execute(DCS_IOPB* record);

  void AddFault(const Fault& fault) { faults_.push_back(fault); }
  // The next command but INQUIRY and REQUEST SENSE answers this unit attention once.
  void RaiseUnitAttention(uint8_t asc, uint8_t ascq);
  // Another initiator holds the unit: every command but INQUIRY and REQUEST SENSE conflicts.
  void SetReservedByOther(bool reserved) { reservedByOther_ = reserved; }
  bool Reserved() const { return reserved_; }
  bool RemovalPrevented() const { return prevented_; }
  uint32_t BlockLength() const { return blockLength_; }
  const std::vector<uint8_t>& Opcodes() const { return opcodes_; }
  // The T10 vendor identification of the device identification page: vendor (8 bytes),
  // product (16) and serial number; a changer reports it for the drive it holds.
  std::string DeviceIdentifier() const;

 protected:
  // A command as the personality sees it; it writes `transferred` and, on failure, the sense.
  struct Command {
    const uint8_t* cdb;
    uint32_t cdbLength;
    uint32_t direction;
    uint8_t* data;
    uint32_t length;
    uint32_t transferred = 0;
  };
  enum class Result { kGood, kCheck, kUnknown };

  // The device type's commands; kUnknown for an operation code it does not have.
  virtual Result Personality(Command& command) = 0;
  // Whether the unit is ready for media commands (TEST UNIT READY answers from it).
  virtual bool Ready(Sense* sense) const = 0;
  virtual void OnBlockLength(uint32_t length) { blockLength_ = length; }
  // A mode page of the personality's own (page code and length bytes included); false when it
  // has none of that code.
  virtual bool ModePage(uint8_t /*page*/, std::vector<uint8_t>* /*bytes*/) const { return false; }

  Result Check(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags = 0,
               bool informationValid = false, int32_t information = 0);
  Result Reply(Command& command, const uint8_t* bytes, uint32_t count);

  uint32_t blockLength_ = 0;

 private:
  Result Common(Command& command, bool* handled);
  Result Inquiry(Command& command);
  Result ModeSense(Command& command, bool ten);
  Result ModeSelect(Command& command, bool ten);
  const Fault* TakeFault(uint8_t opcode);
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments);

  std::string vendor_;
  std::string product_;
  std::string serial_;
  uint8_t deviceType_;
  SCS_DEVICE* device_ = nullptr;
  std::vector<Fault> faults_;
  std::vector<uint8_t> opcodes_;
  Sense last_;
  bool pendingAttention_ = false;
  Sense attention_;
  bool reserved_ = false;
  bool reservedByOther_ = false;
  bool prevented_ = false;
};

// A sequential-access drive with its cartridge in memory: blocks, filemarks and setmarks as
// logical objects, an early-warning point and the end of the medium by bytes written.
class Tape : public Target {
 public:
  Tape(std::string vendor, std::string product, std::string serial);

  struct Medium {
    uint64_t capacity = uint64_t{1} << 30;  // bytes of data the medium takes
    uint64_t earlyWarning = 0;              // bytes after which writes warn; 0: capacity
    bool writeProtected = false;
    bool writeOnce = false;  // data once written is never overwritten
  };
  void Insert(const Medium& medium);
  void Remove();
  bool Loaded() const { return loaded_; }
  uint32_t Position() const { return position_; }
  // The objects on the medium: data length of a block, or -1 a filemark, -2 a setmark.
  std::vector<int64_t> Layout() const;
  // Raises a tape alert flag (1 to 64); reading the alert page clears the flags.
  void RaiseAlert(uint32_t code);
  // Refuse READ and WRITE ATTRIBUTE, as a drive without cartridge memory does.
  void SetRefuseMam(bool refuse) { refuseMam_ = refuse; }

 private:
  struct Object {
    int kind;  // 0 block, 1 filemark, 2 setmark
    std::vector<uint8_t> data;
  };
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  Result Write(Command& command);
  Result Read(Command& command);
  Result WriteMarks(Command& command);
  Result Space(Command& command);
  Result ReadPosition(Command& command);
  Result Locate(Command& command);
  uint64_t BytesUpTo(uint32_t position) const;
  bool ModePage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  Result LogSense(Command& command);
  Result ReadAttribute(Command& command);
  Result WriteAttribute(Command& command);

  struct Attribute {
    uint8_t format;
    std::vector<uint8_t> value;
  };
  std::map<uint16_t, Attribute> attributes_;  // the cartridge memory, by identifier
  bool refuseMam_ = false;
  uint64_t alerts_ = 0;  // bit n-1: alert n
  bool present_ = false;
  bool loaded_ = false;
  Medium medium_;
  std::vector<Object> objects_;
  uint32_t position_ = 0;
};

// A medium changer: one transport, storage slots, import/export ports and drive elements, each
// empty or holding a cartridge by its barcode.
class Changer : public Target {
 public:
  struct Geometry {
    uint16_t transport = 0x0001;
    uint16_t firstSlot = 0x1000;
    uint16_t slots = 10;
    uint16_t firstPort = 0x0010;
    uint16_t ports = 1;
    uint16_t firstDrive = 0x0100;
    uint16_t drives = 2;
  };
  Changer(std::string vendor, std::string product, std::string serial, const Geometry& geometry);

  // The cartridge at an element address ("" empty); false for an address of no element.
  bool Put(uint16_t address, const std::string& barcode);
  std::string At(uint16_t address) const;
  // Refuse READ ELEMENT STATUS with volume tags, as some changers do.
  void SetRefuseVolumeTags(bool refuse) { refuseVolumeTags_ = refuse; }
  // The identifier a drive element reports (see Target::DeviceIdentifier); false for an
  // address of no drive.
  bool SetDriveIdentifier(uint16_t address, const std::string& identifier);

 private:
  struct Element {
    uint8_t type;  // 1 transport, 2 storage, 3 import/export, 4 drive
    uint16_t address;
    std::string barcode;
    uint16_t source = 0;
    std::string identifier;  // drives only
  };
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  bool ModePage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  Result ReadElementStatus(Command& command);
  Result Move(Command& command);
  Element* Find(uint16_t address);

  Geometry geometry_;
  std::vector<Element> elements_;  // by type, then address
  bool refuseVolumeTags_ = false;
};

}  // namespace scsisim
