// A fake kernel that keeps a ledger of ULE handles and hands out real heap
// texts and arrays.
//
// Every ULE handle the kernel makes (CreateUle, CreateSourceUle,
// CreateAbsoluteUle, DuplicateUle, or a test's KernelUle) is live until
// ReleaseUle gives it back; giving back one that is not live (twice, or never
// made) is recorded as a fault, and every test ends with no ULE live and no
// fault. Each ULE keeps the state the kernel would (kind, extent, function,
// position), and a duplicate starts as a copy of its source.
//
// FreeString and the Free...Array entries delete what the fixture allocated,
// so a text or array the library fails to give back shows up as a leak, and
// one given back twice as a double free.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/locations.h"
#include "tests/support/fake_kernel.h"

namespace kernel_ext_test {

constexpr uint32_t kClient = 0x77;
constexpr DkHandle kDefaultContext = 0xD0;

using K = KernelEntry;
using Handles = std::vector<uint64_t>;

struct FakeUle {
  int32_t kind = 0;  // the kernel's numbering: 0 source, 1 absolute, 2 expression
  int32_t extent = 0;  // 0: unset
  std::string function;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string file;
  DkLocationRecord location{};
};

class ExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k.Install();
    DkClientHandleSlot() = kClient;
    k.Returns<K::GetDefaultContext>(kDefaultContext);
    k.On<K::FreeString>([](char* text) { delete[] text; });
    k.On<K::FreeLocationArray>([](DkLocationRecord* a) { delete[] a; });
    k.On<K::FreeCodeItemArray>([](DkHandle* a) { delete[] a; });
    k.On<K::FreeTaskIds>([](int32_t* a) { delete[] a; });
    k.On<K::FreeUserBreakpointArray>([](void** a) { delete[] a; });
    k.On<K::FreeBreakCategoryArray>([](uint32_t* a) { delete[] a; });

    k.On<K::CreateSourceUle>([this](const DkSourcePositionRecord* r) {
      FakeUle u;
      u.kind = 0;
      u.line = r->line;
      u.column = r->column;
      u.file = r->file ? r->file : "";
      return Make(u);
    });
    k.On<K::CreateAbsoluteUle>([this](const DkLocationRecord* r) {
      FakeUle u;
      u.kind = 1;
      u.location = *r;
      return Make(u);
    });
    k.On<K::DuplicateUle>([this](DkHandle h) -> DkHandle {
      if (h == 0) return 0;
      auto it = live.find(h);
      if (it == live.end()) {
        faults.push_back("DuplicateUle of a handle that is not live: " + std::to_string(h));
        return 0;
      }
      return Make(FakeUle(it->second));
    });
    k.On<K::ReleaseUle>([this](DkHandle h) {
      if (h == 0) return;
      if (live.erase(h) == 0) faults.push_back("ReleaseUle of a handle that is not live: " + std::to_string(h));
    });
    k.On<K::GetUleKind>([this](DkHandle h) { return Ule(h).kind; });
    k.On<K::SetUleExtent>([this](DkHandle h, int32_t n) {
      Ule(h).extent = n;
      return 0;
    });
    k.On<K::GetUleExtent>([this](DkHandle h, int32_t) { return Ule(h).extent; });
    k.On<K::SetUleFunction>([this](DkHandle h, const char* name) -> DkBool {
      Ule(h).function = name ? name : "";
      return 1;
    });
    k.On<K::GetUleFunction>([this](DkHandle h, char* buffer) -> DkHandle {
      const FakeUle& u = Ule(h);
      if (buffer) std::strcpy(buffer, u.function.c_str());
      return u.function.empty() ? 0 : 0xF00;
    });
    k.On<K::GetUleSourcePosition>([this](DkHandle h, DkSourcePositionRecord* r) {
      const FakeUle& u = Ule(h);
      r->line = u.line;
      r->column = u.column;
      r->file = u.file.c_str();
    });
    k.On<K::GetUleAbsoluteLocation>([this](DkHandle h, DkLocationRecord* r) { *r = Ule(h).location; });
  }

  void TearDown() override {
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << Trace();
    EXPECT_TRUE(live.empty()) << live.size() << " ULE handle(s) never given back\n" << Trace();
  }

  // A ULE the kernel made and hands to the module (or keeps).
  DkHandle KernelUle(const FakeUle& u = FakeUle()) { return Make(u); }
  // The kernel gives back a ULE it owns.
  void KernelReleases(DkHandle h) {
    if (live.erase(h) == 0) faults.push_back("the kernel was handed a ULE that is not live: " + std::to_string(h));
  }
  bool IsLive(DkHandle h) const { return live.count(h) != 0; }

  // The state of a live ULE; handle 0 reads as an empty source ULE.
  FakeUle& Ule(DkHandle h) {
    auto it = live.find(h);
    if (it != live.end()) return it->second;
    if (h != 0) faults.push_back("ULE used but not live: " + std::to_string(h));
    static FakeUle none;
    none = FakeUle();
    return none;
  }

  static char* NewText(const std::string& text) { return fake::NewKernelText(text); }
  template <typename T>
  static T* NewArray(const std::vector<T>& values) {
    return fake::NewKernelArray(values);
  }

  // Argument `i` of every call to `e`, in call order.
  std::vector<uint64_t> Args(KernelEntry e, size_t i = 0) const { return k.ArgsOf(e, i); }
  std::vector<std::string> Texts(KernelEntry e, size_t i) const {
    std::vector<std::string> out;
    for (const fake::Call& c : k.CallsTo(e)) out.push_back(c.args.at(i).text.value_or("<null>"));
    return out;
  }
  std::string Trace() const { return fake::Describe(k.Calls()); }

  // A location's zone and address (DkLocation's == asks the kernel).
  static std::pair<int32_t, uint64_t> ZA(const DkLocation& l) { return {l.GetZone(), l.GetAddress()}; }
  static std::pair<int32_t, uint64_t> ZA(int32_t zone, uint64_t address) { return {zone, address}; }

  fake::FakeKernel k;
  std::map<DkHandle, FakeUle> live;
  std::vector<std::string> faults;

 private:
  DkHandle Make(const FakeUle& u) {
    DkHandle h = ++last_ule;
    live[h] = u;
    return h;
  }
  DkHandle last_ule = 0x100;
};

}  // namespace kernel_ext_test
