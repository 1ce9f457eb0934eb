// SPDX-License-Identifier: MIT
#pragma once

#include "app/progresswindow.h"
#include "base/runcancel.h"

#include <QProgressDialog>
#include <memory>

// The run's one window, made by the run's own set-up, wired to the run's cancel when given one.
inline std::unique_ptr<QProgressDialog> makeRunWindow(RunCancel *cancel)
{
    auto window = std::make_unique<QProgressDialog>();
    setUpProgressWindow(*window);
    if (cancel)
        wireCancel(*window, *cancel);
    return window;
}
