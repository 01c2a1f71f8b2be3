// Counting replacements of the global operator new and delete. Sizes come from
// malloc_usable_size, so a delete without a size (or with a wrong one) still balances its new.
#include "support/heap_peak.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* counted_allocation(std::size_t size) {
  // malloc(0) may return null, which would read as a failure and throw; asking for one byte keeps
  // a zero-size new non-null.
  void* p = ::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // fetch_add returns the count before the add, so adding the usable size again gives the total
  // just after this allocation; that size may exceed `size`.
  const std::size_t now = held.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  std::size_t seen = peak.load();
  // Raises peak to `now` unless another thread already set it higher; a failed
  // compare_exchange_weak reloads `seen`, so the loop ends once peak is at least `now`.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void counted_release(void* p) {
  if (p == nullptr) return;
  held.fetch_sub(::malloc_usable_size(p));
  ::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = counted_allocation(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Array new goes through the throwing scalar new, so it is counted once and throws bad_alloc the
// same way.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_release(p); }

namespace vrel::testing {

std::size_t peak_heap_bytes(const std::function<void()>& work) {
  const std::size_t before = held.load();
  // Resetting peak to the current total makes the result relative to this call; the one
  // process-wide peak allows one measurement at a time.
  peak.store(before);
  work();
  const std::size_t highest = peak.load();
  // Gives 0 when nothing rose above the start. For example, held 1000 before with peak 1600 gives
  // 600, and peak 1000 gives 0.
  return highest > before ? highest - before : 0;
}

}  // namespace vrel::testing
