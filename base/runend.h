// SPDX-License-Identifier: MIT
#pragma once

#include <variant>

// Why a run stops before its normal end; the entry function turns it into the exit code.
enum class RunEnd
{
    ToolFailed,      // an outside tool could not be started: exit code 2
    ToolTimedOut,    // a tool of one file went over its time limit: only that file is left out
    HostUnreachable, // a web service could not be reached before the first upload: exit code 2
    Canceled,        // the user cancelled: exit code 1
};

// The exit codes of a run.
enum ExitCode : int
{
    exitDelivered = 0,    // every upload got its link and the description was accepted
    exitCanceled = 1,     // the user cancelled
    exitFailed = 2,       // a tool failed, a setting is invalid, or no file could be processed
    exitNotDelivered = 3, // the run went through, but something was not delivered
};

constexpr int exitCodeOf(RunEnd end)
{
    return end == RunEnd::Canceled ? exitCanceled : exitFailed;
}

// A step that may stop the run yields either its value or the reason the run ends.
template <typename T> using StepResult = std::variant<T, RunEnd>;
