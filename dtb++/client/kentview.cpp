// Catalog views of the class client: a view allocated on a login context or bound to an
// existing view handle, its cached ticket, its server view and its wildcard filters.
#include <cstring>

#include "dbcxctx_int.h"
#include "dtb++/kentcontext.h"
#include "dtb/context.h"
#include "dtb/query.h"
#include "dtb/view.h"
#include "kent_int.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

void Check(KB::TRACE_MESSAGE mask, uint32_t status, char const* operation) {
  if (status != SVC_OK) KB_RAISE(mask, status, operation);
}

}  // namespace

KEntView::KEntView(char const* name)
    : KB::KBase(name, true),
      m_handle(0),
      m_owner(true),
      m_viewType(0),
      m_ticket{},
      m_ticketValid(false),
      m_context(0) {}

KEntView::KEntView(SVC_HANDLE viewHandle, char const* name) : KEntView(name) {
  Bind(viewHandle);
}

KEntView::KEntView(KEntContext const& context, char const* name) : KEntView(name) {
  m_context = context.GetHandleValue();
}

KEntView::KEntView(KEntContext const& context, unsigned int viewType, char const* name)
    : KEntView(context, name) {
  Allocate(viewType);
}

KEntView::KEntView(KEntView const& other)
    : KB::KBase(other),
      m_handle(other.m_handle),
      m_owner(false),
      m_viewType(other.m_viewType),
      m_ticket(other.m_ticket),
      m_ticketValid(other.m_ticketValid),
      m_context(other.m_context) {}

KEntView& KEntView::operator=(KEntView const& other) {
  if (&other == this) return *this;
  if (m_owner) Release();
  WipeTicket();
  m_handle = other.m_handle;
  m_owner = false;
  m_viewType = other.m_viewType;
  m_ticket = other.m_ticket;
  m_ticketValid = other.m_ticketValid;
  m_context = other.m_context;
  return *this;
}

KEntView& KEntView::operator=(SVC_HANDLE viewHandle) {
  if (viewHandle == m_handle) return *this;
  Bind(viewHandle);
  return *this;
}

KEntView::~KEntView() {
  if (m_owner && m_handle != 0) {
    const uint32_t status = EntReleaseView(m_handle);
    if (status != SVC_OK) Msg(KB::TRACE_CRITICAL, "Dtb++: View release failed: %u", status);
  }
  WipeTicket();
}

// The view type is the first word of the view's filter.
void KEntView::Bind(SVC_HANDLE viewHandle) {
  unsigned int viewType = 0;
  SVC_HANDLE context = 0;
  {
    DtbPinnedView view(viewHandle);
    if (view.status() != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetHandleValue");
    viewType = view->filter.viewType;
    context = view->context;
  }
  if (m_owner) Release();
  WipeTicket();
  m_handle = viewHandle;
  m_owner = false;
  m_viewType = viewType;
  m_context = context;
}

void KEntView::WipeTicket() const {
  Wipe(&m_ticket, sizeof m_ticket);
  m_ticketValid = false;
}

void KEntView::Release() {
  WipeTicket();
  if (!m_owner) {
    m_handle = 0;
    m_owner = true;
    return;
  }
  if (m_handle == 0) return;
  const uint32_t status = EntReleaseView(m_handle);
  m_handle = 0;
  Check(KB::TRACE_CRITICAL, status, "Release");
}

void KEntView::SetUp() {
  if (m_context == 0) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetReady");
  SVC_HANDLE handle = 0;
  Check(KB::TRACE_CRITICAL, EntAllocateView(m_context, nullptr, m_viewType, &handle), "SetReady");
  m_handle = handle;
  m_owner = true;
  WipeTicket();
}

void KEntView::Allocate(unsigned int viewType) {
  Release();
  m_viewType = viewType;
  SetUp();
}

void KEntView::Allocate(KEntContext const& context, unsigned int viewType) {
  Release();
  m_context = context.GetHandleValue();
  m_viewType = viewType;
  SetUp();
}

void KEntView::SetContext(SVC_HANDLE contextHandle) {
  InitializeData(true);
  m_context = contextHandle;
}

void KEntView::InitializeData(bool release) {
  if (release) Release();
  m_context = 0;
  m_viewType = 0;
  WipeTicket();
}

_tagDTBTKT KEntView::GetTicket() const {
  if (!m_ticketValid) {
    const uint32_t status = EntGetViewTicket(m_handle, &m_ticket);
    if (status != SVC_OK) {
      WipeTicket();
      KB_RAISE(KB::TRACE_CRITICAL, status, "GetTicket");
    }
    m_ticketValid = true;
  }
  return m_ticket;
}

SVC_HANDLE KEntView::GetContext() const {
  if (m_handle == 0) KB_RAISE(KB::TRACE_CRITICAL, SVC_NOT_READY, "GetContext");
  return m_context;
}

SVC_HANDLE KEntView::GetConnection() const {
  DtbPinnedView view(m_handle);
  Check(KB::TRACE_SUP_EXC, view.status(), "GetConnection");
  if (view->record == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "GetConnection");
  DtbContextLock hold(view->record);
  return view->record->connection;
}

uint64_t KEntView::GetServerSideView() const {
  DtbPinnedView view(m_handle);
  Check(KB::TRACE_SUP_EXC, view.status(), "GetServerSideView");
  DtbContextLock hold(view->record);
  if (view->serverView == 0) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "GetServerSideView");
  return view->serverView;
}

KB::KString KEntView::GetWildcard(bool include) const {
  DTBFILTER filter{};
  Check(KB::TRACE_SUP_EXC, EntGetViewFilter(m_handle, &filter), "GetWildcardFilter");
  char const* field = include ? filter.includeWildcard : filter.excludeWildcard;
  return KB::KString(std::string(field, strnlen(field, DTB_WILDCARD_BYTES)));
}

void KEntView::SetWildcard(bool include, KB::KString const& text) {
  DTBFILTER filter{};
  Check(KB::TRACE_SUP_EXC, EntGetViewFilter(m_handle, &filter), "SetWildcardFilter");
  char* field = include ? filter.includeWildcard : filter.excludeWildcard;
  PutField(reinterpret_cast<unsigned char*>(field), DTB_WILDCARD_BYTES, text);
  Check(KB::TRACE_SUP_EXC, EntSetViewFilter(m_handle, &filter), "SetWildcardFilter");
}

KB::KString KEntView::GetIncludeWildcardFilter() const {
  return GetWildcard(true);
}
KB::KString KEntView::GetExcludeWildcardFilter() const {
  return GetWildcard(false);
}
void KEntView::SetIncludeWildcardFilter(KB::KString const& text) {
  SetWildcard(true, text);
}
void KEntView::SetExcludeWildcardFilter(KB::KString const& text) {
  SetWildcard(false, text);
}

}  // namespace DTB
