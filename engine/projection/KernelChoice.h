// Tables of kernel variants: the ways of doing one computation, listed from the portable
// reference to the most specific, each with a test of whether this processor runs it.
#pragma once

#include <cstddef>
#include <vector>

// The test of the portable reference.
inline bool RunsEverywhere() { return true; }

// The kernels of `table` this processor runs, in table order.
template <typename Kernel, size_t n>
std::vector<const Kernel*> RunnableKernels(const Kernel (&table)[n]) {
    std::vector<const Kernel*> kernels;
    for (const Kernel& kernel : table)
        if (kernel.pfnRunsHere())
            kernels.push_back(&kernel);
    return kernels;
}

// The last kernel of `table` that this processor runs; the first one must run everywhere.
template <typename Kernel, size_t n>
const Kernel* MostSpecificKernel(const Kernel (&table)[n]) {
    const Kernel* pChosen = &table[0];
    for (const Kernel& kernel : table)
        if (kernel.pfnRunsHere())
            pChosen = &kernel;
    return pChosen;
}
