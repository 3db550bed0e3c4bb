// The credentials file: one account per simulated display, and its load step.
#include "services/xmppService/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "support/errno_text.hpp"
#include "support/json_binding.hpp"
#include "support/logger.hpp"

namespace fleetsim::services {

constexpr auto json_fields(const ClientCredentials*) {
  namespace json = support::json;
  return std::array{
      json::field<&ClientCredentials::Jid>("username"),
      json::field<&ClientCredentials::Credential>("password"),
      json::field<&ClientCredentials::Host>("host"),
      json::field<&ClientCredentials::Port>("port"),
      json::field<&ClientCredentials::Ping>("ping"),
  };
}

namespace {

// Closes the descriptor on every path out of the reader.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, or the error text of the failed open or read. The file is
// read as it comes, not sized first: a device or a pipe (/dev/zero, a FIFO)
// has no size, and reading stops at the limit rather than at the end.
std::string readWholeFile(const std::string& path, std::string& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "open " + path + ": " + support::errno_text(errno);
    return {};
  }
  FileDescriptor file(fd);
  const std::string too_large = "read " + path + ": file is larger than " +
                                std::to_string(kMaxCredentialsFileSize >> 20) + " MiB";
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > kMaxCredentialsFileSize) {
    error = too_large;
    return {};
  }
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "read " + path + ": " + support::errno_text(errno);
      return {};
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxCredentialsFileSize) {
      error = too_large;
      return {};
    }
    if (content.size() + static_cast<std::size_t>(n) > content.capacity()) {
      // Grow by doubling, but never past the limit.
      content.reserve(std::min(std::max(2 * content.capacity(), std::size_t{1} << 20),
                               kMaxCredentialsFileSize));
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

ClientConfigs getClientConfigsFromFile(const std::string& filePath) {
  ClientConfigs result;
  try {
    const std::string text = readWholeFile(filePath, result.error);
    if (!result.error.empty()) return result;
    auto decoded =
        support::json::decode<std::vector<ClientCredentials>>(text, support::json::Mode::Strict);
    result.entries = std::move(decoded.value);
    result.error = std::move(decoded.error);
  } catch (const std::bad_alloc&) {
    // Start-up failures end the process the documented way, with the
    // TERMINATING line and exit status 1, not with an uncaught exception.
    result.entries = {};
    result.error = "read " + filePath + ": out of memory while reading or decoding the file";
  }
  return result;
}

std::vector<ClientCredentials> loadClientCredentials(const std::string& path) {
  ClientConfigs configs = getClientConfigsFromFile(path);
  if (!configs.error.empty()) {
    // "ERROR : " with its blank before the colon and the trailing "TERMINATING"
    // are the players' wording, which log parsers match.
    support::fatal("Unable to load credentials from file path " + path +
                   ", ERROR : " + configs.error + " TERMINATING");
  }
  support::log("Client credentials length " + std::to_string(configs.entries.size()));
  return std::move(configs.entries);
}

}  // namespace fleetsim::services
