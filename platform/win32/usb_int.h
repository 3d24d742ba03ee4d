// The USB tree's internals, for the device opens of the stand-in.
#pragma once

#include <memory>
#include <string_view>

#include "w32sim/usb.h"

namespace w32sim {

class ServedObject;

// Opens a host controller or a hub of the world's "usb" file by its name (without "\\.\");
// ERROR_FILE_NOT_FOUND for a name that is neither.
DWORD OpenUsbDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out);

}  // namespace w32sim
