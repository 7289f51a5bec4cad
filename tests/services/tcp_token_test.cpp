// The access token of a TCP server: only a peer that sends it first is
// heard, and its file is owner-only, fresh per server and removed with it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

std::string ReadToken(const std::string& path) {
  std::string token;
  std::ifstream(path) >> token;
  return token;
}

// A plain TCP connection to the channel, sending what the test says.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawPeer() { ::close(fd_); }
  void Send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void EndSending() { ::shutdown(fd_, SHUT_WR); }
  // True when the channel closed the connection without sending anything.
  bool ClosedSilently(int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char byte;
    const ssize_t count = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

TEST(ServicesTcpToken, OnlyAPeerThatSendsTheTokenFirstIsHeard) {
  struct Case {
    const char* name;
    // What comes before the frame, made from the real token.
    std::string (*preamble)(const std::string& token);
    bool end_sending;  // the peer ends its side after sending
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"no token", [](const std::string&) { return std::string(); }, false, "wrong access token"},
      {"one character wrong",
       [](const std::string& token) {
         std::string wrong = token;
         wrong[40] = wrong[40] == '0' ? '1' : '0';
         return wrong;
       },
       false, "wrong access token"},
      {"in upper case",
       [](const std::string& token) {
         std::string upper = token;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       },
       false, "wrong access token"},
      {"half the token, then the end", [](const std::string& token) { return token.substr(0, 32); }, true,
       "before it sent the access token"},
      {"nothing within the time", nullptr, false, "no access token within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness harness(Transport::kTcp, [](TssServerOptions& options) { options.partial_frame_timeout_ms = 300; });
    FunctionListener listener("replying", ReplyToAll());
    harness.service().AddServiceCommandListener(&listener);
    const std::string token = ReadToken(harness.service().TokenPath());
    ASSERT_EQ(token.size(), 64u);

    RawPeer peer(harness.service().Port());
    if (c.preamble != nullptr) {
      // The frame comes along, so a channel that skipped the check would
      // deliver it.
      std::string bytes = c.preamble(token);
      // Longer than the token, so it cannot pass for a token still coming.
      if (!c.end_sending) bytes += Frame(MakeCall(1, "IsEnabled", std::string(80, 's')));
      peer.Send(bytes);
    }
    if (c.end_sending) peer.EndSending();
    harness.PollFor(500);
    EXPECT_EQ(listener.calls, 0);
    EXPECT_EQ(harness.service().ConnectionCount(), 0u);
    EXPECT_TRUE(peer.ClosedSilently(1000));
    EXPECT_NE(log.Find({"connection 1", c.log_part}), "") << log.All();

    // A front end with the token is served by the same channel.
    std::string error;
    std::unique_ptr<TssClient> client = TssClient::ConnectTcp(harness.service().Port(), error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->Send(MakeCall(2, "IsEnabled")));
    ASSERT_TRUE(harness.PollDelivered(1));
    tdp::DebugCommand reply;
    ASSERT_TRUE(client->Receive(reply, 2000));
    EXPECT_EQ(reply.reply_to(), 2);
  }
}

TEST(ServicesTcpToken, TheTokenFileIsOwnerOnlyFreshPerServerAndRemovedWithIt) {
  TempDir dir;
  const std::string path = dir.path() + "/channel.token";
  std::vector<std::string> tokens;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const mode_t old_mask = ::umask(0);  // the widest the host could have
    Harness harness(Transport::kTcp, [&](TssServerOptions& options) { options.tcp_token_path = path; });
    ::umask(old_mask);
    EXPECT_EQ(harness.service().TokenPath(), path);
    struct stat status;
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    std::string content;
    {
      std::ifstream file(path);
      content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(content.size(), 65u);
    EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(content.back(), '\n');
    tokens.push_back(content);

    std::string error;
    std::unique_ptr<TssClient> client = TssClient::ConnectTcp(harness.service().Port(), path, error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->Send(MakeCall(1, "IsEnabled")));
    ASSERT_TRUE(harness.PollDelivered(1));
    harness.Destroy();
    EXPECT_NE(::lstat(path.c_str(), &status), 0);
  }
  EXPECT_NE(tokens[0], tokens[1]);

  // A file someone else put at the path meanwhile is left alone.
  {
    Harness harness(Transport::kTcp, [&](TssServerOptions& options) { options.tcp_token_path = path; });
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "not the server's\n";
    harness.Destroy();
    EXPECT_EQ(ReadToken(path), "not");
  }

  // Without a path the token goes to the default place of the port.
  Harness harness(Transport::kTcp);
  EXPECT_EQ(harness.service().TokenPath(), TssFrontendService::DefaultTokenPath(harness.service().Port()));
  struct stat status;
  ASSERT_EQ(::lstat(harness.service().TokenPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace services_test
