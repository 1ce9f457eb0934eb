// SPDX-License-Identifier: MIT
#include "addressbox.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QScreen>

namespace {

// Room beside the text for the icon and the margins, and some to spare on the screen.
constexpr int roomBesideText = 200;

} // namespace

AddressBox::AddressBox(const QString &text)
    : QMessageBox(QMessageBox::Warning, QStringLiteral("Blad"), text, QMessageBox::Ok)
{
    // The user has to carry the address to a browser by hand: it must be selectable and copyable.
    // As plain text it is copied whole, also where the box wraps it.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool AddressBox::event(QEvent *event)
{
    // The box sizes itself on showing and on every layout request, wrapping a text wider than
    // about 500 pixels where a line may break, in an address after "http://" or "?". Each time,
    // the text goes back on one line.
    const bool handled = QMessageBox::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
        keepOnOneLine();
    return handled;
}

void AddressBox::keepOnOneLine()
{
    auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    // Unwrapping requests a layout again, which finds the label unwrapped and ends there. A text
    // wider than the screen keeps the box's own wrapping.
    if (!label || !label->wordWrap() ||
        label->fontMetrics().horizontalAdvance(text()) >
            screen()->availableGeometry().width() - roomBesideText)
        return;
    label->setWordWrap(false);
    setFixedSize(layout()->totalMinimumSize());
}
