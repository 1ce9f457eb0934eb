// SPDX-License-Identifier: MIT
#include "filenotes.h"

#include "thumbs/timestamp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>

namespace {

// Why a path was left out, as the user's boxes (in Polish) say it.
QString reasonText(const SkippedPath &skipped)
{
    switch (skipped.reason) {
    case SkipReason::Missing:
        return QStringLiteral("nie istnieje");
    case SkipReason::Folder:
        return QStringLiteral("to jest folder");
    case SkipReason::NotRegular:
        return QStringLiteral("to nie jest zwykly plik");
    case SkipReason::LinkLoop:
        return QStringLiteral("dowiazanie symboliczne wskazuje samo na siebie");
    case SkipReason::Unreadable:
        return QStringLiteral("brak dostepu do pliku");
    case SkipReason::Empty:
        return QStringLiteral("pusty plik");
    case SkipReason::NoFrames:
        return QStringLiteral("nie mozna odczytac zadnej klatki");
    case SkipReason::NoDuration:
        return QStringLiteral("brak czasu trwania");
    case SkipReason::TimedOut:
        return QStringLiteral("przekroczono limit czasu %1 s").arg(skipped.timeLimitSeconds);
    }
    // Reached only by a value outside the enumeration, as every reason returns above; a new reason
    // needs a case both here and in reportReason().
    return {};
}

// Why a path was left out, as the run's report (in English) says it.
QString reportReason(const SkippedPath &skipped)
{
    switch (skipped.reason) {
    case SkipReason::Missing:
        return QStringLiteral("it does not exist");
    case SkipReason::Folder:
        return QStringLiteral("it is a folder");
    case SkipReason::NotRegular:
        return QStringLiteral("it is not a regular file");
    case SkipReason::LinkLoop:
        return QStringLiteral("its symbolic links form a loop");
    case SkipReason::Unreadable:
        return QStringLiteral("it cannot be read");
    case SkipReason::Empty:
        return QStringLiteral("it is empty");
    case SkipReason::NoFrames:
        return QStringLiteral("no frame could be decoded");
    case SkipReason::NoDuration:
        return QStringLiteral("it has no duration");
    case SkipReason::TimedOut:
        // The limit comes in through the Polish text: 30 seconds give "a tool went over its time
        // limit (przekroczono limit czasu 30 s)".
        return QStringLiteral("a tool went over its time limit (%1)").arg(reasonText(skipped));
    }
    return {};
}

// "2 inne", "5 innych", "22 inne": Polish counts take the plural of 2..4 unless they end in
// 12..14.
QString moreText(qsizetype count)
{
    // For 22 the last digit is 2 and 22 lies outside 12..14, so it takes "inne"; 12 and 112 fail
    // the second test and 5 the first, so they take "innych".
    const bool fewForm =
        count % 10 >= 2 && count % 10 <= 4 && (count % 100 < 12 || count % 100 > 14);
    return QStringLiteral("... i %1 %2")
        .arg(count)
        .arg(fewForm ? QStringLiteral("inne") : QStringLiteral("innych"));
}

} // namespace

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

std::optional<SkipReason> skipReasonOf(const QString &path)
{
    // Looked up without opening anything: opening a pipe without a writer waits for ever.
    struct stat target;
    // stat() follows links, so a link is judged by its target and a dangling one is Missing. Every
    // failure other than a link loop also counts as Missing, for instance a parent folder that may
    // not be searched.
    if (::stat(QFile::encodeName(path).constData(), &target) != 0)
        return errno == ELOOP ? SkipReason::LinkLoop : SkipReason::Missing;
    if (S_ISDIR(target.st_mode))
        return SkipReason::Folder;
    if (!S_ISREG(target.st_mode))
        return SkipReason::NotRegular;
    if (!QFileInfo(path).isReadable())
        return SkipReason::Unreadable;
    // Tested after the file type, because a pipe or device can report a size of 0 as well and
    // would otherwise be called empty.
    if (target.st_size == 0)
        return SkipReason::Empty;
    return std::nullopt;
}

QString skippedPathLine(const SkippedPath &skipped)
{
    // Both texts go into a single arg() call, so a "%2" within the path is not taken for a
    // placeholder.
    return QStringLiteral("Skipped %1: %2").arg(shownPath(skipped.path), reportReason(skipped));
}

QString nothingProcessedList(const QList<SkippedPath> &skipped)
{
    // With 11 paths all 11 are listed; with 12 only 10 are, followed by "... i 2 inne". The count
    // given to moreText() is therefore at least 2, and its wording never has to fit a single path.
    const qsizetype listed =
        skipped.size() <= listedSkippedPaths + 1 ? skipped.size() : listedSkippedPaths;
    QStringList lines;
    for (qsizetype i = 0; i < listed; ++i)
        lines.append(
            QStringLiteral("%1 (%2)").arg(shownPath(skipped[i].path), reasonText(skipped[i])));
    if (listed < skipped.size())
        lines.append(moreText(skipped.size() - listed));
    // No newline follows the last line, and an empty list gives an empty string.
    return lines.join(QLatin1Char('\n'));
}

QList<int> missingFrames(const CapturedFrames &captured)
{
    QList<int> missing;
    for (qsizetype k = 0; k < captured.frames.size(); ++k) {
        // Frame numbers start at 1 while the list starts at 0: null images at indexes 0 and 4 give
        // 1 and 5.
        if (captured.frames[k].isNull())
            missing.append(int(k) + 1);
    }
    return missing;
}

QString missingFramesLine(const QString &path, const QList<int> &missing, double captureInterval)
{
    QStringList times;
    for (const int n : missing) {
        // The time is worked out again from the frame's number, so captureInterval must be the one
        // the frames were grabbed with, or the line names the wrong places.
        const double time = captureTime(n, captureInterval);
        times.append(QStringLiteral("%1 (%2)").arg(seekArgument(time), timestampText(float(time))));
    }
    return QStringLiteral("Sheet of %1 made without %2 of %3 frames, at %4")
        .arg(shownPath(path))
        .arg(missing.size())
        .arg(frameCount)
        .arg(times.join(QStringLiteral(", ")));
}
