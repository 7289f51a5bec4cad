// A fake debugger kernel for tests and benchmarks.
//
// It is built from the same entry list as the module's typed calls, so every
// listed entry exists with its exact signature; entries the list does not
// name exist too and answer 0. Each entry's answer can be scripted per test
// with On<KernelEntry::Name>(callable); without a script an entry returns a
// zero value and writes nothing. Every call is recorded with its arguments
// (integers and pointers as numbers, input texts also as text), so a test can
// say "no kernel call was made" or "ReleaseUle was called once with 7".
//
// One FakeKernel is current at a time; Install() also points the module's
// kernel table at it. Not thread-safe.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel/kernel_table.h"

namespace fake {

struct Arg {
  uint64_t value = 0;
  std::optional<std::string> text;  // set for non-null `const char*` arguments
};

struct Call {
  int index = 0;
  const char* name = "";
  std::vector<Arg> args;
};

template <typename Fn>
struct HandlerOf;
template <typename R, typename... A>
struct HandlerOf<R (*)(A...)> {
  using type = std::function<R(A...)>;
};

class FakeKernel {
 public:
  FakeKernel();
  ~FakeKernel();
  FakeKernel(const FakeKernel&) = delete;
  FakeKernel& operator=(const FakeKernel&) = delete;

  // Makes this kernel current and stores its table as the module's kernel
  // table. The destructor undoes both when this kernel is still current.
  void Install();
  static FakeKernel* Current();

  DkKernelFunctions_1* Table() { return &table_; }

  // Scripts entry E. The callable takes the entry's arguments and returns its
  // result type.
  template <KernelEntry E, typename F>
  void On(F&& handler) {
    constexpr int kIndex = static_cast<int>(E);
    using Fn = typename DkEntryTraits<kIndex>::Fn;
    handlers_[kIndex] = typename HandlerOf<Fn>::type(std::forward<F>(handler));
  }
  // Scripts entry E to return `value` whatever its arguments.
  template <KernelEntry E, typename V>
  void Returns(V value) {
    constexpr int kIndex = static_cast<int>(E);
    using Fn = typename DkEntryTraits<kIndex>::Fn;
    handlers_[kIndex] = MakeConstant(static_cast<Fn>(nullptr), value);
  }
  // Removes the script of entry E.
  template <KernelEntry E>
  void Unscript() {
    handlers_[static_cast<int>(E)].reset();
  }

  // The kernel table version GetMajorVersion/GetMinorVersion report (2.9 by
  // default) and the client handle RegisterClient writes (0x1234).
  void SetVersion(uint32_t major, uint32_t minor);
  void SetClientHandle(uint32_t client) { client_handle_ = client; }

  // Call recording, on by default.
  void SetRecording(bool on) { recording_ = on; }
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> CallsTo(KernelEntry e) const;
  size_t CountOf(KernelEntry e) const;
  // Argument `i` of every call to `e`, in call order.
  std::vector<uint64_t> ArgsOf(KernelEntry e, size_t i = 0) const;
  void ClearCalls() { calls_.clear(); }

  // Used by the entry stubs.
  void Record(int index, const char* name, std::vector<Arg> args);
  bool recording() const { return recording_; }
  const std::any& Handler(int index) const { return handlers_[index]; }

 private:
  template <typename R, typename... A, typename V>
  static std::function<R(A...)> MakeConstant(R (*)(A...), V value) {
    return [value](A...) -> R { return static_cast<R>(value); };
  }

  DkKernelFunctions_1 table_{};
  std::array<std::any, kDkKernelEntryCount> handlers_;
  std::vector<Call> calls_;
  bool recording_ = true;
  uint32_t client_handle_ = 0x1234;
  FakeKernel* previous_ = nullptr;
  bool installed_ = false;
};

// Formats the recorded calls, one per line, for failure messages.
std::string Describe(const std::vector<Call>& calls);

// A text as the kernel hands one out (released with delete[]).
char* NewKernelText(const std::string& text);
// An array as the kernel hands one out (released with delete[]).
template <typename T>
T* NewKernelArray(const std::vector<T>& values) {
  T* array = new T[values.size()];
  for (size_t i = 0; i < values.size(); ++i) array[i] = values[i];
  return array;
}

}  // namespace fake
