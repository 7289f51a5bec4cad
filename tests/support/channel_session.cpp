/*
 * Builds call envelopes and runs one blocking round trip through a channel the same process hosts,
 * with every Poll made on the caller's thread.
 */
#include "tests/support/channel_session.h"

namespace fake {

tdp::DebugCommand MakeCall(int64_t id, const std::string& method, const std::vector<tarnRPC::Parameter>& params) {
  tdp::DebugCommand command;
  command.set_id(id);
  tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
  call->set_methodname(method);
  for (const tarnRPC::Parameter& p : params) *call->add_parameter() = p;
  return command;
}

bool RoundTrip(TssFrontendService& channel, TssClient& front_end, const tdp::DebugCommand& command,
               tdp::DebugCommand& reply, const RoundTripLimits& limits) {
  if (!front_end.Send(command)) return false;
  // Ends at the first Poll that reports a delivery; after max_polls idle Polls it still goes on,
  // and the reply timeout decides.
  for (int i = 0; i < limits.max_polls && channel.Poll(limits.poll_ms) == 0; ++i) {
  }
  channel.Poll(0);  // write out the reply
  return front_end.Receive(reply, limits.reply_timeout_ms);
}

}  // namespace fake
