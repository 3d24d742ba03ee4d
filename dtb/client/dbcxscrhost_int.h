// The catalog client's script host classes: the member-table entries they are built from, the
// report row's start and stop, and the view a catalog connection object holds.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/base.h"

// A method of a class: a status, number, text or object result by `type`.
constexpr _tagSCR_MEMBER PrvScrMethod(const char* name, uint32_t type, uint32_t argumentTypes,
                                      uint32_t minimum, uint32_t maximum,
                                      SCR_METHOD_HANDLER handler, uint32_t flags = 0) {
  _tagSCR_MEMBER member{};
  member.type = type;
  member.flags = SCR_MEMBER_OF_CLASS | flags;
  member.name = name;
  member.argumentTypes = argumentTypes;
  member.referenceMask = 0xFFFFFFFF;
  member.minimumArguments = minimum;
  member.maximumArguments = maximum;
  member.handler.method = handler;
  return member;
}

// A read-only property served by the class handler under its id.
constexpr _tagSCR_MEMBER PrvScrProperty(const char* name, uint32_t type, uint32_t id) {
  _tagSCR_MEMBER member{};
  member.type = type;
  member.flags = SCR_MEMBER_OF_CLASS | SCR_MEMBER_PROPERTY | SCR_MEMBER_READ_ONLY;
  member.name = name;
  member.referenceMask = 0xFFFFFFFF;
  member.propertyId = id;
  return member;
}

// Two bits per argument, argument 0 lowest.
constexpr uint32_t PrvScrArgs(uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  return a | b << 2 | c << 4 | d << 6;
}

// The report stream class "stmObj".
uint32_t PrvStm_Init(void);
uint32_t PrvStm_Deinit(void);
// The report module "rptMod" and the report class "rptObj".
uint32_t PrvRpt_Init(void);
uint32_t PrvRpt_Deinit(void);

// The view of a "dtbConn" object; 2514 for an object of another class.
[[nodiscard]] uint32_t PrvDtb_ConnView(const _tagSCR_OBJECT* object, SVC_HANDLE* view);
