// The Unix socket file: owner-only whatever the umask, removed at
// destruction, and what Create does with whatever already is at its path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

// A Unix socket bound to `path`; listening when `listen` is set.
int BoundSocket(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

TEST(ServicesSocketFile, IsOwnerOnlyWhateverTheUmaskAndRemovedAtDestruction) {
  const mode_t old_mask = ::umask(0);  // the widest the host could have
  TempDir dir;
  const std::string path = dir.path() + "/frontend.sock";
  TssServerOptions options;
  options.unix_path = path;
  std::string error;
  std::unique_ptr<TssFrontendService> service = TssFrontendService::Create(options, error);
  ::umask(old_mask);
  ASSERT_NE(service, nullptr) << error;
  EXPECT_EQ(service->UnixPath(), path);
  EXPECT_EQ(service->Port(), 0);

  struct stat status;
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());

  service.reset();
  EXPECT_NE(::lstat(path.c_str(), &status), 0);
  EXPECT_EQ(errno, ENOENT);
}

// Holds the lock of the server of `path` the way a server does; -1 when
// it cannot be had.
int HoldLock(const std::string& path) {
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServicesSocketFile, WhatIsAlreadyAtThePath) {
  struct Case {
    const char* name;
    // Puts something at the path; returns descriptors to close afterwards.
    std::function<std::vector<int>(const std::string& path)> prepare;
    bool created;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"socket file left by a server that is gone",
       [](const std::string& path) {
         ::close(BoundSocket(path, false));
         return std::vector<int>{};
       },
       true, ""},
      {"socket and lock files left by a server that is gone",
       [](const std::string& path) {
         ::close(HoldLock(path));
         ::close(BoundSocket(path, false));
         return std::vector<int>{};
       },
       true, ""},
      {"a server listening there",
       [](const std::string& path) { return std::vector<int>{BoundSocket(path, true)}; }, false,
       "another server listens"},
      // It refuses connections just like a stale file; its lock tells.
      {"a server that has bound the path and does not listen yet",
       [](const std::string& path) {
         const int lock = HoldLock(path);
         EXPECT_GE(lock, 0);
         return std::vector<int>{lock, BoundSocket(path, false)};
       },
       false, "another server uses"},
      {"a regular file", [](const std::string& path) {
         std::ofstream(path) << "keep me";
         return std::vector<int>{};
       },
       false, "not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/frontend.sock";
    const std::vector<int> fds = c.prepare(path);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    TssServerOptions options;
    options.unix_path = path;
    std::string error;
    std::unique_ptr<TssFrontendService> service = TssFrontendService::Create(options, error);
    EXPECT_EQ(service != nullptr, c.created) << error;
    if (c.created) {
      // A working server on the path.
      std::unique_ptr<TssClient> client = TssClient::ConnectUnix(path, error);
      EXPECT_NE(client, nullptr) << error;
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      EXPECT_NE(error.find(path), std::string::npos) << error;
      // Left as it was.
      struct stat after;
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    service.reset();
    for (int fd : fds) ::close(fd);
  }
}

TEST(ServicesSocketFile, TheServerRemovesOnlyTheFilesItMadeAndHoldsItsLockWhileItLives) {
  TempDir dir;
  const std::string path = dir.path() + "/frontend.sock";
  TssServerOptions options;
  options.unix_path = path;
  std::string error;
  std::unique_ptr<TssFrontendService> first = TssFrontendService::Create(options, error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(HoldLock(path), -1);

  // Its socket file is replaced by another server's meanwhile.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int other = BoundSocket(path, true);
  struct stat others;
  ASSERT_EQ(::lstat(path.c_str(), &others), 0);
  first.reset();
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, others.st_ino);
  ::close(other);

  // Its own files go with it, and the lock is free again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  first = TssFrontendService::Create(options, error);
  ASSERT_NE(first, nullptr) << error;
  first.reset();
  EXPECT_NE(::lstat(path.c_str(), &after), 0);
  EXPECT_NE(::lstat((path + ".lock").c_str(), &after), 0);
  const int lock = HoldLock(path);
  EXPECT_GE(lock, 0);
  ::close(lock);
}

}  // namespace
}  // namespace services_test
