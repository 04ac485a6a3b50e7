// Where the front-end keeps its files on Linux: the engine's work folder (mapping tables and the
// control layout folders) in the user's cache folder, shared with the command-line tool, and the
// message log in the user's state folder. A --work-dir word or the saved setting moves the work
// folder.
#pragma once

#include <QString>

namespace frontend {

// $XDG_CACHE_HOME/convertomv, else ~/.cache/convertomv.
QString DefaultWorkFolder();
// $XDG_STATE_HOME/convertomv, else ~/.local/state/convertomv.
QString LogFolder();
// The command line's --work-dir wins over the setting "workDir", which wins over the default.
void SetWorkFolderOverride(const QString& folder);
QString WorkFolder();
// The message log "log_OK_M.log" in LogFolder().
QString LogFilePath();

}  // namespace frontend
