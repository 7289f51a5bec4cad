// Exceptions through functions with objects to destroy: the unwinder enters
// their landing pads (a cleanup, a catch), which no branch of the code
// names.
#include <cstdio>
#include <stdexcept>
#include <string>

struct Noisy {
  explicit Noisy(const char* name) : name(name) {}
  ~Noisy() { std::printf("destroyed %s\n", name.c_str()); }
  std::string name;
};

__attribute__((noinline)) int check(int n) {
  if (n > 2) throw std::runtime_error("too big");
  return n * 2;
}

__attribute__((noinline)) int middle(int n) {
  Noisy guard("guard");
  int r = check(n);
  r += 1;
  return r;
}

int main(int argc, char**) {
  int total = 0;
  for (int n = argc; n < argc + 4; ++n) {
    try {
      total += middle(n);
      std::printf("ok %d\n", n);
    } catch (const std::exception& e) {
      std::printf("caught %s at %d\n", e.what(), n);
      total -= 1;
    }
  }
  // This call never comes back normally: what follows it in the block
  // never runs.
  try {
    total += middle(argc + 10);
    total *= 3;
    std::printf("not reached\n");
  } catch (const std::exception& e) {
    std::printf("caught %s\n", e.what());
  }
  std::printf("total %d\n", total);
  return 0;
}
