// Media, loader and task requests of the device controller's client: format, identify, media
// parameters, copy, import, catalog restore, the restore/verify task, element status, tape
// alerts, the physical media id and bootable media. Passwords, passphrases, key texts and
// tickets go only into the request, are wiped from the command buffer with it and never
// traced; no call hands a medium's password out.
#include <initializer_list>
#include <memory>
#include <new>

#include "dccx_int.h"
#include "sup/scramble.h"
#include "sup/secret.h"

namespace {

// The longest plain password whose scrambled form, two letters a byte and the terminator,
// fits the 128 bytes that IMPORT and RSTDTB carry; FORMAT takes no longer one.
constexpr uint32_t kMaxPlainPassword = (DCS_IMPORT_PASSWORD_BYTES - 1) / 2;

// The plain password scrambled into a field of `width` bytes; 36 when it is longer than the
// peers carry, never cut. A missing password leaves the field zero.
uint32_t ScramblePassword(char* field, uint32_t width, const char* password) {
  if (password == nullptr || password[0] == '\0') return SVC_OK;
  if (strnlen(password, kMaxPlainPassword + 1) > kMaxPlainPassword) return SVC_BAD_ARGUMENT;
  return SvcEncrypt2(field, password, width);
}

// A request naming the device handle alone, answered by the header.
uint32_t DeviceOnly(SVC_HANDLE device, uint32_t request) {
  return DcsContextExchange(
      device, request, DCS_DEVICE_REQUEST_BYTES, DcsSecret::kNone,
      [](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_DEVICE_REQUEST body{handle};
        return DcsPutRequest_Device(&body, DCS_DEVICE_REQUEST_BYTES, packet, length);
      },
      DcsStatusOnly);
}

SVC_HANDLE ViewOf(SVC_HANDLE device, uint32_t* status) {
  DcsPinnedContext context(device);
  *status = context.status();
  return context.status() == SVC_OK ? context->view : 0;
}

}  // namespace

uint32_t PrvDcsReadTextReply(const DcsReply& reply, uint32_t size, char* text) {
  if (text != nullptr && size != 0) text[0] = '\0';
  if (reply.status != SVC_OK && reply.status != DCS_STATUS_RETURNED_TEXT) return reply.status;
  DCS_TEXT_REPLY answer{};
  const uint32_t decoded = DcsGetReply_Text(reply.packet, reply.length, &answer);
  if (decoded != SVC_OK) return decoded;
  if (reply.status == SVC_OK) PrvDcsCutText(text, size, answer.text, DCS_REPLY_TEXT_BYTES);
  std::memset(&answer, 0, sizeof answer);
  return reply.status;
}

uint32_t PrvDcsReadIdentifyReply(const DcsReply& reply, DCS_IDENTIFY_REPLY* out) {
  if (reply.status != SVC_OK && reply.status != DCS_STATUS_MEDIA_UNKNOWN) return reply.status;
  const uint32_t decoded = DcsGetReply_IDENTIFY(reply.packet, reply.length, out);
  return decoded != SVC_OK ? decoded : reply.status;
}

SUP_STATUS EntDcsFormatMedia(SVC_HANDLE device, uint32_t flags, uint32_t logicalFormat,
                             uint32_t physicalFormat, uint32_t encryptionMode, uint32_t algorithm,
                             const char* keyText, const char* password, const SVC_GUID* folder,
                             const char* name, const char* text, const SVC_GUID* mediaSet,
                             SVC_GUID* media) {
  if (folder == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  const SVC_HANDLE view = ViewOf(device, &status);
  if (status != SVC_OK) return status;
  if ((status = PrvDcsReadObject(view, folder, 0, nullptr)) != SVC_OK) return status;
  // The request holds the whole media record: kept off the stack.
  std::unique_ptr<DCS_FORMAT_REQUEST> request(new (std::nothrow) DCS_FORMAT_REQUEST());
  if (request == nullptr) return SVC_NO_MEMORY;
  request->flags = flags;
  request->folder = *folder;
  DCSMED& wished = request->media;
  wished.logicalFormat = logicalFormat;
  wished.physicalFormat = physicalFormat;
  wished.encryptionMode = encryptionMode;
  wished.encryptionAlgorithm = algorithm;
  if (mediaSet != nullptr) wished.mediaSetGuid = *mediaSet;
  status = PrvDcsCopyText(wished.keyText, DCS_MEDIA_KEY_TEXT_BYTES, keyText, true);
  if (status == SVC_OK)
    status = ScramblePassword(reinterpret_cast<char*>(wished.password), DCS_MEDIA_PASSWORD_BYTES,
                              password);
  if (status == SVC_OK) status = PrvDcsCopyText(wished.name, DCS_MEDIA_NAME_BYTES, name, false);
  if (status == SVC_OK)
    status = PrvDcsCopyText(wished.oneTimeText, DCS_MEDIA_ONE_TIME_TEXT_BYTES, text, false);
  if (status == SVC_OK) {
    status = DcsContextExchange(
        device, DCS_REQUEST_FORMAT, DCS_FORMAT_REQUEST_BYTES, DcsSecret::kWipe,
        [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
          request->device = handle;
          return DcsPutRequest_FORMAT(request.get(), DCS_FORMAT_REQUEST_BYTES, packet, length);
        },
        [&](const DcsReply& reply) -> uint32_t {
          if (reply.status != SVC_OK) return reply.status;
          DCS_OBJECT_REPLY answer{};
          const uint32_t decoded = DcsGetReply_FORMAT(reply.packet, reply.length, &answer);
          if (decoded == SVC_OK && media != nullptr) *media = answer.object;
          return decoded;
        });
  }
  PrvWipeSecret(request.get(), sizeof *request);
  return status;
}

SUP_STATUS EntDcsIdentifyMedia(SVC_HANDLE device, SVC_GUID* media, uint32_t nameSize, char* name,
                               uint32_t passwordSize, char* password) {
  if (media != nullptr) *media = SVC_GUID{};
  if (name != nullptr && nameSize != 0) name[0] = '\0';
  if (password != nullptr && passwordSize != 0) password[0] = '\0';
  uint32_t status = SVC_OK;
  const SVC_HANDLE view = ViewOf(device, &status);
  if (status != SVC_OK) return status;
  DCS_IDENTIFY_REPLY answer{};
  status = DcsContextExchange(
      device, DCS_REQUEST_IDENTIFY, DCS_DEVICE_REQUEST_BYTES, DcsSecret::kNone,
      [](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_DEVICE_REQUEST body{handle};
        return DcsPutRequest_Device(&body, DCS_DEVICE_REQUEST_BYTES, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t { return PrvDcsReadIdentifyReply(reply, &answer); });
  if (status == DCS_STATUS_MEDIA_UNKNOWN) {
    PrvDcsCutText(name, nameSize, answer.name, DCS_MEDIA_NAME_BYTES);
    return status;
  }
  if (status != SVC_OK) return status;
  // The media's name is the catalog object's, read with the caller's rights.
  status = PrvDcsReadObject(view, &answer.media, nameSize, name);
  if (status != SVC_OK) {
    if (name != nullptr && nameSize != 0) name[0] = '\0';
    return status;
  }
  if (media != nullptr) *media = answer.media;
  return SVC_OK;
}

SUP_STATUS EntDcsGetMediaParameters(SVC_HANDLE device, DCSMED* parameters) {
  if (parameters == nullptr) return SVC_BAD_ARGUMENT;
  return DcsContextExchange(
      device, DCS_REQUEST_GET_MEDIA_PARAM, DCS_DEVICE_REQUEST_BYTES, DcsSecret::kNone,
      [](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_DEVICE_REQUEST body{handle};
        return DcsPutRequest_Device(&body, DCS_DEVICE_REQUEST_BYTES, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        if (reply.status != SVC_OK) return reply.status;
        return DcsGetReply_GET_MEDIA_PARAM(reply.packet, reply.length, parameters);
      });
}

SUP_STATUS EntDcsCopyMedia(SVC_HANDLE device, SVC_HANDLE task, const SVC_GUID* job,
                           uint32_t flags, const SVC_GUID* destination, uint32_t start) {
  DCS_COPY_REQUEST request{};
  request.task = task;
  if (job != nullptr) request.job = *job;
  if (destination != nullptr) request.destination = *destination;
  request.start = DCS_POSITION{start, 0};
  request.flags = flags;
  return DcsContextExchange(
      device, DCS_REQUEST_COPY, DCS_COPY_REQUEST_BYTES, DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        request.device = handle;
        return DcsPutRequest_COPY(&request, DCS_COPY_REQUEST_BYTES, packet, length);
      },
      DcsStatusOnly);
}

SUP_STATUS EntDcsImportMedia(SVC_HANDLE drive, SVC_HANDLE task, SVC_HANDLE jobLog,
                             const SVC_GUID* job, const char* password, const char* passphrase,
                             const SVC_GUID* target, uint32_t flags, uint32_t returnedSize,
                             char* returned) {
  if (returned != nullptr && returnedSize != 0) returned[0] = '\0';
  if (target == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  const SVC_HANDLE view = ViewOf(drive, &status);
  if (status != SVC_OK) return status;
  if ((status = PrvDcsReadObject(view, target, 0, nullptr)) != SVC_OK) return status;
  DCS_IMPORT_REQUEST request{};
  request.task = task;
  request.jobLog = jobLog;
  if (job != nullptr) request.job = *job;
  request.flags = flags;
  request.target = *target;
  status = ScramblePassword(request.password, DCS_IMPORT_PASSWORD_BYTES, password);
  if (status == SVC_OK)
    status = PrvDcsCopyText(request.passphrase, DCS_PASSPHRASE_BYTES, passphrase, true);
  if (status == SVC_OK) {
    status = DcsContextExchange(
        drive, DCS_REQUEST_IMPORT, DCS_IMPORT_REQUEST_BYTES, DcsSecret::kWipe,
        [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
          request.device = handle;
          return DcsPutRequest_IMPORT(&request, DCS_IMPORT_REQUEST_BYTES, packet, length);
        },
        [&](const DcsReply& reply) -> uint32_t { return PrvDcsReadTextReply(reply, returnedSize, returned); });
  }
  PrvWipeSecret(&request, sizeof request);
  return status;
}

SUP_STATUS EntDcsRestoreDatabase(SVC_HANDLE drive, SVC_HANDLE task, const SVC_GUID* job,
                                 uint32_t flags, const char* password, const char* passphrase,
                                 uint32_t returnedSize, char* returned) {
  if (returned != nullptr && returnedSize != 0) returned[0] = '\0';
  DCS_RSTDTB_REQUEST request{};
  request.task = task;
  if (job != nullptr) request.job = *job;
  request.flags = flags;
  uint32_t status = PrvDcsCopyText(request.password, DCS_IMPORT_PASSWORD_BYTES, password, true);
  if (status == SVC_OK)
    status = PrvDcsCopyText(request.passphrase, DCS_PASSPHRASE_BYTES, passphrase, true);
  if (status == SVC_OK) {
    status = DcsContextExchange(
        drive, DCS_REQUEST_RSTDTB, DCS_RSTDTB_REQUEST_BYTES, DcsSecret::kWipe,
        [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
          request.device = handle;
          return DcsPutRequest_RSTDTB(&request, DCS_RSTDTB_REQUEST_BYTES, packet, length);
        },
        [&](const DcsReply& reply) -> uint32_t { return PrvDcsReadTextReply(reply, returnedSize, returned); });
  }
  PrvWipeSecret(&request, sizeof request);
  return status;
}

SUP_STATUS EntDcsRunRstVerTask(SVC_HANDLE device, const SVC_GUID* job, SVC_HANDLE task,
                               SVC_HANDLE view, SVC_HANDLE jobLog, uint32_t startTime,
                               const _tagDTBTKT* ticket, uint32_t jobClass, const SVC_GUID* drive,
                               const SVC_GUID* media) {
  DCS_RSTVER_REQUEST request{};
  request.task = task;
  request.view = view;
  request.jobLog = jobLog;
  request.startTime = startTime;
  if (ticket != nullptr) request.ticket = *ticket;
  request.jobClass = jobClass;
  if (job != nullptr) request.job = *job;
  if (drive != nullptr) request.drive = *drive;
  if (media != nullptr) request.media = *media;
  const uint32_t status = DcsContextExchange(
      device, DCS_REQUEST_RSTVER, DCS_RSTVER_REQUEST_BYTES, DcsSecret::kWipe,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        request.device = handle;
        return DcsPutRequest_RSTVER(&request, DCS_RSTVER_REQUEST_BYTES, packet, length);
      },
      DcsStatusOnly);
  PrvWipeSecret(&request.ticket, sizeof request.ticket);
  return status;
}

SUP_STATUS EntDcsBindPhyMediaId(SVC_HANDLE device) {
  return DeviceOnly(device, DCS_REQUEST_BIND_PHY_MEDIA_ID);
}

SUP_STATUS EntDcsGetElementStatus(SVC_HANDLE device, uint32_t element, uint32_t* first,
                                  uint32_t* second, uint32_t textSize, char* text) {
  return DcsContextExchange(
      device, DCS_REQUEST_GET_ELEMENT_STATUS, DCS_GET_ELEMENT_STATUS_REQUEST_BYTES,
      DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_GET_ELEMENT_STATUS_REQUEST body{element, handle};
        return DcsPutRequest_GET_ELEMENT_STATUS(&body, DCS_GET_ELEMENT_STATUS_REQUEST_BYTES,
                                                packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        if (reply.status != SVC_OK) return reply.status;
        DCS_GET_ELEMENT_STATUS_REPLY answer{};
        const uint32_t decoded =
            DcsGetReply_GET_ELEMENT_STATUS(reply.packet, reply.length, &answer);
        if (decoded != SVC_OK) return decoded;
        if (first != nullptr) *first = answer.first;
        if (second != nullptr) *second = answer.second;
        PrvDcsCutText(text, textSize, answer.text, DCS_ELEMENT_TEXT_BYTES);
        return SVC_OK;
      });
}

SUP_STATUS EntDcsEnumTapeAlerts(SVC_HANDLE device, uint32_t flags,
                                DCS_TAPE_ALERT_CALLBACK callback, void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  DCS_GET_TAPE_ALERTS_REPLY alerts{};
  const uint32_t status = DcsContextExchange(
      device, DCS_REQUEST_GET_TAPE_ALERTS, DCS_GET_TAPE_ALERTS_REQUEST_BYTES, DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_GET_TAPE_ALERTS_REQUEST body{handle, flags};
        return DcsPutRequest_GET_TAPE_ALERTS(&body, DCS_GET_TAPE_ALERTS_REQUEST_BYTES, packet,
                                             length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        if (reply.status != SVC_OK) return reply.status;
        return DcsGetReply_GET_TAPE_ALERTS(reply.packet, reply.length, &alerts);
      });
  if (status != SVC_OK) return status;
  // The command buffer is back with the connection before any callback runs.
  for (const DCS_TAPE_ALERT* area : {alerts.drive, alerts.loader}) {
    for (uint32_t i = 0; i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
      if (area[i].code == 0) continue;
      const uint32_t result = callback(&area[i], user);
      if (result != SVC_OK) return result;
    }
  }
  return SVC_OK;
}

SUP_STATUS EntDcsMakeMediaBootable(SVC_HANDLE device, uint32_t formatWhenNeeded) {
  return DcsContextExchange(
      device, DCS_REQUEST_MAKE_MEDIA_BOOTABLE, DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES,
      DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_MAKE_MEDIA_BOOTABLE_REQUEST body{handle, formatWhenNeeded};
        return DcsPutRequest_MAKE_MEDIA_BOOTABLE(&body, DCS_MAKE_MEDIA_BOOTABLE_REQUEST_BYTES,
                                                 packet, length);
      },
      DcsStatusOnly);
}
