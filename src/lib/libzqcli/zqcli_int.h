// Internal interface of the client library.
#pragma once

// Warns once per file that a file holding passwords is readable by group or others.
void zqcli_warn_readable(const char* path);
