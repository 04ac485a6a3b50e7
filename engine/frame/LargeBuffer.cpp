#include "frame/LargeBuffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Advice about memory names whole pages: the pages holding a byte of [a, a + bytes).
struct PageRun {
    uintptr_t first = 0, end = 0;
};
PageRun PagesOf(uintptr_t a, size_t bytes) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return {a / page * page, (a + bytes + page - 1) / page * page};
}
}  // namespace
#endif

void LargeBufferDeleter::operator()(uint8_t* p) const {
#if defined(__linux__)
    if (mappedBytes != 0) {
        munmap(p, mappedBytes);
        return;
    }
#endif
    std::free(p);
}

#if defined(__linux__)
namespace {
// Anonymous memory straight from the system (zeros), aligned to `alignment` (a power of two,
// at least a page); null when there is none.
uint8_t* MapZeroed(size_t bytes, size_t alignment) {
    const size_t asked = bytes + alignment;
    if (asked < bytes) return nullptr;
    void* p = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The mapping is trimmed to the aligned part.
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t end = start + asked;
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    return reinterpret_cast<uint8_t*>(aligned);
}
}  // namespace
#endif

LargeBuffer AllocateLargeBuffer(size_t bytes, bool bHugePages) {
#if defined(__linux__)
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kHugePage = size_t{2} << 20;
    // Buffers of a few pages are not worth a mapping of their own.
    if (bytes >= 16 * page) {
        const bool bHuge = bHugePages && bytes >= 2 * kHugePage;
        const size_t alignment = bHuge ? kHugePage : page;
        const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
        if (uint8_t* p = MapZeroed(rounded, alignment)) {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
            // Advice only: failure leaves ordinary pages. A system that uses huge pages
            // everywhere is told plainly when they are not wanted, or untouched parts come in
            // with the rest.
            madvise(p, rounded, bHuge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
            return LargeBuffer(p, LargeBufferDeleter{rounded});
        }
        return LargeBuffer(nullptr, LargeBufferDeleter{});
    }
#else
    (void)bHugePages;
#endif
    return LargeBuffer(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

void PrefaultPages(uint8_t* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (p == nullptr || bytes == 0)
        return;
    // From the page holding the first byte to the one holding the last: the pages the writes
    // would have touched anyway.
    const PageRun run = PagesOf(reinterpret_cast<uintptr_t>(p), bytes);
    madvise(reinterpret_cast<void*>(run.first), run.end - run.first, MADV_POPULATE_WRITE);  // older kernels: EINVAL
#else
    (void)p;
    (void)bytes;
#endif
}
