// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>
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
// are drawn: each band of rows is deflated in the background as soon as it is final, so that only
// the rows last to be final are left when the image is. The file is encodePng's, with bands split
// where the rows became final.
class BandedPng
{
public:
    // Rows 0..rows - 1 of image stay as they are from now on: those not in a band yet are copied
    // and deflated in the background, once there are enough of them to be worth a thread, and
    // unless they are all the rows left.
    void rowsFinal(const QImage &image, int rows);
    // How many rows are in bands deflated or under way.
    int rowsAhead() const { return m_rowsAhead; }
    // The PNG of image, whose first rowsAhead() rows must be those given to rowsFinal: the rest is
    // deflated in up to parts bands at once and joined to the bands deflated ahead. Empty for a
    // null image.
    QByteArray finish(const QImage &image, int parts = deflateWidth());

private:
    QSize m_size;
    std::vector<std::future<PngBand>> m_bands;
    int m_rowsAhead = 0;
};
