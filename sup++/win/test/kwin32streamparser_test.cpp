// The backup-stream parser: records cut at every byte boundary give the same streams and data,
// names, empty streams, the data taken away, the streams kept while a file of many records goes
// by, lookups, and the records it refuses.
#include "sup++/kwin32streamparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using kbase_fixture::RaisedBy;
using Bytes = std::vector<uint8_t>;
using Parser = KB::KWin32StreamParser;

// Adds nothing to the base fixture; it gives these tests their own suite name. Each test builds
// its own parser, so no parsing state passes from one to the next.
class Win32StreamParserTest : public kbase_fixture::ClassLayerTest {};

// One stream record: its header (name in UTF-16) and its data.
Bytes Record(uint32_t id, std::u16string const& name, Bytes const& data, uint32_t attributes = 0) {
  // The fixed part is 20 bytes: id at 0, attributes at 4, the data size as 64 bits at 8 and the
  // name size at 16. The name size counts bytes, not characters: ":ads:$DATA" has 10 units, so 20
  // is stored and header and name together take 40 bytes.
  Bytes record(20, 0);
  bytes::PutU32(record.data(), id);
  bytes::PutU32(record.data() + 4, attributes);
  bytes::PutU64(record.data() + 8, data.size());
  bytes::PutU32(record.data() + 16, static_cast<uint32_t>(name.size() * 2));
  for (char16_t unit : name) {
    // The low byte goes first, as UTF-16 is laid out in a Windows backup stream.
    record.push_back(static_cast<uint8_t>(unit));
    record.push_back(static_cast<uint8_t>(unit >> 8));
  }
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

Bytes Joined(std::vector<Bytes> const& records) {
  Bytes stream;
  for (Bytes const& record : records) stream.insert(stream.end(), record.begin(), record.end());
  return stream;
}

Bytes Filled(size_t size, uint8_t seed) {
  Bytes data(size);
  // The step of 7 is odd, so the values repeat only after 256 bytes; data that is shifted, lost or
  // doubled at a cut therefore does not compare equal. Different seeds keep the streams apart.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// Gives the parser the bytes from from up to, but not including, to. Equal bounds are allowed and
// make a call with size 0.
void Feed(Parser& parser, Bytes const& stream, size_t from, size_t to) {
  parser.Parse(static_cast<uint32_t>(to - from), stream.data() + from);
}

// What the parser holds of one stream.
struct Seen {
  // These are copies, so a snapshot stays comparable after the parser goes on. A headerSize of 0
  // stands for a header the user has released.
  uint32_t id;
  std::string name;
  Bytes data;
  size_t headerSize;
  bool operator==(Seen const&) const = default;
};

std::vector<Seen> SeenBy(Parser const& parser) {
  std::vector<Seen> seen;
  for (auto const& info : parser.GetStreams()) {
    // The span is only a view of bytes the parser holds, hence the copy. Reading from offset 0
    // removes nothing, so taking a snapshot does not make a stream ready to be dropped.
    std::span<unsigned char const> data = info->GetData(0);
    seen.push_back({info->GetStreamId(), static_cast<char const*>(info->GetName()),
                    Bytes(data.begin(), data.end()), info->GetHeader().Size()});
  }
  return seen;
}

// Security data, a file's data, a named alternate data stream, two sparse blocks and an empty
// one, as a backup read gives them for one file.
Bytes FileStream() {
  // The records take 60, 53, 52, 36, 29 and 20 bytes and so start at 0, 60, 113, 165, 201 and 230,
  // with the end at 250. Other tests cut at fixed offsets that rest on these sizes.
  return Joined({Record(3, u"", Filled(40, 1)), Record(1, u"", Filled(33, 2)),
                 Record(4, u":ads:$DATA", Filled(12, 3)), Record(9, u"", Filled(16, 4)),
                 Record(9, u"", Filled(9, 5)), Record(9, u"", {})});
}

std::vector<Seen> Expected() {
  return {
      {3, "", Filled(40, 1), 20}, {1, "", Filled(33, 2), 20}, {4, ":ads:$DATA", Filled(12, 3), 40},
      {9, "", Filled(16, 4), 20}, {9, "", Filled(9, 5), 20},  {9, "", {}, 20}};
}

TEST_F(Win32StreamParserTest, RecordsGiveTheirStreamsInOneBuffer) {
  Parser parser("KWin32StreamParser");
  Bytes stream = FileStream();
  Feed(parser, stream, 0, stream.size());
  EXPECT_EQ(SeenBy(parser), Expected());
  // The header copy is the record's header as it came: fixed part and name.
  Bytes ads = Record(4, u":ads:$DATA", {});
  ads.resize(40);
  // Record wrote a data size of 0 because it was given no data, while the stream in the parser
  // announced 12 bytes. The size is put in by hand so that only the header, not the data, has to
  // be built.
  bytes::PutU64(ads.data() + 8, 12);
  KB::KHeapPtr<unsigned char> const& header = parser.GetStreams()[2]->GetHeader();
  ASSERT_EQ(header.Size(), 40u);
  EXPECT_EQ(Bytes(header.GetPointer<unsigned char>(), header.GetPointer<unsigned char>() + 40),
            ads);
}

TEST_F(Win32StreamParserTest, ACutAtEveryByteGivesTheSameStreams) {
  Bytes stream = FileStream();
  // The cuts run from 0 to 250 inclusive, so the first and the last give one empty buffer and one
  // full one. The cuts between fall inside fixed headers, inside the name, inside data and exactly
  // on record borders.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Parser parser("KWin32StreamParser");
    Feed(parser, stream, 0, cut);
    Feed(parser, stream, cut, stream.size());
    EXPECT_EQ(SeenBy(parser), Expected()) << "cut at " << cut;
  }
  // Small steps spread one header over many calls; 19 and 21 lie on either side of the 20-byte
  // fixed part, so the cuts wander through the records. The last step is shortened to the end of
  // the stream.
  for (size_t step : {1u, 2u, 3u, 19u, 21u}) {
    Parser parser("KWin32StreamParser");
    for (size_t at = 0; at < stream.size(); at += step) {
      Feed(parser, stream, at, std::min(stream.size(), at + step));
    }
    EXPECT_EQ(SeenBy(parser), Expected()) << "steps of " << step;
  }
}

TEST_F(Win32StreamParserTest, AnEmptyStreamIsFollowedByTheNextRecordAtOnce) {
  Parser parser("KWin32StreamParser");
  Bytes stream = Joined({Record(9, u"", {}), Record(1, u"", Filled(3, 9))});
  // These 20 bytes are a complete record without data. Its stream must be listed now, without
  // waiting for the next header to show that it has ended.
  Feed(parser, stream, 0, 20);
  ASSERT_EQ(parser.GetStreams().size(), 1u);
  EXPECT_TRUE(parser.GetStreams()[0]->GetData(0).empty());
  Feed(parser, stream, 20, stream.size());
  EXPECT_EQ(SeenBy(parser), (std::vector<Seen>{{9, "", {}, 20}, {1, "", Filled(3, 9), 20}}));
}

TEST_F(Win32StreamParserTest, ParsingNothingChangesNothing) {
  Parser parser("KWin32StreamParser");
  Bytes stream = FileStream();
  // Stops after the first header and 10 of its 40 data bytes, so the empty calls come while a
  // stream is still open. A size of 0 is accepted with a null pointer and with a real one.
  Feed(parser, stream, 0, 30);
  std::vector<Seen> before = SeenBy(parser);
  parser.Parse(0, nullptr);
  parser.Parse(0, stream.data());
  EXPECT_EQ(SeenBy(parser), before);
  Feed(parser, stream, 30, stream.size());
  EXPECT_EQ(SeenBy(parser), Expected());
}

TEST_F(Win32StreamParserTest, DataIsTakenFromTheFront) {
  Parser parser("KWin32StreamParser");
  Bytes data = Filled(10, 1);
  Bytes stream = Record(1, u"", data);
  Feed(parser, stream, 0, stream.size());
  Parser::KStreamInfo& info = *parser.GetStreams()[0];
  // After this 7 bytes are left and offsets count from the new front: GetData(2) has 5 bytes,
  // GetData(7) is just at the end and empty, and 8 is refused.
  info.RemoveData(3);
  EXPECT_EQ(Bytes(info.GetData(0).begin(), info.GetData(0).end()),
            Bytes(data.begin() + 3, data.end()));
  EXPECT_EQ(info.GetData(2).size(), 5u);
  EXPECT_EQ(info.GetData(7).size(), 0u);
  EXPECT_EQ(RaisedBy([&] { (void)info.GetData(8); }).code, SVC_BAD_ARGUMENT);
  kbase_fixture::Raised raised = RaisedBy([&] { info.RemoveData(8); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "KB::KWin32StreamParser::KStreamInfo::RemoveData");
  // The refused removal must leave all 7 bytes in place; it may not take what there is and then
  // complain.
  EXPECT_EQ(info.GetData(0).size(), 7u);
  info.RemoveData(7);
  EXPECT_TRUE(info.GetData(0).empty());
  // Removing nothing is allowed even on an empty stream, while a single byte is already too much.
  info.RemoveData(0);
  EXPECT_EQ(RaisedBy([&] { info.RemoveData(1); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(Win32StreamParserTest, LookupsFindTheFirstStreamOfAnIdAndName) {
  Parser parser("KWin32StreamParser");
  Bytes stream = FileStream();
  Feed(parser, stream, 0, stream.size());
  Parser const& seen = parser;
  ASSERT_NE(seen.LookupStream(9, ""), nullptr);
  // Streams 3, 4 and 5 all have id 9 and no name; the earliest wins. The calls below show that id
  // and name must both match and that the case of the name counts.
  EXPECT_EQ(seen.LookupStream(9, ""), parser.GetStreams()[3].get());
  EXPECT_EQ(&parser.FindStream(4, ":ads:$DATA"), parser.GetStreams()[2].get());
  EXPECT_EQ(seen.LookupStream(4, ":ADS:$DATA"), nullptr);
  EXPECT_EQ(seen.LookupStream(4, ""), nullptr);
  EXPECT_EQ(parser.LookupStream(2, ""), nullptr);
  // The two lookups differ only in how they report a miss: LookupStream returns null, FindStream
  // raises SVC_NOT_FOUND.
  kbase_fixture::Raised raised = RaisedBy([&] { (void)seen.FindStream(2, ""); });
  EXPECT_EQ(raised.code, SVC_NOT_FOUND);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "KB::KWin32StreamParser::FindStream");
}

// Streams the user has opened and emptied go at the next buffer, except the last one, which may
// still receive data or need closing when the next record shows; one whose data or header the
// user has not taken stays as well.
TEST_F(Win32StreamParserTest, StreamsTakenAreDroppedSoManyBlocksHoldOneEntry) {
  Parser parser("KWin32StreamParser");
  for (int i = 0; i < 100000; ++i) {
    Bytes const block = Record(9, u"", Filled(16, static_cast<uint8_t>(i)));
    parser.Parse(static_cast<uint32_t>(block.size()), block.data());
    // The block before, kept until now, and this one.
    ASSERT_EQ(parser.GetStreams().size(), i == 0 ? 1u : 2u) << i;
    Parser::KStreamInfo& info = *parser.GetStreams().back();
    ASSERT_EQ(Bytes(info.GetData(0).begin(), info.GetData(0).end()),
              Filled(16, static_cast<uint8_t>(i)));
    // Both steps are needed for the block to be dropped. On the next call it is still the last
    // entry and stays; on the call after that it goes, which keeps the list at two.
    info.GetHeader().Release();
    info.RemoveData(16);
  }
  // The front entry is the emptied block before the last, and a lookup still finds it until a
  // later buffer drops it.
  EXPECT_EQ(parser.LookupStream(9, ""), parser.GetStreams().front().get());

  Parser held("KWin32StreamParser");
  Bytes stream = FileStream();
  Feed(held, stream, 0, stream.size());
  auto& streams = held.GetStreams();
  streams[0]->GetHeader().Release();
  streams[0]->RemoveData(40);         // taken: goes
  streams[1]->GetHeader().Release();  // data left: stays
  streams[2]->RemoveData(12);         // header left: stays
  streams[5]->GetHeader().Release();  // the last one: stays
  Bytes more = Record(1, u"", Filled(2, 8));
  Feed(held, more, 0, more.size());
  std::vector<Seen> expected = Expected();
  // With stream 0 gone the others move down by one, so the old streams 1, 2 and 5 are entries 0, 1
  // and 4 below. Five kept streams and the new one make six.
  expected.erase(expected.begin());
  expected[0].headerSize = 0;
  expected[1].data.clear();
  expected[4].headerSize = 0;
  expected.push_back({1, "", Filled(2, 8), 20});
  EXPECT_EQ(SeenBy(held), expected);
  EXPECT_EQ(held.LookupStream(3, ""), nullptr);
}

TEST_F(Win32StreamParserTest, NameSizesOddOrAboveTheLargestNameAreRefused) {
  // The limit is 2,048 bytes, or 1,024 units, and the size must be even. The case 0xFFFFFFFE is
  // even but huge: adding the 20 header bytes in 32 bits would wrap to 18 and look small.
  struct {
    char const* name;
    uint32_t nameSize;
    bool sound;
  } const cases[] = {
      {"odd", 3, false},
      {"one", 1, false},
      {"2,050 bytes", 2050, false},
      {"2,049 bytes", 2049, false},
      {"above 4 GiB less 20", 0xFFFFFFFE, false},
      {"2,048 bytes", 2048, true},
      {"two", 2, true},
  };
  for (auto const& c : cases) {
    Bytes stream(20, 0);
    bytes::PutU32(stream.data(), 4);
    bytes::PutU64(stream.data() + 8, 1);
    bytes::PutU32(stream.data() + 16, c.nameSize);
    // A sound record gets its whole name and the one data byte its header announces. A bad one
    // gets just 2 bytes, enough to make a second call after the cut at 20.
    stream.resize(20 + (c.sound ? c.nameSize + 1 : 2), 'a');
    for (size_t cut : {size_t{20}, stream.size()}) {
      Parser parser("KWin32StreamParser");
      kbase_fixture::Raised raised = RaisedBy([&] { Feed(parser, stream, 0, cut); });
      if (c.sound) {
        EXPECT_EQ(raised.code, 0u) << c.name;
        // With only the 20 bytes fed, the name is still to come, so no stream is listed yet.
        EXPECT_EQ(parser.GetStreams().size(), cut == 20 ? 0u : 1u) << c.name;
        continue;
      }
      // At 20 bytes the header is known bad: that call or the next refuses, and so does every
      // later one until the parser is reset.
      if (raised.code == 0) raised = RaisedBy([&] { Feed(parser, stream, 20, stream.size()); });
      EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT) << c.name << " cut " << cut;
      EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL) << c.name;
      EXPECT_EQ(raised.function, "KB::KWin32StreamParser::Parse") << c.name;
      EXPECT_TRUE(parser.GetStreams().empty()) << c.name;
      EXPECT_EQ(RaisedBy([&] { Feed(parser, stream, 0, 1); }).code, SVC_BAD_ARGUMENT) << c.name;
      // Reset must clear the refusal as well as the bytes kept, or the good record below would be
      // refused too.
      parser.Reset();
      Bytes good = Record(1, u"", {1});
      Feed(parser, good, 0, good.size());
      EXPECT_EQ(SeenBy(parser), (std::vector<Seen>{{1, "", {1}, 20}})) << c.name;
    }
  }
}

TEST_F(Win32StreamParserTest, ResetStartsAFreshFile) {
  Parser parser("KWin32StreamParser");
  Bytes stream = FileStream();
  // The first record ends at 60 and the second header at 80, so 5 of the second stream's 33 data
  // bytes have arrived.
  Feed(parser, stream, 0, 85);  // inside the second record's data
  ASSERT_EQ(parser.GetStreams().size(), 2u);
  parser.Reset();
  EXPECT_TRUE(parser.GetStreams().empty());
  EXPECT_EQ(parser.LookupStream(3, ""), nullptr);
  Feed(parser, stream, 0, stream.size());
  EXPECT_EQ(SeenBy(parser), Expected());
  // Reset in the middle of a header drops its bytes too.
  parser.Reset();
  // If these 7 bytes survived the reset, the next header would be read 7 bytes off and every field
  // would be wrong.
  Feed(parser, stream, 0, 7);
  parser.Reset();
  Feed(parser, stream, 0, stream.size());
  EXPECT_EQ(SeenBy(parser), Expected());
}

TEST_F(Win32StreamParserTest, NamesEndAtTheirFirstZeroUnit) {
  Parser parser("KWin32StreamParser");
  // The length of 4 is given because the constructor would otherwise stop at the zero unit. The
  // name takes 8 bytes, so the header is 28 bytes and the data byte follows the whole name, not
  // the part before the zero.
  Bytes stream = Record(4, std::u16string(u":a\0b", 4), {7});
  Feed(parser, stream, 0, stream.size());
  ASSERT_EQ(parser.GetStreams().size(), 1u);
  EXPECT_EQ(std::string(static_cast<char const*>(parser.GetStreams()[0]->GetName())), ":a");
  EXPECT_EQ(parser.GetStreams()[0]->GetHeader().Size(), 28u);
  EXPECT_EQ(parser.GetStreams()[0]->GetData(0).size(), 1u);
}

}  // namespace
