// The per-instrument lock on real files, and finding its holder through the
// kernel's /proc/locks.
#include "meterio/instrument_lock.h"
#include "meterio/unique_fd.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace meterio {
namespace {

// The kernel keeps the process name in this file with a line feed after it, which getline drops.
std::string own_name() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(InstrumentLockTest, OneHolderAtATimeWhoIsNamed) {
    testsupport::TempFolder folder;
    const std::string path = (folder.path() / "AB12.lock").string();
    UniqueFd first(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The file is opened a second time rather than duplicated, because a duplicated descriptor
    // would share the first one's lock and could not be refused.
    UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    struct stat st {};
    // Device and inode together identify the file in the kernel's lock table, which holds no
    // paths.
    ASSERT_EQ(::fstat(first.get(), &st), 0);

    LockHolder holder;
    EXPECT_FALSE(find_lock_holder(st.st_dev, st.st_ino, holder)) << "nobody holds it yet";
    ASSERT_EQ(lock_exclusively(first.get()), MIO_OK);
    // Another open file is refused, in this process as in any other.
    EXPECT_EQ(lock_exclusively(second.get()), MIO_ERR_IN_USE);
    ASSERT_TRUE(find_lock_holder(st.st_dev, st.st_ino, holder));
    EXPECT_EQ(holder.pid, ::getpid());
    EXPECT_EQ(holder.name, own_name());
    EXPECT_EQ(describe_holder(holder), "in use by process " + std::to_string(::getpid()) + " (" + own_name() + ")");

    first.reset();  // closing lets go
    EXPECT_FALSE(find_lock_holder(st.st_dev, st.st_ino, holder));
    // The descriptor refused earlier succeeds without being reopened, so a refusal leaves it
    // usable. A bad descriptor reports an I/O error, not a lock in use.
    EXPECT_EQ(lock_exclusively(second.get()), MIO_OK);
    EXPECT_EQ(lock_exclusively(-1), MIO_ERR_IO);
}

TEST(InstrumentLockTest, LinesOfOtherLocksAndOtherFilesAreSkipped) {
    testsupport::TempFolder folder;
    // This file stands in for /proc/locks through the last argument of find_lock_holder.
    const std::string locks = (folder.path() / "locks").string();
    // Device 0x103:0x0a is "103:0a" in /proc/locks; waiters ("->") and
    // POSIX locks are not holders of ours.
    std::ofstream(locks) << "1: POSIX  ADVISORY  WRITE 11 103:0a:77 0 EOF\n"
                            "2: FLOCK  ADVISORY  WRITE 22 103:0a:78 0 EOF\n"
                            "3: -> FLOCK  ADVISORY  WRITE 33 103:0a:77 0 EOF\n"
                            "garbage\n"
                            "4: FLOCK  ADVISORY  WRITE 44 103:0a:77 0 EOF\n";
    // The temporary stream closed at the end of its statement, so the text is written out before
    // it is read here.
    LockHolder holder;
    // Inode 77 is decimal while the device numbers are hexadecimal. Process 11 has the wrong lock
    // type, 22 the wrong inode and 33 is waiting, which leaves 44 after the garbage line.
    ASSERT_TRUE(find_lock_holder(makedev(0x103, 0x0a), 77, holder, locks));
    EXPECT_EQ(holder.pid, 44);
    EXPECT_FALSE(find_lock_holder(makedev(0x103, 0x0b), 77, holder, locks));
    // Without a name the parentheses are dropped too.
    EXPECT_EQ(describe_holder(LockHolder{44, ""}), "in use by process 44");
}

}  // namespace
}  // namespace meterio
