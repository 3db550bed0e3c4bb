// The process-wide log on standard error, and the plain writer of standard output.
#include "support/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace fleetsim::support {
namespace {

struct Stream {
  int fd;
  std::mutex mutex;
  LineSink sink;
};

Stream& log_stream() {
  static Stream s{STDERR_FILENO, {}, {}};
  return s;
}
Stream& out_stream() {
  static Stream s{STDOUT_FILENO, {}, {}};
  return s;
}

// One write(2) for the whole block; a short write continues where it stopped.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(Stream& s, std::string_view block) {
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(block);
  } else {
    write_all(s.fd, block);
  }
}

}  // namespace

std::string format_log_line(const std::tm& when, std::string_view text) {
  char prefix[80];  // room for any int fields, so the format never truncates
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line;
  line.reserve(20 + text.size() + 1);
  line.append(prefix).append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return line;
}

void log(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  emit(log_stream(), format_log_line(local, text));
}

void fatal(std::string_view text) {
  log(text);
  std::_Exit(1);  // no orderly stop: other threads may be running
}

void write_stdout(std::string_view block) { emit(out_stream(), block); }

void set_log_sink(LineSink sink) {
  std::lock_guard lock(log_stream().mutex);
  log_stream().sink = std::move(sink);
}

void set_stdout_sink(LineSink sink) {
  std::lock_guard lock(out_stream().mutex);
  out_stream().sink = std::move(sink);
}

}  // namespace fleetsim::support
