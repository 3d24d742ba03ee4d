// Arbitrary bytes as the shadow-copy stream's outside records: a GET_PIECES reply split into its
// pieces, each described; GET_PIECES and SEND_PIECES request bodies, whose entries are described
// and which encode again to the same bytes; a version-2 file header through every reader, the
// change test, the conversion to version 1, renames and the dump; the same bytes as a version-1
// header renamed and dumped. Each either refuses the bytes with 36 or stays inside them; the bytes
// sit in a block of their exact size, so a read past them is caught.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_refusal.h"
#include "ods++/kvamheader.h"
#include "ods++/kvampieces.h"
#include "sup++/kerror.h"
#include "sup++/klog.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"

namespace {

using fuzz_files::Require;
using fuzz_refusal::Refusable;

void Pieces(std::span<uint8_t const> bytes) {
  Refusable([&] {
    std::vector<ODS::VamPiece> pieces = ODS::SplitVamPieces(bytes);
    size_t total = 0;
    std::vector<uint8_t> entries;
    for (ODS::VamPiece const& piece : pieces) {
      Require(piece.record >= bytes.data() &&
              piece.record + piece.length <= bytes.data() + bytes.size());
      total += piece.length;
      (void)ODS::VamPieceText(piece);
      (void)ODS::VamPieceShortText(ODS::GetVamPieceHeader({piece.record, piece.length}));
      ODS::AppendGiveBackEntry(entries, piece);
    }
    Require(total == bytes.size());
    Require(entries.size() == 56 * pieces.size());
  });
}

void Requests(std::span<uint8_t const> bytes) {
  for (bool get : {true, false}) {
    Refusable([&] {
      ODS::VamPiecesRequest request =
          get ? ODS::DecodeGetPieces(bytes) : ODS::DecodeSendPieces(bytes);
      Require(request.entries.size() % 56 == 0 &&
              request.entries.data() + request.entries.size() == bytes.data() + bytes.size());
      for (size_t at = 0; at < request.entries.size(); at += 56) {
        ODS::VamPieceHeader entry = ODS::GetVamPieceHeader(request.entries.subspan(at));
        Require(entry.length == 56);
        (void)ODS::VamPieceShortText(entry);
      }
      std::vector<uint8_t> again =
          get ? ODS::EncodeGetPieces(request.phase, request.object, request.entries)
              : ODS::EncodeSendPieces(request.object, request.entries);
      Require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    });
  }
}

void Headers(std::span<uint8_t const> bytes, KB::KLog& log) {
  namespace H = ODS::VamFileHeader;
  Refusable([&] { (void)H::FileAttributes(bytes); });
  Refusable([&] { (void)H::UniqueFileString(bytes); });
  Refusable([&] { (void)H::FilePath(bytes, 0); });
  Refusable([&] { (void)H::FilePath(bytes, 3); });
  Refusable([&] { (void)H::HasFileChanged(bytes, bytes); });
  std::vector<ODS::VamRename> renames = {{u"C:\\Data", u"E:\\New", true},
                                         {u"C:\\a", u"D:\\b", false}};
  std::vector<uint8_t> v1(bytes.begin(), bytes.end());
  Refusable([&] {
    ODS::KVamHeader::ConvertToV1FileHeder(v1);
    Require(v1.size() + 72 == bytes.size());
  });
  for (std::vector<uint8_t> const& record :
       {v1, std::vector<uint8_t>(bytes.begin(), bytes.end())}) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[record.empty() ? 1 : record.size()]);
    if (!record.empty()) std::memcpy(exact.get(), record.data(), record.size());
    std::span<uint8_t const> view(exact.get(), record.size());
    ODS::DumpVamRecord(log, view);
    ODS::DumpClassData(log, view);
    log.ClearBuffer();
    std::vector<uint8_t> renamed = record;
    Refusable([&] { (void)ODS::RenameFileHeaderV1(renames, renamed); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static KB::KLog* log = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return new KB::KLog(KB::TRACE_SOFTBUS, "Ods++", "KLog");
  }();
  if (size > 65536) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  std::span<uint8_t const> view(bytes.get(), size);
  Pieces(view);
  Requests(view);
  Headers(view, *log);
  return 0;
}
