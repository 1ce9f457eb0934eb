// SPDX-License-Identifier: MIT
#pragma once

class QCoreApplication;
class QLocale;

// Installs Qt's own translations for the locale, so that standard buttons and the file dialog
// follow the desktop's language; our own texts are not translated. False when Qt has none for
// it.
bool installQtTranslations(QCoreApplication &application, const QLocale &locale);
