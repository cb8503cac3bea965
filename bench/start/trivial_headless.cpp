// The floor of the headless start: a program linked to the launcher's shared
// libraries (the loader maps and relocates the same ones) that answers one
// JSON line per line of standard input and exits when the input ends.
#include <cstdio>
#include <string>

int main() {
  std::string line;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::fputs("{\"id\":1,\"ok\":{\"product_name\":\"Velmora Client\",\"version\":\"0\"}}\n",
               stdout);
    std::fflush(stdout);
    line.clear();
  }
  return 0;
}
