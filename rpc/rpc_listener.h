// RPCMessageListener: connects one service to the front end's service
// channel.
//
// Once registered, the listener receives every debug protocol envelope the
// channel delivers, picks out those that carry a remote method call (the
// rpc_invoke_ext extension), lets the derived class execute the call in
// place (HandleInvokeMethod) and hands the same envelope back as the reply:
// a successful one when the handler answered 0, otherwise a failed one whose
// reason names the result and the call, with code -1. Envelopes without a
// call are logged to standard error and not answered.
#pragma once

#include <cstdint>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

// Result of an RPC handler: 0 success; -1 failure or call not handled.
using DcResult = int16_t;

class RPCMessageListener : public TssFrontendServiceListener {
 public:
  // `name` must outlive the listener (a literal). Does not register.
  explicit RPCMessageListener(const char* name);
  // Leaves the channel (when there is one) and says so on standard output.
  ~RPCMessageListener() override;

  void HandleServiceCommand(const TssCommandOrigin& origin, tdp::DebugCommand& command) override;
  // Executes one call in place, setting its result field.
  virtual DcResult HandleInvokeMethod(tarnRPC::InvokeMethod& call) = 0;

  // Adds the listener to the process's channel. -1 (nothing printed) when
  // there is no channel.
  DcResult Register();

  // Whether every received call is written to the kernel log (level 1).
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool IsVerbose() const { return verbose_; }

  const char* Name() const { return name_; }

 private:
  const char* name_;
  bool verbose_ = false;
};
