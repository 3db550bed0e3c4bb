// Fuzz target: the credentials file reader on arbitrary file contents.
//
// The contents go into an in-memory file (memfd) read through its /proc
// path, so the real open/read/close path runs without touching the disk.
// Checks: an error leaves no entries (nothing half-done), a text that is not
// JSON gets "invalid JSON at line L, column C: ..." without any excerpt of
// the file (it could quote a password), and the reader leaves no descriptor
// open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "services/xmppService/credentials.hpp"

namespace {

int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int mem = ::memfd_create("credentials", MFD_CLOEXEC);
  FUZZ_CHECK(mem >= 0, "memfd_create");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(mem, data + written, size - written);
    FUZZ_CHECK(n > 0, "write to memfd");
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(mem);
  const int free_before = lowest_free_descriptor();

  const fleetsim::services::ClientConfigs configs =
      fleetsim::services::getClientConfigsFromFile(path);

  FUZZ_CHECK(lowest_free_descriptor() == free_before, "the reader left a descriptor open");
  ::close(mem);
  if (!configs.error.empty()) {
    FUZZ_CHECK(configs.entries.empty(), "entries kept from a file with an error: " + configs.error);
    if (configs.error.rfind("invalid JSON", 0) == 0) {
      FUZZ_CHECK(configs.error.rfind("invalid JSON at line ", 0) == 0, configs.error);
      FUZZ_CHECK(configs.error.find("last read") == std::string::npos, configs.error);
    }
  }
  return 0;
}
