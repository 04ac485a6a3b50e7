/*
 * Keeps one batch's packets and corner levels in flat, zero-filled arrays. A slot starts with a
 * null packet pointer and gets its packet on first use through SlotPacket. Emptying drops only the
 * payload, so a store that returns from the pool reuses its packet objects, and the destructor is
 * what finally frees them.
 */
#include "encoding/PacketStore.h"

#include <algorithm>
#include <cstdlib>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ConvertOmvFormat.h"

namespace {

template <typename T>
T* CallocOrThrow(std::size_t count) {
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

constexpr std::size_t kCornerBytes = std::size_t{omv::kBatchFrames} * kCornerPointsPerFrame;

}  // namespace

void PacketStore::FreeDeleter::operator()(void* p) const { std::free(p); }

// If a later allocation throws, the arrays already built free themselves. No packet exists yet, so
// nothing is lost when the destructor does not run.
PacketStore::PacketStore()
    : m_slots(CallocOrThrow<PacketSlot>(kStoreRegions * kSlotsPerRegion)),
      m_black(CallocOrThrow<uint8_t>(kCornerBytes)),
      m_white(CallocOrThrow<uint8_t>(kCornerBytes)) {}

PacketStore::~PacketStore() {
    // Covers the analysis region too, unlike Clear, and runs before m_slots releases its raw
    // memory, which would drop the packet pointers.
    for (std::size_t i = 0; i < kStoreRegions * kSlotsPerRegion; ++i) {
        if (m_slots[i].pPacket != nullptr) av_packet_free(&m_slots[i].pPacket);
    }
}

AVPacket* PacketStore::SlotPacket(int region, int f, int face, int row, int column) {
    PacketSlot& slot = Slot(region, f, face, row, column);
    if (slot.pPacket == nullptr) slot.pPacket = av_packet_alloc();
    return slot.pPacket;
}

int PacketStore::SlotSize(int region, int f, int face, int row, int column) const {
    const PacketSlot& slot = m_slots[region * kSlotsPerRegion + SlotIndex(f, face, row, column)];
    // An emptied slot also gives 0, because av_packet_unref resets the size.
    return slot.pPacket != nullptr ? slot.pPacket->size : 0;
}

void PacketStore::EmptySlot(int region, int f, int face, int row, int column) {
    PacketSlot& slot = Slot(region, f, face, row, column);
    if (slot.pPacket != nullptr) av_packet_unref(slot.pPacket);
    slot.iMarker = 0;
}

void PacketStore::Clear() {
    for (std::size_t i = 0; i < kOutputLayers * kSlotsPerRegion; ++i) {
        if (m_slots[i].pPacket != nullptr) av_packet_unref(m_slots[i].pPacket);
        if (m_slots[i].iMarker != 0) m_slots[i].iMarker = 0;  // untouched pages stay unmapped
    }
    std::fill_n(m_black.get(), kCornerBytes, uint8_t{0});
    std::fill_n(m_white.get(), kCornerBytes, uint8_t{0});
    histograms.Release();
}
