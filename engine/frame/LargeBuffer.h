// Work buffers of many megabytes (tile stores, table entry blocks). The first touch of every
// fresh 4 KiB page costs a kernel fault, which dominates filling gigabytes of stores; where the
// system offers transparent huge pages these buffers ask for them, cutting the faults 512-fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct LargeBufferDeleter {
    // Non-zero for a buffer mapped from the system itself (its length), which therefore
    // started as zeros; zero for one from the heap.
    size_t mappedBytes = 0;
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferDeleter>;

// Null when memory runs out. Without `bHugePages` the buffer keeps ordinary pages, so parts that
// are never touched never take memory. Its contents are unspecified unless LargeBufferZeroed.
LargeBuffer AllocateLargeBuffer(size_t bytes, bool bHugePages = true);

// Whether every byte of a freshly allocated buffer is known to be zero: memory mapped from the
// system is, which spares the callers writing zeros over zeros.
inline bool LargeBufferZeroed(const LargeBuffer& buffer) {
    return buffer != nullptr && buffer.get_deleter().mappedBytes != 0;
}

// Makes the pages of [p, p + bytes) present and writable in one request, which costs a fraction
// of taking a fault on the first write to each page. Advice only: where the system cannot do it,
// the pages still arrive one by one on first use.
void PrefaultPages(uint8_t* p, size_t bytes);
