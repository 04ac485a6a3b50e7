#include "projection/MappingTable.h"

// Work in progress: the builders.
void PixelListReference(const ProjectionSource&, uint32_t, uint32_t*, bool, int, double, double, double,
                        std::vector<WorkEntry>& list) { list.clear(); }
void PrunePixelList(const ProjectionSource&, bool, std::vector<WorkEntry>&) {}
bool StorePixelList(MappingTable&, bool, uint32_t, const std::vector<WorkEntry>&) { return false; }
bool BuildFaceTableReference(const ProjectionSource&, int32_t, int32_t, int, MappingTable&,
                             const std::atomic<bool>*, std::atomic<int32_t>*) { return false; }
BuildResult BuildAllTables(const ProjectionSource&, int32_t, int32_t, MappingTables&, const BuildControl&) {
    return BuildResult::Cancelled;
}
std::string MappingCachePath(const std::string&, int32_t, int32_t, const std::string&) { return {}; }
bool LoadMappingCache(const std::string&, int32_t, MappingTables&) { return false; }
bool SaveMappingCache(const std::string&, const MappingTables&) { return false; }
BuildResult LoadOrBuildTables(OmvFile&, const SourceReader&, int32_t, MappingTables&) { return BuildResult::Cancelled; }
BuildResult LoadOrBuildTables(OmvFile&, const ProjectionSource&, int32_t, int32_t, MappingTables&) {
    return BuildResult::Cancelled;
}
