// Per-thread state inside the platform library.
#pragma once

// Defines `Type& Name()`, the calling thread's instance. Entry points use the
// Windows calling convention, and inside such a function GCC lets the
// dynamic TLS access sequence clobber registers that convention preserves
// (rdi, rsi); a plain out-of-line function keeps the access in System V code.
#define QV_THREAD_STATE(Type, Name, ...)          \
    __attribute__((noinline)) Type& Name() {      \
        static thread_local Type value __VA_ARGS__; \
        return value;                             \
    }
