// The fuzz targets' property check: a broken property prints what failed
// and aborts, which libFuzzer reports as a crash and saves the input for.
#ifndef KZ_TESTS_FUZZ_FUZZ_CHECK_H
#define KZ_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define KZ_FUZZ_CHECK(condition)                                                    \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", #condition, __FILE__, \
                   __LINE__);                                                       \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

#endif
