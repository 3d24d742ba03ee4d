// The byte pipe between the header manager and one object's data stream: during a backup the
// agent puts bytes into the stream, during a restore it takes them out. It counts the position
// the header manager names in its trace lines.
//
// KBundleClientIo reads the same bytes out of the read buffers a client of the data stream is
// handed for an object it backs up: attribute buffers are passed over, data buffers consumed in
// order and each given back as soon as its last byte has been read.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"

struct _tagODSOBJECT;
struct _tagSYSIO;

namespace vam {

enum : uint32_t {
  kTraceVamHdr = 224,
  // A stream record that is damaged, cut or of no known kind.
  kStatusCorruptStream = 4055,
};

class KVamIo : public KB::KBase {
 public:
  explicit KVamIo(char const* name = "KVamIo");
  ~KVamIo() override;

  // Binds the object and the logical stream its data goes to; both positions start at 0.
  void Init(_tagODSOBJECT* object, uint32_t logicalStreamId);
  // 0 bytes do nothing. Otherwise the last position becomes the position, the transfer runs and
  // the position advances; a failed transfer leaves the position and throws with the trace class
  // 1952, unless it was cancelled (66), which keeps its own class.
  void Write(uint32_t size, void const* data);
  void Read(uint32_t size, void* buffer);
  virtual void Flush();
  // The data stream writes the bound object's attribute record (backup); its status.
  virtual uint32_t PutAttributes();

  uint64_t GetPosition() const { return m_position; }
  uint64_t GetLastPosition() const { return m_lastPosition; }
  _tagODSOBJECT* GetObject() const { return m_object; }

 protected:
  // The data stream's calls; a non-zero status throws under the trace class 223.
  virtual void WriteObject(uint32_t size, void const* data);
  virtual void ReadObject(uint32_t size, void* buffer);

 private:
  template <typename Call>
  void Transfer(uint32_t size, Call&& call);

  uint64_t m_position = 0;
  uint64_t m_lastPosition = 0;
  _tagODSOBJECT* m_object = nullptr;
  uint32_t m_logicalStreamId = 0;
};

// Where a client reader takes its read buffers and gives them back: the data stream's calls
// for an object, or a test's.
struct KReadBufferCalls {
  uint32_t (*get)(void* context, _tagSYSIO** buffer);
  uint32_t (*put)(void* context, _tagSYSIO* buffer);
  void* context;
};

class KBundleClientIo : public KVamIo {
 public:
  explicit KBundleClientIo(_tagODSOBJECT* client, char const* name = "KBundleClientIo");
  KBundleClientIo(KReadBufferCalls const& calls, char const* name);
  // A buffer still held goes back.
  ~KBundleClientIo() override;

 protected:
  // Fills the buffer with the next `size` bytes of the object's data, across buffers.
  void ReadObject(uint32_t size, void* buffer) override;

 private:
  void TakeBuffer();
  void GiveBack();

  KReadBufferCalls m_calls;
  _tagSYSIO* m_buffer = nullptr;
  uint32_t m_offset = 0;
  uint32_t m_left = 0;
};

}  // namespace vam
