// One catalogue of the engine's message formats, for the programs that show engine messages to
// people: the desktop front-end and the command-line tool. The engine itself keeps posting its
// Chinese texts unchanged; this only reads them. Each entry gives the English text (%1, %2, ...
// stand for the values the format's conversions carried, in order) and says whether the line
// is an internal diagnostic that belongs in the log only.
#pragma once

#include <string>
#include <vector>

namespace omvmsg {

struct CatalogueEntry {
    const char* format;   // as the engine passes it to PostMessageText
    const char* english;  // %1 ... the carried values; may leave values out
    const char* chinese;  // the text shown in Chinese when it differs from the message (a
                          // diagnostic tail cut off), %1 ... as above; null: the message as is
    bool internal;        // log only
};

const std::vector<CatalogueEntry>& Catalogue();

// The entry whose format matches `message` (without its final line feed), filling `values` with
// the texts its conversions stand for; null when none matches.
const CatalogueEntry* FindEntry(const std::string& message, std::vector<std::string>* values = nullptr);

enum class Language { Chinese, English };

// What people see of one engine message: translated, or "" for an internal diagnostic. A
// message without an entry is shown as it came. A final line feed is kept.
std::string ShowEngineMessage(const std::string& message, Language language);

// "en" or "zh" when given, else the locale of LC_ALL / LC_MESSAGES / LANG: zh* is Chinese.
Language ChooseLanguage(const std::string& word);

}  // namespace omvmsg
