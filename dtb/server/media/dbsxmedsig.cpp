// Request SIGNAL_NEW_MEDIA: the media record goes to the medium's object through a control
// call with the signal's code, the record's bytes as they arrived in variant 0 (the media
// class reads its fields by their offsets).
#include <cstring>

#include "dbsxctl_int.h"
#include "dbsxmedsig_int.h"
#include "dbsxstore_int.h"
#include "dcs/media.h"
#include "dtb/host.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t RQ_VIEW = 20;
constexpr uint32_t RQ_SIGNAL = 28;
constexpr uint32_t RQ_RECORD = 32;

}  // namespace

uint32_t PrvRpl_DTB_SIGNAL_NEW_MEDIA(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SVC_PACKET_HEADER_BYTES));
  if (packet == nullptr || length < RQ_RECORD + DCS_MEDIA_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t signal = bytes::GetU32(packet + RQ_SIGNAL);
  if (signal != DTB_SIGNAL_MEDIA_FORMATTED && signal != DTB_SIGNAL_MEDIA_IMPORTED)
    return SVC_BAD_ARGUMENT;
  DCSMED media{};
  uint32_t status = DcsClsGet_DCSMED(packet + RQ_RECORD, length - RQ_RECORD, &media);
  if (status != SVC_OK) return status;
  DcsClsByteOrder_DCSMED(&media);
  const SVC_HANDLE view = bytes::GetU64(packet + RQ_VIEW);
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
        variants[0].type = SVC_VT_POINTER;
        variants[0].value.pointer = packet + RQ_RECORD;
        return DtbClsControlObject(request, &media.mediaObjectId, signal, variants);
      });
  // The record carries the medium's key text and password: nothing of it stays behind.
  explicit_bzero(&media, sizeof media);
  explicit_bzero(packet + RQ_RECORD, DCS_MEDIA_RECORD_BYTES);
  return status;
}
