// The front end's side of a debug session with tarn-host: requests of the
// debug protocol, each answered by its reply, and the events the host sends
// meanwhile (kept in order until asked for).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

namespace fe {

class SessionClient {
 public:
  // Called about every `tick_ms` while a request or a wait for an event
  // blocks; returning false gives up the wait (the call then fails with
  // the reason "interrupted").
  using Tick = std::function<bool()>;

  SessionClient(std::unique_ptr<TssClient> client, Tick tick, int tick_ms = 100)
      : client_(std::move(client)), tick_(std::move(tick)), tick_ms_(tick_ms) {}

  // True once the host closed the connection (or a frame could not be read).
  bool HostGone() const { return gone_; }

  // The reply to `command`, sent with a fresh id. A failed reply with the
  // reason "the host closed the connection" or "interrupted" when no reply
  // can come.
  tdp::DebugCommand Request(tdp::DebugCommand command);
  tdp::DebugCommand Simple(tdp::DebugCommand::MessageType type);
  // `driver` names the debugger's target driver ("linux", "remote"); empty:
  // the host's default.
  tdp::DebugCommand OpenSession(const std::vector<std::string>& plugins,
                                const std::vector<std::string>& driver_config, const std::string& driver = "");
  tdp::DebugCommand LoadModule(const std::string& path, const std::string& data);
  tdp::DebugCommand Execute(tdp::ExecuteRequestType type);
  // A remote method call of the plug-in with at most one boolean parameter.
  tdp::DebugCommand Call(const std::string& method, const bool* flag = nullptr);

  // The next event of the host (in arrival order). False when the host has
  // gone or the tick gave up.
  bool NextEvent(tdp::DebugCommand& event);

 private:
  // One envelope from the host within a tick; false on a timeout (then the
  // tick runs) or when the host has gone (gone_ set).
  bool ReceiveOne(tdp::DebugCommand& got);

  std::unique_ptr<TssClient> client_;
  Tick tick_;
  int tick_ms_;
  int64_t last_id_ = 0;
  bool gone_ = false;
  std::deque<tdp::DebugCommand> events_;
};

// The failure text of a reply: its reason, or "failed" when it gives none.
std::string FailureText(const tdp::DebugCommand& reply);

}  // namespace fe
