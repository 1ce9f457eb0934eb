// SPDX-License-Identifier: MIT
#include "windowlog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QProgressDialog>
#include <algorithm>

namespace {

// The window's label, telling its log whenever the window sizes itself to a new text.
class LabelTap : public QLabel
{
public:
    LabelTap(const QString &text, QProgressDialog &shownIn, WindowLog &toldLog)
        : QLabel(text), window(shownIn), log(toldLog)
    {}

    QSize sizeHint() const override
    {
        // The window may ask for its size several times for one text; take() drops the repeats.
        log.take(window);
        return QLabel::sizeHint();
    }

private:
    QProgressDialog &window;
    WindowLog &log;
};

bool isWatched(const QProgressDialog &window)
{
    const QList<QLabel *> labels = window.findChildren<QLabel *>();
    // LabelTap has no Q_OBJECT, so qobject_cast could not tell it from a plain QLabel.
    return std::any_of(labels.begin(), labels.end(),
                       [](QLabel *label) { return dynamic_cast<LabelTap *>(label); });
}

} // namespace

WindowLog::WindowLog()
{
    // The application object must exist by now; a filter on it sees a window's events before the
    // window does.
    QCoreApplication::instance()->installEventFilter(this);
}

WindowLog::~WindowLog()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

void WindowLog::take(QProgressDialog &window)
{
    // A cancel hides the window: what it is given after that is not shown.
    if (!window.isVisible())
        return;
    // The label goes in last, so that a "%1" inside it is not taken for a place marker.
    const QString row = QStringLiteral("%1..%2 | %3 | %4")
                            .arg(window.minimum())
                            .arg(window.maximum())
                            .arg(window.value())
                            .arg(window.labelText());
    // Only the last row is compared: a state that comes back after another one is logged again.
    if (!m_rows.isEmpty() && m_rows.constLast() == row)
        return;
    m_rows.append(row);
    m_window = &window;
    if (onRow)
        onRow(window, window.labelText());
}

bool WindowLog::eventFilter(QObject *watched, QEvent *event)
{
    auto *window = qobject_cast<QProgressDialog *>(watched);
    // Show comes each time a window is shown; watching it twice would connect its bar twice.
    if (window && event->type() == QEvent::Show && !isWatched(*window))
        watch(*window);
    return false;
}

void WindowLog::watch(QProgressDialog &window)
{
    // The dialog takes ownership of the new label and deletes the old one, whose text is read
    // first.
    window.setLabel(new LabelTap(window.labelText(), window, *this));
    connect(window.findChild<QProgressBar *>(), &QProgressBar::valueChanged, this,
            [this, &window] { take(window); });
    take(window);
}

QStringList settledRows(const QStringList &rows)
{
    QStringList settled;
    for (const QString &row : rows) {
        const bool uploading = row.startsWith(QStringLiteral("0..100 | "));
        if (uploading && !row.startsWith(QStringLiteral("0..100 | 100 | Wysylanie ")))
            continue;
        // Compared with the last kept row, so equal rows with only dropped ones between them
        // become one.
        if (settled.isEmpty() || settled.constLast() != row)
            settled.append(row);
    }
    return settled;
}
