// A login to a catalog server (context) and the views opened on it. Both wrap the handles of
// the procedural catalog client: an object that allocated its handle releases it when it is
// destroyed; one built over a handle value, and every copy, leaves it alone. Neither keeps a
// password; a view's cached ticket is wiped when the view is released or destroyed.
#pragma once

#include "dtb/ticket.h"
#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace DTB {

class KB_EXPORT KEntContext : public KB::KBase {
 public:
  explicit KEntContext(char const* name = "KEntContext");
  // Wraps a context handle value; it is never released through this object.
  KEntContext(SVC_HANDLE contextHandle, char const* name);
  KEntContext(_tagDTBTKT const& ticket, unsigned int flags, char const* name);
  KEntContext(KB::KString const& server, KB::KString const& user, KB::KString const& password,
              unsigned int flags, char const* name);
  KEntContext(KEntContext const&) = delete;
  KEntContext& operator=(KEntContext const&) = delete;
  // A failed release is traced under CRITICAL, never thrown.
  ~KEntContext() override;

  void AllocateAndSetReady();
  // The profile's default login; its password is wiped once the login was tried.
  void Login(unsigned int flags);
  void Login(KB::KString const& server, KB::KString const& user, KB::KString const& password,
             unsigned int flags);
  void Authenticate(_tagDTBTKT const& ticket);
  void Release();

  SVC_HANDLE GetConnection() const;
  _tagDTBTKT GetTicket() const;
  SVC_HANDLE GetHandleValue() const { return m_handle; }
  operator SVC_HANDLE() const { return m_handle; }
  bool IsOwner() const { return m_owner; }

 private:
  void ReleaseQuietly() noexcept;

  SVC_HANDLE m_handle;
  bool m_owner;
  unsigned int m_flags;
};

class KB_EXPORT KEntView : public KB::KBase {
 public:
  explicit KEntView(char const* name = "KEntView");
  // Wraps a view handle value and reads its view type and context; another handle type
  // throws 36.
  KEntView(SVC_HANDLE viewHandle, char const* name);
  KEntView(KEntContext const& context, char const* name);
  KEntView(KEntContext const& context, unsigned int viewType, char const* name);
  // Copies never own the handle; they share the ticket cached at the moment of copying.
  KEntView(KEntView const& other);
  KEntView& operator=(KEntView const& other);
  KEntView& operator=(SVC_HANDLE viewHandle);
  ~KEntView() override;

  void Allocate(unsigned int viewType);
  void Allocate(KEntContext const& context, unsigned int viewType);
  void SetContext(SVC_HANDLE contextHandle);
  void InitializeData(bool release);
  void Release();

  // Asked of the catalog once per allocation.
  _tagDTBTKT GetTicket() const;
  SVC_HANDLE GetContext() const;
  SVC_HANDLE GetConnection() const;
  uint64_t GetServerSideView() const;
  unsigned int GetViewType() const { return m_viewType; }
  KB::KString GetIncludeWildcardFilter() const;
  KB::KString GetExcludeWildcardFilter() const;
  // At most 254 bytes of whole characters are kept.
  void SetIncludeWildcardFilter(KB::KString const& text);
  void SetExcludeWildcardFilter(KB::KString const& text);

  SVC_HANDLE GetHandleValue() const { return m_handle; }
  operator SVC_HANDLE() const { return m_handle; }
  bool IsReady() const { return m_handle != 0; }
  bool IsOwner() const { return m_owner; }

 private:
  void Bind(SVC_HANDLE viewHandle);
  void SetUp();
  void WipeTicket() const;
  void SetWildcard(bool include, KB::KString const& text);
  KB::KString GetWildcard(bool include) const;

  SVC_HANDLE m_handle;
  bool m_owner;
  unsigned int m_viewType;
  mutable _tagDTBTKT m_ticket;
  mutable bool m_ticketValid;
  SVC_HANDLE m_context;
};

}  // namespace DTB
