// What the backup file and its block handlers share: their trace class, progress lines that
// begin with the writing class's name, and the raising convention of the Windows classes.
#pragma once

#include "kwin_int.h"
#include "sup++/kerror.h"
#include "sup/trace.h"

namespace KB {

// Backup files and their enumeration.
constexpr TRACE_MESSAGE TRACE_BKP_FILE = static_cast<TRACE_MESSAGE>(28);
// The class name backup-file lines begin with.
inline constexpr char kBackupFileClass[] = "KB::KBackupFile";

// One progress line under `mask`, "[<class>] " in front; nothing is formatted while the class
// is disabled.
void BackupFileLog(TRACE_MESSAGE mask, char const* className, char const* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace KB
