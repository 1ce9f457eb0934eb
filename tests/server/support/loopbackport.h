// SPDX-License-Identifier: MIT
#pragma once

// A port nothing listens on right now on 127.0.0.1, for a program started on it at once.
int freeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port within the time.
bool waitUntilListening(int port, int milliseconds);
