// krsysdcs: a client of a node's device controller for the end-to-end tests. It logs in to
// the catalog its profile names and runs the steps of its command line in order on one
// allocated drive, through the library's EntDcs* calls, writing one line per step:
// "STEP STATUS [VALUE]".
//   login:USER:PASSWORD   EntLoginEx (the catalog's first login is another client's)
//   device:NAME           the catalog's device of that name: "device STATUS OBJECT-ID"
//   parent:NAME           the object its catalog entry names as its parent: "parent STATUS ID"
//   (a device NAME writes its ':' as "%3A", since ':' parts a step's fields)
//   alloc:NAME[:ID]       EntDcsAllocateDevice of the catalog's device of that name, or of
//                         the object id given (four hex words joined by "-") without asking
//                         the catalog; the steps below work on the drive allocated or
//                         connected last
//   connect:NAME          EntDcsConnectDevice to the device another client allocated
//   allocated:NAME        EntDcsDeviceAllocated: "allocated STATUS FLAG"
//   initstate:NAME        the init state and status the catalog's object of the loader of
//                         that name holds: "initstate STATUS STATE:STATUS"
//   move:FROM:TO          EntDcsMoveMedia of the drive's library from element FROM to TO (the
//                         drive elements first, 100 the first slot), as the catalog loads a
//                         cartridge into its drive before the lock
//   lock / unlock         EntDcsLockMedia / EntDcsUnlockMedia
//   mount                 EntDcsMountMedia: "mount STATUS MEDIA-ID"
//   into:N                the format's folder is the catalog's fixed object N
//   folder:NAME:N         EntAddObject of a media folder below the fixed object N; the
//                         format's folder
//   format:NAME[:ALGORITHM:KEY]
//                         EntDcsFormatMedia, the drive's default formats, into that folder:
//                         plain, or with software encryption of the hex algorithm and that
//                         key text: "format STATUS MEDIA-ID"
//   buffer                EntDcsAllocateStreamBuffer
//   open:MODE             EntDcsOpenDevice (1 read, 2 write)
//   begin / end           EntDcsLtfBeginSession / EntDcsLtfEndSession
//   write:SIZE:SEED       EntDcsLtfWriteBuffer of a record of SIZE data bytes made from SEED:
//                         "write STATUS POSITION"
//   read                  EntDcsLtfReadBuffer up to the next data record, passing over the
//                         formatter's own records (media header, zero fill, session marks):
//                         "read STATUS SIZE:SEED:POSITION" where SEED is the seed whose bytes
//                         the data equals (-1 none); records outside a session are read
//                         plain, the ones inside through the medium's encryption
//   tail                  EntDcsLtfReadBuffer until it fails: "tail STATUS TAGS" with the
//                         tags of the records read in order, joined by ",", a data record
//                         whose bytes are not those of its seed as "BAD"; zero headers (the
//                         fill behind a session's end) are passed over
//   records               EntDcsLtfReadBuffer until it fails: "records STATUS LIST" with
//                         TAG/STREAM/SIZE@POSITION (position in hex) of every record read
//                         in order, joined by ","; zero headers are passed over
//   close                 EntDcsCloseDevice
//   release[:NAME]        EntDcsReleaseDevice of the named drive (else the last one)
//   disconnect[:NAME]     EntDcsDisconnectDevice of the named drive (else the last one)
//   hold                  waits until its input ends (the test kills it or closes the input)
//   page:PORT:NAME[:ticket]
//                         the support service's configuration request (read, one 80-byte
//                         record) to the node at 127.0.0.1:PORT for the driver instance of the
//                         catalog object NAME in the System container of the catalog's first
//                         node, on a connection of its own; with "ticket" the connection first
//                         shows the context's ticket (SvcAuthenticateConnection): "page STATUS
//                         KIND:ALGORITHM:NAME" (the algorithm in hex)
//   rescan:PORT[:ticket]  the device controller's RESCAN_DEVICES to the node at
//                         127.0.0.1:PORT on a connection of its own, with "ticket" shown
//                         first as for "page": "rescan STATUS"
//   library:NAME:N0:PATH:N1
//                         the configuration of the catalog's virtual library NAME, which the
//                         catalog hands to the library on its node: storage folder 0 keeps
//                         its path with N0 clusters, folder 1 becomes PATH with N1 clusters
//                         and folder 0's minimum free space: "library STATUS
//                         ASSIGNED0/USED0,ASSIGNED1/USED1" as the library answered
//   bootable:FORCE        EntDcsMakeMediaBootable of the drive, formatting where FORCE is 1
//   imageopen:PORT:HANDLE:SIZE
//                         queues the answer of the next open of the recovery image service
//                         stand-in on the node at 127.0.0.1:PORT: the image HANDLE (hex) of
//                         SIZE bytes
//   imagecalls:PORT       the controls that stand-in logged, in order: "imagecalls STATUS
//                         OPERATION/FLAGS/HANDLE/OPTION/PATH|..." (flags and handle in hex,
//                         the path that of an extraction, else empty)
//   erase:KIND            EntDcsEraseMedia of the locked medium (KIND not 0: the long erase)
//   seek:POSITION         EntDcsSetPosition to the frame position a write gave, as a restore
//                         goes to its session's first record
//   inventory             EntDcsInitializeLoader (full) of the drive's loader
//   element:LOADER:N      the catalog's element status record of element N of the loader of
//                         that name: "element STATUS STATE:REASON:BARCODE"
//   exclude:LOADER:N      an administrator's update of element N's record: state 255, the
//                         element excluded from use
//   medium:LOADER:N       the media id element N's record names: "medium STATUS ID"
//   forget:LOADER:N       an administrator's update of element N's record: a medium present
//                         but not identified (state 3, 4302), no media id
//   machine:NAME          the Network container's machine of that name: "machine STATUS ID"
//   scan:NAME|ID          EntScanForNewDevicesOnHost of that machine through the view
//   bind:PORT:LOADER|ID[:ticket]
//                         the device controller's BIND_DEVICES of the catalog's loader of that
//                         name (or id) to the node at 127.0.0.1:PORT, as for "rescan":
//                         "bind STATUS"
//   vtcs:LOADER           EntDcsAllocateLoader of the catalog's virtual loader of that name,
//                         its cartridge list (ENUM_VTC_INFO) and the loader's release: "vtcs
//                         STATUS COUNT|NAME/GUID/SLOT|..." in list order, NAME the record's at
//                         44, GUID the one the list files the item under
//   pwformat:NAME:PASSWORD
//                         EntDcsFormatMedia as "format" does, plain, the medium guarded by the
//                         password: "pwformat STATUS MEDIA-ID"
//   head:COUNT            EntDcsReadFromDevice of COUNT bytes from where a raw stream stands
//                         (open:65537 opens one for reading at the medium's start), the bytes
//                         passing the medium's encryption untouched: "head STATUS HEX"
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcs/crs.h"
#include "dcs/device.h"
#include "dcs/iopb.h"
#include "dcs/protocol.h"
#include "dcs/stream.h"
#include "drm/protocol.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/host.h"
#include "dtb/image.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "peer_lines.h"
#include "standin.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/taglist.h"

namespace {

using peer_lines::Say;
using peer_lines::Split;

// A drive this client allocated or connected to, by its catalog name.
struct Held {
  std::string name;
  SVC_HANDLE handle;
  bool connected;  // connected to another's allocation, not allocated
};

struct Run {
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  SVC_HANDLE device = 0;  // the drive the steps work on
  std::vector<Held> held;
  _tagSYSIO* buffer = nullptr;
  SVC_GUID folder{};  // the media folder the format puts its object in
  // The read mode of the next record: plain until a session begins, as after an open.
  uint32_t readMode = DCS_XFER_BYPASS_ENCRYPTION;
};

Run g;

constexpr uint32_t kTag = 0x41544144;  // a data record's tag, "DATA"
constexpr uint32_t kViewType = 7;      // the enterprise view
constexpr uint32_t kDefaultFormat = 255;
constexpr uint32_t kMediaFolder = 0x360;
constexpr uint32_t kBeginSession = 0x53455342;     // "BSES"
constexpr uint32_t kEndSession = 0x53455345;       // "ESES"
constexpr uint32_t kContinueSession = 0x53455343;  // "CSES"
constexpr uint32_t kOffsetMask = 0xFFFFFF;         // a frame position's byte in its block

std::string IdText(const SVC_GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", id.data[0], id.data[1], id.data[2],
                id.data[3]);
  return text;
}

// Bytes whose value tells their place and their record, so that order, loss and mixing show.
uint8_t Byte(size_t at, uint32_t seed) {
  return static_cast<uint8_t>((at * 131 + seed * 7 + (at >> 12) + (seed >> 3)) & 0xFF);
}

uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

uint32_t View() {
  if (g.view != 0) return SVC_OK;
  return EntAllocateView(g.context, nullptr, kViewType, &g.view);
}

// The catalog's device of that name; on failure the value lists the devices it knows.
// A device name as the catalog holds it, its escaped ':' restored.
std::string DeviceNameOf(std::string name) {
  for (size_t at = name.find("%3A"); at != std::string::npos; at = name.find("%3A", at + 1))
    name.replace(at, 3, ":");
  return name;
}

uint32_t FindDevice(const std::string& escaped, SVC_GUID* objectId, std::string* value,
                    SVC_GUID* parentId = nullptr) {
  const std::string name = DeviceNameOf(escaped);
  uint32_t status = View();
  if (status != SVC_OK) return status;
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  for (status = EntGetFirstDtbDevice(g.view, &state, &device); status == SVC_OK;
       status = EntGetNextDtbDevice(g.view, &state, &device)) {
    if (name == device.name) {
      *objectId = device.objectId;
      if (parentId != nullptr) *parentId = device.parentObjectId;
      return SVC_OK;
    }
    *value += std::string(value->empty() ? "" : ",") + device.name;
  }
  return status;
}

bool ParseId(const std::string& text, SVC_GUID* id) {
  return std::sscanf(text.c_str(), "%x-%x-%x-%x", &id->data[0], &id->data[1], &id->data[2],
                     &id->data[3]) == 4;
}

// Allocates (or connects to) the named drive, which the later steps then work on.
uint32_t Take(const std::vector<std::string>& f, bool connect, std::string* value) {
  const std::string& name = f[1];
  SVC_GUID objectId{};
  uint32_t status = View();
  if (status != SVC_OK) return status;
  if (f.size() >= 3) {
    if (!ParseId(f[2], &objectId)) return SVC_BAD_ARGUMENT;
  } else {
    status = FindDevice(name, &objectId, value);
    if (status != SVC_OK) return status;
  }
  SVC_HANDLE handle = 0;
  status = connect ? EntDcsConnectDevice(g.view, &objectId, &handle)
                   : EntDcsAllocateDevice(g.view, &objectId, 0, 0, &handle);
  if (status != SVC_OK) return status;
  g.held.push_back({name, handle, connect});
  g.device = handle;
  return SVC_OK;
}

// Where the catalog's loader object keeps its init state and status.
constexpr uint32_t kInitStateWord = 12;
constexpr uint32_t kInitStatusWord = 13;

uint32_t InitState(const std::string& name, std::string* value) {
  SVC_GUID objectId{};
  uint32_t status = FindDevice(name, &objectId, value);
  value->clear();
  DTBOBJECT loader{};
  if (status == SVC_OK) status = EntGetObject(g.view, &objectId, 0, &loader);
  if (status == SVC_OK) {
    *value = std::to_string(loader.otherInfo[kInitStateWord]) + ":" +
             std::to_string(loader.otherInfo[kInitStatusWord]);
  }
  return status;
}

uint32_t Allocated(const std::string& name, std::string* value) {
  SVC_GUID objectId{};
  uint32_t status = FindDevice(name, &objectId, value);
  if (status != SVC_OK) return status;
  uint32_t allocated = 0;
  status = EntDcsDeviceAllocated(g.view, &objectId, &allocated);
  *value = std::to_string(allocated);
  return status;
}

// Releases or disconnects the named drive (the one worked on without a name); its handle is
// gone whatever the device controller answers.
uint32_t Drop(const std::vector<std::string>& f) {
  const bool named = f.size() >= 2;
  SVC_HANDLE handle = 0;
  for (auto at = g.held.begin(); at != g.held.end(); ++at) {
    if (named ? at->name != f[1] : at->handle != g.device) continue;
    handle = at->handle;
    g.held.erase(at);
    break;
  }
  if (handle == 0) return SVC_BAD_ARGUMENT;
  if (handle == g.device) g.device = 0;
  return f[0] == "disconnect" ? EntDcsDisconnectDevice(handle) : EntDcsReleaseDevice(handle);
}

uint32_t Buffer(uint32_t length) {
  if (g.buffer == nullptr) return SvcAllocateIOBuffer(length, &g.buffer);
  if (g.buffer->capacity >= length) return SVC_OK;
  return SvcResizeIOBuffer(length, &g.buffer);
}

uint32_t Write(uint32_t size, uint32_t seed, std::string* value) {
  uint32_t status = Buffer(DCS_DATA_HEADER_BYTES + size);
  if (status != SVC_OK) return status;
  uint8_t* packet = PacketOf(g.buffer);
  DCS_DATA_HEADER header{};
  header.data = SYSDATA{kTag, seed, 1, 0, size, size, 0};
  uint32_t length = 0;
  status = DcsPutRequest_LTF_WRITE(&header, g.buffer->capacity, packet, &length);
  if (status != SVC_OK) return status;
  for (uint32_t at = 0; at < size; ++at) packet[DCS_DATA_HEADER_BYTES + at] = Byte(at, seed);
  status = EntDcsLtfWriteBuffer(g.device, &g.buffer, nullptr);
  if (status != SVC_OK) return status;
  DCS_DATA_HEADER answer{};
  uint32_t replied = 0;
  status = SvcGetCommandLength(PacketOf(g.buffer), &replied);
  if (status == SVC_OK) status = DcsGetReply_LTF_WRITE(PacketOf(g.buffer), replied, &answer);
  *value = std::to_string(answer.position);
  return status;
}

// Records inside a session are read through the medium's encryption, the ones outside plain;
// a record of other options than the one before it was written from the next block on, so a
// reader passing a session marker goes on there.
uint32_t AfterMarker(uint32_t tag) {
  if (tag == kBeginSession || tag == kContinueSession) {
    g.readMode = 0;
  } else if (tag == kEndSession) {
    g.readMode = DCS_XFER_BYPASS_ENCRYPTION;
  } else {
    return SVC_OK;
  }
  DCS_POSITION at{};
  uint32_t status = EntDcsGetPosition(g.device, DCS_POSITION_FRAME, &at);
  if (status != SVC_OK || (at.second & kOffsetMask) == 0) return status;
  const DCS_POSITION next{at.first + 1, at.second & ~kOffsetMask};
  return EntDcsSetPosition(g.device, &next);
}

uint32_t ReadOne(DCS_DATA_HEADER* answer) {
  uint32_t status = Buffer(DCS_DATA_HEADER_BYTES + 0x100000);
  if (status == SVC_OK) status = EntDcsLtfReadBuffer(g.device, g.readMode, &g.buffer, nullptr);
  uint32_t replied = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(PacketOf(g.buffer), &replied);
  if (status == SVC_OK) status = DcsGetReply_LTF_READ(PacketOf(g.buffer), replied, answer);
  if (status == SVC_OK) status = AfterMarker(answer->data.tag);
  return status;
}

// Whether the data record in the buffer holds the bytes of its seed (its stream id).
bool Intact(const DCS_DATA_HEADER& answer) {
  const uint8_t* packet = PacketOf(g.buffer);
  const uint32_t size = answer.data.cmpSize;
  if (uint64_t{DCS_DATA_HEADER_BYTES} + size > g.buffer->capacity) return false;
  const uint32_t seed = answer.data.logStrId;
  for (uint32_t at = 0; at < size; ++at) {
    if (packet[DCS_DATA_HEADER_BYTES + at] != Byte(at, seed)) return false;
  }
  return true;
}

uint32_t Read(std::string* value) {
  DCS_DATA_HEADER answer{};
  uint32_t status = ReadOne(&answer);
  while (status == SVC_OK && answer.data.tag != kTag) status = ReadOne(&answer);
  if (status != SVC_OK) return status;
  const uint32_t size = answer.data.cmpSize;
  if (uint64_t{DCS_DATA_HEADER_BYTES} + size > g.buffer->capacity) return SVC_BAD_ARGUMENT;
  // The record's stream id carries the seed its bytes were made from.
  const uint32_t seed = answer.data.logStrId;
  *value = std::to_string(size) + ":" +
           (Intact(answer) ? std::to_string(seed) : std::string("-1")) + ":" +
           std::to_string(answer.position);
  return SVC_OK;
}

std::string TagText(uint32_t tag) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char letter = static_cast<char>((tag >> shift) & 0xFF);
    text += letter >= 0x21 && letter <= 0x7E ? letter : '?';
  }
  return text;
}

uint32_t Tail(std::string* value) {
  DCS_DATA_HEADER answer{};
  uint32_t status = SVC_OK;
  for (status = ReadOne(&answer); status == SVC_OK; status = ReadOne(&answer)) {
    if (answer.data.tag == 0) continue;
    const bool bad = answer.data.tag == kTag && !Intact(answer);
    *value += std::string(value->empty() ? "" : ",") + (bad ? "BAD" : TagText(answer.data.tag));
  }
  return status;
}

uint32_t Records(std::string* value) {
  DCS_DATA_HEADER answer{};
  uint32_t status = SVC_OK;
  for (status = ReadOne(&answer); status == SVC_OK; status = ReadOne(&answer)) {
    if (answer.data.tag == 0) continue;
    char text[96];
    std::snprintf(text, sizeof text, "%s%s/%u/%u@%llx", value->empty() ? "" : ",",
                  TagText(answer.data.tag).c_str(), answer.data.logStrId, answer.data.cmpSize,
                  static_cast<unsigned long long>(answer.position));
    *value += text;
  }
  return status;
}

uint32_t Head(uint32_t count, std::string* value) {
  std::vector<uint8_t> bytes(count);
  uint32_t total = 0;
  uint32_t rate = 0;
  const uint32_t status = EntDcsReadFromDevice(g.device, DCS_XFER_BYPASS_ENCRYPTION, count,
                                               bytes.data(), &total, &rate);
  constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t at = 0; at < total && at < count; ++at) {
    *value += kDigits[bytes[at] >> 4];
    *value += kDigits[bytes[at] & 15];
  }
  return status;
}

SVC_GUID Fixed(const std::string& number) {
  return SVC_GUID{{0x1002, 0, 0, 0xFFFF0000 + static_cast<uint32_t>(std::stoul(number))}};
}

uint32_t Folder(const std::string& name, const std::string& parent) {
  uint32_t status = View();
  if (status != SVC_OK) return status;
  const SVC_GUID home = Fixed(parent);
  DTBOBJECT object{};
  object.classId = kMediaFolder;
  std::snprintf(object.name, sizeof object.name, "%s", name.c_str());
  return EntAddObject(g.view, &home, 0, &object, &g.folder);
}

uint32_t Format(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const bool encrypted = f.size() >= 4;
  const uint32_t mode = encrypted ? uint32_t{CRS_MODE_SOFTWARE} : uint32_t{CRS_MODE_NONE};
  const auto algorithm =
      encrypted ? static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)) : 0u;
  SVC_GUID media{};
  const uint32_t status = EntDcsFormatMedia(g.device, 0, kDefaultFormat, kDefaultFormat, mode,
                                            algorithm, encrypted ? f[3].c_str() : nullptr, nullptr,
                                            &g.folder, f[1].c_str(), nullptr, nullptr, &media);
  *value = IdText(media);
  return status;
}

// A connection of its own to the node at 127.0.0.1:PORT, authenticated with the context's
// ticket when asked.
uint32_t NodeConnection(const std::string& port, bool ticketed, SVC_HANDLE* connection) {
  const std::string where = "127.0.0.1:" + port;
  _tagSYSADR node{};
  uint32_t status = SvcGetAddressFromString(where.c_str(), &node);
  if (status == SVC_OK) status = SvcAllocateConnection(&node, "Test: Node", connection);
  if (status != SVC_OK || !ticketed) return status;
  _tagDTBTKT ticket{};
  status = EntGetContextTicket(g.context, &ticket);
  if (status == SVC_OK) status = SvcAuthenticateConnection(*connection, &ticket);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseConnection(*connection));
    *connection = 0;
  }
  return status;
}

// Offsets of the configuration request and the driver information record it carries back.
enum : uint32_t {
  kConfigOperation = 20,
  kConfigInstance = 24,
  kConfigCount = 36,
  kConfigLength = 40,
  kConfigText = 48,
  kInfoBytes = 80,
  kInfoAlgorithm = 12,
  kInfoName = 16,
  kInfoNameBytes = 64,
};
constexpr uint32_t kConfigTotal = uint32_t{SYS_CONFIG_FIXED_LENGTH} + kInfoBytes;

// The catalog object of the named driver instance in the System container of the first node
// the Network container holds.
uint32_t FindDriver(const std::string& name, DTBOBJECT* driver) {
  uint32_t status = View();
  const SVC_GUID network = Fixed("2");
  DTBOBJECT node{};
  if (status == SVC_OK) status = EntGetFirstChildObject(g.view, &network, 0, &node);
  SVC_GUID system{};
  if (status == SVC_OK) status = EntFindObject(g.view, &node.objectId, "System", 0, &system);
  SVC_GUID driverId{};
  if (status == SVC_OK) status = EntFindObject(g.view, &system, name.c_str(), 0, &driverId);
  if (status == SVC_OK) status = EntGetObject(g.view, &driverId, 0, driver);
  return status;
}

uint32_t Page(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  DTBOBJECT driver{};
  uint32_t status = FindDriver(f[2], &driver);
  if (status != SVC_OK) return status;
  value->clear();
  SVC_HANDLE connection = 0;
  status = NodeConnection(f[1], f.size() > 3 && f[3] == "ticket", &connection);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SYS_CONFIG, kConfigTotal, &packet);
  if (status == SVC_OK) {
    std::memset(packet + SVC_PACKET_HEADER_BYTES, 0,
                kConfigTotal - uint32_t{SVC_PACKET_HEADER_BYTES});
    bytes::PutU32(packet + kConfigOperation, 1);
    // The catalog keeps the low half of the instance handle; the high half is its type.
    bytes::PutU64(packet + kConfigInstance,
                  SVC_HANDLE{HANDLE_TYPE_INSTANCE} << 32 | driver.otherInfo[0]);
    bytes::PutU32(packet + kConfigCount, 1);
    bytes::PutU32(packet + kConfigLength, kInfoBytes);
    std::snprintf(reinterpret_cast<char*>(packet + kConfigText), SYS_CONFIG_TEXT_BYTES, "%s",
                  f[2].c_str());
    status = SvcSubmitRequest(connection, &packet);
    uint32_t replied = 0;
    if (status == SVC_OK) status = SvcGetCommandLength(packet, &replied);
    if (status == SVC_OK && replied < kConfigTotal) status = SVC_BAD_ARGUMENT;
    if (status == SVC_OK) {
      const uint8_t* info = packet + SYS_CONFIG_FIXED_LENGTH;
      char algorithm[16];
      std::snprintf(algorithm, sizeof algorithm, "%x", bytes::GetU32(info + kInfoAlgorithm));
      const char* name = reinterpret_cast<const char*>(info + kInfoName);
      std::string text(name, strnlen(name, kInfoNameBytes));
      std::replace(text.begin(), text.end(), ' ', '_');
      *value = std::to_string(bytes::GetU32(info)) + ":" + algorithm + ":" + text;
    }
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

uint32_t Rescan(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_HANDLE connection = 0;
  uint32_t status = NodeConnection(f[1], f.size() > 2 && f[2] == "ticket", &connection);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, SVC_SERVICE_DCS, DCS_REQUEST_RESCAN_DEVICES,
                              DCS_RESCAN_DEVICES_REQUEST_BYTES, &packet);
  if (status == SVC_OK) {
    const DCS_WORD word{1};
    uint32_t length = 0;
    status = DcsPutRequest_RESCAN_DEVICES(&word, DCS_RESCAN_DEVICES_REQUEST_BYTES, packet, &length);
    if (status == SVC_OK) status = SvcSubmitRequest(connection, &packet);
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// The virtual library's configuration page as its catalog object holds it.
enum : uint32_t {
  kLibraryPage = 0x80F0250,
  kLibraryPageBytes = 3056,
  kPageInUse = 44,
  kPageClusters = 60,
  kPageMinimumFree = 76,
  kPageFolders = 92,
  kPageFolderBytes = 512,
};

uint32_t Library(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 5 || f[3].empty() || f[3].size() >= kPageFolderBytes) return SVC_BAD_ARGUMENT;
  SVC_GUID loader{};
  uint32_t status = FindDevice(f[1], &loader, value);
  if (status != SVC_OK) return status;
  value->clear();
  std::vector<uint8_t> page(kLibraryPageBytes);
  status = EntGetProperty(g.view, &loader, kLibraryPage, kLibraryPageBytes, 0, page.data());
  if (status != SVC_OK) return status;
  bytes::PutU32(page.data() + kPageClusters, static_cast<uint32_t>(std::stoul(f[2])));
  bytes::PutU32(page.data() + kPageClusters + 4, static_cast<uint32_t>(std::stoul(f[4])));
  bytes::PutU32(page.data() + kPageMinimumFree + 4, bytes::GetU32(page.data() + kPageMinimumFree));
  uint8_t* folder = page.data() + kPageFolders + kPageFolderBytes;
  std::memset(folder, 0, kPageFolderBytes);
  std::memcpy(folder, f[3].data(), f[3].size());
  status = EntPutProperty(g.view, &loader, kLibraryPage, kLibraryPageBytes, 0, page.data());
  if (status == SVC_OK)
    status = EntGetProperty(g.view, &loader, kLibraryPage, kLibraryPageBytes, 0, page.data());
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < 2; ++i) {
    *value += (i == 0 ? "" : ",") +
              std::to_string(bytes::GetU32(page.data() + kPageClusters + 4 * i)) + "/" +
              std::to_string(bytes::GetU32(page.data() + kPageInUse + 4 * i));
  }
  return SVC_OK;
}

// Queues one answer of the stand-in's call on the connection.
uint32_t ScriptStandIn(SVC_HANDLE connection, uint32_t call, const std::vector<uint64_t>& words,
                       const std::vector<uint8_t>& blob) {
  // Call id, status, signal kind, signal ticket and task, the words and the blob.
  std::vector<uint8_t> body(4 + 4 + 4 + 8 + 8 + 4 + 8 * words.size() + 4 + blob.size(), 0);
  bytes::PutU32(body.data(), call);
  size_t at = 28;
  bytes::PutU32(body.data() + at, static_cast<uint32_t>(words.size()));
  at += 4;
  for (uint64_t word : words) {
    bytes::PutU64(body.data() + at, word);
    at += 8;
  }
  bytes::PutU32(body.data() + at, static_cast<uint32_t>(blob.size()));
  at += 4;
  if (!blob.empty()) std::memcpy(body.data() + at, blob.data(), blob.size());
  uint8_t* packet = nullptr;
  const auto length = static_cast<uint32_t>(SVC_PACKET_HEADER_BYTES + body.size());
  uint32_t status =
      SvcAllocateCommand(connection, ZSD_SERVICE_IMAGE, ZSD_REQUEST_SCRIPT, length, &packet);
  if (status != SVC_OK) return status;
  std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t Image(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 5) return SVC_BAD_ARGUMENT;
  const auto size = static_cast<uint32_t>(std::stoul(f[2]));
  const auto pointer = static_cast<uint32_t>(std::stoul(f[3], nullptr, 16));
  const auto flags = static_cast<uint32_t>(std::stoul(f[4], nullptr, 16));
  constexpr uint64_t kImageHandle = 0x0E00010000000007ull;
  uint32_t status = View();
  SVC_HANDLE connection = 0;
  if (status == SVC_OK) status = NodeConnection(f[1], true, &connection);
  if (status != SVC_OK) return status;
  // The open's answer, then the first block as the open reads it, naming the pointer.
  std::vector<uint8_t> first(4 + DRM_IMAGE_FIRST_BLOCK_BYTES);
  bytes::PutU32(first.data(), DRM_IMAGE_FIRST_BLOCK_BYTES);
  for (uint32_t i = 0; i < DRM_IMAGE_FIRST_BLOCK_BYTES; ++i) first[4 + i] = ZsdImageByte(i);
  bytes::PutU32(first.data() + 4 + DRM_IMAGE_POINTER_OFFSET, pointer);
  status = ScriptStandIn(connection, uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_CONTROL,
                         {kImageHandle, size}, {});
  if (status == SVC_OK)
    status =
        ScriptStandIn(connection, uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_READ_IMAGE, {}, first);
  SVC_HANDLE image = 0;
  if (status == SVC_OK) status = DrAllocateImage(connection, g.view, flags, 1, nullptr, &image);
  uint32_t answered = 0;
  if (status == SVC_OK) status = DrGetImageSize(image, &answered);
  std::vector<uint8_t> data(size);
  uint32_t count = size;
  if (status == SVC_OK) status = DrReadImage(image, 0, &count, data.data());
  if (status == SVC_OK) {
    std::string differing;
    for (uint32_t at = 0; at < count; ++at) {
      if (data[at] == ZsdImageByteOf(size, at)) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%s%x=%x", differing.empty() ? "" : ",", at, data[at]);
      differing += text;
    }
    *value = std::to_string(answered) + ":" + std::to_string(count) + ":" + differing;
  }
  if (image != 0) {
    const uint32_t released = DrReleaseImage(image);
    if (status == SVC_OK) status = released;
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

uint32_t ImageOpen(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  SVC_HANDLE connection = 0;
  uint32_t status = NodeConnection(f[1], true, &connection);
  if (status != SVC_OK) return status;
  status = ScriptStandIn(connection, uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_CONTROL,
                         {std::stoull(f[2], nullptr, 16), std::stoull(f[3])}, {});
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// Reads the stand-in's call log (u32 count; per call u32 id, u64 handle, u64 task, u32 word
// count, the words, u32 blob length, the blob) and keeps the image service's controls.
uint32_t ImageCalls(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_HANDLE connection = 0;
  uint32_t status = NodeConnection(f[1], true, &connection);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, ZSD_SERVICE_IMAGE, ZSD_REQUEST_CALLS,
                              SVC_PACKET_HEADER_BYTES, &packet);
  if (status == SVC_OK) status = SvcSubmitRequest(connection, &packet);
  uint32_t total = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &total);
  if (status == SVC_OK && total < SVC_PACKET_HEADER_BYTES) status = SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body;
  if (status == SVC_OK) body.assign(packet + SVC_PACKET_HEADER_BYTES, packet + total);
  if (packet != nullptr) SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  if (status != SVC_OK) return status;
  size_t at = 0;
  const auto has = [&](size_t n) { return body.size() - at >= n; };
  if (!has(4)) return SVC_BAD_ARGUMENT;
  const uint32_t count = bytes::GetU32(body.data());
  at = 4;
  std::string calls;
  for (uint32_t i = 0; i < count; ++i) {
    if (!has(24)) return SVC_BAD_ARGUMENT;
    const uint32_t id = bytes::GetU32(body.data() + at);
    const uint32_t words = bytes::GetU32(body.data() + at + 20);
    at += 24;
    if (!has(uint64_t{words} * 8 + 4)) return SVC_BAD_ARGUMENT;
    std::vector<uint64_t> w(words);
    for (uint64_t& word : w) {
      word = bytes::GetU64(body.data() + at);
      at += 8;
    }
    const uint32_t length = bytes::GetU32(body.data() + at);
    at += 4;
    if (!has(length)) return SVC_BAD_ARGUMENT;
    const uint8_t* blob = body.data() + at;
    at += length;
    if (id != uint32_t{ZSD_CALL_IMAGE} + DRM_REQUEST_CONTROL || w.size() < 4) continue;
    // The blob is the request behind its header: the path at 44, 4,096 bytes.
    constexpr size_t kPath = 44 - SVC_PACKET_HEADER_BYTES;
    std::string path;
    if (w[0] == DRM_OPERATION_EXTRACT && length >= kPath + DRM_PATH_BYTES) {
      const auto* text = reinterpret_cast<const char*>(blob + kPath);
      path.assign(text, strnlen(text, DRM_PATH_BYTES));
    }
    char entry[64];
    std::snprintf(entry, sizeof entry, "%" PRIu64 "/%" PRIx64 "/%" PRIx64 "/%" PRIu64 "/", w[0],
                  w[1], w[2], w[3]);
    calls += (calls.empty() ? "" : "|") + std::string(entry) + path;
  }
  *value = calls;
  return SVC_OK;
}

// ---- Loader inventory, excluded elements and the node-control gate ----

// The element status record the catalog keeps per element of a loader.
enum : uint32_t {
  kElementRecordProperty = 0x60010A03,
  kElementRecordBytes = 2272,
  kElementMask = 0,
  kElementState = 4,
  kElementReason = 8,
  kElementMedium = 76,
  kElementBarcode = 480,
  kElementBarcodeBytes = 128,
  kElementStateGiven = 0x1,
  kElementMediumGiven = 0x4,
  kElementUnidentified = 3,
  kElementUnidentifiedReason = 4302,
  kElementExcluded = 255,
};

uint32_t ElementRecord(const std::string& loaderName, const std::string& element, SVC_GUID* id,
                       std::vector<uint8_t>* record, std::string* value) {
  SVC_GUID loader{};
  uint32_t status = FindDevice(loaderName, &loader, value);
  if (status != SVC_OK) return status;
  value->clear();
  status = EntGetElementObjectId(g.view, &loader, static_cast<uint32_t>(std::stoul(element)), id);
  record->assign(kElementRecordBytes, 0);
  if (status == SVC_OK)
    status =
        EntGetProperty(g.view, id, kElementRecordProperty, kElementRecordBytes, 0, record->data());
  return status;
}

uint32_t Element(const std::vector<std::string>& f, std::string* value) {
  SVC_GUID id{};
  std::vector<uint8_t> record;
  const uint32_t status = ElementRecord(f[1], f[2], &id, &record, value);
  if (status != SVC_OK) return status;
  const char* barcode = reinterpret_cast<const char*>(record.data() + kElementBarcode);
  *value = std::to_string(bytes::GetU32(record.data() + kElementState)) + ":" +
           std::to_string(bytes::GetU32(record.data() + kElementReason)) + ":" +
           std::string(barcode, strnlen(barcode, kElementBarcodeBytes));
  return SVC_OK;
}

uint32_t Medium(const std::vector<std::string>& f, std::string* value) {
  SVC_GUID id{};
  std::vector<uint8_t> record;
  const uint32_t status = ElementRecord(f[1], f[2], &id, &record, value);
  if (status != SVC_OK) return status;
  SVC_GUID medium{};
  for (int word = 0; word < 4; ++word)
    medium.data[word] = bytes::GetU32(record.data() + kElementMedium + 4 * word);
  *value = IdText(medium);
  return SVC_OK;
}

// An administrator's update of an element's record: the state and reason given, and with
// `forget` no medium.
uint32_t PutState(const std::vector<std::string>& f, uint32_t state, uint32_t reason, bool forget,
                  std::string* value) {
  SVC_GUID id{};
  std::vector<uint8_t> record;
  uint32_t status = ElementRecord(f[1], f[2], &id, &record, value);
  if (status != SVC_OK) return status;
  bytes::PutU32(record.data() + kElementMask,
                forget ? kElementStateGiven | kElementMediumGiven : uint32_t{kElementStateGiven});
  bytes::PutU32(record.data() + kElementState, state);
  bytes::PutU32(record.data() + kElementReason, reason);
  if (forget) std::memset(record.data() + kElementMedium, 0, sizeof(SVC_GUID));
  return EntPutProperty(g.view, &id, kElementRecordProperty, kElementRecordBytes, 0, record.data());
}

// A machine by its name, or by its id (four hex words joined by "-") without asking.
uint32_t Machine(const std::string& name, SVC_GUID* id) {
  const uint32_t status = View();
  if (status != SVC_OK || ParseId(name, id)) return status;
  const SVC_GUID network = Fixed("2");
  return EntFindObject(g.view, &network, name.c_str(), 0, id);
}

uint32_t Bind(const std::vector<std::string>& f, std::string* value) {
  SVC_GUID loader{};
  uint32_t status = ParseId(f[2], &loader) ? uint32_t{SVC_OK} : FindDevice(f[2], &loader, value);
  if (status != SVC_OK) return status;
  value->clear();
  SVC_HANDLE connection = 0;
  status = NodeConnection(f[1], f.size() > 3 && f[3] == "ticket", &connection);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, SVC_SERVICE_DCS, DCS_REQUEST_BIND_DEVICES,
                              DCS_LOADER_REQUEST_BYTES, &packet);
  if (status == SVC_OK) {
    const DCS_LOADER_REQUEST request{loader};
    uint32_t length = 0;
    status = DcsPutRequest_Loader(&request, DCS_LOADER_REQUEST_BYTES, packet, &length);
    if (status == SVC_OK) status = SvcSubmitRequest(connection, &packet);
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// The steps above; false for a step that is none of them.
bool LoaderStep(const std::vector<std::string>& f, std::string* value, uint32_t* status) {
  const std::string& verb = f[0];
  if (verb == "inventory") {
    *status = EntDcsInitializeLoader(g.device, 1);
  } else if (verb == "element" && f.size() >= 3) {
    *status = Element(f, value);
  } else if (verb == "medium" && f.size() >= 3) {
    *status = Medium(f, value);
  } else if (verb == "exclude" && f.size() >= 3) {
    *status = PutState(f, kElementExcluded, 0, false, value);
  } else if (verb == "forget" && f.size() >= 3) {
    *status = PutState(f, kElementUnidentified, kElementUnidentifiedReason, true, value);
  } else if ((verb == "machine" || verb == "scan") && f.size() >= 2) {
    SVC_GUID machine{};
    *status = Machine(f[1], &machine);
    if (*status == SVC_OK && verb == "machine") *value = IdText(machine);
    if (*status == SVC_OK && verb == "scan")
      *status = EntScanForNewDevicesOnHost(g.view, 1, &machine, nullptr, nullptr);
  } else if (verb == "bind" && f.size() >= 3) {
    *status = Bind(f, value);
  } else {
    return false;
  }
  return true;
}

// The cartridges of a virtual loader as the device controller lists them to the loader's
// holder; the list's items keep the record's bytes from 44 on at their offsets.
uint32_t Cartridges(const std::string& name, std::string* value) {
  SVC_GUID objectId{};
  uint32_t status = FindDevice(name, &objectId, value);
  value->clear();
  if (status != SVC_OK) return status;
  SVC_HANDLE loader = 0;
  status = EntDcsAllocateLoader(g.view, &objectId, 0, &loader);
  if (status != SVC_OK) return status;
  SVC_TAGGED_LIST* list = nullptr;
  status = EntDcsVldAllocateVtcList(loader, &list);
  if (status == SVC_OK) {
    uint32_t count = 0;
    std::string records;
    for (SVC_LIST_ITEM* item = list->list.first; item != nullptr; item = item->next) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(item);
      const auto* tagged = reinterpret_cast<const SVC_TAGGED_ITEM*>(item);
      const char* text = reinterpret_cast<const char*>(bytes + 44);
      records += "|" + std::string(text, strnlen(text, DCS_VTC_NAME_BYTES)) + "/" +
                 IdText(tagged->tag) + "/" + std::to_string(bytes::GetU32(bytes + 320));
      ++count;
    }
    *value = std::to_string(count) + records;
  }
  SUP_IGNORE_STATUS(EntDcsVldReleaseVtcList(&list));
  const uint32_t released = EntDcsReleaseLoader(loader);
  return status != SVC_OK ? status : released;
}

uint32_t Step(const std::vector<std::string>& f, std::string* value) {
  const std::string& verb = f[0];
  if (uint32_t status = 0; LoaderStep(f, value, &status)) return status;
  if (verb == "login" && f.size() >= 3)
    return EntLoginEx(g.context, "", f[1].c_str(), f[2].c_str(), 0, 0, nullptr);
  if ((verb == "device" || verb == "parent") && f.size() >= 2) {
    SVC_GUID objectId{};
    SVC_GUID parentId{};
    const uint32_t status = FindDevice(f[1], &objectId, value, &parentId);
    if (status == SVC_OK) *value = IdText(verb == "device" ? objectId : parentId);
    return status;
  }
  if ((verb == "alloc" || verb == "connect") && f.size() >= 2)
    return Take(f, verb == "connect", value);
  if (verb == "allocated" && f.size() >= 2) return Allocated(f[1], value);
  if (verb == "initstate" && f.size() >= 2) return InitState(f[1], value);
  if (verb == "move" && f.size() >= 3)
    return EntDcsMoveMedia(g.device, static_cast<uint32_t>(std::stoul(f[1])),
                           static_cast<uint32_t>(std::stoul(f[2])));
  if (verb == "lock") return EntDcsLockMedia(g.device);
  if (verb == "unlock") return EntDcsUnlockMedia(g.device);
  if (verb == "mount") {
    SVC_GUID media{};
    const uint32_t status = EntDcsMountMedia(g.device, &media);
    *value = IdText(media);
    return status;
  }
  if (verb == "folder" && f.size() >= 3) return Folder(f[1], f[2]);
  if (verb == "into" && f.size() >= 2) {
    g.folder = Fixed(f[1]);
    return SVC_OK;
  }
  if (verb == "format") return Format(f, value);
  if (verb == "open" && f.size() >= 2)
    return EntDcsOpenDevice(g.device, static_cast<uint32_t>(std::stoul(f[1])));
  if (verb == "buffer") return EntDcsAllocateStreamBuffer(g.device);
  if (verb == "begin") return EntDcsLtfBeginSession(g.device, 0);
  if (verb == "end") return EntDcsLtfEndSession(g.device);
  if (verb == "write" && f.size() >= 3)
    return Write(static_cast<uint32_t>(std::stoul(f[1])), static_cast<uint32_t>(std::stoul(f[2])),
                 value);
  if (verb == "read") return Read(value);
  if (verb == "tail") return Tail(value);
  if (verb == "records") return Records(value);
  if (verb == "close") return EntDcsCloseDevice(g.device);
  if (verb == "release" || verb == "disconnect") return Drop(f);
  if (verb == "page") return Page(f, value);
  if (verb == "rescan") return Rescan(f);
  if (verb == "library") return Library(f, value);
  if (verb == "image") return Image(f, value);
  if (verb == "imageopen") return ImageOpen(f);
  if (verb == "imagecalls") return ImageCalls(f, value);
  if (verb == "seek" && f.size() >= 2) {
    const uint64_t at = std::stoull(f[1]);
    // A write's position holds the frame in its low word and the offset in its high one.
    const DCS_POSITION position{
        static_cast<uint32_t>(at),
        (static_cast<uint32_t>(at >> 32) & kOffsetMask) | (uint32_t{DCS_POSITION_FRAME} << 24)};
    return EntDcsSetPosition(g.device, &position);
  }
  if (verb == "bootable" && f.size() >= 2)
    return EntDcsMakeMediaBootable(g.device, static_cast<uint32_t>(std::stoul(f[1])));
  if (verb == "erase" && f.size() >= 2)
    return EntDcsEraseMedia(g.device, static_cast<uint32_t>(std::stoul(f[1])));
  if (verb == "hold") {
    char byte = 0;
    while (read(0, &byte, 1) > 0) {
    }
    return SVC_OK;
  }
  if (verb == "vtcs" && f.size() >= 2) return Cartridges(f[1], value);
  if (verb == "head" && f.size() >= 2) return Head(static_cast<uint32_t>(std::stoul(f[1])), value);
  if (verb == "pwformat" && f.size() >= 3) {
    SVC_GUID media{};
    const uint32_t status =
        EntDcsFormatMedia(g.device, 0, kDefaultFormat, kDefaultFormat, CRS_MODE_NONE, 0, nullptr,
                          f[2].c_str(), &g.folder, f[1].c_str(), nullptr, nullptr, &media);
    *value = IdText(media);
    return status;
  }
  return SVC_BAD_ARGUMENT;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status == SVC_OK) status = EntAllocateContext(&g.context);
  if (status != SVC_OK) {
    Say("failed", status);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string> f = Split(argv[i], ':');
    std::string value;
    Say(f[0], Step(f, &value), value);
  }
  if (g.buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.buffer));
  for (const Held& held : g.held) {
    SUP_IGNORE_STATUS(held.connected ? EntDcsDisconnectDevice(held.handle)
                                     : EntDcsReleaseDevice(held.handle));
  }
  if (g.view != 0) SUP_IGNORE_STATUS(EntReleaseView(g.view));
  SUP_IGNORE_STATUS(EntReleaseContext(g.context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
