// Where the history file lives, and getting it ready before an update: a
// regular file that is not a history database, or is damaged, is kept
// beside under a new name ("history.sqlite.damaged-20261214T102205Z") and a
// new file is begun; nothing is deleted. A path that names no regular file
// (a folder, a device, a FIFO, a socket, also through a symbolic link), a
// damaged file reached through a symbolic link, and a file or folder that
// cannot be written are reported and left alone.
#pragma once

#include <optional>
#include <string>

#include "history/database.h"

namespace history {

// TIDEWELL_HISTORY when set, else $XDG_STATE_HOME/tidewell/history.sqlite,
// else ~/.local/state/tidewell/history.sqlite.
std::string DefaultHistoryPath();

// The option's path when given, else the default.
std::string ChooseHistoryPath(const std::optional<std::string> &option);

struct Preparation {
    enum class State {
        Ready,     // writers may open it
        Replaced,  // the bad file was moved to damagedPath; a new one is ready
        Unusable,  // nothing can be recorded: warning says why
    };
    State state = State::Ready;
    std::string warning;  // one line for the user; empty when Ready
    std::string damagedPath;
    bool Usable() const { return state != State::Unusable; }
};

// Creates the folder and the file when missing, sets a damaged file aside
// and brings the layout up to date. Call once per program run, before the
// writers start.
Preparation PrepareHistory(const std::string &path);

// NotAFile when the path is there (or a symbolic link leads) but names no
// regular file. Damaged when the file is too short for a database header,
// lacks the header's magic text, or is shorter than its header says (and no
// write-ahead log could account for that). An absent or empty file is fine.
Error CheckFileShape(const std::string &path);

// Moves the file (and its "-wal" and "-shm" companions) to
// "<path>.damaged-<UTC time>"; returns the new name, empty when it failed.
// Only a regular file is moved: anything else at path, a symbolic link
// included, stays where it is (empty return).
std::string SetAside(const std::string &path);

}  // namespace history
