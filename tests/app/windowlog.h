// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QProgressDialog;

// What the progress windows of the process show, in order: one row "MIN..MAX | VALUE | LABEL"
// each time a visible window's range, value or label has changed. Values are read from the bar's
// valueChanged signal; labels through a stand-in for the window's label, put in when the window
// is first shown, which tells whenever the window asks it for its size: the window does so on
// every new label text. The run itself is not changed.
class WindowLog : public QObject
{
    Q_OBJECT

public:
    WindowLog();
    ~WindowLog() override;

    // Every row, as shown.
    QStringList rows() const { return m_rows; }
    // The window of the last row.
    QProgressDialog *window() const { return m_window; }
    // Called with each new row's window and label, after the row is logged.
    std::function<void(QProgressDialog &window, const QString &label)> onRow;

    // Logs what the window shows now, unless it is hidden or shows what the last row shows.
    void take(QProgressDialog &window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QProgressDialog &window);

    QStringList m_rows;
    QProgressDialog *m_window = nullptr;
};

// The rows that show more than how the network stack happened to split an upload, each once in a
// row: on the uploads' 0..100 range only a full bar under an upload's own label is kept. Partial
// values, and a value that arrives before an upload has set its label, depend on the chunks a
// body is sent in.
QStringList settledRows(const QStringList &rows);
