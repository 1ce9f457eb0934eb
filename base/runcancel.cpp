// SPDX-License-Identifier: MIT
#include "runcancel.h"

#include <QEventLoop>

// Records a cancel once and signals it once, which ends a wait in progress and makes later waits
// return false immediately.
void RunCancel::cancel()
{
    if (m_canceled)
        return;
    m_canceled = true;
    Q_EMIT canceled();
}

bool waitUnlessCanceled(QEventLoop &loop, const RunCancel &cancel)
{
    if (cancel.isCanceled())
        return false;
    QObject::connect(&cancel, &RunCancel::canceled, &loop, &QEventLoop::quit);
    loop.exec();
    return !cancel.isCanceled();
}
