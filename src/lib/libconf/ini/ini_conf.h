// The INI backend's table of operations (type CONF_TYPE_INI).
#pragma once
#include "libconf/conf.h"

extern const conf_backend ini_conf_backend;
