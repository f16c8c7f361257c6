// Whether this test program is built with AddressSanitizer or ThreadSanitizer. Their runtimes
// change what some tests measure: they map shadow memory of their own into every program (so a
// program's peak memory says nothing about its buffers), and they answer every mlock with
// success whatever the limit.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
