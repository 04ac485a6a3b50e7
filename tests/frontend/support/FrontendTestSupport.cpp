/*
 * Lets front-end tests run without a person or, if wished, without the engine. A FakeUser fills
 * the front-end's hook table and, unless real jobs are asked for, its engine table with
 * captureless functions. These find the live object through one global pointer, take their answers
 * from it and write down what they were asked. A test therefore constructs the FakeUser first,
 * queues answers, drives the page and then reads the records. The remaining helpers prepare
 * folders, clips and page settings for runs that convert for real.
 */
#include "FrontendTestSupport.h"

#include <QCoreApplication>
#include <QComboBox>
#include <QProcess>

#include "CVideoPage.h"

#include <cstdlib>
#include <stdexcept>

namespace frontendtest {
namespace {

FakeUser* g_current = nullptr;

// Copies the bytes, so a recorded call stays readable after the caller has freed its string.
QByteArray Text(const char* text) { return text ? QByteArray(text) : QByteArray(); }

// The next scripted dialog answer; an empty queue or an empty answer is a cancel.
std::optional<QString> TakeAnswer(std::deque<std::optional<QString>>& answers) {
    if (answers.empty()) return std::nullopt;
    // The answer is copied out before pop_front destroys the element. With the queue {"/a",
    // nullopt}, the first call returns "/a", the second cancels and uses up the nullopt, and later
    // calls cancel on the empty queue.
    const bool chosen = answers.front().has_value();
    const QString path = chosen ? *answers.front() : QString();
    answers.pop_front();
    if (!chosen) return std::nullopt;
    return path;
}

void Record(ExportCall call) { FakeUser::Current().calls.push_back(std::move(call)); }

int FakeConvertOMV(bool isSphere, bool isStereo, const char* src, const char* dst, int speed, int quality, int res,
                   ConvertOmvProgressCallback progress, unsigned long long options) {
    // Numbers follow the parameter order with the texts and the callback left out: a sphere,
    // non-stereo job with speed 1, quality 2, res 3 and options 0 records {1, 0, 1, 2, 3, 0}. The
    // explicit qint64 is needed because braces refuse the narrowing from unsigned long long.
    Record({"ConvertOMV", {Text(src), Text(dst)}, {isSphere, isStereo, speed, quality, res, qint64(options)}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeConvertOMV180(bool isStereo, const char* src, const char* dst, int speed, int quality, int res,
                      ConvertOmvProgressCallback progress, unsigned long long options) {
    // There is no isSphere here, so each number sits one place earlier than in a ConvertOMV
    // record.
    Record({"ConvertOMV180", {Text(src), Text(dst)}, {isStereo, speed, quality, res, qint64(options)}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeConvertOMV_3D2S(const char* left, const char* right, const char* dst, int speed, int quality, int res,
                        ConvertOmvProgressCallback progress, unsigned long long options) {
    Record({"ConvertOMV_3D2S", {Text(left), Text(right), Text(dst)}, {speed, quality, res, qint64(options)}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeAddAudioData(const char* audio, const char* dst, ConvertOmvProgressCallback progress, unsigned long long options) {
    Record({"AddAudioData", {Text(audio), Text(dst)}, {qint64(options)}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeAddSubTitlesData(const char* first, const char* second, const char* dst, ConvertOmvProgressCallback progress) {
    Record({"AddSubTitlesData", {Text(first), Text(second), Text(dst)}, {}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeConvToHttpCdnFile(const char* src, const char* suffix, ConvertOmvProgressCallback progress) {
    Record({"ConvToHttpCdnFile", {Text(src), Text(suffix)}, {}, progress != nullptr});
    return FakeUser::Current().exportResult;
}
int FakeCreateOMVStaticImage(bool isStereo, const char** sources, const char** targets, int count, int res,
                             ConvertOmvProgressCallback progress) {
    // All sources come before all targets: for count 2 the paths are source 0, source 1, target 0,
    // target 1, so target i is at index count + i. The count itself is numbers[1].
    ExportCall call{"CreateOMVStaticImage", {}, {isStereo, count, res}, progress != nullptr};
    for (int i = 0; i < count; ++i) call.paths << Text(sources[i]);
    for (int i = 0; i < count; ++i) call.paths << Text(targets[i]);
    Record(std::move(call));
    return FakeUser::Current().exportResult;
}
// Reports success so that the caller carries on as if the engine had started; the arguments are
// not recorded.
bool FakeInit(int, ConvertOmvMessageCallback, const char*) {
    ++FakeUser::Current().initCalls;
    return true;
}
void FakeUninit() { ++FakeUser::Current().uninitCalls; }
void FakeCancel() { ++FakeUser::Current().cancelCalls; }

}  // namespace

ScratchFolder::ScratchFolder(const QString& name) {
    // The process id keeps test programs running at the same time out of each other's folders. A
    // leftover folder of the same name is deleted before the new one is made.
    m_path = QDir::cleanPath(QStringLiteral(CONVERTOMV_FRONTEND_TEST_DATA_DIR) + QStringLiteral("/") + name +
                             QLatin1Char('_') + QString::number(QCoreApplication::applicationPid()));
    QDir(m_path).removeRecursively();
    QDir().mkpath(m_path);
    m_previous = QDir::currentPath();
    QDir::setCurrent(m_path);
    // The front-end's work folder and log land inside the scratch folder.
    m_previousCache = qgetenv("XDG_CACHE_HOME");
    m_previousState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_CACHE_HOME", (m_path + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_STATE_HOME", (m_path + QStringLiteral("/state")).toUtf8());
}

ScratchFolder::~ScratchFolder() {
    qputenv("XDG_CACHE_HOME", m_previousCache);
    qputenv("XDG_STATE_HOME", m_previousState);
    // Moves out before deleting, so the process is not left with a current directory that no
    // longer exists.
    QDir::setCurrent(m_previous);
    QDir(m_path).removeRecursively();
}

QString SharedFixtureFolder() {
    const QString dir = QStringLiteral(CONVERTOMV_FRONTEND_TEST_DATA_DIR) + QStringLiteral("/../fixtures");
    // The folder must exist first, since canonicalPath returns an empty string for a missing path.
    QDir().mkpath(dir);
    return QDir(dir).canonicalPath();
}

bool RunFfmpeg(const QString& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Going through the shell lets callers quote filter graphs and paths. A failed start, a crash,
    // a non-zero exit code or a run beyond five minutes (300000 ms) all give false, and ffmpeg's
    // error output appears in the test's own.
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("ffmpeg -nostdin -hide_banner -loglevel error -y ") + arguments});
    return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString MakeTestClip(const ScratchFolder& scratch, const QString& name, int frames) {
    const QString path = scratch.File(name);
    // The trim keeps frames 0 to frames - 1, so 60 frames make two seconds at 30 per second. The
    // path stands in single quotes for the shell and so must contain none.
    const QString command = QStringLiteral(
                                "-f lavfi -i testsrc2=size=5760x2880:rate=30 -filter_complex '[0:v]trim=end_frame=%1[v]' "
                                "-map '[v]' -c:v mjpeg -q:v 5 -pix_fmt yuvj420p '%2'")
                                .arg(frames)
                                .arg(path);
    return RunFfmpeg(command) ? path : QString();
}

bool InitWithSharedMappingCache(int flags, ConvertOmvMessageCallback message, const char*) {
    // Built on the first call only; being static, it keeps the pointer passed to the engine valid
    // afterwards. The caller's own work folder is ignored.
    static const QByteArray cache = [] {
        const QString dir = SharedFixtureFolder() + QStringLiteral("/mapping-cache");
        QDir().mkpath(dir);
        return dir.toUtf8();
    }();
    return ::InitConvertOMV(flags, message, cache.constData());
}

void ChooseFiveTiles(CPageBase* videoPage) {
    // Entries are looked up by their data, N * N * kResolutionUnit, which is 25 units for N = 5.
    // The entry is added only when findData returns -1, so repeated calls create no duplicates.
    const int fiveTiles = 5 * 5 * CVideoPage::kResolutionUnit;
    auto* resolutions = videoPage->ControlAs<QComboBox>(IDC_RESOLUTION);
    if (resolutions->findData(fiveTiles) < 0) resolutions->addItem(QStringLiteral("N = 5"), fiveTiles);
    resolutions->setCurrentIndex(resolutions->findData(fiveTiles));
}

FakeUser::FakeUser(bool recordEngineControl, bool realJobs) {
    // Throws before touching any state, so the FakeUser already alive keeps its hooks and records.
    if (g_current) throw std::logic_error("one FakeUser at a time");
    g_current = this;
    frontend::FrontendHooks& hooks = frontend::Hooks();
    hooks.showMessage = [](QWidget*, const QString& text) { Current().messages << text; };
    hooks.chooseFile = [](QWidget*, const frontend::FileDialogRequest& request) -> std::optional<QString> {
        FakeUser& user = Current();
        // Recorded before the answer is taken, so cancelled dialogs are listed too.
        user.fileRequests.push_back(request);
        return TakeAnswer(user.fileAnswers);
    };
    hooks.chooseFolder = [](QWidget*, const QString& title, const QString& start) -> std::optional<QString> {
        FakeUser& user = Current();
        user.folderTitles << title;
        user.folderStarts << start;
        return TakeAnswer(user.folderAnswers);
    };
    // Time stands still until the test changes nowMs.
    hooks.clockMs = [] { return Current().nowMs; };
    hooks.openFolder = [](const QString& folder) { Current().openedFolders << folder; };
    hooks.confirmAbortAndClose = [](QWidget*) {
        FakeUser& user = Current();
        ++user.closeQuestions;
        if (user.closeAnswers.empty()) return false;
        const bool answer = user.closeAnswers.front();
        user.closeAnswers.pop_front();
        return answer;
    };
    frontend::EngineApi& api = frontend::Engine();
    // Leaves every export as it is, including the three engine control ones, whatever
    // recordEngineControl says.
    if (realJobs) return;
    api.ConvertOMV = FakeConvertOMV;
    api.ConvertOMV180 = FakeConvertOMV180;
    api.ConvertOMV_3D2S = FakeConvertOMV_3D2S;
    api.AddAudioData = FakeAddAudioData;
    api.AddSubTitlesData = FakeAddSubTitlesData;
    api.ConvToHttpCdnFile = FakeConvToHttpCdnFile;
    api.CreateOMVStaticImage = FakeCreateOMVStaticImage;
    if (recordEngineControl) {
        api.InitConvertOMV = FakeInit;
        api.UnInitConvertOMV = FakeUninit;
        api.CancelCurConvert = FakeCancel;
    }
}

FakeUser::~FakeUser() {
    // Hooks and exports go back first; one still installed after the pointer is cleared would
    // abort in Current().
    frontend::ResetHooks();
    frontend::ResetEngineApi();
    g_current = nullptr;
}

FakeUser& FakeUser::Current() {
    if (!g_current) std::abort();
    return *g_current;
}

void Click(CPageBase* page, int id) {
    // Asking for the base class covers push and radio buttons alike. click() does nothing on a
    // disabled button, so a test that expects an effect needs the control enabled.
    auto* button = page->ControlAs<QAbstractButton>(id);
    if (!button) throw std::logic_error("no button " + std::to_string(id));
    button->click();
}

}  // namespace frontendtest
