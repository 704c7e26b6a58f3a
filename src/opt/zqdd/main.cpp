// zqdd: dd-style copy and imaging tool.
#include <cstdio>

int main(int, char**) {
  fprintf(stderr, "Not supported.\n");
  return 1;
}
