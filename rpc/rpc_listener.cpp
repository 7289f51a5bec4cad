/*
 * Connects a service to the front end's command channel. Register adds the listener, and the
 * destructor removes it again. HandleServiceCommand drops envelopes that have no call extension.
 * For the rest it logs the call when verbose, runs the derived HandleInvokeMethod on the call
 * inside the envelope, and replies with that same envelope.
 */
#include "rpc/rpc_listener.h"

#include <iostream>
#include <string>

#include "plugin/log.h"

RPCMessageListener::RPCMessageListener(const char* name) : TssFrontendServiceListener(name), name_(name) {}

RPCMessageListener::~RPCMessageListener() {
  // There may be no channel at teardown; the listener is then simply not removed, but the
  // destruction message is still printed.
  if (TssFrontendService* channel = TssFrontendService::GetFrontendService())
    channel->RemoveServiceCommandListener(this);
  std::cout << "Destroying RPCMessageListener " << name_ << std::endl;
}

DcResult RPCMessageListener::Register() {
  TssFrontendService* channel = TssFrontendService::GetFrontendService();
  if (!channel) return -1;
  channel->AddServiceCommandListener(this);
  std::cout << "Created RPCMessageListener " << static_cast<const void*>(this) << std::endl;
  return 0;
}

void RPCMessageListener::HandleServiceCommand(const TssCommandOrigin& /*origin*/, tdp::DebugCommand& command) {
  if (!command.HasExtension(tarnRPC::rpc_invoke_ext)) {
    std::cerr << "No RPC extension set in message, RPCMessageListener " << name_ << " ignoring message "
              << command.ShortDebugString() << std::endl;
    return;
  }

  // The log text is built only when verbose is on, so quiet listeners pay nothing per call.
  if (verbose_) {
    const tarnRPC::InvokeMethod& call = command.GetExtension(tarnRPC::rpc_invoke_ext);
    std::string text = std::string("RPCMessageListener ") + name_ + " has received an RPC message: \n";
    text += call.methodname();
    text += "(";
    for (const tarnRPC::Parameter& p : call.parameter()) {
      text += "\n\t";
      text += p.DebugString();
    }
    text += ")";
    LogMessage1(text);
  }

  // The mutable extension lets the handler write its result into the envelope that goes back as
  // the reply.
  tarnRPC::InvokeMethod& call = *command.MutableExtension(tarnRPC::rpc_invoke_ext);
  DcResult result = HandleInvokeMethod(call);
  // Looked up after the call: a channel that went away during it must not be
  // touched, and there is nobody left to answer.
  TssFrontendService* channel = TssFrontendService::GetFrontendService();
  if (!channel) return;
  // Only 0 counts as success; any other value, such as -1 or 3, gets a failure reply that carries
  // that number.
  if (result == 0) {
    channel->CommandChannel().SendReply(command);
    return;
  }
  std::string reason = "RPC Call has failed. DcResult: " + std::to_string(result) +
                       ", RPC message: " + call.DebugString();
  channel->CommandChannel().SendFailureReply(command, reason, -1);
}
