// SPDX-License-Identifier: MIT
#include "progresswindow.h"

#include "base/runcancel.h"
#include "upload/imguploader.h"

#include <QCoreApplication>
#include <QProgressDialog>

// Prepares the run's progress dialog, feeds it steps and upload progress, and carries its cancel
// button over to the run's RunCancel. Auto-close and auto-reset are turned off because the dialog
// would otherwise reset and hide itself on reaching its maximum, while later phases still use it.
void setUpProgressWindow(QProgressDialog &window)
{
    window.setLabelText(QStringLiteral("Generowanie miniaturek..."));
    window.setCancelButtonText(QStringLiteral("Anuluj"));
    window.setRange(1, 9);
    window.setWindowTitle(QStringLiteral("Generowanie miniaturek..."));
    window.setWindowModality(Qt::WindowModal);
    window.resize(500, -1);
    window.show();
    window.setAutoClose(false);
    window.setAutoReset(false);
}

void wireCancel(QProgressDialog &window, RunCancel &cancel)
{
    // Slots run in the order they were connected, so the window is hidden before the run's own
    // cancel handlers start.
    QObject::connect(&window, &QProgressDialog::canceled, &window, &QProgressDialog::reject);
    QObject::connect(&window, &QProgressDialog::canceled, &cancel, &RunCancel::cancel);
}

bool reportProgress(QProgressDialog &window, int value, const QString &label)
{
    // Compared before setValue, which would make the two equal.
    const bool changes = value != window.value();
    window.setValue(value);
    // The dialog handles events in setValue only once it counts as shown through its own timer;
    // after a plain show() it does not, so every update of the value does it here.
    if (changes)
        QCoreApplication::processEvents();
    window.setLabelText(label);
    return !window.wasCanceled();
}

void showUploadProgress(QProgressDialog &window, const ImgUploader &uploader, RunCancel &cancel)
{
    QObject::connect(&uploader, &ImgUploader::uploadStarted, &window, [&window] {
        window.setMaximum(100);
        window.setMinimum(0);
    });
    QObject::connect(&uploader, &ImgUploader::progressed, &window,
                     [&window, &cancel](std::optional<int> percent, const QString &label) {
                         // A report without a percent changes only the label and leaves the bar
                         // where it stands.
                         if (percent)
                             window.setValue(*percent);
                         window.setLabelText(label);
                         // Calling this after the window's own signal did its work is harmless, as
                         // RunCancel ignores a repeated cancel.
                         if (window.wasCanceled())
                             cancel.cancel();
                     });
}
