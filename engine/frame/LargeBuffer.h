// Work buffers of many megabytes (tile stores, table entry blocks). The first touch of every
// fresh 4 KiB page costs a kernel fault, which dominates filling gigabytes of stores; where the
// system offers transparent huge pages these buffers ask for them, cutting the faults 512-fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct LargeBufferDeleter {
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferDeleter>;

// Uninitialised; null when memory runs out. Without `bHugePages` the buffer keeps ordinary
// pages, so parts that are never touched never take memory.
LargeBuffer AllocateLargeBuffer(size_t bytes, bool bHugePages = true);

// Makes the pages of [p, p + bytes) present and writable in one request, which costs a fraction
// of taking a fault on the first write to each page. Advice only: where the system cannot do it,
// the pages still arrive one by one on first use.
void PrefaultPages(uint8_t* p, size_t bytes);
