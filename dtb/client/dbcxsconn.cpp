// The script class "dtbConn": a catalog client context of its own, logged in by the script or
// standing for a view the script's caller handed it, which the other catalog classes use.
#include <cstring>
#include <initializer_list>

#include "dbcxscr_int.h"
#include "dbcxscralrt_int.h"
#include "dbcxscrhost_int.h"
#include "dtb/context.h"
#include "dtb/host.h"
#include "dtb/view.h"
#include "scr/status.h"
#include "scrhost_int.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kContextKind = 1;
constexpr uint32_t kViewPurpose = 7;
constexpr uint32_t kDomainBytes = 256;

// These numbers tie the property rows of g_connMembers to the switch in GetProperty.
enum : uint32_t {
  PROP_IS_LOGGED_IN = 1,
  PROP_IS_VIEW_SET = 2,
};

// The object comes in the first variant. The pointer is only cast here, not followed.
DTB_SCRIPT_CONN* Self(_tagVariant* variants) {
  return static_cast<DTB_SCRIPT_CONN*>(variants[0].value.pointer);
}

// Ends only a login this object made. With loggedIn 0 it does nothing, so an adopted view stays
// set and is not released. Otherwise the view is released before the context is logged out, both
// steps run even if the first fails, and the first error is returned. The fields are cleared
// either way, so a second call does nothing.
uint32_t Logout(DTB_SCRIPT_CONN* conn) {
  if (conn->loggedIn == 0) return SVC_OK;
  uint32_t status = EntReleaseView(conn->view);
  const uint32_t out = EntLogout(conn->context);
  if (status == SVC_OK) status = out;
  conn->view = 0;
  conn->loggedIn = 0;
  return status;
}

uint32_t Login(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_CONN* conn = Self(variants);
  // An earlier login is ended before the arguments are looked at, so a failed login does not bring
  // it back.
  uint32_t status = Logout(conn);
  if (status != SVC_OK) return status;
  uint32_t count = 0;
  status = SeGetNumberOfParameters(context, &count);
  if (status != SVC_OK) return status;
  if (count == 0 || count > 3) return SCR_BAD_ADDRESS;
  char domain[kDomainBytes] = {};
  const char* texts[3] = {domain, "", ""};
  // Three arguments fill all of `texts`. With one or two, the domain comes from SvcGetDomainName
  // and the arguments start at texts[1].
  const uint32_t first = count == 3 ? 0 : 1;
  if (count < 3) status = SvcGetDomainName(sizeof domain, domain);
  for (uint32_t i = 0; status == SVC_OK && i < count; ++i) {
    status = SeGetStringParameter(context, i, &texts[first + i]);
  }
  if (status == SVC_OK) status = EntLogin(conn->context, texts[0], texts[1], texts[2]);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = EntAllocateView(conn->context, nullptr, kViewPurpose, &view);
  if (status != SVC_OK) {
    // loggedIn is still 0 at this point, so a later Logout would skip this context; the login has
    // to be undone here.
    SUP_IGNORE_STATUS(EntLogout(conn->context));
    return status;
  }
  conn->view = view;
  conn->loggedIn = 1;
  return SVC_OK;
}

uint32_t LogoutMember(_tagSCR_CONTEXT*, _tagVariant* variants) {
  return Logout(Self(variants));
}

// A handle the script names by its low word: only the caller's own view or stream of this
// context, so that a number can never reach another connection's view.
uint32_t AdoptableHandle(const _tagSCR_CONTEXT* context, int32_t lowWord, SVC_HANDLE* handle) {
  // The view is tried before the stream, and the first match wins. The separate errors are dropped
  // in favour of one bad argument result.
  for (const uint32_t index : {uint32_t{SCR_PARAMETER_VIEW}, uint32_t{SCR_PARAMETER_STREAM}}) {
    if (PrvAdoptReportHandle(context, index, lowWord, handle) == SVC_OK) return SVC_OK;
  }
  return SVC_BAD_ARGUMENT;
}

// Replaces the object's own login with a view that belongs to the script's caller.
uint32_t Use(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_CONN* conn = Self(variants);
  uint32_t count = 0;
  uint32_t status = SeGetNumberOfParameters(context, &count);
  if (status != SVC_OK) return status;
  if (count == 0) return SVC_BAD_ARGUMENT;
  int32_t number = 0;
  status = SeGetNumberParameter(context, 0, &number);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  // Resolved before Logout, so a number that matches nothing leaves the current login as it was.
  status = AdoptableHandle(context, number, &view);
  if (status != SVC_OK) return status;
  status = Logout(conn);
  if (status != SVC_OK) return status;
  // Adopted, the view stays its owner's: this object never releases it nor logs it out.
  conn->view = view;
  conn->loggedIn = 0;
  return SVC_OK;
}

uint32_t RebuildProfile(_tagSCR_CONTEXT*, _tagVariant* variants) {
  // Works on an own or an adopted view alike; before either is set, the handle passed is 0.
  return EntRebuildProfile(Self(variants)->view);
}

uint32_t PathSep(_tagSCR_CONTEXT* context, _tagVariant*) {
  return SeSetStringResult(context, "\\");
}

uint32_t GetProperty(DTB_SCRIPT_CONN* conn, _tagVariant* variants) {
  // The result variant must already have the number type, since only its value is written below.
  if (variants[2].type != SVC_VT_NUMBER) return SVC_NOT_HANDLED;
  switch (variants[1].value.u32) {
    case PROP_IS_LOGGED_IN:
      variants[2].value.u32 = conn->loggedIn;
      return SVC_OK;
    case PROP_IS_VIEW_SET:
      // Also 1 for an adopted view, for which isLoggedIn reads 0.
      variants[2].value.u32 = conn->view != 0 ? 1 : 0;
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t ConnClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  DTB_SCRIPT_CONN* conn = Self(variants);
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      // Uses only the variants, not the object, so it does not depend on a constructed instance.
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(DTB_SCRIPT_CONN);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      return EntAllocateContextEx(kContextKind, &conn->context);
    case SCR_CLASS_DESTRUCT:
      // Logout comes first because it still needs the context that the next line releases. Errors
      // are ignored so that both steps are carried out.
      SUP_IGNORE_STATUS(Logout(conn));
      SUP_IGNORE_STATUS(EntReleaseContext(conn->context));
      conn->context = 0;
      conn->view = 0;
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      return GetProperty(conn, variants);
    case SCR_CLASS_PUT_PROPERTY:
      // Assigning isLoggedIn is accepted but changes nothing; the state moves only through login,
      // logout and use.
      return variants[1].value.u32 == PROP_IS_LOGGED_IN ? SVC_OK : SVC_NOT_HANDLED;
    default:
      return SVC_NOT_HANDLED;
  }
}

using namespace dtb_members;

// Passed on without a count, so the empty last row must stay last. Login and Use check their
// argument counts themselves, as the rows allow 0.
_tagSCR_MEMBER g_connMembers[] = {
    SeClassMethod("login", kErr, SeArguments(S, S, S), 0, 3, Login),
    SeClassMethod("logout", kErr, 0, 0, 0, LogoutMember),
    SeClassMethod("use", kErr, SeArguments(N), 0, 1, Use),
    SeClassMethod("rebuildProfile", kErr, 0, 0, 0, RebuildProfile),
    SeClassMethod("pathSep", SCR_MEMBER_CLASS_STRING, 0, 0, 0, PathSep),
    SeClassProperty("isLoggedIn", SCR_MEMBER_CLASS_NUMBER, PROP_IS_LOGGED_IN, true),
    SeClassProperty("isViewSet", SCR_MEMBER_CLASS_NUMBER, PROP_IS_VIEW_SET, true),
    {},
};

// The address of this object identifies the class: the two functions below compare against it
// before they cast.
_tagSCR_CLASS g_connClass = {{}, "dtbConn", ConnClass, nullptr, {}};

}  // namespace

// Returns null for a null object or one of another class. The cast relies on the script object
// being at the start of DTB_SCRIPT_CONN.
DTB_SCRIPT_CONN* PrvDtb_AsConn(_tagSCR_OBJECT* object) {
  if (object == nullptr || object->objectClass != &g_connClass) return nullptr;
  return reinterpret_cast<DTB_SCRIPT_CONN*>(object);
}

// Success means only that the object has the right class. The view is 0 if the script has neither
// logged in nor called use, so callers must allow for that.
uint32_t PrvDtb_ConnView(const _tagSCR_OBJECT* object, SVC_HANDLE* view) {
  if (object == nullptr || object->objectClass != &g_connClass) return SCR_BAD_ADDRESS;
  *view = reinterpret_cast<const DTB_SCRIPT_CONN*>(object)->view;
  return SVC_OK;
}

uint32_t PrvDtb_ConnInit(void) {
  return SeRegisterClass(&g_connClass, g_connMembers);
}

uint32_t PrvDtb_ConnDeinit(void) {
  return SeDeregisterClass(&g_connClass);
}

namespace {

struct ScriptClassRow {
  uint32_t (*init)(void);
  uint32_t (*deinit)(void);
};

// The order scripts see them in; a later class may use an earlier one.
constexpr ScriptClassRow kScriptClasses[] = {
    {PrvDtb_ConnInit, PrvDtb_ConnDeinit}, {PrvDtb_ObjInit, PrvDtb_ObjDeinit},
    {PrvDtb_HistInit, PrvDtb_HistDeinit}, {PrvDtb_MedInit, PrvDtb_MedDeinit},
    {PrvAlrt_Init, PrvAlrt_Deinit},       {PrvVld_Init, PrvVld_Deinit},
};
constexpr uint32_t kScriptClassCount = sizeof kScriptClasses / sizeof kScriptClasses[0];

// The catalog's classes are the engine's catalog row: they reach the catalog only through the
// client.
__attribute__((constructor)) void RegisterCatalogRow() {
  // Runs when the program is loaded, before main. It passes the two functions on without calling
  // them.
  PrvRegisterScriptHost(PRV_SCRIPT_HOST_CATALOG, PrvDtb_ScriptInit, PrvDtb_ScriptDeinit);
}

}  // namespace

// Registers all classes or none. If the class at index 3 fails, those at 2, 1 and 0 are taken back
// in that order, and the failure is returned.
uint32_t PrvDtb_ScriptInit(void) {
  for (uint32_t i = 0; i < kScriptClassCount; ++i) {
    const uint32_t status = kScriptClasses[i].init();
    if (status == SVC_OK) continue;
    while (i > 0) SUP_IGNORE_STATUS(kScriptClasses[--i].deinit());
    return status;
  }
  return SVC_OK;
}

// Goes backwards, so a class is removed before the earlier ones it may use. It continues after an
// error and returns the first one.
uint32_t PrvDtb_ScriptDeinit(void) {
  uint32_t first = SVC_OK;
  for (uint32_t i = kScriptClassCount; i > 0; --i) {
    const uint32_t status = kScriptClasses[i - 1].deinit();
    if (first == SVC_OK) first = status;
  }
  return first;
}
