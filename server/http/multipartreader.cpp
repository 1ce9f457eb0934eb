// SPDX-License-Identifier: MIT
#include "server/http/multipartreader.h"

#include "server/http/headertext.h"
#include "server/http/requestframing.h"
#include "server/serverlimits.h"

#include <algorithm>
#include <cctype>

namespace {

// The value of the parameter `key` in a header value such as `form-data; name="file_0"`; quotes
// are taken off, and a backslash escapes the character after it.
std::optional<std::string> parameter(std::string_view value, std::string_view key)
{
    // Parameters start after the first semicolon, so a value without one has none. When a name
    // occurs twice, the first one wins.
    std::size_t at = value.find(';');
    while (at != std::string_view::npos) {
        ++at;
        const std::size_t equals = value.find('=', at);
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = trimmed(value.substr(at, equals - at));
        std::size_t end = equals + 1;
        while (end < value.size() && (value[end] == ' ' || value[end] == '\t'))
            ++end;
        std::string text;
        if (end < value.size() && value[end] == '"') {
            // Semicolons inside the quotes belong to the text, because the search for the next one
            // starts at the closing quote. `name="a\";b"` gives a";b.
            for (++end; end < value.size() && value[end] != '"'; ++end) {
                if (value[end] == '\\' && end + 1 < value.size())
                    ++end;
                text += value[end];
            }
            end = value.find(';', end);
        } else {
            const std::size_t next = value.find(';', end);
            // Without a further semicolon `next` is npos, so the substring runs to the end of the
            // value and the loop ends after this parameter.
            text = std::string(trimmed(value.substr(end, next - end)));
            end = next;
        }
        if (sameFieldName(name, key))
            return text;
        at = end;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> formBoundary(std::string_view contentType)
{
    const std::string_view type = trimmed(contentType.substr(0, contentType.find(';')));
    if (!sameFieldName(type, "multipart/form-data"))
        return std::nullopt;
    std::optional<std::string> boundary = parameter(contentType, "boundary");
    // An empty boundary would leave a delimiter of just a line break and two dashes, which
    // ordinary content can contain. 70 characters is the most the multipart standard allows.
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return std::nullopt;
    return boundary;
}

// The line break before a delimiter is part of m_delimiter, so it is not handed on as the end of a
// part's content. For each part m_onPart is called once with its name, then m_onData any number of
// times, not at all for an empty part.
MultipartReader::MultipartReader(std::string boundary, PartStart onPart, PartData onData)
    : m_delimiter("\r\n--" + boundary), m_onPart(std::move(onPart)), m_onData(std::move(onData))
{
    // The first delimiter may open the body, with no line break before it.
    m_buffer = "\r\n";
}

// Pieces may be split anywhere, even inside a delimiter or a header. True means only that nothing
// was wrong so far, not that the form is complete; once false, it stays false. Bytes after the
// closing delimiter are ignored.
bool MultipartReader::feed(std::string_view piece)
{
    if (m_state == State::Failed)
        return false;
    if (m_state == State::Epilogue)
        return true;
    m_buffer.append(piece);
    while (step()) {
    }
    // What was read is dropped, so the buffer holds what is still undecided.
    m_buffer.erase(0, m_at);
    m_at = 0;
    return m_state != State::Failed;
}

// Moves past `length` bytes, handing them on only inside a part; those before the first delimiter
// are dropped. The data is a view into m_buffer, which feed() erases from before it returns.
void MultipartReader::pass(std::size_t length)
{
    if (m_state == State::Content && length > 0)
        m_onData(std::string_view(m_buffer).substr(m_at, length));
    m_at += length;
}

// One step of the reader on what is buffered; false when it needs more bytes or is done.
bool MultipartReader::step()
{
    const std::string_view rest = std::string_view(m_buffer).substr(m_at);
    switch (m_state) {
    case State::Preamble:
    case State::Content: {
        // A delimiter cut off at the end of the buffer can show at most all but one of its bytes,
        // so that many are held back. For boundary "B" the delimiter has 5 bytes: of 12 buffered
        // bytes without a match, 8 are passed and 4 kept.
        const std::size_t found = rest.find(m_delimiter);
        if (found == std::string_view::npos) {
            // All but what could be the start of a delimiter.
            if (rest.size() >= m_delimiter.size())
                pass(rest.size() - m_delimiter.size() + 1);
            return false;
        }
        pass(found);
        m_at += m_delimiter.size();
        m_state = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter:
        // Two bytes decide what follows: "--" closes the form, a line break opens a part's
        // headers, and anything else fails the reader.
        if (rest.size() < 2)
            return false;
        if (rest.substr(0, 2) == "--") {
            m_state = State::Epilogue;
            return false;
        }
        if (rest.substr(0, 2) != "\r\n") {
            m_state = State::Failed;
            return false;
        }
        m_at += 2;
        m_state = State::Headers;
        return true;
    case State::Headers:
        return readHeaders();
    case State::Epilogue:
    case State::Failed:
        break;
    }
    return false;
}

bool MultipartReader::readHeaders()
{
    const std::string_view rest = std::string_view(m_buffer).substr(m_at);
    // A part without headers has its blank line right away.
    const std::size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without this bound a part whose headers never end would grow the buffer with each piece.
        // The check below covers a head that arrives complete but too long.
        if (rest.size() > limits::maxPartHeadBytes)
            m_state = State::Failed;
        return false;
    }
    if (end > limits::maxPartHeadBytes) {
        m_state = State::Failed;
        return false;
    }
    std::string name;
    std::string_view lines = rest.substr(0, end);
    while (!lines.empty()) {
        const std::size_t lineEnd = lines.find("\r\n");
        const std::string_view line = lines.substr(0, lineEnd);
        lines = lineEnd == std::string_view::npos ? std::string_view() : lines.substr(lineEnd + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            m_state = State::Failed;
            return false;
        }
        // The last Content-Disposition line counts. A part without one, or without a name in it,
        // is still reported, with an empty name.
        if (sameFieldName(trimmed(line.substr(0, colon)), "Content-Disposition"))
            name = parameter(line.substr(colon + 1), "name").value_or(std::string());
    }
    // A head without headers is only its blank line, 2 bytes. Otherwise `end` stops before the
    // last header's line break, so 4 more are skipped: "A: b" has `end` 4 and moves m_at by 8.
    m_at += end == 0 ? 2 : end + 4;
    m_state = State::Content;
    // The state is already Content, so the next step() hands on this part's data. A false from
    // m_onPart refuses the part and fails the whole form.
    if (!m_onPart(name)) {
        m_state = State::Failed;
        return false;
    }
    return true;
}
