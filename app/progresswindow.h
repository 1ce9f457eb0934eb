// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QProgressDialog;

// Finishes and shows the run's one window, constructed with the label
// "Generowanie miniaturek...", the button "Anuluj" and the range 1..9: title, window-modal,
// 500 wide, then auto-close and auto-reset off.
void setUpProgressWindow(QProgressDialog &window);

// A cancel request hides the window, sets its flag and ends every running and later wait loop.
void wireCancel(QProgressDialog &window);

// Sets value then label and lets the window handle the user's input; on a cancel it asks the
// application to exit with 1 and answers false.
bool reportProgress(QProgressDialog &window, int value, const QString &label);
