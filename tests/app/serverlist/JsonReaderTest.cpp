/*
 * Checks the streaming JSON reader by passing texts to ReadJson with a handler that records each
 * callback as a short token, then comparing the joined tokens or the returned error. The cases
 * cover every kind of value, integers that overflow, string escapes, inputs that only look like
 * JSON, the nesting limit with the offset it reports, and that QuoteJson's output reads back as
 * the same text.
 */
#include "app/serverlist/JsonReader.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

// The events as a compact text: {, }, [, ], k:KEY, s:TEXT, n:RAW(i|f|o), t, f, null.
class Recorder final : public JsonHandler {
public:
    std::string Events;

    void BeginObject() override { Add("{"); }
    void Key(std::string key) override { Add("k:" + key); }
    void EndObject() override { Add("}"); }
    void BeginArray() override { Add("["); }
    void EndArray() override { Add("]"); }
    void String(std::string value) override { Add("s:" + value); }
    void Number(const JsonNumber& n) override {
        // Integers in range print their sign and magnitude after "i", so 18446744073709551615
        // records as i18446744073709551615, while one more is flagged "o" with no magnitude;
        // non-integers such as 3.5 and 1e400 get "f" and keep only their raw text.
        std::string kind = n.Integer ? (n.Overflow ? "o" : "i") : "f";
        if (n.Integer && !n.Overflow) {
            kind += (n.Negative ? "-" : "") + std::to_string(n.Magnitude);
        }
        Add("n:" + std::string(n.Raw) + "(" + kind + ")");
    }
    void Bool(bool value) override { Add(value ? "t" : "f"); }
    void Null() override { Add("null"); }

private:
    // Tokens are joined by single spaces with none before the first, which is the exact form the
    // expected strings are written in.
    void Add(const std::string& e) { Events += (Events.empty() ? "" : " ") + e; }
};

TEST(JsonReader, ReadsEveryKindOfValueInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a": [1, -2, 3.5, 1e400, true, false, null], "b": {}})",
         "{ k:a [ n:1(i1) n:-2(i-2) n:3.5(f) n:1e400(f) t f null ] k:b { } }"},
        {"18446744073709551615", "n:18446744073709551615(i18446744073709551615)"},
        {"18446744073709551616", "n:18446744073709551616(o)"},
        {"-0", "n:-0(i-0)"},
        {R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "s:\"\\/\b\f\n\r\tA\xC3\xA9"},
        {" \t\r\n[ ] \n", "[ ]"},
    };
    for (const auto& [text, events] : cases) {
        Recorder r;
        const auto err = ReadJson(text, r);
        EXPECT_FALSE(err) << text << ": " << (err ? err->Text : "");
        EXPECT_EQ(r.Events, events) << text;
    }
}

TEST(JsonReader, RefusesWhatIsNotJSON) {
    const char* cases[] = {
        "",    "[",   "[1,]",    "{\"a\" 1}", "{\"a\":1,}",  "{1:2}", "01",
        "1.",  "1e",  "-",       "+1",        "tru",         "nul",   "[] []",
        "'a'", "\"a", "\"\\x\"", "\"\\u12\"", "\"\\udc00\"", "NaN",   "[1 2]",
    };
    for (const char* text : cases) {
        Recorder r;
        EXPECT_TRUE(ReadJson(text, r)) << text;
    }
}

TEST(JsonReader, DepthIsLimited) {
    // Depths 1, 64 and 65 are compared with kMaxJsonDepth: an error is expected only when the
    // depth of brackets exceeds it.
    for (const std::size_t depth : {std::size_t{1}, std::size_t{64}, std::size_t{65}}) {
        const std::string text = std::string(depth, '[') + std::string(depth, ']');
        Recorder r;
        const auto err = ReadJson(text, r);
        EXPECT_EQ(static_cast<bool>(err), depth > kMaxJsonDepth) << depth;
    }
    Recorder r;
    // With 1 passed as the limit, the inner object is the first level too deep; it opens at byte 6
    // ({, ", a, ", :, space come first), so that is the offset reported.
    const auto err = ReadJson(R"({"a": {"b": 1}})", r, 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Offset, 6u);
}

TEST(JsonReader, QuoteJsonWritesWhatReadJsonReads) {
    // The text holds a quote, a backslash, a newline, two control bytes, a NUL appended on its own
    // because a literal would end at it, and multi-byte characters, so QuoteJson must escape each
    // of these in a way ReadJson undoes exactly.
    const std::string text = std::string("a\"b\\c\nd\x01\x1F") + '\0' + "é岛";
    Recorder r;
    ASSERT_FALSE(ReadJson(QuoteJson(text), r));
    EXPECT_EQ(r.Events, "s:" + text);
}

} // namespace
} // namespace velkora
