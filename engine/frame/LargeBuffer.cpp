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

LargeBuffer AllocateLargeBuffer(size_t bytes) {
#if defined(__linux__)
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Buffers of a few pages are not worth a mapping of their own.
    if (bytes >= 16 * page) {
        const size_t rounded = (bytes + page - 1) / page * page;
        // Anonymous memory straight from the system: zeros, page-aligned.
        void* mapped = rounded < bytes ? MAP_FAILED
                                       : mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            uint8_t* p = static_cast<uint8_t*>(mapped);
#if defined(MADV_NOHUGEPAGE)
            // Advice only. A system that uses huge pages everywhere is told plainly that they
            // are not wanted (see LargeBuffer.h), or untouched parts would come in with the rest.
            madvise(p, rounded, MADV_NOHUGEPAGE);
#endif
            return LargeBuffer(p, LargeBufferDeleter{rounded});
        }
        return LargeBuffer(nullptr, LargeBufferDeleter{});
    }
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
