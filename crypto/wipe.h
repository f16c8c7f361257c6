// Overwrites secrets with zeros in a way the compiler may not drop as a dead store.
#pragma once
#include <cstddef>

// At the speed of memset on every system: the zeros are stored by memset (by the string store on
// Windows on x86, faster than the system's memset there), and a compiler barrier that claims to
// read the memory afterwards keeps the stores alive even when the object dies right after (a
// byte-at-a-time volatile loop would do the same at a fraction of the speed).
void SecureWipe(void* data, size_t len);
