// The network co-processor simulator.
//
// Not yet: the link framing, the channels and the control socket come with
// the co-processor link work. Until then this executable only says so.
#include <cstdio>

int main() {
    fprintf(stderr, "coprocessor-sim: the co-processor simulator is not built yet\n");
    return 1;
}
