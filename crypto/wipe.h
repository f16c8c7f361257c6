// Overwrites secrets with zeros in a way the compiler may not drop as a dead store.
#pragma once
#include <cstddef>

void SecureWipe(void* data, size_t len);
