/* A counting allocator, preloaded into kz_extract_bench (LD_PRELOAD) to
 * measure the heap a data path holds at its peak.
 *
 * It wraps glibc's allocation functions, keeps the bytes in use (as
 * malloc_usable_size reports them) and the highest value since the last
 * mark. The bench finds the two functions below with dlsym; without the
 * preload they are absent and the bench measures nothing. Counting is
 * process-wide and relaxed-atomic; meant for one thread at a time.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t alignment, size_t size);

static long long g_in_use;
static long long g_peak;

static void Add(void *p) {
  if (p == NULL) return;
  long long now = __atomic_add_fetch(&g_in_use, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
  long long peak = __atomic_load_n(&g_peak, __ATOMIC_RELAXED);
  while (now > peak &&
         !__atomic_compare_exchange_n(&g_peak, &peak, now, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

static void Sub(void *p) {
  if (p != NULL) __atomic_sub_fetch(&g_in_use, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
  void *p = __libc_malloc(size);
  Add(p);
  return p;
}

void *calloc(size_t n, size_t size) {
  void *p = __libc_calloc(n, size);
  Add(p);
  return p;
}

void *realloc(void *old, size_t size) {
  Sub(old);
  void *p = __libc_realloc(old, size);
  if (p != NULL) {
    Add(p);
  } else if (size != 0) {
    Add(old);  /* the old block stays */
  }
  return p;
}

void free(void *p) {
  Sub(p);
  __libc_free(p);
}

void *memalign(size_t alignment, size_t size) {
  void *p = __libc_memalign(alignment, size);
  Add(p);
  return p;
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  void *p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

/* Starts a new peak at the bytes in use now; returns them. */
long long kz_heap_mark(void) {
  long long now = __atomic_load_n(&g_in_use, __ATOMIC_RELAXED);
  __atomic_store_n(&g_peak, now, __ATOMIC_RELAXED);
  return now;
}

/* The highest bytes in use since the last mark. */
long long kz_heap_peak(void) { return __atomic_load_n(&g_peak, __ATOMIC_RELAXED); }
