// The facts about the host's declarations that a class's binary depends on:
// record layouts and sizes, integer types, constants and the types of the
// host operations that involve no record. Each fact is computed twice, once
// against the SDK's headers and once against the project's (layout_sdk.cpp,
// layout_own.cpp), and layout_main.cpp compares them.
#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

using Facts = std::vector<std::pair<std::string, std::string>>;

#define PLUSFX_VALUE(e) {#e, std::to_string(e)},
#define PLUSFX_TYPE(t) {#t, typeid(t).name()},

#define PLUSFX_LAYOUT_FACTS                                \
    PLUSFX_VALUE(sizeof(t_object))                         \
    PLUSFX_VALUE(sizeof(t_pxobject))                       \
    PLUSFX_VALUE(offsetof(t_pxobject, z_ob))               \
    PLUSFX_VALUE(offsetof(t_pxobject, z_in))               \
    PLUSFX_VALUE(offsetof(t_pxobject, z_proxy))            \
    PLUSFX_VALUE(offsetof(t_pxobject, z_disabled))         \
    PLUSFX_VALUE(offsetof(t_pxobject, z_count))            \
    PLUSFX_VALUE(offsetof(t_pxobject, z_misc))             \
    PLUSFX_VALUE(alignof(t_pxobject))                      \
    PLUSFX_VALUE(sizeof(t_signal))                         \
    PLUSFX_VALUE(offsetof(t_signal, s_n))                  \
    PLUSFX_VALUE(sizeof(t_signal::s_n))                    \
    PLUSFX_VALUE(offsetof(t_signal, s_vec))                \
    PLUSFX_VALUE(offsetof(t_signal, s_sr))                 \
    PLUSFX_VALUE(sizeof(t_int))                            \
    PLUSFX_VALUE(sizeof(t_ptr_size))                       \
    PLUSFX_VALUE(sizeof(t_max_err))                        \
    PLUSFX_VALUE(static_cast<long>(A_NOTHING))             \
    PLUSFX_VALUE(static_cast<long>(A_FLOAT))               \
    PLUSFX_VALUE(static_cast<long>(A_CANT))                \
    PLUSFX_VALUE(static_cast<long>(ASSIST_INLET))          \
    PLUSFX_VALUE(static_cast<long>(ASSIST_OUTLET))         \
    PLUSFX_VALUE(static_cast<long>(ASSIST_MAX_STRING_LEN)) \
    PLUSFX_TYPE(t_int)                                     \
    PLUSFX_TYPE(method)                                    \
    PLUSFX_TYPE(t_perfroutine)                             \
    PLUSFX_TYPE(decltype(sysmem_newptr))                   \
    PLUSFX_TYPE(decltype(sysmem_freeptr))                  \
    PLUSFX_TYPE(decltype(dsp_add))                         \
    PLUSFX_TYPE(decltype(floatin))                         \
    PLUSFX_TYPE(decltype(outlet_new))                      \
    PLUSFX_TYPE(decltype(object_free))

Facts sdkFacts();
Facts ownFacts();
