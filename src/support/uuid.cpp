// Random (version 4) UUIDs in their canonical text form.
#include "support/uuid.hpp"

#include <array>
#include <cstring>

#include "support/random.hpp"

namespace fleetsim::support {

namespace {

// Random bytes drawn from the system's source in batches: every reply takes
// two identifiers, and one read of the source per identifier would be most of
// their cost. Each byte is handed out once.
struct RandomBatch {
  std::array<unsigned char, 512> bytes;
  std::size_t used = bytes.size();
};

void take_random(unsigned char* out, std::size_t n) {
  thread_local RandomBatch batch;
  if (batch.bytes.size() - batch.used < n) {
    crypto_random_bytes(batch.bytes.data(), batch.bytes.size());
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes.data() + batch.used, n);
  // What was handed out does not stay behind in memory.
  std::memset(batch.bytes.data() + batch.used, 0, n);
  batch.used += n;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  take_random(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash already in place
    out[at++] = hex[b[i] >> 4];
    out[at++] = hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace fleetsim::support
