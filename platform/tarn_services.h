// The debugger services library (TarnServices.so): the front-end service
// channel.
//
// The host process (the debugger) makes one TssFrontendService and opens a
// server on it: a Unix domain socket (created with owner-only permissions)
// or a TCP port bound to loopback. Front ends connect and send debug
// protocol envelopes (tdp::DebugCommand), each framed as protobuf's
// length-delimited form: a varint size, then the message. Envelopes are
// parsed with the RPC extension registered.
//
// Every received envelope is handed to each registered command listener in
// turn, on the host's thread, one at a time (the host drives the channel
// with Poll). A listener answers through the command channel: SendReply or
// SendFailureReply with the envelope object it was handed; the reply goes
// back to the connection the envelope came from. A reply marks the envelope
// as message_type REPLY with reply_to = the request's id; a failed reply also
// sets failed, failure_reason and kernel_result_code.
//
// Bad input never stops the host or disturbs another connection: a frame
// that is truncated at disconnect, larger than the frame limit, not
// parseable or not initialised gets a clear error (a failed reply where the
// envelope could be read, otherwise a logged line and a closed connection).
//
// The channel is single-threaded: the host calls Poll, and listeners are
// added, removed and answer, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#define TSS_API __attribute__((visibility("default")))

namespace tdp {
class DebugCommand;
}

// Where a delivered envelope came from. Listeners do not need it; the
// channel uses it to route replies.
struct TssCommandOrigin {
  uint64_t connection = 0;
};

class TSS_API TssFrontendServiceListener {
 public:
  // `name` must outlive the listener.
  explicit TssFrontendServiceListener(const char* name);
  virtual ~TssFrontendServiceListener();
  // Called for every received envelope while the listener is registered.
  // The listener may change `command` and reply with it.
  virtual void HandleServiceCommand(const TssCommandOrigin& origin, tdp::DebugCommand& command) = 0;
  // True when the listener wants no more commands; the channel then drops it.
  virtual bool Done();

  const char* ListenerName() const { return listener_name_; }

 private:
  const char* listener_name_;
};

// How a listener answers. Both operations take the envelope object the
// channel handed to the listener (during that delivery).
class TSS_API TssCommandChannel {
 public:
  virtual void SendReply(tdp::DebugCommand& command) = 0;
  virtual void SendFailureReply(tdp::DebugCommand& command, const std::string& reason, int code) = 0;

 protected:
  virtual ~TssCommandChannel() = default;
};

struct TssServerOptions {
  // Exactly one of the two: a Unix domain socket path, or a loopback TCP
  // port (0: any free port).
  std::string unix_path;
  bool use_tcp = false;
  uint16_t tcp_port = 0;
  // Frames above this size are refused and their connection closed.
  uint32_t max_frame_bytes = 64u << 20;
};

class TSS_API TssFrontendService {
 public:
  // The process's channel, or null when the host made none.
  static TssFrontendService* GetFrontendService();

  void AddServiceCommandListener(TssFrontendServiceListener* listener);
  void RemoveServiceCommandListener(TssFrontendServiceListener* listener);
  TssCommandChannel& CommandChannel();

  // ---- host side ----
  // Makes the process's channel (one at a time) and opens its server.
  // Null, with the reason in `error`, when the server cannot be opened.
  static std::unique_ptr<TssFrontendService> Create(const TssServerOptions& options, std::string& error);
  ~TssFrontendService();

  // Accepts connections, reads frames and delivers complete envelopes,
  // waiting at most `timeout_ms` (0: do not wait, -1: until something
  // happens). Returns the number of envelopes delivered (handed to the
  // listeners, counted also when none is registered; an envelope answered
  // with a failure by the channel itself is not delivered).
  int Poll(int timeout_ms);
  // The TCP port the server listens on (0 for a Unix socket).
  uint16_t Port() const;
  const std::string& UnixPath() const;
  size_t ConnectionCount() const;

  // Diagnostics are single lines; by default each goes to standard error
  // with the prefix "TarnServices: ". A host (or a test) may take them
  // instead; an empty handler restores standard error. The handler gets the
  // line without prefix and line end.
  using LogHandler = std::function<void(const std::string& line)>;
  static void SetLogHandler(LogHandler handler);

  TssFrontendService(const TssFrontendService&) = delete;
  TssFrontendService& operator=(const TssFrontendService&) = delete;

 private:
  class Impl;
  explicit TssFrontendService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A front end's side of the channel, for hosts' tests and tools: connects,
// sends envelopes and reads replies (blocking, with a timeout).
class TSS_API TssClient {
 public:
  ~TssClient();
  static std::unique_ptr<TssClient> ConnectUnix(const std::string& path, std::string& error);
  static std::unique_ptr<TssClient> ConnectTcp(uint16_t port, std::string& error);

  bool Send(const tdp::DebugCommand& command);
  // Sends raw bytes (for testing bad input).
  bool SendRaw(const std::string& bytes);
  // Reads one framed envelope; false on timeout, end of stream or bad frame.
  bool Receive(tdp::DebugCommand& command, int timeout_ms);
  // True when the server has closed the connection (waits up to timeout_ms).
  bool WaitClosed(int timeout_ms);
  void Close();

 private:
  explicit TssClient(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};
