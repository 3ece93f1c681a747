// Apple's arm64 passes every variadic argument on the stack, in 8-byte slots
// from the caller's stack pointer, where AAPCS64 (Linux) passes the first
// ones in registers, and its va_list is a plain pointer to the next slot.
// Each Apple entry of a variadic function the Mach-O loader binds is a
// trampoline that hands the stack pointer on as one more argument; the
// function behind it makes a va_list that reads every argument from there
// (macho.cpp for the host's functions, macho_runtime.cpp for the C library's).
#pragma once

#if defined(__aarch64__)

#include <cstdarg>
#include <cstring>

namespace plusfx::standin::apple {

// An AAPCS64 va_list whose register areas are used up, so that every va_arg
// reads the next stack slot (the layout the ABI fixes for va_list).
struct StackArguments {
    void* stack;
    void* generalTop;
    void* vectorTop;
    int generalOffset;
    int vectorOffset;
};
static_assert(sizeof(StackArguments) == sizeof(va_list));

// The arguments from `stack` on, as a va_list of this machine: also what an
// Apple va_list (the pointer) stands for.
inline va_list fromStack(void* stack) {
    const StackArguments a{stack, nullptr, nullptr, 0, 0};
    va_list ap;
    std::memcpy(&ap, &a, sizeof ap);
    return ap;
}

}  // namespace plusfx::standin::apple

// ENTRY: put the stack pointer in the register after the FIXED arguments and
// go on to NAME_from_stack.
#define PLUSFX_APPLE_ENTRY(name, fixed)                                                 \
    asm(".text\n.p2align 2\n.globl plusfx_apple_" #name "\n.hidden plusfx_apple_" #name \
        "\n"                                                                            \
        ".type plusfx_apple_" #name ", %function\nplusfx_apple_" #name                  \
        ":\n"                                                                           \
        "\tmov x" #fixed ", sp\n\tb plusfx_" #name                                      \
        "_from_stack\n"                                                                 \
        ".size plusfx_apple_" #name ", . - plusfx_apple_" #name "\n")

#endif
