// The SCSI ports' internals, for the device opens of the stand-in.
#pragma once

#include <memory>
#include <string_view>

#include "w32sim/scsi.h"

namespace w32sim {

class ServedObject;

// Opens a SCSI port ("SCSI2:") or a SCSI device by its DOS device name (without "\\.\");
// ERROR_FILE_NOT_FOUND for a name that is neither in the world.
DWORD OpenScsiDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out);

}  // namespace w32sim
