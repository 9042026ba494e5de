// churn: an office of idle players, and others joining it and leaving again at a fixed rate. What
// one join or leave costs the relay is its CPU over the window (read by the driver between
// "steady" and "measured") over the events; the frames and the newcomers' wait are counted here.
// Before "steady", the office sits idle for as long as the events will take, between "quiet" and
// "steady": what the relay spends then (its keep-alive of every connection) is what it would spend
// without the events, so the driver can tell the events' own cost from it.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "modes.hpp"

namespace ambly::loadgen {

void run_churn(const Options& o, Fleet& fleet, Clock::time_point run_deadline) {
    fleet.watch_targets = false;
    fleet.open(o.clients, run_deadline, std::numeric_limits<int>::max());
    if (fleet.listed() < o.clients || o.office < o.clients) {
        emit({{"event", "done"},
              {"error", "the idle office is not whole (is --office at least --clients?)"},
              {"listed", fleet.listed()}});
        return;
    }
    const std::size_t idle = fleet.clients.size();
    fleet.settle_frames(std::chrono::milliseconds(500), run_deadline);

    const std::string office = office_code(o.tag, 0);
    const int events = o.events > 0 ? o.events : static_cast<int>(std::lround(o.rate * o.seconds));
    std::vector<double> waits;  // hello → first "peers", ms
    fleet.on_listed = [&](Client& c) {
        if (static_cast<std::size_t>(c.index) >= idle) waits.push_back(now_ms() - c.hello_ms);
    };
    // --switch: the joiners, connected now, each alone in an office of its own (leaving it changes
    // no one else's list).
    const auto hello = [&](Client& c, const std::string& to) {
        c.office = to;
        fleet.send_frame(
            c, 0x1, R"({"t":"hello","id":")" + c.id + R"(","name":"Bench","office":")" + to + R"(","nearby":false})");
    };
    std::vector<Client*> joiners;
    if (o.switch_offices) {
        for (int k = 0; k < (events + 1) / 2; ++k)
            joiners.push_back(&fleet.join(static_cast<int>(idle) + k, "churn-" + o.tag + "-" + std::to_string(k),
                                          office_code(o.tag, 1 + k)));
        fleet.run_until([&] { return fleet.in_flight() == 0; }, run_deadline);
        if (std::any_of(joiners.begin(), joiners.end(), [](Client* c) { return !c->listed || !c->open(); })) {
            emit({{"event", "done"}, {"error", "not every joiner is listed in its own office"}});
            return;
        }
        fleet.settle_frames(std::chrono::milliseconds(300), run_deadline);
        waits.clear();  // their first lists, in offices of their own
    }
    long long idle_frames_before = 0, churner_frames_before = 0;
    for (std::size_t k = 0; k < idle; ++k) idle_frames_before += fleet.clients[k]->peers_frames;
    for (Client* c : joiners) churner_frames_before += c->peers_frames;

    // The idle window, as long as the events' window will be (sending and the settling after).
    const auto window =
        std::chrono::milliseconds(static_cast<long long>(events * 1000.0 / std::max(o.rate, 0.1)) + 300);
    emit({{"event", "quiet"}});
    const auto quiet_end = Clock::now() + window;
    fleet.run_until([&] { return Clock::now() >= quiet_end; }, std::min(run_deadline, quiet_end));

    emit({{"event", "steady"}});
    const double t0 = now_ms();
    int done = 0, joins = 0, leaves = 0;
    std::deque<Client*> in;  // joined and not yet gone, the earliest first
    // Joins and leaves alternate: each newcomer leaves at the next event.
    fleet.every(std::chrono::microseconds(static_cast<long long>(1e6 / std::max(o.rate, 0.1))), [&] {
        if (done >= events) return false;
        if (done % 2 == 0) {
            const int index = static_cast<int>(idle) + joins;
            if (o.switch_offices) {
                Client& c = *joiners[static_cast<std::size_t>(joins)];
                c.listed = false;  // its next "peers" is its first in the office
                c.hello_ms = now_ms();
                hello(c, office);
                in.push_back(&c);
            } else {
                in.push_back(&fleet.join(index, "churn-" + o.tag + "-" + std::to_string(joins), office));
            }
            joins++;
        } else if (!in.empty()) {
            Client& c = *in.front();
            if (o.switch_offices) hello(c, office_code(o.tag, 1 + c.index - static_cast<int>(idle)));  // back home
            else fleet.close(c);
            in.pop_front();
            leaves++;
        }
        done++;
        return done < events;
    });
    fleet.run_until([&] { return done >= events; }, run_deadline);
    fleet.stop_timer();
    const double sending_s = (now_ms() - t0) / 1000;
    fleet.settle_frames(std::chrono::milliseconds(300),
                        std::min(run_deadline, Clock::now() + std::chrono::seconds(30)));
    emit({{"event", "measured"}});

    long long idle_frames = -idle_frames_before, churner_frames = -churner_frames_before;
    for (std::size_t k = 0; k < fleet.clients.size(); ++k)
        (k < idle ? idle_frames : churner_frames) += fleet.clients[k]->peers_frames;
    std::sort(waits.begin(), waits.end());
    emit({
        {"event", "done"},
        {"idle", idle},
        {"events", done},
        {"joins", joins},
        {"leaves", leaves},
        {"listedJoins", waits.size()},
        {"seconds", std::round(sending_s * 100) / 100},
        {"idlePeersFrames", idle_frames},
        {"peersPerEvent", done ? static_cast<double>(idle_frames) / done : kNaN},
        {"newcomerFrames", churner_frames},
        {"firstPeersP50", percentile(waits, 0.5)},
        {"firstPeersP99", percentile(waits, 0.99)},
        {"firstPeersMax", waits.empty() ? kNaN : waits.back()},
    });
}

}  // namespace ambly::loadgen
