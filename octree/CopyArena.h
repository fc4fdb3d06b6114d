#pragma once
// Storage for the cells' copies of their nodes' boxes, kept apart from the C
// heap.
//
// A cell's node addresses decide its split point (a float sum in address
// order), so the library must not change where the C heap places the
// caller's nodes: it allocates these blocks from pages of its own (mmap),
// never through malloc, and the heap sees the same calls in the same order
// as before the copies existed.
//
// Blocks come in power-of-two sizes from 64 bytes; those up to 64 KiB are cut
// from 1 MiB slabs and recycled per size, larger ones are mapped one by one.
// Thread-safe (one lock; blocks change size only when a cell's node array
// grows).

#include <cstddef>

namespace octree_engine
{
namespace copy_arena
{

// A block of at least `bytes` bytes, 64-byte aligned; `granted` receives its
// size. Never null (out of memory aborts, as for the rest of the octree).
void* Allocate(size_t bytes, size_t& granted);

// Returns a block of the size Allocate granted.
void Free(void* block, size_t granted);

// Bytes of the blocks in use, and of the pages mapped for them.
size_t BytesInUse();
size_t BytesMapped();

} // namespace copy_arena
} // namespace octree_engine
