// Catalog login contexts of the class client: the login by name and password, by ticket or
// with the profile's default login, and the context's connection and ticket.
#include "dtb++/kentcontext.h"

#include <cstring>

#include "dbcxctx_int.h"
#include "dtb/context.h"
#include "kent_int.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

constexpr uint32_t kTextBytes = DTB_TEXT_BYTES;

void Check(KB::TRACE_MESSAGE mask, uint32_t status, char const* operation) {
  if (status != SVC_OK) KB_RAISE(mask, status, operation);
}

}  // namespace

KEntContext::KEntContext(char const* name)
    : KB::KBase(name, true), m_handle(0), m_owner(true), m_flags(0) {}

KEntContext::KEntContext(SVC_HANDLE contextHandle, char const* name)
    : KB::KBase(name, true), m_handle(contextHandle), m_owner(false), m_flags(0) {}

KEntContext::KEntContext(_tagDTBTKT const& ticket, unsigned int flags, char const* name)
    : KEntContext(name) {
  m_flags = flags;
  try {
    AllocateAndSetReady();
    Authenticate(ticket);
  } catch (...) {
    ReleaseQuietly();
    throw;
  }
}

KEntContext::KEntContext(KB::KString const& server, KB::KString const& user,
                         KB::KString const& password, unsigned int flags, char const* name)
    : KEntContext(name) {
  try {
    Login(server, user, password, flags);
  } catch (...) {
    ReleaseQuietly();
    throw;
  }
}

KEntContext::~KEntContext() {
  ReleaseQuietly();
}

void KEntContext::ReleaseQuietly() noexcept {
  if (!m_owner || m_handle == 0) return;
  const uint32_t status = EntReleaseContext(m_handle);
  if (status != SVC_OK) Msg(KB::TRACE_CRITICAL, "Dtb++: Context release failed: %u", status);
  m_handle = 0;
}

void KEntContext::Release() {
  if (!m_owner) {
    m_handle = 0;
    return;
  }
  if (m_handle == 0) return;
  const uint32_t status = EntReleaseContext(m_handle);
  m_handle = 0;
  Check(KB::TRACE_CRITICAL, status, "Release");
}

void KEntContext::AllocateAndSetReady() {
  if (m_handle != 0) return;
  SVC_HANDLE handle = 0;
  Check(KB::TRACE_CRITICAL, EntAllocateContextEx(m_flags, &handle), "AllocateAndSetReady");
  m_handle = handle;
  m_owner = true;
}

void KEntContext::Login(unsigned int flags) {
  m_flags = flags;
  AllocateAndSetReady();
  char user[kTextBytes] = {};
  char password[kTextBytes] = {};
  uint32_t status = EntGetDefaultLogin(0, nullptr, sizeof user, user, sizeof password, password);
  if (status == SVC_OK) status = EntLoginEx(m_handle, nullptr, user, password, flags, 0, nullptr);
  Wipe(password, sizeof password);
  Check(KB::TRACE_SUP_EXC, status, "Login");
}

void KEntContext::Login(KB::KString const& server, KB::KString const& user,
                        KB::KString const& password, unsigned int flags) {
  m_flags = flags;
  AllocateAndSetReady();
  Check(KB::TRACE_SUP_EXC, EntLoginEx(m_handle, server, user, password, flags, 0, nullptr),
        "Login");
}

void KEntContext::Authenticate(_tagDTBTKT const& ticket) {
  AllocateAndSetReady();
  Check(KB::TRACE_CRITICAL, EntAuthenticate(m_handle, &ticket), "Authenticate");
}

SVC_HANDLE KEntContext::GetConnection() const {
  DtbPinnedContext record(m_handle);
  Check(KB::TRACE_SUP_EXC, record.status(), "GetConnection");
  DtbContextLock hold(record.get());
  return record->connection;
}

_tagDTBTKT KEntContext::GetTicket() const {
  _tagDTBTKT ticket{};
  const uint32_t status = EntGetContextTicket(m_handle, &ticket);
  if (status != SVC_OK) {
    Wipe(&ticket, sizeof ticket);
    KB_RAISE(KB::TRACE_CRITICAL, status, "GetTicket");
  }
  return ticket;
}

}  // namespace DTB
