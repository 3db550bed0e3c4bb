// Writing the credentials file of a fleet: all of it or nothing, readable by its owner only.
#include "services/accounts/accounts_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/errno_text.hpp"

namespace fleetsim::services::accounts {

namespace {

// Written as nlohmann writes a string: only what JSON requires is escaped, so
// a password reads in the file as it is.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives the finished file its name; without `replace`, only if the name is free.
int publish(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string credentialsText(const std::vector<ClientCredentials>& entries) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ClientCredentials& e = entries[i];
    out += "  {\"username\": " + jsonString(e.Jid) + ", \"password\": " + jsonString(e.Credential) +
           ", \"host\": " + jsonString(e.Host) + ", \"port\": " + std::to_string(e.Port) +
           ", \"ping\": " + std::to_string(e.Ping) + "}";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

std::string writeCredentialsFile(const std::string& path,
                                 const std::vector<ClientCredentials>& entries, bool replace) {
  const std::string directory = directoryOf(path);
  std::string temp = directory + "/." + baseName(path) + ".XXXXXX";
  // mkostemp creates the file with O_CREAT|O_EXCL and mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file in " + directory + ": " + support::errno_text(errno);
  std::string text = credentialsText(entries);
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  std::fill(text.begin(), text.end(), '\0');  // the passwords do not linger in freed memory
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + support::errno_text(err);
  }
  if (int e = publish(temp, path, replace); e != 0) {
    ::unlink(temp.c_str());
    if (e == EEXIST) return path + " exists already";
    return "cannot name the file " + path + ": " + support::errno_text(e);
  }
  // The new name lasts through a crash once the directory is on disk too.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace fleetsim::services::accounts
