/*
 * Stands in for the kernel's function table: every slot holds a stub that records its call while
 * recording is on and answers through the handler registered for its entry, or with zero. Install
 * points the global table slot at this instance and remembers the previous kernel for the
 * destructor to restore, and tests then filter the recorded calls by entry.
 */
#include "tests/support/fake_kernel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <utility>

namespace fake {
namespace {

// The kernel every stub consults; stubs dereference it without a check, so one must be installed
// before any table entry is called.
FakeKernel* g_current = nullptr;

template <typename T>
Arg ToArg(const T& value) {
  Arg arg;
  if constexpr (std::is_same_v<std::decay_t<T>, const char*>) {
    arg.value = reinterpret_cast<uintptr_t>(value);
    if (value) arg.text = std::string(value);
  } else if constexpr (std::is_pointer_v<T>) {
    arg.value = reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_enum_v<T>) {
    arg.value = static_cast<uint64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    // Sign-extend signed values so -1 reads as 0xFFFF... in every width.
    arg.value = static_cast<uint64_t>(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(value));
  } else {
    static_assert(std::is_arithmetic_v<T>, "kernel arguments are scalars and pointers");
    arg.value = static_cast<uint64_t>(value);
  }
  return arg;
}

template <int I, typename = void>
struct IsListed : std::false_type {};
template <int I>
struct IsListed<I, std::void_t<typename DkEntryTraits<I>::Fn>> : std::true_type {};

template <int I, typename Fn>
struct Stub;

template <int I, typename R, typename... A>
struct Stub<I, R (*)(A...)> {
  // A handler must be stored as exactly std::function<R(A...)>; anything else fails the any_cast,
  // and the call answers a value-initialised R, e.g. 0 for an integer result.
  static R Call(A... args) {
    FakeKernel& k = *FakeKernel::Current();
    if (k.recording()) k.Record(I, DkEntryTraits<I>::kName, std::vector<Arg>{ToArg(args)...});
    using Handler = std::function<R(A...)>;
    if (const auto* h = std::any_cast<Handler>(&k.Handler(I))) return (*h)(args...);
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

// An entry the list does not name: records the call and answers 0.
template <int I>
uint32_t UnlistedEntry() {
  FakeKernel& k = *FakeKernel::Current();
  if (k.recording()) k.Record(I, "(unlisted)", {});
  return 0;
}

template <int I>
DkKernelEntry EntryFor() {
  if constexpr (IsListed<I>::value)
    return reinterpret_cast<DkKernelEntry>(&Stub<I, typename DkEntryTraits<I>::Fn>::Call);
  else
    return reinterpret_cast<DkKernelEntry>(&UnlistedEntry<I>);
}

// One initialiser list rather than a fold over the comma operator: a fold
// over all entries nests as deep as the table is long, past clang's default
// nesting limit.
template <size_t... I>
void FillTable(DkKernelFunctions_1& table, std::index_sequence<I...>) {
  const DkKernelEntry entries[] = {EntryFor<static_cast<int>(I)>()...};
  std::copy(std::begin(entries), std::end(entries), table.entries);
}

}  // namespace

// The default RegisterClient handler writes client_handle_ through the out pointer when one is
// given and reports 0.
FakeKernel::FakeKernel() {
  FillTable(table_, std::make_index_sequence<kDkKernelEntryCount>());
  SetVersion(2, 9);
  On<KernelEntry::RegisterClient>([this](const DkClientCallbacks*, uint32_t* client) -> DkResult {
    if (client) *client = client_handle_;
    return 0;
  });
}

FakeKernel::~FakeKernel() {
  // Restores the previous kernel only while this one is still current, so destroying kernels out
  // of install order leaves the newer one in place.
  if (installed_ && g_current == this) {
    g_current = previous_;
    DkKernelTableSlot() = previous_ ? previous_->Table() : nullptr;
  }
}

void FakeKernel::Install() {
  if (!installed_) previous_ = g_current;
  installed_ = true;
  g_current = this;
  DkKernelTableSlot() = &table_;
}

FakeKernel* FakeKernel::Current() { return g_current; }

void FakeKernel::SetVersion(uint32_t major, uint32_t minor) {
  Returns<KernelEntry::GetMajorVersion>(major);
  Returns<KernelEntry::GetMinorVersion>(minor);
}

void FakeKernel::Record(int index, const char* name, std::vector<Arg> args) {
  calls_.push_back(Call{index, name, std::move(args)});
}

std::vector<Call> FakeKernel::CallsTo(KernelEntry e) const {
  std::vector<Call> out;
  for (const Call& c : calls_)
    if (c.index == static_cast<int>(e)) out.push_back(c);
  return out;
}

size_t FakeKernel::CountOf(KernelEntry e) const {
  size_t n = 0;
  for (const Call& c : calls_)
    if (c.index == static_cast<int>(e)) ++n;
  return n;
}

// Throws std::out_of_range through at() when a recorded call to e has fewer than i+1 arguments.
std::vector<uint64_t> FakeKernel::ArgsOf(KernelEntry e, size_t i) const {
  std::vector<uint64_t> out;
  for (const Call& c : calls_)
    if (c.index == static_cast<int>(e)) out.push_back(c.args.at(i).value);
  return out;
}

// Copies text with its terminator into a new[] array; the caller owns it and must free it with
// delete[].
char* NewKernelText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// One line per call, such as 3 Name("abc", 42): text arguments are quoted and the rest print their
// raw value, so pointers show as numbers.
std::string Describe(const std::vector<Call>& calls) {
  std::ostringstream os;
  for (const Call& c : calls) {
    os << c.index << ' ' << c.name << '(';
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (i) os << ", ";
      if (c.args[i].text)
        os << '"' << *c.args[i].text << '"';
      else
        os << c.args[i].value;
    }
    os << ")\n";
  }
  return os.str();
}

}  // namespace fake
