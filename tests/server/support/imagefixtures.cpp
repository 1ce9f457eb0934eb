// SPDX-License-Identifier: MIT
#include "imagefixtures.h"

#include <QtEndian>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

// Works bit by bit from an all-ones start to a final inversion, the CRC form PNG chunks use; empty
// input gives 0.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // The cast stops a signed char such as 0x89 from sign-extending and disturbing the upper
        // 24 bits.
        crc ^= quint8(byte);
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// The rows of each Adam7 pass, or of the one plain pass, each a filter byte and black pixels.
QByteArray rawRows(quint32 width, quint32 height, bool interlaced, qint64 rows)
{
    struct Pass
    {
        quint32 x, y, dx, dy;
    };
    const std::vector<Pass> passes =
        interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                   : std::vector<Pass>{{0, 0, 1, 1}};
    QByteArray raw;
    raw.reserve(qsizetype(height) * (qsizetype(width) + 1) * (interlaced ? 2 : 1));
    for (const Pass &pass : passes) {
        // Rounds up, so a partly filled step still counts: width 5 in the pass starting at x = 4
        // gives (5 - 4 + 7) / 8 = 1. The comparison keeps the unsigned subtraction from wrapping
        // when the picture ends before the pass starts.
        const quint32 passWidth = width > pass.x ? (width - pass.x + pass.dx - 1) / pass.dx : 0;
        const quint32 passHeight = height > pass.y ? (height - pass.y + pass.dy - 1) / pass.dy : 0;
        // A pass without columns has no filter bytes either, and must not use up the row budget.
        if (passWidth == 0)
            continue;
        // The budget runs across all passes: 0 yields no data, a small count cuts the picture
        // short, and a negative count never reaches zero, so every row is written.
        for (quint32 y = 0; y < passHeight && rows != 0; ++y, --rows)
            raw += QByteArray(qsizetype(passWidth) + 1, '\0');
    }
    return raw;
}

void writeJpeg(j_compress_ptr info, std::vector<jpeg_scan_info> scans, int width, int height,
               bool flat)
{
    info->image_width = JDIMENSION(width);
    info->image_height = JDIMENSION(height);
    info->input_components = 1;
    info->in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(info);
    // This must follow jpeg_set_defaults, which clears any scan script. The vector has to outlive
    // jpeg_finish_compress, because libjpeg keeps only the pointer.
    if (scans.size() > 1) {
        info->scan_info = scans.data();
        info->num_scans = int(scans.size());
    }
    jpeg_start_compress(info, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            row[size_t(x)] = flat ? JSAMPLE(128) : JSAMPLE((x * 7 + y * 3) % 256);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(info, rows, 1);
    }
    jpeg_finish_compress(info);
}

QByteArray compressJpeg(const std::vector<jpeg_scan_info> &scans, int width, int height, bool flat)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager must be in place before jpeg_create_compress, which can already report
    // errors; the standard one ends the process on a fatal error.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    writeJpeg(&info, scans, width, height, flat);
    jpeg_destroy_compress(&info);
    // The byte array takes its own copy, so the buffer that libjpeg allocated can be freed
    // afterwards; jpeg_destroy_compress does not release it.
    QByteArray bytes(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return bytes;
}

// The scan script of one DC scan and scans - 1 AC scans, or none for a baseline JPEG.
std::vector<jpeg_scan_info> scanScript(int scans)
{
    std::vector<jpeg_scan_info> script;
    if (scans > 1) {
        script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
        const int bands = scans - 1;
        for (int band = 0; band < bands; ++band) {
            // Splits coefficients 1 to 63 into adjoining bands without gaps: scans = 4 gives 1-21,
            // 22-42 and 43-63. Beyond 64 scans some bands would be empty.
            const int first = 1 + band * 63 / bands;
            const int last = (band + 1) * 63 / bands;
            script.push_back({1, {0, 0, 0, 0}, first, last, 0, 0});
        }
    }
    return script;
}

} // namespace

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    // The checksum covers type and data but not the length field.
    return bigEndian(quint32(data.size())) + type + data + bigEndian(crc32(type + data));
}

QByteArray handmadePng(quint32 width, quint32 height, bool interlaced, qint64 rows)
{
    const QByteArray header = bigEndian(width) + bigEndian(height) +
                              QByteArray("\x08\x00\x00\x00", 4) +
                              QByteArray(1, interlaced ? '\1' : '\0');
    // qCompress puts the length in front of a zlib stream, which is what IDAT carries.
    const QByteArray idat = qCompress(rawRows(width, height, interlaced, rows), 9).sliced(4);
    return QByteArray("\x89PNG\r\n\x1a\n") + pngChunk("IHDR", header) + pngChunk("IDAT", idat) +
           pngChunk("IEND", {});
}

QByteArray jpegWithScans(int width, int height, int scans)
{
    return compressJpeg(scanScript(scans), width, height, false);
}

QByteArray jpegWithRepeatedScan(int width, int height, int scans)
{
    // A flat picture has no AC detail, so each repeated scan takes a few bytes.
    const QByteArray original = compressJpeg(scanScript(2), width, height, true);
    // The second start-of-scan marker begins the AC scan; it runs up to the end marker.
    const qsizetype dcScan = original.indexOf("\xff\xda");
    // Searching two bytes on skips the first marker. Compressed data cannot match by chance, since
    // JPEG follows a data byte of 0xff with a zero.
    const qsizetype acScan = original.indexOf("\xff\xda", dcScan + 2);
    const qsizetype end = original.size() - 2;
    const QByteArray scan = original.sliced(acScan, end - acScan);
    // The original already holds two scans, so scans = 5 adds three copies, placed before the end
    // marker.
    return original.first(end) + scan.repeated(scans - 2) + original.sliced(end);
}
