// Random bytes from the system's generator (getrandom): identifiers, not keys of our own.
#pragma once
#include <cstddef>

#include "libpal/basic/errp.h"

// Fills buf with n random bytes. 0, or a negative verrno with the reason in e.
int os_random(void* buf, size_t n, errp* e);
