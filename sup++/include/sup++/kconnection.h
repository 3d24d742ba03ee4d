// A hold on a kernel connection and the request cycle on it: allocate a command in the
// connection's buffer, fill it, submit it, read the reply in place, give the command back.
// Only an object that opened its connection (Allocate) or adopted one releases it at
// destruction; copies, assignments and objects built from a bare handle borrow it.
#pragma once

#include <type_traits>

#include "sup++/kbase.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/netaddr.h"

namespace KB {

class KB_EXPORT KConnection : public KBase {
 public:
  explicit KConnection(char const* name = "KConnection");
  KConnection(KConnection const& other, char const* name = "KConnection");
  explicit KConnection(unsigned long long connection, char const* name = "KConnection");
  // Takes over a connection a procedural call opened: released at destruction like an
  // allocated one.
  struct Adopt {};
  KConnection(Adopt, unsigned long long connection, char const* name = "KConnection");
  // A failed open leaves the constructor.
  KConnection(KString const& node, KString const& purpose, unsigned int flags,
              char const* name = "KConnection");
  ~KConnection() override;
  // The target lets go of a connection it owned (releasing it) and borrows the other's.
  KConnection& operator=(KConnection const& other);

  // Every form ends in the address form, which first lets go of the current connection and
  // on success owns the new one. `purpose` is the short text the kernel keeps and sends in
  // the handshake; `flags` are the kernel's connection options (SVC_CONNECT_*).
  // This node's primary process.
  void Allocate(KString const& purpose, unsigned int flags);
  // "host" or "host:port"; without a port the node's port setting.
  void Allocate(KString const& node, KString const& purpose, unsigned int flags);
  // A second, independent connection to the peer of an existing one.
  void Allocate(unsigned long long connection, KString const& purpose, unsigned int flags);
  void Allocate(_tagSYSADR const& address, KString const& purpose, unsigned int flags);

  // Takes the connection's request lock (waiting while another command holds it; the lock is
  // not recursive) and writes a header-only request.
  void AllocateCommand(unsigned int serviceId, unsigned int commandId) const;
  // Sends the request and waits for the reply, which replaces it in the same buffer. The
  // transport's or the reply's status is raised; the command stays allocated either way.
  void SubmitRequest() const;
  // Gives the request lock back; never raises.
  void ReleaseCommand() const;
  // Closes the connection for every holder, owner or not; never raises.
  void Release();

  operator unsigned long long() const;

  // The current request record as T, header first. The record the header's length describes
  // must cover T and lie inside the buffer: a shorter one (a short reply) raises SUP_EXC/18,
  // a length beyond the buffer CRITICAL/36.
  template <typename T>
  T* GetCommandBuffer() const {
    static_assert(std::is_standard_layout_v<T> && sizeof(T) >= SVC_PACKET_HEADER_BYTES,
                  "a request record begins with the packet header");
    return reinterpret_cast<T*>(CheckedRecord(sizeof(T), "GetCommandBuffer"));
  }

 private:
  template <typename T>
  friend class KCommandBuffer;

  // The current packet and the length its header records, checked to lie inside the buffer
  // (CRITICAL/36 otherwise); pin failures are raised under `mask`.
  uint8_t* CurrentPacket(TRACE_MESSAGE mask, char const* operation, uint32_t* length) const;
  uint8_t* CheckedRecord(uint32_t size, char const* operation) const;
  // Lets go of the current connection: an owned one is released, a borrowed one forgotten.
  void Forget();

  bool m_owner;
  unsigned long long m_connection;
};

// One command tied to a scope: allocated by the constructor and given back exactly once, by
// Release or else by the destructor, whether or not the request succeeded.
class KB_EXPORT KScopeCommand : public KBase {
 public:
  // A failed allocation leaves the constructor with nothing held.
  KScopeCommand(KConnection const& connection, unsigned int serviceId, unsigned int commandId,
                char const* name = "KScopeCommand");
  ~KScopeCommand() override;
  KScopeCommand(KScopeCommand const&) = delete;
  KScopeCommand& operator=(KScopeCommand const&) = delete;

  void SubmitRequest() const;
  void Release();

 private:
  KConnection m_connection;
  unsigned int m_serviceId;
  unsigned int m_commandId;
  bool m_held;
};

}  // namespace KB
