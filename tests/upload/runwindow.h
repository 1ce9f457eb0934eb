// SPDX-License-Identifier: MIT
#pragma once

#include "app/progresswindow.h"

#include <QProgressDialog>
#include <memory>

// The run's one window, made by the run's own set-up, with its cancel wiring when asked for.
inline std::unique_ptr<QProgressDialog> makeRunWindow(bool wireRunCancel)
{
    auto window = std::make_unique<QProgressDialog>(QStringLiteral("Generowanie miniaturek..."),
                                                    QStringLiteral("Anuluj"), 1, 9);
    setUpProgressWindow(*window);
    if (wireRunCancel)
        wireCancel(*window);
    return window;
}
