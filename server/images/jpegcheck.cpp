// SPDX-License-Identifier: MIT
#include "server/images/jpegcheck.h"

#include "server/serverlimits.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <vector>

namespace {

// The error manager with the jump back into decodeScaled.
struct Failure
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void failCheck(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<Failure *>(common->err)->jump, 1);
}

// The library prints its messages by default; a check stays quiet and counts the warnings.
void stayQuiet(j_common_ptr) {}

// Called as input is consumed, scan by scan: a file of endless tiny scans ends here.
void limitScans(j_common_ptr common)
{
    const auto *decompress = reinterpret_cast<j_decompress_ptr>(common);
    if (decompress->input_scan_number > limits::maxJpegScans)
        failCheck(common);
}

// Owns the decompressor, so that every way out releases it.
class Decompressor
{
public:
    Decompressor()
    {
        m_info.err = jpeg_std_error(&m_failure.manager);
        m_failure.manager.error_exit = failCheck;
        m_failure.manager.output_message = stayQuiet;
        m_progress.progress_monitor = limitScans;
    }
    ~Decompressor()
    {
        if (m_created)
            jpeg_destroy_decompress(&m_info);
    }
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    j_decompress_ptr info() { return &m_info; }
    Failure &failure() { return m_failure; }
    jpeg_progress_mgr *progress() { return &m_progress; }
    void markCreated() { m_created = true; }

private:
    jpeg_decompress_struct m_info{};
    Failure m_failure{};
    jpeg_progress_mgr m_progress{};
    bool m_created = false;
};

bool withinLimits(j_decompress_ptr info)
{
    return info->image_width <= JDIMENSION(limits::maxImageSide) &&
           info->image_height <= JDIMENSION(limits::maxImageSide) &&
           qint64(info->image_width) * qint64(info->image_height) <= limits::maxImagePixels;
}

// Decodes every scanline at an eighth of the size into the one row buffer and reads up to the
// end marker. The only frame the library jumps out of to here; no object with a destructor
// lives in it.
bool decodeScaled(Decompressor &decompressor, const QByteArray &bytes, std::vector<JSAMPLE> &row)
{
    j_decompress_ptr info = decompressor.info();
    if (setjmp(decompressor.failure().jump))
        return false;
    jpeg_create_decompress(info);
    decompressor.markCreated();
    info->mem->max_memory_to_use = limits::jpegWorkingMemory;
    info->progress = decompressor.progress();
    jpeg_mem_src(info, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK || !withinLimits(info))
        return false;
    info->scale_num = 1;
    info->scale_denom = 8;
    info->dct_method = JDCT_IFAST;
    info->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(info);
    row.resize(size_t(info->output_width) * size_t(info->output_components));
    JSAMPROW rows[1] = {row.data()};
    while (info->output_scanline < info->output_height) {
        jpeg_read_scanlines(info, rows, 1);
        // A truncated file is padded by the library with a warning; stop at the first one.
        if (info->err->num_warnings > 0)
            return false;
    }
    jpeg_finish_decompress(info);
    return info->err->num_warnings == 0 && info->src->bytes_in_buffer == 0;
}

} // namespace

bool isWholeJpeg(const QByteArray &bytes)
{
    if (bytes.size() < 3 || !bytes.startsWith("\xff\xd8\xff"))
        return false;
    Decompressor decompressor;
    std::vector<JSAMPLE> row;
    return decodeScaled(decompressor, bytes, row);
}
