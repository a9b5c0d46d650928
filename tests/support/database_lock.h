// Another program holding the history's write lock: an open SQLite
// connection in an exclusive transaction, on the thread that takes it, until
// Release() or the end of the object.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class DatabaseLock {
public:
    explicit DatabaseLock(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot lock " + path);
        }
    }
    ~DatabaseLock() { Release(); }
    DatabaseLock(const DatabaseLock &) = delete;
    DatabaseLock &operator=(const DatabaseLock &) = delete;

    void Release()
    {
        if (db_ != nullptr) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }

private:
    sqlite3 *db_ = nullptr;
};

}  // namespace testsupport
