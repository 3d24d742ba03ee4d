// The registry class "regObj": one member table for every build, whose entries pass their
// calls on by member number. The Linux build answers 105 to all of them; the Windows build
// defines the same two functions over its registry calls and takes every call.
#pragma once

#include <cstdint>

#include "scr/script.h"

enum SCR_REG_MEMBER : uint32_t {
  SCR_REG_ROOT_KEY,
  SCR_REG_KEY_NAME,
  SCR_REG_MULTI_STRING,
  SCR_REG_KEY_IS_OPEN,
  SCR_REG_MULTI_STRING_UNITS,
  SCR_REG_DISPOSITION,
  SCR_REG_OPTIONS,
  SCR_REG_ERROR_MASK,
  SCR_REG_OPEN_KEY,
  SCR_REG_CLOSE_KEY,
  SCR_REG_CREATE_KEY,
  SCR_REG_DELETE_KEY,
  SCR_REG_ENUM_KEY,
  SCR_REG_ENUM_VALUE,
  SCR_REG_GET_VALUE_DWORD,
  SCR_REG_SET_VALUE_DWORD,
  SCR_REG_GET_SUB_VALUE_DWORD,
  SCR_REG_SET_SUB_VALUE_DWORD,
  SCR_REG_GET_VALUE_STRING,
  SCR_REG_SET_VALUE_STRING,
  SCR_REG_GET_SUB_VALUE_STRING,
  SCR_REG_SET_SUB_VALUE_STRING,
  SCR_REG_GET_VALUE_MULTI_STRING,
  SCR_REG_SET_VALUE_MULTI_STRING,
  SCR_REG_APPEND_TO_MULTI_STRING,
  SCR_REG_DELETE_VALUE,
};

// The class handler: construct, destruct and the instance size.
uint32_t PrvRegClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants);
// One member's call; variants[0] holds the object.
uint32_t PrvRegMember(uint32_t member, _tagSCR_CONTEXT* context, _tagVariant* variants);
