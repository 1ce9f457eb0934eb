// SPDX-License-Identifier: MIT
#include "server/http/requestframing.h"

#include "server/http/hexdigit.h"
#include "server/serverlimits.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string lowerTrimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    std::string out = text.substr(first, last - first + 1);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A Content-Length value: decimal digits only, and no more than fit in 64 bits.
bool parseLength(const std::string &text, std::uint64_t *length)
{
    const std::string value = lowerTrimmed(text);
    if (value.empty() || value.size() > 19)
        return false;
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    *length = std::stoull(value);
    return true;
}

} // namespace

BodyPlan planBody(const httplib::Headers &headers, std::uint64_t maxBody)
{
    const auto encodings = headers.equal_range("Content-Encoding");
    for (auto it = encodings.first; it != encodings.second; ++it) {
        const std::string value = lowerTrimmed(it->second);
        if (!value.empty() && value != "identity")
            return {415};
    }

    const std::size_t lengths = headers.count("Content-Length");
    const std::size_t codings = headers.count("Transfer-Encoding");
    if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1))
        return {400};
    if (codings == 1) {
        if (lowerTrimmed(headers.find("Transfer-Encoding")->second) != "chunked")
            return {501};
        return {0, BodyFraming::Chunked};
    }
    if (lengths == 0)
        return {};
    std::uint64_t length = 0;
    if (!parseLength(headers.find("Content-Length")->second, &length))
        return {400};
    if (length > maxBody)
        return {413};
    if (length == 0)
        return {};
    return {0, BodyFraming::Length, length};
}

ChunkedBodyMeter::Verdict ChunkedBodyMeter::feed(const char *data, std::size_t size)
{
    std::size_t at = 0;
    while (at < size && m_verdict == Verdict::Reading) {
        if (m_state == State::Data) {
            // Chunk data is taken in one step, not byte by byte.
            const auto taken = std::size_t(std::min<std::uint64_t>(m_chunkLeft, size - at));
            m_chunkLeft -= taken;
            at += taken;
            if (m_chunkLeft == 0)
                m_state = State::DataCr;
            continue;
        }
        m_verdict = step(data[at++]);
    }
    return m_verdict;
}

ChunkedBodyMeter::Verdict ChunkedBodyMeter::step(char c)
{
    if (++m_lineBytes > limits::maxChunkLineBytes)
        return Verdict::Malformed;
    switch (m_state) {
    case State::Size: {
        const int digit = hexDigitValue(c);
        if (digit >= 0) {
            // 15 hex digits already exceed any body the service takes; more would overflow.
            if (++m_digits > 15)
                return Verdict::TooLarge;
            m_chunkLeft = m_chunkLeft * 16 + std::uint64_t(digit);
            return Verdict::Reading;
        }
        if (m_digits == 0)
            return Verdict::Malformed;
        if (c == ';' || c == ' ' || c == '\t') {
            m_state = State::Extension;
            return Verdict::Reading;
        }
        if (c != '\r')
            return Verdict::Malformed;
        m_state = State::SizeEnd;
        return Verdict::Reading;
    }
    case State::Extension:
        if (c == '\r')
            m_state = State::SizeEnd;
        else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
            return Verdict::Malformed;
        return Verdict::Reading;
    case State::SizeEnd:
        return c == '\n' ? endOfSizeLine() : Verdict::Malformed;
    case State::DataCr:
        m_state = State::DataLf;
        return c == '\r' ? Verdict::Reading : Verdict::Malformed;
    case State::DataLf:
        if (c != '\n')
            return Verdict::Malformed;
        m_state = State::Size;
        m_lineBytes = 0;
        m_digits = 0;
        return Verdict::Reading;
    case State::LastCr:
        m_state = State::LastLf;
        return c == '\r' ? Verdict::Reading : Verdict::Malformed;
    case State::LastLf:
        return c == '\n' ? Verdict::Complete : Verdict::Malformed;
    case State::Data:
        break;
    }
    return Verdict::Malformed;
}

ChunkedBodyMeter::Verdict ChunkedBodyMeter::endOfSizeLine()
{
    if (m_chunkLeft > m_maxPayload - m_payload)
        return Verdict::TooLarge;
    m_lineBytes = 0;
    if (m_chunkLeft == 0) {
        m_state = State::LastCr;
        return Verdict::Reading;
    }
    m_payload += m_chunkLeft;
    m_state = State::Data;
    return Verdict::Reading;
}
