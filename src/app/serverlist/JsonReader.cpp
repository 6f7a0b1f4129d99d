/*
 * Parses JSON text in one pass and reports it as a stream of handler calls rather than building a
 * tree. Reader walks the text with a single offset, mAt. Every error goes through Fail, which
 * throws a Stop carrying that offset and a message, and ReadJson turns the Stop into its result.
 * Handler calls made before an error are not undone, so a handler must cope with a document that
 * stops partway. Nesting is bounded by maxDepth, strings are checked as UTF-8 and their escapes
 * resolved, and QuoteJson turns a string into a quoted JSON literal.
 */
#include "app/serverlist/JsonReader.h"

#include "api/UTF8.h"

namespace velkora {
namespace {

// Thrown only by Fail and caught only in ReadJson; any other exception, one from the handler
// included, passes through ReadJson.
struct Stop {
    JsonError Error;
};

class Reader {
public:
    Reader(std::string_view text, JsonHandler& handler, std::size_t maxDepth)
        : mText(text), mHandler(handler), mMaxDepth(maxDepth) {}

    void Document() {
        // Three fixed leading bytes are skipped when present; mAt still counts from the text's
        // start, so error offsets refer to the text as given.
        if (mText.substr(0, 3) == "\xEF\xBB\xBF") {
            mAt = 3;
        }
        // The top-level value is at depth 0: with maxDepth 0 a lone scalar is accepted, while "[]"
        // fails.
        Value(0);
        SkipSpace();
        // Only whitespace may follow the value, so "1 2" fails here at offset 2.
        if (mAt != mText.size()) {
            Fail("text after the end of the document");
        }
    }

private:
    [[noreturn]] void Fail(std::string text) { throw Stop{{mAt, std::move(text)}}; }

    void SkipSpace() {
        while (mAt < mText.size() && (mText[mAt] == ' ' || mText[mAt] == '\t' ||
                                      mText[mAt] == '\n' || mText[mAt] == '\r')) {
            ++mAt;
        }
    }

    char Peek() {
        if (mAt >= mText.size()) {
            Fail("unexpected end of the document");
        }
        return mText[mAt];
    }

    void Expect(char c) {
        if (Peek() != c) {
            Fail(std::string("expected '") + c + "'");
        }
        ++mAt;
    }

    void Value(std::size_t depth) {
        SkipSpace();
        // Peek fails on an empty or all-whitespace text with "unexpected end of the document"; any
        // character that opens no other kind of value is left for Number to reject.
        switch (Peek()) {
        case '{':
            Object(depth + 1);
            break;
        case '[':
            Array(depth + 1);
            break;
        case '"':
            mHandler.String(String());
            break;
        case 't':
            Literal("true");
            mHandler.Bool(true);
            break;
        case 'f':
            Literal("false");
            mHandler.Bool(false);
            break;
        case 'n':
            Literal("null");
            mHandler.Null();
            break;
        default:
            Number();
            break;
        }
    }

    void Nest(std::size_t depth) {
        // Checked before the bracket is consumed, so the error points at the bracket that goes too
        // deep: with maxDepth 2, "[[[]]]" fails at offset 2.
        if (depth > mMaxDepth) {
            Fail("values nested deeper than " + std::to_string(mMaxDepth) + " levels");
        }
    }

    void Object(std::size_t depth) {
        Nest(depth);
        ++mAt;
        mHandler.BeginObject();
        SkipSpace();
        if (Peek() == '}') {
            ++mAt;
            mHandler.EndObject();
            return;
        }
        for (;;) {
            SkipSpace();
            // A comma must be followed by another key, so a trailing comma, as in {"a":1,}, fails
            // here.
            if (Peek() != '"') {
                Fail("expected a key");
            }
            mHandler.Key(String());
            SkipSpace();
            Expect(':');
            Value(depth);
            SkipSpace();
            if (Peek() == ',') {
                ++mAt;
                continue;
            }
            Expect('}');
            mHandler.EndObject();
            return;
        }
    }

    void Array(std::size_t depth) {
        Nest(depth);
        ++mAt;
        mHandler.BeginArray();
        SkipSpace();
        if (Peek() == ']') {
            ++mAt;
            mHandler.EndArray();
            return;
        }
        for (;;) {
            // In "[1,]" the ']' reaches Number through Value and fails as an unexpected character.
            Value(depth);
            SkipSpace();
            if (Peek() == ',') {
                ++mAt;
                continue;
            }
            Expect(']');
            mHandler.EndArray();
            return;
        }
    }

    void Literal(std::string_view word) {
        // Value chose the word by its first letter only, so "tru" fails here, while "trueX" passes
        // this check and fails later, on the X.
        if (mText.substr(mAt, word.size()) != word) {
            Fail("unknown word");
        }
        mAt += word.size();
    }

    bool Digit() const { return mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9'; }

    void Number() {
        const std::size_t start = mAt;
        JsonNumber n;
        n.Integer = true;
        // Value's Peek already ensured that mAt is in range. A lone "-" fails below as an
        // unexpected character.
        if (mText[mAt] == '-') {
            n.Negative = true;
            ++mAt;
        }
        if (!Digit()) {
            Fail("unexpected character");
        }
        // A leading zero stands alone: in "01" the number ends after the 0, and the leftover 1
        // makes the caller fail.
        if (mText[mAt] == '0') {
            ++mAt;
        } else {
            while (Digit()) {
                const auto d = static_cast<std::uint64_t>(mText[mAt] - '0');
                // If the next digit would pass UINT64_MAX, Overflow is set and Magnitude keeps its
                // last value, while the remaining digits are still consumed; 18446744073709551616
                // sets it.
                if (n.Magnitude > (UINT64_MAX - d) / 10) {
                    n.Overflow = true;
                } else {
                    n.Magnitude = n.Magnitude * 10 + d;
                }
                ++mAt;
            }
        }
        if (mAt < mText.size() && mText[mAt] == '.') {
            n.Integer = false;
            ++mAt;
            if (!Digit()) {
                Fail("a fraction without digits");
            }
            // Fraction and exponent digits are only checked, not accumulated; for such numbers
            // only Raw holds the whole value.
            while (Digit()) {
                ++mAt;
            }
        }
        if (mAt < mText.size() && (mText[mAt] == 'e' || mText[mAt] == 'E')) {
            n.Integer = false;
            ++mAt;
            if (mAt < mText.size() && (mText[mAt] == '+' || mText[mAt] == '-')) {
                ++mAt;
            }
            if (!Digit()) {
                Fail("an exponent without digits");
            }
            while (Digit()) {
                ++mAt;
            }
        }
        n.Raw = mText.substr(start, mAt - start);
        mHandler.Number(n);
    }

    unsigned Hex4() {
        if (mText.size() - mAt < 4) {
            Fail("a \\u escape cut short");
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i, ++mAt) {
            const char c = mText[mAt];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("a \\u escape with a character that is no hex digit");
            }
        }
        return v;
    }

    std::string String() {
        ++mAt; // the opening quote
        std::string out;
        for (;;) {
            // Plain characters are copied in runs.
            const std::size_t run = mAt;
            while (mAt < mText.size()) {
                const auto c = static_cast<unsigned char>(mText[mAt]);
                // A quote, a backslash, a control character or a byte from 0x80 up ends a run; all
                // other bytes are copied in one append.
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                    break;
                }
                ++mAt;
            }
            out.append(mText.substr(run, mAt - run));
            const auto c = static_cast<unsigned char>(Peek());
            if (c == '"') {
                ++mAt;
                return out;
            }
            if (c < 0x20) {
                Fail("a control character inside a string");
            }
            if (c >= 0x80) {
                // A multi-byte character is validated and then copied as its original bytes, not
                // encoded anew.
                const tessel::UTF8Char ch = tessel::DecodeUTF8(mText.substr(mAt));
                if (!ch.Valid) {
                    Fail("a string that is not valid UTF-8");
                }
                out.append(mText.substr(mAt, ch.Length));
                mAt += ch.Length;
                continue;
            }
            ++mAt; // the backslash
            const char e = Peek();
            ++mAt;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = Hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    Fail("a low surrogate without a high one");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (mText.substr(mAt, 2) != "\\u") {
                        Fail("a high surrogate without a low one");
                    }
                    mAt += 2;
                    const unsigned low = Hex4();
                    if (low < 0xDC00 || low > 0xDFFF) {
                        Fail("a high surrogate without a low one");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                tessel::AppendUTF8(out, cp);
                break;
            }
            default:
                Fail("an unknown escape");
            }
        }
    }

    std::string_view mText;
    JsonHandler& mHandler;
    const std::size_t mMaxDepth;
    std::size_t mAt = 0;
};

} // namespace

std::optional<JsonError> ReadJson(std::string_view text, JsonHandler& handler,
                                  std::size_t maxDepth) {
    try {
        Reader(text, handler, maxDepth).Document();
    } catch (Stop& stop) {
        // Only Stop is caught, and the error it carries is moved into the result; a document read
        // to its end gives nullopt.
        return std::move(stop.Error);
    }
    return std::nullopt;
}

std::string QuoteJson(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace velkora
