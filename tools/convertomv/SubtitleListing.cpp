/*
 * Turns the two subtitle layers held by a ContainerReader into printable text. Both public
 * functions walk layer 0 and then layer 1, convert each entry from UTF-16 to UTF-8 and append it
 * to one growing string, either as numbered cues with clock times or as nested JSON arrays with
 * plain milliseconds. A layer without entries still gives its heading line or an empty array, so
 * the output shows two layers in either form.
 */
#include "SubtitleListing.h"

#include <cstdio>

#include "Cli.h"
#include "container/ContainerReader.h"

namespace cli {
namespace {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    auto put = [&](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half of a pair carries 10 bits above the base 0x10000: D83D DE00 gives 0x10000
            // + 0xF400 + 0x200 = U+1F600. The extra ++i steps over the low half, which would
            // otherwise come up again as a lone surrogate.
            put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

// Minutes and seconds wrap at 60 but hours do not: 3723004 ms becomes 01:02:03,004.
std::string Time(uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u,%03u", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

}  // namespace

std::string SubtitleText(const ContainerReader& reader) {
    std::string out;
    for (size_t layer = 0; layer < 2; ++layer) {
        const auto& list = reader.Subtitles()[layer];
        out += "layer " + std::to_string(layer + 1) + ": " + std::to_string(list.size()) + " entries\n";
        for (size_t i = 0; i < list.size(); ++i) {
            // Cue numbers count from 1 and start again in the second layer.
            out += std::to_string(i + 1) + "\n" + Time(list[i].iStart) + " --> " + Time(list[i].iEnd) + "\n" +
                   ToUtf8(list[i].text) + "\n\n";
        }
    }
    return out;
}

std::string SubtitleJson(const ContainerReader& reader) {
    std::string out = "[";
    for (size_t layer = 0; layer < 2; ++layer) {
        out += layer ? ", [" : "[";
        const auto& list = reader.Subtitles()[layer];
        for (size_t i = 0; i < list.size(); ++i) {
            out += (i ? ", " : "") + std::string("{\"start_ms\": ") + std::to_string(list[i].iStart) +
                   ", \"end_ms\": " + std::to_string(list[i].iEnd) + ", \"text\": " + "\"" + JsonEscape(ToUtf8(list[i].text)) + "\"" +
                   "}";
        }
        out += "]";
    }
    return out + "]";
}

}  // namespace cli
