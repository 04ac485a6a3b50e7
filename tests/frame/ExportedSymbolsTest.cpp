// The shared library exports exactly the public functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Signatures in the spelling `nm -C` prints, such as `char const*` instead of `const char*`. They
// are compared as whole strings, so a changed parameter type or count makes an entry miss, not
// just a changed name.
const std::set<std::string> kPublicFunctions = {
    "InitConvertOMV(int, void (*)(char const*), char const*)",
    "UnInitConvertOMV()",
    "CancelCurConvert()",
    "GetConOmvVersionString()",
    "ConvertOMV(bool, bool, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "ConvertOMV180(bool, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "ConvertOMV_3D2S(char const*, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "CreateOMV_OneFrame(bool, char const*, int, int, int, int, void (*)(int, int, int), unsigned long long)",
    "AddOneFrameImageYUV(bsPtrDataPitch*, bsPtrDataPitch*, bsPtrDataPitch*, bool, int, int, int)",
    "AddOneFrameImageRGB(bsPtrDataPitch*, bool, int, int, int)",
    "FinishedOMV()",
    "CreateOMVStaticImage(bool, char const**, char const**, int, int, void (*)(int, int, int))",
    "AddAudioData(char const*, char const*, void (*)(int, int, int), unsigned long long)",
    "AddSubTitlesData(char const*, char const*, char const*, void (*)(int, int, int))",
    "ConvToHttpCdnFile(char const*, char const*, void (*)(int, int, int))",
};

// The functions whose jobs work today; each one lands here with its job.
const std::set<std::string> kWorkingFunctions = {
    "InitConvertOMV(int, void (*)(char const*), char const*)",
    "UnInitConvertOMV()",
    "CancelCurConvert()",
    "GetConOmvVersionString()",
    "ConvertOMV(bool, bool, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "ConvertOMV180(bool, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "ConvertOMV_3D2S(char const*, char const*, char const*, int, int, int, void (*)(int, int, int), unsigned long long)",
    "AddAudioData(char const*, char const*, void (*)(int, int, int), unsigned long long)",
    "AddSubTitlesData(char const*, char const*, char const*, void (*)(int, int, int))",
    "ConvToHttpCdnFile(char const*, char const*, void (*)(int, int, int))",
    "CreateOMVStaticImage(bool, char const**, char const**, int, int, void (*)(int, int, int))",
};

// Runs `nm` on the built library and keeps the part of each line after the second space. An empty
// set is also what the caller gets when the pipe cannot be opened or `nm` prints nothing to
// stdout, so the caller has to treat empty as a failure.
std::set<std::string> ExportedSymbols() {
    std::set<std::string> symbols;
    // -D reads the dynamic symbol table, -C demangles, and --defined-only drops the symbols the
    // library merely imports. The quotes keep a path with spaces in one piece, since popen hands
    // the text to a shell.
    const std::string command = std::string("nm -DC --defined-only '") + CONVERTOMV_LIBRARY_PATH + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        if (first == std::string::npos) continue;
        const size_t second = text.find(' ', first + 1);
        if (second == std::string::npos) continue;
        // Only the first two spaces separate columns, because signatures contain spaces of their
        // own. In "0000000000001a20 T AddAudioData(char const*, ..." they stand at 16 and 18, so
        // everything from 19 on is the name.
        symbols.insert(text.substr(second + 1));
    }
    pclose(pipe);
    return symbols;
}

TEST(ExportedSymbols, OnlyPublicFunctionsLeaveTheLibrary) {
    const std::set<std::string> symbols = ExportedSymbols();
    // An empty set would pass the first loop below without a single check, so the test stops here.
    ASSERT_FALSE(symbols.empty()) << "could not list " << CONVERTOMV_LIBRARY_PATH;
    for (const std::string& symbol : symbols) EXPECT_TRUE(kPublicFunctions.count(symbol)) << symbol;
    for (const std::string& function : kWorkingFunctions) EXPECT_TRUE(symbols.count(function)) << function;
    // The two loops above print one line per offending name; this equality is the stricter rule.
    // FinishedOMV() is in the public list but not in the working one, so exporting it passes the
    // first loop and still fails here until it is added to kWorkingFunctions.
    EXPECT_EQ(symbols, kWorkingFunctions);
}

}  // namespace
