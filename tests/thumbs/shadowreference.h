// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>

// The drop shadow computed straight from its definition, 49 reads per pixel: the yardstick for
// the fast version.
QImage referenceShadowImage(const QImage &source);
