// dravo_server entry point.
#include <cstdio>
#include <string_view>
#include <strings.h>

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (strcasecmp(verb.data(), "-v") == 0) {
    std::printf("%s\n", DRAVO_VERSION_TEXT);
    return 0;
  }
  std::fprintf(stderr, "dravo_server: only -v is available in this build\n");
  return 1;
}
