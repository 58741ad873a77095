#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "chronicle/Chronicle.h"
#include "parcelwire/Layouts.h"
#include "platform/coding.h"
#include "platform/request_round.h"
#include "proxy_header.h"

namespace resource_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequest = PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD;
constexpr std::size_t kReadBuffer = 2 * kMaxRequest;
// The most file bytes a reply carries (a download chunk).
constexpr std::size_t kFilePart = PACKAGE_CHUNK_SIZE;
// How long accepting pauses when no descriptor at all can be had.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Threads of the slow lane: requests that may take long (a password hash of
// tens of milliseconds, a mail, the digest of a stored file, a logout that
// waits until no server trusts its session any more) run there, so a
// network thread never keeps its other clients waiting for one of them.
constexpr unsigned kSlowLaneThreads = 2;
constexpr int kSlowLaneNice = 19;
// Thumbnails decode whole pictures and videos (seconds for a large one, and
// any logged-in user can upload a crafted one): they have a lane of their
// own, so they keep neither the network threads nor the account requests
// waiting, and at most this many are made at once.
constexpr unsigned kThumbnailThreads = 2;

enum class Lane { kNetwork, kSlow, kThumbnail };

Lane LaneOf(const unsigned char* frame) {
    switch (static_cast<int16_t>(platform::DecodeFixed16(frame + 2))) {  // the command
        case CMD_THUMBNAIL:
            return Lane::kThumbnail;
        case CMD_LOGIN:
        case CMD_REGISTER:
        case CMD_VERIFY:
        case CMD_UPLOAD_START:
        case CMD_MODIFY_INFO:
        case CMD_MODIFY_PASSWORD:
        case CMD_VERIFY_CHANGE:
        case CMD_FIND_PASSWORD:
        case CMD_QUIT:
            return Lane::kSlow;
        default:
            return Lane::kNetwork;
    }
}

struct Connection {
    // Shared with a request on the slow lane, so the descriptor (and with it
    // the peer the request names) lives until that request is done.
    std::shared_ptr<platform::UniqueFd> fd;
    uint64_t serial = 0;         // tells this connection from a later one on the same descriptor
    bool waiting = false;        // a request of this connection is on the slow lane
    in_addr_t address = 0;       // the client's: the peer's, or what its balancer's header names
    in_addr_t placed = 0;        // the peer whose place the connection holds
    bool proxied = false;        // from a trusted balancer (no place of its own address)
    bool headerPending = false;  // the balancer's PROXY header is still to come
    std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(kReadBuffer);
    std::size_t inLength = 0;
    parcelwire::ReplyParts out;                 // reply still being sent (empty: none)
    std::unique_ptr<unsigned char[]> filePart;  // the file part of `out`, once read
    std::size_t outSent = 0;
    bool spliced = false;  // its file part goes through the pipe
    Clock::time_point lastActivity = Clock::now();
    // When the request being received (or the reply being sent) began.
    Clock::time_point deadlineFrom = Clock::now();
    uint32_t interest = 0;  // the epoll events asked for

    bool busy() const { return inLength > 0 || !out.empty() || waiting; }
};

// The length of the first whole request in `bytes`: 0 when more bytes are
// needed, -1 when the header announces more than a request may hold.
long FrameLength(const unsigned char* bytes, std::size_t length) {
    long total = parcelwire::RequestFrameLength({bytes, length});
    return total < 0 || length >= static_cast<std::size_t>(total) ? total : 0;
}

bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

class Worker;

// A request handed to the slow lane, and its reply on the way back.
struct SlowJob {
    Worker* worker = nullptr;
    int key = -1;
    uint64_t serial = 0;
    std::shared_ptr<platform::UniqueFd> fd;
    in_addr_t address = 0;  // the client's, as accepted
    std::vector<unsigned char> request;
    parcelwire::ReplyParts reply;
};

// Threads that handle the requests of one kind that may take long, at a
// nice value, so they run when the network threads leave a processor free.
class SlowLane {
  public:
    void Start(unsigned threads, int nice) {
        nice_ = nice;
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { Loop(); });
        }
    }
    // Finishes the requests being handled; those still queued are dropped.
    void Stop() {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }
    void Post(SlowJob job) {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void Loop();

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<SlowJob> queue_;
    bool stopping_ = false;
    int nice_ = 0;
    std::vector<std::thread> threads_;
};

class Worker {
  public:
    // `listener`: this worker's own listening socket (one per worker, all
    // on the server's port, among which the kernel spreads new clients).
    Worker(Server& server, int listener, SlowLane& slow, SlowLane& thumbnails)
        : server_(server), listener_(listener), slow_(slow), thumbnails_(thumbnails) {}
    ~Worker() {
        for (auto& [fd, c] : connections_) {
            server_.FreePlace(c.placed, !c.proxied);
        }
        for (Adopted& a : adopted_) {
            server_.FreePlace(a.address, !a.proxied);
        }
    }

    bool Init() {
        epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
        doneEvent_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // The pipe file parts go through (without one, they are copied).
        int ends[2];
        if (server_.filePipes_ && pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            pipeRead_.Reset(ends[0]);
            pipeWrite_.Reset(ends[1]);
        }
        if (!epoll_ || !doneEvent_) {
            return false;
        }
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = server_.wake_.Get();
        epoll_event done{};
        done.events = EPOLLIN;
        done.data.fd = doneEvent_.Get();
        return epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, server_.wake_.Get(), &wake) == 0 &&
               epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, doneEvent_.Get(), &done) == 0 && Listen(true);
    }

    // Called by the slow lane when a request is done: the reply goes back to
    // this worker's thread.
    void Complete(SlowJob job) {
        {
            std::lock_guard lock(doneLock_);
            done_.push_back(std::move(job));
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(doneEvent_.Get(), &one, sizeof one);
    }

    // Each turn of the loop is a round: receive what the ready clients sent,
    // handle every whole request received (platform/request_round.h), write
    // the round's log lines in one go, then send the replies, and go on with
    // the requests already waiting behind them. A reply is never sent before
    // its request's log line is written.
    void Run() {
        chronicle::LineBatch lines;
        std::vector<epoll_event> events(64);
        auto lastSweep = Clock::now();
        while (!server_.stopping_.load()) {
            int timeout = listening_ ? 1000 : static_cast<int>(kAcceptPause.count());
            int n =
                epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) {
                break;
            }
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == server_.wake_.Get()) {
                    continue;
                }
                if (fd == doneEvent_.Get()) {
                    TakeReplies();
                    continue;
                }
                if (fd == listener_) {
                    Accept();
                    continue;
                }
                auto it = connections_.find(fd);
                if (it == connections_.end()) {
                    continue;
                }
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    if (!(events[i].events & EPOLLIN)) {
                        Close(fd);
                        continue;
                    }
                }
                Connection& c = it->second;
                if (!Receive(c)) {
                    Close(fd);
                } else if (HasRequest(c)) {
                    toHandle_.push_back({fd, c.serial});
                } else {
                    UpdateInterest(c);
                }
            }
            Work(lines);
            if (!listening_ && Clock::now() >= resumeAccepting_) {
                Listen(true);
            }
            if (Clock::now() - lastSweep > std::chrono::seconds(1)) {
                lastSweep = Clock::now();
                SweepIdle();
            }
        }
    }

  private:
    // Watches the listener or stops watching it (while no descriptor can be had).
    bool Listen(bool on) {
        if (on == listening_) {
            return true;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener_;
        int op = on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
        if (epoll_ctl(epoll_.Get(), op, listener_, on ? &ev : nullptr) != 0) {
            return false;
        }
        listening_ = on;
        return true;
    }

    void Accept() {
        while (true) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            platform::UniqueFd fd(accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (OutOfDescriptors(errno)) {
                    // Turn the client away at once rather than leave it in
                    // the backlog (where the listener stays readable and
                    // every wait would return at once).
                    if (server_.RefuseWithSpare(listener_)) {
                        continue;
                    }
                    Listen(false);
                    resumeAccepting_ = Clock::now() + kAcceptPause;
                }
                return;  // EAGAIN: another worker took it, or nothing left
            }
            in_addr_t address = peer.sin_addr.s_addr;
            // A balancer carries many clients: its connections count
            // against the bound, not against its address's share.
            bool proxied = server_.IsBalancer(address);
            // Take a place first, so two threads accepting at once never pass the bound.
            if (!server_.TakePlace(address, !proxied)) {
                server_.refused_++;
                continue;
            }
            int one = 1;
            setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The kernel spreads clients among the listening sockets by a
            // hash, which leaves some threads with many more than others;
            // a client goes to the thread with the fewest when that one has
            // at least two fewer than this one.
            Worker* target = LeastLoaded();
            target->load_.fetch_add(1, std::memory_order_relaxed);
            if (target != this) {
                target->Adopt(std::move(fd), address, proxied);
                continue;
            }
            Register(std::move(fd), address, proxied);
        }
    }

    // Another thread hands this one a client it accepted (its place taken).
    void Adopt(platform::UniqueFd fd, in_addr_t address, bool proxied) {
        {
            std::lock_guard lock(doneLock_);
            adopted_.push_back({std::move(fd), address, proxied});
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(doneEvent_.Get(), &one, sizeof one);
    }

    Worker* LeastLoaded() {
        Worker* best = this;
        unsigned least = load_.load(std::memory_order_relaxed);
        if (peers_ != nullptr) {
            for (const auto& w : *peers_) {
                unsigned l = w->load_.load(std::memory_order_relaxed);
                if (l + 1 < least) {
                    least = l;
                    best = w.get();
                }
            }
        }
        return best;
    }

    // Serves a client whose place is taken and counted in load_.
    void Register(platform::UniqueFd fd, in_addr_t address, bool proxied) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd.Get();
        if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0) {
            server_.FreePlace(address, !proxied);
            load_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        int key = fd.Get();
        Connection c;
        c.fd = std::make_shared<platform::UniqueFd>(std::move(fd));
        c.serial = ++serials_;
        c.address = address;
        c.placed = address;
        c.proxied = proxied;
        c.headerPending = proxied;
        c.interest = ev.events;
        connections_.emplace(key, std::move(c));
    }

    void Close(int fd) {
        auto it = connections_.find(fd);
        if (it == connections_.end()) {
            return;
        }
        epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
        server_.FreePlace(it->second.placed, !it->second.proxied);
        connections_.erase(it);
        load_.fetch_sub(1, std::memory_order_relaxed);
        // A descriptor is free again.
        if (!listening_) {
            Listen(true);
        }
    }

    void SweepIdle() {
        auto idleLimit = std::chrono::seconds(server_.options_.idleTimeoutSeconds);
        auto deadline = std::chrono::seconds(
            std::min(server_.options_.requestDeadlineSeconds, server_.options_.idleTimeoutSeconds));
        auto now = Clock::now();
        std::vector<int> expired;
        for (auto& [fd, c] : connections_) {
            if (now - c.lastActivity > idleLimit || (c.busy() && now - c.deadlineFrom > deadline)) {
                expired.push_back(fd);
            }
        }
        for (int fd : expired) {
            Close(fd);
        }
    }

    // Asks for what the connection waits for: room to send its reply, its
    // next bytes, or nothing while its request is on the slow lane.
    void UpdateInterest(Connection& c) {
        uint32_t want = !c.out.empty() ? EPOLLOUT | EPOLLRDHUP
                        : c.waiting    ? 0u
                                       : EPOLLIN | EPOLLRDHUP;
        if (c.interest == want) {
            return;
        }
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = c.fd->Get();
        epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, c.fd->Get(), &ev);
        c.interest = want;
    }

    void TakeReplies() {
        uint64_t count;
        [[maybe_unused]] ssize_t n = read(doneEvent_.Get(), &count, sizeof count);
        std::vector<SlowJob> done;
        std::vector<Adopted> adopted;
        {
            std::lock_guard lock(doneLock_);
            done.swap(done_);
            adopted.swap(adopted_);
        }
        for (Adopted& a : adopted) {
            Register(std::move(a.fd), a.address, a.proxied);
        }
        for (SlowJob& job : done) {
            auto it = connections_.find(job.key);
            if (it == connections_.end() || it->second.serial != job.serial) {
                continue;  // the client has gone meanwhile
            }
            Connection& c = it->second;
            c.waiting = false;
            c.deadlineFrom = Clock::now();
            if (!job.reply.empty()) {
                // Its log line was written on the slow lane.
                c.out = std::move(job.reply);
                c.outSent = 0;
                ready_.push_back({job.key, job.serial});
            } else {
                toHandle_.push_back({job.key, job.serial});  // requests may wait behind it
            }
        }
    }

    // Sends what is left of the pending reply. False when the peer is gone,
    // or the file is shorter than when the reply was made (the frame cannot
    // be completed).
    bool Flush(Connection& c) {
        if (c.out.fileLength == 0) {
            return FlushCopied(c);
        }
        if (c.outSent == 0) {
            c.spliced = pipeRead_.Valid();
        }
        if (!c.spliced) {
            return FlushCopied(c);
        }
        return pipeRead_ && FlushSpliced(c);
    }

    // A reply with file bytes, the file part moved from the page cache to
    // the socket through this thread's pipe without a copy: the head with
    // MSG_MORE, the file part with SPLICE_F_MORE, then the tail, which sends
    // the whole frame at once. The pipe is empty again after every step:
    // what the socket did not take is dropped from it and spliced again from
    // the file when the socket has room.
    bool FlushSpliced(Connection& c) {
        parcelwire::ReplyParts& r = c.out;
        const std::size_t head = r.head.size();
        const std::size_t file = head + r.fileLength;
        const std::size_t total = r.size();
        while (c.outSent < total) {
            ssize_t n;
            if (c.outSent < head || c.outSent >= file) {
                const parcelwire::Bytes& part = c.outSent < head ? r.head : r.tail;
                std::size_t at = c.outSent < head ? c.outSent : c.outSent - file;
                n = send(c.fd->Get(), part.data() + at, part.size() - at,
                         MSG_NOSIGNAL | (c.outSent < head ? MSG_MORE : 0));
            } else {
                std::size_t done = c.outSent - head;
                loff_t from = static_cast<loff_t>(r.fileOffset) + static_cast<loff_t>(done);
                ssize_t in = splice(r.fileDescriptor, &from, pipeWrite_.Get(), nullptr,
                                    r.fileLength - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (in <= 0) {
                    return false;  // the file is shorter now, or cannot be read
                }
                n = splice(pipeRead_.Get(), nullptr, c.fd->Get(), nullptr,
                           static_cast<std::size_t>(in),
                           SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK);
                std::size_t left =
                    static_cast<std::size_t>(in) - (n > 0 ? static_cast<std::size_t>(n) : 0);
                if (left > 0 && !DrainPipe(left)) {
                    return false;
                }
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0) {
                return false;
            }
            c.outSent += static_cast<std::size_t>(n);
            c.lastActivity = Clock::now();
        }
        c.out = parcelwire::ReplyParts{};
        c.outSent = 0;
        c.deadlineFrom = Clock::now();
        return true;
    }

    // Empties the pipe of `bytes` the socket did not take.
    bool DrainPipe(std::size_t bytes) {
        unsigned char scratch[4096];
        while (bytes > 0) {
            ssize_t n = read(pipeRead_.Get(), scratch, std::min(bytes, sizeof scratch));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A pipe that cannot be emptied is not used again.
                pipeRead_.Reset();
                pipeWrite_.Reset();
                return false;
            }
            bytes -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The reply in one gathering write: its head, the file part read into
    // the connection's buffer when the reply is first sent, and its tail.
    bool FlushCopied(Connection& c) {
        parcelwire::ReplyParts& r = c.out;
        const std::size_t total = r.size();
        if (r.fileLength > 0 && c.outSent == 0) {
            if (r.fileLength > kFilePart) {
                return false;
            }
            if (!c.filePart) {
                c.filePart = std::make_unique_for_overwrite<unsigned char[]>(kFilePart);
            }
            if (platform::PReadFull(r.fileDescriptor, c.filePart.get(), r.fileLength,
                                    static_cast<off_t>(r.fileOffset)) !=
                static_cast<ssize_t>(r.fileLength)) {
                return false;
            }
        }
        while (c.outSent < total) {
            iovec parts[3] = {{r.head.data(), r.head.size()},
                              {c.filePart.get(), r.fileLength},
                              {r.tail.data(), r.tail.size()}};
            std::size_t skip = c.outSent;
            int first = 0;
            while (skip >= parts[first].iov_len) {
                skip -= parts[first].iov_len;
                ++first;
            }
            parts[first].iov_base = static_cast<unsigned char*>(parts[first].iov_base) + skip;
            parts[first].iov_len -= skip;
            msghdr message{};
            message.msg_iov = parts + first;
            message.msg_iovlen = static_cast<std::size_t>(3 - first);
            ssize_t n = sendmsg(c.fd->Get(), &message, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0) {
                return false;
            }
            c.outSent += static_cast<std::size_t>(n);
            c.lastActivity = Clock::now();
        }
        if (!c.out.empty()) {
            c.out = parcelwire::ReplyParts{};
            c.outSent = 0;
            c.deadlineFrom = Clock::now();
        }
        return true;
    }

    // A connection named across a round: its descriptor and serial, so one
    // closed meanwhile (and its descriptor reused) is told apart.
    struct Ref {
        int fd;
        uint64_t serial;
    };

    Connection* Find(const Ref& ref) {
        auto it = connections_.find(ref.fd);
        return it == connections_.end() || it->second.serial != ref.serial ? nullptr : &it->second;
    }

    bool HasRequest(const Connection& c) const {
        return c.out.empty() && !c.waiting && !c.headerPending &&
               FrameLength(c.in.get(), c.inLength) != 0;
    }

    // Sends what is left of a pending reply; when none is left, reads what
    // the client has sent (one read: a level-triggered wait announces the
    // rest). False when the connection is to end.
    bool Receive(Connection& c) {
        if (!Flush(c)) {
            return false;
        }
        if (!c.out.empty() || c.waiting || c.inLength >= kReadBuffer) {
            return true;  // a pending reply stops reading (back-pressure)
        }
        while (true) {
            ssize_t n = recv(c.fd->Get(), c.in.get() + c.inLength, kReadBuffer - c.inLength, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0) {
                return false;  // closed by the peer, or an error
            }
            auto now = Clock::now();
            if (!c.busy()) {
                c.deadlineFrom = now;  // the first byte of a request
            }
            c.inLength += static_cast<std::size_t>(n);
            c.lastActivity = now;
            return !c.headerPending || ReadHeader(c);
        }
    }

    // A balancer's connection begins with the PROXY header naming its
    // client; one that does not is no balancer of ours, and ends. False
    // when the connection is to end.
    bool ReadHeader(Connection& c) {
        ProxyHeader h = ReadProxyHeader(c.in.get(), c.inLength);
        if (h.status == ProxyHeader::Status::kIncomplete) {
            return true;
        }
        if (h.status == ProxyHeader::Status::kInvalid) {
            return false;
        }
        if (h.client) {
            c.address = *h.client;
        }
        c.headerPending = false;
        std::memmove(c.in.get(), c.in.get() + h.length, c.inLength - h.length);
        c.inLength -= h.length;
        return true;
    }

    // Handles whole requests already received, up to the first that has a
    // reply (queued to be sent) or goes to a slow lane. False when the
    // connection is to end.
    bool Handle(const Ref& ref, Connection& c) {
        std::size_t used = 0;
        while (c.out.empty() && !c.waiting) {
            long frame = FrameLength(c.in.get() + used, c.inLength - used);
            if (frame < 0) {
                return false;  // larger than a request may be: this connection ends
            }
            if (frame == 0) {
                break;
            }
            unsigned char* request = c.in.get() + used;
            used += static_cast<std::size_t>(frame);
            c.deadlineFrom = Clock::now();
            if (Lane lane = LaneOf(request); lane != Lane::kNetwork) {
                // Answered on a slow lane; this connection's next requests
                // wait for it, so replies keep their order.
                c.waiting = true;
                (lane == Lane::kSlow ? slow_ : thumbnails_)
                    .Post(SlowJob{this,
                                  c.fd->Get(),
                                  c.serial,
                                  c.fd,
                                  c.address,
                                  std::vector<unsigned char>(request, request + frame),
                                  {}});
                break;
            }
            parcelwire::ParseRequestFrom(static_cast<unsigned>(c.fd->Get()), c.address, request,
                                         static_cast<int>(frame), c.out);
            if (!c.out.empty()) {
                c.outSent = 0;
                ready_.push_back(ref);
            }
        }
        if (used > 0) {
            std::memmove(c.in.get(), c.in.get() + used, c.inLength - used);
            c.inLength -= used;
        }
        if (c.out.empty()) {
            UpdateInterest(c);  // waits for more bytes, or for the slow lane
        }
        return true;
    }

    // Handles the round's requests and sends their replies; requests a
    // client sent ahead, already received, make the next round (what is
    // still in the sockets is announced by the next wait, so one busy client
    // never keeps the others waiting).
    void Work(chronicle::LineBatch& lines) {
        std::vector<Ref> round;
        while (!toHandle_.empty() || !ready_.empty()) {
            if (!toHandle_.empty()) {
                // Everything handled now was received before this point.
                platform::BeginRequestRound();
                round.swap(toHandle_);
                for (const Ref& ref : round) {
                    Connection* c = Find(ref);
                    if (c != nullptr && !Handle(ref, *c)) {
                        Close(ref.fd);
                    }
                }
                round.clear();
            }
            lines.Flush();
            round.swap(ready_);
            for (const Ref& ref : round) {
                Connection* c = Find(ref);
                if (c == nullptr) {
                    continue;
                }
                if (!Flush(*c)) {
                    Close(ref.fd);
                } else if (HasRequest(*c)) {
                    toHandle_.push_back(ref);
                } else {
                    UpdateInterest(*c);
                }
            }
            round.clear();
        }
        lines.Flush();  // lines of requests that had no reply
    }

    Server& server_;
    int listener_;
    SlowLane& slow_;
    SlowLane& thumbnails_;
    platform::UniqueFd epoll_;
    platform::UniqueFd doneEvent_;             // signalled when the slow lane has replies for us
    platform::UniqueFd pipeRead_, pipeWrite_;  // empty between replies
    std::mutex doneLock_;
    std::vector<SlowJob> done_;
    struct Adopted {
        platform::UniqueFd fd;
        in_addr_t address;
        bool proxied;
    };
    std::vector<Adopted> adopted_;  // clients handed over by other threads

  public:
    // The connections this thread serves or has been handed; read by the
    // threads that accept (once per client), never per request.
    std::atomic<unsigned> load_{0};
    const std::vector<std::unique_ptr<Worker>>* peers_ = nullptr;

  private:
    uint64_t serials_ = 0;
    bool listening_ = false;
    Clock::time_point resumeAccepting_;
    std::unordered_map<int, Connection> connections_;
    std::vector<Ref> toHandle_;  // connections with whole requests received
    std::vector<Ref> ready_;     // connections with a reply to send
};

void SlowLane::Loop() {
    // Below the network threads: a password hash takes the processor only
    // when transfers leave it free.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_);
    while (true) {
        SlowJob job;
        {
            std::unique_lock lock(lock_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        parcelwire::ParseRequestFrom(static_cast<unsigned>(job.fd->Get()), job.address,
                                     job.request.data(), static_cast<int>(job.request.size()),
                                     job.reply);
        Worker* worker = job.worker;
        worker->Complete(std::move(job));
    }
}

namespace {

// The processors this process may run on (its affinity mask).
unsigned AllowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 2;
    }
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&allowed), 1, 64));
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
    if (options_.maxConnections == 0) {
        options_.maxConnections = 1;
    }
    // Descriptors: each connection holds its socket and, while a chunk of a
    // download is on its way, that file (which the file cache may already
    // have closed for others); the cache keeps up to kReadFiles more open,
    // uploads in progress one each; the rest of the process needs some beside
    // them (log files and their watches, the database, the network threads'
    // own). A bound the descriptor limit cannot honour would fail downloads
    // for want of a descriptor, or turn clients away only through the spare
    // one, which another thread opening a file can take first. So the soft
    // limit is raised as far as allowed, and when it still falls short the
    // cache, the uploads and the bound share what it leaves.
    if (options_.threads == 0) {
        options_.threads = AllowedProcessors();
    }
    // Each network thread holds three (its epoll, its wake-up event, its
    // listening socket), and two more for its pipe when the limit leaves room
    // for them beside everything else (without a pipe, file parts are
    // copied).
    constexpr rlim_t kBesideConnections = 24;
    constexpr rlim_t kPerThread = 3;
    constexpr rlim_t kPipe = 2;
    constexpr rlim_t kReadFiles = 64;
    constexpr rlim_t kUploads = 256;
    rlim_t readFiles = kReadFiles;
    rlim_t uploads = kUploads;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        if (limit.rlim_cur != RLIM_INFINITY) {
            // A limit too small for every thread's own descriptors leaves
            // fewer threads (and room for at least 16 for the clients).
            if (limit.rlim_cur < kBesideConnections + 16 + kPerThread * options_.threads) {
                rlim_t fit = limit.rlim_cur > kBesideConnections + 16 + kPerThread
                                 ? (limit.rlim_cur - kBesideConnections - 16) / kPerThread
                                 : 1;
                options_.threads = static_cast<unsigned>(std::max<rlim_t>(1, fit));
            }
            rlim_t beside = kBesideConnections + kPerThread * options_.threads;
            rlim_t room = limit.rlim_cur > beside + 8 ? limit.rlim_cur - beside : 8;
            if (room < 2 * rlim_t{options_.maxConnections} + kReadFiles + kUploads) {
                uploads = std::clamp<rlim_t>(room / 8, 1, kUploads);
                readFiles = std::clamp<rlim_t>(room / 4, 1, kReadFiles);
                rlim_t connections = std::max<rlim_t>(1, (room - uploads - readFiles) / 2);
                if (connections < options_.maxConnections) {
                    descriptorBound_ = static_cast<unsigned>(limit.rlim_cur);
                    options_.maxConnections = static_cast<unsigned>(connections);
                }
            }
            filePipes_ = room >= 2 * rlim_t{options_.maxConnections} + readFiles + uploads +
                                     kPipe * options_.threads;
        }
    }
    parcelwire::SetOpenFileLimits(uploads, readFiles);
    if (options_.maxPerAddress == 0) {
        options_.maxPerAddress =
            std::max(1u, options_.maxConnections - options_.maxConnections / 4);
    }
}

bool Server::IsBalancer(in_addr_t address) const {
    return std::find(options_.balancers.begin(), options_.balancers.end(), address) !=
           options_.balancers.end();
}

bool Server::TakePlace(in_addr_t address, bool countAddress) {
    std::lock_guard lock(placesLock_);
    if (connections_ >= options_.maxConnections) {
        return false;
    }
    if (!countAddress) {
        ++connections_;
        return true;
    }
    unsigned& mine = perAddress_[address];
    if (mine >= options_.maxPerAddress) {
        if (mine == 0) {
            perAddress_.erase(address);
        }
        return false;
    }
    ++mine;
    ++connections_;
    return true;
}

void Server::FreePlace(in_addr_t address, bool countAddress) {
    std::lock_guard lock(placesLock_);
    --connections_;
    if (!countAddress) {
        return;
    }
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second == 0) {
        perAddress_.erase(it);
    }
}

bool Server::RefuseWithSpare(int listener) {
    std::lock_guard lock(spareLock_);
    if (!spare_) {
        spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!spare_) {
            return false;
        }
    }
    spare_.Reset();
    platform::UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    bool refused = client.Valid();
    client.Reset();
    spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (refused) {
        refused_++;
    }
    return refused;
}

bool Server::Open(std::string& error) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.listen.c_str(), &at.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.listen;
        return false;
    }
    // One listening socket per network thread, all on one port
    // (SO_REUSEPORT): the kernel spreads new clients evenly among them, where
    // one shared socket lets whichever thread wakes first take a whole burst
    // of clients and leave the other threads idle.
    const unsigned count = threads();
    for (unsigned i = 0; i < count; ++i) {
        platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listener) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 && i > 0) {
            break;  // no port sharing here: the first socket serves every thread
        }
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (i > 0) {
                break;
            }
            error = "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) +
                    ": " + std::strerror(errno);
            return false;
        }
        if (listen(listener.Get(), 128) != 0) {
            if (i > 0) {
                break;
            }
            error = std::string("listen: ") + std::strerror(errno);
            return false;
        }
        if (i == 0) {
            // The others take the port the first was given (port 0: any free one).
            socklen_t size = sizeof at;
            getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &size);
            port_ = ntohs(at.sin_port);
        }
        listeners_.push_back(std::move(listener));
    }
    wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return true;
}

unsigned Server::threads() const {
    return options_.threads;
}

void Server::Run() {
    unsigned count = threads();
    SlowLane slow;
    SlowLane thumbnails;
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < count; ++i) {
        // Threads beyond the listening sockets (no port sharing) share the first.
        int listener = listeners_[i < listeners_.size() ? i : 0].Get();
        auto w = std::make_unique<Worker>(*this, listener, slow, thumbnails);
        if (w->Init()) {
            workers.push_back(std::move(w));
        } else if (i > 0 && i < listeners_.size()) {
            // No thread serves this socket: closing it sends its clients to the others.
            listeners_[i].Reset();
        }
    }
    for (auto& w : workers) {
        w->peers_ = &workers;
    }
    slow.Start(kSlowLaneThreads, kSlowLaneNice);
    thumbnails.Start(kThumbnailThreads, kSlowLaneNice);
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->Run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    thumbnails.Stop();
    slow.Stop();
}

void Server::Stop() {
    stopping_.store(true);
    if (wake_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_.Get(), &one, sizeof one);
    }
}

}  // namespace resource_server
