// The engine tests' names for the memory test driver (libblock/testing/bd_mem_drv.h): "tst://NAME"
// devices whose reads fail at chosen offsets, that can pose as a disk of fixed size, and that
// record every open and write.
#pragma once
#include <string>

#include "libblock/testing/bd_mem_drv.h"

using tst_dev = bd_mem_dev;
using tst_fault = bd_mem_fault;
using tst_write = bd_mem_write;

// Registers the driver once; returns the device record of that name (created empty).
inline tst_dev& tst_get(const std::string& name) { return bd_mem_get(name); }
inline void tst_reset() { bd_mem_reset(); }
inline std::string tst_url(const std::string& name) { return bd_mem_url(name); }
