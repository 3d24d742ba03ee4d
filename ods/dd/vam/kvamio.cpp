// The data stream's byte pipe of the bundle format, and its client-side reader.
#include "kvamio.h"

#include <algorithm>
#include <cstring>

#include "kclientctx.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSourceIo[] = "ods/dd/vam/kvamio";
constexpr char kSourceClientIo[] = "ods/dd/vam/kbundleclientio";

void CheckObjectCall(uint32_t status, char const* source, char const* method) {
  if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, source, method);
}

}  // namespace

KVamIo::KVamIo(char const* name) : KB::KBase(name, true) {}

KVamIo::~KVamIo() = default;

void KVamIo::Init(_tagODSOBJECT* object, uint32_t logicalStreamId) {
  m_object = object;
  m_logicalStreamId = logicalStreamId;
  m_position = 0;
  m_lastPosition = 0;
}

template <typename Call>
void KVamIo::Transfer(uint32_t size, Call&& call) {
  if (size == 0) return;
  m_lastPosition = m_position;
  try {
    call();
  } catch (KB::KError& error) {
    // A cancellation is no failure of the stream and must not be reported as critical above.
    if (error.GetCcode() != kStatusCancelled) {
      error.SetMessageMask(static_cast<KB::TRACE_MESSAGE>(kTraceCritical));
    }
    throw KB::KError(error);
  }
  m_position += size;
}

void KVamIo::Write(uint32_t size, void const* data) {
  Transfer(size, [&] { WriteObject(size, data); });
}

void KVamIo::Read(uint32_t size, void* buffer) {
  Transfer(size, [&] { ReadObject(size, buffer); });
}

void KVamIo::Flush() {}

uint32_t KVamIo::PutAttributes() {
  return OdsClsReadPutAttributes(m_object);
}

void KVamIo::WriteObject(uint32_t size, void const* data) {
  // The data stream's put takes the logical stream in its second argument, 0 in every use.
  CheckObjectCall(OdsClsReadPutData(m_object, m_logicalStreamId, size, data), kSourceIo,
                  "KVamIo::WriteObject");
}

void KVamIo::ReadObject(uint32_t size, void* buffer) {
  CheckObjectCall(OdsClsWriteGetData(m_object, size, buffer), kSourceIo, "KVamIo::ReadObject");
}

// ---- the client's reader ----

namespace {

uint32_t GetObjectReadBuffer(void* client, _tagSYSIO** buffer) {
  return OdsClsClientGetObjectReadBuffer(static_cast<_tagODSOBJECT*>(client), buffer);
}

uint32_t PutObjectReadBuffer(void* client, _tagSYSIO* buffer) {
  return OdsClsClientPutObjectReadBuffer(static_cast<_tagODSOBJECT*>(client), buffer);
}

}  // namespace

KBundleClientIo::KBundleClientIo(_tagODSOBJECT* client, char const* name)
    : KBundleClientIo(KReadBufferCalls{GetObjectReadBuffer, PutObjectReadBuffer, client}, name) {}

KBundleClientIo::KBundleClientIo(KReadBufferCalls const& calls, char const* name)
    : KVamIo(name), m_calls(calls) {}

KBundleClientIo::~KBundleClientIo() {
  if (m_buffer != nullptr) SUP_IGNORE_STATUS(m_calls.put(m_calls.context, m_buffer));
}

void KBundleClientIo::GiveBack() {
  _tagSYSIO* buffer = m_buffer;
  m_buffer = nullptr;
  m_offset = 0;
  m_left = 0;
  CheckObjectCall(m_calls.put(m_calls.context, buffer), kSourceClientIo,
                  "KBundleClientIo::ReadObject");
}

// One attribute buffer before the data is passed over; the buffer after it is taken whatever
// it carries.
void KBundleClientIo::TakeBuffer() {
  _tagSYSIO* buffer = nullptr;
  CheckObjectCall(m_calls.get(m_calls.context, &buffer), kSourceClientIo,
                  "KBundleClientIo::ReadObject");
  m_buffer = buffer;
  if (PrvGetHeader(buffer).logStrId == 0) {
    GiveBack();
    CheckObjectCall(m_calls.get(m_calls.context, &buffer), kSourceClientIo,
                    "KBundleClientIo::ReadObject");
    m_buffer = buffer;
  }
  uint32_t length = PrvGetHeader(buffer).uncSize;
  // A length beyond the buffer's own bytes is damage, never read past.
  if (buffer->capacity < ODS_DATA_HEADER_BYTES ||
      length > buffer->capacity - ODS_DATA_HEADER_BYTES) {
    GiveBack();
    Raise(kTraceCritical, kStatusCorruptStream, __LINE__, kSourceClientIo,
          "KBundleClientIo::ReadObject");
  }
  m_offset = 0;
  m_left = length;
}

void KBundleClientIo::ReadObject(uint32_t size, void* buffer) {
  auto* to = static_cast<uint8_t*>(buffer);
  uint32_t wanted = size;
  while (wanted != 0) {
    if (m_buffer == nullptr) TakeBuffer();
    uint32_t step = std::min(m_left, wanted);
    if (step != 0) std::memcpy(to, PrvBufferData(m_buffer) + m_offset, step);
    to += step;
    m_offset += step;
    m_left -= step;
    wanted -= step;
    if (m_left == 0) GiveBack();
  }
}

}  // namespace vam
