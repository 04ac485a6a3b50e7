// CDN packaging export (ConvToHttpCdnFile, declared in ConvertOmvLib.h) and its job thread.
#pragma once

#include <atomic>

// Set from the moment an export call begins its checks until the packaging job has ended.
extern std::atomic<bool> g_bCdnBusy;
