// SPDX-License-Identifier: Apache-2.0
#pragma once
// The system libraries that only some commands use (libudev, libsystemd) are loaded (dlopen) when
// first needed, not when a program starts: tarvel-cli's short commands never need them, and
// loading them with what they bring would cost every one of them.

#include <dlfcn.h>

// `function` as `library` has it; false when it has none of that name.
template <typename Function> bool FindFunction(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}
