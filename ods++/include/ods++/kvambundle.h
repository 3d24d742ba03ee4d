// The restore side of a shadow-copy object: turns a caller's signals (renames, file begin, data
// begin, data, data end, file end) into the records of the bundle stream and hands them to a
// sink as data-stream buffers of at most 1 MiB each.
//
// Records go out on logical stream 1 (bundle begin and end, version-1 file headers, file data,
// XML documents) with a running offset; the object's attribute record goes out on stream 0 with
// its offset inside the attribute block. A record longer than one buffer spans several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ods++/kvamheader.h"

namespace ODS {

class KVamBufferSink {
 public:
  virtual ~KVamBufferSink() = default;
  // One buffer of at most VamBundle::MAX_BUFFER bytes.
  virtual void WriteVamBuffer(uint32_t streamId, uint64_t offset,
                              std::span<uint8_t const> data) = 0;
  // Whether the object written is a shadow-copy manager object, whose records are bracketed by
  // bundle begin and end; asked after its attribute record was written, which may move it.
  virtual bool IsBundleObject() const = 0;
};

namespace VamBundle {

constexpr size_t MAX_BUFFER = 1048576;  // the most one data-stream buffer carries
constexpr size_t MAX_FILE_DATA = MAX_BUFFER - VamFormat::FILE_DATA_HDR_SIZE;
constexpr size_t WIN32_STREAM_HDR_SIZE = 20;
constexpr uint32_t STREAM_ATTRIBUTES = 0;
constexpr uint32_t STREAM_RECORDS = 1;
// Stream types of data type 0.
constexpr uint32_t OBJECT_ATTRIBUTES = 0;
constexpr uint32_t OBJECT_XML = 1;
// Stream type 0 of data type 3.
constexpr uint32_t FILE_METADATA = 0;

}  // namespace VamBundle

class KVamBundleWriter {
 public:
  explicit KVamBundleWriter(KVamBufferSink& sink);

  // A new open: sequence numbers and stream offsets from 0, no stream under way. Renames stay.
  void Reset();

  void SignalPathRename(std::u16string const& from, std::u16string const& to, bool withinPath);
  void SignalFileBegin();
  // `name` (UTF-8) may be null.
  void SignalDataBegin(uint32_t dataType, uint64_t size, uint32_t streamType, char const* name);
  void WriteData(std::span<uint8_t const> data);
  void SignalDataEnd();
  void SignalFileEnd();
  void SendBundleBegin();
  void SendBundleEnd();

  uint64_t GetSizeTotal() const { return m_sizeTotal; }
  uint32_t GetSequence() const { return m_sequence; }

 private:
  void SendRecord(uint32_t streamId, std::span<uint8_t const> record);
  void SendBundleHeader(uint32_t type);
  // File data records of at most MAX_FILE_DATA data bytes each for the first `count` bytes.
  void SendFileData(size_t count);
  void SendEmptyFileData();
  void SendFileMetadata();
  void SendObjectXml();
  void SendObjectAttributes();
  void PutBundleHeader(uint8_t* at, uint32_t type, uint32_t size);

  KVamBufferSink& m_sink;
  std::vector<VamRename> m_renames;
  std::vector<uint8_t> m_data;  // the current stream's data
  uint32_t m_dataType = 0;
  uint32_t m_streamType = 0;
  uint64_t m_streamSize = 0;
  std::string m_streamName;
  uint32_t m_sequence = 0;
  uint64_t m_recordOffset = 0;  // running offset of stream 1
  uint64_t m_sizeTotal = 0;
};

}  // namespace ODS
