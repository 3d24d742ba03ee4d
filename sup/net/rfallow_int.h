// The reads the catalog allowed a connection without a ticket (rfallow.cpp).
#pragma once

#include "sup/pathmap.h"

// Whether the catalog listed exactly this file of this map for the connection.
bool PrvIsUnauthenticatedReadAllowed(SVC_HANDLE connection, PATH_MAP map, const char* name);
