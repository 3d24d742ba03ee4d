// The simulator's world: simulated targets at SCSI generic node numbers and addresses, served
// behind the OS layer's SG_IO seam, so that the pass-through controller finds and drives them
// as it would hardware. Beneath the kernel's root prefix the world keeps
// "sys/class/scsi_generic" (one entry per node, its "device" link naming H:C:T:L, the type
// file behind it) and "proc/scsi/scsi" true as targets come and go.
//
// A world is saved to a directory: "world.ini" in the kernel's profile format names the
// targets (node, address, kind, identity, switches), each tape's cartridge goes to
// "tape-<node>.img" and each changer's elements to "changer-<node>.ini". Every file is
// rewritten whole through a temporary file in the same directory, flushed and renamed into
// place, so that a save cut short leaves the previous state readable.
//
// Tape image, little-endian: "KRSIMTP1", u32 flags (1 present, 2 loaded, 4 write-protected,
// 8 write-once), u32 block length, u64 capacity, u64 early warning, u64 position, u64 alerts,
// u64 object count, then per object u8 kind (0 block, 1 filemark, 2 setmark, 3 block the drive
// encrypted, followed by the u64 fingerprint of its key), u64 length and the data; then u64
// attribute count and per attribute u16 identifier, u8 format, u64 length and the value. A REV
// drive's cartridge goes to "rev-<node>.img": "KRSIMRV1", u32 flags (2 loaded), u32 last block,
// u32 block length READ CAPACITY reports, u64 block count, then per written block u32 block
// number and its 2048 bytes. An optical recorder's disc goes to "disc-<node>.img": "KRSIMMC1",
// u32 flags (2 loaded), u32 kind (Optical::Kind), u32 capacity in blocks, u32 formatted (0 or
// 1), u32 fixed packet size, u32 closed sessions, u32 formats done, u64 track count and per
// track u32 start, size and free blocks, then u64 block count and per written block u32 block
// number and its 2048 bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "scsisim.h"
#include "sup/osdsg.h"

namespace scsisim {

using Address = std::array<uint32_t, 4>;  // host, channel, target, lun

class World {
 public:
  // `root`: the directory the kernel's root prefix points at.
  explicit World(std::string root);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A target at node sgN; false when the node or the address is taken. The class entries and
  // the attached-devices list are rewritten (errno of a failed write in `error`, may be null).
  bool Add(uint32_t node, const Address& address, std::unique_ptr<Target> target,
           int* error = nullptr);
  // Takes the node's target away; commands on its open handles then find no device.
  bool Remove(uint32_t node, int* error = nullptr);
  Target* At(uint32_t node);
  // Each target with its address, in node order, for a carrier other than the seam (the
  // Windows stand-in's ports); the world keeps owning them. `visit` must not call the world.
  void ForEachTarget(const std::function<void(const Address&, Target*)>& visit);
  // Routes the seam's opens, commands and closes to this world (and back to the system's).
  void Attach();
  void Detach();
  uint32_t OpenHandles() const;
  // Saves the world to the directory whenever its last open handle is closed.
  void SaveOnLastClose(std::string directory);
  // Motion given with the immediate bit (REWIND, LOCATE, LOAD UNLOAD, ERASE) keeps the target
  // moving for `milliseconds` on the world's clock: meanwhile every command but INQUIRY and
  // REQUEST SENSE answers BUSY, as a drive still moving does, and the drivers' waits poll it.
  void SetMotionDelay(uint32_t milliseconds);
  // The world's clock in milliseconds (null: the monotonic clock), so that tests run long
  // motions on the clock they give the command library's waits.
  void SetClock(uint64_t (*now)(void* context), void* context);

  // 0 or the errno of the first step that failed; the previous files then stay as they were.
  int Save(const std::string& directory) const;
  // The targets and media of a saved world; 0 or an errno (EINVAL for a malformed file).
  int Load(const std::string& directory);

 private:
  struct Entry {
    Address address;
    std::unique_ptr<Target> target;
    std::unique_ptr<std::mutex> lock;  // one command at a time per target
    uint64_t movingUntil = 0;          // on the world's clock; guarded by `lock`
  };
  uint64_t Now() const;
  int Publish() const;
  int PublishEntry(uint32_t node, const Entry& entry) const;
  static int Open(void* context, uint32_t index, int* handle, uint32_t* maximumTransfer);
  static int Execute(void* context, int handle, OSD_SG_REQUEST* request);
  static int Close(void* context, int handle);
  static int LoadTape(const std::string& file, Tape* tape);
  // `drives`: the tape drive node each drive element names, by element address.
  static int LoadChanger(const std::string& file, Changer* changer,
                         std::map<uint16_t, uint32_t>* drives);
  static int LoadRev(const std::string& file, Rev* rev);
  static std::string DiscImage(const Optical& optical);
  static int LoadDisc(const std::string& file, Optical* optical);

  std::string root_;
  OSD_SG_BACKEND backend_{};
  bool attached_ = false;
  void (*detach_)(World*) =
      nullptr;               // set by Attach, so that only an attached world needs the seam
  mutable std::mutex lock_;  // guards the maps; taken before an entry's lock, never after
  std::map<uint32_t, Entry> entries_;
  std::map<int, uint32_t> handles_;  // open handle to node
  int nextHandle_ = 1;
  std::string saveDirectory_;  // set before Attach, read by Close
  std::atomic<uint32_t> motionDelay_{0};
  uint64_t (*now_)(void*) = nullptr;  // set before Attach
  void* nowContext_ = nullptr;
};

// Atomic rewrite of a whole file: temporary in the same directory, written, flushed, renamed,
// the directory flushed. 0 or errno; the temporary is gone again on failure.
int WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace scsisim
