// The open and close of an object: its work area, and the class lock its agent's driver holds.
#include <cstring>

#include "bnd_int.h"
#include "clslock.h"
#include "sup/status.h"

uint32_t BndOpenObject(BND_CTX* ctx, uint32_t classId, uint32_t shared) {
  if (ctx == nullptr) return BND_STATUS_BAD_ARGUMENT;
  std::memset(&ctx->work, 0, sizeof ctx->work);
  if (classId == 0) return SVC_OK;
  if (ctx->stream == nullptr || ctx->stream->callClass == nullptr) return BND_STATUS_BAD_ARGUMENT;
  return ctx->stream->callClass(classId, AGENT_IOCMD_LOCK, shared, ctx->object);
}

uint32_t BndCloseObject(BND_CTX* ctx, uint32_t classId, uint32_t shared) {
  if (ctx == nullptr) return SVC_OK;
  BndCloseContext(ctx);
  if (classId != 0 && ctx->stream != nullptr && ctx->stream->callClass != nullptr) {
    SUP_IGNORE_STATUS(ctx->stream->callClass(classId, AGENT_IOCMD_UNLOCK, shared, ctx->object));
  }
  return SVC_OK;
}
