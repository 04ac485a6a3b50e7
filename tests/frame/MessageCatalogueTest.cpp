// The catalogue of engine message formats: every text the engine can post has an entry (read
// from the engine's sources, so a new message without a translation fails here), values carry
// over into the English texts, and internal diagnostics are shown to nobody.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "frame/MessageCatalogue.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string StripComments(const std::string& source) {
    static const std::regex line(R"(//[^\n]*)");
    static const std::regex block(R"(/\*[\s\S]*?\*/)");
    return std::regex_replace(std::regex_replace(source, block, ""), line, "");
}

bool HasNonAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c > 127) return true;
    return false;
}

// Message formats of the engine: every string literal holding Chinese text, and every literal
// handed to PostMessageText directly. "%s" alone only passes one of the former on; "%s<digit>%s"
// is the picture reader's section line, the digit between two of its dividers.
std::set<std::string> EngineMessageFormats() {
    const std::filesystem::path engine = std::filesystem::path(CONVERTOMV_SOURCE_DIR) / "engine";
    std::set<std::string> formats;
    const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    const std::regex posted(R"re(PostMessageText\(\s*"((?:[^"\\\n]|\\.)*)")re");
    const std::regex divider(R"re(kDivider\s*=\s*"(-+)")re");
    const std::regex section(R"(^%s(\d)%s$)");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(engine)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        // The catalogue itself is no source of messages.
        if (entry.path().filename().string().rfind("MessageCatalogue", 0) == 0) continue;
        const std::string source = StripComments(ReadFile(entry.path()));
        std::smatch m;
        std::string dividerText;
        if (std::regex_search(source, m, divider)) dividerText = m[1];
        for (auto it = std::sregex_iterator(source.begin(), source.end(), literal); it != std::sregex_iterator(); ++it)
            if (HasNonAscii((*it)[1])) formats.insert((*it)[1]);
        for (auto it = std::sregex_iterator(source.begin(), source.end(), posted); it != std::sregex_iterator(); ++it) {
            const std::string format = (*it)[1];
            if (format == "%s") continue;
            std::smatch digit;
            if (std::regex_match(format, digit, section) && !dividerText.empty())
                formats.insert(dividerText + digit[1].str() + dividerText);
            else
                formats.insert(format);
        }
    }
    return formats;
}

}  // namespace

TEST(MessageCatalogue, EveryEngineMessageFormatHasAnEntry) {
    const std::set<std::string> formats = EngineMessageFormats();
    ASSERT_GT(formats.size(), 50u) << "the engine's sources were not found";
    std::set<std::string> known;
    for (const omvmsg::CatalogueEntry& entry : omvmsg::Catalogue()) {
        known.insert(entry.format);
        EXPECT_TRUE(entry.internal || *entry.english != '\0') << entry.format;
    }
    for (const std::string& format : formats) EXPECT_TRUE(known.count(format)) << "no catalogue entry for: " << format;
}

TEST(MessageCatalogue, ShownTextsByLanguage) {
    using omvmsg::Language;
    struct Case {
        const char* message;
        Language language;
        const char* shown;
    };
    const Case cases[] = {
        {"成功转化成OMV，并存放在 /tmp/影片.omb ！\n", Language::English, "Converted to OMV and saved as /tmp/影片.omb.\n"},
        {"成功转化成OMV，并存放在 /tmp/影片.omb ！\n", Language::Chinese, "成功转化成OMV，并存放在 /tmp/影片.omb ！\n"},
        {"你当前的码率是 800 Kbps，达不到要求的最低码率1200 Kbps，需要不顾清晰度强制转化吗？根据你当前的分辨率推荐你使用 3000 Kbps 以上的码率！\n",
         Language::English,
         "The source bit rate is 800 kbps, below the required minimum of 1200 kbps. For this resolution at least 3000 kbps is recommended.\n"},
        // The diagnostic tail goes to the log only, in either language.
        {"开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=12 lAudioHeadInfoSize=96 lAudioStreamTotalSize=4000\n",
         Language::Chinese, "开始保存新的OMV的VR视频文件！\n"},
        {"开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=12 lAudioHeadInfoSize=96 lAudioStreamTotalSize=4000\n",
         Language::English, "Saving the new OMV VR video file.\n"},
        {"rScaleHeight = 512\n", Language::Chinese, ""},
        {"------------------------------------------------2------------------------------------------------\n",
         Language::English, ""},
        // A fixed text is not taken for a format that could swallow it, and an unknown text stays.
        {"源视频解码失败！\n", Language::English, "Decoding the source video failed.\n"},
        {"ret==-5，源视频解码失败！\n", Language::English, "Decoding the source video failed (-5).\n"},
        {"something new 1\n", Language::English, "something new 1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(omvmsg::ShowEngineMessage(c.message, c.language), c.shown) << c.message;
}

TEST(MessageCatalogue, LanguageFromWordThenLocale) {
    EXPECT_EQ(omvmsg::ChooseLanguage("zh"), omvmsg::Language::Chinese);
    EXPECT_EQ(omvmsg::ChooseLanguage("en"), omvmsg::Language::English);
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(omvmsg::ChooseLanguage(""), omvmsg::Language::Chinese);
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(omvmsg::ChooseLanguage(""), omvmsg::Language::English);
    unsetenv("LC_ALL");
}
