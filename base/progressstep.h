// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>

// Shows one finished step (bar value, then label) and answers whether the run may go on:
// false once the user has cancelled.
using ProgressStep = std::function<bool(int value, const QString &label)>;
