// The encryption driver's commands over their variant arguments: each argument's type is checked
// before its value is used, then the core operation runs. The domain passphrase is fetched only
// for the commands that derive, into a secret buffer that goes when the command ends.
#include "crs_int.h"
#include "sup/status.h"

namespace {

bool Is(const SVC_VARIANT& argument, uint32_t type) {
  return argument.type == type;
}

uint32_t Number(const SVC_VARIANT& argument) {
  return argument.value.u32;
}

// The domain passphrase, terminated, in a secret buffer.
uint32_t Domain(CRS_DOMAIN_SOURCE source, PrvSecret* domain) {
  if (source == nullptr) return SVC_NOT_HANDLED;
  uint32_t status = domain->Allocate(CRS_DOMAIN_PASSPHRASE_BYTES);
  if (status != SVC_OK) return status;
  status = source(CRS_DOMAIN_PASSPHRASE_BYTES, reinterpret_cast<char*>(domain->data()));
  if (status != SVC_OK) return status;
  domain->data()[CRS_DOMAIN_PASSPHRASE_BYTES - 1] = 0;
  return SVC_OK;
}

// A context handed back by a caller must be one this implementation made.
CCrsCtx* ContextOf(const CCrsImp* imp, const SVC_VARIANT& argument) {
  if (!Is(argument, SVC_VT_POINTER)) return nullptr;
  auto* context = static_cast<CCrsCtx*>(argument.value.pointer);
  return context != nullptr && context->Owner() == imp ? context : nullptr;
}

uint32_t BuildRecord(const CCrsImp* imp, const SVC_VARIANT* a, CRS_DOMAIN_SOURCE source) {
  if (!Is(a[0], SVC_VT_POINTER) || !Is(a[1], SVC_VT_NUMBER) || !Is(a[2], SVC_VT_PUINT8)) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  PrvSecret domain;
  uint32_t status = Domain(source, &domain);
  if (status != SVC_OK) return status;
  return imp->BuildCheckRecord(static_cast<const uint8_t*>(a[0].value.pointer), Number(a[1]),
                               a[2].value.pu8, domain.text());
}

uint32_t CheckRecord(const CCrsImp* imp, const SVC_VARIANT* a, CRS_DOMAIN_SOURCE source) {
  if (!Is(a[0], SVC_VT_NUMBER) || !Is(a[1], SVC_VT_PUINT8) || !Is(a[2], SVC_VT_PUTF8) ||
      !Is(a[3], SVC_VT_NUMBER) || !Is(a[4], SVC_VT_PUTF8)) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  PrvSecret domain;
  uint32_t status = Domain(source, &domain);
  if (status != SVC_OK) return status;
  // The hint buffer is the caller's to fill: its text pointer is writable room.
  char* hint = const_cast<char*>(a[4].value.text);
  return imp->CheckPassphrase(Number(a[0]), a[1].value.pu8, a[2].value.text, Number(a[3]), hint,
                              domain.text());
}

uint32_t ReadRecord(const SVC_VARIANT* a) {
  if (!Is(a[0], SVC_VT_NUMBER) || !Is(a[1], SVC_VT_PUINT8) || !Is(a[2], SVC_VT_POINTER)) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  return CrsReadCheckRecord(Number(a[0]), a[1].value.pu8,
                            static_cast<uint8_t*>(a[2].value.pointer));
}

uint32_t MakeContext(const CCrsImp* imp, const SVC_VARIANT* a, CRS_DOMAIN_SOURCE source) {
  if (!Is(a[0], SVC_VT_POINTER) || !Is(a[1], SVC_VT_NUMBER) || !Is(a[2], CRS_VT_CONTEXT) ||
      a[2].value.pu64 == nullptr) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  *a[2].value.pu64 = 0;
  PrvSecret domain;
  uint32_t status = Domain(source, &domain);
  if (status != SVC_OK) return status;
  CCrsCtx* context = nullptr;
  status = imp->AllocateContext(static_cast<const uint8_t*>(a[0].value.pointer), Number(a[1]),
                                domain.text(), &context);
  if (status == SVC_OK) *a[2].value.pu64 = reinterpret_cast<uintptr_t>(context);
  return status;
}

uint32_t ReleaseContext(const CCrsImp* imp, const SVC_VARIANT* a) {
  if (!Is(a[0], CRS_VT_CONTEXT) || a[0].value.pu64 == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  auto* context = reinterpret_cast<CCrsCtx*>(static_cast<uintptr_t>(*a[0].value.pu64));
  if (context == nullptr) return SVC_OK;
  if (context->Owner() != imp) return CRS_STATUS_BAD_ARGUMENT;
  CrsReleaseContext(&context);
  *a[0].value.pu64 = 0;
  return SVC_OK;
}

uint32_t Transform(const CCrsImp* imp, const SVC_VARIANT* a) {
  CCrsCtx* context = ContextOf(imp, a[0]);
  if (context == nullptr || !Is(a[1], SVC_VT_NUMBER) || !Is(a[2], SVC_VT_NUMBER) ||
      !Is(a[3], SVC_VT_NUMBER) || !Is(a[4], SVC_VT_PUINT8)) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  return CrsTransform(context, Number(a[1]), Number(a[2]), Number(a[3]), a[4].value.pu8);
}

uint32_t CopyKey(const CCrsImp* imp, const SVC_VARIANT* a) {
  const CCrsCtx* context = ContextOf(imp, a[0]);
  if (context == nullptr || !Is(a[2], SVC_VT_NUMBER) || !Is(a[3], SVC_VT_PUINT8)) {
    return CRS_STATUS_BAD_ARGUMENT;
  }
  return CrsCopyDerivedKey(context, Number(a[2]), a[3].value.pu8);
}

// [1] is the support service's record count, not a page id: the length at [2] tells whether the
// caller's record is this page.
uint32_t Page(const CCrsImp* imp, const SVC_VARIANT* a) {
  if (!Is(a[0], SVC_VT_NUMBER) || !Is(a[2], SVC_VT_NUMBER)) return SVC_BAD_ARGUMENT;
  if (Number(a[0]) == CRS_CONFIG_GET && !Is(a[3], SVC_VT_POINTER)) return SVC_BAD_ARGUMENT;
  return CrsConfigurationPage(imp, Number(a[0]), Number(a[2]),
                              static_cast<uint8_t*>(a[3].value.pointer));
}

bool IsServed(uint32_t command) {
  switch (command) {
    case CRS_IOCMD_CONFIG_PAGE:
    case CRS_IOCMD_CREATE_IMAGE:
    case CRS_IOCMD_VALIDATE:
    case CRS_IOCMD_DECODE_IMAGE:
    case CRS_IOCMD_MAKE_CONTEXT:
    case CRS_IOCMD_RELEASE_CONTEXT:
    case CRS_IOCMD_DECRYPT:
    case CRS_IOCMD_ENCRYPT:
    case CRS_IOCMD_NEXT_HARDWARE_KEY:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t CrsIoCommand(const CCrsImp* imp, uint32_t command, SVC_VARIANT* arguments,
                      CRS_DOMAIN_SOURCE domain) {
  if (imp == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  // The kernel asks every instance about commands it may not serve (the registrar's pre-register
  // call has no arguments): an unknown one is not handled, whatever its arguments.
  if (arguments == nullptr) {
    return IsServed(command) ? uint32_t{CRS_STATUS_BAD_ARGUMENT} : uint32_t{SVC_NOT_HANDLED};
  }
  switch (command) {
    case CRS_IOCMD_CONFIG_PAGE:
      return Page(imp, arguments);
    case CRS_IOCMD_CREATE_IMAGE:
      return BuildRecord(imp, arguments, domain);
    case CRS_IOCMD_VALIDATE:
      return CheckRecord(imp, arguments, domain);
    case CRS_IOCMD_DECODE_IMAGE:
      return ReadRecord(arguments);
    case CRS_IOCMD_MAKE_CONTEXT:
      return MakeContext(imp, arguments, domain);
    case CRS_IOCMD_RELEASE_CONTEXT:
      return ReleaseContext(imp, arguments);
    case CRS_IOCMD_DECRYPT:
    case CRS_IOCMD_ENCRYPT:
      return Transform(imp, arguments);
    case CRS_IOCMD_NEXT_HARDWARE_KEY:
      return CopyKey(imp, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}
