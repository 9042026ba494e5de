// Reading client frames: the fast "fwd" and "hello" reading against the full JSON reader, on the
// frames where a hand-written JSON scan goes wrong (duplicates, escapes, numbers, UTF-8, nesting,
// what may follow).
#include <gtest/gtest.h>

#include <tuple>

#include "frames.hpp"
#include "protocol.hpp"

namespace ambly::relay {
namespace {

using nlohmann::json;

// What a frame reads as, in one word: "fwd to=… cid=…", "hello", "bad_hello" or the drop reason.
std::string verdict(const ClientMessage& m) {
    if (const auto* f = std::get_if<Fwd>(&m)) return "fwd to=" + f->to + " cid=" + f->cid;
    if (std::holds_alternative<Hello>(m)) return "hello";
    if (std::holds_alternative<BadHello>(m)) return "bad_hello";
    return std::get<Ignored>(m).reason;
}

struct Case {
    std::string frame;
    const char* expected;
};

// A "fwd" whose data nests `depth` arrays (deeper than the fast scan follows, past 64).
std::string nested(int depth) {
    return R"({"t":"fwd","to":"p","cid":"c","data":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(ProtocolTest, FastFwdReadingAgreesWithTheJsonReader) {
    const Case cases[] = {
        {R"({"t":"fwd","to":"p1","cid":"c1","data":{"t":"move","n":[1,2.5,-3e10,null,true]}})", "fwd to=p1 cid=c1"},
        {R"( {"data":{},"cid":"c","to":"p","t":"fwd"} )", "fwd to=p cid=c"},         // any order, spaces
        {R"({"t":"fwd","to":"a","to":"b","cid":"c","data":{}})", "fwd to=b cid=c"},  // the last one counts
        {R"({"t":"fwd","to":"a","cid":"c","data":{},"to":7})", "invalid"},
        {R"({"t":"fwd","to":"p\u0031","cid":"c","data":{}})", "fwd to=p1 cid=c"},  // escapes decoded
        {R"({"\u0074":"fwd","to":"p","cid":"c","data":{}})", "fwd to=p cid=c"},
        {R"({"t":"f\u0077d","to":"p","cid":"c","data":{}})", "fwd to=p cid=c"},
        {R"({"t":"fwd","to":"p","cid":"c","data":[]})", "invalid"},
        {R"({"t":"fwd","to":"p q","cid":"c","data":{}})", "invalid"},
        {R"({"t":"fwd","to":"p","data":{}})", "invalid"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{}} x)", "not_json"},  // trailing text
        {R"({"t":"fwd","to":"p","cid":"c","data":{},})", "not_json"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":1,}})", "not_json"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":01}})", "not_json"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":1.}})", "not_json"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":1e999}})", "not_json"},  // overflows a double
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":1e-999,"b":123456789012345678901234567890}})", "fwd to=p cid=c"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":"\ud83d\ude00"}})", "fwd to=p cid=c"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":"\ud83d"}})", "not_json"},  // lone surrogate
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":"\x"}})", "not_json"},
        {"{\"t\":\"fwd\",\"to\":\"p\",\"cid\":\"c\",\"data\":{\"a\":\"caf\xc3\xa9\"}}", "fwd to=p cid=c"},
        {"{\"t\":\"fwd\",\"to\":\"p\",\"cid\":\"c\",\"data\":{\"a\":\"\xc0\xaf\"}}", "not_json"},      // overlong
        {"{\"t\":\"fwd\",\"to\":\"p\",\"cid\":\"c\",\"data\":{\"a\":\"\xed\xa0\x80\"}}", "not_json"},  // surrogate
        {"{\"t\":\"fwd\",\"to\":\"p\",\"cid\":\"c\",\"data\":{\"a\":\"\t\"}}", "not_json"},            // raw control
        {"\xef\xbb\xbf{\"t\":\"fwd\",\"to\":\"p\",\"cid\":\"c\",\"data\":{}}", "fwd to=p cid=c"},  // byte-order mark
        {nested(63), "fwd to=p cid=c"},
        {nested(500), "fwd to=p cid=c"},
        {nested(500) + "]", "not_json"},
        {R"({"t":"fwd","to":"p","cid":"c","data":{"a":[[]]]}})", "not_json"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false})", "hello"},
        {R"({"t":"hello","id":"a"})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":"0123456789abcdef"})", "hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":null})", "hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":"short"})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":"0123456789abcdef/"})",
         "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":12345678901234567})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"Zoë","office":"ABCD","nearby":true,"secret":"0123456789abcdef"})", "hello"},
        {R"({"t":"hello","id":"a","name":"Zoë","office":"ABCD","nearby":true})", "hello"},  // the reader decodes
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"id":"b","name":"B"})", "hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":"false"})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":null})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD"})", "bad_hello"},
        {R"({"t":"hello","id":"a b","name":"A","office":"ABCD","nearby":false})", "bad_hello"},
        {R"({"t":"hello","id":7,"name":"A","office":"ABCD","nearby":false})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"","office":"ABCD","nearby":false})", "bad_hello"},
        {"{\"t\":\"hello\",\"id\":\"a\",\"name\":\"A\x7f\",\"office\":\"ABCD\",\"nearby\":false}", "bad_hello"},
        {"{\"t\":\"hello\",\"id\":\"a\",\"name\":\"A\x01\",\"office\":\"ABCD\",\"nearby\":false}", "not_json"},
        {R"({"t":"hello","id":"a","name":"A","office":"abcd","nearby":false})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"secret":["x"]})", "bad_hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false,"extra":{"deep":[1,{"x":null}]}})",
         "hello"},
        {R"({"t":"hello","id":"a","name":"A","office":"ABCD","nearby":false} x)", "not_json"},
        {R"({"t":"nope"})", "unknown_type"},
        {R"(["t","fwd"])", "invalid"},
        {"", "not_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 120));
        const ClientMessage fast = parse_client_message(c.frame);
        const ClientMessage full = parse_client_message_json(c.frame);
        EXPECT_EQ(verdict(fast), c.expected);
        EXPECT_EQ(verdict(fast), verdict(full));
        if (const auto* f = std::get_if<Fwd>(&fast)) {
            EXPECT_EQ(json::parse(f->data), json::parse(std::get<Fwd>(full).data));
        }
        if (const auto* h = std::get_if<Hello>(&fast)) {
            const auto& r = std::get<Hello>(full);
            EXPECT_EQ(std::tie(h->id, h->name, h->office, h->nearby, h->secret),
                      std::tie(r.id, r.name, r.office, r.nearby, r.secret));
        }
        if (const auto* b = std::get_if<BadHello>(&fast)) {
            EXPECT_EQ(b->reason, std::get<BadHello>(full).reason);
        }
    }
}

TEST(ProtocolTest, FwdFramePassesDataOnAsWrittenWithTheSender) {
    const auto msg =
        parse_client_message(R"({"t":"fwd","to":"p","cid":"c1","data":{ "b" : [1, 2.50], "a":"\u00e9" }})");
    const auto& fwd = std::get<Fwd>(msg);
    EXPECT_EQ(fwd.data, R"({ "b" : [1, 2.50], "a":"\u00e9" })");
    const json back = json::parse(fwd_frame("me", fwd.cid, fwd.data));
    EXPECT_EQ(back, (json{{"t", "fwd"}, {"from", "me"}, {"cid", "c1"}, {"data", {{"b", {1, 2.5}}, {"a", "é"}}}}));
}

}  // namespace
}  // namespace ambly::relay
