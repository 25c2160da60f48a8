// Per-thread recycling of the small blocks that asynchronous operations allocate and free at every turn
// of a loop: wait handlers, pending operations, socket and timer waits.
//
//     auto op = std::allocate_shared<Op>(RecycleAllocator<Op>(), ...);
//     sock.async_wait(what, asio::bind_allocator(RecycleAllocator<void>(), handler));
//
// Blocks come in a few size classes, each with a bounded free list per thread; a block freed on another
// thread than the one that allocated it joins that thread's list. Larger blocks go to the heap directly.
// Asio's own per-thread cache keeps one block per slot whatever its size, so operations of different
// sizes that alternate (as they do when a loaded thread runs several tasks' waits interleaved) evict one
// another there and allocate; here every size has a list of its own.
#pragma once

#include <cstddef>
#include <new>

namespace support::async {

namespace detail {
void* recycle_allocate(std::size_t size);
void recycle_deallocate(void* p, std::size_t size) noexcept;
}  // namespace detail

template <class T>
class RecycleAllocator {
public:
    using value_type = T;

    RecycleAllocator() noexcept = default;
    template <class U>
    RecycleAllocator(const RecycleAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(detail::recycle_allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::recycle_deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const RecycleAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace support::async
