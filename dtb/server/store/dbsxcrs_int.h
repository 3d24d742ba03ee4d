// Encryption algorithm lists: the software algorithms that the encryption driver objects below
// the crypto drivers container offer, the record of one by its id, and the data modes a job may
// choose, with requests 44 to 46. Callers of the engine calls hold the database lock.
//
// GET_NEXT_CRS (44), offsets from the packet's start: 20 operation (0 first, 1 next); 24 view;
// 32 cursor (0: the view's). Reply, 1,052 bytes whatever the status: 20 display name (1,024);
// 1044 level; 1048 algorithm id.
// GET_CRS_INFO (45): 20 algorithm id. Reply, 100 bytes: 20 the algorithm record (80).
// GET_CRS_DM_BOX_INFO (46): no body. Reply, 2,100 bytes: the entries of modes 0, 1, 2 and 255
// at 20, 540, 1060 and 1580.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/crypto.h"

// The first or next algorithm record of kind 1 through the cursor (0: the request's view's;
// the engine's own request must name one, else 36). Drivers without a record are passed over;
// 64 when none is left.
[[nodiscard]] uint32_t DtbCrsGetFirstSoftwareAlgorithm(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                       DTB_CRS_INFO* info)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbCrsGetNextSoftwareAlgorithm(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                                      DTB_CRS_INFO* info)
    SUP_REQUIRES(PrvDatabaseLock());
// The software algorithm with the id, walked with a cursor of its own; 64 when none offers it.
[[nodiscard]] uint32_t DtbCrsGetCrsInfo(uint32_t algorithmId, DTB_CRS_INFO* info)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_GET_NEXT_CRS(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_GET_CRS_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_GET_CRS_DM_BOX_INFO(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);
