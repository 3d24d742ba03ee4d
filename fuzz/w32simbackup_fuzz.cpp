// Fuzzes the Win32 stand-in's backup-stream writer with arbitrary bytes on a world of one
// volume: the bytes as a whole stream of headers, cut into pieces of a size the input picks,
// must never crash or hang the writer, whatever sizes, offsets, descriptors and reparse records
// they claim; and the bytes as the data of one well-formed data stream must land exactly.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "w32sim/backup.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The world, made once for the run and removed at its end; held where the end of the run does
// not destroy it before it is removed.
const fs::path& Volume() {
  static const fs::path* const volume = [] {
    std::string pattern = (fs::temp_directory_path() / "w32simbackup-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    const fs::path world = pattern;
    fs::create_directories(world / "c");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Volume().parent_path(), ignored);
    });
    return new fs::path(world / "c");
  }();
  return *volume;
}

// Writes `stream` onto a fresh empty file in pieces of `piece` bytes: whether all of it went.
bool WriteStream(const std::string& stream, size_t piece) {
  std::error_code ignored;
  fs::remove_all(Volume() / "t", ignored);
  const HANDLE file = CreateFileW(u"C:\\t", GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_NEW,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  Require(file != INVALID_HANDLE_VALUE);
  void* context = nullptr;
  bool whole = true;
  for (size_t at = 0; at < stream.size() && whole; at += piece) {
    std::string part = stream.substr(at, piece);
    DWORD written = 0;
    whole = BackupWrite(file, reinterpret_cast<BYTE*>(part.data()),
                        static_cast<DWORD>(part.size()), &written, FALSE, TRUE, &context) != 0;
    Require(!whole || written == part.size());
  }
  Require(BackupWrite(file, nullptr, 0, nullptr, TRUE, FALSE, &context) != 0);
  Require(context == nullptr);
  Require(CloseHandle(file) != 0);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)WriteStream(bytes, piece);
  // The same bytes as one data stream.
  std::string stream;
  for (const uint64_t field : {uint64_t{BACKUP_DATA}, uint64_t{0}}) {
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>(field >> (8 * i)));
  }
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>(bytes.size() >> (8 * i)));
  stream.append(4, '\0');
  Require(WriteStream(stream + bytes, piece));
  std::ifstream in(Volume() / "t", std::ios::binary);
  Require(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
  return 0;
}
