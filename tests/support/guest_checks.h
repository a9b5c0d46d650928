// The result lines of the programs that run inside the virtual machine of
// scripts/usb-vm-test: one "CHECK name PASS|FAIL detail" per check, "FACT"
// lines for what was observed, and one "CHECKS-DONE failures N" at the end,
// which the host script counts.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport::guest {

inline int failures = 0;

inline void check(const std::string &name, bool ok, const std::string &detail = {})
{
    std::printf("CHECK %s %s%s%s\n", name.c_str(), ok ? "PASS" : "FAIL", detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

inline void fact(const std::string &text)
{
    std::printf("FACT %s\n", text.c_str());
    std::fflush(stdout);
}

// Prints the summary line; the program's exit status.
inline int finish()
{
    std::printf("CHECKS-DONE failures %d\n", failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

}  // namespace testsupport::guest
