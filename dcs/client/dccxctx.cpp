// Device contexts of the device controller's client: allocating, connecting to and releasing
// a node's drives and loaders, the connection helpers, and the loader requests that need no
// context. A context stands for one device handle on its own connection to the device's node.
#include <atomic>

#include "dccx_int.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "sup/connection.h"
#include "sup/secret.h"
#include "sup/ticket.h"

namespace {

// The fallback that OpenConnection takes while no opener is installed. The connection goes to a
// target id, so the object must have been through ResolveTarget first.
uint32_t CatalogConnection(SVC_HANDLE view, const SVC_GUID* target, SVC_HANDLE* connection) {
  return EntAllocateObjectConnection(view, target, kPrvDcsConnectionPurpose, connection);
}

// Fallback of ResolveTarget. The ticket is fetched only once the target is known, so a failed
// lookup leaves the caller's ticket as it was.
uint32_t CatalogTarget(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* target,
                       _tagDTBTKT* ticket) {
  uint32_t status = EntGetTargetObjectId(view, object, target);
  if (status == SVC_OK) status = EntGetViewTicket(view, ticket);
  return status;
}

// Fallback of PrvDcsReadObject. A null name turns it into a plain check that the object can be
// read; otherwise the fixed-width name field is cut to the caller's size.
uint32_t CatalogRead(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, char* name) {
  _tagDTBOBJECT record{};
  const uint32_t status = EntGetObject(view, object, 0, &record);
  if (status == SVC_OK && name != nullptr)
    PrvDcsCutText(name, size, record.name, DTB_OBJECT_NAME_BYTES);
  return status;
}

// The three hooks are null until a setter stores one, and null means the catalogue functions
// above. Constant initialization makes them usable before any dynamic initializer has run.
constinit std::atomic<DCS_CONNECTION_OPENER> g_opener{nullptr};
constinit std::atomic<DCS_TARGET_RESOLVER> g_resolver{nullptr};
constinit std::atomic<DCS_OBJECT_READER> g_reader{nullptr};

uint32_t OpenConnection(SVC_HANDLE view, const SVC_GUID* target, SVC_HANDLE* connection) {
  // The pointer is loaded once, so the null test and the call see the same value even if another
  // thread replaces the hook in between.
  const DCS_CONNECTION_OPENER opener = g_opener.load();
  return opener != nullptr ? opener(view, target, connection)
                           : CatalogConnection(view, target, connection);
}

uint32_t ResolveTarget(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* target,
                       _tagDTBTKT* ticket) {
  // Checked ahead of the hook, so neither an installed resolver nor the catalogue is handed a null
  // object.
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  const DCS_TARGET_RESOLVER resolver = g_resolver.load();
  return resolver != nullptr ? resolver(view, object, target, ticket)
                             : CatalogTarget(view, object, target, ticket);
}

// The allocation request on an open connection; the device handle of the reply, or the
// allocated word of kind 3, to the outs.
uint32_t SendAllocate(SVC_HANDLE connection, const DCS_ALLOCATE_REQUEST& request,
                      DCS_ALLOCATE_REPLY* answer) {
  // The request carries the view's ticket, hence kWipe here where the requests without a secret
  // pass kNone.
  return DcsExchange(
      connection, DCS_REQUEST_ALLOCATE, DCS_ALLOCATE_REQUEST_BYTES, DcsSecret::kWipe,
      [&](uint8_t* packet, uint32_t* length) -> uint32_t {
        return DcsPutRequest_ALLOCATE(&request, DCS_ALLOCATE_REQUEST_BYTES, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        // A failed request is not decoded; its status goes back and the answer keeps the zeros its
        // caller gave it.
        if (reply.status != SVC_OK) return reply.status;
        return DcsGetReply_ALLOCATE(reply.packet, reply.length, answer);
      });
}

// Common path of the drive, loader and connect calls, which differ in kind, key and task. It
// resolves the target, creates a handle whose block is the context, connects, sends the request
// and only then makes the handle ready. The caller's handle is zeroed at the start and set at the
// very end, so a failure leaves it 0.
uint32_t AllocateDevice(SVC_HANDLE view, const SVC_GUID* object, uint32_t kind, uint32_t key,
                        SVC_HANDLE task, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  DCS_ALLOCATE_REQUEST request{};
  // From here on request.object is the resolved target id, not the id the caller passed; both the
  // connection and the request use it.
  uint32_t status = ResolveTarget(view, object, &request.object, &request.ticket);
  if (status != SVC_OK) return status;
  request.kind = kind;
  request.task = task;
  request.reservationKey = key;
  SVC_HANDLE self = 0;
  void* block = nullptr;
  status = SvcAllocateHandle(HANDLE_TYPE_DCSCTX, sizeof(DCS_CLIENT_CONTEXT), kPrvDcsContextTag,
                             &self, &block);
  if (status != SVC_OK) {
    // The ticket is already in the local request at this point, so this early return has to wipe
    // it too.
    PrvWipeSecret(&request.ticket, sizeof request.ticket);
    return status;
  }
  auto* context = static_cast<DCS_CLIENT_CONTEXT*>(block);
  // The connection is stored straight into the context, where both the failure path below and a
  // later ReleaseDevice find it.
  status = OpenConnection(view, &request.object, &context->connection);
  DCS_ALLOCATE_REPLY answer{};
  if (status == SVC_OK) status = SendAllocate(context->connection, request, &answer);
  // Runs whether or not the request was sent, so that no path past this point leaves the ticket on
  // the stack.
  PrvWipeSecret(&request.ticket, sizeof request.ticket);
  context->self = self;
  context->view = view;
  context->device = answer.device;
  // The fields are filled in before this call because other calls can reach the context once its
  // handle is ready.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DCSCTX, self);
  if (status != SVC_OK) {
    // The connection is known only through the context block, so it must be released before the
    // handle that owns the block.
    if (context->connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(context->connection));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DCSCTX, self));
    return status;
  }
  *handle = self;
  return SVC_OK;
}

// A loader request on a connection of its own: the target id (and the ticket for kind 3 and
// BIND_DEVICES) is resolved first, the connection closed in every case.
template <typename Exchange>
uint32_t OnOwnConnection(SVC_HANDLE view, const SVC_GUID* object, Exchange exchange) {
  SVC_GUID target{};
  _tagDTBTKT ticket{};
  // If this fails nothing has been opened yet, so there is nothing to close.
  uint32_t status = ResolveTarget(view, object, &target, &ticket);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = OpenConnection(view, &target, &connection);
  // The exchange receives the resolved target and the ticket by reference; both live only until
  // this function returns, so it must not keep them.
  if (status == SVC_OK) status = exchange(connection, target, ticket);
  PrvWipeSecret(&ticket, sizeof ticket);
  if (connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// A node serves a request that changes or reads its devices to a caller on another node only on
// a connection a ticket has authenticated: the view's ticket goes first, so the node checks this
// login's rights on its machine.
uint32_t AuthenticateRemote(SVC_HANDLE connection, const _tagDTBTKT& ticket) {
  uint32_t flags = 0;
  const uint32_t status = SvcGetConnectionFlags(connection, &flags);
  // One test covers two exits: an error is passed on, and a local connection returns SVC_OK
  // without sending the ticket.
  if (status != SVC_OK || (flags & SVC_CONNECTION_LOCAL) != 0) return status;
  return SvcAuthenticateConnection(connection, &ticket);
}

// Serves both loader requests. With a count the reply is decoded and its word stored; with
// nullptr, as BIND_DEVICES passes, the status alone is the answer.
uint32_t LoaderRequest(SVC_HANDLE view, const SVC_GUID* loader, uint32_t request,
                       uint32_t* count) {
  return OnOwnConnection(view, loader, [&](SVC_HANDLE connection, const SVC_GUID& target,
                                           const _tagDTBTKT& ticket) -> uint32_t {
    // Must come before the exchange, since a remote node judges the loader request by the login
    // authenticated on this connection.
    const uint32_t authenticated = AuthenticateRemote(connection, ticket);
    if (authenticated != SVC_OK) return authenticated;
    const DCS_LOADER_REQUEST body{target};
    return DcsExchange(
        connection, request, DCS_LOADER_REQUEST_BYTES, DcsSecret::kNone,
        [&](uint8_t* packet, uint32_t* length) -> uint32_t {
          return DcsPutRequest_Loader(&body, DCS_LOADER_REQUEST_BYTES, packet, length);
        },
        [&](const DcsReply& reply) -> uint32_t {
          if (reply.status != SVC_OK || count == nullptr) return reply.status;
          DCS_WORD word{};
          const uint32_t status = DcsGetReply_GET_ALLOC_COUNT(reply.packet, reply.length, &word);
          // The caller's count is written only after a good decode, so a failure leaves its old
          // value in place.
          if (status == SVC_OK) *count = word.value;
          return status;
        });
  });
}

// Ends the context: RELEASE of the kind unless local only, then the connection and the
// handle go whatever the request answered.
uint32_t ReleaseDevice(SVC_HANDLE handle, uint32_t kind, bool localOnly) {
  uint32_t result = SVC_OK;
  {
    // The inner block ends the pin before the handle is taken out of the ready state below. An
    // unknown or already released handle returns here with nothing sent.
    DcsPinnedContext context(handle);
    if (context.status() != SVC_OK) return context.status();
    if (!localOnly) {
      const DCS_RELEASE_REQUEST body{kind, context->device};
      // The result is kept rather than returned, so a node that cannot be reached does not stop
      // the local cleanup.
      result = DcsExchange(
          context->connection, DCS_REQUEST_RELEASE, DCS_RELEASE_REQUEST_BYTES, DcsSecret::kNone,
          [&](uint8_t* packet, uint32_t* length) -> uint32_t {
            return DcsPutRequest_RELEASE(&body, DCS_RELEASE_REQUEST_BYTES, packet, length);
          },
          DcsStatusOnly);
    }
  }
  void* block = nullptr;
  // The block is fetched afresh because the pinned pointer is no longer held. The connection and
  // handle are released only if this call succeeds in withdrawing the handle.
  if (SvcSetHandleNotReady(HANDLE_TYPE_DCSCTX, handle, &block) == SVC_OK) {
    const auto* context = static_cast<DCS_CLIENT_CONTEXT*>(block);
    if (context != nullptr && context->connection != 0)
      SUP_IGNORE_STATUS(SvcReleaseConnection(context->connection));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DCSCTX, handle));
  }
  // This is the status of the RELEASE request, or SVC_OK for local only; the cleanup statuses are
  // dropped. An error therefore does not mean that the handle is still usable.
  return result;
}

}  // namespace

// Each successful call needs one PrvPutDeviceContext with the same handle. On failure the context
// is set to null and there is nothing to put back.
uint32_t PrvGetDeviceContext(SVC_HANDLE handle, DCS_CLIENT_CONTEXT** context) {
  void* block = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DCSCTX, handle, &block);
  *context = status == SVC_OK ? static_cast<DCS_CLIENT_CONTEXT*>(block) : nullptr;
  return status;
}

// Clears the caller's pointer as well, so the context cannot be used by accident after it has been
// given back.
void PrvPutDeviceContext(SVC_HANDLE handle, DCS_CLIENT_CONTEXT** context) {
  void* block = *context;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DCSCTX, handle, &block));
  *context = nullptr;
}

// Passing nullptr to this or the next two setters brings the catalogue function back. The change
// applies to later calls; one that has already loaded the old pointer finishes with it.
void PrvDcsSetConnectionOpener(DCS_CONNECTION_OPENER opener) {
  g_opener.store(opener);
}
void PrvDcsSetTargetResolver(DCS_TARGET_RESOLVER resolver) {
  g_resolver.store(resolver);
}
void PrvDcsSetObjectReader(DCS_OBJECT_READER reader) {
  g_reader.store(reader);
}
uint32_t PrvDcsReadObject(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, char* name) {
  const DCS_OBJECT_READER reader = g_reader.load();
  return reader != nullptr ? reader(view, object, size, name)
                           : CatalogRead(view, object, size, name);
}

// Width counts the terminator and must be at least 1. With width 8, seven characters fit; eight
// are refused or cut to seven, as refuseLonger says. A null text succeeds and leaves the field
// untouched.
uint32_t PrvDcsCopyText(char* field, uint32_t width, const char* text, bool refuseLonger) {
  if (text == nullptr) return SVC_OK;
  size_t length = strnlen(text, width);
  if (length >= width) {
    if (refuseLonger) return SVC_BAD_ARGUMENT;
    length = width - 1;
  }
  std::memcpy(field, text, length);
  field[length] = '\0';
  return SVC_OK;
}

// The field may fill its width without a terminator, so strnlen bounds the read. With size 4,
// "DRIVE01" comes out as "DRI". A null out or a size of 0 writes nothing.
void PrvDcsCutText(char* out, uint32_t size, const char* field, uint32_t width) {
  if (out == nullptr || size == 0) return;
  size_t length = strnlen(field, width);
  if (length >= size) length = size - 1;
  std::memcpy(out, field, length);
  out[length] = '\0';
}

// ---- Allocation ----

SUP_STATUS EntDcsAllocateDeviceEx(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                  uint32_t key, SVC_HANDLE* handle) {
  return AllocateDevice(view, device, DCS_ALLOCATE_DRIVE, key, task, handle);
}
SUP_STATUS EntDcsAllocateDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE task,
                                uint32_t, SVC_HANDLE* handle) {
  // The request goes out with reservation key 0; a caller that holds a key uses
  // EntDcsAllocateDeviceEx.
  return AllocateDevice(view, device, DCS_ALLOCATE_DRIVE, 0, task, handle);
}
SUP_STATUS EntDcsAllocateLoader(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE task,
                                SVC_HANDLE* handle) {
  return AllocateDevice(view, loader, DCS_ALLOCATE_LOADER, 0, task, handle);
}
SUP_STATUS EntDcsConnectDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle) {
  // Connecting sends neither a task nor a key. The handle is an ordinary context and is ended with
  // a disconnect call.
  return AllocateDevice(view, device, DCS_ALLOCATE_CONNECT, 0, 0, handle);
}
SUP_STATUS EntDcsDeviceAllocated(SVC_HANDLE view, const SVC_GUID* device, uint32_t* allocated) {
  if (allocated == nullptr) return SVC_BAD_ARGUMENT;
  // Only asks, so no context or handle is made and the connection is closed again before the call
  // returns.
  return OnOwnConnection(view, device, [&](SVC_HANDLE connection, const SVC_GUID& target,
                                           const _tagDTBTKT& ticket) -> uint32_t {
    DCS_ALLOCATE_REQUEST request{};
    request.kind = DCS_ALLOCATE_ASK;
    request.object = target;
    request.ticket = ticket;
    DCS_ALLOCATE_REPLY answer{};
    const uint32_t status = SendAllocate(connection, request, &answer);
    // This wipes the copy made for the request; OnOwnConnection wipes its own ticket afterwards.
    PrvWipeSecret(&request.ticket, sizeof request.ticket);
    if (status == SVC_OK) *allocated = answer.allocated;
    return status;
  });
}

SUP_STATUS EntDcsReleaseDeviceEx(SVC_HANDLE device, uint32_t localOnly) {
  // A nonzero localOnly skips the request to the node and drops just the connection and the handle
  // on this side.
  return ReleaseDevice(device, DCS_RELEASE_DRIVE, localOnly != 0);
}
SUP_STATUS EntDcsReleaseDevice(SVC_HANDLE device) {
  return ReleaseDevice(device, DCS_RELEASE_DRIVE, false);
}
SUP_STATUS EntDcsDisconnectDevice(SVC_HANDLE device) {
  return ReleaseDevice(device, DCS_RELEASE_DISCONNECT, false);
}
SUP_STATUS EntDcsReleaseLoaderEx(SVC_HANDLE loader, uint32_t localOnly) {
  return ReleaseDevice(loader, DCS_RELEASE_LOADER, localOnly != 0);
}
SUP_STATUS EntDcsReleaseLoader(SVC_HANDLE loader) {
  return ReleaseDevice(loader, DCS_RELEASE_LOADER, false);
}
SUP_STATUS EntDcsDisconnectLoader(SVC_HANDLE loader) {
  // Drives and loaders share the same disconnect kind, so this sends exactly what
  // EntDcsDisconnectDevice sends.
  return ReleaseDevice(loader, DCS_RELEASE_DISCONNECT, false);
}

SUP_STATUS EntDcsGetLoaderAllocCount(SVC_HANDLE view, const SVC_GUID* loader, uint32_t* count) {
  // Needed here because LoaderRequest takes a null count to mean that no count is wanted, and
  // would succeed without one.
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  return LoaderRequest(view, loader, DCS_REQUEST_GET_ALLOC_COUNT, count);
}
SUP_STATUS EntDcsBindLoaderDevices(SVC_HANDLE view, const SVC_GUID* loader, SVC_HANDLE) {
  return LoaderRequest(view, loader, DCS_REQUEST_BIND_DEVICES, nullptr);
}

// ---- Connection helpers ----

SUP_STATUS EntDcsSetConnectionEventHandler(SVC_HANDLE device, SVC_HANDLE owner,
                                           SVC_CONNECTION_HANDLER handler,
                                           const SVC_VARIANT* user) {
  // The pin lasts until the function returns, so the context and the connection handle in it can
  // be read for the whole call.
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  return SvcSetConnectionEventHandler(context->connection, owner, handler, user);
}
SUP_STATUS EntDcsMarkConnectionDead(SVC_HANDLE device) {
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  return SvcMarkConnectionDead(context->connection);
}
SUP_STATUS EntDcsIsConnectionDead(SVC_HANDLE device) {
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  return SvcIsConnectionDead(context->connection);
}
