// Fuzzes the catalog's request dispatch: any command id, any body of any length, from a
// connection that is not logged in, one that is, and one with the supervisor right, reaches
// the dispatcher and comes back with a status and a reply that lies inside the packet.
//
// Input: byte 0 the command id (0 to 255), byte 1 the connection (mod 3), the rest the body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxmod_int.h"
#include "fuzz_index.h"
#include "fuzz_files.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 4096;
// Connection handles of the connection type; only the login table knows them.
constexpr SVC_HANDLE kConnections[] = {0x0004000100000011ull, 0x0004000100000012ull,
                                       0x0004000100000013ull};

char g_folder[] = "/tmp/krdispatchXXXXXX";

using fuzz_files::Require;

// Called by the handle walk under the database lock.
uint32_t ReleaseView(uint32_t, SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  Require(DtbClsReleaseView(handle) == SVC_OK);
  return SVC_OK;
}

// Every input starts with the same logins, since LOGIN, LOGOUT and AUTHENTICATE change them.
void SetLogins() {
  for (uint32_t which : {0u, 1u, 2u}) {
    SUP_IGNORE_STATUS(PrvForgetConnectionLogin(kConnections[which]));
    if (which == 0) continue;
    DTB_LOGIN login{};
    login.connection = kConnections[which];
    login.user = SVC_GUID{{0x1002, 1, 1, which}};
    login.rootRights = which == 2 ? uint32_t{DTB_RIGHT_SUPERVISOR} : 0u;
    login.flags = DTB_LOGIN_VALID | DTB_LOGIN_INTERACTIVE;
    Require(PrvSetConnectionLogin(login) == SVC_OK);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // What the handlers reach: the locks, an object index for the views' cursors and the
  // logins of two of the three connections.
  fuzz_index::StartCatalog(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  const uint32_t command = data[0];
  const SVC_HANDLE connection = kConnections[data[1] % 3];
  SetLogins();
  // An exact-size packet, so that a read or write beyond what arrived is caught.
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(size - 2);
  std::vector<uint8_t> packet(total);
  Require(SvcSetCommandHeader(packet.data(), SVC_SERVICE_CATALOG, command) == SVC_OK);
  Require(SvcSetCommandLength(packet.data(), total) == SVC_OK);
  std::memcpy(packet.data() + SVC_PACKET_HEADER_BYTES, data + 2, size - 2);
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
  arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
  arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = total;
  arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
  arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet.data();
  const uint32_t status =
      SvcDispatchService(nullptr, DTB_SERVICE_SLOTS, DatabaseServiceTable, arguments);
  uint32_t length = 0;
  Require(SvcGetCommandLength(packet.data(), &length) == SVC_OK);
  Require(length >= SVC_PACKET_HEADER_BYTES && length <= total);
  if (command >= DTB_SERVICE_SLOTS) Require(status == SVC_BAD_ARGUMENT);
  if (PrvGetRequestAccess(command) != DTB_ACCESS_OPEN &&
      PrvGetRequestAccess(command) != DTB_ACCESS_NODE && connection == kConnections[0]) {
    Require(status == DTB_STATUS_NO_RIGHTS || command >= DTB_SERVICE_SLOTS ||
            PrvGetRequestAccess(command) == DTB_ACCESS_NONE);
  }
  PrvDatabaseGuard lock;
  Require(lock.held());
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_VIEW, ReleaseView));
  return 0;
}
