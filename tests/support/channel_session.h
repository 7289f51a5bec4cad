// A front end's remote calls over a channel the same process hosts: the
// front end sends, the host's Poll delivers the envelope to the listeners
// and then writes out the reply, the front end reads it. Shared by tests and
// the stand-in host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

namespace fake {

// An envelope with `id` carrying a call of `method` with `params`.
tdp::DebugCommand MakeCall(int64_t id, const std::string& method,
                           const std::vector<tarnRPC::Parameter>& params = {});

struct RoundTripLimits {
  int poll_ms = 20;        // one Poll's wait
  int max_polls = 100;     // Polls to wait for the delivery
  int reply_timeout_ms = 1000;
};

// Sends `command`, lets `channel` deliver it, flushes the reply and reads it
// into `reply`. False when sending failed or no reply came in time.
bool RoundTrip(TssFrontendService& channel, TssClient& front_end, const tdp::DebugCommand& command,
               tdp::DebugCommand& reply, const RoundTripLimits& limits = RoundTripLimits());

}  // namespace fake
