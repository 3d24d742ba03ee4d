// Connections of the class layer: owning and borrowing holds on kernel connections, opening
// them by address, node text or peer of another connection, and the request cycle on them.
#include "sup++/kconnection.h"

#include "conn_int.h"
#include "sup++/khandleptr.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/socket.h"
#include "sup/status.h"

namespace KB {

KConnection::KConnection(char const* name) : KBase(name, true), m_owner(false), m_connection(0) {}

KConnection::KConnection(KConnection const& other, char const* name)
    : KBase(name, true), m_owner(false), m_connection(other.m_connection) {}

KConnection::KConnection(unsigned long long connection, char const* name)
    : KBase(name, true), m_owner(false), m_connection(connection) {}

KConnection::KConnection(Adopt, unsigned long long connection, char const* name)
    : KBase(name, true), m_owner(connection != 0), m_connection(connection) {}

KConnection::KConnection(KString const& node, KString const& purpose, unsigned int flags,
                         char const* name)
    : KConnection(name) {
  Allocate(node, purpose, flags);
}

KConnection::~KConnection() {
  if (m_owner) Release();
}

KConnection& KConnection::operator=(KConnection const& other) {
  if (&other == this) return *this;
  if (m_owner) Release();
  m_connection = other.m_connection;
  m_owner = false;
  return *this;
}

void KConnection::Allocate(KString const& purpose, unsigned int flags) {
  _tagSYSADR address{};
  uint32_t status = SvcGetPrimaryAddress(&address);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Allocate");
  Allocate(address, purpose, flags);
}

void KConnection::Allocate(KString const& node, KString const& purpose, unsigned int flags) {
  _tagSYSADR address{};
  uint32_t status = SvcGetAddressFromString(node, &address);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Allocate");
  Allocate(address, purpose, flags);
}

void KConnection::Allocate(unsigned long long connection, KString const& purpose,
                           unsigned int flags) {
  // The pin keeps the record, and so the peer address read from it, while the new connection
  // is opened, even when that lets go of this very connection.
  KHandlePtr<_tagSYSCON> pinned(HANDLE_TYPE_CONNECTION, connection, "KHandlePtr");
  _tagSYSADR address = pinned->peerAddress;
  Allocate(address, purpose, flags);
}

void KConnection::Allocate(_tagSYSADR const& address, KString const& purpose, unsigned int flags) {
  Forget();
  SVC_HANDLE made = 0;
  uint32_t status = SvcAllocateConnectionEx(&address, purpose, flags, &made);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Allocate");
  m_connection = made;
  m_owner = true;
}

void KConnection::AllocateCommand(unsigned int serviceId, unsigned int commandId) const {
  uint32_t status = SvcAllocateCommand(m_connection, serviceId, commandId, 0, nullptr);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "AllocateCommand");
}

void KConnection::SubmitRequest() const {
  uint8_t* packet = nullptr;
  uint32_t status = SvcSubmitRequest(m_connection, &packet);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "SubmitRequest");
}

void KConnection::ReleaseCommand() const {
  SUP_IGNORE_STATUS(SvcReleaseCommand(m_connection));
}

void KConnection::Release() {
  if (m_connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(m_connection));
  m_connection = 0;
  m_owner = false;
}

KConnection::operator unsigned long long() const {
  return m_connection;
}

uint8_t* KConnection::CurrentPacket(TRACE_MESSAGE mask, char const* operation,
                                    uint32_t* length) const {
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  uint32_t status = SvcGetConnectionBuffer(m_connection, &capacity, &packet);
  if (status != SVC_OK) KB_RAISE(mask, status, operation);
  status = SvcGetCommandLength(packet, length);
  if (status != SVC_OK) KB_RAISE(mask, status, operation);
  if (*length > capacity) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, operation);
  return packet;
}

uint8_t* KConnection::CheckedRecord(uint32_t size, char const* operation) const {
  uint32_t length = 0;
  uint8_t* packet = CurrentPacket(TRACE_SUP_EXC, operation, &length);
  if (length < size) KB_RAISE(TRACE_SUP_EXC, SVC_SHORT_READ, operation);
  return packet;
}

void KConnection::Forget() {
  if (m_owner) {
    Release();
    return;
  }
  m_connection = 0;
}

KScopeCommand::KScopeCommand(KConnection const& connection, unsigned int serviceId,
                             unsigned int commandId, char const* name)
    : KBase(name, true),
      m_connection(connection, "KConnection"),
      m_serviceId(serviceId),
      m_commandId(commandId),
      m_held(false) {
  m_connection.AllocateCommand(m_serviceId, m_commandId);
  m_held = true;
}

KScopeCommand::~KScopeCommand() {
  Release();
}

void KScopeCommand::SubmitRequest() const {
  m_connection.SubmitRequest();
}

void KScopeCommand::Release() {
  if (!m_held) return;
  m_held = false;
  m_connection.ReleaseCommand();
}

}  // namespace KB
