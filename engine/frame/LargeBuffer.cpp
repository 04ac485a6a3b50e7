#include "frame/LargeBuffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void LargeBufferDeleter::operator()(uint8_t* p) const { std::free(p); }

LargeBuffer AllocateLargeBuffer(size_t bytes, bool bHugePages) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bHugePages && bytes >= 2 * kHugePage) {
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (p != nullptr)
            madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure leaves ordinary pages
        return LargeBuffer(static_cast<uint8_t*>(p));
    }
#endif
    auto* p = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    // Memory given back by an earlier buffer may still carry the huge-page advice (and a system
    // may use huge pages everywhere): say so plainly, or untouched parts come in with the rest.
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (p != nullptr && end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
#endif
    return LargeBuffer(p);
}

void PrefaultPages(uint8_t* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (p == nullptr || bytes == 0)
        return;
    // The request takes whole pages: from the page holding the first byte to the one holding the
    // last, which the writes would have touched anyway.
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + kPage - 1) & ~(kPage - 1);
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);  // older kernels: EINVAL
#else
    (void)p;
    (void)bytes;
#endif
}
