// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <future>
#include <vector>

// How many parts of an image are deflated at once here: one per core, at most four.
int deflateWidth();

// The image as PNG bytes with the pixels that QImage::save writes: 8 bits a channel, RGBA with
// straight alpha where the image has an alpha channel, else RGB, and its pHYs resolution. The
// rows are filtered as libpng does by default, and deflated in up to `parts` bands of rows at
// once, each primed with the 32 KiB before it and ending on a byte boundary, so that the bands
// join into one zlib stream only a few bytes longer than a single deflate's. Empty for a null
// image.
QByteArray encodePng(const QImage &image, int parts = deflateWidth());

// Rows of an image deflated on their own, to be joined with the bands around them.
struct PngBand
{
    QByteArray deflated;
    unsigned long adler = 1; // zlib's checksum of no bytes
    qsizetype length = 0;    // of the filtered rows
    bool failed = false;
};

// The PNG of an image whose rows become final from the top down, as a sheet's do while its cells
// are drawn: the rows are deflated in bands that end at rows planned beforehand, each in the
// background as soon as its rows are final, so that only the last is left when the image is. The
// bands are fixed by the plan, not by when their rows became final, so the file is the same
// whatever the timing: encodePng's, with its bands split at the planned rows as well.
class BandedPng
{
public:
    BandedPng() = default;
    // For image, whose rows are still to be drawn, in bands ending at the rows of bandEnds, in
    // increasing order; those that would give a band too small to be worth a thread of its own
    // are left out.
    BandedPng(const QImage &image, const QList<int> &bandEnds);

    // Rows 0..rows - 1 of image stay as they are from now on: each planned band within them is
    // copied and deflated in the background.
    void rowsFinal(const QImage &image, int rows);
    // The PNG of image, whose rows in the bands under way must be those given to rowsFinal: the
    // bands not started yet are deflated now, the rows after the last planned band in up to parts
    // bands at once, and all are joined. Empty for a null image.
    QByteArray finish(const QImage &image, int parts = deflateWidth());

private:
    bool plannedFor(const QImage &image) const;
    void startBand(const QImage &image, size_t band);

    QSize m_size;
    bool m_alpha = false;
    std::vector<int> m_bandEnds;
    std::vector<std::future<PngBand>> m_bands; // started, one per planned band from the first
};
