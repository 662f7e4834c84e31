// SPDX-License-Identifier: Apache-2.0
#pragma once
// The system libraries that only some commands use (libudev, libsystemd) are loaded (dlopen) when
// first needed, not when a program starts: tarvel-cli's short commands never need them, and
// loading them with what they bring would cost every one of them.

#include <dlfcn.h>
#include <memory>

// `function` as `library` has it; false when it has none of that name.
template <typename Function> bool FindFunction(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// The functions that `find` takes from the library `soname` into a `Functions`, a table of pointers;
// null where the library or one of them is missing. The table is never freed: a caller keeps it
// for the program's life.
template <typename Functions>
const Functions* LoadFunctions(const char* soname, bool (*find)(void* library, Functions& functions))
{
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    auto functions = std::make_unique<Functions>();
    return find(library, *functions) ? functions.release() : nullptr;
}
