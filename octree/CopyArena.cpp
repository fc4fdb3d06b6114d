/*
 * Hands out power-of-two blocks from anonymous mmap pages, with one process-wide state behind a
 * mutex. Small requests pop a per-size free list or else cut the front off the current slab;
 * larger ones get a mapping of their own. A freed small block goes back on its list while its slab
 * stays mapped; a large one is unmapped at once.
 */
#include "CopyArena.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

namespace octree_engine
{
namespace copy_arena
{
namespace
{

const size_t MIN_SHIFT = 6;   // 64 bytes
const size_t SLAB_SHIFT = 16; // blocks up to 64 KiB come from slabs
const size_t SLAB_BYTES = size_t(1) << 20;

// The link occupies the freed block's own first bytes, so the lists need no memory of their own.
struct FreeBlock
{
    FreeBlock* m_next;
};

struct Arena
{
    std::mutex m_lock;
    FreeBlock* m_free[SLAB_SHIFT + 1] = {};
    char* m_slab = nullptr; // unused rest of the current slab
    size_t m_slabLeft = 0;
    size_t m_inUse = 0;
    size_t m_mapped = 0;
};

Arena& TheArena()
{
    // Never destroyed: cells of static trees are freed after static
    // destructors may have run.
    static Arena* arena = new Arena;
    return *arena;
}

void* Map(size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
    {
        perror("octree copy arena: mmap");
        abort();
    }
    return p;
}

size_t ShiftFor(size_t bytes)
{
    // Rounds up: 100 bytes give shift 7, a 128-byte block; 0 to 64 bytes give 6.
    size_t shift = MIN_SHIFT;
    while ((size_t(1) << shift) < bytes)
        ++shift;
    return shift;
}

} // namespace

void* Allocate(size_t bytes, size_t& granted)
{
    Arena& a = TheArena();
    size_t shift = ShiftFor(bytes);
    granted = size_t(1) << shift;
    if (shift > SLAB_SHIFT)
    {
        void* p = Map(granted);
        std::lock_guard<std::mutex> hold(a.m_lock);
        a.m_inUse += granted;
        a.m_mapped += granted;
        return p;
    }
    std::lock_guard<std::mutex> hold(a.m_lock);
    a.m_inUse += granted;
    if (FreeBlock* block = a.m_free[shift])
    {
        a.m_free[shift] = block->m_next;
        return block;
    }
    if (a.m_slabLeft < granted)
    {
        // The rest of the old slab is cut into the largest blocks it holds.
        while (a.m_slabLeft >= (size_t(1) << MIN_SHIFT))
        {
            // With 448 bytes left, ShiftFor gives 9 (512 bytes), too large, so 256 is cut first,
            // then 128 and 64. Every cut is a multiple of 64, so nothing is left over and blocks
            // stay 64-byte aligned.
            size_t s = ShiftFor(a.m_slabLeft);
            if ((size_t(1) << s) > a.m_slabLeft)
                --s;
            FreeBlock* piece = reinterpret_cast<FreeBlock*>(a.m_slab);
            piece->m_next = a.m_free[s];
            a.m_free[s] = piece;
            a.m_slab += size_t(1) << s;
            a.m_slabLeft -= size_t(1) << s;
        }
        a.m_slab = static_cast<char*>(Map(SLAB_BYTES));
        a.m_slabLeft = SLAB_BYTES;
        a.m_mapped += SLAB_BYTES;
    }
    void* p = a.m_slab;
    a.m_slab += granted;
    a.m_slabLeft -= granted;
    return p;
}

void Free(void* block, size_t granted)
{
    if (!block)
        return;
    Arena& a = TheArena();
    // The size must be the one Allocate granted: it selects the free list or the length to unmap,
    // and is subtracted from the totals.
    size_t shift = ShiftFor(granted);
    if (shift > SLAB_SHIFT)
    {
        munmap(block, granted);
        std::lock_guard<std::mutex> hold(a.m_lock);
        a.m_inUse -= granted;
        a.m_mapped -= granted;
        return;
    }
    std::lock_guard<std::mutex> hold(a.m_lock);
    a.m_inUse -= granted;
    FreeBlock* b = static_cast<FreeBlock*>(block);
    b->m_next = a.m_free[shift];
    a.m_free[shift] = b;
}

size_t BytesInUse()
{
    Arena& a = TheArena();
    std::lock_guard<std::mutex> hold(a.m_lock);
    return a.m_inUse;
}

size_t BytesMapped()
{
    Arena& a = TheArena();
    std::lock_guard<std::mutex> hold(a.m_lock);
    return a.m_mapped;
}

} // namespace copy_arena
} // namespace octree_engine
