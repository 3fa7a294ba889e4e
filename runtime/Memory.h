#pragma once

// Allocator settings made once at program start, so that large request bodies do not map and
// fault in fresh pages on every upload.

namespace quenstral {

// Has the C library's allocator serve blocks of up to 8 MiB from its heaps and keep up to
// 16 MiB of freed memory at the top of a heap for reuse, instead of mapping every large block
// afresh and handing freed memory back at once. A request body read whole grows by doubling,
// through blocks of up to 4 MiB for a 3 MiB upload; mapped afresh, every block's pages fault in
// again (a few microseconds each on a virtual machine), which made such uploads take up to
// three times as long, depending on what the heaps held. Call once at program start, before
// any thread; it does nothing where the allocator has no such settings (Windows).
void KeepLargeBlocksForReuse() noexcept;

}  // namespace quenstral
