/*
 * Wraps SQLite connections, prepared statements and a write transaction, and turns SQLite's result
 * codes into the smaller set of Fault values. Open makes the handle, Prepare compiles SQL into a
 * Statement, values are bound, and Step or Run executes it before the columns are read. Connection
 * calls report an Error at once, while a Statement remembers a failure in m_failed until Reset or
 * Prepare. A per-thread count limits each thread to one open connection, so a handle has to be
 * closed on the thread that opened it.
 */
#include "history/database.h"

#include <sqlite3.h>

#include <utility>

namespace history {

namespace {

// Connections opened and not yet closed on this thread.
thread_local int t_openConnections = 0;

Fault FaultOf(int code)
{
    // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR, hence Unwritable.
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return Fault::None;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Fault::Damaged;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_FULL:
    case SQLITE_IOERR:
        return Fault::Unwritable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Fault::Busy;
    default:
        return Fault::Other;
    }
}

}  // namespace

Connection::~Connection()
{
    Close();
}

// The count stays as it is, since the handle only changes owner; the null left behind makes the
// source's Close do nothing.
Connection::Connection(Connection &&other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this != &other) {
        Close();
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Error Connection::Open(const std::string &path, Mode mode)
{
    // Releases this object's own handle first, so that reopening it is not refused by the count
    // below.
    Close();
    if (t_openConnections > 0) {
        return {Fault::Other, "this thread already holds a connection to the history"};
    }
    const int flags = (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    const int opened = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    // Counted only when there is a handle for Close to release: SQLite that
    // cannot start or allocate one hands back none.
    if (m_db != nullptr) {
        ++t_openConnections;
    }
    if (opened != SQLITE_OK) {
        // The message is read from the handle, so it must be built before Close.
        Error error = LastError("cannot open " + path);
        Close();
        return error;
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyMilliseconds);
    // The header is read here: a file that is no database fails now.
    if (Error error = Exec("PRAGMA schema_version"); error) {
        Close();
        return error;
    }
    if (mode == Mode::ReadWrite && sqlite3_db_readonly(m_db, "main") == 1) {
        // SQLite falls back to reading a file it may not write.
        Close();
        return {Fault::Unwritable, path + " is read-only"};
    }
    return {};
}

void Connection::Close()
{
    if (m_db != nullptr) {
        // With statements still unfinalized, the v2 call defers the release until the last one is
        // finalized, so a Statement may be destroyed after its Connection.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        --t_openConnections;
    }
}

Error Connection::LastError(std::string_view what) const
{
    if (m_db == nullptr) {
        return {Fault::Other, std::string(what) + ": out of memory"};
    }
    const int code = sqlite3_extended_errcode(m_db);
    Fault fault = FaultOf(code);
    // A failure is still reported as one when the handle's last code is OK, ROW or DONE.
    if (fault == Fault::None) {
        fault = Fault::Other;
    }
    return {fault, std::string(what) + ": " + sqlite3_errmsg(m_db)};
}

Error Connection::Exec(const char *sql)
{
    if (m_db == nullptr) {
        return {Fault::Other, "the history is not open"};
    }
    char *message = nullptr;
    const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) {
        return {};
    }
    // SQLite may leave the message null, for example when memory runs out; the code's general text
    // then stands in.
    Error error{FaultOf(code), message != nullptr ? message : sqlite3_errstr(code)};
    sqlite3_free(message);
    if (error.fault == Fault::None) {
        error.fault = Fault::Other;
    }
    return error;
}

Error Connection::Prepare(const char *sql, Statement &statement)
{
    // A Statement can be prepared again: the old one is finalized and its failure forgotten.
    sqlite3_finalize(statement.m_statement);
    statement.m_statement = nullptr;
    statement.m_failed = false;
    if (m_db == nullptr) {
        statement.m_failed = true;
        return {Fault::Other, "the history is not open"};
    }
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement.m_statement, nullptr) != SQLITE_OK) {
        statement.m_failed = true;
        return LastError("history query");
    }
    return {};
}

std::int64_t Connection::LastInsertId() const
{
    return m_db != nullptr ? sqlite3_last_insert_rowid(m_db) : 0;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

// Parameters count from 1. A failed bind is only noted, so binds can be chained and checked once,
// by Step or Run.
Statement &Statement::Bind(int index, std::int64_t value)
{
    if (m_statement != nullptr && sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

Statement &Statement::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. A view
    // with a null pointer is bound as NULL, not as empty text.
    if (m_statement != nullptr &&
        sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

Statement &Statement::BindBlob(int index, const void *data, std::size_t size)
{
    if (m_statement != nullptr && sqlite3_bind_blob64(m_statement, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

Statement &Statement::BindNull(int index)
{
    if (m_statement != nullptr && sqlite3_bind_null(m_statement, index) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

// False means either no more rows or a failure; m_failed tells them apart.
bool Statement::Step()
{
    if (m_statement == nullptr || m_failed) {
        m_failed = true;
        return false;
    }
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code != SQLITE_DONE) {
        m_failed = true;
    }
    return false;
}

bool Statement::Run()
{
    Step();
    // Saved before Reset, which clears the failure along with the bindings.
    const bool ran = !m_failed;
    Reset();
    return ran;
}

void Statement::Reset()
{
    if (m_statement != nullptr) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    m_failed = m_statement == nullptr;
}

bool Statement::IsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::Int(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string Statement::Text(int column) const
{
    // The text is fetched before its size because fetching may convert the value: an integer 42
    // becomes "42", size 2.
    const auto *text = sqlite3_column_text(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return text != nullptr ? std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size))
                           : std::string();
}

std::string Statement::Blob(int column) const
{
    const void *blob = sqlite3_column_blob(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return blob != nullptr ? std::string(static_cast<const char *>(blob), static_cast<std::size_t>(size))
                           : std::string();
}

Transaction::Transaction(Connection &connection) : m_connection(connection)
{
    // IMMEDIATE takes the write lock now, so a competing writer shows up here rather than at the
    // first write.
    m_error = m_connection.Exec("BEGIN IMMEDIATE");
    m_open = !m_error;
}

Transaction::~Transaction()
{
    if (m_open) {
        m_connection.Exec("ROLLBACK");
    }
}

Error Transaction::Commit()
{
    if (!m_open) {
        return m_error ? m_error : Error{Fault::Other, "no transaction"};
    }
    Error error = m_connection.Exec("COMMIT");
    // A COMMIT that fails, say as busy, leaves m_open set, so it can be tried again or rolled back
    // by the destructor.
    if (!error) {
        m_open = false;
    }
    return error;
}

}  // namespace history
