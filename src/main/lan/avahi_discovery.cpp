// The mDNS/DNS-SD facility on Linux: the Avahi daemon, through its client library. Every Avahi call
// after start-up runs on Avahi's own poll thread (callbacks) or under its lock.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "discovery.hpp"
#include "instance_table.hpp"

namespace ambly::lan {

namespace {

namespace ip = boost::asio::ip;

// "_ambly-games._tcp.local." as Avahi wants it: the type without its domain.
std::string avahi_type(std::string type) {
    for (const std::string suffix : {".local.", ".local"})
        if (type.size() > suffix.size() && type.ends_with(suffix)) return type.substr(0, type.size() - suffix.size());
    return type;
}

std::optional<ip::address> to_address(const AvahiAddress& a) {
    if (a.proto == AVAHI_PROTO_INET) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &a.data.ipv4.address, b.size());
        return ip::address(ip::address_v4(b));
    }
    if (a.proto == AVAHI_PROTO_INET6) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a.data.ipv6.address, b.size());
        return ip::address(ip::address_v6(b));
    }
    return std::nullopt;
}

class AvahiDiscovery : public Discovery {
public:
    AvahiDiscovery() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) throw DiscoveryError(avahi_strerror(AVAHI_ERR_NO_MEMORY));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiDiscovery::on_client,
                                   this, &error);
        if (!client_) {
            avahi_threaded_poll_free(poll_);
            throw DiscoveryError(avahi_strerror(error));
        }
    }

    ~AvahiDiscovery() override {
        if (started_) avahi_threaded_poll_stop(poll_);
        avahi_client_free(client_);  // frees the group, the browser and the resolvers with it
        avahi_threaded_poll_free(poll_);
        end_queue();
    }

    void publish(const ServiceAdvert& advert) override {
        Lock lock(*this);
        advert_ = advert;
        instance_ = advert.instance;
        have_advert_ = true;
        // While the daemon is still establishing its host name the service waits for the
        // running state (on_client); errors then end only the advertisement.
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
            const int rc = create_group();
            if (rc < 0) throw DiscoveryError(avahi_strerror(rc));
        }
    }

    void browse(const std::string& type) override {
        {
            Lock lock(*this);
            browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 avahi_type(type).c_str(), nullptr, AvahiLookupFlags(0),
                                                 &AvahiDiscovery::on_browse, this);
            if (!browser_) throw DiscoveryError(avahi_strerror(avahi_client_errno(client_)));
        }
        if (!started_) {
            if (avahi_threaded_poll_start(poll_) < 0) throw DiscoveryError("could not start the mDNS poll thread");
            started_ = true;
        }
    }

    std::optional<DiscoveryEvent> next_event() override {
        std::unique_lock lock(queue_mutex_);
        queue_cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) return std::nullopt;
        DiscoveryEvent e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }

private:
    // Avahi's lock, needed only once its poll thread runs.
    struct Lock {
        explicit Lock(AvahiDiscovery& d) : d_(d) {
            if (d_.started_) avahi_threaded_poll_lock(d_.poll_);
        }
        ~Lock() {
            if (d_.started_) avahi_threaded_poll_unlock(d_.poll_);
        }
        AvahiDiscovery& d_;
    };

    int create_group() {
        if (!group_) {
            group_ = avahi_entry_group_new(client_, &AvahiDiscovery::on_group, this);
            if (!group_) return avahi_client_errno(client_);
        }
        AvahiStringList* txt = nullptr;
        // Avahi keeps its lists newest first and writes them out reversed, so the record carries the
        // properties in the order they are added here (checked on the wire).
        for (const auto& [key, value] : advert_.text) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        int rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), instance_.c_str(),
                                                      avahi_type(advert_.type).c_str(), nullptr, nullptr,
                                                      advert_.port, txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return rename_and_retry();
        if (rc >= 0) rc = avahi_entry_group_commit(group_);
        return rc;
    }

    // Another service already uses the instance name: take Avahi's alternative ("id #2"). The
    // text property "id" still names the player, and peers key their roster by it.
    int rename_and_retry() {
        char* alt = avahi_alternative_service_name(instance_.c_str());
        instance_ = alt;
        avahi_free(alt);
        avahi_entry_group_reset(group_);
        return create_group();
    }

    static void on_client(AvahiClient*, AvahiClientState state, void* self_ptr) {
        auto* self = static_cast<AvahiDiscovery*>(self_ptr);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // Also called from inside avahi_client_new, before any service is known.
                if (self->have_advert_) self->create_group();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_FAILURE:
                self->end_queue();
                break;
            default:
                break;
        }
    }

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self_ptr) {
        auto* self = static_cast<AvahiDiscovery*>(self_ptr);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) self->rename_and_retry();
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* self_ptr) {
        auto* self = static_cast<AvahiDiscovery*>(self_ptr);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                // Frees itself in on_resolve; a resolver that cannot be made leaves the instance unseen.
                avahi_service_resolver_new(self->client_, iface, proto, name, type, domain, proto,
                                           AvahiLookupFlags(0), &AvahiDiscovery::on_resolve, self);
                break;
            case AVAHI_BROWSER_REMOVE:
                self->removed(iface, proto, full_name(name, type, domain));
                break;
            case AVAHI_BROWSER_FAILURE:
                self->end_queue();
                break;
            default:
                break;
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex iface, AvahiProtocol proto,
                           AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                           const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* self_ptr) {
        auto* self = static_cast<AvahiDiscovery*>(self_ptr);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            TextProperties text;
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(item, &key, &value, nullptr) < 0) continue;
                text.emplace_back(key, value ? value : "");
                avahi_free(key);
                avahi_free(value);
            }
            if (const auto a = to_address(*address))
                self->resolved(iface, proto, full_name(name, type, domain), *a, port, std::move(text));
        }
        avahi_service_resolver_free(resolver);
    }

    static std::string full_name(const char* name, const char* type, const char* domain) {
        char buffer[AVAHI_DOMAIN_NAME_MAX];
        if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0)
            return std::string(name) + "." + type + "." + domain;
        return buffer;
    }

    void resolved(AvahiIfIndex iface, AvahiProtocol proto, const std::string& fullname, const ip::address& address,
                  std::uint16_t port, TextProperties text) {
        push(instances_.resolved(fullname, {iface, proto}, address, port, std::move(text)));
    }

    void removed(AvahiIfIndex iface, AvahiProtocol proto, const std::string& fullname) {
        push(instances_.removed(fullname, {iface, proto}));
    }

    void push(DiscoveryEvent e) {
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(std::move(e));
        }
        queue_cv_.notify_all();
    }

    void end_queue() {
        {
            std::lock_guard lock(queue_mutex_);
            ended_ = true;
        }
        queue_cv_.notify_all();
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool started_ = false;
    bool have_advert_ = false;
    ServiceAdvert advert_;
    std::string instance_;
    InstanceTable instances_;  // poll thread only

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<DiscoveryEvent> queue_;
    bool ended_ = false;
};

}  // namespace

DiscoveryFactory system_discovery() {
    return []() -> std::unique_ptr<Discovery> { return std::make_unique<AvahiDiscovery>(); };
}

}  // namespace ambly::lan
