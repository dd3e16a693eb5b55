// SPDX-License-Identifier: MIT
// The library's test seams (known_hooks.h), initialised as a constant before any code runs.
#include "known/known_hooks.h"

known_test_hooks known_hooks;
