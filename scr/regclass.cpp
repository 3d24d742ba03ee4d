// The registry class "regObj": its member table, registered in every build. What a member
// does is the build's own (PrvRegMember): registry work on Windows, 105 elsewhere.
#include "scr/hostcall.h"
#include "screngine_int.h"
#include "scrregclass_int.h"

namespace {

template <uint32_t Member>
uint32_t Forward(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return PrvRegMember(Member, context, variants);
}

uint32_t RegClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  return PrvRegClass(context, command, variants);
}

constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t N = SCR_ARGUMENT_NUMBER;

constexpr uint32_t Args(uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  return SeArguments(a, b, c);
}

template <uint32_t Id>
constexpr _tagSCR_MEMBER Member(const char* name, uint32_t result, uint32_t types, uint32_t minimum,
                                uint32_t maximum) {
  return SeClassMethod(name, result, types, minimum, maximum, Forward<Id>);
}

constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

_tagSCR_MEMBER g_regClassMembers[] = {
    Member<SCR_REG_ROOT_KEY>("rootKey", kStr, Args(S), 0, 1),
    Member<SCR_REG_KEY_NAME>("keyName", kStr, Args(S), 0, 1),
    Member<SCR_REG_MULTI_STRING>("multiString", kStr, Args(S), 0, 1),
    Member<SCR_REG_KEY_IS_OPEN>("keyIsOpen", kNum, 0, 0, 0),
    Member<SCR_REG_MULTI_STRING_UNITS>("multiStringUnits", kNum, 0, 0, 0),
    Member<SCR_REG_DISPOSITION>("disposition", kNum, 0, 0, 0),
    Member<SCR_REG_OPTIONS>("options", kStr, Args(S), 0, 1),
    Member<SCR_REG_ERROR_MASK>("errorMask", kNum, Args(N), 0, 1),
    Member<SCR_REG_OPEN_KEY>("openKey", kErr, Args(S, S, S), 2, 3),
    Member<SCR_REG_CLOSE_KEY>("closeKey", kErr, 0, 0, 0),
    Member<SCR_REG_CREATE_KEY>("createKey", kErr, Args(S, S, S), 2, 3),
    Member<SCR_REG_DELETE_KEY>("deleteKey", kErr, Args(S, S), 0, 2),
    Member<SCR_REG_ENUM_KEY>("enumKey", kErr, Args(N), 1, 1),
    Member<SCR_REG_ENUM_VALUE>("enumValue", kErr, Args(N), 1, 1),
    Member<SCR_REG_GET_VALUE_DWORD>("getValueDword", kNum, Args(S), 1, 1),
    Member<SCR_REG_SET_VALUE_DWORD>("setValueDword", kErr, Args(S, N), 2, 2),
    Member<SCR_REG_GET_SUB_VALUE_DWORD>("getSubValueDword", kNum, Args(S, S), 2, 2),
    Member<SCR_REG_SET_SUB_VALUE_DWORD>("setSubValueDword", kErr, Args(S, S, N), 3, 3),
    Member<SCR_REG_GET_VALUE_STRING>("getValueString", kStr, Args(S), 1, 1),
    Member<SCR_REG_SET_VALUE_STRING>("setValueString", kErr, Args(S, S), 2, 2),
    Member<SCR_REG_GET_SUB_VALUE_STRING>("getSubValueString", kStr, Args(S, S), 2, 2),
    Member<SCR_REG_SET_SUB_VALUE_STRING>("setSubValueString", kErr, Args(S, S, S), 3, 3),
    Member<SCR_REG_GET_VALUE_MULTI_STRING>("getValueMultiString", kStr, Args(S, N), 1, 2),
    Member<SCR_REG_SET_VALUE_MULTI_STRING>("setValueMultiString", kErr, Args(S, S), 1, 2),
    Member<SCR_REG_APPEND_TO_MULTI_STRING>("appendToMultiString", kErr, Args(S), 1, 1),
    Member<SCR_REG_DELETE_VALUE>("deleteValue", kErr, Args(S), 1, 1),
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
