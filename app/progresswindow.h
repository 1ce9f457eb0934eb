// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QProgressDialog;
class RunCancel;

// Finishes and shows the run's one window, constructed with the label
// "Generowanie miniaturek...", the button "Anuluj" and the range 1..9: title, window-modal,
// 500 wide, then auto-close and auto-reset off.
void setUpProgressWindow(QProgressDialog &window);

// A cancel request hides the window, sets its flag and cancels the run, which ends the running
// wait and every later one.
void wireCancel(QProgressDialog &window, RunCancel &cancel);

// Sets value then label and lets the window handle the user's input; answers false once it was
// cancelled.
bool reportProgress(QProgressDialog &window, int value, const QString &label);
