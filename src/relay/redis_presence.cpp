#include "redis_presence.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <iostream>
#include <random>

namespace ambly::relay {

namespace net = boost::asio;

namespace {

// Lua run by Redis, atomically. ARGV[1] is the key prefix, ARGV[2] this process's id, ARGV[3] the
// expiry of its keys (ms). Who holds an id is kept in the hash <prefix>owner as "node address".
//
// An id is taken from another process only from the same address or when that process no longer
// has it (its node key has expired, or its members hash lost the id, e.g. a removal that never
// reached Redis before a rejoin rewrote the hash); the loser is told by the winner's "put".
constexpr const char* kOwnerCheck = R"lua(
local function take(p, node, id, addr)
  local owner = redis.call('HGET', p .. 'owner', id)
  if owner then
    local sep = string.find(owner, ' ', 1, true)
    local onode, oaddr = string.sub(owner, 1, sep - 1), string.sub(owner, sep + 1)
    if onode ~= node then
      if oaddr ~= addr and redis.call('EXISTS', p .. 'node:' .. onode) == 1
         and redis.call('HEXISTS', p .. 'members:' .. onode, id) == 1 then return false end
      redis.call('HDEL', p .. 'members:' .. onode, id)
    end
  end
  redis.call('HSET', p .. 'owner', id, node .. ' ' .. addr)
  return true
end
)lua";

// put: ARGV[4] seq, [5] channel, [6] id, [7] address, [8] member, [9] message. 1, or 0 if refused.
const std::string kClaim = std::string(kOwnerCheck) + R"lua(
local p, node, ttl = ARGV[1], ARGV[2], ARGV[3]
if not take(p, node, ARGV[6], ARGV[7]) then return 0 end
local members = p .. 'members:' .. node
redis.call('HSET', members, ARGV[6], ARGV[8], '#seq', ARGV[4])
redis.call('PEXPIRE', members, ttl)
redis.call('PUBLISH', ARGV[5], ARGV[9])
return 1
)lua";

// remove: ARGV[4] seq, [5] channel, [6] id, [7] message.
constexpr const char* kRelease = R"lua(
local p, node, ttl = ARGV[1], ARGV[2], ARGV[3]
local owner = redis.call('HGET', p .. 'owner', ARGV[6])
if owner and string.sub(owner, 1, #node + 1) == node .. ' ' then redis.call('HDEL', p .. 'owner', ARGV[6]) end
local members = p .. 'members:' .. node
redis.call('HDEL', members, ARGV[6])
redis.call('HSET', members, '#seq', ARGV[4])
redis.call('PEXPIRE', members, ttl)
redis.call('PUBLISH', ARGV[5], ARGV[7])
return 1
)lua";

// (re)join with every player of this process: ARGV[4] seq, [5] channel, [6] "reload" message, then
// id, address, member for each. Returns the ids held elsewhere.
const std::string kRejoin = std::string(kOwnerCheck) + R"lua(
local p, node, ttl = ARGV[1], ARGV[2], ARGV[3]
local members = p .. 'members:' .. node
redis.call('DEL', members)
redis.call('SADD', p .. 'nodes', node)
redis.call('SET', p .. 'node:' .. node, '1', 'PX', ttl)
local refused = {}
for i = 7, #ARGV, 3 do
  if take(p, node, ARGV[i], ARGV[i + 1]) then
    redis.call('HSET', members, ARGV[i], ARGV[i + 2])
  else
    refused[#refused + 1] = ARGV[i]
  end
end
redis.call('HSET', members, '#seq', ARGV[4])
redis.call('PEXPIRE', members, ttl)
redis.call('PUBLISH', ARGV[5], ARGV[6])
return refused
)lua";

// Forgets the processes whose node key has expired: their members hash, and every id the hash
// <prefix>owner still gives to them (a process killed without a clean shutdown never released its
// ids; without this the hash would keep each id and address it ever held). Returns the live ones.
constexpr const char* kForgetDead = R"lua(
local function forget_dead(p)
  local live, dead = {}, {}
  for _, n in ipairs(redis.call('SMEMBERS', p .. 'nodes')) do
    if redis.call('EXISTS', p .. 'node:' .. n) == 1 then
      live[#live + 1] = n
    else
      dead[n] = true
      redis.call('SREM', p .. 'nodes', n)
      redis.call('DEL', p .. 'members:' .. n)
    end
  end
  if next(dead) then
    local owners = redis.call('HGETALL', p .. 'owner')
    for i = 1, #owners, 2 do
      local v = owners[i + 1]
      local sep = string.find(v, ' ', 1, true)
      if sep and dead[string.sub(v, 1, sep - 1)] then redis.call('HDEL', p .. 'owner', owners[i]) end
    end
  end
  return live
end
)lua";

// Every live process with its members hash, after forgetting the dead ones.
const std::string kSnapshot = std::string(kForgetDead) + R"lua(
local p = ARGV[1]
local out = {}
for _, n in ipairs(forget_dead(p)) do
  out[#out + 1] = n
  out[#out + 1] = redis.call('HGETALL', p .. 'members:' .. n)
end
return out
)lua";

// The clean-up alone, which every process runs now and then: a process that died is forgotten
// even while no other one rejoins.
const std::string kSweepDead = std::string(kForgetDead) + R"lua(
forget_dead(ARGV[1])
return 1
)lua";

// A clean shutdown: ARGV[4] channel, [5] "bye" message.
constexpr const char* kLeave = R"lua(
local p, node = ARGV[1], ARGV[2]
local members = p .. 'members:' .. node
for _, id in ipairs(redis.call('HKEYS', members)) do
  local owner = redis.call('HGET', p .. 'owner', id)
  if owner and string.sub(owner, 1, #node + 1) == node .. ' ' then redis.call('HDEL', p .. 'owner', id) end
end
redis.call('DEL', members, p .. 'node:' .. node)
redis.call('SREM', p .. 'nodes', node)
redis.call('PUBLISH', ARGV[4], ARGV[5])
return 1
)lua";

std::string random_node_id() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out;
    for (int i = 0; i < 16; ++i) out.push_back("0123456789abcdef"[digit(rd)]);
    return out;
}

unsigned long long micros_since_epoch() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string_view text_of(const redisReply* r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
               ? std::string_view(r->str, r->len)
               : std::string_view();
}

}  // namespace

// Drives one hiredis context from the io_context: hiredis asks for read or write readiness through
// its event hooks, an Asio descriptor waits for it and calls back into hiredis. hiredis owns the
// socket; the descriptor is released (not closed) when hiredis lets go of the context.
class RedisPresence::Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(net::io_context& io, redisAsyncContext* ctx) : ctx_(ctx), fd_(io, ctx->c.fd) {}

    static void attach(net::io_context& io, redisAsyncContext* ctx) {
        auto* holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(io, ctx));
        ctx->ev.data = holder;
        ctx->ev.addRead = [](void* p) { of(p).want(true, true); };
        ctx->ev.delRead = [](void* p) { of(p).want(true, false); };
        ctx->ev.addWrite = [](void* p) { of(p).want(false, true); };
        ctx->ev.delWrite = [](void* p) { of(p).want(false, false); };
        ctx->ev.cleanup = [](void* p) {
            auto* h = static_cast<std::shared_ptr<Watch>*>(p);
            (*h)->detach();
            delete h;
        };
        // The connection is under way: its completion shows as writability.
        (*holder)->want(true, true);
        (*holder)->want(false, true);
    }

private:
    static Watch& of(void* p) { return **static_cast<std::shared_ptr<Watch>*>(p); }

    void want(bool read, bool on) {
        (read ? want_read_ : want_write_) = on;
        if (!on) return;
        // Once connected the socket is nearly always writable: commands queued in one turn of the
        // loop are written at its end in one go, without a round through epoll first. Before that,
        // writability is how a connection in progress completes, so it is waited for.
        if (!read && ctx_ && (ctx_->c.flags & REDIS_CONNECTED)) flush_soon();
        else arm(read);
    }

    void flush_soon() {
        if (write_armed_ || flush_posted_) return;
        flush_posted_ = true;
        net::post(fd_.get_executor(), [self = shared_from_this()] {
            self->flush_posted_ = false;
            if (!self->ctx_ || !self->want_write_) return;
            redisAsyncHandleWrite(self->ctx_);
            self->arm(false);  // the rest, if the socket took only part of it
        });
    }

    void arm(bool read) {
        bool& armed = read ? read_armed_ : write_armed_;
        if (armed || !ctx_ || !(read ? want_read_ : want_write_)) return;
        armed = true;
        fd_.async_wait(read ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write,
                       [self = shared_from_this(), read](const boost::system::error_code& ec) {
                           (read ? self->read_armed_ : self->write_armed_) = false;
                           if (ec || !self->ctx_ || !(read ? self->want_read_ : self->want_write_)) return;
                           if (read) redisAsyncHandleRead(self->ctx_);
                           else redisAsyncHandleWrite(self->ctx_);
                           self->arm(read);  // does nothing once hiredis let go (ctx_ null)
                       });
    }

    void detach() {
        ctx_ = nullptr;
        boost::system::error_code ec;
        fd_.cancel(ec);
        fd_.release();
    }

    redisAsyncContext* ctx_;
    net::posix::stream_descriptor fd_;
    bool want_read_ = false, want_write_ = false;
    bool read_armed_ = false, write_armed_ = false;
    bool flush_posted_ = false;
};

RedisPresence::RedisPresence(net::io_context& io, RedisUrl url, Metrics& metrics, RedisTimings timings)
    : io_(io),
      url_(std::move(url)),
      metrics_(metrics),
      timings_(timings),
      mirror_(random_node_id()),
      keys_("ambly:"),
      channel_("ambly:" + std::to_string(url_.db) + ":presence"),
      fwd_prefix_("ambly:" + std::to_string(url_.db) + ":fwd:"),
      inbox_(fwd_prefix_ + mirror_.self()),
      retry_(timings.retry_first),
      retry_timer_(io),
      beat_timer_(io),
      connect_timer_(io) {
    metrics_.redis_connected = 0;
    metrics_.nodes = 1;
}

RedisPresence::~RedisPresence() {
    stopping_ = true;
    *alive_ = false;
    for (Link* link : {&cmd_, &sub_}) {
        if (!link->ctx) continue;
        redisAsyncContext* ctx = link->ctx;
        link->ctx = nullptr;
        redisAsyncFree(ctx);
    }
}

void RedisPresence::start() {
    std::cout << "ambly-relay: sharing presence through Redis at " << url_.shown() << " as node " << node()
              << std::endl;
    connect();
}

void RedisPresence::set_observer(Observer* observer) {
    observer_ = observer;
    mirror_.set_observer(observer);
}

// --- connections -------------------------------------------------------------------------------

void RedisPresence::connect() {
    if (stopping_) return;
    ++generation_;
    if (!open(cmd_) || !open(sub_)) return;
    connect_timer_.expires_after(timings_.connect_timeout);
    connect_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_), gen = generation_](boost::system::error_code ec) {
        if (ec || !alive.lock() || gen != generation_) return;
        if (!(cmd_.up && sub_.up)) on_failure("no answer within " + std::to_string(timings_.connect_timeout.count()) + " ms");
    });
}

bool RedisPresence::open(Link& link) {
    redisAsyncContext* ctx = url_.socket_path.empty() ? redisAsyncConnect(url_.host.c_str(), url_.port)
                                                      : redisAsyncConnectUnix(url_.socket_path.c_str());
    if (!ctx || ctx->err) {
        const std::string why = ctx ? ctx->errstr : "out of memory";
        if (ctx) redisAsyncFree(ctx);
        on_failure(why);
        return false;
    }
    ctx->data = this;
    link = Link{ctx, false, 0, false};
    Watch::attach(io_, ctx);
    redisAsyncSetConnectCallback(ctx, &RedisPresence::connect_cb);
    redisAsyncSetDisconnectCallback(ctx, &RedisPresence::disconnect_cb);
    // Queued now, written once connected: they precede everything else on the connection.
    if (url_.password) {
        std::vector<std::string> auth{"AUTH"};
        if (!url_.user.empty()) auth.push_back(url_.user);
        auth.push_back(*url_.password);
        link.setup_left++;
        command(link, auth, [this, &link](redisReply* r) {
            if (!r) return;
            if (r->type == REDIS_REPLY_ERROR) return on_failure("AUTH refused: " + std::string(text_of(r)));
            link.setup_left--;
            set_up(link);
        });
    }
    if (&link == &cmd_ && url_.db != 0) {
        link.setup_left++;
        command(link, {"SELECT", std::to_string(url_.db)}, [this, &link](redisReply* r) {
            if (!r) return;
            if (r->type == REDIS_REPLY_ERROR) return on_failure("SELECT refused: " + std::string(text_of(r)));
            link.setup_left--;
            set_up(link);
        });
    }
    return true;
}

void RedisPresence::command(Link& link, const std::vector<std::string>& args, Reply done) {
    if (!link.ctx) {
        if (done) done(nullptr);
        return;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    Reply* held = done ? new Reply(std::move(done)) : nullptr;
    if (redisAsyncCommandArgv(link.ctx, held ? &RedisPresence::reply_cb : nullptr, held, static_cast<int>(args.size()),
                              argv.data(), lens.data()) != REDIS_OK) {
        if (held) {
            (*held)(nullptr);
            delete held;
        }
    }
}

void RedisPresence::reply_cb(redisAsyncContext*, void* reply, void* privdata) {
    auto* done = static_cast<Reply*>(privdata);
    (*done)(static_cast<redisReply*>(reply));
    delete done;
}

void RedisPresence::connect_cb(const redisAsyncContext* ctx, int status) {
    static_cast<RedisPresence*>(ctx->data)->on_connected(ctx, status);
}

void RedisPresence::disconnect_cb(const redisAsyncContext* ctx, int) {
    static_cast<RedisPresence*>(ctx->data)->on_disconnected(ctx);
}

void RedisPresence::on_connected(const redisAsyncContext* ctx, int status) {
    Link* link = ctx == cmd_.ctx ? &cmd_ : ctx == sub_.ctx ? &sub_ : nullptr;
    if (!link) return;
    if (status != REDIS_OK) {
        link->ctx = nullptr;  // hiredis frees it after this call
        on_failure(ctx->errstr);
        return;
    }
    link->connected = true;
    set_up(*link);
}

void RedisPresence::set_up(Link& link) {
    if (link.up || !link.connected || link.setup_left > 0) return;
    link.up = true;
    if (cmd_.up && sub_.up) both_up();
}

void RedisPresence::on_disconnected(const redisAsyncContext* ctx) {
    Link* link = ctx == cmd_.ctx ? &cmd_ : ctx == sub_.ctx ? &sub_ : nullptr;
    if (!link) return;
    link->ctx = nullptr;  // hiredis frees it after this call
    link->up = link->connected = false;
    if (stopping_ && !cmd_.ctx && !sub_.ctx) connect_timer_.cancel();  // nothing left to wait for
    on_failure(ctx->err ? ctx->errstr : "connection closed");
}

void RedisPresence::on_failure(const std::string& why) {
    if (stopping_) return;
    if (!failure_logged_) {
        failure_logged_ = true;
        std::cerr << "ambly-relay: " << (ever_connected_ ? "lost Redis at " : "cannot reach Redis at ") << url_.shown()
                  << " (" << why << "); serving this process's players alone, retrying" << std::endl;
    }
    // Never from inside a hiredis callback: the contexts are freed from a fresh stack.
    net::post(io_, [this, alive = std::weak_ptr<bool>(alive_), gen = generation_] {
        if (alive.lock() && gen == generation_ && !stopping_) link_down();
    });
}

void RedisPresence::link_down() {
    ++generation_;
    connect_timer_.cancel();
    beat_timer_.cancel();
    for (Link* link : {&cmd_, &sub_}) {
        link->up = link->connected = false;
        link->setup_left = 0;
        if (!link->ctx) continue;
        redisAsyncContext* ctx = link->ctx;
        link->ctx = nullptr;
        redisAsyncFree(ctx);
    }
    joined_ = synced_ = syncing_ = sync_again_ = false;
    unechoed_beats_ = 0;
    held_.clear();
    set_connected(false);
    mirror_.drop_remote();
    metrics_.nodes = 1;
    retry_timer_.expires_after(retry_);
    retry_ = std::min(retry_ * 2, timings_.retry_max);
    retry_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock()) connect();
    });
}

void RedisPresence::both_up() {
    connect_timer_.cancel();
    const std::string* names[] = {&channel_, &inbox_};
    const char* argv[] = {"SUBSCRIBE", names[0]->data(), names[1]->data()};
    const std::size_t lens[] = {9, names[0]->size(), names[1]->size()};
    redisAsyncCommandArgv(sub_.ctx, &RedisPresence::subscribe_cb, this, 3, argv, lens);
    rejoin();
    beat_timer_.expires_after(timings_.beat);
    beat_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock()) beat();
    });
}

void RedisPresence::set_connected(bool connected) {
    if (connected && !connected_ && (failure_logged_ || !ever_connected_))
        std::cout << "ambly-relay: Redis at " << url_.shown() << (ever_connected_ ? " answers again" : " answers")
                  << "; presence shared" << std::endl;
    if (connected) {
        ever_connected_ = true;
        failure_logged_ = false;
        retry_ = timings_.retry_first;
    }
    connected_ = connected;
    metrics_.redis_connected = connected ? 1 : 0;
}

// --- shared state ------------------------------------------------------------------------------

void RedisPresence::rejoin() {
    joined_ = true;  // changes made from now on follow this on the same connection
    PresenceMessage reload;
    reload.op = PresenceMessage::Op::reload;
    reload.node = node();
    reload.seq = next_seq();
    std::vector<std::string> args{"EVAL",  kRejoin, "0", keys_, node(), std::to_string(timings_.key_ttl.count()),
                                  std::to_string(reload.seq), channel_, encode_message(reload)};
    auto ids = std::make_shared<std::vector<std::string>>();
    mirror_.for_each_local([&](const Member& m, const std::vector<Group>& groups) {
        args.push_back(m.id);
        args.push_back(m.address);
        args.push_back(encode_member(m, groups));
        ids->push_back(m.id);
    });
    for (const std::string& id : *ids) mirror_.pending(id, +1);
    command(cmd_, args, [this, ids](redisReply* r) {
        for (const std::string& id : *ids) mirror_.pending(id, -1);
        if (!r) return;
        if (r->type == REDIS_REPLY_ERROR) return on_failure("joining: " + std::string(text_of(r)));
        if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) return;
        for (std::size_t i = 0; i < r->elements; ++i) mirror_.refused(std::string(text_of(r->element[i])));
        sync();  // learn who holds them
    });
}

void RedisPresence::claim(const Member& member, const std::vector<Group>& groups) {
    PresenceMessage put;
    put.op = PresenceMessage::Op::put;
    put.node = node();
    put.seq = next_seq();
    put.member = member;
    put.groups = groups;
    const std::string id = member.id;
    mirror_.pending(id, +1);
    command(cmd_,
            {"EVAL", kClaim, "0", keys_, node(), std::to_string(timings_.key_ttl.count()), std::to_string(put.seq),
             channel_, id, member.address, encode_member(member, groups), encode_message(put)},
            [this, id](redisReply* r) {
                mirror_.pending(id, -1);
                if (!r) return;
                if (r->type == REDIS_REPLY_ERROR) return on_failure("claiming an id: " + std::string(text_of(r)));
                if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) {
                    mirror_.refused(id);
                    sync();
                }
            });
}

void RedisPresence::put(const Member& member, std::vector<Group> groups) {
    Member m = member;
    // Arrival order across processes: the first arrival's wall-clock time, kept while connected.
    if (!mirror_.find(m.id)) m.since = micros_since_epoch();
    if (joined_) claim(m, groups);
    mirror_.put_local(m, std::move(groups));
}

void RedisPresence::remove(const std::string& id) {
    if (!mirror_.remove_local(id) || !joined_) return;
    PresenceMessage gone;
    gone.op = PresenceMessage::Op::remove;
    gone.node = node();
    gone.seq = next_seq();
    gone.id = id;
    command(cmd_, {"EVAL", kRelease, "0", keys_, node(), std::to_string(timings_.key_ttl.count()),
                   std::to_string(gone.seq), channel_, id, encode_message(gone)});
}

void RedisPresence::send(const std::string& to, const Frame& frame) {
    const std::string* where = mirror_.node_of(to);
    if (!where) return;
    if (*where == node()) {
        if (observer_) observer_->deliver(to, frame);
        return;
    }
    if (!joined_ || !cmd_.ctx) {
        metrics_.drops["offline"]++;
        return;
    }
    // The hot path of play between nodes: one PUBLISH, formatted by hiredis straight from the
    // pieces (the receiver splits at the first newline; ids never hold one).
    std::string channel;
    channel.reserve(fwd_prefix_.size() + where->size());
    channel.append(fwd_prefix_).append(*where);
    std::string payload;
    payload.reserve(to.size() + 1 + frame->size());
    payload.append(to).push_back('\n');
    payload.append(*frame);
    const char* argv[] = {"PUBLISH", channel.data(), payload.data()};
    const std::size_t lens[] = {7, channel.size(), payload.size()};
    redisAsyncCommandArgv(cmd_.ctx, nullptr, nullptr, 3, argv, lens);
}

void RedisPresence::sync() {
    if (!sub_.up || !cmd_.up) return;
    if (syncing_) {
        sync_again_ = true;
        return;
    }
    syncing_ = true;
    command(cmd_, {"EVAL", kSnapshot, "0", keys_}, [this](redisReply* r) { on_snapshot(r); });
}

void RedisPresence::on_snapshot(redisReply* r) {
    if (!r) return;
    if (r->type != REDIS_REPLY_ARRAY) return on_failure("reading presence: " + std::string(text_of(r)));
    std::map<std::string, NodeSnapshot> snapshot;
    for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
        NodeSnapshot& state = snapshot[std::string(text_of(r->element[i]))];
        const redisReply* fields = r->element[i + 1];
        if (fields->type != REDIS_REPLY_ARRAY) continue;
        for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
            const std::string_view key = text_of(fields->element[f]);
            const std::string_view value = text_of(fields->element[f + 1]);
            if (key == "#seq") {
                state.seq = std::strtoull(std::string(value).c_str(), nullptr, 10);
                continue;
            }
            Member m;
            std::vector<Group> groups;
            if (decode_member(value, m, groups)) state.members.emplace_back(std::move(m), std::move(groups));
        }
    }
    const auto now = PresenceMirror::Clock::now();
    mirror_.load(snapshot, now);
    bool again = sync_again_;
    for (const PresenceMessage& m : held_) again = mirror_.apply(m, now) || again;
    held_.clear();
    syncing_ = sync_again_ = false;
    synced_ = true;
    metrics_.nodes = mirror_.other_nodes() + 1;
    set_connected(true);
    if (again) sync();
}

void RedisPresence::subscribe_cb(redisAsyncContext*, void* reply, void* privdata) {
    static_cast<RedisPresence*>(privdata)->on_subscribed(static_cast<redisReply*>(reply));
}

void RedisPresence::on_subscribed(redisReply* r) {
    if (!r || stopping_ || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    const std::string_view kind = text_of(r->element[0]);
    if (kind == "subscribe") {
        if (r->element[2]->type == REDIS_REPLY_INTEGER && r->element[2]->integer == 2) sync();
        return;
    }
    if (kind != "message") return;
    const std::string_view channel = text_of(r->element[1]);
    const std::string_view payload = text_of(r->element[2]);
    if (channel == inbox_) {
        const auto nl = payload.find('\n');
        if (nl == std::string_view::npos || !observer_) return;
        observer_->deliver(std::string(payload.substr(0, nl)),
                           std::make_shared<const std::string>(payload.substr(nl + 1)));
        return;
    }
    on_message(payload);
}

void RedisPresence::on_message(std::string_view payload) {
    auto message = decode_message(payload);
    if (!message) return;
    // Our own heartbeat came back: both connections and Redis work.
    if (message->node == node() && message->op == PresenceMessage::Op::beat) unechoed_beats_ = 0;
    if (syncing_) {
        if (message->node != node()) held_.push_back(std::move(*message));
        return;
    }
    if (!synced_) return;
    if (mirror_.apply(*message, PresenceMirror::Clock::now())) sync();
    if (message->op == PresenceMessage::Op::bye) metrics_.nodes = mirror_.other_nodes() + 1;
}

void RedisPresence::beat() {
    if (stopping_ || !cmd_.up) return;
    // A Redis that went silent without closing the connection (a partition) shows as heartbeats
    // that never come back on our subscription.
    if (++unechoed_beats_ > 5) return on_failure("no heartbeat came back for 5 s");
    command(cmd_, {"SET", keys_ + "node:" + node(), "1", "PX", std::to_string(timings_.key_ttl.count()), "XX"},
            [this](redisReply* r) {
                // Our keys expired (a long stall): write everything again; the others reload.
                if (r && r->type == REDIS_REPLY_NIL && !stopping_) rejoin();
            });
    command(cmd_, {"PEXPIRE", keys_ + "members:" + node(), std::to_string(timings_.key_ttl.count())});
    PresenceMessage alive;
    alive.op = PresenceMessage::Op::beat;
    alive.node = node();
    command(cmd_, {"PUBLISH", channel_, encode_message(alive)});
    if (++beats_ % kBeatsPerSweep == 0) command(cmd_, {"EVAL", kSweepDead, "0", keys_});
    if (synced_ && !syncing_) {
        mirror_.sweep(PresenceMirror::Clock::now(), timings_.silence);
        metrics_.nodes = mirror_.other_nodes() + 1;
    }
    beat_timer_.expires_after(timings_.beat);
    beat_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (!ec && alive.lock()) beat();
    });
}

void RedisPresence::stop() {
    if (stopping_) return;
    stopping_ = true;
    const bool joined = joined_;
    joined_ = false;  // the players still leaving are not announced one by one: "bye" covers them
    retry_timer_.cancel();
    beat_timer_.cancel();
    connect_timer_.cancel();
    if (cmd_.up && joined) {
        PresenceMessage bye;
        bye.op = PresenceMessage::Op::bye;
        bye.node = node();
        command(cmd_, {"EVAL", kLeave, "0", keys_, node(), std::to_string(timings_.key_ttl.count()), channel_,
                       encode_message(bye)});
    }
    // A graceful disconnect waits for the answers still due; a dead server gets a second at most.
    for (Link* link : {&cmd_, &sub_}) {
        if (!link->ctx) continue;
        if (link->up) {
            redisAsyncDisconnect(link->ctx);
        } else {
            redisAsyncContext* ctx = link->ctx;
            link->ctx = nullptr;
            redisAsyncFree(ctx);
        }
    }
    if (!cmd_.ctx && !sub_.ctx) return;
    connect_timer_.expires_after(std::chrono::seconds(1));
    connect_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
        if (ec || !alive.lock()) return;
        for (Link* link : {&cmd_, &sub_}) {
            if (!link->ctx) continue;
            redisAsyncContext* ctx = link->ctx;
            link->ctx = nullptr;
            redisAsyncFree(ctx);
        }
    });
}

}  // namespace ambly::relay
