/*
 * Keeps freed blocks in per-thread free lists, one per power-of-two size class, so that later
 * allocations of that class skip the heap. The class is derived from the size on both paths, so a
 * block must be freed with the size it was requested with. The lists belong to the calling thread
 * and need no lock.
 */
#include "support/async/recycle.hpp"

#include <cstdint>

namespace support::async::detail {

namespace {

constexpr std::size_t kClasses = 6;
constexpr std::size_t kSmallest = 64;                      // bytes of class 0; each class doubles
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
// Bounds what a thread keeps: 64 blocks in each class from 64 to 2048 bytes, 258048 bytes at most.
constexpr std::size_t kKeptPerClass = 64;

struct FreeBlock {
    FreeBlock* next;
};

// Expects a size of at most kLargest; 100 bytes exceeds 64, fits 128 and gives class 1.
std::size_t class_of(std::size_t size) {
    std::size_t c = 0;
    std::size_t cap = kSmallest;
    while (cap < size) {
        cap <<= 1;
        ++c;
    }
    return c;
}

// Trivially destructible, so it stays usable while the thread's other objects are destroyed; the
// guard below frees the lists at thread exit and turns recycling off from then on.
struct ThreadLists {
    FreeBlock* head[kClasses];
    std::size_t count[kClasses];
    bool dead;
};
thread_local ThreadLists t_lists{};

void free_all(ThreadLists& l) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (FreeBlock* b = l.head[c]) {
            l.head[c] = b->next;
            ::operator delete(b);
        }
        l.count[c] = 0;
    }
}

struct ExitGuard {
    ~ExitGuard() {
        free_all(t_lists);
        t_lists.dead = true;
    }
};

ThreadLists* lists() {
    thread_local ExitGuard guard;
    (void)guard;
    return t_lists.dead ? nullptr : &t_lists;
}

}  // namespace

void* recycle_allocate(std::size_t size) {
    if (size > kLargest) return ::operator new(size);
    const std::size_t c = class_of(size);
    ThreadLists* l = lists();
    if (l && l->head[c]) {
        FreeBlock* b = l->head[c];
        l->head[c] = b->next;
        --l->count[c];
        return b;
    }
    // Allocates the whole class size, since the block may later serve any size of its class.
    return ::operator new(kSmallest << c);
}

void recycle_deallocate(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (size > kLargest) {
        ::operator delete(p);
        return;
    }
    const std::size_t c = class_of(size);
    ThreadLists* l = lists();
    if (!l || l->count[c] >= kKeptPerClass) {
        ::operator delete(p);
        return;
    }
    auto* b = static_cast<FreeBlock*>(p);
    b->next = l->head[c];
    l->head[c] = b;
    ++l->count[c];
}

}  // namespace support::async::detail
