// A journal record as its line of JSON, and back. The reader takes only what the writer makes
// (one object whose values are strings, numbers, true, false, null, or one level of such
// objects), and every number is checked before it becomes an integer.
#include "Journal.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tevra
{
namespace
{
//==============================================================================
// The length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length (const std::string& text, size_t i)
{
    // Compared as unsigned char: where plain char is signed, bytes from 0x80 up would be negative
    // and pass for ASCII.
    const auto byte = [&] (size_t k) { return static_cast<unsigned char> (text[k]); };
    const auto lead = byte (i);
    // 0x80 to 0xBF continue a sequence and cannot begin one, 0xC0 and 0xC1 could only begin
    // overlong forms, and leads from 0xF5 up lie past U+10FFFF: these give 0.
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;

    // A sequence cut off by the end of the text is invalid too; this also keeps the loop below
    // within the text.
    if (length == 0 || i + length > text.size())
        return 0;

    for (size_t k = 1; k < length; ++k)
        if ((byte (i + k) & 0xC0) != 0x80)
            return 0;

    // Overlong forms, surrogates and code points past U+10FFFF.
    const auto second = byte (i + 1);
    // For a single byte at the end of the text, second is the string's terminating null, which a
    // const string lets one read; no ASCII lead matches these cases. Example: ED A0 80 would be
    // the surrogate U+D800 and is refused because A0 is above 9F.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90)
        || (lead == 0xF4 && second > 0x8F))
        return 0;

    return length;
}

// A JSON string. Texts from the device (serial numbers) need not be UTF-8: a byte that is not
// part of a valid sequence becomes U+FFFD, so that the line stays JSON every reader takes.
void appendString (std::string& out, const std::string& text)
{
    out += '"';

    for (size_t i = 0; i < text.size();)
    {
        const auto ch = static_cast<unsigned char> (text[i]);
        const auto length = utf8Length (text, i);

        if (length == 0)
        {
            out += "\\ufffd";
            ++i;
            continue;
        }

        if (ch == '"' || ch == '\\')
        {
            out += '\\';
            out += static_cast<char> (ch);
        }
        else if (ch < 0x20 || ch == 0x7F)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04x", ch);
            out += escaped;
        }
        else
        {
            out.append (text, i, length);
        }

        // Right for the escaped characters as well: they are all ASCII, so length is 1.
        i += length;
    }

    out += '"';
}

// Keys are copied without escaping, so they must be plain literals. With emptyIsNull an empty
// value is written as null, which parseJournalLine reads back as an empty string, since it takes
// text from string values alone.
void appendMember (std::string& out, const char* key, const std::string& value, bool emptyIsNull)
{
    // The line starts as a lone "{", so a size above 1 means that a member is already there and a
    // comma is due.
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    if (emptyIsNull && value.empty())
        out += "null";
    else
        appendString (out, value);
}

// The comma is written unconditionally, so a number cannot be the first member of the line.
void appendNumber (std::string& out, const char* key, const char* format, double value)
{
    char text[48];
    // JSON has no way to write infinity or NaN, and the parser would refuse the whole line for
    // one; 0 stands in for them.
    std::snprintf (text, sizeof (text), format, std::isfinite (value) ? value : 0.0);
    out += ",\"";
    out += key;
    out += "\":";
    out += text;
}

//==============================================================================
// A journal line is one object; its values are strings, numbers, true, false, null or (one level
// deep) objects of these.
class LineParser
{
public:
    // Keeps a reference, not a copy: the line must outlive the parser.
    explicit LineParser (const std::string& t) : text (t) {}

    // kind says which field counts; the others keep their defaults. true, false and null all stay
    // Kind::other, so lookups by string or number treat them like a missing member.
    struct Value
    {
        enum class Kind { string, number, object, other } kind = Kind::other;
        std::string string;
        double number = 0;
        std::map<std::string, double> numbers;  // an object's members that are numbers
    };

    // The object must be all there is on the line, apart from blanks around it: two records run
    // together, "{...}{...}", are refused as a whole.
    bool parse (std::map<std::string, Value>& members)
    {
        return parseObject (members, true) && atEnd();
    }

private:
    // outer becomes objectAllowed for the values, and the inner call passes false, so the
    // recursion goes no deeper than two objects, whatever the line holds.
    bool parseObject (std::map<std::string, Value>& members, bool outer)
    {
        if (! expect ('{'))
            return false;

        // An empty object is accepted here alone. After a comma the loop insists on another key,
        // so a trailing comma as in {"a":1,} fails.
        if (peek() == '}')
            return ++at, true;

        for (;;)
        {
            std::string key;
            Value value;

            if (! parseString (key) || ! expect (':') || ! parseValue (value, outer))
                return false;

            // When a key is repeated, the last value wins.
            members[key] = std::move (value);

            if (peek() == '}')
                return ++at, true;

            if (! expect (','))
                return false;
        }
    }

    // Moves at past blanks but leaves the character found unread. The '\0' it returns can mean the
    // end or a null byte in the text; atEnd tells them apart by the position.
    char peek()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
        return at < text.size() ? text[at] : '\0';
    }

    bool expect (char ch)
    {
        if (peek() != ch)
            return false;
        ++at;
        return true;
    }

    bool atEnd()
    {
        return peek() == '\0' && at == text.size();
    }

    bool literal (const char* word)
    {
        const auto length = std::strlen (word);
        if (text.compare (at, length, word) != 0)
            return false;
        at += length;
        return true;
    }

    bool digits()
    {
        const auto begin = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > begin;
    }

    // A number as JSON writes it (no hexadecimal, inf or nan), read as a double.
    bool parseNumber (double& number)
    {
        const auto begin = at;
        if (at < text.size() && text[at] == '-')
            ++at;
        if (! digits())
            return false;
        // The comma expression steps over the point and then demands a digit, so "1." is refused
        // while "1.5" and "1" pass.
        if (at < text.size() && text[at] == '.' && (++at, ! digits()))
            return false;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
        {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            if (! digits())
                return false;
        }
        // strtod sees just the characters checked above. A huge exponent such as 1e999 still
        // passes the check and becomes infinity, which is why parseJournalLine tests for finite
        // values.
        number = std::strtod (text.substr (begin, at - begin).c_str(), nullptr);
        return true;
    }

    bool parseValue (Value& value, bool objectAllowed)
    {
        const char ch = peek();

        if (ch == '"')
        {
            value.kind = Value::Kind::string;
            return parseString (value.string);
        }

        if (ch == '-' || (ch >= '0' && ch <= '9'))
        {
            value.kind = Value::Kind::number;
            return parseNumber (value.number);
        }

        // A second level of nesting fails this test, matches none of the literals at the end
        // either, and so makes the whole line invalid.
        if (ch == '{' && objectAllowed)
        {
            std::map<std::string, Value> members;
            if (! parseObject (members, false))
                return false;
            value.kind = Value::Kind::object;
            // The inner object has to parse completely, but just its numbers are kept:
            // replyStatus, the one nested object the writer makes, has nothing else.
            for (auto& [key, member] : members)
                if (member.kind == Value::Kind::number)
                    value.numbers[key] = member.number;
            return true;
        }

        return literal ("null") || literal ("true") || literal ("false");
    }

    // Expects a code point that is no surrogate and at most U+10FFFF; parseString sees to both.
    // Example: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    static void appendUtf8 (std::string& out, uint32_t cp)
    {
        if (cp < 0x80)
            out += static_cast<char> (cp);
        else if (cp < 0x800)
        {
            out += static_cast<char> (0xC0 | (cp >> 6));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += static_cast<char> (0xE0 | (cp >> 12));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else
        {
            out += static_cast<char> (0xF0 | (cp >> 18));
            out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four digits, in either case: "00e9" gives 233. On a bad digit at stays in the
    // middle of them, which does no harm because the failure ends the parsing of the line.
    bool hex4 (uint32_t& value)
    {
        if (at + 4 > text.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char ch = text[at++];
            const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<uint32_t> (digit);
        }
        return true;
    }

    // Appends to out, so callers pass an empty string. A text that ends before the closing quote,
    // as in a torn line, gives false.
    bool parseString (std::string& out)
    {
        if (! expect ('"'))
            return false;

        while (at < text.size())
        {
            const char ch = text[at++];

            if (ch == '"')
                return true;

            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and be refused as control characters.
            if (static_cast<unsigned char> (ch) < 0x20)
                return false;

            if (ch != '\\')
            {
                out += ch;
                continue;
            }

            if (at >= text.size())
                return false;

            switch (const char escape = text[at++])
            {
                case '"': case '\\': case '/': out += escape; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                {
                    uint32_t cp = 0;
                    if (! hex4 (cp))
                        return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF)
                    {
                        uint32_t low = 0;
                        if (! literal ("\\u") || ! hex4 (low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    else if (cp >= 0xDC00 && cp <= 0xDFFF)
                    {
                        return false;
                    }
                    appendUtf8 (out, cp);
                    break;
                }
                default: return false;
            }
        }

        return false;
    }

    const std::string& text;
    // The next character to read; it never passes text.size(), which the compare in literal needs
    // in order not to throw.
    size_t at = 0;
};
// Integers up to this are exact in a double.
constexpr double largestExactWhole = 9007199254740992.0;  // 2^53

// A whole number within [low, high]; nothing for a fraction, a number out of range or none: a
// number of any size may stand in a line, and casting one out of range is undefined.
std::optional<int64_t> wholeNumber (std::optional<double> number, double low, double high)
{
    // The order matters: the value is looked at only once it is known to exist. The limits passed
    // in must themselves fit int64_t, or the cast below would not be covered.
    if (! number || ! std::isfinite (*number) || *number != std::floor (*number) || *number < low || *number > high)
        return std::nullopt;
    return static_cast<int64_t> (*number);
}
} // namespace

// The member names here and in parseJournalLine must stay in step: a name changed on one side
// reads back as empty or 0, and for time, frontEnd or outcome the line is no longer taken as a
// record.
std::string journalLine (const JournalRecord& r)
{
    std::string line = "{";
    appendMember (line, "time", r.time, false);
    appendMember (line, "frontEnd", r.frontEnd, false);
    appendMember (line, "model", r.model, false);
    appendMember (line, "serial", r.serial, true);
    appendMember (line, "busPath", r.busPath, false);
    appendMember (line, "target", r.target, false);
    appendMember (line, "releaseBefore", r.releaseBefore, true);
    appendMember (line, "releaseAfter", r.releaseAfter, true);
    appendMember (line, "afterRestart", r.afterRestart, true);
    appendMember (line, "file", r.fileName, false);
    appendNumber (line, "size", "%.0f", static_cast<double> (r.size));
    appendMember (line, "sha256", r.sha256, false);
    // Derived for people and other readers of the file; parseJournalLine ignores it and goes by
    // catalogueVersion.
    appendMember (line, "source", r.catalogueVersion.empty() ? "local file" : "catalogue", false);
    appendMember (line, "catalogueVersion", r.catalogueVersion, true);
    appendMember (line, "outcome", r.outcome, false);
    appendMember (line, "cause", r.cause, false);
    appendMember (line, "detail", r.detail, false);
    appendNumber (line, "code", "%.0f", r.code);
    appendNumber (line, "seconds", "%.3f", r.seconds);

    if (const auto& status = r.replyStatus; status.any())
    {
        // Large enough for the widest values: 52 characters of names and punctuation and at most
        // 70 digits.
        char text[160];
        std::snprintf (text, sizeof (text), ",\"replyStatus\":{\"value\":%u,\"pages\":%llu,\"of\":%llu,\"commands\":%lu}",
                       unsigned (status.value), static_cast<unsigned long long> (status.pages),
                       static_cast<unsigned long long> (status.of), static_cast<unsigned long> (status.commands));
        line += text;
    }

    // The one raw newline in the line, and the mark by which readRecords knows that a record is
    // whole.
    line += "}\n";
    return line;
}

std::optional<JournalRecord> parseJournalLine (const std::string& line)
{
    std::map<std::string, LineParser::Value> members;
    if (! LineParser (line).parse (members))
        return std::nullopt;

    using Kind = LineParser::Value::Kind;
    // A missing member and one of another kind both give an empty text, so null comes back as the
    // empty string it was written from.
    const auto text = [&] (const char* key) -> std::string
    {
        auto found = members.find (key);
        return found != members.end() && found->second.kind == Kind::string ? found->second.string : std::string();
    };
    const auto number = [&] (const char* key) -> std::optional<double>
    {
        auto found = members.find (key);
        if (found == members.end() || found->second.kind != Kind::number)
            return std::nullopt;
        return found->second.number;
    };

    JournalRecord r;
    r.time = text ("time");
    r.frontEnd = text ("frontEnd");
    r.outcome = text ("outcome");

    // What every record of ours has; anything else is someone else's line.
    if (r.time.empty() || r.frontEnd.empty() || r.outcome.empty())
        return std::nullopt;

    // From here on nothing is required: a missing or unusable member leaves its field empty or 0
    // and the record is still returned.
    r.model = text ("model");
    r.serial = text ("serial");
    r.busPath = text ("busPath");
    r.target = text ("target");
    r.releaseBefore = text ("releaseBefore");
    r.releaseAfter = text ("releaseAfter");
    r.afterRestart = text ("afterRestart");
    r.fileName = text ("file");
    r.size = static_cast<uint64_t> (wholeNumber (number ("size"), 0, largestExactWhole).value_or (0));
    r.sha256 = text ("sha256");
    r.catalogueVersion = text ("catalogueVersion");
    r.cause = text ("cause");
    r.detail = text ("detail");
    // Checked before the cast: a code of 3000000000 is above INT_MAX and becomes 0.
    r.code = static_cast<int> (wholeNumber (number ("code"), INT_MIN, INT_MAX).value_or (0));
    const auto seconds = number ("seconds").value_or (0.0);
    r.seconds = std::isfinite (seconds) && seconds >= 0 ? seconds : 0.0;

    // Kept only when every part of it is in range.
    if (auto found = members.find ("replyStatus"); found != members.end() && found->second.kind == Kind::object)
    {
        const auto part = [&] (const char* key, double high) -> std::optional<int64_t>
        {
            auto member = found->second.numbers.find (key);
            return member == found->second.numbers.end() ? std::nullopt : wholeNumber (member->second, 0, high);
        };
        const auto value = part ("value", 0xFFFF), pages = part ("pages", largestExactWhole),
                   of = part ("of", largestExactWhole), commands = part ("commands", UINT32_MAX);
        // A replyStatus that fails, such as pages 5 of 3, leaves the field at its default without
        // costing the record. The upper limits given to part make the narrowing casts lossless.
        if (value && *value != 0 && pages && of && commands && *pages <= *of)
            r.replyStatus = { static_cast<uint16_t> (*value), static_cast<uint64_t> (*pages),
                              static_cast<uint64_t> (*of), static_cast<uint32_t> (*commands) };
    }

    return r;
}
} // namespace tevra
