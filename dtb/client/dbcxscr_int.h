// The catalog's script classes: the connection class "dtbConn", the object class "dtbObj" with
// its constants module "dtb", and the history and media status classes "dtbHst" and "dtbMed".
// They are registered with the catalog client's built-in classes and removed with them.
#pragma once

#include <cstdint>

#include "dtb/records.h"
#include "scr/hostcall.h"
#include "sup/base.h"

// A "dtbConn" object: the logged-in flag, its catalog client context and the view its login
// made or "use" adopted (0 when none).
struct DTB_SCRIPT_CONN {
  _tagSCR_OBJECT header;
  uint32_t loggedIn;
  SVC_HANDLE context;
  SVC_HANDLE view;
};

// Short names of argument and result kinds for the member tables.
namespace dtb_members {
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t O = SCR_ARGUMENT_OBJECT;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;
constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
}  // namespace dtb_members

// Registers the classes in their order; the first failure is returned after undoing the rest.
[[nodiscard]] uint32_t PrvDtb_ScriptInit(void);
uint32_t PrvDtb_ScriptDeinit(void);

// The connection object of that class, or null for an object of another class.
DTB_SCRIPT_CONN* PrvDtb_AsConn(_tagSCR_OBJECT* object);

[[nodiscard]] uint32_t PrvDtb_ConnInit(void);
uint32_t PrvDtb_ConnDeinit(void);
[[nodiscard]] uint32_t PrvDtb_ObjInit(void);
uint32_t PrvDtb_ObjDeinit(void);
[[nodiscard]] uint32_t PrvDtb_HistInit(void);
uint32_t PrvDtb_HistDeinit(void);
[[nodiscard]] uint32_t PrvDtb_MedInit(void);
uint32_t PrvDtb_MedDeinit(void);
// The virtual library class "vldObj".
[[nodiscard]] uint32_t PrvVld_Init(void);
uint32_t PrvVld_Deinit(void);
