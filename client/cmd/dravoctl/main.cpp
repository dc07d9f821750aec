// dravoctl: the command-line management client.
#include <cstdio>

int main() {
  std::fprintf(stderr, "dravoctl: no commands are available in this build\n");
  return 9;
}
