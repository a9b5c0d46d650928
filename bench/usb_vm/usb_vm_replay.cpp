// The bare loop as a program of its own, for the cold-start benchmark: a
// fresh process that loads a recording, opens the node and makes the
// recorded calls, and nothing else. Exit 0 when every call came back as
// recorded, 1 when one did not, 2 on a bad recording or node.
//   usb-vm-replay NODE RECORDING
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/unique_fd.h"
#include "usbtmc_replay.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: usb-vm-replay NODE RECORDING\n");
        return 2;
    }
    std::string error;
    const auto recording = usbtmc_replay::load(argv[2], error);
    if (!recording) {
        std::fprintf(stderr, "usb-vm-replay: %s\n", error.c_str());
        return 2;
    }
    const sim::UniqueFd fd(::open(argv[1], O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        std::fprintf(stderr, "usb-vm-replay: open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    std::vector<unsigned char> in(std::max<std::size_t>(recording->largest_read, 1));
    const long differs = usbtmc_replay::replay(fd.get(), *recording, in);
    if (differs >= 0) {
        std::fprintf(stderr, "usb-vm-replay: call %ld of %zu came back otherwise (errno %d)\n", differs,
                     recording->calls.size(), errno);
        return 1;
    }
    return 0;
}
