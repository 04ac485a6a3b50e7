// The tool shows the engine's messages in English unless the locale is Chinese; the tests
// compare those lines byte for byte with the engine's own texts, so every program they start
// runs with a Chinese message locale. Set here because a CTest environment list does not
// survive test discovery.
#include <cstdlib>

namespace {
const bool g_bChineseMessages = [] {
#ifdef _WIN32
    return _putenv_s("LC_MESSAGES", "zh_CN.UTF-8") == 0;
#else
    return setenv("LC_MESSAGES", "zh_CN.UTF-8", 1) == 0;
#endif
}();
}  // namespace
