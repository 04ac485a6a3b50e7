// The interface language: Qt's translations of the front-end's own texts (English catalogue
// built from frontend/translations/*.ts) and of Qt's dialogs (the system's Qt translations),
// and the engine-message catalogue for what the engine posts in Chinese.
#pragma once

#include <QString>

#include "frame/MessageCatalogue.h"

namespace frontend {

// "en" or "zh" when given, else the system locale (Chinese for zh*, English otherwise).
omvmsg::Language ChooseLanguage(const QString& word);
// Loads the translators for `language` into the application and remembers the language.
void InstallTranslations(omvmsg::Language language);
omvmsg::Language CurrentLanguage();
// Sets the language the engine's messages are shown in without loading translators (tests).
void SetCurrentLanguage(omvmsg::Language language);

}  // namespace frontend
