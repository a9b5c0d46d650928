// SQLite's own verdict on a history database file, for tests that check what
// a crash or many writers left behind.
#pragma once

#include <string>

#include "history/database.h"

namespace testsupport {

// "ok", SQLite's first complaint, or "cannot check".
inline std::string HistoryIntegrity(const std::string &path)
{
    history::Connection connection;
    history::Statement check;
    if (connection.Open(path, history::Connection::Mode::ReadOnly) ||
        connection.Prepare("PRAGMA integrity_check", check) || !check.Step()) {
        return "cannot check";
    }
    return check.Text(0);
}

}  // namespace testsupport
