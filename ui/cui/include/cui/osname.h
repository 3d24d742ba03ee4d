// The operating system's name by the kernel's OS type, as the console programs' header lines
// show it.
#pragma once

#include <cstdint>

inline const char* CuiOsName(uint32_t type) {
  switch (type) {
    case 1:
      return "DOS";
    case 2:
    case 3:
    case 5:
      return "Windows";
    case 6:
      return "NetWare";
    case 8:
      return "Linux";
    case 11:
    case 12:
      return "Solaris";
    case 14:
      return "Mac OS X";
    default:
      return "(Unknown)";
  }
}
