// Catalog tickets: what a program hands another service so that it can act for the same
// catalog user without a password, and the check of a ticket's rights on a catalog object.
//
// The record and its wire form are the support library's ("sup/ticket.h").
#pragma once

#include "sup/base.h"
#include "sup/ticket.h"

// 0 when the catalog accepts the ticket and its user holds every bit of the mask on the
// object; else the catalog's or the transport's status.
SUP_STATUS EntCheckRightsByTicket(const _tagDTBTKT* ticket, const SVC_GUID* objectId,
                                  uint32_t rights);
