/*
 * Carries the debug protocol over a TssClient. Each request goes out with a fresh id, and the
 * client waits for the reply whose reply_to matches it. Every other non-reply envelope is queued
 * in arrival order for NextEvent. Both waits receive in tick_ms slices through ReceiveOne and run
 * the tick after each empty slice. They stop once gone_ is set, and it stays set for the rest of
 * the session.
 */
#include "frontend/cli/session_client.h"

#include "ide/tdp/tarnRPC.pb.h"

namespace fe {

using tdp::DebugCommand;

// An empty reason gives the generic word instead, so callers always have some text to show.
std::string FailureText(const DebugCommand& reply) {
  return reply.failure_reason().empty() ? std::string("failed") : reply.failure_reason();
}

bool SessionClient::ReceiveOne(DebugCommand& got) {
  if (gone_) return false;
  if (client_->Receive(got, tick_ms_)) return true;
  // A false Receive is a timeout, a closed connection or an unreadable
  // frame; only the first leaves the connection usable.
  if (client_->WaitClosed(0)) gone_ = true;
  return false;
}

DebugCommand SessionClient::Request(DebugCommand command) {
  // Pre-incremented, so the first request carries id 1 and each later request a larger id than the
  // one before.
  command.set_id(++last_id_);
  DebugCommand failed;
  failed.set_failed(true);
  // Once gone_ is set nothing more is sent; a failed Send also marks the session gone, so later
  // calls fail at once.
  if (gone_ || !client_->Send(command)) {
    gone_ = true;
    failed.set_failure_reason("the host closed the connection");
    return failed;
  }
  for (;;) {
    DebugCommand got;
    if (!ReceiveOne(got)) {
      if (gone_) {
        failed.set_failure_reason("the host closed the connection");
        return failed;
      }
      // Only a timeout gets here. The tick decides whether to keep waiting; with no tick set, the
      // wait goes on until the reply or the connection's end.
      if (tick_ && !tick_()) {
        failed.set_failure_reason("interrupted");
        return failed;
      }
      continue;
    }
    if (got.message_type() == DebugCommand::REPLY) {
      // A reply to another id is dropped, so a late answer to an interrupted request is never
      // taken for this one.
      if (got.reply_to() == command.id()) return got;
      continue;  // the reply to a request given up earlier
    }
    // Events are kept, not handled, so NextEvent later yields them in the order they came.
    events_.push_back(std::move(got));
  }
}

DebugCommand SessionClient::Simple(DebugCommand::MessageType type) {
  DebugCommand command;
  command.set_message_type(type);
  return Request(command);
}

DebugCommand SessionClient::OpenSession(const std::vector<std::string>& plugins,
                                        const std::vector<std::string>& driver_config,
                                        const std::string& driver) {
  DebugCommand command;
  command.set_message_type(DebugCommand::OPEN_SESSION);
  if (!driver.empty()) command.mutable_open_session()->set_driver(driver);
  for (const std::string& p : plugins) command.mutable_open_session()->add_plugins(p);
  for (const std::string& c : driver_config) command.mutable_open_session()->add_driver_config(c);
  return Request(command);
}

DebugCommand SessionClient::LoadModule(const std::string& path, const std::string& data) {
  DebugCommand command;
  command.set_message_type(DebugCommand::LOAD_MODULE);
  command.mutable_load_module()->set_filename(path);
  command.mutable_load_module()->set_data(data);
  return Request(command);
}

DebugCommand SessionClient::Execute(tdp::ExecuteRequestType type) {
  DebugCommand command;
  command.set_message_type(DebugCommand::EXECUTE_REQUEST);
  command.mutable_execute_request()->set_execute_request_type(type);
  return Request(command);
}

DebugCommand SessionClient::Call(const std::string& method, const bool* flag) {
  DebugCommand command;
  command.set_message_type(DebugCommand::EXECUTE_REQUEST);
  tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
  call->set_methodname(method);
  if (flag != nullptr) call->add_parameter()->set_booleanvalue(*flag);
  return Request(command);
}

bool SessionClient::NextEvent(DebugCommand& event) {
  for (;;) {
    if (!events_.empty()) {
      // Queued events go first, so those collected while a Request waited come before newer ones.
      event = std::move(events_.front());
      events_.pop_front();
      return true;
    }
    DebugCommand got;
    if (!ReceiveOne(got)) {
      if (gone_ || (tick_ && !tick_())) return false;
      continue;
    }
    // No request is waiting while this loop runs, so a reply here can only belong to one given up
    // earlier; it is dropped.
    if (got.message_type() != DebugCommand::REPLY) events_.push_back(std::move(got));
  }
}

}  // namespace fe
