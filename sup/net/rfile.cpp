// Remote files: the support service's file requests, served for the connection that opened
// each file and closed when it ends, and the client functions that send them.
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "caller_int.h"
#include "file_int.h"
#include "rfallow_int.h"
#include "rfile_int.h"
#include "sup/event.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/pathmap.h"

namespace {

constexpr char kHandlerName[] = "Sup: Rfi event handler";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// The plain open reads and lets others read and write.
constexpr uint32_t kPlainOpenFlags =
    uint32_t{SVC_OPEN_READ} | SVC_OPEN_SHARE_READ | SVC_OPEN_SHARE_WRITE;

enum : uint32_t {
  OPEN_MAP_OFFSET = 0,
  OPEN_PATH_OFFSET = 4,
  OPEN_EX_TICKET_OFFSET = 4,
  OPEN_EX_FLAGS_OFFSET = 20,
  OPEN_EX_PATH_OFFSET = 24,
  TRANSFER_HANDLE_OFFSET = 0,
  TRANSFER_OFFSET_LOW = 4,
  TRANSFER_OFFSET_HIGH = 8,
  TRANSFER_COUNT_OFFSET = 12,
  WRITE_DATA_OFFSET = 16,
  READ_REPLY_DATA_OFFSET = 4,
  WRITE_REPLY_OFFSET_OFFSET = 4,
  HANDLE_REPLY_LENGTH = 24,
  EMPTY_REPLY_LENGTH = 20,
  FIRST_PACK_MAP = 33,
  LAST_PACK_MAP = 37,
};

std::atomic<SVC_HANDLE> g_handler{0};

bool IsServedMap(uint32_t map) {
  if (map >= PATH_MAP_INSTALL_PARENT && map <= PATH_MAP_SCRIPTS) return true;
  return map == PATH_MAP_HELP || (map >= FIRST_PACK_MAP && map <= LAST_PACK_MAP);
}

// Whether the path names the system profile anywhere, whatever the case.
bool NamesSystemProfile(const char* path) {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  const char* profile = identity != nullptr ? identity->inifile : "";
  const size_t nameLength = std::strlen(profile);
  if (nameLength == 0) return false;
  for (const char* at = path; *at != 0; ++at) {
    size_t matched = 0;
    while (matched < nameLength && at[matched] != 0 &&
           std::tolower(static_cast<unsigned char>(at[matched])) ==
               std::tolower(static_cast<unsigned char>(profile[matched]))) {
      ++matched;
    }
    if (matched == nameLength) return true;
  }
  return false;
}

// What the wire may ask of each map. Remote writes go only to the maps listed for them, the
// temporary files' map today; the program, configuration and database maps, and every map not
// listed, are read from the wire and never written. Links are followed only where they stay
// beneath the map, and not at all where writes go or where the system profile lies, whose name
// a link would hide from the plain open's check.
struct MapAccess {
  PATH_MAP map;
  bool writes;
  bool links;
};
constexpr MapAccess kMapAccess[] = {
    {PATH_MAP_TEMP, true, false},
    {PATH_MAP_CONFIG, false, false},
};
constexpr MapAccess kReadOnlyMap = {PATH_MAP_NONE, false, true};

const MapAccess& AccessOf(PATH_MAP map) {
  for (const MapAccess& access : kMapAccess) {
    if (access.map == map) return access;
  }
  return kReadOnlyMap;
}

// The open flags a read takes from the wire: a lock, which could hold off the node's own
// writers, and flags of no meaning here are dropped.
constexpr uint32_t kReadFlags = uint32_t{SVC_OPEN_READ} | SVC_OPEN_SHARE_READ |
                                SVC_OPEN_SHARE_WRITE | SVC_OPEN_SHARE_BOTH | SVC_OPEN_SEQUENTIAL |
                                SVC_OPEN_NO_FOLLOW;
constexpr uint32_t kWriteFlags = uint32_t{SVC_OPEN_ACCESS_MASK} | SVC_OPEN_CREATE |
                                 SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_DELETE_ON_CLOSE |
                                 SVC_OPEN_UNBUFFERED | SVC_OPEN_WRITE_THROUGH | SVC_OPEN_LOCK |
                                 SVC_OPEN_CREATE_NEW;

// Whether the flags change anything: write access (any access but read alone is read and
// write), a file made, cut or deleted.
bool AsksToWrite(uint32_t flags) {
  constexpr uint32_t kChanges = uint32_t{SVC_OPEN_CREATE} | SVC_OPEN_CREATE_TRUNCATE |
                                SVC_OPEN_DELETE_ON_CLOSE | SVC_OPEN_CREATE_NEW;
  return (flags & SVC_OPEN_ACCESS_MASK) != SVC_OPEN_READ || (flags & kChanges) != 0;
}

// Opens the path beneath the map's directory, never above it, with the flags the map allows,
// and hands the file to the requesting connection. The checked name refuses what it always
// did; the open itself resolves from the map's directory, so that a link swapped in after the
// check cannot lead out.
uint32_t OpenOwned(SVC_HANDLE connection, PATH_MAP map, const char* path, uint32_t flags,
                   SVC_HANDLE* file) {
  const MapAccess& access = AccessOf(map);
  if (AsksToWrite(flags) && !access.writes) return SVC_DIR_NOT_SERVED;
  flags &= access.writes ? kReadFlags | kWriteFlags : kReadFlags;
  while (*path == ' ') ++path;
  char native[RFI_PATH_FIELD_BYTES];
  std::memcpy(native, path, std::strlen(path) + 1);
  SUP_IGNORE_STATUS(SvcConvertToNativePathSeperators(native));
  char checked[SVC_PATH_BYTES];
  uint32_t status = SvcGetCheckedPathName(map, native, sizeof checked, checked);
  if (status != SVC_OK) return status;
  status = PrvOpenFileBeneath(map, native, flags, access.links ? 1 : 0, file);
  if (status != SVC_OK) return status;
  status = SvcSetOwner(HANDLE_TYPE_FILE, *file, HANDLE_TYPE_CONNECTION, connection);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(*file));
    *file = 0;
  }
  return status;
}

uint32_t ReplyHandle(uint8_t* packet, SVC_HANDLE file) {
  bytes::PutU32(packet + kHeader, static_cast<uint32_t>(file));
  return SvcSetCommandLength(packet, HANDLE_REPLY_LENGTH);
}

SVC_HANDLE FileOf(uint32_t wire) {
  return PrvHandleFromWire(HANDLE_TYPE_FILE, wire);
}

uint32_t CheckOwned(SVC_HANDLE connection, uint32_t handle) {
  return SvcCheckOwner(HANDLE_TYPE_FILE, FileOf(handle), HANDLE_TYPE_CONNECTION, connection);
}

uint32_t ReplyRead(uint8_t* packet, uint32_t count) {
  bytes::PutU32(packet + kHeader, count);
  return SvcSetCommandLength(packet, RFI_READ_REPLY_MIN_LENGTH + count);
}

uint32_t ReplyWrite(uint8_t* packet, uint32_t count, const SVC_QWORD& offset) {
  bytes::PutU32(packet + kHeader, count);
  bytes::PutU32(packet + kHeader + WRITE_REPLY_OFFSET_OFFSET, offset.low);
  bytes::PutU32(packet + kHeader + WRITE_REPLY_OFFSET_OFFSET + 4, offset.high);
  return SvcSetCommandLength(packet, RFI_WRITE_REPLY_LENGTH);
}

uint32_t LclRfiHandleCleanup(uint32_t type, SVC_HANDLE handle) {
  if (type == HANDLE_TYPE_FILE) SUP_IGNORE_STATUS(SvcCloseFile(handle));
  return SVC_OK;
}

// Every side of a connection counts: a local connection owns the files it opened in this
// process as a server-side one does.
uint32_t LclRfiEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId == SVC_EVENT_CONNECTION_ENDED && arguments != nullptr)
    SUP_IGNORE_STATUS(SvcRevokeUnauthenticatedReads(arguments[0].value.u64));
  return PrvReleaseOwnedAtConnectionEnd(eventId, arguments, HANDLE_TYPE_FILE, &LclRfiHandleCleanup);
}

}  // namespace

// ---- Request codec ----

uint32_t PrvDecodeRfiOpen(const uint8_t* packet, uint32_t length, bool withTicket,
                          PRV_RFI_OPEN* request) {
  if (packet == nullptr || request == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t pathOffset = kHeader + (withTicket ? OPEN_EX_PATH_OFFSET : OPEN_PATH_OFFSET);
  if (length <= pathOffset) return SVC_BAD_ARGUMENT;
  const uint32_t room = std::min<uint32_t>(length - pathOffset, RFI_PATH_FIELD_BYTES);
  const uint8_t* path = packet + pathOffset;
  if (std::memchr(path, 0, room) == nullptr) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  request->pathMap = bytes::GetU32(body + OPEN_MAP_OFFSET);
  request->flags = withTicket ? bytes::GetU32(body + OPEN_EX_FLAGS_OFFSET) : kPlainOpenFlags;
  std::memset(request->ticket, 0, sizeof request->ticket);
  if (withTicket)
    std::memcpy(request->ticket, body + OPEN_EX_TICKET_OFFSET, sizeof request->ticket);
  request->path = reinterpret_cast<const char*>(path);
  return SVC_OK;
}

uint32_t PrvDecodeRfiTransfer(const uint8_t* packet, uint32_t length, bool write,
                              PRV_RFI_TRANSFER* request) {
  if (packet == nullptr || request == nullptr) return SVC_BAD_ARGUMENT;
  if (length < RFI_TRANSFER_LENGTH) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  const uint32_t count = bytes::GetU32(body + TRANSFER_COUNT_OFFSET);
  if (write && count > length - RFI_TRANSFER_LENGTH) return SVC_BAD_ARGUMENT;
  request->handle = bytes::GetU32(body + TRANSFER_HANDLE_OFFSET);
  request->offset = SVC_QWORD{bytes::GetU32(body + TRANSFER_OFFSET_LOW),
                              bytes::GetU32(body + TRANSFER_OFFSET_HIGH)};
  request->count = count;
  request->data = write ? body + WRITE_DATA_OFFSET : nullptr;
  return SVC_OK;
}

uint32_t PrvDecodeRfiHandle(const uint8_t* packet, uint32_t length, uint32_t* handle) {
  if (packet == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  if (length < RFI_HANDLE_LENGTH) return SVC_BAD_ARGUMENT;
  *handle = bytes::GetU32(packet + kHeader);
  return SVC_OK;
}

// ---- Request handlers ----

uint32_t PrvRpl_SYS_OPEN_FILE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet) {
  return PrvGuarded([&]() -> uint32_t {
    PRV_RFI_OPEN request{};
    uint32_t status = PrvDecodeRfiOpen(packet, length, false, &request);
    // The plain open carries no ticket: the caller must be local, have shown one before, or
    // be fetching a file the catalog listed for its upgrade download.
    if (status == SVC_OK) {
      status = PrvCheckKnownCaller(connection);
      if (status != SVC_OK &&
          PrvIsUnauthenticatedReadAllowed(connection, request.pathMap, request.path))
        status = SVC_OK;
    }
    if (status == SVC_OK && !IsServedMap(request.pathMap)) status = SVC_DIR_NOT_SERVED;
    if (status == SVC_OK && std::strstr(request.path, "..") != nullptr) status = SVC_BAD_ARGUMENT;
    if (status == SVC_OK && NamesSystemProfile(request.path)) status = SVC_BAD_ARGUMENT;
    SVC_HANDLE file = 0;
    if (status == SVC_OK) {
      status = OpenOwned(connection, request.pathMap, request.path, request.flags, &file);
    }
    SUP_IGNORE_STATUS(ReplyHandle(packet, file));
    return status;
  });
}

uint32_t PrvRpl_SYS_OPEN_FILE_EX(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  return PrvGuarded([&]() -> uint32_t {
    PRV_RFI_OPEN request{};
    uint32_t status = PrvDecodeRfiOpen(packet, length, true, &request);
    if (status == SVC_OK) {
      status = PrvCheckCallerTicket(connection, DtbDecodeTicket(request.ticket));
    }
    SVC_HANDLE file = 0;
    if (status == SVC_OK) {
      status = OpenOwned(connection, request.pathMap, request.path, request.flags, &file);
    }
    SUP_IGNORE_STATUS(ReplyHandle(packet, file));
    return status;
  });
}

uint32_t PrvRpl_SYS_READ_FILE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet) {
  PRV_RFI_TRANSFER request{};
  uint32_t status = PrvDecodeRfiTransfer(packet, length, false, &request);
  if (status == SVC_OK) status = CheckOwned(connection, request.handle);
  if (status == SVC_OK &&
      request.count > uint32_t{SVC_PACKET_MAX_LENGTH} - RFI_READ_REPLY_MIN_LENGTH) {
    status = SVC_BAD_ARGUMENT;
  }
  if (status == SVC_OK) {
    // The reply may not fit where the request stands; the buffer can move.
    status =
        SvcResizeConnectionBuffer(connection, request.count + RFI_READ_REPLY_MIN_LENGTH, &packet);
  }
  uint32_t count = request.count;
  if (status == SVC_OK) {
    status = SvcReadFile64Ex(FileOf(request.handle), &request.offset, &count,
                             packet + kHeader + READ_REPLY_DATA_OFFSET);
  }
  SUP_IGNORE_STATUS(ReplyRead(packet, status == SVC_OK ? count : 0));
  return status;
}

uint32_t PrvRpl_SYS_WRITE_FILE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  PRV_RFI_TRANSFER request{};
  uint32_t status = PrvDecodeRfiTransfer(packet, length, true, &request);
  if (status == SVC_OK) status = CheckOwned(connection, request.handle);
  uint32_t count = request.count;
  if (status == SVC_OK)
    status = SvcWriteFile64Ex(FileOf(request.handle), &request.offset, &count, request.data);
  SUP_IGNORE_STATUS(ReplyWrite(packet, status == SVC_OK ? count : 0, request.offset));
  return status;
}

uint32_t PrvRpl_SYS_CLOSE_FILE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  uint32_t handle = 0;
  uint32_t status = PrvDecodeRfiHandle(packet, length, &handle);
  if (status == SVC_OK) status = CheckOwned(connection, handle);
  if (status == SVC_OK) status = SvcCloseFile(FileOf(handle));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, EMPTY_REPLY_LENGTH));
  return status;
}

// ---- Client side ----

namespace {

uint32_t ReadHandle(const uint8_t* packet, uint32_t length, SVC_HANDLE* file) {
  if (length < HANDLE_REPLY_LENGTH) return SVC_DAMAGED;
  *file = bytes::GetU32(packet + kHeader);
  return SVC_OK;
}

uint32_t SendOpen(SVC_HANDLE connection, const _tagDTBTKT* ticket, PATH_MAP map, const char* path,
                  uint32_t flags, SVC_HANDLE* file) {
  if (path == nullptr || file == nullptr) return SVC_BAD_ARGUMENT;
  const size_t pathBytes = std::strlen(path) + 1;
  if (pathBytes > RFI_PATH_FIELD_BYTES) return SVC_BUFFER_TOO_SMALL;
  const bool withTicket = ticket != nullptr;
  const uint32_t pathOffset = withTicket ? OPEN_EX_PATH_OFFSET : OPEN_PATH_OFFSET;
  SVC_HANDLE opened = 0;
  uint32_t status = PrvSupportRequest(
      connection, withTicket ? SYS_OPEN_FILE_EX : SYS_OPEN_FILE, pathOffset + RFI_PATH_FIELD_BYTES,
      [&](uint8_t* body) {
        std::memset(body, 0, pathOffset + RFI_PATH_FIELD_BYTES);
        bytes::PutU32(body + OPEN_MAP_OFFSET, map);
        if (withTicket) {
          DtbEncodeTicket(*ticket, body + OPEN_EX_TICKET_OFFSET);
          bytes::PutU32(body + OPEN_EX_FLAGS_OFFSET, flags);
        }
        std::memcpy(body + pathOffset, path, pathBytes);
      },
      [&opened](const uint8_t* packet, uint32_t length) {
        return ReadHandle(packet, length, &opened);
      });
  if (status == SVC_OK) *file = opened;
  return status;
}

void PutTransfer(uint8_t* body, SVC_HANDLE file, const SVC_QWORD& offset, uint32_t count) {
  bytes::PutU32(body + TRANSFER_HANDLE_OFFSET, static_cast<uint32_t>(file));
  bytes::PutU32(body + TRANSFER_OFFSET_LOW, offset.low);
  bytes::PutU32(body + TRANSFER_OFFSET_HIGH, offset.high);
  bytes::PutU32(body + TRANSFER_COUNT_OFFSET, count);
}

// A read reply holds its count and no more than was asked for.
uint32_t ReadData(const uint8_t* packet, uint32_t length, uint32_t asked, uint32_t* count,
                  void* buffer) {
  if (length < RFI_READ_REPLY_MIN_LENGTH) return SVC_DAMAGED;
  const uint32_t read = bytes::GetU32(packet + kHeader);
  if (read > asked || read > length - RFI_READ_REPLY_MIN_LENGTH) return SVC_DAMAGED;
  if (read != 0) std::memcpy(buffer, packet + kHeader + READ_REPLY_DATA_OFFSET, read);
  *count = read;
  return SVC_OK;
}

uint32_t ReadWritten(const uint8_t* packet, uint32_t length, uint32_t asked, uint32_t* count) {
  if (length < RFI_WRITE_REPLY_LENGTH) return SVC_DAMAGED;
  const uint32_t written = bytes::GetU32(packet + kHeader);
  if (written > asked) return SVC_DAMAGED;
  *count = written;
  return SVC_OK;
}

const PRV_REMOTE_FILE_CALLS kRemoteCalls = {&PrvRfiOpenFile, &PrvRfiReadFile64, &PrvRfiCloseFile};

}  // namespace

uint32_t PrvRfiOpenFile(SVC_HANDLE connection, PATH_MAP map, const char* path, SVC_HANDLE* file) {
  return SendOpen(connection, nullptr, map, path, 0, file);
}

uint32_t PrvRfiOpenFileEx(SVC_HANDLE connection, const _tagDTBTKT* ticket, PATH_MAP map,
                          const char* path, uint32_t flags, SVC_HANDLE* file) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  return SendOpen(connection, ticket, map, path, flags, file);
}

uint32_t PrvRfiReadFile64(SVC_HANDLE connection, SVC_HANDLE file, const SVC_QWORD* offset,
                          uint32_t* count, void* buffer) {
  if (offset == nullptr || count == nullptr || (buffer == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t asked = *count;
  const SVC_QWORD at = *offset;
  return PrvSupportRequest(
      connection, SYS_READ_FILE, RFI_TRANSFER_LENGTH - kHeader,
      [&](uint8_t* body) { PutTransfer(body, file, at, asked); },
      [&](const uint8_t* packet, uint32_t length) {
        return ReadData(packet, length, asked, count, buffer);
      });
}

uint32_t PrvRfiReadFile(SVC_HANDLE connection, SVC_HANDLE file, uint32_t offset, uint32_t* count,
                        void* buffer) {
  const SVC_QWORD at{offset, 0};
  return PrvRfiReadFile64(connection, file, &at, count, buffer);
}

uint32_t PrvRfiWriteFile64(SVC_HANDLE connection, SVC_HANDLE file, const SVC_QWORD* offset,
                           uint32_t* count, const void* data) {
  if (offset == nullptr || count == nullptr || (data == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t asked = *count;
  if (asked > uint32_t{SVC_PACKET_MAX_LENGTH} - RFI_TRANSFER_LENGTH) return SVC_REQUEST_TOO_LONG;
  const SVC_QWORD at = *offset;
  return PrvSupportRequest(
      connection, SYS_WRITE_FILE, RFI_TRANSFER_LENGTH - kHeader + asked,
      [&](uint8_t* body) {
        PutTransfer(body, file, at, asked);
        if (asked != 0) std::memcpy(body + WRITE_DATA_OFFSET, data, asked);
      },
      [&](const uint8_t* packet, uint32_t length) {
        return ReadWritten(packet, length, asked, count);
      });
}

uint32_t PrvRfiCloseFile(SVC_HANDLE connection, SVC_HANDLE file) {
  return PrvSupportRequest(
      connection, SYS_CLOSE_FILE, RFI_HANDLE_LENGTH - kHeader,
      [file](uint8_t* body) { bytes::PutU32(body, static_cast<uint32_t>(file)); },
      [](const uint8_t*, uint32_t) { return static_cast<uint32_t>(SVC_OK); });
}

// ---- Start and stop ----

uint32_t PrvInitRfi_Server(void) {
  SVC_HANDLE handler = 0;
  uint32_t status = SvcAllocateEventHandlerEx(&LclRfiEventHandler, kHandlerName,
                                              SVC_EVENT_GROUP_KERNEL, 0, 0, nullptr, &handler);
  if (status != SVC_OK) return status;
  g_handler.store(handler);
  PrvSetRemoteFileCalls(&kRemoteCalls);
  return SVC_OK;
}

void PrvDeinitRfi_Server(void) {
  PrvSetRemoteFileCalls(nullptr);
  SVC_HANDLE handler = g_handler.exchange(0);
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
}
