// The debugger's log, in both directions.
//
// Output: LogMessage writes a line to the kernel's log at level 0 to 3 (any
// other level is written as 0). Input: every DkLoggingSubscriber receives
// every line anybody writes to the log, in construction order.
// Process-wide, not synchronised.
#pragma once

#include <cstdint>
#include <string>

// Levels 1, 2 and 3 are kept; anything else becomes 0.
constexpr int ClampLogLevel(int level) { return level >= 1 && level <= 3 ? level : 0; }

void LogMessage(int level, const std::string& text);
void LogMessage0(const std::string& text);
void LogMessage1(const std::string& text);  // trace and information
void LogMessage2(const std::string& text);
void LogMessage3(const std::string& text);

class DkLoggingSubscriber {
 public:
  // Appends the object to the end of the subscriber list.
  DkLoggingSubscriber();
  // Removes every list entry of the object. Must not run during a delivery.
  virtual ~DkLoggingSubscriber();
  virtual void OnLogMessage(uint8_t level, const std::string& text) = 0;

  DkLoggingSubscriber(const DkLoggingSubscriber&) = delete;
  DkLoggingSubscriber& operator=(const DkLoggingSubscriber&) = delete;

 protected:
  // Adds the object to the list once more (a subscriber may be listed twice).
  void ListAgain();
};

// Hands a line from the kernel's log to every subscriber.
void DeliverLogMessage(int level, const char* text);
