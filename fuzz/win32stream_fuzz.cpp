// Fuzzes the backup-stream parser with arbitrary bytes and cuts: the bytes parsed whole, and
// the same bytes in the pieces the cuts give with the user taking each stream's header and data
// after every piece, must give the same streams with the same data, or both be refused with 36
// at the same record. Taken streams are dropped, so the list never holds more than the streams
// a piece began and the one before them; a lookup finds a stream of the id and name it asks for.
//
// Input: byte 0 the number of cuts (low 3 bits), then two bytes per cut (a position in the
// stream, modulo its length), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kwin32streamparser.h"
#include "sup/status.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;
using Parser = KB::KWin32StreamParser;

struct Stream {
  uint32_t id;
  std::string name;
  std::vector<uint8_t> data;
  bool operator==(Stream const&) const = default;
};

std::string NameOf(Parser::KStreamInfo const& info) {
  return std::string(static_cast<char const*>(info.GetName()));
}

// Parses and answers the refusal's status, 0 for none.
uint32_t Parsed(Parser& parser, uint8_t const* bytes, size_t count) {
  try {
    parser.Parse(static_cast<uint32_t>(count), bytes);
  } catch (KB::KError const& error) {
    Require(error.GetCcode() == SVC_BAD_ARGUMENT);
    return error.GetCcode();
  }
  return 0;
}

// The streams parsed at once, left in the parser.
std::vector<Stream> Whole(Parser& parser, std::vector<uint8_t> const& stream, uint32_t& status) {
  status = Parsed(parser, stream.data(), stream.size());
  std::vector<Stream> streams;
  for (auto const& info : parser.GetStreams()) {
    std::span<unsigned char const> data = info->GetData(0);
    streams.push_back({info->GetStreamId(), NameOf(*info), {data.begin(), data.end()}});
  }
  return streams;
}

// The user's walk after a piece: a stream with a header is new; every byte held is taken.
void Take(Parser& parser, std::vector<Stream>& log,
          std::map<Parser::KStreamInfo const*, size_t>& index) {
  for (auto const& info : parser.GetStreams()) {
    if (info->GetHeader().Size() != 0) {
      index[info.get()] = log.size();
      log.push_back({info->GetStreamId(), NameOf(*info), {}});
      info->GetHeader().Release();
    }
    auto found = index.find(info.get());
    Require(found != index.end());
    std::span<unsigned char const> data = info->GetData(0);
    std::vector<uint8_t>& taken = log[found->second].data;
    taken.insert(taken.end(), data.begin(), data.end());
    info->RemoveData(static_cast<uint32_t>(data.size()));
  }
}

std::vector<Stream> Cut(std::vector<uint8_t> const& stream, std::vector<size_t> const& cuts,
                        uint32_t& status) {
  Parser parser("KWin32StreamParser");
  std::vector<Stream> log;
  std::map<Parser::KStreamInfo const*, size_t> index;
  size_t from = 0;
  status = 0;
  for (size_t to : cuts) {
    size_t before = log.size();
    status = Parsed(parser, stream.data() + from, to - from);
    Take(parser, log, index);
    if (to != from) Require(parser.GetStreams().size() <= log.size() - before + 1);
    from = to;
    if (status != 0) break;
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  Require(started);
  if (size == 0 || size > 65536) return 0;
  size_t const count = data[0] & 7;
  if (size < 1 + 2 * count) return 0;
  std::vector<uint8_t> const stream(data + 1 + 2 * count, data + size);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < count; ++i) {
    size_t at = static_cast<size_t>(data[1 + 2 * i]) | static_cast<size_t>(data[2 + 2 * i]) << 8;
    cuts.push_back(stream.empty() ? 0 : at % (stream.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(stream.size());

  Parser whole("KWin32StreamParser");
  uint32_t wholeStatus = 0;
  std::vector<Stream> expected = Whole(whole, stream, wholeStatus);
  uint32_t cutStatus = 0;
  Require(Cut(stream, cuts, cutStatus) == expected);
  Require(cutStatus == wholeStatus);
  for (Stream const& s : expected) {
    Parser::KStreamInfo const* found = std::as_const(whole).LookupStream(s.id, s.name.c_str());
    Require(found != nullptr && found->GetStreamId() == s.id && NameOf(*found) == s.name);
  }
  whole.Reset();
  Require(whole.GetStreams().empty());
  return 0;
}
