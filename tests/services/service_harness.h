// Helpers for the tests of the front-end service channel: a channel on a
// Unix socket in a private temporary directory or on a loopback TCP port,
// bounded polling, a listener made of a function, a capture of the channel's
// diagnostics and envelope builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

namespace services_test {

enum class Transport { kUnix, kTcp };

inline std::ostream& operator<<(std::ostream& out, Transport transport) {
  return out << (transport == Transport::kUnix ? "Unix" : "Tcp");
}

inline std::string TransportName(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kUnix ? "Unix" : "Tcp";
}

// A directory of its own under /tmp (short enough for a socket path),
// removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tss_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the channel's diagnostics while it lives.
class LogCapture {
 public:
  LogCapture() {
    TssFrontendService::SetLogHandler([this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() { TssFrontendService::SetLogHandler(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }
  // The first line holding every one of `parts`, or "" when none does.
  std::string Find(const std::vector<std::string>& parts) const {
    for (const std::string& line : lines_) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
    }
    return "";
  }
  std::string All() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

// A listener whose behaviour is a function of the test.
class FunctionListener : public TssFrontendServiceListener {
 public:
  using Handler = std::function<void(const TssCommandOrigin&, tdp::DebugCommand&)>;
  explicit FunctionListener(const char* name, Handler handler = nullptr)
      : TssFrontendServiceListener(name), handler_(std::move(handler)) {}
  void HandleServiceCommand(const TssCommandOrigin& origin, tdp::DebugCommand& command) override {
    ++calls;
    received.push_back(command);
    if (handler_) handler_(origin, command);
  }
  bool Done() override {
    ++done_queries;
    return done;
  }

  int calls = 0;
  int done_queries = 0;
  bool done = false;
  std::vector<tdp::DebugCommand> received;  // as handed over, before the handler

 private:
  Handler handler_;
};

// Answers every envelope with a successful reply through the channel.
inline FunctionListener::Handler ReplyToAll() {
  return [](const TssCommandOrigin&, tdp::DebugCommand& command) {
    TssFrontendService::GetFrontendService()->CommandChannel().SendReply(command);
  };
}

// The channel under test and its clients.
class Harness {
 public:
  explicit Harness(Transport transport, uint32_t max_frame_bytes = 64u << 20)
      : Harness(transport, [max_frame_bytes](TssServerOptions& options) {
          options.max_frame_bytes = max_frame_bytes;
        }) {}
  // `adjust` sets the options the test is about.
  Harness(Transport transport, const std::function<void(TssServerOptions&)>& adjust) : transport_(transport) {
    TssServerOptions options;
    if (transport == Transport::kUnix) {
      options.unix_path = dir_.path() + "/frontend.sock";
    } else {
      options.use_tcp = true;
    }
    adjust(options);
    std::string error;
    service_ = TssFrontendService::Create(options, error);
    EXPECT_NE(service_, nullptr) << error;
  }

  TssFrontendService& service() { return *service_; }
  void Destroy() { service_.reset(); }
  const TempDir& dir() const { return dir_; }

  // A connected client, accepted by the channel before it returns (told by
  // the connection count, so no other client may be leaving meanwhile).
  std::unique_ptr<TssClient> Connect() {
    std::string error;
    std::unique_ptr<TssClient> client = transport_ == Transport::kUnix
                                            ? TssClient::ConnectUnix(service_->UnixPath(), error)
                                            : TssClient::ConnectTcp(service_->Port(), error);
    EXPECT_NE(client, nullptr) << error;
    const size_t before = service_->ConnectionCount();
    EXPECT_TRUE(PollUntil([&] { return service_->ConnectionCount() > before; }));
    return client;
  }

  // A client that is not waited for (the channel may refuse it).
  std::unique_ptr<TssClient> ConnectOnly() {
    std::string error;
    std::unique_ptr<TssClient> client = transport_ == Transport::kUnix
                                            ? TssClient::ConnectUnix(service_->UnixPath(), error)
                                            : TssClient::ConnectTcp(service_->Port(), error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // Polls until `done` holds; false after `timeout_ms`.
  bool PollUntil(const std::function<bool()>& done, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      delivered_ += service_->Poll(10);
    }
    return true;
  }

  // Polls until `count` more envelopes have been delivered.
  bool PollDelivered(int count, int timeout_ms = 3000) {
    const int target = delivered_ + count;
    return PollUntil([&] { return delivered_ >= target; }, timeout_ms);
  }

  // Polls for a while, for checks that something does not happen.
  void PollFor(int ms) {
    PollUntil([] { return false; }, ms);
  }

  int delivered() const { return delivered_; }

 private:
  Transport transport_;
  TempDir dir_;
  std::unique_ptr<TssFrontendService> service_;
  int delivered_ = 0;
};

// A remote method call as a front end sends it.
inline tdp::DebugCommand MakeCall(int64_t id, const std::string& method, const std::string& sender = "frontend") {
  tdp::DebugCommand command;
  command.set_message_type(tdp::DebugCommand::EXECUTE_REQUEST);
  command.set_id(id);
  command.set_sender_id(sender);
  tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
  call->set_methodname(method);
  return command;
}

// The varint form of `value`, as a frame size prefix.
inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// One frame around `command` (serialised without the initialisation check).
inline std::string Frame(const tdp::DebugCommand& command) {
  const std::string body = command.SerializePartialAsString();
  return Varint(body.size()) + body;
}

}  // namespace services_test
