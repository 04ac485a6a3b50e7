/*
 * Works out the work and log folders afresh on each call, from the override, the settings and the
 * environment. Nothing here creates a folder; LogMessage does that for the log.
 */
#include "FrontendPaths.h"

#include <QDir>
#include <QSettings>

#include "FrontendState.h"

namespace frontend {
namespace {

QString& Override() {
    static QString folder;
    return folder;
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
QString XdgFolder(const char* variable, const char* fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    // A relative value is treated as unset, so the result does not depend on the current
    // directory.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

}  // namespace

QString DefaultWorkFolder() { return XdgFolder("XDG_CACHE_HOME", ".cache") + QStringLiteral("/convertomv"); }

QString LogFolder() { return XdgFolder("XDG_STATE_HOME", ".local/state") + QStringLiteral("/convertomv"); }

void SetWorkFolderOverride(const QString& folder) {
    // An empty folder removes the override. A relative one is made absolute now, so a later change
    // of directory cannot move it.
    Override() = folder.isEmpty() ? QString() : QDir(folder).absolutePath();
}

QString WorkFolder() {
    if (!Override().isEmpty()) return Override();
    const QString saved = QSettings().value(QStringLiteral("workDir")).toString();
    if (!saved.isEmpty()) return saved;
    return DefaultWorkFolder();
}

QString LogFilePath() { return LogFolder() + QLatin1Char('/') + QLatin1String(kLogFileName); }

}  // namespace frontend
