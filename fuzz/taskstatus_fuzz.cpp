// Fuzzes the renderers' reading of a task status record as the catalog hands it out: any bytes
// as the record's head and first entries, each job family's action renderer and the counter and
// state lines over it into a memory stream, in and outside detail mode. No view stands behind
// the renderer record, so every catalog read fails; what is read from the record itself must
// never run past it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbcxclass_int.h"
#include "dbcxrjob_int.h"
#include "dbcxrtask_int.h"
#include "fuzz_files.h"
#include "handle_int.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

using fuzz_files::Require;

bool Start() {
  // The count and label texts come from the support catalog of the build's program directory.
  fuzz_files::StartKernelWithMessages();
  Require(PrvInitClientClasses() == SVC_OK);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  Require(started);
  if (size == 0) return 0;
  std::vector<uint8_t> task(DTB_TSK_STATUS_BYTES, 0);
  std::memcpy(task.data(), data + 1, std::min(size - 1, task.size()));
  SVC_HANDLE stream = 0;
  Require(SvcAllocateMemoryStream(data[0] % 2 == 0 ? STREAM_TYPE_LIST : STREAM_TYPE_HTML_FRAGMENT,
                                  0, &stream) == SVC_OK);
  auto* r = new _tagDTBRENDERER{};
  r->stream = stream;
  r->renderOptions = (data[0] & 0x2) != 0 ? DTB_TSK_DETAIL : 0;
  r->object.classId = 0x340 + (data[0] >> 4) % 3;
  const DTB_TSK_ACTION_RENDERER renderers[] = {PrvTSKRenderActions, LclBVRRenderActions,
                                               LclCpyRenderActions, LclELTRenderActions,
                                               LclJOJRenderActions};
  for (DTB_TSK_ACTION_RENDERER renderer : renderers)
    SUP_IGNORE_STATUS(PrvTSKProcessActions(r, task.data(), 0xFFFFFFFF, renderer));
  SUP_IGNORE_STATUS(LclRenderActions(r, task.data()));
  SUP_IGNORE_STATUS(PrvRenderTaskStatus(r, "", true, task.data()));
  SUP_IGNORE_STATUS(PrvTSKRenderDtbStatus(r, "", task.data() + DTB_TSK_ENTRY));
  delete r;
  Require(SvcReleaseMemoryStream(stream) == SVC_OK);
  return 0;
}
