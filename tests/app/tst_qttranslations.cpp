// SPDX-License-Identifier: MIT
#include "app/qttranslations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

using namespace Qt::StringLiterals;

// Qt's own texts follow the locale through the translations installed with Qt.
class QtTranslationsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void standardButtonsFollowTheLocale_data();
    void standardButtonsFollowTheLocale();
    void cleanup();
};

void QtTranslationsTest::standardButtonsFollowTheLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("cancel");

    QTest::newRow("Polish") << QLocale(u"pl_PL"_s) << true << u"Otwórz"_s << u"Anuluj"_s;
    // The C locale keeps Qt's English source texts, so nothing is installed and false is the
    // expected result, not an error.
    QTest::newRow("C") << QLocale::c() << false << u"Open"_s << u"Cancel"_s;
}

void QtTranslationsTest::standardButtonsFollowTheLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(bool, installed);
    QFETCH(QString, open);
    QFETCH(QString, cancel);

    // Has to come before the button box is built, because the box takes its button texts at
    // creation.
    QCOMPARE(installQtTranslations(*qApp, locale), installed);

    const QDialogButtonBox buttons(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    // Button texts may carry an ampersand marking the shortcut letter, so "&Open" is compared as
    // "Open".
    QCOMPARE(buttons.button(QDialogButtonBox::Open)->text().remove(u'&'), open);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove(u'&'), cancel);
}

// Qt Test calls this after each row, so the Polish translator is gone before the C row expects
// English texts.
void QtTranslationsTest::cleanup()
{
    // A translator removes itself when it goes.
    qDeleteAll(qApp->findChildren<QTranslator *>());
}

QTEST_MAIN(QtTranslationsTest)
#include "tst_qttranslations.moc"
