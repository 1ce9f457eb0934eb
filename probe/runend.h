// SPDX-License-Identifier: MIT
#pragma once

#include <variant>

// Why a run stops before its normal end; the entry function turns it into the exit code.
enum class RunEnd
{
    ToolFailed, // an outside tool did not start or finish in time: exit code 0
    Canceled,   // the user cancelled: exit code 1
};

constexpr int exitCodeOf(RunEnd end)
{
    return end == RunEnd::Canceled ? 1 : 0;
}

// A step that may stop the run yields either its value or the reason the run ends.
template <typename T> using StepResult = std::variant<T, RunEnd>;
