// SPDX-License-Identifier: MIT
#include "progresswindow.h"

#include <QCoreApplication>
#include <QProgressDialog>

void setUpProgressWindow(QProgressDialog &window)
{
    window.setWindowTitle(QStringLiteral("Generowanie miniaturek..."));
    window.setWindowModality(Qt::WindowModal);
    window.resize(500, -1);
    window.show();
    window.setAutoClose(false);
    window.setAutoReset(false);
}

void wireCancel(QProgressDialog &window)
{
    QObject::connect(&window, &QProgressDialog::canceled, &window, &QProgressDialog::reject);
    // quit() is a no-op in Qt 6 while the main loop has never run; exit() still ends the running
    // local loop and makes every later one return at once, which is what a cancel must do.
    QObject::connect(&window, &QProgressDialog::canceled, &window,
                     [] { QCoreApplication::exit(0); });
}

bool reportProgress(QProgressDialog &window, int value, const QString &label)
{
    const bool changes = value != window.value();
    window.setValue(value);
    // The dialog handles events in setValue only once it counts as shown through its own timer;
    // after a plain show() it does not, so every update of the value does it here.
    if (changes)
        QCoreApplication::processEvents();
    window.setLabelText(label);
    if (!window.wasCanceled())
        return true;
    QCoreApplication::exit(1);
    return false;
}
