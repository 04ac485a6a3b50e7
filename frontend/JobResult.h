// The result row a page keeps after a job until the next one: how the job ended, what it wrote,
// how long it took, and the folder to open.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "CConvertOmvDlg.h"

namespace frontend {

enum class JobOutcome { Succeeded = 0, Cancelled = 1, Failed = 2 };

struct JobResult {
    JobOutcome outcome = JobOutcome::Failed;
    JobRequest request;
    qint64 elapsedMs = 0;
    QDateTime startTime;       // wall clock at the start: a target written since then is new
    bool outputExisted = false;
};

struct ResultRow {
    QString text;
    QString folder;  // opened by the row's button; empty hides it
};

// "成功" / "已取消" / "失败" in the interface language.
QString OutcomeWord(JobOutcome outcome);
// hh:mm:ss
QString ElapsedText(qint64 ms);
// Looks at the disk for what the job left (a kept shortened container, CDN pieces, panoramas).
ResultRow DescribeResult(const JobResult& result);

// The CDN job's files for a container and suffix: index beside the container, pieces in a folder
// named like the container without its extension.
QString CdnIndexPath(const QString& container, const QString& suffix);
QString CdnPieceFolder(const QString& container);

}  // namespace frontend
