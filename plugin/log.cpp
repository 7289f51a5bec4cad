/*
 * Writes lines to the kernel's log through kcall::LogMessage and fans lines coming from the kernel
 * out to a list of subscribers. Subscribers add themselves to that list in their constructor and
 * remove every entry of themselves in their destructor. client::DeliverLogMessage forwards to the
 * global DeliverLogMessage.
 */
#include "plugin/log.h"

#include <algorithm>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/kernel_table.h"

namespace {
// A function-local static rather than a namespace-scope vector, so a subscriber constructed during
// another object's static initialisation finds the list already built.
std::vector<DkLoggingSubscriber*>& Subscribers() {
  // Built on first use and destroyed with the module's other static objects.
  static std::vector<DkLoggingSubscriber*> list;
  return list;
}
}  // namespace

void LogMessage(int level, const std::string& text) {
  kcall::LogMessage(ClampLogLevel(level), text.c_str());
}
void LogMessage0(const std::string& text) { LogMessage(0, text); }
void LogMessage1(const std::string& text) { LogMessage(1, text); }
void LogMessage2(const std::string& text) { LogMessage(2, text); }
void LogMessage3(const std::string& text) { LogMessage(3, text); }

DkLoggingSubscriber::DkLoggingSubscriber() { Subscribers().push_back(this); }

DkLoggingSubscriber::~DkLoggingSubscriber() {
  auto& list = Subscribers();
  // Erase-remove drops every entry of this object, including the extra ones ListAgain added.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void DkLoggingSubscriber::ListAgain() { Subscribers().push_back(this); }

void DeliverLogMessage(int level, const char* text) {
  const uint8_t clamped = static_cast<uint8_t>(ClampLogLevel(level));
  auto& list = Subscribers();
  // Indexing re-reads size() on each pass, so a subscriber appended during delivery does not break
  // the loop and also receives this line. A null text is delivered as an empty string.
  for (size_t i = 0; i < list.size(); ++i) list[i]->OnLogMessage(clamped, std::string(text ? text : ""));
}

namespace client {
void DeliverLogMessage(int32_t level, const char* text) { ::DeliverLogMessage(level, text); }
}  // namespace client
