// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class ImgUploader;
class QProgressDialog;
class RunCancel;

// Makes the run's one window of a new dialog and shows it: the label "Generowanie miniaturek...",
// the button "Anuluj", the range 1..9 of the nine frames, the title, window-modal, 500 wide, then
// auto-close and auto-reset off.
void setUpProgressWindow(QProgressDialog &window);

// A cancel request hides the window, sets its flag and cancels the run, which ends the running
// wait and every later one.
void wireCancel(QProgressDialog &window, RunCancel &cancel);

// Sets value then label and lets the window handle the user's input; answers false once it was
// cancelled.
bool reportProgress(QProgressDialog &window, int value, const QString &label);

// Shows every upload of the uploader in the window: the bar at 0..100 from its start, then each
// report's percent and label. A report that finds the window cancelled cancels the run, should
// the window's own signal not have done so.
void showUploadProgress(QProgressDialog &window, const ImgUploader &uploader, RunCancel &cancel);
