// Helpers for the front-end's Qt Test programs: a scratch folder made current, the front-end's
// hooks answered by the test (message boxes captured, file dialogs scripted, the clock driven)
// and engine exports replaced by a recorder.
#pragma once

#include <QAbstractButton>
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <optional>
#include <vector>

#include "CPageBase.h"
#include "FrontendHooks.h"

namespace frontendtest {

// A fresh empty folder under the build tree's test data folder, current while the object lives;
// XDG_CACHE_HOME and XDG_STATE_HOME point to its "cache" and "state" folders meanwhile.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString& name);
    ~ScratchFolder();
    QString Path() const { return m_path; }
    QString File(const QString& name) const { return m_path + QLatin1Char('/') + name; }

private:
    QString m_path;
    QString m_previous;
    QByteArray m_previousCache;
    QByteArray m_previousState;
};

// Folder for fixtures shared by every test of the build tree (the engine's mapping cache lives
// in its "mapping-cache" folder).
QString SharedFixtureFolder();
// Runs the ffmpeg command quietly with `arguments` (shell syntax); true on success.
bool RunFfmpeg(const QString& arguments);

// For whole conversions through the window: a 5760 x 2880 clip of `frames` frames in the scratch
// folder (empty on failure); an InitConvertOMV that gives the engine the shared mapping cache as
// its work folder, so the tables are built once per build tree; and the choice of N = 5 on a
// video page (the lists start at N = 6), whose tables the end-to-end runs share.
QString MakeTestClip(const ScratchFolder& scratch, const QString& name, int frames);
bool InitWithSharedMappingCache(int flags, ConvertOmvMessageCallback message, const char* workDir);
void ChooseFiveTiles(CPageBase* videoPage);

// One call of an engine export as the recorder saw it.
struct ExportCall {
    QString name;            // "ConvertOMV", "AddAudioData", ...
    QList<QByteArray> paths; // the text arguments, in order (null pointers as empty)
    QList<qint64> numbers;   // the other arguments, in order (bools as 0/1)
    bool hasProgressCallback = false;
};

// While alive: message boxes are recorded instead of shown, file and folder dialogs answer
// from the queues (an empty queue cancels), the clock reads `nowMs`, and every job export
// records its call and returns `exportResult`. InitConvertOMV, UnInitConvertOMV and
// CancelCurConvert stay real unless `recordEngineControl` is set; `realJobs` keeps the job
// exports real too.
class FakeUser {
public:
    explicit FakeUser(bool recordEngineControl = false, bool realJobs = false);
    ~FakeUser();
    FakeUser(const FakeUser&) = delete;
    FakeUser& operator=(const FakeUser&) = delete;

    static FakeUser& Current();

    QStringList messages;
    std::deque<std::optional<QString>> fileAnswers;
    std::deque<std::optional<QString>> folderAnswers;
    std::vector<frontend::FileDialogRequest> fileRequests;
    QStringList folderTitles;
    QStringList folderStarts;  // the folder each folder dialog opened in
    QStringList openedFolders;
    // Answers to "abort and close?" while a job runs (an empty queue answers "go on").
    std::deque<bool> closeAnswers;
    int closeQuestions = 0;
    qint64 nowMs = 100000;
    int exportResult = 0;
    std::vector<ExportCall> calls;
    int cancelCalls = 0;
    int initCalls = 0;
    int uninitCalls = 0;
};

// Clicks the control `id` of `page` (a button or radio button).
void Click(CPageBase* page, int id);

}  // namespace frontendtest
