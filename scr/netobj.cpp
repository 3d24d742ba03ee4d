// The network class "netObj": the network's servers one name at a time, and shares added and
// removed, each through one call of the OS layer (Linux has neither and answers 3).
#include "scr/hostcall.h"
#include "scrlocal_int.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

constexpr uint32_t kNameBytes = 256;

struct NetObject {
  _tagSCR_OBJECT header;
  void* search;
  char name[kNameBytes];
};

NetObject* Object(_tagVariant* variants) {
  return static_cast<NetObject*>(variants[0].value.pointer);
}

// A search still open is ended first: the object holds one.
uint32_t FindFirst(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  NetObject* object = Object(variants);
  int32_t kind = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &kind);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcFindServerClose(object->search));
  object->search = nullptr;
  object->name[0] = '\0';
  status = SvcFindFirstServer(static_cast<uint32_t>(kind), &object->search, sizeof object->name,
                              object->name);
  return status != SVC_OK ? status : SeSetStringResult(context, object->name);
}

uint32_t FindNext(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  NetObject* object = Object(variants);
  const uint32_t status = SvcFindNextServer(object->search, sizeof object->name, object->name);
  return status != SVC_OK ? status : SeSetStringResult(context, object->name);
}

uint32_t FindClose(_tagSCR_CONTEXT*, _tagVariant* variants) {
  NetObject* object = Object(variants);
  if (object->search == nullptr) return SVC_OK;
  const uint32_t status = SvcFindServerClose(object->search);
  object->search = nullptr;
  return status;
}

uint32_t AddShare(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[3] = {};
  const uint32_t status = PrvScrTexts(context, 3, texts);
  return status != SVC_OK ? status : SvcAddShare(texts[0], texts[1], texts[2]);
}

uint32_t RemoveShare(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[2] = {};
  const uint32_t status = PrvScrTexts(context, 2, texts);
  return status != SVC_OK ? status : SvcRemoveShare(texts[0], texts[1]);
}

// The object's end also ends a search it still holds, whose record would otherwise be lost.
uint32_t NetClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(NetObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      return SVC_OK;
    case SCR_CLASS_DESTRUCT:
      return FindClose(nullptr, variants);
    default:
      return SVC_NOT_HANDLED;
  }
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

_tagSCR_MEMBER g_netMembers[] = {
    SeClassMethod("findFirst", kStr, SeArguments(N), 1, 1, FindFirst),
    SeClassMethod("findNext", kStr, 0, 0, 0, FindNext),
    SeClassMethod("findClose", kErr, 0, 0, 0, FindClose),
    SeClassMethod("addShare", kErr, SeArguments(S, S, S), 3, 3, AddShare),
    SeClassMethod("removeShare", kErr, SeArguments(S, S), 2, 2, RemoveShare),
    {},
};

_tagSCR_CLASS g_netClass = {{}, "netObj", NetClass, nullptr, {}};

}  // namespace

uint32_t PrvNet_Init(void) {
  return SeRegisterClass(&g_netClass, g_netMembers);
}

uint32_t PrvNet_Deinit(void) {
  return SeDeregisterClass(&g_netClass);
}
