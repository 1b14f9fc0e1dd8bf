// Counts the heap allocations this thread makes while counting is on, through
// the sanitizer runtime's allocator hooks: only in AddressSanitizer builds
// (TQ37_COUNTS_ALLOCATIONS is then 1).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TQ37_COUNTS_ALLOCATIONS 1

#include <atomic>
#include <cstddef>

// From the sanitizer runtime's allocator interface. A hook once installed
// stays for the process; installing nullptr does nothing.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace tq37rel {

class AllocationCount {
 public:
  // Starts counting from zero, on this thread.
  void Start() {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(Count, Ignore);
    (void)installed;
    allocations() = 0;
    Resume();
  }
  void Pause() { counting() = false; }
  void Resume() { counting() = true; }
  // Stops counting; the allocations counted since Start.
  int Stop() {
    Pause();
    return allocations().load();
  }

 private:
  static bool& counting() {
    static thread_local bool on = false;
    return on;
  }
  static std::atomic<int>& allocations() {
    static std::atomic<int> count{0};
    return count;
  }
  static void Count(const volatile void*, size_t) {
    if (counting()) ++allocations();
  }
  static void Ignore(const volatile void*) {}
};

}  // namespace tq37rel
#else
#define TQ37_COUNTS_ALLOCATIONS 0
#endif
