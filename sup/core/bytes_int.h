// The little-endian field helpers live in the public "sup/bytes.h", so that modules encode
// their records with the same code as the library.
#pragma once

#include "sup/bytes.h"
