// Archives made at test time by the real archivers: GNU tar (any format,
// compressed or not, with its own options) and Python's tarfile, from members
// written into a folder first.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.h"
#include "temp_folder.h"

namespace testsupport {

struct ArchiveMember {
    std::string name;  // may lead through folders, which are made
    std::string content;
};

// Writes the members into a fresh folder source (removed first), then runs
// tar with arguments; "{out}" in them stands for out, "{src}" for source.
// Returns tar's exit status.
inline int RunTar(const std::filesystem::path &source, const std::vector<ArchiveMember> &members,
                  const std::vector<std::string> &arguments, const std::string &out)
{
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    for (const ArchiveMember &member : members) {
        WriteFile((source / member.name).string(), member.content);
    }
    std::vector<std::string> command = {"tar"};
    for (std::string argument : arguments) {
        if (argument == "{out}") {
            argument = out;
        } else if (argument == "{src}") {
            argument = source.string();
        }
        command.push_back(argument);
    }
    return RunProgram(command);
}

// Whether a program of that name is on PATH (a compressor tar calls).
inline bool HasProgram(std::string_view name)
{
    const char *path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::string_view folder = folders.substr(0, folders.find(':'));
        if (::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) {
            return true;
        }
        folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
    }
    return false;
}

enum class Archiver { TarUstar, TarGnu, TarPax, PythonDefault, PythonGnu, PythonUstar };

inline const char *ArchiverName(Archiver a)
{
    switch (a) {
    case Archiver::TarUstar:
        return "tar_ustar";
    case Archiver::TarGnu:
        return "tar_gnu";
    case Archiver::TarPax:
        return "tar_pax";
    case Archiver::PythonDefault:
        return "python_default";
    case Archiver::PythonGnu:
        return "python_gnu";
    case Archiver::PythonUstar:
        return "python_ustar";
    }
    return "";
}

#ifdef TIDEWELL_TEST_PYTHON
// Writes the members below folder/src and packs them, in this order and
// without recursing into folders, into out. Returns the archiver's exit
// status.
inline int MakeArchive(Archiver archiver, const TempFolder &folder, const std::vector<ArchiveMember> &members,
                       const std::string &out)
{
    std::vector<std::string> names;
    for (const ArchiveMember &m : members) {
        names.push_back(m.name);
    }
    std::vector<std::string> arguments;
    switch (archiver) {
    case Archiver::TarUstar:
    case Archiver::TarGnu:
    case Archiver::TarPax: {
        const char *format = archiver == Archiver::TarUstar ? "ustar" : archiver == Archiver::TarGnu ? "gnu" : "pax";
        arguments = {std::string("--format=") + format, "--no-recursion", "-cf", "{out}", "-C", "{src}"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        return RunTar(folder.path() / "src", members, arguments, out);
    }
    default:
        break;
    }
    const std::filesystem::path source = folder.path() / "src";
    std::filesystem::remove_all(source);
    for (const ArchiveMember &m : members) {
        WriteFile((source / m.name).string(), m.content);
    }
    const char *format = archiver == Archiver::PythonGnu     ? "GNU_FORMAT"
                         : archiver == Archiver::PythonUstar ? "USTAR_FORMAT"
                                                             : "DEFAULT_FORMAT";
    const std::string script = std::string("import os, sys, tarfile\n"
                                           "out, src = sys.argv[1], sys.argv[2]\n"
                                           "with tarfile.open(out, 'w', format=tarfile.") +
                               format +
                               ") as t:\n"
                               "    for name in sys.argv[3:]:\n"
                               "        t.add(os.path.join(src, name), arcname=name, recursive=False)\n";
    std::vector<std::string> command = {TIDEWELL_TEST_PYTHON, "-c", script, out, source.string()};
    command.insert(command.end(), names.begin(), names.end());
    return RunProgram(command);
}
#endif

}  // namespace testsupport
