#include "source/SourceReader.h"

std::atomic<bool> g_bHighDepthSource{false};
std::atomic<int> g_iLevelSpanMin{108};

SourceReader::SourceReader() : m_packet(ff::MakePacket()) {}

SourceReader::~SourceReader() = default;

// Source decoding is not built yet: every open fails, so no job can start on a source.
bool SourceReader::OpenSource(const char*, bool) { return false; }

void SourceReader::CloseSource() {}
void SourceReader::ReopenSource() {}
void SourceReader::ScanSource(OmvFile*) {}
bool SourceReader::NextPicture() { return false; }
bool SourceReader::PreparePushScaler(const PushedFrame&) { return false; }
void SourceReader::ExtendPushPlan(bool) {}
bool SourceReader::IsKeyFrameStart(uint32_t n) const { return n == 0; }
