// The frames the relay writes, against what the JSON library writes for the same object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frames.hpp"

namespace ambly::relay {
namespace {

using nlohmann::json;

// "peers" is written by hand: byte for byte what the JSON library writes for the same object, for
// names that need escaping (quotes, backslashes, controls) and for text beyond ASCII.
TEST(FramesTest, PeersFrameIsTheJsonLibrarysTextOfTheList) {
    const std::vector<std::string> names = {
        "Ada",           "",           "quote \" and back\\slash", "tab\there, new\nline, bell\a, nul-free\x1f",
        "slash / stays", "Zoë 😀 日本", "del \x7f stays",           "\x01\x08\x0c\x0d"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) ids.push_back("id." + std::to_string(i));
    std::vector<PeerEntry> peers;
    json list = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        peers.push_back({ids[i], names[i], static_cast<int>(i % 4)});
        list.push_back({{"id", ids[i]}, {"name", names[i]}, {"tier", peers.back().tier}});
    }
    for (const std::optional<std::string>& where :
         {std::optional<std::string>(), std::optional<std::string>("your network"),
          std::optional<std::string>("São \"Paulo\"")}) {
        json expected = {{"t", "peers"}, {"peers", list}};
        if (where) expected["where"] = *where;
        EXPECT_EQ(peers_frame(peers, where), expected.dump());
        EXPECT_EQ(peers_frame({}, where), (where ? json{{"t", "peers"}, {"peers", json::array()}, {"where", *where}}
                                                 : json{{"t", "peers"}, {"peers", json::array()}})
                                              .dump());
    }
    // Bytes that are not UTF-8 (never from the reader, which checks names) go out as U+FFFD, so the
    // frame stays text a client can read.
    const json odd = json::parse(peers_frame({{"x",
                                               "a\xff"
                                               "b\xc3",
                                               0}},
                                             std::string("\xe2\x82")));
    EXPECT_EQ(odd["peers"][0]["name"],
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    EXPECT_EQ(odd["where"], "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ambly::relay
