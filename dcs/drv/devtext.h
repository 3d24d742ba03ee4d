// The texts a controller reads from a device (inquiry vendor, product, revision, serial) as
// they may stand on a driver instance's command line, whose values are quoted or bare.
#pragma once

#include <cstdint>

// 1 when the serial may stand unquoted on a command line: letters, digits, "-", "_", "." and
// single blanks between them.
uint32_t DrvSerialIsSafe(const char* serial);
// Empties a vendor, product or revision text that could leave its quotes or read as an option
// on a command line: one holding a quote or a control character, or beginning with "-".
void DrvCleanDeviceText(char* text);
