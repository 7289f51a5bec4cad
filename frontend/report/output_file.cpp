#include "frontend/report/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fe {
namespace {

// Closes the descriptor and removes the temporary file unless Keep() is called.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor, reporting the error close() gives.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  void Keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

bool Fail(const std::string& path, int err, std::string& error) {
  error = "cannot write " + path + ": " + std::strerror(err);
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, std::string& error) {
  if (path.empty()) return Fail(path, ENOENT, error);
  // The temporary name sits in the target's folder so the rename never crosses
  // file systems; mkstemp makes it unique against concurrent writers.
  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return Fail(path, errno, error);
  TempFile tmp(fd, name.data());

  // mkstemp creates the file 0600: give it the mode of the file it replaces,
  // or the one a plain open would.
  struct stat old {};
  mode_t mode;
  if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(tmp.fd(), mode) != 0) return Fail(path, errno, error);

  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(tmp.fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(path, errno, error);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(tmp.fd()) != 0) return Fail(path, errno, error);
  if (!tmp.Close()) return Fail(path, errno, error);
  if (rename(tmp.path().c_str(), path.c_str()) != 0) return Fail(path, errno, error);
  tmp.Keep();
  return true;
}

}  // namespace fe
