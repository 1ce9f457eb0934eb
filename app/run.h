// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

class RandomGenerator;
struct Settings;

// The patterns of the file dialog's video filter: sixteen types in a fixed order that users know
// the list by, then further common video types, then all of them in capitals.
QStringList videoFilePatterns();

// The file dialog's filters, as one text with ";;" between them: "Filmy (...)" with the patterns
// above, then "Wszystkie pliki (*)".
QString fileDialogFilter();

// The input paths: the arguments after the program path, or the files picked in the dialog.
QStringList chooseInputFiles(const QStringList &arguments);

// Seconds since 1970-01-01 UTC as an unsigned 32-bit number, the generator's seed.
quint32 clockSeed();

// Works through the input paths, one turn each, and the closing phases against the hosts and
// within the limits of those settings; returns the exit code.
int runOpisgen(const QStringList &inputFiles, RandomGenerator &random, const Settings &settings);
