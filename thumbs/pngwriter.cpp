// SPDX-License-Identifier: MIT
#include "pngwriter.h"

#include <QThread>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

constexpr int maxDeflateWidth = 4;
// zlib's default level with libpng's default strategy for filtered rows, as QImage::save: a
// lower level saves time on film grain but makes other sheets up to a fifth larger.
constexpr int deflateLevel = 6;
constexpr int rawDeflate = -15; // no zlib header or checksum: the bands are joined into one stream
constexpr qsizetype deflateWindow = 32768;
// A band smaller than this is not worth a thread of its own.
constexpr qsizetype minimumBandBytes = 256 * 1024;
// Rows are converted and filtered a block at a time, so that a tall sheet is never held twice.
constexpr int rowsPerBlock = 64;
constexpr qsizetype outputStep = 64 * 1024;
constexpr qsizetype idatBytes = 64 * 1024;

// How the pixels are laid out in the file.
struct Layout
{
    QImage::Format format;
    int bytesPerPixel;
    uchar colourType;
    qsizetype rowBytes; // without the filter byte
};

Layout layoutOf(const QImage &image)
{
    const qsizetype width = image.width();
    if (image.hasAlphaChannel())
        return {QImage::Format_RGBA8888, 4, 6, width * 4};
    return {QImage::Format_RGB888, 3, 2, width * 3};
}

int paethPredictor(int left, int above, int aboveLeft)
{
    const int toLeft = std::abs(above - aboveLeft);
    const int toAbove = std::abs(left - aboveLeft);
    const int toAboveLeft = std::abs(left + above - 2 * aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft)
        return left;
    return toAbove <= toAboveLeft ? above : aboveLeft;
}

// The filter bytes read as signed, summed in absolute value: libpng's measure of a filtered row.
quint64 weightOf(const uchar *bytes, qsizetype length)
{
    quint64 sum = 0;
    for (qsizetype i = 0; i < length; ++i)
        sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

// Filters rows as libpng does by default: every filter is tried on the row, and the one whose
// bytes weigh least is kept.
class RowFilter
{
public:
    explicit RowFilter(const Layout &layout)
        : m_bytesPerPixel(layout.bytesPerPixel), m_length(layout.rowBytes),
          m_zeroRow(size_t(layout.rowBytes), 0)
    {
        for (std::vector<uchar> &candidate : m_candidates)
            candidate.resize(size_t(m_length));
    }

    // Writes the filter type and the filtered row to out; above is null for the image's first
    // row.
    void filter(const uchar *row, const uchar *above, uchar *out)
    {
        if (!above)
            above = m_zeroRow.data();
        uchar *bySub = m_candidates[0].data();
        uchar *byUp = m_candidates[1].data();
        uchar *byAverage = m_candidates[2].data();
        uchar *byPaeth = m_candidates[3].data();
        // The bytes left of the first pixel count as zero.
        const qsizetype step = m_bytesPerPixel;
        for (qsizetype i = 0; i < step; ++i) {
            bySub[i] = row[i];
            byUp[i] = uchar(row[i] - above[i]);
            byAverage[i] = uchar(row[i] - (above[i] >> 1));
            byPaeth[i] = uchar(row[i] - above[i]);
        }
        for (qsizetype i = step; i < m_length; ++i) {
            const int left = row[i - step];
            const int upper = above[i];
            bySub[i] = uchar(row[i] - left);
            byUp[i] = uchar(row[i] - upper);
            byAverage[i] = uchar(row[i] - ((left + upper) >> 1));
            byPaeth[i] = uchar(row[i] - paethPredictor(left, upper, above[i - step]));
        }
        // None, Sub, Up, Average, Paeth: the filter type is the candidate's place.
        const std::array<const uchar *, 5> candidates{row, bySub, byUp, byAverage, byPaeth};
        uchar best = 0;
        quint64 bestWeight = weightOf(row, m_length);
        for (uchar type = 1; type < candidates.size(); ++type) {
            const quint64 weight = weightOf(candidates[type], m_length);
            if (weight < bestWeight) {
                best = type;
                bestWeight = weight;
            }
        }
        out[0] = best;
        std::memcpy(out + 1, candidates[best], size_t(m_length));
    }

private:
    int m_bytesPerPixel;
    qsizetype m_length;
    std::vector<uchar> m_zeroRow;
    std::array<std::vector<uchar>, 4> m_candidates;
};

// Rows of an image from row top on: the whole image, or a copy of the rows a band reads.
struct Rows
{
    QImage image;
    int top = 0;
};

// Rows first..end - 1 filtered, each after its filter type; empty when they cannot be converted.
QByteArray filteredRows(const Rows &rows, const Layout &layout, int first, int end,
                        RowFilter &rowFilter)
{
    // From the row above the first, which the filters read.
    const int from = std::max(first - 1, 0);
    const QImage converted = rows.image.copy(0, from - rows.top, rows.image.width(), end - from)
                                 .convertToFormat(layout.format);
    if (converted.isNull())
        return {};
    QByteArray filtered(qsizetype(end - first) * (layout.rowBytes + 1), Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(filtered.data());
    for (int y = first; y < end; ++y, out += layout.rowBytes + 1)
        rowFilter.filter(converted.constScanLine(y - from),
                         y > 0 ? converted.constScanLine(y - from - 1) : nullptr, out);
    return filtered;
}

// Deflates what is given, then flushes as asked, appending the output to out; false when zlib
// reports the stream broken, whose output is then of no use.
bool deflateInto(z_stream &stream, const QByteArray &input, int flush, QByteArray &out)
{
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    stream.avail_in = uInt(input.size());
    do {
        const qsizetype used = out.size();
        out.resize(used + outputStep);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        stream.avail_out = uInt(outputStep);
        const int result = deflate(&stream, flush);
        out.resize(used + outputStep - stream.avail_out);
        // Z_BUF_ERROR only says that no progress was possible this time, which the loop's end
        // condition covers; anything else below zero is a broken stream.
        if (result < 0 && result != Z_BUF_ERROR)
            return false;
    } while (stream.avail_out == 0);
    return true;
}

void appendBigEndian(QByteArray &out, quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// The two bytes that open a zlib stream deflated at deflateLevel with a 32 KiB window.
QByteArray zlibHeader()
{
    const int levelFlags = deflateLevel < 2 ? 0 : deflateLevel < 6 ? 1 : deflateLevel == 6 ? 2 : 3;
    int header = (0x78 << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    QByteArray bytes;
    appendBigEndian(bytes, quint32(header));
    return bytes.right(2);
}

// How many rows before first a band is primed with: enough for 32 KiB of filtered bytes.
int primingRowsOf(const Layout &layout, int first)
{
    return int(
        std::min<qsizetype>(first, (deflateWindow + layout.rowBytes) / (layout.rowBytes + 1)));
}

// Rows first..end - 1 deflated on their own. A band after the first is primed with the last
// 32 KiB of the rows before it, filtered again here exactly as its neighbour filters them, so that
// its matches reach back as far as in a single deflate. Every band but the last ends with a sync
// flush, on a byte boundary and without a final block, so that the next one can follow it.
PngBand deflateBand(const Rows &rows, const Layout &layout, int first, int end, bool last)
{
    PngBand band;
    z_stream stream{};
    if (deflateInit2(&stream, deflateLevel, Z_DEFLATED, rawDeflate, 8, Z_FILTERED) != Z_OK) {
        band.failed = true;
        return band;
    }
    RowFilter rowFilter(layout);
    if (first == 0) {
        band.deflated = zlibHeader();
    } else {
        const QByteArray before =
            filteredRows(rows, layout, first - primingRowsOf(layout, first), first, rowFilter);
        const qsizetype size = std::min(before.size(), deflateWindow);
        // Without its priming the band would still decode, but the file would not be the one a
        // single deflate gives; a band that cannot be primed fails instead.
        band.failed =
            before.isEmpty() ||
            deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(before.constEnd() - size),
                                 uInt(size)) != Z_OK;
    }
    for (int y = first; y < end && !band.failed; y += rowsPerBlock) {
        const QByteArray filtered =
            filteredRows(rows, layout, y, std::min(y + rowsPerBlock, end), rowFilter);
        band.failed = filtered.isEmpty();
        band.adler = adler32_z(band.adler, reinterpret_cast<const Bytef *>(filtered.constData()),
                               size_t(filtered.size()));
        band.length += filtered.size();
        band.failed = band.failed || !deflateInto(stream, filtered, Z_NO_FLUSH, band.deflated);
    }
    if (!band.failed)
        band.failed =
            !deflateInto(stream, QByteArray(), last ? Z_FINISH : Z_SYNC_FLUSH, band.deflated);
    deflateEnd(&stream);
    return band;
}

// Runs work(0)..work(count - 1) at once, work(0) on this thread.
template <typename Work> void runAtOnce(int count, const Work &work)
{
    std::vector<std::jthread> others;
    for (int k = 1; k < count; ++k)
        others.emplace_back(work, k);
    work(0);
}

void appendChunk(QByteArray &png, const char *type, QByteArrayView data)
{
    appendBigEndian(png, quint32(data.size()));
    png.append(type, 4);
    png.append(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    // No data at all would start the checksum anew.
    if (!data.isEmpty())
        crc = crc32_z(crc, reinterpret_cast<const Bytef *>(data.data()), size_t(data.size()));
    appendBigEndian(png, quint32(crc));
}

} // namespace

int deflateWidth()
{
    return std::clamp(QThread::idealThreadCount(), 1, maxDeflateWidth);
}

QByteArray encodePng(const QImage &image, int parts)
{
    return BandedPng().finish(image, parts);
}

BandedPng::BandedPng(const QImage &image, const QList<int> &bandEnds)
    : m_size(image.size()), m_alpha(image.hasAlphaChannel())
{
    const qsizetype filteredRowBytes = layoutOf(image).rowBytes + 1;
    int first = 0;
    for (const int end : bandEnds) {
        // The last row always stays for finish, which ends the stream.
        if (end >= m_size.height())
            break;
        if (qsizetype(end - first) * filteredRowBytes < minimumBandBytes)
            continue;
        m_bandEnds.push_back(end);
        first = end;
    }
}

bool BandedPng::plannedFor(const QImage &image) const
{
    return image.size() == m_size && image.hasAlphaChannel() == m_alpha;
}

void BandedPng::startBand(const QImage &image, size_t band)
{
    const Layout layout = layoutOf(image);
    const int first = band == 0 ? 0 : m_bandEnds[band - 1];
    const int end = m_bandEnds[band];
    // With the rows before it that prime the band and the one above its first, which its
    // filters read.
    const int from = std::max(first - primingRowsOf(layout, first) - 1, 0);
    Rows rows{image.copy(0, from, image.width(), end - from), from};
    // The copy goes as soon as it is deflated, not with the band's result.
    m_bands.push_back(
        std::async(std::launch::async, [rows = std::move(rows), layout, first, end]() mutable {
            return deflateBand(std::exchange(rows, Rows()), layout, first, end, false);
        }));
}

void BandedPng::rowsFinal(const QImage &image, int rows)
{
    if (!plannedFor(image))
        return;
    while (m_bands.size() < m_bandEnds.size() && m_bandEnds[m_bands.size()] <= rows)
        startBand(image, m_bands.size());
}

QByteArray BandedPng::finish(const QImage &image, int parts)
{
    if (image.isNull())
        return {};
    const Layout layout = layoutOf(image);
    const int height = image.height();
    if (!plannedFor(image)) {
        // Planned for some other image: nothing of it belongs to this one.
        m_bands.clear();
        m_bandEnds.clear();
    }
    while (m_bands.size() < m_bandEnds.size())
        startBand(image, m_bands.size());
    const int first = m_bandEnds.empty() ? 0 : m_bandEnds.back();
    const int rest = height - first;
    const qsizetype filteredBytes = qsizetype(rest) * (layout.rowBytes + 1);
    const int bandCount = int(std::clamp<qsizetype>(
        std::min<qsizetype>(parts, filteredBytes / minimumBandBytes), 1, rest));
    std::vector<PngBand> restBands(static_cast<size_t>(bandCount));
    runAtOnce(bandCount, [&](int k) {
        restBands[size_t(k)] =
            deflateBand(Rows{image, 0}, layout, first + int(qsizetype(rest) * k / bandCount),
                        first + int(qsizetype(rest) * (k + 1) / bandCount), k == bandCount - 1);
    });
    std::vector<PngBand> bands;
    for (std::future<PngBand> &ahead : std::exchange(m_bands, {}))
        bands.push_back(ahead.get());
    m_bandEnds.clear();
    std::move(restBands.begin(), restBands.end(), std::back_inserter(bands));

    // One zlib stream: its header, the bands one after the other, the checksum of them all.
    uLong adler = bands[0].adler;
    qsizetype streamBytes = 4;
    for (size_t k = 0; k < bands.size(); ++k) {
        if (bands[k].failed)
            return {};
        if (k > 0)
            adler = adler32_combine(adler, bands[k].adler, z_off_t(bands[k].length));
        streamBytes += bands[k].deflated.size();
    }
    appendBigEndian(bands.back().deflated, quint32(adler));

    QByteArray header;
    appendBigEndian(header, quint32(image.width()));
    appendBigEndian(header, quint32(height));
    // 8 bits a channel, deflate, adaptive filtering, not interlaced.
    const char form[5] = {8, char(layout.colourType), 0, 0, 0};
    header.append(form, 5);

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(png.size() + 12 + header.size() + 12 + 9 + streamBytes +
                12 * (streamBytes / idatBytes + qsizetype(bands.size()) + 1));
    appendChunk(png, "IHDR", header);
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
        QByteArray resolution;
        appendBigEndian(resolution, quint32(image.dotsPerMeterX()));
        appendBigEndian(resolution, quint32(image.dotsPerMeterY()));
        resolution.append(char(1)); // dots per metre
        appendChunk(png, "pHYs", resolution);
    }
    // Each band is released once it is in, so that the PNG and the bands are not held twice.
    for (PngBand &band : bands) {
        const QByteArray deflated = std::exchange(band.deflated, QByteArray());
        for (qsizetype at = 0; at < deflated.size(); at += idatBytes)
            appendChunk(
                png, "IDAT",
                QByteArrayView(deflated).sliced(at, std::min(idatBytes, deflated.size() - at)));
    }
    appendChunk(png, "IEND", QByteArray());
    return png;
}
