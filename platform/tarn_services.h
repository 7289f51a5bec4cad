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
// What one peer can cost the host is bounded (see TssServerOptions): the
// size and the parsed memory of one frame, the replies queued for a peer
// that does not read them (its input is not read meanwhile), the bytes of
// incomplete frames over all connections, the number of connections, the
// time a partial frame may sit idle, and the envelopes delivered per
// connection in one Poll (connections are served in turn). A failure text
// or diagnostic line names a bounded number of missing fields. An
// allocation failure while handling one peer's frame closes that peer.
// Running out of descriptors pauses accepting for a while (one diagnostic
// per episode); connected peers are served meanwhile.
//
// Unix socket: the socket file is owner-only, and `<path>.lock` is locked
// (flock) for the server's life, so a second server on the same path is
// refused even before the first listens; a socket file is taken for stale
// only when that lock is free and the socket refuses connections. The
// server removes only the socket file (and lock file) it made itself.
//
// Loopback TCP: any local user can connect, so a TCP server makes a random
// 32-byte access token and writes it, as 64 lowercase hex characters and a
// line end, into a file only the host's user can read (mode 0600, created
// before the port listens; TssServerOptions::tcp_token_path or
// DefaultTokenPath). Every TCP connection must send those 64 characters
// first; a connection whose first 64 bytes are not the token, or that has
// not sent them within partial_frame_timeout_ms, is closed with a
// diagnostic and nothing from it is delivered. The file is removed at
// destruction if it is still the one the server made.
//
// Destruction keeps sending queued replies for at most shutdown_flush_ms
// and logs what is dropped (per connection: bytes and replies).
//
// Diagnostics the library writes to standard error itself never kill the
// host with SIGPIPE: SIGPIPE is blocked in the writing thread for the write
// and one it raised is consumed; the process's SIGPIPE disposition is left
// as the host set it.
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
  // Front ends send calls with a few parameters (bytes to kilobytes); the
  // large messages, the reports, are replies, which this does not limit. A
  // frame is held whole until it is complete, and a frame of tiny entries
  // parses to some 25 times its size (a 2-byte empty entry becomes an object
  // of about 40 bytes and a pointer), so 4 MiB keeps even that parse near
  // 100 MiB before max_frame_memory_bytes is applied, and still leaves a
  // thousand times the size of a real call.
  uint32_t max_frame_bytes = 4u << 20;
  // The memory one parsed envelope may take, estimated from its bytes
  // before parsing (objects, repeated elements, strings, unknown fields).
  // A frame above it is refused and its connection closed.
  size_t max_frame_memory_bytes = 32u << 20;
  // While more reply bytes than this wait to be sent to one connection, the
  // channel reads and delivers nothing more from it (a single larger reply
  // is still queued whole); it resumes once the peer has read them.
  size_t max_queued_reply_bytes = 8u << 20;
  // Connections beyond this are accepted and closed at once.
  size_t max_connections = 64;
  // Bytes of received frames not yet delivered, over all connections. Above
  // it, connections that already hold part of a frame are not read (one
  // that holds nothing may still send a small call).
  size_t max_buffered_input_bytes = 32u << 20;
  // A connection holding an incomplete frame that sends nothing for this
  // long is closed; a TCP connection must send its access token within it.
  int partial_frame_timeout_ms = 10000;
  // Envelopes delivered from one connection per Poll, at most.
  int frames_per_poll = 16;
  // Destruction sends queued replies for at most this long in total.
  int shutdown_flush_ms = 2000;
  // TCP only: the access token file to write; empty: DefaultTokenPath(port).
  // A regular file of the host's user already there is replaced.
  std::string tcp_token_path;
};

// Counts for tests and benchmarks.
struct TssChannelStats {
  size_t connections = 0;
  size_t buffered_input_bytes = 0;  // received, not yet delivered
  size_t queued_reply_bytes = 0;    // queued, not yet sent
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
  TssChannelStats Stats() const;
  // The access token file of a TCP server ("" for a Unix socket).
  const std::string& TokenPath() const;
  // Queues an envelope the host makes itself (an event, not a reply: sent
  // as the caller filled it) to the connection `connection`
  // (TssCommandOrigin::connection of an envelope it sent). False, with a
  // diagnostic, when that connection is gone.
  bool SendTo(uint64_t connection, const tdp::DebugCommand& command);
  // Whether the connection with that id is still open (its peer has not
  // gone and the channel has not closed it).
  bool IsConnected(uint64_t connection) const;
  // Descriptors of the host's own (a signal pipe, an event descriptor)
  // that end Poll's wait when they become readable. The channel reads
  // nothing from them and never closes them; the host removes one before
  // closing it. Adding one twice adds it once.
  void AddWakeDescriptor(int fd);
  void RemoveWakeDescriptor(int fd);
  // Where a TCP server on `port` writes its token unless told otherwise:
  // $XDG_RUNTIME_DIR/tarn-services-tcp-<port>.token when XDG_RUNTIME_DIR is
  // an absolute path, else /tmp/tarn-<euid>/tcp-<port>.token (the directory
  // is made owner-only by the server and refused if anyone else can use it).
  static std::string DefaultTokenPath(uint16_t port);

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
  // Connects to the loopback port and sends the server's access token, read
  // from DefaultTokenPath(port) or from `token_path`.
  static std::unique_ptr<TssClient> ConnectTcp(uint16_t port, std::string& error);
  static std::unique_ptr<TssClient> ConnectTcp(uint16_t port, const std::string& token_path, std::string& error);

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
