/* Large zeroed buffers: the packed genotypes, a block's values and counts.
 *
 * Fresh anonymous pages from the system are zero already.  A large buffer
 * taken that way is not zeroed again, and its pages are first touched by
 * whoever fills them (the workers, side by side) rather than by one thread
 * zeroing ahead of them: on a virtual machine, faulting in a 2000 x 2000
 * float64 matrix page by page took a third of the counting at 15 threads.
 * Where the system gives huge pages on request the buffer asks for them,
 * so that a first touch faults once per 2 MiB instead of per 4 KiB. */
#ifndef TESQA_MATRIX_BUFFERS_H
#define TESQA_MATRIX_BUFFERS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tesqa_matrix {

/* Huge pages for the whole pages inside [p, p + bytes), where the system
 * hands them out on request; a hint only. */
inline void advise_huge(void *p, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kPage = 4096;
    if (bytes < (size_t(4) << 20))
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

/* Below this a buffer comes from the heap, zeroed there.  The heap's own
 * threshold: taken and given back directly above it, the slices and
 * chunks of a run in row blocks leave no holes in the heap that would
 * raise its peak. */
constexpr size_t kMappedBytes = size_t(128) << 10;

/* bytes of zeroes (at least one byte's room), aligned to 64 bytes; throws
 * std::bad_alloc.  Released by release_zeroed with the same bytes. */
inline void *take_zeroed(size_t bytes)
{
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        advise_huge(p, bytes);
        return p;
    }
#endif
    const size_t room = bytes ? (bytes + 63) / 64 * 64 : 64;
    if (room < bytes)
        throw std::bad_alloc();
#if defined(_WIN32)
    /* The Windows C runtimes have no aligned_alloc (free cannot release
     * an over-aligned block there). */
    void *p = _aligned_malloc(room, 64);
#else
    void *p = aligned_alloc(64, room);
#endif
    if (!p)
        throw std::bad_alloc();
    memset(p, 0, room);
    return p;
}

inline void release_zeroed(void *p, size_t bytes)
{
    if (!p)
        return;
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        munmap(p, bytes);
        return;
    }
#endif
    (void)bytes;
#if defined(_WIN32)
    _aligned_free(p);
#else
    free(p);
#endif
}

/* count zeroed T (a trivial type) as above. */
template <class T> class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        if (count) {
            data_ = static_cast<T *>(take_zeroed(count * sizeof(T)));
            size_ = count;
        }
    }
    ZeroedArray(ZeroedArray &&o) noexcept : data_(o.data_), size_(o.size_)
    {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    ZeroedArray &operator=(ZeroedArray &&o) noexcept
    {
        if (this != &o) {
            release();
            data_ = o.data_;
            size_ = o.size_;
            o.data_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ZeroedArray(const ZeroedArray &) = delete;
    ZeroedArray &operator=(const ZeroedArray &) = delete;
    ~ZeroedArray() { release(); }

    T *data() const { return data_; }
    T *get() const { return data_; }
    T &operator[](size_t k) const { return data_[k]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* The memory back before the next large allocation. */
    void release()
    {
        release_zeroed(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace tesqa_matrix

#endif
