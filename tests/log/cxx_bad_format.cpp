// SPDX-License-Identifier: MIT
// Must not compile: "{:d}" given a string. tests/log/CMakeLists.txt compiles it and asserts the
// compiler's refusal, which is what the C++ interface's format check promises. A control call
// with a matching format sits beside it, so that the file compiles once the bad one is gone.
#include <string>

#include "dazozeva.hpp"

int dz_cxx_bad_format() {
    const std::string s = "text";
    return DZ_LOG(DZ_LOG_RUN, "{}", s) + DZ_LOG(DZ_LOG_RUN, "{:d}", s);
}
