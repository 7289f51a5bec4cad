// The Unix socket file: owner-only whatever the umask, removed at
// destruction, and what Create does with whatever already is at its path.

#include <gtest/gtest.h>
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

TEST(ServicesSocketFile, WhatIsAlreadyAtThePath) {
  struct Case {
    const char* name;
    // Puts something at the path; returns a descriptor to close afterwards
    // (or -1).
    std::function<int(const std::string& path)> prepare;
    bool created;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"socket file left by a server that is gone",
       [](const std::string& path) {
         ::close(BoundSocket(path, false));
         return -1;
       },
       true, ""},
      {"a server listening there",
       [](const std::string& path) { return BoundSocket(path, true); }, false, "another server listens"},
      {"a regular file", [](const std::string& path) {
         std::ofstream(path) << "keep me";
         return -1;
       },
       false, "not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/frontend.sock";
    const int fd = c.prepare(path);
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
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace services_test
