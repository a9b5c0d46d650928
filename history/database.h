// One connection to a history database file, and its prepared statements.
// A connection belongs to the thread that opened it: a thread holds at most
// one at a time (a second Open on the same thread fails), so two connections
// never wait for each other's locks on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace history {

// What went wrong with the file, as far as the caller must act on it.
enum class Fault {
    None,
    Damaged,      // not a database, or its pages are broken
    Unwritable,   // the file or its folder cannot be written
    Busy,         // another writer held the lock beyond the time-out
    NewerSchema,  // written by a later program: left as it is
    NotAFile,     // a folder, device, FIFO or socket: left as it is
    Other,
};

// A failure of a database call: the fault and the text to show.
struct Error {
    Fault fault = Fault::None;
    std::string text;
    explicit operator bool() const { return fault != Fault::None; }
};

class Statement;

class Connection {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // How long a call waits for another connection's lock before it fails.
    static constexpr int kBusyMilliseconds = 10000;

    Connection() = default;
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Opens (ReadWrite: creates) the file with the busy time-out and reads
    // its header; nothing is changed yet (schema.h sets it up for writing).
    Error Open(const std::string &path, Mode mode);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // Runs statements that return no rows.
    Error Exec(const char *sql);
    Error Prepare(const char *sql, Statement &statement);
    std::int64_t LastInsertId() const;

    // The fault and text of the last failed call.
    Error LastError(std::string_view what) const;
    sqlite3 *Handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// A prepared statement: bind from 1, Step, read columns from 0.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(int index, std::int64_t value);
    Statement &Bind(int index, std::string_view text);
    Statement &BindBlob(int index, const void *data, std::size_t size);
    Statement &BindNull(int index);
    // True while a row is there; false at the end or on failure (then
    // Failed() is true).
    bool Step();
    // Steps a statement that returns no row; true when it ran.
    bool Run();
    bool Failed() const { return m_failed; }
    void Reset();

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    std::string Blob(int column) const;

private:
    friend class Connection;
    sqlite3_stmt *m_statement = nullptr;
    bool m_failed = false;
};

// A transaction that takes the write lock at once (BEGIN IMMEDIATE) and is
// rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection &connection);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    const Error &Begun() const { return m_error; }
    Error Commit();

private:
    Connection &m_connection;
    Error m_error;
    bool m_open = false;
};

}  // namespace history
