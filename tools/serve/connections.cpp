#include "connections.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using guard_clock = std::chrono::steady_clock;

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(guard_clock::now().time_since_epoch()).count();
}

struct connection {
    int fd = -1;  // -1: its socket could not be found; it is run unwatched
    ino_t inode = 0;
    std::atomic<long long> phase_start_ns{0};
    std::atomic<bool> in_worker{false};   // a worker serves it (it is out of the queue)
    std::atomic<bool> in_handler{false};
    bool cut = false;  // under the pool's lock
};

thread_local connection *t_connection = nullptr;
// The number of connections in the pool's queue, for others_waiting().
thread_local std::atomic<size_t> *t_queued = nullptr;

int local_port(int fd, bool peer)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    if (rc != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return -1;
}

bool same_socket(int fd, ino_t inode)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode;
}

// The pool: httplib hands it one task per accepted connection, on the
// listening thread, right after accept(); the socket that task serves is the
// one connected socket on the server's port that is not yet watched.
struct guarded_pool final : httplib::TaskQueue {
    struct job {
        std::shared_ptr<connection> conn;
        std::function<void()> fn;
    };

    int port;
    connection_limits limits;
    std::mutex guard;
    std::condition_variable wake;      // workers: a job came, or one may have become ready
    std::condition_variable stop_watch;  // the watchdog: the pool stops
    std::deque<job> jobs;
    std::atomic<size_t> queued{0};  // jobs.size(), read without the lock
    std::vector<std::shared_ptr<connection>> watched;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::thread watchdog;

    guarded_pool(size_t threads, int server_port, connection_limits connection_limits)
        : port(server_port), limits(connection_limits)
    {
        for (size_t i = 0; i < threads; i++)
            workers.emplace_back([this] { work(); });
        watchdog = std::thread([this] { watch(); });
    }
    ~guarded_pool() override { shutdown(); }

    std::shared_ptr<connection> find_new_connection()
    {
        auto conn = std::make_shared<connection>();
        conn->phase_start_ns = now_ns();
        DIR *fds = opendir("/proc/self/fd");
        if (fds == nullptr)
            return conn;
        std::lock_guard hold(guard);
        while (dirent *entry = readdir(fds)) {
            int fd = atoi(entry->d_name);
            struct stat st;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(fds) || fstat(fd, &st) != 0 ||
                !S_ISSOCK(st.st_mode))
                continue;
            bool known = std::any_of(watched.begin(), watched.end(),
                                     [&](const auto &c) { return c->inode == st.st_ino; });
            if (known || local_port(fd, false) != port || local_port(fd, true) < 0)
                continue;
            conn->fd = fd;
            conn->inode = st.st_ino;
            break;
        }
        closedir(fds);
        return conn;
    }

    void enqueue(std::function<void()> fn) override
    {
        std::shared_ptr<connection> conn = find_new_connection();
        {
            std::lock_guard hold(guard);
            if (conn->fd >= 0)
                watched.push_back(conn);
            jobs.push_back({conn, std::move(fn)});
            queued = jobs.size();
        }
        wake.notify_one();
    }

    void shutdown() override
    {
        {
            std::lock_guard hold(guard);
            if (stopping)
                return;
            stopping = true;
        }
        wake.notify_all();
        stop_watch.notify_all();
        for (auto &t : workers)
            t.join();
        if (watchdog.joinable())
            watchdog.join();
    }

    // Under the lock: the oldest job whose socket has something to say
    // (data, its end, or an error), or whose socket is not watched. Others
    // wait without a worker until the watchdog cuts them.
    size_t ready_job()
    {
        std::vector<pollfd> polled;
        for (const job &j : jobs) {
            if (j.conn->fd < 0 || j.conn->cut || stopping)
                return static_cast<size_t>(&j - &jobs[0]);
            polled.push_back({j.conn->fd, POLLIN, 0});
        }
        if (polled.empty() || poll(polled.data(), polled.size(), 0) <= 0)
            return SIZE_MAX;
        for (size_t i = 0; i < polled.size(); i++)
            if (polled[i].revents != 0)
                return i;
        return SIZE_MAX;
    }

    void work()
    {
        for (;;) {
            job next;
            {
                std::unique_lock hold(guard);
                for (;;) {
                    if (stopping && jobs.empty())
                        return;
                    size_t index = jobs.empty() ? SIZE_MAX : ready_job();
                    if (index != SIZE_MAX) {
                        next = std::move(jobs[index]);
                        jobs.erase(jobs.begin() + static_cast<long>(index));
                        queued = jobs.size();
                        break;
                    }
                    // Idle connections in the queue are polled again soon.
                    if (jobs.empty())
                        wake.wait(hold);
                    else
                        wake.wait_for(hold, std::chrono::milliseconds(20));
                }
            }
            // A request's time counts from here: waiting in the queue for
            // a worker is the server's delay, not the client's.
            next.conn->phase_start_ns = now_ns();
            next.conn->in_worker = true;
            t_connection = next.conn.get();
            t_queued = &queued;
            next.fn();
            t_connection = nullptr;
            std::lock_guard hold(guard);
            std::erase(watched, next.conn);
        }
    }

    bool should_cut(const connection &conn, long long now)
    {
        if (conn.in_handler)
            return false;
        if (conn.in_worker && now - conn.phase_start_ns > std::chrono::nanoseconds(limits.request).count())
            return true;
        int unread = 0, unsent = 0;
        if (ioctl(conn.fd, FIONREAD, &unread) == 0 && unread > 0)
            return false;  // it waits for us, not we for it
        if (ioctl(conn.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
            return false;  // a response still on its way
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(conn.fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return false;
        long long quiet_ms = std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
        // A request that waited in the queue was sent long ago; its quiet
        // time starts when a worker took it (or its previous handler ended).
        if (conn.in_worker)
            quiet_ms = std::min(quiet_ms, (now - conn.phase_start_ns) / 1000000);
        return quiet_ms > limits.idle.count();
    }

    void watch()
    {
        for (;;) {
            {
                std::unique_lock hold(guard);
                if (stop_watch.wait_for(hold, std::chrono::milliseconds(100), [this] { return stopping; }))
                    return;
                long long now = now_ns();
                bool any_cut = false;
                for (const auto &conn : watched) {
                    if (conn->cut || !same_socket(conn->fd, conn->inode) || !should_cut(*conn, now))
                        continue;
                    ::shutdown(conn->fd, SHUT_RDWR);
                    conn->cut = true;
                    any_cut = true;
                }
                if (!any_cut)
                    continue;
            }
            wake.notify_all();
        }
    }
};

} // namespace

httplib::TaskQueue *new_guarded_pool(size_t threads, int port, connection_limits limits)
{
    return new guarded_pool(threads, port, limits);
}

handler_running::handler_running()
{
    if (t_connection != nullptr)
        t_connection->in_handler = true;
}

handler_running::~handler_running()
{
    if (t_connection == nullptr)
        return;
    t_connection->phase_start_ns = now_ns();
    t_connection->in_handler = false;
}

bool others_waiting()
{
    return t_queued != nullptr && t_queued->load() > 0;
}
