// The Windows classes' utility functions: path forms.
#include "sup++/win/kwinutil.h"

namespace KB {
namespace KWinUtil {

KString PrependLongPathPrefix(KString const& path) {
  if (path.GetLength() < 2 || (path[0] == '\\' && path[1] == '\\')) return path;
  return KString("\\\\?\\") + path;
}

}  // namespace KWinUtil
}  // namespace KB
