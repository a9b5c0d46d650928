// Packages made by GNU tar and then cut or edited, one per kind of damage, as
// an interrupted download or a careless edit leaves them. Each holds
// "ModelInfo.txt" naming KX740 (the model of the simulated instrument and of
// the test settings' fallback), so that only the damage can refuse it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_folder.h"

namespace testsupport {

struct DamagedPackage {
    std::string name;  // usable as a test name
    std::string path;
    std::string damage;  // how the check's reason begins
};

// The header's checksum field recomputed, as an editor who knows tar would.
inline void FixTarChecksum(std::string &archive, std::size_t header)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(archive[header + i]);
    }
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum);
    archive.replace(header + 148, 8, std::string(field, 6) + std::string("\0 ", 2));
}

// The packages, written into folder (which must be empty).
inline std::vector<DamagedPackage> MakeDamagedPackages(const std::filesystem::path &folder)
{
    const auto pack = [&folder](const std::string &source, const std::string &out, std::vector<std::string> members) {
        std::vector<std::string> command = {
            "tar", "--format=gnu", "-cf", (folder / out).string(), "-C", (folder / source).string()};
        command.insert(command.end(), members.begin(), members.end());
        if (RunProgram(command) != 0) {
            throw std::runtime_error("tar failed for " + out);
        }
        return ReadFile((folder / out).string());
    };
    const std::string firmware(3000, 'f');
    WriteFile((folder / "src/ModelInfo.txt").string(), "KX740\n");
    WriteFile((folder / "src/firmware.bin").string(), firmware);
    // ModelInfo.txt at byte 0, its data at 512, firmware.bin at 1024, its data
    // up to 4608, then the two end blocks.
    const std::string base = pack("src", "base.tar", {"ModelInfo.txt", "firmware.bin"});

    if (RunProgram({"tar", "--format=gnu", "-czf", (folder / "base.tar.gz").string(), "-C", (folder / "src").string(),
                    "ModelInfo.txt", "firmware.bin"}) != 0) {
        throw std::runtime_error("tar failed for base.tar.gz");
    }
    const std::string compressed = ReadFile((folder / "base.tar.gz").string());

    std::vector<DamagedPackage> out;
    const auto add = [&](const std::string &name, const std::string &bytes, const std::string &damage) {
        const std::string path = (folder / (name + ".tar")).string();
        WriteFile(path, bytes);
        out.push_back({name, path, damage});
    };
    add("CutAt515Bytes", base.substr(0, 515), "the package is cut short");
    add("MissingEndBlocks", base.substr(0, 4608), "the package is cut short: it ends without its end-of-archive");
    // One zero block, then entries that an archiver reading on would find.
    add("LoneZeroBlock", base.substr(0, 4608) + std::string(512, '\0') + base.substr(0, 1024) + std::string(1024, '\0'),
        "a lone zero block at byte 4608 stands where the end-of-archive blocks should be");

    add("CompressedCutShort", compressed.substr(0, compressed.size() / 2), "the compressed package cannot be unpacked");

    std::string sevens = base;
    sevens.replace(124, 12, std::string("77777777777\0", 12));
    std::string sevensChecked = sevens;
    FixTarChecksum(sevensChecked, 0);
    add("SizeFieldAllSevens", sevensChecked, "the package is cut short: entry 1 (at byte 0) needs 8589934591 bytes");
    add("SizeFieldEditedChecksumNot", sevens, "the header of entry 1 (at byte 0) is damaged");

    std::string nine = base;
    nine[134] = '9';
    FixTarChecksum(nine, 0);
    add("SizeFieldWithANine", nine, "the header of entry 1 (at byte 0) is damaged");

    std::string later = base;
    later[1024 + 3] ^= 0x20;  // a letter of "firmware.bin" changes case
    add("LaterHeaderChecksum", later, "the header of entry 2 (at byte 1024) is damaged");

    WriteFile((folder / "empty/ModelInfo.txt").string(), "");
    WriteFile((folder / "empty/firmware.bin").string(), firmware);
    add("EmptyModelInfo", pack("empty", "empty-built.tar", {"ModelInfo.txt", "firmware.bin"}),
        "ModelInfo.txt holds no model name");

    WriteFile((folder / "link/firmware.bin").string(), firmware);
    std::filesystem::create_symlink("firmware.bin", folder / "link/ModelInfo.txt");
    add("ModelInfoIsASymbolicLink", pack("link", "link-built.tar", {"ModelInfo.txt", "firmware.bin"}),
        "ModelInfo.txt is not a file (it is a symbolic link)");

    WriteFile((folder / "dir/ModelInfo.txt/KX740").string(), "");
    WriteFile((folder / "dir/firmware.bin").string(), firmware);
    add("ModelInfoIsAFolder", pack("dir", "dir-built.tar", {"--no-recursion", "ModelInfo.txt", "firmware.bin"}),
        "ModelInfo.txt is not a file (it is a folder)");

    WriteFile((folder / "big/ModelInfo.txt").string(), "KX740\n" + std::string(5 * 1024 * 1024, 'x'));
    WriteFile((folder / "big/firmware.bin").string(), firmware);
    add("FiveMegabyteModelInfo", pack("big", "big-built.tar", {"ModelInfo.txt", "firmware.bin"}),
        "ModelInfo.txt is too large (5242886 bytes; at most 4096)");
    return out;
}

}  // namespace testsupport
