#include <cstdio>
int main() {
  std::fprintf(stderr, "ombrel-testserver: not ready\n");
  return 2;
}
