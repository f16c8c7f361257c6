// The exit status of every program here: quorcrypt, kvtcard and kvtdevd.
#pragma once

constexpr int ExitOk = 0;       // done as asked (a service: served until stopped)
constexpr int ExitFailure = 1;  // tried and failed: the card, a key set, a file, the socket
constexpr int ExitUsage = 2;    // the command line is wrong; nothing was tried
