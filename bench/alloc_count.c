/* An allocation-counting interposer: loaded with LD_PRELOAD, it counts every
 * call of the heap allocation functions of the C library (operator new
 * arrives here through malloc) and forwards each to the C library's own
 * implementation. A program reads the count through
 * tq37bench_allocations(), found with dlsym. */
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static uint64_t allocations;

__attribute__((visibility("default"))) uint64_t tq37bench_allocations(void) {
  return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

static void Count(void) { __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED); }

__attribute__((visibility("default"))) void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** result, size_t alignment,
                                                          size_t size) {
  Count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return 12; /* ENOMEM */
  *result = pointer;
  return 0;
}

__attribute__((visibility("default"))) void free(void* pointer) { __libc_free(pointer); }
