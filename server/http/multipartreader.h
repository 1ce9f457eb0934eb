// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The boundary of a multipart/form-data Content-Type, or nothing when the type is another or
// names no usable boundary (1 to 70 characters).
std::optional<std::string> formBoundary(std::string_view contentType);

// Reads a multipart/form-data body piece by piece as it arrives: each part's name is handed out
// when its headers are in, then its content in pieces, so that no part needs to stand whole
// here. Memory is bounded by the largest piece fed plus a part's headers (capped; longer ones
// make the body malformed).
class MultipartReader
{
public:
    // A new part named `name` (its Content-Disposition's name, empty when it has none); false
    // to stop reading.
    using PartStart = std::function<bool(const std::string &name)>;
    using PartData = std::function<void(std::string_view data)>;

    MultipartReader(std::string boundary, PartStart onPart, PartData onData);

    // False once the body is malformed or a PartStart said stop; the rest is then ignored.
    bool feed(std::string_view piece);

    // Whether the body so far ends with the closing delimiter.
    bool complete() const { return m_state == State::Epilogue; }

private:
    enum class State
    {
        Preamble,
        AfterDelimiter,
        Headers,
        Content,
        Epilogue,
        Failed
    };

    bool step();
    bool readHeaders();
    void pass(std::size_t length);

    std::string m_delimiter;
    PartStart m_onPart;
    PartData m_onData;
    std::string m_buffer;
    std::size_t m_at = 0;
    State m_state = State::Preamble;
};
