// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QEventLoop;

// The run's one cancel. The progress window's Cancel sets it; every wait of the run (on the tools,
// on the uploads, on the submission) is connected to it and ends as soon as it is set, and a wait
// that starts after it returns at once. Nothing clears it.
class RunCancel : public QObject
{
    Q_OBJECT

public:
    bool isCanceled() const { return m_canceled; }
    // Sets it and tells every running wait, once.
    void cancel();

Q_SIGNALS:
    void canceled();

private:
    bool m_canceled = false;
};

// Runs the loop until what it waits for quits it or the run is cancelled; false, without running
// the loop at all when the cancel came before, once the run is cancelled.
bool waitUnlessCanceled(QEventLoop &loop, const RunCancel &cancel);
