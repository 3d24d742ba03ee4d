// The host call interface: what a host function or class member reads of its call's
// parameters and writes into its results. Valid only on the thread that runs the script and
// only while the call's frame is in place. Parameter indexes are 0-based.
#pragma once

#include "scr/script.h"

// The type of a value descriptor.
enum SCR_DATA_TYPE : uint32_t {
  SCR_DATA_EMPTY = 0,  // reads as number 0, error 0 or the empty text
  SCR_DATA_NUMBER = 1,
  SCR_DATA_STRING = 2,
  SCR_DATA_ERROR = 3,
  SCR_DATA_OBJECT = 4,
  SCR_DATA_FUNCTION_NUMBER = 32,  // script functions by result type
  SCR_DATA_FUNCTION_STRING = 33,
  SCR_DATA_FUNCTION_ERROR = 34,
  SCR_DATA_FUNCTION_OBJECT = 35,
  SCR_DATA_MODULE_NUMBER = 36,  // module functions by result type
  SCR_DATA_MODULE_STRING = 37,
  SCR_DATA_MODULE_ERROR = 38,
  SCR_DATA_MODULE_OBJECT = 39,
  SCR_DATA_CLASS_NUMBER = 40,  // class members by result type
  SCR_DATA_CLASS_STRING = 41,
  SCR_DATA_CLASS_ERROR = 42,
  SCR_DATA_CLASS_OBJECT = 43,
  SCR_DATA_EFFECTIVE_ADDRESS = 48,
  SCR_DATA_REFERENCE = 49,
  SCR_DATA_FRAME = 50,
};

SUP_STATUS SeGetNumberOfParameters(_tagSCR_CONTEXT* context, uint32_t* count);
// The type after one reference is followed.
SUP_STATUS SeGetParameterType(_tagSCR_CONTEXT* context, uint32_t index, uint32_t* type);
// Empty reads 0; an error value reads as its number.
SUP_STATUS SeGetNumberParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t* value);
// Writes through a reference: a parameter passed by reference changes the caller's variable.
SUP_STATUS SeSetNumberParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t value);
SUP_STATUS SeSetNumberResult(_tagSCR_CONTEXT* context, int32_t value);
// The text stays valid until the parameter's value changes.
SUP_STATUS SeGetStringParameter(_tagSCR_CONTEXT* context, uint32_t index, const char** text);
SUP_STATUS SeSetStringParameter(_tagSCR_CONTEXT* context, uint32_t index, const char* text);
SUP_STATUS SeSetStringResult(_tagSCR_CONTEXT* context, const char* text);
// Empty reads 0; a number value reads as its error.
SUP_STATUS SeGetErrorParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t* value);
SUP_STATUS SeSetErrorParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t value);
// The handler's own status overwrites it when the call returns.
SUP_STATUS SeSetErrorResult(_tagSCR_CONTEXT* context, int32_t value);
SUP_STATUS SeGetObjectParameter(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_OBJECT** object);
SUP_STATUS SeSetObjectParameter(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_OBJECT* object);
SUP_STATUS SeSetObjectResult(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object);
// The string result's own buffer, at least `size` bytes (a multiple of 32); a buffer that must
// grow loses its text. The handler writes a terminated text into it.
SUP_STATUS SeGetStringResultBuffer(_tagSCR_CONTEXT* context, uint32_t size, char** buffer);
// The object selected by the script for member calls.
SUP_STATUS SeGetUseObject(_tagSCR_CONTEXT* context, _tagSCR_OBJECT** object);
// A constructed object of a registered class with no reference yet: the first variable it is
// written to holds the first one.
SUP_STATUS SeNewObject(_tagSCR_CONTEXT* context, const char* className, _tagSCR_OBJECT** object);
SUP_STATUS SeAddObjectReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object);
// At no reference left the class destructs the object and it is freed.
SUP_STATUS SeRemoveObjectReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object);
// A script names a profile by the number its "prof" object's "handle" gives, the handle's low
// word: the full handle of a profile that a "prof" object of this context holds open. 36 for
// any other number, and *handle is not written.
SUP_STATUS SeGetProfileHandle(_tagSCR_CONTEXT* context, int32_t lowWord, SVC_HANDLE* handle);

// Argument type words of member entries, two bits per argument.
constexpr uint32_t SeArguments(uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  return a | b << 2 | c << 4 | d << 6;
}

// A class method entry: its result kind, argument types and counts, handler and extra flags.
constexpr _tagSCR_MEMBER SeClassMethod(const char* name, uint32_t result, uint32_t types,
                                       uint32_t minimum, uint32_t maximum,
                                       SCR_METHOD_HANDLER handler, uint32_t flags = 0) {
  _tagSCR_MEMBER member{};
  member.type = result;
  member.flags = SCR_MEMBER_OF_CLASS | flags;
  member.name = name;
  member.argumentTypes = types;
  member.referenceMask = 0xFFFFFFFF;
  member.minimumArguments = minimum;
  member.maximumArguments = maximum;
  member.handler.method = handler;
  return member;
}

// A module function entry.
constexpr _tagSCR_MEMBER SeModuleFunction(const char* name, uint32_t result, uint32_t types,
                                          uint32_t minimum, uint32_t maximum,
                                          SCR_FUNCTION_HANDLER handler) {
  _tagSCR_MEMBER member{};
  member.type = result;
  member.flags = SCR_MEMBER_OF_MODULE;
  member.name = name;
  member.argumentTypes = types;
  member.referenceMask = 0xFFFFFFFF;
  member.minimumArguments = minimum;
  member.maximumArguments = maximum;
  member.handler.function = handler;
  return member;
}

// A class property entry served by the class handler's get and put commands.
constexpr _tagSCR_MEMBER SeClassProperty(const char* name, uint32_t result, uint32_t propertyId,
                                         bool readOnly) {
  _tagSCR_MEMBER member{};
  member.type = result;
  member.flags =
      SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY | (readOnly ? uint32_t{SCR_MEMBER_READ_ONLY} : 0u);
  member.name = name;
  member.argumentTypes = result == SCR_MEMBER_CLASS_STRING ? uint32_t{SCR_ARGUMENT_STRING} : 0u;
  member.referenceMask = 0xFFFFFFFF;
  member.maximumArguments = 1;  // a read-only one refused a value when compiled
  member.propertyId = propertyId;
  return member;
}

// A module's number constant.
constexpr _tagSCR_MEMBER SeNumberConstant(const char* name, uint32_t value) {
  _tagSCR_MEMBER member{};
  member.type = SCR_MEMBER_NUMBER_CONSTANT;
  member.flags = SCR_MEMBER_OF_MODULE;
  member.name = name;
  member.value = value;
  return member;
}

// A value map: entries {value, text} ended by one without a text. When the first entry has no
// text the map names the values of a field, the first entry's value being the field's mask.
struct SCR_VALUE_MAP {
  uint32_t value;
  const char* text;
};
// The text of the value (of its field, for a field map); 2539 and the empty text when none.
SUP_STATUS SeMapToString(uint32_t value, const SCR_VALUE_MAP* map, const char** text);
// The value of the text (exact); a field map sets only the field's bits of *value. 2539 when
// no entry has the text, *value unchanged.
SUP_STATUS SeMapFromString(const char* text, const SCR_VALUE_MAP* map, uint32_t* value);
