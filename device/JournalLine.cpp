// A journal record as its line of JSON, and back, through nlohmann-json. The reader takes only
// what the writer makes (one object whose values are strings, numbers, true, false, null, or one
// level of such objects), and every number is checked before it becomes an integer.
#include "Journal.h"
#include "TerminalText.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

namespace tevra
{
namespace
{
using Json = nlohmann::json;

// What the line has under one key of its object (an object one level down keeps its numbers).
struct Value
{
    enum class Kind { string, number, object, other } kind = Kind::other;
    std::string string;
    double number = 0;
    std::map<std::string, double> numbers;
};

//==============================================================================
// nlohmann-json takes only UTF-8, but a line of someone else's may hold any bytes in its strings
// (a device's text written as it came), and they are read as they stand: each byte that is not
// UTF-8 goes into the parse as a code point of the private use plane, U+10FF80 + (byte - 0x80),
// and comes back out of the strings as that byte. A line that holds one of those code points
// itself (raw, or escaped: always with \udbff) has its bytes read as U+FFFD instead.
constexpr int32_t firstStandIn = 0x10ff80;

std::string utf8 (int32_t c)
{
    return { static_cast<char> (0xf0 | (c >> 18)), static_cast<char> (0x80 | ((c >> 12) & 0x3f)),
             static_cast<char> (0x80 | ((c >> 6) & 0x3f)), static_cast<char> (0x80 | (c & 0x3f)) };
}

bool holdsStandIn (const std::string& line)
{
    for (size_t at = 0; at < line.size();)
    {
        const auto c = nextCodePoint (line, at);

        if (c >= firstStandIn)
            return true;

        if (c == '\\' && line.size() - at > 4 && line[at] == 'u')
        {
            std::string digits = line.substr (at + 1, 4);
            for (auto& d : digits)
                d = static_cast<char> (std::tolower (static_cast<unsigned char> (d)));
            if (digits == "dbff")
                return true;
        }
    }
    return false;
}

// The line with its bytes that are not UTF-8 replaced; standIns says whether they stand in.
std::string asUtf8 (const std::string& line, bool& standIns)
{
    standIns = ! holdsStandIn (line);
    std::string out;
    out.reserve (line.size() + 16);

    for (size_t at = 0; at < line.size();)
    {
        const auto start = at;
        if (nextCodePoint (line, at) != notUtf8)
            out.append (line, start, at - start);
        else if (standIns)
            out += utf8 (firstStandIn + static_cast<unsigned char> (line[start]) - 0x80);
        else
            out += "\xef\xbf\xbd";
    }
    return out;
}

bool isUtf8 (const std::string& line)
{
    for (size_t at = 0; at < line.size();)
        if (static_cast<unsigned char> (line[at]) < 0x80)
            ++at;
        else if (nextCodePoint (line, at) == notUtf8)
            return false;
    return true;
}

// The stand-ins in a parsed string back to their bytes.
void restoreBytes (std::string& text)
{
    const auto standIn = utf8 (firstStandIn).substr (0, 2);  // F4 8F, then BE or BF, then the last
    std::string out;

    for (size_t at = 0; at < text.size();)
    {
        const auto third = at + 2 < text.size() ? static_cast<unsigned char> (text[at + 2]) : 0;
        if (text.compare (at, 2, standIn) == 0 && (third == 0xbe || third == 0xbf) && at + 3 < text.size())
        {
            const auto c = ((third & 0x3f) << 6 | (static_cast<unsigned char> (text[at + 3]) & 0x3f)) & 0x7f;
            out += static_cast<char> (0x80 + c);
            at += 4;
            continue;
        }
        out += text[at++];
    }
    text = std::move (out);
}

//==============================================================================
// The members of a line's object as nlohmann-json's parser hands them over, without building a
// document: anything deeper than an object in the object, and any array, ends the parse.
class LineReader final : public nlohmann::json_sax<Json>
{
public:
    explicit LineReader (bool standIns) : restore (standIns) {}

    std::map<std::string, Value> members;

    // A number beyond a double's range ends nlohmann-json's parse: where it stands.
    bool overflowed = false;
    size_t overflowEnd = 0, overflowLength = 0;

    bool null() override { return scalar ({}); }
    bool boolean (bool) override { return scalar ({}); }
    bool number_integer (number_integer_t value) override { return number (static_cast<double> (value)); }
    bool number_unsigned (number_unsigned_t value) override { return number (static_cast<double> (value)); }
    bool number_float (number_float_t value, const string_t&) override { return number (value); }
    bool binary (binary_t&) override { return false; }

    bool string (string_t& text) override
    {
        Value value;
        value.kind = Value::Kind::string;
        value.string = std::move (text);
        if (restore)
            restoreBytes (value.string);
        return scalar (std::move (value));
    }

    bool start_object (std::size_t) override
    {
        if (++depth > 2)
            return false;
        if (depth == 2)
            nested = {}, nested.kind = Value::Kind::object;
        return true;
    }

    bool key (string_t& name) override
    {
        (depth == 1 ? outerKey : innerKey) = std::move (name);
        return true;
    }

    bool end_object() override
    {
        if (depth-- == 2)
            members[outerKey] = std::move (nested);
        return true;
    }

    bool start_array (std::size_t) override { return false; }
    bool end_array() override { return false; }

    bool parse_error (std::size_t position, const std::string& token, const nlohmann::detail::exception& error) override
    {
        if (error.id == 406 && token.size() <= position)
            overflowed = true, overflowEnd = position, overflowLength = token.size();
        return false;
    }

private:
    bool number (double value)
    {
        Value number;
        number.kind = Value::Kind::number;
        number.number = value;
        return scalar (std::move (number));
    }

    bool scalar (Value&& value)
    {
        if (depth == 1)
            members[outerKey] = std::move (value);
        else if (depth == 2 && value.kind == Value::Kind::number)
            nested.numbers[innerKey] = value.number;
        else if (depth == 2)
            nested.numbers.erase (innerKey);
        return depth > 0;
    }

    bool restore;
    int depth = 0;
    std::string outerKey, innerKey;
    Value nested;
};

// A number beyond a double's range counts as absent, as one beyond its field's range does: it
// is read as null. Each costs a parse of the line, so a line with more of them than this is not
// a record of ours (one has seven numbers at most).
constexpr int mostOverflows = 16;

bool readLine (const std::string& line, bool standIns, std::map<std::string, Value>& members)
{
    std::string mended;  // the line with its numbers beyond range so far as null

    for (int overflows = 0; overflows <= mostOverflows; ++overflows)
    {
        LineReader reader (standIns);
        bool parsed = false;
        try
        {
            parsed = Json::sax_parse (overflows == 0 ? line : mended, &reader);
        }
        catch (const Json::exception&)
        {
            return false;
        }

        if (parsed)
        {
            members = std::move (reader.members);
            return true;
        }
        if (! reader.overflowed || reader.overflowLength < 4)
            return false;

        // "null" and spaces in the number's place: the rest of the line keeps its offsets.
        if (overflows == 0)
            mended = line;
        const auto begin = reader.overflowEnd - reader.overflowLength;
        mended.replace (begin, reader.overflowLength, "null" + std::string (reader.overflowLength - 4, ' '));
    }
    return false;
}

// Integers up to this are exact in a double.
constexpr double largestExactWhole = 9007199254740992.0;  // 2^53

// A whole number within [low, high]; nothing for a fraction, a number out of range or none: a
// number of any size may stand in a line, and casting one out of range is undefined.
std::optional<int64_t> wholeNumber (std::optional<double> number, double low, double high)
{
    if (! number || ! std::isfinite (*number) || *number != std::floor (*number) || *number < low || *number > high)
        return std::nullopt;
    return static_cast<int64_t> (*number);
}
} // namespace

std::string journalLine (const JournalRecord& r)
{
    const auto orNull = [] (const std::string& text) { return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json (text); };
    // To the millisecond, as a number is written; a duration of no number is none.
    const auto seconds = std::isfinite (r.seconds) ? std::round (r.seconds * 1000.0) / 1000.0 : 0.0;

    nlohmann::ordered_json line;
    line["time"] = r.time;
    line["frontEnd"] = r.frontEnd;
    line["model"] = r.model;
    line["serial"] = orNull (r.serial);
    line["busPath"] = r.busPath;
    line["target"] = r.target;
    line["releaseBefore"] = orNull (r.releaseBefore);
    line["releaseAfter"] = orNull (r.releaseAfter);
    line["afterRestart"] = orNull (r.afterRestart);
    line["file"] = r.fileName;
    line["size"] = r.size;
    line["sha256"] = r.sha256;
    line["source"] = r.catalogueVersion.empty() ? "local file" : "catalogue";
    line["catalogueVersion"] = orNull (r.catalogueVersion);
    line["outcome"] = r.outcome;
    line["cause"] = r.cause;
    line["detail"] = r.detail;
    line["code"] = r.code;
    line["seconds"] = std::isfinite (seconds) ? seconds : r.seconds;

    if (const auto& status = r.replyStatus; status.any())
        line["replyStatus"] = { { "value", status.value }, { "pages", status.pages }, { "of", status.of },
                                { "commands", status.commands } };

    // Texts from the device (serial numbers) need not be UTF-8: a byte that is not part of a valid
    // sequence becomes U+FFFD, so that the line stays JSON every reader takes.
    return line.dump (-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<JournalRecord> parseJournalLine (const std::string& line)
{
    // nlohmann-json passes over a byte order mark; a record of ours begins with its object.
    if (line.compare (0, 3, "\xef\xbb\xbf") == 0)
        return std::nullopt;

    std::map<std::string, Value> members;
    bool standIns = false;
    const bool valid = isUtf8 (line);
    const auto withStandIns = valid ? std::string() : asUtf8 (line, standIns);
    if (! readLine (valid ? line : withStandIns, standIns, members))
        return std::nullopt;

    using Kind = Value::Kind;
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
        if (value && *value != 0 && pages && of && commands && *pages <= *of)
            r.replyStatus = { static_cast<uint16_t> (*value), static_cast<uint64_t> (*pages),
                              static_cast<uint64_t> (*of), static_cast<uint32_t> (*commands) };
    }

    return r;
}
} // namespace tevra
