#include "runtime/Memory.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quenstral {

namespace {

constexpr int LargestHeapBlock = 8 * 1024 * 1024;
constexpr int FreedMemoryKept = 16 * 1024 * 1024;

}  // namespace

void KeepLargeBlocksForReuse() noexcept {
#if defined(__GLIBC__)
  // Either setting alone turns off the allocator's own adjustment of both: set both.
  mallopt(M_MMAP_THRESHOLD, LargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, FreedMemoryKept);
#endif
}

}  // namespace quenstral
