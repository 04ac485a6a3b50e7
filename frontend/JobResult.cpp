/*
 * Turns a finished job into the row of text and the folder its page shows. DescribeResult picks
 * the wording by job kind. Sound, subtitle and CDN jobs go by the reported outcome, while
 * panoramas and cancelled videos are also checked against file times on disk. It therefore
 * describes the files as they are at the time of the call. The small helpers supply the outcome
 * word, the elapsed time and the CDN paths.
 */
#include "JobResult.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace frontend {
namespace {

// A target is this job's when it was modified after the job began (a second of slack for file
// systems that keep whole seconds).
bool WrittenSince(const QString& path, const QDateTime& start) {
    const QFileInfo info(path);
    // With the second of slack, a job begun at 12:00:05.7 still recognises a file stamped
    // 12:00:05, because the limit is 12:00:04.7. A missing file counts as not written.
    return info.exists() && info.lastModified() >= start.addSecs(-1);
}

}  // namespace

// Failed leaves the switch and shares the final return, so a value outside the enum also reads as
// failed.
QString OutcomeWord(JobOutcome outcome) {
    switch (outcome) {
        case JobOutcome::Succeeded: return QCoreApplication::translate("JobResult", "成功");
        case JobOutcome::Cancelled: return QCoreApplication::translate("JobResult", "已取消");
        case JobOutcome::Failed: break;
    }
    return QCoreApplication::translate("JobResult", "失败");
}

// Part seconds are dropped: 3,725,900 ms gives 3725 s, shown as 01:02:05. A negative time shows as
// 00:00:00, and hours above 99 simply take more digits.
QString ElapsedText(qint64 ms) {
    const qint64 seconds = std::max<qint64>(0, ms / 1000);
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Cuts exactly four characters, so the path must end in a dot and a three-character extension:
// D:/v/movie.omb with suffix "idx" gives D:/v/movie.idx.
QString CdnIndexPath(const QString& container, const QString& suffix) {
    return container.left(container.size() - 4) + QLatin1Char('.') + suffix;
}

QString CdnPieceFolder(const QString& container) { return container.left(container.size() - 4); }

ResultRow DescribeResult(const JobResult& result) {
    const JobRequest& request = result.request;
    const QString word = OutcomeWord(result.outcome);
    const QString elapsed = QCoreApplication::translate("JobResult", "用时 %1").arg(ElapsedText(result.elapsedMs));
    const bool ok = result.outcome == JobOutcome::Succeeded;
    QString what;
    // The default folder; a successful CDN job and a panorama job with targets replace it below.
    QString folder = QFileInfo(request.output).absolutePath();
    switch (request.kind) {
        case JobKind::Video:
            // A shortened file is reported only if the job was cancelled, no output existed before
            // it and the file dates from this job. Otherwise an earlier output is reported as
            // unchanged, or nothing as written.
            if (ok) {
                what = QDir::toNativeSeparators(request.output);
            } else if (result.outcome == JobOutcome::Cancelled && !result.outputExisted &&
                       WrittenSince(request.output, result.startTime)) {
                what = QCoreApplication::translate("JobResult", "保留了截短的文件 %1")
                           .arg(QDir::toNativeSeparators(request.output));
            } else {
                what = result.outputExisted ? QCoreApplication::translate("JobResult", "%1 保持原样")
                                                  .arg(QDir::toNativeSeparators(request.output))
                                            : QCoreApplication::translate("JobResult", "没有写出文件");
            }
            break;
        case JobKind::Audio:
        case JobKind::Subtitles:
            what = ok ? QDir::toNativeSeparators(request.output)
                      : QCoreApplication::translate("JobResult", "%1 保持原样")
                            .arg(QDir::toNativeSeparators(request.output));
            break;
        case JobKind::Cdn: {
            // The request lists the index first and the piece folder second; value() yields an
            // empty string if an entry is absent.
            const QString index = request.targets.value(0);
            const QString pieces = request.targets.value(1);
            if (ok) {
                const QString suffix = QFileInfo(index).suffix();
                // Pieces are counted on disk, by name pattern and the index file's suffix.
                const int count = QDir(pieces).entryList({QStringLiteral("KALO_A*.") + suffix}, QDir::Files).size();
                what = QCoreApplication::translate("JobResult", "索引 %1，%2 个分片在 %3")
                           .arg(QDir::toNativeSeparators(index))
                           .arg(count)
                           .arg(QDir::toNativeSeparators(pieces));
                folder = pieces;
            } else {
                what = QCoreApplication::translate("JobResult", "没有写出文件");
            }
            break;
        }
        case JobKind::Panorama: {
            QStringList parts;
            int written = 0;
            for (const QString& target : request.targets) {
                // Each picture is judged by its own file time, not by the job's outcome, so a
                // cancelled job can still show 2 / 3.
                const bool done = WrittenSince(target, result.startTime);
                written += done ? 1 : 0;
                parts << QStringLiteral("%1 %2").arg(QFileInfo(target).fileName(),
                                                     done ? QCoreApplication::translate("JobResult", "成功")
                                                          : QCoreApplication::translate("JobResult", "失败"));
            }
            what = QCoreApplication::translate("JobResult", "%1 / %2 张全景图：")
                       .arg(written)
                       .arg(request.targets.size()) +
                   parts.join(QStringLiteral("; "));
            if (!request.targets.isEmpty()) folder = QFileInfo(request.targets.first()).absolutePath();
            break;
        }
    }
    ResultRow row;
    // The three-argument arg() fills all places in one pass, so a "%1" inside a file name stays as
    // it is.
    row.text = QStringLiteral("%1  —  %2  —  %3").arg(word, what, elapsed);
    // The engine keeps these jobs' mapping tables; the main window releases them after a minute.
    if (request.kind == JobKind::Video || request.kind == JobKind::Panorama)
        row.text += QStringLiteral("  —  ") +
                    QCoreApplication::translate("JobResult", "映射表在内存中保留一分钟，供下一个任务使用");
    row.folder = folder;
    return row;
}

}  // namespace frontend
