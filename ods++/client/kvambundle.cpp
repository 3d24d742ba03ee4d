// Builds the bundle stream of a shadow-copy restore. The current stream's data is held until its
// end, except file data, which goes out in records of 1,048,552 data bytes as it arrives, so
// that a large stream is never held whole and no buffer exceeds what the service takes.
#include "ods++/kvambundle.h"

#include <algorithm>

#include "kvam_int.h"
#include "ods++/kvampieces.h"
#include "sup/bytes.h"

namespace ODS {

using namespace VamFormat;
using namespace VamBundle;

KVamBundleWriter::KVamBundleWriter(KVamBufferSink& sink) : m_sink(sink) {}

void KVamBundleWriter::Reset() {
  m_sequence = 0;
  m_recordOffset = 0;
  m_sizeTotal = 0;
  m_data.clear();
  m_data.shrink_to_fit();
}

void KVamBundleWriter::SignalPathRename(std::u16string const& from, std::u16string const& to,
                                        bool withinPath) {
  m_renames.push_back({from, to, withinPath});
}

void KVamBundleWriter::SignalFileBegin() {}

void KVamBundleWriter::SignalDataBegin(uint32_t dataType, uint64_t size, uint32_t streamType,
                                       char const* name) {
  m_streamSize = size;
  m_streamType = streamType;
  m_dataType = dataType;
  m_data.clear();
  m_data.shrink_to_fit();
  m_streamName = name != nullptr ? name : "";
  if (dataType != VamPieces::DATA_WIN32_STREAM) return;
  std::u16string name16 = VamToUtf16(KB::KString(m_streamName.c_str()));
  m_data.resize(WIN32_STREAM_HDR_SIZE, 0);
  bytes::PutU32(m_data.data(), streamType);
  bytes::PutU32(m_data.data() + 4, STREAM_ATTRIBUTES);
  bytes::PutU64(m_data.data() + 8, size);
  bytes::PutU32(m_data.data() + 16, static_cast<uint32_t>(2 * name16.size()));
  for (char16_t unit : name16) {
    m_data.push_back(static_cast<uint8_t>(unit));
    m_data.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

void KVamBundleWriter::WriteData(std::span<uint8_t const> data) {
  m_data.insert(m_data.end(), data.begin(), data.end());
  bool isFileData = m_dataType == VamPieces::DATA_WIN32_STREAM ||
                    m_dataType == VamPieces::DATA_APPLE ||
                    m_dataType == VamPieces::DATA_WIN32_ENCRYPTED;
  if (isFileData && m_data.size() >= MAX_FILE_DATA) {
    SendFileData(m_data.size() - m_data.size() % MAX_FILE_DATA);
  }
}

void KVamBundleWriter::SignalDataEnd() {
  // Whatever happens below, this stream's data is gone afterwards: nothing of a refused or a
  // sent stream may go out again with the file's end.
  struct Emptied {
    std::vector<uint8_t>& data;
    ~Emptied() {
      data.clear();
      data.shrink_to_fit();
    }
  } emptied{m_data};
  switch (m_dataType) {
    case VamPieces::DATA_OBJECT:
      if (m_streamType == OBJECT_ATTRIBUTES) return SendObjectAttributes();
      if (m_streamType == OBJECT_XML) return SendObjectXml();
      RaiseMalformed("SignalDataEnd");  // an unrecognized object stream type
    case VamPieces::DATA_FILE:
      if (m_streamType == FILE_METADATA) return SendFileMetadata();
      RaiseMalformed("SignalDataEnd");
    case VamPieces::DATA_WIN32_STREAM:
    case VamPieces::DATA_APPLE:
    case VamPieces::DATA_WIN32_ENCRYPTED:
      // A stream flushed to its last byte leaves nothing: an empty record here would end the
      // file.
      if (!m_data.empty()) SendFileData(m_data.size());
      return;
    default:
      RaiseMalformed("SignalDataEnd");  // an unrecognized data type
  }
}

void KVamBundleWriter::SignalFileEnd() {
  if (!m_data.empty()) SendFileData(m_data.size());
  m_data.clear();
  m_data.shrink_to_fit();
  SendEmptyFileData();
}

void KVamBundleWriter::SendBundleBegin() {
  SendBundleHeader(BUNDLE_BEGIN);
}

void KVamBundleWriter::SendBundleEnd() {
  SendBundleHeader(BUNDLE_END);
}

void KVamBundleWriter::PutBundleHeader(uint8_t* at, uint32_t type, uint32_t size) {
  VamRecord::PutBundleHeader({at, BUNDLE_HDR_SIZE}, {type, BUNDLE_MARKER, 0, m_sequence++, size});
}

void KVamBundleWriter::SendRecord(uint32_t streamId, std::span<uint8_t const> record) {
  uint64_t offset = streamId == STREAM_RECORDS ? m_recordOffset : 0;
  for (size_t at = 0; at < record.size(); at += MAX_BUFFER) {
    std::span<uint8_t const> part = record.subspan(at, std::min(MAX_BUFFER, record.size() - at));
    m_sink.WriteVamBuffer(streamId, offset + at, part);
  }
  if (streamId == STREAM_RECORDS) m_recordOffset += record.size();
  m_sizeTotal += record.size();
}

void KVamBundleWriter::SendBundleHeader(uint32_t type) {
  uint8_t record[BUNDLE_HDR_SIZE];
  PutBundleHeader(record, type, BUNDLE_HDR_SIZE);
  SendRecord(STREAM_RECORDS, record);
}

void KVamBundleWriter::SendFileData(size_t count) {
  size_t sent = 0;
  while (sent < count) {
    size_t length = std::min(MAX_FILE_DATA, count - sent);
    std::vector<uint8_t> record(FILE_DATA_HDR_SIZE + length);
    PutBundleHeader(record.data(), FILE_DATA, static_cast<uint32_t>(record.size()));
    bytes::PutU32(record.data() + OFF_DATA_LENGTH, static_cast<uint32_t>(length));
    std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(sent), length,
                record.begin() + FILE_DATA_HDR_SIZE);
    SendRecord(STREAM_RECORDS, record);
    sent += length;
  }
  m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(count));
}

void KVamBundleWriter::SendEmptyFileData() {
  uint8_t record[FILE_DATA_HDR_SIZE] = {};
  PutBundleHeader(record, FILE_DATA, FILE_DATA_HDR_SIZE);
  SendRecord(STREAM_RECORDS, record);
}

void KVamBundleWriter::SendFileMetadata() {
  std::vector<uint8_t> header = m_data;
  KVamHeader::ConvertToV1FileHeder(header);
  if (bytes::GetU32(header.data() + OFF_RECORD_SIZE) != header.size()) {
    RaiseMalformed("SendFileMetadata");  // size field and length disagree
  }
  RenameFileHeaderV1(m_renames, header);
  bytes::PutU32(header.data() + OFF_STREAM_ID, 0);
  bytes::PutU32(header.data() + OFF_SEQUENCE_ID, m_sequence++);
  SendRecord(STREAM_RECORDS, header);
}

void KVamBundleWriter::SendObjectXml() {
  std::vector<uint8_t> record(XML_HDR_SIZE);
  bytes::PutU32(record.data(), XML_SIGNATURE);
  bytes::PutU32(record.data() + 4, static_cast<uint32_t>(m_data.size()));
  record.insert(record.end(), m_data.begin(), m_data.end());
  SendRecord(STREAM_RECORDS, record);
}

void KVamBundleWriter::SendObjectAttributes() {
  SendRecord(STREAM_ATTRIBUTES, m_data);
  if (m_sink.IsBundleObject()) SendBundleBegin();
}

}  // namespace ODS
