// SPDX-License-Identifier: MIT
#include "server/images/pngcheck.h"

#include "server/serverlimits.h"

#include <QtEndian>
#include <csetjmp>
#include <cstring>
#include <png.h>
#include <vector>

namespace {

struct Input
{
    const QByteArray *bytes = nullptr;
    qsizetype position = 0;
};

void readInput(png_structp png, png_bytep data, size_t length)
{
    auto *input = static_cast<Input *>(png_get_io_ptr(png));
    if (qsizetype(length) > input->bytes->size() - input->position)
        png_error(png, "truncated");
    std::memcpy(data, input->bytes->constData() + input->position, length);
    input->position += qsizetype(length);
}

void failCheck(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// Owns libpng's structures, so that every way out releases them.
class Reader
{
public:
    Reader()
    {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failCheck, ignoreWarning);
        if (m_png)
            m_info = png_create_info_struct(m_png);
    }
    ~Reader() { png_destroy_read_struct(&m_png, &m_info, nullptr); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    bool ok() const { return m_png && m_info; }
    png_structp png() const { return m_png; }
    png_infop info() const { return m_info; }

private:
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

// The header's row size when the image is within the limits, otherwise 0. Runs inside the
// setjmp frame of decodeRows, so it holds nothing that needs destroying.
size_t rowBytesWithinLimits(png_structp png, png_infop info)
{
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (width > png_uint_32(limits::maxImageSide) || height > png_uint_32(limits::maxImageSide) ||
        qint64(width) * qint64(height) > limits::maxImagePixels)
        return 0;
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    return qint64(rowBytes) * qint64(height) > limits::maxPngDecodedBytes ? 0 : rowBytes;
}

// Reads every row of every pass into the one row buffer, then the chunks up to IEND. The only
// frame libpng jumps out of to here; no object with a destructor lives in it.
bool decodeRows(const Reader &reader, std::vector<png_byte> &row)
{
    png_structp png = reader.png();
    png_infop info = reader.info();
    if (setjmp(png_jmpbuf(png)))
        return false;
    const size_t rowBytes = rowBytesWithinLimits(png, info);
    if (rowBytes == 0)
        return false;
    row.resize(rowBytes);
    const int passes = png_set_interlace_handling(png);
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, row.data(), nullptr);
    }
    png_read_end(png, nullptr);
    return true;
}

// Whether the chunks after the signature lie whole within the bytes, none ancillary over its cap,
// the last being IEND at the very end. libpng allocates and clears whatever length a chunk claims
// before it finds the data missing: 193 bytes claiming a gigabyte of text cost 1.1 GB and 10 s.
bool chunksFit(const QByteArray &bytes)
{
    qsizetype at = 8;
    while (at + 12 <= bytes.size()) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        if (qint64(length) > bytes.size() - at - 12)
            return false;
        const bool ancillary = (bytes[at + 4] & 0x20) != 0;
        if (ancillary && qint64(length) > limits::maxPngChunkMemory)
            return false;
        if (bytes.sliced(at + 4, 4) == "IEND")
            return at + 12 + qsizetype(length) == bytes.size();
        at += 12 + qsizetype(length);
    }
    return false;
}

} // namespace

bool isWholePng(const QByteArray &bytes)
{
    if (bytes.size() < 8 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.constData()), 0, 8) ||
        !chunksFit(bytes))
        return false;
    Reader reader;
    if (!reader.ok())
        return false;
    Input input{&bytes, 0};
    png_set_read_fn(reader.png(), &input, readInput);
    png_set_user_limits(reader.png(), limits::maxImageSide, limits::maxImageSide);
    png_set_chunk_malloc_max(reader.png(), limits::maxPngChunkMemory);
    std::vector<png_byte> row;
    return decodeRows(reader, row) && input.position == bytes.size();
}
