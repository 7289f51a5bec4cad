#include "kernel/execution.h"

#include "kernel/client_callbacks.h"

namespace client {
uint32_t ExecutorNotifyB(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnNotifyB());
}
uint32_t ExecutorStop(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnStop());
}
uint32_t ExecutorNotifyA(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnNotifyA());
}
}  // namespace client
