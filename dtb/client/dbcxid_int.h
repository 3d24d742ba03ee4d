// The object id codec lives in the public "dtb/objectid.h", which the catalog service shares.
#pragma once

#include "dtb/objectid.h"
