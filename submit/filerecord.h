// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

// What one processed file contributes to the description form.
struct FileRecord
{
    QString fingerprint;
    QString sheetLink;
    QString fileName;
    QString mediaReport;

    friend bool operator==(const FileRecord &, const FileRecord &) = default;
};
