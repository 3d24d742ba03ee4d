// The split of a file's backup stream into its component streams. Header bytes are collected
// in the parser's own buffer, so no record header needs to be whole in one caller's buffer;
// data bytes are copied once, into their stream's entry.
#include "sup++/kwin32streamparser.h"

#include <algorithm>
#include <vector>

#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSource[] = "sup++/kwin32streamparser";
constexpr size_t kOffStreamId = 0;
constexpr size_t kOffAttributes = 4;
constexpr size_t kOffSize = 8;
constexpr size_t kOffNameSize = 16;

[[noreturn]] void Raise(unsigned int code, unsigned int line, char const* function) {
  KError::Raise(TRACE_CRITICAL, code, line, kSource, function);
}

// The name's UTF-16 units with one terminator, as text; a unit 0 inside it ends it there.
KString NameOf(unsigned char const* bytes, uint32_t size) {
  if (size == 0) return KString();
  std::vector<unsigned short> units(size / 2 + 1, 0);
  for (uint32_t i = 0; i < size / 2; ++i) units[i] = bytes::GetU16(bytes + 2 * i);
  return KString(units.data());
}

}  // namespace

KWin32StreamParser::KStreamInfo::KStreamInfo(_WINDOWS_WIN32_STREAM_ID const& fields,
                                             KString const& name,
                                             std::span<unsigned char const> header)
    : KBase("KStreamIndex", true),
      m_streamId(fields.streamId),
      m_name(name),
      m_data("KHeapPtr buffer"),
      m_header(header.data(), static_cast<uint32_t>(header.size()), "KHeapPtr buffer") {}

KWin32StreamParser::KStreamInfo::~KStreamInfo() = default;

std::span<unsigned char const> KWin32StreamParser::KStreamInfo::GetData(uint32_t offset) const {
  uint32_t held = m_data.Size();
  if (offset > held)
    Raise(SVC_BAD_ARGUMENT, __LINE__, "KB::KWin32StreamParser::KStreamInfo::GetData");
  if (held == 0) return {};
  return {m_data.GetPointer<unsigned char>() + offset, held - offset};
}

void KWin32StreamParser::KStreamInfo::RemoveData(uint32_t count) {
  if (count > m_data.Size()) {
    Raise(SVC_BAD_ARGUMENT, __LINE__, "KB::KWin32StreamParser::KStreamInfo::RemoveData");
  }
  m_data.RemoveLeadingData(count);
}

KWin32StreamParser::KWin32StreamParser(char const* traceName)
    : KBase(traceName, true), m_remaining(0), m_headerBytes("KHeapPtr buffer") {}

KWin32StreamParser::~KWin32StreamParser() = default;

void KWin32StreamParser::Parse(uint32_t count, void const* bytes) {
  if (count == 0) return;
  if (bytes == nullptr) Raise(SVC_BAD_ARGUMENT, __LINE__, "KB::KWin32StreamParser::Parse");
  DropTakenStreams();
  unsigned char const* buffer = static_cast<unsigned char const*>(bytes);
  uint32_t position = 0;
  // While a header is being collected the stream is not asked whether it is done, so a partly
  // collected header is never thrown away.
  while (position < count) {
    if (IsHeaderIncomplete() || IsStreamDone()) {
      position += ParseHeader(count - position, buffer + position);
    } else {
      position += ParseData(count - position, buffer + position);
    }
  }
}

void KWin32StreamParser::Reset() {
  m_streams.clear();
  m_remaining = 0;
  m_headerBytes.Release();
}

KWin32StreamParser::KStreamInfo const* KWin32StreamParser::LookupStream(uint32_t streamId,
                                                                        KString const& name) const {
  for (std::unique_ptr<KStreamInfo> const& info : m_streams) {
    if (info->m_streamId == streamId && info->m_name == name) return info.get();
  }
  return nullptr;
}

KWin32StreamParser::KStreamInfo* KWin32StreamParser::LookupStream(uint32_t streamId,
                                                                  KString const& name) {
  return const_cast<KStreamInfo*>(std::as_const(*this).LookupStream(streamId, name));
}

KWin32StreamParser::KStreamInfo const& KWin32StreamParser::FindStream(uint32_t streamId,
                                                                      KString const& name) const {
  KStreamInfo const* info = LookupStream(streamId, name);
  if (info == nullptr) Raise(SVC_NOT_FOUND, __LINE__, "KB::KWin32StreamParser::FindStream");
  return *info;
}

KWin32StreamParser::KStreamInfo& KWin32StreamParser::FindStream(uint32_t streamId,
                                                                KString const& name) {
  return const_cast<KStreamInfo&>(std::as_const(*this).FindStream(streamId, name));
}

// The last entry receives data; one before it whose header and data the user has taken is of
// no more use, and keeping every one would grow the list with each sparse block of a file.
void KWin32StreamParser::DropTakenStreams() {
  if (m_streams.size() < 2) return;
  auto taken = [](std::unique_ptr<KStreamInfo> const& info) {
    return info->m_data.Size() == 0 && info->m_header.Size() == 0;
  };
  m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end() - 1, taken),
                  m_streams.end() - 1);
}

uint32_t KWin32StreamParser::ParseData(uint32_t count, unsigned char const* bytes) {
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_remaining));
  m_streams.back()->m_data.CopyAndGrow(bytes, n);
  m_remaining -= n;
  return n;
}

uint32_t KWin32StreamParser::ParseHeader(uint32_t count, unsigned char const* bytes) {
  uint64_t held = m_headerBytes.Size();
  uint64_t target = held < FIXED_HEADER_SIZE ? FIXED_HEADER_SIZE : GetHeaderSize();
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, target - held));
  m_headerBytes.CopyAndGrow(bytes, n);
  // A record without a name is whole at 20 bytes; one with a name needs its name bytes too.
  if (m_headerBytes.Size() == GetHeaderSize()) AddStream();
  return n;
}

void KWin32StreamParser::AddStream() {
  unsigned char const* header = m_headerBytes.GetPointer<unsigned char>();
  _WINDOWS_WIN32_STREAM_ID fields;
  fields.streamId = bytes::GetU32(header + kOffStreamId);
  fields.attributes = bytes::GetU32(header + kOffAttributes);
  fields.size = bytes::GetU64(header + kOffSize);
  fields.nameSize = bytes::GetU32(header + kOffNameSize);
  KString name = NameOf(header + FIXED_HEADER_SIZE, fields.nameSize);
  m_streams.push_back(std::make_unique<KStreamInfo>(
      fields, name, std::span<unsigned char const>(header, m_headerBytes.Size())));
  m_remaining = fields.size;
}

uint64_t KWin32StreamParser::GetHeaderSize() const {
  if (m_headerBytes.Size() < FIXED_HEADER_SIZE) return 0;
  uint32_t nameSize = bytes::GetU32(m_headerBytes.GetPointer<unsigned char>() + kOffNameSize);
  if (nameSize % 2 != 0 || nameSize > MAX_NAME_SIZE) {
    Raise(SVC_BAD_ARGUMENT, __LINE__, "KB::KWin32StreamParser::Parse");
  }
  return uint64_t{FIXED_HEADER_SIZE} + nameSize;
}

bool KWin32StreamParser::IsHeaderIncomplete() const {
  uint32_t held = m_headerBytes.Size();
  return held < FIXED_HEADER_SIZE || held != GetHeaderSize();
}

bool KWin32StreamParser::IsStreamDone() {
  if (m_remaining != 0) return false;
  m_headerBytes.Release();
  return true;
}

}  // namespace KB
