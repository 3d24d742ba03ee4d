// The block handlers' interface, and the progress lines the backup-file classes share.
#include "sup++/win/kbackupfileio.h"

#include <cstdarg>
#include <string>

#include "kbackupfile_int.h"

namespace KB {

void BackupFileLog(TRACE_MESSAGE mask, char const* className, char const* format, ...) {
  if (SvcIsMessageEnabled(mask) == 0) return;
  std::string line = "[";
  line += className;
  line += "] ";
  va_list args;
  va_start(args, format);
  va_list counting;
  va_copy(counting, args);
  const int length = vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  if (length > 0) {
    const size_t start = line.size();
    line.resize(start + static_cast<size_t>(length) + 1);
    vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
    line.resize(start + static_cast<size_t>(length));
  }
  va_end(args);
  Msg(mask, "%s", line.c_str());
}

KBackupFileIo::KBackupFileIo(MODE mode, char const* name) : KBase(name, true), m_mode(mode) {}

KBackupFileIo::~KBackupFileIo() = default;

}  // namespace KB
