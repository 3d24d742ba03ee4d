// Splits the backup stream of one file (the records a Windows backup read gives) into its
// component streams: file data, alternate data streams, security data, sparse blocks and the
// rest, each kept with its header, its name and the data bytes not yet taken away. Buffers may
// cut a record anywhere; the partial state goes over to the next one. Part of the Windows build
// of the library (libkrwinsup.so); it calls nothing of the platform.
//
// A stream record (little-endian):
//   0 stream id  4 stream attributes  8 size (u64: the data bytes behind the name)
//   16 name size (bytes)  20 the name (UTF-16, not terminated; absent for size 0)  then the data
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KWin32StreamParser : public KBase {
 public:
  // The fixed part of a stream record, decoded field by field.
  struct _WINDOWS_WIN32_STREAM_ID {
    uint32_t streamId = 0;
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint32_t nameSize = 0;
  };
  static constexpr uint32_t FIXED_HEADER_SIZE = 20;
  // A stream name is at most 255 characters with ":" and ":$DATA", in UTF-16 units; a larger
  // or odd name size is no stream record.
  static constexpr uint32_t MAX_NAME_SIZE = 2048;

  // One component stream met in the backup stream.
  class KB_EXPORT KStreamInfo : public KBase {
   public:
    KStreamInfo(_WINDOWS_WIN32_STREAM_ID const& fields, KString const& name,
                std::span<unsigned char const> header);
    ~KStreamInfo() override;
    KStreamInfo(KStreamInfo const&) = delete;
    KStreamInfo& operator=(KStreamInfo const&) = delete;

    uint32_t GetStreamId() const { return m_streamId; }
    // Empty for an unnamed stream.
    KString GetName() const { return m_name; }
    // The bytes received and not yet removed, from `offset`; 36 when offset is beyond them. The
    // view holds until the next Parse, RemoveData or Reset.
    std::span<unsigned char const> GetData(uint32_t offset) const;
    // The record's header as it came (fixed part and name) until the user empties it, which it
    // does once it has opened the stream: a non-empty header marks a stream new to the user.
    KHeapPtr<unsigned char>& GetHeader() { return m_header; }
    KHeapPtr<unsigned char> const& GetHeader() const { return m_header; }
    // Takes `count` bytes from the front of the data; CRITICAL/36 when fewer are held.
    void RemoveData(uint32_t count);

   private:
    friend class KWin32StreamParser;

    uint32_t m_streamId;
    KString m_name;
    KHeapPtr<unsigned char> m_data;
    KHeapPtr<unsigned char> m_header;
  };

  using Streams = std::vector<std::unique_ptr<KStreamInfo>>;

  explicit KWin32StreamParser(char const* traceName);
  ~KWin32StreamParser() override;
  KWin32StreamParser(KWin32StreamParser const&) = delete;
  KWin32StreamParser& operator=(KWin32StreamParser const&) = delete;

  // Parses one buffer, which needs to live for the call only. Before the first byte, the streams
  // behind the current one that the user has opened and emptied are dropped, so a file of many
  // sparse blocks holds one entry at a time. A record with an odd name size or one above
  // MAX_NAME_SIZE raises CRITICAL/36, and so does every later call until Reset.
  void Parse(uint32_t count, void const* bytes);
  // A new file: no streams, no partial record.
  void Reset();

  // The streams kept, in the order they came; the last one is the one receiving data.
  Streams const& GetStreams() const { return m_streams; }
  Streams& GetStreams() { return m_streams; }

  // The first kept stream with the id and exactly the name; null when none.
  KStreamInfo const* LookupStream(uint32_t streamId, KString const& name) const;
  KStreamInfo* LookupStream(uint32_t streamId, KString const& name);
  // As LookupStream; CRITICAL/64 when none.
  KStreamInfo const& FindStream(uint32_t streamId, KString const& name) const;
  KStreamInfo& FindStream(uint32_t streamId, KString const& name);

 private:
  void DropTakenStreams();
  // Each takes what it can of the bytes and answers how many it took.
  uint32_t ParseData(uint32_t count, unsigned char const* bytes);
  uint32_t ParseHeader(uint32_t count, unsigned char const* bytes);
  void AddStream();
  // 0 while fewer than 20 header bytes are held, else 20 + the name size (checked).
  uint64_t GetHeaderSize() const;
  bool IsHeaderIncomplete() const;
  // True between streams, when the header held is then emptied for the next record.
  bool IsStreamDone();

  Streams m_streams;
  uint64_t m_remaining;                   // data bytes of the current stream still to come
  KHeapPtr<unsigned char> m_headerBytes;  // the next record's header, collected so far
};

}  // namespace KB
