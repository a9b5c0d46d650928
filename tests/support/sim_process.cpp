/*
 * Runs the simulator as a child process, waits for its "listening on" text, and lets a test end it
 * and read the files it wrote. The constructor prepares folder, arguments and pipes before the
 * fork, so the child only rewires its standard streams and execs. The methods that end the child
 * collect it through reap() and then set pid_ to -1, so a later call cannot signal a process id
 * that has been given to another process. A mutex shared by the whole process is held during each
 * start, which lets WaitForInstrumentStarts() wait for starts in progress.
 */
#include "sim_process.h"

#include "child_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Held (shared) by each start from before its fork until the program runs:
// until its exec the child holds copies of every descriptor of this
// process, instrument locks among them.
std::shared_mutex &starting()
{
    // A local static is initialized once on first use, even when several threads start instruments
    // at the same moment.
    static std::shared_mutex mutex;
    return mutex;
}

// In one read: flash files are 16 MiB, and byte by byte through a stream
// iterator that takes most of a minute per file in a sanitizer build.
std::string read_file(const std::filesystem::path &path)
{
    // Opening at the end makes tellg() the file's size. A file that cannot be opened reads as an
    // empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, in case the file shrank after its size was taken.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::filesystem::path make_private_dir()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the name of the new folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "simtest-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

// Waits for the child; SIGKILL after `patience`. Returns the exit status, or
// -1 when it did not end by itself.
int reap(pid_t pid, std::chrono::milliseconds patience)
{
    int status = 0;
    // A child that ended by a signal within the patience also gives -1, not only one that had to
    // be killed here.
    if (WaitForExit(pid, patience, status))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGKILL);
    // The child must be collected even after SIGKILL, or it would stay a zombie. A signal arriving
    // in this process only interrupts the wait, so it is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

std::string SimInstrument::file_name(const char *what) const
{
    // Serial SIMTEST01 and "flash" give SIMTEST01.flash. The serial in front keeps instruments in
    // one shared folder apart, so their serials must differ.
    return serial_ + "." + what;
}

SimInstrument::SimInstrument(std::vector<std::string> extra_args, std::string serial, std::filesystem::path dir)
    : serial_(std::move(serial))
{
    // Only a folder made here is marked private and removed later; a folder passed in is created
    // if missing and left in place for its other users.
    if (dir.empty()) {
        dir_ = make_private_dir();
        private_dir_ = true;
    } else {
        dir_ = std::move(dir);
        std::filesystem::create_directories(dir_);
    }
    storage_dir_ = dir_ / file_name("storage");
    std::vector<std::string> args{INSTRUMENT_SIM_PATH,
                                  "--dir",
                                  dir_.string(),
                                  "--serial",
                                  serial_,
                                  "--flash-out",
                                  (dir_ / file_name("flash")).string(),
                                  "--storage-out",
                                  storage_dir_.string(),
                                  "--trace",
                                  (dir_ / file_name("trace")).string()};
    // Follows the caller's own storage option in both spellings, so that storage_dir() names the
    // folder really used. The 14 is the length of "--storage-dir="; when the option is repeated,
    // the last one wins here.
    for (std::size_t i = 0; i < extra_args.size(); ++i) {
        if (extra_args[i] == "--storage-dir" && i + 1 < extra_args.size())
            storage_dir_ = extra_args[i + 1];
        else if (extra_args[i].starts_with("--storage-dir="))
            storage_dir_ = extra_args[i].substr(14);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The program writes its storage only into a missing or empty folder; a
    // folder left by an earlier instrument with this serial number is ours.
    std::error_code ec;
    std::filesystem::remove_all(dir_ / file_name("storage"), ec);
    // Built before the fork, because the child of a threaded process must not allocate memory. The
    // pointers refer to the strings in args, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string errors_path = (dir_ / file_name("stderr")).string();

    // All pipe ends close on exec; dup2 clears that flag on its copies, so the program keeps just
    // its standard streams.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    int errors_fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Taken before the fork for the child's check: if this process dies before prctl takes effect,
    // no death signal would come, but getppid() then no longer matches.
    pid_t parent = ::getpid();
    // Shared, so several threads can start instruments at once. It is held until the listening
    // text arrives, which proves that the exec has happened; on an exception its destructor
    // releases it.
    std::shared_lock started_lock(starting());
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        if (errors_fd >= 0)
            ::dup2(errors_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // With the parent's copies of the child's ends closed, a child that dies early shows up as end
    // of file on out_pipe instead of using up the whole deadline.
    if (errors_fd >= 0)
        ::close(errors_fd);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw std::runtime_error("fork failed");
    }
    pid_ = pid;
    // Keeping this end open keeps the program's standard input from ending; close_input() closes
    // it on purpose.
    stdin_fd_ = in_pipe[1];

    // Wait for its one line "listening on <path>".
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    // Polls in steps of 100 ms so that the deadline is checked regularly. The text may arrive in
    // pieces and is gathered until both the words and a newline are there; end of file leaves
    // ready false.
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[512];
        ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
        ready = output.find("listening on") != std::string::npos && output.find('\n') != std::string::npos;
    }
    ::close(out_pipe[0]);
    listening_ = output;
    if (!ready) {
        // Stopping first means the error file is complete when read and nobody writes into the
        // folder while it is removed. The destructor does not run when a constructor throws, so
        // the cleanup is done here.
        stop();
        std::string why = errors();
        if (private_dir_)
            std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("instrument-sim did not start: " + output + why);
    }
    started_lock.unlock();
    if (std::find(extra_args.begin(), extra_args.end(), "--lan") != extra_args.end())
        return;
    // Only when it changes: instruments started on several threads in one
    // shared folder must not race on the environment.
    const char *current_dir = std::getenv("METERIO_SIM_DIR");
    if (current_dir == nullptr || dir_ != current_dir)
        ::setenv("METERIO_SIM_DIR", dir_.c_str(), 1);
    const char *transports = std::getenv("METERIO_TRANSPORTS");
    if (transports == nullptr || std::strcmp(transports, "sim") != 0)
        ::setenv("METERIO_TRANSPORTS", "sim", 1);
}

SimInstrument::~SimInstrument()
{
    stop();
    if (private_dir_) {
        std::error_code ec;
        // Read-only storage files are removed with their folder.
        std::filesystem::remove_all(dir_, ec);
    }
}

int SimInstrument::stop()
{
    // Stays 0 when no child is left, so calling stop() again, as the destructor does after a
    // test's own stop(), is harmless and returns 0.
    int status = 0;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        status = reap(pid_, std::chrono::seconds(20));
        pid_ = -1;
    }
    // Closed only after the child is collected, so that it ends because of SIGTERM and not because
    // its input ended.
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    return status;
}

int SimInstrument::wait_for_end(std::chrono::milliseconds patience)
{
    // Returns -1 as well when there is no child to wait for. Standard input stays open here, so
    // the program does not see its input end while it is waited for.
    int status = -1;
    if (pid_ > 0) {
        status = reap(pid_, patience);
        pid_ = -1;
    }
    return status;
}

int SimInstrument::close_input()
{
    // Must come before the wait: the end of input is what makes the program finish, and with the
    // order reversed reap() would wait its 20 seconds and then kill it.
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    int status = 0;
    if (pid_ > 0) {
        status = reap(pid_, std::chrono::seconds(20));
        pid_ = -1;
    }
    return status;
}

void SimInstrument::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Collects the killed child at once, so running() is false and its process id is released
        // when this returns.
        reap(pid_, std::chrono::seconds(20));
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::vector<std::uint8_t> SimInstrument::flash() const
{
    std::string bytes = read_file(dir_ / file_name("flash"));
    // Converts each char to an unsigned byte, so a char of -1 becomes 255.
    return {bytes.begin(), bytes.end()};
}

std::filesystem::path SimInstrument::storage_dir() const
{
    return storage_dir_;
}

std::string SimInstrument::trace() const
{
    return read_file(dir_ / file_name("trace"));
}

std::string SimInstrument::errors() const
{
    return read_file(dir_ / file_name("stderr"));
}

namespace {

std::vector<std::string> lan_args(const std::string &ip, std::vector<std::string> extra_args)
{
    std::vector<std::string> args{"--lan", ip};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

}  // namespace

// The base class is initialized before ip_, and lan_args() copies the address, so ip is still
// intact when it is moved into ip_ afterwards.
LanInstrument::LanInstrument(std::string ip, std::vector<std::string> extra_args, std::string serial)
    : SimInstrument(lan_args(ip, std::move(extra_args)), std::move(serial)), ip_(std::move(ip))
{
}

std::string LanInstrument::resource(const std::string &transport) const
{
    // Every name other than "socket" gets the INSTR form, "vxi11" included.
    if (transport == "socket")
        return "TCPIP::" + ip_ + "::5025::SOCKET";
    return "TCPIP::" + ip_ + "::INSTR";
}

std::string LanInstrument::port(const std::string &what) const
{
    std::istringstream in(listening());
    // Scans word by word and returns the word after the match: in "listening on ADDRESS vxi11 N
    // socket N", port("vxi11") gives the first N. An unknown name, or one with nothing after it,
    // gives an empty string.
    for (std::string word; in >> word;) {
        if (word == what && in >> word)
            return word;
    }
    return {};
}

int LanInstrument::connections() const
{
    const std::string text = trace();
    int count = 0;
    // Reads the trace afresh on each call and counts every occurrence of the phrase, so the number
    // covers connections since closed too.
    for (std::size_t at = text.find(" connected to the "); at != std::string::npos;
         at = text.find(" connected to the ", at + 1))
        ++count;
    return count;
}

void WaitForInstrumentStarts()
{
    // The exclusive lock is granted only when no start holds the shared one; it is released again
    // on return.
    std::unique_lock wait(starting());
}

}  // namespace testsupport
