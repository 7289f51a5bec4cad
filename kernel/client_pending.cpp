// Client callback entries whose objects (task providers, user breakpoint
// categories and library support) are not offered by this build yet. The
// kernel only calls them for objects the module registered, so they are
// never reached; each answers the neutral value of its result.
#include "kernel/client_callbacks.h"

namespace client {
DkResult TaskGetIds(uint32_t*, int32_t**) { return -1; }
void TaskFreeIds(int32_t*) {}
void TaskGetName(int32_t, char* out) {
  if (out) *out = '\0';
}
int32_t TaskQueryA() { return 0; }
DkBool TaskIsAccepted(int32_t) { return 0; }
void CategoryText1(void*, char* out) {
  if (out) *out = '\0';
}
void CategoryText2(void*, char* out) {
  if (out) *out = '\0';
}
DkBool CategoryAcceptsCode(void*, uint16_t) { return 0; }
DkHandle CategoryCreateBreakpoint(void*, DkHandle, uint16_t) { return 0; }
DkHandle CategoryBreakpointObject(void*) { return 0; }
DkBool CategoryTestValueA(void*, int32_t) { return 0; }
DkHandle BreakpointGetUle(void*) { return 0; }
void BreakpointSetUle(void*, DkHandle) {}
DkBool BreakpointFlagA(void*) { return 0; }
DkBool BreakpointFlagB(void*, int32_t) { return 0; }
int32_t BreakpointLocationState(void*) { return 1; }
DkBool CategoryTestValueB(void*, int32_t) { return 0; }
const char* CategoryName(void*) { return "DEFAULT"; }
const char* CategoryLabel(void*) { return "DEFAULT"; }
void BreakpointText(void*, char* out, uint32_t length, int32_t) {
  if (out && length > 0) *out = '\0';
}
int32_t LibSupportOp0(int32_t, int32_t) { return -1; }
DkBool LibSupportOp1(int32_t) { return 0; }
int32_t TaskQueryB(int32_t) { return 0; }
void TaskDisposeObject(void*) {}
}  // namespace client
