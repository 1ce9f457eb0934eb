#pragma once

#include <QCoreApplication>
#include <QProgressDialog>
#include <memory>

// A progress window made the way the run makes its one window, with the run's cancel wiring
// when asked for: a cancel hides it, sets its flag and ends every running and later wait loop.
inline std::unique_ptr<QProgressDialog> makeRunWindow(bool wireCancel)
{
    auto window = std::make_unique<QProgressDialog>(QStringLiteral("Generowanie miniaturek..."),
                                                    QStringLiteral("Anuluj"), 1, 9);
    window->setWindowTitle(QStringLiteral("Generowanie miniaturek..."));
    window->setWindowModality(Qt::WindowModal);
    window->resize(500, -1);
    window->show();
    window->setAutoClose(false);
    window->setAutoReset(false);
    if (wireCancel) {
        QObject::connect(window.get(), &QProgressDialog::canceled, window.get(),
                         &QProgressDialog::reject);
        QObject::connect(window.get(), &QProgressDialog::canceled, window.get(),
                         [] { QCoreApplication::exit(0); });
    }
    return window;
}
