// Remote files opened on a connection. File operations are not offered yet: only the list of
// open records that the connection's close walks.
#include "libzqsd/zqsd_cli_int.h"

void zqsd_cli_files_close(zqsd_cli_ctx* c, bool say_close) {
  (void)say_close;
  c->files.clear();
}
