// names: one socket of an office sends name-change hellos as fast as it can while a pair of players
// in another office forwards to each other; what the burst costs the relay (CPU between "steady"
// and "measured", read by the driver), the office's "peers" frames, and how late the pair's
// messages were during it compared with before.
#include <algorithm>
#include <cmath>
#include <limits>

#include "modes.hpp"

namespace ambly::loadgen {

void run_names(const Options& o, Fleet& fleet, Clock::time_point run_deadline) {
    fleet.watch_targets = false;
    // clients[0 .. N) are the office (Options::office at least N), the last two the pair. The
    // flooder, clients[0], arrives alone and first, so that it is on every list of the office (among
    // others its place, and so whose lists its changes touch, would be left to chance).
    fleet.open(1, run_deadline, std::numeric_limits<int>::max());
    fleet.open(o.clients + 2, run_deadline, std::numeric_limits<int>::max(), 1);
    const auto whole = [&] { return fleet.listed() == o.clients + 2 && o.office >= o.clients; };
    if (!whole()) {
        emit({{"event", "done"},
              {"error", "not every client is listed (is --office at least --clients?)"},
              {"listed", fleet.listed()}});
        return;
    }
    Client& flooder = *fleet.clients[0];
    Client* pair[2] = {fleet.clients[o.clients].get(), fleet.clients[o.clients + 1].get()};

    // The pair forwards at `rate`, each message timed; `phase` says which list a delay goes to.
    std::vector<double> before, during;
    std::vector<double>* phase = &before;
    fleet.on_fwd = [&](Client&, double s) {
        if (std::isfinite(s)) phase->push_back(now_ms() - s);
    };
    long long sent = 0;
    const double t0 = now_ms();
    long long frames_seen = 0;
    Clock::time_point last_frame = Clock::now();
    const auto forward = [&] {
        const long long due = static_cast<long long>((now_ms() - t0) * o.rate / 1000) - sent;
        for (long long k = 0; k < due; ++k, ++sent) fleet.send_fwd(*pair[sent % 2], now_ms());
        if (fleet.peers_frames != frames_seen) {
            frames_seen = fleet.peers_frames;
            last_frame = Clock::now();
        }
        return true;
    };
    const auto run_for = [&](double seconds) {
        const Clock::time_point until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        fleet.run_until([&] { return Clock::now() >= until; }, std::min(until, run_deadline));
    };
    fleet.every(std::chrono::milliseconds(1), forward);
    run_for(std::max(o.warmup, 1.0));

    long long office_before = 0;
    for (int k = 0; k < o.clients; ++k) office_before += fleet.clients[k]->peers_frames;
    emit({{"event", "steady"}});
    phase = &during;
    for (int k = 0; k < o.hellos && flooder.open(); ++k)
        fleet.send_frame(flooder, 0x1,
                         R"({"t":"hello","id":")" + flooder.id + R"(","name":"Flood)" + std::to_string(k) +
                             R"(","office":")" + flooder.office + R"(","nearby":false})");
    // At least `seconds`, and on until the office's lists have been quiet for 300 ms (a relay slow
    // to work through the burst is measured to its end, within 60 s).
    run_for(o.seconds);
    const Clock::time_point cap = std::min(run_deadline, Clock::now() + std::chrono::seconds(60));
    fleet.run_until([&] { return Clock::now() - last_frame >= std::chrono::milliseconds(300); }, cap);
    fleet.stop_timer();
    emit({{"event", "measured"}});

    long long office_frames = -office_before;
    for (int k = 0; k < o.clients; ++k) office_frames += fleet.clients[k]->peers_frames;
    std::sort(before.begin(), before.end());
    std::sort(during.begin(), during.end());
    emit({
        {"event", "done"},
        {"office", o.clients},
        {"hellos", o.hellos},
        {"flooderClosed", !flooder.open()},
        {"officePeersFrames", office_frames},
        {"pairBeforeP50", percentile(before, 0.5)},
        {"pairDuringP50", percentile(during, 0.5)},
        {"pairDuringP99", percentile(during, 0.99)},
        {"pairDuringMax", during.empty() ? kNaN : during.back()},
        {"pairDuring", during.size()},
    });
}

}  // namespace ambly::loadgen
