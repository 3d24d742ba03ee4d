// The one way the Windows layer reaches Windows: the Win32 calls, types and constants as the
// build's system offers them (on this machine the stand-in, platform/win32).
#pragma once

#include <w32sim/backup.h>
#include <w32sim/cfgmgr.h>
#include <w32sim/com.h>
#include <w32sim/dbghelp.h>
#include <w32sim/disk.h>
#include <w32sim/file.h>
#include <w32sim/firewall.h>
#include <w32sim/loader.h>
#include <w32sim/native.h>
#include <w32sim/ntms.h>
#include <w32sim/osinfo.h>
#include <w32sim/print.h>
#include <w32sim/process.h>
#include <w32sim/registry.h>
#include <w32sim/security.h>
#include <w32sim/service.h>
#include <w32sim/shell.h>
#include <w32sim/spawn.h>
#include <w32sim/sync.h>
#include <w32sim/system.h>
#include <w32sim/thread.h>
#include <w32sim/vds.h>
#include <w32sim/volume.h>
#include <w32sim/win32.h>
#include <w32sim/window.h>
#include <w32sim/wmi.h>
