// The catalog client's script host classes of reports: the report row's start and stop, and the
// view a catalog connection object holds.
#pragma once

#include <cstdint>

#include "scr/script.h"
#include "sup/base.h"

// The report stream class "stmObj".
uint32_t PrvStm_Init(void);
uint32_t PrvStm_Deinit(void);
// The report module "rptMod" and the report class "rptObj".
uint32_t PrvRpt_Init(void);
uint32_t PrvRpt_Deinit(void);

// The view of a "dtbConn" object; 2514 for an object of another class.
[[nodiscard]] uint32_t PrvDtb_ConnView(const _tagSCR_OBJECT* object, SVC_HANDLE* view);
