// SQLite's SQL math functions (sin(), pow(), ...) are the only callers of
// libm in the programs beside the C++ run-time's parsing of a double, which
// sets the rounding mode, and no statement of the keychain calls them: the
// schema is checked before anything else runs. Linked statically, SQLite
// would still have the loader map and relocate libm at every start, a tenth
// of the start of a trivial program. These definitions stand in for libm's
// and load it at the first call of any of them.
//
// Compiled into each program as one of its own objects, so that the linker
// has these before it comes to -lm and finds nothing left for libm to give
// (with --as-needed, libm is then not needed at all). No math header is
// included: its declarations are noexcept where these are not.
#include <dlfcn.h>

#include <cstdlib>

namespace {

void* math_function(const char* name) noexcept {
    static void* const libm = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    void* function = libm != nullptr ? ::dlsym(libm, name) : nullptr;
    // Without libm there is no answer to give: as the loader would have
    // refused to start the program.
    if (function == nullptr) std::abort();
    return function;
}

}  // namespace

#define TULVANE_LIBM_1(name)                                                                     \
    extern "C" double name(double x) {                                                           \
        static const auto function = reinterpret_cast<double (*)(double)>(math_function(#name)); \
        return function(x);                                                                      \
    }
#define TULVANE_LIBM_2(name)                                                    \
    extern "C" double name(double x, double y) {                                \
        static const auto function =                                            \
            reinterpret_cast<double (*)(double, double)>(math_function(#name)); \
        return function(x, y);                                                  \
    }

extern "C" int fegetround() {
    static const auto function = reinterpret_cast<int (*)()>(math_function("fegetround"));
    return function();
}
extern "C" int fesetround(int mode) {
    static const auto function = reinterpret_cast<int (*)(int)>(math_function("fesetround"));
    return function(mode);
}

TULVANE_LIBM_1(acos)
TULVANE_LIBM_1(acosh)
TULVANE_LIBM_1(asin)
TULVANE_LIBM_1(asinh)
TULVANE_LIBM_1(atan)
TULVANE_LIBM_1(atanh)
TULVANE_LIBM_1(cos)
TULVANE_LIBM_1(cosh)
TULVANE_LIBM_1(exp)
TULVANE_LIBM_1(log)
TULVANE_LIBM_1(sin)
TULVANE_LIBM_1(sinh)
TULVANE_LIBM_1(sqrt)
TULVANE_LIBM_1(tan)
TULVANE_LIBM_1(tanh)
TULVANE_LIBM_1(trunc)
TULVANE_LIBM_2(atan2)
TULVANE_LIBM_2(fmod)
TULVANE_LIBM_2(pow)
