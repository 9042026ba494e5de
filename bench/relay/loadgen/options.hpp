#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ambly::loadgen {

// One relay to load: its address and the request line's parts.
struct Endpoint {
    boost::asio::ip::address address;
    unsigned short port = 80;
    std::string host_header;  // host[:port] as written
    std::string path;         // "/ws"
};

// The command line (see main.cpp for what each mode does with it).
struct Options {
    std::vector<Endpoint> urls;
    std::string mode = "rate";
    int clients = 1000;
    int office = 10;
    double rate = 20000;  // rate: "fwd" messages/s; churn: joins and leaves/s; names: "fwd"/s between the pair
    double warmup = 3;
    double seconds = 10;
    std::string tag = "A";
    int sources = 500;
    double deadline = 120;
    bool sync = false;
    int events = 0;               // churn: joins and leaves to measure (0: as many as `rate` × `seconds`)
    int hellos = 200;             // names: name-change hellos the one socket sends
    bool switch_offices = false;  // churn: joins and leaves are office changes of open sockets
};

// ws://HOST[:PORT][/PATH], HOST a loopback name or address: this tool never loads a relay elsewhere.
Endpoint parse_url(const std::string& url);
// Throws std::runtime_error naming what is wrong.
Options parse_options(int argc, char** argv);
// The k-th loopback source address: 127.10.1.1, 127.10.1.2, … (the whole of 127/8 is loopback).
boost::asio::ip::address_v4 source_address(int k);
// The n-th office of a run tagged `tag`: "B" + tag + 6 base-36 digits.
std::string office_code(const std::string& tag, int n);

}  // namespace ambly::loadgen
