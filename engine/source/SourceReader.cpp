#include "source/SourceReader.h"

// Source decoding is not built yet: every open fails, so no job can start on a source.
bool SourceReader::OpenSource(const char*, bool) { return false; }

void SourceReader::CloseSource() {}
