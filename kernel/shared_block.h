// DkSharedHandle: the copy rule of the library's shared handle classes.
//
// A shared handle is one pointer to a heap block whose first member is a
// 32-bit reference count, 1 when the block is made. Copying a handle adds 1;
// destroying one subtracts 1 and, at 0, destroys the block (whose destructor
// gives back what it owns, kernel handles included). Assignment first adds 1
// to the source block, then drops the target's old block, so self-assignment
// is safe. Not thread-safe: the module is called one call at a time.
#pragma once

#include <cstdint>
#include <utility>

template <typename Block>
class DkSharedHandle {
 public:
  // Copies only count: they never throw, so containers of handles move
  // their elements instead of copying them.
  DkSharedHandle(const DkSharedHandle& other) noexcept : block_(other.block_) { ++block_->refs; }
  DkSharedHandle& operator=(const DkSharedHandle& other) {
    ++other.block_->refs;
    Drop();
    block_ = other.block_;
    return *this;
  }
  ~DkSharedHandle() { Drop(); }

  // How many handles share the block (for tests and diagnostics).
  uint32_t ShareCount() const { return block_->refs; }

 protected:
  // Takes over `block`, whose count is 1.
  explicit DkSharedHandle(Block* block) : block_(block) {}

  Block* block_;

 private:
  void Drop() {
    if (--block_->refs == 0) delete block_;
  }
};

// Makes a block that is to own a kernel handle. When the block cannot be
// made, `give_back` returns the handle to the kernel and the allocation
// failure goes on to the caller. Call it in a handle class's member
// initializer, so a failure leaves no half-made handle behind.
template <typename Block, typename GiveBack, typename... Args>
Block* DkNewOwningBlock(GiveBack give_back, Args&&... args) {
  try {
    return new Block(std::forward<Args>(args)...);
  } catch (...) {
    give_back();
    throw;
  }
}
