// SPDX-License-Identifier: MIT
#pragma once

#include <QMessageBox>

// The warning box that gives the page's address when no browser could be opened. Its text can be
// selected and copied, and it stays on one line wherever the screen is wide enough, so that the
// address is not broken inside.
class AddressBox : public QMessageBox
{
public:
    explicit AddressBox(const QString &text);

protected:
    bool event(QEvent *event) override;

private:
    void keepOnOneLine();
};
