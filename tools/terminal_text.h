// What may be written to a terminal as it stands. Bytes written to a terminal are read by it as
// well as shown: escape and control sequences move the cursor, rewrite the title, change modes
// and on some terminals answer back as if typed, so output that is not text goes to a terminal
// only when the user insists (--force-tty).
#pragma once
#include <cstddef>
#include <cstdint>

// Whether `data` is text: valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) without control characters other than tab, line feed and carriage return (C0 and
// C1 controls and DEL are refused). With `cutEnd`, a sequence that the end of `data` cuts short
// is allowed, for a piece of a longer output.
bool IsTerminalText(const uint8_t* data, size_t len, bool cutEnd);

// The refusal's words, for the output named `what` ("the plaintext", "the raw stream").
const char* const TerminalRefusalHint =
    "standard output is a terminal, where its bytes could drive the terminal: write it to a "
    "file with -o FILE or OUT, pipe it on, or give --force-tty to write it there anyway";
