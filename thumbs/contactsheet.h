// SPDX-License-Identifier: MIT
#pragma once

#include "base/progressstep.h"
#include "capture.h"
#include "pngwriter.h"

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <array>
#include <optional>
#include <span>

class FrameGrabs;

inline constexpr int sheetWidth = 1036;

// The frame size scaled to fit 333 x 9999 with its aspect ratio kept.
QSize cellSize(QSize frameSize);

// 1036 wide, three cell rows with 9 px margins and gaps.
QSize sheetSize(QSize cellSize);

// Top-left corner of cell k (0..8, row-major).
QPoint cellOrigin(int k, QSize cellSize);

// Draws the labelled 3 x 3 sheet of nine frames; afterCell is told of every cell and may stop
// the drawing, which then yields nothing.
std::optional<QImage> drawContactSheet(const QList<QPixmap> &frames, QSize frameSize,
                                       double captureInterval, const ProgressStep &afterCell);

// The same sheet drawn a cell at a time while the frames arrive, so that little is left to draw
// once the last one is in. A cell is drawn as soon as its frame arrives unless what it paints may
// overlap a cell before it still to come (a label wider or taller than a tiny cell), since the
// cells must be painted over each other in frame order. The cell size is that of the first frame
// to decode; should the frame that decides it at the end differ, the sheet is drawn anew. Rows
// that no cell still to come may paint are deflated in the background meanwhile.
class CellByCellSheet
{
public:
    explicit CellByCellSheet(double captureInterval) : m_captureInterval(captureInterval) {}

    // Frame n (1..9) is in frames[n - 1], null when it did not decode, shown at displaySize
    // (invalid then); frames holds every frame that arrived before it as well.
    void frameArrived(int n, std::span<const QPixmap> frames, QSize displaySize);

    // Draws what is left and yields the sheet as drawContactSheet does, pixel for pixel, with
    // the same steps; the sheet drawn ahead is let go either way.
    std::optional<QImage> finish(const QList<QPixmap> &frames, QSize frameSize,
                                 const ProgressStep &afterCell);

    // The finished sheet's PNG, as encodePng's pixel for pixel: the rows that were final before it
    // was finished come from the bands deflated ahead. The bands are let go either way.
    QByteArray png(const QImage &finished);

    // How many rows from the top no cell still to come may paint.
    int finalRows() const;

private:
    void drawReadyCells(std::span<const QPixmap> frames);

    double m_captureInterval;
    std::optional<QSize> m_cell; // known once a frame decodes
    QImage m_sheet;
    std::array<QRect, frameCount> m_footprints;
    std::array<bool, frameCount> m_arrived{};
    std::array<bool, frameCount> m_drawn{};
    BandedPng m_png;
};

// Draws each frame of the grabs into the sheet as it arrives, as long as the grabs live; the sheet
// must stay where it is until then.
void drawAsFramesArrive(const FrameGrabs &grabs, CellByCellSheet &sheet);
