/*
 * Carries packets between a TUN device and a set of lane sockets, with one thread per lane and one
 * more for the device. Lane threads read frames and share one TUN writer; the device thread reads
 * packets and spreads them over the lanes' write descriptors. The threads report to a shared
 * outcome channel, on which the calling thread sleeps until a first outcome arrives; it then stops
 * and joins the threads and turns that outcome into the status of the run. The order in which the
 * locals are declared matters, because it makes the threads end before their descriptors close.
 */
#include "tunnels/tun_helper_relay.hpp"

#include "tunnels/tun_helper_frame.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace castellavor {
namespace {

// The copy refers to the same open file as `fd`: O_NONBLOCK and a socket shutdown act on both,
// while closing one leaves the other open.
Result<UniqueFd> duplicate(int fd, std::string_view what) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return fail("failed to clone " + std::string(what) + ": " + os_error_text(errno));
    return copy;
}

// Every worker reports once when it stops; the relay keeps the first report.
class OutcomeChannel {
public:
    void report(std::optional<TunWorkerOutcome> outcome) {
        const std::lock_guard held(lock_);
        // Counted even when there is no outcome; otherwise a run whose workers all threw would
        // leave `wait_first` asleep for good.
        ++stopped_;
        if (outcome && !first_) first_ = std::move(outcome);
        changed_.notify_all();
    }

    // The first outcome, or nothing when all `workers` stopped without one.
    std::optional<TunWorkerOutcome> wait_first(std::size_t workers) {
        std::unique_lock held(lock_);
        // With two lanes there are three workers: a single outcome ends the wait at once, while
        // workers that threw end it only with the third stop.
        changed_.wait(held, [&] { return first_.has_value() || stopped_ >= workers; });
        return first_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t stopped_ = 0;
    std::optional<TunWorkerOutcome> first_;
};

// The workers of one run; the destructor stops and joins them, so none outlives the run.
class RelayWorkers {
public:
    RelayWorkers(UniqueFd stop_event, std::vector<UniqueFd>& shutdown_handles)
        : stop_(std::move(stop_event)), shutdown_handles_(shutdown_handles) {}
    ~RelayWorkers() { stop(); }

    const RelayStop& stop_signal() const { return stop_; }
    OutcomeChannel& outcomes() { return outcomes_; }
    std::size_t count() const { return threads_.size(); }

    Status start(std::function<TunWorkerOutcome()> body) {
        try {
            threads_.emplace_back([this, body = std::move(body)] {
                std::optional<TunWorkerOutcome> outcome;
                try {
                    outcome = body();
                } catch (...) {
                    // No outcome: the relay learns of it only when no worker reports one.
                }
                outcomes_.report(std::move(outcome));
            });
        } catch (const std::system_error& error) {
            // The workers started earlier keep running here; the destructor stops them once the
            // caller returns this error.
            return fail(std::string("failed to start tunnel helper worker: ") + error.what());
        }
        return ok();
    }

    // The stop event wakes the TUN worker; shutting the lanes wakes the lane workers at once.
    void stop() {
        // The signal and the shutdowns must come before the joins, which would otherwise wait on
        // blocked workers. A second call, from the destructor, finds invalid handles and threads
        // already joined, and does nothing more.
        stop_.stop();
        for (UniqueFd& handle : shutdown_handles_) {
            if (handle.valid()) ::shutdown(handle.get(), SHUT_RDWR);
            handle.reset();
        }
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    RelayStop stop_;
    std::vector<UniqueFd>& shutdown_handles_;
    OutcomeChannel outcomes_;
    std::vector<std::thread> threads_;
};

Status relay_result(const std::optional<TunWorkerOutcome>& first) {
    if (!first) return fail("tunnel helper workers stopped unexpectedly");
    // Two levels of optional meet here: the outer one tells whether a worker reported, the inner
    // one whether its report carries an error. A report without an error counts as a normal end.
    if (!first->has_value() || is_lost_connection(**first)) return ok();
    return fail("tunnel helper stream failed: " + (*first)->text);
}

}  // namespace

bool has_reconnect_marker(std::string_view error_text) {
    constexpr std::array<std::string_view, 4> kMarkers = {"Broken pipe", "Connection reset by peer", "UnexpectedEof",
                                                          "Connection aborted"};
    // A case-sensitive substring search: "write: Broken pipe" matches, "Connection refused" does
    // not.
    for (std::string_view marker : kMarkers)
        if (error_text.find(marker) != std::string_view::npos) return true;
    return false;
}

Status run_tun_helper_relay(int tun_fd, std::vector<UniqueFd> lanes) {
    auto tun_writer_fd = duplicate(tun_fd, "TUN writer");
    if (!tun_writer_fd) return fail(tun_writer_fd.error());
    auto tun_reader = duplicate(tun_fd, "TUN reader");
    if (!tun_reader) return fail(tun_reader.error());
    TunWriter tun_writer{tun_writer_fd->get(), {}};

    // Separate duplicates, so that `stop` can shut a connection down and close its own handle
    // while a worker still holds a valid descriptor for the same socket.
    std::vector<UniqueFd> shutdown_handles;
    for (const UniqueFd& lane : lanes) {
        auto handle = duplicate(lane.get(), "tunnel stream shutdown handle");
        if (!handle) return fail(handle.error());
        shutdown_handles.push_back(std::move(*handle));
    }
    std::vector<UniqueFd> writers;
    std::vector<int> writer_fds;
    for (const UniqueFd& lane : lanes) {
        auto writer = duplicate(lane.get(), "tunnel stream writer");
        if (!writer) return fail(writer.error());
        // The plain number stays valid after the move below, since `writers` then owns the
        // descriptor until the run ends.
        writer_fds.push_back(writer->get());
        writers.push_back(std::move(*writer));
    }

    auto stop_event = RelayStop::make_event();
    if (!stop_event) return fail(stop_event.error());

    // Declared after every handle the workers use, so they are joined before those close.
    std::vector<UniqueFd> readers;
    readers.reserve(lanes.size());
    RelayWorkers workers(std::move(*stop_event), shutdown_handles);
    const RelayStop& stop = workers.stop_signal();
    for (const UniqueFd& lane : lanes) {
        auto reader = duplicate(lane.get(), "tunnel stream reader");
        if (!reader) return fail(reader.error());
        const int reader_fd = reader->get();
        readers.push_back(std::move(*reader));
        auto started = workers.start(
            [reader_fd, &tun_writer, &stop] { return pump_stream_to_tun(reader_fd, tun_writer, stop); });
        if (!started) return started;
    }
    const int tun_reader_fd = tun_reader->get();
    auto started = workers.start(
        [tun_reader_fd, &writer_fds, &stop] { return pump_tun_to_streams(tun_reader_fd, writer_fds, stop); });
    if (!started) return started;

    const std::optional<TunWorkerOutcome> first = workers.outcomes().wait_first(workers.count());
    // `first` is already a copy, so the errors that the shutdown itself provokes in the other
    // workers cannot change the result.
    workers.stop();
    return relay_result(first);
}

}  // namespace castellavor
