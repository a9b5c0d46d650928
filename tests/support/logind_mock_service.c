/* A stand-in for logind's inhibitor locks on a test's private bus, as
 * logind's documentation describes them: Inhibit(what, who, why, mode)
 * checks its arguments and returns a descriptor; the lock lasts until every
 * copy of that descriptor is closed. ListInhibitors tells the locks held at
 * the moment of the call. It owns org.freedesktop.login1 on the bus that
 * DBUS_SYSTEM_BUS_ADDRESS names, prints "ready" once it does, and ends with
 * the bus. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#define MAX_LOCKS 256

/* One lock held by a client. The strings are heap copies owned by this entry and freed in
   drop_released(). */
struct lock {
    char *what, *who, *why, *mode;
    uint32_t uid, pid;
    int watch; /* the read end: hung up once every write end is closed */
};

/* The first lock_count entries are in use, without gaps and in the order the locks were taken. */
static struct lock locks[MAX_LOCKS];
static size_t lock_count;

/* Finds released locks by polling each pipe without waiting, frees them and closes the gaps. With
   A, B and C held and B released, C moves to index 1 and the count becomes 2. Both bus methods
   call it first, so nothing needs to watch the pipes in between. */
static void drop_released(void)
{
    size_t kept = 0;
    for (size_t i = 0; i < lock_count; ++i) {
        struct pollfd p = {locks[i].watch, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
            close(locks[i].watch);
            free(locks[i].what);
            free(locks[i].who);
            free(locks[i].why);
            free(locks[i].mode);
        } else {
            /* kept is never above i, so this overwrites no entry that is still to be looked at. */
            locks[kept++] = locks[i];
        }
    }
    lock_count = kept;
}

/* "what" is a colon-separated list of the lock kinds logind knows. */
static int valid_what(const char *what)
{
    static const char *const known[] = {"shutdown",
                                        "sleep",
                                        "idle",
                                        "handle-power-key",
                                        "handle-suspend-key",
                                        "handle-hibernate-key",
                                        "handle-lid-switch",
                                        "handle-reboot-key"};
    if (*what == '\0')
        return 0;
    /* strtok_r writes into its input, and the original text belongs to the message. If the copy
       fails, ok is 0 and the argument is refused. */
    char *copy = strdup(what);
    int ok = copy != NULL;
    for (char *save = NULL, *item = ok ? strtok_r(copy, ":", &save) : NULL; item && ok;
         item = strtok_r(NULL, ":", &save)) {
        int found = 0;
        for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
            found |= strcmp(item, known[i]) == 0;
        /* One unknown kind ends the loop: "sleep:idle" passes, "sleep:other" does not. */
        ok = found;
    }
    free(copy);
    return ok;
}

/* Takes a lock by making a pipe: the client gets the write end, this process keeps the read end
   and sees it hang up when the client lets go. A negative result makes sd-bus answer with an
   error; 1 means the call has been handled. */
static int inhibit(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    (void)userdata;
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0)
        return r;
    if (!valid_what(what))
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid what argument");
    if (strcmp(mode, "block") != 0 && strcmp(mode, "delay") != 0)
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid mode argument");
    /* Released entries are cleared before the limit is checked, so only locks still held count
       towards it. */
    drop_released();
    if (lock_count == MAX_LOCKS)
        return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many inhibitors");

    /* The strings read above live only as long as the message, while the lock outlasts it. */
    struct lock lock = {strdup(what), strdup(who), strdup(why), strdup(mode), 0, 0, -1};
    sd_bus_creds *creds = NULL;
    /* Credentials are optional: whatever cannot be found out stays 0 and the lock is still
       granted. */
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) >= 0) {
        uid_t uid;
        pid_t pid;
        if (sd_bus_creds_get_euid(creds, &uid) >= 0)
            lock.uid = (uint32_t)uid;
        if (sd_bus_creds_get_pid(creds, &pid) >= 0)
            lock.pid = (uint32_t)pid;
        sd_bus_creds_unref(creds);
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -errno;
    lock.watch = ends[0];
    r = sd_bus_reply_method_return(m, "h", ends[1]); /* the message sends a copy */
    /* Our own write end has to go, or the pipe would never hang up and the lock would last for
       good. */
    close(ends[1]);
    if (r < 0) {
        close(ends[0]);
        return r;
    }
    /* Stored only after the reply was accepted, so a failed reply leaves no entry in the list. */
    locks[lock_count++] = lock;
    return 1;
}

/* Builds the reply step by step, each step running only while r is not negative, so the first
   failure falls through to the unref and is returned. */
static int list_inhibitors(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    (void)userdata;
    (void)error;
    drop_released();
    sd_bus_message *reply = NULL;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
    for (size_t i = 0; r >= 0 && i < lock_count; ++i)
        r = sd_bus_message_append(reply, "(ssssuu)", locks[i].what, locks[i].who, locks[i].why, locks[i].mode,
                                  locks[i].uid, locks[i].pid);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(NULL, reply, NULL);
    sd_bus_message_unref(reply);
    return r;
}

/* The signatures must match what the handlers read and append: four strings in and a descriptor
   ("h") out, or an array of four strings and two unsigned integers. */
static const sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", list_inhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(void)
{
    sd_bus *bus = NULL;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", manager,
                                     NULL);
    /* The name is requested after the object is in place, so a client that sees the name also
       finds the methods. */
    if (r >= 0)
        r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) {
        fprintf(stderr, "logind-mock: %s\n", strerror(-r));
        return 1;
    }
    puts("ready");
    /* Output to a pipe is buffered in blocks, so without the flush the waiting parent would not
       see the line. */
    fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus, NULL);
        if (r < 0)
            break;
        /* A positive result means something was processed and more may be queued, so the wait
           comes only after a 0. */
        if (r > 0)
            continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR)
            break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
