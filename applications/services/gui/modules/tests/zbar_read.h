// What zbarimg (Debian's zbar-tools) reads as QR code from a PNG file: the text, "" for nothing,
// "no zbarimg" when it is not installed. Call it with the host's heap.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string zbar_read_png(const std::string& png) {
    if(std::system("command -v zbarimg > /dev/null 2>&1") != 0) return "no zbarimg";
    const std::string cmd = "zbarimg --raw -q -Sdisable -Sqrcode.enable '" + png + "' 2>/dev/null";
    std::string out;
    if(FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while(!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
