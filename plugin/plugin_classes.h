// The plug-in class family and the services a plug-in offers the kernel.
//
// DpPlugin is the root (always a virtual base). DpKernelPlugin runs inside
// the kernel and hears its notifications; DpServiceProviderPlugin offers one
// service. The kernel learns about services through the client callback
// table's ListServices, which hands out DkService pointers: DkService's
// object layout (one pointer to a table whose first two entries are its two
// operations, in order) crosses the kernel boundary. Its destructor is
// declared after them, so its table entries come after those the kernel
// reads.
#pragma once

#include <cstdint>

#include "kernel/kernel_records.h"
#include "kernel/kernel_types.h"
#include "kernel/notifications.h"

class DpKernelPlugin;

class DpPlugin {
 public:
  virtual ~DpPlugin() = default;
  // Interface query; no class of this module offers the interface.
  virtual void* QueryInterface1() { return nullptr; }
  virtual DpKernelPlugin* GetKernelPlugin() { return nullptr; }
  // Interface query; no class of this module offers the interface.
  virtual void* QueryInterface2() { return nullptr; }
};

// Hands every kernel notification to the process-wide kernel plug-in (not to
// the object that owns the subscriber).
class DpNotifySubscriber : public DkNotifySubscriber {
 public:
  void OnNotify(uint32_t code) override;
};

class DpKernelPlugin : public virtual DpPlugin {
 public:
  DpKernelPlugin() = default;
  ~DpKernelPlugin() override = default;
  DpKernelPlugin* GetKernelPlugin() override { return this; }

  virtual DkResult Init() { return 0; }
  virtual void Exit() {}
  // Fills `info` with the name "DpKernelPlugin" and the version "1.0".
  virtual void GetInfo(PluginInfo* info);
  virtual void OnNotification6() {}
  virtual void OnNotification7() {}
  virtual void OnNotification1() {}
  virtual void OnNotification0() {}
  virtual void OnOtherNotification(uint32_t code) {}

 private:
  DpNotifySubscriber notify_subscriber_;
};

class DkService {
 public:
  virtual const char* GetServiceType() = 0;
  virtual const char* GetServiceName() = 0;

 protected:
  // Must stay after the two operations (see above). Virtual, so the provider
  // that owns a service destroys it completely, its concrete destructor
  // included, whatever its type; only the provider may.
  virtual ~DkService() = default;
  friend class DkGenericServiceProvider;
};

// Destroys a service in place of its own destructor (for a service the
// provider must not delete, or one allocated otherwise).
using DkServiceDeleter = void (*)(DkService* service);
template <typename Service>
void DeleteServiceAs(DkService* service) {
  delete static_cast<Service*>(service);
}

// A provider of one service. Listed in the process-wide provider list from
// construction to destruction.
class DkServiceProvider {
 public:
  DkServiceProvider();
  virtual ~DkServiceProvider();
  virtual DkService* GetService() = 0;

  DkServiceProvider(const DkServiceProvider&) = delete;
  DkServiceProvider& operator=(const DkServiceProvider&) = delete;
};

// Owns one service object and destroys it at its own destruction: with
// `deleter` when one is given, otherwise by deleting it.
class DkGenericServiceProvider : public DkServiceProvider {
 public:
  DkGenericServiceProvider(DkService* service, DkServiceDeleter deleter);
  ~DkGenericServiceProvider() override;
  DkService* GetService() override { return service_; }

 private:
  DkService* service_;
  DkServiceDeleter deleter_;
};

class DkGenericServiceProvider;

class DpServiceProviderPlugin : public DpKernelPlugin {
 public:
  ~DpServiceProviderPlugin() override;
  // Creates the provider around GetService() once, then tells the kernel
  // that the set of services changed (notification 29). Returns 0.
  DkResult Init() override;
  // Destroys the provider (and with it the service), then this object.
  void Exit() override;
  // The plug-in's service, created on the first call, the same object after.
  virtual DkService* GetService() = 0;

  const DkGenericServiceProvider* Provider() const { return provider_; }

 protected:
  // How the provider destroys the service GetService() returns; without
  // one, the service is deleted.
  void SetServiceDeleter(DkServiceDeleter deleter) { service_deleter_ = deleter; }

 private:
  DkGenericServiceProvider* provider_ = nullptr;
  DkServiceDeleter service_deleter_ = nullptr;
};

// Writes up to `capacity` service pointers, one per live provider in
// registration order; returns how many were written.
uint32_t ListServices(void** services, uint32_t capacity);

// The notification code posted when the set of services changed.
constexpr uint32_t kNotifyServicesChanged = 29;
