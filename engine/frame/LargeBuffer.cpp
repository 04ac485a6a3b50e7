#include "frame/LargeBuffer.h"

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
    return LargeBuffer(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
}
