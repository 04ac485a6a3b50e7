#include "frame/LargeBuffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Advice about memory names whole pages. With bInner, the pages lying wholly inside
// [a, a + bytes), none (first >= end) when no whole page fits; else every page holding a
// byte of it.
struct PageRun {
    uintptr_t first = 0, end = 0;
};
PageRun PagesOf(uintptr_t a, size_t bytes, bool bInner) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t b = a + bytes;
    if (bInner)
        return {(a + page - 1) / page * page, b / page * page};
    return {a / page * page, (b + page - 1) / page * page};
}
}  // namespace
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
    // Only the pages wholly inside the buffer: the others are shared with the heap's own data.
    if (p != nullptr) {
        const PageRun run = PagesOf(reinterpret_cast<uintptr_t>(p), bytes, true);
        if (run.end > run.first)
            madvise(reinterpret_cast<void*>(run.first), run.end - run.first, MADV_NOHUGEPAGE);
    }
#endif
    return LargeBuffer(p);
}

void PrefaultPages(uint8_t* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (p == nullptr || bytes == 0)
        return;
    // From the page holding the first byte to the one holding the last: the pages the writes
    // would have touched anyway.
    const PageRun run = PagesOf(reinterpret_cast<uintptr_t>(p), bytes, false);
    madvise(reinterpret_cast<void*>(run.first), run.end - run.first, MADV_POPULATE_WRITE);  // older kernels: EINVAL
#else
    (void)p;
    (void)bytes;
#endif
}
