// The simulator's world (world.h): targets by node, the class entries and attached-devices
// list beneath the root prefix, and the saved form of the world (the seam's backend over them
// is worldseam.cpp's).
#include "world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "sup/bytes.h"

namespace scsisim {
namespace {

namespace fs = std::filesystem;

// Targets are held in a map by node, and each change to the map is mirrored under the root as
// class folders, device folders and a text list. A save writes an image or element file per target
// and then one profile naming them all. A load parses everything into local objects, links
// changers to their drives by node, and only then replaces the map. The world's lock guards the
// map, while a mutex in each entry lets Remove wait for a command still running on that target.
constexpr char kWorldFile[] = "world.ini";
constexpr char kTapeMagic[] = "KRSIMTP1";
constexpr char kRevMagic[] = "KRSIMRV1";
// Rev and disc images store no length with a block's data, so these block sizes are part of the
// file format.
constexpr uint32_t kRevBlockBytes = 2048;
constexpr char kDiscMagic[] = "KRSIMMC1";
constexpr uint32_t kDiscBlockBytes = 2048;
// Bits of an image's flag word, which add up: a present, loaded, write-once tape has 1 + 2 + 8 =
// 11. Rev and disc images use only kLoaded.
constexpr uint32_t kPresent = 1;
constexpr uint32_t kLoaded = 2;
constexpr uint32_t kWriteProtected = 4;
constexpr uint32_t kWriteOnce = 8;
// Kinds of a tape image's objects: a filemark is 1 and a setmark 2, as in the tape's model.
constexpr uint8_t kBlockObject = 0;
// Exists in the image alone: LoadTape turns it back into kBlockObject with a key. It is also the
// highest kind that LoadTape accepts.
constexpr uint8_t kEncryptedBlockObject = 3;

int ErrorOf(const std::error_code& code) {
  return code ? code.value() : 0;
}

// One write may take fewer bytes than it was given, so the loop goes on from what was taken. An
// interrupted call is repeated, and any other failure returns its errno with part of the content
// written.
int WriteAll(int descriptor, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = ::write(descriptor, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(written);
  }
  return 0;
}

// A rename changes the directory, not the file, so syncing the file alone would not keep the new
// name through a crash.
int SyncDirectory(const std::string& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  const int error = ::fsync(descriptor) == 0 ? 0 : errno;
  ::close(descriptor);
  return error;
}

// A file that cannot be opened gives ENOENT whatever the cause, and the content is then left as it
// was.
int ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ENOENT;
  std::ostringstream text;
  text << in.rdbuf();
  *content = text.str();
  return 0;
}

// ---- The profile format: [section] lines and key=value lines ----

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// Keys and values are taken as they stand, with no blanks trimmed. Lines without an equals sign
// are skipped, keys ahead of the first section go under an empty section name, and a repeated key
// keeps its last value.
Sections ParseProfile(const std::string& text) {
  Sections sections;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      // Creates the section even when no key follows, so that a lookup by count finds it.
      sections[current];
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The first equals sign splits the line, so a value may hold more of them: "product=A=B" gives
    // the key "product" and the value "A=B".
    sections[current][line.substr(0, equals)] = line.substr(equals + 1);
  }
  return sections;
}

// A missing section, a missing key and an empty value all give an empty string. Callers that need
// a number rely on Number refusing empty text.
std::string Value(const Sections& sections, const std::string& section, const std::string& key) {
  auto s = sections.find(section);
  if (s == sections.end()) return "";
  auto k = s->second.find(key);
  return k == s->second.end() ? "" : k->second;
}

bool Number(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a value left
  // by an earlier call would look like a failure.
  errno = 0;
  // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, while "010" gives 8.
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0) return false;
  *value = parsed;
  return true;
}

// Parses into an unsigned type and refuses what does not fit. For uint16_t, ~T{0} is promoted to
// int and becomes -1, and the cast back gives the limit 65535, so "65536" is refused and not cut
// to 0.
template <typename T>
bool NumberAs(const std::string& text, T* value) {
  uint64_t parsed = 0;
  if (!Number(text, &parsed) || parsed > static_cast<uint64_t>(static_cast<T>(~T{0}))) {
    return false;
  }
  *value = static_cast<T>(parsed);
  return true;
}

std::string YesNo(bool flag) {
  return flag ? "Yes" : "No";
}

bool IsYes(const std::string& text) {
  // The first character decides, so "Yes", "true" and "1" all count. The check for empty text is
  // needed because strchr also finds the terminating null and would take an empty value for a yes.
  return !text.empty() && std::strchr("yYtT1+", text[0]) != nullptr;
}

std::string AddressText(const Address& address) {
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u:%u:%u", address[0], address[1], address[2], address[3]);
  return text;
}

// The %n conversion stores how many characters were read and is not counted in sscanf's result.
// Comparing it with the size refuses trailing text: "0:0:1:0x" yields four numbers but only 7 of
// its 8 characters.
bool ParseAddress(const std::string& text, Address* address) {
  unsigned parts[4];
  int used = 0;
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%n", &parts[0], &parts[1], &parts[2], &parts[3],
                  &used) != 4 ||
      static_cast<size_t>(used) != text.size()) {
    return false;
  }
  for (int i = 0; i < 4; ++i) (*address)[i] = parts[i];
  return true;
}

// Each name is padded to 17 characters, so that the text after it in the list starts in the same
// column for every type.
const char* TypeName(uint8_t type) {
  switch (type) {
    case 0x00:
      return "Direct-Access    ";
    case 0x01:
      return "Sequential-Access";
    case 0x05:
      return "CD-ROM           ";
    case 0x08:
      return "Medium Changer   ";
    default:
      return "Unknown          ";
  }
}

// ---- Binary fields of the tape image ----

void Put8(std::string* out, uint8_t value) {
  out->push_back(static_cast<char>(value));
}
// Low byte first, as Reader::U16 puts it together again: 0x0102 is stored as 02 01.
void Put16(std::string* out, uint16_t value) {
  Put8(out, static_cast<uint8_t>(value));
  Put8(out, static_cast<uint8_t>(value >> 8));
}
void Put32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  bytes::PutU32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
void Put64(std::string* out, uint64_t value) {
  uint8_t bytes[8];
  bytes::PutU64(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Reads fields within the image's bytes; any read past them fails the whole image.
class Reader {
 public:
  // Only a reference is kept, so the string has to outlive the reader and the pointers Take hands
  // out.
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool Take(size_t count, const uint8_t** at) {
    // The offset never passes the size, so the subtraction cannot wrap, whereas offset plus count
    // could with a huge count from the file. A refused read does not move the offset.
    if (bytes_.size() - offset_ < count) return false;
    *at = reinterpret_cast<const uint8_t*>(bytes_.data()) + offset_;
    offset_ += count;
    return true;
  }
  bool U8(uint8_t* value) {
    const uint8_t* at = nullptr;
    if (!Take(1, &at)) return false;
    *value = at[0];
    return true;
  }
  bool U16(uint16_t* value) {
    const uint8_t* at = nullptr;
    if (!Take(2, &at)) return false;
    *value = static_cast<uint16_t>(at[0] | (at[1] << 8));
    return true;
  }
  bool U32(uint32_t* value) {
    const uint8_t* at = nullptr;
    if (!Take(4, &at)) return false;
    *value = bytes::GetU32(at);
    return true;
  }
  bool U64(uint64_t* value) {
    const uint8_t* at = nullptr;
    if (!Take(8, &at)) return false;
    *value = bytes::GetU64(at);
    return true;
  }
  bool Bytes(std::vector<uint8_t>* value) {
    uint64_t length = 0;
    const uint8_t* at = nullptr;
    // The stored length is compared as 64 bits with what is left before Take receives it as a
    // size_t, so a length beyond the image is refused before anything is allocated for it.
    if (!U64(&length) || length > bytes_.size() - offset_ || !Take(length, &at)) return false;
    value->assign(at, at + length);
    return true;
  }
  // The loaders require this after their last field, so an image with bytes left over is refused.
  bool AtEnd() const { return offset_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t offset_ = 0;
};

}  // namespace

// A reader of the path sees either the old content or the whole new one. The content is synced
// before the rename, or a crash could leave the new name on data that was not yet on disk. The
// first error is the one returned, and the temporary file is then removed.
int WriteFileAtomically(const std::string& path, const std::string& content) {
  const fs::path target(path);
  const std::string directory =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // The temporary file sits beside its target because a rename cannot cross file systems. mkostemp
  // overwrites the six X characters in place, so afterwards this string holds the real name.
  std::string temporary = path + ".XXXXXX";
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return errno;
  int error = WriteAll(descriptor, content);
  if (error == 0 && ::fsync(descriptor) != 0) error = errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The new file is already in place here, so an error from this last step does not mean that the
  // old content is still there.
  return SyncDirectory(directory);
}

World::World(std::string root) : root_(std::move(root)) {}

// The seam is detached through the pointer its attach left, so that a world that is never
// attached (the Windows build's node, whose targets sit behind the stand-in's ports) needs no
// seam.
World::~World() {
  if (detach_ != nullptr) detach_(this);
}

// False means that nothing was added and error was not written: the target was null, or its node
// or address was already in use. A refused target is destroyed, since the call owns it. True means
// the target is in the world even if publishing failed, which only error tells.
bool World::Add(uint32_t node, const Address& address, std::unique_ptr<Target> target, int* error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (target == nullptr || entries_.count(node) != 0) return false;
  for (const auto& [other, entry] : entries_) {
    if (entry.address == address) return false;
  }
  // The mutex sits behind a pointer because a mutex cannot be moved, while entries are moved into
  // the map and Remove takes the lock out of its entry.
  entries_[node] = Entry{address, std::move(target), std::make_unique<std::mutex>()};
  const int published = Publish();
  if (error != nullptr) *error = published;
  return true;
}

bool World::Remove(uint32_t node, int* error) {
  // Locals are destroyed in reverse order: the world's lock is released first, then the target
  // goes, and its mutex last. Declaring these two after the lock would run the target's destructor
  // with the world still locked.
  std::unique_ptr<std::mutex> entryLock;
  std::unique_ptr<Target> target;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find(node);
  if (found == entries_.end()) return false;
  // A command still running on the target ends before the target goes; the entry's lock
  // outlives the entry, so that it is never unlocked after its destruction.
  entryLock = std::move(found->second.lock);
  {
    std::lock_guard<std::mutex> idle(*entryLock);
    target = std::move(found->second.target);
  }
  entries_.erase(found);
  // A changer's element keeps no pointer to a drive that left the world.
  for (auto& [other, entry] : entries_) {
    auto* changer = dynamic_cast<Changer*>(entry.target.get());
    if (changer == nullptr) continue;
    std::lock_guard<std::mutex> idle(*entry.lock);
    // The removed target is still alive in the local pointer, so its address cannot belong to
    // another object while the elements are compared with it.
    for (Changer::Element& element : changer->elements_) {
      if (element.drive == target.get()) element.drive = nullptr;
    }
  }
  const int published = Publish();
  if (error != nullptr) *error = published;
  return true;
}

// The lock covers the lookup only. The world keeps ownership, so the pointer is good until Remove
// or Load drops the entry.
Target* World::At(uint32_t node) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find(node);
  return found == entries_.end() ? nullptr : found->second.target.get();
}

// The visitor runs with the world's lock held, and a std::mutex cannot be locked twice by one
// thread, so it must not call At, Add, Remove or another method that takes the lock.
void World::ForEachTarget(const std::function<void(const Address&, Target*)>& visit) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [node, entry] : entries_) visit(entry.address, entry.target.get());
}

uint32_t World::OpenHandles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint32_t>(handles_.size());
}

// The class folder holds exactly the world's nodes; the list names them in node order.
int World::Publish() const {
  // Takes no lock itself: Add, Remove and Load call it with the world's lock held. A failure
  // returns at once and leaves the steps before it in place, with the map already changed.
  std::error_code code;
  const fs::path classes = fs::path(root_) / "sys/class/scsi_generic";
  fs::create_directories(classes, code);
  if (code) return ErrorOf(code);
  for (const auto& item : fs::directory_iterator(classes, code)) {
    const std::string name = item.path().filename().string();
    uint32_t node = 0;
    // A name stays only if it is "sg" followed by the number of a node in the map. With nodes 0
    // and 2, "sg1" goes, and so does a bare "sg", since an empty number is refused.
    if (name.rfind("sg", 0) != 0 || !NumberAs(name.substr(2), &node) || entries_.count(node) == 0) {
      fs::remove_all(item.path(), code);
    }
  }
  std::string list = "Attached devices:\n";
  for (const auto& [node, entry] : entries_) {
    if (int error = PublishEntry(node, entry)) return error;
    const Target& target = *entry.target;
    char text[512];
    // The width pads and the precision cuts, so vendor and product fill 8 and 16 columns whatever
    // their length: "ACME" gets four blanks after it.
    std::snprintf(text, sizeof text,
                  "Host: scsi%u Channel: %02u Id: %02u Lun: %02u\n"
                  "  Vendor: %-8.8s Model: %-16.16s Rev: 0100\n"
                  "  Type:   %s                ANSI  SCSI revision: 05\n",
                  entry.address[0], entry.address[1], entry.address[2], entry.address[3],
                  target.vendor_.c_str(), target.product_.c_str(), TypeName(target.deviceType_));
    list += text;
  }
  const fs::path proc = fs::path(root_) / "proc/scsi";
  fs::create_directories(proc, code);
  if (code) return ErrorOf(code);
  return WriteFileAtomically((proc / "scsi").string(), list);
}

// The device folder is named by address and holds the type, while the class folder is named by
// node and links to it. A reader goes from node to address through that link.
int World::PublishEntry(uint32_t node, const Entry& entry) const {
  std::error_code code;
  const fs::path device = fs::path(root_) / "sys/devices/scsisim" / AddressText(entry.address);
  fs::create_directories(device, code);
  if (code) return ErrorOf(code);
  if (int error = WriteFileAtomically((device / "type").string(),
                                      std::to_string(entry.target->deviceType_) + "\n")) {
    return error;
  }
  const fs::path link = fs::path(root_) / "sys/class/scsi_generic" / ("sg" + std::to_string(node));
  fs::create_directories(link, code);
  if (code) return ErrorOf(code);
  // Creating a link fails where the name exists, and a load may give the same node another
  // address, so the old link goes first. The result of this call is overwritten by the next one.
  fs::remove(link / "device", code);
  fs::create_directory_symlink(device, link / "device", code);
  return ErrorOf(code);
}

void World::SaveOnLastClose(std::string directory) {
  saveDirectory_ = std::move(directory);
}

void World::SetMotionDelay(uint32_t milliseconds) {
  motionDelay_.store(milliseconds);
}

void World::SetClock(uint64_t (*now)(void* context), void* context) {
  now_ = now;
  nowContext_ = context;
}

// Without a clock of the caller's, this counts milliseconds of the steady clock, which a change of
// the system time does not move. Its starting point is arbitrary, so only differences between two
// readings mean something. SetClock with a null function returns to it.
uint64_t World::Now() const {
  if (now_ != nullptr) return now_(nowContext_);
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---- Saving and loading ----

int World::Save(const std::string& directory) const {
  // The world's lock is held for the whole save, so no target joins or leaves between the count
  // and the last section. The profile is written after the files it refers to, so a first save
  // that fails midway leaves no profile for Load to find. A target of no known kind gives EINVAL.
  std::lock_guard<std::mutex> hold(lock_);
  std::error_code code;
  fs::create_directories(directory, code);
  if (code) return ErrorOf(code);
  std::string profile = "[world]\ntargets=" + std::to_string(entries_.size()) + "\n";
  uint32_t ordinal = 0;
  for (const auto& [node, entry] : entries_) {
    const Target& target = *entry.target;
    // Sections are numbered from 1 without gaps, whatever the nodes are: nodes 0 and 5 become
    // target1 and target2. Load counts up the same way to the number in the world section.
    profile += "[target" + std::to_string(++ordinal) + "]\n";
    profile += "node=" + std::to_string(node) + "\n";
    profile += "address=" + AddressText(entry.address) + "\n";
    profile += "vendor=" + target.vendor_ + "\nproduct=" + target.product_ +
               "\nserial=" + target.serial_ + "\n";
    if (const auto* tape = dynamic_cast<const Tape*>(&target)) {
      profile += "kind=tape\nrefuseMam=" + YesNo(tape->refuseMam_) +
                 "\nrefuseSecurityProtocol=" + YesNo(tape->refuseSecurity_) + "\n";
      // The size less one leaves out the terminating null, so the mark takes 8 bytes. The fields
      // from here on have no names in the image: their order and widths must match LoadTape.
      std::string image(kTapeMagic, sizeof kTapeMagic - 1);
      const uint32_t flags = (tape->present_ ? kPresent : 0) | (tape->loaded_ ? kLoaded : 0) |
                             (tape->medium_.writeProtected ? kWriteProtected : 0) |
                             (tape->medium_.writeOnce ? kWriteOnce : 0);
      Put32(&image, flags);
      Put32(&image, tape->blockLength_);
      Put64(&image, tape->medium_.capacity);
      Put64(&image, tape->medium_.earlyWarning);
      Put64(&image, tape->position_);
      Put64(&image, tape->alerts_);
      Put64(&image, tape->objects_.size());
      for (const Tape::Object& object : tape->objects_) {
        // A block the drive encrypted keeps the fingerprint of its key, so that it needs the
        // key again after a reload; never the key itself.
        const bool encrypted = object.kind == kBlockObject && object.key != 0;
        // The kind tells the reader whether a fingerprint follows. With 512 bytes of data, a plain
        // block takes 1 + 8 + 512 = 521 bytes and an encrypted one 8 more, 529.
        Put8(&image, static_cast<uint8_t>(encrypted ? kEncryptedBlockObject : object.kind));
        if (encrypted) Put64(&image, object.key);
        Put64(&image, object.data.size());
        image.append(object.data.begin(), object.data.end());
      }
      Put64(&image, tape->attributes_.size());
      for (const auto& [id, attribute] : tape->attributes_) {
        Put16(&image, id);
        Put8(&image, attribute.format);
        Put64(&image, attribute.value.size());
        image.append(attribute.value.begin(), attribute.value.end());
      }
      const std::string file = directory + "/tape-" + std::to_string(node) + ".img";
      if (int error = WriteFileAtomically(file, image)) return error;
    } else if (const auto* changer = dynamic_cast<const Changer*>(&target)) {
      const Changer::Geometry& g = changer->geometry_;
      profile += "kind=changer\nrefuseVolumeTags=" + YesNo(changer->refuseVolumeTags_) + "\n";
      profile +=
          "transport=" + std::to_string(g.transport) +
          "\nfirstSlot=" + std::to_string(g.firstSlot) + "\nslots=" + std::to_string(g.slots) +
          "\nfirstPort=" + std::to_string(g.firstPort) + "\nports=" + std::to_string(g.ports) +
          "\nfirstDrive=" + std::to_string(g.firstDrive) + "\ndrives=" + std::to_string(g.drives) +
          "\n";
      std::string elements;
      for (const Changer::Element& element : changer->elements_) {
        elements += "[element" + std::to_string(element.address) + "]\nbarcode=" + element.barcode +
                    "\nsource=" + std::to_string(element.source) +
                    "\nidentifier=" + element.identifier + "\n";
        // A drive element keeps the node of its tape drive and the address it reports, so
        // that moves load the drive again after a restart.
        for (const auto& [driveNode, driveEntry] : entries_) {
          // A pointer means nothing in a file, so the node of the matching entry is written
          // instead. A drive that is not one of this world's targets matches no entry and gets no
          // line.
          if (element.drive != nullptr && driveEntry.target.get() == element.drive) {
            elements += "drive=" + std::to_string(driveNode) + "\n";
          }
        }
        // The lines are left out for an element without an address, and LoadChanger takes the
        // missing target line as just that.
        if (element.addressed) {
          elements += "target=" + std::to_string(element.target) +
                      "\nlun=" + std::to_string(element.lun) +
                      "\notherBus=" + YesNo(element.otherBus) + "\n";
        }
      }
      const std::string file = directory + "/changer-" + std::to_string(node) + ".ini";
      if (int error = WriteFileAtomically(file, elements)) return error;
    } else if (const auto* rev = dynamic_cast<const Rev*>(&target)) {
      profile += "kind=rev\n";
      std::string image(kRevMagic, sizeof kRevMagic - 1);
      Put32(&image, rev->loaded_ ? kLoaded : 0);
      Put32(&image, rev->lastBlock_);
      Put32(&image, rev->reportedLength_);
      Put64(&image, rev->blocks_.size());
      // Only blocks present in the map are written, each as its number and its data. LoadRev takes
      // exactly kRevBlockBytes for each, so a block of another size would shift all that follows.
      for (const auto& [block, data] : rev->blocks_) {
        Put32(&image, block);
        image.append(data.begin(), data.end());
      }
      const std::string file = directory + "/rev-" + std::to_string(node) + ".img";
      if (int error = WriteFileAtomically(file, image)) return error;
    } else if (const auto* optical = dynamic_cast<const Optical*>(&target)) {
      profile += "kind=optical\n";
      const std::string file = directory + "/disc-" + std::to_string(node) + ".img";
      if (int error = WriteFileAtomically(file, DiscImage(*optical))) return error;
    } else {
      return EINVAL;
    }
  }
  return WriteFileAtomically(directory + "/" + kWorldFile, profile);
}

namespace {

// Texts of the saved files end at their line: a value never holds a line break.
bool ValidText(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// Everything is read into locals first, and the tape is changed only once the last byte has been
// accounted for. A malformed image gives EINVAL and leaves the tape as it was.
int World::LoadTape(const std::string& file, Tape* tape) {
  std::string bytes;
  if (int error = ReadWhole(file, &bytes)) return error;
  Reader in(bytes);
  const uint8_t* magic = nullptr;
  if (!in.Take(sizeof kTapeMagic - 1, &magic) ||
      std::memcmp(magic, kTapeMagic, sizeof kTapeMagic - 1) != 0) {
    return EINVAL;
  }
  uint32_t flags = 0;
  uint32_t blockLength = 0;
  uint64_t position = 0;
  uint64_t count = 0;
  Tape::Medium medium;
  uint64_t alerts = 0;
  if (!in.U32(&flags) || !in.U32(&blockLength) || !in.U64(&medium.capacity) ||
      !in.U64(&medium.earlyWarning) || !in.U64(&position) || !in.U64(&alerts) || !in.U64(&count)) {
    return EINVAL;
  }
  std::vector<Tape::Object> objects;
  // The count comes from the file, so no space is reserved from it: one that is too large runs out
  // of bytes and fails at a read.
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    Tape::Object object{};
    if (!in.U8(&kind) || kind > kEncryptedBlockObject) return EINVAL;
    // A key of 0 marks a plain block in memory, so an encrypted block with fingerprint 0 would
    // lose its mark on loading and is refused.
    if (kind == kEncryptedBlockObject && (!in.U64(&object.key) || object.key == 0)) return EINVAL;
    if (!in.Bytes(&object.data)) return EINVAL;
    object.kind = kind == kEncryptedBlockObject ? kBlockObject : kind;
    objects.push_back(std::move(object));
  }
  // The position may equal the number of objects, which is the place after the last one: with two
  // objects, 0, 1 and 2 are accepted and 3 is not.
  if (position > objects.size()) return EINVAL;
  std::map<uint16_t, Tape::Attribute> attributes;
  if (!in.U64(&count)) return EINVAL;
  for (uint64_t i = 0; i < count; ++i) {
    uint16_t id = 0;
    Tape::Attribute attribute{};
    if (!in.U16(&id) || !in.U8(&attribute.format) || !in.Bytes(&attribute.value)) return EINVAL;
    // An attribute id that comes twice keeps the later value.
    attributes[id] = std::move(attribute);
  }
  if (!in.AtEnd()) return EINVAL;
  medium.writeProtected = (flags & kWriteProtected) != 0;
  medium.writeOnce = (flags & kWriteOnce) != 0;
  tape->medium_ = medium;
  tape->present_ = (flags & kPresent) != 0;
  tape->loaded_ = (flags & kLoaded) != 0;
  tape->blockLength_ = blockLength;
  tape->position_ = static_cast<uint32_t>(position);
  tape->alerts_ = alerts;
  tape->objects_ = std::move(objects);
  tape->attributes_ = std::move(attributes);
  return 0;
}

// As with a tape, the drive is changed only after the whole image has been read and checked.
int World::LoadRev(const std::string& file, Rev* rev) {
  std::string bytes;
  if (int error = ReadWhole(file, &bytes)) return error;
  Reader in(bytes);
  const uint8_t* magic = nullptr;
  if (!in.Take(sizeof kRevMagic - 1, &magic) ||
      std::memcmp(magic, kRevMagic, sizeof kRevMagic - 1) != 0) {
    return EINVAL;
  }
  uint32_t flags = 0;
  uint32_t lastBlock = 0;
  uint32_t reportedLength = 0;
  uint64_t count = 0;
  if (!in.U32(&flags) || !in.U32(&lastBlock) || !in.U32(&reportedLength) || !in.U64(&count)) {
    return EINVAL;
  }
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t block = 0;
    const uint8_t* data = nullptr;
    // The last block is itself a valid address, so a block equal to it is accepted. A disc image
    // holds a capacity instead, and there an equal block is refused.
    if (!in.U32(&block) || block > lastBlock || !in.Take(kRevBlockBytes, &data)) return EINVAL;
    blocks[block].assign(data, data + kRevBlockBytes);
  }
  if (!in.AtEnd()) return EINVAL;
  rev->loaded_ = (flags & kLoaded) != 0;
  rev->lastBlock_ = lastBlock;
  rev->reportedLength_ = reportedLength;
  rev->blocks_ = std::move(blocks);
  return 0;
}

// The fields stand in the order in which LoadDisc reads them, so a change here needs the same
// change there. Tracks and blocks each follow their own count.
std::string World::DiscImage(const Optical& optical) {
  std::string image(kDiscMagic, sizeof kDiscMagic - 1);
  Put32(&image, optical.loaded_ ? kLoaded : 0);
  Put32(&image, static_cast<uint32_t>(optical.disc_.kind));
  Put32(&image, optical.disc_.capacity);
  Put32(&image, optical.disc_.formatted ? 1 : 0);
  Put32(&image, optical.disc_.packet);
  Put32(&image, optical.sessions_);
  Put32(&image, optical.formats_);
  Put64(&image, optical.tracks_.size());
  for (const Optical::Track& track : optical.tracks_) {
    Put32(&image, track.start);
    Put32(&image, track.size);
    Put32(&image, track.free);
  }
  Put64(&image, optical.blocks_.size());
  for (const auto& [block, data] : optical.blocks_) {
    Put32(&image, block);
    image.append(data.begin(), data.end());
  }
  return image;
}

int World::LoadDisc(const std::string& file, Optical* optical) {
  std::string bytes;
  if (int error = ReadWhole(file, &bytes)) return error;
  Reader in(bytes);
  const uint8_t* magic = nullptr;
  if (!in.Take(sizeof kDiscMagic - 1, &magic) ||
      std::memcmp(magic, kDiscMagic, sizeof kDiscMagic - 1) != 0) {
    return EINVAL;
  }
  uint32_t flags = 0;
  uint32_t kind = 0;
  uint32_t formatted = 0;
  Optical::Disc disc;
  uint32_t sessions = 0;
  uint32_t formats = 0;
  uint64_t count = 0;
  if (!in.U32(&flags) || !in.U32(&kind) ||
      kind > static_cast<uint32_t>(Optical::Kind::kDvdPlusRw) || !in.U32(&disc.capacity) ||
      !in.U32(&formatted) || formatted > 1 || !in.U32(&disc.packet) || !in.U32(&sessions) ||
      !in.U32(&formats) || !in.U64(&count)) {
    return EINVAL;
  }
  // The number was checked against kDvdPlusRw above, so no greater value reaches the enumeration.
  disc.kind = static_cast<Optical::Kind>(kind);
  disc.formatted = formatted != 0;
  std::vector<Optical::Track> tracks;
  // Where the next track has to start: 0 for the first, and 100 after a track of 100 blocks from
  // 0. The sums are made in 64 bits, since in 32 bits a start of 4294967295 and a size of 1 would
  // wrap to 0 and pass the capacity check.
  uint64_t next = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Optical::Track track{};
    // Tracks follow one another within the capacity, each with no more free blocks than it has.
    if (!in.U32(&track.start) || !in.U32(&track.size) || !in.U32(&track.free) ||
        track.start != next || track.free > track.size ||
        uint64_t{track.start} + track.size > disc.capacity) {
      return EINVAL;
    }
    next = uint64_t{track.start} + track.size;
    tracks.push_back(track);
  }
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  if (!in.U64(&count)) return EINVAL;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t block = 0;
    const uint8_t* data = nullptr;
    // The capacity is a number of blocks, so with 100 blocks the last valid address is 99.
    if (!in.U32(&block) || block >= disc.capacity || !in.Take(kDiscBlockBytes, &data)) {
      return EINVAL;
    }
    blocks[block].assign(data, data + kDiscBlockBytes);
  }
  if (!in.AtEnd()) return EINVAL;
  optical->disc_ = disc;
  optical->loaded_ = (flags & kLoaded) != 0;
  optical->sessions_ = sessions;
  optical->formats_ = formats;
  optical->tracks_ = std::move(tracks);
  optical->blocks_ = std::move(blocks);
  return 0;
}

// The elements already exist from the changer's geometry, and the file only fills them in: one
// without a section keeps its state, and a section for an unknown address is ignored. Drives are
// handed back as nodes because their tapes may not be loaded yet. An error can leave the changer
// partly filled, which Load answers by dropping it.
int World::LoadChanger(const std::string& file, Changer* changer,
                       std::map<uint16_t, uint32_t>* drives) {
  std::string text;
  if (int error = ReadWhole(file, &text)) return error;
  const Sections sections = ParseProfile(text);
  for (Changer::Element& element : changer->elements_) {
    const std::string section = "element" + std::to_string(element.address);
    if (sections.count(section) == 0) continue;
    element.barcode = Value(sections, section, "barcode");
    element.identifier = Value(sections, section, "identifier");
    // Once an element has a section its source is required, since a missing one reads as empty
    // text and is refused.
    if (!NumberAs(Value(sections, section, "source"), &element.source)) return EINVAL;
    const std::string drive = Value(sections, section, "drive");
    uint32_t driveNode = 0;
    if (!drive.empty()) {
      // Type 4 is a drive element in SCSI's numbering. No other element may name a drive, and the
      // same holds for the target address below.
      if (element.type != 4 || !NumberAs(drive, &driveNode)) return EINVAL;
      (*drives)[element.address] = driveNode;
    }
    const std::string target = Value(sections, section, "target");
    // A target line makes the lun required as well, while a missing otherBus reads as no.
    if (!target.empty()) {
      if (element.type != 4 || !NumberAs(target, &element.target) ||
          !NumberAs(Value(sections, section, "lun"), &element.lun)) {
        return EINVAL;
      }
      element.addressed = true;
      element.otherBus = IsYes(Value(sections, section, "otherBus"));
    }
  }
  return 0;
}

// The new world is built beside the old one, without the lock, and an error on the way returns
// with the old world untouched. The lock is taken only to replace the map and publish it.
int World::Load(const std::string& directory) {
  std::string text;
  if (int error = ReadWhole(directory + "/" + kWorldFile, &text)) return error;
  const Sections sections = ParseProfile(text);
  uint32_t targets = 0;
  if (!NumberAs(Value(sections, "world", "targets"), &targets)) return EINVAL;
  std::map<uint32_t, Entry> loaded;
  // Per changer node, its drive elements' tape drive nodes, linked once every target is read.
  std::map<uint32_t, std::map<uint16_t, uint32_t>> links;
  for (uint32_t ordinal = 1; ordinal <= targets; ++ordinal) {
    const std::string section = "target" + std::to_string(ordinal);
    uint32_t node = 0;
    Address address{};
    // A missing section gives empty texts, which fail here, so a target count above the number of
    // sections is refused. So is a node that comes twice.
    if (!NumberAs(Value(sections, section, "node"), &node) ||
        !ParseAddress(Value(sections, section, "address"), &address) || loaded.count(node) != 0) {
      return EINVAL;
    }
    const std::string vendor = Value(sections, section, "vendor");
    const std::string product = Value(sections, section, "product");
    const std::string serial = Value(sections, section, "serial");
    const std::string kind = Value(sections, section, "kind");
    std::unique_ptr<Target> target;
    if (kind == "tape") {
      auto tape = std::make_unique<Tape>(vendor, product, serial);
      tape->refuseMam_ = IsYes(Value(sections, section, "refuseMam"));
      tape->refuseSecurity_ = IsYes(Value(sections, section, "refuseSecurityProtocol"));
      if (int error = LoadTape(directory + "/tape-" + std::to_string(node) + ".img", tape.get())) {
        return error;
      }
      target = std::move(tape);
    } else if (kind == "changer") {
      Changer::Geometry g;
      if (!NumberAs(Value(sections, section, "transport"), &g.transport) ||
          !NumberAs(Value(sections, section, "firstSlot"), &g.firstSlot) ||
          !NumberAs(Value(sections, section, "slots"), &g.slots) ||
          !NumberAs(Value(sections, section, "firstPort"), &g.firstPort) ||
          !NumberAs(Value(sections, section, "ports"), &g.ports) ||
          !NumberAs(Value(sections, section, "firstDrive"), &g.firstDrive) ||
          !NumberAs(Value(sections, section, "drives"), &g.drives)) {
        return EINVAL;
      }
      auto changer = std::make_unique<Changer>(vendor, product, serial, g);
      changer->refuseVolumeTags_ = IsYes(Value(sections, section, "refuseVolumeTags"));
      // The lookup by node makes an entry for every changer, even one without drives, and for no
      // other kind of target. The linking below depends on that.
      if (int error = LoadChanger(directory + "/changer-" + std::to_string(node) + ".ini",
                                  changer.get(), &links[node])) {
        return error;
      }
      target = std::move(changer);
    } else if (kind == "rev") {
      auto rev = std::make_unique<Rev>(vendor, product, serial);
      if (int error = LoadRev(directory + "/rev-" + std::to_string(node) + ".img", rev.get())) {
        return error;
      }
      target = std::move(rev);
    } else if (kind == "optical") {
      auto optical = std::make_unique<Optical>(vendor, product, serial);
      if (int error =
              LoadDisc(directory + "/disc-" + std::to_string(node) + ".img", optical.get())) {
        return error;
      }
      target = std::move(optical);
    } else {
      return EINVAL;
    }
    // The parser splits at line feeds and drops one carriage return at the end of a line, so what
    // can still be found here is a carriage return elsewhere in a value.
    if (!ValidText(vendor) || !ValidText(product) || !ValidText(serial)) return EINVAL;
    loaded[node] = Entry{address, std::move(target), std::make_unique<std::mutex>()};
  }
  for (const auto& [changerNode, drives] : links) {
    // The unchecked cast holds because only changers were given an entry in the links, and each of
    // them was stored in the map before the loop above ended.
    auto* changer = static_cast<Changer*>(loaded[changerNode].target.get());
    for (const auto& [element, driveNode] : drives) {
      // A drive taken out of the world leaves its element without a drive; a node that is
      // no tape drive makes the file malformed.
      const auto found = loaded.find(driveNode);
      if (found == loaded.end()) continue;
      auto* tape = dynamic_cast<Tape*>(found->second.target.get());
      if (tape == nullptr) return EINVAL;
      // The address was taken from this changer's own elements in LoadChanger, so there is an
      // element for it. The tape stays owned by its map entry; moving the map below does not move
      // the tape itself, so the pointer remains good.
      changer->Find(element)->drive = tape;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  // This destroys the old targets, so pointers that At gave out before the load no longer point to
  // anything.
  entries_ = std::move(loaded);
  // No handle carries over to the new targets: OpenHandles gives 0 after a load.
  handles_.clear();
  // An error from here means that the new world is in place but its files under the root may be
  // incomplete, unlike the earlier errors.
  return Publish();
}

}  // namespace scsisim
