// Connections: the kernel object through which a program talks to the services of one node,
// in-process for the node's own instance address, else over TCP after a 146-byte handshake;
// the request/reply exchange over it; connection events; and the node's connection list.
//
// Connection information record, 182 bytes on the wire, little-endian:
//   offset  size  field
//        0     8  connection handle
//        8     8  peer connection id
//       16    48  peer address (_tagSYSADR)
//       64     4  flags (SVC_CONNECTION_*)
//       68     4  alert-pending count
//       72     4  requests received
//       76     4  requests sent
//       80     4  replies received
//       84     4  replies sent
//       88     4  packets received
//       92     4  packets sent
//       96     4  0
//      100     4  idle count
//      104    16  0
//      120    31  peer node name, UTF-8, terminated
//      151    31  purpose, UTF-8, terminated
#pragma once

#include "sup/base.h"
#include "sup/netaddr.h"
#include "sup/ticket.h"
#include "sup/variant.h"

// Flags of a connection.
enum : uint32_t {
  SVC_CONNECTION_SERVER_SIDE = 0x1,  // made by the master socket for an accepted connection
  SVC_CONNECTION_LOCAL = 0x2,        // served in-process, no socket
  SVC_CONNECTION_ALERTS = 0x4,       // the serving side held alerts after the last exchange
  SVC_CONNECTION_MARKED_DEAD = 0x8,  // lost: requests fail with 51
  SVC_CONNECTION_SCRAMBLED = 0x10,   // bodies travel scrambled
  SVC_CONNECTION_RELEASING = 0x40,   // being released: requests fail with 47
  SVC_CONNECTION_GUI = 0x80,         // local requests are served on a work-pool thread
  SVC_CONNECTION_IN_FLIGHT = 0x100,  // a request is between its send and its reply
};

// Options of SvcAllocateConnectionEx.
enum : uint32_t {
  SVC_CONNECT_ANY_REVISION = 0x1,
  SVC_CONNECT_GUI = 0x2,
  SVC_CONNECT_LOCAL = 0x4,  // served in-process whatever the address: the node's own services
};

// What a connection's event handler is told.
enum : uint32_t {
  SVC_CONNECTION_EVENT_RELEASE = 1,
  SVC_CONNECTION_EVENT_LOST = 2,
};

enum : uint32_t {
  SVC_CONNECTION_HANDLER_SLOTS = 64,
  SVC_CONNECTION_TEXT_BYTES = 31,  // peer name and purpose, terminator included
  SVC_CONNECTION_INFO_BYTES = 182,
  SVC_PROTOCOL_REVISION = 256,
};

// System events of connections; each carries a handle variant of the connection and a number
// variant, 1 for a client-side and 0 for a server-side connection. Being released is
// SVC_EVENT_CONNECTION_ENDED (0x1000F) of sup/event.h.
enum : uint32_t {
  SVC_EVENT_CONNECTION_LOST = 0x1000E,
  SVC_EVENT_CONNECTION_OPENED = 0x10010,
};

// Called as handler(connection, SVC_CONNECTION_EVENT_*, context); the result is not used.
typedef uint32_t (*SVC_CONNECTION_HANDLER)(SVC_HANDLE connection, uint32_t event,
                                           SVC_VARIANT* context);

// The connection information record in host form.
struct SYSCONINF {
  SVC_HANDLE connection;
  SVC_HANDLE peerId;
  _tagSYSADR peerAddress;
  uint32_t flags;
  uint32_t alertPending;
  uint32_t requestsReceived;
  uint32_t requestsSent;
  uint32_t repliesReceived;
  uint32_t repliesSent;
  uint32_t packetsReceived;
  uint32_t packetsSent;
  uint32_t idleCount;
  char peerName[SVC_CONNECTION_TEXT_BYTES];
  char purpose[SVC_CONNECTION_TEXT_BYTES];
};

// Called with each record of SvcEnumConnections; 0 goes on, anything else stops the walk.
typedef uint32_t (*SVC_CONNECTION_ENUM_CALLBACK)(const SYSCONINF* info, void* user);

// A null address means the catalog server. The purpose (null: "Unknown") is kept cut to 30
// bytes. 128 for a peer of another revision without SVC_CONNECT_ANY_REVISION, 55 when its
// security level refuses ours, 3 for a handshake answer of the wrong kind, else the socket's
// failure.
SUP_STATUS SvcAllocateConnectionEx(const _tagSYSADR* address, const char* purpose, uint32_t options,
                                   SVC_HANDLE* connection);
SUP_STATUS SvcAllocateConnection(const _tagSYSADR* address, const char* purpose,
                                 SVC_HANDLE* connection);
// "host" or "host:port" (the port defaults to the node's port setting).
SUP_STATUS SvcAllocateConnectionByString(const char* address, const char* purpose,
                                         SVC_HANDLE* connection);
// Starts the release and returns; a client connection hangs up first. On a server-side
// connection the server thread is asked to stop and frees the record when it ends.
SUP_STATUS SvcReleaseConnection(SVC_HANDLE connection);

SUP_STATUS SvcGetConnectionAddress(SVC_HANDLE connection, _tagSYSADR* address);
SUP_STATUS SvcGetConnectionFlags(SVC_HANDLE connection, uint32_t* flags);
// 51 when the connection is marked dead, else 0 or the handle's failure.
SUP_STATUS SvcIsConnectionDead(SVC_HANDLE connection);
SUP_STATUS SvcMarkConnectionDead(SVC_HANDLE connection);
SUP_STATUS SvcGetApiRevision(SVC_HANDLE connection, uint32_t* revision);
SUP_STATUS SvcSetAlertPending(SVC_HANDLE connection);
// Takes one away while the count is above 0.
SUP_STATUS SvcClearAlertPending(SVC_HANDLE connection);

// Fills the first free slot; 93 when all 64 are taken. With an owner instance (not 0) the
// handler is called only while that instance runs. The context (null: empty) is copied.
SUP_STATUS SvcSetConnectionEventHandler(SVC_HANDLE connection, SVC_HANDLE owner,
                                        SVC_CONNECTION_HANDLER handler, const SVC_VARIANT* context);
// Empties the first slot holding the handler, or every such slot when `all` is set.
SUP_STATUS SvcClearConnectionEventHandlerEx(SVC_HANDLE connection, uint32_t all,
                                            SVC_CONNECTION_HANDLER handler);
SUP_STATUS SvcClearConnectionEventHandler(SVC_HANDLE connection, SVC_CONNECTION_HANDLER handler);
// Empties the first slot holding the handler with a context equal to `context` (type and
// value), so that one holder's clean-up goes and no other's. 0 also when none matched.
SUP_STATUS SvcClearConnectionEventHandlerByContext(SVC_HANDLE connection,
                                                   SVC_CONNECTION_HANDLER handler,
                                                   const SVC_VARIANT* context);
// The login of the first catalog ticket accepted on the connection, by whichever service
// checked it: later tickets do not replace it. 2 when none was accepted on it.
SUP_STATUS SvcSetConnectionTicketLogin(SVC_HANDLE connection, const _tagDTBTKT* ticket);
SUP_STATUS SvcGetConnectionTicketLogin(SVC_HANDLE connection, _tagDTBTKT* ticket);
// Empties every slot holding the handler on every connection.
SUP_STATUS SvcClearEventHandler(SVC_CONNECTION_HANDLER handler);

// Asks the node behind `connection` for its connection `remote`.
SUP_STATUS SvcGetConnectionInfo(SVC_HANDLE connection, SVC_HANDLE remote, SYSCONINF* info);
// Walks the node's connections in its handle order; the walk's end is 0, any other failure
// (one of the callback's included) is returned.
SUP_STATUS SvcEnumConnections(SVC_HANDLE connection, SVC_CONNECTION_ENUM_CALLBACK callback,
                              void* user);

// Sends the request that SvcAllocateCommand built and waits for its reply, pinging while the
// server works. *packet is updated (the buffer may move). The reply's status, or the
// transport's: 51 dead, 36 on a server-side connection, 88 longer than 5,242,900 bytes, 47 the
// server closed, 51 a packet other than a reply.
SUP_STATUS SvcSubmitRequest(SVC_HANDLE connection, uint8_t** packet);

// Requests sent without waiting for their reply. Replies carry no request identity: a
// connection's server answers its requests one at a time and in the order they came, so the
// n-th reply read answers the n-th request sent, and a later exchange reads the replies of the
// posted requests before its own.
//
// Called once for every posted request, on the thread that reads its reply (a later
// SvcSubmitRequest or SvcPostRequest, SvcSettleRequests, or the connection's release), with
// the connection's request lock held, so it must not use the connection. `packet` is the reply,
// valid during the call only; null when the transport failed, `status` then being the
// transport's, else the reply's.
typedef void (*SVC_POSTED_COMPLETION)(void* context, uint32_t status, const uint8_t* packet);
enum : uint32_t { SVC_POSTED_WINDOW = 16 };  // replies a connection leaves unread at most
// Sends the request that SvcAllocateCommand built and returns without its reply; the command
// is still to be released. With SVC_POSTED_WINDOW replies unread the oldest is read first. A
// local connection serves it at once and calls the completion before returning. The send's
// status; the completion is called only when it is 0.
SUP_STATUS SvcPostRequest(SVC_HANDLE connection, uint8_t* packet, SVC_POSTED_COMPLETION completion,
                          void* context);
// Reads the reply of every request posted on the connection and calls its completion. 0, or
// the transport's failure, which every completion still owed was told.
SUP_STATUS SvcSettleRequests(SVC_HANDLE connection);
// The address this process is known by; 3 while it is not bound.
SUP_STATUS SvcGetInstanceAddress(_tagSYSADR* address);
// Where the node's primary listens, whatever it holds.
SUP_STATUS SvcGetPrimaryAddress(_tagSYSADR* address);
