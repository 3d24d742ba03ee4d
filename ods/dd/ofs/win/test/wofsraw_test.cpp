// Tests of the raw copy of encrypted files: every exported byte handed on once in buffers of
// stream 5, with or without a last chunk of length 0, buffer calls failing at each turn; the
// import given every byte of stream 5 whatever the system's room, ended by the object's end or
// refused at a buffer of another stream, every buffer it took given back once.
#include "wofsraw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wofsraw_fakes.h"

namespace {

using wofs_fakes::Piece;
using wofs_fakes::Sink;
using wofs_fakes::Source;

std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

// Runs an export of `chunks` (and a last chunk of length 0 with `endChunk`) into the sink: the
// read's answer, and in *answers each chunk's answer to the system.
uint32_t Export(wofs::RawExport* raw, Sink* sink, const std::vector<std::string>& chunks,
                bool endChunk, std::vector<uint32_t>* answers, uint32_t exportStatus = 0) {
  for (const std::string& chunk : chunks) {
    const uint32_t answer =
        wofs::ExportChunk(raw, sink, reinterpret_cast<const uint8_t*>(chunk.data()),
                          static_cast<uint32_t>(chunk.size()));
    answers->push_back(answer);
    // The system ends its export at the first answer other than 0.
    if (answer != 0) return wofs::ExportEnd(raw, sink, exportStatus);
  }
  if (endChunk) answers->push_back(wofs::ExportChunk(raw, sink, nullptr, 0));
  return wofs::ExportEnd(raw, sink, exportStatus);
}

TEST(WofsRawExportTest, EveryByteIsHandedOnOnceInOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> chunks;
    uint32_t room;
    bool endChunk;
    std::vector<size_t> buffers;
  };
  const Case cases[] = {
      {"chunks filling buffers exactly, ended by a chunk of 0", {100, 100}, 100, true, {100, 100}},
      {"a partial last buffer ended by a chunk of 0", {150}, 100, true, {100, 50}},
      {"a partial last buffer, the export ending without a chunk of 0",
       {150},
       100,
       false,
       {100, 50}},
      {"buffers exactly full, no chunk of 0", {100, 100}, 100, false, {100, 100}},
      {"chunks smaller than a buffer joined", {30, 30, 30, 30}, 100, false, {100, 20}},
      {"one chunk over many buffers",
       {1000},
       64,
       true,
       {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 40}},
      {"an empty file's raw form", {24}, 1 << 20, false, {24}},
      {"no chunk at all but the end", {}, 100, true, {}},
      {"no chunk at all", {}, 100, false, {}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    std::vector<std::string> chunks;
    std::string all;
    for (size_t size : one.chunks) {
      chunks.push_back(Pattern(size, static_cast<uint32_t>(chunks.size())));
      all += chunks.back();
    }
    wofs::RawExport raw;
    Sink sink(one.room);
    std::vector<uint32_t> answers;
    EXPECT_EQ(Export(&raw, &sink, chunks, one.endChunk, &answers), wofs::kRawEndOfStream);
    EXPECT_EQ(sink.Joined(), all);
    std::vector<size_t> sizes;
    for (const std::string& buffer : sink.buffers) sizes.push_back(buffer.size());
    EXPECT_EQ(sizes, one.buffers);
    EXPECT_FALSE(sink.Held());
    EXPECT_EQ(sink.misuse + sink.doubleTakes + sink.drops, 0u);
    EXPECT_EQ(raw.handed, all.size());
    EXPECT_EQ(raw.copied, all.size());
    // Every chunk but an ending one of length 0 answers 0 to the system.
    for (size_t at = 0; at < chunks.size(); ++at) EXPECT_EQ(answers[at], 0u);
    if (one.endChunk) {
      EXPECT_EQ(answers.back(), wofs::kRawEndOfStream);
    }
    // A second read hands on nothing more.
    EXPECT_EQ(wofs::ExportEnd(&raw, &sink, 0), wofs::kRawEndOfStream);
    EXPECT_EQ(sink.Joined(), all);
  }
}

TEST(WofsRawExportTest, ABufferCallFailingEndsOrStopsTheCopy) {
  struct Case {
    const char* what;
    uint32_t failTakeAt;
    uint32_t failHandAt;
    uint32_t status;
    uint32_t answer;     // the read's
    size_t handedBytes;  // what reached the data stream
    size_t chunksSeen;   // how many chunks the system gave before it stopped
    bool stopsCopying;   // later chunks answer 0 and are not copied
  };
  // Four chunks of 100 into buffers of 150.
  const Case cases[] = {
      {"the end of the object at the first take", 0, UINT32_MAX, 3085, 3085, 0, 1, false},
      {"the end of the stream at a later take", 1, UINT32_MAX, 3003, 3003, 150, 2, false},
      {"a cancel at a take", 1, UINT32_MAX, 66, 66, 150, 4, true},
      {"a cancel at a hand-over", UINT32_MAX, 0, 66, 66, 150, 4, true},
      {"the end of the object at a hand-over", UINT32_MAX, 1, 3085, 3085, 300, 3, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    std::vector<std::string> chunks(4);
    for (size_t i = 0; i < chunks.size(); ++i) chunks[i] = Pattern(100, static_cast<uint32_t>(i));
    wofs::RawExport raw;
    Sink sink(150);
    sink.failTakeAt = one.failTakeAt;
    sink.failHandAt = one.failHandAt;
    sink.failStatus = one.status;
    std::vector<uint32_t> answers;
    EXPECT_EQ(Export(&raw, &sink, chunks, false, &answers), one.answer);
    EXPECT_EQ(answers.size(), one.chunksSeen);
    EXPECT_EQ(raw.stopped, one.stopsCopying);
    if (one.stopsCopying) {
      for (uint32_t answer : answers) EXPECT_EQ(answer, 0u);
    }
    // A failed hand-over's buffer is the data stream's already: it still counts as handed.
    std::string handed = sink.Joined();
    if (one.failHandAt != UINT32_MAX) handed.resize(one.handedBytes);
    EXPECT_EQ(handed.size(), one.handedBytes);
    EXPECT_EQ(handed, (chunks[0] + chunks[1] + chunks[2] + chunks[3]).substr(0, one.handedBytes));
    EXPECT_FALSE(sink.Held());
    EXPECT_EQ(sink.misuse + sink.doubleTakes, 0u);
    EXPECT_EQ(wofs::ExportEnd(&raw, &sink, 0), wofs::kRawEndOfStream);
  }
}

TEST(WofsRawExportTest, TheExportsOwnFailureIsTheAnswerAndItsPartialBufferGoesBack) {
  wofs::RawExport raw;
  Sink sink(100);
  std::vector<uint32_t> answers;
  EXPECT_EQ(Export(&raw, &sink, {Pattern(150, 1)}, false, &answers, 19), 19u);
  EXPECT_EQ(sink.buffers.size(), 1u);
  EXPECT_EQ(sink.drops, 1u);
  EXPECT_FALSE(sink.Held());
}

// Pieces of stream 5 cut from `all` at `cuts`.
std::vector<Piece> Cut(const std::string& all, const std::vector<size_t>& sizes) {
  std::vector<Piece> pieces;
  size_t at = 0;
  for (size_t size : sizes) {
    pieces.push_back({wofs::kStreamRaw, all.substr(at, size)});
    at += size;
  }
  return pieces;
}

TEST(WofsRawImportTest, EveryByteOfStream5ReachesTheSystemWhateverItsRoom) {
  const std::string all = Pattern(1000, 9);
  struct Case {
    const char* what;
    std::vector<size_t> buffers;  // the write command's first, then the object's next ones
    std::vector<uint32_t> rooms;
    uint32_t end;
  };
  const Case cases[] = {
      {"one buffer, a room larger than it", {1000}, {4096}, 3085},
      {"many buffers, a room of one byte", {100, 400, 500}, {1}, 3085},
      {"rooms that cut buffers unevenly", {333, 333, 334}, {7, 65536, 250}, 3085},
      {"an empty buffer between others", {500, 0, 500}, {300}, 3085},
      {"the stream's end told as 3003", {600, 400}, {128}, 3003},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    std::vector<Piece> pieces = Cut(all, one.buffers);
    const Piece first = pieces.front();
    pieces.erase(pieces.begin());
    Source source(pieces, one.end);
    wofs::RawImport raw;
    wofs::ImportBegin(&raw, reinterpret_cast<const uint8_t*>(first.data.data()),
                      static_cast<uint32_t>(first.data.size()));
    std::string got;
    EXPECT_EQ(wofs_fakes::PullImport(&raw, &source, one.rooms, &got), 0u);
    EXPECT_EQ(wofs::ImportEnd(&raw, &source, 0), 0u);
    EXPECT_EQ(got, all);
    EXPECT_EQ(raw.taken, all.size());
    // The write command's own buffer is the data stream's to give back.
    EXPECT_EQ(source.taken, one.buffers.size() - 1);
    EXPECT_EQ(source.givenBack, source.taken);
    EXPECT_EQ(source.misuse, 0u);
    EXPECT_FALSE(source.Held());
  }
}

TEST(WofsRawImportTest, ABufferOfAnotherStreamOrAFailureEndsTheImport) {
  const std::string all = Pattern(300, 2);
  struct Case {
    const char* what;
    std::vector<Piece> next;
    uint32_t end;
    uint32_t importStatus;
    uint32_t answer;
    size_t delivered;  // bytes the system was given before the end
    uint32_t room = 50;
  };
  const Case cases[] = {
      {"stream 1 after stream 5", {{1, all.substr(100, 100)}}, 3085, 0, 3136, 100},
      {"stream 1 after more of stream 5 than the room",
       {{5, all.substr(100, 100)}, {1, all.substr(200, 100)}},
       3085,
       0,
       3136,
       200,
       70},
      {"stream 4 after more of stream 5",
       {{5, all.substr(100, 100)}, {4, all.substr(200, 100)}},
       3085,
       0,
       3136,
       200},
      {"a failing buffer call", {{5, all.substr(100, 100)}}, 19, 0, 19, 200},
      {"the system refusing what it was given", {{5, all.substr(100, 200)}}, 3085, 13, 13, 300},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    Source source(one.next, one.end);
    wofs::RawImport raw;
    wofs::ImportBegin(&raw, reinterpret_cast<const uint8_t*>(all.data()), 100);
    std::string got;
    const uint32_t pulled = wofs_fakes::PullImport(&raw, &source, {one.room}, &got);
    EXPECT_EQ(wofs::ImportEnd(&raw, &source, one.importStatus), one.answer);
    if (one.importStatus == 0) {
      EXPECT_EQ(pulled, one.answer);
    }
    EXPECT_EQ(got, all.substr(0, one.delivered));
    EXPECT_EQ(source.givenBack, source.taken);
    EXPECT_EQ(source.misuse, 0u);
    // Once ended, the import gives nothing more.
    uint8_t byte = 0;
    uint32_t filled = 1;
    const bool ended = raw.latched == wofs::kRawEndOfObject;
    EXPECT_EQ(wofs::ImportFill(&raw, &source, &byte, 1, &filled), ended ? 0u : raw.latched);
    EXPECT_EQ(filled, 0u);
  }
}

}  // namespace
