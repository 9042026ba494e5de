#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan/discovery.hpp"

namespace ambly::testing {

// A stand-in for the mDNS/DNS-SD facility: the test sees what was advertised and browsed, and
// plays the network's browse events itself.
class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
public:
    static std::shared_ptr<FakeNetwork> make() { return std::shared_ptr<FakeNetwork>(new FakeNetwork()); }

    // The next create/publish fails with this text.
    std::optional<std::string> fail_create;
    std::optional<std::string> fail_publish;

    std::vector<lan::ServiceAdvert> adverts() {
        std::lock_guard lock(mutex_);
        return adverts_;
    }
    std::vector<std::string> browsed() {
        std::lock_guard lock(mutex_);
        return browsed_;
    }
    int instances() {
        std::lock_guard lock(mutex_);
        return created_;
    }

    // A browse event, delivered to the running responder.
    void deliver(lan::DiscoveryEvent event) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    // The responder goes away: the browse ends.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    lan::DiscoveryFactory factory() {
        return [self = shared_from_this()]() -> std::unique_ptr<lan::Discovery> {
            if (self->fail_create) throw lan::DiscoveryError(*self->fail_create);
            std::lock_guard lock(self->mutex_);
            ++self->created_;
            return std::make_unique<Responder>(self);
        };
    }

private:
    FakeNetwork() = default;

    class Responder : public lan::Discovery {
    public:
        explicit Responder(std::shared_ptr<FakeNetwork> net) : owner_(std::move(net)), net_(*owner_) {}
        void publish(const lan::ServiceAdvert& advert) override {
            if (net_.fail_publish) throw lan::DiscoveryError(*net_.fail_publish);
            std::lock_guard lock(net_.mutex_);
            net_.adverts_.push_back(advert);
        }
        void browse(const std::string& type) override {
            std::lock_guard lock(net_.mutex_);
            net_.browsed_.push_back(type);
        }
        std::optional<lan::DiscoveryEvent> next_event() override {
            std::unique_lock lock(net_.mutex_);
            net_.changed_.wait(lock, [&] { return !net_.queue_.empty() || net_.ended_; });
            if (net_.queue_.empty()) return std::nullopt;
            auto e = std::move(net_.queue_.front());
            net_.queue_.pop_front();
            return e;
        }

    private:
        std::shared_ptr<FakeNetwork> owner_;  // browse threads may outlive the test that made it
        FakeNetwork& net_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<lan::ServiceAdvert> adverts_;
    std::vector<std::string> browsed_;
    std::deque<lan::DiscoveryEvent> queue_;
    int created_ = 0;
    bool ended_ = false;
};

}  // namespace ambly::testing
