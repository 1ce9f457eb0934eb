// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <httplib.h>

// How a request's body is framed, decided from its headers before a byte of it is read.
enum class BodyFraming
{
    None,    // no body: a request without a length or chunked framing carries none
    Length,  // Content-Length bytes
    Chunked, // Transfer-Encoding: chunked
};

struct BodyPlan
{
    int refusal = 0; // the status the request is refused with, or 0
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0; // for BodyFraming::Length
};

// The body of a request with these headers: refused with 415 when it is compressed (the
// service never inflates what a client sends), 413 when its declared length is over maxBody,
// 501 for a transfer coding other than chunked, 400 when its framing is ambiguous.
BodyPlan planBody(const httplib::Headers &headers, std::uint64_t maxBody);

// Follows a chunked body byte by byte as it arrives and counts its payload, so that a body is
// refused at the first byte past the limit whatever its chunk sizes. Strict: only what the HTTP
// grammar allows (hex size, optional extensions, CR LF after every line and chunk, no trailers).
class ChunkedBodyMeter
{
public:
    enum class Verdict
    {
        Reading,
        Complete,
        TooLarge,
        Malformed
    };

    explicit ChunkedBodyMeter(std::uint64_t maxPayload) : m_maxPayload(maxPayload) {}

    // The verdict after these bytes; once it is not Reading, it stays.
    Verdict feed(const char *data, std::size_t size);
    Verdict verdict() const { return m_verdict; }
    std::uint64_t payload() const { return m_payload; }

private:
    enum class State
    {
        Size,
        Extension,
        SizeEnd,
        Data,
        DataCr,
        DataLf,
        LastCr,
        LastLf
    };

    Verdict step(char c);
    Verdict endOfSizeLine();

    std::uint64_t m_maxPayload;
    std::uint64_t m_payload = 0;
    std::uint64_t m_chunkLeft = 0;
    std::size_t m_lineBytes = 0;
    int m_digits = 0;
    State m_state = State::Size;
    Verdict m_verdict = Verdict::Reading;
};
