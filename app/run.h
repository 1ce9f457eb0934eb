// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

class RandomGenerator;
struct Hosts;

// The input paths: the arguments after the program path, or the files picked in the dialog.
QStringList chooseInputFiles(const QStringList &arguments);

// Seconds since 1970-01-01 UTC as an unsigned 32-bit number, the generator's seed.
quint32 clockSeed();

// Works through the input paths and the closing phases against those hosts; returns the exit
// code.
int runOpisgen(const QStringList &inputFiles, RandomGenerator &random, const Hosts &hosts);
