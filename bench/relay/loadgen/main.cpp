// ambly-relay-loadgen: the relay benchmark's load generator in C++, a drop-in for
// bench/relay/load.ts (same command line, same JSON lines) whose own cost per message stays small
// next to the relay's, so that on a small machine the latency it reports is the relay's and not
// the generator's.
//
// Many WebSocket clients in offices on loopback, each "hello"-ing into its office and, in the rate
// mode, forwarding to an office peer at a set rate with the send time inside the message, so the
// latency is measured end to end (one process sends and receives, one steady clock). One thread,
// one Asio io_context (epoll); client frames are built by hand with an all-zero mask, a forwarded
// message's send time is read without parsing it, pings are answered. The rate is paced by one
// 1 ms timer for the whole process that sends the messages due by then (open loop: a stall is
// caught up by a short burst, anything beyond it is counted as skipped). Everything is bounded in
// count and time. Reports JSON lines on standard output:
//   {"event":"ready",...}    idle/max: the connections are open (then waits for stdin to end)
//   {"event":"listed",...}   rate with --sync: every client is listed; waits for a line "go"
//   {"event":"steady"}       rate: the measured window starts (the driver samples the relay's CPU)
//   {"event":"measured"}     rate: the measured window ends
//   {"event":"done",...}     the figures (or "error")
// churn and names also mark their measured window with "steady" and "measured":
//   churn: --clients N idle players in one office, then others join it and leave again at --rate
//     events/s (a join and a leave are one event each; at most 8 of them in at once) for
//     --events events; reports "peers" frames per event and each join's first "peers" latency.
//     With --switch the joiners connect beforehand, each alone in an office of its own, and a
//     join or leave is a "hello" into the office or back out of it on the open socket: the
//     relay's listing work without the TCP connection, the upgrade and the close.
//   names: --clients N players in one office and a pair in another forwarding to each other at
//     --rate; one socket of the office sends --hellos name-change hellos at once; reports the
//     "peers" frames the office got and how late the pair's messages were meanwhile.
// Usage:
//   ambly-relay-loadgen --url ws://127.0.0.1:PORT/ws[,ws://…] --mode idle|rate|max|churn|names
//     [--clients N] [--office K] [--rate PER_S] [--warmup S] [--seconds S] [--tag X]
//     [--sources M] [--deadline S] [--sync] [--events N] [--hellos N] [--switch]
// The rate mode reports its latencies also as a histogram ("hist": [[upper bound in µs, count], …],
// 1 µs wide up to 1 ms, then 1 % wide) that the driver merges over processes.
// Clients connect from M loopback source addresses (default 500), as players come from many
// addresses: a relay's per-address limits then meet a realistic spread rather than one address.
#include <chrono>
#include <csignal>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "modes.hpp"

namespace {

using namespace ambly::loadgen;

extern "C" void on_hard_stop(int) {
    static const char line[] = "{\"event\":\"done\",\"error\":\"deadline\"}\n";
    ssize_t ignored = ::write(1, line, sizeof line - 1);
    (void)ignored;
    ::_exit(2);
}

// As many open files as the hard limit allows: each client is one.
void raise_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const std::exception& e) {
        emit({{"event", "done"}, {"error", e.what()}});
        return 1;
    }
    raise_file_limit();
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.deadline));
    // Past the deadline and the time to close, the process ends whatever it is doing.
    std::signal(SIGALRM, on_hard_stop);
    ::alarm(static_cast<unsigned>(o.deadline) + 15);
    int status = 0;
    {
        // One thread: no locking inside the io_context.
        boost::asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
        Input input(io);  // read from the start: the driver's "go" or end of input may come any time
        Fleet fleet(io, o);
        try {
            if (o.mode == "rate") run_rate(o, fleet, input, deadline);
            else if (o.mode == "churn") run_churn(o, fleet, deadline);
            else if (o.mode == "names") run_names(o, fleet, deadline);
            else run_idle_or_max(o, fleet, input, deadline);
        } catch (const std::exception& e) {
            emit({{"event", "done"}, {"error", e.what()}});
            status = 1;
        }
        // The modes' callbacks and timer hold references to their locals, gone now; closing runs
        // the loop, and a message still on its way would reach them.
        fleet.on_fwd = [](Client&, double) {};
        fleet.on_listed = [](Client&) {};
        fleet.stop_timer();
        fleet.close_all();
    }
    ::alarm(0);
    return status;
}
