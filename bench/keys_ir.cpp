// Types the fixed stream PASSES times through one path, for instruction
// counts under callgrind: the difference between two pass counts, divided by
// the characters typed in between, is the cost per character without set-up.
//   bench_keys_ir interceptor|library|readline|readline_persistent PASSES
#include <readline/readline.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"

namespace {

const char* g_input = nullptr;
int feed(FILE*) { return (unsigned char)*g_input; }
void line(char* l) { std::free(l); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_keys_ir interceptor|library|readline|readline_persistent PASSES\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int passes = std::atoi(argv[2]);
  const std::string s = bench::typing_stream(4096);
  if (mode == "interceptor" || mode == "library") {
    bench::TempDir dir("ir");
    bench::Bbs b(dir.path(), 4, true);
    b.log_on(0, "Typist", mode == "interceptor" ? "NORMAL" : "OTHER");
    b.first_sweep();
    if (b.host->interceptor_installed(0) != (mode == "interceptor")) {
      std::fprintf(stderr, "bench_keys_ir: the interceptor is not as the mode needs\n");
      return 1;
    }
    for (int i = 0; i < passes; ++i) b.host->receive(0, s);
    std::printf("%zu output bytes\n", b.sink.bytes());
    return 0;
  }
  if (mode == "readline" || mode == "readline_persistent") {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    rl_instream = fdopen(fds[0], "r");  // never readable: readline asks for one byte a call
    rl_outstream = std::fopen("/dev/null", "w");
    rl_getc_function = feed;
    rl_inhibit_completion = 1;
    rl_persistent_signal_handlers = mode == "readline_persistent" ? 1 : 0;
    char binding[] = "\"\\C-w\": \"/#\\n\"";  // readline edits the text it parses
  rl_parse_and_bind(binding);
    rl_callback_handler_install("", line);
    for (int i = 0; i < passes; ++i)
      for (const char& c : s) {
        g_input = &c;
        rl_callback_read_char();
      }
    rl_callback_handler_remove();
    return 0;
  }
  std::fprintf(stderr, "bench_keys_ir: unknown mode \"%s\"\n", argv[1]);
  return 2;
}
