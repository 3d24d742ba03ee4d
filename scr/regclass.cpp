// The registry class "regObj". Only a system with a registry does registry work; this build
// registers the same class name and members, and each of them, the object's creation
// included, answers 105.
#include "scr/hostcall.h"
#include "screngine_int.h"
#include "sup/status.h"

namespace {

uint32_t RegClass(_tagSCR_CONTEXT*, uint32_t, _tagVariant*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t NotSupported(_tagSCR_CONTEXT*, _tagVariant*) {
  return SVC_NOT_SUPPORTED;
}

constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t N = SCR_ARGUMENT_NUMBER;

constexpr uint32_t Args(uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  return SeArguments(a, b, c);
}

constexpr _tagSCR_MEMBER Member(const char* name, uint32_t result, uint32_t types, uint32_t minimum,
                                uint32_t maximum) {
  return SeClassMethod(name, result, types, minimum, maximum, NotSupported);
}

constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

_tagSCR_MEMBER g_regClassMembers[] = {
    Member("rootKey", kStr, Args(S), 0, 1),
    Member("keyName", kStr, Args(S), 0, 1),
    Member("multiString", kStr, Args(S), 0, 1),
    Member("keyIsOpen", kNum, 0, 0, 0),
    Member("multiStringUnits", kNum, 0, 0, 0),
    Member("disposition", kNum, 0, 0, 0),
    Member("options", kNum, Args(S), 0, 1),
    Member("errorMask", kNum, Args(N), 0, 1),
    Member("openKey", kErr, Args(S, S, S), 2, 3),
    Member("closeKey", kErr, 0, 0, 0),
    Member("createKey", kErr, Args(S, S, S), 2, 3),
    Member("deleteKey", kErr, Args(S, S), 0, 2),
    Member("enumKey", kErr, Args(N), 1, 1),
    Member("enumValue", kErr, Args(N), 1, 1),
    Member("getValueDword", kNum, Args(S), 1, 1),
    Member("setValueDword", kErr, Args(S, N), 2, 2),
    Member("getSubValueDword", kNum, Args(S, S), 2, 2),
    Member("setSubValueDword", kErr, Args(S, S, N), 3, 3),
    Member("getValueString", kStr, Args(S), 1, 1),
    Member("setValueString", kErr, Args(S, S), 2, 2),
    Member("getSubValueString", kStr, Args(S, S), 2, 2),
    Member("setSubValueString", kErr, Args(S, S, S), 3, 3),
    Member("getValueMultiString", kStr, Args(S, N), 1, 2),
    Member("setValueMultiString", kErr, Args(S, S), 0, 2),
    Member("deleteValue", kErr, Args(S), 1, 1),
    {},
};

_tagSCR_CLASS g_regClass = {{}, "regObj", RegClass, nullptr, {}};

}  // namespace

uint32_t PrvReg_Init(void) {
  return SeRegisterClass(&g_regClass, g_regClassMembers);
}

uint32_t PrvReg_Deinit(void) {
  return SeDeregisterClass(&g_regClass);
}
