// Fuzzes the shadow-copy client's reader over arbitrary sequences of the data stream's read
// buffers. The input is a run of buffers, each a byte of flags (bit 0 a data buffer, bit 1 a
// length claimed past its bytes), a length byte and that many data bytes, then read sizes (a
// byte each, 0 to 255). Every read must give exactly what a plain model of the reader gives:
// one attribute buffer passed over per fresh buffer, data in order, a buffer whose claim passes
// its bytes refused with 4055, the end of the buffers the source's status; and every buffer
// taken goes back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvamio.h"
#include "vam_fuzz_buffers.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Planned {
  bool data;
  bool overclaimed;
  std::string bytes;
};

// The reader's rule, kept apart from its code.
class Model {
 public:
  explicit Model(std::vector<Planned> const& buffers) : buffers_(buffers) {}

  // The bytes of the read, or false with the status that ends it.
  bool Read(size_t size, std::string& out, uint32_t& status) {
    out.clear();
    while (out.size() < size) {
      if (!held_) {
        if (next_ == buffers_.size()) return Fail(vam_fuzz_buffers::kEnd, status);
        current_ = next_++;
        if (!buffers_[current_].data) {
          if (next_ == buffers_.size()) return Fail(vam_fuzz_buffers::kEnd, status);
          current_ = next_++;
        }
        if (buffers_[current_].overclaimed) return Fail(vam::kStatusCorruptStream, status);
        held_ = true;
        offset_ = 0;
      }
      std::string const& bytes = buffers_[current_].bytes;
      size_t step = std::min(bytes.size() - offset_, size - out.size());
      out += bytes.substr(offset_, step);
      offset_ += step;
      if (offset_ == bytes.size()) held_ = false;
    }
    return true;
  }

 private:
  bool Fail(uint32_t code, uint32_t& status) {
    status = code;
    held_ = false;
    return false;
  }

  std::vector<Planned> const& buffers_;
  size_t next_ = 0;
  size_t current_ = 0;
  size_t offset_ = 0;
  bool held_ = false;
};

class Reader : public vam::KBundleClientIo {
 public:
  explicit Reader(vam_fuzz_buffers::Buffers& buffers)
      : vam::KBundleClientIo(buffers.Calls(), "KBundleClientIo") {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vam_fuzz_node::Start("vamclientio_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 16384) return 0;
  std::vector<Planned> planned;
  size_t at = 0;
  while (at + 2 <= size && planned.size() < 64) {
    uint8_t flags = data[at];
    size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    if (flags & 0x80) break;  // the read sizes begin
    planned.push_back({(flags & 1) != 0, (flags & 2) != 0,
                       std::string(reinterpret_cast<char const*>(data) + at + 2, length)});
    at += 2 + length;
  }
  if (at < size) ++at;
  auto buffers = std::make_unique<vam_fuzz_buffers::Buffers>();
  for (Planned const& buffer : planned) {
    uint32_t length = static_cast<uint32_t>(buffer.bytes.size());
    buffers->Queue(buffer.data ? 1 : 0, reinterpret_cast<uint8_t const*>(buffer.bytes.data()),
                   length, buffer.overclaimed);
  }
  {
    Model model(planned);
    Reader reader(*buffers);
    for (; at < size; ++at) {
      size_t wanted = data[at];
      std::string expected;
      uint32_t status = 0;
      bool done = model.Read(wanted, expected, status);
      std::string got(wanted, '\0');
      try {
        reader.Read(static_cast<uint32_t>(wanted), got.data());
        Check(done && got == expected);
      } catch (KB::KError const& error) {
        Check(!done && error.GetCcode() == status);
        break;  // the readers part ways after a failure's partial copy
      }
    }
  }
  Check(buffers->out == 0);
  return 0;
}
