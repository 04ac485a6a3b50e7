// Work buffers of many megabytes (tile stores, table entry blocks, the sampling form), mapped
// from the system so that they start as zeros, in ordinary pages. Transparent huge pages would
// take a 512th of the faults, but a fresh huge page can cost far more than its 512 small ones:
// the system hands out a whole free 2 MiB block, which in a virtual machine whose host backs the
// guest's free memory lazily must first be backed again, while small pages come from memory the
// process has just given back. Measured on such a machine, huge pages made a stereo job's tile
// stores cost twice the processor time and sped nothing up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

struct LargeBufferDeleter {
    // Non-zero for a buffer mapped from the system itself (its length), which therefore
    // started as zeros; zero for one from the heap.
    size_t mappedBytes = 0;
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferDeleter>;

// Null when memory runs out. Parts that are never touched never take memory. Its contents are
// unspecified unless LargeBufferZeroed.
LargeBuffer AllocateLargeBuffer(size_t bytes);

// Whether every byte of a freshly allocated buffer is known to be zero: memory mapped from the
// system is, which spares the callers writing zeros over zeros.
inline bool LargeBufferZeroed(const LargeBuffer& buffer) {
    return buffer != nullptr && buffer.get_deleter().mappedBytes != 0;
}

// Makes the pages of [p, p + bytes) present and writable in one request, which costs a fraction
// of taking a fault on the first write to each page. Advice only: where the system cannot do it,
// the pages still arrive one by one on first use.
void PrefaultPages(uint8_t* p, size_t bytes);

// An array of plain values in a large buffer. Sized without writing a byte, so that the threads
// that fill it are the ones that take its pages.
template <typename T>
class LargeArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // `count` values of unspecified contents; throws std::bad_alloc when memory runs out.
    void AllocateUninitialised(size_t count) {
        Clear();
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        LargeBuffer buffer = AllocateLargeBuffer(count * sizeof(T));
        if (buffer == nullptr) throw std::bad_alloc();
        m_buffer = std::move(buffer);
        m_count = count;
    }
    void Clear() {
        m_buffer.reset();
        m_count = 0;
    }
    size_t size() const { return m_count; }
    T* data() { return reinterpret_cast<T*>(m_buffer.get()); }
    const T* data() const { return reinterpret_cast<const T*>(m_buffer.get()); }
    T& operator[](size_t k) { return data()[k]; }
    const T& operator[](size_t k) const { return data()[k]; }

private:
    LargeBuffer m_buffer;
    size_t m_count = 0;
};
