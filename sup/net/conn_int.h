// Internal side of connections and sessions: the connection record, the handshake codec, the
// transport settings, and what the master socket and the watchdog call.
//
// Locks, in the order they are taken: a connection's request lock (one whole exchange), its
// state lock (flags, handler table, every send on the socket, the server-thread state), the
// connection list lock of conn.cpp, then a handle group lock and the memory lock. No
// connection lock is held while an event handler runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "semaphore_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/netaddr.h"
#include "sup/semaphore.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/ticket.h"
#include "sup/trace.h"
#include "sup/variant.h"

enum : TRACE_MESSAGE { PRV_TRACE_CONNECTION = 7 };

// The kinds a connection is made with (SVC_CONNECTION_* bits).
enum : uint32_t {
  PRV_CONNECTION_SERVER_SIDE = SVC_CONNECTION_SERVER_SIDE,
  PRV_CONNECTION_LOCAL = SVC_CONNECTION_LOCAL,
};

// Server-thread states.
enum : uint32_t {
  PRV_SERVER_NONE = 0,
  PRV_SERVER_RUNNING = 1,
  PRV_SERVER_STOP = 2,
};

// Bytes a packet read took from the socket beyond the packet's end, kept in order for the
// next read. One receive into it can take a small packet whole, header and body, where a
// receive of the header alone would need a second one for the body. Used only by the thread
// that reads the connection's packets (the exchange's on a client, the server thread).
enum : uint32_t { PRV_READ_AHEAD_BYTES = 4096 };
struct PRV_READ_AHEAD {
  uint32_t start;   // first byte not yet taken
  uint32_t end;     // one past the last byte received
  uint32_t failed;  // a receive that failed while waiting for a packet: the next read's status
  uint8_t bytes[PRV_READ_AHEAD_BYTES];
};

// Requests posted on a client connection whose replies are still to be read, oldest first;
// touched only by the holder of the request lock. Replies of posted requests are read into
// their own buffer, so that the holder's packet stays as it built it.
struct PRV_POSTED_REQUEST {
  SVC_POSTED_COMPLETION completion;
  void* context;
};
struct PRV_POSTED_QUEUE {
  uint32_t first;
  uint32_t count;
  PRV_POSTED_REQUEST slots[SVC_POSTED_WINDOW];
  _tagSYSIO* buffer;  // null until the first posted reply is read
};

struct PRV_CONNECTION_HANDLER_SLOT {
  SVC_CONNECTION_HANDLER handler;  // null: free
  SVC_HANDLE owner;                // instance, 0 for none
  SVC_VARIANT context;
};

// What a CONNECTION handle names. Fields marked (state) are written under the state lock;
// atomics may be read without it.
struct _tagSYSCON {
  SVC_HANDLE self;
  uint32_t kind;                     // PRV_CONNECTION_* bits, fixed at allocation
  SVC_HANDLE peerId;                 // the peer's handle as it reported it; local: self
  SVC_HANDLE requestLock;            // "Sup: Conn Mutex", held for a whole exchange
  SVC_SEMAPHORE* requestLockRecord;  // pinned for the connection's life
  SVC_HANDLE stateLock;              // "Sup: Conn Mutex"
  SVC_SEMAPHORE* stateLockRecord;
  PRV_CONDITION changed;   // bound to the state lock: server state
  _tagSYSSOCK socket;      // open only on a remote connection
  _tagSYSADR peerAddress;  // as the socket reports it
  // The socket's receive time-out as PrvSetConnectionTimeouts set it, ms; 0 for none set.
  uint32_t receiveTimeout;
  PRV_READ_AHEAD readAhead;
  uint32_t peerRevision;
  uint32_t peerFlags;  // the client's handshake flags (server side)
  PRV_CONNECTION_HANDLER_SLOT handlers[SVC_CONNECTION_HANDLER_SLOTS] SUP_GUARDED_BY(
      stateLockRecord);
  _tagSYSIO* ioBuffer;      // the current buffer; may be null after a set
  PRV_POSTED_QUEUE posted;  // (request lock)
  char peerName[SVC_CONNECTION_TEXT_BYTES];
  char purpose[SVC_CONNECTION_TEXT_BYTES];
  std::atomic<uint32_t> flags;        // SVC_CONNECTION_* but RELEASING; changed (state)
  std::atomic<uint32_t> releasing;    // set once a release has begun
  std::atomic<uint32_t> serverState;  // PRV_SERVER_*; changed (state)
  std::atomic<uint32_t> idleCount;
  std::atomic<uint32_t> lastCommandId;
  std::atomic<uint32_t> lastServiceId;
  std::atomic<uint32_t> alertPending;
  std::atomic<uint32_t> requestsReceived;
  std::atomic<uint32_t> requestsSent;
  std::atomic<uint32_t> repliesSent;
  std::atomic<uint32_t> repliesReceived;
  std::atomic<uint32_t> packetsSent;
  std::atomic<uint32_t> packetsReceived;
  std::atomic<uint32_t> authenticated;  // server side: a ticket check on it granted node control
  // Server side: the peer logged in, showed a ticket the catalog accepted or proved its node's
  // key; until then it is a stranger (session.cpp), and stays so for the connection's life.
  std::atomic<uint32_t> identified;
  // The first ticket the catalog accepted on the connection, from any service (state).
  _tagDTBTKT ticketLogin SUP_GUARDED_BY(stateLockRecord);
  uint32_t ticketLoginKept SUP_GUARDED_BY(stateLockRecord);
  std::atomic<uint32_t> pingQueued;  // a watchdog ping of it waits or runs on the work pool
  uint32_t keyWord1;
  uint32_t keyWord2;
};

// A connection record with its default-length buffer, both locks and its key words, handle
// ready, of the kind given (PRV_CONNECTION_* bits), its peer address the one given (null:
// empty).
[[nodiscard]] uint32_t PrvMakeConnection(uint32_t kind, const _tagSYSADR* peer, SVC_HANDLE* handle);
// PrvMakeConnection without a peer address.
[[nodiscard]] uint32_t PrvAllocateConnection(uint32_t kind, SVC_HANDLE* handle);
// Refuses further exchanges (47), waits for the one in progress, raises the release event,
// waits for every pin, then frees the buffer, the locks and the handle. The socket is the
// caller's to release before.
[[nodiscard]] uint32_t PrvReleaseConnection(SVC_HANDLE handle);
// The flags word as callers see it (the being-released bit included).
uint32_t PrvConnectionFlags(const _tagSYSCON* connection);

// A server-side connection on which a catalog ticket was accepted with the node-control right;
// requests that carry no ticket are then served on it. It stays so for the connection's life.
inline void PrvSetConnectionAuthenticated(_tagSYSCON* connection) {
  connection->authenticated.store(1);
}
inline bool PrvIsConnectionAuthenticated(const _tagSYSCON* connection) {
  return connection->authenticated.load() != 0;
}

// Marks a server-side connection identified: it leaves the count of strangers and their
// time-out (session.cpp). Once is enough; later calls do nothing.
void PrvIdentifyConnection(_tagSYSCON* connection);

// State lock of a pinned connection.
void PrvLockConnectionState(_tagSYSCON* connection) SUP_ACQUIRE(connection->stateLockRecord);
void PrvUnlockConnectionState(_tagSYSCON* connection) SUP_RELEASE(connection->stateLockRecord);

// Takes the request lock of a pinned connection; false, with the status in `status`, when it
// could not be taken.
inline bool PrvLockConnectionRequests(_tagSYSCON* connection, uint32_t* status)
    SUP_TRY_ACQUIRE(true, connection->requestLockRecord) {
  *status = SvcLockResourceEx(connection->requestLock, connection->requestLockRecord);
  return *status == SVC_OK;
}

// With the state lock held: waits on the connection's condition until `done` holds, writing
// "Conn: Still waiting for <what> on connection %h" every PRV_CONNECTION_REPORT_MS. Whoever
// changes what `done` reads broadcasts the condition under the state lock.
enum : uint32_t { PRV_CONNECTION_REPORT_MS = 180000 };
void PrvWaitConnectionLocked(_tagSYSCON* connection, bool (*done)(const _tagSYSCON*),
                             const char* what) SUP_REQUIRES(connection->stateLockRecord);
void PrvBroadcastConnectionLocked(_tagSYSCON* connection) SUP_REQUIRES(connection->stateLockRecord);

// Calls the handlers of the connection (SVC_CONNECTION_EVENT_*) and raises the system event;
// no lock may be held.
void PrvRaiseConnectionEvent(SVC_HANDLE handle, uint32_t event);
// Event 2 (lost), for the watchdog.
void PrvRaiseConnectionLost(SVC_HANDLE handle);

// Receive time-out "timeoutInactive" and send time-out "timeoutConnect" of a connection's
// socket; the receive time-out set is kept in the record.
[[nodiscard]] uint32_t PrvSetConnectionTimeouts(_tagSYSCON* connection);

// ---- Handshake ----

enum : uint32_t {
  PRV_HANDSHAKE_BYTES = 146,
  PRV_SECURITY_PLAIN = 100,
  PRV_SECURITY_SCRAMBLED = 101,
  PRV_SECURITY_REFUSED = 102,
  PRV_SECURITY_LEVELS = 4,
};

// The handshake packet in host form.
struct PRV_HANDSHAKE {
  uint16_t kind;
  uint16_t flags;
  uint32_t revision;
  uint32_t length;
  uint32_t status;
  uint32_t handle;  // the sender's connection handle, low 32 bits
  uint32_t keyWord1;
  uint32_t keyWord2;
  uint32_t security;
  _tagSYSADR address;
  char nodeName[SVC_CONNECTION_TEXT_BYTES];
  char purpose[SVC_CONNECTION_TEXT_BYTES];
};

void PrvEncodeHandshake(const PRV_HANDSHAKE& handshake, uint8_t* bytes);
// Reads PRV_HANDSHAKE_BYTES; texts are cut to 30 bytes at a whole character and terminated.
void PrvDecodeHandshake(const uint8_t* bytes, PRV_HANDSHAKE* handshake);
// The decision (PRV_SECURITY_PLAIN, _SCRAMBLED or _REFUSED) for two levels below 4.
uint32_t PrvSecurityDecision(uint32_t serverLevel, uint32_t clientLevel);
// True when some server level gives `answer` for the client's level: the client accepts only
// those.
bool PrvSecurityAnswerOffered(uint32_t clientLevel, uint32_t answer);
// The node's own security level; the connection manager's start sets it to 1.
uint32_t PrvGetSecurityLevel(void);
void PrvSetSecurityLevel(uint32_t level);

// Client handshake on the connection's connected socket, waiting at most `wait` ms.
[[nodiscard]] uint32_t PrvClientHandshake(_tagSYSCON* connection, uint32_t options, uint32_t wait);
// Server handshake; 0 when the connection may be served.
[[nodiscard]] uint32_t PrvServerHandshake(_tagSYSCON* connection);

// With the request lock held: reads the reply of every posted request and tells its owner,
// or tells each the failure; a connection whose replies cannot be read is marked dead.
[[nodiscard]] uint32_t PrvSettlePostedRequests(_tagSYSCON* connection);

// ---- For the master socket ----

// "bindTo" of the transport settings, cut to `size` bytes.
void PrvGetBindTo(uint32_t size, char* text);
// Makes a server-side record for the accepted socket (which it takes over in every case),
// sets the socket's receive time-out and starts the record's server thread with that name and
// stack size. On failure the record and the socket are released. A connection over
// "maxConnections" or "maxConnectionsPerAddress" is closed at once with one trace line: 93.
[[nodiscard]] uint32_t PrvServeAcceptedConnection(_tagSYSSOCK* accepted, const _tagSYSADR* peer,
                                                  const char* threadName, uint32_t stackSize);
// Probes for a primary at the address: a client record, connect, client handshake with a
// wait of 5,000 ms and no revision tolerance, then socket and record released without a
// hang-up. The handshake's status.
[[nodiscard]] uint32_t PrvProbePrimary(const _tagSYSADR* address);

// ---- For the watchdog ----

// The watchdog's ping of a pinned client connection, run as a work item: under the state
// lock, unless it is dead or has a request in flight, one ping; a failed ping marks it dead.
// True when it was marked dead now; the caller raises the lost event after unpinning.
bool PrvWatchdogPing(_tagSYSCON* connection);

// ---- Sessions ----

// Sends a ping; the state lock must be held (Locked) or is taken.
[[nodiscard]] uint32_t PrvSendPingLocked(_tagSYSCON* connection)
    SUP_REQUIRES(connection->stateLockRecord);
[[nodiscard]] uint32_t PrvSendPing(_tagSYSCON* connection);
// Sends a hang-up; 36 without an open socket.
[[nodiscard]] uint32_t PrvSendHup(_tagSYSCON* connection);
// The server thread's entry; its one argument is a data-pointer variant of the record, pinned
// for the thread, whose server state is PRV_SERVER_RUNNING already.
uint32_t PrvServerThread(uint32_t argumentCount, SVC_VARIANT* arguments);

// Bookkeeping of server threads and the connection list lock; the connection manager starts
// and stops it around the master socket. The stop asks every server thread to end, waits
// for them and releases the connections still allocated.
[[nodiscard]] uint32_t PrvInitConnections(void);
void PrvDeinitConnections(void);
// Waits until every release handed to the work pool has ended. Such a release still traces,
// with the message catalogs, so the connection manager's stop and, for programs that use
// connections without that manager, the system manager's stop wait here first.
void PrvWaitForQueuedReleases(void);
// Server threads counted against the caps; a thread leaves the count after its connection's
// handle is gone, so a slot frees a moment after the handle does.
uint32_t PrvGetServedConnectionCount(void);
// Traces and releases, in this thread, every connection still allocated; server threads are
// asked to end and release theirs.
void PrvReleaseLeftoverConnections(void);

// The most connections one node lists: its handle manager has no more slots for a type.
enum : uint32_t { PRV_MAX_LISTED_CONNECTIONS = 512 * 1024 };

// Support service command 8.
uint32_t PrvRpl_SYS_CONN(struct _tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);

[[nodiscard]] uint32_t PrvInitSessionManager(SVC_HANDLE profile);
uint32_t PrvDeinitSessionManager(void);
