// Kernel notifications, alias resolution and path expansion.
//
// The kernel reports events by a small code (0 to 30). Objects derived from
// DkNotifySubscriber receive every code while they exist; a subscriber may
// destroy itself or others, or create new ones, from inside OnNotify.
// One DkAliasResolver and one DkPathExpander may answer the kernel's alias
// and path questions; they are registered with the kernel from construction
// to destruction. Process-wide, not synchronised.
#pragma once

#include <cstdint>
#include <string>

// Highest notification code that is delivered to subscribers.
constexpr uint32_t kMaxNotificationCode = 30;

class DkNotifySubscriber {
 public:
  // Appends the object to the end of the subscriber list.
  DkNotifySubscriber();
  // Marks the object's list entry as gone; the entry is removed after the
  // outermost delivery in progress (or the next one) ends.
  virtual ~DkNotifySubscriber();
  virtual void OnNotify(uint32_t code) = 0;

  DkNotifySubscriber(const DkNotifySubscriber&) = delete;
  DkNotifySubscriber& operator=(const DkNotifySubscriber&) = delete;
};

// Delivers `code` to every subscriber (what the kernel does through the
// client callback table). Codes above 30 are dropped.
void DeliverNotification(uint32_t code);

// Posts a notification code to the kernel.
void PostNotification(uint32_t code);

// Number of entries in the subscriber list, including entries of destroyed
// subscribers that are not yet purged.
size_t NotifySubscriberListSize();

class DkAliasResolver {
 public:
  DkAliasResolver();  // registers with the kernel
  virtual ~DkAliasResolver();  // unregisters
  // True when `alias` was resolved into `result`.
  virtual bool Resolve(const std::string& alias, std::string& result) = 0;

  DkAliasResolver(const DkAliasResolver&) = delete;
  DkAliasResolver& operator=(const DkAliasResolver&) = delete;
};

class DkPathExpander {
 public:
  DkPathExpander();  // registers with the kernel
  virtual ~DkPathExpander();  // unregisters
  virtual bool Expand(const std::string& path, std::string& result) = 0;
  virtual bool ExpandPair(const std::string& first, const std::string& second, std::string& result) = 0;

  DkPathExpander(const DkPathExpander&) = delete;
  DkPathExpander& operator=(const DkPathExpander&) = delete;
};
